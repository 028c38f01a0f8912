/*
 * Starts, stops and polls the scan and copy threads, and sums the result trees into counts and
 * texts. Setting a start flag gives the run a new stop token and starts its thread; the finish
 * queries then combine that flag with the thread's own state. A stop request goes through the
 * token and returns at once, so whoever needs the threads ended must also wait, as the destructor
 * does.
 */
#include "ui/RVAppStatus.h"

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "ui/RVScanModes.h"

const QString RVApplicationName = QObject::tr("RVDataRecovery");
const QString RVOrganizationName = QObject::tr("RVSoft");
const QString RVOrganizationDomain = QObject::tr("rvsoft.example");
const QString RVApplicationDisplayName = QObject::tr("RVDataRecovery");
const QString RVVersionText = QObject::tr("4.2.01.000440");

RVAppStatus appStatus;

RVAppStatus::RVAppStatus()
    : QObject(nullptr), recType(RecoveryModeUndelete), scanThread(*this), recoverThread(*this), recoverPath(""),
      taskStatus(nullptr), mainWindow(nullptr), mScanFailed(false), mScanStopped(false), mStartScan(false), mStartRecover(false)
{
    // The type name the counting properties are declared with.
    qRegisterMetaType<uint64_t>("uint64_t");
}

// A QThread destroyed while it runs ends the process: the running jobs are
// stopped and waited for.
RVAppStatus::~RVAppStatus()
{
    stopWorkersAndWait();
    // isRunning can turn false shortly before a thread has fully exited, so these waits have no
    // time limit; for a thread that never started they return at once.
    scanThread.wait();
    recoverThread.wait();
}

void RVAppStatus::stopWorkersAndWait()
{
    // Each round asks again and waits up to 100 ms per thread, so one slow thread does not keep
    // the other from being asked.
    while (scanThread.isRunning() || recoverThread.isRunning()) {
        requestWorkersStop();
        scanThread.wait(100);
        recoverThread.wait(100);
    }
}

void RVAppStatus::requestWorkersStop()
{
    // The token is null until the first run.
    if (scanThread.isRunning() && mScanStop)
        mScanStop->Request();
    if (recoverThread.isRunning() && mCopyStop)
        mCopyStop->Request();
}

bool RVAppStatus::scanStopPending() const
{
    // A finished run keeps its asked token until the next start, so the running check must come
    // first in meaning: without it an old stop would look pending.
    return scanThread.isRunning() && mScanStop && mScanStop->asked;
}

bool RVAppStatus::copyStopPending() const
{
    return recoverThread.isRunning() && mCopyStop && mCopyStop->asked;
}

void RVAppStatus::startThread(QThread &thread, std::shared_ptr<RVStopToken> &stop)
{
    if (thread.isRunning())
        return;
    stop = std::make_shared<RVStopToken>();
    thread.start(QThread::InheritPriority);
}

void RVAppStatus::setStartScan(bool start)
{
    if (start)
        startThread(scanThread, mScanStop);
    mStartScan = start;
}

bool RVAppStatus::finishScan() const
{
    // The thread stays finished until its next start; the flag tells an end still to be handled
    // from one already dealt with.
    return mStartScan && scanThread.isFinished();
}

void RVAppStatus::setStartRecover(bool start)
{
    if (start)
        startThread(recoverThread, mCopyStop);
    mStartRecover = start;
}

bool RVAppStatus::finishRecover() const
{
    return mStartRecover && recoverThread.isFinished();
}

void RVAppStatus::requestStop()
{
    // Goes by the start flag, not by isRunning: after setStartScan(false) a scan still running is
    // reached only by requestWorkersStop.
    if (mStartScan && mScanStop)
        mScanStop->Request();
    if (mStartRecover && mCopyStop)
        mCopyStop->Request();
}

bool RVAppStatus::scanStopped() const
{
    return mScanStopped;
}

bool RVAppStatus::resultsFound() const
{
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        if (tree && tree->mFilMap.size() > 1)
            return true;
    return false;
}

bool RVAppStatus::wholeDiskScan() const
{
    // As unsigned, a negative recType becomes a large number and lands in the default case.
    switch (static_cast<unsigned>(recType)) {
    case RecoveryModeUndelete:
    case RecoveryModeUnformat:
    case RecoveryModeRemovable:
    case RecoveryModeRecycleBin:
        return false;
    case RecoveryModeLostPartitions:
        return true;
    default: // deep recovery, like the scan thread
        return !selectedPartition;
    }
}

uint64_t RVAppStatus::fileNum() const
{
    uint64_t count = 0;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        if (tree)
            count += tree->GetSelectedFileCount();
    return count;
}

uint64_t RVAppStatus::totalSize() const
{
    uint64_t size = 0;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        if (tree)
            size += tree->GetSelectedSize();
    return size;
}

QString RVAppStatus::recoverPathStr() const
{
    if (recoverPath.isEmpty())
        return tr("请选择目录存放恢复出来的文件");
    // Only the first character is shown: "D:/out" gives "D".
    return tr("如果  %1  盘有文件需要恢复，请选择其他目录来存放恢复的文件").arg(recoverPath.at(0));
}

QString RVAppStatus::fileNumStr() const
{
    return QString::number(fileNum());
}

// The whole number of units plus one, never rounded: 2048 bytes read 3 KB.
// The hundredths are held in 64 bits, so every total has its text.
QString RVAppStatus::totalSizeStr() const
{
    struct Unit {
        uint64_t above; // sizes above this many bytes take the unit
        double bytes;
        const char *text;
    };
    // Largest unit first, as the first row that matches wins. A unit starts at two of it: 3000000
    // bytes exceed 2097151 and give 286 hundredths of a MB, shown as 2 + 1 = 3 MB.
    static const Unit units[] = {
        {2147483647u, 1073741824.0, QT_TR_NOOP("%1 <font color=\"#000000\"> GB")},
        {2097151u, 1048576.0, QT_TR_NOOP("%1 <font color=\"#000000\"> MB")},
        {2047u, 1024.0, QT_TR_NOOP("%1 <font color=\"#000000\"> KB")},
        {0u, 1.0, QT_TR_NOOP("%1 <font color=\"#000000\"> B")},
    };
    const uint64_t size = totalSize();
    for (const Unit &unit : units) {
        if (size > unit.above) {
            const uint64_t hundredths = static_cast<uint64_t>(static_cast<double>(size) * 100 / unit.bytes);
            return tr(unit.text).arg(hundredths / 100 + 1);
        }
    }
    // Reached only by a total of 0, which the last row's test excludes.
    return tr("0 <font color=\"#000000\"> B");
}
