// The copy page: starts the copy of the ticked files into the chosen folder,
// follows its progress, lets the user interrupt it and opens the folder when
// it is done.
#ifndef RV_COPY_PAGE_H
#define RV_COPY_PAGE_H

#include "ui/RVWizardPage.h"

class QLabel;
class QProgressBar;
class QTimer;
class RVPushButton;
class RVQTaskStatus;

class RVCopyFilePage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVCopyFilePage(QWidget *parent = nullptr);

    int enterPage() override;
    // Asks the running copy to stop and shows page (with its enter hook when
    // callEnter) once the copy has ended; meanwhile the page shows that it
    // stops, with the copy's progress. Back and the wizard's close button
    // interrupt a copy this way.
    void interruptCopy(RVWizardPage *page, bool callEnter);
    bool stopping() const { return mStopping; }

    QProgressBar *progressBar;
    QLabel *titleLabel;
    QLabel *stageLabel;
    QLabel *itemLabel;
    RVQTaskStatus *taskStatus;
    RVPushButton *nextButton;
    RVPushButton *preButton;
    QTimer *updateTimer;

public slots:
    void updateInfo();
    void next();
    void pre();

private:
    void announceEnd();
    void showProgress();
    void endStop();
    // Set while an interrupted copy still finishes its file: the new copy
    // starts once it has ended.
    bool mWaitingForEarlierCopy = false;
    bool mStopping = false;
    // Set while the Back question is open.
    bool mAsking = false;
    RVWizardPage *mPageAfterStop = nullptr;
    bool mEnterAfterStop = false;
};

#endif
