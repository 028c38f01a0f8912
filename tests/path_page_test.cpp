// The path page on Qt's offscreen platform with the volume queries put in
// by the test: the proposal, the 1.02 times rule, the scanned-device check,
// the result folder as a sub-folder and the summary text.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "platform/rv_platform.h"
#include "tests/support/model_support.h"

#include "tests/support/platform_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVPathPage.h"
#include "ui/RVScanModes.h"
#include "ui/RVStandardBox.h"

namespace {

// Replaces the three volume queries for as long as it lives. The lambdas capture this and read the
// fields when they are called, so a test may fill roots, space and scanned after construction, but
// the object must stay where it was built.
struct Volumes {
    std::vector<QString> roots;
    // Free bytes by path prefix. A path under none of the keys gets 0, which the page treats as no
    // room.
    std::map<QString, quint64> space;
    QString scanned; // paths starting with it lie on the scanned device
    Volumes()
    {
        RVTargetVolumes v;
        v.driveRoots = [this]() { return roots; };
        v.availableSpace = [this](const QString &path) {
            quint64 best = 0;
            // The longest matching prefix wins, as a nested mount hides its parent. Starting at -1
            // lets even an empty key match.
            int bestLength = -1;
            for (const auto &s : space)
                if (path.startsWith(s.first) && s.first.size() > bestLength) {
                    best = s.second;
                    bestLength = s.first.size();
                }
            return best;
        };
        // An empty prefix matches any string, so without the isEmpty test an unset scanned would
        // put every path on the scanned device.
        v.onScannedDevice = [this](const QString &path) { return !scanned.isEmpty() && path.startsWith(scanned); };
        setTargetVolumes(v);
    }
    // The installed lambdas point into this object, so they are replaced before its fields go
    // away.
    ~Volumes() { setTargetVolumes(RVTargetVolumes()); }
};

// One ticked file of size bytes (none for a negative size).
void tickedFiles(int64_t size)
{
    // appStatus is shared by the tests of this program, so trees left by an earlier case would add
    // to the total.
    appStatus.results.clear();
    std::vector<uitest::FileDef> files;
    // A size of 0 still adds a ticked file, which is a different case from a negative size, where
    // nothing is ticked.
    if (size >= 0)
        files.push_back({1, 0, false, "a.bin", 0, size, true});
    // Present but not ticked. If it were counted, a total of 100 would become 105 and the
    // thresholds in the tables would shift.
    files.push_back({2, 0, false, "b.bin", 0, 5, false});
    appStatus.results.push_back(uitest::result_tree("T", files, nullptr));
}

// Records each message box the page asks for and answers OK, so next() returns without waiting for
// a user. It has to be alive during the call, and its destructor removes the hook because the hook
// points to it.
struct Boxes {
    std::vector<RVBoxRequest> asked;
    Boxes()
    {
        setStandardBoxHook([this](const RVBoxRequest &r) {
            asked.push_back(r);
            return QMessageBox::Ok;
        });
    }
    ~Boxes() { setStandardBoxHook(nullptr); }
};

} // namespace

