// Scans of disks whose reads fail, through the wizard's own pages on Qt's
// offscreen platform and through the mode table: a disk pulled after the
// device list in every mode, an unreadable folder cluster of a FAT32 volume,
// unreadable MFT records or $MFT bitmap of an NTFS volume, and partitions,
// or volumes with no table, that run past the disk's end, and an EWF image
// missing its last segment files. Each says that the disk was not read
// whole and how much of it, and keeps what could be read.
// A read cut short by the user's Stop is none of these: the scan is told as
// stopped.
#include <gtest/gtest.h>

// Before Qt's headers: the cache has a member named as one of Qt's macros.
#include "disklayer/image/disk_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QDesktopServices>
#include <QLabel>
#include <QRegularExpression>
#include <QStandardItem>
#include <QTableWidget>
#include <QTest>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/image/le.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/ntfs_format.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "tests/support/cache_model_support.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVDeviceList.h"
#include "ui/RVPushButton.h"
#include "ui/RVResultPage.h"
#include "ui/RVScanModes.h"
#include "ui/RVScanningPage.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVStandardBox.h"

namespace {

// Reads of the hooked disks' own records (below their read caches) fail:
// every read while all is set (the disk pulled), else those that touch
// [badFrom, badTo). Counts the reads that reach the records, and of them
// those that touch [badFrom, badTo).
struct FailingReads {
    static std::atomic<bool> all;
    static std::atomic<uint64_t> badFrom;
    static std::atomic<uint64_t> badTo;
    static std::atomic<uint64_t> reads;
    static std::atomic<uint64_t> badReads;
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);

    static void hook(RVDisk &disk)
    {
        disk_record *record = static_cast<disk_cache *>(disk.mpDiskRecord->backend_data)->inner;
        if (record->pread != &pread) {
            inner = record->pread;
            record->pread = &pread;
        }
    }
    static void reset()
    {
        all = false;
        badFrom = 0;
        badTo = 0;
        reads = 0;
        badReads = 0;
    }
    static int pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        const bool bad = offset < badTo && offset + count > badFrom;
        reads++;
        if (bad)
            badReads++;
        if (all || bad) {
            memset(buffer, 0, count);
            return -1;
        }
        return inner(record, buffer, count, offset);
    }
};
std::atomic<bool> FailingReads::all(false);
std::atomic<uint64_t> FailingReads::badFrom(0);
std::atomic<uint64_t> FailingReads::badTo(0);
std::atomic<uint64_t> FailingReads::reads(0);
std::atomic<uint64_t> FailingReads::badReads(0);
int (*FailingReads::inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

const int kFiles = 40;

std::string file_name(int i)
{
    char name[16];
    snprintf(name, sizeof name, "F%02d.TXT", i);
    return name;
}

// The numbers of the files a result lists: a deleted short name has lost its
// first letter, and is shown in lower case.
std::set<int> found_files(const RVDirTreeList &results)
{
    std::set<int> found;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        for (const auto &entry : tree->mFilMap)
            for (int i = 1; i <= kFiles; i++)
                if (entry.second && QString::fromStdString(entry.second->Name).toUpper().toStdString() ==
                                        file_name(i).substr(1))
                    found.insert(i);
    return found;
}

std::set<int> numbers(int first, int last)
{
    std::set<int> n;
    for (int i = first; i <= last; i++)
        n.insert(i);
    return n;
}

class FailingReadsWizard : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_FAT_TOOLS();
        rvtest::testApp();
        FailingReads::reset();
        makeImage();
        if (HasFatalFailure())
            return;
        disks.reset(new rvtest::ScopedEnv("RV_DISKS", listedImages().c_str()));
        appStatus.scanThread.setDrivers(DefaultScanDrivers());
        appStatus.results.clear();
        wizard = new RVDataRecoveryWizardFace;
        appStatus.mainWindow = wizard;
        wizard->show();
    }
    void TearDown() override
    {
        FailingReads::reset();
        delete wizard;
        appStatus.mainWindow = nullptr;
        appStatus.results.clear();
        appStatus.selectedDisk.reset();
        appStatus.selectedPartition.reset();
        appStatus.recType = RecoveryModeUndelete;
        allPartitions.clear();
        allDisks.clear();
    }

    // A FAT32 volume with 512-byte clusters whose folder /docs holds the
    // deleted files F01.TXT to F40.TXT in three clusters in a row: ".", ".."
    // and F01-F14, then F15-F30, then F31-F40. The folder grows with empty
    // files first, so that no file data lies between its clusters.
    virtual void makeImage()
    {
        image = fatimg::make_image(dir.file("fat32.img"), 40, 32, "-s 1", true);
        ASSERT_TRUE(image.ok);
        // Far from the root folder, which the device list reads with what
        // follows it.
        ASSERT_EQ(0, fatimg::put_file(image, "/filler.bin", rvtest::pattern_bytes(256 << 10, 99)));
        ASSERT_EQ(0, fatimg::mmd(image, "/docs"));
        for (int i = 1; i <= kFiles; i++)
            ASSERT_EQ(0, fatimg::put_file(image, "/docs/" + file_name(i), {}));
        for (int i = 1; i <= kFiles; i++)
            ASSERT_EQ(0, fatimg::mdel(image, "/docs/" + file_name(i)));
        for (int i = 1; i <= kFiles; i++)
            ASSERT_EQ(0, fatimg::put_file(image, "/docs/" + file_name(i), rvtest::pattern_bytes(600, i)));
        for (int i = 1; i <= kFiles; i++)
            ASSERT_EQ(0, fatimg::mdel(image, "/docs/" + file_name(i)));
        const std::vector<uint8_t> bytes = rvtest::read_file(image.path);
        const uint64_t f01 = entryOf(bytes, 1), f15 = entryOf(bytes, 15), f31 = entryOf(bytes, 31);
        ASSERT_EQ(f15 % 512, 0u) << "F15 opens the folder's second cluster";
        ASSERT_EQ(f15 - f01, 14u * 32) << "the first two clusters lie in a row";
        ASSERT_EQ(f31 - f15, 512u) << "the last two clusters lie in a row";
        secondCluster = f15;
    }
    // The images the device page lists, as RV_DISKS names them.
    virtual std::string listedImages() const { return image.path; }
    // Byte offset of the deleted short entry of file i.
    static uint64_t entryOf(const std::vector<uint8_t> &bytes, int i)
    {
        std::string name11 = file_name(i);
        name11 = name11.substr(0, 3) + "     TXT";
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
            if (bytes[at] == 0xE5 && memcmp(&bytes[at + 1], name11.data() + 1, 10) == 0)
                return at;
        ADD_FAILURE() << "no entry of " << file_name(i);
        return 0;
    }
    bool waitForPage(RVWizardPage *page)
    {
        return uitest::poll_until([&] {
            QTest::qWait(20);
            return wizard->currentPage == page;
        });
    }
    // The device page entered afresh in mode, the image's disk row (or its
    // partition's row) chosen; the disk chosen.
    RVDisk *choose(int mode, bool diskRow)
    {
        appStatus.recType = mode;
        EXPECT_TRUE(uitest::enter_device_page(*wizard));
        EXPECT_EQ(wizard->currentPage, wizard->devicePage);
        QTableWidget *table = wizard->devicePage->findChild<QTableWidget *>();
        for (int row = 0; row < table->rowCount(); row++) {
            if (!table->item(row, 1)->text().startsWith(QString::fromStdString(image.path)))
                continue;
            table->setCurrentCell(row, 0);
            if (diskRow && appStatus.selectedDisk)
                return appStatus.selectedDisk.get();
            if (!diskRow && appStatus.selectedPartition)
                return appStatus.selectedPartition->mpDisk;
        }
        ADD_FAILURE() << "no " << (diskRow ? "disk" : "partition") << " row for " << image.path;
        return nullptr;
    }
    // Next on the device page; the page the finished scan leads to.
    RVWizardPage *scan()
    {
        QMetaObject::invokeMethod(wizard->devicePage, "next");
        EXPECT_EQ(wizard->currentPage, wizard->scanningPage);
        EXPECT_TRUE(uitest::poll_until([&] {
            QTest::qWait(20);
            return wizard->currentPage != wizard->scanningPage;
        }));
        return wizard->currentPage;
    }
    QString resultTitle() const { return static_cast<RVRecoveryPage *>(wizard->resultPage)->titleLabel->text(); }

    rvtest::TempDir dir;
    fatimg::Image image;
    uint64_t secondCluster = 0;
    std::unique_ptr<rvtest::ScopedEnv> disks;
    RVDataRecoveryWizardFace *wizard = nullptr;
};

// Every mode the device page offers, with the row it scans: the image's
// partition or its disk.
struct ModeRow {
    const char *what;
    int mode;
    bool diskRow;
};
const ModeRow kModeRows[] = {
    {"undelete", RecoveryModeUndelete, false},
    {"unformat", RecoveryModeUnformat, false},
    {"lost partitions", RecoveryModeLostPartitions, true},
    {"deep recovery of the partition", RecoveryModeDeep, false},
    {"deep recovery of the disk", RecoveryModeDeep, true},
    {"removable media", RecoveryModeRemovable, false},
};

} // namespace

