// The wizard off its main road, on Qt's offscreen platform with the real
// drivers over FAT images: a copy stopped mid-file over a slow disk, Back,
// the device page listed again and a scan of another image; a preview still
// reading while its page is left and the disks are listed again; the open
// descriptors over many visits of the device page, and its threads and
// descriptors over many visits while a disk's reads hang.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <QLabel>
#include <QStandardItem>
#include <QTableWidget>
#include <QTest>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVCopyPage.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVDeviceList.h"
#include "ui/RVPreviewThread.h"
#include "ui/RVPreviewWindow.h"
#include "ui/RVPushButton.h"
#include "ui/RVRecoveryModePage.h"
#include "ui/RVResultViews.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVResultPage.h"
#include "ui/RVStandardBox.h"

namespace fs = std::filesystem;

namespace {

// Reads of the disk records hooked here are counted, and once hold is set
// the read numbered heldRead (or the first one, when heldRead is 0) waits at
// that gate: a stalling drive.
struct HeldReads {
    static std::atomic<int> reads;
    static std::atomic<int> heldRead;
    static std::atomic<uitest::Gate *> hold;
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);

    static void hook(disk_record *record)
    {
        if (record->pread != &pread) {
            inner = record->pread;
            record->pread = &pread;
        }
    }
    static int pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        const int read = ++reads;
        uitest::Gate *gate = hold.load();
        if (gate != nullptr && (heldRead == 0 || read == heldRead) && hold.compare_exchange_strong(gate, nullptr))
            gate->wait();
        return inner(record, buffer, count, offset);
    }
};
std::atomic<int> HeldReads::reads(0);
std::atomic<int> HeldReads::heldRead(0);
std::atomic<uitest::Gate *> HeldReads::hold(nullptr);
int (*HeldReads::inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

// Boxes answered Yes (questions) or Ok.
struct AnswerYes : uitest::BoxRecorder {
    AnswerYes() : BoxRecorder(QMessageBox::Yes) {}
};

size_t entries_of(const char *folder)
{
    size_t count = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it)
        count++;
    return count;
}

size_t open_descriptors()
{
    return entries_of("/proc/self/fd");
}

size_t threads()
{
    return entries_of("/proc/self/task");
}

// Regular files below folder, by path relative to it.
std::vector<std::string> files_below(const std::string &folder)
{
    std::vector<std::string> found;
    if (!fs::exists(folder))
        return found;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            found.push_back(fs::relative(entry.path(), folder).string());
    return found;
}

RVFileDescriptor *found_named(const std::string &name)
{
    for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
        if (tree)
            for (const auto &entry : tree->mFilMap)
                if (entry.second && entry.second->Name == name)
                    return entry.second.get();
    return nullptr;
}

class WizardPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = fatimg::missing_tool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " not available";
        rvtest::testApp();
        // a.img: a deleted file of 6 MiB, six read runs of the copy, and a
        // small one; b.img: one deleted report.
        a = fatimg::make_image(dir.file("a.img"), 32, 16, "-s 8", true);
        b = fatimg::make_image(dir.file("b.img"), 16, 16, "-s 1", true);
        ASSERT_TRUE(a.ok && b.ok);
        big = rvtest::pattern_bytes(6 << 20, 11);
        report = std::vector<uint8_t>(3000, 'r');
        ASSERT_EQ(0, fatimg::put_file(a, "/Small note.txt", std::vector<uint8_t>(100, 's')));
        ASSERT_EQ(0, fatimg::put_file(a, "/Big video.bin", big));
        ASSERT_EQ(0, fatimg::mdel(a, "/Small note.txt"));
        ASSERT_EQ(0, fatimg::mdel(a, "/Big video.bin"));
        ASSERT_EQ(0, fatimg::put_file(b, "/Quarterly report.txt", report));
        ASSERT_EQ(0, fatimg::mdel(b, "/Quarterly report.txt"));
        disks.reset(new rvtest::ScopedEnv("RV_DISKS", (a.path + ":" + b.path).c_str()));
        appStatus.scanThread.setDrivers(DefaultScanDrivers());
        appStatus.results.clear();
        appStatus.recType = RecoveryModeUndelete;
        HeldReads::hold = nullptr;
        HeldReads::heldRead = 0;
        wizard = new RVDataRecoveryWizardFace;
        appStatus.mainWindow = wizard;
        wizard->show();
    }
    void TearDown() override
    {
        HeldReads::hold = nullptr;
        HeldReads::heldRead = 0;
        delete wizard;
        appStatus.mainWindow = nullptr;
        appStatus.results.clear();
        appStatus.recoverPath.clear();
        appStatus.selectedDisk.reset();
        appStatus.selectedPartition.reset();
        allPartitions.clear();
        allDisks.clear();
    }
    bool waitForPage(RVWizardPage *page)
    {
        for (int waited = 0; waited < 120000; waited += 20) {
            if (wizard->currentPage == page)
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    // The device page entered afresh, the image's partition chosen.
    void choose(const fatimg::Image &image)
    {
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        ASSERT_EQ(wizard->currentPage, wizard->devicePage);
        QTableWidget *table = wizard->devicePage->findChild<QTableWidget *>();
        for (int row = 0; row < table->rowCount(); row++)
            if (table->item(row, 1)->text().startsWith(QString::fromStdString(image.path))) {
                table->setCurrentCell(row, 0);
                ASSERT_TRUE(appStatus.selectedPartition);
                return;
            }
        FAIL() << "no row for " << image.path;
    }
    // Chooses the image and scans it; the result page follows.
    void scan(const fatimg::Image &image)
    {
        choose(image);
        QMetaObject::invokeMethod(wizard->devicePage, "next");
        ASSERT_TRUE(waitForPage(wizard->resultPage));
    }
    QString resultTitle() const { return static_cast<RVRecoveryPage *>(wizard->resultPage)->titleLabel->text(); }

    rvtest::TempDir dir;
    fatimg::Image a, b;
    std::vector<uint8_t> big, report;
    std::unique_ptr<rvtest::ScopedEnv> disks;
    RVDataRecoveryWizardFace *wizard = nullptr;
};

} // namespace

