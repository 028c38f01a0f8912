/*
 * Builds six picture buttons from one table and turns a click into a recovery mode. Each slot ends
 * in select, which stores the mode in the shared appStatus and moves the wizard on to the device
 * page. The recycle-bin button stores the same mode as undelete, so later code reading recType
 * cannot tell the two apart.
 */
#include "ui/RVRecoveryModePage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVPushButton.h"
#include "ui/RVScanModes.h"
#include "ui/RVSelectDevicePage.h"

static const QSize kModeButtonSize(139, 109);

RVRecoveryModePage::RVRecoveryModePage(QWidget *parent) : RVWizardPage(parent)
{
    heading = new QLabel(QStringLiteral("<B><font color=\"#000000\"><font size=4>") + tr("请选择您遇到的问题") +
                             QStringLiteral("<font color=\"#ff0000\"><font size=4>") +
                             tr("(鼠标停留在功能按钮可查看详情)</B>"),
                         this);
    heading->setFixedHeight(20);

    // One row per button: the member to fill, the grid cell, the sprite, the slot and the tip in
    // pieces. The first field is the address of the member, which lets the loop below store the
    // new button there.
    struct ButtonDef {
        RVPushButton **button;
        int row;
        int column;
        const char *image;
        const char *slot;
        QStringList tip;
    };
    const ButtonDef defs[] = {
        {&undeleteButton, 0, 0, "delete.png", SLOT(selectUndelete()),
         {"恢复被永久删除的文件或者目录 <br> <br> ", "&bull; 可以只恢复指定分区的文件 <br> ",
          "&bull; 支持恢复原来的文件名 <br> ", "&bull; 恢复后保持原有目录结构"}},
        {&unformatButton, 0, 1, "format.png", SLOT(selectUnformat()),
         {"恢复格式化前硬盘中的文件,<br>可解决以下问题", "<br><br>&bull;重装系统时格式化磁盘",
          "<br>&bull;磁盘文件全部异常消失", "<br>&bull;磁盘文件变成奇怪文件名", "<br>&bull;文件夹双击提示错误"}},
        {&usbButton, 0, 2, "uphone.png", SLOT(selectUSBRecovery()),
         {"应急抢救U盘中的文件, 支持:", "<br><br>&bull;U盘", "<br>&bull;手机存储卡", "<br>&bull;相机存储卡",
          "<br>&bull;提示未格式化的设备", "<br>&bull;除硬盘损坏所有情况的数据恢复"}},
        {&recbinButton, 1, 0, "recybin.png", SLOT(selectRecbinRecovery()),
         {"恢复回收站已清空的文件", "<br><br>&bull;自动分析回收站所在路径",
          "<br>&bull;支持恢复原来的文件名(限win7,vista系统)", "<br>&bull;xp回收站文件会被改名，但后缀不变"}},
        {&partButton, 1, 1, "part.png", SLOT(selectPartRecovery()),
         {"抢救丢失分区中的文件名,有效恢复:", "<br><br>&bull;误删除分区和重新分区后分区丢失",
          "<br>&bull;分区无法打开，并提示格式化", "<br>&bull;系统误ghost，导致原来的分区丢失",
          "<br>&bull;双击分区提示需要格式化"}},
        {&deepButton, 1, 2, "deep.png", SLOT(selectDeepRecovery()),
         {"用深度恢复功能应急抢救文档、视频、图片等常用数据", "<br><br>&bull;深度分析丢失文件所在硬盘",
          "<br>&bull;文件系统损坏也可恢复", "<br>&bull;只要数据还存在就能恢复", "<br>&bull;不支持恢复原来的文件名",
          "<br>&bull;当其他方法恢复失败，推荐使用此功能"}},
    };

    QGridLayout *grid = new QGridLayout;
    grid->setHorizontalSpacing(60);
    grid->setVerticalSpacing(40);
    for (const ButtonDef &def : defs) {
        RVPushButton *button = new RVPushButton(this);
        button->setPixmap(QPixmap(imagePrefix + def.image));
        button->setMouseTracking(true);
        // Must follow setPixmap, which sets a minimum size from the sprite. The fixed size
        // replaces it, and paintEvent stretches the frame to 139 x 109.
        button->setFixedSize(kModeButtonSize);
        QString tip;
        // Each piece is translated by itself, so the pieces are the keys of the translation:
        // joining or splitting them differently would lose the translated text.
        for (const QString &part : def.tip)
            tip += tr(part.toUtf8().constData());
        button->setToolTip(tip);
        grid->addWidget(button, def.row, def.column);
        // The slot is a string matched at run time. Renaming a slot without its table entry still
        // compiles, but the button then does nothing.
        connect(button, SIGNAL(clicked()), this, def.slot);
        *def.button = button;
    }

    QHBoxLayout *headRow = new QHBoxLayout;
    headRow->addSpacing(50);
    headRow->addWidget(heading, 1);
    QHBoxLayout *gridRow = new QHBoxLayout;
    gridRow->addStretch(1);
    gridRow->addLayout(grid);
    gridRow->addStretch(1);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addLayout(headRow);
    layout->addLayout(gridRow);
}

void RVRecoveryModePage::select(int mode)
{
    // Stored before the page changes, so that the device page already finds the new mode. Without
    // a wizard the mode is kept and no page is shown.
    appStatus.recType = mode;
    if (wizard())
        wizard()->showPage(wizard()->devicePage, true);
}

void RVRecoveryModePage::selectUndelete()
{
    select(RecoveryModeUndelete);
}

void RVRecoveryModePage::selectUnformat()
{
    select(RecoveryModeUnformat);
}

void RVRecoveryModePage::selectPartRecovery()
{
    select(RecoveryModeLostPartitions);
}

void RVRecoveryModePage::selectDeepRecovery()
{
    select(RecoveryModeDeep);
}

void RVRecoveryModePage::selectUSBRecovery()
{
    select(RecoveryModeRemovable);
}

void RVRecoveryModePage::selectRecbinRecovery()
{
    selectUndelete();
}
