#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/test_support.h"

using namespace drivertest;

namespace {

const char FAILED_TEXT[] = "ScanPartRecovery Failed!请联系软件开发者";



void zero_bytes(const std::string &image, uint64_t offset, size_t count)
{
    patch_file(image, offset, std::vector<uint8_t>(count, 0));
}

std::string fat_tools_missing()
{
    return fatimg::missing_tool();
}

} // namespace

TEST(SizeInGiBText, PrintsAsPercentG)
{
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {100ull << 30, "100"},
        {3ull << 29, "1.5"},
        {static_cast<uint64_t>(465.7617 * 1073741824.0), "465.762"},
        {8000000000ull, "7.45058"},
        {40ull << 20, "0.0390625"},
        {0, "0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SizeInGiBText(c.bytes), c.text) << c.bytes;
}

// A disk whose table was wiped: its FAT32, FAT16 and NTFS volumes are found
// again, in disk order. Each FAT volume gives the trees
// "<type>_<GiB>GB_文件" and "..._碎片" (fragments searched only where the tree
// gave nothing), the NTFS volume one tree "NTFS_<GiB>GB_文件"; live and
// deleted files alike read back byte for byte.
TEST(PartRecoveryDriver, WipedTableGivesBackEveryVolume)
{
    const std::string missing = fat_tools_missing();
    if (!missing.empty() || !rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << (missing.empty() ? "mkntfs" : missing) << " is not installed";
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(make_mbr_disk(image, 84,
                              "start=2048, size=81920, type=c\\nstart=86016, size=32768, type=6\\n"
                              "start=120832, size=40960, type=7"));
    const std::vector<uint8_t> a = rvtest::pattern_bytes(3000, 21), b = rvtest::pattern_bytes(900, 22),
                               c = rvtest::pattern_bytes(1200, 23), n = rvtest::pattern_bytes(7000, 24),
                               m = rvtest::pattern_bytes(20000, 25);
    const fatimg::Image v32 = format_fat_volume(image, 32, 2048, 40960, "-s 1");
    const fatimg::Image v16 = format_fat_volume(image, 16, 86016, 16384, "-s 1");
    ASSERT_TRUE(v32.ok && v16.ok);
    ASSERT_EQ(fatimg::mmd(v32, "/DIR"), 0);
    ASSERT_EQ(fatimg::put_file(v32, "/DIR/ALIVE.BIN", a), 0);
    ASSERT_EQ(fatimg::put_file(v32, "/BGONE.BIN", b), 0);
    ASSERT_EQ(fatimg::mdel(v32, "/BGONE.BIN"), 0);
    ASSERT_EQ(fatimg::put_file(v16, "/CFILE.BIN", c), 0);
    const std::string ntfs = dir.file("ntfs.img");
    ASSERT_TRUE(make_ntfs_volume(ntfs, 20 << 20, {{"/n/live.txt", n}, {"/n/del.bin", m}}, {"/n/del.bin"}));
    ASSERT_TRUE(copy_into(ntfs, image, 120832));
    zero_bytes(image, 446, 64); // the four table entries

    boost::shared_ptr<RVDisk> disk = open_disk(image);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    results.push_back(NewResultTree("earlier"));
    ASSERT_EQ(ScanPartRecovery(results, disk.get()), SCAN_DONE);
    ASSERT_EQ(tree_names(results),
              (std::vector<std::string>{"earlier", "FAT32_0.0390625GB_文件", "FAT32_0.0390625GB_碎片",
                                        "FAT16_0.015625GB_文件", "FAT16_0.015625GB_碎片", "NTFS_0.0195312GB_文件"}));
    std::vector<boost::shared_ptr<RVDirTree>> trees(results.begin(), results.end());
    EXPECT_EQ(paths_of(*trees[1]), (std::vector<std::string>{"dir", "dir/alive.bin", "gone.bin"}));
    std::map<std::string, RVFileDescriptor *> fat32 = nodes_by_path(*trees[1]);
    EXPECT_EQ(contents(*fat32["dir/alive.bin"]), a);
    EXPECT_EQ(contents(*fat32["gone.bin"]), b);
    EXPECT_TRUE(fat32["gone.bin"]->IsDeleted);
    EXPECT_FALSE(fat32["dir/alive.bin"]->IsDeleted);
    EXPECT_EQ(paths_of(*trees[3]), std::vector<std::string>{"cfile.bin"});
    EXPECT_EQ(contents(*nodes_by_path(*trees[3])["cfile.bin"]), c);
    EXPECT_TRUE(paths_of(*trees[2]).empty());
    EXPECT_TRUE(paths_of(*trees[4]).empty());
    EXPECT_EQ(paths_of(*trees[5]), (std::vector<std::string>{"n", "n/del.bin", "n/live.txt"}));
    std::map<std::string, RVFileDescriptor *> nt = nodes_by_path(*trees[5]);
    EXPECT_EQ(contents(*nt["n/live.txt"]), n);
    EXPECT_EQ(contents(*nt["n/del.bin"]), m);
    EXPECT_TRUE(nt["n/del.bin"]->IsDeleted);
    EXPECT_FALSE(nt["n/live.txt"]->IsDeleted);
}

// An NTFS volume whose table entry and boot sector are both gone is found by
// the copy at its end and read through it.
TEST(PartRecoveryDriver, WipedNtfsBootSectorWithBackup)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("sfdisk"))
        GTEST_SKIP() << "mkntfs or sfdisk is not installed";
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img"), ntfs = dir.file("ntfs.img");
    const std::vector<uint8_t> n = rvtest::pattern_bytes(5000, 26);
    ASSERT_TRUE(make_mbr_disk(image, 24, "start=2048, size=40960, type=7"));
    ASSERT_TRUE(make_ntfs_volume(ntfs, 20 << 20, {{"/kept/file.txt", n}}, {}));
    ASSERT_TRUE(copy_into(ntfs, image, 2048));
    zero_bytes(image, 446, 64);
    zero_bytes(image, 2048 * 512, 512);

    boost::shared_ptr<RVDisk> disk = open_disk(image);
    ASSERT_TRUE(disk);
    RVDirTreeList results;
    ASSERT_EQ(ScanPartRecovery(results, disk.get()), SCAN_DONE);
    ASSERT_EQ(tree_names(results), std::vector<std::string>{"NTFS_0.0195312GB_文件"});
    EXPECT_EQ(paths_of(*results.front()), (std::vector<std::string>{"kept", "kept/file.txt"}));
    std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*results.front());
    ASSERT_TRUE(nodes["kept/file.txt"]);
    EXPECT_EQ(contents(*nodes["kept/file.txt"]), n);
}

