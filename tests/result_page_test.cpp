// The result page on Qt's offscreen platform over result trees built in
// memory: the model, tick propagation from the pointer's item, the progress
// threshold, icons, the search rows and their ticks, previews that outlive
// the result list, damaged files shown grey with their reason, files copied
// but not whole in inks of their own, names whose hidden characters are
// shown, long names on one line with their tips wrapped to the screen,
// columns that fill the table and tip what they cut, empty folders, and the
// keyboard back in the wizard once the progress boxes have gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressDialog>
#include <QScreen>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <set>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVTargetPath.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVPathPage.h"
#include "ui/RVPreviewThread.h"
#include "ui/RVPreviewWindow.h"
#include "ui/RVResultPage.h"
#include "ui/RVResultViews.h"
#include "ui/RVScanModes.h"
#include "ui/RVStandardBox.h"

using uitest::FileDef;
using uitest::result_tree;

namespace {

// root: A/ (B/ (b1, b2), a1, 回收站/), r1, 回收站/
std::vector<FileDef> sampleFiles()
{
    return {
        {1, 0, true, "A", 0, 0, false},        {2, 1, true, "B", 0, 0, false},
        {3, 2, false, "b1.txt", 0, 10, false}, {4, 2, false, "b2.txt", 0, 20, false},
        {5, 1, false, "a1.jpg", 0, 30, false}, {6, 0, false, "r1.png", 0, 40, false},
        {7, 0, true, "回收站", 0, 0, false},   {8, 1, true, "回收站", 0, 0, false},
    };
}

QStandardItem *childNamed(QStandardItem *parent, const QString &name)
{
    for (int row = 0; row < parent->rowCount(); row++)
        if (parent->child(row, 0) && parent->child(row, 0)->text() == name)
            return parent->child(row, 0);
    return nullptr;
}

class ResultPageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        rvtest::testApp();
        appStatus.results.clear();
        appStatus.results.push_back(result_tree("T", sampleFiles(), nullptr));
        page = new RVRecoveryPage;
        page->resize(1000, 700);
        page->show();
        ASSERT_EQ(page->enterPage(), 0);
        treeItem = page->rootItem->child(0, 0);
        ASSERT_NE(treeItem, nullptr);
        itemA = childNamed(treeItem, "A");
        itemB = childNamed(itemA, "B");
        ASSERT_NE(itemB, nullptr);
    }
    void TearDown() override
    {
        delete page;
        appStatus.results.clear();
    }
    RVFileDescriptor *fileOf(QStandardItem *item) { return page->itemFiles.value(item, nullptr); }
    // A tick made with the pointer over the item's row in view.
    template <class View> void tickWithPointer(View *view, QStandardItem *item, Qt::CheckState state)
    {
        if (view == static_cast<QAbstractItemView *>(page->tableView) && item->parent())
            page->tableView->setRootIndex(item->parent()->index());
        const QPoint p = view->visualRect(item->index()).center();
        view->lastMousePos.x = p.x();
        view->lastMousePos.y = p.y();
        view->setAttribute(Qt::WA_UnderMouse, true);
        item->setCheckState(state);
        view->setAttribute(Qt::WA_UnderMouse, false);
    }
    RVRecoveryPage *page = nullptr;
    QStandardItem *treeItem = nullptr;
    QStandardItem *itemA = nullptr;
    QStandardItem *itemB = nullptr;
};

} // namespace

TEST_F(ResultPageTest, ModelHoldsFoldersFilesAndCounts)
{
    EXPECT_EQ(page->rootItem->text(), "扫描到的文件");
    EXPECT_EQ(page->model->rowCount(), 2);
    EXPECT_TRUE(page->treeView->isRowHidden(page->resultsItem->row(), QModelIndex()));
    EXPECT_EQ(treeItem->text(), "T");
    EXPECT_EQ(treeItem->toolTip(), "包含8个子文件和目录");
    EXPECT_EQ(itemA->toolTip(), "包含5个子文件和目录");
    EXPECT_EQ(itemB->toolTip(), "包含2个子文件和目录");
    EXPECT_EQ(page->fileItems.size(), 4);
    // Descending by name, files hidden in the tree, three columns in the table.
    ASSERT_EQ(itemB->rowCount(), 2);
    EXPECT_EQ(itemB->child(0, 0)->text(), "b2.txt");
    EXPECT_EQ(itemB->child(1, 0)->text(), "b1.txt");
    EXPECT_EQ(itemB->child(1, 1)->text().toStdString(), fileOf(itemB->child(1, 0))->GetSizeText());
    EXPECT_EQ(itemB->child(1, 2)->flags(), Qt::ItemIsSelectable);
    for (int row = 0; row < itemB->rowCount(); row++)
        EXPECT_TRUE(page->treeView->isRowHidden(row, itemB->index()));
    EXPECT_FALSE(page->treeView->isRowHidden(itemB->row(), itemA->index()));
    // The recycle bin only at a tree's top.
    EXPECT_EQ(childNamed(treeItem, "回收站")->icon().cacheKey(), RVRecoveryPage::trashIcon().cacheKey());
    EXPECT_EQ(childNamed(itemA, "回收站")->icon().cacheKey(), RVRecoveryPage::folderIcon().cacheKey());
}

