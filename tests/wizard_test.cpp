// The wizard frame and its first three pages on Qt's offscreen platform:
// page switching and refusals, what closing does on each page, the mode
// buttons, the device page's checks, its columns and its listing away from
// the GUI thread, the scanning page's bar and its stop question (answered
// through the box hook), and the wait for a running scan before the window
// goes.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "tests/support/platform_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVCopyPage.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVProgramEnd.h"
#include "ui/RVPushButton.h"
#include "ui/RVQuitDialog.h"
#include "ui/RVRecoveryModePage.h"
#include "ui/RVScanModes.h"
#include "ui/RVScanningPage.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVStandardBox.h"

using uitest::RecordingDrivers;

namespace {

// Every box the pages show, answered with the next of the answers (No when
// they run out).
struct BoxLog {
    std::vector<RVBoxRequest> asked;
    std::vector<QMessageBox::StandardButton> answers;
    BoxLog()
    {
        setStandardBoxHook([this](const RVBoxRequest &r) {
            asked.push_back(r);
            if (answers.empty())
                return r.buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
            const QMessageBox::StandardButton a = answers.front();
            answers.erase(answers.begin());
            return a;
        });
    }
    ~BoxLog() { setStandardBoxHook(nullptr); }
    QStringList texts() const
    {
        QStringList t;
        for (const RVBoxRequest &r : asked)
            t << r.text;
        return t;
    }
};

// Two images: a FAT16 volume without a table and 2 MiB of random bytes.
class Images {
public:
    Images()
    {
        if (!rvtest::have_tool("mkfs.vfat")) {
            reason = "mkfs.vfat missing (dosfstools)";
            return;
        }
        fat = dir.file("fat.img");
        raw = dir.file("raw.img");
        if (rvtest::run("mkfs.vfat -F 16 -C " + fat + " 16384") != 0) {
            reason = "mkfs.vfat failed";
            return;
        }
        rvtest::write_file(raw, rvtest::pattern_bytes(2 << 20, 7));
    }
    rvtest::TempDir dir;
    std::string fat, raw, reason;
};

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rvtest::testApp();
        appStatus.scanThread.setDrivers(RecordingDrivers::table());
        RecordingDrivers::result = 0;
        RecordingDrivers::untilStop = false;
        RecordingDrivers::gate = nullptr;
        appStatus.results.clear();
        appStatus.recType = RecoveryModeUndelete;
        wizard = new RVDataRecoveryWizardFace;
        appStatus.mainWindow = wizard;
        wizard->show();
    }
    void TearDown() override
    {
        RecordingDrivers::untilStop = false;
        delete wizard;
        appStatus.mainWindow = nullptr;
        appStatus.setStartScan(false);
        appStatus.results.clear();
        appStatus.selectedDisk.reset();
        appStatus.selectedPartition.reset();
        appStatus.scanThread.setDrivers(DefaultScanDrivers());
    }
    // Runs the event loop until the wizard shows page.
    bool waitForPage(QWidget *page, int ms = 60000)
    {
        return waitUntil([&] { return wizard->currentPage == page; }, ms);
    }
    QTableWidget *deviceTable() const { return wizard->devicePage->findChild<QTableWidget *>(); }
    // Next on the device page, for a scan that fails: the failure box, then
    // the device page listed again.
    void nextToAFailedScan()
    {
        BoxLog boxes;
        QMetaObject::invokeMethod(wizard->devicePage, "next");
        ASSERT_TRUE(waitForPage(wizard->devicePage));
        ASSERT_TRUE(uitest::wait_for_devices(*wizard->devicePage));
        ASSERT_EQ(boxes.asked.size(), 1u);
        EXPECT_EQ(boxes.asked[0].title, "扫描失败");
    }
    // Runs the event loop until cond holds; false when it does not within ms.
    static bool waitUntil(const std::function<bool()> &cond, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (cond())
                return true;
            QTest::qWait(20);
        }
        return cond();
    }

    RecordingDrivers drivers;
    RVDataRecoveryWizardFace *wizard = nullptr;
};

} // namespace

