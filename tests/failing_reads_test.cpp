// Scans of disks whose reads fail, through the wizard's own pages on Qt's
// offscreen platform and through the mode table: a disk pulled after the
// device list in every mode, an unreadable folder cluster of a FAT32 volume
// and unreadable MFT records or $MFT bitmap of an NTFS volume. Each says that the disk was
// not read whole and how much of it, and keeps what could be read.
#include <gtest/gtest.h>

// Before Qt's headers: the cache has a member named as one of Qt's macros.
#include "disklayer/image/disk_cache.h"

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <QLabel>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>

#include "disklayer/image/le.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/services/RVError.h"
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
#include "ui/RVResultPage.h"
#include "ui/RVScanModes.h"
#include "ui/RVScanningPage.h"
#include "ui/RVSelectDevicePage.h"
#include "ui/RVStandardBox.h"

namespace {

// Reads of the hooked disks' own records (below their read caches) fail:
// every read while all is set (the disk pulled), else those that touch
// [badFrom, badTo).
struct FailingReads {
    static std::atomic<bool> all;
    static std::atomic<uint64_t> badFrom;
    static std::atomic<uint64_t> badTo;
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
    }
    static int pread(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
    {
        if (all || (offset < badTo && offset + count > badFrom)) {
            memset(buffer, 0, count);
            return -1;
        }
        return inner(record, buffer, count, offset);
    }
};
std::atomic<bool> FailingReads::all(false);
std::atomic<uint64_t> FailingReads::badFrom(0);
std::atomic<uint64_t> FailingReads::badTo(0);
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
        disks.reset(new rvtest::ScopedEnv("RV_DISKS", image.path.c_str()));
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
    void makeImage()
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

} // namespace

// The disk pulled once the device page has listed it: every mode tells the
// failure and how much it could not read, and never shows an empty result
// as if nothing were there.
TEST_F(FailingReadsWizard, EveryModeTellsADiskPulledAfterTheDeviceList)
{
    struct Case {
        const char *what;
        int mode;
        bool diskRow;
    };
    const Case cases[] = {
        {"undelete", RecoveryModeUndelete, false},
        {"unformat", RecoveryModeUnformat, false},
        {"lost partitions", RecoveryModeLostPartitions, true},
        {"deep recovery of the partition", RecoveryModeDeep, false},
        {"deep recovery of the disk", RecoveryModeDeep, true},
        {"removable media", RecoveryModeRemovable, false},
    };
    for (const Case &c : cases) {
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
        EXPECT_EQ(box.title, "扫描失败");
        EXPECT_TRUE(box.text.startsWith("扫描失败：所选的分区或磁盘未能完整读取")) << box.text.toStdString();
        EXPECT_TRUE(box.text.contains(QRegularExpression("无法读取[1-9][0-9]*个扇区\\(共[1-9][0-9]* KB\\)：扇区")))
            << box.text.toStdString();
        EXPECT_TRUE(appStatus.scanFailed());
        if (page == wizard->resultPage)
            EXPECT_TRUE(resultTitle().contains("磁盘未能完整读取，结果不完整")) << resultTitle().toStdString();
        else
            EXPECT_EQ(page, wizard->devicePage);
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
    EXPECT_TRUE(text.startsWith("扫描失败：所选的分区或磁盘未能完整读取")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString("无法读取1个扇区(共1 KB)：扇区%1").arg(secondCluster / 512)))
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

// The undelete mode over a copy of an NTFS volume in memory whose listed
// sectors cannot be read: its result, the files found and the errors.
struct UndeleteRun {
    int result;
    std::set<std::string> names;
    std::string errors;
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
    selection.partition.reset();
    disk_record *record = disk->mpDiskRecord;
    disk.reset();
    disk_record_free(record);
    return run;
}

// An NTFS volume of 61 deleted files. Their MFT records of ten unreadable:
// the undelete mode keeps the other 51 files and fails the scan, naming the
// unreadable sectors and how many there are. Its $MFT bitmap unreadable:
// the scan fails too, and says so.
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
    EXPECT_NE(bitmap.errors.find("无法读取1个扇区(共1 KB)：扇区" + std::to_string(bitmapSector)), std::string::npos)
        << bitmap.errors;

    const UndeleteRun whole = undelete_in_memory(bytes, {});
    EXPECT_EQ(whole.result, 0) << whole.errors;
    EXPECT_EQ(whole.names.size(), static_cast<size_t>(kNtfsFiles));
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
int disk_driver(RVDirTreeList &results, RVDisk *disk)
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
RVPartitionList recycle_partitions()
{
    return {boost::shared_ptr<RVPartition>(new RVPartition(nullptr, g_recycleDisk))};
}

} // namespace

// Every mode fails a scan whose reads met an unreadable sector, whatever its
// driver returned, keeps what the driver found, and reports nothing over a
// disk that reads whole.
TEST(FailingReadsModes, EveryModeFailsAScanThatMetAnUnreadableSector)
{
    const RVScanDrivers drivers = {partition_driver, partition_driver, disk_driver,
                                   deep_driver,      recycle_driver,   recycle_partitions};
    struct Case {
        int mode;
        bool diskSelected; // else a partition
    };
    const Case cases[] = {
        {RecoveryModeUndelete, false},   {RecoveryModeUnformat, false}, {RecoveryModeLostPartitions, true},
        {RecoveryModeDeep, false},       {RecoveryModeDeep, true},      {RecoveryModeRemovable, false},
        {RecoveryModeRecycleBin, false},
    };
    for (bool bad : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.mode) + (c.diskSelected ? " disk" : " partition") +
                         (bad ? " bad" : " good"));
            disk_record *fake = rvtest::make_fake_disk(std::vector<uint8_t>(64 * 512, 1));
            if (bad)
                rvtest::fake_of(fake)->bad_sectors = {5};
            boost::shared_ptr<RVDisk> disk(new RVDisk(new_disk_cache(fake, DISK_MODE_READ_AHEAD_32K)));
            g_recycleDisk = disk.get();
            RVScanSelection selection;
            if (c.diskSelected)
                selection.disk = disk;
            else
                selection.partition.reset(new RVPartition(nullptr, disk.get()));
            RVDirTreeList found;
            rvtest::LogCapture log;
            RVError::TakeThreadErrors();
            const int result = RecoveryModeRow(c.mode).scan(drivers, selection, found);
            const std::vector<std::string> errors = RVError::TakeThreadErrors();
            EXPECT_EQ(found.size(), 1u) << "what the driver found is kept";
            if (bad) {
                EXPECT_LT(result, 0);
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0], "无法读取1个扇区(共1 KB)：扇区5");
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(errors.empty());
            }
            selection = RVScanSelection();
            g_recycleDisk = nullptr;
            disk_record *record = disk->mpDiskRecord;
            disk.reset();
            disk_record_free(record);
        }
    }
}
