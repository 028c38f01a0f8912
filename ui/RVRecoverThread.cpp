#include "ui/RVRecoverThread.h"

#include <string>

#include "librv_src/librv/core/RVCopyOut.h"
#include "ui/RVAppStatus.h"
#include "ui/RVScanThread.h"

RVRecoverThread::RVRecoverThread(RVAppStatus &status) : QThread(nullptr), mStatus(status) {}

void RVRecoverThread::run()
{
    BeginWorkerRun("正在初始化恢复过程...");
    // The local 8-bit code page of engine paths is UTF-8.
    const std::string target = mStatus.recoverPath.toStdString();
    RVDirTreeList trees = mStatus.results;
    CopyTreesTo(trees, target);
}
