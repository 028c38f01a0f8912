/*
 * Puts an icon, a text and two buttons on a picture background and runs them as a modal box. The
 * static helpers end in run, which builds a box on the stack, fills it, beeps and blocks in exec()
 * until a button or the title bar ends it. The box is an RVDialog with resizing off: its content
 * goes in through setContentWidget, and its buttons set the result through accept and reject.
 */
#include "ui/RVMessageBox.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/RVPushButton.h"
#include "ui/RVTitleBarBase.h"

QString messageBoxImageFolder;

RVMessageBoxWidget::RVMessageBoxWidget(QWidget *parent)
    : QWidget(parent), background(imagePrefix + "boxbk.png")
{
}

void RVMessageBoxWidget::paintEvent(QPaintEvent *event)
{
    if (background.isNull()) {
        QWidget::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.drawPixmap(rect(), background.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

RVMessageBox::RVMessageBox(QWidget *parent) : RVDialog(parent)
{
    // Set here because a static initializer could run before imagePrefix, defined in another
    // source file, has its value.
    messageBoxImageFolder = imagePrefix + "messagebox/";
    setTitleButtons(RVTitleClose);

    content = new RVMessageBoxWidget(this);
    textLabel = new QLabel(this);
    iconLabel = new QLabel(this);
    okButton = new RVPushButton(this);
    cancelButton = new RVPushButton(this);
    connect(okButton, SIGNAL(clicked()), this, SLOT(accept()));
    connect(cancelButton, SIGNAL(clicked()), this, SLOT(reject()));

    QHBoxLayout *buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(okButton);
    buttonRow->addWidget(cancelButton);
    buttonRow->setSpacing(0);
    // Giving the layout to content makes content the parent of the labels and buttons, so they
    // move and hide with it.
    QVBoxLayout *layout = new QVBoxLayout(content);
    layout->addWidget(iconLabel);
    layout->addWidget(textLabel);
    layout->addLayout(buttonRow);
    setContentWidget(content);
    setResizable(false);

    iconLabel->setAlignment(Qt::AlignCenter);
    textLabel->setAlignment(Qt::AlignLeft);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(false);
    setSizePolicy(policy);
    okButton->setPixmap(QPixmap(messageBoxImageFolder + "okbutton.png"));
    cancelButton->setPixmap(QPixmap(messageBoxImageFolder + "cancelbutton.png"));
}

// A mask of 1 shows only OK, 3 shows both. With 0 neither is left and the box ends through its
// title bar, since Escape is swallowed.
void RVMessageBox::setButtons(int mask)
{
    okButton->setVisible(mask & OkButton);
    cancelButton->setVisible(mask & CancelButton);
}

void RVMessageBox::setText(const QString &text)
{
    textLabel->setText(text);
}

void RVMessageBox::setIcon(const QPixmap &icon)
{
    iconLabel->setPixmap(icon);
}

// Either icon or iconFile has to be given: iconFile is read only when icon is null, so showIcon
// can pass a null name.
int RVMessageBox::run(const QString &title, const QString *text, const QPixmap *icon,
                      const char *iconFile, int buttons)
{
    RVMessageBox box(nullptr);
    box.setTitle(title);
    if (text)
        box.textLabel->setText(*text);
    box.setButtons(buttons);
    // The folder is read only now: the box's construction sets it.
    box.iconLabel->setPixmap(icon ? *icon : QPixmap(messageBoxImageFolder + iconFile));
    QApplication::beep();
    return box.exec();
}

int RVMessageBox::showIcon(QWidget *, const QString &title, const QPixmap &icon, int buttons)
{
    return run(title, nullptr, &icon, nullptr, buttons);
}

int RVMessageBox::showSuccess(QWidget *, const QString &title, const QString &text, int buttons)
{
    return run(title, &text, nullptr, "/success.png", buttons);
}

int RVMessageBox::showWarning(QWidget *, const QString &title, const QString &text, int buttons)
{
    return run(title, &text, nullptr, "/warning.png", buttons);
}

int RVMessageBox::showWarning2(QWidget *parent, const QString &title, const QString &text, int buttons)
{
    return showWarning(parent, title, text, buttons);
}
