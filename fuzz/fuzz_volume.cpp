// A file-system recovery driver over a mutated volume given as a sparse
// input (fuzz_support.h): undelete, recycle-bin restore or format recovery
// (RV_FUZZ_MODE 1, 2, 3) of an NTFS or FAT volume (RV_FUZZ_FAT); every
// found file is then copied out. The volume lies behind the read cache and
// its marked sectors fail to read; an input that marks any is scanned and
// copied again with them readable (readable_twin), and every file the
// failing run copied whole must come the same (check_two_way). For FAT the
// input's first byte picks FAT12, FAT16 or FAT32 and the sparse volume
// follows.
#include <cstdint>
#include <utility>
#include <list>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "base/task_progress_c.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_table_types.h"
#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanRecbin.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/model_support.h"

namespace {

// The scan of the volume on disk, then the copy-out of what it found.
void scan_and_copy(rvfuzz::NoWriteDisk &disk, uint32_t kind, rvfuzz::CopiedFiles &copied)
{
    const uint64_t volumeSize = disk.record()->real_size;
    part_record *part = rvtest::new_part_record(kind, 0, &part_table_none);
    part->part_offset = 0;
    part->part_size = volumeSize;
#ifdef RV_FUZZ_FAT
    boost::shared_ptr<RVPartition> partition(new RVFATPartition(part, disk.disk()));
#else
    boost::shared_ptr<RVPartition> partition(new RVNTFSPartition(part, disk.disk()));
#endif
    RVDirTreeList results;
    // Under a watch of the sectors it fails, as the scan modes run it.
    RVReadFailureWatch watch;
    watch.Watch(*partition);
#if RV_FUZZ_MODE == 1
    watch.Report(ScanDeletedFileRecord(results, *partition, disk.disk()));
#elif RV_FUZZ_MODE == 2
    watch.Report(ScanRecbin(results, std::list<boost::shared_ptr<RVPartition>>{partition}));
#else
    watch.Report(ScanUnformat(results, partition.get(), disk.disk()));
#endif
    rvfuzz::copy_out_and_check(results, disk, &copied);
    task_set_stop(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
#ifdef RV_FUZZ_FAT
    if (size < 1)
        return 0;
    static const uint32_t kinds[] = {UP_FAT12, UP_FAT16, UP_FAT32};
    const uint32_t kind = kinds[data[0] % 3];
    data++;
    size--;
#else
    const uint32_t kind = UP_NTFS;
#endif
    rvfuzz::run_both_ways(data, size, [&](rvfuzz::NoWriteDisk &disk, rvfuzz::CopiedFiles &copied) {
        scan_and_copy(disk, kind, copied);
    });
    return 0;
}
