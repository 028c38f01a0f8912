// The recovery modes and the scan-mode drivers the scan thread calls for
// them, kept in a table so that a driver can be swapped (tests put their own
// in).
#ifndef RV_RVSCANMODES_H
#define RV_RVSCANMODES_H

#include <list>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVPartition;

// Values of RVAppStatus::recType. Any value outside 0 to 5 means deep
// recovery.
enum RVRecoveryMode {
    RecoveryModeUndelete = 0,
    RecoveryModeUnformat = 1,
    RecoveryModeLostPartitions = 2,
    RecoveryModeDeep = 3,
    RecoveryModeRemovable = 4,
    RecoveryModeRecycleBin = 5,
};

typedef std::list<boost::shared_ptr<RVPartition>> RVPartitionList;

// One entry per driver; each appends its trees to the list it is given and
// returns 0, or a negative value when it failed.
struct RVScanDrivers {
    int (*undelete)(RVDirTreeList &results, RVPartition &partition, RVDisk *disk);
    int (*unformat)(RVDirTreeList &results, RVPartition &partition, RVDisk *disk);
    int (*lostPartitions)(RVDirTreeList &results, RVDisk *disk);
    int (*deep)(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool wholeDisk);
    int (*recycleBin)(RVDirTreeList &results, RVPartitionList &partitions);
    // The partitions the recycle-bin scan reads: the device list's fixed
    // partitions, enumerated afresh.
    RVPartitionList (*recycleBinPartitions)();
};

// The drivers of this build.
const RVScanDrivers &DefaultScanDrivers();

#endif
