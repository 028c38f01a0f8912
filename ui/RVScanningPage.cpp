#include "ui/RVScanningPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVPushButton.h"
#include "ui/RVQTaskStatus.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVStandardBox.h"

static const int kPollMs = 20;
static const int kBarSteps = 10000;

RVScanningPage::RVScanningPage(QWidget *parent) : RVWizardPage(parent)
{
    heading = new QLabel(QStringLiteral("<B><font color=\"#000000\" size=4>") + tr("正在努力搜索文件</B>"), this);
    heading->setFixedHeight(50);
    stageLabel = new QLabel(QStringLiteral("<font color=\"#000000\" size=3>") + tr("<B>当前扫描的文件为</B>"), this);
    stageLabel->setFixedHeight(30);
    itemLabel = new QLabel(QStringLiteral("<font color=\"#000000\" size=3>") + tr("当前扫描的文件为"), this);
    itemLabel->setFixedHeight(30);
    itemLabel->setWordWrap(true);
    itemLabel->setAlignment(Qt::AlignTop);
    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 0);
    progressBar->setTextVisible(false);
    stopButton = new RVPushButton(this);
    stopButton->setPixmap(QPixmap(imagePrefix + "stop.png"));

    QHBoxLayout *middle = progressPanel(stageLabel, progressBar, itemLabel);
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
    appStatus.setStartScan(true);
    updateTimer->start();
    return 0;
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
    itemLabel->setText(taskStatus->currentItemText());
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

QString RVScanningPage::scanFailureText(const QStringList &errors)
{
    QString text = tr("扫描失败：所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。");
    if (!errors.isEmpty()) {
        text += QStringLiteral("<br><br>") + tr("原因：");
        // The reasons may carry names read from the disk.
        for (const QString &error : errors)
            text += QStringLiteral("<br>") + error.toHtmlEscaped();
    }
    return text;
}

bool RVScanningPage::reportScanFailure()
{
    bool foundAny = false;
    for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
        if (tree && tree->mFilMap.size() > 1)
            foundAny = true;
    QString text = scanFailureText(appStatus.scanErrors());
    if (!foundAny)
        text += QStringLiteral("<br><br>") + tr("请选择其他分区或磁盘，或尝试使用深度恢复。");
    showWarning(this, tr("扫描失败"), text);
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
                    tr("现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。<br>您确定要中断扫描吗？")) !=
        QMessageBox::No)
        appStatus.requestStop();
}
