// The contract between a frameless dialog and its title bar, and what every
// bar shares: the window buttons, their signals, the drag and the corners.
// The dialog connects the signals signal_min(), signal_maxrestore() and
// signal_close(int) by name.
#ifndef RV_TITLE_BAR_BASE_H
#define RV_TITLE_BAR_BASE_H

#include <QCursor>
#include <QPoint>
#include <QString>
#include <QWidget>

class QLabel;
class QMouseEvent;
class RVPushButton;

// Title-button mask bits.
enum RVTitleButton {
    RVTitleMaxRestore = 1,
    RVTitleMinimize = 2,
    RVTitleHelp = 4,
    RVTitleClose = 8,
};

// The mask a bar starts with: maximise, minimise and close.
const int kDefaultTitleButtons = RVTitleMaxRestore | RVTitleMinimize | RVTitleClose;

// The pointer drag by which a title bar moves its window.
struct RVTitleBarDrag {
    QPoint lastGlobalPos;
    QPoint currentGlobalPos;
    bool dragging = false;
    QCursor savedCursor;

    // A left press outside the top corners (cornerWidth wide, left to the
    // dialog for resizing) starts a drag and shows the arrow; true then.
    // Other presses are ignored, so that they reach the dialog.
    bool press(QWidget *bar, QMouseEvent *event, int cornerWidth);
    // The pointer's step since the previous one; a move outside a drag is
    // ignored and gives (0, 0).
    QPoint move(QMouseEvent *event);
    // A left release ends the drag and restores the bar's earlier cursor.
    void release(QWidget *bar, QMouseEvent *event);
};

class RVTitleBarBase : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;

    // The height the dialog gives the bar.
    virtual int fixedHeight() = 0;
    // Width of the top corners in which a press is left to the dialog.
    virtual void setCornerWidth(int width);
    // Shows each window button whose bit is set, hides the others.
    virtual void setButtons(int mask);
    virtual int buttons();
    virtual void setTitle(const QString &text) = 0;

signals:
    void signal_min();
    void signal_maxrestore();
    void signal_close(int result);

public slots:
    virtual void slot_btnclick();

protected:
    // What a bar's constructor does once its members are set: widgets,
    // layout and style, then the starting buttons.
    void build();
    virtual void initWidgets() = 0;
    virtual void initStyle() = 0;
    virtual void initLayout() = 0;
    // Connects every RVPushButton child to slot_btnclick.
    void connectButtons();

    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

    QLabel *logoLabel = nullptr;
    QLabel *titleLabel = nullptr;
    RVPushButton *maxButton = nullptr;
    RVPushButton *minButton = nullptr;
    RVPushButton *closeButton = nullptr;
    int buttonTopMargin = 0;
    int buttonMask = kDefaultTitleButtons;
    int cornerWidth = 0;
    RVTitleBarDrag drag;
};

#endif
