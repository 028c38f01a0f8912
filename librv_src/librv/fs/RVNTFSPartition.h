// An NTFS partition.
#ifndef RV_RVNTFSPARTITION_H
#define RV_RVNTFSPARTITION_H

#include "librv_src/librv/core/RVPartition.h"

class RVNTFSPartition : public RVPartition {
public:
    RVNTFSPartition(part_record *part, RVDisk *disk) : RVPartition(part, disk) {}

    bool IsNTFSVolume() override { return true; }
    virtual long double GetNTFSClusterSizeKB() const { return GetClusterSize() / 1024.0L; }
    int GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks) override;
};

#endif
