#include "ui/RVWizardPage.h"

#include <QPalette>

#include "ui/RVDataRecoveryWizardFace.h"

RVWizardPage::RVWizardPage(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(255, 253, 255), Qt::SolidPattern));
    setPalette(pal);
    setAutoFillBackground(true);
}

int RVWizardPage::enterPage()
{
    return 0;
}

RVDataRecoveryWizardFace *RVWizardPage::wizard() const
{
    return dynamic_cast<RVDataRecoveryWizardFace *>(parentWidget());
}
