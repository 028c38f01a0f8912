// The end of the program while a worker thread may still wait for a disk
// whose reads hang (a device that never answers): the window goes at once
// and the process ends within a short bound, whatever the read does.
#ifndef RV_PROGRAM_END_H
#define RV_PROGRAM_END_H

class QObject;

// How long the end waits for the workers that were asked to stop.
const int kWorkerEndBoundMs = 1000;

// What the end does with workers still running after the bound; null (the
// default) waits for them as long as they take. Returns the one installed
// before. The program installs EndProcessNow.
typedef void (*RVHungWorkersAction)(int exitCode);
RVHungWorkersAction SetHungWorkersAction(RVHungWorkersAction action);

// Gives up the single-instance lock first, then asks the scan, the copy
// (which stops as Back stops it) and every listing and preview thread that
// owner holds to stop, and waits for them, kWorkerEndBoundMs at most. Any
// still running then goes to the installed action with exitCode; only once
// it returns (or when none is installed) are they waited for.
void EndWorkers(QObject *owner, int exitCode);

// Ends the wizard's event loop, which is the program's: QCoreApplication's
// exit with 0, unless a test has put in a function of its own. Returns the
// one installed before; null restores the exit.
typedef void (*RVEventLoopEnd)();
RVEventLoopEnd SetEventLoopEnd(RVEventLoopEnd end);
void EndEventLoop();

// Ends the process now with exitCode, without destructors: they would free
// what a worker still running uses. Output is flushed first.
void EndProcessNow(int exitCode);

#endif
