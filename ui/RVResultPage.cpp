/*
 * Turns the scan's result trees into one item model shown twice: folders in the tree view, the
 * contents of the current folder in the table. enterPage builds it, itemFiles leads from a name
 * item to its descriptor, and itemChanged writes ticks into the descriptors. Search hits hang
 * below a second top row, with resultOrigins leading back to the items they stand for. Selecting a
 * file starts the preview thread, whose end runs showPreview. Items and descriptors are linked by
 * plain pointers, so releaseModel has to run before the trees are replaced.
 */
#include "ui/RVResultPage.h"

#include <QApplication>
#include <QComboBox>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>

#include <climits>
#include <functional>
#include <utility>

#include "base/RVError.h"
#include "librv_src/librv/core/RVNameCodec.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVDialog.h"
#include "ui/RVPreviewThread.h"
#include "ui/RVPreviewWindow.h"
#include "ui/RVPushButton.h"
#include "ui/RVQuitDialog.h"
#include "ui/RVRecoveryModePage.h"
#include "ui/RVResultViews.h"
#include "ui/RVScanModes.h"
#include "ui/RVScanningPage.h"
#include "ui/RVSearchFilter.h"
#include "ui/RVStandardBox.h"

// Above this many entries the build and the search show their progress.
static const int kQuietEntries = 10000;

static QFileIconProvider &iconProvider()
{
    static QFileIconProvider provider;
    return provider;
}

// The question goes by extension alone, with a made-up name such as "file.txt". It reports success
// in every case, so iconFor caches whatever comes back.
static QIcon desktopIconFor(const QString &ext, bool *ok)
{
    *ok = true;
    return iconProvider().icon(QFileInfo(QStringLiteral("file.") + ext));
}

static RVIconLookup &iconLookup()
{
    static RVIconLookup lookup = desktopIconFor;
    return lookup;
}

// An empty lookup restores the desktop's. Icons that iconFor has already cached stay, so a new
// lookup serves only extensions without a cached icon.
void setIconLookup(RVIconLookup lookup)
{
    iconLookup() = lookup ? lookup : RVIconLookup(desktopIconFor);
}

QIcon RVRecoveryPage::folderIcon()
{
    static const QIcon icon = iconProvider().icon(QFileIconProvider::Folder);
    return icon;
}

QIcon RVRecoveryPage::trashIcon()
{
    static const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_TrashIcon);
    return icon;
}

QIcon RVRecoveryPage::iconFor(const RVFileDescriptor &file)
{
    static QMap<QString, QIcon> iconCache;
    if (file.IsDirectory) {
        // The name alone is not enough: a folder so named with another ParentID gets the ordinary
        // folder icon.
        if (QString::fromLocal8Bit(file.Name.c_str()) == QStringLiteral("回收站") && file.ParentID == 0)
            return trashIcon();
        return folderIcon();
    }
    // Lower case lets "JPG" and "jpg" share one cache entry. A failed lookup is not cached, so the
    // next file with that extension asks again.
    const QString ext = QString::fromLocal8Bit(file.GetExtension().c_str()).toLower();
    if (ext.isEmpty())
        return iconProvider().icon(QFileIconProvider::File);
    const auto cached = iconCache.constFind(ext);
    if (cached != iconCache.constEnd())
        return cached.value();
    bool ok = false;
    const QIcon icon = iconLookup()(ext, &ok);
    if (!ok)
        return QIcon();
    iconCache.insert(ext, icon);
    return icon;
}

static QString entriesTip(uint64_t count)
{
    return QObject::tr("包含%1个子文件和目录").arg(count);
}

// Ink of damaged files and folders: the rows the copy cannot write whole.
static const QColor kDamagedInk(150, 150, 150);
// Ink of files that may have been written over: the copy writes them.
static const QColor kMaybeOverwrittenInk(190, 100, 0);
// Ink of files whose blocks end before their size, of carved files that hold
// only their start, and of files that lie in part where the disk's image
// holds nothing: the copy writes the part that is there.
static const QColor kIncompleteInk(170, 0, 120);

// Whether the copy of a file writes less than its size: its blocks, all the
// copy reads, end before it.
static bool cutShort(const RVFileDescriptor &file)
{
    // Size > 0 has to be tested before the cast, which would turn a negative size into a huge one.
    // With a Size of 10000 and a GetSize of 4096 the file is cut short; with 10000 for both it is
    // not.
    return !file.IsDirectory && !file.IsWithheld() && file.Size > 0 &&
           file.GetSize() < static_cast<uint64_t>(file.Size);
}