// The disk pulled once the device page has listed it: every mode tells the
// failure and how much it could not read, and never shows an empty result
// as if nothing were there.
TEST_F(FailingReadsWizard, EveryModeTellsADiskPulledAfterTheDeviceList)
{
    for (const ModeRow &c : kModeRows) {
        SCOPED_TRACE(c.what);
        FailingReads::reset();
        RVDisk *disk = choose(c.mode, c.diskRow);
        ASSERT_NE(disk, nullptr);
        FailingReads::hook(*disk);
        FailingReads::all = true;
        uitest::BoxRecorder boxes;
        RVWizardPage *page = scan();
        FailingReads::all = false;
        ASSERT_EQ(boxes.asked.size(), 1u);
        const RVBoxRequest &box = boxes.asked[0];
        const bool resultsFollow = page == wizard->resultPage;
        EXPECT_EQ(box.title, resultsFollow ? "警告" : "扫描失败");
        EXPECT_TRUE(box.text.startsWith(resultsFollow ? "所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。"
                                                      : "扫描失败：所选的分区或磁盘未能完整读取。"))
            << box.text.toStdString();
        EXPECT_TRUE(box.text.contains(QRegularExpression("无法读取[1-9][0-9]*个扇区\\(共[1-9][0-9]*( KB|字节)\\)：扇区")))
            << box.text.toStdString();
        // What the engine logs beside it is no reason the user can act on.
        EXPECT_FALSE(box.text.contains("请联系软件开发者")) << box.text.toStdString();
        EXPECT_FALSE(box.text.contains("Failed!")) << box.text.toStdString();
        EXPECT_TRUE(appStatus.scanFailed());
        if (resultsFollow)
            EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();
        else
            EXPECT_EQ(page, wizard->devicePage);
    }
}

namespace {

// The first read of the hooked disk's own record after arm() holds at the
// gate; from then on, once the job's stop is asked, reads fail at once, as
// on a device whose read the stop cancels. Counts the reads begun after the
// stop, the held one too.
struct HeldRead {
    static uitest::Gate *gate;
    static std::atomic<bool> armed;
    static std::atomic<uint64_t> afterStop;
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);

    static void hook(RVDisk &disk, uitest::Gate &at)
    {
        disk_record *record = static_cast<disk_cache *>(disk.mpDiskRecord->backend_data)->inner;
        if (record->pread != &pread) {
            inner = record->pread;
            record->pread = &pread;
        }
        gate = &at;
        afterStop = 0;
        armed = true;
    }
    static int pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        if (armed.exchange(false))
            gate->wait();
        if (stop_requested) {
            afterStop++;
            memset(buffer, 0, count);
            return -1;
        }
        return inner(record, buffer, count, offset);
    }
};
uitest::Gate *HeldRead::gate = nullptr;
std::atomic<bool> HeldRead::armed(false);
std::atomic<uint64_t> HeldRead::afterStop(0);
int (*HeldRead::inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

} // namespace

// The user's Stop (Yes) while the scan is still in its first stage, its read
// of the disk in flight: in every mode the scan ends at once on the result
// page, told as stopped, not as failed; the read the stop cut short counts
// no unreadable sector, and nothing more is read. (Deep recovery of a whole
// disk carves from its first read on: it has no such stage.)
TEST_F(FailingReadsWizard, StopInTheFirstStageEndsAsStoppedInEveryMode)
{
    const QString question = "现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。<br>您确定要中断扫描吗？";
    for (const ModeRow &c : kModeRows) {
        if (c.mode == RecoveryModeDeep && c.diskRow)
            continue;
        SCOPED_TRACE(c.what);
        RVDisk *disk = choose(c.mode, c.diskRow);
        ASSERT_NE(disk, nullptr);
        const uint64_t unreadable = disk->UnreadableSectorCount();
        uitest::Gate gate;
        HeldRead::hook(*disk, gate);
        uitest::BoxRecorder boxes(QMessageBox::Yes);
        QMetaObject::invokeMethod(wizard->devicePage, "next");
        ASSERT_EQ(wizard->currentPage, wizard->scanningPage);
        ASSERT_TRUE(gate.entered());
        EXPECT_EQ(uitest::progress_stage(), "正在初始化扫描过程...");
        QMetaObject::invokeMethod(wizard->scanningPage->findChild<RVPushButton *>(), "click");
        gate.open();
        ASSERT_TRUE(uitest::poll_until([&] {
            QTest::qWait(20);
            return wizard->currentPage != wizard->scanningPage;
        }));
        EXPECT_EQ(wizard->currentPage, wizard->resultPage);
        ASSERT_EQ(boxes.asked.size(), 1u) << "the question, and no failure box";
        EXPECT_EQ(boxes.asked[0].text, question);
        EXPECT_TRUE(appStatus.scanStopped());
        EXPECT_FALSE(appStatus.scanFailed());
        EXPECT_TRUE(resultTitle().contains("扫描已中断，结果不完整")) << resultTitle().toStdString();
        EXPECT_EQ(disk->UnreadableSectorCount(), unreadable);
        EXPECT_EQ(HeldRead::afterStop, 1u) << "no read after the one the stop came in";
    }
}

// One cluster of a folder unreadable: the files of the clusters before and
// after it are shown, the box names the sector, and the result page says
// that the result is incomplete.
TEST_F(FailingReadsWizard, UnreadableFolderClusterKeepsTheFilesAroundItAndSaysSo)
{
    RVDisk *disk = choose(RecoveryModeUndelete, false);
    ASSERT_NE(disk, nullptr);
    FailingReads::hook(*disk);
    FailingReads::badFrom = secondCluster;
    FailingReads::badTo = secondCluster + 512;
    uitest::BoxRecorder boxes;
    ASSERT_EQ(scan(), wizard->resultPage);

    std::set<int> expected = numbers(1, 14);
    const std::set<int> after = numbers(31, kFiles);
    expected.insert(after.begin(), after.end());
    EXPECT_EQ(found_files(appStatus.results), expected) << "none of the unreadable cluster, all of the others";

    ASSERT_EQ(boxes.asked.size(), 1u);
    const QString text = boxes.asked[0].text;
    EXPECT_TRUE(text.startsWith("所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString("无法读取1个扇区(共512字节)：扇区%1").arg(secondCluster / 512)))
        << text.toStdString();
    EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();

    // Read again whole, the same folder gives every file and no box.
    FailingReads::reset();
    choose(RecoveryModeUndelete, false);
    uitest::BoxRecorder again;
    ASSERT_EQ(scan(), wizard->resultPage);
    EXPECT_EQ(found_files(appStatus.results), numbers(1, kFiles));
    EXPECT_TRUE(again.asked.empty());
    EXPECT_FALSE(appStatus.scanFailed());
    EXPECT_FALSE(resultTitle().contains("不完整")) << resultTitle().toStdString();
}

// A sector the device page's listing already found unreadable (the listing
// reads the boot sectors and the FATs of the very disk object then scanned)
// is the scan's too: the scan is told as not read whole, naming it.
TEST_F(FailingReadsWizard, ASectorTheListingFoundUnreadableIsToldByTheScan)
{
    RVDisk *disk = choose(RecoveryModeUndelete, false);
    ASSERT_NE(disk, nullptr);
    FailingReads::hook(*disk);
    FailingReads::badFrom = secondCluster;
    FailingReads::badTo = secondCluster + 512;
    char sector[512];
    ASSERT_LT(disk->Read(sector, static_cast<int64_t>(secondCluster), 512), 512) << "the listing meets it";
    uitest::BoxRecorder boxes;
    ASSERT_EQ(scan(), wizard->resultPage);
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_TRUE(boxes.asked[0].text.contains(QString("无法读取1个扇区(共512字节)：扇区%1").arg(secondCluster / 512)))
        << boxes.asked[0].text.toStdString();
    EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();
}

namespace {

// The files' names of a result, below any folder.
std::set<std::string> found_names(const RVDirTreeList &results)
{
    std::set<std::string> names;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        for (const auto &entry : tree->mFilMap)
            if (entry.second && !entry.second->IsDirectory)
                names.insert(entry.second->Name);
    return names;
}

} // namespace

namespace {

// Two 64 MiB images whose tables were written for larger disks. The MBR one
// (image) holds one FAT32 partition of 2 GiB from sector 2048, cut by the
// image's end, with a deleted file near its start. In the GPT one the first
// partition (FAT16, 16 MiB) lies inside and the second (1 GiB from sector
// 2097152) wholly past the end.
class PastEndWizard : public FailingReadsWizard {
protected:
    std::string listedImages() const override { return image.path + ":" + gptPath; }
    void makeImage() override
    {
        if (!rvtest::have_tool("sgdisk"))
            GTEST_SKIP() << "sgdisk not available";
        image = fatimg::make_image(dir.file("mbr.img"), 2049, 32, "", true);
        ASSERT_TRUE(image.ok);
        ASSERT_EQ(0, fatimg::put_file(image, "/LOST.TXT", rvtest::pattern_bytes(3000, 5)));
        ASSERT_EQ(0, fatimg::mdel(image, "/LOST.TXT"));
        gptPath = dir.file("gpt.img");
        ASSERT_EQ(0, rvtest::run("truncate -s 3G '" + gptPath + "' && sgdisk -n 1:2048:+16M -t 1:0700 "
                                 "-n 2:2097152:+1G -t 2:0700 '" + gptPath + "' >/dev/null && "
                                 "mkfs.vfat -F 16 --offset=2048 '" + gptPath + "' 16384 >/dev/null"));
        for (const std::string &path : {image.path, gptPath})
            ASSERT_EQ(0, rvtest::run("truncate -s 64M '" + path + "'"));
    }
    // The row of the partition named device chosen in mode; its description.
    QString choosePartition(int mode, const QString &device)
    {
        appStatus.recType = mode;
        EXPECT_TRUE(uitest::enter_device_page(*wizard));
        QTableWidget *table = wizard->devicePage->findChild<QTableWidget *>();
        for (int row = 0; row < table->rowCount(); row++)
            if (table->item(row, 1)->text() == device) {
                table->setCurrentCell(row, 0);
                return table->item(row, 2)->text();
            }
        ADD_FAILURE() << "no row for " << device.toStdString();
        return QString();
    }
    // Next on the device page; the scan fails in one box that says what
    // could not be read (notRead among it), and its result, if it leads to
    // one, says that it is incomplete. The page it leads to.
    RVWizardPage *scanToldAsNotRead(const QString &notRead)
    {
        uitest::BoxRecorder boxes;
        RVWizardPage *page = scan();
        EXPECT_EQ(boxes.asked.size(), 1u);
        const QString text = boxes.asked.empty() ? QString() : boxes.asked[0].text;
        EXPECT_TRUE(text.startsWith(page == wizard->resultPage
                                        ? "所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。"
                                        : "扫描失败：所选的分区或磁盘未能完整读取。"))
            << text.toStdString();
        EXPECT_TRUE(text.contains(notRead)) << text.toStdString();
        EXPECT_TRUE(appStatus.scanFailed());
        if (page == wizard->resultPage)
            EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();
        else
            EXPECT_EQ(page, wizard->devicePage);
        return page;
    }

    std::string gptPath;
};

} // namespace

// The part of a partition past the disk's end is told on the device page,
// and every mode that scans the partition counts it as not read: the box
// names its sectors and the result, if any, says that it is incomplete.
TEST_F(PastEndWizard, EveryModeTellsThePartPastTheDiskEnd)
{
    const QString mbrCut = QString::fromStdString(image.path) + " #1";
    const QString gptPast = QString::fromStdString(gptPath) + " #2";
    const QString cutText = "无法读取4065280个扇区(共2032640 KB)：扇区131072-4196351超出磁盘末尾";
    const QString pastText = "无法读取2097152个扇区(共1048576 KB)：扇区2097152-4194303超出磁盘末尾";
    struct Case {
        const char *what;
        int mode;
        QString device;
        QString text;
    };
    const Case cases[] = {
        {"undelete, cut", RecoveryModeUndelete, mbrCut, cutText},
        {"unformat, cut", RecoveryModeUnformat, mbrCut, cutText},
        {"deep recovery, cut", RecoveryModeDeep, mbrCut, cutText},
        {"removable media, cut", RecoveryModeRemovable, mbrCut, cutText},
        {"unformat, past", RecoveryModeUnformat, gptPast, pastText},
        {"deep recovery, past", RecoveryModeDeep, gptPast, pastText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString description = choosePartition(c.mode, c.device);
        EXPECT_TRUE(description.endsWith("分区（超出磁盘末尾）")) << description.toStdString();
        RVWizardPage *page = scanToldAsNotRead(c.text);
        if (c.mode == RecoveryModeUndelete) {
            EXPECT_EQ(page, wizard->resultPage) << "the deleted file inside is shown";
            const std::set<std::string> names = found_names(appStatus.results);
            EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string &name) {
                return QString::fromStdString(name).toUpper().endsWith("OST.TXT");
            })) << "a deleted entry has lost its first letter";
        }
    }

    // The partition inside the image is listed as it is, and scans whole.
    const QString inside = choosePartition(RecoveryModeUndelete, QString::fromStdString(gptPath) + " #1");
    EXPECT_EQ(inside, "FAT16分区");
    uitest::BoxRecorder boxes;
    EXPECT_EQ(scan(), wizard->resultPage);
    EXPECT_TRUE(boxes.asked.empty());
    EXPECT_FALSE(appStatus.scanFailed());
}

