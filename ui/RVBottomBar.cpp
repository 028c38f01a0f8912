/*
 * Builds a one-row bar of version text, service contacts and a button, whose click goes through
 * goQQ to the configured service page.
 */
#include "ui/RVBottomBar.h"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/RVDialog.h"
#include "ui/RVPushButton.h"
#include "ui/RVAppStatus.h"
#include "ui/RVSettings.h"


RVBottomBar::RVBottomBar(QWidget *parent) : QWidget(parent)
{
    const QString white = QStringLiteral("<B><font color=\"#ffffff\"> ");
    versionLabel = new QLabel(white + QStringLiteral("版本:") + RVVersionText + "</B>", this);
    // The contact texts are read once, here; goQQ reads its address anew at each click.
    phoneLabel = new QLabel(white + QStringLiteral("客服电话:") + appSettings().servicePhone + "</B>", this);
    qqLabel = new QLabel(white + QStringLiteral("客服QQ:") + appSettings().serviceQQ + "</B>", this);
    qqButton = new RVPushButton(this);
    qqButton->setPixmap(QPixmap(imagePrefix + "qq.png"));
    // This connection is looked up by name at run time, so renaming goQQ would still compile but
    // leave the button dead.
    connect(qqButton, SIGNAL(clicked()), this, SLOT(goQQ()));
    qqButton->setToolTip(QStringLiteral("我们为您提供的不只是技术，更是服务！") +
                         QStringLiteral("<br><br>&bull;如果您有任何疑问，请点击联系客服QQ;<br>") +
                         QStringLiteral("&bull;如果您已经购买本软件，但不知道如何使用，可以点击求助工程师远程协助恢复。<br> "));

    QHBoxLayout *layout = new QHBoxLayout(this);
    layout->addSpacing(10);
    layout->addWidget(versionLabel);
    // The stretches share the spare width 5:1:3:1: of 100 spare pixels they take 50, 10, 30 and
    // 10.
    layout->addStretch(5);
    layout->addWidget(phoneLabel);
    layout->addStretch(1);
    layout->addWidget(qqLabel);
    layout->addStretch(3);
    layout->addWidget(qqButton);
    layout->addStretch(1);
    layout->setContentsMargins(0, 0, 0, 0);

    setAutoFillBackground(false);
    setMouseTracking(true);
}

void RVBottomBar::goQQ()
{
    openSettingsUrl(appSettings().serviceUrl);
}