// The fragment search runs only where the directory tree gave nothing and
// the volume has at most 4,194,304 sectors.
TEST(PartRecoverFAT32, FragmentSearchOnlyOnSmallEmptyVolumes)
{
    const std::string missing = fat_tools_missing();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    struct Case {
        const char *name;
        bool live_file;
        uint32_t sectors;
        std::vector<std::string> files, fragments;
    };
    const Case cases[] = {
        {"empty root, 4,000,000 sectors", false, 4000000, {}, {"SEGDIR_0", "SEGDIR_0/ragment.bin"}},
        {"empty root, 6,000,000 sectors", false, 6000000, {}, {}},
        {"a file in the root", true, 4000000, {"live.bin"}, {}},
    };
    for (const Case &c : cases) {
        rvtest::TempDir dir;
        const std::string image = dir.file("vol.img");
        const fatimg::Image volume = fatimg::make_image(image, 40, 32, "-s 1");
        ASSERT_TRUE(volume.ok) << c.name;
        if (c.live_file) {
            ASSERT_EQ(fatimg::put_file(volume, "/LIVE.BIN", rvtest::pattern_bytes(100, 1)), 0) << c.name;
        }
        boost::shared_ptr<RVDisk> disk = open_disk(image);
        ASSERT_TRUE(disk) << c.name;
        boost::shared_ptr<RVFATPartition> part =
            boost::dynamic_pointer_cast<RVFATPartition>(disk->GetPartitions().front());
        ASSERT_TRUE(part) << c.name;
        ASSERT_EQ(part->Init(), 0) << c.name;
        // A fragment of a deleted folder far out in the free space.
        const uint32_t at = part->maxCluster - 100;
        patch_file(image, part->ClusterOffset(at), deleted_entries(fatimg::short_entry("FRAGMENTBIN", 0x20, at + 1, 300)));
        patch_file(image, part->ClusterOffset(at + 1), rvtest::pattern_bytes(300, 2));
        part->totalSectors = c.sectors; // Init has run: PartRecoverFAT32 keeps the values

        RVDirTreeList results;
        ASSERT_EQ(FATUtils::PartRecoverFAT32(*part, results), 0) << c.name;
        ASSERT_EQ(tree_names(results), (std::vector<std::string>{"FAT32_0.0390625GB_文件", "FAT32_0.0390625GB_碎片"}))
            << c.name;
        EXPECT_EQ(paths_of(*results.front()), c.files) << c.name;
        EXPECT_EQ(paths_of(*results.back()), c.fragments) << c.name;
    }
}