TEST_F(WizardTest, FramelessFixedSizeWindowStartsOnTheModePage)
{
    EXPECT_TRUE(wizard->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(wizard->minimumSize(), QSize(665, 497));
    EXPECT_EQ(wizard->size(), QSize(665, 497));
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
    EXPECT_TRUE(wizard->modePage->isVisible());
    for (QWidget *page : {static_cast<QWidget *>(wizard->devicePage), static_cast<QWidget *>(wizard->scanningPage),
                          static_cast<QWidget *>(wizard->resultPage), static_cast<QWidget *>(wizard->pathPage),
                          static_cast<QWidget *>(wizard->copyPage)})
        EXPECT_FALSE(page->isVisible());
    EXPECT_EQ(wizard->modePage->palette().color(QPalette::Window), QColor(255, 253, 255));
}

// The six buttons in their grid places, each storing its mode; with nothing
// to list the device page refuses and the mode page stays.
TEST_F(WizardTest, ModeButtonsStoreTheirModeAndAnEmptyListReturnsToTheModePage)
{
    rvtest::ScopedEnv disks("RV_DISKS", "");
    const QList<RVPushButton *> buttons = wizard->modePage->findChildren<RVPushButton *>();
    ASSERT_EQ(buttons.size(), 6);
    struct Case {
        int index; // creation order: undelete, unformat, usb, recycle bin, lost partitions, deep
        int recType;
        bool warns;
    } cases[] = {{0, 0, true}, {1, 1, true}, {2, 4, false}, {3, 0, true}, {4, 2, true}, {5, 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        BoxLog boxes;
        appStatus.recType = 99;
        QTest::mouseClick(buttons[c.index], Qt::LeftButton);
        ASSERT_TRUE(uitest::wait_for_devices(*wizard->devicePage));
        EXPECT_EQ(appStatus.recType, c.recType);
        EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
        EXPECT_FALSE(wizard->devicePage->isVisible());
        const QStringList expected = c.warns ? QStringList{"没有检测到设备！"}
                                             : QStringList{"电脑中未发现可用移动存储设备，请插好存储设备。<br>如果是内存卡，"
                                                           "请连接读卡器后再连接电脑，重新检测即可。<br>是否重新检测？"};
        EXPECT_EQ(boxes.texts(), expected);
        EXPECT_EQ(buttons[c.index]->size(), QSize(139, 109));
    }
    // Two rows of three, 60 pixels apart across and 40 down.
    EXPECT_EQ(buttons[1]->x() - buttons[0]->x(), 139 + 60);
    EXPECT_EQ(buttons[2]->x() - buttons[1]->x(), 139 + 60);
    EXPECT_EQ(buttons[3]->y() - buttons[0]->y(), 109 + 40);
    EXPECT_EQ(buttons[3]->x(), buttons[0]->x());
    EXPECT_TRUE(buttons[5]->toolTip().startsWith("用深度恢复功能应急抢救文档、视频、图片等常用数据"));
}

TEST_F(WizardTest, DevicePageListsSelectsChecksTheFileSystemAndClosesToTheModePage)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    rvtest::ScopedEnv disks("RV_DISKS", (images.fat + ":" + images.raw).c_str());
    BoxLog boxes;
    appStatus.recType = RecoveryModeUndelete;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    ASSERT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->devicePage));
    QTableWidget *table = deviceTable();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), "分区");
    EXPECT_EQ(table->item(0, 2)->text(), "FAT16分区");
    EXPECT_EQ(table->item(0, 3)->text(), "16MB");
    EXPECT_EQ(table->item(1, 2)->text(), "其他分区");
    ASSERT_TRUE(appStatus.selectedPartition);
    EXPECT_FALSE(appStatus.selectedDisk);

    // Undelete refuses the unknown file system and stays.
    table->setCurrentCell(1, 0);
    QMetaObject::invokeMethod(wizard->devicePage, "next");
    EXPECT_EQ(boxes.texts(), QStringList{"暂不支持此种分区模式，请尝试使用深度恢复！"});
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->devicePage));

    // The removable-media mode runs undelete: it refuses the same partition
    // with the same words, and takes the FAT one.
    boxes.asked.clear();
    appStatus.recType = RecoveryModeRemovable;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    ASSERT_EQ(table->rowCount(), 2);
    table->setCurrentCell(1, 0);
    QMetaObject::invokeMethod(wizard->devicePage, "next");
    EXPECT_EQ(boxes.texts(), QStringList{"暂不支持此种分区模式，请尝试使用深度恢复！"});
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->devicePage));
    appStatus.recType = RecoveryModeUndelete;

    // Entering again selects the first row again, even with row 0 current.
    table->setCurrentCell(0, 0);
    appStatus.selectedPartition.reset();
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    EXPECT_TRUE(appStatus.selectedPartition);

    // Closing on the device page asks nothing and shows the mode page.
    boxes.asked.clear();
    wizard->done(0);
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
    EXPECT_TRUE(boxes.asked.empty());

    // Lost partitions: only disks, and Next never warns.
    appStatus.recType = RecoveryModeLostPartitions;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), "硬盘");
    EXPECT_EQ(table->item(1, 0)->text(), "硬盘");
    EXPECT_TRUE(appStatus.selectedDisk);
    QMetaObject::invokeMethod(wizard->devicePage, "pre");
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
}

