// A disk image file as the device list opens it: the input written to a
// file, taken by the plain-file back end (a DOSEMU header's geometry, or an
// EWF image handed to libewf), put behind the read cache, its first sector
// read and its table type chosen as for the device list, its partitions
// listed and sectors read at its start, middle and end; a small one is also
// searched for lost partitions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/task_progress_c.h"
#include "disklayer/image/disk_cache.h"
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
    FILE *file = fopen(folder.path.c_str(), "wb");
    if (file == nullptr)
        abort();
    const bool written = fwrite(data, 1, size, file) == size;
    if (fclose(file) != 0 || !written)
        abort();

    disk_record *opened = file_test_availability(folder.path.c_str(), 0, &part_table_none, DISK_MODE_READ_AHEAD_32K);
    if (opened == nullptr)
        return 0;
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
