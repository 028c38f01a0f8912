// The recovery modes: one row per mode says what the device page offers,
// what it refuses, which driver the scan thread runs and what the wizard
// does with its result. The pages and the scan thread read the row; the
// drivers sit in a table of their own so that a driver can be swapped
// (tests put their own in).
#ifndef RV_RVSCANMODES_H
#define RV_RVSCANMODES_H

#include <list>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVPartition;
class RVReadFailureWatch;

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
    // watch: the mode's watch of disk, to which the driver adds the
    // partitions it finds and scans.
    int (*lostPartitions)(RVDirTreeList &results, RVDisk *disk, RVReadFailureWatch &watch);
    int (*deep)(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool wholeDisk);
    int (*recycleBin)(RVDirTreeList &results, RVPartitionList &partitions);
    // The partitions the recycle-bin scan reads: the fixed drives'
    // partitions, enumerated afresh into a list of the scan's own.
    RVPartitionList (*recycleBinPartitions)();
};

// The drivers of this build.
const RVScanDrivers &DefaultScanDrivers();

// What the user chose on the device page; the scan holds it for its run.
struct RVScanSelection {
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVPartition> partition;
};

// One recovery mode.
struct RVRecoveryModeRow {
    int mode;
    // The device page's rows: partitions, disks; with removableOnly only the
    // partitions of removable media. Images named in RV_DISKS are offered in
    // every mode that lists their kind of row.
    bool listsPartitions;
    bool listsDisks;
    bool removableOnly;
    // Next refuses a partition that is neither NTFS nor FAT16/32.
    bool needsKnownFileSystem;
    // Closing the result page offers deep recovery of the same selection.
    bool offersDeepRecovery;
    // Closing any page (but the device and scanning page) empties the
    // results and returns to the modes.
    bool closeReturnsToModes;
    // Runs the mode's driver on the selection; the driver's result, or a
    // negative value (reported) when the selection the mode needs is missing.
    int (*scan)(const RVScanDrivers &drivers, const RVScanSelection &selection, RVDirTreeList &found);
};

// The row of a recType; every value outside 0 to 5 is deep recovery.
const RVRecoveryModeRow &RecoveryModeRow(int recType);

#endif