// Why the copy cannot write a node whole, from its damage marks.
static QString damageTip(int32_t corrupted)
{
    // A row may join several bits and still gives its text once, whichever of them is set.
    static const struct {
        int32_t bits;
        const char *text;
    } kReasons[] = {
        {RV_DAMAGE_COMPRESSED, "NTFS压缩文件，本程序不解压"},
        {RV_DAMAGE_ENCRYPTED, "NTFS加密文件"},
        {RV_DAMAGE_ELSEWHERE, "数据记录在另一个MFT记录中"},
        {RV_DAMAGE_CLUSTERS_TAKEN | RV_DAMAGE_OVERWRITTEN, "数据所在的簇已被其他文件占用"},
        {RV_DAMAGE_CUT_SHORT, "找到的数据少于文件大小"},
        {RV_DAMAGE_OUTSIDE, "数据位置超出分区范围"},
    };
    QStringList reasons;
    int32_t known = 0;
    for (const auto &reason : kReasons) {
        known |= reason.bits;
        if (corrupted & reason.bits)
            reasons << QObject::tr(reason.text);
    }
    // known holds the bits of the whole table by now, so a mark without a row of its own still
    // gives a general reason instead of an empty list.
    if (corrupted & ~known)
        reasons << QObject::tr("数据已损坏");
    return QObject::tr("已损坏，无法完整恢复：%1").arg(reasons.join(QObject::tr("；")));
}

// A found name as the views show it: each hidden character (one that would
// draw nothing, turn the text around or cut the line) as "_", the name the
// copy writes. The hidden characters, as "U+202E" texts, go to *hidden.
static QString shownName(const std::string &name, QStringList *hidden)
{
    std::vector<uint32_t> found;
    const QString shown = QString::fromLocal8Bit(ReplaceHiddenNameChars(name, &found).c_str());
    // At least four hex digits, padded with zeros: 0x202E becomes "U+202E" and 0xAD becomes
    // "U+00AD".
    for (const uint32_t c : found)
        hidden->append(QStringLiteral("U+%1").arg(c, 4, 16, QLatin1Char('0')).toUpper());
    return shown;
}

// The tip of a node's name: its damage and the hidden characters of its name.
static QString nameTip(const RVFileDescriptor &file, const QStringList &hidden)
{
    QStringList lines;
    // The bits in RV_DAMAGE_COPIED_ANYWAY are masked out so that damageTip neither lists them nor
    // adds its general reason for them. A withheld file gets no line about incomplete content
    // below, just this one and the one on hidden characters.
    if (file.IsWithheld())
        lines << damageTip(file.Corrupted & ~RV_DAMAGE_COPIED_ANYWAY);
    else if (file.Corrupted & RV_DAMAGE_MAYBE_OVERWRITTEN)
        lines << QObject::tr("可能已被覆盖：另一个已删除的文件可能写入过它所在的簇，恢复出的内容可能不是原文件");
    for (const RVStartOnlyMark &mark : RV_START_ONLY_MARKS)
        if (!file.IsWithheld() && (file.Corrupted & mark.mark))
            lines << QObject::tr("不完整：只找到%1字节，%2").arg(file.GetSize()).arg(QObject::tr(mark.lacks));
    if (cutShort(file))
        lines << QObject::tr("不完整：只找到%1字节，共%2字节").arg(file.GetSize()).arg(file.Size);
    std::string missingFiles;
    // Folders and withheld files count as 0 here without being asked. The names that the call
    // fills in decide between the two wordings below.
    const uint64_t notInImage = file.IsDirectory || file.IsWithheld() ? 0 : file.GetBytesNotInImage(&missingFiles);
    if (notInImage != 0)
        lines << (missingFiles.empty()
                      ? QObject::tr("不完整：%1字节位于映像缺少的部分，无法读取").arg(notInImage)
                      : QObject::tr("不完整：%1字节位于映像缺少的分段文件中（缺少%2），无法读取")
                            .arg(notInImage)
                            .arg(QString::fromLocal8Bit(missingFiles.c_str())));
    if (!hidden.isEmpty())
        lines << QObject::tr("文件名含有不可见的字符（%1），显示为“_”，恢复出的文件名同样以“_”代替")
                     .arg(hidden.join(QLatin1Char(' ')));
    return lines.join(QLatin1Char('\n'));
}

// Gives an item one ink, the gravest case first: withheld, then incomplete, then possibly
// overwritten. A file that is both cut short and possibly overwritten takes kIncompleteInk, while
// its tip tells both. An item with none of these keeps the view's own colour.
static void markDamaged(QStandardItem *item, const RVFileDescriptor &file)
{
    if (file.IsWithheld())
        item->setForeground(kDamagedInk);
    else if (cutShort(file) || (file.Corrupted & (RV_DAMAGE_REST_UNREADABLE | RV_DAMAGE_END_MISSING)) ||
             (!file.IsDirectory && file.GetBytesNotInImage() != 0))
        item->setForeground(kIncompleteInk);
    else if (file.Corrupted & RV_DAMAGE_MAYBE_OVERWRITTEN)
        item->setForeground(kMaybeOverwrittenInk);
}

