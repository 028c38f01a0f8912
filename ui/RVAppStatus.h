// The state the wizard's pages share: the chosen mode, disk and partition,
// the scan and copy threads with their start flags, the result list of the
// last scan and the copy's target folder. One global instance, appStatus.
#ifndef RV_RVAPPSTATUS_H
#define RV_RVAPPSTATUS_H

#include <atomic>
#include <cstdint>
#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>
#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"
#include "ui/RVQTaskStatus.h"
#include "ui/RVRecoverThread.h"
#include "ui/RVScanThread.h"

class QWidget;
class RVDisk;
class RVPartition;
struct RVStopToken;

// The program's identity, given to the application object at start-up.
extern const QString RVApplicationName;
extern const QString RVOrganizationName;
extern const QString RVOrganizationDomain;
extern const QString RVApplicationDisplayName;
extern const QString RVVersionText;

class RVAppStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(int recType MEMBER recType)
    Q_PROPERTY(bool startScan READ startScan WRITE setStartScan)
    Q_PROPERTY(bool finishScan READ finishScan)
    Q_PROPERTY(bool startRecover READ startRecover WRITE setStartRecover)
    Q_PROPERTY(bool finishRecover READ finishRecover)
    Q_PROPERTY(QString recoverPath MEMBER recoverPath)
    Q_PROPERTY(uint64_t fileNum READ fileNum)
    Q_PROPERTY(uint64_t totalSize READ totalSize)
    Q_PROPERTY(QString recoverPathStr READ recoverPathStr)
    Q_PROPERTY(QString fileNumStr READ fileNumStr)
    Q_PROPERTY(QString totalSizeStr READ totalSizeStr)
    Q_PROPERTY(bool scanFailed READ scanFailed)

public:
    RVAppStatus();
    // Asks a running scan or copy to stop and waits for it.
    ~RVAppStatus() override;

    // true starts the thread unless it runs already (then nothing more
    // happens) and sets the flag; false only clears the flag.
    bool startScan() const { return mStartScan; }
    void setStartScan(bool start);
    // The flag is set and the thread has finished.
    bool finishScan() const;
    bool startRecover() const { return mStartRecover; }
    void setStartRecover(bool start);
    bool finishRecover() const;
    // Asks the running scan to stop while startScan is set, the running copy
    // while startRecover is set. Each run has a stop of its own: a stop asked
    // of one never reaches another, nor a later run.
    void requestStop();
    // Asks both threads to stop until they have ended.
    void stopWorkersAndWait();
    // Asks each of the two threads that runs to stop; waits for neither.
    void requestWorkersStop();
    // The running scan (or copy) has been asked to stop and still runs.
    bool scanStopPending() const;
    bool copyStopPending() const;
    // The last scan was asked to stop: its result is what it found until
    // then. Read only once finishScan is true.
    bool scanStopped() const;
    // The last scan's driver failed (or had no selection to work on):
    // results may be empty or partial, which does not mean nothing is there.
    bool scanFailed() const { return mScanFailed; }
    // What the failed scan reported as errors, oldest first (empty after a
    // scan that did not fail). Read only once finishScan is true.
    QStringList scanErrors() const { return mScanErrors; }
    // Some result tree holds more than its root: there is something to show.
    // Read only once finishScan is true.
    bool resultsFound() const;

    // The scan reads whole disks (lost partitions; deep recovery without a
    // partition), so no target may lie anywhere on the disk; the other modes
    // keep the target off the scanned partition only.
    bool wholeDiskScan() const;

    // Selected files (never folders) of every result tree, and their size.
    uint64_t fileNum() const;
    uint64_t totalSize() const;
    QString recoverPathStr() const;
    QString fileNumStr() const;
    QString totalSizeStr() const;

    // Read by the scan thread at the start of its run.
    int recType;
    boost::shared_ptr<RVDisk> selectedDisk;
    boost::shared_ptr<RVPartition> selectedPartition;
    RVScanThread scanThread;
    RVRecoverThread recoverThread;
    // Cleared and then assigned by the scan thread; read by the pages only
    // once finishScan is true.
    RVDirTreeList results;
    QString recoverPath;
    RVQTaskStatus taskStatus;
    QWidget *mainWindow;

private:
    friend class RVScanThread;
    friend class RVRecoverThread;
    // A fresh stop for the run, made before the thread starts so that a stop
    // asked right after the start is never lost.
    void startThread(QThread &thread, std::shared_ptr<RVStopToken> &stop);

    // The stops of the current (or last) scan and copy runs.
    std::shared_ptr<RVStopToken> mScanStop;
    std::shared_ptr<RVStopToken> mCopyStop;

    // Written by the scan thread during its run.
    std::atomic<bool> mScanFailed;
    std::atomic<bool> mScanStopped;
    QStringList mScanErrors;

    bool mStartScan;
    bool mStartRecover;
};

extern RVAppStatus appStatus;

#endif
