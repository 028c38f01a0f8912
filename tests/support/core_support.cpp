/*
 * Makes the inputs of carving tests and drives single steps of the carver by hand. JPEGs come from
 * the external cjpeg tool, and large disks from a record whose callbacks serve a few stored pieces
 * and zeros elsewhere, so memory use follows the pieces and not the disk's size. The callbacks
 * share one SparseDisk through backend_data, from make_sparse_disk until clean deletes it.
 */
#include "tests/support/core_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disklayer/image/engine_log.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/test_support.h"

namespace coretest {

// Returns an empty vector when cjpeg is absent or fails, so callers must check for that. The seed
// changes the low six bits of red and shifts blue, which gives different scan data for the same
// size. The options go into the shell command unquoted, so they may hold several switches.
std::vector<uint8_t> make_jpeg(unsigned width, unsigned height, uint32_t seed, const std::string &options)
{
    if (!rvtest::have_tool("cjpeg"))
        return {};
    rvtest::TempDir dir;
    std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> ppm(header.begin(), header.end());
    const std::vector<uint8_t> noise = rvtest::pattern_bytes(static_cast<size_t>(width) * height, seed);
    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x++) {
            const uint8_t n = noise[static_cast<size_t>(y) * width + x] & 0x3F;
            ppm.push_back(static_cast<uint8_t>(x * 255 / (width ? width : 1)) ^ n);
            ppm.push_back(static_cast<uint8_t>(y * 255 / (height ? height : 1)));
            ppm.push_back(static_cast<uint8_t>((x + y + seed) & 0xFF));
        }
    }
    rvtest::write_file(dir.file("in.ppm"), ppm);
    if (rvtest::run("cjpeg -quality 85 " + options + " -outfile '" + dir.file("out.jpg") + "' '" + dir.file("in.ppm") +
                    "'") != 0)
        return {};
    return rvtest::read_file(dir.file("out.jpg"));
}

namespace {

// Pieces are keyed by their disk offset and must not overlap, because a read looks back at just
// one piece before its start.
struct SparseDisk {
    std::map<uint64_t, std::vector<uint8_t>> pieces;
    uint64_t reads = 0;
};

SparseDisk *sparse_of(disk_record *disk)
{
    return static_cast<SparseDisk *>(disk->backend_data);
}

// The buffer is cleared first, so gaps and the part past the end read as zeros. On a disk of 1000
// bytes, 512 bytes at 512 return 488 and leave 24 zeros; a read starting at or past the end
// returns -1 but is still counted.
int sparse_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    SparseDisk *s = sparse_of(disk);
    s->reads++;
    memset(buffer, 0, count);
    if (offset >= disk->real_size)
        return -1;
    uint64_t n = count;
    if (offset + n > disk->real_size)
        n = disk->real_size - offset;
    const uint64_t end = offset + n;
    // Pieces that overlap [offset, end): start with the last one before it.
    auto it = s->pieces.upper_bound(offset);
    if (it != s->pieces.begin())
        --it;
    for (; it != s->pieces.end() && it->first < end; ++it) {
        const uint64_t piece_end = it->first + it->second.size();
        if (piece_end <= offset)
            continue;
        // For a piece of 100 bytes at 1000 and a read at 1024, from is 1024 and to is 1100: 76
        // bytes are copied from position 24 of the piece to the start of the buffer.
        const uint64_t from = it->first > offset ? it->first : offset;
        const uint64_t to = piece_end < end ? piece_end : end;
        memcpy(static_cast<uint8_t *>(buffer) + (from - offset), it->second.data() + (from - it->first),
               to - from);
    }
    return static_cast<int>(n);
}

// A read cut short by the disk's end gives null here, not a partial buffer.
const void *sparse_pread_buffer(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    return sparse_pread(disk, buffer, count, offset) == static_cast<int>(count) ? buffer : nullptr;
}

int sparse_pwrite(disk_record *, const void *, uint32_t, uint64_t)
{
    return -1;
}

int sparse_sync(disk_record *)
{
    return 0;
}

