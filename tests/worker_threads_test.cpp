// The scan and copy threads: the driver each recovery mode runs and what it
// is given, the reset of the progress record, the result list handed over
// (also from a failed driver), the stop request across runs, one run per
// start, the copy and its stop, and the real deep-recovery, undelete and
// lost-partition drivers on images.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <QVariant>
#include <boost/weak_ptr.hpp>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/stop_support.h"
#include "ui/RVAppStatus.h"

using uitest::DriverCall;
using uitest::FileDef;
using uitest::RecordingDrivers;

namespace {

// The stage text a driver must find when it is called. The mode test compares it with what the
// recording driver saw, so the progress record has to be reset before the driver runs, not after.
const char kScanStage[] = "正在初始化扫描过程...";

// A state whose scan thread calls the recording drivers, with a disk and a
// partition (on a disk of its own) to choose from.
struct Fixture {
    // The recorder is reached through static members, so a test reads calls and sets gate, result
    // or throws without a handle on the driver. Each new Fixture has to begin with an empty call
    // list, since the looping tests expect exactly one call per case.
    Fixture() { status.scanThread.setDrivers(RecordingDrivers::table()); }
    void chooseLostPartitionScan()
    {
        status.recType = RecoveryModeLostPartitions;
        status.selectedDisk = disk;
    }
    // Starts a lost-partition scan whose driver holds at gate; true once it
    // got there.
    bool startHeldScan(uitest::Gate &gate)
    {
        // The gate is set before the start because the driver runs on the scan thread and may look
        // for it as soon as setStartScan(true) is called.
        RecordingDrivers::gate = &gate;
        chooseLostPartitionScan();
        status.setStartScan(true);
        return gate.entered();
    }
    // Declared before status and so destroyed after it: the recorder outlives the thread that
    // calls into it.
    RecordingDrivers drivers;
    RVAppStatus status;
    // A different object from partitionDisk, so a test can tell from the address alone whether a
    // driver was given the selected disk or the partition's own.
    boost::shared_ptr<RVDisk> disk{new RVDisk()};
    // Declared before partition, whose initializer takes its address. It is a plain member, not a
    // shared one, so the partition must not be used once the Fixture is gone.
    RVDisk partitionDisk;
    boost::shared_ptr<RVPartition> partition{new RVPartition(nullptr, &partitionDisk)};
};

// Leaves texts and counters a run must replace.
void dirty_progress()
{
    // None of these values equals what a fresh run shows, which is empty item text and zero
    // counters. Without them the checks for "" and 0 would pass even if nothing were reset.
    task_progress.SetStageText("old stage");
    task_progress.SetCurrentItem("old item");
    task_progress.SetDone(7);
    task_progress.SetTotal(9);
}

// Keeps the order of the list, so a comparison checks the order of the trees as well as their
// names.
std::vector<std::string> tree_names(const RVDirTreeList &results)
{
    std::vector<std::string> names;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        names.push_back(tree->mName);
    return names;
}

// A whole scan of status as the scanning page runs it, the user's Stop asked
// while the nth read of the scanned disk waits for it; the reads begun after
// that one in *readsAfter. False when the scan never made that read or did
// not end.
bool run_scan_stopped_at_read(RVAppStatus &status, uint64_t nth, uint64_t *readsAfter = nullptr)
{
    uitest::Gate gate;
    // Hooked in before the start so that the count begins with the scan's first read. The read
    // that reaches nth blocks in gate.wait() on the scan thread.
    rvtest::StopAfterReads held(status.selectedDisk->mpDiskRecord, nth, [&gate] { gate.wait(); });
    status.setStartScan(true);
    // A miss is only remembered here. Returning at once would destroy gate while the scan thread
    // may still be about to wait on it, so the scan is stopped and waited for in either case.
    const bool reached = gate.entered();
    // The stop must come before gate.open(): this way the request is already standing when the
    // held read returns. In the other order the scan could make more reads before it was asked to
    // stop, and readsAfter would mean nothing.
    status.requestStop();
    gate.open();
    const bool finished = uitest::poll_until([&status] { return status.finishScan(); });
    // Takes back the start once the end was seen, which leaves status ready for another run.
    status.setStartScan(false);
    // Taken after the scan was waited for, while the hook is still in place, so the number no
    // longer changes.
    if (readsAfter != nullptr)
        *readsAfter = held.readsAfterStop();
    return reached && finished;
}

} // namespace

