// Deep recovery end to end: carving raw images, FAT32, exFAT and partitions
// of other kinds into the "扫描到的文件" tree, copying the files out, and the
// progress and stop request of the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "carver/file_formats.h"
#include "disklayer/image/disk_cache.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/carving/CarvingDriver.h"
#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVExFATPartition.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "tests/support/driver_support.h"
#include "tests/support/ntfs_mount_support.h"
#include "tests/support/test_support.h"

using drivertest::child_named;
using drivertest::child_names;
using drivertest::contents;
using drivertest::Placed;

namespace {

// Expected as the name of the tree and of its root, and as the top folder of what is copied out.
const char kTreeName[] = "扫描到的文件";

std::string sector_name(uint64_t sector, const std::string &extension)
{
    // Sectors are padded to seven digits: sector 100 with "jpg" gives "f0000100.jpg". A longer
    // number widens the name, and 64 bytes hold it with the short extensions used here.
    char name[64];
    snprintf(name, sizeof(name), "f%07llu.%s", static_cast<unsigned long long>(sector), extension.c_str());
    return name;
}

// A stand-alone descriptor with one 10-byte block and no disk behind it, enough for the tree
// tests, which look at names, IDs and parents and do not read contents.
boost::shared_ptr<RVFileDescriptor> carved(int64_t id, const std::string &name)
{
    boost::shared_ptr<RVFileDescriptor> file(new RVFileDescriptor());
    file->ID = id;
    file->Name = name;
    file->Size = 10;
    file->AddDataBlock(0, 10, nullptr);
    return file;
}

// Observes the debug sink while alive (log_level 1, so the carving loop's
// progress lines arrive); each text is handed to a callback on the thread
// that logs it, the scan thread.
class SinkWatch {
public:
    // A plain function pointer: a lambda passed here cannot capture, so callbacks leave their
    // results in globals such as observed and sPassLog.
    typedef void (*Callback)(const std::string &text);
    explicit SinkWatch(Callback callback) : mSavedLevel(log_level)
    {
        // The callback is in place before the hook is installed, so the first text already finds
        // it. The old level was saved in the initialiser, before it is raised here.
        sCallback = callback;
        log_level = 1;
        mSaved = SetDebugLogHook(&SinkWatch::hook);
    }
    ~SinkWatch()
    {
        // Undone in reverse: the previous hook returns first, then the level, and the callback is
        // cleared once texts no longer come here.
        SetDebugLogHook(mSaved);
        log_level = mSavedLevel;
        sCallback = nullptr;
    }

private:
    static void hook(const std::string &text, int /*level*/)
    {
        if (sCallback != nullptr)
            sCallback(text);
    }
    // Static because the hook is a bare function with no object to go by. Hence one watch at a
    // time: a second would replace the callback of the first.
    static Callback sCallback;
    DebugLogHook mSaved;
    int mSavedLevel;
};
SinkWatch::Callback SinkWatch::sCallback = nullptr;

bool is_progress_line(const std::string &text)
{
    return text.find("扫描进度:") != std::string::npos;
}

// done, total and stage_text each have their own mutex, so each of these helpers copies its one
// field under the matching lock.
uint64_t progress_done()
{
    boost::mutex::scoped_lock lock(task_progress.done_mutex);
    return task_progress.done;
}

uint64_t progress_total()
{
    boost::mutex::scoped_lock lock(task_progress.total_mutex);
    return task_progress.total;
}

std::string progress_stage()
{
    boost::mutex::scoped_lock lock(task_progress.stage_mutex);
    return task_progress.stage_text;
}

// The one tree of a deep scan: checks its name and hands back its root.
RVFileDescriptor *result_root(const RVDirTreeList &results)
{
    EXPECT_EQ(1u, results.size());
    if (results.size() != 1)
        return nullptr;
    const boost::shared_ptr<RVDirTree> &tree = results.front();
    EXPECT_EQ(kTreeName, tree->mName);
    EXPECT_EQ(kTreeName, tree->mRoot->Name);
    return tree->mRoot.get();
}

// Carved files of one extension folder, by name.
std::map<std::string, RVFileDescriptor *> files_in(RVFileDescriptor *root, const std::string &extension)
{
    // A null root or an absent folder gives an empty map, so callers can test for "nothing carved"
    // without a special case.
    std::map<std::string, RVFileDescriptor *> files;
    RVFileDescriptor *folder = root != nullptr ? child_named(*root, extension) : nullptr;
    if (folder == nullptr)
        return files;
    EXPECT_TRUE(folder->IsDirectory);
    for (RVFileDescriptor *child : folder->GetChildren())
        files[child->Name] = child;
    return files;
}

bool has_tools(std::initializer_list<const char *> tools, std::string *missing)
{
    // Stops at the first tool not found and names it, for the skip message.
    for (const char *tool : tools) {
        if (!rvtest::have_tool(tool)) {
            *missing = tool;
            return false;
        }
    }
    return true;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before anything that needs the tools.
#define REQUIRE_TOOLS(...)                                                \
    do {                                                                  \
        std::string missing_tool;                                         \
        if (!has_tools({__VA_ARGS__}, &missing_tool))                     \
            GTEST_SKIP() << missing_tool << " is not installed";          \
    } while (0)

// A raw image with JPEGs of several sizes at known sectors between random
// bytes; built once for the tests that share it.
struct RawImage {
    // Holds the image file and the pictures made for it, so the object has to live as long as
    // tests read path.
    rvtest::TempDir dir;
    std::string path;
    uint64_t size = 0;
    // Runs parallel to sectors: files[i].offset is sectors[i] * 512, and tests use one index for
    // both.
    std::vector<Placed> files; // in ascending offset order
    std::vector<uint64_t> sectors;
};

// The caller owns the result and deletes it. Null means that a picture could not be made; the
// half-built object is freed first.
RawImage *build_raw_image(uint64_t size, const std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> &layout)
{
    RawImage *image = new RawImage();
    image->path = image->dir.file("raw.img");
    image->size = size;
    // Counts up with each picture, so every picture is made with a seed of its own.
    uint32_t seed = 1;
    for (const auto &entry : layout) {
        std::vector<uint8_t> jpeg =
            drivertest::make_jpeg(image->dir.path(), entry.second.first, entry.second.second, seed++);
        if (jpeg.empty()) {
            delete image;
            return nullptr;
        }
        image->files.push_back({entry.first * 512, jpeg});
        image->sectors.push_back(entry.first);
    }
    // Written once, after all pictures exist, so a failure above leaves no partial image behind.
    drivertest::write_image(image->path, size, 77, image->files);
    return image;
}

// JPEG sizes (width x height) and their sectors: from under a kilobyte to
// over a megabyte, none at a round offset.
const std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> kRawLayout = {
    {100, {8, 8}},
    {2049, {120, 90}},
    {7777, {640, 480}},
    {15000, {333, 1000}},
    {30001, {1600, 1200}},
};

} // namespace

// Checks names, IDs and links of the built tree. The text behind the last dot names the folder,
// case included, and a name without a dot goes to "___".
TEST(BuildCarvedFileTree, OneFolderPerExtensionWithDescendingIds)
{
    struct Case {
        const char *what;
        std::vector<std::string> names;
        // Folder names in the order their IDs were taken, and each folder's
        // files, sorted.
        std::vector<std::pair<std::string, std::vector<std::string>>> folders;
    };
    const std::vector<Case> cases = {
        {"two extensions", {"f0000001.jpg", "f0000009.jpg", "f0000005.doc"},
         {{"jpg", {"f0000001.jpg", "f0000009.jpg"}}, {"doc", {"f0000005.doc"}}}},
        {"no dot", {"f0000003", "f0000004.png"}, {{"___", {"f0000003"}}, {"png", {"f0000004.png"}}}},
        {"last dot decides", {"f0000002.tar.gz", "f0000006_a.b.mov"},
         {{"gz", {"f0000002.tar.gz"}}, {"mov", {"f0000006_a.b.mov"}}}},
        {"case kept", {"f0000010.JPG", "f0000011.jpg"}, {{"JPG", {"f0000010.JPG"}}, {"jpg", {"f0000011.jpg"}}}},
    };
    for (const Case &c : cases) {
        RVDirTree tree;
        RVCarvedFileList files;
        int64_t id = 1000;
        for (const std::string &name : c.names)
            files.push_back(carved(id++, name));
        // Read before the build, because folders take their IDs from this counter, which runs
        // downwards: with "jpg" and "doc", jpg gets this value and doc the value one below.
        const int64_t first_folder = next_synthetic_id;
        EXPECT_EQ(0, BuildCarvedFileTree(tree, files)) << c.what;
        // Root, files and folders all stand in the map: the first case has 1 + 3 + 2 = 6 entries.
        EXPECT_EQ(1 + c.names.size() + c.folders.size(), tree.mFilMap.size()) << c.what;
        // Must hold before the loop below; an extra folder would otherwise pass unnoticed, since
        // the loop looks for the expected ones.
        ASSERT_EQ(c.folders.size(), tree.mRoot->GetChildren().size()) << c.what;
        for (size_t i = 0; i < c.folders.size(); i++) {
            RVFileDescriptor *folder = child_named(*tree.mRoot, c.folders[i].first);
            ASSERT_NE(nullptr, folder) << c.what << ": folder " << c.folders[i].first;
            EXPECT_EQ(first_folder - static_cast<int64_t>(i), folder->ID) << c.what << ": " << folder->Name;
            // 0 is the ID of the root, so the folders hang directly under it.
            EXPECT_EQ(0, folder->ParentID) << c.what;
            EXPECT_TRUE(folder->IsDirectory) << c.what;
            EXPECT_FALSE(folder->IsDeleted) << c.what;
            EXPECT_EQ(0, folder->Size) << c.what;
            EXPECT_TRUE(folder->DataBlocks.empty()) << c.what;
            EXPECT_EQ(c.folders[i].second, child_names(*folder)) << c.what << ": " << folder->Name;
            for (RVFileDescriptor *child : folder->GetChildren()) {
                // Both links are checked, the parent's ID and the pointer, since each is stored
                // separately in the descriptor.
                EXPECT_EQ(folder->ID, child->ParentID) << c.what << ": " << child->Name;
                EXPECT_EQ(folder, child->Parent) << c.what << ": " << child->Name;
            }
        }
    }
}

TEST(BuildCarvedFileTree, EmptyListLeavesOnlyTheRoot)
{
    RVDirTree tree;
    RVCarvedFileList files;
    EXPECT_EQ(0, BuildCarvedFileTree(tree, files));
    // The one entry is the root itself, which a new tree already holds.
    EXPECT_EQ(1u, tree.mFilMap.size());
    EXPECT_TRUE(tree.mRoot->GetChildren().empty());
}

TEST(ScanDriver, ResultTreeCarriesItsNameTwice)
{
    // The slash is part of the name: it does not split it into two levels, as the single map entry
    // below shows.
    boost::shared_ptr<RVDirTree> tree = NewResultTree("FAT/丢失的文件");
    EXPECT_EQ("FAT/丢失的文件", tree->mName);
    EXPECT_EQ("FAT/丢失的文件", tree->mRoot->Name);
    EXPECT_EQ(0, tree->mRoot->ID);
    // -1 sets the root apart from its children, whose parent ID is 0.
    EXPECT_EQ(-1, tree->mRoot->ParentID);
    EXPECT_EQ(1u, tree->mFilMap.size());
}

// Shares one carved image among its tests, since making the pictures and writing 24 MiB takes
// time. The tests only read the image.
class DeepRecoveryRaw : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the tool sImage stays null, and each test then skips in SetUp() instead of
        // failing here.
        if (rvtest::have_tool("cjpeg"))
            sImage = build_raw_image(24ull << 20, kRawLayout);
    }
    static void TearDownTestSuite()
    {
        delete sImage;
        sImage = nullptr;
    }
    void SetUp() override
    {
        if (sImage == nullptr)
            GTEST_SKIP() << "cjpeg is not installed or failed";
        // The stop request is a global that outlives a scan; left over from an earlier test it
        // would end the next scan after its first block.
        stop_requested = false;
    }
    static RawImage *sImage;
};
RawImage *DeepRecoveryRaw::sImage = nullptr;

