/*
 * Builds the wizard's six pages once, swaps them in and out of the one content area, and turns a
 * close request into a step back, a stop or the program's end. Page changes made here go through
 * showPage, so the leave hook, the window's size and currentPage stay in step. done reads
 * currentPage together with the run flags in appStatus, and the order of its tests decides which
 * meaning of a close wins.
 */
#include "ui/RVDataRecoveryWizardFace.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopWidget>

#include "base/TaskProgress.h"
#include "ui/RVAppStatus.h"
#include "ui/RVCopyPage.h"
#include "ui/RVPathPage.h"
#include "ui/RVProgramEnd.h"
#include "ui/RVResultPage.h"
#include "ui/RVQuitDialog.h"
#include "ui/RVRecoveryModePage.h"
#include "ui/RVScanModes.h"
#include "ui/RVScanningPage.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVStandardBox.h"
#include "ui/RVWizardTitleBar.h"

static const int kWizardWidth = 665;
static const int kWizardHeight = 497;

RVDataRecoveryWizardFace::RVDataRecoveryWizardFace(QWidget *parent) : RVDialog(parent)
{
    setTitleBar(new RVWizardTitleBar(this));
    setMinimumSize(kWizardWidth, kWizardHeight);
    setResizable(false);
    currentPage = nullptr;

    modePage = new RVRecoveryModePage(this);
    showPage(modePage, true);

    devicePage = new RVSelectDevicePage(this);
    // A child widget that is not hidden explicitly would appear together with the wizard when the
    // wizard is shown.
    devicePage->hide();
    scanningPage = new RVScanningPage(this);
    scanningPage->hide();
    resultPage = new RVRecoveryPage(this);
    resultPage->hide();
    pathPage = new RVPathPage(this);
    pathPage->hide();
    copyPage = new RVCopyFilePage(this);
    copyPage->hide();
    // Placed before its window is made. Centred by Qt only when shown, the
    // window is made at the screen's corner first, and Qt keeps that corner
    // as its place: every box centred over the wizard opened near it.
    centreOnScreen();
}

RVDataRecoveryWizardFace::~RVDataRecoveryWizardFace()
{
    // The window goes at once, also while a worker still waits for a read.
    hide();
    EndWorkers(this, result());
}

void RVDataRecoveryWizardFace::showPage(RVWizardPage *page, bool callEnter)
{
    // The enter hook runs before anything changes, so a page that refuses leaves the present one
    // showing, its leave hook not run.
    if (callEnter && page->enterPage() < 0)
        return;
    if (currentPage && currentPage != page)
        currentPage->leavePage();
    if (currentPage)
        currentPage->hide();
    // Worked out while currentPage is still the page being left. The null test is for the
    // constructor's first call, where currentPage and resultPage are both null and would compare
    // equal.
    const bool recentre = currentPage == resultPage && resultPage != nullptr && width() != kWizardWidth &&
                          height() != kWizardHeight;
    setContentWidget(page);
    currentPage = page;
    page->show();
    // The result page alone fills the screen, and returns before the fixed size below would be
    // set.
    if (page == resultPage) {
        setResizable(true);
        showFullScreen();
        return;
    }
    if (isFullScreen())
        showNormal();
    resize(kWizardWidth, kWizardHeight);
    if (recentre)
        centreOnScreen();
    setResizable(false);
}

void RVDataRecoveryWizardFace::centreOnScreen()
{
    const QRect desktop = QApplication::desktop()->geometry();
    // Counts with the normal size, not the present one: on a 1920 x 1080 desktop at 0,0 the corner
    // goes to 960 - 332 = 628 and 540 - 248 = 292.
    move(desktop.x() + desktop.width() / 2 - kWizardWidth / 2, desktop.y() + desktop.height() / 2 - kWizardHeight / 2);
}

void RVDataRecoveryWizardFace::showModePage(bool callEnter)
{
    showPage(modePage, callEnter);
}

void RVDataRecoveryWizardFace::showDevicePage(bool callEnter)
{
    showPage(devicePage, callEnter);
}

void RVDataRecoveryWizardFace::showScanningPage(bool callEnter)
{
    showPage(scanningPage, callEnter);
}

void RVDataRecoveryWizardFace::showResultPage(bool callEnter)
{
    showPage(resultPage, callEnter);
}

void RVDataRecoveryWizardFace::showPathPage(bool callEnter)
{
    showPage(pathPage, callEnter);
}

void RVDataRecoveryWizardFace::showCopyPage(bool callEnter)
{
    showPage(copyPage, callEnter);
}

bool RVDataRecoveryWizardFace::offerDeepRecovery()
{
    RVQuitDialog dialog(this);
    dialog.exec();
    return dialog.deepRecoveryChosen();
}

void RVDataRecoveryWizardFace::done(int val)
{
    const bool scanRuns = appStatus.startScan() && !appStatus.finishScan();
    const bool copyRuns = appStatus.startRecover() && !appStatus.finishRecover();
    const RVRecoveryModeRow &mode = RecoveryModeRow(appStatus.recType);
    // The user asked the running scan or copy to stop, and it still waits
    // for a read: a further close ends the program, which waits no longer.
    const bool stopPending = (scanRuns && appStatus.scanStopPending()) || (copyRuns && appStatus.copyStopPending());
    if (currentPage == devicePage) {
        showPage(modePage, true);
    } else if (stopPending) {
        // Tested before the branches that ask for a stop, or a second close would only ask again.
        EndEventLoop();
    } else if (scanRuns) {
        scanningPage->stopScanning();
    } else if (currentPage == resultPage) {
        if (mode.closeReturnsToModes) {
            appStatus.results.clear();
            showPage(modePage, true);
        } else if (!mode.offersDeepRecovery) {
            // After deep recovery the results stay.
            showPage(modePage, true);
        } else if (offerDeepRecovery()) {
            appStatus.results.clear();
            // The mode changes before the scanning page is entered, so its enter hook already
            // finds deep recovery chosen.
            appStatus.recType = RecoveryModeDeep;
            showPage(scanningPage, true);
        } else {
            appStatus.results.clear();
            showPage(modePage, true);
        }
    } else if (mode.closeReturnsToModes) {
        appStatus.results.clear();
        showPage(modePage, true);
    } else if (currentPage == pathPage) {
        // One step back without the enter hook: the result page is shown again, not entered
        // afresh.
        showPage(resultPage, false);
    } else if (copyRuns) {
        RVCopyFilePage *copy = static_cast<RVCopyFilePage *>(copyPage);
        // No leaves both the copy and the page as they are.
        if (askQuestion(this, tr("警告"), tr("恢复尚未完成，确定要中断恢复？")) == QMessageBox::No)
            return;
        copy->interruptCopy(pathPage, true);
    } else if (currentPage == modePage) {
        EndEventLoop();
    } else {
        QCoreApplication::exit(0);
        RVDialog::done(val);
    }
}