TEST_F(ResultPageTest, TicksPropagateFromThePointersItemOnly)
{
    QStandardItem *b1 = childNamed(itemB, "b1.txt");
    QStandardItem *b2 = childNamed(itemB, "b2.txt");
    QStandardItem *a1 = childNamed(itemA, "a1.jpg");
    tickWithPointer(page->tableView, b1, Qt::Checked);
    EXPECT_TRUE(fileOf(b1)->Selected);
    for (QStandardItem *up : {itemB, itemA, treeItem, page->rootItem})
        EXPECT_EQ(up->checkState(), Qt::Checked) << up->text().toStdString();
    EXPECT_EQ(b2->checkState(), Qt::Unchecked);
    EXPECT_FALSE(fileOf(b2)->Selected);
    EXPECT_EQ(a1->checkState(), Qt::Unchecked);
    EXPECT_EQ(appStatus.fileNum(), 1u);

    tickWithPointer(page->tableView, b1, Qt::Unchecked);
    for (QStandardItem *up : {itemB, itemA, treeItem, page->rootItem})
        EXPECT_EQ(up->checkState(), Qt::Unchecked) << up->text().toStdString();
    EXPECT_FALSE(fileOf(b1)->Selected);

    // A folder ticked in the tree ticks everything below it.
    page->treeView->expand(treeItem->index());
    tickWithPointer(page->treeView, itemA, Qt::Checked);
    for (QStandardItem *f : {b1, b2, a1, itemB})
        EXPECT_TRUE(fileOf(f)->Selected) << f->text().toStdString();
    EXPECT_FALSE(fileOf(childNamed(treeItem, "r1.png"))->Selected);
    EXPECT_EQ(appStatus.fileNum(), 3u);

    // Not under the pointer (the keyboard): the item's own mark only.
    QStandardItem *r1 = childNamed(treeItem, "r1.png");
    tickWithPointer(page->tableView, itemA, Qt::Unchecked);
    r1->setCheckState(Qt::Checked);
    EXPECT_TRUE(fileOf(r1)->Selected);
    EXPECT_FALSE(fileOf(b1)->Selected);
    EXPECT_EQ(page->rootItem->checkState(), Qt::Unchecked);

    // Shown again without the hook the ticks stay; entering clears them.
    page->hide();
    page->show();
    EXPECT_EQ(r1->checkState(), Qt::Checked);
    ASSERT_EQ(page->enterPage(), 0);
    EXPECT_EQ(appStatus.fileNum(), 0u);
}

TEST_F(ResultPageTest, SearchRowsPassTheirTicksToTheFileOnly)
{
    std::vector<QString> boxes;
    setStandardBoxHook([&](const RVBoxRequest &r) {
        boxes.push_back(r.text);
        return QMessageBox::Ok;
    });
    page->nameFilter->setText(" B ");
    page->search();
    ASSERT_EQ(page->resultsItem->rowCount(), 2);
    EXPECT_EQ(page->tableView->rootIndex(), page->resultsItem->index());
    QStandardItem *result = page->resultsItem->child(0, 0);
    QStandardItem *source = page->resultOrigins.value(result);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->text(), result->text());
    EXPECT_EQ(page->resultsItem->child(0, 1)->text(), source->parent()->child(source->row(), 1)->text());

    tickWithPointer(page->tableView, result, Qt::Checked);
    EXPECT_EQ(source->checkState(), Qt::Checked);
    EXPECT_TRUE(fileOf(source)->Selected);
    EXPECT_EQ(itemB->checkState(), Qt::Unchecked) << "the folders keep their state";
    tickWithPointer(page->tableView, result, Qt::Unchecked);
    EXPECT_FALSE(fileOf(source)->Selected);

    // A second search replaces the rows; no match shows the box.
    page->sizeFilter->setCurrentIndex(1);
    page->nameFilter->setText("jpg");
    page->search();
    ASSERT_EQ(page->resultsItem->rowCount(), 1);
    EXPECT_EQ(page->resultsItem->child(0, 0)->text(), "a1.jpg");
    EXPECT_TRUE(boxes.empty());
    page->nameFilter->setText("missing");
    page->search();
    EXPECT_EQ(page->resultsItem->rowCount(), 0);
    EXPECT_TRUE(page->resultOrigins.isEmpty());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "没有找到符合条件的文件。");
    setStandardBoxHook(nullptr);
}

