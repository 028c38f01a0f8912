// The widget kit: image buttons, frameless dialogs with their bars, the
// wizard title bar, the quit dialog, the message box and the progress dialog.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "tests/support/qt_support.h"
#include "ui/RVBottomBar.h"
#include "ui/RVDialog.h"
#include "ui/RVMessageBox.h"
#include "ui/RVProgressDialogFace.h"
#include "ui/RVPushButton.h"
#include "ui/RVSettings.h"
#include "ui/RVQuitDialog.h"
#include "ui/RVTitleBar.h"
#include "ui/RVWizardTitleBar.h"

namespace {

using rvtest::pixelDifference;
using rvtest::renderWidget;
using rvtest::sendMouse;

// Reads the parts of the widgets that only their subclasses see.
struct DialogPeek : RVDialog {
    // Naming the protected member through DialogPeek passes the access check, while the resulting
    // pointer has type RVTitleBarBase *RVDialog::*. It therefore applies to a plain RVDialog, with
    // no cast and no DialogPeek object. The other Peek structs work the same way.
    static RVTitleBarBase *titleBarOf(RVDialog *d) { return d->*(&DialogPeek::titleBar); }
    static RVBottomBar *bottomBarOf(RVDialog *d) { return d->*(&DialogPeek::bottomBar); }
    static QWidget *contentOf(RVDialog *d) { return d->*(&DialogPeek::contentWidget); }
};

struct TitleBarPeek : RVTitleBar {
    // Maps one mask bit to its button. The bit must be a single flag: the close button is the
    // default case, so a combined mask would also return it.
    static RVPushButton *button(RVTitleBar *bar, int bit)
    {
        switch (bit) {
        case RVTitleMaxRestore: return bar->*(&TitleBarPeek::maxButton);
        case RVTitleMinimize: return bar->*(&TitleBarPeek::minButton);
        case RVTitleHelp: return bar->*(&TitleBarPeek::helpButton);
        default: return bar->*(&TitleBarPeek::closeButton);
        }
    }
    static QLabel *titleLabelOf(RVTitleBar *bar) { return bar->*(&TitleBarPeek::titleLabel); }
    static QLabel *logoLabelOf(RVTitleBar *bar) { return bar->*(&TitleBarPeek::logoLabel); }
};

struct WizardBarPeek : RVWizardTitleBar {
    // There is no case for RVTitleHelp here, so asking for it returns the close button, unlike in
    // TitleBarPeek.
    static RVPushButton *button(RVWizardTitleBar *bar, int bit)
    {
        switch (bit) {
        case RVTitleMaxRestore: return bar->*(&WizardBarPeek::maxButton);
        case RVTitleMinimize: return bar->*(&WizardBarPeek::minButton);
        default: return bar->*(&WizardBarPeek::closeButton);
        }
    }
    static RVPushButton *learnOf(RVWizardTitleBar *bar) { return bar->*(&WizardBarPeek::learnButton); }
    static RVPushButton *rateOf(RVWizardTitleBar *bar) { return bar->*(&WizardBarPeek::rateButton); }
    static QLabel *logoOf(RVWizardTitleBar *bar) { return bar->*(&WizardBarPeek::logoLabel); }
    static QLabel *titleOf(RVWizardTitleBar *bar) { return bar->*(&WizardBarPeek::titleLabel); }
};

struct MessageBoxPeek : RVMessageBox {
    // okOf and cancelOf share one signature so that the message box test can store them in its
    // table as the button to press.
    static RVPushButton *okOf(RVMessageBox *b) { return b->*(&MessageBoxPeek::okButton); }
    static RVPushButton *cancelOf(RVMessageBox *b) { return b->*(&MessageBoxPeek::cancelButton); }
    static QLabel *textOf(RVMessageBox *b) { return b->*(&MessageBoxPeek::textLabel); }
};

struct QuitPeek : RVQuitWidget {
    static RVPushButton *buttonOf(RVQuitWidget *w) { return w->*(&QuitPeek::drButton); }
};

struct ProgressPeek : RVProgressWidget {
    static QProgressBar *barOf(RVProgressWidget *w) { return w->*(&ProgressPeek::progressBar); }
    static QLabel *labelOf(RVProgressWidget *w) { return w->*(&ProgressPeek::label); }
};

// The title button of a dialog's bar (default or wizard) for a mask bit.
RVPushButton *titleButton(RVDialog *d, int bit)
{
    // Both bar types keep their buttons in their own members, so the runtime type decides which
    // peek struct reads them. A bar must be one of these two types, because the second cast is not
    // checked for null.
    RVTitleBarBase *bar = DialogPeek::titleBarOf(d);
    if (RVWizardTitleBar *wizard = qobject_cast<RVWizardTitleBar *>(bar))
        return WizardBarPeek::button(wizard, bit);
    return TitleBarPeek::button(qobject_cast<RVTitleBar *>(bar), bit);
}

void click(QWidget *w)
{
    // Aims at the centre of the current size, so the widget must already have its final size. A 30
    // x 20 button is hit at (15, 10). The event goes straight to w, whatever the real pointer is
    // over.
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() / 2, w->height() / 2));
}

// Runs d modally; during the loop, step runs, and then the title bar's close
// button is clicked. A dialog still open a minute later ends with 42 instead
// of hanging the test.
int execWith(RVDialog *d, const std::function<void()> &step)
{
    // Queued before exec() because exec() blocks; a zero timer fires once the dialog's event loop
    // runs. The step is copied into the lambda, but whatever it captured by reference must live
    // until exec() returns.
    QTimer::singleShot(0, d, [d, step] {
        step();
        // The step may have ended the dialog itself, as a click on the quit dialog's own button
        // does. Then there is nothing left to close.
        if (d->isVisible())
            click(titleButton(d, RVTitleClose));
    });
    // With d as the context object, the pending timer is dropped when the dialog is destroyed, so
    // it cannot touch a dead pointer later. 42 differs from both Rejected (0) and Accepted (1), so
    // a comparison with either one fails.
    QTimer::singleShot(60000, d, [d] {
        if (d->isVisible())
            d->done(42);
    });
    return d->exec();
}

