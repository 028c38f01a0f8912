/*
 * Lets the user pick where recovered files go and refuses a target that could overwrite the
 * scanned data or run out of room. enterPage proposes the first drive that passes both tests,
 * updatePathInfo keeps the panel in step with the typed path, and next runs the tests on the final
 * path before it stores the result folder in appStatus and opens the copy page. Drive roots, free
 * space and the overlap test come through replaceable functions, which are filled with the
 * machine's own on first use.
 */
#include "ui/RVPathPage.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVDeviceList.h"
#include "ui/RVDialog.h"
#include "ui/RVPushButton.h"
#include "ui/RVScanModes.h"
#include "ui/RVStandardBox.h"

static std::vector<QString> machineDriveRoots()
{
    std::vector<QString> roots;
    for (const RVDrive &drive : RVDeviceList::mountedDrives())
        if (drive.letter != QStringLiteral("Z"))
            roots.push_back(drive.root);
    return roots;
}

// The target rule of the scan's mode: the whole-disk scans keep the target
// off the scanned disk, the partition modes off the scanned partition only,
// so that one partition of a disk can be recovered into another. The
// recycle-bin scan reads the fixed partitions it finds, not the selection:
// the copy-out keeps each file's copy off the partition it is read from.
static bool machineOnScannedDevice(const QString &path)
{
    const std::string folder = path.toLocal8Bit().toStdString();
    if (appStatus.recType == RecoveryModeRecycleBin)
        return false;
    const boost::shared_ptr<RVPartition> &partition = appStatus.selectedPartition;
    if (!appStatus.wholeDiskScan() && partition && partition->mpPart != nullptr && partition->mpDisk != nullptr)
        return IsOnScannedPart(folder, partition->mpDisk->mpDiskRecord, partition->mpPart->part_offset,
                               partition->mpPart->part_size);
    // Reached by whole-disk scans and by a partition whose mpPart or mpDisk is null. Such a
    // partition has no range to compare, so the whole disk is tested instead, which refuses more
    // rather than less.
    const disk_record *disk = nullptr;
    if (partition && partition->mpDisk != nullptr)
        disk = partition->mpDisk->mpDiskRecord;
    else if (appStatus.selectedDisk)
        disk = appStatus.selectedDisk->mpDiskRecord;
    return disk != nullptr && IsOnScannedDevice(folder, disk);
}

static RVTargetVolumes &targetVolumes()
{
    static RVTargetVolumes volumes;
    return volumes;
}

// Replaces all three queries at once: a member left empty returns to the machine's query, even if
// an earlier call had set another.
void setTargetVolumes(const RVTargetVolumes &volumes)
{
    RVTargetVolumes &v = targetVolumes();
    v.driveRoots = volumes.driveRoots ? volumes.driveRoots : machineDriveRoots;
    v.availableSpace = volumes.availableSpace ? volumes.availableSpace : RVDeviceList::availableSpace;
    v.onScannedDevice = volumes.onScannedDevice ? volumes.onScannedDevice : machineOnScannedDevice;
}

static const RVTargetVolumes &volumes()
{
    // setTargetVolumes fills every member, so an empty driveRoots alone tells that nothing has
    // been installed yet.
    if (!targetVolumes().driveRoots)
        setTargetVolumes(RVTargetVolumes());
    return targetVolumes();
}

QString resultFolderFor(const QString &path)
{
    // Avoids a doubled separator: "/media/usb" and "/media/usb/" give the same result folder.
    QString folder = path;
    if (!folder.endsWith('/'))
        folder += '/';
    return folder + QObject::tr("数据恢复结果");
}

// Strictly more than 1.02 times the ticked size.
static bool roomFor(quint64 available, uint64_t total)
{
    // 1000 ticked bytes need at least 1021 free. A failed space query counts as 0 and never
    // passes, even when nothing is ticked.
    return static_cast<double>(available) > 1.02 * static_cast<double>(total);
}

RVPathPage::RVPathPage(QWidget *parent) : RVWizardPage(parent)
{
    titleLabel = new QLabel(QStringLiteral("<B><font color=\"#000000\" size=4>") + tr("选择恢复路径</B>"), this);
    hintLabel = new QLabel(tr("请选择一个路径存放恢复出的文件"), this);
    pathEdit = new QLineEdit(this);
    browseButton = new RVPushButton(this);
    browseButton->setPixmap(QPixmap(imagePrefix + "path.png"));
    infoLabel = new QLabel(this);
    infoLabel->setAutoFillBackground(true);
    QPalette pal = infoLabel->palette();
    pal.setBrush(QPalette::All, QPalette::Window, QColor(226, 239, 238));
    infoLabel->setPalette(pal);
    infoLabel->setMinimumHeight(120);
    infoLabel->setMargin(10);
    infoLabel->setWordWrap(true);
    preButton = new RVPushButton(this);
    preButton->setPixmap(QPixmap(imagePrefix + "pre.png"));
    nextButton = new RVPushButton(this);
    nextButton->setPixmap(QPixmap(imagePrefix + "next.png"));

    QHBoxLayout *title = new QHBoxLayout;
    title->addSpacing(10);
    title->addWidget(titleLabel);
    title->addStretch();
    QHBoxLayout *hint = new QHBoxLayout;
    hint->addSpacing(30);
    hint->addWidget(hintLabel);
    hint->addStretch();
    QHBoxLayout *path = new QHBoxLayout;
    path->addSpacing(30);
    path->addWidget(pathEdit, 1);
    path->addWidget(browseButton);
    path->addSpacing(30);
    QVBoxLayout *block = new QVBoxLayout;
    block->addLayout(hint);
    block->addLayout(path);
    QHBoxLayout *info = new QHBoxLayout;
    info->addSpacing(30);
    info->addWidget(infoLabel);
    info->addSpacing(30);
    QHBoxLayout *buttons = buttonRow(preButton, nextButton);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addLayout(title);
    layout->addStretch(1);
    layout->addLayout(block);
    layout->addStretch(1);
    layout->addLayout(info);
    layout->addStretch(1);
    layout->addLayout(buttons);

    // These connections find their slots by name at run time, so the three methods must stay among
    // the header's slots.
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(preButton, SIGNAL(clicked()), this, SLOT(pre()));
    connect(browseButton, SIGNAL(clicked()), this, SLOT(selectPath()));
    // A typed folder is named in the panel as it is typed.
    connect(pathEdit, &QLineEdit::textChanged, this, &RVPathPage::updatePathInfo);
}