// An empty folder, chosen in the tree or opened in the table, shows an
// empty list under the same columns, not its parent's files.
TEST_F(ResultPageTest, AnEmptyFolderShowsAnEmptyList)
{
    QStandardItem *bin = childNamed(itemA, "回收站");
    ASSERT_NE(bin, nullptr);
    ASSERT_EQ(bin->rowCount(), 0);
    page->treeView->expand(treeItem->index());
    page->treeView->expand(itemA->index());
    page->treeView->selectionModel()->select(bin->index(), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(page->tableView->rootIndex(), bin->index());
    EXPECT_EQ(page->model->rowCount(page->tableView->rootIndex()), 0);
    EXPECT_EQ(page->tableView->horizontalHeader()->count(), 3);

    page->tableView->setRootIndex(itemA->index());
    page->tableViewSpreadAt(bin->row());
    EXPECT_EQ(page->tableView->rootIndex(), bin->index());
    // A file's row opens nothing.
    page->tableView->setRootIndex(itemA->index());
    page->tableViewSpreadAt(childNamed(itemA, "a1.jpg")->row());
    EXPECT_EQ(page->tableView->rootIndex(), itemA->index());
}

// The table's columns take the whole width: what the texts leave goes to the
// names, and when the view is too narrow a cut cell has its text as a tip.
TEST_F(ResultPageTest, ColumnsUseTheWidthTheyHaveAndCutCellsTipTheirText)
{
    QHeaderView *header = page->tableView->horizontalHeader();
    const auto columnsTotal = [&] {
        return header->sectionSize(0) + header->sectionSize(1) + header->sectionSize(2);
    };
    page->tableView->setRootIndex(itemB->index());
    QCoreApplication::processEvents();
    const QModelIndex time = itemB->child(0, 2)->index();
    const QModelIndex size = itemB->child(0, 1)->index();
    const QFontMetrics fm = page->tableView->fontMetrics();
    EXPECT_EQ(columnsTotal(), page->tableView->viewport()->width());
    EXPECT_GT(header->sectionSize(2), fm.horizontalAdvance(time.data().toString()));
    EXPECT_GT(header->sectionSize(0), header->sectionSize(2)) << "the spare width goes to the names";
    EXPECT_EQ(rvtest::shownTip(page->tableView, time).toStdString(), "") << "a cell shown whole has no tip";

    // The splitter gives the table what the tree leaves.
    QSplitter *splitter = page->findChild<QSplitter *>();
    ASSERT_NE(splitter, nullptr);
    splitter->setSizes({splitter->width() - 200, 200});
    QCoreApplication::processEvents();
    ASSERT_LT(header->sectionSize(2), fm.horizontalAdvance(time.data().toString())) << "the date is not cut";
    EXPECT_EQ(columnsTotal(), page->tableView->viewport()->width());
    EXPECT_EQ(rvtest::shownTip(page->tableView, time).toStdString(), time.data().toString().toStdString());
    EXPECT_GT(header->sectionSize(1), fm.horizontalAdvance(size.data().toString())) << "a short column is not cut";
    EXPECT_EQ(rvtest::shownTip(page->tableView, size).toStdString(), "");
}

TEST(ResultPageBuild, ProgressShownAboveTenThousandEntries)
{
    rvtest::testApp();
    struct Case {
        int files;
        bool shown;
    } cases[] = {{9998, false}, {9999, true}}; // entries: the files, two roots
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        std::vector<FileDef> files;
        for (int i = 0; i < c.files; i++)
            files.push_back({i + 1, 0, false, "f" + std::to_string(i), 0, 1, false});
        appStatus.results.clear();
        appStatus.results.push_back(result_tree("T", files, nullptr));
        // A tree of its root alone gets no row.
        appStatus.results.push_back(result_tree("empty", {}, nullptr));
        RVRecoveryPage page;
        ASSERT_EQ(page.enterPage(), 0);
        EXPECT_EQ(page.buildProgressShown, c.shown);
        EXPECT_EQ(page.buildProgress, nullptr) << "the box is gone";
        EXPECT_EQ(page.rootItem->rowCount(), 1);
        EXPECT_EQ(page.fileItems.size(), c.files);
    }
    appStatus.results.clear();
}

// A whole scan that found nothing says so in the title, with deep recovery
// as the next try in the modes that offer it; one that found a file does
// not.
TEST(ResultPageTitle, NothingFoundIsToldWithTheModesAdvice)
{
    rvtest::testApp();
    const QString deep = "扫描结果（没有找到文件，请尝试使用深度恢复）\t\t\t";
    const QString plain = "扫描结果（没有找到文件）\t\t\t";
    const struct {
        int mode;
        QString empty;
    } cases[] = {
        {RecoveryModeUndelete, deep},   {RecoveryModeUnformat, deep}, {RecoveryModeLostPartitions, deep},
        {RecoveryModeRemovable, deep},  {RecoveryModeDeep, plain},    {RecoveryModeRecycleBin, plain},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        appStatus.recType = c.mode;
        for (bool found : {false, true}) {
            appStatus.results.clear();
            // A tree of its root alone holds nothing.
            appStatus.results.push_back(result_tree("empty", {}, nullptr));
            if (found)
                appStatus.results.push_back(result_tree("T", {{1, 0, false, "a.txt", 0, 1, false}}, nullptr));
            RVRecoveryPage page;
            ASSERT_EQ(page.enterPage(), 0);
            const QString title = page.titleLabel->text();
            EXPECT_TRUE(title.contains(found ? "扫描结果\t\t\t" : c.empty)) << title.toStdString();
            EXPECT_EQ(title.contains("没有找到文件"), !found) << title.toStdString();
        }
    }
    appStatus.results.clear();
    appStatus.recType = RecoveryModeUndelete;
}