namespace {

// Two volumes with no table, each cut inside by the image's end: a FAT32
// one of 64 MiB (131072 sectors, 512-byte clusters) cut to 40 MiB, whose
// deleted files F01-F20 lie in the part kept, and an empty NTFS one of 30
// MiB (61440 sectors) cut to 82 KiB, which keeps its boot sector and MFT.
class CutVolumeWizard : public PastEndWizard {
protected:
    std::string listedImages() const override { return image.path + ":" + ntfsPath; }
    void makeImage() override
    {
        image = fatimg::make_image(dir.file("fat32.img"), 64, 32, "-s 1");
        ASSERT_TRUE(image.ok);
        for (int i = 1; i <= kFiles; i++)
            ASSERT_EQ(0, fatimg::put_file(image, "/" + file_name(i), rvtest::pattern_bytes(i * 37000, i)));
        for (int i = 1; i <= 20; i++)
            ASSERT_EQ(0, fatimg::mdel(image, "/" + file_name(i)));
        ntfsPath = dir.file("ntfs.img");
        if (!ntfstest::make_volume(ntfsPath, 30 << 20))
            GTEST_SKIP() << "mkntfs not available";
        ASSERT_EQ(0, rvtest::run("truncate -s 40M '" + image.path + "' && truncate -s 82K '" + ntfsPath + "'"));
    }

    std::string ntfsPath;
};

} // namespace

// The failure box gives the reasons a user can act on: the sectors not read,
// and the scanned file system's failure to open where the mode reads it,
// never an engine's function or a call for the developer over a disk that
// is short. Its advice fits the mode, and "以下结果" is said only when
// results follow.
TEST_F(PastEndWizard, TheBoxGivesTheReasonsAUserCanActOn)
{
    // A third image whose second partition, NTFS by its table, lies wholly
    // past the end.
    const std::string ntfsPath = dir.file("ntfs.img");
    ASSERT_EQ(0, rvtest::run("truncate -s 256M '" + ntfsPath + "' && printf 'label: dos\\n2048,32768,c\\n"
                             "131072,61440,7\\n' | sfdisk -q '" + ntfsPath + "' >/dev/null && truncate -s 64M '" +
                             ntfsPath + "'"));
    disks.reset();
    disks.reset(new rvtest::ScopedEnv("RV_DISKS", (image.path + ":" + ntfsPath).c_str()));
    const QString mbrCut = QString::fromStdString(image.path) + " #1";
    const QString ntfsPast = QString::fromStdString(ntfsPath) + " #2";
    const QString cutText = "无法读取4065280个扇区(共2032640 KB)：扇区131072-4196351超出磁盘末尾";
    const QString pastText = "无法读取61440个扇区(共30720 KB)：扇区131072-192511超出磁盘末尾";
    const QString notRead = "扫描失败：所选的分区或磁盘未能完整读取。<br><br>原因：<br>";
    struct Case {
        const char *what;
        int mode;
        QString device;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {"undelete, NTFS past", RecoveryModeUndelete, ntfsPast, "扫描失败",
         notRead + pastText + "<br>NTFS分区打开失败!<br><br>请选择其他分区或磁盘，或尝试使用深度恢复。"},
        {"deep recovery, NTFS past", RecoveryModeDeep, ntfsPast, "扫描失败",
         notRead + pastText + "<br><br>请选择其他分区或磁盘。"},
        {"unformat, FAT32 cut", RecoveryModeUnformat, mbrCut, "扫描失败",
         notRead + cutText + "<br><br>请选择其他分区或磁盘，或尝试使用深度恢复。"},
        {"undelete, FAT32 cut", RecoveryModeUndelete, mbrCut, "警告",
         "所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。<br><br>原因：<br>" + cutText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(choosePartition(c.mode, c.device).endsWith("分区（超出磁盘末尾）"));
        uitest::BoxRecorder boxes;
        RVWizardPage *page = scan();
        ASSERT_EQ(boxes.asked.size(), 1u);
        EXPECT_EQ(boxes.asked[0].title, c.title);
        EXPECT_EQ(boxes.asked[0].text, c.text);
        EXPECT_EQ(page, c.title == "警告" ? wizard->resultPage : wizard->devicePage);
    }
}

namespace {

// A FAT32 card formatted again over its old folder /DCIM, of one deleted
// photo: the folder's head survives alone (format recovery rebuilds from
// two or more), the photo's bytes in free space.
class FormattedCardWizard : public FailingReadsWizard {
protected:
    void makeImage() override
    {
        image = fatimg::make_image(dir.file("card.img"), 40, 32, "-s 1", true);
        ASSERT_TRUE(image.ok);
        photo = drivertest::make_jpeg(dir.path(), 64, 48, 3);
        if (photo.empty())
            GTEST_SKIP() << "cjpeg not available";
        ASSERT_EQ(0, fatimg::mmd(image, "/DCIM"));
        ASSERT_EQ(0, fatimg::put_file(image, "/DCIM/P1.JPG", photo));
        ASSERT_EQ(0, fatimg::mdel(image, "/DCIM/P1.JPG"));
        ASSERT_EQ(0, rvtest::run("mkfs.vfat -F 32 -s 1 --offset=2048 '" + image.path + "' 39936 >/dev/null"));
        const std::vector<uint8_t> bytes = rvtest::read_file(image.path);
        photoAt = std::search(bytes.begin(), bytes.end(), photo.begin(), photo.end()) - bytes.begin();
        ASSERT_LT(photoAt, bytes.size()) << "the photo's bytes survive the format";
    }

    std::vector<uint8_t> photo;
    uint64_t photoAt = 0;
};

} // namespace

// A volume's own size past the disk's end is told as a partition entry's
// is: on the device page, in the box of every mode that scans the
// partition, and in the result's title; what lies before the end is found.
TEST_F(CutVolumeWizard, EveryModeTellsTheVolumePastTheDiskEnd)
{
    struct Volume {
        QString device, description, text;
    };
    const Volume volumes[] = {
        {QString::fromStdString(image.path) + " #0", "FAT32分区（超出磁盘末尾）",
         "无法读取49152个扇区(共24576 KB)：扇区81920-131071超出磁盘末尾"},
        {QString::fromStdString(ntfsPath) + " #0", "NTFS分区（超出磁盘末尾）",
         "无法读取61276个扇区(共30638 KB)：扇区164-61439超出磁盘末尾"},
    };
    for (const Volume &v : volumes) {
        for (const ModeRow &c : kModeRows) {
            if (c.diskRow)
                continue;
            SCOPED_TRACE(v.device.toStdString() + ", " + c.what);
            EXPECT_EQ(choosePartition(c.mode, v.device), v.description);
            RVWizardPage *page = scanToldAsNotRead(v.text);
            if (c.mode == RecoveryModeUndelete && v.description.startsWith("FAT32")) {
                EXPECT_EQ(page, wizard->resultPage);
                EXPECT_EQ(found_files(appStatus.results), numbers(1, 20)) << "the deleted files before the end";
            }
        }
    }
}

// Format recovery that finds nothing ends on a result page that says so and
// what to try; deep recovery that finds the photo but could not read one
// sector far from it shows the photo after a box that says the disk was not
// read whole, not that the scan failed.
TEST_F(FormattedCardWizard, NothingFoundIsToldAndAResultWithASectorNotReadIsNoFailure)
{
    choose(RecoveryModeUnformat, false);
    uitest::BoxRecorder none;
    ASSERT_EQ(scan(), wizard->resultPage);
    EXPECT_TRUE(none.asked.empty());
    EXPECT_FALSE(appStatus.scanFailed());
    EXPECT_FALSE(appStatus.resultsFound());
    EXPECT_TRUE(resultTitle().contains("扫描结果（没有找到文件，请尝试使用深度恢复）")) << resultTitle().toStdString();

    RVDisk *disk = choose(RecoveryModeDeep, false);
    ASSERT_NE(disk, nullptr);
    FailingReads::hook(*disk);
    const uint64_t bad = photoAt + (8 << 20);
    FailingReads::badFrom = bad;
    FailingReads::badTo = bad + 512;
    uitest::BoxRecorder boxes;
    ASSERT_EQ(scan(), wizard->resultPage);
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].title, "警告");
    EXPECT_EQ(boxes.asked[0].text, QString("所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。<br><br>原因：<br>"
                                           "无法读取1个扇区(共512字节)：扇区%1")
                                       .arg(bad / 512));
    EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();
    bool photoFound = false;
    for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
        for (const auto &entry : tree->mFilMap)
            photoFound = photoFound || (entry.second && !entry.second->IsDirectory &&
                                        drivertest::contents(*entry.second) == photo);
    EXPECT_TRUE(photoFound);
}

