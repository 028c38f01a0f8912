// The program's one window: the frameless wizard that shows one of its pages
// at a time and decides, per page and running work, what closing does.
#ifndef RV_DATA_RECOVERY_WIZARD_FACE_H
#define RV_DATA_RECOVERY_WIZARD_FACE_H

#include "ui/RVDialog.h"

class RVWizardPage;
class RVRecoveryModePage;
class RVSelectDevicePage;
class RVScanningPage;

class RVDataRecoveryWizardFace : public RVDialog
{
    Q_OBJECT

public:
    explicit RVDataRecoveryWizardFace(QWidget *parent = nullptr);
    // Stops a running scan or copy and waits for it before the pages go.
    ~RVDataRecoveryWizardFace() override;

    // Runs the page's enterPage when callEnter is set; a negative result
    // leaves everything as it is.
    void showPage(RVWizardPage *page, bool callEnter);

    void showModePage(bool callEnter);
    void showDevicePage(bool callEnter);
    void showScanningPage(bool callEnter);
    void showResultPage(bool callEnter);
    void showPathPage(bool callEnter);
    void showCopyPage(bool callEnter);

    RVRecoveryModePage *modePage = nullptr;
    RVSelectDevicePage *devicePage = nullptr;
    RVScanningPage *scanningPage = nullptr;
    RVWizardPage *resultPage = nullptr;
    RVWizardPage *currentPage = nullptr;
    RVWizardPage *pathPage = nullptr;
    RVWizardPage *copyPage = nullptr;

public slots:
    void done(int val) override;

private:
    // Asks the quit dialog; true when the user chose deep recovery.
    bool offerDeepRecovery();
    // Moves the wizard, at its normal size, to the middle of the desktop.
    void centreOnScreen();
};

#endif
