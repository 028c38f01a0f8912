// The device list: size texts, the row order, drive matching by device
// identity, the serial comparison with boot sectors, and the rows of each
// mode over images named in RV_DISKS, and the listing that reads them on a
// thread of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/sysmacros.h>

#include <QSignalSpy>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "tests/support/model_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDeviceList.h"
#include "ui/RVDeviceListing.h"
#include "ui/RVScanModes.h"
#include "ui/RVStandardBox.h"

// The two formats differ in rounding and units. A partition size is cut, not rounded, to two
// decimals: 1 GiB plus 200 MiB is 1.1953 and gives 1.19GB, and 500 / 1024 = 0.488 gives 0.48KB. GB
// starts only above 1 GiB, so exactly 1 GiB reads 1024MB. A disk size from 1 MiB up is in GB with
// six significant digits.
TEST(DeviceListTexts, PartitionAndDiskSizes)
{
    struct Case {
        uint64_t bytes;
        bool disk;
        const char *text;
    } cases[] = {
        {1038091, false, "1013.76KB"},
        {3ull << 29, false, "1.5GB"},
        {1ull << 30, false, "1024MB"},
        {(1ull << 30) + (1ull << 20) * 10, false, "1GB"},
        {(1ull << 30) + (1ull << 20) * 200, false, "1.19GB"},
        {500, false, "0.48KB"},
        {0, false, "0KB"},
        {500107862016ull, true, "465.762GB"},
        {4ull << 20, true, "0.00390625GB"},
        // Below 1 MiB a disk's size is its bytes, never a tiny fraction or an exponent.
        {1ull << 20, true, "0.000976562GB"},
        {(1ull << 20) - 1, true, "1048575B"},
        {512, true, "512B"},
        {0, true, "0B"},
    };
    for (const Case &c : cases) {
        const QString got = c.disk ? RVDeviceList::diskSizeText(c.bytes) : RVDeviceList::partitionSizeText(c.bytes);
        EXPECT_EQ(got.toStdString(), c.text) << c.bytes;
    }
}

TEST(DeviceListOrder, PartitionsWithADriveThenWithoutThenDisks)
{
    // The rows are plain heap objects owned by the test, so they are deleted by hand after the
    // comparison.
    auto row = [](int kind, const char *device, const char *path) {
        DeviceRow *r = new DeviceRow;
        r->kind = kind;
        r->device = device;
        r->drivePath = path;
        return r;
    };
    // The input mixes the three groups and reverses the order inside each one, so a comparison
    // that ignores either the group or the text leaves rows out of place.
    QList<DeviceRow *> rows = {
        row(DeviceRowDisk, "\\\\.\\PhysicalDrive1", ""), row(DeviceRowPartition, "/dev/sdb1", ""),
        row(DeviceRowPartition, "/media/b (D:)", "/media/b/"), row(DeviceRowDisk, "\\\\.\\PhysicalDrive0", ""),
        row(DeviceRowPartition, "/ (C:)", "/"), row(DeviceRowPartition, "/dev/sda3", ""),
    };
    std::sort(rows.begin(), rows.end(), RVDeviceList::rowLessThan);
    QStringList order;
    for (DeviceRow *r : rows)
        order << r->device;
    EXPECT_EQ(order, (QStringList{"/ (C:)", "/media/b (D:)", "/dev/sda3", "/dev/sdb1", "\\\\.\\PhysicalDrive0",
                                  "\\\\.\\PhysicalDrive1"}));
    qDeleteAll(rows);
}

// Two volumes may share a serial (a cloned disk); the place on the disk
// tells them apart.
TEST(DeviceListDrives, MatchedByDiskAndStartTheLastMatchWinning)
{
    // Drives C and D start at the same 1 MiB on different disks, so the offset alone cannot
    // decide. E and F share both disk and start, and that pair shows which of two equal matches is
    // returned.
    std::vector<RVDrive> drives(4);
    drives[0].letter = "C";
    drives[0].disk = makedev(8, 0);
    drives[0].start = 1 << 20;
    drives[1].letter = "D";
    drives[1].disk = makedev(8, 16);
    drives[1].start = 1 << 20;
    drives[2].letter = "E";
    drives[2].disk = makedev(8, 0);
    drives[2].start = 512ull << 20;
    drives[3].letter = "F";
    drives[3].disk = makedev(8, 0);
    drives[3].start = 512ull << 20;
    struct Case {
        dev_t disk;
        uint64_t offset;
        const char *letter;
    } cases[] = {
        {makedev(8, 0), 1 << 20, "C"},
        {makedev(8, 16), 1 << 20, "D"},
        {makedev(8, 0), 512ull << 20, "F"},
        {makedev(8, 32), 1 << 20, nullptr},
        {makedev(8, 0), 2 << 20, nullptr},
    };
    for (const Case &c : cases) {
        const RVDrive *d = RVDeviceList::matchDrive(drives, c.disk, c.offset);
        if (c.letter == nullptr) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr) << c.letter;
        EXPECT_EQ(d->letter.toStdString(), c.letter);
    }
    // A null partition matches no drive, even with drives in the list.
    EXPECT_EQ(RVDeviceList::partitionDrive(drives, nullptr), nullptr);
}

