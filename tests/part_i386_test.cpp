/*
 * Checks the MBR reader, entry decoder, type tables, list maintenance and writers for i386
 * partition tables, against tables made by sfdisk, hand-built sectors and seeded random bytes.
 * Read tests place an MBR and its chain of EBRs on a fake disk, let test_MBR_data walk them and
 * compare the sorted part_record list, links included. Writer tests start from make_list, which
 * sorts the records; init_part_order_i386 numbers them before write_part_table_i386 runs, and the
 * disk has to be in read-write mode. FreeDisk and FreeList own disks and lists; records made
 * outside a list are freed by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/partition/part_table_types.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

using rvtable::ImageDisk;
using rvtable::LogCapture;
using rvtest::TempDir;

namespace {

using rvtable::FreeDisk;
using rvtable::FreeList;

// Keeps the list's order, so callers can compare by index. The pointers still belong to the list
// and die with it.
std::vector<part_record *> records_with_status(part_list_node *list, uint32_t status)
{
    std::vector<part_record *> out;
    for (part_record *p : rvtable::list_records(list))
        if (p->status == status)
            out.push_back(p);
    return out;
}

// ---- real tables written by sfdisk, confirmed by their file systems ----

TEST(MbrFromSfdisk, PrimaryExtendedLogicalAgreeWithSfdiskAndFileSystems)
{
    for (const char *tool : {"sfdisk", "mkfs.vfat", "mkntfs", "mkfs.exfat"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " not installed";
    TempDir dir;
    const std::string img = dir.file("mbr.img");
    ASSERT_EQ(rvtest::run("truncate -s 160M '" + img + "'"), 0);
    // The third entry has no size and takes what is left of the disk as the extended partition.
    // Each logical partition starts 2048 sectors after the previous end, or after the extended
    // start, for example 106496 + 16384 + 2048 = 124928. The gap leaves room for its EBR.
    const std::string script = "label: dos\n"
                               "start=2048, size=81920, type=c, bootable\n"
                               "start=83968, size=20480, type=e\n"
                               "start=104448, type=5\n"
                               "start=106496, size=16384, type=7\n"
                               "start=124928, size=16384, type=7\n"
                               "start=143360, size=8192, type=83\n";
    rvtest::write_file(dir.file("script"), std::vector<uint8_t>(script.begin(), script.end()));
    ASSERT_EQ(rvtest::run("sfdisk '" + img + "' < '" + dir.file("script") + "'"), 0);
    // Sizes are in KiB and offsets in sectors: 40960 KiB equals the 81920 sectors of partition 1.
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 32 -n ONE --offset 2048 '" + img + "' 40960"), 0);
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -n TWO --offset 83968 '" + img + "' 10240"), 0);
    const std::string ntfs = dir.file("ntfs.img"), exfat = dir.file("exfat.img");
    // The 8 MiB file has exactly the 16384 sectors of partition 5. The volume is built apart and
    // copied in, and conv=notrunc keeps the sectors behind the copied range.
    ASSERT_EQ(rvtest::run("truncate -s 8M '" + ntfs + "' && mkntfs -F -Q -L Three -p 106496 -H "
                          "255 -S 63 '" + ntfs + "' && dd if='" + ntfs + "' of='" + img +
                          "' bs=512 seek=106496 conv=notrunc"),
              0);
    ASSERT_EQ(rvtest::run("truncate -s 8M '" + exfat + "' && mkfs.exfat -L four '" + exfat +
                          "' && dd if='" + exfat + "' of='" + img +
                          "' bs=512 seek=124928 conv=notrunc"),
              0);
    const std::vector<rvtable::SfdiskPart> truth = rvtable::sfdisk_dump(img);
    ASSERT_EQ(truth.size(), 6u);

    ImageDisk disk(img, &part_table_i386);
    ASSERT_NE(disk.get(), nullptr);
    FreeList list{test_MBR_data(disk.get(), 0, 0)};
    ASSERT_NE(list.list, nullptr);
    ASSERT_TRUE(rvtable::list_well_formed(list.list, 100));

    // Expected probe results by sfdisk number. Number 4 is absent because three MBR slots are in
    // use and logical partitions start at 5. The exFAT volume has a label, yet volume_name is
    // expected to stay empty.
    struct Fs {
        unsigned number;
        uint32_t upart_type;
        const char *volume_name;
        const char *description;
    } fs[] = {
        {1, UP_FAT32, "ONE", "FAT32"}, {2, UP_FAT16, "TWO", "FAT16"}, {3, UP_UNK, "", ""},
        {5, UP_NTFS, "Three", "NTFS"}, {6, UP_EXFAT, "", "exFAT"},  {7, UP_UNK, "", ""},
    };
    for (const rvtable::SfdiskPart &t : truth) {
        SCOPED_TRACE("sfdisk partition " + std::to_string(t.number));
        part_record *found = nullptr;
        // A link record carries the same order as the logical partition behind it, so a search by
        // number alone could pick the link.
        for (part_record *p : rvtable::list_records(list.list))
            if (p->status != PART_STATUS_EXTENDED_LINK && p->order == t.number)
                found = p;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->part_offset, t.start * 512);
        EXPECT_EQ(found->part_size, t.size * 512);
        EXPECT_EQ(found->mbr_type_id, t.type);
        // The number is tested first: from 5 on the partition is logical, whatever its type or
        // boot flag. Among the MBR slots the extended type outranks the boot flag.
        const uint32_t status = t.number >= 5       ? PART_STATUS_LOGICAL
                                : t.type == 0x05    ? PART_STATUS_EXTENDED
                                : t.bootable        ? PART_STATUS_PRIMARY_BOOT
                                                    : PART_STATUS_PRIMARY;
        EXPECT_EQ(found->status, status);
        EXPECT_EQ(found->table_type, &part_table_i386);
        for (const Fs &f : fs)
            if (f.number == t.number) {
                EXPECT_EQ(found->upart_type, f.upart_type);
                EXPECT_STREQ(found->volume_name, f.volume_name);
                EXPECT_STREQ(found->description_text, f.description);
            }
    }
    // The chain's links stay in the list, one before every logical partition
    // but the first, carrying the order of the logical partition behind them.
    const std::vector<part_record *> links =
        records_with_status(list.list, PART_STATUS_EXTENDED_LINK);
    // Three logical partitions need two links, because the first EBR lies at the start of the
    // extended partition and is found from the MBR entry. With the six partitions that makes the
    // eight records counted below.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->order, 6u);
    EXPECT_EQ(links[1]->order, 7u);
    EXPECT_EQ(rvtable::list_records(list.list).size(), 8u);
}

// ---- byte-built MBRs ----

constexpr uint32_t kSectors = 8192; // 4 MiB fake disks

std::vector<uint8_t> blank_disk(uint32_t sectors = kSectors)
{
    return std::vector<uint8_t>(static_cast<size_t>(sectors) * 512, 0);
}

TEST(MbrRead, MbrEntryCases)
{
    struct Entry {
        uint8_t boot, type;
        uint32_t lba, count;
    };
    struct Expect {
        uint64_t offset;
        uint64_t size;
        uint32_t type;
        uint32_t status;
        uint32_t order;
    };
    // Slots count from 0 and orders from 1, and sorting leaves the order alone: slot 2 at sector
    // 100 is listed first with order 3. Of two equal entries the first is kept, with order 1. Boot
    // bytes 0x80 and 0x01 both give a bootable primary. The sectors the extended entries point at
    // hold zeros, so no chain follows from them.
    struct Case {
        const char *name;
        size_t disk_bytes;
        bool signature;
        std::vector<Entry> entries;
        // An empty table, a missing signature and a short disk are all reported alike, as a null
        // list.
        bool has_list;
        std::vector<Expect> expect;
    } cases[] = {
        {"four empty entries", kSectors * 512, true, {}, false, {}},
        {"no signature", kSectors * 512, false, {{0, 0x83, 2048, 100}}, false, {}},
        {"disk shorter than a sector", 300, true, {{0, 0x83, 2048, 100}}, false, {}},
        {"extended ids in the MBR",
         kSectors * 512,
         true,
         {{0, 0x05, 100, 10}, {0, 0x0F, 200, 10}, {0, 0x85, 300, 10}},
         true,
         {{100 * 512, 10 * 512, 0x05, PART_STATUS_EXTENDED, 1},
          {200 * 512, 10 * 512, 0x0F, PART_STATUS_EXTENDED, 2},
          {300 * 512, 10 * 512, 0x85, PART_STATUS_EXTENDED, 3}}},
        {"boot indicators 0x80 and 0x01",
         kSectors * 512,
         true,
         {{0x80, 0x83, 100, 10}, {0x01, 0x83, 200, 10}, {0x00, 0x83, 300, 10}},
         true,
         {{100 * 512, 10 * 512, 0x83, PART_STATUS_PRIMARY_BOOT, 1},
          {200 * 512, 10 * 512, 0x83, PART_STATUS_PRIMARY_BOOT, 2},
          {300 * 512, 10 * 512, 0x83, PART_STATUS_PRIMARY, 3}}},
        {"equal entries collapse",
         kSectors * 512,
         true,
         {{0, 0x83, 100, 10}, {0, 0x83, 100, 10}},
         true,
         {{100 * 512, 10 * 512, 0x83, PART_STATUS_PRIMARY, 1}}},
        {"entries listed by offset, not slot",
         kSectors * 512,
         true,
         {{0, 0, 0, 0}, {0, 0x82, 500, 20}, {0, 0x8E, 100, 20}},
         true,
         {{100 * 512, 20 * 512, 0x8E, PART_STATUS_PRIMARY, 3},
          {500 * 512, 20 * 512, 0x82, PART_STATUS_PRIMARY, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.disk_bytes, 0);
        std::vector<uint8_t> sector(512, 0);
        for (size_t i = 0; i < c.entries.size(); i++)
            if (c.entries[i].type != 0)
                rvtable::put_mbr_entry(sector.data(), static_cast<int>(i), c.entries[i].boot,
                                      c.entries[i].type, c.entries[i].lba, c.entries[i].count);
        if (c.signature)
            rvtable::put_signature(sector.data());
        // The disk of 300 bytes takes only part of the sector; copying all 512 would write past
        // the vector. The signature at byte 510 is cut off with the rest.
        memcpy(data.data(), sector.data(), std::min<size_t>(512, data.size()));
        FreeDisk disk{rvtest::make_fake_disk(data)};
        FreeList list{test_MBR_data(disk.disk, 0, 0)};
        EXPECT_EQ(list.list != nullptr, c.has_list);
        const std::vector<part_record *> recs = rvtable::list_records(list.list);
        ASSERT_EQ(recs.size(), c.expect.size());
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i]->part_offset, c.expect[i].offset) << i;
            EXPECT_EQ(recs[i]->part_size, c.expect[i].size) << i;
            EXPECT_EQ(recs[i]->mbr_type_id, c.expect[i].type) << i;
            EXPECT_EQ(recs[i]->status, c.expect[i].status) << i;
            EXPECT_EQ(recs[i]->order, c.expect[i].order) << i;
        }
    }
}

// An EBR at ext_lba + rel_lba: logical entries relative to the EBR, links
// relative to the extended partition's start.
struct EbrEntry {
    uint8_t type;
    // What rel counts from depends on the type. In an EBR at 3048 a partition with rel 63 starts
    // at 3111, while a link with rel 1000 leads to 2048 + 1000 = 3048 whichever EBR holds it.
    uint32_t rel;
    uint32_t count;
};

// Nothing checks lba against the size of data, so callers must keep the sector inside the disk and
// pass at most four entries. The table is cleared first, so slots not given read as empty.
void put_ebr(std::vector<uint8_t> &data, uint32_t lba, const std::vector<EbrEntry> &entries)
{
    uint8_t *sector = data.data() + static_cast<size_t>(lba) * 512;
    memset(sector + 446, 0, 64);
    for (size_t i = 0; i < entries.size(); i++)
        rvtable::put_mbr_entry(sector, static_cast<int>(i), 0, entries[i].type, entries[i].rel,
                              entries[i].count);
    rvtable::put_signature(sector);
}

// The extended partition covers sectors 2048 to 6143 of a disk of 8192, which leaves room behind
// it for an EBR that must not be reached.
constexpr uint32_t kExt = 2048;      // extended partition start (LBA)
constexpr uint32_t kExtSize = 4096; // its size in sectors

std::vector<uint8_t> disk_with_extended()
{
    std::vector<uint8_t> data = blank_disk();
    rvtable::put_mbr_entry(data.data(), 0, 0, 0x05, kExt, kExtSize);
    rvtable::put_signature(data.data());
    return data;
}

// Each link target leaves one link record, followed or not, so the link count tells what was seen
// and the logical partitions tell what was walked. The walk has to end on a loop, on a link that
// leaves the extended partition and on a read error, and keep what it had found by then.
TEST(MbrExtendedChain, ChainShapes)
{
    struct Logical {
        uint64_t offset_lba;
        uint32_t order;
    };
    struct Case {
        const char *name;
        // The LBA is absolute. In the case of a link outside, the link leads to 2048 + 4106 =
        // 6154, still on the disk and holding a good EBR, so the bounds of the extended partition
        // are what stops the walk.
        std::vector<std::pair<uint32_t, std::vector<EbrEntry>>> ebrs; // LBA, entries
        std::vector<Logical> logicals;
        size_t links;
    } cases[] = {
        {"two logical partitions in one EBR numbered in entry order",
         {{kExt, {{0x83, 63, 100}, {0x07, 200, 100}}}},
         {{kExt + 63, 5}, {kExt + 200, 6}},
         0},
        {"a link in an EBR becomes status 5 and is followed",
         {{kExt, {{0x83, 63, 100}, {0x05, 1000, 300}}}, {kExt + 1000, {{0x0B, 63, 200}}}},
         {{kExt + 63, 5}, {kExt + 1063, 6}},
         1},
        {"an EBR whose link points at itself",
         {{kExt, {{0x83, 63, 100}, {0x05, 0, 300}}}},
         {{kExt + 63, 5}},
         1},
        {"two EBRs linking to each other",
         {{kExt, {{0x83, 63, 100}, {0x05, 1000, 300}}},
          {kExt + 1000, {{0x83, 63, 100}, {0x0F, 0, 200}}}},
         {{kExt + 63, 5}, {kExt + 1063, 6}},
         2},
        {"EBRs holding nothing but links to each other",
         {{kExt, {{0x05, 1000, 300}}}, {kExt + 1000, {{0x05, 0, 200}}}},
         {},
         2},
        {"a link outside the extended partition is not followed",
         {{kExt, {{0x83, 63, 100}, {0x05, kExtSize + 10, 300}}},
          {kExt + kExtSize + 10, {{0x83, 63, 100}}}},
         {{kExt + 63, 5}},
         1},
        {"a link absorbed by an equal entry is still followed",
         {{kExt, {{0x83, 63, 100}, {0x05, 1000, 300}, {0x05, 1000, 300}}},
          {kExt + 1000, {{0x0C, 63, 100}}}},
         {{kExt + 63, 5}, {kExt + 1063, 6}},
         1},
        {"a chain into an unreadable sector keeps what was read",
         {{kExt, {{0x83, 63, 100}, {0x05, kExtSize - 1, 1}}}},
         {{kExt + 63, 5}},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = disk_with_extended();
        for (const auto &ebr : c.ebrs)
            if (static_cast<size_t>(ebr.first) * 512 < data.size())
                put_ebr(data, ebr.first, ebr.second);
        FreeDisk disk{rvtest::make_fake_disk(data)};
        // Sector 6143 is unreadable in every case, but only the last case has a link to it: 2048 +
        // 4095.
        rvtest::fake_of(disk.disk)->bad_sectors.insert(kExt + kExtSize - 1);
        FreeList list{test_MBR_data(disk.disk, 0, 0)};
        ASSERT_TRUE(rvtable::list_well_formed(list.list, 1000));
        const std::vector<part_record *> logical = records_with_status(list.list, 3);
        ASSERT_EQ(logical.size(), c.logicals.size());
        for (size_t i = 0; i < logical.size(); i++) {
            EXPECT_EQ(logical[i]->part_offset, c.logicals[i].offset_lba * 512) << i;
            EXPECT_EQ(logical[i]->order, c.logicals[i].order) << i;
        }
        EXPECT_EQ(records_with_status(list.list, PART_STATUS_EXTENDED_LINK).size(), c.links);
        EXPECT_EQ(records_with_status(list.list, PART_STATUS_EXTENDED).size(), 1u);
        // each EBR read once: a loop is noticed, not walked until a bound
        EXPECT_LE(rvtest::fake_of(disk.disk)->reads.size(), 30u);
    }
}

// Two separate limits end a walk. Orders run from 5 to 29, which allows 25 logical partitions, and
// the cases of 25, 26 and 27 lie around that limit. A chain of links alone never uses up an order,
// so the number of EBRs visited needs a bound too.
TEST(MbrExtendedChain, LongChainsEnd)
{
    struct Case {
        const char *name;
        unsigned ebr_count;
        bool with_logical;
        size_t logicals;
        uint32_t last_order;
    } cases[] = {
        // orders 5 to 29: the 26th and 27th logical partitions are never read
        {"27 logical partitions", 27, true, 25, 29},
        {"26 logical partitions", 26, true, 25, 29},
        {"25 logical partitions", 25, true, 25, 29},
        // links only: the order bound never triggers; the EBR bound does
        {"300 EBRs holding only links", 300, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 64 sectors hold an EBR and its partition of 32 sectors; without partitions 2 are enough
        // and keep the disk for 300 EBRs small.
        const uint32_t stride = c.with_logical ? 64 : 2;
        std::vector<uint8_t> data = blank_disk(kExt + c.ebr_count * stride + 64);
        rvtable::put_mbr_entry(data.data(), 0, 0, 0x05, kExt, c.ebr_count * stride + 32);
        rvtable::put_signature(data.data());
        for (unsigned i = 0; i < c.ebr_count; i++) {
            std::vector<EbrEntry> entries;
            if (c.with_logical)
                entries.push_back({0x83, 1, 32});
            // Links count from the start of the extended partition, so EBR i points at (i + 1) *
            // stride, while the logical entry above counts 1 from its own EBR. The last EBR has no
            // link, which ends the chain on the disk.
            if (i + 1 < c.ebr_count)
                entries.push_back({0x05, (i + 1) * stride, stride});
            put_ebr(data, kExt + i * stride, entries);
        }
        FreeDisk disk{rvtest::make_fake_disk(data)};
        FreeList list{test_MBR_data(disk.disk, 0, 0)};
        ASSERT_TRUE(rvtable::list_well_formed(list.list, 1000));
        const std::vector<part_record *> logical = records_with_status(list.list, 3);
        EXPECT_EQ(logical.size(), c.logicals);
        if (!logical.empty()) {
            EXPECT_EQ(logical.back()->order, c.last_order);
        }
        // far fewer links than EBRs on the disk: the walk stopped by itself
        EXPECT_LE(records_with_status(list.list, PART_STATUS_EXTENDED_LINK).size(), 128u);
        // Walking all 300 EBRs would take at least 300 reads, so this bound fails if the walk does
        // not stop early.
        EXPECT_LE(rvtest::fake_of(disk.disk)->reads.size(), 200u);
    }
}

// ---- entry decoding, consistency codes, geometry ----

struct RawEntry {
    // Heads and cylinders count from 0 and sectors from 1. Cylinders have 10 bits on disk, so 1023
    // is the highest that can be stored.
    uint8_t boot, start_head, start_sector;
    uint16_t start_cylinder;
    uint8_t type, end_head, end_sector;
    uint16_t end_cylinder;
    uint32_t lba, count;
};

// Cylinder bits 8 and 9 share a byte with the 6-bit sector, so they are shifted down by 2 and
// masked into its top bits. Cylinder 1023 with sector 63 gives 0xFF in both bytes; cylinder 100
// with sector 1 gives 0x01 and 0x64. Higher cylinder bits are lost: 1500 would be stored as 476.
std::vector<uint8_t> raw_entry(const RawEntry &r)
{
    std::vector<uint8_t> e(16, 0);
    e[0] = r.boot;
    e[1] = r.start_head;
    e[2] = static_cast<uint8_t>((r.start_sector & 0x3F) | ((r.start_cylinder >> 2) & 0xC0));
    e[3] = static_cast<uint8_t>(r.start_cylinder);
    e[4] = r.type;
    e[5] = r.end_head;
    e[6] = static_cast<uint8_t>((r.end_sector & 0x3F) | ((r.end_cylinder >> 2) & 0xC0));
    e[7] = static_cast<uint8_t>(r.end_cylinder);
    put_le32(&e[8], r.lba);
    put_le32(&e[12], r.count);
    return e;
}

TEST(MbrEntry, ConsistencyCodes)
{
    // 255 heads, 63 sectors; lba 63 = 0/1/1; lba 32129 = 1/254/63
    const uint32_t count = 16065 * 2 - 63;
    const uint32_t far_lba = 1500u * 16065u; // cylinder 1500
    struct Case {
        const char *name;
        uint32_t cylinders;
        RawEntry entry;
        // With 100 cylinders the valid ones are 0 to 99 and with 255 heads 0 to 254, so 100 and
        // 255 are the first values refused. In the start mismatch, head 2 sector 1 is LBA 2 * 63 =
        // 126 against the stored 63, as the log line says. End head 253 gives LBA 32066 against
        // 32129.
        uint32_t code;
        const char *log;
    } cases[] = {
        {"consistent", 100, {0, 1, 1, 0, 0x82, 254, 63, 1, 63, count}, I386_ENTRY_CONSISTENT,
         nullptr},
        {"start sector 0", 100, {0, 1, 0, 0, 0x82, 254, 63, 1, 63, count},
         I386_ENTRY_BAD_START_SECTOR, nullptr},
        {"end sector 0", 100, {0, 1, 1, 0, 0x82, 254, 0, 1, 63, count}, I386_ENTRY_BAD_END_SECTOR,
         nullptr},
        {"start head 255", 100, {0, 255, 1, 0, 0x82, 254, 63, 1, 63, count},
         I386_ENTRY_BAD_START_HEAD, nullptr},
        {"start cylinder beyond the disk", 100, {0, 1, 1, 100, 0x82, 254, 63, 1, 63, count},
         I386_ENTRY_BAD_START_CYLINDER, nullptr},
        {"end head 255", 100, {0, 1, 1, 0, 0x82, 255, 63, 1, 63, count}, I386_ENTRY_BAD_END_HEAD,
         nullptr},
        {"end cylinder beyond the disk", 100, {0, 1, 1, 0, 0x82, 254, 63, 100, 63, count},
         I386_ENTRY_BAD_END_CYLINDER, nullptr},
        {"start CHS off the LBA", 100, {0, 2, 1, 0, 0x82, 254, 63, 1, 63, count},
         I386_ENTRY_START_CHS_MISMATCH, "BAD_RS LBA=63 126\n"},
        {"end CHS off the last sector", 100, {0, 1, 1, 0, 0x82, 253, 63, 1, 63, count},
         I386_ENTRY_END_CHS_MISMATCH, nullptr},
        {"start past cylinder 1023 marked 1023", 2000,
         {0, 254, 63, 1023, 0x82, 254, 63, 1023, far_lba, 16065}, I386_ENTRY_CONSISTENT, nullptr},
        {"start past cylinder 1023 marked modulo 1024", 2000,
         {0, 254, 63, 1500 % 1024, 0x82, 254, 63, 1023, far_lba, 16065}, I386_ENTRY_CONSISTENT,
         nullptr},
        {"start past cylinder 1023 marked otherwise", 2000,
         {0, 254, 63, 5, 0x82, 254, 63, 1023, far_lba, 16065}, I386_ENTRY_START_CHS_MISMATCH,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The entry is passed in as bytes, so 64 sectors of data are enough. The cylinder count
        // and shown_size give the disk its apparent size and are derived from the same number to
        // agree.
        FreeDisk disk{rvtest::make_fake_disk(blank_disk(64))};
        disk.disk->geometry.cylinders = c.cylinders;
        disk.disk->shown_size = static_cast<uint64_t>(c.cylinders) * 16065 * 512;
        part_record *rec = new_part_record(&part_table_i386);
        const std::vector<uint8_t> e = raw_entry(c.entry);
        LogCapture log;
        // Inconsistent CHS values do not make the call fail: it returns 0, takes offset and size
        // from the LBA fields and reports the trouble in error_code.
        EXPECT_EQ(i386_entry_to_partition(disk.disk, 0, rec, e.data(), I386_KIND_MBR, 1, 0, 0), 0);
        EXPECT_EQ(rec->error_code, c.code);
        EXPECT_EQ(rec->part_offset, static_cast<uint64_t>(c.entry.lba) * 512);
        EXPECT_EQ(rec->part_size, static_cast<uint64_t>(c.entry.count) * 512);
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        free(rec);
    }
}

// Heads and cylinders become counts, so the highest end values get one added: 254/63/1023 gives
// 255 heads, 63 sectors and 1024 cylinders. Each maximum is taken separately: entries ending at
// 63/63/9 and 127/62/40 give 128 heads and 41 cylinders from the second and 63 sectors from the
// first.
TEST(MbrEntry, GeometryFromMbr)
{
    struct Case {
        const char *name;
        bool signature;
        std::vector<RawEntry> entries;
        int result;
        // All zeros means no usable geometry, as with 201 heads and 63 sectors or with 17 sectors,
        // while 7 heads with 32 sectors are taken. The result is still 0 then; the missing
        // signature is what gives 1.
        chs_geometry geometry; // cylinders, heads, sectors, bytes
        const char *log;
    } cases[] = {
        {"255 heads, 63 sectors", true, {{0, 1, 1, 0, 0x83, 254, 63, 1023, 63, 100}}, 0,
         {1024, 255, 63, 0}, "Geometry from i386 MBR: head=255 sector=63\n"},
        {"16 heads, 63 sectors", true, {{0, 1, 1, 0, 0x83, 15, 63, 99, 63, 100}}, 0,
         {100, 16, 63, 0}, nullptr},
        {"32 sectors with any head count", true, {{0, 1, 1, 0, 0x83, 6, 32, 9, 63, 100}}, 0,
         {10, 7, 32, 0}, nullptr},
        {"largest of several entries", true,
         {{0, 1, 1, 0, 0x83, 63, 63, 9, 63, 100}, {0, 1, 1, 0, 0x07, 127, 62, 40, 63, 100}}, 0,
         {41, 128, 63, 0}, nullptr},
        {"63 sectors with 201 heads", true, {{0, 1, 1, 0, 0x83, 200, 63, 9, 63, 100}}, 0,
         {0, 0, 0, 0}, "Geometry from i386 MBR: head=201 sector=63\n"},
        {"17 sectors", true, {{0, 1, 1, 0, 0x83, 3, 17, 9, 63, 100}}, 0, {0, 0, 0, 0}, nullptr},
        {"no entries", true, {}, 0, {0, 0, 0, 0}, nullptr},
        {"no signature", false, {{0, 1, 1, 0, 0x83, 254, 63, 1023, 63, 100}}, 1,
         {0, 0, 0, 0}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t sector[512] = {};
        for (size_t i = 0; i < c.entries.size(); i++) {
            const std::vector<uint8_t> e = raw_entry(c.entries[i]);
            memcpy(sector + 446 + 16 * i, e.data(), 16);
        }
        if (c.signature)
            rvtable::put_signature(sector);
        // Zeroed so that a field the function leaves alone, such as bytes_per_sector, can be told
        // from one it sets.
        chs_geometry g = {};
        LogCapture log;
        EXPECT_EQ(get_geometry_from_i386mbr(sector, 0, &g), c.result);
        EXPECT_EQ(g.cylinders, c.geometry.cylinders);
        EXPECT_EQ(g.heads_per_cylinder, c.geometry.heads_per_cylinder);
        EXPECT_EQ(g.sectors_per_head, c.geometry.sectors_per_head);
        EXPECT_EQ(g.bytes_per_sector, 0u);
        if (c.log != nullptr) {
            EXPECT_EQ(log.text(), c.log);
        }
    }
}

// The record comes in with the EBR's own offset and goes out with that of the logical partition:
// 4000 + 63 = 4063. A link entry is passed over, so the second entry is used. On refusal the
// offset and type must be as they were.
TEST(MbrEntry, EbrFoundBySearch)
{
    struct Case {
        const char *name;
        const part_table_type *type;
        uint64_t offset_lba;
        uint8_t first_type, second_type;
        int result;
        uint32_t taken_type;
        uint64_t taken_offset_lba;
    } cases[] = {
        {"logical FAT32 in entry 1", &part_table_i386, 4000, 0x0B, 0, 0, 0x0B, 4063},
        {"link first, logical NTFS in entry 2", &part_table_i386, 4000, 0x05, 0x07, 0, 0x07, 4063},
        {"Linux logical partition is not taken", &part_table_i386, 4000, 0x83, 0, 1, 0, 0},
        {"not an Intel record", &part_table_none, 4000, 0x0B, 0, 1, 0, 0},
        {"EBR at offset 0", &part_table_i386, 0, 0x0B, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreeDisk disk{rvtest::make_fake_disk(blank_disk())};
        uint8_t sector[512] = {};
        // Both entries have the same start and size, so the type alone shows which one was taken.
        rvtable::put_mbr_entry(sector, 0, 0, c.first_type, 63, 1000);
        if (c.second_type != 0)
            rvtable::put_mbr_entry(sector, 1, 0, c.second_type, 63, 1000);
        rvtable::put_signature(sector);
        part_record *rec = new_part_record(c.type);
        rec->part_offset = c.offset_lba * 512;
        EXPECT_EQ(i386_ebr_to_partition(disk.disk, sector, rec), c.result);
        if (c.result == 0) {
            EXPECT_EQ(rec->mbr_type_id, c.taken_type);
            EXPECT_EQ(rec->part_offset, c.taken_offset_lba * 512);
            EXPECT_EQ(rec->part_size, 1000u * 512);
            EXPECT_EQ(rec->status, static_cast<uint32_t>(PART_STATUS_DELETED));
            EXPECT_EQ(rec->order, 255u);
            EXPECT_EQ(rec->table_type, &part_table_i386);
        } else {
            EXPECT_EQ(rec->part_offset, c.offset_lba * 512);
            EXPECT_EQ(rec->mbr_type_id, 0u);
        }
        free(rec);
    }
}

// The CHS columns follow from 255 heads and 63 sectors. LBA 2048 is 32 * 63 + 32, so 0/32/33; the
// last sector is 2048 + 20480 - 1 = 22527, which is 16065 + 102 * 63 + 36, so 1/102/37. A type
// without a name is printed in hexadecimal as Sys=DA.
TEST(MbrEntry, LogLineOfAnEntry)
{
    struct Case {
        uint8_t type;
        const char *line;
    } cases[] = {
        {0x83, " Linux                   0  32 33    1 102 37       2048      20480\n"},
        {0x00, " No partition            0  32 33    1 102 37       2048      20480\n"},
        {0xDA, " Sys=DA                  0  32 33    1 102 37       2048      20480\n"},
    };
    for (const Case &c : cases) {
        uint8_t sector[512] = {};
        rvtable::put_mbr_entry(sector, 0, 0, c.type, 2048, 20480);
        LogCapture log;
        log_i386_entry(sector + 446);
        EXPECT_EQ(log.text(), c.line) << std::hex << unsigned(c.type);
    }
}

// Known, named and settable are separate questions. 0x0D counts as known without a name; 0xFF has
// a name, is not known and can still be set. Setting refuses 0, the three extended ids and 0x100,
// which does not fit the one-byte type field.
TEST(MbrTypes, KnownIdsSetIdAndNames)
{
    struct Case {
        unsigned id;
        int known;
        int refused; // by set_type_id
        const char *name;
    } cases[] = {
        {0x00, 0, 1, "No partition"}, {0x0D, 1, 0, nullptr},  {0xFF, 0, 0, "Xenix bad block"},
        {0x83, 1, 0, "Linux"},        {0x05, 1, 1, "extended"}, {0x0F, 1, 1, "extended LBA"},
        {0x85, 1, 1, "Linux extended"}, {0xEE, 1, 0, "EFI GPT"}, {0x07, 1, 0, "HPFS - NTFS"},
        {0x100, 1, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        part_record rec;
        reset_part_record(&rec, &part_table_i386);
        rec.mbr_type_id = c.id;
        EXPECT_EQ(part_table_i386.is_type_known(&rec), c.known);
        if (c.name == nullptr)
            EXPECT_EQ(part_table_i386.get_type_name(&rec), nullptr);
        else
            EXPECT_STREQ(part_table_i386.get_type_name(&rec), c.name);
        // 0x42 is none of the ids in the cases, so a refused call that changed the record anyway
        // would show.
        rec.mbr_type_id = 0x42;
        EXPECT_EQ(part_table_i386.set_type_id(&rec, c.id), c.refused);
        EXPECT_EQ(rec.mbr_type_id, c.refused ? 0x42u : c.id);
        EXPECT_EQ(part_table_i386.get_type_id(&rec), rec.mbr_type_id);
    }
}

TEST(MbrCheck, TestsByTypeAndTheirLogs)
{
    struct Case {
        const char *name;
        unsigned type;
        int verbose;
        int result;
        // A failed file system test gives 1 and a line even when not verbose. A type without a
        // test gives 0 and is mentioned only when verbose, and the extended and NetWare types stay
        // silent even then. An empty text means no line of check_part_i386 may appear; other
        // messages are ignored.
        const char *log;
    } cases[] = {
        {"type without a test", 0x82, 1, 0, "check_part_i386 1 type 82: no test\n"},
        {"type without a test, quiet", 0x82, 0, 0, ""},
        {"extended type", 0x05, 1, 0, ""},
        {"NetWare type", 0x65, 1, 0, ""},
        {"FAT type on zeros", 0x0B, 0, 1, "check_part_i386 failed for partition type 0B\n"},
        {"NTFS type on zeros", 0x07, 0, 1, "check_part_i386 failed for partition type 07\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreeDisk disk{rvtest::make_fake_disk(blank_disk())};
        part_record rec;
        reset_part_record(&rec, &part_table_i386);
        rec.mbr_type_id = c.type;
        rec.order = 1;
        rec.part_offset = 2048 * 512;
        rec.part_size = 1000 * 512;
        LogCapture log;
        EXPECT_EQ(check_part_i386(disk.disk, c.verbose, &rec, 0), c.result);
        const std::string text = log.text();
        if (*c.log == '\0')
            EXPECT_EQ(text.find("check_part_i386"), std::string::npos) << text;
        else
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
    }
}

// ---- maintenance operations ----

TEST(MbrMaintenance, StatusCycles)
{
    // 255/63 geometry: lba 63 = cylinder 0 head 1 sector 1 (the first
    // partition's usual start, may not be logical); lba 16065 = head 0 of
    // cylinder 1; lba 16128 = cylinder 1 head 1 (may be logical)
    struct Case {
        // Where a logical partition is possible the cycle is deleted, primary, bootable, logical
        // and back to deleted. Elsewhere logical is left out in both directions, so bootable goes
        // forward to deleted and deleted goes back to bootable.
        uint64_t lba;
        uint32_t from;
        uint32_t forward;
        uint32_t back;
    } cases[] = {
        {16128, PART_STATUS_DELETED, PART_STATUS_PRIMARY, PART_STATUS_LOGICAL},
        {16128, PART_STATUS_PRIMARY, PART_STATUS_PRIMARY_BOOT, PART_STATUS_DELETED},
        {16128, PART_STATUS_PRIMARY_BOOT, PART_STATUS_LOGICAL, PART_STATUS_PRIMARY},
        {16128, PART_STATUS_LOGICAL, PART_STATUS_DELETED, PART_STATUS_PRIMARY_BOOT},
        {63, PART_STATUS_PRIMARY_BOOT, PART_STATUS_DELETED, PART_STATUS_PRIMARY},
        {63, PART_STATUS_DELETED, PART_STATUS_PRIMARY, PART_STATUS_PRIMARY_BOOT},
        {16065, PART_STATUS_PRIMARY_BOOT, PART_STATUS_DELETED, PART_STATUS_PRIMARY},
        {16065, PART_STATUS_DELETED, PART_STATUS_PRIMARY, PART_STATUS_PRIMARY_BOOT},
    };
    FreeDisk disk{rvtest::make_fake_disk(blank_disk())};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lba) + " status " + std::to_string(c.from));
        part_record rec;
        reset_part_record(&rec, &part_table_i386);
        rec.part_offset = c.lba * 512;
        rec.status = c.from;
        part_table_i386.status_forward(disk.disk, &rec);
        EXPECT_EQ(rec.status, c.forward);
        // Reset first, so that the backward step starts from the same status and not from the
        // result of the forward one.
        rec.status = c.from;
        part_table_i386.status_back(disk.disk, &rec);
        EXPECT_EQ(rec.status, c.back);
    }
}

struct PartLayout {
    uint64_t lba, sectors;
    uint32_t status;
    unsigned type;
};

// The records pass to the list, which the caller frees. They are kept sorted by offset, so layouts
// may come in any order; the head can change on an insertion, hence the reassignment.
part_list_node *make_list(const std::vector<PartLayout> &layouts)
{
    part_list_node *list = nullptr;
    for (const PartLayout &s : layouts) {
        part_record *rec = new_part_record(&part_table_i386);
        rec->part_offset = s.lba * 512;
        rec->part_size = s.sectors * 512;
        rec->status = s.status;
        rec->mbr_type_id = s.type;
        list = insert_part_sorted(list, rec, 1, nullptr);
    }
    return list;
}

// Result 0 accepts the list and 1 refuses it. Neighbouring logical partitions form a block that
// shares one extended partition and so takes one of the four MBR slots; two blocks, or four
// primaries plus a block, are refused. Deleted records are passed over: they neither split a block
// nor count as an overlap.
TEST(MbrMaintenance, StructureTest)
{
    const uint32_t P = PART_STATUS_PRIMARY, B = PART_STATUS_PRIMARY_BOOT, L = PART_STATUS_LOGICAL,
                   D = PART_STATUS_DELETED;
    struct Case {
        const char *name;
        // Sectors decide an overlap: 63 + 100 = 163 is past the next start of 100. In the case
        // right behind a primary, 63 + 137 = 200 is where the logical partition starts, which
        // leaves no sector for its EBR.
        std::vector<PartLayout> parts;
        int result;
    } cases[] = {
        {"one bootable, primaries and a logical block",
         {{63, 100, B, 0x83}, {200, 100, P, 0x83}, {400, 100, L, 0x83}, {600, 100, L, 0x83}}, 0},
        {"two bootable", {{63, 100, B, 0x83}, {200, 100, B, 0x83}}, 1},
        {"logical with an extended id", {{63, 100, P, 0x83}, {200, 100, L, 0x05}}, 1},
        {"two logical blocks",
         {{63, 100, L, 0x83}, {200, 100, P, 0x83}, {400, 100, L, 0x83}}, 1},
        {"four primaries and a logical block",
         {{63, 10, P, 0x83}, {100, 10, P, 0x83}, {200, 10, P, 0x83}, {300, 10, P, 0x83},
          {400, 10, L, 0x83}}, 1},
        {"four primaries", {{63, 10, P, 0x83}, {100, 10, P, 0x83}, {200, 10, P, 0x83},
                            {300, 10, P, 0x83}}, 0},
        {"deleted records do not split a block or count",
         {{63, 10, P, 0x83}, {100, 10, L, 0x83}, {200, 10, D, 0x83}, {300, 10, L, 0x83},
          {400, 10, D, 0x83}, {500, 10, D, 0x83}, {600, 10, D, 0x83}}, 0},
        {"overlapping primaries", {{63, 100, P, 0x83}, {100, 100, P, 0x83}}, 1},
        {"logical right behind a primary", {{63, 137, P, 0x83}, {200, 100, L, 0x83}}, 1},
        {"overlap with a deleted record", {{63, 100, P, 0x83}, {100, 100, D, 0x83}}, 0},
    };
    for (const Case &c : cases) {
        FreeList list{make_list(c.parts)};
        EXPECT_EQ(test_structure_i386(list.list), c.result) << c.name;
    }
}

// Primaries and the extended partition share the numbers from 1 in disk order, and logical
// partitions count from 5. The primary at sector 2000 comes after two logical ones and still gets
// 3.
TEST(MbrMaintenance, PartOrder)
{
    const uint32_t P = PART_STATUS_PRIMARY, B = PART_STATUS_PRIMARY_BOOT, L = PART_STATUS_LOGICAL,
                   E = PART_STATUS_EXTENDED;
    FreeList list{make_list({{63, 100, B, 0x83},
                             {200, 1000, E, 0x05},
                             {263, 100, L, 0x83},
                             {463, 100, L, 0x83},
                             {2000, 100, P, 0x83}})};
    FreeDisk disk{rvtest::make_fake_disk(blank_disk())};
    EXPECT_EQ(init_part_order_i386(disk.disk, list.list), list.list);
    std::vector<uint32_t> orders;
    for (part_record *p : rvtable::list_records(list.list))
        orders.push_back(p->order);
    EXPECT_EQ(orders, (std::vector<uint32_t>{1, 2, 5, 6, 3}));
}

// ---- writers ----

TEST(MbrWrite, RefusedOnADiskNotOpenReadWrite)
{
    std::vector<uint8_t> data = disk_with_extended();
    put_ebr(data, kExt, {{0x83, 63, 100}});
    // erase_table also clears a GPT signature in sector 1, so one is planted here to expose a
    // write to that sector.
    memcpy(&data[512], "EFI PART", 8);
    FreeDisk disk{rvtest::make_fake_disk(data)};
    ASSERT_EQ(disk.disk->access_mode & DISK_MODE_READ_WRITE, 0);
    FreeList list{test_MBR_data(disk.disk, 0, 0)};
    ASSERT_NE(list.list, nullptr);
    struct Case {
        const char *name;
        // The three operations take different arguments; lambdas without captures convert to this
        // one pointer type and ignore the list where it is not needed.
        int (*op)(disk_record *, part_list_node *);
    } cases[] = {
        {"write_part_table",
         [](disk_record *d, part_list_node *l) {
             return part_table_i386.write_part_table(d, l, 0, 1);
         }},
        {"write_boot_code",
         [](disk_record *d, part_list_node *) { return part_table_i386.write_boot_code(d); }},
        {"erase_table",
         [](disk_record *d, part_list_node *) { return part_table_i386.erase_table(d); }},
    };
    for (const Case &c : cases) {
        EXPECT_NE(c.op(disk.disk, list.list), 0) << c.name;
        EXPECT_EQ(rvtest::fake_of(disk.disk)->data, data) << c.name;
        EXPECT_EQ(disk.disk->written, 0) << c.name;
    }
}

TEST(MbrWrite, WrittenTableReadsBack)
{
    const uint32_t P = PART_STATUS_PRIMARY, B = PART_STATUS_PRIMARY_BOOT, L = PART_STATUS_LOGICAL,
                   E = PART_STATUS_EXTENDED;
    // The extended partition covers 22528 to 63487 and the last primary starts right behind it.
    // The gaps of 2048 sectors before the logical partitions, such as 32768 to 34815, leave room
    // for their EBRs. No links are listed; the writer has to produce them.
    const std::vector<PartLayout> layouts = {{2048, 20480, B, 0x0C},
                                     {22528, 40960, E, 0x05},
                                     {24576, 8192, L, 0x83},
                                     {34816, 8192, L, 0x07},
                                     {45056, 4096, L, 0x82},
                                     {63488, 2048, P, 0x8E}};
    FreeDisk disk{rvtest::make_fake_disk(blank_disk(70000))};
    disk.disk->access_mode = DISK_MODE_READ_WRITE;
    FreeList list{make_list(layouts)};
    init_part_order_i386(disk.disk, list.list);

    // read-only: nothing changes, success
    EXPECT_EQ(write_part_table_i386(disk.disk, list.list, 1, 0), 0);
    EXPECT_EQ(disk.disk->written, 0);

    ASSERT_EQ(write_part_table_i386(disk.disk, list.list, 0, 0), 0);
    // A reference into the fake disk, so it shows later writes as well; the comparison after
    // write_boot_code therefore needs a real copy.
    const std::vector<uint8_t> &data = rvtest::fake_of(disk.disk)->data;
    EXPECT_EQ(data[510], 0x55);
    EXPECT_EQ(data[511], 0xAA);
    EXPECT_EQ(data[0], 0xFA) << "boot program stored on a disk without an MBR";

    FreeList back{test_MBR_data(disk.disk, 0, 0)};
    std::vector<PartLayout> got;
    size_t links = 0;
    // Links come from the writer and have no counterpart in layouts, so they are counted apart;
    // otherwise the comparison by index would shift.
    for (part_record *p : rvtable::list_records(back.list)) {
        if (p->status == PART_STATUS_EXTENDED_LINK) {
            links++;
            continue;
        }
        got.push_back({p->part_offset / 512, p->part_size / 512, p->status, p->mbr_type_id});
    }
    ASSERT_EQ(got.size(), layouts.size());
    for (size_t i = 0; i < layouts.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].lba, layouts[i].lba);
        EXPECT_EQ(got[i].sectors, layouts[i].sectors);
        EXPECT_EQ(got[i].status, layouts[i].status);
        EXPECT_EQ(got[i].type, layouts[i].type);
    }
    EXPECT_EQ(links, 2u);

    // the boot program and erase keep what they are not about
    std::vector<uint8_t> before = data;
    memcpy(rvtest::fake_of(disk.disk)->data.data() + 512, "EFI PART", 8);
    ASSERT_EQ(part_table_i386.write_boot_code(disk.disk), 0);
    // Bytes 440 to 511 hold the disk signature, the partition table and the boot signature, which
    // new boot code must not change.
    EXPECT_TRUE(std::equal(data.begin() + 440, data.begin() + 512, before.begin() + 440));
    ASSERT_EQ(part_table_i386.erase_table(disk.disk), 0);
    auto zero = [](uint8_t b) { return b == 0; };
    // The table is bytes 446 to 509, four entries of 16 bytes. The boot signature behind it stays,
    // so the sector is still an MBR, but an empty one, and reading it gives a null list.
    EXPECT_TRUE(std::all_of(data.begin() + 446, data.begin() + 510, zero));
    EXPECT_EQ(data[510], 0x55);
    // The 8 bytes of EFI PART in sector 1 go as well; left there, they would still announce a GPT.
    EXPECT_TRUE(std::all_of(data.begin() + 512, data.begin() + 520, zero));
    FreeList erased{test_MBR_data(disk.disk, 0, 0)};
    EXPECT_EQ(erased.list, nullptr);
}

// ---- robustness ----

TEST(MbrRobustness, RandomAndTruncatedTables)
{
    // A fixed seed makes a failing iteration repeatable. No particular list is expected, only a
    // well-formed one from a walk that ends.
    std::mt19937 rng(20240611u);
    static const uint8_t types[] = {0x05, 0x0F, 0x85, 0x07, 0x0B, 0x0C, 0x83, 0x01, 0x06,
                                    0xA5, 0xA6, 0xEB, 0x17, 0x00, 0xFF, 0xEE};
    for (int iter = 0; iter < 2500; iter++) {
        const uint32_t sectors = 1 + rng() % 96;
        std::vector<uint8_t> data(static_cast<size_t>(sectors) * 512);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        // many sectors look like MBR/EBRs with entries pointing into the disk
        for (uint32_t s = 0; s < sectors; s++) {
            uint8_t *sector = data.data() + static_cast<size_t>(s) * 512;
            if (rng() % 3 == 0)
                continue;
            for (int i = 0; i < 4; i++) {
                uint8_t *e = sector + 446 + 16 * i;
                e[4] = types[rng() % sizeof(types)];
                // Seven in eight values lie between 0 and sectors + 7, so they point into the disk
                // or just past its end; the rest are any 32-bit number, which covers offsets far
                // outside.
                put_le32(e + 8, rng() % 8 == 0 ? rng() : rng() % (sectors + 8));
                put_le32(e + 12, rng() % 8 == 0 ? rng() : rng() % (sectors + 8));
            }
            rvtable::put_signature(sector);
        }
        // truncated to any length, not only whole sectors
        if (rng() % 4 == 0)
            data.resize(rng() % (data.size() + 1));
        FreeDisk disk{rvtest::make_fake_disk(data)};
        // 0 to 2 cylinders, so the walk also has to cope with a geometry of no cylinders at all.
        disk.disk->geometry.cylinders = rng() % 3;
        FreeList list{test_MBR_data(disk.disk, rng() % 3, 0)};
        // Four MBR entries and up to four from each of 128 EBRs, 516 records, is the longest list
        // the walk may build.
        ASSERT_TRUE(rvtable::list_well_formed(list.list, 4 + 4 * 128)) << "iteration " << iter;
        // i386_ebr_to_partition gets a pointer to the first sector, so the full 512 bytes must
        // still be there after truncation.
        if (data.size() >= 512) {
            part_record *rec = new_part_record(&part_table_i386);
            // Starts at sector 1, because an EBR at offset 0 is refused outright and its entries
            // would not be looked at.
            rec->part_offset = (1 + rng() % sectors) * 512ULL;
            i386_ebr_to_partition(disk.disk, data.data(), rec);
            free(rec);
        }
    }
}

} // namespace