namespace {

// A FAT32 card formatted again over its old folders /DCIM and /DCIM/OLD,
// of three files each: format recovery rebuilds both from their heads.
class FormattedFoldersWizard : public FailingReadsWizard {
protected:
    void makeImage() override
    {
        image = fatimg::make_image(dir.file("card.img"), 40, 32, "-s 1", true);
        ASSERT_TRUE(image.ok);
        ASSERT_EQ(0, fatimg::mmd(image, "/DCIM"));
        ASSERT_EQ(0, fatimg::mmd(image, "/DCIM/OLD"));
        for (int i = 1; i <= 6; i++)
            ASSERT_EQ(0, fatimg::put_file(image, (i <= 3 ? "/DCIM/P" : "/DCIM/OLD/P") + std::to_string(i) + ".BIN",
                                          fileBytes(i)));
        ASSERT_EQ(0, rvtest::run("mkfs.vfat -F 32 -s 1 --offset=2048 '" + image.path + "' 39936 >/dev/null"));
    }
    static std::vector<uint8_t> fileBytes(int i) { return rvtest::pattern_bytes(9000 + i * 4001, i); }
};

} // namespace

// Format recovery that meets a band of unreadable sectors in the free space
// it searches keeps what it found elsewhere: the box says the disk was not
// read whole and the old folders' files follow on the result page, whole.
TEST_F(FormattedFoldersWizard, AnUnreadableBandKeepsTheFoldersFoundAndSaysSo)
{
    RVDisk *disk = choose(RecoveryModeUnformat, false);
    ASSERT_NE(disk, nullptr);
    FailingReads::hook(*disk);
    FailingReads::badFrom = 30 << 20;
    FailingReads::badTo = (30 << 20) + (64 << 10);
    uitest::BoxRecorder boxes;
    ASSERT_EQ(scan(), wizard->resultPage);
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].title, "警告");
    EXPECT_EQ(boxes.asked[0].text, "所选的分区或磁盘未能完整读取，以下结果并不表示其中没有文件。<br><br>原因：<br>"
                                   "无法读取128个扇区(共64 KB)：扇区61440-61567");
    EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();
    std::set<int> whole;
    for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
        for (const auto &entry : tree->mFilMap)
            if (entry.second && !entry.second->IsDirectory)
                for (int i = 1; i <= 6; i++)
                    if (static_cast<size_t>(entry.second->Size) == fileBytes(i).size() && drivertest::contents(*entry.second) == fileBytes(i))
                        whole.insert(i);
    EXPECT_EQ(whole, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// The undelete mode over a copy of an NTFS volume in memory whose listed
// sectors cannot be read: its result, the files found, the errors, the
// reads of the disk and the most of them that met one bad sector.
struct UndeleteRun {
    int result;
    std::set<std::string> names;
    std::string errors;
    size_t reads;
    uint64_t bytesRead;
    unsigned badSectorReads;
};

UndeleteRun undelete_in_memory(const std::vector<uint8_t> &bytes, const std::set<uint64_t> &bad)
{
    disk_record *fake = rvtest::make_fake_disk(bytes);
    rvtest::fake_of(fake)->bad_sectors = bad;
    boost::shared_ptr<RVDisk> disk(new RVDisk(new_disk_cache(fake, DISK_MODE_READ_AHEAD_32K)));
    part_record *part = new_part_record(fake->table_type);
    part->part_offset = 0;
    part->part_size = fake->shown_size;
    part->upart_type = UP_NTFS;
    RVScanSelection selection;
    selection.partition.reset(new RVNTFSPartition(part, disk.get()));
    RVDirTreeList found;
    rvtest::LogCapture log;
    RVError::TakeThreadErrors();
    UndeleteRun run;
    run.result = RecoveryModeRow(RecoveryModeUndelete).scan(DefaultScanDrivers(), selection, found);
    run.names = found_names(found);
    for (const std::string &error : RVError::TakeThreadErrors())
        run.errors += error + "|";
    found.clear();
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    for (const rvtest::FakeDisk::Read &r : rvtest::fake_of(fake)->reads)
        reads.emplace_back(r.offset, r.count);
    run.reads = reads.size();
    run.bytesRead = 0;
    for (const std::pair<uint64_t, uint32_t> &r : reads)
        run.bytesRead += r.second;
    run.badSectorReads = 0;
    for (const auto &met : rvtest::bad_sector_reads(reads, bad, 512))
        run.badSectorReads = std::max(run.badSectorReads, met.second);
    selection.partition.reset();
    disk_record *record = disk->mpDiskRecord;
    disk.reset();
    disk_record_free(record);
    return run;
}

// An NTFS volume of 61 deleted files. Their MFT records of ten unreadable:
// the undelete mode keeps the other 51 files and fails the scan, naming the
// unreadable sectors and how many there are. Its $MFT bitmap unreadable:
// the scan fails too, and says so. One bad sector in the MFT or the bitmap
// is read from the disk a few times at most, and the scan reads little more
// than over the healthy volume.
TEST(FailingReadsModes, UnreadableMftRecordsOrBitmapFailTheScan)
{
    rvtest::TempDir dir;
    const std::string path = dir.file("ntfs.img");
    if (!ntfstest::make_volume(path, 16 << 20))
        GTEST_SKIP() << "mkntfs not available";
    const int kNtfsFiles = 61;
    std::vector<int64_t> records;
    {
        rvtest::NtfsEditor ed(path);
        ASSERT_TRUE(ed.ok());
        ASSERT_GT(ed.MakeFolder("/docs"), 0);
        for (int i = 0; i < kNtfsFiles; i++)
            records.push_back(ed.WriteFile("/docs/file" + std::to_string(i) + ".txt", rvtest::pattern_bytes(100, i)));
    }
    {
        rvtest::NtfsEditor ed(path);
        for (int i = 0; i < kNtfsFiles; i++)
            ASSERT_TRUE(ed.Delete("/docs/file" + std::to_string(i) + ".txt"));
    }
    uint64_t bitmapSector = 0;
    {
        ntfs_volume *vol = ntfs_mount(path.c_str(), NTFS_MNT_RDONLY);
        ASSERT_NE(vol, nullptr);
        ASSERT_NE(vol->mftbmp_na, nullptr);
        ASSERT_EQ(ntfs_attr_map_whole_runlist(vol->mftbmp_na), 0);
        ASSERT_GT(vol->mftbmp_na->rl[0].lcn, 0) << "a bitmap in clusters of its own";
        bitmapSector = static_cast<uint64_t>(vol->mftbmp_na->rl[0].lcn) * vol->cluster_size / 512;
        ntfs_umount(vol, FALSE);
    }
    const std::vector<uint8_t> bytes = rvtest::read_file(path);
    const uint64_t cluster = static_cast<uint64_t>(le16(&bytes[11])) * bytes[13];
    const uint64_t mft = le64(&bytes[48]) * cluster;
    // The records of files 20 to 29, two sectors each.
    std::set<uint64_t> bad;
    std::set<std::string> readable;
    for (int i = 0; i < kNtfsFiles; i++) {
        if (i >= 20 && i < 30) {
            ASSERT_GT(records[i], 0);
            const uint64_t sector = (mft + static_cast<uint64_t>(records[i]) * 1024) / 512;
            bad.insert(sector);
            bad.insert(sector + 1);
        } else {
            readable.insert("file" + std::to_string(i) + ".txt");
        }
    }

    const UndeleteRun records20 = undelete_in_memory(bytes, bad);
    EXPECT_LT(records20.result, 0) << "a scan over unreadable records is not complete";
    for (const std::string &name : readable)
        EXPECT_EQ(records20.names.count(name), 1u) << name;
    EXPECT_NE(records20.errors.find("无法读取20个扇区(共10 KB)：扇区"), std::string::npos) << records20.errors;

    const UndeleteRun bitmap = undelete_in_memory(bytes, {bitmapSector});
    EXPECT_LT(bitmap.result, 0) << "a walk without its bitmap is not complete";
    EXPECT_NE(bitmap.errors.find("无法读取1个扇区(共512字节)：扇区" + std::to_string(bitmapSector)), std::string::npos)
        << bitmap.errors;

    const UndeleteRun whole = undelete_in_memory(bytes, {});
    EXPECT_EQ(whole.result, 0) << whole.errors;
    EXPECT_EQ(whole.names.size(), static_cast<size_t>(kNtfsFiles));

    const uint64_t recordSector = (mft + static_cast<uint64_t>(records[25]) * 1024) / 512;
    const UndeleteRun record25 = undelete_in_memory(bytes, {recordSector});
    EXPECT_LT(record25.result, 0);
    EXPECT_EQ(record25.names.count("file25.txt"), 0u);
    EXPECT_EQ(record25.names.size(), static_cast<size_t>(kNtfsFiles - 1));
    EXPECT_NE(record25.errors.find("无法读取1个扇区(共512字节)：扇区" + std::to_string(recordSector)), std::string::npos)
        << record25.errors;
    for (const UndeleteRun *run : {&record25, &bitmap}) {
        EXPECT_LE(run->badSectorReads, 3u);
        EXPECT_LE(run->bytesRead, 2 * whole.bytesRead);
    }
}

namespace {

// A scan of a disk image opened as the program opens it, whose reads of the
// given sectors fail: its result, the files found, the reads that reached
// the disk and of them those of the bad sectors.
struct CountedScan {
    int result;
    std::set<std::string> names;
    uint64_t reads;
    uint64_t badReads;
    std::string errors;
};

CountedScan counted_scan(const std::string &path, int mode, bool diskSelected, uint64_t badFrom, uint64_t badTo)
{
    CountedScan run{-1, {}, 0, 0, ""};
    const boost::shared_ptr<RVDisk> disk = drivertest::open_disk(path);
    if (!disk) {
        ADD_FAILURE() << "no disk " << path;
        return run;
    }
    RVScanSelection selection;
    if (diskSelected)
        selection.disk = disk;
    else if (!disk->GetPartitions().empty())
        selection.partition = disk->GetPartitions().front();
    FailingReads::reset();
    FailingReads::hook(*disk);
    FailingReads::badFrom = badFrom * 512;
    FailingReads::badTo = badTo * 512;
    RVDirTreeList found;
    rvtest::LogCapture log;
    RVError::TakeThreadErrors();
    run.result = RecoveryModeRow(mode).scan(DefaultScanDrivers(), selection, found);
    run.reads = FailingReads::reads;
    run.badReads = FailingReads::badReads;
    FailingReads::reset();
    run.names = found_names(found);
    for (const std::string &error : RVError::TakeThreadErrors())
        run.errors += error + "|";
    return run;
}

} // namespace

// A 100 MiB disk with one FAT32 partition of 64 MiB at sector 2048 (512-byte
// clusters, 32 reserved sectors, FATs of 1009 sectors) holding F01.BIN to
// F40.BIN of i * 37,000 bytes, F01 to F20 deleted; one sector of its first
// FAT unreadable. Undelete and the lost-partition search walk the FAT
// around it again and again: the bad sector is read at most a few times, the
// good ones around it are not read again for every look-up, and the scan
// finds what it finds on the healthy disk (the second FAT serves), names
// the sector and fails.
TEST(FailingReadsModes, OneBadFatSectorIsReadOnce)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string path = dir.file("disk.img");
    ASSERT_TRUE(drivertest::make_mbr_disk(path, 100, "start=2048, size=131072, type=c"));
    const fatimg::Image image = drivertest::format_fat_volume(path, 32, 2048, 65536, "-s 1");
    ASSERT_TRUE(image.ok);
    for (int i = 1; i <= kFiles; i++) {
        char name[16];
        snprintf(name, sizeof name, "/F%02d.BIN", i);
        ASSERT_EQ(0, fatimg::put_file(image, name, rvtest::pattern_bytes(static_cast<size_t>(i) * 37000, i)));
    }
    for (int i = 1; i <= 20; i++) {
        char name[16];
        snprintf(name, sizeof name, "/F%02d.BIN", i);
        ASSERT_EQ(0, fatimg::mdel(image, name));
    }
    const uint64_t badSector = 2048 + 451;
    const struct {
        const char *what;
        int mode;
        bool diskSelected;
    } cases[] = {
        {"undelete", RecoveryModeUndelete, false},
        {"lost partitions", RecoveryModeLostPartitions, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CountedScan healthy = counted_scan(path, c.mode, c.diskSelected, 0, 0);
        const CountedScan failing = counted_scan(path, c.mode, c.diskSelected, badSector, badSector + 1);
        EXPECT_EQ(healthy.result, 0) << healthy.errors;
        size_t deleted = 0;
        for (int i = 1; i <= 20; i++) {
            char name[16];
            snprintf(name, sizeof name, "%02d.BIN", i);
            for (const std::string &found : healthy.names)
                if (QString::fromStdString(found).toUpper().endsWith(name))
                    deleted++;
        }
        EXPECT_EQ(deleted, 20u) << "the deleted files of the healthy disk";
        EXPECT_EQ(failing.names, healthy.names);
        EXPECT_LT(failing.result, 0);
        EXPECT_NE(failing.errors.find("无法读取1个扇区(共512字节)：扇区" + std::to_string(badSector)), std::string::npos)
            << failing.errors;
        EXPECT_LE(failing.badReads, 3u);
        EXPECT_LE(failing.reads, 2 * healthy.reads) << "healthy: " << healthy.reads;
    }
}

namespace {

// A scan of a disk image in a mode whose reads of [badFrom, badTo) (sectors)
// fail: its result, each file found with its bytes, the errors and the
// engine log.
struct ContentScan {
    int result = -1;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string errors;
    std::string log;
};

ContentScan content_scan(const std::string &path, int mode, uint64_t badFrom, uint64_t badTo)
{
    ContentScan run;
    const boost::shared_ptr<RVDisk> disk = drivertest::open_disk(path);
    if (!disk || disk->GetPartitions().empty()) {
        ADD_FAILURE() << "no disk or no partition " << path;
        return run;
    }
    RVScanSelection selection;
    if (mode == RecoveryModeLostPartitions)
        selection.disk = disk;
    else
        selection.partition = disk->GetPartitions().front();
    FailingReads::reset();
    FailingReads::hook(*disk);
    FailingReads::badFrom = badFrom * 512;
    FailingReads::badTo = badTo * 512;
    // The listing's reads are pushed out of the read cache by reads of the
    // disk's last MiB, so that the scan reads the volume from the disk.
    std::vector<unsigned char> block(32768);
    const uint64_t size = disk->mpDiskRecord->real_size;
    for (uint64_t at = size - (1 << 20); at < size; at += block.size())
        disk->Read(block.data(), static_cast<int64_t>(at), static_cast<int>(block.size()));
    RVDirTreeList found;
    {
        rvtest::CapturedLog log;
        RVError::TakeThreadErrors();
        run.result = RecoveryModeRow(mode).scan(DefaultScanDrivers(), selection, found);
        run.log = log.text();
    }
    for (const std::string &error : RVError::TakeThreadErrors())
        run.errors += error + "|";
    for (const boost::shared_ptr<RVDirTree> &tree : found)
        for (const auto &entry : tree->mFilMap)
            if (entry.second && !entry.second->IsDirectory)
                run.files[entry.second->Name] = drivertest::contents(*entry.second);
    FailingReads::reset();
    return run;
}

} // namespace

// An NTFS partition made by mkntfs and ntfs-3g (20 live and 20 deleted
// files; for format recovery the 40 quick-formatted over) whose $MFT record
// 0, or records 0 to 3, cannot be read while $MFTMirr holds them: undelete,
// format recovery and the lost-partition search mount it with those records
// from the mirror, say so in the engine log, and give every file of the
// healthy scan byte for byte; the sectors not read are still told.
TEST(FailingReadsModes, FirstMftRecordsUnreadableAreTakenFromTheMirror)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("sfdisk"))
        GTEST_SKIP() << "mkntfs or sfdisk not available";
    rvtest::TempDir dir;
    const std::string volume = dir.file("ntfs.img");
    const std::string path = dir.file("disk.img");
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::vector<std::string> deleted;
    for (int i = 1; i <= 40; i++) {
        const std::string name = (i <= 20 ? "/docs/gone" : "/docs/live") + std::to_string(i) + ".bin";
        files.push_back({name, rvtest::pattern_bytes(static_cast<size_t>(i) * 3000, static_cast<uint32_t>(i))});
        if (i <= 20)
            deleted.push_back(name);
    }
    ASSERT_TRUE(drivertest::make_ntfs_volume(volume, 16 << 20, files, deleted));
    ASSERT_TRUE(drivertest::make_mbr_disk(path, 24, "start=2048, size=32768, type=7"));
    ASSERT_TRUE(drivertest::copy_into(volume, path, 2048));
    // The same files on a volume quick-formatted over them, for format
    // recovery: their records stand behind the new $MFT.
    const std::string formatted = dir.file("formatted.img");
    ASSERT_TRUE(drivertest::make_ntfs_volume(volume, 16 << 20, files, {}));
    ASSERT_EQ(rvtest::run("mkntfs -Q -F -c 4096 '" + volume + "' >/dev/null 2>&1"), 0);
    ASSERT_TRUE(drivertest::make_mbr_disk(formatted, 24, "start=2048, size=32768, type=7"));
    ASSERT_TRUE(drivertest::copy_into(volume, formatted, 2048));
    const std::vector<uint8_t> boot = rvtest::read_file(volume);
    const uint64_t clusterSectors =
        static_cast<uint64_t>(ntfs_bs_bytes_per_sector(boot.data())) * ntfs_bs_sectors_per_cluster(boot.data()) / 512;
    const uint64_t mft = 2048 + ntfs_bs_mft_lcn(boot.data()) * clusterSectors;
    ASSERT_NE(ntfs_bs_mft_lcn(boot.data()), ntfs_bs_mftmirr_lcn(boot.data())) << "a mirror apart from $MFT";
    ASSERT_EQ(ntfs_bs_clusters_per_mft_record(boot.data()), -10) << "1 KiB records";

    const struct {
        const char *what;
        const std::string &disk;
        int mode;
        size_t deletedAtLeast;
    } modes[] = {
        {"undelete", path, RecoveryModeUndelete, 20},
        {"format recovery", formatted, RecoveryModeUnformat, 0},
        {"lost partitions", path, RecoveryModeLostPartitions, 20},
    };
    // The records the mount reads: $MFT, $MFTMirr, $Volume ($LogFile is
    // not read).
    const struct {
        const char *what;
        uint64_t sectors;
        std::vector<int> taken;
    } damage[] = {
        {"record 0", 2, {0}},
        {"records 0 to 3", 8, {0, 1, 3}},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.what);
        const ContentScan healthy = content_scan(m.disk, m.mode, 0, 0);
        EXPECT_EQ(healthy.result, 0) << healthy.errors;
        size_t exact = 0;
        size_t deletedExact = 0;
        for (const auto &file : files) {
            const std::string name = file.first.substr(file.first.rfind('/') + 1);
            const auto found = healthy.files.find(name);
            if (found != healthy.files.end() && found->second == file.second) {
                exact++;
                deletedExact += name.compare(0, 4, "gone") == 0;
            }
        }
        EXPECT_GE(deletedExact, m.deletedAtLeast);
        EXPECT_GT(exact, 0u);
        std::printf("[ figures  ] %s, healthy: %zu files, %zu of the 40 byte-exact\n", m.what, healthy.files.size(),
                    exact);
        for (const auto &d : damage) {
            SCOPED_TRACE(d.what);
            const ContentScan failing = content_scan(m.disk, m.mode, mft, mft + d.sectors);
            EXPECT_EQ(failing.files, healthy.files);
            EXPECT_LT(failing.result, 0) << "the sectors not read are told";
            EXPECT_NE(failing.errors.find("：扇区" + std::to_string(mft) + "-"), std::string::npos) << failing.errors;
            EXPECT_EQ(failing.errors.find("NTFS分区打开失败"), std::string::npos) << failing.errors;
            for (int r : d.taken)
                EXPECT_NE(failing.log.find("$MFT record " + std::to_string(r) + " unreadable: taken from $MFTMirr"),
                          std::string::npos)
                    << failing.log;
            std::printf("[ figures  ] %s, %s unreadable: %zu files\n", m.what, d.what, failing.files.size());
        }
    }
}

