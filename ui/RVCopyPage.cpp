#include "ui/RVCopyPage.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVNameCodec.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVDialog.h"
#include "ui/RVPushButton.h"
#include "ui/RVQTaskStatus.h"
#include "ui/RVStandardBox.h"

static const int kPollMs = 20;
static const int kBarSteps = 10000;
// Files named with the end box; the rest are only counted.
static const size_t kListedProblems = 10;

static QString titleText(const QString &text)
{
    return QStringLiteral("<B><font color=\"#000000\" size=4>") + text + QStringLiteral("</B>");
}

// A found name or folder as the views show it: hidden characters as "_".
static QString shownText(const std::string &text)
{
    return QString::fromLocal8Bit(ReplaceHiddenNameChars(text).c_str());
}

// What a copy's end box counts.
struct EndCounts {
    quint64 copied, maybeOverwritten, incomplete, failed;
};

// Which files the box names first: those kept that look whole and may not
// be (gaps, cut short, possibly written over), then those kept whole under
// a changed name, then those not written.
enum ListingRank { KEPT_NOT_WHOLE, KEPT_RENAMED, NOT_WRITTEN };

static ListingRank listingRank(const RVCopyProblem &p)
{
    if (p.failed)
        return NOT_WRITTEN;
    return p.incomplete || p.maybeOverwritten ? KEPT_NOT_WHOLE : KEPT_RENAMED;
}

// One file's line: its folder in the result tree, its name, how it came out
// and why.
static QString problemLine(const RVCopyProblem &p)
{
    QStringList states, reasons;
    if (!p.reason.empty())
        reasons << QString::fromLocal8Bit(p.reason.c_str());
    if (p.failed)
        states << RVCopyFilePage::tr("恢复失败");
    if (p.incomplete)
        states << RVCopyFilePage::tr("恢复不完整");
    if (p.maybeOverwritten) {
        states << RVCopyFilePage::tr("可能已被覆盖");
        reasons << RVCopyFilePage::tr("另一个已删除的文件可能写入过它所在的簇");
    }
    if (!p.writtenAs.empty()) {
        if (p.nameChanges & RV_NAME_UNHIDDEN)
            states << RVCopyFilePage::tr("文件名以“.”开头，已改名");
        if (p.nameChanges & RV_NAME_CUT)
            states << RVCopyFilePage::tr("文件名过长，已截短");
        reasons << RVCopyFilePage::tr("保存为“%1”").arg(shownText(p.writtenAs));
    }
    return RVCopyFilePage::tr("%1%2（%3）：%4")
        .arg(shownText(p.folder), shownText(p.name), states.join(RVCopyFilePage::tr("，")),
             reasons.join(RVCopyFilePage::tr("；")));
}