TEST(ResultPageIcons, AskedOncePerLowerCasedExtension)
{
    rvtest::testApp();
    std::vector<QString> asked;
    setIconLookup([&](const QString &ext, bool *ok) {
        asked.push_back(ext);
        *ok = ext != "nof";
        return QIcon();
    });
    for (const char *name : {"a.QQ7", "b.qq7", "c.qq8", "noext", "d.nof", "e.nof"}) {
        RVFileDescriptor file;
        file.IsDirectory = false;
        file.Name = name;
        RVRecoveryPage::iconFor(file);
    }
    setIconLookup(nullptr);
    EXPECT_EQ(asked, std::vector<QString>({"qq7", "qq8", "nof", "nof"}));
}

// A preview still reading when the result list and the page's model go
// reads trees it keeps alive; the GUI does not wait for it.
TEST(ResultPagePreview, ReadsOutliveTheResultListAndNeverBlockTheGui)
{
    rvtest::testApp();
    uitest::Gate gate;
    const std::string text = "preview bytes of a found text file\n";
    uitest::HeldDisk disk(std::vector<uint8_t>(text.begin(), text.end()), gate);
    appStatus.results.clear();
    appStatus.results.push_back(result_tree(
        "T", {{1, 0, false, "a.txt", 0, static_cast<int64_t>(text.size()), false},
              {2, 0, false, "b.txt", 0, static_cast<int64_t>(text.size()), false}},
        disk.disk()));
    RVRecoveryPage page;
    page.resize(1000, 700);
    page.show();
    ASSERT_EQ(page.enterPage(), 0);
    page.tableView->setRootIndex(page.rootItem->child(0, 0)->index());
    page.tableView->selectRow(0);
    ASSERT_TRUE(gate.entered());
    EXPECT_TRUE(page.previewThread->isRunning());
    page.tableView->selectRow(1);
    EXPECT_TRUE(page.previewThread->isRunning()) << "the second request waits its turn";

    appStatus.results.clear();
    ASSERT_EQ(page.enterPage(), 0);
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&]() {
        QCoreApplication::processEvents();
        return !page.previewThread->isRunning();
    }));
    QCoreApplication::processEvents();
}

TEST(ResultPagePreview, PanelShowsTheTextAndIsPlacedOverTheTable)
{
    rvtest::testApp();
    const std::string text = "some text shown in the panel\n";
    rvtest::MemoryDisk disk(std::vector<uint8_t>(text.begin(), text.end()));
    appStatus.results.clear();
    appStatus.results.push_back(
        result_tree("T", {{1, 0, false, "a.txt", 0, static_cast<int64_t>(text.size()), false}}, disk.disk()));
    RVRecoveryPage page;
    page.resize(1000, 700);
    page.show();
    ASSERT_EQ(page.enterPage(), 0);
    QCoreApplication::processEvents();
    page.tableView->setRootIndex(page.rootItem->child(0, 0)->index());
    page.tableView->selectRow(0);
    ASSERT_TRUE(uitest::poll_until([&]() {
        QCoreApplication::processEvents();
        return page.previewWindow->isVisible();
    }));
    EXPECT_TRUE(page.previewWindow->previewWidget->text().contains("some text shown in the panel"));
    const QRect table(page.tableView->mapTo(&page, QPoint(0, 0)), page.tableView->size());
    EXPECT_EQ(page.previewWindow->pos(), QPoint(table.right() + 1 - 303, table.top() + 110))
        << "placed in the page's coordinates, not the splitter's";
    page.resize(900, 600);
    QCoreApplication::processEvents();
    EXPECT_FALSE(page.previewWindow->isVisible());
    appStatus.results.clear();
}

// A search replaces the table's rows: the panel no longer shows the file
// previewed before it, shown or still being read.
TEST(ResultPagePreview, ASearchClearsThePanelOfTheFileItReplaced)
{
    rvtest::testApp();
    setStandardBoxHook([](const RVBoxRequest &) { return QMessageBox::Ok; });
    const std::string text = "the text of a.txt\n";
    std::vector<FileDef> files = {{1, 0, false, "a.txt", 0, static_cast<int64_t>(text.size()), false},
                                  {2, 0, false, "b.txt", 0, static_cast<int64_t>(text.size()), false}};
    auto shown = [](RVRecoveryPage &page) {
        return uitest::poll_until([&]() {
            QCoreApplication::processEvents();
            return page.previewWindow->isVisible();
        });
    };
    // The page over a.txt and b.txt of disk, a.txt's preview asked for.
    auto previewFirstFile = [&files](RVRecoveryPage &page, RVDisk *disk) {
        appStatus.results.clear();
        appStatus.results.push_back(result_tree("T", files, disk));
        page.resize(1000, 700);
        page.show();
        page.enterPage();
        page.tableView->setRootIndex(page.rootItem->child(0, 0)->index());
        page.tableView->selectRow(0);
    };
    auto settled = [](RVRecoveryPage &page) {
        EXPECT_TRUE(uitest::poll_until([&]() {
            QCoreApplication::processEvents();
            return !page.previewThread->isRunning();
        }));
        QCoreApplication::processEvents();
    };
    {
        SCOPED_TRACE("preview shown");
        rvtest::MemoryDisk disk(std::vector<uint8_t>(text.begin(), text.end()));
        RVRecoveryPage page;
        previewFirstFile(page, disk.disk());
        ASSERT_TRUE(shown(page));
        page.nameFilter->setText("b.txt");
        page.search();
        ASSERT_EQ(page.resultsItem->rowCount(), 1);
        EXPECT_FALSE(page.previewWindow->isVisible());
        settled(page);
        EXPECT_FALSE(page.previewWindow->isVisible());
        // A file chosen among the new rows is previewed again.
        page.tableView->selectRow(0);
        EXPECT_TRUE(shown(page));
    }
    {
        SCOPED_TRACE("preview still reading");
        uitest::Gate gate;
        uitest::HeldDisk disk(std::vector<uint8_t>(text.begin(), text.end()), gate);
        RVRecoveryPage page;
        previewFirstFile(page, disk.disk());
        ASSERT_TRUE(gate.entered());
        page.nameFilter->setText("b.txt");
        page.search();
        gate.open();
        settled(page);
        EXPECT_FALSE(page.previewWindow->isVisible()) << "the file read before the search is not shown";
    }
    appStatus.results.clear();
    setStandardBoxHook(nullptr);
}

