/*
 * Exercises disk and partition objects over small image files in a temporary folder and over disks
 * held in memory. The enumeration tests set RV_DISKS, list the disks, then look up why the other
 * paths were left out. The read tests probe both sides of the disk's and the partition's bounds.
 * The last test swaps the installed partition factory, which outlives a single call, so it saves
 * the former one first and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/open_failures.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/core/RVPartitionFactory.h"
#include "tests/support/model_support.h"
#include "tests/support/platform_support.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

using rvtest::TempDir;

namespace {

// (A disk whose first sector fails to read is listed: metadata_faults_test.)
TEST(RVDisk, DiskShorterThanASectorIsNotListed)
{
    TempDir dir;
    rvtest::write_file(dir.file("tiny.img"), std::vector<uint8_t>(100, 1));
    rvtest::write_file(dir.file("ok.img"), std::vector<uint8_t>(4096, 0));
    // The paths are joined with a colon and the short image comes first, so a refused path must
    // not stop those after it from being listed.
    rvtest::ScopedEnv disks("RV_DISKS", (dir.file("tiny.img") + ":" + dir.file("ok.img")).c_str());
    std::list<boost::shared_ptr<RVDisk>> list = RVDisk::EnumerateDisks();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::string(list.front()->mpDiskRecord->device_name), dir.file("ok.img"));
    // No table at all: "None", one partition over the whole disk.
    EXPECT_STREQ(list.front()->mpDiskRecord->table_type->name, "None");
}

// Every path of RV_DISKS is answered at once: what is neither a file nor a
// block device is never opened (a FIFO would block the open for good), and
// each path left out is named with its reason, as an image that does not
// open is.
TEST(RVDisk, PathsThatAreNoDiskAreNamedWithTheirReason)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo"), socket_path = dir.file("sock");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A path becomes a socket file only when something binds to it, so the listener has to be up
    // before the disks are enumerated.
    rvtest::UnixSocket listener(socket_path);
    ASSERT_TRUE(listener.ok());
    // The two images lie on either side of the limit: 511 bytes is refused, 512, exactly one
    // sector, is listed.
    const std::vector<uint8_t> sector = rvtest::pattern_bytes(512, 9);
    rvtest::write_file(dir.file("511.img"), std::vector<uint8_t>(sector.begin(), sector.end() - 1));
    rvtest::write_file(dir.file("512.img"), sector);
    const char *const kNoDisk = "既不是普通文件也不是块设备";
    const char *const kTooShort = "映像不足一个扇区（512字节）";
    // The missing file is expected to carry the system's own text for ENOENT, so a change of the
    // wording in the C library does not break the test.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {fifo, kNoDisk},
        {"/dev/null", kNoDisk},
        {"/dev/zero", kNoDisk},
        {socket_path, kNoDisk},
        {dir.path(), "是文件夹，不是映像文件或块设备"},
        {dir.file("511.img"), kTooShort},
        {dir.file("missing.img"), strerror(ENOENT)},
    };
    std::string value = dir.file("512.img");
    for (const auto &r : refused)
        value += ":" + r.first;
    rvtest::ScopedEnv disks("RV_DISKS", value.c_str());

    std::list<boost::shared_ptr<RVDisk>> list = RVDisk::EnumerateDisks();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::string(list.front()->mpDiskRecord->device_name), dir.file("512.img"));
    std::ostringstream line;
    line << list.front();
    EXPECT_EQ(line.str(), " 描述： 设备:" + dir.file("512.img") + " 大小:512B");
    std::map<std::string, std::string> noted;
    char path[4096], reason[256];
    // open_failure_get returns 0 as long as there is an entry at index i, so the first other
    // result ends the loop.
    for (size_t i = 0; open_failure_get(i, path, sizeof path, reason, sizeof reason) == 0; i++)
        noted[path] = reason;
    // Comparing whole maps makes the order of the notes irrelevant, while a path too many, a path
    // too few or a wrong reason each fails.
    EXPECT_EQ(noted, (std::map<std::string, std::string>(refused.begin(), refused.end())));
}

// A read is all or nothing: from 8092, 100 bytes end at 8192 and are returned, while 101 would end
// at 8193 and give 0, not the 100 that exist. INT64_MAX plus 10 does not fit in 64 bits, so a
// bounds check that simply adds the two could be passed by a wrapped sum.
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
    // Bytes 100 to 1099 begin and end inside a sector, so this also covers a range that is not
    // aligned to 512 bytes.
    ASSERT_EQ(disk.Read(buf.data(), 100, 1000), 1000);
    EXPECT_EQ(0, memcmp(buf.data(), bytes.data() + 100, 1000));
    EXPECT_EQ(disk.Write(buf.data(), -5, 10), 0);
    // The test frees the record itself; disk is still in scope but is not used again.
    disk_record_free(disk.mpDiskRecord);
}

// One record is reused on purpose. It starts with a null table type, which SetDiskUnit has to
// accept, and the GPT step keeps the geometry that has just given 2, so the change back to 1 comes
// from the table type alone.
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

using rvtest::new_part_record;

// The detected type goes before the MBR type: 0x07 with UP_EXFAT is exFAT, and only with UP_UNK
// does 0x07 mean NTFS. The name can be coarser than the type, as UP_FAT12 gives plain "FAT" while
// UP_FAT16 gives "FAT16".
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
        // The disk is null because these answers need nothing but the record.
        RVPartition p(new_part_record(c.upart, c.mbr_type, c.type), nullptr);
        EXPECT_EQ(p.IsNTFS(), c.ntfs) << c.name << " " << c.upart;
        EXPECT_EQ(p.IsFAT(), c.fat) << c.name << " " << c.upart;
        EXPECT_EQ(p.IsExFAT(), c.exfat) << c.name << " " << c.upart;
        EXPECT_EQ(p.GetFileSystemName(), c.name) << c.upart;
    }
}

// The partition covers 4096 bytes from byte 1024 and so ends at 5120, well inside the 8192 of the
// disk. A read past its end would still succeed on the disk, so the refusal has to come from the
// partition.
TEST(RVPartition, ReadStaysInsideThePartition)
{
    std::vector<uint8_t> bytes = rvtest::pattern_bytes(8192, 9);
    RVDisk disk(rvtest::make_fake_disk(bytes));
    RVPartition p(new_part_record(UP_FAT32, 0x0C, &part_table_i386), &disk);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(p.Read(4095, 1, buf.data()), 1);
    EXPECT_EQ(buf[0], bytes[1024 + 4095]);
    EXPECT_EQ(p.Read(4095, 2, buf.data()), -3);
    EXPECT_EQ(p.Read(0, 0, buf.data()), 0);
    EXPECT_EQ(p.Read(-5, 2, buf.data()), -3);
    EXPECT_EQ(p.Read(INT64_MAX, 16, buf.data()), -3);
    // The range ends at -8 + 16 = 8, back inside the partition, and the result is -1. The range
    // from -5 ends at -3, still outside, and gives -3, so callers meet two different negative
    // results.
    EXPECT_EQ(p.Read(static_cast<int64_t>(-8), 16, buf.data()), -1);
    disk_record_free(disk.mpDiskRecord);
}

// The size is the partition's 4096 bytes divided by 2^30, hence 3.8147e-06.
TEST(RVPartition, StreamLine)
{
    RVPartition logical(new_part_record(UP_FAT32, 0x0C, &part_table_i386, PART_STATUS_LOGICAL), nullptr);
    std::ostringstream out;
    out << logical;
    EXPECT_EQ(out.str(), " 大小: 3.8147e-06GB 类型: FAT32 状态: 其他分区 偏移: 1024");
    RVPartition whole;
    EXPECT_EQ(whole.mpPart, nullptr);
}

// A disk of 64 KiB whose MBR lists a FAT32, an NTFS and an exFAT-typed entry.
std::vector<uint8_t> mbr_disk_bytes()
{
    std::vector<uint8_t> bytes(64 * 1024, 0);
    // The entries adjoin without overlapping: 8 + 32 = 40, 40 + 32 = 72, and the last ends at 104
    // of the disk's 128 sectors.
    rvtable::put_mbr_entry(bytes.data(), 0, 0, 0x0C, 8, 32);
    rvtable::put_mbr_entry(bytes.data(), 1, 0, 0x07, 40, 32);
    rvtable::put_mbr_entry(bytes.data(), 2, 0, 0x83, 72, 32);
    rvtable::put_signature(bytes.data());
    return bytes;
}

// The factory receives only a record and a disk, so the place to note its calls has to reach it
// through this pointer. Null means that nothing is noted.
std::vector<uint8_t> *factory_calls_seen = nullptr;

// Adds nothing but a type of its own, by which dynamic_cast can tell who made the object.
class MarkedPartition : public RVPartition {
public:
    MarkedPartition(part_record *part, RVDisk *disk) : RVPartition(part, disk) {}
};

boost::shared_ptr<RVPartition> marking_factory(part_record *part, RVDisk *disk)
{
    if (factory_calls_seen != nullptr)
        factory_calls_seen->push_back(static_cast<uint8_t>(part->mbr_type_id));
    return boost::shared_ptr<RVPartition>(new MarkedPartition(part, disk));
}

TEST(RVDisk, PartitionObjectsComeFromTheInstalledFactory)
{
    rvtest::MemoryDisk memory(mbr_disk_bytes());
    RVDisk *disk = memory.disk();
    disk->mpDiskRecord->table_type = &part_table_i386;
    // Starts from a known state whatever was installed before, and keeps that for the end of the
    // test.
    const RVPartitionFactory before = SetPartitionFactory(nullptr);

    // Nothing installed: plain objects, whatever the record's type.
    std::list<boost::shared_ptr<RVPartition>> plain = disk->GetPartitions();
    ASSERT_EQ(plain.size(), 3u);
    for (const auto &p : plain) {
        const RVPartition &object = *p;
        // typeid on a reference gives the object's real class, so a subclass would fail here; a
        // dynamic_cast to RVPartition would accept it.
        EXPECT_EQ(typeid(object), typeid(RVPartition)) << p->mpPart->mbr_type_id;
        EXPECT_EQ(p->mpDisk, disk);
    }

    std::vector<uint8_t> seen;
    factory_calls_seen = &seen;
    EXPECT_EQ(SetPartitionFactory(marking_factory), nullptr);
    std::list<boost::shared_ptr<RVPartition>> marked = disk->GetPartitions();
    ASSERT_EQ(marked.size(), 3u);
    for (const auto &p : marked) {
        EXPECT_NE(dynamic_cast<MarkedPartition *>(p.get()), nullptr) << p->mpPart->mbr_type_id;
        EXPECT_EQ(p->mpDisk, disk);
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x0C, 0x07, 0x83})) << "one call per record, in table order";

    // Null restores the plain objects and hands back what was installed.
    EXPECT_EQ(SetPartitionFactory(nullptr), marking_factory);
    // The list is a temporary, so the copied pointer is what keeps its first object alive after
    // this statement.
    const boost::shared_ptr<RVPartition> restored = disk->GetPartitions().front();
    const RVPartition &restoredObject = *restored;
    EXPECT_EQ(typeid(restoredObject), typeid(RVPartition));
    // Cleared before seen goes out of scope, or a later call of the factory would write to a dead
    // vector.
    factory_calls_seen = nullptr;
    SetPartitionFactory(before);
}

} // namespace