TEST(RVScanThread, EachModeRunsItsDriverOnTheSelection)
{
    // Bit flags: Partition | Disk is 3 and makes both tests with & below true, so a case can
    // select both at once.
    enum Selection { Partition = 1, Disk = 2 };
    // What the driver gets as its partition: none, the selected object itself, or an empty one
    // made for a scan of the whole disk.
    enum Given { NoPartition, Selected, StandIn };
    struct Case {
        int recType;
        int selection;
        const char *driver;
        Given partition;
        bool selectedDiskGiven; // else the partition's own disk
        bool wholeDisk;
    };
    const Case cases[] = {
        {0, Partition, "ScanDeletedFileRecord", Selected, false, false},
        {4, Partition, "ScanDeletedFileRecord", Selected, false, false},
        {1, Partition, "ScanUnformat", Selected, false, false},
        {2, Disk, "ScanPartRecovery", NoPartition, true, false},
        {3, Partition | Disk, "ScanDeepRecovery", Selected, false, false},
        {3, Disk, "ScanDeepRecovery", StandIn, true, true},
        {6, Disk, "ScanDeepRecovery", StandIn, true, true},
        {-1, Disk, "ScanDeepRecovery", StandIn, true, true},
        {INT_MIN, Partition, "ScanDeepRecovery", Selected, false, false},
    };
    for (const Case &c : cases) {
        const std::string what = "recType " + std::to_string(c.recType);
        Fixture f;
        f.status.recType = c.recType;
        if (c.selection & Partition)
            f.status.selectedPartition = f.partition;
        if (c.selection & Disk)
            f.status.selectedDisk = f.disk;
        dirty_progress();
        ASSERT_TRUE(uitest::run_scan(f.status)) << what;

        const std::vector<DriverCall> calls = RecordingDrivers::calls();
        // Exactly one call, so no second driver is run as a fallback after the first.
        ASSERT_EQ(1u, calls.size()) << what;
        const DriverCall &call = calls[0];
        EXPECT_EQ(c.driver, call.driver) << what;
        switch (c.partition) {
        case NoPartition:
            EXPECT_EQ(nullptr, call.partition) << what;
            break;
        case Selected:
            EXPECT_EQ(f.partition.get(), call.partition) << what;
            break;
        case StandIn:
            EXPECT_NE(nullptr, call.partition) << what;
            EXPECT_FALSE(call.partitionHasRecord) << what;
            EXPECT_EQ(nullptr, call.partitionDisk) << what;
            break;
        }
        EXPECT_EQ(c.selectedDiskGiven ? f.disk.get() : &f.partitionDisk, call.disk) << what;
        EXPECT_EQ(c.wholeDisk, call.wholeDisk) << what;
        // Stage, item and counters are those recorded inside the driver call, so these four checks
        // show that the old texts and numbers were gone by then.
        EXPECT_EQ(kScanStage, call.stage) << what;
        EXPECT_EQ("", call.item) << what;
        EXPECT_EQ(0u, call.done) << what;
        EXPECT_EQ(0u, call.total) << what;
        // The recording driver appends one tree named after itself. Finding just that name shows
        // that the driver's list is the one that reached status.
        EXPECT_EQ(std::vector<std::string>{c.driver}, tree_names(f.status.results)) << what;
        EXPECT_FALSE(f.status.scanFailed()) << what;
    }
}