// FAT12 is read by deep recovery only. With the real drivers: undelete and
// the removable-media mode refuse the partition with the words they use for
// every file system they do not read; the lost-partition search tells the
// volume it found in the same words, not as a failure of the program; deep
// recovery carves its deleted picture.
TEST_F(WizardTest, Fat12IsToldUnsupportedWhereOnlyDeepRecoveryReadsIt)
{
    for (const char *tool : {"mkfs.vfat", "sfdisk", "mcopy", "mdel", "convert"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    rvtest::TempDir dir;
    const std::string listed = dir.file("fat12.img"), lost = dir.file("lost.img");
    const std::string volume = "'" + listed + "'@@1M";
    ASSERT_EQ(rvtest::run("truncate -s 6M '" + listed + "' && echo 'start=2048, size=8192, type=1' | sfdisk -q '" +
                          listed + "' && mkfs.vfat -F 12 --offset=2048 '" + listed + "' 4096 >/dev/null"),
              0);
    rvtest::write_file(dir.file("keep.txt"), rvtest::pattern_bytes(700, 1));
    ASSERT_EQ(rvtest::run("convert -size 64x48 plasma:fractal -seed 5 '" + dir.file("gone.jpg") + "'"), 0);
    ASSERT_EQ(rvtest::run("mcopy -i " + volume + " '" + dir.file("keep.txt") + "' '" + dir.file("gone.jpg") +
                          "' :: && mdel -i " + volume + " ::/gone.jpg"),
              0);
    std::vector<uint8_t> wiped = rvtest::read_file(listed);
    std::fill(wiped.begin() + 446, wiped.begin() + 510, 0);
    rvtest::write_file(lost, wiped);
    const QString words = "暂不支持此种分区模式，请尝试使用深度恢复！";
    appStatus.scanThread.setDrivers(DefaultScanDrivers());

    struct Case {
        int mode;
        const std::string &image;
        const char *row; // kind of the row chosen
        bool refused;    // by the device page, before any scan
        bool fails;      // the scan's box
    };
    const Case cases[] = {
        {RecoveryModeUndelete, listed, "分区", true, false},
        {RecoveryModeRemovable, listed, "分区", true, false},
        {RecoveryModeLostPartitions, lost, "硬盘", false, true},
        {RecoveryModeDeep, listed, "分区", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        rvtest::ScopedEnv disks("RV_DISKS", c.image.c_str());
        BoxLog boxes;
        appStatus.recType = c.mode;
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        QTableWidget *table = deviceTable();
        int row = 0;
        while (row < table->rowCount() && table->item(row, 0)->text() != c.row)
            row++;
        ASSERT_LT(row, table->rowCount());
        table->setCurrentCell(row, 0);
        QMetaObject::invokeMethod(wizard->devicePage, "next");
        if (c.refused) {
            EXPECT_EQ(boxes.texts(), QStringList{words});
            EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->devicePage));
            EXPECT_FALSE(appStatus.startScan());
            continue;
        }
        QWidget *next = c.fails ? static_cast<QWidget *>(wizard->devicePage) : wizard->resultPage;
        ASSERT_TRUE(waitForPage(next));
        ASSERT_TRUE(uitest::wait_for_devices(*wizard->devicePage));
        if (c.fails) {
            ASSERT_EQ(boxes.asked.size(), 1u);
            const QString text = boxes.asked[0].text;
            EXPECT_EQ(boxes.asked[0].title, "扫描失败");
            EXPECT_TRUE(text.startsWith("扫描失败。<br><br>原因：<br>" + words)) << text.toStdString();
            EXPECT_EQ(text.count("深度恢复"), 1) << text.toStdString();
            EXPECT_FALSE(text.contains("Failed!")) << text.toStdString();
            EXPECT_FALSE(text.contains("读取区块大小无效")) << text.toStdString();
        } else {
            EXPECT_TRUE(boxes.asked.empty());
            std::vector<std::string> folders;
            for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
                for (const RVFileDescriptor *child : tree->mRoot->Children)
                    folders.push_back(child->Name);
            EXPECT_NE(std::find(folders.begin(), folders.end(), "jpg"), folders.end());
        }
        wizard->showPage(wizard->modePage, true);
        appStatus.results.clear();
    }
}

// An image named in RV_DISKS that does not open is named with its reason: in
// the warning when nothing else is listed, under the table when others are.
TEST_F(WizardTest, DevicePageNamesTheImagesThatDoNotOpenAndWhy)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    const std::string bad = images.dir.file("bad.E01");
    std::vector<uint8_t> bytes = rvtest::pattern_bytes(4096, 3);
    const uint8_t signature[] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
    std::copy(signature, signature + sizeof signature, bytes.begin());
    rvtest::write_file(bad, bytes);
    const QString reason = QString::fromStdString("无法读取映像 " + bad + "：EWF映像已损坏或不完整，无法打开");
    auto failureLabel = [this]() -> QLabel * {
        for (QLabel *label : wizard->devicePage->findChildren<QLabel *>())
            if (label->text().startsWith("无法读取映像"))
                return label;
        return nullptr;
    };
    appStatus.recType = RecoveryModeUndelete;
    {
        rvtest::ScopedEnv disks("RV_DISKS", bad.c_str());
        BoxLog boxes;
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        EXPECT_EQ(boxes.texts(), QStringList{"没有检测到设备！<br>" + reason});
        EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
    }
    {
        rvtest::ScopedEnv disks("RV_DISKS", (images.fat + ":" + bad).c_str());
        BoxLog boxes;
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        ASSERT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->devicePage));
        EXPECT_EQ(deviceTable()->rowCount(), 1);
        EXPECT_TRUE(boxes.texts().isEmpty());
        QLabel *label = failureLabel();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), reason);
        EXPECT_TRUE(label->isVisible());
    }
    // A FIFO would block the open for good: it is named at once instead, as
    // a folder is.
    const std::string fifo = images.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = images.dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::pair<std::string, std::string> noDisks[] = {
        {fifo, "既不是普通文件也不是块设备"},
        {folder, "是文件夹，不是映像文件或块设备"},
    };
    for (const auto &noDisk : noDisks) {
        rvtest::ScopedEnv disks("RV_DISKS", (images.fat + ":" + noDisk.first).c_str());
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        ASSERT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->devicePage));
        EXPECT_EQ(deviceTable()->rowCount(), 1);
        QLabel *label = failureLabel();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), "无法读取映像 " + noDisk.first + "：" + noDisk.second);
    }
    {
        rvtest::ScopedEnv disks("RV_DISKS", images.fat.c_str());
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        EXPECT_EQ(failureLabel(), nullptr);
    }
}

// The device table's columns take its whole width, a short column is never
// cut, and a cell too narrow for its text has the text as its tip: the two
// images' rows are told apart however long their folder's name.
TEST_F(WizardTest, DeviceColumnsUseTheWidthTheyHaveAndCutCellsTipTheirText)
{
    if (!rvtest::have_tool("mkfs.vfat"))
        GTEST_SKIP() << "mkfs.vfat missing (dosfstools)";
    rvtest::TempDir dir;
    const std::string folder = dir.file("the images made of the card of the camera that was formatted by mistake");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string mbr = folder + "/past-mbr.img", gpt = folder + "/past-gpt.img";
    for (const std::string &image : {mbr, gpt})
        ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -C '" + image + "' 16384 >/dev/null"), 0);
    rvtest::ScopedEnv disks("RV_DISKS", (mbr + ":" + gpt).c_str());
    appStatus.recType = RecoveryModeDeep;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    QCoreApplication::processEvents();
    QTableWidget *table = deviceTable();
    ASSERT_EQ(table->rowCount(), 4);
    QHeaderView *header = table->horizontalHeader();
    int total = 0;
    for (int c = 0; c < table->columnCount(); c++)
        total += header->sectionSize(c);
    EXPECT_EQ(total, table->viewport()->width());
    // A tip is compared without the line breaks and blanks its wrapping to
    // the screen may take.
    const auto unwrapped = [](QString text) { return text.remove('\n').remove(' ').toStdString(); };
    std::vector<std::string> told;
    for (int row = 0; row < table->rowCount(); row++)
        for (int c = 0; c < table->columnCount(); c++) {
            const QTableWidgetItem *item = table->item(row, c);
            const bool whole = table->fontMetrics().horizontalAdvance(item->text()) < header->sectionSize(c);
            const QString tip = rvtest::shownTip(table, table->model()->index(row, c));
            SCOPED_TRACE(item->text().toStdString());
            if (c == 3) {
                EXPECT_TRUE(whole) << "the size is cut";
            }
            EXPECT_EQ(unwrapped(tip), whole ? "" : unwrapped(item->text()));
            if (c == 1)
                told.push_back(unwrapped(whole ? item->text() : tip));
        }
    for (const std::string &image : {mbr, gpt}) {
        const std::string path = unwrapped(QString::fromStdString(image));
        EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                [&](const std::string &t) { return t.find(path) != std::string::npos; }),
                  2)
            << image;
    }
}

