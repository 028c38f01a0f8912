// One partition of a mutated volume: a byte that picks its kind
// (rvfuzz::partition_kind: FAT12, FAT16, FAT32, exFAT, NTFS, or NTFS left to
// the disk layer alone), then the volume as a sparse input behind the read
// cache, whose marked sectors fail to read.
//   RV_FUZZ_PARTITION 1: deep recovery of its free space, the used space
//     found from the FAT, the exFAT bitmap or the NTFS bitmap (through the
//     NTFS partition object, or the disk layer's own bitmap reader), and the
//     carved files copied out; an input that marks sectors is recovered
//     and copied again with them readable (readable_twin), and every file
//     the failing run copied whole must come the same (check_two_way).
//   RV_FUZZ_PARTITION 2: the boot-sector rebuild readers (FAT: the rebuild,
//     the cluster-size search and the FAT check; NTFS: the rebuild from the
//     $MFT record) on the read-only disk, which any write aborts.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "base/task_progress_c.h"
#include "disklayer/fs/fat_boot_rebuild.h"
#include "disklayer/fs/ntfs_boot_rebuild.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_table_types.h"
#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/fs/RVExFATPartition.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "tests/support/model_support.h"

namespace {

struct Kind {
    uint32_t type;
    bool object; // read through its partition class, else as a plain partition
};

#if RV_FUZZ_PARTITION == 1
void deep_recovery(rvfuzz::NoWriteDisk &disk, const Kind &kind, uint64_t volumeSize, rvfuzz::CopiedFiles &copied)
{
    part_record *part = rvtest::new_part_record(kind.type, 0, &part_table_none);
    part->part_offset = 0;
    part->part_size = volumeSize;
    boost::shared_ptr<RVPartition> partition;
    if (!kind.object)
        partition.reset(new RVPartition(part, disk.disk()));
    else if (kind.type == UP_NTFS)
        partition.reset(new RVNTFSPartition(part, disk.disk()));
    else if (kind.type == UP_EXFAT)
        partition.reset(new RVExFATPartition(part, disk.disk()));
    else
        partition.reset(new RVFATPartition(part, disk.disk()));
    RVDirTreeList results;
    // Under a watch of the sectors it fails, as the deep mode runs it.
    RVReadFailureWatch watch;
    watch.Watch(*partition);
    ScanDeepRecovery(results, *partition, disk.disk(), false);
    watch.Report(0);
    rvfuzz::copy_out_and_check(results, disk, &copied);
    task_set_stop(0);
}
#else
void boot_rebuild(rvfuzz::NoWriteDisk &disk, const Kind &kind, uint64_t volumeSize)
{
    part_record part;
    memset(&part, 0, sizeof part);
    part.part_offset = 0;
    part.part_size = volumeSize;
    part.upart_type = kind.type;
    disk_record *record = disk.record();
    if (kind.type == UP_NTFS) {
        rebuild_NTFS_BS(record, &part, 0, 0, 0, nullptr);
    } else if (kind.type != UP_EXFAT) {
        rebuild_FAT_BS(record, &part, 0, 0, 0, 0, nullptr);
        unsigned int sectorsPerCluster = 0;
        uint64_t cluster2 = 0;
        find_sectors_per_cluster(record, &part, 0, 0, 0, &sectorsPerCluster, &cluster2);
        repair_FAT_table(record, &part, 0);
    }
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    if (size < 1)
        return 0;
    const Kind kind = {rvfuzz::partition_kind(data[0]), data[0] % 6 != rvfuzz::kNtfsDiskLayerKind};
#if RV_FUZZ_PARTITION == 1
    rvfuzz::run_both_ways(data + 1, size - 1, [&](rvfuzz::NoWriteDisk &disk, rvfuzz::CopiedFiles &copied) {
        deep_recovery(disk, kind, disk.record()->real_size, copied);
    });
#else
    const std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::sparse_disk(data + 1, size - 1);
    if (!disk)
        return 0;
    disk->cache();
    boot_rebuild(*disk, kind, disk->record()->real_size);
    task_set_stop(0);
#endif
    return 0;
}
