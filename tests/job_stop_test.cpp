// A stop ends the whole job: whichever read of the scanned disk the user's
// Stop arrives in, the job of every mode ends the step under way and reads
// no more (its later loops and stages see the stop too), keeps no more than
// it would have found, and the next job starts unstopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_search.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/stop_support.h"
#include "tests/support/test_support.h"

using namespace drivertest;

namespace {

// Reads a job may begin after the read its stop arrived in: the rest of the
// one step under way (the search tests a position with two reads), nothing
// more.
const uint64_t kReadsAfterStop = 2;
// The reads of a volume's opening (the table, boot sectors, the NTFS mount's
// system records and upcase table): stops are tried in them and after them.
const uint64_t kOpeningReads = 16;

// One scan of a disk, given the disk and its first partition (null when its
// table has none), as the device page lists them before the scan.
struct Job {
    std::string name;
    std::function<int(RVDisk &, RVPartition *, RVDirTreeList &)> run;
};

struct Outcome {
    uint64_t reads = 0;
    uint64_t readsAfterStop = 0;
    bool stopped = false;
    // The stop came while the scan still showed the scan thread's opening
    // stage text, before the engine set one of its own.
    bool stoppedInFirstStage = false;
    int result = 0;
    std::vector<std::string> errors;
    RVDirTreeList results;
};

// What the scan thread shows until the engine names its own stage.
const char kFirstStage[] = "正在初始化扫描过程...";

std::string stage_text()
{
    boost::mutex::scoped_lock lock(task_progress.stage_mutex);
    return task_progress.stage_text;
}

// Runs job as the scan thread does, in a job of its own, over the disk of
// image opened afresh (no read is served by an earlier job's cache), its
// stop asked in the nth read of the disk (never when nth is 0).
Outcome run_job(const Job &job, const std::string &image, uint64_t nth)
{
    Outcome out;
    boost::shared_ptr<RVDisk> disk = open_disk(image);
    if (!disk) {
        ADD_FAILURE() << job.name << ": " << image << " does not open";
        return out;
    }
    const std::list<boost::shared_ptr<RVPartition>> parts = disk->GetPartitions();
    RVPartition *partition = parts.empty() ? nullptr : parts.front().get();
    const std::shared_ptr<RVStopToken> token = std::make_shared<RVStopToken>();
    const RVStopScope scope(token);
    task_progress.SetStageText(kFirstStage);
    rvtest::StopAfterReads counter(disk->mpDiskRecord, nth, [&token, &out] {
        out.stoppedInFirstStage = stage_text() == kFirstStage;
        token->Request();
    });
    EngineOutput quiet;
    RVError::TakeThreadErrors();
    out.result = job.run(*disk, partition, out.results);
    out.errors = RVError::TakeThreadErrors();
    out.reads = counter.reads();
    out.readsAfterStop = counter.readsAfterStop();
    out.stopped = token->asked;
    return out;
}

size_t file_count(const RVDirTreeList &results)
{
    size_t count = 0;
    for (const boost::shared_ptr<RVDirTree> &tree : results)
        for (const auto &entry : tree->mFilMap)
            if (!entry.second->IsDirectory)
                count++;
    return count;
}

// Stops job in reads spread over the whole of its unstopped run, and in its
// first and last read: each time at most kReadsAfterStop more are made and
// no more is found than unstopped.
void expect_stop_everywhere(const Job &job, const std::string &image)
{
    const Outcome whole = run_job(job, image, 0);
    ASSERT_GT(whole.reads, 3 * kOpeningReads) << job.name << ": the fixture reads too little to stop in";
    EXPECT_FALSE(whole.stopped) << job.name;
    const size_t found = file_count(whole.results);
    std::vector<uint64_t> stops = {1, kOpeningReads + 1, whole.reads};
    for (uint64_t k = 1; k < 8; k++)
        stops.push_back(whole.reads * k / 8);
    for (const uint64_t nth : stops) {
        const Outcome stopped = run_job(job, image, nth);
        EXPECT_TRUE(stopped.stopped) << job.name << ", stop in read " << nth;
        EXPECT_LE(stopped.readsAfterStop, kReadsAfterStop)
            << job.name << ", stop in read " << nth << " of " << whole.reads;
        EXPECT_LE(file_count(stopped.results), found) << job.name << ", stop in read " << nth;
    }
    // A stop of one job does not reach the next.
    const Outcome again = run_job(job, image, 0);
    EXPECT_EQ(again.reads, whole.reads) << job.name;
    EXPECT_EQ(file_count(again.results), found) << job.name;
}

// Stops job in each read of its first stage (the table, the boot sectors, the
// FAT, the NTFS mount): the job reads nothing after the read in flight, and
// gives up without telling a failure (nor any error its whole run does not
// tell).
void expect_first_stage_stopped_in_its_read(const Job &job, const std::string &image)
{
    const std::vector<std::string> wholeErrors = run_job(job, image, 0).errors;
    uint64_t firstStageReads = 0;
    for (uint64_t nth = 1;; nth++) {
        const Outcome stopped = run_job(job, image, nth);
        if (!stopped.stopped || !stopped.stoppedInFirstStage)
            break;
        firstStageReads++;
        EXPECT_EQ(stopped.readsAfterStop, 0u) << job.name << ", stop in read " << nth;
        EXPECT_FALSE(ScanFailed(stopped.result)) << job.name << ", stop in read " << nth;
        for (const std::string &error : stopped.errors)
            EXPECT_NE(std::find(wholeErrors.begin(), wholeErrors.end(), error), wholeErrors.end())
                << job.name << ", stop in read " << nth << ": " << error;
    }
    EXPECT_GT(firstStageReads, 0u) << job.name << ": no read in the first stage";
}

std::vector<uint8_t> bytes(size_t size, uint32_t seed)
{
    return rvtest::pattern_bytes(size, seed);
}

// A FAT32 volume behind an MBR: folders of files, some deleted.
std::string make_fat_disk(rvtest::TempDir &dir, bool reformat)
{
    const fatimg::Image image = fatimg::make_image(dir.file("fat.img"), 40, 32, "-s 1", true);
    if (!image.ok)
        return "";
    for (int d = 0; d < 4; d++) {
        const std::string folder = "/DIR" + std::to_string(d);
        if (fatimg::mmd(image, folder) != 0)
            return "";
        for (int f = 0; f < 6; f++) {
            const std::string file = folder + "/F" + std::to_string(f) + ".BIN";
            if (fatimg::put_file(image, file, bytes(3000 + 700 * f, 10 * d + f)) != 0)
                return "";
            if (f % 2 == 1 && fatimg::mdel(image, file) != 0)
                return "";
        }
    }
    if (reformat && !format_fat_volume(image.path, 32, 2048, 39 * 1024, "-s 1").ok)
        return "";
    return image.path;
}

// An NTFS volume filling its image: files in folders, some deleted.
std::string make_ntfs_disk(rvtest::TempDir &dir, bool reformat)
{
    const std::string path = dir.file("ntfs.img");
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::vector<std::string> deleted;
    for (int i = 0; i < 1000; i++) {
        files.push_back({"/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin", bytes(200 + i % 50, 50 + i)});
        if (i % 3 == 0)
            deleted.push_back(files.back().first);
    }
    if (!make_ntfs_volume(path, 32 << 20, files, deleted))
        return "";
    if (reformat && std::system(("mkntfs -Q -F -c 4096 " + path + " >/dev/null 2>&1").c_str()) != 0)
        return "";
    return path;
}

// A disk whose table was wiped over a FAT32 and an NTFS volume.
std::string make_wiped_disk(rvtest::TempDir &dir)
{
    const std::string image = dir.file("disk.img"), ntfs = dir.file("ntfs.img");
    if (!make_mbr_disk(image, 40, "start=2048, size=40960, type=6\\nstart=43008, size=32768, type=7"))
        return "";
    const fatimg::Image fat = format_fat_volume(image, 16, 2048, 20480, "-s 1");
    if (!fat.ok || fatimg::mmd(fat, "/DIR") != 0 || fatimg::put_file(fat, "/DIR/A.BIN", bytes(3000, 1)) != 0 ||
        fatimg::put_file(fat, "/B.BIN", bytes(5000, 2)) != 0 || fatimg::mdel(fat, "/B.BIN") != 0)
        return "";
    if (!make_ntfs_volume(ntfs, 16 << 20, {{"/n/live.txt", bytes(7000, 3)}, {"/n/del.bin", bytes(9000, 4)}},
                          {"/n/del.bin"}) ||
        !copy_into(ntfs, image, 43008))
        return "";
    patch_file(image, 446, std::vector<uint8_t>(64, 0));
    return image;
}

bool have_tools(std::string &missing)
{
    missing = fatimg::missing_tool();
    if (missing.empty() && !rvtest::have_tool("mkntfs"))
        missing = "mkntfs";
    return missing.empty();
}

int undelete(RVDisk &disk, RVPartition *part, RVDirTreeList &results)
{
    return part ? ScanDeletedFileRecord(results, *part, &disk) : -1;
}

int unformat(RVDisk &disk, RVPartition *part, RVDirTreeList &results)
{
    return part ? ScanUnformat(results, part, &disk) : -1;
}

int deep_partition(RVDisk &disk, RVPartition *part, RVDirTreeList &results)
{
    if (!part)
        return -1;
    ScanDeepRecovery(results, *part, &disk, false);
    return 0;
}

int deep_disk(RVDisk &disk, RVPartition *, RVDirTreeList &results)
{
    RVPartition none;
    ScanDeepRecovery(results, none, &disk, true);
    return 0;
}

// Runs check on each mode of one partition on a volume of each file system
// (unformat on the volume formatted again).
void for_each_partition_mode(void (*check)(const Job &, const std::string &))
{
    struct FileSystem {
        std::string name;
        std::string (*make)(rvtest::TempDir &, bool);
    };
    for (const FileSystem &fs : {FileSystem{"FAT", make_fat_disk}, FileSystem{"NTFS", make_ntfs_disk}}) {
        rvtest::TempDir dir, formatted;
        const std::string image = fs.make(dir, false), reformatted = fs.make(formatted, true);
        ASSERT_FALSE(image.empty()) << fs.name;
        ASSERT_FALSE(reformatted.empty()) << fs.name;
        check({"undelete " + fs.name, undelete}, image);
        check({"unformat " + fs.name, unformat}, reformatted);
        check({"deep recovery of a partition, " + fs.name, deep_partition}, image);
    }
}

} // namespace

