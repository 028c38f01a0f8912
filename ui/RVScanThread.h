// The worker thread of one scan: resets the progress record, empties the
// state's result list and runs the driver of the state's recovery mode (its
// row of the mode table); what the driver found becomes the new result list,
// and a failure is kept with the errors the run reported.
#ifndef RV_RVSCANTHREAD_H
#define RV_RVSCANTHREAD_H

#include <string>

#include <QThread>

#include "disklayer/image/read_watch.h"
#include "ui/RVScanModes.h"

class RVAppStatus;

// The opening of every worker run: empty current item, the run's stage text,
// done and then total 0, and the calling thread at time-critical priority.
void BeginWorkerRun(const std::string &stageText);

class RVScanThread : public QThread {
    Q_OBJECT
public:
    explicit RVScanThread(RVAppStatus &status);
    // Only while the thread is not running.
    void setDrivers(const RVScanDrivers &drivers);
    // How long the device read the scan is waiting for has taken, in
    // milliseconds; -1 while it waits for none. Any thread.
    qint64 readHeldMs() const;

protected:
    void run() override;

private:
    RVAppStatus &mStatus;
    RVScanDrivers mDrivers;
    disk_read_watch mReadWatch = {0};
};

#endif