// A dialog whose edges are resize zones, as borderWidth > 0 makes them.
struct BorderedDialog : RVDialog {
    static const int kBorder = 6;
    BorderedDialog()
    {
        // The border and the title bar's corners get the same 6 pixels, so a press in a corner
        // square is left to the dialog for resizing instead of starting a drag of the window.
        borderWidth = kBorder;
        titleBar->setCornerWidth(kBorder);
        rebuildLayout();
    }
    using RVDialog::zoneAt;
};

class UiKitTest : public ::testing::Test {
protected:
    // Qt needs a QApplication before the first widget is constructed, and the test bodies build
    // widgets straight away.
    void SetUp() override { rvtest::testApp(); }
};

// Cuts frame i from a sprite of four equal frames side by side: 0 normal, 1 hover, 2 pressed, 3
// disabled. For a sprite 92 wide, frame 2 starts at 2 * 92 / 4 = 46 and is 23 wide.
QImage frameOf(const QImage &sprite, int i)
{
    const int w = sprite.width();
    return sprite.copy(i * w / 4, 0, w / 4, sprite.height());
}

// ---- RVPushButton

TEST_F(UiKitTest, ButtonShowsTheSpriteQuarterOfEachPointerState)
{
    for (const char *name : {"max.png", "next.png", "pre.png", "drbutton.png"}) {
        SCOPED_TRACE(name);
        // Loaded separately as an image, so the expected pixels come from the file and not from
        // the button under test.
        const QImage sprite(imagePrefix + name);
        RVPushButton button;
        button.setPixmap(QPixmap::fromImage(sprite));
        const QSize frame(sprite.width() / 4, sprite.height());
        EXPECT_EQ(button.minimumSize(), frame);
        // At exactly the frame size nothing is scaled, so rendered pixels can be compared directly
        // with the sprite.
        button.resize(frame);
        // A cursor that differs from both the default arrow and the hover hand, so the check after
        // the leave event can tell that the button's own cursor came back.
        button.setCursor(Qt::CrossCursor);
        button.show();
        QSignalSpy clicks(&button, &QPushButton::clicked);
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 0)), "");

        // Sent by hand and handled synchronously, so the hover state does not depend on where the
        // real pointer is.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(&button, &enter);
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 1)), "");
        EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);

        // Only the left button may show the pressed frame; a right press has to keep the hover
        // frame. It is released again so that the left press starts from a clean state.
        sendMouse(&button, QEvent::MouseButtonPress, QPoint(3, 3), Qt::RightButton);
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 1)), "") << "right press";
        sendMouse(&button, QEvent::MouseButtonRelease, QPoint(3, 3), Qt::RightButton);

        sendMouse(&button, QEvent::MouseButtonPress, QPoint(3, 3));
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 2)), "");
        sendMouse(&button, QEvent::MouseButtonRelease, QPoint(3, 3));
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 0)), "")
            << "after the release the normal frame, not the hover one";
        // The right press and release above must not have counted, so exactly one click is
        // expected.
        EXPECT_EQ(clicks.count(), 1);

        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 0)), "");
        EXPECT_EQ(button.cursor().shape(), Qt::CrossCursor);

        // Disabling has to switch to frame 3 at once, with no pointer event to trigger it.
        button.setEnabled(false);
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 3)), "");
        // The pointer passing over it leaves a disabled button looking so.
        for (const QEvent::Type passing : {QEvent::Enter, QEvent::Leave}) {
            QEvent event(passing);
            QApplication::sendEvent(&button, &event);
            EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 3)), "") << "after " << passing;
        }
        // Enabling again through setDisabled must bring back the normal frame just as
        // setEnabled(true) would, whatever pointer events came in between.
        button.setDisabled(false);
        EXPECT_EQ(pixelDifference(renderWidget(&button), frameOf(sprite, 0)), "");
    }
}

// Bounds of the caption's white letters in a frame of a blue button.
QRect captionInk(const QImage &frame)
{
    // A default QRect is null, and uniting it with a pixel gives that pixel. If no pixel
    // qualifies, the result stays empty with height 0, which fails the caller's legibility check.
    QRect ink;
    for (int y = 0; y < frame.height(); y++)
        for (int x = 0; x < frame.width(); x++) {
            const QColor c = frame.pixelColor(x, y);
            // Requiring all three colours above 200 keeps white letters and drops a blue ground,
            // whose red is low. Fainter edge pixels of the letters are dropped too, so the bounds
            // can be slightly tight.
            if (c.alpha() > 200 && c.red() > 200 && c.green() > 200 && c.blue() > 200)
                ink |= QRect(x, y, 1, 1);
        }
    return ink;
}

TEST_F(UiKitTest, BackCaptionIsDrawnAtTheSizeOfNext)
{
    const QImage next(imagePrefix + "next.png");
    const QImage back(imagePrefix + "pre.png");
    RVPushButton nextButton, backButton;
    nextButton.setPixmap(QPixmap::fromImage(next));
    backButton.setPixmap(QPixmap::fromImage(back));
    EXPECT_EQ(backButton.minimumSize(), nextButton.minimumSize());
    // The captions are measured in the pictures themselves, in all four frames; the two buttons
    // above serve only for comparing the frame sizes.
    for (int f = 0; f < 4; f++) {
        SCOPED_TRACE(f);
        const QRect nextInk = captionInk(frameOf(next, f));
        const QRect backInk = captionInk(frameOf(back, f));
        // "上一步" and "下一步" in one font: the same height and width.
        EXPECT_GE(nextInk.height(), 12) << "Next's caption is legible";
        // One row and two columns of slack, since the first characters differ in shape and the
        // colour threshold may cut their edges at different pixels.
        EXPECT_LE(std::abs(backInk.height() - nextInk.height()), 1) << backInk.height() << " vs " << nextInk.height();
        EXPECT_LE(std::abs(backInk.width() - nextInk.width()), 2) << backInk.width() << " vs " << nextInk.width();
    }
}