// Each mode of one partition on a volume of each file system, and deep
// recovery of the whole disk.
TEST(JobStop, EveryPartitionMode)
{
    std::string missing;
    if (!have_tools(missing))
        GTEST_SKIP() << missing << " is not installed";
    for_each_partition_mode(expect_stop_everywhere);
    rvtest::TempDir dir;
    expect_stop_everywhere({"deep recovery of a whole disk", deep_disk}, make_fat_disk(dir, false));
}

// The first stage of each partition mode on a volume of each file system, and
// of the lost-partition search of a disk (deep recovery of a whole disk
// carves from its first read on).
TEST(JobStop, FirstStageAnswersAStopWithinTheReadInFlight)
{
    std::string missing;
    if (!have_tools(missing))
        GTEST_SKIP() << missing << " is not installed";
    for_each_partition_mode(expect_first_stage_stopped_in_its_read);
    rvtest::TempDir dir;
    expect_first_stage_stopped_in_its_read(
        {"lost-partition recovery of a disk with its table",
         [](RVDisk &disk, RVPartition *, RVDirTreeList &results) { return ScanPartRecovery(results, &disk); }},
        make_fat_disk(dir, false));
}

// A FAT32 volume of a million clusters: reading its FAT for the free-cluster
// map is a long loop of its own, stopped like any other, and a map cut short
// is not kept for the next job.
TEST(JobStop, UndeleteOfAVolumeWithALargeFAT)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    const fatimg::Image image = fatimg::make_image(dir.file("large.img"), 600, 32, "-s 1", true);
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(fatimg::put_file(image, "/A.BIN", bytes(5000, 1)), 0);
    ASSERT_EQ(fatimg::put_file(image, "/B.BIN", bytes(7000, 2)), 0);
    ASSERT_EQ(fatimg::mdel(image, "/B.BIN"), 0);
    expect_stop_everywhere({"undelete of a large FAT32 volume", undelete}, image.path);
}