// The end box's text for a copy not every file of which came out whole
// under its own name: the counts, the segment files missing from the image
// that held a part of them, then one line a file, the first few of
// them (those that matter most first, each kind in copy order) and how many
// more.
static QString endText(const EndCounts &n, std::vector<RVCopyProblem> problems,
                       const std::vector<std::string> &missingImageFiles)
{
    QString text =
        n.maybeOverwritten == 0
            ? RVCopyFilePage::tr("恢复结束：%1个文件已完整恢复，%2个文件恢复不完整，%3个文件恢复失败！")
                  .arg(n.copied)
                  .arg(n.incomplete)
                  .arg(n.failed)
            : RVCopyFilePage::tr("恢复结束：%1个文件已完整恢复，%2个文件可能已被覆盖，%3个文件恢复不完整，%4个文件恢复失败！")
                  .arg(n.copied)
                  .arg(n.maybeOverwritten)
                  .arg(n.incomplete)
                  .arg(n.failed);
    for (const std::string &files : missingImageFiles)
        text += QLatin1Char('\n') + RVCopyFilePage::tr("映像缺少分段文件 %1，位于其中的数据无法读取")
                                         .arg(shownText(files));
    if (problems.empty())
        return text;
    std::stable_sort(problems.begin(), problems.end(), [](const RVCopyProblem &a, const RVCopyProblem &b) {
        return listingRank(a) < listingRank(b);
    });
    text += QLatin1Char('\n');
    for (size_t i = 0; i < problems.size() && i < kListedProblems; i++)
        text += QLatin1Char('\n') + problemLine(problems[i]);
    size_t notWhole = 0, renamed = 0;
    bool onlyCut = true;
    for (size_t i = kListedProblems; i < problems.size(); i++) {
        const bool kept = listingRank(problems[i]) == KEPT_RENAMED;
        (kept ? renamed : notWhole)++;
        if (kept && problems[i].nameChanges != RV_NAME_CUT)
            onlyCut = false;
    }
    if (notWhole != 0 && renamed != 0)
        text += QLatin1Char('\n') + (onlyCut ? RVCopyFilePage::tr("……另有%1个文件未完整恢复，%2个文件的文件名已截短")
                                             : RVCopyFilePage::tr("……另有%1个文件未完整恢复，%2个文件的文件名已更改"))
                                        .arg(notWhole)
                                        .arg(renamed);
    else if (notWhole != 0)
        text += QLatin1Char('\n') + RVCopyFilePage::tr("……另有%1个文件未完整恢复").arg(notWhole);
    else if (renamed != 0)
        text += QLatin1Char('\n') + (onlyCut ? RVCopyFilePage::tr("……另有%1个文件的文件名已截短")
                                             : RVCopyFilePage::tr("……另有%1个文件的文件名已更改"))
                                        .arg(renamed);
    return text;
}

RVCopyFilePage::RVCopyFilePage(QWidget *parent) : RVWizardPage(parent)
{
    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 0);
    progressBar->setTextVisible(false);
    titleLabel = new QLabel(titleText(tr("正在努力恢复文件")), this);
    titleLabel->setFixedHeight(50);
    const QString initial = QStringLiteral("<font color=\"#000000\" size=3>") + tr("当前恢复的文件为");
    stageLabel = new QLabel(initial, this);
    stageLabel->setFixedHeight(30);
    itemLabel = new QLabel(initial, this);
    itemLabel->setFixedHeight(30);
    itemLabel->setWordWrap(true);
    itemLabel->setAlignment(Qt::AlignTop);
    taskStatus = new RVQTaskStatus(this);
    nextButton = new RVPushButton(this);
    nextButton->setPixmap(QPixmap(imagePrefix + "next.png"));
    preButton = new RVPushButton(this);
    preButton->setPixmap(QPixmap(imagePrefix + "pre.png"));
    updateTimer = new QTimer(this);
    updateTimer->setInterval(kPollMs);
    updateTimer->setSingleShot(false);

    QHBoxLayout *middle = progressPanel(stageLabel, progressBar, itemLabel);
    QHBoxLayout *buttons = buttonRow(preButton, nextButton);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addWidget(titleLabel);
    layout->addLayout(middle);
    layout->addLayout(buttons);

    connect(updateTimer, SIGNAL(timeout()), this, SLOT(updateInfo()));
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(preButton, SIGNAL(clicked()), this, SLOT(pre()));
}

int RVCopyFilePage::enterPage()
{
    // The path page lets nothing through without a ticked file; without one
    // there is no copy to start or to report.
    if (appStatus.fileNum() == 0)
        return 0;
    // A copy interrupted on an earlier visit may still finish its file; its
    // end must not pass for the end of this one.
    mWaitingForEarlierCopy = appStatus.recoverThread.isRunning();
    if (!mWaitingForEarlierCopy)
        appStatus.setStartRecover(true);
    updateTimer->start();
    return 0;
}