// The darkest grey level drawn in the text part of the name cell of item.
int darkestInk(const QImage &viewport, QAbstractItemView *view, QStandardItem *item)
{
    const QRect cell = view->visualRect(item->index());
    int darkest = 255;
    for (int y = cell.top(); y <= cell.bottom(); y++)
        for (int x = cell.left() + 60; x < cell.right() - 5; x++)
            darkest = std::min(darkest, qGray(viewport.pixel(x, y)));
    return darkest;
}

TEST(ResultPageDamage, DamagedRowsAreGreyAndTellWhy)
{
    rvtest::testApp();
    setIconLookup([](const QString &, bool *ok) {
        *ok = true;
        return QIcon();
    });
    const QString head = "已损坏，无法完整恢复：";
    struct Case {
        int32_t corrupted;
        QString tip; // empty: a sound file
    } cases[] = {
        {0, ""},
        {RV_DAMAGE_COMPRESSED, head + "NTFS压缩文件，本程序不解压"},
        {RV_DAMAGE_ENCRYPTED, head + "NTFS加密文件"},
        {RV_DAMAGE_ELSEWHERE, head + "数据记录在另一个MFT记录中"},
        {RV_DAMAGE_CLUSTERS_TAKEN, head + "数据所在的簇已被其他文件占用"},
        {RV_DAMAGE_OVERWRITTEN, head + "数据所在的簇已被其他文件占用"},
        {RV_DAMAGE_CUT_SHORT, head + "找到的数据少于文件大小"},
        {RV_DAMAGE_OUTSIDE, head + "数据位置超出分区范围"},
        {RV_DAMAGE_COMPRESSED | RV_DAMAGE_ENCRYPTED, head + "NTFS压缩文件，本程序不解压；NTFS加密文件"},
        {RV_DAMAGE_ELSEWHERE | 0x4000, head + "数据记录在另一个MFT记录中；数据已损坏"},
    };
    std::vector<FileDef> files = {{1, 0, true, "damaged folder with a long name", 0, 0, false}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        files.push_back({static_cast<int64_t>(i + 2), 0, false, "file number " + std::to_string(i) + " with a long name",
                         0, 10, false});
    appStatus.results.clear();
    appStatus.results.push_back(result_tree("T", files, nullptr));
    appStatus.results.front()->mFilMap.at(1)->Corrupted = RV_DAMAGE_CLUSTERS_TAKEN;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        appStatus.results.front()->mFilMap.at(static_cast<int64_t>(i + 2))->Corrupted = cases[i].corrupted;

    RVRecoveryPage page;
    page.resize(1000, 900);
    page.show();
    ASSERT_EQ(page.enterPage(), 0);
    QStandardItem *tree = page.rootItem->child(0, 0);
    page.tableView->setRootIndex(tree->index());
    QCoreApplication::processEvents();
    const QImage viewport = page.tableView->viewport()->grab().toImage();
    const QColor grey(150, 150, 150);
    int soundInk = -1;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.corrupted);
        QStandardItem *name = childNamed(tree, QString::fromStdString(files[i + 1].name));
        ASSERT_NE(name, nullptr);
        const int row = name->row();
        for (int column = 0; column < 3; column++) {
            QStandardItem *cell = tree->child(row, column);
            EXPECT_EQ(cell->toolTip(), c.tip) << "column " << column;
            if (c.tip.isEmpty())
                EXPECT_FALSE(cell->data(Qt::ForegroundRole).isValid()) << "column " << column;
            else
                EXPECT_EQ(cell->foreground().color(), grey) << "column " << column;
        }
        // What the table draws: black letters for a sound file, grey ones
        // for a damaged file.
        const int ink = darkestInk(viewport, page.tableView, name);
        if (c.tip.isEmpty())
            soundInk = ink;
        else
            EXPECT_GE(ink, 120);
        EXPECT_EQ(name->isCheckable(), true) << "a damaged file can still be ticked";
    }
    EXPECT_LT(soundInk, 60);

    QStandardItem *folder = childNamed(tree, "damaged folder with a long name");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->toolTip(), "包含0个子文件和目录\n" + head + "数据所在的簇已被其他文件占用");
    EXPECT_EQ(folder->foreground().color(), grey);
    setIconLookup(nullptr);
    appStatus.results.clear();
}