// The read count goes with the SparseDisk, so sparse_disk_reads must be called before this.
int sparse_clean(disk_record *disk)
{
    delete sparse_of(disk);
    disk->backend_data = nullptr;
    return 0;
}

const char *sparse_description(disk_record *disk)
{
    snprintf(disk->long_text, sizeof disk->long_text, "Sparse %s", disk->device_name);
    return disk->long_text;
}

} // namespace

disk_record *make_sparse_disk(uint64_t size, const std::map<uint64_t, std::vector<uint8_t>> &pieces,
                              uint32_t sector_size)
{
    disk_record *disk = static_cast<disk_record *>(alloc_zeroed_or_exit(sizeof(disk_record)));
    SparseDisk *s = new SparseDisk();
    s->pieces = pieces;
    disk->backend_data = s;
    disk->device_name = strdup("sparse");
    disk->sector_size = sector_size;
    disk->geometry.heads_per_cylinder = 255;
    disk->geometry.sectors_per_head = 63;
    disk->geometry.bytes_per_sector = sector_size;
    disk->real_size = size;
    disk->shown_size = size;
    disk->display_unit = 2;
    disk->pread = sparse_pread;
    disk->pread_buffer = sparse_pread_buffer;
    disk->pwrite = sparse_pwrite;
    disk->sync = sparse_sync;
    disk->clean = sparse_clean;
    disk->description = sparse_description;
    disk->description_short = sparse_description;
    return disk;
}

uint64_t sparse_disk_reads(disk_record *disk)
{
    return sparse_of(disk)->reads;
}

// An empty result means either an empty file or a read that gave fewer bytes than Size.
std::vector<uint8_t> descriptor_bytes(RVFileDescriptor &file)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(file.Size));
    if (!bytes.empty() &&
        file.ReadData(reinterpret_cast<char *>(bytes.data()), 0, file.Size) != static_cast<int>(file.Size))
        bytes.clear();
    return bytes;
}

// The check sees a window of two blocks, the previous one (zeros at first) and the current one.
// The file is padded to whole blocks plus two of zeros, so that a check can run past its end: 1000
// bytes with B = 512 become 2048, at most four calls.
uint64_t feed_data_check(const std::vector<uint8_t> &file, uint32_t B, carve_record_t *record,
                         uint64_t max_blocks)
{
    std::vector<uint8_t> padded(file);
    padded.resize(((padded.size() + B - 1) / B + 2) * B, 0);
    std::vector<uint8_t> window(2 * static_cast<size_t>(B), 0);
    uint64_t blocks = 0;
    for (size_t off = 0; off + B <= padded.size() && blocks < max_blocks; off += B) {
        std::fill(window.begin(), window.end(), 0);
        if (off >= B)
            std::copy(padded.begin() + static_cast<long>(off - B), padded.begin() + static_cast<long>(off),
                      window.begin());
        std::copy(padded.begin() + static_cast<long>(off), padded.begin() + static_cast<long>(off + B),
                  window.begin() + B);
        const int result = record->data_check_fn(window.data(), 2 * B, record);
        // Added after the call, so during a check size does not yet count the current block.
        record->size += B;
        blocks++;
        // A stop in the third block of 512 with a calculated size of 1100 cuts size from 1536 to
        // 1100, if it began at 0. A calculated size of zero or beyond the bytes fed leaves it
        // alone.
        if (result == DC_STOP) {
            if (record->calculated_size > 0 && record->calculated_size < record->size)
                record->size = record->calculated_size;
            break;
        }
    }
    return blocks;
}

// Clears all of params, so a caller sets its own fields after this call. The caller also frees
// params->stats.
void start_carve_pass(carve_options *options, carve_pass_params *params, disk_record *disk,
                      part_record *partition, uint32_t block_size, const file_type_enable_t *table)
{
    carve_default_options(options, 0);
    memset(params, 0, sizeof(*params));
    params->disk = disk;
    params->partition = partition;
    params->block_size = block_size;
    params->stats = build_file_type_stats(table);
}

} // namespace coretest