// The main path: scan the whole disk, compare each picture by name, size, offset and bytes, then
// copy out and compare the files again.
TEST_F(DeepRecoveryRaw, WholeDiskFindsEveryJpegAndCopiesItByteExact)
{
    const std::string before = rvtest::sha256_of(sImage->path);
    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(sImage->path);
    ASSERT_TRUE(disk);

    RVDirTreeList results;
    RVPartition none;
    ScanDeepRecovery(results, none, disk.get(), true);
    RVFileDescriptor *root = result_root(results);
    ASSERT_NE(nullptr, root);
    EXPECT_NE(nullptr, child_named(*root, "jpg"));
    // The scan switches its formats on for its own run; none may stay enabled for the next one.
    EXPECT_EQ(0, count_enabled_file_types());

    std::map<std::string, RVFileDescriptor *> jpgs = files_in(root, "jpg");
    // Together with the lookup of each name below, the equal count proves that no extra picture
    // was carved.
    EXPECT_EQ(sImage->files.size(), jpgs.size());
    for (size_t i = 0; i < sImage->files.size(); i++) {
        const std::string name = sector_name(sImage->sectors[i], "jpg");
        // Fatal on purpose: operator[] in the next line would insert a null pointer for an absent
        // name, and the checks would then follow it.
        ASSERT_TRUE(jpgs.count(name)) << name;
        RVFileDescriptor *file = jpgs[name];
        EXPECT_EQ(sImage->files[i].bytes.size(), file->GetSize()) << name;
        // The carved file starts exactly at the placed offset, so the name and the first data
        // block agree.
        EXPECT_EQ(sImage->files[i].offset, file->GetFirstBlockOffsetOnDiks()) << name;
        EXPECT_TRUE(contents(*file) == sImage->files[i].bytes) << name;
    }

    rvtest::TempDir target;
    results.front()->SetAllSelected(true);
    // A value the copy cannot leave by chance: it must be set to 0 to pass.
    uint64_t failed = 99;
    CopyTreesTo(results, target.path(), &failed);
    EXPECT_EQ(0u, failed);
    for (size_t i = 0; i < sImage->files.size(); i++) {
        const std::string copied =
            target.path() + "/" + kTreeName + "/jpg/" + sector_name(sImage->sectors[i], "jpg");
        EXPECT_TRUE(rvtest::read_file(copied) == sImage->files[i].bytes) << copied;
    }
    EXPECT_EQ(before, rvtest::sha256_of(sImage->path));
}

