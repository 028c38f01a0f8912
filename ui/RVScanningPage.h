// The wizard's third page: starts the scan, polls its progress every 20 ms
// and moves on to the result page once the scan thread has ended; a failed
// scan is reported first, with its reason.
#ifndef RV_SCANNING_PAGE_H
#define RV_SCANNING_PAGE_H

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
    // The failure box's text: a failed scan is not "nothing found"; the
    // errors it reported follow as its reason.
    static QString scanFailureText(const QStringList &errors);

public slots:
    void updateInfo();
    // Asks, and on anything but No requests the stop; the page keeps polling
    // until the thread has ended.
    void stopScanning();

protected:
    // Tells the user that the scan failed, and why; true when there are
    // partial results to show, else the device page is shown again.
    bool reportScanFailure();

    QProgressBar *progressBar = nullptr;
    QLabel *heading = nullptr;
    QLabel *stageLabel = nullptr;
    QLabel *itemLabel = nullptr;
    RVQTaskStatus *taskStatus = nullptr;
    RVPushButton *stopButton = nullptr;
    QTimer *updateTimer = nullptr;
};

#endif
