/*
 * Gives widget tests one shared application and ways to paint, compare, point at and query widgets
 * without a real screen. testApp() has to come first, since widgets need a QApplication; it also
 * installs the message filter. The events are sent synchronously, so their effect can be checked
 * as soon as the helper returns. UrlCatcher takes over the http and https handlers of the whole
 * process for as long as it lives.
 */
#include "tests/support/qt_support.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>

#include <cstdio>

// Fontconfig, under Qt's font database, keeps what it loads until the
// process ends; the leak check of the sanitizer build is about our code.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its unmangled name, hence the C linkage and the exact
    // spelling.
    return "leak:libfontconfig.so\n";
}

namespace rvtest {

// The offscreen platform's notes on what it cannot do (window masks, size
// hints) say nothing about the widgets under test.
static QtMessageHandler previousHandler = nullptr;

static void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.startsWith("This plugin does not support"))
        return;
    if (previousHandler)
        previousHandler(type, context, text);
    else
        fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

QApplication &testApp()
{
    static QApplication *app = [] {
        // The platform plugin is chosen inside the QApplication constructor, so the variable must
        // be set before it. An empty value counts as unset.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Installed ahead of the application so that notes printed during its start are filtered
        // too.
        previousHandler = qInstallMessageHandler(quietMessages);
        // QApplication keeps references to argc and argv, so they must live as long as it does;
        // locals of the lambda would dangle.
        static int argc = 1;
        static char name[] = "rv_test";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

QImage renderWidget(QWidget *w)
{
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever the widget paints
    // nothing.
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

std::string pixelDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size()) {
        return "size " + std::to_string(a.width()) + "x" + std::to_string(a.height()) + " against " +
               std::to_string(b.width()) + "x" + std::to_string(b.height());
    }
    // One common format lets equal pictures stored differently match. Premultiplying also drops
    // the hidden colour of fully transparent pixels: 0x00ff0000 and 0x00000000 both become 0.
    const QImage pa = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < pa.height(); ++y) {
        for (int x = 0; x < pa.width(); ++x) {
            if (pa.pixel(x, y) != pb.pixel(x, y)) {
                char text[96];
                snprintf(text, sizeof text, "pixel (%d, %d): %08x against %08x", x, y, pa.pixel(x, y),
                         pb.pixel(x, y));
                return text;
            }
        }
    }
    return std::string();
}

void sendMouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button)
{
    sendMouse(w, type, pos, w->mapToGlobal(pos), button);
}

void sendMouse(QWidget *w, QEvent::Type type, QPoint pos, QPoint global, Qt::MouseButton button)
{
    // Qt reports the buttons held after the event, so a release lists none. A move names no button
    // as its cause but keeps the given one held, making it a drag; pass Qt::NoButton for a plain
    // hover.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent event(type, pos, global, type == QEvent::MouseMove ? Qt::NoButton : button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// A tip asked to hide goes on its own timer.
static void hideTip()
{
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
        ADD_FAILURE() << "a tip does not hide";
}

QString shownTip(QAbstractItemView *view, const QModelIndex &index)
{
    // A tip left from an earlier call would otherwise be taken for this cell's.
    hideTip();
    // visualRect() is in viewport coordinates, so the event goes to the viewport and not to the
    // view.
    const QPoint at = view->visualRect(index).center();
    QHelpEvent event(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    const QString tip = QToolTip::isVisible() ? QToolTip::text() : QString();
    hideTip();
    return tip;
}

UrlCatcher::UrlCatcher()
{
    // The handler is called by slot name, so this text must match the slot open().
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
}

UrlCatcher::~UrlCatcher()
{
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
}

void UrlCatcher::open(const QUrl &url)
{
    urls.push_back(url);
}

} // namespace rvtest