namespace {
// What observe() records at each progress line. progress, stages and enabled_counts grow together,
// so the same index in all three belongs to one line.
struct ScanObservation {
    std::vector<std::pair<uint64_t, uint64_t>> progress; // done, total at each progress line
    std::vector<int> enabled_counts;
    std::vector<std::string> disabled_enabled; // the four records found enabled during the scan
    std::vector<std::string> stages;
    uint64_t stop_at_done = 0; // set stop_requested once done reaches it (0 = never)
};
// Set by a test for the length of one scan and put back to null afterwards, because it points at a
// local of that test.
ScanObservation *observed = nullptr;

void observe(const std::string &text)
{
    if (observed == nullptr || !is_progress_line(text))
        return;
    // Runs on the scan thread inside the log call, so the values belong to the moment of that
    // line.
    observed->progress.push_back({progress_done(), progress_total()});
    observed->stages.push_back(progress_stage());
    observed->enabled_counts.push_back(count_enabled_file_types());
    for (const char *ext : {"mft", "fat", "fatseg", "fatdir"}) {
        const file_type_enable_t *row = find_file_type(ext);
        // A record not in the table is reported like an enabled one, so a renamed entry cannot
        // slip through as disabled.
        if (row == nullptr || row->enabled != 0)
            observed->disabled_enabled.push_back(ext);
    }
    // The stop is requested from within the scan itself, which ties it to a position on the disk
    // and not to time. Blocks may step over the exact value, hence "at least".
    if (observed->stop_at_done != 0 && progress_done() >= observed->stop_at_done)
        stop_requested = true;
}
} // namespace

// Gathers the state at each progress line first and judges it once the scan is over, so that no
// check runs within the scan.
TEST_F(DeepRecoveryRaw, ProgressMovesThroughTheScanWithThirtyFormats)
{
    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(sImage->path);
    ASSERT_TRUE(disk);
    ScanObservation seen;
    observed = &seen;
    RVDirTreeList results;
    {
        // The inner scope ends the watch right after the scan, before observed is cleared and its
        // target is examined.
        SinkWatch watch(&observe);
        RVPartition none;
        ScanDeepRecovery(results, none, disk.get(), true);
    }
    observed = nullptr;

    ASSERT_GE(seen.progress.size(), 50u);
    // T is the sum of the extent lengths less one byte each.
    const uint64_t expected_total = static_cast<uint64_t>(static_cast<double>(sImage->size - 1) * 1.02);
    bool inside = false;
    for (size_t i = 0; i < seen.progress.size(); i++) {
        // The total is fixed from the first line on; done may stand still between lines but not go
        // back.
        EXPECT_EQ(expected_total, seen.progress[i].second) << "line " << i;
        if (i > 0) {
            EXPECT_GE(seen.progress[i].first, seen.progress[i - 1].first) << "line " << i;
        }
        // At least one line must lie strictly between start and end, else progress that jumps from
        // 0 to the total would pass.
        if (seen.progress[i].first > 0 && seen.progress[i].first < seen.progress[i].second)
            inside = true;
        EXPECT_EQ("按文件类型深度搜索文件", seen.stages[i]) << "line " << i;
        EXPECT_EQ(30, seen.enabled_counts[i]) << "line " << i;
    }
    EXPECT_TRUE(inside);
    EXPECT_GT(seen.progress.back().first, seen.progress.front().first);
    EXPECT_TRUE(seen.disabled_enabled.empty());
    // Although the last line may come earlier, a finished scan leaves done at exactly the total.
    EXPECT_EQ(progress_total(), progress_done());
    EXPECT_EQ(0, count_enabled_file_types());
}