TEST_F(UiKitTest, ButtonStretchesItsFrameOverItsWholeSize)
{
    const QImage sprite(imagePrefix + "min.png");
    RVPushButton button;
    button.setPixmap(QPixmap::fromImage(sprite));
    EXPECT_EQ(button.minimumSize(), QSize(23, 16));
    // 70 x 40 is not a whole multiple of 23 x 16 and has another aspect ratio, so a button that
    // kept the ratio or only centred its frame would fail.
    button.resize(70, 40);
    // The frame is cut out first and scaled afterwards, so no pixels of the neighbouring frame can
    // mix in. Fast transformation picks nearest pixels without blending, which makes an exact
    // comparison possible.
    const QImage expected = frameOf(sprite, 0).scaled(70, 40, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    EXPECT_EQ(pixelDifference(renderWidget(&button), expected), "");
}

TEST_F(UiKitTest, ButtonWithoutPictureIsInvisibleButClickable)
{
    RVPushButton button;
    // The text is set to show that a button without a picture does not fall back to painting its
    // caption.
    button.setText("x");
    button.setPixmap(QPixmap(imagePrefix + "help.png"));
    // The minimum size is the frame size, so 0 x 0 means that the pixmap is null here. The test
    // depends on this picture name yielding no pixmap.
    EXPECT_EQ(button.minimumSize(), QSize(0, 0));
    button.resize(30, 20);
    button.show();
    QImage clear(30, 20, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be filled before it can serve as the
    // expected picture.
    clear.fill(Qt::transparent);
    EXPECT_EQ(pixelDifference(renderWidget(&button), clear), "");
    QSignalSpy clicks(&button, &QPushButton::clicked);
    click(&button);
    EXPECT_EQ(clicks.count(), 1);
}

// ---- RVDialog and its bars

TEST_F(UiKitTest, DialogIsAFramelessWindowWithBarsAndMargins)
{
    RVDialog dialog;
    // Compared for equality, not by testing single flags, so an extra window hint would also fail.
    EXPECT_EQ(dialog.windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    // Left, top, right, bottom: the top margin is 0 so that the title bar touches the upper edge
    // of the window.
    EXPECT_EQ(dialog.layout()->contentsMargins(), QMargins(2, 0, 2, 2));
    RVTitleBarBase *bar = DialogPeek::titleBarOf(&dialog);
    EXPECT_NE(qobject_cast<RVTitleBar *>(bar), nullptr);
    EXPECT_EQ(bar->buttons(), kDefaultTitleButtons);
    dialog.resize(665, 497);
    dialog.show();
    EXPECT_EQ(bar->height(), 30);
    EXPECT_EQ(DialogPeek::bottomBarOf(&dialog)->height(), 38);
    EXPECT_TRUE(DialogPeek::bottomBarOf(&dialog)->isVisible());
    EXPECT_EQ(bar->geometry().top(), 0);
    // QRect::bottom() is the last row inside the rectangle, hence the - 1: 497 rows end at 496,
    // and the margin of 2 leaves the bar's last row at 494.
    EXPECT_EQ(DialogPeek::bottomBarOf(&dialog)->geometry().bottom(), 497 - 1 - 2);

    // The background is painted unscaled at this size; the left margin shows it.
    const QImage shown = dialog.grab().toImage();
    // Column 1 lies in the 2 pixel left margin, which no child widget covers, so the dialog's own
    // background is visible there.
    const QImage background(imagePrefix + "background.jpg");
    for (int y : {40, 200, 400})
        EXPECT_EQ(shown.pixel(1, y), background.pixel(1, y)) << "y " << y;
    EXPECT_EQ(dialog.mask(), QRegion(dialog.rect())) << "no rounded corners with borderWidth 0";
}

TEST_F(UiKitTest, DefaultTitleBarShowsTheButtonsOfItsMaskAndSendsTheirSignals)
{
    RVTitleBar bar;
    EXPECT_EQ(bar.fixedHeight(), 30);
    EXPECT_TRUE(TitleBarPeek::logoLabelOf(&bar)->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(bar.styleSheet().contains("font-size:24px;"));
    bar.setTitle("标题");
    EXPECT_EQ(TitleBarPeek::titleLabelOf(&bar)->text(), QString("标题"));
    // The masks cover no button, single buttons, everything but bit 4 (8 + 2 + 1 = 11) and all
    // four. 15 comes last on purpose: the clicks below need all the buttons on show.
    for (int mask : {0, 4, 8, 11, 15}) {
        SCOPED_TRACE(mask);
        bar.setButtons(mask);
        EXPECT_EQ(bar.buttons(), mask);
        // The bar itself is not shown yet, so isVisible() would be false for every button.
        // isVisibleTo() tells whether a button would appear once the bar does.
        for (int bit : {1, 2, 4, 8})
            EXPECT_EQ(TitleBarPeek::button(&bar, bit)->isVisibleTo(&bar), (mask & bit) != 0) << "bit " << bit;
    }

    QSignalSpy min(&bar, SIGNAL(signal_min()));
    QSignalSpy maxRestore(&bar, SIGNAL(signal_maxrestore()));
    // The argument of signal_close is the dialog's result code, checked below to be 0.
    QSignalSpy close(&bar, SIGNAL(signal_close(int)));
    bar.show();
    click(TitleBarPeek::button(&bar, RVTitleHelp));
    EXPECT_EQ(min.count() + maxRestore.count() + close.count(), 0) << "the help button does nothing";
    click(TitleBarPeek::button(&bar, RVTitleMinimize));
    click(TitleBarPeek::button(&bar, RVTitleMaxRestore));
    click(TitleBarPeek::button(&bar, RVTitleClose));
    EXPECT_EQ(min.count(), 1);
    EXPECT_EQ(maxRestore.count(), 1);
    ASSERT_EQ(close.count(), 1);
    EXPECT_EQ(close.at(0).at(0).toInt(), 0);
}

TEST_F(UiKitTest, DraggingTheTitleBarMovesTheDialogByThePointerDelta)
{
    RVDialog dialog;
    dialog.setGeometry(100, 80, 665, 497);
    dialog.show();
    const QSize size = dialog.size();
    RVTitleBarBase *bar = DialogPeek::titleBarOf(&dialog);
    // A cursor other than the arrow, so that both the change during the drag and the restoration
    // after it can be seen.
    bar->setCursor(Qt::IBeamCursor);
    const QPoint start = bar->mapToGlobal(QPoint(300, 12));
    sendMouse(bar, QEvent::MouseButtonPress, QPoint(300, 12), start, Qt::LeftButton);
    EXPECT_EQ(bar->cursor().shape(), Qt::ArrowCursor);
    // Several steps, with negative ones among them, show that each move is applied relative to the
    // last. The position runs from (100, 80) to (137, 68), (142, 73) and (2, 133).
    const QPoint steps[] = {{37, -12}, {5, 5}, {-140, 60}};
    QPoint global = start;
    QPoint expected(100, 80);
    for (const QPoint &step : steps) {
        global += step;
        expected += step;
        // The local position stays the same because the bar travels with the pointer; only the
        // global position carries the movement.
        sendMouse(bar, QEvent::MouseMove, QPoint(300, 12), global, Qt::LeftButton);
        EXPECT_EQ(dialog.pos(), expected);
    }
    sendMouse(bar, QEvent::MouseButtonRelease, QPoint(300, 12), global, Qt::LeftButton);
    EXPECT_EQ(bar->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(dialog.size(), size);
    // No button is held here, so the drag state must have ended with the release.
    sendMouse(bar, QEvent::MouseMove, QPoint(300, 12), global + QPoint(50, 50), Qt::NoButton);
    EXPECT_EQ(dialog.pos(), expected) << "a move after the release does not drag";
}

TEST_F(UiKitTest, PressesInTheTitleBarCornersAreLeftToTheDialog)
{
    struct Case {
        QPoint press;
        bool drags;
    };
    BorderedDialog dialog;
    dialog.setGeometry(50, 50, 400, 300);
    dialog.show();
    RVTitleBarBase *bar = DialogPeek::titleBarOf(&dialog);
    const int w = bar->width();
    // A corner is a square, so both coordinates must be inside: (5, 5) is left to the dialog,
    // while (6, 2) and (2, 6) drag. On the right, x = w - 6 is already outside the corner and w -
    // 2 is inside.
    const Case cases[] = {
        {{2, 2}, false},     {{5, 5}, false},      {{w - 2, 1}, false}, {{w - 6, 5}, true},
        {{6, 2}, true},      {{2, 6}, true},       {{200, 2}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.press.x()) + "," + std::to_string(c.press.y()));
        // Read anew for each case, since the cases that drag leave the dialog 10 pixels further
        // right and 7 further down.
        const QPoint before = dialog.pos();
        // Taken before the press, so the later global positions do not shift when the dialog moves
        // under the pointer.
        const QPoint global = bar->mapToGlobal(c.press);
        sendMouse(bar, QEvent::MouseButtonPress, c.press, global, Qt::LeftButton);
        sendMouse(bar, QEvent::MouseMove, c.press, global + QPoint(10, 7), Qt::LeftButton);
        sendMouse(bar, QEvent::MouseButtonRelease, c.press, global + QPoint(10, 7), Qt::LeftButton);
        EXPECT_EQ(dialog.pos(), c.drags ? before + QPoint(10, 7) : before);
    }
}

TEST_F(UiKitTest, EdgeZonesFollowTheBorderWidth)
{
    BorderedDialog dialog;
    dialog.resize(400, 300);
    struct Case {
        int x, y, zone;
    };
    // With a border of 6 in a 400 x 300 dialog, x from 0 to 5 is the left zone and x from 395 to
    // 399 the right one; 6 and 394 are just outside. Vertically the limits are 5 and 295. Where
    // two edges meet, the corner zone wins.
    const Case cases[] = {
        {0, 0, RVDialog::TopLeftZone},     {5, 150, RVDialog::LeftZone},     {0, 299, RVDialog::BottomLeftZone},
        {399, 0, RVDialog::TopRightZone},  {395, 150, RVDialog::RightZone},  {399, 299, RVDialog::BottomRightZone},
        {200, 5, RVDialog::TopZone},       {200, 295, RVDialog::BottomZone}, {200, 150, RVDialog::NoZone},
        {6, 150, RVDialog::NoZone},        {394, 150, RVDialog::NoZone},     {200, 6, RVDialog::NoZone},
        {200, 294, RVDialog::NoZone},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dialog.zoneAt(c.x, c.y), c.zone) << c.x << "," << c.y;

    dialog.setResizable(false);
    EXPECT_EQ(dialog.zoneAt(0, 0), RVDialog::NoZone);
    // Resizing is switched on again first, because slot_maxrestore does nothing on a dialog that
    // is not resizable.
    dialog.setResizable(true);
    dialog.show();
    dialog.slot_maxrestore();
    // Asserted, because the next two checks say nothing unless the dialog really is full screen.
    ASSERT_TRUE(dialog.isFullScreen());
    EXPECT_EQ(dialog.zoneAt(0, 0), RVDialog::NoZone);
    EXPECT_EQ(dialog.zoneAt(0, dialog.height() / 2), RVDialog::NoZone);

    // Makes zoneAt reachable without touching borderWidth, so the default of 0 is what gets
    // tested.
    struct PlainDialog : RVDialog {
        using RVDialog::zoneAt;
    } plain;
    plain.resize(400, 300);
    for (QPoint p : {QPoint(0, 0), QPoint(399, 299), QPoint(0, 150), QPoint(399, 0)})
        EXPECT_EQ(plain.zoneAt(p.x(), p.y()), RVDialog::NoZone) << "borderWidth 0 has no zone";
}

TEST_F(UiKitTest, EdgeDragsResizeByThePointerDeltaAndStopAtTheMinimumSize)
{
    struct Case {
        const char *name;
        QPoint press;  // in dialog coordinates
        QPoint step;   // pointer movement
        QRect result;  // geometry afterwards, from (100, 100, 400, 300)
    };
    // For the left edge the right one must stay put: starting at 299 with width 201, the dialog
    // still ends at 499, as 100 + 400 - 1 does. The clamped results are 201 and 151, one pixel
    // above the minimum of 200 x 150, and the expectations pin exactly that.
    const Case cases[] = {
        {"right", {399, 150}, {30, 0}, {100, 100, 430, 300}},
        {"bottom", {200, 299}, {0, -40}, {100, 100, 400, 260}},
        {"left", {0, 150}, {-25, 0}, {75, 100, 425, 300}},
        {"bottom-right", {399, 299}, {12, 21}, {100, 100, 412, 321}},
        {"bottom-left", {0, 299}, {10, 10}, {110, 100, 390, 310}},
        {"left past the minimum", {0, 150}, {300, 0}, {100 + 400 - 1 - 200, 100, 201, 300}},
        {"right past the minimum", {399, 150}, {-300, 0}, {100, 100, 201, 300}},
        {"bottom past the minimum", {200, 299}, {0, -250}, {100, 100, 400, 151}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh dialog for each case, so that no drag state or geometry carries over.
        BorderedDialog dialog;
        dialog.setMinimumSize(200, 150);
        dialog.setGeometry(100, 100, 400, 300);
        dialog.show();
        const QPoint global = dialog.mapToGlobal(c.press);
        // The real pointer is moved along with the synthetic events, because the dialog also
        // derives its edge status from the pointer position; a pointer elsewhere could contradict
        // the press.
        QCursor::setPos(global);
        // A move without a button comes first, as it would before a real press, followed by press,
        // drag and release.
        sendMouse(&dialog, QEvent::MouseMove, c.press, global, Qt::NoButton);
        sendMouse(&dialog, QEvent::MouseButtonPress, c.press, global, Qt::LeftButton);
        sendMouse(&dialog, QEvent::MouseMove, c.press + c.step, global + c.step, Qt::LeftButton);
        sendMouse(&dialog, QEvent::MouseButtonRelease, c.press + c.step, global + c.step, Qt::LeftButton);
        EXPECT_EQ(dialog.geometry(), c.result);
    }
}

TEST_F(UiKitTest, TheZoneTimerSetsTheCursorFromThePointer)
{
    BorderedDialog dialog;
    dialog.setMinimumSize(200, 150);
    dialog.setGeometry(100, 100, 400, 300);
    dialog.show();
    // The positions below sit one or two pixels from the edges, so they only make sense if the
    // window got exactly this size.
    ASSERT_EQ(dialog.size(), QSize(400, 300));
    struct Case {
        QPoint at;
        Qt::CursorShape shape;
    };
    // The falling diagonal belongs to the bottom right corner and the rising one to the bottom
    // left. The middle comes last, so that it also proves that a resize cursor is taken back.
    const Case cases[] = {
        {{398, 150}, Qt::SizeHorCursor},   {{200, 298}, Qt::SizeVerCursor},
        {{398, 298}, Qt::SizeFDiagCursor}, {{1, 298}, Qt::SizeBDiagCursor},
        {{200, 150}, Qt::ArrowCursor},
    };
    for (const Case &c : cases) {
        QCursor::setPos(dialog.mapToGlobal(c.at));
        // Called directly, so the test neither waits for a timer nor depends on when it fires.
        dialog.updateMouseStatus();
        EXPECT_EQ(dialog.cursor().shape(), c.shape) << c.at.x() << "," << c.at.y();
    }
}

TEST_F(UiKitTest, FullScreenTogglesOnlyWhenResizable)
{
    RVDialog dialog;
    dialog.setGeometry(60, 40, 665, 497);
    dialog.show();
    const QRect normal = dialog.geometry();
    RVTitleBarBase *bar = DialogPeek::titleBarOf(&dialog);
    click(titleButton(&dialog, RVTitleMaxRestore));
    EXPECT_TRUE(dialog.isFullScreen());
    // Lets pending resize events from the window system arrive before the geometry is read.
    QApplication::processEvents();
    EXPECT_EQ(dialog.geometry(), dialog.screen()->geometry());
    // The way back uses a double click on the bar, so both triggers of the toggle are covered, one
    // in each direction.
    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    QApplication::processEvents();
    EXPECT_FALSE(dialog.isFullScreen());
    EXPECT_FALSE(dialog.isMaximized());
    // Leaving full screen must restore the exact position and size from before, not just the
    // window state.
    EXPECT_EQ(dialog.geometry(), normal);

    dialog.setResizable(false);
    EXPECT_FALSE(titleButton(&dialog, RVTitleMaxRestore)->isVisibleTo(bar));
    // The maximise button is removed from the bar's mask itself, not merely hidden, and
    // setResizable(true) puts it back below.
    EXPECT_EQ(bar->buttons(), RVTitleMinimize | RVTitleClose);
    // Neither the double click nor a direct call of the slot may get round the setting, although
    // the button is gone.
    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    dialog.slot_maxrestore();
    EXPECT_FALSE(dialog.isFullScreen());
    dialog.setResizable(true);
    EXPECT_EQ(bar->buttons(), kDefaultTitleButtons);
}

TEST_F(UiKitTest, EscapeNeverClosesADialogAndTheCloseButtonEndsItWithZero)
{
    struct Case {
        const char *name;
        // A factory instead of an object, so that each dialog is created only when its case runs;
        // the unique_ptr below then owns it.
        std::function<RVDialog *()> make;
    };
    const Case cases[] = {
        {"dialog", [] { return new RVDialog; }},
        {"quit dialog", [] { return new RVQuitDialog; }},
        {"message box", [] { return new RVMessageBox; }},
        {"progress dialog", [] { return new RVProgressDialogFace; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RVDialog> d(c.make());
        bool openAfterEscape = false;
        const int result = execWith(d.get(), [&] {
            // Escape goes to the dialog and also to its focused child, if there is one, because a
            // child may handle the key differently. The result is recorded before execWith clicks
            // the close button.
            QTest::keyClick(d.get(), Qt::Key_Escape);
            QWidget *focus = d->focusWidget();
            if (focus)
                QTest::keyClick(focus, Qt::Key_Escape);
            QApplication::processEvents();
            openAfterEscape = d->isVisible();
        });
        EXPECT_TRUE(openAfterEscape);
        // Rejected is 0, the value carried by the title bar's close signal. A dialog ended by the
        // timeout would return 42 and fail here.
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_FALSE(d->isVisible());
    }
}

TEST_F(UiKitTest, ReplacedBarsAndContentsStayHiddenChildren)
{
    RVDialog dialog;
    dialog.resize(665, 497);
    dialog.show();
    // Fetched before the replacement, because afterwards the dialog's members point to the new bar
    // and content.
    RVTitleBarBase *oldBar = DialogPeek::titleBarOf(&dialog);
    RVPushButton *oldClose = titleButton(&dialog, RVTitleClose);
    QWidget *oldContent = DialogPeek::contentOf(&dialog);

    // Created without a parent; setTitleBar and setContentWidget make the dialog the parent, which
    // then deletes them.
    RVWizardTitleBar *wizardBar = new RVWizardTitleBar;
    dialog.setTitleBar(wizardBar);
    QWidget *page = new QWidget;
    dialog.setContentWidget(page);

    // The replaced widgets are kept as children and not deleted, so the old pointers stay valid
    // until the dialog goes.
    EXPECT_EQ(oldBar->parent(), &dialog);
    EXPECT_FALSE(oldBar->isVisible());
    EXPECT_EQ(oldContent->parent(), &dialog);
    EXPECT_FALSE(oldContent->isVisible());
    EXPECT_EQ(wizardBar->parent(), &dialog);
    EXPECT_TRUE(wizardBar->isVisible());
    EXPECT_EQ(wizardBar->height(), 115);
    EXPECT_EQ(page->parent(), &dialog);
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(page->geometry().top(), 115 + dialog.layout()->spacing());

    // The old bar no longer closes the dialog; the new one does.
    QSignalSpy finished(&dialog, &QDialog::finished);
    // The click is sent straight to the old button, although its bar is hidden. It proves that the
    // old bar was disconnected, not just that it is out of reach.
    oldClose->show();
    click(oldClose);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(dialog.isVisible());
    click(WizardBarPeek::button(wizardBar, RVTitleClose));
    // Asserted, since at(0) on an empty spy would be out of range.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
}

TEST_F(UiKitTest, BottomBarShowsVersionAndContactsAndOpensTheServicePage)
{
    // appSettings() returns a reference to shared settings, so a copy is kept and written back at
    // the end for the tests that follow.
    const RVSettings saved = appSettings();
    // Set before the bar is built, because its label texts are read right after construction.
    appSettings().servicePhone = "4000-1234";
    appSettings().serviceQQ = "80001234";
    appSettings().serviceUrl = "https://service.test/page.html";
    RVBottomBar bar;
    QStringList texts;
    for (QLabel *label : bar.findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QString("<B><font color=\"#ffffff\"> 版本:4.2.01.000440</B>")))
        << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QString("<B><font color=\"#ffffff\"> 客服电话:4000-1234</B>")));
    EXPECT_TRUE(texts.contains(QString("<B><font color=\"#ffffff\"> 客服QQ:80001234</B>")));
    const QList<RVPushButton *> buttons = bar.findChildren<RVPushButton *>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->minimumSize(), QSize(95, 29));
    // Must exist before the click, so that the address is recorded in urls.
    rvtest::UrlCatcher catcher;
    bar.show();
    click(buttons[0]);
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], QUrl("https://service.test/page.html"));
    appSettings() = saved;
}

// Neutral settings: empty contact labels and links that open nothing.
TEST_F(UiKitTest, UnsetContactsAndLinksShowNothingAndOpenNothing)
{
    const RVSettings saved = appSettings();
    // Default-constructed settings leave the contacts and links empty: the labels keep their
    // captions with nothing after the colon.
    appSettings() = RVSettings();
    RVBottomBar bar;
    QStringList texts;
    for (QLabel *label : bar.findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QString("<B><font color=\"#ffffff\"> 客服电话:</B>"))) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QString("<B><font color=\"#ffffff\"> 客服QQ:</B>")));
    RVWizardTitleBar title;
    title.resize(665, 115);
    title.show();
    bar.show();
    rvtest::UrlCatcher catcher;
    click(bar.findChildren<RVPushButton *>()[0]);
    click(WizardBarPeek::learnOf(&title));
    click(WizardBarPeek::rateOf(&title));
    // Three links were clicked with unset addresses, and none of them may lead to an attempt to
    // open a page.
    EXPECT_TRUE(catcher.urls.empty());
    appSettings() = saved;
}

