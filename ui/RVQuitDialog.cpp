/*
 * Offers a single button that records a choice and closes the dialog. The click runs setDR, which
 * sets the flag in the parent dialog; the caller runs the dialog and reads deepRecoveryChosen
 * afterwards. Closing it any other way leaves the flag false.
 */
#include "ui/RVQuitDialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/RVPushButton.h"
#include "ui/RVTitleBarBase.h"

static const QSize kQuitDialogSize(417, 283);

RVQuitWidget::RVQuitWidget(QWidget *parent) : QWidget(parent)
{
    drButton = new RVPushButton(this);
    drButton->setPixmap(QPixmap(imagePrefix + "drbutton.png"));

    QHBoxLayout *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(drButton);
    row->addSpacing(15);

    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addSpacing(8);
    layout->addLayout(row);
    layout->addStretch(1);

    connect(drButton, SIGNAL(clicked()), this, SLOT(setDR()));
}

void RVQuitWidget::setDR()
{
    // The cast needs the dialog as the widget's direct parent; under another parent a click does
    // nothing.
    RVQuitDialog *dialog = qobject_cast<RVQuitDialog *>(parentWidget());
    if (!dialog)
        return;
    dialog->m_deepRecoveryChosen = true;
    dialog->close();
}

RVQuitDialog::RVQuitDialog(QWidget *parent) : RVDialog(parent)
{
    setBackground(imagePrefix + "drbackground.jpg");
    setFixedSize(kQuitDialogSize);
    setContentWidget(new RVQuitWidget(this));
    setResizable(false);
    showBottomBar = false;
    rebuildLayout();
    update();
    m_deepRecoveryChosen = false;
    setTitleButtons(RVTitleClose);
}

bool RVQuitDialog::deepRecoveryChosen() const
{
    return m_deepRecoveryChosen;
}