// The removable-media mode with nothing found asks again until No, listing
// the disks afresh after each Yes, and then returns to the modes.
TEST_F(WizardTest, RemovableModeListsAgainUntilNo)
{
    rvtest::ScopedEnv disks("RV_DISKS", "");
    BoxLog boxes;
    boxes.answers = {QMessageBox::Yes, QMessageBox::Yes};
    appStatus.recType = RecoveryModeRemovable;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    ASSERT_EQ(boxes.asked.size(), 3u);
    for (const RVBoxRequest &box : boxes.asked)
        EXPECT_TRUE(box.text.startsWith("电脑中未发现可用移动存储设备")) << box.text.toStdString();
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
}

// A disk whose reads hold: the page is shown at once and says which disk it
// reads, Next waits for a row, Back and another mode answer while the first
// listing still holds; the second visit opens no disk again but takes that
// listing's rows, made for its own mode, once the reads go on.
TEST_F(WizardTest, DevicePageAnswersWhileADiskIsReadAndShowsItsRowsOnceRead)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    rvtest::ScopedEnv disks("RV_DISKS", images.fat.c_str());
    BoxLog boxes;
    uitest::HeldListingReads reads;
    RVSelectDevicePage *page = wizard->devicePage;
    const QList<RVPushButton *> modes = wizard->modePage->findChildren<RVPushButton *>();
    ASSERT_EQ(modes.size(), 6);
    const QList<RVPushButton *> buttons = page->findChildren<RVPushButton *>();
    ASSERT_EQ(buttons.size(), 2);
    RVPushButton *pre = buttons[1];
    auto statusText = [page]() {
        for (QLabel *label : page->findChildren<QLabel *>())
            if (label->isVisible() && label->text().startsWith("正在读取磁盘"))
                return label->text();
        return QString();
    };

    QTest::mouseClick(modes[0], Qt::LeftButton);
    ASSERT_TRUE(reads.held(1)) << (reads.readOnGuiThread() ? "the disk was read on the GUI thread" : "no read");
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(page));
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(deviceTable()->rowCount(), 0);
    // The name was sent before the read that holds.
    QCoreApplication::processEvents();
    EXPECT_EQ(statusText(), QString::fromStdString("正在读取磁盘 " + images.fat + "…"));
    QMetaObject::invokeMethod(page, "next");
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(page)) << "nothing to scan yet";

    QTest::mouseClick(pre, Qt::LeftButton);
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
    QTest::mouseClick(modes[5], Qt::LeftButton);
    EXPECT_EQ(appStatus.recType, RecoveryModeDeep);
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(page));
    EXPECT_EQ(page->findChildren<RVDeviceListing *>().size(), 1) << "no second listing beside the first";
    EXPECT_EQ(statusText(), QString::fromStdString("正在读取磁盘 " + images.fat + "…"));
    EXPECT_TRUE(page->listing());

    reads.release();
    ASSERT_TRUE(uitest::wait_for_devices(*page));
    ASSERT_TRUE(uitest::wait_for_every_listing(*page));
    QTableWidget *table = deviceTable();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 2)->text(), "FAT16分区");
    EXPECT_EQ(table->item(1, 0)->text(), "硬盘");
    EXPECT_TRUE(appStatus.selectedPartition) << "the first row is chosen";
    EXPECT_EQ(statusText(), QString());
    EXPECT_TRUE(boxes.asked.empty());
}

TEST_F(WizardTest, ScanningPageRunsTheScanAndTheResultPageFollowsFullScreen)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    rvtest::ScopedEnv disks("RV_DISKS", images.raw.c_str());
    BoxLog boxes;
    appStatus.recType = RecoveryModeDeep;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    QTableWidget *table = deviceTable();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 0)->text(), "硬盘");
    table->setCurrentCell(1, 0);
    ASSERT_TRUE(appStatus.selectedDisk);
    QMetaObject::invokeMethod(wizard->devicePage, "next");
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    EXPECT_FALSE(appStatus.startScan());
    const std::vector<uitest::DriverCall> calls = RecordingDrivers::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].driver, "ScanDeepRecovery");
    EXPECT_TRUE(calls[0].wholeDisk);
    EXPECT_EQ(appStatus.results.size(), 1u);
    EXPECT_TRUE(wizard->isFullScreen());

    // Closing after deep recovery keeps the results and shows the mode page
    // at the fixed size.
    wizard->done(0);
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
    EXPECT_EQ(appStatus.results.size(), 1u);
    EXPECT_FALSE(wizard->isFullScreen());
    EXPECT_EQ(wizard->size(), QSize(665, 497));
    EXPECT_TRUE(boxes.asked.empty());
}