// ---- RVWizardTitleBar

TEST_F(UiKitTest, WizardTitleBarLaysOutItsPicturesAndButtonsAtTheirSizes)
{
    RVDialog dialog;
    RVWizardTitleBar *bar = new RVWizardTitleBar;
    // The dialog takes ownership of the bar, so it is not deleted here.
    dialog.setTitleBar(bar);
    dialog.resize(665, 497);
    dialog.show();
    EXPECT_EQ(bar->height(), 115);
    EXPECT_EQ(WizardBarPeek::logoOf(bar)->size(), QSize(82, 82));
    EXPECT_EQ(WizardBarPeek::titleOf(bar)->size(), QSize(240, 72));
    struct Case {
        int bit;
        int width;
    };
    for (const Case &c : {Case{RVTitleMaxRestore, 24}, Case{RVTitleMinimize, 23}, Case{RVTitleClose, 28}}) {
        SCOPED_TRACE(c.bit);
        // Each size is one frame of the button's sprite; a layout that stretched the buttons would
        // make them larger.
        EXPECT_EQ(WizardBarPeek::button(bar, c.bit)->size(), QSize(c.width, 16));
    }
    EXPECT_EQ(WizardBarPeek::learnOf(bar)->size(), QSize(113, 42));
    EXPECT_EQ(WizardBarPeek::rateOf(bar)->size(), QSize(113, 42));
    EXPECT_EQ(bar->buttons(), kDefaultTitleButtons);

    bar->setButtons(RVTitleClose | RVTitleHelp);
    EXPECT_FALSE(WizardBarPeek::button(bar, RVTitleMaxRestore)->isVisible());
    EXPECT_FALSE(WizardBarPeek::button(bar, RVTitleMinimize)->isVisible());
    EXPECT_TRUE(WizardBarPeek::button(bar, RVTitleClose)->isVisible());
    // The mask is returned as it was set, with the help bit included, although this bar has no
    // help button to show for it.
    EXPECT_EQ(bar->buttons(), RVTitleClose | RVTitleHelp);

    // Grabbed after the mask change, so the new title is the only difference between the two
    // pictures.
    const QImage before = bar->grab().toImage();
    bar->setTitle("另一个标题");
    EXPECT_EQ(pixelDifference(bar->grab().toImage(), before), "") << "the title is a picture";
}

