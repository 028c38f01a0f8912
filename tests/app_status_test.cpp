// The application state: its properties and their texts, the start and
// finish flags the pages poll, the stop request and the shutdown with a
// worker still running.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QVariant>

#include "librv_src/librv/core/RVTargetPath.h"
#include "base/TaskProgress.h"
#include "tests/support/qt_state_support.h"
#include "librv_src/librv/core/RVPartition.h"
#include "ui/RVAppStatus.h"
#include "ui/RVScanModes.h"

using uitest::FileDef;
using uitest::RecordingDrivers;

namespace {

// Checks the application state through its methods and through the Qt properties of the same
// names, mostly with tables of cases that each get a fresh RVAppStatus. Result trees built by hand
// feed the counts and size texts, which are compared with the markup this helper puts together.
// The tests with threads replace the scan drivers or the disk, hold the worker at a gate and poll
// until it has finished, so that the flags can be read at known moments. In those tests the order
// of steps matters: start flag, gate entered, check or stop request, gate opened.
QString font_text(const char *number, const char *unit)
{
    return QString::fromUtf8(number) + " <font color=\"#000000\"> " + unit;
}

} // namespace

// Runs in a process of its own: the state is built before main, and its
// reader's stage text must survive the progress record's own construction.
TEST(RVAppStatusGlobal, BuiltBeforeMainWithItsStageText)
{
    // Read before any test object changes the stage, so this is the text left over from
    // construction before main.
    EXPECT_EQ("正在分解任务...", uitest::progress_stage());
    EXPECT_EQ(0, appStatus.recType);
    EXPECT_FALSE(appStatus.finishScan());
    EXPECT_EQ(nullptr, appStatus.mainWindow);
}

TEST(RVAppStatus, PropertiesOfAFreshState)
{
    RVAppStatus status;
    struct Case {
        const char *name;
        QVariant value;
    };
    const Case cases[] = {
        {"recType", 0},
        {"startScan", false},
        {"finishScan", false},
        {"startRecover", false},
        {"finishRecover", false},
        {"recoverPath", QString("")},
        {"fileNum", QVariant::fromValue<uint64_t>(0)},
        {"totalSize", QVariant::fromValue<uint64_t>(0)},
        {"recoverPathStr", QString::fromUtf8("请选择目录存放恢复出来的文件")},
        {"fileNumStr", QString("0")},
        {"totalSizeStr", font_text("0", "B")},
        {"scanFailed", false},
    };
    for (const Case &c : cases) {
        const QVariant value = status.property(c.name);
        // property returns an invalid value for a name it does not know, so a renamed or missing
        // property stops here and is not mistaken for an empty text.
        ASSERT_TRUE(value.isValid()) << c.name;
        // Compared as text, which lets numbers, flags and strings share one table.
        EXPECT_EQ(c.value.toString(), value.toString()) << c.name;
    }
    EXPECT_FALSE(status.selectedDisk);
    EXPECT_FALSE(status.selectedPartition);
    EXPECT_TRUE(status.results.empty());

    EXPECT_TRUE(status.setProperty("recType", 3));
    EXPECT_EQ(3, status.recType);
    EXPECT_TRUE(status.setProperty("recoverPath", QString("D:/数据恢复结果")));
    EXPECT_EQ(QString("D:/数据恢复结果"), status.recoverPath);
    // setProperty also returns false for an undeclared name, but the table above has already shown
    // that these five exist. The refusal therefore means that they cannot be written.
    for (const char *readOnly : {"finishScan", "finishRecover", "fileNum", "totalSizeStr", "scanFailed"})
        EXPECT_FALSE(status.setProperty(readOnly, 1)) << readOnly;
}

// The expected number is the count of whole units plus one, and the next unit takes over at 2048
// of the current one. So 2047 bytes give 2048 B, while 2048 bytes are 2 KB and shown as 3 KB. An
// empty selection is the exception, shown as 0 B in the test of the fresh state.
TEST(RVAppStatus, TotalSizeText)
{
    struct Case {
        uint64_t bytes;
        const char *number;
        const char *unit;
    };
    const Case cases[] = {
        {1, "2", "B"},
        {5, "6", "B"},
        {2047, "2048", "B"},
        {2048, "3", "KB"},
        {2097151, "2048", "KB"},
        {2097152, "3", "MB"},
        {2147483647, "2048", "MB"},
        {2147483648ull, "3", "GB"},
        {10ull << 30, "11", "GB"},
        // Far past what 32 bits of hundredths hold: still the plain rule.
        {INT64_MAX, "8589934593", "GB"},
    };
    for (const Case &c : cases) {
        RVAppStatus status;
        // One selected file carries the whole size, so the total equals the case's bytes.
        status.results.push_back(
            uitest::result_tree("t", {{10, 0, false, "f", 0, static_cast<int64_t>(c.bytes), true}}, nullptr));
        EXPECT_EQ(c.bytes, status.totalSize()) << c.bytes;
        EXPECT_EQ(font_text(c.number, c.unit), status.totalSizeStr()) << c.bytes;
        EXPECT_EQ(status.totalSizeStr(), status.property("totalSizeStr").toString()) << c.bytes;
    }
}