// Closing on the result page after another scan offers deep recovery.
TEST_F(WizardTest, ClosingTheResultPageOffersDeepRecoveryOrReturnsToTheModes)
{
    rvtest::MemoryDisk disk(std::vector<uint8_t>(64 * 1024, 0));
    struct Case {
        bool accept;
    } cases[] = {{true}, {false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.accept);
        RecordingDrivers fresh;
        appStatus.selectedDisk = boost::shared_ptr<RVDisk>(disk.disk(), [](RVDisk *) {});
        appStatus.recType = RecoveryModeUnformat;
        const boost::shared_ptr<RVDirTree> old(new RVDirTree);
        appStatus.results.push_back(old);
        wizard->showPage(wizard->resultPage, true);
        const bool accept = c.accept;
        QTimer::singleShot(0, [accept]() {
            QWidget *w = QApplication::activeModalWidget();
            RVQuitDialog *dialog = qobject_cast<RVQuitDialog *>(w);
            ASSERT_NE(dialog, nullptr);
            if (accept)
                QMetaObject::invokeMethod(dialog->findChild<RVQuitWidget *>(), "setDR");
            else
                dialog->done(0);
        });
        wizard->done(0);
        if (c.accept) {
            EXPECT_EQ(appStatus.recType, RecoveryModeDeep);
            EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->scanningPage));
            ASSERT_TRUE(waitForPage(wizard->resultPage));
            ASSERT_EQ(RecordingDrivers::calls().size(), 1u);
            EXPECT_EQ(RecordingDrivers::calls()[0].driver, "ScanDeepRecovery");
            ASSERT_EQ(appStatus.results.size(), 1u);
            EXPECT_NE(appStatus.results.front(), old) << "the new scan starts from an empty list";
        } else {
            EXPECT_TRUE(appStatus.results.empty());
            EXPECT_EQ(appStatus.recType, RecoveryModeUnformat);
            EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->modePage));
            EXPECT_TRUE(RecordingDrivers::calls().empty());
        }
        wizard->showPage(wizard->modePage, true);
    }
    appStatus.selectedDisk.reset();
}

TEST_F(WizardTest, PathPageClosesToTheResultPageAndTheModePageEndsTheLoop)
{
    wizard->showPage(wizard->pathPage, true);
    wizard->done(0);
    EXPECT_EQ(wizard->currentPage, wizard->resultPage);

    // The mode page only leaves the loop; the copy page with nothing running
    // also closes the window.
    struct Case {
        bool modePage;
        bool stillVisible;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.modePage);
        wizard->show();
        wizard->showPage(c.modePage ? static_cast<RVWizardPage *>(wizard->modePage) : wizard->copyPage, true);
        // The application's own loop: a loop that exit() ended stays ended
        // for plain event loops until it runs again.
        QTimer::singleShot(0, [this]() { wizard->done(0); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, []() { QCoreApplication::exit(7); });
        guard.start(120000);
        EXPECT_EQ(QApplication::exec(), 0) << "done leaves the event loop with 0";
        EXPECT_EQ(wizard->isVisible(), c.stillVisible);
    }
}

// Closing during a scan asks only about the scan; No leaves it running, Yes
// stops it, and the result page follows once the thread has ended.
TEST_F(WizardTest, StopQuestionDuringAScanKeepsTheWindowAndStopsOnYes)
{
    rvtest::MemoryDisk disk(std::vector<uint8_t>(64 * 1024, 0));
    appStatus.selectedDisk = boost::shared_ptr<RVDisk>(disk.disk(), [](RVDisk *) {});
    appStatus.recType = RecoveryModeDeep;
    RecordingDrivers::untilStop = true;
    BoxLog boxes;
    wizard->showPage(wizard->scanningPage, true);
    ASSERT_TRUE(appStatus.startScan());
    const QString question = "现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。<br>您确定要中断扫描吗？";

    boxes.answers = {QMessageBox::No};
    wizard->done(0);
    QTest::qWait(200);
    EXPECT_EQ(boxes.texts(), QStringList{question});
    EXPECT_EQ(boxes.asked[0].defaultButton, QMessageBox::No);
    EXPECT_TRUE(appStatus.scanThread.isRunning());
    EXPECT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(wizard->scanningPage));

    boxes.answers = {QMessageBox::Yes};
    QMetaObject::invokeMethod(wizard->scanningPage->findChild<RVPushButton *>(), "click");
    EXPECT_EQ(boxes.texts(), (QStringList{question, question}));
    EXPECT_TRUE(wizard->isVisible());
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    EXPECT_FALSE(appStatus.scanThread.isRunning());
    appStatus.selectedDisk.reset();
}

// The window going away while a scan runs stops the scan and waits for it,
// so that no page or result is released under the running thread.
TEST_F(WizardTest, DeletingTheWindowDuringAScanWaitsForTheThread)
{
    rvtest::MemoryDisk disk(std::vector<uint8_t>(64 * 1024, 0));
    appStatus.selectedDisk = boost::shared_ptr<RVDisk>(disk.disk(), [](RVDisk *) {});
    appStatus.recType = RecoveryModeDeep;
    RecordingDrivers::untilStop = true;
    wizard->showPage(wizard->scanningPage, true);
    ASSERT_TRUE(uitest::poll_until([] { return appStatus.scanThread.isRunning(); }));
    delete wizard;
    wizard = nullptr;
    EXPECT_FALSE(appStatus.scanThread.isRunning());
    appStatus.selectedDisk.reset();
}

TEST(ScanningPageBar, FractionsGiveBusyOrTenThousandSteps)
{
    rvtest::testApp();
    struct Case {
        double fraction;
        int maximum;
        int value;
    } cases[] = {
        {0.0, 0, -1}, {5e-8, 0, -1}, {1.0, 0, -1}, {0.99999995, 0, -1},
        {0.5, 10000, 5000}, {0.25, 10000, 2500}, {0.33333, 10000, 3333},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fraction);
        QProgressBar bar;
        bar.setRange(0, 0);
        RVScanningPage::setBarFraction(&bar, c.fraction);
        EXPECT_EQ(bar.minimum(), 0);
        EXPECT_EQ(bar.maximum(), c.maximum);
        if (c.value >= 0) {
            EXPECT_EQ(bar.value(), c.value);
        }
    }
}