TEST_F(UiKitTest, WizardLinksOpenTheirPagesAndSendNoWindowSignal)
{
    RVWizardTitleBar bar;
    bar.resize(665, 115);
    bar.show();
    QSignalSpy min(&bar, SIGNAL(signal_min()));
    QSignalSpy maxRestore(&bar, SIGNAL(signal_maxrestore()));
    QSignalSpy close(&bar, SIGNAL(signal_close(int)));
    const RVSettings saved = appSettings();
    // Changed after the bar was built: the links must read their addresses at the time of the
    // click, not in the constructor.
    appSettings().helpUrl = "https://help.test/";
    appSettings().reviewUrl = "https://review.test/";
    rvtest::UrlCatcher catcher;
    click(WizardBarPeek::learnOf(&bar));
    click(WizardBarPeek::rateOf(&bar));
    ASSERT_EQ(catcher.urls.size(), 2u);
    EXPECT_EQ(catcher.urls[0], QUrl("https://help.test/"));
    EXPECT_EQ(catcher.urls[1], QUrl("https://review.test/"));
    appSettings() = saved;
    // Checked before the window buttons are used, so any signal counted here could only come from
    // the two links.
    EXPECT_EQ(min.count() + maxRestore.count() + close.count(), 0);

    click(WizardBarPeek::button(&bar, RVTitleMinimize));
    click(WizardBarPeek::button(&bar, RVTitleMaxRestore));
    click(WizardBarPeek::button(&bar, RVTitleClose));
    QTest::mouseDClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(400, 60));
    EXPECT_EQ(min.count(), 1);
    // One from the maximise button and one from the double click on the bar.
    EXPECT_EQ(maxRestore.count(), 2);
    ASSERT_EQ(close.count(), 1);
    EXPECT_EQ(close.at(0).at(0).toInt(), 0);
    EXPECT_TRUE(catcher.urls.size() == 2u);
}