// The selected files are a.jpg, c.doc and d.txt: 1000 + 24 + 3000 = 4024 bytes, which is 3 whole
// KB and so reads 4 KB. The unselected b.jpg, the selected folders and the empty tree add nothing.
TEST(RVAppStatus, CountsSelectedFilesOfEveryTreeButNoFolders)
{
    RVAppStatus status;
    status.results.push_back(uitest::result_tree("丢失的文件",
                                                 {
                                                     {10, 0, true, "folder", 0, 0, true},
                                                     {11, 10, false, "a.jpg", 0, 1000, true},
                                                     {12, 10, false, "b.jpg", 0, 500, false},
                                                     {13, 0, false, "c.doc", 0, 24, true},
                                                 },
                                                 nullptr));
    status.results.push_back(uitest::result_tree("扫描到的文件", {}, nullptr));
    status.results.push_back(uitest::result_tree("FAT/文件碎片",
                                                 {
                                                     {20, 0, true, "SEGDIR_1", 0, 0, true},
                                                     {21, 20, false, "d.txt", 0, 3000, true},
                                                 },
                                                 nullptr));
    // A selected root is a folder too and must not raise the count.
    status.results.back()->mRoot->Selected = true;
    EXPECT_EQ(3u, status.fileNum());
    EXPECT_EQ(3u, status.property("fileNum").toULongLong());
    EXPECT_EQ(QString("3"), status.fileNumStr());
    EXPECT_EQ(4024u, status.totalSize());
    EXPECT_EQ(font_text("4", "KB"), status.totalSizeStr());
}

// The text names the first character of the path as the drive. The row beginning with 数 shows that
// a character is meant and not a UTF-8 byte, and the row with %1 that a percent sign from the path
// is not taken for a placeholder.
TEST(RVAppStatus, RecoverPathText)
{
    struct Case {
        const char *path;
        const char *text;
    };
    const Case cases[] = {
        {"", "请选择目录存放恢复出来的文件"},
        {"D:/数据恢复结果", "如果  D  盘有文件需要恢复，请选择其他目录来存放恢复的文件"},
        {"数据/数据恢复结果", "如果  数  盘有文件需要恢复，请选择其他目录来存放恢复的文件"},
        {"%1/x", "如果  %  盘有文件需要恢复，请选择其他目录来存放恢复的文件"},
    };
    for (const Case &c : cases) {
        RVAppStatus status;
        status.recoverPath = QString::fromUtf8(c.path);
        EXPECT_EQ(QString::fromUtf8(c.text), status.recoverPathStr()) << c.path;
    }
}

// Which scans keep a copy off the whole disk: the scan thread's reading of
// recType, deep recovery counting for every value outside the table.
TEST(RVAppStatus, WholeDiskScansAreLostPartitionsAndDeepRecoveryWithoutAPartition)
{
    // Lost partitions count as a whole-disk scan with or without a partition, and deep recovery
    // just without one. Modes 6 and -1 lie outside the known values and must behave like deep
    // recovery.
    struct Case {
        int mode;
        bool withPartition;
        bool wholeDisk;
    } cases[] = {
        {RecoveryModeUndelete, true, false},     {RecoveryModeUnformat, true, false},
        {RecoveryModeRemovable, true, false},    {RecoveryModeRecycleBin, false, false},
        {RecoveryModeLostPartitions, false, true}, {RecoveryModeLostPartitions, true, true},
        {RecoveryModeDeep, true, false},         {RecoveryModeDeep, false, true},
        {6, false, true},                        {-1, true, false},
    };
    for (const Case &c : cases) {
        RVAppStatus status;
        status.recType = c.mode;
        if (c.withPartition)
            status.selectedPartition.reset(new RVPartition());
        EXPECT_EQ(c.wholeDisk, status.wholeDiskScan()) << c.mode << (c.withPartition ? " with" : " without");
    }
}

