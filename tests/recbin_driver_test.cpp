/*
 * Builds NTFS and FAT images holding recycled files and their index records, scans them and checks
 * that the old names and contents come back. Bin supplies both the files that go into an image and
 * the expectations on the resulting tree, so the two cannot drift apart. An image is filled, and
 * on FAT its files deleted, before it is opened as a partition; the partition then goes to the
 * scanner, which adds trees to a result list. The later tests cover the numbering of those trees
 * and a stop requested before the scan.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/TaskProgress.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanRecbin.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/stop_support.h"

using namespace drivertest;

namespace {

const char SID[] = "S-1-5-21-1004";

// Builds the fixed-size index record: version 1 in byte 0 and the path from byte 24 as two-byte
// little-endian characters, so "C:" puts 'C' at 24 and ':' at 26. The high bytes are zero already,
// which makes this right for ASCII paths only. The 520 bytes after the header hold 260 characters;
// a shorter path is ended by the zeros that follow it.
std::vector<uint8_t> v1_index(const std::string &path)
{
    std::vector<uint8_t> r(544, 0);
    r[0] = 1;
    for (size_t i = 0; i < path.size(); i++)
        r[24 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

// Builds the variable-size record: version 2, a character count at byte 24 and the path from byte
// 28. The count includes the terminator, so the 24 characters of "D:\work\budget 2024.xlsx" give a
// count of 25 and a record of 28 + 50 = 78 bytes.
std::vector<uint8_t> v2_index(const std::string &path)
{
    const uint32_t count = static_cast<uint32_t>(path.size() + 1);
    std::vector<uint8_t> r(28 + 2 * count, 0);
    r[0] = 2;
    // Only the low byte of the count is written, which is enough for ASCII paths of up to 254
    // characters.
    r[24] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < path.size(); i++)
        r[28 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

// A recycle folder as Windows leaves it: one user folder holding a recycled
// file of each index layout with its index record.
struct Bin {
    // The two files differ in length and pattern, so contents attached to the wrong name would
    // fail the comparison.
    std::vector<uint8_t> report = rvtest::pattern_bytes(3000, 21);
    std::vector<uint8_t> budget = rvtest::pattern_bytes(7000, 22);
    // A recycled file and its index record share everything after "$R" and "$I": "$RABCDEF.docx"
    // belongs to "$IABCDEF.docx". The folder is given without slashes, and the paths start at the
    // volume's root.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files(const std::string &folder) const
    {
        const std::string at = "/" + folder + "/" + SID + "/";
        return {{at + "$RABCDEF.docx", report},
                {at + "$IABCDEF.docx", v1_index("C:\\Users\\me\\report.docx")},
                {at + "$RGHIJKL.xlsx", budget},
                {at + "$IGHIJKL.xlsx", v2_index("D:\\work\\budget 2024.xlsx")}};
    }
    // Restored files are expected directly under the bin, not in the user folder they were found
    // in.
    void expect_restored(const RVDirTree &tree) const
    {
        std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(tree);
        // The counts are asserted before the lookups below, because operator[] on a missing path
        // would insert a null pointer that is then dereferenced.
        ASSERT_EQ(nodes.count("回收站/report.docx"), 1u) << ::testing::PrintToString(paths_of(tree));
        ASSERT_EQ(nodes.count("回收站/budget 2024.xlsx"), 1u);
        EXPECT_EQ(contents(*nodes["回收站/report.docx"]), report);
        EXPECT_EQ(contents(*nodes["回收站/budget 2024.xlsx"]), budget);
        for (const auto &entry : nodes)
            EXPECT_NE(entry.second->Name.compare(0, 2, "$I"), 0) << entry.first;
    }
    // The driver over the one partition gives one bin tree, restored.
    void expect_restored_from(const boost::shared_ptr<RVPartition> &partition) const
    {
        RVDirTreeList results;
        EngineOutput output;
        const std::list<boost::shared_ptr<RVPartition>> partitions = {partition};
        EXPECT_EQ(ScanRecbin(results, partitions), SCAN_DONE);
        // The 1 is the partition's place in the list. Asserting the names first also makes sure
        // that there is a front tree to look at.
        ASSERT_EQ(tree_names(results), std::vector<std::string>{"回收站1丢失的文件"});
        expect_restored(*results.front());
    }
};

TEST(RecbinDriver, NtfsRecycleFoldersOfBothLayouts)
{
    if (std::system("command -v mkntfs >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkntfs is not installed";
    rvtest::TempDir dir;
    Bin bin;
    const std::string path = dir.file("ntfs.img");
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files = bin.files("$RECYCLE.BIN");
    // An ordinary file outside the bin whose name starts with "$I". If the scan listed it under
    // that name, the last loop of expect_restored would fail.
    files.push_back({"/docs/$Inventory.xlsx", rvtest::pattern_bytes(600, 23)});
    ASSERT_TRUE(make_ntfs_volume(path, 32ull << 20, files, {}));
    ntfstest::OpenedVolume volume = ntfstest::open_volume(path);
    ASSERT_TRUE(volume.partition);
    bin.expect_restored_from(volume.partition);
}

// FAT lists what was deleted from the recycle folder (an emptied bin).
TEST(RecbinDriver, FatRecycleFolderEmptied)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    Bin bin;
    fatimg::Image image = fatimg::make_image(dir.file("fat.img"), 40, 32, "-s 1");
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(fatimg::mmd(image, "/RECYCLER"), 0);
    ASSERT_EQ(fatimg::mmd(image, std::string("/RECYCLER/") + SID), 0);
    // All four files are written before the first is deleted. A FAT volume may give a freed
    // directory entry or cluster to the next file written, which would destroy what the scan has
    // to find.
    for (const auto &file : bin.files("RECYCLER"))
        ASSERT_EQ(fatimg::put_file(image, file.first, file.second), 0) << file.first;
    for (const auto &file : bin.files("RECYCLER"))
        ASSERT_EQ(fatimg::mdel(image, file.first), 0);
    // Opened only after the deletions, so the scan works on the final state of the image.
    fatimg::Volume volume = fatimg::open_volume(image);
    ASSERT_TRUE(volume.partition);
    bin.expect_restored_from(volume.partition);
}

// Windows keeps a recycled name that fits 8.3 (a lower-case extension is a
// case flag) in a short entry alone; emptying the bin overwrites its first
// byte, the "$". Both modes that read the bin give the old names back and
// list no index record.
TEST(RecbinDriver, FatShortEntriesOfAnEmptiedBin)
{
    REQUIRE_FAT_TOOLS();
    rvtest::TempDir dir;
    fatimg::Image image = fatimg::make_image(dir.file("fat.img"), 40, 32, "-s 1");
    ASSERT_TRUE(image.ok);
    const std::string user = std::string("/$RECYCLE.BIN/") + SID;
    const std::vector<uint8_t> photo = rvtest::pattern_bytes(5000, 31);
    const std::vector<uint8_t> notes = rvtest::pattern_bytes(2500, 32);
    ASSERT_EQ(fatimg::mmd(image, "/$RECYCLE.BIN"), 0);
    ASSERT_EQ(fatimg::mmd(image, user), 0);
    // "$RAB12CD" has exactly eight characters and the extension three, so the name fits a short
    // entry.
    ASSERT_EQ(fatimg::put_file(image, user + "/$RAB12CD.jpg", photo), 0);
    ASSERT_EQ(fatimg::put_file(image, user + "/$IAB12CD.jpg", v1_index("C:\\photos\\photo.jpg")), 0);
    // A recycled folder: no extension, so short too; the long name of the
    // file inside survives.
    ASSERT_EQ(fatimg::mmd(image, user + "/$RQW34ER"), 0);
    ASSERT_EQ(fatimg::put_file(image, user + "/$RQW34ER/beach notes.txt", notes), 0);
    ASSERT_EQ(fatimg::put_file(image, user + "/$IQW34ER", v1_index("C:\\docs\\holiday")), 0);
    // No long names: mdir would show "$RAB12CD.jpg" after the short one.
    ASSERT_EQ(fatimg::mtools_output(image, "mdir", "::" + user).find("AB12CD.jpg"), std::string::npos);
    for (const char *name : {"/$RAB12CD.jpg", "/$IAB12CD.jpg", "/$IQW34ER"})
        ASSERT_EQ(fatimg::mdel(image, user + name), 0) << name;
    // The folder still holds a file, so it is deleted as a tree; both its own entry and that of
    // the file inside become deleted ones.
    ASSERT_EQ(fatimg::mdeltree(image, user + "/$RQW34ER"), 0);
    fatimg::Volume volume = fatimg::open_volume(image);
    ASSERT_TRUE(volume.partition);

    // The two scans take different arguments. Lambdas without captures bring them to one signature
    // and convert to plain function pointers.
    struct Mode {
        const char *what;
        int (*scan)(RVDirTreeList &, const boost::shared_ptr<RVPartition> &);
    };
    const Mode modes[] = {
        {"recycle bin",
         [](RVDirTreeList &results, const boost::shared_ptr<RVPartition> &partition) {
             return ScanRecbin(results, {partition});
         }},
        {"undelete",
         [](RVDirTreeList &results, const boost::shared_ptr<RVPartition> &partition) {
             return ScanDeletedFileRecord(results, *partition, partition->mpDisk);
         }},
    };
    // Both modes read the same opened volume, each into its own empty result list.
    for (const Mode &mode : modes) {
        RVDirTreeList results;
        EngineOutput output;
        ASSERT_EQ(mode.scan(results, volume.partition), SCAN_DONE) << mode.what;
        ASSERT_FALSE(results.empty()) << mode.what;
        std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*results.front());
        const std::string all = ::testing::PrintToString(paths_of(*results.front()));
        ASSERT_EQ(nodes.count("回收站/photo.jpg"), 1u) << mode.what << " " << all;
        ASSERT_EQ(nodes.count("回收站/holiday/beach notes.txt"), 1u) << mode.what << " " << all;
        EXPECT_EQ(contents(*nodes["回收站/photo.jpg"]), photo) << mode.what;
        EXPECT_EQ(contents(*nodes["回收站/holiday/beach notes.txt"]), notes) << mode.what;
        // Only paths starting with the bin's name are compared, so entries elsewhere in the tree
        // do not matter. The map is sorted by path, which gives the list a fixed order. The user
        // folder stays although its items moved out, and no index record is left.
        std::vector<std::string> bin;
        for (const auto &entry : nodes)
            if (entry.first.compare(0, std::string("回收站").size(), "回收站") == 0)
                bin.push_back(entry.first);
        EXPECT_EQ(bin, (std::vector<std::string>{"回收站", "回收站/S-1-5-21-1004", "回收站/holiday",
                                                 "回收站/holiday/beach notes.txt", "回收站/photo.jpg"}))
            << mode.what;
    }
}

// Partitions without recycled files add no tree but keep their place in
// the numbering; other file systems add nothing; the stage text counts.
TEST(RecbinDriver, NumbersCountEveryListedPartition)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    Bin bin;
    std::list<boost::shared_ptr<RVPartition>> partitions;
    // Keeps the opened volumes until the scans are over, beside the list that is handed to the
    // scanner.
    std::vector<fatimg::Volume> volumes;
    for (int i = 0; i < 3; i++) {
        fatimg::Image image = fatimg::make_image(dir.file("fat" + std::to_string(i) + ".img"), 40, 32, "-s 1");
        ASSERT_TRUE(image.ok);
        // The middle image gets no recycle folder, so trees are expected for numbers 1 and 3 and
        // none for 2.
        if (i != 1) {
            ASSERT_EQ(fatimg::mmd(image, "/RECYCLER"), 0);
            ASSERT_EQ(fatimg::mmd(image, std::string("/RECYCLER/") + SID), 0);
            // Here each file is deleted before the next is written, so entries may be reused. That
            // does no harm, as this test looks at the names of the trees and not at their
            // contents.
            for (const auto &file : bin.files("RECYCLER")) {
                ASSERT_EQ(fatimg::put_file(image, file.first, file.second), 0);
                ASSERT_EQ(fatimg::mdel(image, file.first), 0);
            }
        }
        volumes.push_back(fatimg::open_volume(image));
        ASSERT_TRUE(volumes.back().partition);
        partitions.push_back(volumes.back().partition);
    }
    // The fourth partition is only marked as exFAT; its disk is all zeros. It must be passed over
    // without a failure message, yet it counts in the stage text, which ends at 4/4.
    std::vector<uint8_t> bytes(1 << 20, 0);
    rvtest::MemoryDisk memory(bytes);
    boost::shared_ptr<RVPartition> exfat(
        new RVPartition(rvtest::new_part_record(UP_EXFAT, 0x07, &part_table_none), memory.disk()));
    partitions.push_back(exfat);
    RVDirTreeList results;
    EngineOutput output;
    EXPECT_EQ(ScanRecbin(results, partitions), SCAN_DONE);
    EXPECT_EQ(tree_names(results), (std::vector<std::string>{"回收站1丢失的文件", "回收站3丢失的文件"}));
    EXPECT_EQ(task_progress.stage_text, "正在扫描回收站中的文件(4/4)");
    EXPECT_FALSE(output.printed("Failed"));
    // An empty list is a finished scan too, and the two trees found before stay in the results.
    EXPECT_EQ(ScanRecbin(results, {}), SCAN_DONE);
    EXPECT_EQ(results.size(), 2u);
}

// A stopped job reads no further partition's bin.
TEST(RecbinDriver, StopLeavesTheLaterPartitionsUnread)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    Bin bin;
    std::vector<fatimg::Volume> volumes;
    std::list<boost::shared_ptr<RVPartition>> partitions;
    for (int i = 0; i < 2; i++) {
        fatimg::Image image = fatimg::make_image(dir.file("fat" + std::to_string(i) + ".img"), 40, 32, "-s 1");
        ASSERT_TRUE(image.ok);
        ASSERT_EQ(fatimg::mmd(image, "/RECYCLER"), 0);
        volumes.push_back(fatimg::open_volume(image));
        ASSERT_TRUE(volumes.back().partition);
        partitions.push_back(volumes.back().partition);
    }
    const std::shared_ptr<RVStopToken> token = std::make_shared<RVStopToken>();
    const RVStopScope job(token);
    // The stop is requested before the scan begins, so it is already in force when the first
    // partition's turn comes.
    token->Request();
    // Put on the last volume's disk after that volume was opened, so the reads made by opening it
    // are not counted and the expected number is zero.
    rvtest::StopAfterReads second(volumes.back().disk->mpDiskRecord, 0, nullptr);
    RVDirTreeList results;
    EngineOutput output;
    // A stopped scan still returns SCAN_DONE; the stop shows only in the missing trees and reads.
    EXPECT_EQ(ScanRecbin(results, partitions), SCAN_DONE);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(second.reads(), 0u);
}

} // namespace
