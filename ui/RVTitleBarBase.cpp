/*
 * Holds what the title bars share: the build sequence, the button mask, click-to-signal routing
 * and the drag. Mouse events of the bar go to its RVTitleBarDrag, which keeps the pointer's last
 * global position between them; a derived bar asks it for the step and moves the window.
 */
#include "ui/RVTitleBarBase.h"

#include <QMouseEvent>

#include "ui/RVPushButton.h"

bool RVTitleBarDrag::press(QWidget *bar, QMouseEvent *event, int cornerWidth)
{
    const int x = event->pos().x();
    const int y = event->pos().y();
    // With a bar 400 wide and corners of 5, a press at y 2 is a corner at x 4 or x 396, but not at
    // x 5 or x 395.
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
    // Global positions are used because the bar moves with its window, which would shift local
    // ones. From (100, 100) to (105, 98) the step is (5, -2), and the next one counts from there.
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

void RVTitleBarBase::build()
{
    // The order matters: the layout places widgets that initWidgets created, and setButtons
    // dereferences the three button pointers.
    initWidgets();
    initLayout();
    initStyle();
    setButtons(buttonMask);
    setMouseTracking(true);
}

void RVTitleBarBase::setCornerWidth(int width)
{
    cornerWidth = width;
}

void RVTitleBarBase::setButtons(int mask)
{
    buttonMask = mask;
    maxButton->setVisible(mask & RVTitleMaxRestore);
    minButton->setVisible(mask & RVTitleMinimize);
    closeButton->setVisible(mask & RVTitleClose);
}

int RVTitleBarBase::buttons()
{
    return buttonMask;
}

void RVTitleBarBase::connectButtons()
{
    for (QObject *child : children()) {
        // The class name must match exactly, so a button of a derived class with its own
        // meta-object is not connected.
        if (qstrcmp(child->metaObject()->className(), "RVPushButton") == 0) {
            RVPushButton *button = static_cast<RVPushButton *>(child);
            connect(button, SIGNAL(clicked()), this, SLOT(slot_btnclick()));
            button->setContentsMargins(0, buttonTopMargin, 0, 0);
        }
    }
}

void RVTitleBarBase::slot_btnclick()
{
    QObject *button = sender();
    if (button == minButton)
        emit signal_min();
    else if (button == maxButton)
        emit signal_maxrestore();
    else if (button == closeButton)
        emit signal_close(0);
}

void RVTitleBarBase::mouseDoubleClickEvent(QMouseEvent *)
{
    emit signal_maxrestore();
}

void RVTitleBarBase::mousePressEvent(QMouseEvent *event)
{
    drag.press(this, event, cornerWidth);
}

void RVTitleBarBase::mouseReleaseEvent(QMouseEvent *event)
{
    drag.release(this, event);
}
