#include "ui/RVRecoverThread.h"

#include <string>
#include <utility>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "ui/RVAppStatus.h"
#include "ui/RVScanThread.h"

RVRecoverThread::RVRecoverThread(RVAppStatus &status)
    : QThread(nullptr), copiedFiles(0), maybeOverwrittenFiles(0), incompleteFiles(0), failedFiles(0), mStatus(status)
{
}

void RVRecoverThread::run()
{
    const RVStopScope stop(mStatus.mCopyStop);
    BeginWorkerRun("正在初始化恢复过程...");
    // The local 8-bit code page of engine paths is UTF-8.
    const std::string target = mStatus.recoverPath.toStdString();
    RVDirTreeList trees = mStatus.results;
    copiedFiles = 0;
    maybeOverwrittenFiles = 0;
    incompleteFiles = 0;
    failedFiles = 0;
    problems.clear();
    missingImageFiles.clear();
    copiedTo.clear();
    // The copy-out's own guard follows the path page's rule: whole disks for
    // the whole-disk scans, else what the files are read from.
    RVCopyCounts counts;
    CopyTreesTo(trees, target, counts,
                mStatus.wholeDiskScan() ? RVTargetRule::WholeDisk : RVTargetRule::ReadExtents);
    copiedFiles = counts.whole;
    maybeOverwrittenFiles = counts.maybeOverwritten;
    incompleteFiles = counts.incomplete;
    failedFiles = counts.failed;
    problems = std::move(counts.problems);
    missingImageFiles = std::move(counts.missingImageFiles);
    copiedTo = QString::fromStdString(counts.folder);
}