TEST(RVScanThread, RecycleBinScanReadsTheFixedPartitions)
{
    // With no fixed partitions the driver is still called once, with an empty list. With two it
    // must get the same objects in the same order.
    for (size_t count : {0u, 2u}) {
        Fixture f;
        f.status.recType = RecoveryModeRecycleBin;
        std::vector<RVPartition *> expected;
        for (size_t i = 0; i < count; i++) {
            boost::shared_ptr<RVPartition> partition(new RVPartition(nullptr, &f.partitionDisk));
            RecordingDrivers::recycleBinPartitions.push_back(partition);
            // Raw pointers are enough for the comparison: the shared pointers pushed to the
            // recorder keep the partitions alive.
            expected.push_back(partition.get());
        }
        RecordingDrivers::appendsTree = count > 0;
        ASSERT_TRUE(uitest::run_scan(f.status));
        const std::vector<DriverCall> calls = RecordingDrivers::calls();
        ASSERT_EQ(1u, calls.size()) << count;
        EXPECT_EQ("ScanRecbin", calls[0].driver);
        EXPECT_EQ(expected, calls[0].partitions) << count;
        EXPECT_EQ(count > 0 ? 1u : 0u, f.status.results.size()) << count;
    }
}

TEST(RVScanThread, MissingSelectionFailsWithoutCallingADriver)
{
    struct Case {
        int recType;
        bool diskOnly; // else nothing is selected
    };
    // Modes 0, 1 and 4 need a partition, so a selected disk does not satisfy them. The others can
    // work on a disk and fail only when nothing at all is selected.
    const Case cases[] = {{0, true}, {1, true}, {4, true}, {2, false}, {3, false}, {7, false}};
    for (const Case &c : cases) {
        Fixture f;
        rvtest::LogCapture log;
        f.status.recType = c.recType;
        if (c.diskOnly)
            f.status.selectedDisk = f.disk;
        // The run still ends in the normal way. A missing selection is told through scanFailed()
        // and the error list, so a page that waits for finishScan() does not wait forever.
        ASSERT_TRUE(uitest::run_scan(f.status)) << c.recType;
        EXPECT_TRUE(RecordingDrivers::calls().empty()) << c.recType;
        EXPECT_TRUE(f.status.scanFailed()) << c.recType;
        EXPECT_TRUE(f.status.results.empty()) << c.recType;
        EXPECT_TRUE(log.contains("没有选择要扫描的")) << c.recType;
        EXPECT_TRUE(f.status.scanErrors().join("|").startsWith("没有选择要扫描的")) << "the reason is kept";
    }
}

TEST(RVScanThread, FailedDriverIsReportedAndKeepsWhatItFound)
{
    Fixture f;
    f.status.recType = RecoveryModeUnformat;
    f.status.selectedPartition = f.partition;
    // A negative result marks the scan as failed, but the recording driver still appends its tree,
    // which gives the partial result checked below.
    RecordingDrivers::result = -1;
    ASSERT_TRUE(uitest::run_scan(f.status));
    EXPECT_TRUE(f.status.scanFailed());
    // Read through Qt's property system as well, since that is the way a page bound to the name
    // gets the value.
    EXPECT_TRUE(f.status.property("scanFailed").toBool());
    EXPECT_EQ(std::vector<std::string>{"ScanUnformat"}, tree_names(f.status.results)) << "partial result kept";

    // The same state is used again on purpose: the failure flag and the error texts of the first
    // run must not outlive the start of the second.
    RecordingDrivers::result = 0;
    ASSERT_TRUE(uitest::run_scan(f.status));
    EXPECT_FALSE(f.status.scanFailed()) << "the next good scan clears it";
    EXPECT_TRUE(f.status.scanErrors().isEmpty());
}

TEST(RVScanThread, DriverExceptionFailsTheScanNotTheProgram)
{
    Fixture f;
    rvtest::LogCapture log;
    f.chooseLostPartitionScan();
    // An exception that leaves a thread's function terminates the whole process, so it has to be
    // caught on the scan thread and turned into a failed scan.
    RecordingDrivers::throws = true;
    ASSERT_TRUE(uitest::run_scan(f.status));
    EXPECT_TRUE(f.status.scanFailed());
    EXPECT_TRUE(log.contains("扫描异常中止:"));
    EXPECT_TRUE(f.status.scanErrors().join("|").contains("扫描异常中止:"));
    EXPECT_EQ(std::vector<std::string>{"ScanPartRecovery"}, tree_names(f.status.results))
        << "trees appended before the exception are kept";
}