// Closing during a copy asks; No changes nothing, Yes stops the copy before
// its next file and shows the path page; closed again while it stops, the
// program ends.
namespace {
int loopEnds = 0;
} // namespace

TEST_F(WizardTest, ClosingDuringACopyAsksAndStopsOnYes)
{
    rvtest::TempDir target;
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(64 * 1024, 3);
    uitest::Gate gate;
    uitest::HeldDisk disk(bytes, gate);
    appStatus.results.push_back(uitest::result_tree(
        "丢失的文件", {{10, 0, false, "a.bin", 0, 1000, true}, {11, 0, false, "b.bin", 4096, 1000, true}}, disk.disk()));
    appStatus.recoverPath = QString::fromStdString(target.path() + "/数据恢复结果");
    wizard->showPage(wizard->copyPage, true);
    appStatus.setStartRecover(true);
    ASSERT_TRUE(gate.entered());

    BoxLog boxes;
    boxes.answers = {QMessageBox::No};
    wizard->done(0);
    EXPECT_EQ(boxes.texts(), QStringList{"恢复尚未完成，确定要中断恢复？"});
    EXPECT_EQ(boxes.asked[0].title, "警告");
    EXPECT_EQ(wizard->currentPage, wizard->copyPage);
    EXPECT_TRUE(appStatus.startRecover());

    // Yes: the page stays until the copy has ended, then the path page.
    boxes.answers = {QMessageBox::Yes};
    wizard->done(0);
    EXPECT_EQ(wizard->currentPage, wizard->copyPage);
    EXPECT_TRUE(static_cast<RVCopyFilePage *>(wizard->copyPage)->stopping());
    // Closed again while the stopped copy still waits for its read: nothing
    // is asked, and the program's event loop is ended (the wizard's end
    // does not wait for the copy beyond a second).
    loopEnds = 0;
    const RVEventLoopEnd earlier = SetEventLoopEnd([] { loopEnds++; });
    wizard->done(0);
    SetEventLoopEnd(earlier);
    EXPECT_EQ(boxes.asked.size(), 2u) << "closing again while it stops asks nothing";
    EXPECT_EQ(loopEnds, 1) << "closing again while it stops ends the program";
    gate.open();
    ASSERT_TRUE(waitForPage(wizard->pathPage));
    EXPECT_FALSE(appStatus.recoverThread.isRunning());
    EXPECT_FALSE(appStatus.startRecover());
    EXPECT_TRUE(std::filesystem::exists(target.path() + "/数据恢复结果/丢失的文件/a.bin"));
    EXPECT_FALSE(std::filesystem::exists(target.path() + "/数据恢复结果/丢失的文件/b.bin"));
    appStatus.results.clear();
    appStatus.recoverPath.clear();
}

namespace {

// An undelete driver that fails as a volume that cannot be mounted does:
// its reason first, then the driver's own failure text. With partial set it
// keeps one found file.
bool g_partial = false;
int failing_undelete(RVDirTreeList &results, RVPartition &, RVDisk *)
{
    RVError::Error("挂载NTFS分区失败! <名字>", true, true, RV_REPORT_ERROR);
    if (g_partial)
        results.push_back(uitest::result_tree("丢失的文件", {{1, 0, false, "A.TXT", 0, 10, false}}, nullptr));
    RVError::Error("ScanDeletedFileRecord Failed!请联系软件开发者", true, true, RV_REPORT_ERROR);
    return -1;
}

} // namespace

// A failed scan is not "nothing found": the wizard's box says it failed and
// why; with nothing found the device page is shown again, with partial
// results the result page follows the box.
TEST_F(WizardTest, FailedScanShowsItsReasonInsteadOfAnEmptyResult)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    rvtest::ScopedEnv disks("RV_DISKS", images.fat.c_str());
    RVScanDrivers failing = RecordingDrivers::table();
    failing.undelete = failing_undelete;
    appStatus.scanThread.setDrivers(failing);
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        g_partial = partial;
        BoxLog boxes;
        appStatus.recType = RecoveryModeUndelete;
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        ASSERT_TRUE(appStatus.selectedPartition);
        QMetaObject::invokeMethod(wizard->devicePage, "next");
        QWidget *expected = partial ? static_cast<QWidget *>(wizard->resultPage) : wizard->devicePage;
        ASSERT_TRUE(waitForPage(expected));
        ASSERT_TRUE(uitest::wait_for_devices(*wizard->devicePage));
        ASSERT_EQ(boxes.asked.size(), 1u);
        const RVBoxRequest &box = boxes.asked[0];
        EXPECT_EQ(box.title, partial ? "警告" : "扫描失败");
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.parent, wizard->scanningPage) << "the wizard's own box";
        EXPECT_TRUE(box.text.startsWith(partial ? "扫描未能完成，以下结果并不表示其中没有文件。" : "扫描失败。"))
            << box.text.toStdString();
        EXPECT_FALSE(box.text.contains("未能完整读取")) << "every sector was read";
        // No sector unreadable, no file system that failed to open: the
        // program failed, and says all it reported.
        EXPECT_TRUE(box.text.contains("挂载NTFS分区失败! &lt;名字&gt;")) << "the reason, escaped";
        EXPECT_TRUE(box.text.contains("ScanDeletedFileRecord Failed!"));
        EXPECT_EQ(box.text.contains("请选择其他分区或磁盘，或尝试使用深度恢复。"), !partial);
        EXPECT_TRUE(appStatus.scanFailed());
        EXPECT_FALSE(appStatus.startScan());
        if (partial) {
            EXPECT_TRUE(wizard->isFullScreen());
            EXPECT_EQ(appStatus.results.size(), 1u);
        } else {
            EXPECT_FALSE(wizard->isFullScreen());
            EXPECT_TRUE(appStatus.selectedPartition) << "the device page chose its first row again";
        }
        wizard->showPage(wizard->modePage, true);
    }
    g_partial = false;
}

