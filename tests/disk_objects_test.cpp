#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "disklayer/disk_cache.h"
#include "disklayer/part_table_types.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVExFATPartition.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

using rvtest::TempDir;

namespace {

// Sets RV_DISKS for the scope of a test.
class ScopedDisks : public rvtest::ScopedEnv {
public:
    explicit ScopedDisks(const std::string &value) : rvtest::ScopedEnv("RV_DISKS", value.c_str()) {}
};

const uint64_t MiB = 1024 * 1024;

// An MBR image: FAT32 at 1 MiB (40 MiB), NTFS at 41 MiB (20 MiB), and an
// extended partition with two logical drives.
std::string make_mbr_image(const TempDir &dir)
{
    const std::string img = dir.file("mbr.img");
    const std::string script = dir.file("mbr.sfdisk");
    rvtest::run("truncate -s 100M '" + img + "'");
    FILE *f = fopen(script.c_str(), "w");
    fprintf(f, "label: dos\nstart=2048, size=81920, type=c\nstart=83968, size=40960, type=7\n"
               "start=124928, size=49152, type=5\n%s5 : size=16384, type=83\n"
               "%s6 : size=16384, type=83\n", img.c_str(), img.c_str());
    fclose(f);
    if (rvtest::run("sfdisk -q '" + img + "' < '" + script + "'") != 0)
        return "";
    if (rvtest::run("mkfs.vfat -F 32 -n RVFAT --offset 2048 '" + img + "' 40960") != 0)
        return "";
    const std::string ntfs = dir.file("ntfs.part");
    if (rvtest::run("truncate -s 20M '" + ntfs + "' && mkntfs -F -Q -q -L RVNTFS -p 83968 -H 255 -S 63 '" +
                    ntfs + "' && dd if='" + ntfs + "' of='" + img +
                    "' bs=512 seek=83968 conv=notrunc status=none") != 0)
        return "";
    return img;
}

std::string make_gpt_image(const TempDir &dir)
{
    const std::string img = dir.file("gpt.img");
    rvtest::run("truncate -s 40M '" + img + "'");
    if (rvtest::run("sgdisk -n 1:2048:+10M -t 1:0700 -c 1:data '" + img + "'") != 0)
        return "";
    return img;
}

TEST(RVDisk, EnumeratesImagesWithTheirPartitionObjects)
{
    for (const char *tool : {"sfdisk", "sgdisk", "mkfs.vfat", "mkntfs"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::string mbr = make_mbr_image(dir);
    const std::string gpt = make_gpt_image(dir);
    ASSERT_FALSE(mbr.empty());
    ASSERT_FALSE(gpt.empty());
    const std::string before = rvtest::sha256_of(mbr);
    ScopedDisks disks(mbr + ":" + gpt);

    std::list<boost::shared_ptr<RVDisk>> list = RVDisk::EnumerateDisks();
    ASSERT_EQ(list.size(), 2u);
    boost::shared_ptr<RVDisk> first = list.front();
    boost::shared_ptr<RVDisk> second = list.back();
    EXPECT_EQ(std::string(first->mpDiskRecord->device_name), mbr);
    EXPECT_STREQ(first->mpDiskRecord->table_type->name, "Intel");
    EXPECT_EQ(first->mpDiskRecord->display_unit, 2);
    EXPECT_STREQ(second->mpDiskRecord->table_type->name, "EFI GPT");
    EXPECT_EQ(second->mpDiskRecord->display_unit, 1);
    std::ostringstream line;
    line << first;
    EXPECT_EQ(line.str(), " 描述： 设备:" + mbr + " 大小:0.0976562GB");

    std::list<boost::shared_ptr<RVPartition>> parts = first->GetPartitions();
    std::vector<boost::shared_ptr<RVPartition>> v(parts.begin(), parts.end());
    ASSERT_GE(v.size(), 5u);
    EXPECT_TRUE(dynamic_cast<RVFATPartition *>(v[0].get()));
    EXPECT_EQ(v[0]->mpPart->part_offset, 2048 * 512u);
    EXPECT_EQ(v[0]->mpPart->part_size, 81920 * 512u);
    EXPECT_EQ(v[0]->GetFileSystemName(), "FAT32");
    EXPECT_EQ(v[0]->mpDisk, first.get());
    EXPECT_TRUE(dynamic_cast<RVNTFSPartition *>(v[1].get()));
    EXPECT_EQ(v[1]->mpPart->part_offset, 83968 * 512u);
    EXPECT_EQ(v[1]->GetFileSystemName(), "NTFS");
    EXPECT_TRUE(v[1]->IsNTFSVolume());
    // The extended record, its links and both logical drives are all there.
    int logical = 0, extended = 0;
    for (const auto &p : v) {
        logical += p->mpPart->status == PART_STATUS_LOGICAL;
        extended += p->mpPart->status == PART_STATUS_EXTENDED;
    }
    EXPECT_EQ(logical, 2);
    EXPECT_EQ(extended, 1);

    // Each call reads the table anew: records are never shared.
    std::list<boost::shared_ptr<RVPartition>> again = first->GetPartitions();
    ASSERT_EQ(again.size(), parts.size());
    EXPECT_NE(again.front()->mpPart, parts.front()->mpPart);

    std::list<boost::shared_ptr<RVPartition>> gparts = second->GetPartitions();
    ASSERT_EQ(gparts.size(), 1u);
    EXPECT_EQ(gparts.front()->mpPart->part_offset, 2048 * 512u);
    EXPECT_EQ(gparts.front()->mpPart->part_size, 10 * MiB);

    // The listed disks are read-only: a write through them is refused.
    std::vector<uint8_t> junk(512, 0x5A);
    EXPECT_EQ(first->Write(junk.data(), 0, 512), -1);
    EXPECT_EQ(first->Write(junk.data(), 4096, 100), -1);

    EXPECT_EQ(rvtest::sha256_of(mbr), before);
}

TEST(RVDisk, SearchFindsPartitionsOfAWipedTable)
{
    for (const char *tool : {"sfdisk", "mkfs.vfat", "mkntfs"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::string mbr = make_mbr_image(dir);
    ASSERT_FALSE(mbr.empty());
    ASSERT_EQ(rvtest::run("dd if=/dev/zero of='" + mbr + "' bs=512 count=1 conv=notrunc"), 0);
    ScopedDisks disks(mbr);
    std::list<boost::shared_ptr<RVDisk>> list = RVDisk::EnumerateDisks();
    ASSERT_EQ(list.size(), 1u);
    std::list<boost::shared_ptr<RVPartition>> found = list.front()->SearchPartitions();
    bool fat = false, ntfs = false;
    for (const auto &p : found) {
        if (p->mpPart->part_offset == 2048 * 512u && dynamic_cast<RVFATPartition *>(p.get()))
            fat = p->mpPart->part_size == 81920 * 512u;
        if (p->mpPart->part_offset == 83968 * 512u && dynamic_cast<RVNTFSPartition *>(p.get()))
            ntfs = p->mpPart->part_size == 40960 * 512u;
        EXPECT_EQ(p->mpDisk, list.front().get());
    }
    EXPECT_TRUE(fat);
    EXPECT_TRUE(ntfs);
}

TEST(RVDisk, DiskWithoutReadableFirstSectorIsNotListed)
{
    TempDir dir;
    rvtest::write_file(dir.file("tiny.img"), std::vector<uint8_t>(100, 1));
    rvtest::write_file(dir.file("ok.img"), std::vector<uint8_t>(4096, 0));
    ScopedDisks disks(dir.file("tiny.img") + ":" + dir.file("ok.img"));
    std::list<boost::shared_ptr<RVDisk>> list = RVDisk::EnumerateDisks();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::string(list.front()->mpDiskRecord->device_name), dir.file("ok.img"));
    // No table at all: "None", one partition over the whole disk.
    EXPECT_STREQ(list.front()->mpDiskRecord->table_type->name, "None");
}

TEST(RVDisk, ReadRefusesBadRanges)
{
    std::vector<uint8_t> bytes = rvtest::pattern_bytes(8192, 3);
    RVDisk disk(rvtest::make_fake_disk(bytes));
    std::vector<uint8_t> buf(1024);
    struct Case {
        int64_t offset;
        int size;
        int expected;
    } cases[] = {
        {8192 - 100, 100, 100}, // ends exactly at the end
        {8192 - 100, 101, 0},   // one byte more
        {-1, 10, 0},
        {INT64_MAX, 10, 0},     // wraps
        {0, -1, 0},
        {0, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(disk.Read(buf.data(), c.offset, c.size), c.expected) << c.offset << "+" << c.size;
    EXPECT_EQ(disk.Read(nullptr, 0, 10), 0);
    ASSERT_EQ(disk.Read(buf.data(), 100, 1000), 1000);
    EXPECT_EQ(0, memcmp(buf.data(), bytes.data() + 100, 1000));
    EXPECT_EQ(disk.Write(buf.data(), -5, 10), 0);
    disk_record_free(disk.mpDiskRecord);
}

TEST(RVDisk, DisplayUnit)
{
    disk_record r = {};
    r.geometry = {10, 1, 1, 512};
    EXPECT_EQ(SetDiskUnit(&r)->display_unit, 1);
    r.geometry = {10, 255, 63, 512};
    EXPECT_EQ(SetDiskUnit(&r)->display_unit, 2);
    r.table_type = &part_table_gpt;
    EXPECT_EQ(SetDiskUnit(&r)->display_unit, 1);
    EXPECT_EQ(SetDiskUnit(nullptr), nullptr);
}

part_record *record(uint32_t upart, uint32_t mbr_type, const part_table_type *type,
                    uint32_t status = PART_STATUS_PRIMARY)
{
    part_record *p = static_cast<part_record *>(calloc(1, sizeof(part_record)));
    p->upart_type = upart;
    p->mbr_type_id = mbr_type;
    p->table_type = type;
    p->status = status;
    p->part_size = 4096;
    p->part_offset = 1024;
    return p;
}

TEST(RVPartition, FileSystemTests)
{
    struct Case {
        uint32_t upart, mbr_type;
        const part_table_type *type;
        bool ntfs, fat, exfat;
        const char *name;
    } cases[] = {
        {UP_NTFS, 0, &part_table_none, true, false, false, "NTFS"},
        {UP_UNK, 0x07, &part_table_i386, true, false, false, "NTFS"},
        {UP_EXFAT, 0x07, &part_table_i386, false, false, true, "EXFAT"},
        {UP_FAT12, 0x01, &part_table_i386, false, true, false, "FAT"},
        {UP_UNK, 0x0C, &part_table_i386, false, true, false, "FAT"},
        {UP_FAT16, 0x06, &part_table_i386, false, true, false, "FAT16"},
        {UP_FAT32, 0, &part_table_gpt, false, true, false, "FAT32"},
        {UP_UNK, 0x83, &part_table_i386, false, false, false, "其他"},
    };
    for (const Case &c : cases) {
        RVPartition p(record(c.upart, c.mbr_type, c.type), nullptr);
        EXPECT_EQ(p.IsNTFS(), c.ntfs) << c.name << " " << c.upart;
        EXPECT_EQ(p.IsFAT(), c.fat) << c.name << " " << c.upart;
        EXPECT_EQ(p.IsExFAT(), c.exfat) << c.name << " " << c.upart;
        EXPECT_EQ(p.GetFileSystemName(), c.name) << c.upart;
    }
}

TEST(RVPartition, ReadStaysInsideThePartition)
{
    std::vector<uint8_t> bytes = rvtest::pattern_bytes(8192, 9);
    RVDisk disk(rvtest::make_fake_disk(bytes));
    RVPartition p(record(UP_FAT32, 0x0C, &part_table_i386), &disk);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(p.Read(4095, 1, buf.data()), 1);
    EXPECT_EQ(buf[0], bytes[1024 + 4095]);
    EXPECT_EQ(p.Read(4095, 2, buf.data()), -3);
    EXPECT_EQ(p.Read(0, 0, buf.data()), 0);
    EXPECT_EQ(p.Read(-5, 2, buf.data()), -3);
    EXPECT_EQ(p.Read(INT64_MAX, 16, buf.data()), -3);
    EXPECT_EQ(p.Read(static_cast<int64_t>(-8), 16, buf.data()), -1);
    disk_record_free(disk.mpDiskRecord);
}

TEST(RVPartition, StreamLineAndCopy)
{
    RVPartition logical(record(UP_FAT32, 0x0C, &part_table_i386, PART_STATUS_LOGICAL), nullptr);
    std::ostringstream out;
    out << logical;
    EXPECT_EQ(out.str(), " 大小: 3.8147e-06GB 类型: FAT32 状态: 其他分区 偏移: 1024");
    RVFATPartition copy(logical);
    ASSERT_NE(copy.mpPart, nullptr);
    EXPECT_NE(copy.mpPart, logical.mpPart);
    EXPECT_EQ(copy.mpPart->part_offset, 1024u);
    std::list<boost::shared_ptr<RVFileDataBlock>> blocks;
    EXPECT_EQ(copy.GetFreeSpace(blocks), -1); // boot sector not read yet
    RVPartition whole;
    EXPECT_EQ(whole.mpPart, nullptr);
    RVExFATPartition exfat(record(UP_EXFAT, 0x07, &part_table_i386), nullptr);
    EXPECT_EQ(exfat.GetClusterSize(), 4096u);
    EXPECT_EQ(exfat.GetFreeSpace(blocks), 0);
    EXPECT_TRUE(blocks.empty());
}

} // namespace
