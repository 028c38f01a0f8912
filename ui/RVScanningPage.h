// The wizard's third page: starts the scan, polls its progress every 20 ms
// and moves on to the result page once the scan thread has ended.
#ifndef RV_SCANNING_PAGE_H
#define RV_SCANNING_PAGE_H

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

public slots:
    void updateInfo();
    // Asks, and on anything but No requests the stop; the page keeps polling
    // until the thread has ended.
    void stopScanning();

protected:
    QProgressBar *progressBar = nullptr;
    QLabel *heading = nullptr;
    QLabel *stageLabel = nullptr;
    QLabel *itemLabel = nullptr;
    RVQTaskStatus *taskStatus = nullptr;
    RVPushButton *stopButton = nullptr;
    QTimer *updateTimer = nullptr;
};

#endif