// What a failed scan reported, by mode: the sectors not read first, the
// scanned file system's failure to open only where the mode reads the file
// system, every engine message only where neither is there (the program
// failed); the advice, when no result follows, fits the mode.
TEST_F(WizardTest, FailureReasonsAndAdviceFitTheMode)
{
    const QString notRead = "无法读取1个扇区(共512字节)：扇区5";
    const QString ntfs = "NTFS分区打开失败!";
    const QString fatBoot = "无法读取FAT引导扇区(扇区2048)，也没有可用的备份引导扇区\n";
    const QString driver = "ScanDeletedFileRecord Failed!请联系软件开发者";
    const QString freeSpace = "RVNTFSPartition::GetFreeSpace中挂载NTFS分区失败!";
    const QString deepToo = "请选择其他分区或磁盘，或尝试使用深度恢复。";
    const QString other = "请选择其他分区或磁盘。";
    const QString unread = "暂不支持此种分区模式，请尝试使用深度恢复！";
    struct Case {
        int mode;
        QStringList errors;
        QStringList reasons;
        QString advice; // when no result follows
    };
    const Case cases[] = {
        {RecoveryModeUndelete, {ntfs, driver, notRead}, {notRead, ntfs}, deepToo},
        {RecoveryModeUndelete, {fatBoot, driver}, {fatBoot}, deepToo},
        {RecoveryModeUndelete, {driver}, {driver}, deepToo},
        {RecoveryModeRemovable, {ntfs, driver, notRead}, {notRead, ntfs}, deepToo},
        {RecoveryModeUnformat, {ntfs, notRead}, {notRead}, deepToo},
        {RecoveryModeLostPartitions, {driver, notRead}, {notRead}, deepToo},
        // Volumes found that the mode does not read: told once, and the
        // advice does not name deep recovery a second time.
        {RecoveryModeLostPartitions, {unread, driver, unread}, {unread}, other},
        {RecoveryModeLostPartitions, {unread, notRead}, {notRead, unread}, other},
        {RecoveryModeDeep, {freeSpace, notRead}, {notRead}, other},
        {RecoveryModeRecycleBin, {"ScanRecbin Failed!请联系软件开发者", notRead}, {notRead}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.errors.join('|').toStdString());
        EXPECT_EQ(RVScanningPage::scanFailureReasons(c.errors, c.mode), c.reasons);
        QStringList escaped;
        for (const QString &reason : c.reasons)
            escaped << reason.toHtmlEscaped();
        for (bool resultsFollow : {false, true}) {
            const QString text = RVScanningPage::scanFailureText(c.errors, c.mode, resultsFollow);
            EXPECT_TRUE(text.contains("<br><br>原因：<br>" + escaped.join("<br>"))) << text.toStdString();
            EXPECT_EQ(text.contains("以下结果"), resultsFollow) << text.toStdString();
            const QString advice = resultsFollow || c.advice.isEmpty() ? QString() : "<br><br>" + c.advice;
            EXPECT_TRUE(text.endsWith(escaped.last() + advice)) << text.toStdString();
        }
    }
    EXPECT_EQ(RVScanningPage::scanFailureTitle(false), "扫描失败");
    EXPECT_EQ(RVScanningPage::scanFailureTitle(true), "警告");
}

// A scan that fails only for want of a selection says so as its reason.
TEST_F(WizardTest, FailureTextNamesEveryReasonAndAScanThatWorksShowsNoBox)
{
    const QString text = RVScanningPage::scanFailureText({"a & b", "<i>c</i>"}, RecoveryModeUndelete, false);
    EXPECT_TRUE(text.contains("原因：<br>a &amp; b<br>&lt;i&gt;c&lt;/i&gt;")) << text.toStdString();
    EXPECT_FALSE(RVScanningPage::scanFailureText({}, RecoveryModeUndelete, false).contains("原因"));

    BoxLog boxes;
    RecordingDrivers::result = 0;
    rvtest::MemoryDisk disk(std::vector<uint8_t>(64 * 1024, 0));
    appStatus.selectedDisk = boost::shared_ptr<RVDisk>(disk.disk(), [](RVDisk *) {});
    appStatus.recType = RecoveryModeLostPartitions;
    wizard->showPage(wizard->scanningPage, true);
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    EXPECT_TRUE(boxes.asked.empty());
    wizard->showPage(wizard->modePage, true);
    appStatus.selectedDisk.reset();
}

// The row the user chose stays chosen when a failed scan's box brings the
// device page back, which lists the disks afresh: not the first row again.
TEST_F(WizardTest, FailedScanReturnsToTheRowTheUserChose)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    const std::string second = images.dir.file("second.img");
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -C " + second + " 16384 >/dev/null"), 0);
    rvtest::ScopedEnv disks("RV_DISKS", (images.fat + ":" + second).c_str());
    RVScanDrivers failing = RecordingDrivers::table();
    failing.undelete = failing_undelete;
    appStatus.scanThread.setDrivers(failing);
    g_partial = false;
    appStatus.recType = RecoveryModeUndelete;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    QTableWidget *table = deviceTable();
    ASSERT_EQ(table->rowCount(), 2);
    for (const int chosen : {1, 0}) {
        SCOPED_TRACE(chosen);
        table->setCurrentCell(chosen, 0);
        const QString device = table->item(chosen, 1)->text();
        ASSERT_NO_FATAL_FAILURE(nextToAFailedScan());
        ASSERT_EQ(table->rowCount(), 2);
        EXPECT_EQ(table->currentRow(), chosen);
        const QList<QTableWidgetItem *> highlighted = table->selectedItems();
        EXPECT_TRUE(!highlighted.isEmpty() && highlighted.first()->row() == chosen);
        ASSERT_TRUE(appStatus.selectedPartition);
        EXPECT_EQ(RVDeviceList::unmountedPartitionName(appStatus.selectedPartition.get()), device)
            << "the scan's choice is the highlighted row";
    }
}