namespace {

// Drivers that read sector 5 of the disk they are given (unreadable below)
// and report success, finding one file: the mode, not the driver, must tell.
RVDisk *g_recycleDisk = nullptr;

int read_sector_five(RVDirTreeList &results, RVDisk *disk)
{
    unsigned char sector[512];
    if (disk != nullptr)
        disk->Read(sector, 5 * 512, sizeof sector);
    results.push_back(boost::shared_ptr<RVDirTree>(new RVDirTree()));
    return 0;
}
int partition_driver(RVDirTreeList &results, RVPartition &, RVDisk *disk)
{
    return read_sector_five(results, disk);
}
int disk_driver(RVDirTreeList &results, RVDisk *disk, RVReadFailureWatch &)
{
    return read_sector_five(results, disk);
}
int deep_driver(RVDirTreeList &results, RVPartition &, RVDisk *disk, bool)
{
    return read_sector_five(results, disk);
}
int recycle_driver(RVDirTreeList &results, RVPartitionList &partitions)
{
    return read_sector_five(results, partitions.empty() ? nullptr : partitions.front()->mpDisk);
}

// The place of the partitions the drivers are given; none when size is 0.
uint64_t g_partOffset = 0, g_partSize = 0;

part_record *placed_record()
{
    if (g_partSize == 0)
        return nullptr;
    part_record *part = new_part_record(&part_table_none);
    part->part_offset = g_partOffset;
    part->part_size = g_partSize;
    return part;
}
// The partition the recycle-bin mode is given when set, else one placed as
// above on g_recycleDisk.
boost::shared_ptr<RVPartition> g_recyclePartition;

RVPartitionList recycle_partitions()
{
    if (g_recyclePartition)
        return {g_recyclePartition};
    return {boost::shared_ptr<RVPartition>(new RVPartition(placed_record(), g_recycleDisk))};
}

const RVScanDrivers kSectorFiveDrivers = {partition_driver, partition_driver, disk_driver,
                                          deep_driver,      recycle_driver,   recycle_partitions};

// One scan of a 64-sector disk in memory (sector 5 unreadable when bad) by
// mode, of the disk or of a partition at g_partOffset; the errors it
// reported.
struct ModeRun {
    int result;
    size_t found;
    std::vector<std::string> errors;
};

ModeRun run_mode(int mode, const RVScanSelection &selection)
{
    RVDirTreeList found;
    rvtest::LogCapture log;
    RVError::TakeThreadErrors();
    ModeRun run;
    run.result = RecoveryModeRow(mode).scan(kSectorFiveDrivers, selection, found);
    run.errors = RVError::TakeThreadErrors();
    run.found = found.size();
    return run;
}

ModeRun scan_in_memory(int mode, bool diskSelected, bool bad)
{
    disk_record *fake = rvtest::make_fake_disk(std::vector<uint8_t>(64 * 512, 1));
    if (bad)
        rvtest::fake_of(fake)->bad_sectors = {5};
    boost::shared_ptr<RVDisk> disk(new RVDisk(new_disk_cache(fake, DISK_MODE_READ_AHEAD_32K)));
    g_recycleDisk = disk.get();
    RVScanSelection selection;
    if (diskSelected)
        selection.disk = disk;
    else
        selection.partition.reset(new RVPartition(placed_record(), disk.get()));
    const ModeRun run = run_mode(mode, selection);
    selection = RVScanSelection();
    g_recycleDisk = nullptr;
    disk_record *record = disk->mpDiskRecord;
    disk.reset();
    disk_record_free(record);
    return run;
}

struct ModeCase {
    int mode;
    bool diskSelected; // else a partition
};
const ModeCase kModeCases[] = {
    {RecoveryModeUndelete, false},   {RecoveryModeUnformat, false}, {RecoveryModeLostPartitions, true},
    {RecoveryModeDeep, false},       {RecoveryModeDeep, true},      {RecoveryModeRemovable, false},
    {RecoveryModeRecycleBin, false},
};

} // namespace

