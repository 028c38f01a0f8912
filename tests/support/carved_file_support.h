// Fixtures of the format-check tests: in-memory carved files over given
// bytes, whole-image carving runs with chosen formats, and statistics
// records that name a format for the "current file" of a header check.
#ifndef RV_CARVED_FILE_SUPPORT_H
#define RV_CARVED_FILE_SUPPORT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carver/filegen.h"
#include "disklayer/image/disk_record.h"

class RVDisk;

namespace carvetest {

using Bytes = std::vector<uint8_t>;

// An in-memory file named name whose data are bytes (on a fake disk of its
// own); the in-memory table is emptied when it goes.
class MemoryFile {
public:
    MemoryFile(const std::string &name, const Bytes &bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    rvfile_t *file() const { return mFile; }
    // The descriptor's name, after any rename.
    std::string name() const;
    int32_t modify_time() const;
    // A record of the file as the finishing step hands it to file checks
    // and rename hooks: name, in-memory file, size = all its bytes.
    carve_record_t record(const char *extension) const;

private:
    std::string mName;
    disk_record *mRecord;
    std::unique_ptr<RVDisk> mDisk;
    rvfile_t *mFile;
};

struct CarvedFile {
    Bytes bytes;
    int32_t modify_time;
};

// Carves the image as a whole disk with only these formats enabled;
// every carved file by its (descriptor) name.
std::map<std::string, CarvedFile> carve_image(const Bytes &image,
                                              const std::vector<std::string> &formats,
                                              uint32_t block_size = 512);

// Byte ranges of a search space, first and last byte (inclusive).
using SpaceRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// One carving loop over the ranges of disk with the formats enabled now,
// as text that two runs can be compared by: the loop's status, the search
// space it leaves, every finished file's first extent and size, each
// format's counts, every in-memory file (name, size, blocks, a hash of its
// bytes) and, with logs set, every debug-log line of the loop. The loop
// runs plain (no shortcuts) when plain is set. Empties the in-memory table.
std::string carve_outcome(RVDisk *disk, uint32_t block_size, const SpaceRanges &space, bool plain,
                          bool logs);

// Seeded random bytes of size with the pieces copied in at their offsets.
Bytes image_with(size_t size, const std::map<uint64_t, Bytes> &pieces, uint32_t seed = 7);

// A statistics record of the format with this extension (static; null for
// an unknown one), for a header check's current file.
file_type_stats_t *stats_of(const std::string &extension);

// "f%07u.ext" for a file starting at that sector.
std::string carved_name(uint64_t sector, const std::string &extension);

Bytes bytes_of(const std::string &text);

} // namespace carvetest

#endif
