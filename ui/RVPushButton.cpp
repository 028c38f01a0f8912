/*
 * Keeps a visual state beside Qt's enabled flag and paints the sprite frame that belongs to it.
 * Mouse, enter and leave events move the state, setState asks for a repaint when it changes, and
 * paintEvent picks the frame. The events then go on to Qt, which still produces the clicks.
 */
#include "ui/RVPushButton.h"

#include <QMouseEvent>
#include <QPainter>

RVPushButton::RVPushButton(QWidget *parent) : QPushButton(parent)
{
}

void RVPushButton::setPixmap(const QPixmap &sprite)
{
    const int w = sprite.width();
    const int h = sprite.height();
    if (sprite.isNull()) {
        normalPixmap = hoverPixmap = pressedPixmap = disabledPixmap = QPixmap();
    } else {
        // A sprite 556 wide gives frames at 0, 139, 278 and 417. Each offset is rounded by itself:
        // a width of 10 gives 0, 2, 5 and 7, each frame 2 wide.
        normalPixmap = sprite.copy(0, 0, w / 4, h);
        hoverPixmap = sprite.copy(w / 4, 0, w / 4, h);
        pressedPixmap = sprite.copy(w / 2, 0, w / 4, h);
        disabledPixmap = sprite.copy(3 * w / 4, 0, w / 4, h);
    }
    setMinimumSize(w / 4, h);
    update();
}

void RVPushButton::setEnabled(bool on)
{
    // QWidget's setEnabled is not virtual, so a call through a QWidget pointer skips this line;
    // paintEvent asks isEnabled and shows the disabled frame all the same.
    setState(on ? Normal : Disabled);
    QWidget::setEnabled(on);
}

void RVPushButton::setDisabled(bool off)
{
    setState(off ? Disabled : Normal);
    QWidget::setDisabled(off);
}

void RVPushButton::setState(int newState)
{
    if (state != newState) {
        state = newState;
        update();
    }
}

void RVPushButton::enterEvent(QEvent *event)
{
    savedCursor = cursor();
    setCursor(Qt::PointingHandCursor);
    setState(Hover);
    QPushButton::enterEvent(event);
}

void RVPushButton::leaveEvent(QEvent *event)
{
    setCursor(savedCursor);
    setState(Normal);
    QPushButton::leaveEvent(event);
}

void RVPushButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        setState(Pressed);
    QAbstractButton::mousePressEvent(event);
}

void RVPushButton::mouseReleaseEvent(QMouseEvent *event)
{
    // The state goes to Normal even with the pointer still over the button; Hover comes back with
    // the next enterEvent.
    if (event->button() == Qt::LeftButton && (state == Pressed || state == Disabled))
        setState(Normal);
    QAbstractButton::mouseReleaseEvent(event);
}

void RVPushButton::paintEvent(QPaintEvent *)
{
    const QPixmap *picture = &normalPixmap;
    // The pointer passing over a disabled button moves its state, not its
    // look.
    switch (isEnabled() ? state : Disabled) {
    case Hover: picture = &hoverPixmap; break;
    case Pressed: picture = &pressedPixmap; break;
    case Disabled: picture = &disabledPixmap; break;
    default: break;
    }
    if (picture->isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(rect(), picture->scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}
