#include "ui/RVScanThread.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "ui/RVAppStatus.h"

void BeginWorkerRun(const std::string &stageText)
{
    task_progress.SetCurrentItem("");
    task_progress.SetStageText(stageText);
    task_progress.SetDone(0);
    task_progress.SetTotal(0);
    QThread::currentThread()->setPriority(QThread::TimeCriticalPriority);
}

RVScanThread::RVScanThread(RVAppStatus &status) : QThread(nullptr), mStatus(status), mDrivers(DefaultScanDrivers())
{
}

void RVScanThread::setDrivers(const RVScanDrivers &drivers)
{
    mDrivers = drivers;
}

qint64 RVScanThread::readHeldMs() const
{
    return disk_read_watch_held_ms(&mReadWatch);
}

namespace {

// The calling thread's device reads publish to watch while it lives.
class ReadWatchScope {
public:
    explicit ReadWatchScope(disk_read_watch *watch) { disk_read_watch_set(watch); }
    ~ReadWatchScope() { disk_read_watch_set(nullptr); }
    ReadWatchScope(const ReadWatchScope &) = delete;
    ReadWatchScope &operator=(const ReadWatchScope &) = delete;
};

} // namespace

void RVScanThread::run()
{
    const std::shared_ptr<RVStopToken> token = mStatus.mScanStop;
    const RVStopScope stop(token);
    const ReadWatchScope watch(&mReadWatch);
    BeginWorkerRun("正在初始化扫描过程...");
    mStatus.mScanFailed = false;
    mStatus.mScanStopped = false;
    mStatus.results.clear();
    RVError::TakeThreadErrors();

    // Read once: the GUI may store another mode for the next scan.
    const RVRecoveryModeRow &mode = RecoveryModeRow(mStatus.recType);
    const RVScanSelection selection{mStatus.selectedDisk, mStatus.selectedPartition};
    RVDirTreeList found;
    int result = -1;
    // An exception leaving run() ends the process; a driver that runs out of
    // memory on a large disk fails the scan instead.
    try {
        result = mode.scan(mDrivers, selection, found);
    } catch (const std::exception &e) {
        RVError::Error(std::string("扫描异常中止:") + e.what(), true, true, RV_REPORT_ERROR);
    }
    // Asked by the user, not merely taken by an engine loop. A stopped scan
    // is told as stopped whatever its driver returned: what the stop cut
    // short is no failure of the disk.
    const bool stopped = token && token->asked;
    const bool failed = result < 0 && !stopped;
    // A failed driver keeps what it found; the failure is shown beside it.
    mStatus.results = found;
    mStatus.mScanErrors.clear();
    if (failed)
        for (const std::string &error : RVError::TakeThreadErrors())
            mStatus.mScanErrors << QString::fromLocal8Bit(error.c_str());
    else
        RVError::TakeThreadErrors();
    mStatus.mScanFailed = failed;
    mStatus.mScanStopped = stopped;
}