// A disk whose table was wiped, for the lost-partition search.
class WipedDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing;
        if (!have_tools(missing))
            GTEST_SKIP() << missing << " is not installed";
        image = make_wiped_disk(dir);
        ASSERT_FALSE(image.empty());
    }
    rvtest::TempDir dir;
    std::string image;
};

// The lost-partition search and the walk of each partition it found: a stop
// in the search walks none of them.
TEST_F(WipedDisk, LostPartitions)
{
    const Job search = {"partition search", [](RVDisk &disk, RVPartition *, RVDirTreeList &) {
                            return static_cast<int>(disk.SearchPartitions().size());
                        }};
    const Job recovery = {"lost-partition recovery",
                          [](RVDisk &disk, RVPartition *, RVDirTreeList &results) { return ScanPartRecovery(results, &disk); }};
    expect_stop_everywhere(search, image);
    expect_stop_everywhere(recovery, image);
    expect_first_stage_stopped_in_its_read(recovery, image);

    const uint64_t searchReads = run_job(search, image, 0).reads;
    const Outcome whole = run_job(recovery, image, 0);
    ASSERT_EQ(tree_names(whole.results), (std::vector<std::string>{"FAT16_0.0195312GB_文件", "FAT16_0.0195312GB_碎片",
                                                                   "NTFS_0.015625GB_文件"}));
    ASSERT_GT(whole.reads, searchReads + 8) << "the walks read too little";
    const Outcome inSearch = run_job(recovery, image, searchReads / 2);
    EXPECT_TRUE(inSearch.results.empty()) << ::testing::PrintToString(tree_names(inSearch.results));
}

