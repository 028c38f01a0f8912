// The default title bar of the frameless dialogs: logo, title text and the
// help, minimise, maximise and close buttons; dragging it moves the dialog.
#ifndef RV_TITLE_BAR_H
#define RV_TITLE_BAR_H

#include <QString>

#include "ui/RVTitleBarBase.h"

class RVTitleBar : public RVTitleBarBase
{
    Q_OBJECT

public:
    explicit RVTitleBar(QWidget *parent = nullptr);

    int fixedHeight() override;
    void setButtons(int mask) override;
    void setTitle(const QString &text) override;

    virtual void setTitleHeight(int height);
    virtual int titleHeight();

protected:
    void initWidgets() override;
    void initStyle() override;
    void initLayout() override;

    void mouseMoveEvent(QMouseEvent *event) override;

    RVPushButton *helpButton = nullptr;
    int m_titleHeight = 30;
    QString title;
};


#endif
