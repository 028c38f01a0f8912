#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanRecbin.h"
#include "librv_src/librv/services/TaskProgress.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"
#include "tests/support/ntfs_scan_support.h"
#include "tests/support/stop_support.h"

using namespace drivertest;

namespace {

const char SID[] = "S-1-5-21-1004";

std::vector<uint8_t> v1_index(const std::string &path)
{
    std::vector<uint8_t> r(544, 0);
    r[0] = 1;
    for (size_t i = 0; i < path.size(); i++)
        r[24 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

std::vector<uint8_t> v2_index(const std::string &path)
{
    const uint32_t count = static_cast<uint32_t>(path.size() + 1);
    std::vector<uint8_t> r(28 + 2 * count, 0);
    r[0] = 2;
    r[24] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < path.size(); i++)
        r[28 + 2 * i] = static_cast<uint8_t>(path[i]);
    return r;
}

// A recycle folder as Windows leaves it: one user folder holding a recycled
// file of each index layout with its index record.
struct Bin {
    std::vector<uint8_t> report = rvtest::pattern_bytes(3000, 21);
    std::vector<uint8_t> budget = rvtest::pattern_bytes(7000, 22);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files(const std::string &folder) const
    {
        const std::string at = "/" + folder + "/" + SID + "/";
        return {{at + "$RABCDEF.docx", report},
                {at + "$IABCDEF.docx", v1_index("C:\\Users\\me\\report.docx")},
                {at + "$RGHIJKL.xlsx", budget},
                {at + "$IGHIJKL.xlsx", v2_index("D:\\work\\budget 2024.xlsx")}};
    }
    void expect_restored(const RVDirTree &tree) const
    {
        std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(tree);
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
    for (const auto &file : bin.files("RECYCLER"))
        ASSERT_EQ(fatimg::put_file(image, file.first, file.second), 0) << file.first;
    for (const auto &file : bin.files("RECYCLER"))
        ASSERT_EQ(fatimg::mdel(image, file.first), 0);
    fatimg::Volume volume = fatimg::open_volume(image);
    ASSERT_TRUE(volume.partition);
    bin.expect_restored_from(volume.partition);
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
    std::vector<fatimg::Volume> volumes;
    for (int i = 0; i < 3; i++) {
        fatimg::Image image = fatimg::make_image(dir.file("fat" + std::to_string(i) + ".img"), 40, 32, "-s 1");
        ASSERT_TRUE(image.ok);
        if (i != 1) {
            ASSERT_EQ(fatimg::mmd(image, "/RECYCLER"), 0);
            ASSERT_EQ(fatimg::mmd(image, std::string("/RECYCLER/") + SID), 0);
            for (const auto &file : bin.files("RECYCLER")) {
                ASSERT_EQ(fatimg::put_file(image, file.first, file.second), 0);
                ASSERT_EQ(fatimg::mdel(image, file.first), 0);
            }
        }
        volumes.push_back(fatimg::open_volume(image));
        ASSERT_TRUE(volumes.back().partition);
        partitions.push_back(volumes.back().partition);
    }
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
    token->Request();
    rvtest::StopAfterReads second(volumes.back().disk->mpDiskRecord, 0, nullptr);
    RVDirTreeList results;
    EngineOutput output;
    EXPECT_EQ(ScanRecbin(results, partitions), SCAN_DONE);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(second.reads(), 0u);
}

} // namespace