// Every mode fails a scan whose reads met an unreadable sector, whatever its
// driver returned, keeps what the driver found, and reports nothing over a
// disk that reads whole.
TEST(FailingReadsModes, EveryModeFailsAScanThatMetAnUnreadableSector)
{
    for (bool bad : {true, false}) {
        for (const ModeCase &c : kModeCases) {
            SCOPED_TRACE(std::to_string(c.mode) + (c.diskSelected ? " disk" : " partition") +
                         (bad ? " bad" : " good"));
            const ModeRun run = scan_in_memory(c.mode, c.diskSelected, bad);
            EXPECT_EQ(run.found, 1u) << "what the driver found is kept";
            if (bad) {
                EXPECT_LT(run.result, 0);
                ASSERT_EQ(run.errors.size(), 1u);
                EXPECT_EQ(run.errors[0], "无法读取1个扇区(共512字节)：扇区5");
            } else {
                EXPECT_EQ(run.result, 0);
                EXPECT_TRUE(run.errors.empty());
            }
        }
    }
}

// A scanned partition that runs past the end of its 64-sector disk: every
// mode that scans it counts the sectors past the end as not read, beside
// those found unreadable; one inside the disk, and a whole disk, scan whole.
TEST(FailingReadsModes, EveryModeCountsThePartPastTheDiskEndAsNotRead)
{
    struct Place {
        const char *what;
        uint64_t first, sectors;
        const char *text;    // with sector 5 readable; "" none
        const char *badText; // with sector 5 unreadable
    };
    const Place places[] = {
        {"inside", 8, 56, "", "无法读取1个扇区(共512字节)：扇区5"},
        {"cut by the end", 32, 64, "无法读取32个扇区(共16 KB)：扇区64-95超出磁盘末尾",
         "无法读取33个扇区(共17 KB)：扇区5；扇区64-95超出磁盘末尾"},
        {"one sector past the end", 63, 2, "无法读取1个扇区(共512字节)：扇区64超出磁盘末尾",
         "无法读取2个扇区(共1 KB)：扇区5；扇区64超出磁盘末尾"},
        {"wholly past the end", 4096, 4096, "无法读取4096个扇区(共2048 KB)：扇区4096-8191超出磁盘末尾",
         "无法读取4097个扇区(共2049 KB)：扇区5；扇区4096-8191超出磁盘末尾"},
    };
    for (const Place &p : places) {
        g_partOffset = p.first * 512;
        g_partSize = p.sectors * 512;
        for (bool bad : {false, true}) {
            for (const ModeCase &c : kModeCases) {
                SCOPED_TRACE(std::string(p.what) + ", mode " + std::to_string(c.mode) +
                             (c.diskSelected ? " disk" : " partition") + (bad ? ", sector 5 bad" : ""));
                const ModeRun run = scan_in_memory(c.mode, c.diskSelected, bad);
                EXPECT_EQ(run.found, 1u) << "what the driver found is kept";
                const std::string want = c.diskSelected ? (bad ? "无法读取1个扇区(共512字节)：扇区5" : "")
                                                        : (bad ? p.badText : p.text);
                if (want.empty()) {
                    EXPECT_EQ(run.result, 0);
                    EXPECT_TRUE(run.errors.empty());
                    continue;
                }
                EXPECT_LT(run.result, 0);
                ASSERT_EQ(run.errors.size(), 1u);
                EXPECT_EQ(run.errors[0], want);
            }
        }
    }
    g_partOffset = g_partSize = 0;
}