TEST_F(UiKitTest, FirstDragMoveShrinksTheWindowAroundThePointer)
{
    RVDialog dialog;
    RVWizardTitleBar *bar = new RVWizardTitleBar;
    dialog.setTitleBar(bar);
    dialog.setMinimumSize(665, 497);
    dialog.setGeometry(50, 40, 1330, 700);
    dialog.show();
    // The bar is narrower than the window by the left and right margins of 2 pixels each.
    ASSERT_EQ(bar->width(), 1330 - 4);
    // With x = 601 the shift is 0.5 * 601 = 300.5, so the truncation to 350 shows in the result.
    // The y of 0 would fall into a corner if the bar had any corner width.
    const QPoint press(601, 0);  // a corner width of 0 leaves no corner
    QPoint global = bar->mapToGlobal(press);
    sendMouse(bar, QEvent::MouseButtonPress, press, global, Qt::LeftButton);
    global += QPoint(10, 5);
    sendMouse(bar, QEvent::MouseMove, press, global, Qt::LeftButton);
    // x = trunc(50 + (1 - 665 / 1330) * 601) = 350, then the pointer's step.
    EXPECT_EQ(dialog.geometry(), QRect(350 + 10, 40 + 5, 665, 497));
    // Enlarged in the middle of the drag, so a second shrink would show up in the size. The
    // position just advances from (360, 45) by (3, 4).
    dialog.resize(1330, 600);
    global += QPoint(3, 4);
    sendMouse(bar, QEvent::MouseMove, press, global, Qt::LeftButton);
    EXPECT_EQ(dialog.geometry(), QRect(363, 49, 1330, 600)) << "later moves of the drag only move";
    sendMouse(bar, QEvent::MouseButtonRelease, press, global, Qt::LeftButton);

    // A new drag shrinks again; at the minimum size the window only moves.
    sendMouse(bar, QEvent::MouseButtonPress, QPoint(200, 50), global, Qt::LeftButton);
    // The pointer does not move here, so the change comes from shrinking alone: (1 - 665 / 1330) *
    // 200 = 100 to the right, and y stays at 49.
    sendMouse(bar, QEvent::MouseMove, QPoint(200, 50), global, Qt::LeftButton);
    EXPECT_EQ(dialog.geometry(), QRect(363 + 100, 49, 665, 497));
    sendMouse(bar, QEvent::MouseButtonRelease, QPoint(200, 50), global, Qt::LeftButton);
    sendMouse(bar, QEvent::MouseButtonPress, QPoint(200, 50), global, Qt::LeftButton);
    sendMouse(bar, QEvent::MouseMove, QPoint(200, 50), global + QPoint(1, 1), Qt::LeftButton);
    // At the minimum width the factor 1 - 665 / 665 is 0, which leaves only the pointer step of
    // (1, 1) from (463, 49).
    EXPECT_EQ(dialog.geometry(), QRect(464, 50, 665, 497));
    sendMouse(bar, QEvent::MouseButtonRelease, QPoint(200, 50), global, Qt::LeftButton);
}

