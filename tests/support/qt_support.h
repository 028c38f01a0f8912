// Helpers of the widget tests: the test program's QApplication, widget
// rendering for pixel comparisons, synthetic pointer events, the tip a view
// shows and a catcher of the web pages the widgets open.
#ifndef RV_QT_SUPPORT_H
#define RV_QT_SUPPORT_H

#include <QApplication>
#include <QImage>
#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QUrl>
#include <QWidget>

#include <string>
#include <vector>

#include "tests/support/qt_print.h"

class QAbstractItemView;

namespace rvtest {

// The one QApplication of the program, made on first use, on the offscreen
// platform unless QT_QPA_PLATFORM names another.
QApplication &testApp();

// w and its children drawn over a transparent image, without any window
// background: what the widget itself paints.
QImage renderWidget(QWidget *w);

// Empty when a and b have the same size and pixels (compared as
// premultiplied ARGB), else where they first differ.
std::string pixelDifference(const QImage &a, const QImage &b);

// Sends a pointer event to w at its local position pos; global is the
// screen position the event reports (w->mapToGlobal(pos) when omitted).
void sendMouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton);
void sendMouse(QWidget *w, QEvent::Type type, QPoint pos, QPoint global, Qt::MouseButton button);

// The tip view shows with the pointer resting on the middle of index's
// cell; empty when it shows none. The tip is hidden again.
QString shownTip(QAbstractItemView *view, const QModelIndex &index);

// Collects the addresses QDesktopServices::openUrl is given for http and
// https while it lives, instead of opening them.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    UrlCatcher();
    ~UrlCatcher() override;
    std::vector<QUrl> urls;

public slots:
    void open(const QUrl &url);
};

} // namespace rvtest

#endif
