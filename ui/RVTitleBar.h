// The default title bar of the frameless dialogs: logo, title text and the
// help, minimise, maximise and close buttons; dragging it moves the dialog.
#ifndef RV_TITLE_BAR_H
#define RV_TITLE_BAR_H

#include <QCursor>
#include <QPoint>
#include <QString>

#include "ui/RVTitleBarBase.h"

class QLabel;
class QMouseEvent;
class RVPushButton;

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

class RVTitleBar : public RVTitleBarBase
{
    Q_OBJECT

public:
    explicit RVTitleBar(QWidget *parent = nullptr);

    int fixedHeight() override;
    void setCornerWidth(int width) override;
    void setButtons(int mask) override;
    int buttons() override;
    void setTitle(const QString &text) override;

    virtual void setTitleHeight(int height);

signals:
    void signal_min();
    void signal_maxrestore();
    void signal_close(int result);

public slots:
    virtual void slot_btnclick();

public:
    virtual int titleHeight();

protected:
    virtual void initWidgets();
    virtual void initStyle();
    virtual void initLayout();

    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

    QLabel *logoLabel = nullptr;
    QLabel *titleLabel = nullptr;
    RVPushButton *maxButton = nullptr;
    RVPushButton *minButton = nullptr;
    RVPushButton *helpButton = nullptr;
    RVPushButton *closeButton = nullptr;
    int buttonTopMargin = 0;
    int buttonMask = kDefaultTitleButtons;
    int cornerWidth = 0;
    int m_titleHeight = 30;
    QString title;
    RVTitleBarDrag drag;
};


#endif