// The search's thorough pass, which tries the sectors before each NTFS volume
// found by its backup boot sector, does not run once its first pass was
// stopped.
TEST_F(WipedDisk, ThoroughSearchPassAfterAStoppedFirstPass)
{
    patch_file(image, 43008 * 512, std::vector<uint8_t>(512, 0));
    struct Case {
        const char *name;
        bool stop;
    };
    for (const Case c : {Case{"unstopped", false}, Case{"stopped past the NTFS volume", true}}) {
        boost::shared_ptr<RVDisk> disk = open_disk(image);
        ASSERT_TRUE(disk);
        const std::shared_ptr<RVStopToken> token = std::make_shared<RVStopToken>();
        const RVStopScope scope(token);
        // The NTFS volume's backup boot sector, in its last sector, is read by
        // the first pass near the end of its walk.
        uint64_t nth = 0;
        if (c.stop) {
            rvtest::StopAfterReads count(disk->mpDiskRecord, 0, nullptr);
            part_list_node *found = run_search_part(disk->mpDiskRecord, nullptr, 0, 0, 0, 1, 1);
            free_part_list(found);
            nth = count.reads() - 2;
        }
        rvtest::StopAfterReads counter(disk->mpDiskRecord, nth, [&token] { token->Request(); });
        part_list_node *found = run_search_part(disk->mpDiskRecord, nullptr, 0, 0, 1, 1, 1);
        bool ntfs = false;
        for (const part_list_node *n = found; n != nullptr; n = n->next)
            ntfs = ntfs || n->part->upart_type == UP_NTFS;
        free_part_list(found);
        EXPECT_TRUE(ntfs) << c.name;
        if (c.stop) {
            EXPECT_LE(counter.readsAfterStop(), kReadsAfterStop) << c.name;
        }
    }
}
