#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanUnformat.h"
#include "tests/support/driver_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/fat_support.h"
#include "tests/support/ntfs_scan_support.h"

using namespace drivertest;

namespace {

const char FAILED_TEXT[] = "ScanDeletedFileRecord Failed!请联系软件开发者";



// Where the root directory of the FAT volume at byte offset base begins.
uint64_t root_directory_offset(const std::string &image, uint64_t base, int bits)
{
    const std::vector<uint8_t> b = fattest::read_range(image, base, 512);
    const uint64_t reserved = b[14] | b[15] << 8;
    const uint64_t fat = bits == 32 ? (b[36] | b[37] << 8 | b[38] << 16 | static_cast<uint64_t>(b[39]) << 24)
                                    : (b[22] | b[23] << 8);
    const uint64_t areas = base + (reserved + b[16] * fat) * 512;
    if (bits != 32)
        return areas;
    const uint64_t root = b[44] | b[45] << 8 | b[46] << 16 | static_cast<uint64_t>(b[47]) << 24;
    return areas + (root - 2) * 512u * b[13];
}

// Puts entry into the first free slot of the root directory's first cluster.
void add_root_entry(const std::string &image, uint64_t base, int bits, const std::vector<uint8_t> &entry)
{
    const uint64_t root = root_directory_offset(image, base, bits);
    const std::vector<uint8_t> slots = fattest::read_range(image, root, 512);
    for (size_t at = 0; at < slots.size(); at += 32)
        if (slots[at] == 0) {
            patch_file(image, root + at, entry);
            return;
        }
    ADD_FAILURE() << "root directory full";
}

uint32_t first_cluster_of(const fatimg::Image &volume, const std::string &path)
{
    const std::string out = fatimg::mtools_output(volume, "mshowfat", "'::" + path + "'");
    const size_t lt = out.find('<');
    return lt == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(out.c_str() + lt + 1, nullptr, 10));
}

// A FAT volume on an MBR disk at sector 2048 filled as users leave them: a
// live folder with a live file only, a live folder holding a deleted file, a
// deleted folder of 20 files whose directory spans two 512-byte clusters, a
// deleted file in the root, and a deleted entry whose cluster a live file
// has taken since.
struct UndeleteImage {
    bool make(int bits)
    {
        image = dir.file("disk.img");
        const uint64_t kib = bits == 32 ? 40960 : 16384;
        if (!make_mbr_disk(image, kib / 1024 + 1,
                           "start=2048, size=" + std::to_string(kib * 2) + ", type=" + (bits == 32 ? "c" : "6"))) {
            error = "sfdisk failed";
            return false;
        }
        report = rvtest::pattern_bytes(1500, 11);
        top = rvtest::pattern_bytes(777, 12);
        volume = format_fat_volume(image, bits, 2048, kib, "-s 1");
        bool ok = volume.ok && fatimg::mmd(volume, "/KEEP") == 0 &&
                  fatimg::put_file(volume, "/KEEP/LIVE.TXT", rvtest::pattern_bytes(200, 13)) == 0 &&
                  fatimg::mmd(volume, "/DOCS") == 0 &&
                  fatimg::put_file(volume, "/DOCS/STAY.TXT", rvtest::pattern_bytes(300, 14)) == 0 &&
                  fatimg::put_file(volume, "/DOCS/REPORT.TXT", report) == 0 && fatimg::mmd(volume, "/GONE") == 0;
        for (int i = 1; i <= 20 && ok; i++) {
            char name[32];
            snprintf(name, sizeof name, "/GONE/F%02d.TXT", i);
            gone.push_back(rvtest::pattern_bytes(100, 100 + static_cast<uint32_t>(i)));
            ok = fatimg::put_file(volume, name, gone.back()) == 0;
        }
        // Deleted last, so that nothing takes their clusters.
        ok = ok && fatimg::put_file(volume, "/TOP.TXT", top) == 0 && fatimg::mdel(volume, "/DOCS/REPORT.TXT") == 0 &&
             fatimg::mdeltree(volume, "/GONE") == 0 && fatimg::mdel(volume, "/TOP.TXT") == 0;
        if (!ok) {
            error = "mkfs.vfat or mtools failed";
            return false;
        }
        const uint32_t taken = first_cluster_of(volume, "/KEEP/LIVE.TXT");
        if (taken == 0)
            return false;
        add_root_entry(image, 2048 * 512, bits, deleted_entries(fatimg::short_entry("TAKEN   TXT", 0x20, taken, 150)));
        return true;
    }
    rvtest::TempDir dir;
    std::string image, error;
    fatimg::Image volume;
    std::vector<uint8_t> report, top;
    std::vector<std::vector<uint8_t>> gone;
};

