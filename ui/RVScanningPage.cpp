#include "ui/RVScanningPage.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include "librv_src/librv/fs/ScanDriver.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVPushButton.h"
#include "ui/RVQTaskStatus.h"
#include "ui/RVScanModes.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVStandardBox.h"

static const int kPollMs = 20;
static const int kBarSteps = 10000;

static QString headingText(const QString &text)
{
    return QStringLiteral("<B><font color=\"#000000\" size=4>") + text + QStringLiteral("</B>");
}

RVScanningPage::RVScanningPage(QWidget *parent) : RVWizardPage(parent)
{
    heading = new QLabel(headingText(tr("正在努力搜索文件")), this);
    heading->setFixedHeight(50);
    stageLabel = new QLabel(QStringLiteral("<font color=\"#000000\" size=3>") + tr("<B>当前扫描的文件为</B>"), this);
    stageLabel->setFixedHeight(30);
    itemLabel = new QLabel(QStringLiteral("<font color=\"#000000\" size=3>") + tr("当前扫描的文件为"), this);
    itemLabel->setFixedHeight(30);
    itemLabel->setWordWrap(true);
    itemLabel->setAlignment(Qt::AlignTop);
    timeLabel = new QLabel(this);
    timeLabel->setFixedHeight(30);
    timeLabel->setAlignment(Qt::AlignTop);
    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 0);
    progressBar->setTextVisible(false);
    stopButton = new RVPushButton(this);
    stopButton->setPixmap(QPixmap(imagePrefix + "stop.png"));

    QHBoxLayout *middle = progressPanel(stageLabel, progressBar, itemLabel, timeLabel);
    QHBoxLayout *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(stopButton);
    bottom->addSpacing(50);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addLayout(middle);
    layout->addLayout(bottom);

    updateTimer = new QTimer(this);
    updateTimer->setInterval(kPollMs);
    updateTimer->setSingleShot(false);
    connect(updateTimer, SIGNAL(timeout()), this, SLOT(updateInfo()));

    taskStatus = new RVQTaskStatus(this);
    connect(stopButton, SIGNAL(clicked()), this, SLOT(stopScanning()));
}

int RVScanningPage::enterPage()
{
    heading->setText(headingText(tr("正在努力搜索文件")));
    stopButton->setEnabled(true);
    scanTime.start();
    appStatus.setStartScan(true);
    timeLabel->setText(elapsedText(0));
    updateTimer->start();
    return 0;
}

QString RVScanningPage::elapsedText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    return tr("已花费时间: %1分%2秒").arg(seconds / 60).arg(seconds % 60);
}

void RVScanningPage::setBarFraction(QProgressBar *bar, double fraction)
{
    if (fraction < 1e-7 || fraction > 0.9999999) {
        bar->setMaximum(0);
        return;
    }
    bar->setMaximum(kBarSteps);
    bar->setValue(static_cast<int>(bar->maximum() * fraction));
}

void RVScanningPage::updateInfo()
{
    stageLabel->setText(taskStatus->stageText());
    // A read that hangs holds the engine where it last reported; the page
    // says why nothing moves, and keeps counting the time.
    const qint64 held = appStatus.scanThread.readHeldMs();
    QString item = held >= kSlowReadMs ? tr("正在读取难以读取的扇区…") : taskStatus->currentItemText();
    // The engine's own count stops with it: the page's is shown instead.
    if (item.startsWith(QStringLiteral("已花费时间: ")))
        item.clear();
    itemLabel->setText(item);
    timeLabel->setText(elapsedText(scanTime.elapsed()));
    setBarFraction(progressBar, taskStatus->progressFraction());
    if (!appStatus.finishScan())
        return;
    appStatus.setStartScan(false);
    updateTimer->stop();
    if (appStatus.scanFailed() && !reportScanFailure())
        return;
    if (wizard())
        wizard()->showPage(wizard()->resultPage, true);
}