// A stopped scan must hand over what it has: the three pictures before the stop, whole, and the
// tree they hang in.
TEST_F(DeepRecoveryRaw, StopDuringTheScanKeepsThePartialTree)
{
    // Stop once the scan has passed the third picture's end and before the
    // fourth one starts.
    ASSERT_GE(sImage->files.size(), 5u);
    // The third picture starts at sector 7777, byte 3981824, and the fourth at sector 15000, byte
    // 7680000. The assertion demands over 1 MiB between them, so a stop 256 KiB behind the third
    // leaves room for the block in which it is noticed.
    const uint64_t third_end = sImage->files[2].offset + sImage->files[2].bytes.size();
    ASSERT_LT(third_end + (1 << 20), sImage->files[3].offset);
    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(sImage->path);
    ASSERT_TRUE(disk);

    ScanObservation seen;
    seen.stop_at_done = third_end + (256 << 10);
    observed = &seen;
    RVDirTreeList results;
    {
        SinkWatch watch(&observe);
        RVPartition none;
        ScanDeepRecovery(results, none, disk.get(), true);
    }
    observed = nullptr;
    EXPECT_TRUE(stop_requested) << "the stop lasts for the rest of the job";
    // Cleared by hand after the check, because the plain TEST cases further down have no SetUp()
    // to do it.
    stop_requested = false;
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_LT(seen.progress.back().first, sImage->files[3].offset);

    RVFileDescriptor *root = result_root(results);
    ASSERT_NE(nullptr, root);
    std::map<std::string, RVFileDescriptor *> jpgs = files_in(root, "jpg");
    // Exactly three: the stop neither loses a finished picture nor lets a later one in.
    EXPECT_EQ(3u, jpgs.size());
    for (size_t i = 0; i < 3; i++) {
        const std::string name = sector_name(sImage->sectors[i], "jpg");
        ASSERT_TRUE(jpgs.count(name)) << name;
        EXPECT_TRUE(contents(*jpgs[name]) == sImage->files[i].bytes) << name;
    }
    EXPECT_EQ(0, count_enabled_file_types());
}

namespace {
// The scan thread waits at its first progress line until the second thread
// has asked it to stop, so the request surely arrives mid-scan.
std::mutex gate_mutex;
// Serves both directions: the scan announces that it waits, the other thread that it has asked.
// Each side therefore waits on its own flag and not on the bare notification.
std::condition_variable gate;
bool scan_waiting = false;
bool stop_sent = false;

void wait_for_stop(const std::string &text)
{
    if (!is_progress_line(text))
        return;
    std::unique_lock<std::mutex> lock(gate_mutex);
    // Once the request is out, later progress lines pass straight through, so the scan is held up
    // a single time.
    if (stop_sent)
        return;
    scan_waiting = true;
    gate.notify_all();
    // The wait gives up the mutex, which lets the other thread in. The flag is tested before
    // sleeping, so an early notification is not lost.
    gate.wait(lock, [] { return stop_sent; });
}
} // namespace

TEST_F(DeepRecoveryRaw, StopFromAnotherThreadEndsTheScanEarly)
{
    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(sImage->path);
    ASSERT_TRUE(disk);
    // Both flags are globals and must be reset before the thread starts, or it could act on a
    // leftover value.
    scan_waiting = false;
    stop_sent = false;
    std::thread requester([] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [] { return scan_waiting; });
        // Set before stop_sent and under the same mutex, so the scan finds the request in force as
        // soon as it wakes.
        stop_requested = true;
        stop_sent = true;
        gate.notify_all();
    });
    RVDirTreeList results;
    {
        SinkWatch watch(&wait_for_stop);
        RVPartition none;
        ScanDeepRecovery(results, none, disk.get(), true);
    }
    // Joined before the flag is read and cleared, so the thread can no longer write to it.
    requester.join();
    EXPECT_TRUE(stop_requested) << "the stop lasts for the rest of the job";
    stop_requested = false;
    RVFileDescriptor *root = result_root(results);
    ASSERT_NE(nullptr, root);
    // The first progress line comes with the first block, long before the
    // first picture.
    EXPECT_TRUE(files_in(root, "jpg").empty());
}

TEST_F(DeepRecoveryRaw, StopRequestedBeforeTheScanEndsItAtOnce)
{
    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(sImage->path);
    ASSERT_TRUE(disk);
    // Set before the call: the scan must honour a request it finds and not clear it on entry.
    stop_requested = true;
    RVDirTreeList results;
    RVPartition none;
    ScanDeepRecovery(results, none, disk.get(), true);
    EXPECT_TRUE(stop_requested) << "the stop lasts for the rest of the job";
    stop_requested = false;
    RVFileDescriptor *root = result_root(results);
    ASSERT_NE(nullptr, root);
    // The request is seen after the first block: nothing past it was carved.
    std::map<std::string, RVFileDescriptor *> jpgs = files_in(root, "jpg");
    EXPECT_TRUE(jpgs.empty());
    EXPECT_EQ(0, count_enabled_file_types());
}

// Random bytes without a placed file: the scan still adds its tree, behind the one already in the
// list.
TEST(DeepRecovery, EmptyResultStillAppendsTheTreeAfterWhatTheListHeld)
{
    rvtest::TempDir dir;
    const std::string path = dir.file("noise.img");
    drivertest::write_image(path, 1 << 20, 5, {});
    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(path);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    boost::shared_ptr<RVDirTree> earlier = NewResultTree("earlier");
    results.push_back(earlier);
    RVPartition none;
    ScanDeepRecovery(results, none, disk.get(), true);
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(earlier, results.front());
    EXPECT_EQ(kTreeName, results.back()->mName);
    EXPECT_EQ(kTreeName, results.back()->mRoot->Name);
    // A single entry is the bare root: nothing was carved and no empty folder was made.
    EXPECT_EQ(1u, results.back()->mFilMap.size());
    EXPECT_EQ(0, count_enabled_file_types());
}

// Neither mode may fail on a null disk; each call still appends its own empty tree, which makes
// two.
TEST(DeepRecovery, PartitionWithoutRecordAndNullDiskCarveNothing)
{
    RVDirTreeList results;
    RVPartition none;
    ScanDeepRecovery(results, none, nullptr, false);
    ScanDeepRecovery(results, none, nullptr, true);
    ASSERT_EQ(2u, results.size());
    for (const boost::shared_ptr<RVDirTree> &tree : results) {
        EXPECT_EQ(kTreeName, tree->mName);
        EXPECT_EQ(1u, tree->mFilMap.size());
    }
    EXPECT_EQ(0, count_enabled_file_types());
}

namespace {
// The partition of an image without partition table.
boost::shared_ptr<RVPartition> only_partition(const boost::shared_ptr<RVDisk> &disk)
{
    std::list<boost::shared_ptr<RVPartition>> partitions = disk->GetPartitions();
    EXPECT_EQ(1u, partitions.size());
    // The count was only an expectation, so the empty list is handled here; callers assert on the
    // pointer they get.
    if (partitions.empty())
        return boost::shared_ptr<RVPartition>();
    return partitions.front();
}

std::vector<std::vector<uint8_t>> carved_jpegs(const RVDirTreeList &results)
{
    std::vector<std::vector<uint8_t>> found;
    RVFileDescriptor *root = result_root(results);
    for (auto &entry : files_in(root, "jpg"))
        found.push_back(contents(*entry.second));
    // Sorted by content, so results compare with an expected list whatever the sectors and names
    // are.
    std::sort(found.begin(), found.end());
    return found;
}
} // namespace