bool fat_tools_missing(std::string &missing)
{
    missing = fatimg::missing_tool();
    return !missing.empty();
}

boost::shared_ptr<RVPartition> first_partition(const boost::shared_ptr<RVDisk> &disk)
{
    if (!disk)
        return boost::shared_ptr<RVPartition>();
    std::list<boost::shared_ptr<RVPartition>> parts = disk->GetPartitions();
    return parts.empty() ? boost::shared_ptr<RVPartition>() : parts.front();
}

} // namespace

// FAT16 and FAT32 give two trees, in this order: the deleted items with the
// live folders that lead to them, and the files of directory fragments.
// Live items, items whose data is overwritten and "." / ".." never appear;
// what is kept reads back byte for byte and starts unticked.
TEST(UndeleteDriver, FatVolumesGiveDeletedItemsAndFragments)
{
    std::string missing;
    if (fat_tools_missing(missing))
        GTEST_SKIP() << missing << " is not installed";
    for (int bits : {32, 16}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        UndeleteImage img;
        ASSERT_TRUE(img.make(bits)) << img.error;
        boost::shared_ptr<RVDisk> disk = open_disk(img.image);
        boost::shared_ptr<RVPartition> part = first_partition(disk);
        ASSERT_TRUE(part);
        ASSERT_TRUE(dynamic_cast<RVFATPartition *>(part.get()));

        RVDirTreeList results;
        results.push_back(NewResultTree("earlier"));
        EngineOutput output;
        ASSERT_EQ(ScanDeletedFileRecord(results, *part, disk.get()), SCAN_DONE);
        ASSERT_EQ(tree_names(results), (std::vector<std::string>{"earlier", "FAT/丢失的文件", "FAT/文件碎片"}));

        const RVDirTree &lost = **std::next(results.begin());
        std::vector<std::string> expected = {"docs", "docs/eport.txt", "one", "op.txt"};
        for (int i = 1; i <= 14; i++) {
            char name[32];
            snprintf(name, sizeof name, "one/%02d.txt", i);
            expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths_of(lost), expected);
        std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(lost);
        EXPECT_EQ(contents(*nodes["docs/eport.txt"]), img.report);
        EXPECT_EQ(contents(*nodes["op.txt"]), img.top);
        EXPECT_EQ(contents(*nodes["one/07.txt"]), img.gone[6]);
        EXPECT_FALSE(nodes["docs"]->IsDeleted);
        for (const auto &node : nodes)
            EXPECT_FALSE(node.second->Selected) << node.first;

        const RVDirTree &pieces = *results.back();
        std::vector<std::string> fragment = {"SEGDIR_0"};
        for (int i = 15; i <= 20; i++) {
            char name[32];
            snprintf(name, sizeof name, "SEGDIR_0/%02d.txt", i);
            fragment.push_back(name);
        }
        EXPECT_EQ(paths_of(pieces), fragment);
        std::map<std::string, RVFileDescriptor *> pieces_nodes = nodes_by_path(pieces);
        EXPECT_EQ(contents(*pieces_nodes["SEGDIR_0/20.txt"]), img.gone[19]);

        EXPECT_TRUE(output.printed("从目录碎片中扫描到7个删除的文件(目录)。"));
        EXPECT_TRUE(output.printed("其中删除的项一共" + std::to_string(expected.size() + 1) + "个。"));
    }
}

