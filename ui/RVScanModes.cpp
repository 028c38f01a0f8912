#include "ui/RVScanModes.h"

#include <string>

#include "base/RVError.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"
#include "librv_src/librv/fs/ScanRecbin.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "ui/RVDeviceList.h"

namespace {

int DeepRecoveryDriver(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool wholeDisk)
{
    ScanDeepRecovery(results, partition, disk, wholeDisk);
    return 0;
}

int UnformatDriver(RVDirTreeList &results, RVPartition &partition, RVDisk *disk)
{
    return ScanUnformat(results, &partition, disk);
}

int LostPartitionsDriver(RVDirTreeList &results, RVDisk *disk, RVReadFailureWatch &watch)
{
    return ScanPartRecovery(results, disk, &watch);
}

int RecycleBinDriver(RVDirTreeList &results, RVPartitionList &partitions)
{
    return ScanRecbin(results, partitions);
}

int ReportMissingSelection(const char *what)
{
    RVError::Error(std::string("没有选择要扫描的") + what + "！", true, true, RV_REPORT_ERROR);
    return -1;
}

typedef int (*PartitionDriver)(RVDirTreeList &, RVPartition &, RVDisk *);

// Each mode runs its driver under a watch of the disks it reads: sectors
// found unreadable, and those of a scanned partition past its disk's end,
// fail the scan, also when the driver itself went on.
int ScanPartition(PartitionDriver driver, const RVScanSelection &selection, RVDirTreeList &found)
{
    if (!selection.partition)
        return ReportMissingSelection("分区");
    RVReadFailureWatch watch;
    watch.Watch(*selection.partition);
    return watch.Report(driver(found, *selection.partition, selection.partition->mpDisk));
}

int ScanUndeleteMode(const RVScanDrivers &drivers, const RVScanSelection &selection, RVDirTreeList &found)
{
    return ScanPartition(drivers.undelete, selection, found);
}

int ScanUnformatMode(const RVScanDrivers &drivers, const RVScanSelection &selection, RVDirTreeList &found)
{
    return ScanPartition(drivers.unformat, selection, found);
}

int ScanLostPartitionsMode(const RVScanDrivers &drivers, const RVScanSelection &selection, RVDirTreeList &found)
{
    if (!selection.disk)
        return ReportMissingSelection("磁盘");
    RVReadFailureWatch watch;
    watch.Watch(selection.disk.get());
    return watch.Report(drivers.lostPartitions(found, selection.disk.get(), watch));
}

// A selected partition is carved alone, even when a disk is selected too.
int ScanDeepMode(const RVScanDrivers &drivers, const RVScanSelection &selection, RVDirTreeList &found)
{
    RVReadFailureWatch watch;
    if (selection.partition) {
        watch.Watch(*selection.partition);
        return watch.Report(drivers.deep(found, *selection.partition, selection.partition->mpDisk, false));
    }
    if (!selection.disk)
        return ReportMissingSelection("分区或磁盘");
    // Whole-disk carving reads no partition: an empty one stands in.
    RVPartition none;
    watch.Watch(selection.disk.get());
    return watch.Report(drivers.deep(found, none, selection.disk.get(), true));
}

int ScanRecycleBinMode(const RVScanDrivers &drivers, const RVScanSelection &, RVDirTreeList &found)
{
    RVPartitionList partitions = drivers.recycleBinPartitions();
    RVReadFailureWatch watch;
    for (const boost::shared_ptr<RVPartition> &partition : partitions)
        if (partition)
            watch.Watch(*partition);
    return watch.Report(drivers.recycleBin(found, partitions));
}

// In recType order; the removable-media mode runs the undelete driver, so it
// checks the file system before it scans as undelete does.
const RVRecoveryModeRow kModes[] = {
    // mode                      parts  disks  remov. knownFS deepOffer close
    {RecoveryModeUndelete,       true,  false, false, true,   true,     false, ScanUndeleteMode},
    {RecoveryModeUnformat,       true,  false, false, false,  true,     false, ScanUnformatMode},
    {RecoveryModeLostPartitions, false, true,  false, false,  true,     false, ScanLostPartitionsMode},
    {RecoveryModeDeep,           true,  true,  false, false,  false,    false, ScanDeepMode},
    {RecoveryModeRemovable,      true,  false, true,  true,   true,     false, ScanUndeleteMode},
    {RecoveryModeRecycleBin,     false, false, false, false,  false,    true,  ScanRecycleBinMode},
};

} // namespace

const RVScanDrivers &DefaultScanDrivers()
{
    static const RVScanDrivers drivers = {
        ScanDeletedFileRecord, UnformatDriver,   LostPartitionsDriver,
        DeepRecoveryDriver,    RecycleBinDriver, RVDeviceList::fixedPartitions,
    };
    return drivers;
}

const RVRecoveryModeRow &RecoveryModeRow(int recType)
{
    // Unsigned, so that negative modes count as out of range.
    const unsigned index = static_cast<unsigned>(recType);
    if (index < sizeof(kModes) / sizeof(kModes[0]))
        return kModes[index];
    return kModes[RecoveryModeDeep];
}
