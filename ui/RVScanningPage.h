// The wizard's third page: starts the scan, polls its progress every 20 ms
// and moves on to the result page once the scan thread has ended; a failed
// scan is reported first, with its reason. The page counts the scan's time
// itself and tells a device read that takes long: it moves while the
// engine, waiting for a dying disk, reports nothing.
#ifndef RV_SCANNING_PAGE_H
#define RV_SCANNING_PAGE_H

#include <QElapsedTimer>
#include <QStringList>

#include "ui/RVWizardPage.h"

class QLabel;
class QProgressBar;
class QTimer;
class RVPushButton;
class RVQTaskStatus;

class RVScanningPage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVScanningPage(QWidget *parent = nullptr);

    int enterPage() override;

    // Busy (maximum 0) outside (1e-7, 0.9999999), else value of 10000.
    static void setBarFraction(QProgressBar *bar, double fraction);
    // Of the errors a failed scan of mode recType reported, those the user
    // can act on, in this order: what could not be read ("无法读取N个扇区…"),
    // then, in the modes that read the file system itself, its failure to
    // open, and a file system the mode does not read. Without any, the
    // program itself failed: every error. Each once; the other engine
    // messages stay in the log. notRead, when given, tells whether sectors
    // could not be read.
    static QStringList scanFailureReasons(const QStringList &errors, int recType, bool *notRead = nullptr);
    // The failure box's title and text: a failed scan is not "nothing
    // found". The text says what went wrong, the reasons, and, when no
    // result follows, what to try next in mode recType.
    static QString scanFailureTitle(bool resultsFollow);
    static QString scanFailureText(const QStringList &errors, int recType, bool resultsFollow);
    // "已花费时间: X分Y秒" of a time in milliseconds, whole seconds.
    static QString elapsedText(qint64 ms);
    // A device read taking longer than this is told as hard to read.
    static const int kSlowReadMs = 3000;

public slots:
    void updateInfo();
    // Asks, and on anything but No requests the stop; the page says that it
    // stops, its stop button disabled, and keeps polling until the thread
    // has ended.
    void stopScanning();

protected:
    // Tells the user that the scan failed, and why; true when there are
    // partial results to show, else the device page is shown again.
    bool reportScanFailure();

    QProgressBar *progressBar = nullptr;
    QLabel *heading = nullptr;
    QLabel *stageLabel = nullptr;
    QLabel *itemLabel = nullptr;
    // The time the scan has taken, counted by the page.
    QLabel *timeLabel = nullptr;
    RVQTaskStatus *taskStatus = nullptr;
    RVPushButton *stopButton = nullptr;
    QTimer *updateTimer = nullptr;
    QElapsedTimer scanTime;
};

#endif
