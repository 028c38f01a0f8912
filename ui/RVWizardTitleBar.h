// The wizard window's large title bar: logo and title pictures, the window
// buttons and the help and user-review links. The first move of every drag
// shrinks the window to its minimum size around the pointer.
#ifndef RV_WIZARD_TITLE_BAR_H
#define RV_WIZARD_TITLE_BAR_H

#include "ui/RVTitleBarBase.h"

class RVWizardTitleBar : public RVTitleBarBase
{
    Q_OBJECT

public:
    explicit RVWizardTitleBar(QWidget *parent = nullptr);

    int fixedHeight() override;
    // The title is a picture: does nothing.
    void setTitle(const QString &text) override;

    virtual void setTitleHeight(int height);

public slots:
    void goLearn();
    void goRate();

protected:
    void initWidgets() override;
    void initStyle() override;
    void initLayout() override;

    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

    RVPushButton *learnButton = nullptr;
    RVPushButton *rateButton = nullptr;
    int titleHeight = 115;
    bool shrinkOnDrag = false;
};

// Resizes window to its minimum size and moves it horizontally so that the
// pointer, px pixels from the bar's left edge, keeps its relative place
// across the narrower window.
void shrinkAroundPointer(QWidget *window, int px);

#endif