TEST(RVScanThread, PreviousResultsAreReleasedAndReplaced)
{
    Fixture f;
    f.chooseLostPartitionScan();
    boost::shared_ptr<RVDirTree> old = uitest::result_tree("old", {{10, 0, false, "a", 0, 1, true}}, nullptr);
    // A weak pointer sees the tree without keeping it alive. Once old is reset below, expired()
    // tells whether the scan let go of the previous results.
    boost::weak_ptr<RVDirTree> watch = old;
    f.status.results.push_back(old);
    old.reset();
    // The driver adds nothing, so an empty list afterwards can only come from dropping the old
    // tree, not from putting a new one in its place.
    RecordingDrivers::appendsTree = false;
    ASSERT_TRUE(uitest::run_scan(f.status));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(f.status.results.empty()) << "a scan that finds nothing leaves nothing";
    // The old tree held one ticked file, so a count left over from it would be 1.
    EXPECT_EQ(0u, f.status.fileNum());
}

TEST(RVScanThread, StaleStopDoesNotEndTheNextScan)
{
    Fixture f;
    uitest::Gate gate;
    ASSERT_TRUE(f.startHeldScan(gate));
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishScan(); }));
    // Asked after the driver's last loop: nothing takes it.
    f.status.requestStop();
    f.status.setStartScan(false);

    // The second run must go straight through, without stopping at the gate of the first.
    RecordingDrivers::gate = nullptr;
    ASSERT_TRUE(uitest::run_scan(f.status));
    const std::vector<DriverCall> calls = RecordingDrivers::calls();
    // The call list grows over both runs, so calls[1] is the second scan. Its stop is false only
    // if the late request was dropped when that scan started.
    ASSERT_EQ(2u, calls.size());
    EXPECT_FALSE(calls[1].stop);
    EXPECT_FALSE(f.status.scanStopped());
}

TEST(RVScanThread, StopAskedRightAfterTheStartIsKept)
{
    Fixture f;
    // This driver returns only once it sees a stop. If starting a run wiped a request made just
    // after setStartScan(true) returned, the driver would never end and the poll below would time
    // out.
    RecordingDrivers::untilStop = true;
    f.chooseLostPartitionScan();
    // Whether the request lands before or after the thread gets going depends on scheduling, so
    // the race is tried 20 times. Together with the stale-stop test this means that an old request
    // must be dropped before setStartScan returns, not later on the scan thread.
    for (int run = 0; run < 20; run++) {
        f.status.setStartScan(true);
        f.status.requestStop();
        ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishScan(); })) << "run " << run;
        f.status.setStartScan(false);
    }
    EXPECT_EQ(20u, RecordingDrivers::calls().size());
}

TEST(RVScanThread, SecondStartWhileRunningGivesOneRun)
{
    Fixture f;
    uitest::Gate gate;
    ASSERT_TRUE(f.startHeldScan(gate));
    // These three calls come while the driver is surely held at the gate. Taking the start back
    // and giving it again must neither end the run nor queue another, which would show as a second
    // call.
    f.status.setStartScan(true);
    f.status.setStartScan(false);
    f.status.setStartScan(true);
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishScan(); }));
    f.status.setStartScan(false);
    EXPECT_EQ(1u, RecordingDrivers::calls().size());
    EXPECT_EQ(1u, f.status.results.size());
}

// ---- the copy ----

namespace {

// A disk of pattern bytes and three ticked files on it, with a folder, an
// unticked file and a second tree.
struct CopyFixture {
    // The ticked files lie at 0 to 999, 1000 to 2999 and 4000 to 7999, so 8192 bytes hold them
    // all, and their contents differ from one another.
    std::vector<uint8_t> bytes = rvtest::pattern_bytes(8192, 3);
    RVAppStatus status;
    rvtest::TempDir target;
    // Built from target, so it must be declared after it. The folder is not created here: the copy
    // has to make it.
    std::string resultDir = target.path() + "/数据恢复结果";

