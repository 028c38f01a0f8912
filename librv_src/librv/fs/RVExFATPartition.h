// An exFAT partition: listed and carved whole; no file-system recovery.
#ifndef RV_RVEXFATPARTITION_H
#define RV_RVEXFATPARTITION_H

#include "librv_src/librv/core/RVPartition.h"

class RVExFATPartition : public RVPartition {
public:
    RVExFATPartition(part_record *part, RVDisk *disk) : RVPartition(part, disk) {}

    virtual uint32_t GetExFATClusterSize() const { return 4096; }
    virtual long double GetExFATClusterSizeKB() const { return GetExFATClusterSize() / 1024.0L; }
};

#endif