TEST(RVAppStatus, FinishFlagsFollowTheStartFlags)
{
    RecordingDrivers drivers;
    // Declared before the state, so it is destroyed after it and outlives the scan thread.
    uitest::Gate gate;
    RecordingDrivers::gate = &gate;
    RVAppStatus status;
    status.scanThread.setDrivers(RecordingDrivers::table());
    status.recType = RecoveryModeDeep;
    status.selectedDisk.reset(new RVDisk());

    EXPECT_FALSE(status.finishScan()) << "before any scan";
    status.setStartScan(true);
    EXPECT_TRUE(status.startScan());
    // Waits until the driver stands at the gate; without this the next check could run before the
    // scan had begun.
    ASSERT_TRUE(gate.entered());
    EXPECT_FALSE(status.finishScan()) << "while the scan runs";
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&status] { return status.scanThread.isFinished(); }));
    EXPECT_TRUE(status.finishScan());
    EXPECT_TRUE(status.property("finishScan").toBool());
    status.setStartScan(false);
    // The thread is still finished here, so the start flag alone turns the answer to false.
    EXPECT_FALSE(status.finishScan()) << "cleared flag, finished thread";

    // The copy, with nothing to copy.
    EXPECT_FALSE(status.finishRecover());
    // Without result trees the copy ends by itself, so no gate is needed.
    status.setStartRecover(true);
    ASSERT_TRUE(uitest::poll_until([&status] { return status.recoverThread.isFinished(); }));
    EXPECT_TRUE(status.finishRecover());
    status.setStartRecover(false);
    EXPECT_FALSE(status.finishRecover());
}

TEST(RVAppStatus, StopIsAskedOnlyWhileAStartFlagIsSet)
{
    RVAppStatus status;
    // Neither flag set: nothing is asked, and no later run sees it.
    status.requestStop();

    // A running copy of two files, held at its first disk read.
    uitest::Gate gate;
    // The two files of 100 bytes lie one after the other on this disk, and the first read waits at
    // the gate.
    uitest::HeldDisk disk(std::vector<uint8_t>(4096, 0x5a), gate);
    rvtest::TempDir target;
    status.results.push_back(uitest::result_tree(
        "丢失的文件", {{10, 0, false, "a.bin", 0, 100, true}, {11, 0, false, "b.bin", 100, 100, true}}, disk.disk()));
    status.recoverPath = QString::fromStdString(target.path());
    status.setStartRecover(true);
    ASSERT_TRUE(gate.entered());
    // Sent while the first read is held; sent later, the copy might already have written both
    // files.
    status.requestStop();
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&status] { return status.finishRecover(); }));
    status.setStartRecover(false);
    // The file in progress is still completed. It also shows that the request made before the
    // start was not kept.
    EXPECT_TRUE(PathExists(target.path() + "/丢失的文件/a.bin"));
    EXPECT_FALSE(PathExists(target.path() + "/丢失的文件/b.bin")) << "stopped before its next file";

    // Asked with no flag set after that run: the next copy runs whole.
    status.requestStop();
    // b.bin can appear only if the second idle request was dropped as well.
    ASSERT_TRUE(uitest::run_copy(status));
    EXPECT_TRUE(PathExists(target.path() + "/丢失的文件/b.bin"));
}

// Destroying a running QThread ends the process: the state asks the scan to
// stop and waits for it.
TEST(RVAppStatus, DestroyedWhileAScanRunsStopsAndWaitsForIt)
{
    RecordingDrivers drivers;
    // Makes the driver run on until it is asked to stop, so the scan cannot end by itself before
    // the state is destroyed.
    RecordingDrivers::untilStop = true;
    std::unique_ptr<RVAppStatus> status(new RVAppStatus());
    status->scanThread.setDrivers(RecordingDrivers::table());
    status->recType = RecoveryModeLostPartitions;
    status->selectedDisk.reset(new RVDisk());
    status->setStartScan(true);
    // The stop has to meet a driver that is really at work, not a thread about to start.
    ASSERT_TRUE(uitest::poll_until([] { return !RecordingDrivers::calls().empty(); }));
    EXPECT_TRUE(status->scanThread.isRunning());
    // Returns only after the scan thread has ended; without a stop request it would wait forever.
    status.reset();
    // The calls are kept outside the state, so they can still be read after it is gone.
    EXPECT_EQ(1u, RecordingDrivers::calls().size());
}