TEST_F(UiKitTest, ShrinkAroundPointerTruncatesTowardZero)
{
    struct Case {
        int x, width, px, expectedX;
    };
    // The shift is (1 - 665 / width) * px; for width 1000 and px 333 it is 0.335 * 333 = 111.555.
    // From x = -200 that gives -88.445, which must become -88; rounding down would give -89. A px
    // of 0 shifts nothing at any width.
    const Case cases[] = {
        {0, 1000, 333, 111},     // 111.555
        {-200, 1000, 333, -88},  // -88.445
        {300, 665, 500, 300},    // already at the minimum size
        {10, 700, 0, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        QWidget window;
        // The minimum size is the target of the shrink, so it must be set before the call. The
        // height drops from 600 to 497 while y stays at 20.
        window.setMinimumSize(665, 497);
        window.setGeometry(c.x, 20, c.width, 600);
        shrinkAroundPointer(&window, c.px);
        EXPECT_EQ(window.geometry(), QRect(c.expectedX, 20, 665, 497));
    }
}

// ---- RVQuitDialog

TEST_F(UiKitTest, QuitDialogIsFixedWithOnlyACloseButtonAndNoBottomBar)
{
    RVQuitDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.size(), QSize(417, 283));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(DialogPeek::titleBarOf(&dialog)->buttons(), RVTitleClose);
    EXPECT_FALSE(DialogPeek::bottomBarOf(&dialog)->isVisible());
    QWidget *content = DialogPeek::contentOf(&dialog);
    // The hidden bottom bar must leave no gap: the content's last row is 283 - 1 - 2 = 280,
    // directly above the margin.
    EXPECT_EQ(content->geometry().bottom(), 283 - 1 - 2) << "the content reaches the bottom margin";
    // A dialog of fixed size must ignore the toggle even when the slot is called directly.
    dialog.slot_maxrestore();
    EXPECT_FALSE(dialog.isFullScreen());

    // The button: one 133 x 31 frame, 8 pixels below the title bar, 15 from
    // the right edge of the content.
    RVPushButton *button = QuitPeek::buttonOf(qobject_cast<RVQuitWidget *>(content));
    EXPECT_EQ(button->size(), QSize(133, 31));
    // mapTo turns the button's own origin into dialog coordinates, so it can be compared with the
    // content's geometry.
    const QRect inDialog(button->mapTo(&dialog, QPoint()), button->size());
    // Both right() values are inclusive, so the distance needs no correction by one.
    EXPECT_EQ(inDialog.right(), content->geometry().right() - 15 - content->layout()->contentsMargins().right());
    EXPECT_GT(inDialog.top(), 30);
    const QImage shown = dialog.grab().toImage();
    // This dialog has a background picture of its own. Column 1 lies in the left margin, so even y
    // = 5, beside the title bar, shows it.
    const QImage background(imagePrefix + "drbackground.jpg");
    for (int y : {5, 100, 250})
        EXPECT_EQ(shown.pixel(1, y), background.pixel(1, y)) << "y " << y;
}