// A partition object made without the file-system classes is a plain
// RVPartition: it is scanned as the FAT partition its record names, never
// cast blindly. A boot sector that is refused, or a partition without a
// record, is a reported failure with nothing appended.
TEST(UndeleteDriver, PlainObjectsAndRefusedVolumes)
{
    std::string missing;
    if (fat_tools_missing(missing))
        GTEST_SKIP() << missing << " is not installed";
    UndeleteImage img;
    ASSERT_TRUE(img.make(32)) << img.error;
    boost::shared_ptr<RVDisk> disk = open_disk(img.image);
    boost::shared_ptr<RVPartition> part = first_partition(disk);
    ASSERT_TRUE(part);

    RVPartition plain(*part);
    RVDirTreeList from_plain;
    ASSERT_EQ(ScanDeletedFileRecord(from_plain, plain, disk.get()), SCAN_DONE);
    ASSERT_EQ(tree_names(from_plain), (std::vector<std::string>{"FAT/丢失的文件", "FAT/文件碎片"}));
    EXPECT_EQ(paths_of(*from_plain.front()).size(), 18u);

    // The table still names FAT32, the boot sector and its backup at sector 6
    // are gone.
    patch_file(img.image, 2048 * 512, std::vector<uint8_t>(512, 0));
    patch_file(img.image, (2048 + 6) * 512, std::vector<uint8_t>(512, 0));
    boost::shared_ptr<RVDisk> wiped_disk = open_disk(img.image);
    boost::shared_ptr<RVPartition> wiped = first_partition(wiped_disk);
    ASSERT_TRUE(wiped);
    ASSERT_TRUE(wiped->IsFAT());
    RVPartition no_record;
    struct Case {
        const char *name;
        RVPartition *partition;
    };
    const Case cases[] = {{"boot sector refused", wiped.get()}, {"no record", &no_record}};
    for (const Case &c : cases) {
        EngineOutput output;
        RVDirTreeList results;
        results.push_back(NewResultTree("earlier"));
        EXPECT_EQ(ScanDeletedFileRecord(results, *c.partition, wiped_disk.get()), SCAN_FAILED) << c.name;
        EXPECT_EQ(tree_names(results), std::vector<std::string>{"earlier"}) << c.name;
        EXPECT_TRUE(output.printed(std::string("ERROR:") + FAILED_TEXT)) << c.name;
        EXPECT_TRUE(output.logged(std::string("Report an error:ERROR:") + FAILED_TEXT)) << c.name;
    }
}

// A partition of no file system the driver knows adds nothing and is no
// failure.
TEST(UndeleteDriver, OtherFileSystemsAddNothing)
{
    if (!rvtest::have_tool("sfdisk") || !rvtest::have_tool("mkfs.exfat"))
        GTEST_SKIP() << "sfdisk or mkfs.exfat is not installed";
    rvtest::TempDir dir;
    const std::string image = dir.file("exfat.img");
    ASSERT_TRUE(make_mbr_disk(image, 20, "start=2048, type=7"));
    ASSERT_EQ(rvtest::run("truncate -s 19M '" + dir.file("v") + "' && mkfs.exfat '" + dir.file("v") + "' >/dev/null"), 0);
    ASSERT_TRUE(copy_into(dir.file("v"), image, 2048));
    boost::shared_ptr<RVDisk> disk = open_disk(image);
    boost::shared_ptr<RVPartition> part = first_partition(disk);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->IsExFAT());
    RVDirTreeList results;
    EXPECT_EQ(ScanDeletedFileRecord(results, *part, disk.get()), SCAN_DONE);
    EXPECT_TRUE(results.empty());
}