// The chosen row stays chosen when its disk fails the scan from its start and
// the listing after the failure box no longer reads the partition's boot
// sector, so that the row shows another file system: the choice is the
// partition (its disk and start), not what its row shows.
TEST_F(WizardTest, FailedScanKeepsThePartitionChosenWhoseRowTheFailureChanged)
{
    if (!rvtest::have_tool("mkfs.vfat"))
        GTEST_SKIP() << "mkfs.vfat missing (dosfstools)";
    rvtest::TempDir dir;
    const std::string fat12 = dir.file("a12.img"), fat16 = dir.file("b16.img"), fat32 = dir.file("c32.img");
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 12 -C " + fat12 + " 2048 >/dev/null"), 0);
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -C " + fat16 + " 16384 >/dev/null"), 0);
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 32 -C " + fat32 + " 34000 >/dev/null"), 0);
    rvtest::ScopedEnv disks("RV_DISKS", (fat12 + ":" + fat16 + ":" + fat32).c_str());
    uitest::HeldListingReads reads(fat32, false);
    appStatus.scanThread.setDrivers(DefaultScanDrivers());
    appStatus.recType = RecoveryModeUndelete;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    QTableWidget *table = deviceTable();
    ASSERT_EQ(table->rowCount(), 3);
    const QString chosen = QString::fromStdString(fat32 + " #0");
    ASSERT_EQ(table->item(2, 1)->text(), chosen);
    EXPECT_EQ(table->item(2, 2)->text(), "FAT32分区");
    table->setCurrentCell(2, 0);

    reads.fail();
    ASSERT_NO_FATAL_FAILURE(nextToAFailedScan());
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(2, 1)->text(), chosen);
    EXPECT_NE(table->item(2, 2)->text(), "FAT32分区") << "the failed listing still reads the boot sector";
    EXPECT_EQ(table->currentRow(), 2);
    ASSERT_TRUE(appStatus.selectedPartition);
    EXPECT_EQ(RVDeviceList::unmountedPartitionName(appStatus.selectedPartition.get()), chosen)
        << "Next would scan a partition the user did not choose";
}

// A scan whose device read hangs: the page counts the time itself every
// second and, once the read has taken some seconds, says that it reads
// sectors hard to read; the stop answered Yes tells at once that the scan
// stops, its button off, while the read still hangs. The next scan's page
// is the usual one again.
TEST_F(WizardTest, ScanningPageMovesWhileAReadHangsAndTellsItsStop)
{
    Images images;
    if (!images.reason.empty())
        GTEST_SKIP() << images.reason;
    rvtest::ScopedEnv disks("RV_DISKS", images.fat.c_str());
    uitest::HeldListingReads reads(images.fat, false);
    appStatus.scanThread.setDrivers(DefaultScanDrivers());
    appStatus.recType = RecoveryModeUndelete;
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    ASSERT_TRUE(appStatus.selectedPartition);
    RVScanningPage *page = wizard->scanningPage;
    RVPushButton *stop = page->findChild<RVPushButton *>();
    ASSERT_NE(stop, nullptr);
    auto shown = [page](const QString &text) {
        for (QLabel *label : page->findChildren<QLabel *>())
            if (label->isVisible() && label->text().contains(text))
                return true;
        return false;
    };

    reads.hold();
    BoxLog boxes;
    QMetaObject::invokeMethod(wizard->devicePage, "next");
    ASSERT_EQ(wizard->currentPage, static_cast<RVWizardPage *>(page));
    ASSERT_TRUE(reads.held(1)) << (reads.readOnGuiThread() ? "the disk was read on the GUI thread" : "no read");
    EXPECT_TRUE(waitUntil([&] { return shown("已花费时间: 0分1秒"); })) << "the time does not move";
    EXPECT_TRUE(waitUntil([&] { return shown("正在读取难以读取的扇区…"); })) << "the long read is not told";
    EXPECT_TRUE(waitUntil([&] { return shown("已花费时间: 0分4秒"); })) << "the time stops";
    EXPECT_TRUE(shown("正在努力搜索文件"));
    EXPECT_TRUE(stop->isEnabled());

    boxes.answers = {QMessageBox::Yes};
    QMetaObject::invokeMethod(stop, "click");
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_TRUE(appStatus.scanThread.isRunning()) << "the read still hangs";
    EXPECT_TRUE(shown("正在中断扫描，请稍候...")) << "the stop is not told";
    EXPECT_FALSE(shown("正在努力搜索文件"));
    EXPECT_FALSE(stop->isEnabled());

    reads.release();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage != page; }));
    EXPECT_FALSE(appStatus.scanThread.isRunning());

    appStatus.scanThread.setDrivers(RecordingDrivers::table());
    RecordingDrivers::untilStop = true;
    wizard->showPage(page, true);
    EXPECT_TRUE(shown("正在努力搜索文件"));
    EXPECT_FALSE(shown("正在中断扫描"));
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(shown("已花费时间: 0分0秒"));
    EXPECT_FALSE(shown("正在读取难以读取的扇区…"));
    RecordingDrivers::untilStop = false;
    appStatus.requestStop();
    EXPECT_TRUE(waitUntil([&] { return wizard->currentPage != page; }));
}

TEST(ScanningPageTime, WholeMinutesAndTheSecondsLeft)
{
    rvtest::testApp();
    const struct {
        qint64 ms;
        const char *text;
    } cases[] = {
        {0, "已花费时间: 0分0秒"},       {999, "已花费时间: 0分0秒"},      {1000, "已花费时间: 0分1秒"},
        {59999, "已花费时间: 0分59秒"},  {60000, "已花费时间: 1分0秒"},    {3723000, "已花费时间: 62分3秒"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RVScanningPage::elapsedText(c.ms), QString::fromUtf8(c.text)) << c.ms;
}
