#include "ui/RVRecoverThread.h"

#include <string>

#include "librv_src/librv/core/RVCopyOut.h"
#include "ui/RVAppStatus.h"
#include "ui/RVScanThread.h"

RVRecoverThread::RVRecoverThread(RVAppStatus &status) : QThread(nullptr), copiedFiles(0), failedFiles(0), mStatus(status) {}

void RVRecoverThread::run()
{
    BeginWorkerRun("正在初始化恢复过程...");
    // The local 8-bit code page of engine paths is UTF-8.
    const std::string target = mStatus.recoverPath.toStdString();
    RVDirTreeList trees = mStatus.results;
    copiedFiles = 0;
    failedFiles = 0;
    const uint64_t ticked = mStatus.fileNum();
    uint64_t failed = 0;
    CopyTreesTo(trees, target, &failed);
    failedFiles = failed;
    copiedFiles = ticked >= failed ? ticked - failed : 0;
}