// A folder's tip: its count of entries, then what its name's tip says.
static void setFolderTip(QStandardItem *item, const RVFileDescriptor &folder, uint64_t count)
{
    // nameItem set a tip before the folder's contents were counted. The notes are therefore made
    // again here, and the whole tip is replaced; the shown name is not needed, just the list of
    // hidden characters.
    QStringList hidden;
    shownName(folder.Name, &hidden);
    const QString notes = nameTip(folder, hidden);
    item->setToolTip(notes.isEmpty() ? entriesTip(count) : entriesTip(count) + QLatin1Char('\n') + notes);
}

// The model of both views. A name's tip is made when a view asks for it, not
// kept in every row, which large scans could not afford.
namespace {
class RVResultModel : public QStandardItemModel
{
public:
    typedef std::function<QString(QStandardItem *)> NameTip;
    RVResultModel(QObject *parent, NameTip nameTip) : QStandardItemModel(parent), nameTip(std::move(nameTip)) {}

    // The callback may read the item's own toolTip(), which comes from the item and does not pass
    // through here again. Other columns and an empty answer fall back to the stored tip.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::ToolTipRole && index.column() == 0)
            if (QStandardItem *item = itemFromIndex(index)) {
                const QString tip = nameTip(item);
                if (!tip.isEmpty())
                    return tip;
            }
        return QStandardItemModel::data(index, role);
    }

private:
    NameTip nameTip;
};
} // namespace

// A stopped scan shows what it found until then, and says so; so does a scan
// that could not read all it scanned. A whole scan that found nothing says
// so, and what to try next where the mode offers more.
static QString titleText(bool stopped, bool failed, bool nothingFound = false, bool offersDeepRecovery = false)
{
    // The first state that holds wins: a scan both stopped and failed reads as stopped, and
    // "nothing found" appears only after a scan that was neither.
    const QString state = stopped  ? RVRecoveryPage::tr("扫描结果（扫描已中断，结果不完整）\t\t\t")
                          : failed ? RVRecoveryPage::tr("扫描结果（磁盘未能完整读取，结果不完整）\t\t\t")
                          : !nothingFound      ? RVRecoveryPage::tr("扫描结果\t\t\t")
                          : offersDeepRecovery ? RVRecoveryPage::tr("扫描结果（没有找到文件，请尝试使用深度恢复）\t\t\t")
                                               : RVRecoveryPage::tr("扫描结果（没有找到文件）\t\t\t");
    return QStringLiteral("<B><font color=\"#000000\" size=3>") + state +
           QStringLiteral("<font color=\"#101010\" size=2>") +
           RVRecoveryPage::tr("小提示：经过回收站删除的文件，可能被系统重命名！</B>");
}

