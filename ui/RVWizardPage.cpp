/*
 * Gives pages their plain light background, default visit hooks that accept each visit and do no
 * work, and shared layout builders. The row and panel come back without a parent, so the caller
 * must add them to a layout of its own.
 */
#include "ui/RVWizardPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/RVDataRecoveryWizardFace.h"

RVWizardPage::RVWizardPage(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(255, 253, 255), Qt::SolidPattern));
    setPalette(pal);
    // Without this flag Qt would not paint the Window brush set above for a child widget.
    setAutoFillBackground(true);
}

int RVWizardPage::enterPage()
{
    return 0;
}

void RVWizardPage::leavePage() {}

RVDataRecoveryWizardFace *RVWizardPage::wizard() const
{
    // Only the direct parent is tried, so a page nested in another container gets null.
    return dynamic_cast<RVDataRecoveryWizardFace *>(parentWidget());
}

QHBoxLayout *RVWizardPage::buttonRow(QWidget *pre, QWidget *next)
{
    QHBoxLayout *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(pre);
    buttons->addWidget(next);
    return buttons;
}

QHBoxLayout *RVWizardPage::progressPanel(QLabel *stage, QProgressBar *bar, QLabel *item, QLabel *below)
{
    QVBoxLayout *inner = new QVBoxLayout;
    // Spare height is split 1:2:2, so 100 spare pixels become 20, 40 and 40.
    inner->addStretch(1);
    inner->addWidget(stage);
    inner->addWidget(bar);
    inner->addStretch(2);
    inner->addWidget(item);
    if (below != nullptr)
        inner->addWidget(below);
    inner->addStretch(2);
    QHBoxLayout *middle = new QHBoxLayout;
    middle->addSpacing(40);
    middle->addLayout(inner);
    middle->addSpacing(40);
    return middle;
}
