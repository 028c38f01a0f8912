#include "ui/RVScanThread.h"

#include <exception>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/services/RVError.h"
#include "librv_src/librv/services/TaskProgress.h"
#include "ui/RVAppStatus.h"

void BeginWorkerRun(const std::string &stageText)
{
    task_progress.SetCurrentItem("");
    task_progress.SetStageText(stageText);
    task_progress.SetDone(0);
    task_progress.SetTotal(0);
    QThread::currentThread()->setPriority(QThread::TimeCriticalPriority);
}

namespace {

int ReportMissingSelection(const char *what)
{
    RVError::Error(std::string("没有选择要扫描的") + what + "！", true, true, RV_REPORT_ERROR);
    return -1;
}

} // namespace

RVScanThread::RVScanThread(RVAppStatus &status) : QThread(nullptr), mStatus(status), mDrivers(DefaultScanDrivers())
{
}

void RVScanThread::setDrivers(const RVScanDrivers &drivers)
{
    mDrivers = drivers;
}

void RVScanThread::run()
{
    BeginWorkerRun("正在初始化扫描过程...");
    mStatus.mScanFailed = false;
    mStatus.results.clear();

    RVDirTreeList found;
    int result = -1;
    // An exception leaving run() ends the process; a driver that runs out of
    // memory on a large disk fails the scan instead.
    try {
        result = scanMode(found);
    } catch (const std::exception &e) {
        RVError::Error(std::string("扫描异常中止:") + e.what(), true, true, RV_REPORT_ERROR);
    }
    // A failed driver keeps what it found; the failure is shown beside it.
    mStatus.results = found;
    mStatus.mScanFailed = result < 0;
}

int RVScanThread::scanMode(RVDirTreeList &found)
{
    // Unsigned, so that negative modes count as out of range: deep recovery.
    switch (static_cast<unsigned>(mStatus.recType)) {
    case RecoveryModeUndelete:
    case RecoveryModeRemovable:
        return scanUndelete(found);
    case RecoveryModeUnformat:
        return scanUnformat(found);
    case RecoveryModeLostPartitions:
        return scanLostPartitions(found);
    case RecoveryModeRecycleBin:
        return scanRecycleBin(found);
    default:
        return scanDeep(found);
    }
}

int RVScanThread::scanSelectedPartition(RVDirTreeList &found, PartitionDriver driver)
{
    const boost::shared_ptr<RVPartition> partition = mStatus.selectedPartition;
    if (!partition)
        return ReportMissingSelection("分区");
    return driver(found, *partition, partition->mpDisk);
}

int RVScanThread::scanUndelete(RVDirTreeList &found)
{
    return scanSelectedPartition(found, mDrivers.undelete);
}

int RVScanThread::scanUnformat(RVDirTreeList &found)
{
    return scanSelectedPartition(found, mDrivers.unformat);
}

int RVScanThread::scanLostPartitions(RVDirTreeList &found)
{
    const boost::shared_ptr<RVDisk> disk = mStatus.selectedDisk;
    if (!disk)
        return ReportMissingSelection("磁盘");
    return mDrivers.lostPartitions(found, disk.get());
}

int RVScanThread::scanDeep(RVDirTreeList &found)
{
    const boost::shared_ptr<RVPartition> partition = mStatus.selectedPartition;
    if (partition)
        return mDrivers.deep(found, *partition, partition->mpDisk, false);
    const boost::shared_ptr<RVDisk> disk = mStatus.selectedDisk;
    if (!disk)
        return ReportMissingSelection("分区或磁盘");
    // Whole-disk carving reads no partition: an empty one stands in.
    RVPartition none;
    return mDrivers.deep(found, none, disk.get(), true);
}

int RVScanThread::scanRecycleBin(RVDirTreeList &found)
{
    RVPartitionList partitions = mDrivers.recycleBinPartitions();
    return mDrivers.recycleBin(found, partitions);
}
