/*
 * Builds the bar's pictures and buttons, lays them out and turns mouse drags on the bar into moves
 * of the whole window. initLayout works on the widgets initWidgets creates, so it must run after
 * it. A press and the moves that follow share two pieces of state: drag, which tells whether a
 * drag is on and how far to move, and shrinkOnDrag, which the press sets and the first move
 * clears. The link buttons open addresses taken from the settings.
 */
#include "ui/RVWizardTitleBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/RVDialog.h"
#include "ui/RVPushButton.h"
#include "ui/RVSettings.h"


static const int kBarHeight = 115;
static const int kWindowButtonHeight = 16;
static const QSize kLinkButtonSize(113, 42);

void shrinkAroundPointer(QWidget *window, int px)
{
    // Width and position must be read before the resize, because the shift is worked out from the
    // old values.
    const int oldWidth = window->width();
    const int x = window->x();
    window->resize(window->minimumSize());
    // Avoids a division by zero below; the window has been resized by then but stays where it was.
    if (oldWidth <= 0)
        return;
    // The window moves right by the share of px that the narrowing takes away. With x 100, width
    // 1000 shrunk to 500 and px 500, the shift is 0.5 * 500 = 250, so x becomes 350 and the
    // pointer at screen 600 is still halfway across.
    const double moved = x + (1.0 - static_cast<double>(window->width()) / oldWidth) * px;
    window->move(static_cast<int>(moved), window->y());
}

RVWizardTitleBar::RVWizardTitleBar(QWidget *parent) : RVTitleBarBase(parent)
{
    // Called from this constructor because virtual calls made while the base class is being
    // constructed would not reach the overrides here.
    build();
}

int RVWizardTitleBar::fixedHeight()
{
    return kBarHeight;
}

void RVWizardTitleBar::setTitle(const QString &)
{
}

void RVWizardTitleBar::setTitleHeight(int height)
{
    titleHeight = height;
}

// A label showing picture at its own size; a picture that does not load
// leaves the label empty.
static QLabel *pictureLabel(const QString &fileName, QWidget *parent)
{
    QLabel *label = new QLabel(parent);
    const QPixmap picture(imagePrefix + fileName);
    if (!picture.isNull()) {
        label->setPixmap(picture);
        label->setFixedSize(picture.size());
    }
    return label;
}

static RVPushButton *imageButton(const QString &fileName, QWidget *parent)
{
    RVPushButton *button = new RVPushButton(parent);
    button->setPixmap(QPixmap(imagePrefix + fileName));
    return button;
}

void RVWizardTitleBar::initWidgets()
{
    logoLabel = pictureLabel("logo.png", this);
    titleLabel = pictureLabel("title.png", this);

    // The table holds the addresses of the button members, so the loop can create each button and
    // store it in its member.
    struct { RVPushButton **button; const char *picture; } const windowButtons[] = {
        {&maxButton, "max.png"},
        {&minButton, "min.png"},
        {&closeButton, "exit.png"},
    };
    for (const auto &b : windowButtons) {
        // The button is a quarter as wide as its picture, rounded: 66 pixels give 16.5, hence 17.
        const QPixmap sprite(imagePrefix + b.picture);
        *b.button = new RVPushButton(this);
        (*b.button)->setPixmap(sprite);
        (*b.button)->setFixedWidth(qRound(sprite.width() / 4.0));
    }

    learnButton = imageButton("learn.png", this);
    learnButton->setToolTip(QStringLiteral("查看软件使用帮助（视频教程） <br> <br> ") +
                            QStringLiteral("&bull; 软件使用向导式界面，即使您不是电脑高手，也可轻松使用! <br> ") +
                            QStringLiteral("&bull; 我们为您准备了详细的视频教程，让您更能轻松上手! <br> "));
    rateButton = imageButton("rate.png", this);
    rateButton->setToolTip(QStringLiteral("点击查看最新用户评价 <br> <br> ") +
                           QStringLiteral("&bull; 用户的满意，是我们毕生追求 <br> ") +
                           QStringLiteral("&bull; 所有用户评价均是真实信息，否则立刻奖励举报用户人民币壹万元<br> "));

    connectButtons();
    connect(learnButton, SIGNAL(clicked()), this, SLOT(goLearn()));
    connect(rateButton, SIGNAL(clicked()), this, SLOT(goRate()));
}

void RVWizardTitleBar::initLayout()
{
    QHBoxLayout *brandRow = new QHBoxLayout;
    brandRow->addSpacing(20);
    brandRow->addWidget(logoLabel);
    brandRow->addSpacing(10);
    brandRow->addWidget(titleLabel);

    QVBoxLayout *leftColumn = new QVBoxLayout;
    leftColumn->addStretch(1);
    leftColumn->addLayout(brandRow);
    leftColumn->addSpacing(4);

    QHBoxLayout *windowButtonRow = new QHBoxLayout;
    windowButtonRow->setContentsMargins(0, 0, 0, 0);
    windowButtonRow->setSpacing(0);
    windowButtonRow->addStretch(1);
    // This list sets the order from left to right, which differs from the creation order in
    // initWidgets. Only the height is fixed here, as the widths came from the pictures.
    for (RVPushButton *button : {minButton, maxButton, closeButton}) {
        button->setFixedHeight(kWindowButtonHeight);
        windowButtonRow->addWidget(button);
    }

    QHBoxLayout *linkRow = new QHBoxLayout;
    linkRow->addStretch(1);
    for (RVPushButton *button : {learnButton, rateButton}) {
        button->setFixedSize(kLinkButtonSize);
        linkRow->addWidget(button);
    }

    QVBoxLayout *rightColumn = new QVBoxLayout;
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->addLayout(windowButtonRow);
    // The stretch keeps the window buttons at the top edge and pushes the links down to 5 pixels
    // above the bottom.
    rightColumn->addStretch(1);
    rightColumn->addLayout(linkRow);
    rightColumn->addSpacing(5);

    QHBoxLayout *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(10);
    layout->addLayout(leftColumn);
    layout->addStretch(1);
    layout->addLayout(rightColumn);
    layout->addSpacing(12);
}

void RVWizardTitleBar::initStyle()
{
    setAutoFillBackground(false);
}

void RVWizardTitleBar::goLearn()
{
    // The address is asked for at each click; the bar keeps no copy.
    openSettingsUrl(appSettings().helpUrl);
}

void RVWizardTitleBar::goRate()
{
    openSettingsUrl(appSettings().reviewUrl);
}

void RVWizardTitleBar::mousePressEvent(QMouseEvent *event)
{
    // The shrink is only armed here, so a click without a move leaves the window's size alone.
    if (drag.press(this, event, cornerWidth))
        shrinkOnDrag = true;
}

void RVWizardTitleBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!drag.dragging) {
        event->ignore();
        return;
    }
    QWidget *w = window();
    if (shrinkOnDrag) {
        // Shrinking comes before the move below, which then adds its offset to the already shifted
        // position. Clearing the flag keeps later moves of the same drag from resizing again.
        shrinkAroundPointer(w, event->pos().x());
        shrinkOnDrag = false;
    }
    w->move(w->pos() + drag.move(event));
}