RVRecoveryPage::RVRecoveryPage(QWidget *parent)
    : RVWizardPage(parent), buildProgress(nullptr), rootItem(nullptr), resultsItem(nullptr)
{
    titleLabel = new QLabel(titleText(false, false), this);
    timeLabel = new QLabel(tr("最后修改"), this);
    sizeLabel = new QLabel(tr("大小"), this);
    nameLabel = new QLabel(tr("文件名"), this);
    searchButton = new RVPushButton(this);
    searchButton->setPixmap(QPixmap(imagePrefix + "search.png"));
    timeFilter = new QComboBox(this);
    timeFilter->addItems(timeFilterEntries());
    sizeFilter = new QComboBox(this);
    sizeFilter->addItems(sizeFilterEntries());
    nameFilter = new QLineEdit(this);

    QSplitter *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setMouseTracking(true);
    treeView = new RVTreeView(splitter);
    tableView = new RVTableView(splitter);
    splitter->addWidget(treeView);
    splitter->addWidget(tableView);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    treeView->setExpandsOnDoubleClick(true);
    tableView->verticalHeader()->setFixedWidth(0);
    tableView->setShowGrid(false);

    preButton = new RVPushButton(this);
    preButton->setPixmap(QPixmap(imagePrefix + "pre.png"));
    nextButton = new RVPushButton(this);
    nextButton->setPixmap(QPixmap(imagePrefix + "next.png"));

    QHBoxLayout *filters = new QHBoxLayout;
    filters->addWidget(timeLabel);
    filters->addWidget(timeFilter);
    filters->addWidget(sizeLabel);
    filters->addWidget(sizeFilter);
    filters->addWidget(nameLabel);
    filters->addWidget(nameFilter);
    filters->addWidget(searchButton);
    filters->addStretch();
    QHBoxLayout *buttons = buttonRow(preButton, nextButton);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addWidget(titleLabel);
    layout->addLayout(filters);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);

    // Left out of the layout on purpose: the panel floats above the table, at the place
    // fileSelectionChanged gives it.
    previewWindow = new RVPreviewWindow(this);
    previewWindow->hide();
    previewThread = new RVPreviewThread(this);
    previewThread->window = previewWindow;

    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QColor(255, 253, 255));
    setPalette(pal);

    // The tip of a name: the whole name, which the table may cut, the
    // folders it lies in (a search row's those of the file it stands for),
    // then the item's own tip.
    model = new RVResultModel(this, [this](QStandardItem *item) {
        QStandardItem *placed = resultOrigins.value(item, item);
        // Items without a descriptor, such as the root row, answer with an empty text, and the
        // model then uses their stored tip.
        if (!itemFiles.contains(placed))
            return QString();
        QStringList folders;
        for (QStandardItem *up = placed->parent(); up != nullptr && up != rootItem; up = up->parent())
            folders.prepend(up->text());
        QStringList lines(placed->text());
        if (!folders.isEmpty())
            lines << tr("位置：") + folders.join(QLatin1Char('/'));
        if (!item->toolTip().isEmpty())
            lines << item->toolTip();
        return lines.join(QLatin1Char('\n'));
    });
    // The views share the items but keep their own root index, hidden rows and selection, which
    // lets the tree hide files that the table lists.
    treeView->setModel(model);
    tableView->setModel(model);
    connect(treeView, SIGNAL(folderChange(QItemSelection, QItemSelection)), this,
            SLOT(folderSelectionChanged(QItemSelection, QItemSelection)));
    connect(tableView, SIGNAL(tvSpread(int)), this, SLOT(tableViewSpreadAt(int)));
    connect(tableView, SIGNAL(tvSelectionChange(QItemSelection, QItemSelection)), this,
            SLOT(fileSelectionChanged(QItemSelection, QItemSelection)));
    connect(model, SIGNAL(itemChanged(QStandardItem *)), this, SLOT(itemChanged(QStandardItem *)));
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(preButton, SIGNAL(clicked()), this, SLOT(pre()));
    connect(searchButton, SIGNAL(clicked()), this, SLOT(search()));
    // The signal is raised in the worker while the page lives in the GUI thread, so Qt queues the
    // call and showPreview may touch widgets.
    connect(previewThread, SIGNAL(finished()), this, SLOT(showPreview()));
}

RVRecoveryPage::~RVRecoveryPage()
{
    // The model's items go before the trees their descriptors live in.
    previewThread->wait();
    releaseModel();
}

void RVRecoveryPage::releaseModel()
{
    // A waiting preview request names a descriptor of the trees let go here.
    pendingPreview = nullptr;
    // clear() deletes the items. The two row pointers and the three containers name those items,
    // so they are emptied together with it; search and clearSearchResults test resultsItem for
    // null.
    model->clear();
    rootItem = nullptr;
    resultsItem = nullptr;
    itemFiles.clear();
    resultOrigins.clear();
    fileItems.clear();
}

QStandardItem *RVRecoveryPage::nameItem(RVFileDescriptor &file)
{
    QStringList hidden;
    QStandardItem *item = new QStandardItem(iconFor(file), shownName(file.Name, &hidden));
    // Without ItemIsEditable a double click cannot rename a found file.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    // Setting a state, even Unchecked, is what makes the views draw a check box.
    item->setCheckState(Qt::Unchecked);
    const QString tip = nameTip(file, hidden);
    if (!tip.isEmpty())
        item->setToolTip(tip);
    markDamaged(item, file);
    return item;
}

QList<QStandardItem *> RVRecoveryPage::fileRow(RVFileDescriptor &file)
{
    QStandardItem *sizeItem = new QStandardItem(QString::fromLocal8Bit(file.GetSizeText().c_str()));
    sizeItem->setFlags(Qt::ItemIsSelectable);
    QStandardItem *timeItem = new QStandardItem(QString::fromLocal8Bit(file.GetTimeText().c_str()));
    timeItem->setFlags(Qt::ItemIsSelectable);
    QStandardItem *name = nameItem(file);
    // The model makes tips for column 0 alone, so the size and time cells store a copy of the
    // file's notes. For a file with nothing to note they stay without tip and ink.
    if (!name->toolTip().isEmpty())
        for (QStandardItem *item : {sizeItem, timeItem}) {
            item->setToolTip(name->toolTip());
            markDamaged(item, file);
        }
    // The order must match the header labels set in enterPage: name, size, time.
    return {name, sizeItem, timeItem};
}

