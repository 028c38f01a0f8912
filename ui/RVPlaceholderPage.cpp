/*
 * Shows a name with the number of results in appStatus, and offers one button that calls the
 * wizard's done(0).
 */
#include "ui/RVPlaceholderPage.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"

RVPlaceholderPage::RVPlaceholderPage(const QString &name, QWidget *parent)
    : RVWizardPage(parent), mName(name), mLabel(new QLabel(this)), mBack(new QPushButton(this))
{
    setObjectName(name);
    mBack->setText(tr("返回"));
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addWidget(mLabel);
    layout->addStretch(1);
    layout->addWidget(mBack, 0, Qt::AlignRight);
    connect(mBack, SIGNAL(clicked()), this, SLOT(backToModes()));
}

int RVPlaceholderPage::enterPage()
{
    // arg works on the translated part before mName is joined to it, so a %1 inside the name stays
    // as it is.
    mLabel->setText(mName + tr(": 找到 %1 个结果目录").arg(appStatus.results.size()));
    return 0;
}

void RVPlaceholderPage::backToModes()
{
    if (wizard())
        wizard()->done(0);
}