// A file that another deleted file may have been written over is copied:
// its row is not grey but says so, in its own ink; one that is withheld as
// well says only why it is withheld. So is one whose blocks end before its
// size, which the copy keeps shorter: its row says how much was found.
TEST(ResultPageDamage, CopiedButNotWholeRowsSaySo)
{
    rvtest::testApp();
    setIconLookup([](const QString &, bool *ok) {
        *ok = true;
        return QIcon();
    });
    const QString maybe = "可能已被覆盖：另一个已删除的文件可能写入过它所在的簇，恢复出的内容可能不是原文件";
    const QString cut = "不完整：只找到16384字节，共58949字节";
    const QColor orange(190, 100, 0), grey(150, 150, 150), incomplete(170, 0, 120);
    const struct Case {
        int32_t corrupted;
        int64_t found; // the bytes of its blocks
        int64_t size;
        QString tip;
        QColor ink;
    } cases[] = {
        {RV_DAMAGE_MAYBE_OVERWRITTEN, 10, 10, maybe, orange},
        {RV_DAMAGE_MAYBE_OVERWRITTEN | RV_DAMAGE_OVERWRITTEN, 10, 10,
         "已损坏，无法完整恢复：数据所在的簇已被其他文件占用", grey},
        {0, 16384, 58949, cut, incomplete},
        {RV_DAMAGE_MAYBE_OVERWRITTEN, 16384, 58949, maybe + "\n" + cut, incomplete},
        {RV_DAMAGE_CUT_SHORT, 16384, 58949, "已损坏，无法完整恢复：找到的数据少于文件大小", grey},
        {0, 0, 700, "不完整：只找到0字节，共700字节", incomplete},
        // Carved files that hold their start only.
        {RV_DAMAGE_REST_UNREADABLE, 4096, 4096, "不完整：只找到4096字节，其余数据所在的扇区无法读取", incomplete},
        {RV_DAMAGE_END_MISSING, 19065, 19065, "不完整：只找到19065字节，数据在此中断，缺少文件的结尾", incomplete},
    };
    std::vector<FileDef> files;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        files.push_back({static_cast<int64_t>(i + 2), 0, false, "file " + std::to_string(i), 0, cases[i].found, false});
    files.push_back({100, 0, false, "whole", 0, 58949, false});
    appStatus.results.clear();
    appStatus.results.push_back(result_tree("T", files, nullptr));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        RVFileDescriptor &file = *appStatus.results.front()->mFilMap.at(static_cast<int64_t>(i + 2));
        file.Corrupted = cases[i].corrupted;
        file.Size = cases[i].size;
    }

    RVRecoveryPage page;
    ASSERT_EQ(page.enterPage(), 0);
    QStandardItem *tree = page.rootItem->child(0, 0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(files[i].name);
        QStandardItem *name = childNamed(tree, QString::fromStdString(files[i].name));
        ASSERT_NE(name, nullptr);
        for (int column = 0; column < 3; column++) {
            QStandardItem *cell = tree->child(name->row(), column);
            EXPECT_EQ(cell->toolTip(), cases[i].tip) << "column " << column;
            EXPECT_EQ(cell->foreground().color(), cases[i].ink) << "column " << column;
        }
        EXPECT_TRUE(name->index().data(Qt::ToolTipRole).toString().endsWith("\n" + cases[i].tip));
    }
    QStandardItem *whole = childNamed(tree, "whole");
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->toolTip().isEmpty());
    EXPECT_FALSE(whole->data(Qt::ForegroundRole).isValid());
    setIconLookup(nullptr);
    appStatus.results.clear();
}

TEST(ResultPageNames, HiddenCharactersShowAsTheCopyNamesThem)
{
    rvtest::testApp();
    const QString hint = "文件名含有不可见的字符（%1），显示为“_”，恢复出的文件名同样以“_”代替";
    struct Case {
        std::string name;
        QString shown;
        QString tip;
    } cases[] = {
        {"evil\u202Egpj.exe", "evil_gpj.exe", hint.arg("U+202E")},
        {"zero\u200Bwidth\u200D.txt", "zero_width_.txt", hint.arg("U+200B U+200D")},
        {"two\nlines.txt", "two_lines.txt", hint.arg("U+000A")},
        {"\uFEFF\u2066iso\u2069.doc", "__iso_.doc", hint.arg("U+FEFF U+2066 U+2069")},
        {"tag\U000E0041.txt", "tag_.txt", hint.arg("U+E0041")},
        {"照片 plain.jpg", "照片 plain.jpg", ""},
    };
    std::vector<FileDef> files = {{1, 0, true, "dir\u202Eeman", 0, 0, false}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        files.push_back({static_cast<int64_t>(i + 2), 1, false, cases[i].name, 0, 10, false});
    appStatus.results.clear();
    appStatus.results.push_back(result_tree("T", files, nullptr));
    RVRecoveryPage page;
    page.resize(1000, 700);
    page.show();
    ASSERT_EQ(page.enterPage(), 0);
    QStandardItem *tree = page.rootItem->child(0, 0);
    QStandardItem *folder = childNamed(tree, "dir_eman");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->toolTip(), "包含6个子文件和目录\n" + hint.arg("U+202E"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        QStandardItem *item = childNamed(folder, c.shown);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->toolTip(), c.tip);
        EXPECT_EQ(item->text().toStdString(), SafePathComponent(c.name)) << "the name shown is the name copied";
    }
    // The search looks at the name as shown.
    page.nameFilter->setText("gpj");
    page.search();
    ASSERT_EQ(page.resultsItem->rowCount(), 1);
    EXPECT_EQ(page.resultsItem->child(0, 0)->text(), "evil_gpj.exe");
    EXPECT_EQ(page.resultsItem->child(0, 0)->toolTip(), hint.arg("U+202E"));
    appStatus.results.clear();
}