void RVRecoveryPage::stepBuildProgress()
{
    buildDone++;
    // setValue on a modal progress dialog also handles pending events, which is too slow to do per
    // entry. With 100000 entries the bar moves 390 times.
    if (buildProgressShown && buildDone % 256 == 0)
        buildProgress->setValue(static_cast<int>(std::min<uint64_t>(buildDone, INT_MAX)));
}

// A window-modal box that is only hidden can keep the keyboard: on X the
// wizard's window, blocked while the box showed, passes the focus it gets
// back on to the box. The box goes with its window, and the wizard's window
// takes the keyboard again.
void RVRecoveryPage::dropProgress(QProgressDialog *&progress)
{
    // Has to be read before the delete. A box that never showed took no focus, so the window is
    // not activated after a quiet build.
    const bool shown = progress->isVisible();
    delete progress;
    progress = nullptr;
    if (shown)
        window()->activateWindow();
}

int RVRecoveryPage::enterPage()
{
    titleLabel->setText(titleText(appStatus.scanStopped(), appStatus.scanFailed(), !appStatus.resultsFound(),
                                  RecoveryModeRow(appStatus.recType).offersDeepRecovery));
    // Order matters: the waiting preview request and the items point into the old trees, which the
    // assignment to trees below may free.
    dropPreview();
    releaseModel();
    // clear() took the columns and headers away as well, so both are set up again on each visit.
    model->setColumnCount(3);
    model->setHorizontalHeaderLabels({tr("文件名"), tr("文件大小"), tr("最后修改时间")});
    trees = appStatus.results;

    rootItem = new QStandardItem(QIcon(imagePrefix + "harddisk.png"), tr("扫描到的文件"));
    rootItem->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    rootItem->setCheckState(Qt::Unchecked);

    uint64_t total = 0;
    for (const boost::shared_ptr<RVDirTree> &tree : trees)
        if (tree)
            total += tree->mFilMap.size();
    delete buildProgress;
    buildProgress = new QProgressDialog(tr("最后一个步骤：创建目录！"), QString(), 0,
                                        static_cast<int>(std::min<uint64_t>(total, INT_MAX)), this);
    buildProgress->setWindowModality(Qt::WindowModal);
    // Keeps the dialog from appearing by its own timer; it shows only through the show() below,
    // from 10001 entries on.
    buildProgress->setMinimumDuration(INT_MAX);
    buildProgress->setValue(0);
    buildDone = 0;
    buildProgressShown = total > static_cast<uint64_t>(kQuietEntries);
    if (buildProgressShown)
        buildProgress->show();
    else
        buildProgress->hide();

    // The item must be in the model before its index is used: index() of an item outside it is
    // invalid.
    model->appendRow(rootItem);
    treeView->setRowHidden(0, QModelIndex(), false);
    tableView->setRootIndex(rootItem->index());
    // The second top row collects search hits. It is hidden in the tree and serves as the table's
    // root after a search.
    resultsItem = new QStandardItem;
    model->appendRow(resultsItem);
    treeView->setRowHidden(1, QModelIndex(), true);

    for (const boost::shared_ptr<RVDirTree> &tree : trees) {
        if (!tree || !tree->mRoot || tree->mFilMap.size() <= 1)
            continue;
        RVFileDescriptor *root = tree->mRoot.get();
        QStandardItem *item = nameItem(*root);
        itemFiles[item] = root;
        // Appended before its contents are built, because IterativelyParseDirTree hides file rows
        // through parent->index(), which needs the parent in the model.
        rootItem->appendRow(item);
        uint64_t count = 0;
        IterativelyParseDirTree(item, root, *tree, count);
        // The new items start unticked, so marks left in the descriptors by an earlier visit are
        // cleared to match them.
        tree->SetAllSelected(false);
        setFolderTip(item, *root, count);
    }
    // Skipped trees were counted in total but never stepped, so the bar is taken to its end by
    // hand.
    buildProgress->setValue(buildProgress->maximum());
    dropProgress(buildProgress);

    treeView->setColumnWidth(0, 200);
    treeView->expand(rootItem->index());
    treeView->hideColumn(1);
    treeView->hideColumn(2);
    treeView->setHeaderHidden(true);
    treeView->setSelectionBehavior(QAbstractItemView::SelectRows);

    // Set ahead of setSortingEnabled, which sorts at once by the column and order the header
    // indicates.
    tableView->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
    tableView->setSortingEnabled(true);
    tableView->sortByColumn(0, Qt::DescendingOrder);
    tableView->showColumn(1);
    tableView->showColumn(2);
    tableView->resizeRowsToContents();
    tableView->fitColumns();
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView->horizontalHeader()->setSortIndicatorShown(false);
    // With the header not clickable, the user cannot change the sort order from it.
    tableView->horizontalHeader()->setSectionsClickable(false);
    return 0;
}