    void fill(RVDisk *disk)
    {
        // Each entry gives id, parent id, whether it is a folder, name, offset on the disk, size
        // and tick. b.txt has parent 11, the id of docs, so it is expected at docs/b.txt under the
        // tree's own folder.
        status.results.push_back(uitest::result_tree("丢失的文件",
                                                     {
                                                         {10, 0, false, "a.bin", 0, 1000, true},
                                                         {11, 0, true, "docs", 0, 0, true},
                                                         {12, 11, false, "b.txt", 1000, 2000, true},
                                                         {13, 0, false, "skip.bin", 3000, 10, false},
                                                     },
                                                     disk));
        status.results.push_back(
            uitest::result_tree("扫描到的文件", {{20, 0, false, "c.jpg", 4000, 4000, true}}, disk));
        status.recoverPath = QString::fromStdString(resultDir);
    }
    // The range is not checked: offset + size must not exceed bytes.size().
    std::vector<uint8_t> slice(size_t offset, size_t size) const
    {
        return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
    }
    // A missing file is left out of the map, so one comparison with the expected map checks both
    // which files exist and what they hold. skip.bin is looked for so that an unticked file copied
    // by mistake shows up.
    std::map<std::string, std::vector<uint8_t>> written() const
    {
        std::map<std::string, std::vector<uint8_t>> files;
        for (const char *name : {"丢失的文件/a.bin", "丢失的文件/docs/b.txt", "丢失的文件/skip.bin", "扫描到的文件/c.jpg"}) {
            const std::string path = resultDir + "/" + name;
            if (access(path.c_str(), F_OK) == 0)
                files[name] = rvtest::read_file(path);
        }
        return files;
    }
};

} // namespace

TEST(RVRecoverThread, CopiesTheTickedFilesOfEveryTree)
{
    CopyFixture f;
    rvtest::MemoryDisk disk(f.bytes);
    f.fill(disk.disk());
    ASSERT_TRUE(uitest::run_copy(f.status));
    const std::map<std::string, std::vector<uint8_t>> expected = {
        {"丢失的文件/a.bin", f.slice(0, 1000)},
        {"丢失的文件/docs/b.txt", f.slice(1000, 2000)},
        {"扫描到的文件/c.jpg", f.slice(4000, 4000)},
    };
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not make gtest print thousands
    // of bytes.
    EXPECT_TRUE(expected == f.written());
    EXPECT_EQ(2u, f.status.results.size()) << "the copy leaves the results alone";
}

TEST(RVRecoverThread, StartsWithItsOwnStageText)
{
    RVAppStatus status;
    dirty_progress();
    // There are no results, so no file name or counter replaces the starting values, and they can
    // still be read after the run.
    ASSERT_TRUE(uitest::run_copy(status));
    EXPECT_EQ("正在初始化恢复过程...", uitest::progress_stage());
    EXPECT_EQ("", uitest::progress_item());
    // With a total of 0 there is nothing to divide by, and the percentage is expected to read 100.
    EXPECT_EQ(QString::fromUtf8("正在初始化恢复过程...(100%)"), status.taskStatus.stageText())
        << "done and total are 0";
}

TEST(RVRecoverThread, StopEndsTheCopyBeforeTheNextFile)
{
    CopyFixture f;
    uitest::Gate gate;
    // The gate is declared first because the held disk refers to it, so the disk is destroyed
    // before the gate.
    uitest::HeldDisk disk(f.bytes, gate);
    f.fill(disk.disk());
    f.status.setStartRecover(true);
    ASSERT_TRUE(gate.entered()) << "the copy reads its first file";
    // a.bin is already being read at this point. At 1000 bytes it is finished in that read, so the
    // request takes effect before docs/b.txt, which is the next ticked file.
    f.status.requestStop();
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishRecover(); }));
    f.status.setStartRecover(false);
    const std::map<std::string, std::vector<uint8_t>> expected = {{"丢失的文件/a.bin", f.slice(0, 1000)}};
    EXPECT_TRUE(expected == f.written()) << "the file being copied is whole, no later file begun";
}

