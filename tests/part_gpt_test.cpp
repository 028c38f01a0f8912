/*
 * Checks the GPT reader, type checker, helpers and writer against images partitioned by sgdisk,
 * tables built byte by byte and seeded random tables. A typical test fills a byte vector, wraps it
 * in a fake disk, reads it with read_part_table_gpt and compares the resulting part_record list
 * with known values. The fake disk also records its reads, so tests can bound how much a damaged
 * header makes the reader fetch. Writer tests run the other way: make_list builds records,
 * init_part_order_gpt numbers them, and only then is write_part_table called, on a disk set to
 * read-write.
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
#include "disklayer/partition/part_gpt.h"
#include "disklayer/partition/part_table_types.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

using rvtable::GptEntry;
using rvtable::GptLayout;
using rvtable::ImageDisk;
using rvtable::LogCapture;
using rvtest::TempDir;

namespace {

using rvtable::FreeDisk;
using rvtable::FreeList;

// Text that does not parse fails the test through EXPECT_TRUE but does not stop it, so callers get
// 16 bytes in either case.
std::vector<uint8_t> guid(const char *text)
{
    std::vector<uint8_t> g(16);
    EXPECT_TRUE(rvtable::guid_from_text(text, g.data())) << text;
    return g;
}

const char *kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char *kLinuxSwap = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";

// ---- tables written by sgdisk ----

TEST(GptFromSgdisk, EntriesAgreeWithSgdiskAndFileSystems)
{
    for (const char *tool : {"sgdisk", "mkfs.vfat", "mkntfs"})
        if (!rvtest::have_tool(tool))
            GTEST_SKIP() << tool << " not installed";
    TempDir dir;
    const std::string img = dir.file("gpt.img");
    ASSERT_EQ(rvtest::run("truncate -s 96M '" + img + "'"), 0);
    // Partition 1 has a fixed start; a start of 0 lets sgdisk choose for the others, so their
    // places are read back below. The seven sizes add up to 54 MiB and fit the 96 MiB image. The
    // name in slot 7 has exactly 36 characters, the full width of the name field.
    ASSERT_EQ(rvtest::run("sgdisk -n 1:2048:+20M -t 1:0700 -c 1:'Data One' "
                          "-n 2:0:+10M -t 2:ef00 -c 2:EFI "
                          "-n 3:0:+8M -t 3:0700 -c 3:Win "
                          "-n 4:0:+4M -t 4:8200 -c 4:swap "
                          "-n 5:0:+4M -t 5:0c01 -c 5:Reserved "
                          "-n 6:0:+4M -t 6:8300 -c 6:'中文x' "
                          "-n 7:0:+4M -t 7:a503 -c 7:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 '" +
                          img + "'"),
              0);
    rvtable::SgdiskPart p1, p2, p3;
    ASSERT_TRUE(rvtable::sgdisk_info(img, 1, p1));
    ASSERT_TRUE(rvtable::sgdisk_info(img, 2, p2));
    ASSERT_TRUE(rvtable::sgdisk_info(img, 3, p3));
    // The offset counts sectors while the last number counts KiB: 20480 KiB is the 20 MiB of
    // partition 1, so the file system ends inside it.
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -n DATAONE --offset " + std::to_string(p1.first) +
                          " '" + img + "' 20480"),
              0);
    ASSERT_EQ(rvtest::run("mkfs.vfat -F 16 -n ESP --offset " + std::to_string(p2.first) + " '" +
                          img + "' 10240"),
              0);
    const std::string ntfs = dir.file("ntfs.img");
    // The volume is made in a file of its own, told its later start sector with -p, and copied in.
    // Without conv=notrunc dd would cut the image off at the seek position and lose what follows.
    ASSERT_EQ(rvtest::run("truncate -s 8M '" + ntfs + "' && mkntfs -F -Q -L Win -p " +
                          std::to_string(p3.first) + " -H 255 -S 63 '" + ntfs + "' && dd if='" +
                          ntfs + "' of='" + img + "' bs=512 seek=" + std::to_string(p3.first) +
                          " conv=notrunc"),
              0);

    struct Expect {
        unsigned number;
        // Null means get_type_name has no name for the type, as for slot 6, which must still count
        // as a known type.
        const char *type_name;
        const char *name;
        uint32_t upart_type;
        const char *volume_name;
    } expect[] = {
        {1, "MS Data", "Data One", UP_FAT16, "DATAONE"},
        {2, "EFI System", "EFI", UP_UNK, ""}, // not tested, although it holds FAT
        {3, "MS Data", "Win", UP_NTFS, "Win"},
        {4, "Linux Swap", "swap", UP_UNK, ""},
        {5, "MS Reserved", "Reserved", UP_UNK, ""},
        {6, nullptr, "??x", UP_UNK, ""},
        {7, "FreeBSD UFS", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", UP_UNK, ""},
    };
    ImageDisk disk(img, &part_table_gpt);
    ASSERT_NE(disk.get(), nullptr);
    LogCapture log;
    FreeList list{read_part_table_gpt(disk.get(), 0, 0)};
    ASSERT_TRUE(rvtable::list_well_formed(list.list, 200));
    const std::vector<part_record *> recs = rvtable::list_records(list.list);
    ASSERT_EQ(recs.size(), 7u);
    for (const Expect &e : expect) {
        SCOPED_TRACE("partition " + std::to_string(e.number));
        rvtable::SgdiskPart truth;
        ASSERT_TRUE(rvtable::sgdisk_info(img, e.number, truth));
        // The list is sorted by offset and the partitions were created in ascending disk order, so
        // partition n is record n - 1.
        part_record *rec = recs[e.number - 1];
        EXPECT_EQ(rec->order, e.number);
        EXPECT_EQ(rec->part_offset, truth.first * 512);
        // last is inclusive, hence the + 1: 20 MiB from sector 2048 ends at 43007, and 43007 -
        // 2048 + 1 = 40960 sectors.
        EXPECT_EQ(rec->part_size, (truth.last - truth.first + 1) * 512);
        EXPECT_EQ(rvtable::guid_to_text(rec->gpt_type_guid), truth.type_guid);
        EXPECT_EQ(rvtable::guid_to_text(rec->partition_guid), truth.unique_guid);
        EXPECT_STREQ(rec->partition_name, e.name);
        EXPECT_EQ(rec->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
        EXPECT_EQ(rec->table_type, &part_table_gpt);
        if (e.type_name == nullptr)
            EXPECT_EQ(part_table_gpt.get_type_name(rec), nullptr);
        else
            EXPECT_STREQ(part_table_gpt.get_type_name(rec), e.type_name);
        EXPECT_EQ(rec->upart_type, e.upart_type);
        EXPECT_STREQ(rec->volume_name, e.volume_name);
        EXPECT_EQ(part_table_gpt.is_type_known(rec), 1);
    }
    // only the reserved partition, tested and not recognised, is reported
    const std::string text = log.text();
    size_t failures = 0;
    for (size_t at = text.find("check_part_gpt failed for partition\n"); at != std::string::npos;
         at = text.find("check_part_gpt failed for partition\n", at + 1))
        failures++;
    EXPECT_EQ(failures, 1u) << text;
}

// ---- byte-built tables ----

constexpr uint32_t kDiskSectors = 256;

// Bounds are inclusive, so 40 to 99 is 60 sectors, and they are stored unchecked so that cases can
// pass reversed or huge ones. The unique GUID is the fixed bytes 1 to 16: two calls with the same
// arguments give identical entries, which the case of equal entries relies on.
GptEntry basic_entry(uint64_t first, uint64_t last, std::vector<uint16_t> name = {'d', 'a'})
{
    GptEntry e{};
    rvtable::guid_from_text(kBasicData, e.type_guid);
    for (int i = 0; i < 16; i++)
        e.unique_guid[i] = static_cast<uint8_t>(i + 1);
    e.first_lba = first;
    e.last_lba = last;
    e.name = std::move(name);
    return e;
}

TEST(GptRead, HeaderValidation)
{
    struct Case {
        const char *name;
        GptLayout layout;
        bool accepted;
    };
    auto with = [](auto change) {
        GptLayout l;
        change(l);
        return l;
    };
    // Many cases sit right beside a limit, such as header sizes 91 and 92 or 512 and 513. The
    // array has a minimum size in total: 64 * 128 = 8,192 bytes are refused, 4 * 4,096 = 16,384
    // accepted. With 136-byte entries a standard array of 128 takes 17,408 bytes, or 34 sectors,
    // and from LBA 2 runs to 35, so that case moves the first usable LBA to 40.
    const Case cases[] = {
        {"sound table", GptLayout{}, true},
        {"header size 91", with([](GptLayout &l) { l.header_size = 91; }), false},
        {"header size 92", with([](GptLayout &l) { l.header_size = 92; }), true},
        {"header size of the whole sector", with([](GptLayout &l) { l.header_size = 512; }), true},
        {"header size beyond the sector", with([](GptLayout &l) { l.header_size = 513; }), false},
        {"header CRC wrong", with([](GptLayout &l) { l.bad_header_crc = true; }), false},
        {"array CRC wrong", with([](GptLayout &l) { l.bad_array_crc = true; }), false},
        {"header claims LBA 2", with([](GptLayout &l) { l.self_lba = 2; }), false},
        {"first usable equals last usable",
         with([](GptLayout &l) { l.first_usable = 100; l.last_usable = 100; }), false},
        {"no entries", with([](GptLayout &l) { l.entry_count = 0; }), false},
        {"4,097 entries", with([](GptLayout &l) { l.entry_count = 4097; }), false},
        {"absurd entry count", with([](GptLayout &l) { l.entry_count = 0xFFFFFFFFu; }), false},
        {"entry size 120", with([](GptLayout &l) { l.entry_size = 120; }), false},
        {"entry size 130", with([](GptLayout &l) { l.entry_size = 130; }), false},
        {"entry size 136", with([](GptLayout &l) { l.entry_size = 136; l.first_usable = 40; }),
         true},
        {"entry size 4,096, 4 entries",
         with([](GptLayout &l) { l.entry_size = 4096; l.entry_count = 4; }), true},
        {"entry size 4,104", with([](GptLayout &l) { l.entry_size = 4104; }), false},
        {"absurd entry size", with([](GptLayout &l) { l.entry_size = 0xFFFFFFF8u; }), false},
        {"64 entries of 128 bytes", with([](GptLayout &l) { l.entry_count = 64; }), false},
        {"array at the first usable LBA",
         with([](GptLayout &l) { l.array_lba = 34; l.first_usable = 34; }), false},
        {"array beyond the first usable LBA", with([](GptLayout &l) { l.array_lba = 40; }), false},
        {"array at LBA 0", with([](GptLayout &l) { l.array_lba = 0; }), false},
        {"array LBA past any 64-bit byte offset",
         with([](GptLayout &l) {
             // 2^62 sectors of 512 bytes are 2^71 bytes, which wraps to 0 in 64 bits. The usable
             // range is moved to the top of the LBA space so that the array still lies before it
             // and the range still ascends; the byte offset is then the reason left to refuse.
             l.array_lba = 1ULL << 62;
             l.first_usable = ~0ULL - 1;
             l.last_usable = ~0ULL;
         }),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(static_cast<size_t>(kDiskSectors) * 512, 0);
        rvtable::build_gpt(data, c.layout, {basic_entry(40, 99)});
        FreeDisk disk{rvtest::make_fake_disk(data)};
        FreeList list{read_part_table_gpt(disk.disk, 0, 0)};
        // Asserted rather than expected, because accepted cases dereference the list below.
        ASSERT_EQ(list.list != nullptr, c.accepted);
        if (c.accepted) {
            ASSERT_EQ(list.list->next, nullptr);
            EXPECT_EQ(list.list->part->part_offset, 40u * 512);
            EXPECT_EQ(list.list->part->part_size, 60u * 512);
        }
        // nothing larger than the entry arrays a sound header can describe
        for (const auto &r : rvtest::fake_of(disk.disk)->reads)
            EXPECT_LE(r.count, 4096u * 4096u);
    }
}

TEST(GptRead, EntryCases)
{
    // 36 units fill the name field and leave no room for a terminating 0, so the reader has to
    // stop at the field's end. The letters wrap after z, which gives a to z and then a to j.
    std::vector<uint16_t> full_name;
    for (int i = 0; i < 36; i++)
        full_name.push_back(static_cast<uint16_t>('a' + i % 26));
    struct Expect {
        uint32_t order;
        uint64_t offset, size;
        std::string name;
    };
    struct Case {
        const char *name;
        std::vector<std::pair<size_t, GptEntry>> entries; // slot, entry
        std::vector<Expect> expect;
    };
    GptEntry zero_type = basic_entry(40, 99);
    memset(zero_type.type_guid, 0, 16);
    // The last sector has to be above the first: 40 to 40 is skipped, 40 to 41 kept with 2
    // sectors. Slots count from 0 and orders from 1, and sorting leaves the order alone, so slot 1
    // at sector 40 is listed first with order 2. Equal entries in two slots leave one record with
    // the lower order. Sector 2^60 times 512 is 2^69, beyond a 64-bit byte offset.
    const Case cases[] = {
        {"one-sector partition skipped", {{0, basic_entry(40, 40)}}, {}},
        {"reversed bounds skipped", {{0, basic_entry(99, 40)}}, {}},
        {"all-zero type skipped", {{0, zero_type}}, {}},
        {"order is the slot number", {{5, basic_entry(40, 99)}}, {{6, 40 * 512, 60 * 512, "da"}}},
        {"two-sector partition kept", {{0, basic_entry(40, 41)}}, {{1, 40 * 512, 2 * 512, "da"}}},
        {"name unit above 255", {{0, basic_entry(40, 99, {'a', 0x4E2D, 'b'})}},
         {{1, 40 * 512, 60 * 512, "a?b"}}},
        {"name of 36 units", {{0, basic_entry(40, 99, full_name)}},
         {{1, 40 * 512, 60 * 512, "abcdefghijklmnopqrstuvwxyzabcdefghij"}}},
        {"name ends at a 0 unit", {{0, basic_entry(40, 99, {'A', 'B', 0, 'C'})}},
         {{1, 40 * 512, 60 * 512, "AB"}}},
        {"listed by offset", {{0, basic_entry(150, 199)}, {1, basic_entry(40, 99)}},
         {{2, 40 * 512, 60 * 512, "da"}, {1, 150 * 512, 50 * 512, "da"}}},
        {"equal entries collapse", {{0, basic_entry(40, 99)}, {1, basic_entry(40, 99)}},
         {{1, 40 * 512, 60 * 512, "da"}}},
        {"sectors beyond any byte offset skipped", {{0, basic_entry(1ULL << 60, ~0ULL - 1)}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(static_cast<size_t>(kDiskSectors) * 512, 0);
        // Slots a case does not name keep an all-zero type, which the reader passes over as empty.
        std::vector<GptEntry> slots(8, GptEntry{});
        for (const auto &e : c.entries)
            slots[e.first] = e.second;
        rvtable::build_gpt(data, GptLayout{}, slots);
        FreeDisk disk{rvtest::make_fake_disk(data)};
        FreeList list{read_part_table_gpt(disk.disk, 0, 0)};
        const std::vector<part_record *> recs = rvtable::list_records(list.list);
        ASSERT_EQ(recs.size(), c.expect.size());
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i]->order, c.expect[i].order) << i;
            EXPECT_EQ(recs[i]->part_offset, c.expect[i].offset) << i;
            EXPECT_EQ(recs[i]->part_size, c.expect[i].size) << i;
            EXPECT_EQ(recs[i]->partition_name, c.expect[i].name) << i;
        }
    }
}

// Every position has to be scaled by the disk's own sector size; with a fixed 512 the reader would
// look for the header at byte 512 and find zeros.
TEST(GptRead, OtherSectorSizes)
{
    // 4,096-byte sectors: header at byte 4,096, LBAs count 4 KiB sectors
    std::vector<uint8_t> data(64 * 4096, 0);
    std::vector<uint8_t> entries(128 * 128, 0);
    const std::vector<uint8_t> type = guid(kBasicData);
    memcpy(&entries[0], type.data(), 16);
    entries[16] = 1;
    put_le64(&entries[32], 10);
    put_le64(&entries[40], 19);
    memcpy(&data[2 * 4096], entries.data(), entries.size());
    uint8_t *h = &data[4096];
    memcpy(h, "EFI PART", 8);
    put_le32(h + 12, 92);
    put_le64(h + 24, 1);
    // The array of 128 * 128 = 16,384 bytes fills four sectors, LBA 2 to 5, so 6 is the first LBA
    // free for partitions.
    put_le64(h + 40, 6);
    put_le64(h + 48, 58);
    put_le64(h + 72, 2);
    put_le32(h + 80, 128);
    put_le32(h + 84, 128);
    // The array CRC goes in before the header CRC, because the header CRC covers it. The header's
    // own CRC field at byte 16 is still zero when the header is summed, as the format requires.
    // gpt_crc32 leaves out the final inversion, so the caller applies ~.
    put_le32(h + 88, ~gpt_crc32(entries.data(), entries.size(), 0xFFFFFFFFu));
    put_le32(h + 16, ~gpt_crc32(h, 92, 0xFFFFFFFFu));
    FreeDisk disk{rvtest::make_fake_disk(data, 4096)};
    FreeList list{read_part_table_gpt(disk.disk, 0, 0)};
    ASSERT_NE(list.list, nullptr);
    EXPECT_EQ(list.list->part->part_offset, 10u * 4096);
    EXPECT_EQ(list.list->part->part_size, 10u * 4096);
}

// ---- helpers ----

TEST(GptHelpers, Crc32)
{
    struct Case {
        std::string bytes;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(~gpt_crc32(c.bytes.data(), c.bytes.size(), 0xFFFFFFFFu), c.crc) << c.bytes;
    // the start value chains pieces together
    const std::string all = "123456789";
    // The running value after 1234 is passed on uninverted as the start for 56789; inverting it
    // between the pieces would give another result.
    EXPECT_EQ(~gpt_crc32(all.data() + 4, 5, gpt_crc32(all.data(), 4, 0xFFFFFFFFu)), 0xCBF43926u);
}

// Units up to 255 become one byte and higher ones a question mark: 0x00E9 gives 0xE9, 0x0100 gives
// ?. Conversion stops at a 0 unit or after n units, and the return value is the length without the
// terminator.
TEST(GptHelpers, Ucs2Conversions)
{
    struct Case {
        std::vector<uint16_t> units;
        int n;
        std::string text;
    } cases[] = {
        {{'A', 'b', 'c'}, 36, "Abc"},
        {{'A', 0x4E2D, 0x00E9, 0x0100}, 36, "A?\xE9?"},
        {{'x', 'y', 'z'}, 2, "xy"},
        {{0, 'q'}, 36, ""},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> raw(2 * 40, 0);
        for (size_t i = 0; i < c.units.size(); i++)
            put_le16(&raw[2 * i], c.units[i]);
        char text[80];
        memset(text, 'Z', sizeof text);
        EXPECT_EQ(ucs2_to_ascii(text, raw.data(), c.n), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(text), c.text);
    }
    uint8_t units[72];
    // The fill shows where writing stops: Hi takes two units and a 0 unit, six bytes, and byte 6
    // must keep 0xEE although the limit allows 36 units.
    memset(units, 0xEE, sizeof units);
    ascii_to_ucs2(units, "Hi", 36);
    const uint8_t expect[] = {'H', 0, 'i', 0, 0, 0};
    EXPECT_EQ(memcmp(units, expect, sizeof expect), 0);
    EXPECT_EQ(units[6], 0xEE) << "nothing written after the terminating unit";
}

// In the text form of 8-4-4-4-12 digits, position 14 is the first digit of the third group, the
// version. Position 19 is the first of the fourth, whose top two bits must be 10, so 8, 9, A or B.
TEST(GptHelpers, RandomGuidsAreVersion4)
{
    uint8_t a[16], b[16];
    new_random_guid(a);
    new_random_guid(b);
    EXPECT_NE(memcmp(a, b, 16), 0);
    for (const uint8_t *g : {a, b}) {
        const std::string text = rvtable::guid_to_text(g);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    }
}

// A tested type on a disk of zeros finds no file system, so the result is 1 with one log line. An
// untested type gives 0 in silence.
TEST(GptCheck, TestsOnlyDataAndReservedTypes)
{
    struct Case {
        const char *name;
        const char *type;
        int result;
        bool failure_logged;
    } cases[] = {
        {"basic data on zeros", kBasicData, 1, true},
        {"MS reserved on zeros", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 1, true},
        {"EFI system is not tested", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0, false},
        {"Linux swap is not tested", kLinuxSwap, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreeDisk disk{rvtest::make_fake_disk(std::vector<uint8_t>(256 * 512, 0))};
        part_record rec;
        // The record lives on the stack uninitialised, so it has to be reset before single fields
        // are set.
        reset_part_record(&rec, &part_table_gpt);
        rvtable::guid_from_text(c.type, rec.gpt_type_guid);
        rec.part_offset = 40 * 512;
        rec.part_size = 100 * 512;
        LogCapture log;
        EXPECT_EQ(check_part_gpt(disk.disk, 1, &rec, 0), c.result);
        // the tests themselves run silenced; the mask is restored afterwards
        EXPECT_EQ(log.text(), c.failure_logged ? "check_part_gpt failed for partition\n" : "");
        // log_set_mask hands back the mask it replaces, so setting all bits and getting all bits
        // back proves that the check restored it.
        EXPECT_EQ(log_set_mask(0xFFFFFFFFu), 0xFFFFFFFFu);
    }
}

// ---- writer ----

struct PartLayout {
    uint64_t first, last;
    const char *type;
    const char *name;
};

// ss is the sector size in bytes. The list takes over the records made here and the caller frees
// it, through FreeList in these tests. An insertion can change the head, so the result is assigned
// back each time.
part_list_node *make_list(const std::vector<PartLayout> &layouts, uint32_t ss)
{
    part_list_node *list = nullptr;
    for (const PartLayout &s : layouts) {
        part_record *rec = new_part_record(&part_table_gpt);
        rec->part_offset = s.first * ss;
        rec->part_size = (s.last - s.first + 1) * ss;
        rec->status = PART_STATUS_PRIMARY;
        rvtable::guid_from_text(s.type, rec->gpt_type_guid);
        snprintf(rec->partition_name, sizeof rec->partition_name, "%s", s.name);
        list = insert_part_sorted(list, rec, 0, nullptr);
    }
    return list;
}

// The fake disk keeps the mode it was created with. Comparing all its bytes also catches a refusal
// that comes after a partial write.
TEST(GptWrite, RefusedOnADiskNotOpenReadWrite)
{
    std::vector<uint8_t> data(4096 * 512, 0);
    FreeDisk disk{rvtest::make_fake_disk(data)};
    FreeList list{make_list({{2048, 3071, kBasicData, "one"}}, 512)};
    init_part_order_gpt(disk.disk, list.list);
    EXPECT_NE(part_table_gpt.write_part_table(disk.disk, list.list, 0, 0), 0);
    EXPECT_EQ(rvtest::fake_of(disk.disk)->data, data);
    EXPECT_EQ(disk.disk->written, 0);
}

// The written bytes are judged twice, by sgdisk on a copy in a file and by read_part_table_gpt on
// the fake disk, so an error shared by this writer and reader does not go unnoticed.
TEST(GptWrite, WrittenTablePassesSgdiskVerify)
{
    if (!rvtest::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk not installed";
    const uint32_t sectors = 65536; // 32 MiB
    FreeDisk disk{rvtest::make_fake_disk(std::vector<uint8_t>(sectors * 512ULL, 0))};
    disk.disk->access_mode = DISK_MODE_READ_WRITE;
    const std::vector<PartLayout> layouts = {{2048, 10239, kBasicData, "First"},
                                     {10240, 20479, kLinuxSwap, "swap"}};
    FreeList list{make_list(layouts, 512)};
    init_part_order_gpt(disk.disk, list.list);
    ASSERT_EQ(part_table_gpt.write_part_table(disk.disk, list.list, 0, 0), 0);

    TempDir dir;
    const std::string img = dir.file("written.img");
    rvtest::write_file(img, rvtest::fake_of(disk.disk)->data);
    const std::string verify = rvtable::capture("sgdisk -v '" + img + "'");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    for (size_t i = 0; i < layouts.size(); i++) {
        rvtable::SgdiskPart truth;
        ASSERT_TRUE(rvtable::sgdisk_info(img, static_cast<unsigned>(i + 1), truth)) << i;
        EXPECT_EQ(truth.first, layouts[i].first);
        EXPECT_EQ(truth.last, layouts[i].last);
        EXPECT_EQ(truth.type_guid, layouts[i].type);
        EXPECT_EQ(truth.name, layouts[i].name);
        EXPECT_NE(truth.unique_guid, "00000000-0000-0000-0000-000000000000");
    }
    // protective MBR: one 0xEE entry from LBA 1 to the end of the disk
    const std::vector<uint8_t> &data = rvtest::fake_of(disk.disk)->data;
    // The MBR table starts at byte 446 with 16-byte entries: type at 4, start LBA at 8, sector
    // count at 12. The count is 65536 - 1 = 65535, as sector 0 itself is left out.
    EXPECT_EQ(data[446 + 4], 0xEE);
    EXPECT_EQ(le32(&data[446 + 8]), 1u);
    EXPECT_EQ(le32(&data[446 + 12]), sectors - 1);
    EXPECT_EQ(data[446 + 16 + 4], 0);

    FreeList back{read_part_table_gpt(disk.disk, 0, 0)};
    const std::vector<part_record *> recs = rvtable::list_records(back.list);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1]->part_offset, 10240u * 512);
    EXPECT_STREQ(recs[1]->partition_name, "swap");
}

// ---- robustness ----

TEST(GptRobustness, RandomAndTruncatedHeaders)
{
    // The fixed seed makes a failing iteration repeatable. Fields are mostly plausible and the
    // header CRC is made to match, so tables can get past the first checks and reach the array and
    // its entries. No particular list is expected, only a well-formed one and bounded reads.
    std::mt19937_64 rng(77031u);
    const std::vector<uint8_t> basic = guid(kBasicData);
    uint64_t largest_read = 0;
    for (int iter = 0; iter < 3000; iter++) {
        // 2 to 81 sectors, so there is room for the header at byte 512 and data.size() - 1024
        // below cannot wrap around.
        const uint32_t sectors = 2 + static_cast<uint32_t>(rng() % 80);
        std::vector<uint8_t> data(static_cast<size_t>(sectors) * 512);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        uint8_t *h = &data[512];
        memcpy(h, "EFI PART", 8);
        // mostly plausible values, now and then anything at all
        auto pick = [&](uint64_t plausible) { return rng() % 6 == 0 ? rng() : plausible; };
        put_le32(h + 12, static_cast<uint32_t>(pick(92 + rng() % 8)));
        put_le64(h + 24, pick(1));
        put_le64(h + 40, pick(2 + rng() % sectors));
        put_le64(h + 48, pick(rng() % (sectors + 4)));
        put_le64(h + 72, pick(2));
        put_le32(h + 80, static_cast<uint32_t>(pick(1 + rng() % 256)));
        put_le32(h + 84, static_cast<uint32_t>(pick(128 * (1 + rng() % 3))));
        const uint64_t array_bytes = static_cast<uint64_t>(le32(h + 80)) * le32(h + 84);
        if (array_bytes <= data.size() - 1024 && rng() % 2 == 0) {
            uint8_t *a = &data[1024];
            // An entry size of 0 makes array_bytes 0, so the loop never starts instead of running
            // forever. The test for 128 bytes leaves room for the 16 copied ones at any step.
            for (uint64_t off = 0; off + 128 <= array_bytes; off += le32(h + 84))
                if (rng() % 2 == 0)
                    memcpy(a + off, basic.data(), 16);
            put_le32(h + 88, ~gpt_crc32(a, static_cast<size_t>(array_bytes), 0xFFFFFFFFu));
        }
        const uint32_t hs = le32(h + 12) <= 512 ? le32(h + 12) : 92;
        // The CRC field has to be zero while the header is summed, and this comes last because the
        // sum covers the fields set above.
        memset(h + 16, 0, 4);
        put_le32(h + 16, ~gpt_crc32(h, hs, 0xFFFFFFFFu));
        if (rng() % 4 == 0)
            data.resize(static_cast<size_t>(rng() % (data.size() + 1)));
        FreeDisk disk{rvtest::make_fake_disk(data)};
        FreeList list{read_part_table_gpt(disk.disk, static_cast<int>(rng() % 2), 0)};
        ASSERT_TRUE(rvtable::list_well_formed(list.list, 4096)) << "iteration " << iter;
        for (const auto &r : rvtest::fake_of(disk.disk)->reads)
            largest_read = std::max<uint64_t>(largest_read, r.count);
    }
    // 4,096 entries of 4,096 bytes make 16 MiB. The disks here have at most 81 sectors, so a
    // larger read could only be sized from header fields that should have been refused first.
    EXPECT_LE(largest_read, 4096u * 4096u);
}

} // namespace
