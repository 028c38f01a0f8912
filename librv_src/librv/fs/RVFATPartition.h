// A FAT12/16/32 partition.
#ifndef RV_RVFATPARTITION_H
#define RV_RVFATPARTITION_H

#include <cstdint>
#include <map>

#include "librv_src/librv/core/RVPartition.h"

class RVFATPartition : public RVPartition {
public:
    RVFATPartition(part_record *part, RVDisk *disk) : RVPartition(part, disk) {}
    explicit RVFATPartition(const RVPartition &other) : RVPartition(other) {}

    // Runs of free clusters: first cluster -> cluster count. Empty until the
    // boot sector has been read.
    int GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks) override;
    uint32_t GetClusterSize() const override { return mClusterSize; }

protected:
    bool mFreeSpaceMapBuilt = false;
    std::map<uint32_t, uint32_t> mFreeSpaceMap;
    uint32_t mClusterSize = 0;
    uint64_t mDataAreaOffset = 0;
};

#endif
