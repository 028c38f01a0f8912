/*
 * Brings the program to its end even when a worker is stuck in a read. EndWorkers asks the threads
 * to stop, waits for them and turns to the installed action for hung ones; EndEventLoop leaves the
 * event loop. Both hooks are atomic pointers, and their setters return the previous value so that
 * a caller can put it back.
 */
#include "ui/RVProgramEnd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QThread>

#include "ui/RVAppStatus.h"
#include "ui/RVDeviceListing.h"
#include "ui/RVInstanceGuard.h"

static std::atomic<RVHungWorkersAction> installedAction(nullptr);

RVHungWorkersAction SetHungWorkersAction(RVHungWorkersAction action)
{
    return installedAction.exchange(action);
}

void EndWorkers(QObject *owner, int exitCode)
{
    releaseInstanceLock();
    QList<QThread *> workers = {&appStatus.scanThread, &appStatus.recoverThread};
    appStatus.requestWorkersStop();
    if (owner != nullptr) {
        for (RVDeviceListing *listing : owner->findChildren<RVDeviceListing *>())
            listing->requestStop();
        workers += owner->findChildren<QThread *>();
    }
    // One deadline serves the whole list: three hung workers use up 1000 ms together, not 3000.
    const QDeadlineTimer deadline(kWorkerEndBoundMs);
    bool hung = false;
    for (QThread *worker : workers)
        if (!worker->wait(deadline))
            hung = true;
    const RVHungWorkersAction action = installedAction.load();
    if (hung && action != nullptr)
        action(exitCode);
    for (QThread *worker : workers)
        worker->wait();
}

static std::atomic<RVEventLoopEnd> installedLoopEnd(nullptr);

RVEventLoopEnd SetEventLoopEnd(RVEventLoopEnd end)
{
    return installedLoopEnd.exchange(end);
}

void EndEventLoop()
{
    const RVEventLoopEnd end = installedLoopEnd.load();
    if (end != nullptr)
        end();
    else
        QCoreApplication::exit(0);
}

void EndProcessNow(int exitCode)
{
    std::fflush(nullptr);
    // quick_exit leaves stdio buffers unwritten, hence the flush before it.
    std::quick_exit(exitCode);
}
