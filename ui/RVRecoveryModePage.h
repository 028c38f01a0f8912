// The wizard's first page: six buttons, one per recovery task. A click
// stores the mode and shows the device page.
#ifndef RV_RECOVERY_MODE_PAGE_H
#define RV_RECOVERY_MODE_PAGE_H

#include "ui/RVWizardPage.h"

class QLabel;
class RVPushButton;

class RVRecoveryModePage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVRecoveryModePage(QWidget *parent = nullptr);

public slots:
    void selectUndelete();
    void selectUnformat();
    void selectPartRecovery();
    void selectDeepRecovery();
    void selectUSBRecovery();
    // The recycle-bin button leads to an ordinary undelete.
    void selectRecbinRecovery();

protected:
    RVPushButton *undeleteButton = nullptr;
    RVPushButton *unformatButton = nullptr;
    RVPushButton *usbButton = nullptr;
    RVPushButton *recbinButton = nullptr;
    RVPushButton *partButton = nullptr;
    RVPushButton *deepButton = nullptr;
    QLabel *heading = nullptr;

private:
    void select(int mode);
};

#endif