// Mixes live and deleted pictures on one volume: the free space must give back the deleted ones in
// full and none of the live ones.
TEST(DeepRecovery, Fat32PartitionGivesBackItsDeletedJpegsOnly)
{
    REQUIRE_TOOLS("cjpeg", "mkfs.vfat", "mcopy", "mdel");
    rvtest::TempDir dir;
    const std::string image = dir.file("fat32.img");
    ASSERT_EQ(0, rvtest::run("truncate -s 40M '" + image + "' && mkfs.vfat -F 32 '" + image + "'"));
    struct Picture {
        const char *name;
        uint32_t width, height;
        bool deleted;
    };
    const std::vector<Picture> pictures = {
        {"TINY.JPG", 16, 16, true},     {"KEEP1.JPG", 300, 200, false}, {"MID.JPG", 500, 375, true},
        {"BIG.JPG", 1280, 960, true},   {"KEEP2.JPG", 64, 640, false},  {"LAST.JPG", 200, 999, true},
    };
    std::vector<std::vector<uint8_t>> deleted, kept;
    uint32_t seed = 40;
    // All pictures are copied before the first is deleted. Deleting in between would let a later
    // copy take over the clusters of a picture that has to be found.
    for (const Picture &p : pictures) {
        std::vector<uint8_t> jpeg = drivertest::make_jpeg(dir.path(), p.width, p.height, seed++);
        ASSERT_FALSE(jpeg.empty()) << p.name;
        rvtest::write_file(dir.file(p.name), jpeg);
        ASSERT_EQ(0, rvtest::run("mcopy -i '" + image + "' '" + dir.file(p.name) + "' ::/" + p.name)) << p.name;
        (p.deleted ? deleted : kept).push_back(jpeg);
    }
    for (const Picture &p : pictures)
        if (p.deleted) {
            ASSERT_EQ(0, rvtest::run("mdel -i '" + image + "' ::/" + p.name)) << p.name;
        }
    // Sorted to match the order of carved_jpegs().
    std::sort(deleted.begin(), deleted.end());
    const std::string before = rvtest::sha256_of(image);

    boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image);
    ASSERT_TRUE(disk);
    boost::shared_ptr<RVPartition> partition = only_partition(disk);
    ASSERT_TRUE(partition);
    EXPECT_TRUE(partition->IsFAT32());
    RVDirTreeList results;
    ScanDeepRecovery(results, *partition, disk.get(), false);
    const std::vector<std::vector<uint8_t>> found = carved_jpegs(results);
    EXPECT_EQ(deleted.size(), found.size());
    EXPECT_TRUE(found == deleted);
    // The equal lists already rule this out; checked on its own, a live picture among the finds is
    // plain to see in the failure.
    for (const std::vector<uint8_t> &live : kept)
        EXPECT_FALSE(std::find(found.begin(), found.end(), live) != found.end());

    rvtest::TempDir target;
    results.front()->SetAllSelected(true);
    uint64_t failed = 99;
    CopyTreesTo(results, target.path(), &failed);
    EXPECT_EQ(0u, failed);
    std::vector<std::vector<uint8_t>> copied;
    // Read back under the names the tree gives, then sorted, as order by name and order by content
    // differ.
    for (auto &entry : files_in(result_root(results), "jpg"))
        copied.push_back(rvtest::read_file(target.path() + "/" + kTreeName + "/jpg/" + entry.first));
    std::sort(copied.begin(), copied.end());
    EXPECT_TRUE(copied == deleted);
    EXPECT_EQ(before, rvtest::sha256_of(image));
}

namespace {
// exFAT image with a JPEG written straight into clusters that the bitmap
// marks free, near the end of the volume.
struct ExfatImage {
    // Keeps the image file for as long as the object lives; path points into it.
    rvtest::TempDir dir;
    std::string path;
    std::vector<uint8_t> jpeg;
    uint64_t root_entries = 0; // byte offset of the root directory cluster
};

// Formats the volume, reads its geometry from the boot sector and writes the picture behind the
// file system's back. False means that a step failed and the image is not to be used.
bool build_exfat(ExfatImage &image)
{
    image.path = image.dir.file("exfat.img");
    if (rvtest::run("truncate -s 64M '" + image.path + "' && mkfs.exfat '" + image.path + "'") != 0)
        return false;
    image.jpeg = drivertest::make_jpeg(image.dir.path(), 700, 500, 91);
    if (image.jpeg.empty())
        return false;
    const std::vector<uint8_t> boot = rvtest::read_file(image.path);
    if (boot.size() < 512)
        return false;
    // Each byte is widened to 32 bits before the shift, since shifting a byte of 0x80 or more by
    // 24 as an int would run into the sign bit.
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(boot[at]) | static_cast<uint32_t>(boot[at + 1]) << 8 |
               static_cast<uint32_t>(boot[at + 2]) << 16 | static_cast<uint32_t>(boot[at + 3]) << 24;
    };
    // The boot sector holds the start of the cluster heap in sectors at 88, the root directory's
    // first cluster at 96, and the sector and cluster sizes as powers of two at 108 and 109.
    const uint32_t heap = le32(88), root_cluster = le32(96);
    const uint32_t sector_shift = boot[108], cluster_shift = boot[109];
    // Cluster numbers start at 2. With a heap at sector 4096, shifts of 9 and 3 and root cluster
    // 5, this is 4096 * 512 + 3 * 4096 = 2109440.
    image.root_entries = (static_cast<uint64_t>(heap) << sector_shift) +
                         (static_cast<uint64_t>(root_cluster - 2) << (sector_shift + cluster_shift));
    // 48 MiB into the 64 MiB volume, with no directory entry and no bitmap bit set, so the
    // clusters still count as free.
    drivertest::patch_file(image.path, 48ull << 20, image.jpeg);
    return true;
}
} // namespace

