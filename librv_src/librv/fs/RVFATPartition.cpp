#include "librv_src/librv/fs/RVFATPartition.h"

#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/services/RVError.h"

int RVFATPartition::GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks)
{
    if (!mFreeSpaceMapBuilt) {
        LogAtLevel1(">>> FAT32::GetFreeSpace: free space map uninitialized.");
        return -1;
    }
    const uint64_t start = mpPart->part_offset + mDataAreaOffset;
    for (const auto &run : mFreeSpaceMap) {
        const uint64_t offset = start + static_cast<uint64_t>(run.first - 2) * mClusterSize;
        const uint64_t size = static_cast<uint64_t>(run.second) * mClusterSize;
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(offset), static_cast<int64_t>(size), mpDisk)));
    }
    return 0;
}
