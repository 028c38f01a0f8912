/*
 * Fills the device table from a background listing and keeps one row chosen for the scan.
 * enterPage starts a listing or takes over the running one; each disk then comes through
 * diskListed to showDisk, which adds its rows and calls chooseFirstRow, and listingFinished ends
 * the job. mJob tells whether a listing runs and mVisit whether its disks may go into the table,
 * so a listing can outlive a visit. The rows of deviceList and of the table share their indexes
 * and must change together.
 */
#include "ui/RVSelectDevicePage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "ui/RVAppStatus.h"
#include "ui/RVColumnFit.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVDeviceList.h"
#include "ui/RVDeviceListing.h"
#include "ui/RVPushButton.h"
#include "ui/RVRecoveryModePage.h"
#include "ui/RVScanModes.h"
#include "ui/RVScanningPage.h"
#include "ui/RVStandardBox.h"
#include "ui/RVTipDelegate.h"

RVSelectDevicePage::RVSelectDevicePage(QWidget *parent) : RVWizardPage(parent)
{
    setMouseTracking(true);
    heading = new QLabel(QStringLiteral("<B><font color=\"#000000\"><font size=4>") + tr("选择要恢复的文件所在位置:</B>"),
                         this);
    heading->setFixedHeight(20);

    table = new QTableWidget(this);
    table->setMouseTracking(true);
    table->setColumnCount(4);
    table->setHorizontalHeaderLabels({tr("设备"), tr("驱动号"), tr("描述"), tr("大小")});
    const int widths[] = {80, 180, 200, 80};
    for (int c = 0; c < 4; c++)
        table->setColumnWidth(c, widths[c]);
    table->setShowGrid(false);
    table->setAlternatingRowColors(true);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // A row one line high shows a wrapped text's first line only: a long
    // text is cut instead, its whole text the tip; in its middle, as images
    // in one folder differ at the ends of their paths.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    table->setItemDelegate(new RVTipDelegate(table));
    // Spare width goes to the descriptions.
    columnFit = new RVColumnFit(table, 2);
    unreadable = new QLabel(this);
    unreadable->setWordWrap(true);
    unreadable->hide();
    status = new QLabel(this);
    status->hide();

    nextButton = new RVPushButton(this);
    nextButton->setPixmap(QPixmap(imagePrefix + "next.png"));
    preButton = new RVPushButton(this);
    preButton->setPixmap(QPixmap(imagePrefix + "pre.png"));

    QHBoxLayout *headRow = new QHBoxLayout;
    headRow->addSpacing(0);
    headRow->addWidget(heading, 1);
    QHBoxLayout *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(status);
    buttonRow->addStretch(1);
    buttonRow->addWidget(preButton);
    buttonRow->addWidget(nextButton);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addLayout(headRow);
    layout->addWidget(table);
    layout->addWidget(unreadable);
    layout->addLayout(buttonRow);

    // This signal also comes for keyboard moves and for changes the page makes itself; mFilling
    // tells the latter apart in selectChanged.
    connect(table, SIGNAL(currentCellChanged(int, int, int, int)), this, SLOT(selectChanged(int, int, int, int)));
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(preButton, SIGNAL(clicked()), this, SLOT(pre()));

    deviceList = new RVDeviceList(this);
}

RVSelectDevicePage::~RVSelectDevicePage()
{
    // The listings are children of the page, and mListing names just the latest. Each must have
    // ended before the page deletes its children, since destroying a running QThread aborts the
    // program.
    for (RVDeviceListing *listing : findChildren<RVDeviceListing *>()) {
        listing->requestStop();
        listing->wait();
    }
}

int RVSelectDevicePage::enterPage()
{
    // Emptied before the table: removing table rows can move the current cell, and selectChanged
    // must then find no row there, or it would store a choice the user never made over mChosenRow.
    deviceList->clear();
    table->setRowCount(0);
    unreadable->clear();
    unreadable->hide();
    mUserChose = false;
    // Only a failed scan comes back here: from the modes the choice is new.
    if (!wizard() || wizard()->currentPage != wizard()->scanningPage)
        mChosenRow = RowIdentity();
    mVisit = true;
    if (mJob == 0) {
        startListing();
        return 0;
    }
    // The listing of an earlier visit still reads: opening the disks again
    // would only wait beside it.
    showReading();
    // Disks handed over while the page was hidden are in mListed only. After stopListing the list
    // is empty, so the visit shows just the status until listingFinished starts a new listing.
    for (const RVListedDisk &disk : mListed)
        showDisk(disk);
    return 0;
}