// How far right ink (grey for the cells that are not enabled) reaches in
// the cell of index, from the cell's left.
int inkReach(const QImage &viewport, QAbstractItemView *view, const QModelIndex &index)
{
    const QRect cell = view->visualRect(index);
    int reach = 0;
    for (int y = cell.top(); y <= cell.bottom(); y++)
        for (int x = cell.left(); x <= cell.right(); x++)
            if (qGray(viewport.pixel(x, y)) < 200)
                reach = std::max(reach, x - cell.left());
    return reach;
}

// A long name shows on one line, cut at its end however it is worded, with
// the whole name and its folder as the tip; a date narrower than its column
// is cut at its end too, not wrapped out of sight.
TEST(ResultPageNames, LongNamesShowOnOneLineWithTheWholeNameAsTip)
{
    rvtest::testApp();
    const std::string longName = "非常长的文件名 " + std::string(163, 'x') + ".txt";
    appStatus.results.clear();
    appStatus.results.push_back(result_tree(
        "T", {{1, 0, true, "A", 0, 0, false}, {2, 1, true, "B", 0, 0, false}, {3, 2, false, longName, 0, 10, false}},
        nullptr));
    RVRecoveryPage page;
    page.resize(1400, 700);
    page.show();
    ASSERT_EQ(page.enterPage(), 0);
    QStandardItem *folder = childNamed(childNamed(page.rootItem->child(0, 0), "A"), "B");
    ASSERT_NE(folder, nullptr);
    QStandardItem *name = folder->child(0, 0);
    ASSERT_EQ(name->text().size(), 175);
    page.tableView->setRootIndex(folder->index());
    page.tableView->setColumnWidth(0, 700);
    const QModelIndex time = name->index().sibling(name->row(), 2);
    page.tableView->setColumnWidth(2, page.tableView->fontMetrics().horizontalAdvance(time.data().toString()) * 9 / 10);
    QCoreApplication::processEvents();
    const QImage viewport = page.tableView->viewport()->grab().toImage();
    EXPECT_GT(inkReach(viewport, page.tableView, name->index()), page.tableView->columnWidth(0) * 9 / 10);
    EXPECT_GT(inkReach(viewport, page.tableView, time), page.tableView->columnWidth(2) * 85 / 100);

    const QString tip = QString::fromStdString(longName) + "\n位置：T/A/B";
    EXPECT_EQ(name->index().data(Qt::ToolTipRole).toString(), tip);
    EXPECT_EQ(folder->index().data(Qt::ToolTipRole).toString(), "B\n位置：T/A\n包含1个子文件和目录");
    // Shown, the tip is broken into lines that fit the screen, and keeps
    // every character but the blank it broke at.
    const QString shown = rvtest::shownTip(page.tableView, name->index());
    const QFontMetrics tipFont(QToolTip::font());
    const int screen = QGuiApplication::primaryScreen()->geometry().width();
    ASSERT_GT(tipFont.horizontalAdvance(QString::fromStdString(longName)), screen) << "the name fits the screen";
    EXPECT_GT(shown.count('\n'), tip.count('\n'));
    for (const QString &line : shown.split('\n'))
        EXPECT_LE(tipFont.horizontalAdvance(line), screen) << line.toStdString();
    EXPECT_EQ(QString(shown).remove('\n').remove(' '), QString(tip).remove('\n').remove(' '));
    page.nameFilter->setText("非常");
    page.search();
    ASSERT_EQ(page.resultsItem->rowCount(), 1);
    EXPECT_EQ(page.resultsItem->child(0, 0)->index().data(Qt::ToolTipRole).toString(), tip)
        << "a search row names the folder the file was found in";
    appStatus.results.clear();
}

// A found name that reads like markup is shown in its tip as it reads, not
// taken for rich text: no tag is dropped, no text turned bold or an image.
TEST(ResultPageNames, NamesThatReadLikeMarkupShowInTheirTipAsTheyRead)
{
    rvtest::testApp();
    const std::vector<std::string> names = {"<b>bold</b>.jpg", "<img src=x.png>.png", "a<i>b.txt", "&lt;x&gt;.txt"};
    std::vector<FileDef> files = {{1, 0, true, "A", 0, 0, false}};
    for (size_t i = 0; i < names.size(); i++)
        files.push_back({static_cast<int64_t>(i) + 2, 1, false, names[i], 0, 10, false});
    appStatus.results.clear();
    appStatus.results.push_back(result_tree("T", files, nullptr));
    RVRecoveryPage page;
    page.resize(1400, 700);
    page.show();
    ASSERT_EQ(page.enterPage(), 0);
    QStandardItem *folder = childNamed(page.rootItem->child(0, 0), "A");
    ASSERT_NE(folder, nullptr);
    page.tableView->setRootIndex(folder->index());
    QCoreApplication::processEvents();
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        QStandardItem *item = childNamed(folder, QString::fromStdString(name));
        ASSERT_NE(item, nullptr);
        const QString tip = item->index().data(Qt::ToolTipRole).toString();
        ASSERT_TRUE(tip.startsWith(QString::fromStdString(name)));
        const QString shown = rvtest::shownTip(page.tableView, item->index());
        ASSERT_FALSE(shown.isEmpty());
        QTextDocument read;
        if (Qt::mightBeRichText(shown))
            read.setHtml(shown);
        else
            read.setPlainText(shown);
        EXPECT_EQ(read.toPlainText().trimmed().toStdString(), tip.toStdString());
    }
    appStatus.results.clear();
}

