// The disk layer's listing of a mutated volume given as a sparse input:
// every folder listed (to a fixed depth and count), every listed file copied
// out. The volume is exFAT; with RV_FUZZ_KIND_BYTE a byte in front picks
// its kind (rvfuzz::partition_kind). The volume lies behind the read cache
// and its marked sectors fail to read; an input that marks any is listed
// and copied again with them readable (readable_twin), and every file the
// failing run copied must come the same (check_two_way).
#include <cstdint>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/fs/exfat_dir.h"
#include "disklayer/fs/fat_dir.h"
#include "disklayer/fs/ntfs_dir.h"
#include "disklayer/image/part_record.h"
#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"

namespace {

const int kMaxDepth = 6;
const int kMaxFolders = 64;

void walk(disk_record *disk, part_record *part, dir_listing *listing, uint32_t cluster, const std::string &path,
          int depth, int &folders)
{
    if (depth > kMaxDepth || ++folders > kMaxFolders)
        return;
    listed_file *first = listing->get_dir(disk, part, listing, cluster);
    for (listed_file *f = first; f != nullptr; f = f->next) {
        if (strcmp(f->name, ".") == 0 || strcmp(f->name, "..") == 0)
            continue;
        const std::string child = path + "/" + f->name;
        if ((f->mode & LISTED_MODE_TYPE) == LISTED_MODE_DIRECTORY) {
            if (f->inode >= 2)
                walk(disk, part, listing, f->inode, child, depth + 1, folders);
        } else if (f->size >= 0 && f->size <= (1 << 20)) {
            snprintf(listing->current_directory, sizeof listing->current_directory, "%s", child.c_str());
            listing->copy_file(disk, part, listing, f);
        }
    }
    free_file_list(first);
}

// Lists the volume on disk from its root and copies every listed file out;
// copied receives the files written (a failed copy leaves none).
void list_and_copy(rvfuzz::NoWriteDisk &disk, uint32_t kind, rvfuzz::CopiedFiles &copied)
{
    const uint64_t volumeSize = disk.record()->real_size;
    part_record part;
    memset(&part, 0, sizeof part);
    part.part_offset = 0;
    part.part_size = volumeSize;
    part.order = 255;
    part.upart_type = kind;
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    disk_record *record = disk.record();
    const int opened = kind == UP_EXFAT  ? dir_partition_exfat_init(record, &part, &listing, 0)
                       : kind == UP_NTFS ? ntfs_dir_init(record, &part, &listing, 0)
                                         : fat_dir_init(record, &part, &listing, 0);
    if (opened != 0)
        return;
    // The root folder: cluster 0 for FAT and exFAT, its record for NTFS.
    const uint32_t root = kind == UP_NTFS ? listing.current_inode : 0;
    {
        rvfuzz::CopySandbox sandbox;
        listing.local_dir = strdup(sandbox.target().c_str());
        int folders = 0;
        walk(record, &part, &listing, root, "", 0, folders);
        free(listing.local_dir);
        listing.local_dir = nullptr;
        sandbox.check();
        copied = rvfuzz::files_below(sandbox.target());
    }
    listing.close(&listing);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
#ifdef RV_FUZZ_KIND_BYTE
    if (size < 1)
        return 0;
    const uint32_t kind = rvfuzz::partition_kind(data[0]);
    data++;
    size--;
#else
    const uint32_t kind = UP_EXFAT;
#endif
    rvfuzz::run_both_ways(data, size, [&](rvfuzz::NoWriteDisk &disk, rvfuzz::CopiedFiles &copied) {
        list_and_copy(disk, kind, copied);
    });
    return 0;
}