// Volumes with no table, cut inside by the image's end, as the disk's table
// reader gives them: every mode that scans the partition counts the rest of
// the volume as not read; the disk itself reads whole.
TEST(FailingReadsModes, EveryModeCountsTheVolumePastTheDiskEndAsNotRead)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string fatPath = dir.file("fat32.img"), ntfsPath = dir.file("ntfs.img");
    ASSERT_TRUE(fatimg::make_image(fatPath, 64, 32, "-s 1").ok);
    if (!ntfstest::make_volume(ntfsPath, 30 << 20))
        GTEST_SKIP() << "mkntfs not available";
    ASSERT_EQ(0, rvtest::run("truncate -s 40M '" + fatPath + "' && truncate -s 82K '" + ntfsPath + "'"));
    struct Volume {
        std::string path, text;
    };
    const Volume volumes[] = {
        {fatPath, "无法读取49152个扇区(共24576 KB)：扇区81920-131071超出磁盘末尾"},
        {ntfsPath, "无法读取61276个扇区(共30638 KB)：扇区164-61439超出磁盘末尾"},
    };
    for (const Volume &v : volumes) {
        const boost::shared_ptr<RVDisk> disk = drivertest::open_disk(v.path);
        ASSERT_TRUE(disk);
        const RVPartitionList partitions = disk->GetPartitions();
        ASSERT_EQ(partitions.size(), 1u);
        EXPECT_EQ(partitions.front()->mpPart->part_size, disk->mpDiskRecord->real_size)
            << "read and scanned up to the disk's end";
        g_recyclePartition = partitions.front();
        for (const ModeCase &c : kModeCases) {
            SCOPED_TRACE(v.path + ", mode " + std::to_string(c.mode) + (c.diskSelected ? " disk" : " partition"));
            RVScanSelection selection;
            if (c.diskSelected)
                selection.disk = disk;
            else
                selection.partition = partitions.front();
            const ModeRun run = run_mode(c.mode, selection);
            EXPECT_EQ(run.found, 1u) << "what the driver found is kept";
            if (c.diskSelected) {
                EXPECT_EQ(run.result, 0);
                EXPECT_TRUE(run.errors.empty());
                continue;
            }
            EXPECT_LT(run.result, 0);
            EXPECT_EQ(run.errors, std::vector<std::string>{v.text});
        }
        g_recyclePartition.reset();
    }
}

// Partitions of one 64-sector disk that overlap or meet past its end,
// watched together in either order: each sector past the end counts once,
// and ranges apart stay apart.
TEST(FailingReadsModes, PartitionsOverlappingPastTheDiskEndCountEachSectorOnce)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint64_t>> places; // first sector, sectors
        const char *text;
    };
    const Case cases[] = {
        {"overlapping", {{32, 64}, {48, 80}}, "无法读取64个扇区(共32 KB)：扇区64-127超出磁盘末尾"},
        {"one inside the other", {{0, 128}, {100, 10}}, "无法读取64个扇区(共32 KB)：扇区64-127超出磁盘末尾"},
        {"the same twice", {{32, 64}, {32, 64}}, "无法读取32个扇区(共16 KB)：扇区64-95超出磁盘末尾"},
        {"meeting", {{4096, 64}, {4160, 64}}, "无法读取128个扇区(共64 KB)：扇区4096-4223超出磁盘末尾"},
        {"apart", {{4096, 64}, {8192, 1}}, "无法读取65个扇区(共33 KB)：扇区4096-4159, 8192超出磁盘末尾"},
        {"a third joining two apart", {{4096, 64}, {8192, 64}, {4100, 4100}},
         "无法读取4160个扇区(共2080 KB)：扇区4096-8255超出磁盘末尾"},
    };
    for (const Case &c : cases) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reversed ? ", reversed" : ""));
            RVDisk disk(rvtest::make_fake_disk(std::vector<uint8_t>(64 * 512, 1)));
            std::vector<std::unique_ptr<RVPartition>> partitions;
            for (const std::pair<uint64_t, uint64_t> &place : c.places) {
                part_record *part = new_part_record(&part_table_none);
                part->part_offset = place.first * 512;
                part->part_size = place.second * 512;
                partitions.emplace_back(new RVPartition(part, &disk));
            }
            if (reversed)
                std::reverse(partitions.begin(), partitions.end());
            RVReadFailureWatch watch;
            for (const std::unique_ptr<RVPartition> &partition : partitions)
                watch.Watch(*partition);
            EXPECT_EQ(watch.FailureTexts(), std::vector<std::string>{c.text});
            partitions.clear();
            disk_record_free(disk.mpDiskRecord);
        }
    }
}

// How much could not be read: below 1 KB in bytes, else in KB rounded up,
// for disks of 512- and 4096-byte sectors.
TEST(FailingReadsModes, TheSizeNotReadIsToldInBytesBelowOneKB)
{
    struct Case {
        uint32_t sectorSize;
        std::set<uint64_t> bad;
        const char *text;
    };
    const Case cases[] = {
        {512, {5}, "无法读取1个扇区(共512字节)：扇区5"},
        {512, {5, 6}, "无法读取2个扇区(共1 KB)：扇区5-6"},
        {512, {5, 6, 9}, "无法读取3个扇区(共2 KB)：扇区5-6, 9"},
        {4096, {5}, "无法读取1个扇区(共4 KB)：扇区5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        disk_record *fake = rvtest::make_fake_disk(std::vector<uint8_t>(16 * c.sectorSize, 1), c.sectorSize);
        rvtest::fake_of(fake)->bad_sectors = c.bad;
        RVDisk disk(new_disk_cache(fake, DISK_MODE_READ_AHEAD_32K));
        RVReadFailureWatch watch;
        watch.Watch(&disk);
        std::vector<uint8_t> sector(c.sectorSize);
        for (uint64_t s = 0; s < 16; s++)
            disk.Read(sector.data(), static_cast<int64_t>(s * c.sectorSize), static_cast<int>(c.sectorSize));
        EXPECT_EQ(watch.FailureTexts(), std::vector<std::string>{c.text});
        disk_record_free(disk.mpDiskRecord);
    }
}

// The lost-partition search offers a volume that starts inside the disk and
// runs past its end as the partition modes do: its trees and their rows on
// the result page say so, the box names the sectors past the end, the
// result's title says that it is incomplete, and the deleted files before
// the end are found whole. The volume with no table, the same volume behind
// an MBR entry wiped with the table, and the empty NTFS one, which is told
// as not read whole, not as holding no files.
TEST_F(CutVolumeWizard, TheLostPartitionSearchOffersTheVolumePastTheDiskEnd)
{
    fatimg::Image entry = fatimg::make_image(dir.file("entry.img"), 65, 32, "-s 1", true);
    ASSERT_TRUE(entry.ok);
    for (int i = 1; i <= kFiles; i++)
        ASSERT_EQ(0, fatimg::put_file(entry, "/" + file_name(i), rvtest::pattern_bytes(i * 37000, i)));
    for (int i = 1; i <= 20; i++)
        ASSERT_EQ(0, fatimg::mdel(entry, "/" + file_name(i)));
    ASSERT_EQ(0, rvtest::run("truncate -s 41M '" + entry.path + "' && dd if=/dev/zero of='" + entry.path +
                             "' bs=1 seek=446 count=64 conv=notrunc status=none"));
    disks.reset();
    disks.reset(new rvtest::ScopedEnv("RV_DISKS", (image.path + ":" + entry.path + ":" + ntfsPath).c_str()));

    struct Volume {
        std::string path;
        const char *tree; // the name of its first tree, unmarked
        QString text;
        bool files;       // holds the deleted F01-F20, else nothing to show
    };
    const Volume volumes[] = {
        {image.path, "FAT32_0.0625GB_文件", "无法读取49152个扇区(共24576 KB)：扇区81920-131071超出磁盘末尾", true},
        {entry.path, "FAT32_0.0625GB_文件", "无法读取49152个扇区(共24576 KB)：扇区83968-133119超出磁盘末尾", true},
        {ntfsPath, "NTFS_0.0292969GB_文件", "无法读取61276个扇区(共30638 KB)：扇区164-61439超出磁盘末尾", false},
    };
    const QString mark = "（超出磁盘末尾）";
    for (const Volume &v : volumes) {
        SCOPED_TRACE(v.path);
        appStatus.recType = RecoveryModeLostPartitions;
        ASSERT_TRUE(uitest::enter_device_page(*wizard));
        QTableWidget *table = wizard->devicePage->findChild<QTableWidget *>();
        bool chosen = false;
        for (int row = 0; row < table->rowCount() && !chosen; row++) {
            if (table->item(row, 1)->text().startsWith(QString::fromStdString(v.path))) {
                table->setCurrentCell(row, 0);
                chosen = appStatus.selectedDisk && appStatus.selectedDisk->mpDiskRecord != nullptr;
            }
        }
        ASSERT_TRUE(chosen);
        RVWizardPage *page = scanToldAsNotRead(v.text);
        if (!v.files) {
            EXPECT_EQ(page, wizard->devicePage) << "an empty volume has nothing to show";
            continue;
        }
        ASSERT_EQ(page, wizard->resultPage);
        ASSERT_FALSE(appStatus.results.empty());
        EXPECT_EQ(appStatus.results.front()->mName, v.tree + mark.toStdString());
        for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results) {
            EXPECT_TRUE(QString::fromStdString(tree->mName).endsWith(mark)) << tree->mName;
            EXPECT_EQ(tree->mRoot->Name, tree->mName);
        }
        QStandardItem *root = static_cast<RVRecoveryPage *>(wizard->resultPage)->rootItem;
        ASSERT_GT(root->rowCount(), 0);
        for (int row = 0; row < root->rowCount(); row++)
            EXPECT_TRUE(root->child(row, 0)->text().endsWith(mark)) << root->child(row, 0)->text().toStdString();
        EXPECT_EQ(found_files(appStatus.results), numbers(1, 20));
        for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results) {
            for (const auto &file : tree->mFilMap) {
                if (!file.second || !file.second->IsDeleted || file.second->IsDirectory)
                    continue;
                const std::string name = QString::fromStdString(file.second->Name).toUpper().toStdString();
                for (int i = 1; i <= 20; i++) {
                    if (name == file_name(i).substr(1)) {
                        EXPECT_EQ(drivertest::contents(*file.second), rvtest::pattern_bytes(i * 37000, i)) << name;
                    }
                }
            }
        }
    }
}

