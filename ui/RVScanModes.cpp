#include "ui/RVScanModes.h"

#include <string>

#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/services/RVError.h"

int ReportDriverUnavailable(const char *driver)
{
    RVError::Error(std::string(driver) + " 不可用!", true, true, RV_REPORT_ERROR);
    return -1;
}

namespace {

int DeepRecoveryDriver(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool wholeDisk)
{
    ScanDeepRecovery(results, partition, disk, wholeDisk);
    return 0;
}

int UndeleteUnavailable(RVDirTreeList &, RVPartition &, RVDisk *)
{
    return ReportDriverUnavailable("ScanDeletedFileRecord");
}

int UnformatUnavailable(RVDirTreeList &, RVPartition &, RVDisk *)
{
    return ReportDriverUnavailable("ScanUnformat");
}

int LostPartitionsUnavailable(RVDirTreeList &, RVDisk *)
{
    return ReportDriverUnavailable("ScanPartRecovery");
}

int RecycleBinUnavailable(RVDirTreeList &, RVPartitionList &)
{
    return ReportDriverUnavailable("ScanRecbin");
}

RVPartitionList NoFixedPartitions()
{
    return RVPartitionList();
}

} // namespace

const RVScanDrivers &DefaultScanDrivers()
{
    static const RVScanDrivers drivers = {
        UndeleteUnavailable,   UnformatUnavailable, LostPartitionsUnavailable,
        DeepRecoveryDriver,    RecycleBinUnavailable, NoFixedPartitions,
    };
    return drivers;
}
