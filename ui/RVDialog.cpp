/*
 * Builds a borderless window out of replaceable parts and does by hand what a window frame would
 * do. The constructor and the setters for title bar and content all go through rebuildLayout,
 * which arranges whatever the widget members point to at that moment. Title bar signals drive
 * minimizing, full screen and closing. Resizing rests on the shared member zone: pointer moves and
 * a timer set it through zoneAt, and a move with the left button held passes it to resizeByZone.
 * Painting also cuts the rounded outline.
 */
#include "ui/RVDialog.h"

#include <QBitmap>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/RVBottomBar.h"
#include "ui/RVTitleBar.h"

const QString imagePrefix = QStringLiteral(":/images/");

// Interval of the pointer's zone check.
static const int kMouseStatusMs = 100;
static const int kBottomBarHeight = 38;
// Gap between the content and the dialog's sides, inside the margins.
static const int kContentSideSpacing = 10;
// Added to borderWidth for the layout's left, right and bottom margins.
static const int kLayoutMargin = 2;

RVDialog::RVDialog(QWidget *parent) : QDialog(parent)
{
    setMouseTracking(true);

    RVTitleBar *bar = new RVTitleBar(this);
    titleBar = bar;
    titleBar->setMouseTracking(true);
    connectTitleBar();

    bottomBar = new RVBottomBar(this);
    contentWidget = new QWidget(this);
    contentWidget->setMouseTracking(true);

    rebuildLayout();

    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    background = QPixmap(imagePrefix + "background.jpg");
    titleBar->setCornerWidth(borderWidth);

    // Moves over a child widget may not reach the dialog, so the timer asks for the pointer
    // position itself and renews zone and cursor ten times a second.
    mouseTimer = new QTimer(this);
    mouseTimer->setInterval(kMouseStatusMs);
    connect(mouseTimer, SIGNAL(timeout()), this, SLOT(updateMouseStatus()));
    mouseTimer->start();
}

void RVDialog::connectTitleBar()
{
    connect(titleBar, SIGNAL(signal_min()), this, SLOT(showMinimized()));
    connect(titleBar, SIGNAL(signal_maxrestore()), this, SLOT(slot_maxrestore()));
    connect(titleBar, SIGNAL(signal_close(int)), this, SLOT(done(int)));
}

// Must mirror connectTitleBar. It has to run while titleBar still points to the old bar, which
// lives on as a hidden child and would otherwise stay wired to the dialog.
void RVDialog::disconnectTitleBar()
{
    disconnect(titleBar, SIGNAL(signal_min()), this, SLOT(showMinimized()));
    disconnect(titleBar, SIGNAL(signal_maxrestore()), this, SLOT(slot_maxrestore()));
    disconnect(titleBar, SIGNAL(signal_close(int)), this, SLOT(done(int)));
}

void RVDialog::rebuildLayout()
{
    // Deleting a layout leaves its widgets; the content row goes first,
    // so that the main layout does not delete it a second time.
    if (contentRow) {
        contentRow->removeWidget(contentWidget);
        delete contentRow;
        contentRow = nullptr;
    }
    // The old main layout has to be gone before setLayout below, because a widget that still has a
    // layout refuses another one.
    if (mainLayout) {
        mainLayout->removeWidget(titleBar);
        mainLayout->removeWidget(bottomBar);
        delete mainLayout;
        mainLayout = nullptr;
    }

    contentRow = new QHBoxLayout;
    contentRow->addSpacing(kContentSideSpacing);
    contentRow->addWidget(contentWidget, 1);
    contentRow->addSpacing(kContentSideSpacing);

    mainLayout = new QVBoxLayout;
    mainLayout->addWidget(titleBar, 0);
    mainLayout->addLayout(contentRow);
    if (showBottomBar)
        mainLayout->addWidget(bottomBar, 0);

    titleBar->setFixedHeight(titleBar->fixedHeight());
    if (showBottomBar) {
        bottomBar->setFixedHeight(kBottomBarHeight);
        bottomBar->show();
    } else {
        bottomBar->hide();
    }
    // borderWidth reaches the margins only through this method, so a changed width needs another
    // call. A width of 5 gives 7 pixels at the left, right and bottom; the title bar touches the
    // top edge.
    const int side = borderWidth + kLayoutMargin;
    mainLayout->setContentsMargins(side, 0, side, side);
    setLayout(mainLayout);
}

// bar must not be null. Title, button mask and corner width are not carried over from the old bar
// and have to be set again.
void RVDialog::setTitleBar(RVTitleBarBase *bar)
{
    if (titleBar) {
        titleBar->hide();
        disconnectTitleBar();
    }
    titleBar = bar;
    titleBar->setParent(this);
    connectTitleBar();
    rebuildLayout();
    titleBar->setMouseTracking(true);
    titleBar->show();
}

void RVDialog::setContentWidget(QWidget *w)
{
    if (contentWidget)
        contentWidget->hide();
    contentWidget = w;
    contentWidget->setParent(this);
    rebuildLayout();
    contentWidget->setMouseTracking(true);
    contentWidget->show();
}