TEST(DeviceListSerial, ComparesAllFourBytesAtEachFileSystemsPlace)
{
    struct Case {
        uint32_t upart;
        size_t offset;
    } cases[] = {{UP_NTFS, 72}, {UP_FAT32, 67}, {UP_FAT16, 39}, {UP_EXFAT, 100}};
    const uint8_t serial[4] = {0x12, 0x00, 0x34, 0x56};
    // This differs from the serial only after a zero byte. A comparison that stopped at the first
    // zero, as string functions do, would call the two equal.
    const uint8_t afterZero[4] = {0x12, 0x00, 0x99, 0x56};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.upart);
        std::vector<uint8_t> bytes(8192, 0);
        // new_part_record puts the partition at offset 1024.
        std::memcpy(&bytes[1024 + c.offset], serial, 4);
        rvtest::MemoryDisk disk(bytes);
        part_record *part = rvtest::new_part_record(c.upart, 0, nullptr);
        EXPECT_EQ(compare_part_serial(serial, disk.disk()->mpDiskRecord, part), 0);
        EXPECT_NE(compare_part_serial(afterZero, disk.disk()->mpDiskRecord, part), 0);
        free(part);
    }
    rvtest::MemoryDisk disk(std::vector<uint8_t>(8192, 0));
    part_record *fat12 = rvtest::new_part_record(UP_FAT12, 0, nullptr);
    // A type without a known serial place gives -2, while a missing argument gives -1. The second
    // call passes both a null serial and FAT12 and gets -1, so the arguments are checked before
    // the type.
    EXPECT_EQ(compare_part_serial(serial, disk.disk()->mpDiskRecord, fat12), -2);
    EXPECT_EQ(compare_part_serial(nullptr, disk.disk()->mpDiskRecord, fat12), -1);
    EXPECT_EQ(compare_part_serial(serial, disk.disk()->mpDiskRecord, nullptr), -1);
    free(fat12);
}

namespace {

// Builds two real disk images per test and names them in RV_DISKS, so the code under test finds
// its disks the way the program does. The tests share appStatus, allDisks and allPartitions with
// the program, which is why TearDown puts them back.
class DeviceRowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rvtest::testApp();
        // A skip in SetUp keeps the test body from running, but TearDown still runs, so it must
        // cope with lists that were not filled.
        if (!rvtest::have_tool("mkfs.vfat") || !rvtest::have_tool("sfdisk"))
            GTEST_SKIP() << "mkfs.vfat or sfdisk missing (dosfstools, fdisk)";
        // A table with a FAT32 partition and an empty one, and a bare FAT16 volume.
        table = dir.file("table.img");
        bare = dir.file("bare.img");
        ASSERT_EQ(rvtest::run("truncate -s 80M " + table), 0);
        // In sectors of 512 bytes the first partition is 69632 / 2048 = 34 MiB and ends at 2048 +
        // 69632 = 71680, where the second starts. That one has no size and takes the remaining 80
        // - 35 = 45 MiB. These are the sizes the row texts expect.
        ASSERT_EQ(rvtest::run("printf 'start=2048, size=69632, type=c\\nstart=71680, type=83\\n' | sfdisk -q " + table),
                  0);
        // The file system size is in KiB: 34816 / 1024 = 34 MiB, which fills the partition
        // exactly.
        ASSERT_EQ(rvtest::run("mkfs.vfat -F 32 --offset 2048 " + table + " 34816"), 0);
        ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -C " + bare + " 16384"), 0);
        // Set last, once both images exist. The colon separates the two names, and their order
        // here is the order in which a listing visits them.
        env.reset(new rvtest::ScopedEnv("RV_DISKS", (table + ":" + bare).c_str()));
    }
    // These are globals, so a mode, selection or disk left behind would leak into the next test in
    // the same process.
    void TearDown() override
    {
        appStatus.recType = RecoveryModeUndelete;
        appStatus.selectedDisk.reset();
        appStatus.selectedPartition.reset();
        allDisks.clear();
        allPartitions.clear();
    }
    static QStringList describe(const QList<DeviceRow *> &rows)
    {
        QStringList out;
        for (const DeviceRow *r : rows)
            out << r->name + "|" + r->device + "|" + r->description + "|" + r->sizeText;
        return out;
    }

    // Members are destroyed in reverse order, so the directory outlives the list and the variable
    // that names its files.
    rvtest::TempDir dir;
    std::string table, bare;
    std::unique_ptr<rvtest::ScopedEnv> env;
    RVDeviceList list;
};

} // namespace