// Calls itself for each subfolder, despite its name, and adds to count what lies below the folder
// at every depth. A folder with 2 files and a subfolder of 3 files yields 3 + 1 + 2 = 6, while the
// subfolder's tip says 3.
void RVRecoveryPage::IterativelyParseDirTree(QStandardItem *parent, RVFileDescriptor *file, RVDirTree &tree,
                                             uint64_t &count)
{
    if (file == nullptr) {
        WriteDebugLog("IterativelyParseDirTree中rootFile为空，逻辑错误!", 4);
        return;
    }
    const std::list<RVFileDescriptor *> children = file->GetChildren();
    for (RVFileDescriptor *child : children) {
        if (child == nullptr || !child->IsDirectory)
            continue;
        QStandardItem *item = nameItem(*child);
        itemFiles[item] = child;
        parent->appendRow(item);
        uint64_t sub = 0;
        IterativelyParseDirTree(item, child, tree, sub);
        count += sub;
        setFolderTip(item, *child, sub);
        stepBuildProgress();
        count++;
    }
    // A second pass puts the files after the folders. fileItems takes them in this order, and
    // search walks that list instead of the tree.
    for (RVFileDescriptor *child : children) {
        if (child == nullptr || child->IsDirectory)
            continue;
        const QList<QStandardItem *> row = fileRow(*child);
        itemFiles[row[0]] = child;
        fileItems.append(row[0]);
        parent->appendRow(row);
        stepBuildProgress();
        // The row just appended is the last one, hence rowCount() - 1. It is hidden in the tree
        // view alone; the table still lists it.
        treeView->setRowHidden(parent->rowCount() - 1, parent->index(), true);
        count++;
    }
}

void RVRecoveryPage::setCheckStateRecursive(QStandardItem *item, Qt::CheckState state)
{
    for (int row = 0; row < item->rowCount(); row++) {
        QStandardItem *child = item->child(row, 0);
        if (child == nullptr)
            continue;
        // A changed state raises itemChanged, and that slot writes the child's Selected mark. It
        // goes no further there, as the child is not the item under the pointer, so this walk is
        // the one that goes down.
        child->setCheckState(state);
        setCheckStateRecursive(child, state);
    }
}

// Runs after each change of an item in the model, whether by the user or by code. It first leads a
// search row back to its source, then stores the tick in the descriptor, and only for the item
// under the mouse carries the tick down to its contents and up to its folders.
void RVRecoveryPage::itemChanged(QStandardItem *item)
{
    if (item == nullptr)
        return;
    if (resultsItem != nullptr && item->parent() == resultsItem) {
        // The lookup goes by the name cell. A search row's size and time cells are not in the map,
        // so a change to them ends here.
        QStandardItem *source = resultOrigins.value(item, nullptr);
        if (source == nullptr)
            return;
        if (source->checkState() != item->checkState())
            source->setCheckState(item->checkState());
        item = source;
    }
    // The root row has no descriptor, so its tick is kept in the item alone.
    const auto file = itemFiles.constFind(item);
    if (file != itemFiles.constEnd())
        file.value()->Selected = item->checkState() == Qt::Checked;

    QAbstractItemView *view = nullptr;
    QPoint pos;
    if (tableView->testAttribute(Qt::WA_UnderMouse)) {
        view = tableView;
        pos = QPoint(tableView->lastMousePos.x, tableView->lastMousePos.y);
    } else if (treeView->testAttribute(Qt::WA_UnderMouse)) {
        view = treeView;
        pos = QPoint(treeView->lastMousePos.x, treeView->lastMousePos.y);
    }
    // Tells the user's click from the changes made below. Without it each setCheckState of the two
    // walks would start walks of its own, and ticking one file would spread to its neighbours
    // through the folder.
    if (view == nullptr || model->itemFromIndex(view->indexAt(pos)) != item)
        return;

    const Qt::CheckState state = item->checkState();
    setCheckStateRecursive(item, state);
    // A folder is ticked while at least one child is. With two ticked files, clearing one leaves
    // the folder ticked and clearing the other unticks it. After a new tick no rows need to be
    // looked at, since ticked already starts as true.
    for (QStandardItem *ancestor = item->parent(); ancestor != nullptr; ancestor = ancestor->parent()) {
        bool ticked = state == Qt::Checked;
        for (int row = 0; !ticked && row < ancestor->rowCount(); row++) {
            QStandardItem *child = ancestor->child(row, 0);
            ticked = child != nullptr && child->checkState() == Qt::Checked;
        }
        const Qt::CheckState wanted = ticked ? Qt::Checked : Qt::Unchecked;
        if (ancestor->checkState() != wanted)
            ancestor->setCheckState(wanted);
    }
}

