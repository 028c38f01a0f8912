#include "ui/RVScanningPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVPushButton.h"
#include "ui/RVQTaskStatus.h"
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
    if (appStatus.finishScan()) {
        appStatus.setStartScan(false);
        updateTimer->stop();
        if (wizard())
            wizard()->showPage(wizard()->resultPage, true);
    }
}

void RVScanningPage::stopScanning()
{
    if (askQuestion(this, tr("警告"),
                    tr("现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。<br>您确定要中断扫描吗？")) !=
        QMessageBox::No)
        appStatus.requestStop();
}