void RVSelectDevicePage::leavePage()
{
    mVisit = false;
    status->hide();
}

void RVSelectDevicePage::startListing()
{
    // Numbers come from mLastJob and are not reused when mJob drops to 0, so a signal still under
    // way from an earlier listing fails the job test in the slots.
    mJob = ++mLastJob;
    mStopped = false;
    mListed.clear();
    mReading.clear();
    mListing = new RVDeviceListing(mJob, RecoveryModeRow(appStatus.recType), this);
    connect(mListing, SIGNAL(reading(int, QString)), this, SLOT(diskReading(int, QString)));
    connect(mListing, SIGNAL(listed(int, RVListedDisk)), this, SLOT(diskListed(int, RVListedDisk)));
    connect(mListing, SIGNAL(finishedListing(int, QString)), this, SLOT(listingFinished(int, QString)));
    // The deletion also clears mListing, a QPointer, which is why stopListing tests it before use.
    connect(mListing, SIGNAL(finished()), mListing, SLOT(deleteLater()));
    showReading();
    mListing->start();
}

void RVSelectDevicePage::stopListing()
{
    if (mJob == 0 || mStopped)
        return;
    if (mListing)
        mListing->requestStop();
    // mJob stays set until the thread reports its end; a visit in between therefore waits instead
    // of starting a second listing. The disks so far are dropped because the new listing reads
    // them all again.
    mStopped = true;
    mListed.clear();
}

void RVSelectDevicePage::showReading()
{
    status->setText(mReading.isEmpty() ? tr("正在读取磁盘…") : tr("正在读取磁盘 %1…").arg(mReading));
    status->show();
}

void RVSelectDevicePage::diskReading(int job, const QString &disk)
{
    if (job != mJob)
        return;
    // Kept while the page is hidden too, so that a returning visit can name the disk at once.
    mReading = disk;
    if (mVisit)
        showReading();
}

void RVSelectDevicePage::diskListed(int job, const RVListedDisk &disk)
{
    if (job != mJob || mStopped)
        return;
    mListed.append(disk);
    if (mVisit)
        showDisk(disk);
}

void RVSelectDevicePage::showDisk(RVListedDisk disk)
{
    const RVRecoveryModeRow &mode = RecoveryModeRow(appStatus.recType);
    // The listing made the rows for the mode it was started with. If the user has since picked
    // another mode, they are made again from the disk's parts, without reading it; disk is a copy,
    // so the entry in mListed keeps its old rows.
    if (disk.mode != &mode) {
        disk.rows = RVDeviceList::diskRows(mode, disk.disk, disk.partitions, disk.drives);
        disk.mode = &mode;
    }
    // Inserting rows can move the current cell, which would otherwise pass for the user's choice.
    mFilling = true;
    for (const int place : deviceList->add(disk))
        table->insertRow(place);
    // The new rows are the empty ones.
    for (int i = 0; i < table->rowCount(); i++) {
        // An inserted row has no items yet. With rows A and B and new places 1 and 2, the table
        // holds A, empty, empty, B, and only the middle two are filled.
        if (table->item(i, 0) != nullptr)
            continue;
        const DeviceRow *row = deviceList->row(i);
        const QString texts[] = {row->name, row->device, row->description, row->sizeText};
        for (int c = 0; c < 4; c++) {
            QTableWidgetItem *item = new QTableWidgetItem(texts[c]);
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            if (c == 0)
                item->setIcon(RVDeviceList::rowIcon(*row));
            table->setItem(i, c, item);
        }
    }
    mFilling = false;
    columnFit->fit();
    chooseFirstRow();
}