void RVCopyFilePage::updateInfo()
{
    if (mStopping) {
        showProgress();
        if (!appStatus.recoverThread.isRunning())
            endStop();
        return;
    }
    if (mWaitingForEarlierCopy) {
        if (appStatus.recoverThread.isRunning())
            return;
        mWaitingForEarlierCopy = false;
        appStatus.setStartRecover(true);
        return;
    }
    showProgress();
    // While the Back question is open the end waits for its answer.
    if (appStatus.finishRecover() && !mAsking)
        announceEnd();
}

void RVCopyFilePage::showProgress()
{
    stageLabel->setText(taskStatus->stageText());
    itemLabel->setText(taskStatus->currentItemText());
    const double f = taskStatus->progressFraction();
    if (f < 1e-7 || f > 0.9999999) {
        progressBar->setMaximum(0);
    } else {
        progressBar->setMaximum(kBarSteps);
        progressBar->setValue(static_cast<int>(kBarSteps * f));
    }
}

void RVCopyFilePage::announceEnd()
{
    // The copy has ended: the box opens over a full bar and the final
    // texts, not over the last count polled while it ran.
    stageLabel->setText(taskStatus->stageText());
    itemLabel->setText(taskStatus->currentItemText());
    progressBar->setMaximum(kBarSteps);
    progressBar->setValue(kBarSteps);
    repaint();
    appStatus.setStartRecover(false);
    updateTimer->stop();
    const RVRecoverThread &run = appStatus.recoverThread;
    const EndCounts counts = {run.copiedFiles, run.maybeOverwrittenFiles, run.incompleteFiles, run.failedFiles};
    // Only a copy of every file whole, under its own name, is a success;
    // otherwise the counts and the files.
    if (run.problems.empty() && counts.maybeOverwritten == 0 && counts.incomplete == 0 && counts.failed == 0)
        showStandardBox({QMessageBox::Information, this, tr("恭喜您"), tr("恢复完成"), QMessageBox::Ok,
                         QMessageBox::NoButton});
    else
        showWarning(this, tr("警告"), endText(counts, run.problems, run.missingImageFiles));
    if (wizard())
        wizard()->showPage(wizard()->resultPage, false);
    const QString &folder = appStatus.recoverThread.copiedTo;
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder.isEmpty() ? appStatus.recoverPath : folder));
}

void RVCopyFilePage::next()
{
    showStandardBox({QMessageBox::Information, this, tr(""), tr("这是数据恢复的最后一个步骤，请耐心等候恢复完成！"),
                     QMessageBox::Ok, QMessageBox::NoButton});
}

void RVCopyFilePage::pre()
{
    if (mStopping || mAsking)
        return;
    mAsking = true;
    const bool back =
        askQuestion(this, tr("警告"), tr("恢复尚未完成，现在返回上一步可能导致恢复结果不完整，是否仍要返回上一步？")) ==
        QMessageBox::Yes;
    mAsking = false;
    // A copy that ended while the question was open is announced as ended
    // by the next tick: the answer no longer stops anything.
    if (!back || appStatus.finishRecover())
        return;
    interruptCopy(wizard() ? wizard()->resultPage : nullptr, false);
}

// The page changes only once the copy has ended: nothing may then still
// read the disks or write to the target.
void RVCopyFilePage::interruptCopy(RVWizardPage *page, bool callEnter)
{
    mWaitingForEarlierCopy = false;
    appStatus.requestStop();
    mStopping = true;
    mPageAfterStop = page;
    mEnterAfterStop = callEnter;
    titleLabel->setText(titleText(tr("正在中断恢复，请稍候...")));
    preButton->setEnabled(false);
    nextButton->setEnabled(false);
    updateTimer->start();
    updateInfo();
}

void RVCopyFilePage::endStop()
{
    mStopping = false;
    updateTimer->stop();
    appStatus.setStartRecover(false);
    titleLabel->setText(titleText(tr("正在努力恢复文件")));
    preButton->setEnabled(true);
    nextButton->setEnabled(true);
    if (wizard() && mPageAfterStop)
        wizard()->showPage(mPageAfterStop, mEnterAfterStop);
}
