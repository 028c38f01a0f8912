/*
 * Formats an image file as one NTFS volume and opens it as a disk with a single partition from
 * byte 0 to the disk's shown size.
 */
#include "tests/support/ntfs_scan_support.h"

#include "disklayer/image/part_record.h"
#include "tests/support/driver_support.h"
#include "tests/support/ntfs_support.h"

namespace ntfstest {

bool make_volume(const std::string &path, uint64_t size, uint32_t cluster)
{
    rvtest::NtfsImageLayout layout{size, cluster, "RVNTFS", 0, 0, 0};
    return rvtest::make_ntfs_image(path, layout);
}

OpenedVolume open_volume(const std::string &path)
{
    OpenedVolume opened;
    opened.disk = drivertest::open_disk(path);
    if (!opened.disk)
        return opened;
    disk_record *record = opened.disk->mpDiskRecord;
    part_record *part = new_part_record(record->table_type);
    part->part_offset = 0;
    part->part_size = record->shown_size;
    part->upart_type = UP_NTFS;
    // The partition holds a plain pointer to the disk. OpenedVolume declares disk first, so the
    // partition is destroyed before it.
    opened.partition.reset(new RVNTFSPartition(part, opened.disk.get()));
    return opened;
}

} // namespace ntfstest