TEST(DeepRecovery, ExfatPartitionIsCarvedIntactAndDamaged)
{
    REQUIRE_TOOLS("cjpeg", "mkfs.exfat");
    struct Case {
        const char *what;
        bool damage_bitmap_entry;
    };
    // Both cases expect the same picture: from the free clusters while the bitmap can be found,
    // and without its help once the entry is gone.
    for (const Case &c : {Case{"intact", false}, Case{"allocation bitmap entry lost", true}}) {
        ExfatImage image;
        ASSERT_TRUE(build_exfat(image)) << c.what;
        if (c.damage_bitmap_entry) {
            // Without its 0x81 entry the volume cannot tell free clusters.
            std::vector<uint8_t> root = rvtest::read_file(image.path);
            // Directory entries are 32 bytes, so 4096 bytes hold 128 of them. Writing 0x01 over
            // 0x81 clears the top bit, which marks an entry as in use.
            for (uint64_t at = image.root_entries; at < image.root_entries + 4096; at += 32)
                if (root[at] == 0x81)
                    drivertest::patch_file(image.path, at, {0x01});
        }
        boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image.path);
        ASSERT_TRUE(disk) << c.what;
        boost::shared_ptr<RVPartition> partition = only_partition(disk);
        ASSERT_TRUE(partition) << c.what;
        EXPECT_TRUE(partition->IsExFAT()) << c.what;
        // The disk must hand out the exFAT class itself, not a general partition that merely
        // answers to the type.
        EXPECT_NE(nullptr, dynamic_cast<RVExFATPartition *>(partition.get())) << c.what;
        RVDirTreeList results;
        ScanDeepRecovery(results, *partition, disk.get(), false);
        const std::vector<std::vector<uint8_t>> found = carved_jpegs(results);
        ASSERT_EQ(1u, found.size()) << c.what;
        EXPECT_TRUE(found[0] == image.jpeg) << c.what;
    }
}

// A global because the lambda given to SinkWatch cannot capture; cleared before each case.
static std::vector<std::string> sPassLog;

TEST(DeepRecovery, PartitionOfUnknownOrUnreadableFileSystemIsCarvedWhole)
{
    REQUIRE_TOOLS("cjpeg", "sfdisk", "mkfs.vfat");
    // An MBR disk whose partition starts at sector 2048; a JPEG lies before
    // the partition (never found), others inside it.
    struct Case {
        const char *what;
        const char *type; // MBR type id
        bool fat32;       // format the partition, then wipe its boot sectors
    };
    const std::vector<Case> cases = {
        {"unrecognised Linux partition", "83", false},
        {"FAT32 partition with its boot sectors wiped", "c", true},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const std::string image = dir.file("mbr.img");
        // Sector 2048 is 1 MiB, so the first picture, at sector 40, lies outside the partition and
        // must not be found.
        const uint64_t start = 2048ull * 512;
        const uint64_t size = 48ull << 20;
        std::vector<Placed> files = {
            {40 * 512, drivertest::make_jpeg(dir.path(), 90, 90, 3)},
            {start + 5000 * 512, drivertest::make_jpeg(dir.path(), 400, 300, 4)},
            {start + 60000 * 512, drivertest::make_jpeg(dir.path(), 900, 100, 5)},
        };
        for (const Placed &f : files)
            ASSERT_FALSE(f.bytes.empty()) << c.what;
        // The image starts as noise alone and the pictures go in last, after the partition table
        // and the file system, so neither of those steps can write over them.
        drivertest::write_image(image, size, 9, {});
        ASSERT_EQ(0, rvtest::run("echo 'start=2048, type=" + std::string(c.type) + "' | sfdisk -q '" + image + "'"))
            << c.what;
        if (c.fat32) {
            // Formatted in a separate file of the partition's size, 47 MiB, so that mkfs sees the
            // right geometry.
            const std::string part = dir.file("part.img");
            ASSERT_EQ(0, rvtest::run("truncate -s " + std::to_string(size - start) + " '" + part +
                                     "' && mkfs.vfat -F 32 '" + part + "'"))
                << c.what;
            std::vector<uint8_t> fs = rvtest::read_file(part);
            // The first MiB is enough to carry over; the nearest picture in the partition starts
            // 5000 sectors in, well behind it.
            fs.resize(1 << 20);
            // Boot sector, FS information sector and their backups.
            for (size_t sector : {0, 1, 6, 7})
                std::fill(fs.begin() + sector * 512, fs.begin() + sector * 512 + 512, 0);
            drivertest::patch_file(image, start, fs);
        }
        for (const Placed &f : files)
            drivertest::patch_file(image, f.offset, f.bytes);

        boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image);
        ASSERT_TRUE(disk) << c.what;
        std::list<boost::shared_ptr<RVPartition>> partitions = disk->GetPartitions();
        ASSERT_EQ(1u, partitions.size()) << c.what;
        boost::shared_ptr<RVPartition> partition = partitions.front();
        ASSERT_NE(nullptr, partition->mpPart) << c.what;
        // The record must hold the start that sfdisk was given, as the carving range begins there.
        EXPECT_EQ(start, partition->mpPart->part_offset) << c.what;
        RVDirTreeList results;
        sPassLog.clear();
        {
            SinkWatch watch([](const std::string &text) { sPassLog.push_back(text); });
            ScanDeepRecovery(results, *partition, disk.get(), false);
        }
        const std::vector<std::vector<uint8_t>> found = carved_jpegs(results);
        std::vector<std::vector<uint8_t>> inside = {files[1].bytes, files[2].bytes};
        std::sort(inside.begin(), inside.end());
        // Equality covers both sides: the two inner pictures are there, and the one before the
        // partition is not.
        EXPECT_TRUE(found == inside) << c.what << ": " << found.size() << " found";
        // No cluster size to go by: the 512-byte preset gives way to the
        // header survey and the block-size guess.
        EXPECT_EQ(1, std::count(sPassLog.begin(), sPassLog.end(), "\tcarve_free_space_only: 0\n")) << c.what;
        // Whole log lines are compared, tab and newline included, so a change of their wording has
        // to be followed here.
        EXPECT_EQ(1, std::count(sPassLog.begin(), sPassLog.end(), "\tpreset blocksize: 0\n")) << c.what;
        EXPECT_EQ(0, std::count(sPassLog.begin(), sPassLog.end(), "\tpreset blocksize: 512\n")) << c.what;
    }
}