TEST_F(DeviceRowsTest, RowsOfEachModeAndTheSelection)
{
    const QString t = QString::fromStdString(table), b = QString::fromStdString(bare);
    // Partitions of a table are numbered from 1, and a bare volume shows as #0. A disk's size is
    // its image size in GiB: 80 / 1024 = 0.078125 and 16 / 1024 = 0.015625.
    const QString fat32 = "分区|" + t + " #1|FAT32分区|34MB";
    const QString other = "分区|" + t + " #2|其他分区|45MB";
    const QString fat16 = "分区|" + b + " #0|FAT16分区|16MB";
    const QString disk1 = "硬盘|" + t + "||0.078125GB";
    const QString disk2 = "硬盘|" + b + "||0.015625GB";
    // Rows of bare.img come before those of table.img because rows sort by device text, not by the
    // order in RV_DISKS. Where a mode shows both kinds, partitions precede disks.
    struct Case {
        int recType;
        QStringList rows;
    } cases[] = {
        {RecoveryModeUndelete, {fat16, fat32, other}},
        {RecoveryModeUnformat, {fat16, fat32, other}},
        {RecoveryModeLostPartitions, {disk2, disk1}},
        {RecoveryModeDeep, {fat16, fat32, other, disk2, disk1}},
        // Images the user names are what a card is best recovered from.
        {RecoveryModeRemovable, {fat16, fat32, other}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recType);
        appStatus.recType = c.recType;
        // A dummy selection gives each refresh something to clear; without it the check below
        // would pass trivially.
        appStatus.selectedDisk.reset(new RVDisk);
        const QList<DeviceRow *> rows = list.rows();
        EXPECT_EQ(describe(rows).join("\n").toStdString(), c.rows.join("\n").toStdString());
        EXPECT_FALSE(appStatus.selectedDisk) << "a refresh clears the selection";
        // The shared lists hold both disks and all three partitions in every mode; the mode only
        // picks which of them become rows.
        EXPECT_EQ(allDisks.size(), 2u);
        EXPECT_EQ(allPartitions.size(), 3u);
        for (const DeviceRow *r : rows)
            EXPECT_TRUE(r->drivePath.isEmpty()) << "an image is never a target";
    }

    appStatus.recType = RecoveryModeDeep;
    const QList<DeviceRow *> rows = list.rows();
    // In deep mode rows 0 to 2 are partitions and rows 3 and 4 disks, so 4 is the table's disk and
    // 1 its FAT32 partition. Selecting one kind must drop the other.
    list.select(4);
    EXPECT_EQ(appStatus.selectedDisk, rows[4]->disk);
    EXPECT_FALSE(appStatus.selectedPartition);
    list.select(1);
    EXPECT_EQ(appStatus.selectedPartition, rows[1]->partition);
    EXPECT_FALSE(appStatus.selectedDisk);
    // Five is one past the last row and -1 is Qt's usual index for no row. Both must leave row 1
    // selected.
    list.select(5);
    list.select(-1);
    EXPECT_EQ(list.selectedRow(), 1) << "an index outside the rows changes nothing";
    EXPECT_EQ(appStatus.selectedPartition, rows[1]->partition);
}

// No removable drive and no image: the question repeats while the answer
// is Yes. Asked without a parent, it opens over the program's window.
TEST_F(DeviceRowsTest, RemovableModeAsksAgainUntilNo)
{
    // Replaces the fixture's image list with an empty one for this test, since any image would
    // give rows and no question.
    rvtest::ScopedEnv none("RV_DISKS", "");
    QWidget window;
    appStatus.mainWindow = &window;
    int asked = 0;
    setStandardBoxHook([&asked, &window](const RVBoxRequest &r) {
        EXPECT_EQ(r.defaultButton, QMessageBox::No);
        EXPECT_EQ(r.parent, nullptr);
        // The request itself names no parent, so the fallback to the main window shows only on a
        // box that is really built. The box is deleted here, before the window goes.
        const std::unique_ptr<QMessageBox> box(makeStandardBox(r));
        EXPECT_EQ(box->parentWidget(), &window);
        // The count rises before the test: questions 1 and 2 are answered Yes, and question 3 gets
        // No and ends the loop.
        return ++asked < 3 ? QMessageBox::Yes : QMessageBox::No;
    });
    appStatus.recType = RecoveryModeRemovable;
    EXPECT_TRUE(list.rows().isEmpty());
    EXPECT_EQ(asked, 3);
    // The hook refers to locals of this test and mainWindow points at one, so both must be cleared
    // before they go out of scope.
    setStandardBoxHook(nullptr);
    appStatus.mainWindow = nullptr;
}