// A file of three read runs stopped in its first: nothing of it is kept,
// not even under its temporary name.
TEST(RVRecoverThread, StopInsideAFileDropsIt)
{
    CopyFixture f;
    // 3 << 20 is 3145728 bytes, so the copy needs further reads after the held one and can notice
    // the stop inside the file. The bytes are replaced before the disk is built from them.
    f.bytes = rvtest::pattern_bytes(3 << 20, 4);
    uitest::Gate gate;
    uitest::HeldDisk disk(f.bytes, gate);
    // b.bin is small and ticked, so the empty folder also shows that no later file was begun.
    f.status.results.push_back(uitest::result_tree(
        "丢失的文件", {{10, 0, false, "a.bin", 0, 3 << 20, true}, {11, 0, false, "b.bin", 0, 10, true}}, disk.disk()));
    f.status.recoverPath = QString::fromStdString(f.resultDir);
    f.status.setStartRecover(true);
    ASSERT_TRUE(gate.entered());
    f.status.requestStop();
    gate.open();
    ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishRecover(); }));
    f.status.setStartRecover(false);
    const std::string folder = f.resultDir + "/丢失的文件";
    std::vector<std::string> left;
    // If the folder was never made, opendir gives null and the list stays empty, which counts as
    // nothing left behind.
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                left.push_back(e->d_name);
        closedir(d);
    }
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

// Each run has its own stop: one asked of a copy never ends a scan started
// meanwhile, and the copy's end leaves the scan's alone.
TEST(RVRecoverThread, StopOfACopyNeverReachesAScan)
{
    CopyFixture f;
    RecordingDrivers drivers;
    f.status.scanThread.setDrivers(RecordingDrivers::table());
    uitest::Gate copyGate;
    uitest::HeldDisk disk(f.bytes, copyGate);
    f.fill(disk.disk());
    f.status.setStartRecover(true);
    ASSERT_TRUE(copyGate.entered());
    // The copy is now stopped but still held in its read, so its request stands for the whole time
    // in which the scan is started.
    f.status.requestStop();

    uitest::Gate scanGate;
    RecordingDrivers::gate = &scanGate;
    // The scan's driver must end through its gate alone. If it waited for a stop, a request
    // leaking over from the copy would be hidden as a normal end.
    RecordingDrivers::untilStop = false;
    f.status.recType = RecoveryModeLostPartitions;
    f.status.selectedDisk.reset(new RVDisk());
    f.status.setStartScan(true);
    ASSERT_TRUE(scanGate.entered());
    // The copy is let go and finished first, while the scan is still held in its driver, so
    // whatever the copy does with stops at its end happens during the scan.
    copyGate.open();
    ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishRecover(); }));
    f.status.setStartRecover(false);
    scanGate.open();
    ASSERT_TRUE(uitest::poll_until([&f] { return f.status.finishScan(); }));
    f.status.setStartScan(false);
    ASSERT_EQ(1u, RecordingDrivers::calls().size());
    EXPECT_FALSE(RecordingDrivers::calls()[0].stop) << "the copy's stop is not the scan's";
    EXPECT_FALSE(f.status.scanStopped());
    // fill() put two trees in the list. One tree means that the scan replaced them with its own.
    EXPECT_EQ(1u, f.status.results.size()) << "the scan ran to its end";
    // drivers is declared after f and so is destroyed before it. The default table is put back so
    // that f's scan thread no longer points at the recorder by then.
    f.status.scanThread.setDrivers(DefaultScanDrivers());
}

// ---- the real deep-recovery driver ----

namespace {

// path is built from dir and so comes after it. files keeps the offset and bytes of each picture,
// which the copied files are later compared with.
struct JpegImage {
    rvtest::TempDir dir;
    std::string path = dir.file("disk.img");
    std::vector<drivertest::Placed> files;
};

// JPEGs at sectors 64, 300 and 2001 of a 2 MiB image of random bytes; false
// when cjpeg is missing.
bool make_jpeg_image(JpegImage &image)
{
    const uint64_t sectors[] = {64, 300, 2001};
    uint32_t seed = 5;
    for (uint64_t sector : sectors) {
        // seed runs 5, 6, 7, which makes 64 + seed 69, 70 and 71. The three pictures therefore
        // differ, and a file copied under the wrong name would be noticed.
        std::vector<uint8_t> jpeg = drivertest::make_jpeg(image.dir.path(), 64 + seed, 48, seed);
        if (jpeg.empty())
            return false;
        seed++;
        image.files.push_back({sector * 512, jpeg});
    }
    drivertest::write_image(image.path, 2 << 20, 11, image.files);
    return true;
}

} // namespace