void RVSelectDevicePage::listingFinished(int job, const QString &failed)
{
    if (job != mJob)
        return;
    const bool stopped = mStopped;
    // The job is closed before anything below runs: startListing needs the state free, and
    // listing() must be false when devicesListed is emitted.
    mJob = 0;
    mStopped = false;
    mListed.clear();
    mReading.clear();
    // A listing that ends unseen leaves nothing behind, so the next visit starts its own.
    if (!mVisit)
        return;
    // A stopped listing dropped disks: this visit reads them afresh.
    if (stopped) {
        startListing();
        return;
    }
    status->hide();
    unreadable->setText(failed);
    unreadable->setVisible(!failed.isEmpty());
    if (deviceList->rowCount() > 0) {
        chooseFirstRow();
        emit devicesListed();
        return;
    }
    const RVRecoveryModeRow &mode = RecoveryModeRow(appStatus.recType);
    // Each yes starts another listing, which ends here again, until a device turns up or the user
    // declines.
    if (mode.removableOnly && RVDeviceList::askToLookAgain()) {
        startListing();
        return;
    }
    // The removable-media mode has asked already; an image that did not
    // open is still named, with its reason.
    if (!mode.removableOnly)
        showWarning(this, QString(), failed.isEmpty() ? tr("没有检测到设备！") : tr("没有检测到设备！<br>") + failed);
    else if (!failed.isEmpty())
        showWarning(this, QString(), failed);
    if (wizard())
        wizard()->showPage(wizard()->modePage, false);
    emit devicesListed();
}

RVSelectDevicePage::RowIdentity RVSelectDevicePage::rowIdentity(const DeviceRow &row)
{
    RowIdentity identity;
    // A row without a disk record or device name keeps kind -1, which chooseFirstRow never looks
    // for.
    const RVDisk *disk = row.kind == DeviceRowDisk ? row.disk.get() : row.partition ? row.partition->mpDisk : nullptr;
    if (disk == nullptr || disk->mpDiskRecord == nullptr || disk->mpDiskRecord->device_name == nullptr)
        return identity;
    if (row.kind == DeviceRowPartition) {
        if (row.partition->mpPart == nullptr)
            return identity;
        // Set for partitions only; a whole disk keeps start 0 and differs by its kind from a
        // partition that starts at 0.
        identity.start = row.partition->mpPart->part_offset;
    }
    identity.kind = row.kind;
    identity.disk = QString::fromLocal8Bit(disk->mpDiskRecord->device_name);
    return identity;
}

void RVSelectDevicePage::chooseFirstRow()
{
    if (mUserChose || deviceList->rowCount() == 0)
        return;
    int chosen = 0;
    // Runs after each disk, so the choice can move while the listing goes on: if the remembered
    // row is on the second disk at index 4, row 0 is chosen after the first disk and row 4 after
    // the second. The kind test keeps an empty mChosenRow from matching a row that has no
    // identity.
    for (int i = 0; mChosenRow.kind >= 0 && i < deviceList->rowCount(); i++)
        if (rowIdentity(*deviceList->row(i)) == mChosenRow) {
            chosen = i;
            break;
        }
    mFilling = true;
    table->selectRow(chosen);
    mFilling = false;
    // The row may have been current already, without a change to tell.
    deviceList->select(chosen);
}

void RVSelectDevicePage::selectChanged(int currentRow, int, int, int)
{
    // Told of every change, the page's own included; only what follows is limited to the user's
    // moves.
    deviceList->select(currentRow);
    if (mFilling || currentRow < 0 || currentRow >= deviceList->rowCount())
        return;
    mUserChose = true;
    mChosenRow = rowIdentity(*deviceList->row(currentRow));
}

void RVSelectDevicePage::next()
{
    const boost::shared_ptr<RVPartition> partition = appStatus.selectedPartition;
    // A whole disk has no partition to test and passes.
    if (partition && RecoveryModeRow(appStatus.recType).needsKnownFileSystem && !FileSystemIsRead(*partition)) {
        showWarning(this, tr("警告"), tr("暂不支持此种分区模式，请尝试使用深度恢复！"));
        return;
    }
    if (!appStatus.selectedDisk && !appStatus.selectedPartition)
        return;
    if (!wizard())
        return;
    // The page may still be current after this call; the listing is then left running, as the user
    // can go on choosing.
    wizard()->showPage(wizard()->scanningPage, true);
    // The scan has what it needs: the disks still to be listed are not read
    // beside it.
    if (wizard()->currentPage != this)
        stopListing();
}

void RVSelectDevicePage::pre()
{
    if (wizard())
        wizard()->showPage(wizard()->modePage, true);
}