void RVRecoveryPage::folderSelectionChanged(const QItemSelection &selected, const QItemSelection &)
{
    previewWindow->hide();
    for (const QModelIndex &index : selected.indexes()) {
        // A whole row is selected: its name stands for it.
        QStandardItem *item = index.column() == 0 ? model->itemFromIndex(index) : nullptr;
        if (item == nullptr)
            continue;
        if (isFolder(item)) {
            showFolder(item);
            return;
        }
        // For a file the table opens the folder it lies in and selects its row there.
        if (item->parent() != nullptr) {
            tableView->setRootIndex(item->parent()->index());
            tableView->selectRow(item->row());
        }
    }
}

bool RVRecoveryPage::isFolder(QStandardItem *item) const
{
    // The root row has no entry in itemFiles and is named here for that reason. Search rows have
    // none either, so they do not count as folders.
    if (item == rootItem)
        return true;
    const RVFileDescriptor *file = itemFiles.value(item, nullptr);
    return file != nullptr && file->IsDirectory;
}

void RVRecoveryPage::showFolder(QStandardItem *folder)
{
    // An empty folder keeps the table's columns: its list is empty, not
    // headless.
    if (folder->rowCount() == 0)
        folder->setColumnCount(model->columnCount());
    tableView->setRootIndex(folder->index());
    // The tree shows the folder the list shows, also when the list moved
    // by a double click in it or by the tree's arrow, which select nothing.
    const QModelIndex index = folder->index();
    if (treeView->currentIndex() != index) {
        treeView->scrollTo(index);
        treeView->setCurrentIndex(index);
    }
}

void RVRecoveryPage::tableViewSpreadAt(int i)
{
    // The row number counts within the folder the table shows now, so the item is looked up below
    // the table's root index. A file or a search hit is no folder and leaves the view as it is.
    QStandardItem *folder = model->itemFromIndex(tableView->rootIndex());
    if (folder == nullptr || i < 0)
        return;
    QStandardItem *item = folder->child(i, 0);
    if (item == nullptr || !isFolder(item))
        return;
    showFolder(item);
    treeView->expand(item->index());
}

void RVRecoveryPage::fileSelectionChanged(const QItemSelection &selected, const QItemSelection &)
{
    for (const QModelIndex &index : selected.indexes()) {
        QStandardItem *item = model->itemFromIndex(index);
        RVFileDescriptor *file = itemFiles.value(item, nullptr);
        // A search row has no entry of its own; the item it stands for supplies the descriptor.
        // Size and time cells have neither and are passed over, so a selected row starts one
        // preview.
        if (file == nullptr && resultOrigins.contains(item))
            file = itemFiles.value(resultOrigins.value(item), nullptr);
        if (file == nullptr)
            continue;
        if (file->IsDirectory) {
            previewWindow->hide();
            return;
        }
        // The panel is a child of the page: place it in the page's
        // coordinates, not in the splitter's.
        const QPoint table = tableView->mapTo(this, QPoint(0, 0));
        // The factor leaves a small gap at the table's right edge: for a panel 300 wide, 303 is
        // subtracted, which leaves 3 pixels.
        previewWindow->move(table.x() + tableView->width() - static_cast<int>(1.01 * previewWindow->width()),
                            table.y() + 110);
        startPreview(file);
    }
}

void RVRecoveryPage::startPreview(RVFileDescriptor *file)
{
    // The GUI never waits for a busy preview: the latest request waits its
    // turn and replaces any earlier one.
    if (previewThread->isRunning()) {
        pendingPreview = file;
        return;
    }
    pendingPreview = nullptr;
    // The run about to start is wanted, so an earlier drop must not hide its result.
    previewDropped = false;
    previewThread->setFile(file, trees);
    previewThread->start(QThread::InheritPriority);
}

