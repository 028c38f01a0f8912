/*
 * Checks that disks and their partitions turn into the right C++ objects, from enumeration through
 * to the class chosen for each record. Two tests build real MBR and GPT images, name them in
 * RV_DISKS, and follow RVDisk::EnumerateDisks to GetPartitions or SearchPartitions. The others
 * hand made-up records straight to the partition factory or to class constructors, which needs no
 * image. The factory is one process-wide setting, so the fixture registers it before each test,
 * and the test that clears it puts it back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/core/RVPartitionFactory.h"
#include "librv_src/librv/fs/RVExFATPartition.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/RVPartitionClasses.h"
#include "tests/support/model_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/test_support.h"

using rvtest::TempDir;
using rvtest::new_part_record;

namespace {

// Each test starts with the file-system classes registered, as the program does.
class PartitionClasses : public ::testing::Test {
protected:
    // Running this before each test is harmless because registering again leaves the same factory
    // in place, as one of the tests below confirms.
    void SetUp() override { RegisterPartitionClasses(); }
};

const uint64_t MiB = 1024 * 1024;

// An MBR image: FAT32 at 1 MiB (40 MiB), NTFS at 41 MiB (20 MiB), and an
// extended partition with two logical drives.
std::string make_mbr_image(const TempDir &dir)
{
    // Returns an empty string when a tool fails, which the callers check. The table has to be
    // written first, as the file systems are then placed at the sectors it names.
    const std::string img = dir.file("mbr.img");
    const std::string script = dir.file("mbr.sfdisk");
    rvtest::run("truncate -s 100M '" + img + "'");
    FILE *f = fopen(script.c_str(), "w");
    // The numbers are sectors of 512 bytes and each entry starts where the previous one ends:
    // 2,048 + 81,920 = 83,968, and 83,968 + 40,960 = 124,928. The extended partition has 24 MiB,
    // which leaves room for two logical drives of 8 MiB and the link sectors before them.
    fprintf(f, "label: dos\nstart=2048, size=81920, type=c\nstart=83968, size=40960, type=7\n"
               "start=124928, size=49152, type=5\n%s5 : size=16384, type=83\n"
               "%s6 : size=16384, type=83\n", img.c_str(), img.c_str());
    // Closing writes out the buffered text, so it must happen before sfdisk reads the script.
    fclose(f);
    if (rvtest::run("sfdisk -q '" + img + "' < '" + script + "'") != 0)
        return "";
    // The offset is in sectors but the size is in blocks of 1 KiB: 40,960 of them are the 40 MiB
    // of the first partition.
    if (rvtest::run("mkfs.vfat -F 32 -n RVFAT --offset 2048 '" + img + "' 40960") != 0)
        return "";
    const std::string ntfs = dir.file("ntfs.part");
    // The NTFS volume is built in its own file and then copied to sector 83,968. The -p option
    // records that start sector inside the volume, and notrunc keeps the part of the image behind
    // it.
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

TEST_F(PartitionClasses, EnumeratedImagesGiveTheirPartitionObjects)
{
    for (const char *tool : {"sfdisk", "sgdisk", "mkfs.vfat", "mkntfs"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::string mbr = make_mbr_image(dir);
    const std::string gpt = make_gpt_image(dir);
    ASSERT_FALSE(mbr.empty());
    ASSERT_FALSE(gpt.empty());
    // Compared with the hash at the end, this shows that listing, reading and the refused writes
    // left the image unchanged.
    const std::string before = rvtest::sha256_of(mbr);
    // The variable holds paths separated by colons, and the disks are expected in that order: the
    // MBR image first, the GPT image last.
    rvtest::ScopedEnv disks("RV_DISKS", (mbr + ":" + gpt).c_str());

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
    // The image is 100 MiB, and 100 / 1,024 = 0.09765625. A stream prints six significant digits
    // by default, which gives 0.0976562.
    EXPECT_EQ(line.str(), " 描述： 设备:" + mbr + " 大小:0.0976562GB");

    std::list<boost::shared_ptr<RVPartition>> parts = first->GetPartitions();
    std::vector<boost::shared_ptr<RVPartition>> v(parts.begin(), parts.end());
    // Must stop the test on failure, since fixed positions are indexed below.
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
    // Both a full sector and a short write of 100 bytes must be refused, so the read-only rule
    // does not depend on alignment.
    EXPECT_EQ(first->Write(junk.data(), 0, 512), -1);
    EXPECT_EQ(first->Write(junk.data(), 4096, 100), -1);

    EXPECT_EQ(rvtest::sha256_of(mbr), before);
}

TEST_F(PartitionClasses, SearchOfAWipedTableGivesTheFileSystemClasses)
{
    for (const char *tool : {"sfdisk", "mkfs.vfat", "mkntfs"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::string mbr = make_mbr_image(dir);
    ASSERT_FALSE(mbr.empty());
    // Only sector 0 is cleared. The table is gone but both volumes are intact, so the search has
    // to find them from their own structures.
    ASSERT_EQ(rvtest::run("dd if=/dev/zero of='" + mbr + "' bs=512 count=1 conv=notrunc"), 0);
    rvtest::ScopedEnv disks("RV_DISKS", mbr.c_str());
    std::list<boost::shared_ptr<RVDisk>> list = RVDisk::EnumerateDisks();
    ASSERT_EQ(list.size(), 1u);
    std::list<boost::shared_ptr<RVPartition>> found = list.front()->SearchPartitions();
    bool fat = false, ntfs = false;
    for (const auto &p : found) {
        // A result counts only if offset, class and size all agree. Other results are tolerated,
        // since the search may report more than the two volumes asked for.
        if (p->mpPart->part_offset == 2048 * 512u && dynamic_cast<RVFATPartition *>(p.get()))
            fat = p->mpPart->part_size == 81920 * 512u;
        if (p->mpPart->part_offset == 83968 * 512u && dynamic_cast<RVNTFSPartition *>(p.get()))
            ntfs = p->mpPart->part_size == 40960 * 512u;
        EXPECT_EQ(p->mpDisk, list.front().get());
    }
    EXPECT_TRUE(fat);
    EXPECT_TRUE(ntfs);
}

// Names the class of an object for comparison. The casts also accept derived classes, while typeid
// demands exactly RVPartition, so an unexpected subclass shows up as "other" and not as "plain".
const char *kind_name(const RVPartition &p)
{
    if (dynamic_cast<const RVNTFSPartition *>(&p))
        return "NTFS";
    if (dynamic_cast<const RVFATPartition *>(&p))
        return "FAT";
    if (dynamic_cast<const RVExFATPartition *>(&p))
        return "exFAT";
    return typeid(p) == typeid(RVPartition) ? "plain" : "other";
}

// A recognised file system kind outranks the MBR type: NTFS under 0x0C stays NTFS, and exFAT under
// 0x07 becomes exFAT. The MBR type decides only when the kind is unknown and the table is Intel,
// which is why 0x07 on a GPT disk gives a plain partition.
TEST_F(PartitionClasses, FirstMatchingRuleChoosesTheClass)
{
    struct Case {
        const char *what;
        uint32_t upart, mbr_type;
        const part_table_type *type;
        const char *expected;
    } cases[] = {
        {"NTFS kind on a GPT disk", UP_NTFS, 0, &part_table_gpt, "NTFS"},
        {"MBR 0x07, kind unknown", UP_UNK, 0x07, &part_table_i386, "NTFS"},
        {"MBR 0x17, kind unknown", UP_UNK, 0x17, &part_table_i386, "NTFS"},
        {"exFAT kind under MBR 0x07", UP_EXFAT, 0x07, &part_table_i386, "exFAT"},
        {"exFAT kind on a GPT disk", UP_EXFAT, 0, &part_table_gpt, "exFAT"},
        {"MBR 0x07 outside an Intel table", UP_UNK, 0x07, &part_table_gpt, "plain"},
        {"NTFS kind under a FAT MBR type", UP_NTFS, 0x0C, &part_table_i386, "NTFS"},
        {"FAT12 kind", UP_FAT12, 0x01, &part_table_i386, "FAT"},
        {"FAT16 kind without a table", UP_FAT16, 0, &part_table_none, "FAT"},
        {"FAT32 kind on a GPT disk", UP_FAT32, 0, &part_table_gpt, "FAT"},
        {"FAT MBR type 0x0C, volume not recognised", UP_UNK, 0x0C, &part_table_i386, "FAT"},
        {"Linux MBR type", UP_UNK, 0x83, &part_table_i386, "plain"},
        {"nothing known", UP_UNK, 0, &part_table_none, "plain"},
    };
    RVDisk disk;
    for (const Case &c : cases) {
        part_record *part = new_part_record(c.upart, c.mbr_type, c.type);
        boost::shared_ptr<RVPartition> p = MakeFileSystemPartition(part, &disk);
        EXPECT_STREQ(kind_name(*p), c.expected) << c.what;
        // The object must hold the very record it was given, not a copy, and must point back to
        // the disk passed in.
        EXPECT_EQ(p->mpPart, part) << c.what;
        EXPECT_EQ(p->mpDisk, &disk) << c.what;
    }
}

TEST_F(PartitionClasses, RegistrationInstallsTheClassRulesOnce)
{
    // SetPartitionFactory returns the factory it replaces, so passing null both reads the current
    // one and clears it. The registration that follows then starts from nothing.
    const RVPartitionFactory before = SetPartitionFactory(nullptr);
    RegisterPartitionClasses();
    RegisterPartitionClasses();
    // Reading the result clears the factory again, so the saved one has to be restored afterwards.
    EXPECT_EQ(SetPartitionFactory(nullptr), MakeFileSystemPartition);
    SetPartitionFactory(before);
}

TEST_F(PartitionClasses, FatCopyAndExFATObjects)
{
    RVPartition logical(new_part_record(UP_FAT32, 0x0C, &part_table_i386, PART_STATUS_LOGICAL), nullptr);
    RVFATPartition copy(logical);
    ASSERT_NE(copy.mpPart, nullptr);
    // The copy needs a record of its own; the pointers must differ while the contents are carried
    // over.
    EXPECT_NE(copy.mpPart, logical.mpPart);
    EXPECT_EQ(copy.mpPart->part_offset, 1024u);
    std::list<boost::shared_ptr<RVFileDataBlock>> blocks;
    EXPECT_EQ(copy.GetFreeSpace(blocks), -1); // boot sector not read yet
    RVExFATPartition exfat(new_part_record(UP_EXFAT, 0x07, &part_table_i386), nullptr);
    EXPECT_EQ(exfat.GetClusterSize(), 4096u);
    // Unlike the FAT object, which reports -1 here, the exFAT object answers 0 and adds no blocks.
    // The list is shared by both calls, so the final check also shows that the failed FAT call
    // added nothing.
    EXPECT_EQ(exfat.GetFreeSpace(blocks), 0);
    EXPECT_TRUE(blocks.empty());
}

} // namespace
