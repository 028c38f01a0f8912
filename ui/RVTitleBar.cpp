/*
 * Builds a title bar from a logo, a text and four picture buttons in one row, and moves the parent
 * window by each pointer step of a drag. The base class runs the construction steps, turns clicks
 * into signals and tracks the drag; this class supplies the widgets, their order and their look.
 */
#include "ui/RVTitleBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "ui/RVDialog.h"
#include "ui/RVPushButton.h"

// The height the dialog gives the bar, whatever titleHeight says.
static const int kBarHeight = 30;

RVTitleBar::RVTitleBar(QWidget *parent) : RVTitleBarBase(parent)
{
    // Called here and not in the base constructor, because the init methods are pure virtual there
    // and resolve to these overrides only once this class is under construction.
    build();
}

int RVTitleBar::fixedHeight()
{
    return kBarHeight;
}

void RVTitleBar::setButtons(int mask)
{
    RVTitleBarBase::setButtons(mask);
    // The base knows no help button. The starting mask is 1 + 2 + 8 = 11, without bit 4, so help
    // begins hidden.
    helpButton->setVisible(mask & RVTitleHelp);
}

void RVTitleBar::setTitle(const QString &text)
{
    titleLabel->setText(text);
}

void RVTitleBar::setTitleHeight(int height)
{
    m_titleHeight = height;
}

int RVTitleBar::titleHeight()
{
    return m_titleHeight;
}

void RVTitleBar::initWidgets()
{
    logoLabel = new QLabel(this);
    const QPixmap logo(imagePrefix + "log.png");
    if (!logo.isNull()) {
        // With the initial height of 30 the logo is 18 pixels square, and initStyle gives the text
        // a 24 pixel font.
        const int side = static_cast<int>(m_titleHeight * 0.6);
        logoLabel->setPixmap(logo.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }
    titleLabel = new QLabel(title, this);

    struct { RVPushButton **button; const char *picture; } const buttons[] = {
        {&maxButton, "max.png"},
        {&minButton, "min.png"},
        {&helpButton, "help.png"},
        {&closeButton, "exit.png"},
    };
    for (const auto &b : buttons) {
        *b.button = new RVPushButton(this);
        (*b.button)->setPixmap(QPixmap(imagePrefix + b.picture));
    }

    // Runs after the widgets exist, since it and connectButtons work on the children found at that
    // moment.
    for (QObject *child : children())
        if (QWidget *w = qobject_cast<QWidget *>(child))
            w->setMouseTracking(true);
    connectButtons();
}

void RVTitleBar::initLayout()
{
    QHBoxLayout *layout = new QHBoxLayout(this);
    layout->addWidget(logoLabel);
    layout->addSpacing(5);
    layout->addWidget(titleLabel);
    layout->addStretch(1);
    layout->addWidget(helpButton);
    layout->addWidget(minButton);
    layout->addWidget(maxButton);
    layout->addWidget(closeButton);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void RVTitleBar::initStyle()
{
    setAutoFillBackground(false);
    setStyleSheet(QString("QLabel{font-size:%1px;background-color : rgba(255,255,255,0);"
                          "font-weight:bold;color:white;}QToolButton{border:0px;}")
                      .arg(m_titleHeight * 0.8));
}

void RVTitleBar::mouseMoveEvent(QMouseEvent *event)
{
    // Outside a drag the step is (0, 0) and the dialog stays put.
    const QPoint step = drag.move(event);
    if (drag.dragging && parentWidget())
        parentWidget()->move(parentWidget()->pos() + step);
}
