// The free clusters of an NTFS partition as disk extents, for deep
// recovery's search space and the format recovery's trace scan.
#include <algorithm>
#include <cstring>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"

namespace {

// A $Bitmap that cannot be opened or read: the list holds the runs met
// before, and the rest of the free space is unknown.
const int kBitmapUnreadable = -2;

// $Bitmap is read 512 bytes (4096 clusters) at a time.
const uint32_t kWindowBytes = 512;
const uint64_t kWindowClusters = kWindowBytes * 8;

// Joins free clusters into runs and hands each finished run to the list.
struct FreeRuns {
    std::list<boost::shared_ptr<RVFileDataBlock>> &blocks;
    uint64_t part_offset;
    uint64_t cluster_size;
    RVDisk *disk;
    uint64_t first = 0;
    uint64_t count = 0;

    void add_free(uint64_t cluster, uint64_t clusters)
    {
        if (count == 0)
            first = cluster;
        count += clusters;
    }
    void end_run()
    {
        if (count == 0)
            return;
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(
            static_cast<int64_t>(part_offset + first * cluster_size), static_cast<int64_t>(count * cluster_size),
            disk)));
        count = 0;
    }
};

} // namespace

// 0 with the free runs in blocks; -1 when the volume cannot be mounted
// (blocks untouched); kBitmapUnreadable when $Bitmap cannot be opened or read,
// or the job is stopped while it is read (blocks empty then).
int RVNTFSPartition::GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks)
{
    if (Init() < 0) {
        // A mount that the job's stop ended is no failure of the volume.
        if (!stop_requested)
            RVError::Error("RVNTFSPartition::GetFreeSpace中挂载NTFS分区失败!", true, true, RV_REPORT_ERROR);
        return -1;
    }
    // The geometry is the mounted volume's: after a mount from the backup
    // boot sector the partition's first sector may hold anything.
    const uint64_t cluster_size = mpVolume->cluster_size;
    if (cluster_size == 0 || mpVolume->nr_clusters < 0)
        return 0;
    const uint64_t clusters =
        std::min(static_cast<uint64_t>(mpVolume->nr_clusters), mpPart->part_size / cluster_size);
    blocks.clear();
    if (clusters == 0)
        return 0;

    ntfs_attr *bitmap = mpVolume->lcnbmp_ni != nullptr
                            ? ntfs_attr_open(mpVolume->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0)
                            : nullptr;
    if (bitmap == nullptr) {
        RVError::Warning("RVNTFSPartition::GetFreeSpace 调用 ntfs_attr_open 读取Bitmap失败", true, true,
                         RV_REPORT_WARNING);
        return kBitmapUnreadable;
    }
    FreeRuns runs{blocks, mpPart->part_offset, cluster_size, mpDisk};
    unsigned char window[kWindowBytes];
    for (uint64_t start = 0; start < clusters; start += kWindowClusters) {
        // A stopped job is given no part of the map, which would pass for all of it.
        if (stop_requested) {
            ntfs_attr_close(bitmap);
            blocks.clear();
            return kBitmapUnreadable;
        }
        // Bytes past the bitmap's end stay zero: free.
        memset(window, 0, sizeof window);
        if (NTFSAttrPRead(bitmap, static_cast<s64>(start / 8), kWindowBytes, window) < 0) {
            RVError::Warning("RVNTFSPartition::GetFreeSpace 读取Bitmap的AT_DATA属性失败", true, true,
                             RV_REPORT_WARNING);
            ntfs_attr_close(bitmap);
            return kBitmapUnreadable;
        }
        const uint64_t end = std::min(clusters, start + kWindowClusters);
        for (uint64_t i = start; i < end;) {
            const unsigned char byte = window[(i - start) / 8];
            // Whole bytes at once where they are all free or all in use.
            if (i % 8 == 0 && i + 8 <= end && (byte == 0x00 || byte == 0xFF)) {
                if (byte == 0x00)
                    runs.add_free(i, 8);
                else
                    runs.end_run();
                i += 8;
                continue;
            }
            if (byte & (1u << (i % 8)))
                runs.end_run();
            else
                runs.add_free(i, 1);
            i++;
        }
    }
    ntfs_attr_close(bitmap);
    runs.end_run();
    return 0;
}