// The list moved into another folder by a double click on the folder's row
// in it, or by a click on the folder's arrow in the tree (which selects
// nothing of itself): the tree's highlight follows to the folder the list
// shows.
TEST_F(ResultPageTest, TheTreeHighlightsTheFolderTheListShows)
{
    page->treeView->expand(treeItem->index());
    page->treeView->setCurrentIndex(treeItem->index());
    ASSERT_EQ(page->tableView->rootIndex(), treeItem->index());
    ASSERT_FALSE(page->treeView->isExpanded(itemA->index()));

    const struct {
        const char *how;
        bool treeArrow; // else a double click on the folder's row in the list
        QStandardItem *folder;
    } cases[] = {
        {"a click on A's arrow in the tree", true, itemA},
        {"a double click on B's row in the list", false, itemB},
        // The folder that holds the highlighted one, closed by its arrow.
        {"a click on the top tree's arrow", true, treeItem},
    };
    for (const auto &c : cases) {
        if (c.treeArrow) {
            const QRect row = page->treeView->visualRect(c.folder->index());
            const QPoint arrow(row.left() - page->treeView->indentation() / 2, row.center().y());
            QTest::mouseClick(page->treeView->viewport(), Qt::LeftButton, Qt::NoModifier, arrow);
        } else {
            const QRect row = page->tableView->visualRect(c.folder->index());
            QTest::mouseDClick(page->tableView->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
        }
        EXPECT_EQ(page->tableView->rootIndex(), c.folder->index()) << c.how << ": the list";
        EXPECT_EQ(page->treeView->currentIndex(), c.folder->index()) << c.how << ": the tree's current item";
        const QModelIndexList selected = page->treeView->selectionModel()->selectedRows();
        EXPECT_TRUE(selected.size() == 1 && selected.first() == c.folder->index()) << c.how << ": the highlight";
    }
}

// After a result large enough for the window-modal build progress, and a
// search large enough for its own, no progress box is left (a hidden one
// keeps the keyboard on X) and the wizard has the keyboard: keys typed go to
// the result page's name field, and after Next to the path page's field.
TEST(ResultPageKeyboard, TypingReachesTheFieldsAfterTheProgressBoxes)
{
    rvtest::testApp();
    std::vector<FileDef> files;
    for (int i = 0; i < 10001; i++)
        files.push_back({i + 1, 0, false, "f" + std::to_string(i) + ".txt", 0, 1, false});
    appStatus.results.clear();
    appStatus.results.push_back(result_tree("T", files, nullptr));
    auto progressBoxes = [] {
        int n = 0;
        for (QWidget *w : QApplication::allWidgets())
            n += qobject_cast<QProgressDialog *>(w) != nullptr;
        return n;
    };
    // Keys as the window system gives them: to the widget with the focus.
    auto typeInto = [](QLineEdit *field, const QString &text) {
        QTest::mouseClick(field, Qt::LeftButton);
        field->selectAll();
        QWidget *focus = QApplication::focusWidget();
        if (focus == nullptr)
            return QStringLiteral("(no widget has the keyboard)");
        QTest::keyClicks(focus, text);
        return field->text();
    };
    {
        RVDataRecoveryWizardFace wizard;
        wizard.show();
        wizard.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
        wizard.showPage(wizard.resultPage, true);
        auto *page = static_cast<RVRecoveryPage *>(wizard.resultPage);
        ASSERT_TRUE(page->buildProgressShown);
        EXPECT_EQ(progressBoxes(), 0);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
        EXPECT_EQ(typeInto(page->nameFilter, "f9999").toStdString(), "f9999");

        page->search();
        ASSERT_TRUE(page->searchProgressShown);
        EXPECT_EQ(progressBoxes(), 0);
        ASSERT_EQ(page->resultsItem->rowCount(), 1);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
        EXPECT_EQ(typeInto(page->nameFilter, "f1").toStdString(), "f1");

        page->resultsItem->child(0, 0)->setCheckState(Qt::Checked);
        page->next();
        ASSERT_EQ(wizard.currentPage, wizard.pathPage);
        auto *pathPage = static_cast<RVPathPage *>(wizard.pathPage);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
        EXPECT_EQ(typeInto(pathPage->pathEdit, "/tmp/typed").toStdString(), "/tmp/typed");
    }
    appStatus.results.clear();
}