// Changes one bit and keeps the other buttons. setTitleButtons replaces the whole mask, so a later
// call to it can undo this.
void RVDialog::setResizable(bool on)
{
    resizable = on;
    const int mask = titleBar->buttons();
    titleBar->setButtons(on ? (mask | RVTitleMaxRestore) : (mask & ~RVTitleMaxRestore));
}

void RVDialog::setTitleButtons(int mask)
{
    titleBar->setButtons(mask);
}

void RVDialog::setTitle(const QString &text)
{
    titleBar->setTitle(text);
}

void RVDialog::setBackground(const QString &fileName)
{
    background = QPixmap(fileName);
    update();
}

// Corners are tested before plain sides, or they would be taken for sides. With borderWidth 5 in a
// 400 by 300 dialog, the point (2, 297) has x < 5 and y > 295 and gives BottomLeftZone. NoZone for
// a fixed or full-screen dialog is what turns edge resizing off.
int RVDialog::zoneAt(int x, int y) const
{
    if (!resizable || isFullScreen())
        return NoZone;
    const int c = borderWidth;
    const bool left = x < c;
    const bool right = x > width() - c;
    const bool top = y < c;
    const bool bottom = y > height() - c;
    if (left && top)
        return TopLeftZone;
    if (left && bottom)
        return BottomLeftZone;
    if (left)
        return LeftZone;
    if (right && top)
        return TopRightZone;
    if (right && bottom)
        return BottomRightZone;
    if (right)
        return RightZone;
    if (top)
        return TopZone;
    if (bottom)
        return BottomZone;
    return NoZone;
}

void RVDialog::setCursorForZone(int z)
{
    static const Qt::CursorShape shapes[] = {
        Qt::ArrowCursor,     Qt::SizeHorCursor,   Qt::SizeHorCursor,
        Qt::SizeVerCursor,   Qt::SizeVerCursor,   Qt::SizeFDiagCursor,
        Qt::SizeBDiagCursor, Qt::SizeBDiagCursor, Qt::SizeFDiagCursor,
    };
    setCursor(z >= 0 && z <= BottomRightZone ? shapes[z] : Qt::ArrowCursor);
}

// Only the edges named by z move. QRect's right and bottom are inclusive, so a clamped drag ends
// one pixel above the minimum: with r = 499 and mw = 200, a pointer at 400 is moved to 299, which
// leaves a width of 201.
void RVDialog::resizeByZone(int gx, int gy, int z)
{
    const QRect g = geometry();
    int l = g.left();
    int t = g.top();
    int r = g.right();
    int b = g.bottom();
    const int mw = minimumWidth();
    const int mh = minimumHeight();
    if (z == LeftZone || z == TopLeftZone || z == BottomLeftZone) {
        if (r - gx < mw)
            gx = r - mw;
        l = gx;
    }
    if (z == RightZone || z == TopRightZone || z == BottomRightZone) {
        if (gx - l < mw)
            gx = l + mw;
        r = gx;
    }
    if (z == TopZone || z == TopLeftZone || z == TopRightZone) {
        if (b - gy < mh)
            gy = b - mh;
        t = gy;
    }
    if (z == BottomZone || z == BottomLeftZone || z == BottomRightZone) {
        if (gy - t < mh)
            gy = t + mh;
        b = gy;
    }
    if (r - l + 1 < mw || b - t + 1 < mh)
        return;
    setGeometry(QRect(QPoint(l, t), QPoint(r, b)));
}

void RVDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        leftPressed = true;
}

void RVDialog::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    leftPressed = false;
    zone = zoneAt(event->pos().x(), event->pos().y());
    setCursorForZone(zone);
}

void RVDialog::mouseMoveEvent(QMouseEvent *event)
{
    if (leftPressed) {
        // Global coordinates are needed because dragging the left or top edge moves the dialog's
        // own origin under the pointer.
        resizeByZone(event->globalPos().x(), event->globalPos().y(), zone);
        return;
    }
    zone = zoneAt(event->pos().x(), event->pos().y());
    setCursorForZone(zone);
}

void RVDialog::updateMouseStatus()
{
    const QPoint p = mapFromGlobal(QCursor::pos());
    zone = zoneAt(p.x(), p.y());
    setCursorForZone(zone);
}

void RVDialog::slot_maxrestore()
{
    if (!resizable)
        return;
    if (isFullScreen()) {
        setWindowState(Qt::WindowNoState);
    } else {
        setWindowState(windowState() ^ Qt::WindowFullScreen);
        showFullScreen();
    }
}

void RVDialog::paintEvent(QPaintEvent *event)
{
    QBitmap bitmap(size());
    // Pixels left white stay outside the mask and drop out of the window, which rounds the
    // corners. The inner block ends the painter before setMask reads the bitmap.
    bitmap.fill(Qt::white);
    {
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::red);
        p.setPen(Qt::red);
        p.drawRoundedRect(QRect(0, 0, width(), height()), borderWidth, borderWidth, Qt::AbsoluteSize);
    }
    setMask(bitmap);

    if (background.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(rect(), background.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

void RVDialog::keyPressEvent(QKeyEvent *event)
{
    // QDialog answers Escape with reject(), so the key is taken here before the base class sees
    // it.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void RVDialog::closeEvent(QCloseEvent *event)
{
    QDialog::closeEvent(event);
}

void RVDialog::done(int val)
{
    QDialog::done(val);
}