// NTFS: one tree "丢失的文件" of the records not in use, with the folders
// above them; also for a partition object made without the file-system
// classes. A volume without deleted records adds nothing, and one that
// cannot be mounted is a reported failure.
TEST(UndeleteDriver, NtfsVolumes)
{
    if (!rvtest::have_tool("mkntfs") || !rvtest::have_tool("sfdisk"))
        GTEST_SKIP() << "mkntfs or sfdisk is not installed";
    rvtest::TempDir dir;
    const std::vector<uint8_t> gone = rvtest::pattern_bytes(9000, 31), top = rvtest::pattern_bytes(300, 32);
    const std::string volume = dir.file("ntfs.img"), fresh = dir.file("fresh.img");
    ASSERT_TRUE(make_ntfs_volume(volume, 16 << 20,
                                 {{"/docs/keep.txt", rvtest::pattern_bytes(500, 33)}, {"/docs/gone.bin", gone},
                                  {"/top.txt", top}},
                                 {"/docs/gone.bin", "/top.txt"}));
    ASSERT_TRUE(make_ntfs_volume(fresh, 16 << 20, {{"/live.txt", top}}, {}));
    // The deleted volume again behind an MBR, with both boot sectors zeroed.
    const std::string broken = dir.file("broken.img");
    ASSERT_TRUE(make_mbr_disk(broken, 17, "start=2048, type=7"));
    ASSERT_TRUE(copy_into(volume, broken, 2048));
    patch_file(broken, 2048 * 512, std::vector<uint8_t>(512, 0));
    patch_file(broken, 2048 * 512 + (16 << 20) - 512, std::vector<uint8_t>(512, 0));

    const std::vector<std::string> deleted_paths = {"docs", "docs/gone.bin", "top.txt"};
    struct Case {
        const char *name;
        std::string image;
        bool plain, table;
        int result;
        std::vector<std::string> paths; // empty: no tree
    };
    const Case cases[] = {
        {"deleted files", volume, false, false, SCAN_DONE, deleted_paths},
        {"plain partition object", volume, true, false, SCAN_DONE, deleted_paths},
        {"nothing deleted", fresh, false, false, SCAN_DONE, {}},
        {"both boot sectors gone", broken, false, true, SCAN_FAILED, {}},
    };
    for (const Case &c : cases) {
        boost::shared_ptr<RVDisk> disk;
        boost::shared_ptr<RVPartition> part;
        if (c.table) {
            disk = open_disk(c.image);
            part = first_partition(disk);
        } else {
            ntfstest::OpenedVolume opened = ntfstest::open_volume(c.image);
            disk = opened.disk;
            part = opened.partition;
        }
        ASSERT_TRUE(part) << c.name;
        ASSERT_TRUE(part->IsNTFS()) << c.name;
        std::unique_ptr<RVPartition> plain(c.plain ? new RVPartition(*part) : nullptr);
        RVDirTreeList results;
        EngineOutput output;
        ASSERT_EQ(ScanDeletedFileRecord(results, plain ? *plain : *part, disk.get()), c.result) << c.name;
        EXPECT_EQ(output.printed(std::string("ERROR:") + FAILED_TEXT), c.result == SCAN_FAILED) << c.name;
        if (c.paths.empty()) {
            EXPECT_TRUE(results.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(tree_names(results), std::vector<std::string>{"丢失的文件"}) << c.name;
        EXPECT_EQ(paths_of(*results.front()), c.paths) << c.name;
        std::map<std::string, RVFileDescriptor *> nodes = nodes_by_path(*results.front());
        EXPECT_EQ(contents(*nodes["docs/gone.bin"]), gone) << c.name;
        EXPECT_EQ(contents(*nodes["top.txt"]), top) << c.name;
        EXPECT_TRUE(nodes["top.txt"]->IsDeleted) << c.name;
        EXPECT_FALSE(nodes["docs"]->IsDeleted) << c.name;
    }
}

namespace {

// Sets bits in the file attribute flags of $STANDARD_INFORMATION in the MFT
// record of the NTFS volume (1024-byte records, from byte 0) that is named
// name (ASCII). False when none of the first 256 records is.
bool set_standard_flags(const std::string &image, const std::string &name, uint32_t bits)
{
    const std::vector<uint8_t> boot = fattest::read_range(image, 0, 512);
    const uint64_t cluster = le16(&boot[11]) * boot[13];
    const uint64_t mft = le64(&boot[48]) * cluster;
    for (uint64_t n = 0; n < 256; n++) {
        const std::vector<uint8_t> r = fattest::read_range(image, mft + n * 1024, 1024);
        if (r.size() != 1024 || r[0] != 'F')
            continue;
        uint64_t flagsAt = 0;
        bool named = false;
        for (uint64_t a = le16(&r[20]); a + 24 <= r.size();) {
            const uint64_t type = le32(&r[a]), length = le32(&r[a + 4]);
            if (type == 0xFFFFFFFF || length < 24 || a + length > r.size())
                break;
            const uint64_t value = a + le16(&r[a + 20]);
            if (type == 0x10 && value + 36 <= r.size())
                flagsAt = value + 32;
            if (type == 0x30 && value + 66 + 2 * name.size() <= r.size() && r[value + 64] == name.size()) {
                bool same = true;
                for (size_t i = 0; i < name.size(); i++)
                    same = same && r[value + 66 + 2 * i] == static_cast<uint8_t>(name[i]) && r[value + 67 + 2 * i] == 0;
                named = named || same;
            }
            a += length;
        }
        if (named && flagsAt != 0) {
            const uint32_t flags = le32(&r[flagsAt]) | bits;
            patch_file(image, mft + n * 1024 + flagsAt,
                       {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                        static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 24)});
            return true;
        }
    }
    return false;
}

} // namespace

// File attribute flags are a 32-bit value: those with bit 30 or 31 set (no
// Windows flag, but what a damaged record holds) in the records of $MFT,
// $AttrDef (read at mount) and a deleted file are taken as they stand.
// Undelete gives the deleted file whole; format recovery of the volume
// quick-formatted again the old one.
TEST(UndeleteDriver, NtfsFileAttributesUseAll32Bits)
{
    if (!rvtest::have_tool("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    rvtest::TempDir dir;
    const std::vector<uint8_t> gone = rvtest::pattern_bytes(9000, 41);
    const std::string volume = dir.file("ntfs.img"), formatted = dir.file("formatted.img");
    ASSERT_TRUE(make_ntfs_volume(volume, 16 << 20, {{"/keep.bin", rvtest::pattern_bytes(500, 42)}, {"/gone.bin", gone}},
                                 {"/gone.bin"}));
    ASSERT_TRUE(set_standard_flags(volume, "gone.bin", 0xC0000000u));
    ASSERT_EQ(0, std::system(("cp " + volume + " " + formatted + " && mkntfs -Q -F -c 4096 " + formatted +
                              " >/dev/null 2>&1").c_str()));
    for (const std::string &image : {volume, formatted})
        for (const char *name : {"$MFT", "$AttrDef"})
            ASSERT_TRUE(set_standard_flags(image, name, 0x80000000u)) << name;
    for (const bool unformat : {false, true}) {
        SCOPED_TRACE(unformat ? "format recovery" : "undelete");
        ntfstest::OpenedVolume opened = ntfstest::open_volume(unformat ? formatted : volume);
        ASSERT_TRUE(opened.partition);
        RVDirTreeList results;
        EngineOutput output;
        ASSERT_EQ(unformat ? ScanUnformat(results, opened.partition.get(), opened.disk.get())
                           : ScanDeletedFileRecord(results, *opened.partition, opened.disk.get()),
                  SCAN_DONE);
        RVFileDescriptor *found = nullptr;
        for (const auto &tree : results)
            for (const auto &entry : tree->mFilMap)
                if (entry.second->Name == "gone.bin")
                    found = entry.second.get();
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(gone, contents(*found));
    }
}

// Filing MFT records gives the tree that filing their descriptors one at a
// time gives, whatever the order of the record numbers: runs that rise,
// cross a digit count, fall, repeat an ID, or are refused (ID 0, no parent).
TEST(UndeleteDriver, MftRecordsFiledInAnyOrder)
{
    const uint64_t inodes[] = {16, 17, 99, 100, 101, 109, 110, 11, 1000, 64, 64, 0, 2, 5000, 300, 301, 30};
    const size_t orphan = 13;
    RVNTFSPartition ntfs(new_part_record(nullptr), nullptr);
    RVNTFSMFTRecordList records;
    RVDirTree expected;
    const int64_t synthetic = next_synthetic_id;
    for (size_t i = 0; i < sizeof inodes / sizeof inodes[0]; i++) {
        boost::shared_ptr<RVNTFSMFTRecord> record = boost::make_shared<RVNTFSMFTRecord>();
        record->inode = inodes[i];
        record->parentInode = i == orphan ? UINT64_MAX : static_cast<uint64_t>(FILE_root);
        record->isDirectory = false;
        record->name = "f" + std::to_string(i);
        record->createTime = static_cast<int32_t>(i);
        records.push_back(record);
        expected.Insert(boost::make_shared<RVFileDescriptor>(record, 0, nullptr));
    }
    next_synthetic_id = synthetic;
    RVDirTree tree;
    InsertMFTRecords(tree, records, ntfs);
    EXPECT_TRUE(records.empty());
    ASSERT_EQ(tree.mFilMap.size(), expected.mFilMap.size());
    for (auto a = tree.mFilMap.begin(), b = expected.mFilMap.begin(); a != tree.mFilMap.end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first);
        EXPECT_EQ(a->second->ID, a->first);
        EXPECT_EQ(a->second->Name, b->second->Name) << a->first;
        EXPECT_EQ(a->second->ParentID, b->second->ParentID) << a->first;
    }
}

// A FAT volume with nothing deleted still gives both trees, holding only
// their roots.
TEST(UndeleteDriver, FatVolumeWithNothingDeleted)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    const fatimg::Image volume = fatimg::make_image(dir.file("fat16.img"), 16, 16, "-s 1");
    ASSERT_TRUE(volume.ok);
    ASSERT_EQ(fatimg::put_file(volume, "/LIVE.TXT", rvtest::pattern_bytes(100, 1)), 0);
    boost::shared_ptr<RVDisk> disk = open_disk(volume.path);
    boost::shared_ptr<RVPartition> part = first_partition(disk);
    ASSERT_TRUE(part);
    RVDirTreeList results;
    ASSERT_EQ(ScanDeletedFileRecord(results, *part, disk.get()), SCAN_DONE);
    ASSERT_EQ(tree_names(results), (std::vector<std::string>{"FAT/丢失的文件", "FAT/文件碎片"}));
    EXPECT_TRUE(paths_of(*results.front()).empty());
    EXPECT_TRUE(paths_of(*results.back()).empty());
}

// FAT12 is not read by this mode: a FAT12 volume is told so in the words the
// device page uses for file systems the mode does not read, with nothing
// appended and no failure of the FAT reader on the console.
TEST(UndeleteDriver, Fat12VolumeIsToldUnsupported)
{
    const std::string missing = fatimg::missing_tool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    rvtest::TempDir dir;
    const fatimg::Image volume = fatimg::make_image(dir.file("fat12.img"), 4, 12);
    ASSERT_TRUE(volume.ok);
    ASSERT_EQ(fatimg::put_file(volume, "/KEEP.TXT", rvtest::pattern_bytes(700, 1)), 0);
    ASSERT_EQ(fatimg::put_file(volume, "/GONE.TXT", rvtest::pattern_bytes(900, 2)), 0);
    ASSERT_EQ(fatimg::mdel(volume, "/GONE.TXT"), 0);
    boost::shared_ptr<RVDisk> disk = open_disk(volume.path);
    boost::shared_ptr<RVPartition> part = first_partition(disk);
    ASSERT_TRUE(part);
    ASSERT_EQ(part->mpPart->upart_type, static_cast<uint32_t>(UP_FAT12));

    EngineOutput output;
    RVDirTreeList results;
    EXPECT_EQ(ScanDeletedFileRecord(results, *part, disk.get()), SCAN_FAILED);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(output.printed("ERROR:暂不支持此种分区模式，请尝试使用深度恢复！")) << output.console();
    EXPECT_FALSE(output.printed("Failed!")) << output.console();
    EXPECT_FALSE(output.printed("读取区块大小无效")) << output.console();
}
