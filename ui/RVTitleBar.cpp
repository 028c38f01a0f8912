#include "ui/RVTitleBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "ui/RVDialog.h"
#include "ui/RVPushButton.h"

// The height the dialog gives the bar, whatever titleHeight says.
static const int kBarHeight = 30;

bool RVTitleBarDrag::press(QWidget *bar, QMouseEvent *event, int cornerWidth)
{
    const int x = event->pos().x();
    const int y = event->pos().y();
    const bool corner = y < cornerWidth && (x < cornerWidth || bar->width() - x < cornerWidth);
    if (event->button() != Qt::LeftButton || corner) {
        event->ignore();
        return false;
    }
    lastGlobalPos = event->globalPos();
    dragging = true;
    savedCursor = bar->cursor();
    bar->setCursor(Qt::ArrowCursor);
    return true;
}

QPoint RVTitleBarDrag::move(QMouseEvent *event)
{
    if (!dragging) {
        event->ignore();
        return QPoint();
    }
    currentGlobalPos = event->globalPos();
    const QPoint step = currentGlobalPos - lastGlobalPos;
    lastGlobalPos = currentGlobalPos;
    return step;
}

void RVTitleBarDrag::release(QWidget *bar, QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    dragging = false;
    bar->setCursor(savedCursor);
}

RVTitleBar::RVTitleBar(QWidget *parent) : RVTitleBarBase(parent)
{
    initWidgets();
    initLayout();
    initStyle();
    setButtons(buttonMask);
    setMouseTracking(true);
}

int RVTitleBar::fixedHeight()
{
    return kBarHeight;
}

void RVTitleBar::setCornerWidth(int width)
{
    cornerWidth = width;
}

void RVTitleBar::setButtons(int mask)
{
    buttonMask = mask;
    maxButton->setVisible(mask & RVTitleMaxRestore);
    minButton->setVisible(mask & RVTitleMinimize);
    helpButton->setVisible(mask & RVTitleHelp);
    closeButton->setVisible(mask & RVTitleClose);
}

int RVTitleBar::buttons()
{
    return buttonMask;
}

void RVTitleBar::setTitle(const QString &text)
{
    titleLabel->setText(text);
}

void RVTitleBar::setTitleHeight(int height)
{
    m_titleHeight = height;
}

int RVTitleBar::titleHeight()
{
    return m_titleHeight;
}

void RVTitleBar::initWidgets()
{
    logoLabel = new QLabel(this);
    const QPixmap logo(imagePrefix + "log.png");
    if (!logo.isNull()) {
        const int side = static_cast<int>(m_titleHeight * 0.6);
        logoLabel->setPixmap(logo.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }
    titleLabel = new QLabel(title, this);

    struct { RVPushButton **button; const char *picture; } const buttons[] = {
        {&maxButton, "max.png"},
        {&minButton, "min.png"},
        {&helpButton, "help.png"},
        {&closeButton, "exit.png"},
    };
    for (const auto &b : buttons) {
        *b.button = new RVPushButton(this);
        (*b.button)->setPixmap(QPixmap(imagePrefix + b.picture));
    }

    for (QObject *child : children()) {
        if (QWidget *w = qobject_cast<QWidget *>(child))
            w->setMouseTracking(true);
        if (qstrcmp(child->metaObject()->className(), "RVPushButton") == 0) {
            RVPushButton *button = static_cast<RVPushButton *>(child);
            connect(button, SIGNAL(clicked()), this, SLOT(slot_btnclick()));
            button->setContentsMargins(0, buttonTopMargin, 0, 0);
        }
    }
}

void RVTitleBar::initLayout()
{
    QHBoxLayout *layout = new QHBoxLayout(this);
    layout->addWidget(logoLabel);
    layout->addSpacing(5);
    layout->addWidget(titleLabel);
    layout->addStretch(1);
    layout->addWidget(helpButton);
    layout->addWidget(minButton);
    layout->addWidget(maxButton);
    layout->addWidget(closeButton);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void RVTitleBar::initStyle()
{
    setAutoFillBackground(false);
    setStyleSheet(QString("QLabel{font-size:%1px;background-color : rgba(255,255,255,0);"
                          "font-weight:bold;color:white;}QToolButton{border:0px;}")
                      .arg(m_titleHeight * 0.8));
}

void RVTitleBar::slot_btnclick()
{
    QObject *button = sender();
    if (button == minButton)
        emit signal_min();
    else if (button == maxButton)
        emit signal_maxrestore();
    else if (button == closeButton)
        emit signal_close(0);
}

void RVTitleBar::mouseDoubleClickEvent(QMouseEvent *)
{
    emit signal_maxrestore();
}

void RVTitleBar::mousePressEvent(QMouseEvent *event)
{
    drag.press(this, event, cornerWidth);
}

void RVTitleBar::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint step = drag.move(event);
    if (drag.dragging && parentWidget())
        parentWidget()->move(parentWidget()->pos() + step);
}

void RVTitleBar::mouseReleaseEvent(QMouseEvent *event)
{
    drag.release(this, event);
}