// The proposal is the first root, in list order, that is off the scanned device and has strictly
// more than 1.02 times the ticked bytes. With 100 bytes, /c/ is passed over as scanned, /d/ with
// 102 is not above the limit, and /e/ with 103 is taken.
TEST(PathPage, ProposesTheFirstDriveOffTheScanWithMoreThanRoomEnough)
{
    rvtest::testApp();
    struct Case {
        // With a total of 0 the limit is 0 as well: a drive reporting 0 bytes is still passed
        // over, and 1 byte is enough.
        int64_t total;
        std::map<QString, quint64> space;
        // "kept" is the text typed before the page is entered, so that row expects no proposal
        // when no drive fits.
        QString expected;
    } cases[] = {
        {100, {{"/c/", 1000}, {"/d/", 102}, {"/e/", 103}}, "/e/"}, // 102 is exactly 1.02 times
        {0, {{"/c/", 1000}, {"/d/", 0}, {"/e/", 1}}, "/e/"},
        {100, {{"/c/", 1000}, {"/d/", 1}, {"/e/", 1}}, "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        Volumes volumes;
        volumes.roots = {"/c/", "/d/", "/e/"};
        volumes.space = c.space;
        volumes.scanned = "/c/";
        tickedFiles(c.total);
        RVPathPage page;
        page.pathEdit->setText("kept");
        // Entered after the volumes, the ticked files and the old text are in place, since the
        // proposal depends on them.
        ASSERT_EQ(page.enterPage(), 0);
        EXPECT_EQ(page.pathEdit->text(), c.expected);
    }
    appStatus.results.clear();
}

// Each refused row must give one warning and leave the stored path alone; each accepted row must
// give no box and store the result folder. The target is a real folder, so the existence checks
// meet the real file system, while room and device answers come from Volumes.
TEST(PathPage, NextRefusesWithTheWarningOrStoresTheSubFolder)
{
    rvtest::testApp();
    rvtest::TempDir dir;
    const QString tmp = QString::fromStdString(dir.path());
    rvtest::write_file(dir.file("file"), std::vector<uint8_t>(16, 'x'));
    const QString noRoom = "没有文件被选中，请先选择要恢复的文件！";
    const QString scannedText =
        "选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!";
    const QString spaceText = "所选择的分区剩余空间不足，请重新选择存放路径，或是减少此次恢复的文件数量！";
    struct Case {
        const char *what;
        // A total of 100 puts the limit at 102, so 102 free bytes are refused and 103 accepted. A
        // total of 0 needs just 1 byte.
        int64_t total; // negative: nothing ticked
        QString path;
        quint64 space;
        bool scanned;
        QString warning; // empty: accepted
        // Compared for accepted rows. A final slash in the typed path must not show up as a double
        // slash before the sub-folder.
        QString recoverPath;
    } cases[] = {
        {"nothing ticked", -1, tmp, 1000, false, noRoom, ""},
        {"empty path", 10, "", 1000, false, "不合法的存放路径！", ""},
        {"relative path", 10, "data", 1000, false, "不合法的存放路径！", ""},
        {"missing folder", 10, tmp + "/missing", 1000, false, "存放路径不存在，请重新选择存放路径！", ""},
        {"a file, not a folder", 10, tmp + "/file", 1000, false, "存放路径不存在，请重新选择存放路径！", ""},
        {"on the scanned device", 10, tmp, 1000, true, scannedText, ""},
        {"exactly 1.02 times", 100, tmp, 102, false, spaceText, ""},
        {"no space answer", 100, tmp, 0, false, spaceText, ""},
        {"accepted", 100, tmp, 103, false, "", tmp + "/数据恢复结果"},
        {"accepted with a final slash", 100, tmp + "/", 103, false, "", tmp + "/数据恢复结果"},
        {"only empty files", 0, tmp, 1, false, "", tmp + "/数据恢复结果"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Volumes volumes;
        // The key has no final slash, so it also covers tmp + "/" and the entries below it. The
        // empty and relative paths match nothing and get 0 bytes, yet their rows expect the
        // invalid-path warning, so the form of the path is judged before the room.
        volumes.space = {{tmp, c.space}};
        volumes.scanned = c.scanned ? tmp : QString();
        tickedFiles(c.total);
        // A marker value: a refused Next must leave the stored path exactly as it was.
        appStatus.recoverPath = "unchanged";
        RVPathPage page;
        page.pathEdit->setText(c.path);
        Boxes boxes;
        page.next();
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(boxes.asked.empty());
            EXPECT_EQ(appStatus.recoverPath, c.recoverPath);
        } else {
            // ASSERT rather than EXPECT, because the lines below index the first recorded box.
            ASSERT_EQ(boxes.asked.size(), 1u);
            EXPECT_EQ(boxes.asked[0].icon, QMessageBox::Warning);
            EXPECT_EQ(boxes.asked[0].text, c.warning);
            EXPECT_EQ(appStatus.recoverPath, "unchanged");
        }
    }
    appStatus.results.clear();
}

TEST(PathPage, SummaryNamesTheFolderAndTheTickedFiles)
{
    rvtest::testApp();
    rvtest::TempDir dir;
    Volumes volumes;
    // 2048 ticked bytes in one file. The unticked second file must not show in the count of 1
    // expected below.
    tickedFiles(2048);
    RVPathPage page;
    const QString tmp = QString::fromStdString(dir.path());
    // Plain text of the panel, without the breaks put after separators.
    auto panel = [&page]() {
        // Escaped text comes back as it was typed while real tags vanish, so the comparison is
        // with what a user would read. The zero-width spaces (U+200B) are removed because they
        // would split the path.
        QTextDocument doc;
        doc.setHtml(page.infoLabel->text());
        return doc.toPlainText().remove(QChar(0x200B));
    };
    page.pathEdit->setText(tmp);
    page.updatePathInfo();
    // The raw markup is kept here, since the colours around the count and the size are lost in
    // plain text.
    const QString existing = page.infoLabel->text();
    EXPECT_TRUE(panel().startsWith("恢复的文件将存放到：" + tmp + "/数据恢复结果\n如果该分区存在未恢复的文件")) << panel().toStdString();
    EXPECT_TRUE(existing.contains("选择恢复文件：<font color=\"#ff0000\">1<font color=\"#000000\">个"));
    EXPECT_TRUE(existing.endsWith("文件总大小为：<><font color=\"#ff0000\">" + appStatus.totalSizeStr()));

    // Typed, not chosen: the panel follows each key.
    page.pathEdit->clear();
    EXPECT_TRUE(panel().startsWith("请选择目录存放恢复出来的文件")) << panel().toStdString();
    page.pathEdit->setFocus();
    // No updatePathInfo() call follows from here on: the panel has to change through the edit's
    // own signal. The final slash also checks that a single separator comes before the sub-folder.
    QTest::keyClicks(page.pathEdit, tmp + "/");
    EXPECT_TRUE(panel().startsWith("恢复的文件将存放到：" + tmp + "/数据恢复结果\n")) << panel().toStdString();
    // Characters that are valid in a file name but are also a tag. The panel must show them
    // literally, and the label's markup must not hold the bare tag.
    QTest::keyClicks(page.pathEdit, "missing<b>");
    EXPECT_TRUE(panel().startsWith("存放路径不存在：" + tmp + "/missing<b>\n请选择目录存放恢复出来的文件"))
        << panel().toStdString();
    EXPECT_FALSE(page.infoLabel->text().contains("<b>")) << "the typed text is not markup";
    // A file is no folder to copy into.
    rvtest::write_file(dir.file("file"), std::vector<uint8_t>(16, 'x'));
    page.pathEdit->setText(tmp + "/file");
    EXPECT_TRUE(panel().startsWith("存放路径不存在：" + tmp + "/file\n")) << panel().toStdString();
    appStatus.results.clear();
}

// ---- the target rule of each mode, with the machine's own device check ----

namespace {

namespace sfs = std::filesystem;

// Makes the parent folders first, so one call is enough for a file deep inside the fake sysfs
// tree.
void putText(const std::string &path, const std::string &text)
{
    sfs::create_directories(sfs::path(path).parent_path());
    rvtest::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The "major:minor" form used by sysfs dev files, by the link names in dev/block and by the device
// field of a mountinfo line.
std::string devText(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// Room everywhere; the scanned-device query is the machine's own.
struct RoomOnly {
    // onScannedDevice is not set here, which leaves that query to the platform code. The other two
    // are fixed: no drive to propose, and 2^40 bytes free, so ten ticked bytes can't fail the room
    // rule.
    RoomOnly()
    {
        RVTargetVolumes v;
        v.driveRoots = [] { return std::vector<QString>(); };
        v.availableSpace = [](const QString &) { return quint64(1) << 40; };
        setTargetVolumes(v);
    }
    ~RoomOnly() { setTargetVolumes(RVTargetVolumes()); }
};

// The selection of a scan: a disk named device, and optionally one of its
// partitions at [offset, offset + size).
struct Selection {
    // Fills the shared appStatus as a finished scan would leave it. The device check works from
    // the disk's name, so the 512 zero bytes behind the disk serve just to make one.
    Selection(const std::string &device, int mode, bool withPartition, uint64_t offset, uint64_t size)
        : memory(std::vector<uint8_t>(512, 0))
    {
        disk_record *record = memory.disk()->mpDiskRecord;
        // The name is heap memory owned by the record, so the old one is freed and replaced with a
        // strdup copy.
        free(record->device_name);
        record->device_name = strdup(device.c_str());
        appStatus.recType = mode;
        // The deleter does nothing because memory owns the disk; a normal shared_ptr would delete
        // it a second time.
        appStatus.selectedDisk = boost::shared_ptr<RVDisk>(memory.disk(), [](RVDisk *) {});
        // Without this, a partition left in appStatus would turn a whole-disk case into a
        // partition case.
        appStatus.selectedPartition.reset();
        if (withPartition) {
            part_record *part = rvtest::new_part_record(UP_UNK, 0, &part_table_none);
            part->part_offset = offset;
            part->part_size = size;
            appStatus.selectedPartition.reset(new RVPartition(part, memory.disk()));
        }
    }
    // The partition refers to the disk and the disk belongs to memory, so they are let go in that
    // order. The member memory is destroyed after this body has run.
    ~Selection()
    {
        appStatus.selectedPartition.reset();
        appStatus.selectedDisk.reset();
        appStatus.recType = RecoveryModeUndelete;
    }
    rvtest::MemoryDisk memory;
};

const QString kOverlapText =
    "选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!";

// True when Next refuses path with the overlap warning.
bool refusedAsScanned(const QString &path)
{
    RVPathPage page;
    page.pathEdit->setText(path);
    Boxes boxes;
    page.next();
    return boxes.asked.size() == 1 && boxes.asked[0].text == kOverlapText;
}

} // namespace

// On a computer with one disk, undelete or format recovery of one partition
// into another is allowed; the scans of the whole disk refuse every
// partition of it.
TEST(PathPageTargetRule, PartitionModesRefuseThePartitionWholeDiskModesTheDisk)
{
    rvtest::testApp();
    rvtest::TempDir dir;
    // The folder's real device number is what the page will find for the target. The fake tree
    // below describes that number as a partition of 8:224.
    struct stat st;
    ASSERT_EQ(0, stat(dir.path().c_str(), &st));
    const std::string node = dir.file("disk");
    // The selected disk must be a real block node, because its device number is read from the
    // node. No driver is needed behind it, but making one takes privileges.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(8, 224)) != 0)
        GTEST_SKIP() << "mknod of block nodes not permitted: " << strerror(errno);
    // The scratch folder's file system is partition 2 (1 MiB..3 MiB) of 8:224.
    const std::string sys = dir.file("sys");
    // sysfs counts start and size in units of 512 bytes, so 1 MiB is written as 2048 and 2 MiB as
    // 4096.
    const uint64_t MiB = 1 << 20;
    putText(sys + "/devices/sdy/dev", "8:224\n");
    putText(sys + "/devices/sdy/sdy2/dev", devText(st.st_dev) + "\n");
    putText(sys + "/devices/sdy/sdy2/partition", "2\n");
    putText(sys + "/devices/sdy/sdy2/start", std::to_string(MiB / 512) + "\n");
    putText(sys + "/devices/sdy/sdy2/size", std::to_string(2 * MiB / 512) + "\n");
    sfs::create_directories(sys + "/dev/block");
    // This link leads from a device number to its folder; the folder's place inside sdy then gives
    // the disk.
    sfs::create_directory_symlink(sys + "/devices/sdy/sdy2", sys + "/dev/block/" + devText(st.st_dev));
    // An empty mount table keeps the mounts of the test machine out of the result.
    rvtest::write_file(dir.file("mountinfo"), {});
    rvtest::ScopedPlatformRoots roots(sys, "", dir.file("mountinfo"));
    RoomOnly room;
    tickedFiles(10);

    struct Case {
        const char *what;
        int mode;
        bool withPartition;
        // The selection is 1 MiB long. From 0 it ends at 1 MiB, exactly where the target partition
        // starts, so they don't overlap. From 1 MiB it covers 1..2 MiB, inside the target's 1..3
        // MiB.
        uint64_t offset; // of the selected partition
        // The last row keeps a partition selected that would not overlap, and still expects a
        // refusal: lost-partition scans read the whole disk, whatever is selected.
        bool refused;
    } cases[] = {
        {"undelete of partition 1", RecoveryModeUndelete, true, 0, false},
        {"undelete of partition 2", RecoveryModeUndelete, true, MiB, true},
        {"format recovery of partition 1", RecoveryModeUnformat, true, 0, false},
        {"format recovery of partition 2", RecoveryModeUnformat, true, MiB, true},
        {"removable media, partition 1", RecoveryModeRemovable, true, 0, false},
        {"deep recovery of partition 1", RecoveryModeDeep, true, 0, false},
        {"deep recovery of partition 2", RecoveryModeDeep, true, MiB, true},
        {"deep recovery of the whole disk", RecoveryModeDeep, false, 0, true},
        {"lost partitions of the disk", RecoveryModeLostPartitions, false, 0, true},
        {"lost partitions, a partition still selected", RecoveryModeLostPartitions, true, 0, true},
    };
    for (const Case &c : cases) {
        // Built anew for each row and gone before the next, so no selection carries over.
        Selection selection(node, c.mode, c.withPartition, c.offset, MiB);
        EXPECT_EQ(c.refused, refusedAsScanned(QString::fromStdString(dir.path()))) << c.what;
    }
    appStatus.results.clear();
}

// An image file is the scanned disk for itself and for every file system
// mounted from it, here straight from the file through FUSE, which has no
// sysfs entry: the mount table names the image.
TEST(PathPageTargetRule, FileSystemsMountedFromTheScannedImageAreRefusedInEveryMode)
{
    rvtest::testApp();
    rvtest::TempDir dir;
    struct stat st;
    ASSERT_EQ(0, stat(dir.path().c_str(), &st));
    // The image lies in the target folder itself. Sharing a folder with the image is allowed;
    // being on a file system mounted from it is not.
    const std::string image = dir.file("scan.img");
    rvtest::write_file(image, std::vector<uint8_t>(64 * 1024, 0));
    const std::string sys = dir.file("sys");
    // Left empty on purpose: the folder's device then has no sysfs entry and the lookup has to go
    // to the mount table.
    sfs::create_directories(sys + "/dev/block");
    // The third field is the folder's real device number and the source after the separator is the
    // image, so the folder looks as if it were inside a mount of the image.
    const std::string fuse = "40 27 " + devText(st.st_dev) + " / /media/scan rw - fuse " + image + " rw\n";
    rvtest::write_file(dir.file("mountinfo-fuse"), std::vector<uint8_t>(fuse.begin(), fuse.end()));
    rvtest::write_file(dir.file("mountinfo-none"), {});
    RoomOnly room;
    tickedFiles(10);
    struct Case {
        const char *what;
        int mode;
        bool withPartition;
        // Also the expected answer: the target is refused exactly when the table lists the mount.
        bool mounted;
    } cases[] = {
        {"undelete, beside the image", RecoveryModeUndelete, true, false},
        {"undelete, inside a mount of it", RecoveryModeUndelete, true, true},
        {"format recovery, inside a mount of it", RecoveryModeUnformat, true, true},
        {"deep recovery of the image, inside a mount of it", RecoveryModeDeep, false, true},
        {"lost partitions, beside the image", RecoveryModeLostPartitions, false, false},
        {"lost partitions, inside a mount of it", RecoveryModeLostPartitions, false, true},
    };
    for (const Case &c : cases) {
        rvtest::ScopedPlatformRoots roots(sys, "", dir.file(c.mounted ? "mountinfo-fuse" : "mountinfo-none"));
        // The partition is the first 4096 bytes of the image. A mount names the image file without
        // saying which part it uses, so the partition modes refuse it too.
        Selection selection(image, c.mode, c.withPartition, 0, 4096);
        EXPECT_EQ(c.mounted, refusedAsScanned(QString::fromStdString(dir.path()))) << c.what;
    }
    appStatus.results.clear();
}