void RVRecoveryPage::showPreview()
{
    // A waiting request goes first. The finished run's result is then not shown, and startPreview
    // also clears a drop that was meant for that run.
    if (pendingPreview != nullptr) {
        startPreview(pendingPreview);
        return;
    }
    // dropPreview was called while this run was under way, so its result belongs to a view that
    // has been left.
    if (previewDropped) {
        previewDropped = false;
        previewWindow->hide();
        return;
    }
    bool ready;
    {
        QMutexLocker lock(&previewWindow->mutex);
        ready = previewWindow->previewReady;
    }
    if (!ready) {
        previewWindow->hide();
        return;
    }
    {
        QMutexLocker lock(&previewWindow->mutex);
        // showText also drops the picture, so it is called only when there is a text to show; with
        // an empty one the picture stays.
        if (!previewWindow->pendingText.isEmpty())
            previewWindow->previewWidget->showText(previewWindow->pendingText);
    }
    previewWindow->show();
    previewWindow->raise();
    // repaint paints before it returns, and the label's paintEvent takes the same non-recursive
    // mutex. The lock above must therefore be released by now, or the GUI thread would block
    // itself.
    previewWindow->repaint();
}

void RVRecoveryPage::dropPreview()
{
    previewWindow->hide();
    pendingPreview = nullptr;
    // The running preview is not waited for, so the GUI stays responsive; the flag makes
    // showPreview discard its result. With an idle thread the flag must stay false, or the next
    // preview would be lost.
    previewDropped = previewThread->isRunning();
}

void RVRecoveryPage::resizeEvent(QResizeEvent *event)
{
    // The panel's place was worked out from the old size of the table. It is hidden rather than
    // moved, and the next selection places it anew.
    previewWindow->hide();
    RVWizardPage::resizeEvent(event);
}

void RVRecoveryPage::next()
{
    if (wizard())
        wizard()->showPage(wizard()->pathPage, true);
}

void RVRecoveryPage::pre()
{
    // Where the mode offers deep recovery, leaving goes through the quit dialog first. Choosing it
    // there switches the mode and goes straight to the scanning page; otherwise the results are
    // dropped and the mode page follows.
    if (RecoveryModeRow(appStatus.recType).offersDeepRecovery) {
        RVQuitDialog dialog(this);
        dialog.exec();
        if (dialog.deepRecoveryChosen()) {
            appStatus.recType = RecoveryModeDeep;
            if (wizard())
                wizard()->showPage(wizard()->scanningPage, true);
            return;
        }
    }
    // The page's own list still holds the trees, so the descriptors behind the model's items
    // remain valid until the next enterPage.
    appStatus.results.clear();
    if (wizard())
        wizard()->showPage(wizard()->modePage, true);
}

void RVRecoveryPage::clearSearchResults()
{
    if (resultsItem == nullptr || resultsItem->rowCount() == 0)
        return;
    // Removing the rows deletes their items, which are the keys of resultOrigins, so the map is
    // emptied along with them. The items they stood for stay.
    resultsItem->removeRows(0, resultsItem->rowCount());
    resultOrigins.clear();
}

void RVRecoveryPage::search()
{
    if (resultsItem == nullptr)
        return;
    dropPreview();
    clearSearchResults();
    // The choices and the present time are read once, so one filter and one moment apply to the
    // whole search.
    const RVSearchFilter filter = RVSearchFilter::fromChoices(timeFilter->currentIndex(), sizeFilter->currentIndex(),
                                                              nameFilter->text(), QDateTime::currentDateTime());
    QProgressDialog *progress = new QProgressDialog(tr("正在搜索文件..."), QString(), 0, fileItems.size(), this);
    progress->setWindowTitle(QString());
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(INT_MAX);
    progress->setValue(0);
    searchProgressShown = fileItems.size() > kQuietEntries;
    if (searchProgressShown)
        progress->show();
    for (int i = 0; i < fileItems.size(); i++) {
        QStandardItem *item = fileItems[i];
        if (searchProgressShown && i % 256 == 0)
            progress->setValue(i);
        // The filter gets the name as shown, in which hidden characters have already become "_".
        RVFileDescriptor *file = itemFiles.value(item, nullptr);
        if (file == nullptr || !filter.matches(item->text(), *file))
            continue;
        // A cancelled search keeps the hits found so far.
        if (progress->wasCanceled())
            break;
        // An item can have just one parent, so a hit gets new items and the originals stay in
        // their folder.
        const QList<QStandardItem *> row = fileRow(*file);
        resultsItem->appendRow(row);
        resultOrigins[row[0]] = item;
    }
    progress->setValue(progress->maximum());
    dropProgress(progress);
    tableView->setRootIndex(resultsItem->index());
    // The progress box is already gone here, so the message does not have to compete with another
    // modal window.
    if (resultsItem->rowCount() == 0) {
        RVBoxRequest request{QMessageBox::Information, this, QString(), tr("没有找到符合条件的文件。"),
                             QMessageBox::Ok, QMessageBox::NoButton};
        showStandardBox(request);
    }
}