// A partition found but not readable is a reported failure; the partitions
// around it still give their trees.
TEST(PartRecoveryDriver, UnreadableFoundPartitionIsReported)
{
    const std::string missing = fat_tools_missing();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    // FAT32 at 2048; an extended partition at 86016, no longer in the table,
    // whose logical FAT16 at 86018 has lost its boot sector: only its EBR
    // names it.
    ASSERT_TRUE(make_mbr_disk(image, 64,
                              "start=2048, size=81920, type=c\\nstart=86016, size=34816, type=5\\n"
                              "start=86018, size=32768, type=6"));
    const fatimg::Image fat32 = format_fat_volume(image, 32, 2048, 40960, "-s 1");
    ASSERT_TRUE(fat32.ok);
    ASSERT_EQ(fatimg::put_file(fat32, "/KEPT.BIN", rvtest::pattern_bytes(600, 5)), 0);
    zero_bytes(image, 446 + 16, 16); // the extended partition's entry; the table stays an MBR

    boost::shared_ptr<RVDisk> disk = open_disk(image);
    ASSERT_TRUE(disk);
    EngineOutput output;
    RVDirTreeList results;
    EXPECT_EQ(ScanPartRecovery(results, disk.get()), SCAN_FAILED);
    EXPECT_EQ(tree_names(results), (std::vector<std::string>{"FAT32_0.0390625GB_文件", "FAT32_0.0390625GB_碎片"}));
    EXPECT_EQ(paths_of(*results.front()), std::vector<std::string>{"kept.bin"});
    EXPECT_TRUE(output.printed(std::string("ERROR:") + FAILED_TEXT));

    EngineOutput no_disk_output;
    RVDirTreeList none;
    EXPECT_EQ(ScanPartRecovery(none, nullptr), SCAN_FAILED);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(no_disk_output.printed(std::string("ERROR:") + FAILED_TEXT));
}

// A lost FAT12 volume is found but not read by this mode: it is told in the
// words the device page uses for file systems a mode does not read, not as
// a failure of the program, and the FAT16 volume beside it still gives its
// trees.
TEST(PartRecoveryDriver, LostFat12VolumeIsToldUnsupported)
{
    const std::string missing = fat_tools_missing();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(make_mbr_disk(image, 24, "start=2048, size=32768, type=6\\nstart=36864, size=8192, type=1"));
    const fatimg::Image v16 = format_fat_volume(image, 16, 2048, 16384, "-s 1");
    const fatimg::Image v12 = format_fat_volume(image, 12, 36864, 4096, "");
    ASSERT_TRUE(v16.ok && v12.ok);
    ASSERT_EQ(fatimg::put_file(v16, "/CFILE.BIN", rvtest::pattern_bytes(1200, 23)), 0);
    ASSERT_EQ(fatimg::put_file(v12, "/KEEP.TXT", rvtest::pattern_bytes(700, 1)), 0);
    ASSERT_EQ(fatimg::put_file(v12, "/GONE.TXT", rvtest::pattern_bytes(900, 2)), 0);
    ASSERT_EQ(fatimg::mdel(v12, "/GONE.TXT"), 0);
    zero_bytes(image, 446, 64);

    boost::shared_ptr<RVDisk> disk = open_disk(image);
    ASSERT_TRUE(disk);
    EngineOutput output;
    RVDirTreeList results;
    EXPECT_EQ(ScanPartRecovery(results, disk.get()), SCAN_FAILED);
    ASSERT_EQ(tree_names(results), (std::vector<std::string>{"FAT16_0.015625GB_文件", "FAT16_0.015625GB_碎片"}));
    EXPECT_EQ(paths_of(*results.front()), std::vector<std::string>{"cfile.bin"});
    EXPECT_TRUE(output.printed("ERROR:暂不支持此种分区模式，请尝试使用深度恢复！")) << output.console();
    EXPECT_FALSE(output.printed(FAILED_TEXT)) << output.console();
    EXPECT_FALSE(output.printed("读取区块大小无效")) << output.console();
}