// The recycle-bin scan enumerates into a list of its own on the scan
// thread: the lists the device page reads stay as the page built them.
TEST_F(DeviceRowsTest, FixedPartitionsLeaveTheSharedListsAlone)
{
    appStatus.recType = RecoveryModeDeep;
    ASSERT_EQ(list.rows().size(), 5);
    // The copies hold the same shared pointers and keep their objects alive. Equality compares
    // addresses, so a list rebuilt with equal contents would still be noticed.
    const std::list<boost::shared_ptr<RVDisk>> disks = allDisks;
    const std::list<boost::shared_ptr<RVPartition>> partitions = allPartitions;
    EXPECT_TRUE(RVDeviceList::fixedPartitions().empty()) << "images are not fixed mounted drives";
    EXPECT_EQ(allDisks, disks);
    EXPECT_EQ(allPartitions, partitions);
}

// A listing on its own thread names each image before it opens it and again
// before it reads it, hands over each disk with its partitions and rows, and
// ends; every signal carries the listing's number.
TEST_F(DeviceRowsTest, ListingNamesEachDiskAndHandsItOverWithItsRows)
{
    const QString t = QString::fromStdString(table), b = QString::fromStdString(bare);
    RVDeviceListing listing(7, RecoveryModeRow(RecoveryModeDeep));
    // A spy records directly on the thread that emits, so no event loop has to run here. Its
    // contents are read only after wait() has seen the thread end.
    QSignalSpy reading(&listing, SIGNAL(reading(int, QString)));
    QSignalSpy listed(&listing, SIGNAL(listed(int, RVListedDisk)));
    QSignalSpy finished(&listing, SIGNAL(finishedListing(int, QString)));
    listing.start();
    ASSERT_TRUE(listing.wait(60000));

    QStringList names;
    for (const QList<QVariant> &signal : reading) {
        EXPECT_EQ(signal[0].toInt(), 7);
        names << signal[1].toString();
    }
    // Both images are opened before either is read, hence two rounds instead of each name twice in
    // a row. The order is that of RV_DISKS.
    EXPECT_EQ(names, (QStringList{t, b, t, b}));
    struct Case {
        QString device;
        size_t partitions;
        QStringList descriptions;
    } cases[] = {{t, 2, {"", "FAT32分区", "其他分区"}}, {b, 1, {"", "FAT16分区"}}};
    ASSERT_EQ(listed.size(), 2);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(listed[i][0].toInt(), 7);
        const RVListedDisk disk = listed[i][1].value<RVListedDisk>();
        ASSERT_TRUE(disk.disk);
        EXPECT_EQ(QString::fromLocal8Bit(disk.disk->mpDiskRecord->device_name), cases[i].device);
        EXPECT_EQ(disk.partitions.size(), cases[i].partitions);
        QStringList descriptions;
        for (const DeviceRow &row : disk.rows)
            descriptions << row.description;
        EXPECT_EQ(descriptions, cases[i].descriptions) << "the disk's own row, then its partitions'";
    }
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 7);
    EXPECT_EQ(finished[0][1].toString(), QString());
    EXPECT_TRUE(allDisks.empty()) << "the page, not the listing, keeps the listed disks";
}

// A listing asked to stop while a read of its first disk hangs reads no
// further disk and hands over none, and ends once that read returns.
TEST_F(DeviceRowsTest, StoppedListingReadsNoFurtherDisk)
{
    // The hold must be in place before the thread starts, or the first read could slip through.
    uitest::HeldListingReads reads;
    RVDeviceListing listing(1, RecoveryModeRow(RecoveryModeDeep));
    QSignalSpy listed(&listing, SIGNAL(listed(int, RVListedDisk)));
    QSignalSpy finished(&listing, SIGNAL(finishedListing(int, QString)));
    listing.start();
    // Waiting until a read is held makes the stop arrive in the middle of it. The stop must come
    // before the release, or the listing could go on to the second disk.
    ASSERT_TRUE(reads.held(1));
    listing.requestStop();
    reads.release();
    ASSERT_TRUE(listing.wait(60000));
    EXPECT_EQ(listed.size(), 0);
    // A stopped listing still reports its end, once, so whoever waits for the signal is not left
    // hanging.
    EXPECT_EQ(finished.size(), 1);
    EXPECT_GT(reads.readsOf(table), 0);
    EXPECT_EQ(reads.readsOf(bare), 0) << "the second disk is not read";
}
