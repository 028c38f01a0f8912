// The worker thread of one copy: the ticked files of every result tree go
// below the state's recoverPath.
#ifndef RV_RVRECOVERTHREAD_H
#define RV_RVRECOVERTHREAD_H

#include <atomic>
#include <cstdint>
#include <vector>

#include <QString>
#include <QThread>

#include "librv_src/librv/core/RVCopyOut.h"

class RVAppStatus;

class RVRecoverThread : public QThread {
    Q_OBJECT
public:
    explicit RVRecoverThread(RVAppStatus &status);

    // Of the last run that was not interrupted: ticked files copied whole,
    // kept whole but possibly overwritten, kept incomplete (unreadable parts
    // as zeros, or cut short) and not copied.
    std::atomic<uint64_t> copiedFiles;
    std::atomic<uint64_t> maybeOverwrittenFiles;
    std::atomic<uint64_t> incompleteFiles;
    std::atomic<uint64_t> failedFiles;
    // The files of that run not copied whole or not under their own name;
    // read only once the thread has finished.
    std::vector<RVCopyProblem> problems;
    // The files the scanned images miss that held part of those files
    // (RVCopyCounts::missingImageFiles); read once the thread has finished.
    std::vector<std::string> missingImageFiles;
    // The folder the last run wrote to (recoverPath, or a numbered name
    // beside it); empty when none was made. Read once the thread is done.
    QString copiedTo;

protected:
    void run() override;

private:
    RVAppStatus &mStatus;
};

#endif