TEST_F(UiKitTest, QuitDialogReportsTheDeepRecoveryChoice)
{
    {
        RVQuitDialog dialog;
        // The click ends the dialog from inside the step, so execWith does not press the close
        // button as well. The choice is read from the dialog afterwards, not from the return
        // value.
        execWith(&dialog, [&] {
            click(QuitPeek::buttonOf(qobject_cast<RVQuitWidget *>(DialogPeek::contentOf(&dialog))));
        });
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(dialog.deepRecoveryChosen());
    }
    {
        RVQuitDialog dialog;
        EXPECT_EQ(execWith(&dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); }), 0);
        EXPECT_FALSE(dialog.deepRecoveryChosen()) << "closed with the close button";
    }
}

// ---- RVMessageBox

TEST_F(UiKitTest, MessageBoxHelpersReturnTheButtonTheUserChose)
{
    struct Case {
        const char *name;
        int buttons;
        // With no buttons in the mask there is neither OK nor Cancel to press, so the title bar
        // has to end the box.
        std::function<RVPushButton *(RVMessageBox *)> press;  // null: the close button
        int result;
    };
    const Case cases[] = {
        {"ok", RVMessageBox::OkButton | RVMessageBox::CancelButton, MessageBoxPeek::okOf, QDialog::Accepted},
        {"cancel", RVMessageBox::OkButton | RVMessageBox::CancelButton, MessageBoxPeek::cancelOf,
         QDialog::Rejected},
        {"no buttons", 0, nullptr, QDialog::Rejected},
    };
    using Helper = int (*)(QWidget *, const QString &, const QString &, int);
    for (Helper helper : {&RVMessageBox::showSuccess, &RVMessageBox::showWarning, &RVMessageBox::showWarning2}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            bool checked = false;
            // The helper creates its box and blocks until it is closed, so the checks must be
            // queued beforehand. They run inside the box's own loop and find it as the active
            // modal widget.
            QTimer::singleShot(0, [&] {
                RVMessageBox *box = qobject_cast<RVMessageBox *>(QApplication::activeModalWidget());
                ASSERT_NE(box, nullptr);
                // The ASSERT above returns only from this lambda, not from the test. The flag lets
                // the test body confirm that the checks got past it.
                checked = true;
                // The box has no parent even though the helper was given an owner widget.
                EXPECT_EQ(box->parent(), nullptr);
                EXPECT_EQ(MessageBoxPeek::textOf(box)->text(), QString("文字"));
                EXPECT_EQ(DialogPeek::titleBarOf(box)->buttons(), RVTitleClose);
                EXPECT_EQ(MessageBoxPeek::okOf(box)->isVisible(), (c.buttons & RVMessageBox::OkButton) != 0);
                EXPECT_EQ(MessageBoxPeek::cancelOf(box)->isVisible(),
                          (c.buttons & RVMessageBox::CancelButton) != 0);
                // Escape must not close the box in any of the button combinations, also not when
                // Cancel is present.
                QTest::keyClick(box, Qt::Key_Escape);
                EXPECT_TRUE(box->isVisible());
                // This click ends the box's loop; without it the helper below would not return.
                click(c.press ? c.press(box) : titleButton(box, RVTitleClose));
            });
            QWidget owner;
            EXPECT_EQ(helper(&owner, "标题", "文字", c.buttons), c.result);
            EXPECT_TRUE(checked);
        }
    }
    EXPECT_EQ(messageBoxImageFolder, QString(":/images/messagebox/"));
}

TEST_F(UiKitTest, MessageBoxWithIconShowsTheGivenPicture)
{
    const QPixmap icon(imagePrefix + "harddisk.png");
    QTimer::singleShot(0, [&] {
        RVMessageBox *box = qobject_cast<RVMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        // The icon label has no accessor, so it is recognised as the label with a pixmap. If
        // several had one, the last found would be used.
        QLabel *iconLabel = nullptr;
        for (QLabel *label : box->findChildren<QLabel *>()) {
            if (!label->pixmap(Qt::ReturnByValue).isNull())
                iconLabel = label;
        }
        ASSERT_NE(iconLabel, nullptr);
        EXPECT_EQ(iconLabel->pixmap(Qt::ReturnByValue).toImage(), icon.toImage());
        // The icon variant takes no text, so the text label has to stay empty.
        EXPECT_TRUE(MessageBoxPeek::textOf(box)->text().isEmpty());
        click(MessageBoxPeek::okOf(box));
    });
    // Passes no owner, so the helper has to work with a null parent as well.
    EXPECT_EQ(RVMessageBox::showIcon(nullptr, "标题", icon, RVMessageBox::OkButton), QDialog::Accepted);
}

// ---- RVProgressDialogFace

TEST_F(UiKitTest, ProgressDialogStartsEmptyWithMinimiseAndCloseButtons)
{
    RVProgressDialogFace dialog;
    dialog.show();
    RVProgressWidget *widget = qobject_cast<RVProgressWidget *>(DialogPeek::contentOf(&dialog));
    // Asserted because the two accessors below dereference the widget.
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(ProgressPeek::labelOf(widget)->text().isEmpty());
    QProgressBar *bar = ProgressPeek::barOf(widget);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    // One below the minimum is QProgressBar's state before a value has been set, which differs
    // from a progress of 0.
    EXPECT_EQ(bar->value(), -1);
    EXPECT_EQ(DialogPeek::titleBarOf(&dialog)->buttons(), RVTitleMinimize | RVTitleClose);
    // Unlike the quit dialog, this one keeps the bottom bar.
    EXPECT_TRUE(DialogPeek::bottomBarOf(&dialog)->isVisible());
}

} // namespace