namespace {

// An EWF image, in segment files of 1 MiB, of a 40 MiB disk whose FAT32
// partition (512-byte clusters) holds the deleted files KEEP.BIN at its
// start and LOST1.BIN (3 MiB) and LOST2.BIN at its end, behind a filler of
// one byte repeated (which the segment files keep small); the last two
// segment files are gone, and with them LOST2's sectors and the end of
// LOST1's.
class MissingSegmentsWizard : public FailingReadsWizard {
protected:
    void makeImage() override
    {
        if (!rvtest::have_tool("ewfacquire"))
            GTEST_SKIP() << "ewfacquire (ewf-tools) not available";
        image = fatimg::make_image(dir.file("fat32.img"), 40, 32, "-s 1", true);
        ASSERT_TRUE(image.ok);
        ASSERT_EQ(0, fatimg::put_file(image, "/KEEP.BIN", rvtest::pattern_bytes(3000, 1)));
        // The filler takes all but the room of the two files at the end.
        std::string free = fatimg::mtools_output(image, "mdir", "::/");
        free = free.substr(0, free.find("bytes free"));
        free = free.substr(free.rfind('\n') + 1);
        free.erase(std::remove(free.begin(), free.end(), ' '), free.end());
        ASSERT_FALSE(free.empty()) << "mdir tells no free bytes";
        const uint64_t lostRoom = (kLost1Bytes + 511) / 512 * 512 + (kLost2Bytes + 511) / 512 * 512;
        ASSERT_EQ(0, fatimg::put_file(image, "/FILLER.BIN", std::vector<uint8_t>(std::stoull(free) - lostRoom, 0x5A)));
        ASSERT_EQ(0, fatimg::put_file(image, "/LOST1.BIN", rvtest::pattern_bytes(kLost1Bytes, 2)));
        ASSERT_EQ(0, fatimg::put_file(image, "/LOST2.BIN", rvtest::pattern_bytes(kLost2Bytes, 3)));
        for (const char *name : {"/KEEP.BIN", "/LOST1.BIN", "/LOST2.BIN"})
            ASSERT_EQ(0, fatimg::mdel(image, name));
        const std::string base = dir.file("disk");
        ASSERT_EQ(0, rvtest::run("ewfacquire -u -q -c none -S 1048576 -t '" + base + "' '" + image.path +
                                 "' >/dev/null 2>&1"));
        int segments = 0;
        while (rvtest::read_file(base + segmentExtension(segments + 1)).size() > 0)
            segments++;
        ASSERT_GT(segments, 30);
        for (int n = segments - 1; n <= segments; n++)
            ASSERT_EQ(0, ::unlink((base + segmentExtension(n)).c_str()));
        missingNames = "disk" + segmentExtension(segments - 1) + "-disk" + segmentExtension(segments);
        image.path = base + ".E01";
    }
    static std::string segmentExtension(int n)
    {
        char name[16];
        snprintf(name, sizeof name, ".E%02d", n);
        return name;
    }
    // The result page's row of the file whose name ends in tail (a deleted
    // short name has lost its first letter).
    QStandardItem *rowOf(const QString &tail)
    {
        auto *page = static_cast<RVRecoveryPage *>(wizard->resultPage);
        for (auto it = page->itemFiles.constBegin(); it != page->itemFiles.constEnd(); ++it)
            if (!it.value()->IsDirectory && it.key()->text().toUpper().endsWith(tail))
                return it.key();
        return nullptr;
    }

    static constexpr int kLost1Bytes = 3 << 20;
    static constexpr int kLost2Bytes = 250000;
    std::string missingNames;
};

} // namespace

// Every mode that lists the files by their folders shows those whose
// sectors lie in the missing segment files as incomplete before the copy,
// in the ink of files not copied whole and with a tip that tells how much
// and names the files; the copy finds what the list told, and its end box
// names the files too.
TEST_F(MissingSegmentsWizard, FilesWhereTheImageHoldsNothingAreShownIncompleteAndTheBoxNamesTheFiles)
{
    const QColor incomplete(170, 0, 120);
    const QRegularExpression tip("^不完整：(\\d+)字节位于映像缺少的分段文件中（缺少" +
                                 QRegularExpression::escape(QString::fromStdString(missingNames)) + "），无法读取$");
    qint64 lost1NotHeld = -1;
    const ModeRow modes[] = {
        {"undelete", RecoveryModeUndelete, false},
        {"unformat", RecoveryModeUnformat, false},
        {"lost partitions", RecoveryModeLostPartitions, true},
        {"removable media", RecoveryModeRemovable, false},
    };
    for (const ModeRow &m : modes) {
        SCOPED_TRACE(m.what);
        ASSERT_NE(choose(m.mode, m.diskRow), nullptr);
        uitest::BoxRecorder boxes;
        RVWizardPage *shown = scan();
        // A scan that met the sectors not held says so; unformat finds
        // nothing on this disk, never formatted, and goes back.
        ASSERT_EQ(boxes.asked.size(), 1u);
        EXPECT_TRUE(boxes.asked[0].text.contains("未能完整读取")) << boxes.asked[0].text.toStdString();
        if (shown != wizard->resultPage) {
            EXPECT_EQ(m.mode, RecoveryModeUnformat);
            continue;
        }
        QStandardItem *keep = rowOf("EEP.BIN");
        ASSERT_NE(keep, nullptr);
        EXPECT_FALSE(keep->data(Qt::ForegroundRole).isValid()) << "a file the image holds is shown plain";
        EXPECT_EQ(keep->toolTip().toStdString(), "");
        for (const QString lost : {"OST1.BIN", "OST2.BIN"}) {
            SCOPED_TRACE(lost.toStdString());
            QStandardItem *row = rowOf(lost);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->foreground().color(), incomplete);
            const QRegularExpressionMatch told = tip.match(row->toolTip());
            ASSERT_TRUE(told.hasMatch()) << row->toolTip().toStdString();
            const qint64 notHeld = told.captured(1).toLongLong();
            if (lost == "OST2.BIN") {
                EXPECT_EQ(notHeld, kLost2Bytes);
            } else {
                EXPECT_GT(notHeld, 0);
                EXPECT_LT(notHeld, kLost1Bytes) << "LOST1 begins in the segment files found";
                if (lost1NotHeld >= 0) {
                    EXPECT_EQ(notHeld, lost1NotHeld) << "every mode tells the same";
                }
                lost1NotHeld = notHeld;
            }
        }
    }

    // The copy of the three: LOST1 is kept with as many bytes not read as
    // its tip told, LOST2 fails, as nothing of it can be read, and the box
    // names the files missing.
    ASSERT_NE(choose(RecoveryModeUndelete, false), nullptr);
    {
        uitest::BoxRecorder scanBox;
        ASSERT_EQ(scan(), wizard->resultPage);
    }
    for (const boost::shared_ptr<RVDirTree> &tree : appStatus.results)
        tree->SetAllSelected(true);
    appStatus.recoverPath = QString::fromStdString(dir.file("out"));
    rvtest::UrlCatcher folders;
    QDesktopServices::setUrlHandler("file", &folders, "open");
    uitest::BoxRecorder boxes;
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(waitForPage(wizard->resultPage));
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(boxes.asked.size(), 1u);
    const QString text = boxes.asked[0].text;
    EXPECT_TRUE(text.contains("映像缺少分段文件 " + QString::fromStdString(missingNames) + "，位于其中的数据无法读取"))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString("ost1.bin（恢复不完整）：%1字节无法读取，已写为零").arg(lost1NotHeld),
                              Qt::CaseInsensitive))
        << text.toStdString();
    EXPECT_TRUE(text.contains("ost2.bin（恢复失败）：数据全部无法读取", Qt::CaseInsensitive)) << text.toStdString();
}