// Back during a copy stops it inside its file and the page waits for it; the
// disks listed again and another image scanned, that scan runs whole and the
// old results still read their own disk.
TEST_F(WizardPathsTest, CopyStoppedMidFileThenBackThenANewScanRunsWhole)
{
    scan(a);
    EXPECT_FALSE(appStatus.scanStopped());
    RVFileDescriptor *bigFile = found_named("Big video.bin");
    ASSERT_NE(bigFile, nullptr);
    ASSERT_NE(found_named("Small note.txt"), nullptr);
    for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
        tree->SetAllSelected(false);
    bigFile->Selected = true;
    found_named("Small note.txt")->Selected = true;

    // The copy's third 1 MiB run, inside the large file whichever comes
    // first, waits until Back has been answered.
    uitest::Gate gate;
    HeldReads::hook(appStatus.selectedPartition->mpDisk->mpDiskRecord);
    HeldReads::reads = 0;
    HeldReads::heldRead = 3;
    HeldReads::hold = &gate;
    const std::string target = dir.file("out");
    appStatus.recoverPath = QString::fromStdString(target);
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(gate.entered());

    AnswerYes boxes;
    RVCopyFilePage *copy = static_cast<RVCopyFilePage *>(wizard->copyPage);
    const int readsAtStop = HeldReads::reads;
    copy->pre();
    gate.open();
    EXPECT_EQ(wizard->currentPage, wizard->copyPage) << "the page waits for the copy";
    EXPECT_TRUE(copy->stopping());
    EXPECT_FALSE(copy->preButton->isEnabled());
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    EXPECT_FALSE(appStatus.recoverThread.isRunning());
    EXPECT_FALSE(appStatus.startRecover());
    EXPECT_EQ(HeldReads::reads, readsAtStop) << "no read run after the one the stop came in";
    ASSERT_EQ(boxes.asked.size(), 1u) << "no end box after Back";
    // The stopped file is dropped, temporary and all; the small one, whichever
    // order the files come in, is whole or not there.
    for (const std::string &file : files_below(target)) {
        EXPECT_NE(fs::path(file).filename(), "Big video.bin") << file;
        EXPECT_EQ(fs::path(file).filename(), "Small note.txt") << file;
    }

    // The disks listed again; the results of the last scan still read theirs.
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    EXPECT_EQ(drivertest::contents(*bigFile), big);

    // Another image scanned: its scan is not stopped by the copy's stop.
    scan(b);
    EXPECT_FALSE(appStatus.scanStopped());
    EXPECT_FALSE(appStatus.scanFailed());
    EXPECT_FALSE(resultTitle().contains("中断"));
    RVFileDescriptor *found = found_named("Quarterly report.txt");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(drivertest::contents(*found), report);
}

// A preview still reading when its page is left and the disks are listed
// again reads a disk that stays open, and shows once it is done.
TEST_F(WizardPathsTest, PreviewReadingWhileThePageIsLeftAndTheDisksListedAgain)
{
    choose(b);
    QMetaObject::invokeMethod(wizard->devicePage, "next");
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    RVRecoveryPage *page = static_cast<RVRecoveryPage *>(wizard->resultPage);
    QStandardItem *tree = page->rootItem->child(0, 0);
    ASSERT_NE(tree, nullptr);
    int row = -1;
    for (int r = 0; r < tree->rowCount(); r++)
        if (tree->child(r, 0)->text() == "Quarterly report.txt")
            row = r;
    ASSERT_GE(row, 0);

    uitest::Gate gate;
    HeldReads::hook(appStatus.selectedPartition->mpDisk->mpDiskRecord);
    HeldReads::hold = &gate;
    page->tableView->setRootIndex(tree->index());
    page->tableView->selectRow(row);
    ASSERT_TRUE(gate.entered());
    ASSERT_TRUE(page->previewThread->isRunning());

    // Left as its Back leaves it, then the device page listed again.
    appStatus.results.clear();
    wizard->showPage(wizard->modePage, true);
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&] {
        QCoreApplication::processEvents();
        return !page->previewThread->isRunning();
    }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->previewWindow->pendingText.contains("rrrr")) << "the preview read the file";
    EXPECT_EQ(wizard->currentPage, wizard->devicePage);
}

