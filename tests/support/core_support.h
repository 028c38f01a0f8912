// Fixtures of the carving-core tests: real JPEG pictures made with cjpeg,
// a sparse disk of any size whose bytes are generated on demand, and
// readers of carved in-memory files.
#ifndef RV_CORE_SUPPORT_H
#define RV_CORE_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carver/carve_loop.h"
#include "carver/file_formats.h"
#include "disklayer/image/disk_record.h"

class RVFileDescriptor;

namespace coretest {

// Exactly these formats are enabled while it lives.
class EnabledFormats {
public:
    explicit EnabledFormats(const std::vector<std::string> &extensions)
    {
        disable_all_file_types();
        for (const std::string &e : extensions)
            set_file_type_enable(e.c_str(), 1);
    }
    ~EnabledFormats() { disable_all_file_types(); }
};

// A JPEG of width x height made by cjpeg (baseline unless the options say
// otherwise) from a PPM written byte by byte (a gradient with seeded noise);
// empty when cjpeg is missing or fails.
std::vector<uint8_t> make_jpeg(unsigned width, unsigned height, uint32_t seed, const std::string &options = "");

// A disk of size bytes that holds the given pieces at their offsets and
// zeros elsewhere; nothing is stored for the zeros, so the disk may be
// terabytes large. Freed with disk_record_free. Reads count into reads().
disk_record *make_sparse_disk(uint64_t size, const std::map<uint64_t, std::vector<uint8_t>> &pieces,
                              uint32_t sector_size = 512);
uint64_t sparse_disk_reads(disk_record *disk);

// Feeds file to record's data check the way the carving loop does: blocks of
// B bytes (the file zero-padded by two blocks), the window holding the
// previous and the new block, size growing by B after each call; a stop
// cuts size back to a calculated_size inside the file. Returns the blocks fed.
uint64_t feed_data_check(const std::vector<uint8_t> &file, uint32_t B, carve_record_t *record,
                         uint64_t max_blocks = 100000);

// What a pass does before its loop: the default options (paranoid 0), the
// parameters zero-filled but for disk, partition, block size and the
// statistics of table's formats (freed by the caller).
void start_carve_pass(carve_options *options, carve_pass_params *params, disk_record *disk,
                      part_record *partition, uint32_t block_size, const file_type_enable_t *table);

// All bytes of a carved file, read through its descriptor.
std::vector<uint8_t> descriptor_bytes(RVFileDescriptor &file);

} // namespace coretest

#endif