TEST(RVScanThreadDeep, WholeDiskScanFillsTheResultsAndTheCopyWritesThem)
{
    if (!rvtest::have_tool("cjpeg"))
        GTEST_SKIP() << "cjpeg is not installed";
    JpegImage image;
    ASSERT_TRUE(make_jpeg_image(image));
    // Hashed before the disk is opened, so the check at the end covers both the scan and the copy.
    const std::string before = rvtest::sha256_of(image.path);
    RVAppStatus status;
    status.recType = RecoveryModeDeep;
    status.selectedDisk = drivertest::open_disk(image.path);
    ASSERT_TRUE(status.selectedDisk);

    ASSERT_TRUE(uitest::run_scan(status));
    EXPECT_FALSE(status.scanFailed());
    ASSERT_EQ(std::vector<std::string>{"扫描到的文件"}, tree_names(status.results));
    RVFileDescriptor *folder = drivertest::child_named(*status.results.front()->mRoot, "jpg");
    ASSERT_NE(nullptr, folder);
    // The number in a name is the sector where the file starts, padded to seven digits: the
    // picture at byte 153600 is at 153600 / 512 = 300 and becomes f0000300.jpg.
    EXPECT_EQ((std::vector<std::string>{"f0000064.jpg", "f0000300.jpg", "f0002001.jpg"}),
              drivertest::child_names(*folder));

    status.results.front()->SetAllSelected(true);
    // Three, not four: the jpg folder itself is not counted as a file.
    EXPECT_EQ(3u, status.fileNum());
    rvtest::TempDir target;
    status.recoverPath = QString::fromStdString(target.path() + "/数据恢复结果");
    ASSERT_TRUE(uitest::run_copy(status));
    // In the same order as the sectors in make_jpeg_image, so names[i] belongs to image.files[i].
    const char *names[] = {"f0000064.jpg", "f0000300.jpg", "f0002001.jpg"};
    for (size_t i = 0; i < image.files.size(); i++) {
        const std::string copied = target.path() + "/数据恢复结果/扫描到的文件/jpg/" + names[i];
        EXPECT_TRUE(rvtest::read_file(copied) == image.files[i].bytes) << copied;
    }
    EXPECT_EQ(before, rvtest::sha256_of(image.path)) << "the scanned image is untouched";
}

TEST(RVScanThreadDeep, StopEndsTheScanWithATree)
{
    if (!rvtest::have_tool("cjpeg"))
        GTEST_SKIP() << "cjpeg is not installed";
    JpegImage image;
    ASSERT_TRUE(make_jpeg_image(image));
    RVAppStatus status;
    status.recType = RecoveryModeDeep;
    status.selectedDisk = drivertest::open_disk(image.path);
    ASSERT_TRUE(status.selectedDisk);
    // Asked while the scan's first read of the image waits.
    ASSERT_TRUE(run_scan_stopped_at_read(status, 1));
    // Even a scan stopped at its first read hands over its tree, so a page has something to show.
    EXPECT_EQ(std::vector<std::string>{"扫描到的文件"}, tree_names(status.results));
    EXPECT_TRUE(status.scanStopped()) << "told as stopped, not as complete";
}

// ---- the real undelete driver ----

