#include "ui/RVScanModes.h"

#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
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

int RecycleBinDriver(RVDirTreeList &results, RVPartitionList &partitions)
{
    return ScanRecbin(results, partitions);
}

// A temporary device list rebuilds allPartitions with the partitions the
// recycle-bin scan reads.
RVPartitionList FixedPartitions()
{
    RVDeviceList list;
    list.refreshFixedPartitions();
    return allPartitions;
}

} // namespace

const RVScanDrivers &DefaultScanDrivers()
{
    static const RVScanDrivers drivers = {
        ScanDeletedFileRecord, UnformatDriver,   ScanPartRecovery,
        DeepRecoveryDriver,    RecycleBinDriver, FixedPartitions,
    };
    return drivers;
}