namespace {

// What the failure watch of a scan reports: "无法读取N个扇区(共X KB)：…".
bool IsNotReadText(const QString &error)
{
    static const QRegularExpression notRead(QStringLiteral("^无法读取[0-9]+个扇区\\(共"));
    return notRead.match(error).hasMatch();
}

// The scanned file system's own failure to open, as the engine words it.
bool IsFileSystemFailure(const QString &error)
{
    return error.startsWith(QStringLiteral("NTFS分区打开失败!")) || error.startsWith(QStringLiteral("无法读取FAT引导扇区("));
}

// A file system the mode does not read: the text already points to deep
// recovery.
bool IsUnreadFileSystem(const QString &error)
{
    return error == QString::fromUtf8(UNREAD_FILE_SYSTEM_TEXT);
}

} // namespace

QStringList RVScanningPage::scanFailureReasons(const QStringList &errors, int recType, bool *notRead)
{
    // Format and deep recovery open the file system only to find its free
    // space: that it cannot be opened is no reason of theirs.
    const bool readsFileSystem = RecoveryModeRow(recType).needsKnownFileSystem;
    QStringList reasons, fileSystem;
    for (const QString &error : errors) {
        if (IsNotReadText(error))
            reasons << error;
        else if ((readsFileSystem && IsFileSystemFailure(error)) || IsUnreadFileSystem(error))
            fileSystem << error;
    }
    if (notRead != nullptr)
        *notRead = !reasons.isEmpty();
    reasons << fileSystem;
    // A lost-partition search tells each volume it does not read: once is enough.
    QStringList shown = reasons.isEmpty() ? errors : reasons;
    shown.removeDuplicates();
    return shown;
}

QString RVScanningPage::scanFailureTitle(bool resultsFollow)
{
    // Results to show: the scan went on, only not over all of the disk.
    return resultsFollow ? tr("警告") : tr("扫描失败");
}

QString RVScanningPage::scanFailureText(const QStringList &errors, int recType, bool resultsFollow)
{
    bool notRead = false;
    const QStringList reasons = scanFailureReasons(errors, recType, &notRead);
    QString text;
    if (resultsFollow)
        text = notRead ? tr("所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。")
                       : tr("扫描未能完成，以下结果并不表示其中没有文件。");
    else
        text = notRead ? tr("扫描失败：所选的分区或磁盘未能完整读取。") : tr("扫描失败。");
    if (!reasons.isEmpty()) {
        text += QStringLiteral("<br><br>") + tr("原因：");
        // The reasons may carry names read from the disk.
        for (const QString &reason : reasons)
            text += QStringLiteral("<br>") + reason.toHtmlEscaped();
    }
    if (resultsFollow)
        return text;
    const RVRecoveryModeRow &mode = RecoveryModeRow(recType);
    if (!mode.listsPartitions && !mode.listsDisks)
        return text;
    const bool deepAdvised = std::any_of(reasons.begin(), reasons.end(), IsUnreadFileSystem);
    return text + QStringLiteral("<br><br>") +
           (mode.offersDeepRecovery && !deepAdvised ? tr("请选择其他分区或磁盘，或尝试使用深度恢复。")
                                                    : tr("请选择其他分区或磁盘。"));
}

bool RVScanningPage::reportScanFailure()
{
    const bool foundAny = appStatus.resultsFound();
    showWarning(this, scanFailureTitle(foundAny), scanFailureText(appStatus.scanErrors(), appStatus.recType, foundAny));
    if (foundAny)
        return true;
    // Nothing to show: back to the choice of device, not to an empty result.
    if (wizard())
        wizard()->showPage(wizard()->devicePage, true);
    return false;
}

void RVScanningPage::stopScanning()
{
    if (askQuestion(this, tr("警告"),
                    tr("现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。<br>您确定要中断扫描吗？")) ==
        QMessageBox::No)
        return;
    appStatus.requestStop();
    // The scan ends once the read it waits for returns, which a dying disk
    // makes long.
    if (!appStatus.startScan() || appStatus.finishScan())
        return;
    heading->setText(headingText(tr("正在中断扫描，请稍候...")));
    stopButton->setEnabled(false);
}
