// The wizard window's large title bar: logo and title pictures, the window
// buttons and the help and user-review links. The first move of every drag
// shrinks the window to its minimum size around the pointer.
#ifndef RV_WIZARD_TITLE_BAR_H
#define RV_WIZARD_TITLE_BAR_H

#include "ui/RVTitleBar.h"

class QLabel;
class RVPushButton;

class RVWizardTitleBar : public RVTitleBarBase
{
    Q_OBJECT

public:
    explicit RVWizardTitleBar(QWidget *parent = nullptr);

    int fixedHeight() override;
    void setCornerWidth(int width) override;
    void setButtons(int mask) override;
    int buttons() override;
    // The title is a picture: does nothing.
    void setTitle(const QString &text) override;

    virtual void setTitleHeight(int height);

signals:
    void signal_min();
    void signal_maxrestore();
    void signal_close(int result);

public slots:
    virtual void slot_btnclick();
    void goLearn();
    void goRate();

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
    RVPushButton *closeButton = nullptr;
    RVPushButton *learnButton = nullptr;
    RVPushButton *rateButton = nullptr;
    int buttonTopMargin = 0;
    int buttonMask = kDefaultTitleButtons;
    int cornerWidth = 0;
    RVTitleBarDrag drag;
    int titleHeight = 115;
    bool shrinkOnDrag = false;
};

// Resizes window to its minimum size and moves it horizontally so that the
// pointer, px pixels from the bar's left edge, keeps its relative place
// across the narrower window.
void shrinkAroundPointer(QWidget *window, int px);

#endif