namespace {
uint64_t le_bytes(const std::vector<uint8_t> &b, size_t at, size_t n)
{
    // Little-endian, for up to 8 bytes: 00 10 gives 0x1000, or 4096. A width of 0 gives 0.
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

// First LCN of the non-resident $DATA of MFT record number, read straight
// from a fresh mkntfs volume (records 0 to 15 need no fix-up to find it).
int64_t data_lcn(const std::vector<uint8_t> &volume, uint64_t mft, uint32_t record)
{
    // Records are taken to be 1024 bytes. The 16-bit value at offset 20 of a record says where its
    // first attribute starts.
    const size_t base = static_cast<size_t>(mft + record * 1024ull);
    size_t at = base + le_bytes(volume, base + 20, 2);
    // Walks the attributes by their own length up to the end marker. The bound keeps a 24-byte
    // header inside the record, and a length under 24 ends the walk, which could otherwise stand
    // still.
    while (at + 24 < base + 1024 && le_bytes(volume, at, 4) != 0xFFFFFFFF) {
        const uint64_t length = le_bytes(volume, at + 4, 2);
        if (length < 24)
            break;
        // Type 0x80 is $DATA, and a 1 at offset 8 marks it non-resident: its content lies in
        // clusters, not in the record.
        if (le_bytes(volume, at, 4) == 0x80 && volume[at + 8] == 1) {
            const size_t pairs = at + le_bytes(volume, at + 32, 2);
            // The first byte of a run packs two widths. In 21 18 34 56 the length takes 1 byte
            // (0x18) and the cluster 2 (0x5634). The first run counts from cluster 0, so its
            // offset is the cluster number itself.
            const unsigned lengths = volume[pairs] & 15, offsets = volume[pairs] >> 4;
            return static_cast<int64_t>(le_bytes(volume, pairs + 1 + lengths, offsets));
        }
        at += length;
    }
    // No such attribute; the caller asserts a value above 0.
    return -1;
}
} // namespace

// Tells free-space carving from carving the whole partition by a picture in used clusters: it must
// turn up in the second mode and stay out in the first.
TEST(DeepRecovery, NtfsWhoseBitmapReadsOnlyInPartIsCarvedWhole)
{
    REQUIRE_TOOLS("cjpeg", "mkntfs");
    rvtest::TempDir dir;
    const std::string image = dir.file("ntfs.img");
    ASSERT_EQ(0, rvtest::run("truncate -s 64M '" + image + "' && mkntfs -F -q -f '" + image + "'"));
    std::vector<uint8_t> volume = rvtest::read_file(image);
    ASSERT_EQ(64u << 20, volume.size());
    // Bytes per sector at offset 11 times sectors per cluster at 13, for example 512 * 8 = 4096.
    // The assertion below holds the figures used later to that size.
    const uint64_t cluster = le_bytes(volume, 11, 2) * volume[13];
    ASSERT_EQ(4096u, cluster);
    // Offset 48 of the boot sector holds the first cluster of the MFT.
    const uint64_t mft = le_bytes(volume, 48, 8) * cluster;
    // Record 6 of the MFT is $Bitmap.
    const int64_t bitmap_lcn = data_lcn(volume, mft, 6);
    ASSERT_GT(bitmap_lcn, 0);
    // Clusters 0 to 4095 are judged by the first 512 bitmap bytes. A JPEG
    // over the reserved MFT records 16 to 23 lies in clusters the bitmap marks
    // used; a second JPEG lies in free space.
    const std::vector<uint8_t> in_used = drivertest::make_jpeg(dir.path(), 48, 40, 61);
    const std::vector<uint8_t> in_free = drivertest::make_jpeg(dir.path(), 300, 300, 62);
    ASSERT_FALSE(in_used.empty());
    ASSERT_FALSE(in_free.empty());
    // Records 16 to 23 are 8 * 1024 bytes; a larger picture would run over into other records.
    ASSERT_LE(in_used.size(), 8u * 1024);
    const uint64_t used_at = mft + 16 * 1024;
    // 512 bitmap bytes cover 512 * 8 = 4096 clusters. The picture has to lie below that, where the
    // bitmap stays readable in the second case and still says "used".
    ASSERT_LT(used_at / cluster, 4096u);
    std::copy(in_used.begin(), in_used.end(), volume.begin() + used_at);
    // 40 MiB is cluster 10240, which bitmap byte 1280 judges, beyond the first 512.
    std::copy(in_free.begin(), in_free.end(), volume.begin() + (40ull << 20));
    std::vector<std::vector<uint8_t>> both = {in_used, in_free};
    std::sort(both.begin(), both.end());

    struct Case {
        const char *what;
        bool bitmap_tail_unreadable;
        std::vector<std::vector<uint8_t>> expected;
        // The volume is mounted from its backup boot sector by the wrapper.
        bool first_boot_sector_zeroed = false;
    };
    const std::vector<Case> cases = {
        {"readable bitmap: free space only", false, {in_free}},
        {"bitmap unreadable past its first 512 bytes: whole partition", true, both},
        {"first boot sector zeroed: free space only", false, {in_free}, true},
    };
    for (const Case &c : cases) {
        // Each case works on its own copy, so wiping the boot sector does not carry over.
        std::vector<uint8_t> bytes = volume;
        if (c.first_boot_sector_zeroed)
            std::fill(bytes.begin(), bytes.begin() + 512, 0);
        disk_record *record = rvtest::make_fake_disk(bytes);
        // Turns the bitmap's first cluster into a sector number and adds 1: its first 512 bytes
        // read, the next 512 do not.
        if (c.bitmap_tail_unreadable)
            rvtest::fake_of(record)->bad_sectors.insert(static_cast<uint64_t>(bitmap_lcn) * cluster / 512 + 1);
        RVDisk disk(record);
        part_record *part = new_part_record(&part_table_none);
        part->part_offset = 0;
        part->part_size = volume.size();
        part->upart_type = UP_NTFS;
        // Declared outside the inner scope, so it outlives the partition that is mounted with it.
        ntfs_device_data device_data;
        {
            RVNTFSPartition partition(part, &disk);
            // Only this case is mounted through the wrapper before the scan.
            if (c.first_boot_sector_zeroed) {
                ASSERT_TRUE(ntfstest::mount_with_wrapper(partition, device_data, true)) << c.what;
            }
            RVDirTreeList results;
            ScanDeepRecovery(results, partition, &disk, false);
            // An exact match of lists: in the free-space cases the picture over the MFT records
            // would be one too many.
            EXPECT_TRUE(carved_jpegs(results) == c.expected) << c.what;
        }
        // Freed after the inner scope has ended the partition that reads through it.
        disk_record_free(record);
    }
}

// A bad sector in front of a picture, inside the same large read, must not
// cost the picture: the cache retries sector by sector and keeps what lies
// behind the bad sector.
TEST(DeepRecovery, BadSectorInFrontOfAPictureCostsOnlyItsOwnBytes)
{
    REQUIRE_TOOLS("cjpeg");
    rvtest::TempDir dir;
    const std::vector<uint8_t> jpeg = drivertest::make_jpeg(dir.path(), 200, 150, 71);
    ASSERT_FALSE(jpeg.empty());
    std::vector<uint8_t> bytes = rvtest::pattern_bytes(4 << 20, 72);
    // 64 KiB is sector 128, well behind the bad sector 8, which covers bytes 4096 to 4607.
    const uint64_t at = 64 * 1024;
    std::copy(jpeg.begin(), jpeg.end(), bytes.begin() + at);
    disk_record *record = new_disk_cache(rvtest::make_fake_disk(bytes), DISK_MODE_READ_AHEAD_32K);
    // The bad sector is set on the disk below the cache, so the cache itself meets the error and
    // has to work around it.
    rvtest::fake_of(static_cast<disk_cache *>(record->backend_data)->inner)->bad_sectors.insert(8);
    {
        RVDisk disk(record);
        RVPartition whole;
        RVDirTreeList results;
        ScanDeepRecovery(results, whole, &disk, true);
        EXPECT_TRUE(carved_jpegs(results) == std::vector<std::vector<uint8_t>>{jpeg});
    }
    // The disk object is gone by now; the record is freed last.
    disk_record_free(record);
}

// A deleted noise picture laid around a live file on a FAT volume: its first
// piece fills the hole a deleted filler left, its rest follows the live
// file. Carved from the whole disk, its data runs from the first piece into
// the live file and breaks off at the first byte a JPEG cannot hold: the
// file is its start, marked so, and its copy is told incomplete. Carved from
// the free space of the volume, the two pieces meet and the picture ends at
// its EOI marker: whole, with no mark.
TEST(DeepRecovery, FragmentedJpegBrokenOffBeforeItsEndIsToldIncomplete)
{
    REQUIRE_TOOLS("convert", "mkfs.vfat", "mcopy", "mdel", "mshowfat");
    rvtest::TempDir dir;
    const std::string image = dir.file("fat.img");
    // FAT16 has no information sector with a next-free hint, so unlike on FAT32 none has to be
    // reset before the hole is filled.
    ASSERT_EQ(0, rvtest::run("truncate -s 8M '" + image + "' && mkfs.vfat -F 16 -s 1 '" + image + "' >/dev/null"));
    ASSERT_EQ(0, rvtest::run("convert -seed 3 -size 180x180 xc: +noise Random '" + dir.file("n.jpg") + "'"));
    const std::vector<uint8_t> picture = rvtest::read_file(dir.file("n.jpg"));
    // 37 clusters of 512 bytes, 18944 in all: the size of the filler and thus of the hole. The
    // picture must be longer, or it would fit in one piece.
    const uint64_t piece = 37 * 512;
    ASSERT_GT(picture.size(), piece);
    rvtest::write_file(dir.file("fill.bin"), rvtest::pattern_bytes(piece, 1));
    rvtest::write_file(dir.file("live.bin"), rvtest::pattern_bytes(30000, 2));
    const std::string on = " -i '" + image + "' ";
    // The order makes the layout: filler, live file behind it, filler deleted, then the picture,
    // which fills the hole and goes on behind the live file.
    ASSERT_EQ(0, rvtest::run("mcopy" + on + "'" + dir.file("fill.bin") + "' ::/FILL.BIN && mcopy" + on + "'" +
                             dir.file("live.bin") + "' ::/LIVE.BIN && mdel" + on + "::/FILL.BIN && mcopy" + on + "'" +
                             dir.file("n.jpg") + "' ::/N.JPG"));
    // Clusters count from 2, so the 37 of the first piece are 2 to 38. The second "<" asks for at
    // least one more run.
    ASSERT_EQ(0, rvtest::run("mshowfat" + on + "::/N.JPG | grep -q '<2-38> <'")) << "the picture is not in two pieces";
    ASSERT_EQ(0, rvtest::run("mdel" + on + "::/N.JPG"));

    struct Case {
        const char *what;
        bool wholeDisk;
        int32_t corrupted;
    };
    const Case cases[] = {
        {"whole disk: broken off in the live file", true, RV_DAMAGE_END_MISSING},
        {"free space: the pieces meet, up to EOI", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        boost::shared_ptr<RVDisk> disk = drivertest::open_disk(image);
        ASSERT_TRUE(disk);
        boost::shared_ptr<RVPartition> partition = only_partition(disk);
        ASSERT_TRUE(partition);
        RVPartition none;
        RVDirTreeList results;
        // The two modes differ in both arguments: an empty partition with the whole disk, or the
        // volume itself.
        ScanDeepRecovery(results, c.wholeDisk ? none : *partition, disk.get(), c.wholeDisk);
        const std::map<std::string, RVFileDescriptor *> jpegs = files_in(result_root(results), "jpg");
        ASSERT_EQ(1u, jpegs.size());
        RVFileDescriptor &carved = *jpegs.begin()->second;
        const std::vector<uint8_t> bytes = contents(carved);
        EXPECT_EQ(c.corrupted, carved.Corrupted);
        if (c.corrupted != 0) {
            // Longer than the first piece, as the data runs on into the live file, yet shorter
            // than the picture. The bytes of the first piece alone are sure to be the picture's
            // own.
            ASSERT_GT(bytes.size(), piece);
            EXPECT_LT(bytes.size(), picture.size());
            EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + static_cast<long>(piece), bytes.begin()));
        } else {
            EXPECT_TRUE(bytes == picture);
        }

        rvtest::TempDir target;
        results.front()->SetAllSelected(true);
        // This form of the copy counts whole and incomplete files apart and lists a reason for
        // each problem.
        RVCopyCounts counts;
        CopyTreesTo(results, target.path(), counts);
        EXPECT_EQ(c.corrupted != 0 ? 0u : 1u, counts.whole);
        ASSERT_EQ(c.corrupted != 0 ? 1u : 0u, counts.incomplete);
        if (c.corrupted != 0) {
            // Asserted before the entry is read; the reason must give the number of bytes that
            // were actually carved.
            ASSERT_EQ(1u, counts.problems.size());
            EXPECT_TRUE(counts.problems[0].incomplete);
            EXPECT_EQ("只恢复了" + std::to_string(bytes.size()) + "字节，数据在此中断，缺少文件的结尾",
                      counts.problems[0].reason);
        }
        // Holds in both cases: an incomplete file is still written, with exactly the bytes the
        // tree holds.
        EXPECT_TRUE(rvtest::read_file(target.path() + "/" + kTreeName + "/jpg/" + carved.Name) == bytes)
            << "what was found is kept";
    }
}