int RVPathPage::enterPage()
{
    const uint64_t total = appStatus.totalSize();
    // The first root that passes wins and replaces what the edit held; if none does, the old text
    // stays.
    for (const QString &root : volumes().driveRoots()) {
        if (isOutsideScannedPartition(root) && roomFor(volumes().availableSpace(root), total)) {
            pathEdit->setText(root);
            break;
        }
    }
    // Needed even after setText, which signals only a changed text: the ticked count and size may
    // be new while the path is the same.
    updatePathInfo();
    return 0;
}

bool RVPathPage::isOutsideScannedPartition(const QString &root)
{
    return !volumes().onScannedDevice(root);
}

// The copy needs a folder at path (a link to one counts): a file there, or
// nothing, is told as a missing folder.
static bool isFolder(const QString &path)
{
    return QFileInfo(path).isDir();
}

// path for the panel's rich text: escaped, with a break after each
// separator so that a long path wraps.
static QString panelPath(const QString &path)
{
    // For display only: the zero-width spaces would make it a different path on disk. Escaping
    // comes first so that typed markup is shown as text.
    return path.toHtmlEscaped().replace('/', QStringLiteral("/\u200B"));
}

// Tells only whether the folder exists; overlap and free space are left to next, so a path named
// here can still be refused there.
void RVPathPage::updatePathInfo()
{
    // The panel names the folder the copy will write to, as typed.
    const QString path = pathEdit->text().trimmed();
    QString text;
    if (path.isEmpty())
        text = QStringLiteral("<font color=\"#000000\">请选择目录存放恢复出来的文件\n\n");
    else if (isFolder(path))
        text = QStringLiteral("<B><font color=\"#000000\">恢复的文件将存放到：<font color=\"#ff8c05\">") +
               panelPath(resultFolderFor(path)) +
               QStringLiteral("<br><font color=\"#000000\">如果该分区存在未恢复的文件，请选择其他分区存放恢复的文件!</B>");
    else
        text = QStringLiteral("<B><font color=\"#000000\">存放路径不存在：<font color=\"#ff8c05\">") + panelPath(path) +
               QStringLiteral("<br><font color=\"#000000\">请选择目录存放恢复出来的文件</B>");
    text += QStringLiteral("<br><br>选择恢复文件：<font color=\"#ff0000\">") + appStatus.fileNumStr() +
            QStringLiteral("<font color=\"#000000\">个");
    text += QStringLiteral("<br><br>文件总大小为：<><font color=\"#ff0000\">") + appStatus.totalSizeStr();
    infoLabel->setText(text);
}

void RVPathPage::selectPath()
{
    QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("选择存放路径"), QString(),
                                                    QFileDialog::ShowDirsOnly);
    // An empty answer has to stay empty, because a separator added to it would name the root
    // folder.
    if (!dir.isEmpty() && !dir.endsWith('/'))
        dir += '/';
    pathEdit->setText(dir);
    updatePathInfo();
}

void RVPathPage::next()
{
    // Tested before the path, since no target is of use without ticked files.
    if (appStatus.fileNum() == 0) {
        showWarning(this, QString(), tr("没有文件被选中，请先选择要恢复的文件！"));
        if (wizard())
            wizard()->showPage(wizard()->resultPage, false);
        return;
    }
    const QString path = pathEdit->text().trimmed();
    // A relative path would be resolved against the working directory, so it is refused before the
    // file system is asked.
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        showWarning(this, tr("警告"), tr("不合法的存放路径！"));
        return;
    }
    if (!isFolder(path)) {
        showWarning(this, tr("警告"), tr("存放路径不存在，请重新选择存放路径！"));
        return;
    }
    // This test and the space test get the chosen folder and not the result folder, which need not
    // exist yet.
    if (!isOutsideScannedPartition(path)) {
        showWarning(this, QString(),
                    tr("选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!"));
        return;
    }
    if (!roomFor(volumes().availableSpace(path), appStatus.totalSize())) {
        showWarning(this, QString(), tr("所选择的分区剩余空间不足，请重新选择存放路径，或是减少此次恢复的文件数量！"));
        return;
    }
    // Stored only after every check has passed, and before the page change, so that the copy page
    // finds its target ready.
    appStatus.recoverPath = resultFolderFor(path);
    if (wizard())
        wizard()->showPage(wizard()->copyPage, true);
}

void RVPathPage::pre()
{
    if (wizard())
        wizard()->showPage(wizard()->resultPage, false);
}