TEST_F(WizardPathsTest, FiftyVisitsOfTheDevicePageKeepTheDescriptorsFlat)
{
    ASSERT_TRUE(uitest::enter_device_page(*wizard));
    const size_t first = open_descriptors();
    for (int visit = 1; visit < 50; visit++) {
        wizard->showPage(wizard->modePage, true);
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
    }
    EXPECT_EQ(open_descriptors(), first);
    EXPECT_EQ(wizard->devicePage->findChild<QTableWidget *>()->rowCount(), 2);

    // Each visit left while its listing runs, and taken up by the next: once
    // the listing has ended, none keeps a disk open.
    for (int visit = 0; visit < 50; visit++) {
        wizard->showPage(wizard->modePage, true);
        wizard->showPage(wizard->devicePage, true);
    }
    ASSERT_TRUE(uitest::wait_for_devices(*wizard->devicePage));
    ASSERT_TRUE(uitest::wait_for_every_listing(*wizard->devicePage));
    EXPECT_EQ(open_descriptors(), first);
    EXPECT_EQ(wizard->devicePage->findChild<QTableWidget *>()->rowCount(), 2);
}

// A disk whose reads hang: the visits that come meanwhile, in two modes, take
// up the one listing that reads it and open no disk again; its rows come once
// the reads go on.
TEST_F(WizardPathsTest, FiftyVisitsWhileADisksReadsHangKeepThreadsAndDescriptorsFlat)
{
    uitest::HeldListingReads reads;
    RVSelectDevicePage *page = wizard->devicePage;
    wizard->showPage(page, true);
    ASSERT_TRUE(reads.held(1)) << (reads.readOnGuiThread() ? "a disk was read on the GUI thread" : "no read");
    const size_t firstThreads = threads();
    const size_t firstDescriptors = open_descriptors();
    for (int visit = 1; visit < 50; visit++) {
        wizard->showPage(wizard->modePage, true);
        appStatus.recType = visit % 2 ? RecoveryModeDeep : RecoveryModeUndelete;
        wizard->showPage(page, true);
        ASSERT_TRUE(page->listing());
    }
    EXPECT_EQ(threads(), firstThreads);
    EXPECT_EQ(open_descriptors(), firstDescriptors);
    EXPECT_EQ(page->findChild<QTableWidget *>()->rowCount(), 0);

    // The last visit is in deep recovery: both disks and their partitions.
    reads.release();
    ASSERT_TRUE(uitest::wait_for_devices(*page));
    ASSERT_TRUE(uitest::wait_for_every_listing(*page));
    QTableWidget *table = page->findChild<QTableWidget *>();
    ASSERT_EQ(table->rowCount(), 4);
    for (int row = 0; row < 4; row++)
        EXPECT_EQ(table->item(row, 0)->text(), row < 2 ? "分区" : "硬盘") << row;
}

// Next stops the listing while a later disk's reads hang; a visit after the
// scan waits for that listing, opening no disk beside it, and then lists
// every disk afresh.
TEST_F(WizardPathsTest, AVisitAfterAStoppedListingWaitsForItThenListsAfresh)
{
    uitest::HeldListingReads reads(b.path);
    RVSelectDevicePage *page = wizard->devicePage;
    wizard->showPage(page, true);
    ASSERT_TRUE(reads.held(1));
    QCoreApplication::processEvents();
    QTableWidget *table = page->findChild<QTableWidget *>();
    ASSERT_EQ(table->rowCount(), 1) << "the first image is listed before the second is read";
    ASSERT_TRUE(appStatus.selectedPartition);
    QMetaObject::invokeMethod(page, "next");
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    ASSERT_NE(found_named("Big video.bin"), nullptr);

    const size_t threadsBefore = threads();
    const size_t descriptorsBefore = open_descriptors();
    wizard->showPage(wizard->modePage, true);
    wizard->showPage(page, true);
    EXPECT_TRUE(page->listing());
    EXPECT_EQ(table->rowCount(), 0) << "the stopped listing's rows are not taken";
    EXPECT_EQ(threads(), threadsBefore);
    EXPECT_EQ(open_descriptors(), descriptorsBefore);

    reads.release();
    ASSERT_TRUE(uitest::wait_for_devices(*page));
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_TRUE(table->item(1, 1)->text().startsWith(QString::fromStdString(b.path)));
}
