// A disk image file as the device list opens it: the input written to a
// file, taken by the plain-file back end (a DOSEMU header's geometry, or an
// EWF image handed to libewf), put behind the read cache, its first sector
// read and its table type chosen as for the device list, its partitions
// listed and sectors read at its start, middle and end; a small one is also
// searched for lost partitions. Of an EWF image, every chunk the survey of
// its segment file holds is read from libewf, which must give it whole,
// and no read behind those chunks may reach libewf.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/task_progress_c.h"
#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_ewf.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_search.h"
#include "disklayer/partition/part_table_types.h"
#include "fuzz/fuzz_support.h"

// libewf 20140813 never frees the segment table of an image it fails to
// open, though the handle is freed.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_segment_table_initialize\n";
}

namespace {

// Images up to this size are also searched (the search walks every sector).
const uint64_t kMaxSearchBytes = 8ULL << 20;
const uint32_t kReadBytes = 65536;

// One folder for the process, its image file rewritten for every input.
struct ImageFolder {
    std::string dir, path;
    ImageFolder()
    {
        char pattern[] = "/tmp/rvfuzz-image-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        dir = pattern;
        // The first segment file's name: libewf finds the others by it.
        path = dir + "/image.E01";
    }
    ~ImageFolder()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// Chunks read from libewf for one input at most; more are left unread.
const uint64_t kMaxCheckedChunks = 65536;

// The end of what libewf may be asked for: the media or the chunks held.
uint64_t ewf_readable_end(const disk_record *disk)
{
    return std::min<uint64_t>(disk->real_size, ewf_image_held_bytes(disk));
}

void watch_ewf_read(const disk_record *disk, uint64_t offset, uint32_t count)
{
    const uint64_t end = ewf_readable_end(disk);
    if (count == 0 || offset >= end || end - offset < count) {
        fprintf(stderr, "fuzz: %u bytes at %llu passed to libewf, which holds %llu\n", count,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(end));
        abort();
    }
}

// Every chunk the survey holds reads from libewf without an error. libewf
// makes up a zero chunk, which it never frees, for one it does not hold:
// the leak check then tells a survey that holds too much.
void check_held_chunks(disk_record *image)
{
    const uint32_t chunk = ewf_image_chunk_bytes(image);
    const uint64_t end = ewf_readable_end(image);
    const uint32_t sector = image->sector_size != 0 ? image->sector_size : 512;
    std::vector<unsigned char> buffer(sector);
    if (chunk == 0)
        return;
    for (uint64_t n = 0; n < kMaxCheckedChunks && n < (end + chunk - 1) / chunk; n++) {
        const uint64_t at = n * chunk;
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sector, end - at));
        const int got = image->pread(image, buffer.data(), want, at);
        if (got != static_cast<int>(want)) {
            fprintf(stderr, "fuzz: held chunk %llu of %u bytes read %d of %u bytes\n",
                    static_cast<unsigned long long>(n), chunk, got, want);
            abort();
        }
    }
}

void read_at(disk_record *disk, std::vector<unsigned char> &buffer, uint64_t offset, uint32_t count)
{
    const int got = disk->pread(disk, buffer.data(), count, offset);
    if (got > static_cast<int>(count)) {
        fprintf(stderr, "fuzz: a read of %u bytes gave %d\n", count, got);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    static ImageFolder folder;
    ewf_set_read_watch(watch_ewf_read);
    FILE *file = fopen(folder.path.c_str(), "wb");
    if (file == nullptr)
        abort();
    const bool written = fwrite(data, 1, size, file) == size;
    if (fclose(file) != 0 || !written)
        abort();

    disk_record *opened = file_test_availability(folder.path.c_str(), 0, &part_table_none, DISK_MODE_READ_AHEAD_32K);
    if (opened == nullptr)
        return 0;
    check_held_chunks(opened);
    disk_record *disk = new_disk_cache(opened, DISK_MODE_READ_AHEAD_32K);
    std::vector<unsigned char> buffer(kReadBytes);
    const int first = disk->pread(disk, buffer.data(), 512, 0);
    if (first == 512)
        autodetect_part_table_type(disk);
    disk->description(disk);
    disk->description_short(disk);

    part_list_node *list = read_part_table_auto(disk);
    rvfuzz::check_part_list(list, disk, false);
    const uint64_t end = disk->real_size;
    const uint32_t sector = disk->sector_size != 0 ? disk->sector_size : 512;
    read_at(disk, buffer, 0, kReadBytes);
    read_at(disk, buffer, end / 2 / sector * sector, sector);
    if (end >= sector)
        read_at(disk, buffer, end - sector, sector);
    // Across the end and past it.
    read_at(disk, buffer, end >= 4096 ? end - 4096 : 0, 8192);
    read_at(disk, buffer, end + sector, sector);
    if (end <= kMaxSearchBytes) {
        part_list_node *found = run_search_part(disk, list, 0, 0, 0, 1, 1);
        rvfuzz::check_part_list(found, disk, true);
        free_part_list(found);
    }
    free_part_list(list);
    task_set_stop(0);
    disk_record_free(disk);
    return 0;
}