TEST(RVScanThreadUndelete, DeletedFileOfAFatVolumeIsFoundAndCopied)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const fatimg::Image image = fatimg::make_image(dir.file("fat16.img"), 16, 16, "-s 1", true);
    ASSERT_TRUE(image.ok);
    const std::vector<uint8_t> report = rvtest::pattern_bytes(3000, 7);
    ASSERT_EQ(0, fatimg::put_file(image, "/Quarterly report.txt", report));
    ASSERT_EQ(0, fatimg::mdel(image, "/Quarterly report.txt"));
    // Taken after put_file and mdel, since both change the image. From here on it must stay as it
    // is.
    const std::string before = rvtest::sha256_of(image.path);

    fatimg::Volume volume = fatimg::open_volume(image);
    ASSERT_EQ(0, volume.initResult);
    RVAppStatus status;
    status.recType = RecoveryModeUndelete;
    status.selectedDisk = volume.disk;
    status.selectedPartition = volume.partition;
    ASSERT_TRUE(uitest::run_scan(status));
    EXPECT_FALSE(status.scanFailed());
    ASSERT_EQ((std::vector<std::string>{"FAT/丢失的文件", "FAT/文件碎片"}), tree_names(status.results));
    RVFileDescriptor *found = drivertest::child_named(*status.results.front()->mRoot, "Quarterly report.txt");
    ASSERT_NE(nullptr, found);
    EXPECT_TRUE(found->IsDeleted);

    // Only this file is ticked by hand.
    found->Selected = true;
    rvtest::TempDir target;
    status.recoverPath = QString::fromStdString(target.path() + "/数据恢复结果");
    ASSERT_TRUE(uitest::run_copy(status));
    // The slash in the tree name FAT/丢失的文件 becomes a folder level in the target.
    EXPECT_TRUE(rvtest::read_file(target.path() + "/数据恢复结果/FAT/丢失的文件/Quarterly report.txt") == report);
    EXPECT_EQ(before, rvtest::sha256_of(image.path)) << "the scanned image is untouched";
}

// ---- the real lost-partition driver ----

// The user's Stop arrives while the search reads the disk: the scan ends
// there, told as stopped, and walks none of the partitions found; the next
// scan of the disk runs whole.
TEST(RVScanThreadLostPartitions, StopInTheSearchWalksNoPartitionAndTheNextScanRunsWhole)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(drivertest::make_mbr_disk(image, 24, "start=2048, size=40960, type=6"));
    const fatimg::Image volume = drivertest::format_fat_volume(image, 16, 2048, 20480, "-s 1");
    ASSERT_TRUE(volume.ok);
    ASSERT_EQ(0, fatimg::put_file(volume, "/KEPT.BIN", rvtest::pattern_bytes(3000, 8)));
    // Bytes 446 to 509 of an MBR hold its four 16-byte partition entries. Clearing these 64 bytes
    // leaves the volume itself intact but no longer listed, so it can be found only by searching
    // the disk.
    drivertest::patch_file(image, 446, std::vector<uint8_t>(64, 0));
    uint64_t searchReads = 0;
    {
        boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image);
        ASSERT_TRUE(disk);
        // Used only as a counter here: no callback is given, so the search runs to its end. The
        // number of reads places the stop in the scan below.
        rvtest::StopAfterReads count(disk->mpDiskRecord, 0, nullptr);
        disk->SearchPartitions();
        searchReads = count.reads();
    }
    // The middle read must have many reads behind it. With only a few, the limit of two further
    // reads would also be met by a search that ignored the stop.
    ASSERT_GT(searchReads, 100u);

    RVAppStatus status;
    status.recType = RecoveryModeLostPartitions;
    status.selectedDisk = drivertest::open_disk(image);
    ASSERT_TRUE(status.selectedDisk);
    // Asked while the search's middle read waits.
    uint64_t readsAfterStop = 0;
    ASSERT_TRUE(run_scan_stopped_at_read(status, searchReads / 2, &readsAfterStop));
    // A search that ran on would begin about searchReads / 2 more reads, at least 50 here.
    EXPECT_LE(readsAfterStop, 2u);
    EXPECT_TRUE(status.scanStopped());
    // A stop asked by the user is not an error, so the two states are told apart.
    EXPECT_FALSE(status.scanFailed());
    EXPECT_TRUE(status.results.empty()) << ::testing::PrintToString(tree_names(status.results));

    // Opened anew, so the second scan starts without anything the interrupted search left in the
    // disk object.
    status.selectedDisk = drivertest::open_disk(image);
    ASSERT_TRUE(uitest::run_scan(status));
    EXPECT_FALSE(status.scanStopped());
    // The size in the names is that of the partition: 40960 sectors of 512 bytes are 20 MiB, and
    // 20 / 1024 = 0.01953125, shown with six significant digits.
    EXPECT_EQ((std::vector<std::string>{"FAT16_0.0195312GB_文件", "FAT16_0.0195312GB_碎片"}),
              tree_names(status.results));
}
