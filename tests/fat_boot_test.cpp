/*
 * Exercises the code that recognises FAT boot sectors, compares the two FATs, reads volume labels,
 * follows cluster chains and fills in partition records. Most tests are tables: a field struct is
 * turned into a 512-byte sector, placed on a memory disk, and the return value, the record and the
 * exact log text are compared. Because log text is part of the expectation, rewording a message
 * breaks these tests. A second group makes images with mkfs.vfat and mtools and takes its
 * reference numbers from fsck.fat; it is skipped where the tools are missing. A final loop feeds
 * random and altered sectors with a fixed seed and checks the limits that any accepted sector has
 * to respect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/image/le.h"
#include "disklayer/image/part_table.h"
#include "tests/support/fat_support.h"
#include "tests/support/test_support.h"

using fattest::Disk;
using fattest::LogCapture;
using fattest::make_record;
using rvtest::TempDir;

namespace {

// Expected gpt_type_guid of a recovered volume unless its label is exactly "EFI". It is compared
// with memcmp over 16 bytes, so the byte order here has to be the one the record stores.
const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// Expected instead of the table above when the recovered FAT32 label is "EFI"; the label "EFIX"
// still yields the other one.
const uint8_t kEfiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

// Boot-sector fields, written by build() at their on-disk offsets.
struct Bs {
    int kind = 16; // 12, 16 or 32: where the type text and label go
    // Bytes 0 and 2 of the jump. The tables expect 0xEB to be accepted only together with 0x90 in
    // byte 2, while 0xE9 is accepted with byte 2 zero.
    uint8_t jump0 = 0xEB, jump2 = 0x90;
    // The 512 root entries take 512 * 32 / 512 = 32 sectors, the constant used by fat16() below.
    // FAT12 and FAT32 layouts override the value.
    unsigned bps = 512, spc = 1, reserved = 1, fats = 2, root_entries = 512;
    // sect16 and sect32 are two places for the same total: a non-zero sect16 counts, otherwise
    // sect32 does. The geometry of 63 sectors and 255 heads is the one the "(HD)" side of the log
    // messages reports, so the defaults cause no warning.
    unsigned sect16 = 0, media = 0xF8, fat16 = 0, spt = 63, heads = 255;
    // fat32 is written to bytes 36-39 for every kind, not just for FAT32, which lets a test give a
    // FAT12 or FAT16 sector a length in the 32-bit field. root_cluster is written for kind 32
    // only.
    uint32_t sect32 = 0, fat32 = 0, root_cluster = 2;
    uint8_t version_major = 0, version_minor = 0;
    uint8_t ext_signature = 0x29;
    // When set, it must point to at least 8 characters, since build() copies 8 bytes without
    // looking for a terminator.
    const char *type_text = nullptr; // default by kind
    const char *label = "NO NAME    ";
    bool signature = true;
};

// Writes each value as it is, with no consistency check, so a test can describe an impossible
// sector. Values are cut to the width of their field: a sect16 of 65536 would be stored as 0.
// Keeping totals in range is left to the layout helpers below.
std::vector<uint8_t> build(const Bs &b)
{
    std::vector<uint8_t> s(512, 0);
    s[0] = b.jump0;
    s[1] = 0x3C;
    s[2] = b.jump2;
    memcpy(&s[3], "MSWIN4.1", 8);
    put_le16(&s[11], static_cast<uint16_t>(b.bps));
    s[13] = static_cast<uint8_t>(b.spc);
    put_le16(&s[14], static_cast<uint16_t>(b.reserved));
    s[16] = static_cast<uint8_t>(b.fats);
    put_le16(&s[17], static_cast<uint16_t>(b.root_entries));
    put_le16(&s[19], static_cast<uint16_t>(b.sect16));
    s[21] = static_cast<uint8_t>(b.media);
    put_le16(&s[22], static_cast<uint16_t>(b.fat16));
    put_le16(&s[24], static_cast<uint16_t>(b.spt));
    put_le16(&s[26], static_cast<uint16_t>(b.heads));
    put_le32(&s[32], b.sect32);
    char label[12];
    // Pads short labels with blanks to the 11 bytes of the on-disk field and cuts longer ones. The
    // twelfth byte takes the terminator and is not copied into the sector.
    snprintf(label, sizeof label, "%-11s", b.label);
    if (b.kind == 32) {
        put_le32(&s[36], b.fat32);
        s[42] = b.version_major;
        s[43] = b.version_minor;
        put_le32(&s[44], b.root_cluster);
        // Bytes 48 and 50 name the FSInfo sector and the backup boot sector. The field dump test
        // expects them back as info_sector 1 and backup_boot 6.
        put_le16(&s[48], 1);
        put_le16(&s[50], 6);
        s[66] = b.ext_signature;
        memcpy(&s[71], label, 11);
        memcpy(&s[82], b.type_text ? b.type_text : "FAT32   ", 8);
    } else {
        // This has to come before the signature byte: bytes 36-39 include byte 38, so writing the
        // length afterwards would overwrite the 0x29 and the label would no longer count as
        // present.
        put_le32(&s[36], b.fat32);
        s[38] = b.ext_signature;
        memcpy(&s[43], label, 11);
        memcpy(&s[54], b.type_text ? b.type_text : (b.kind == 12 ? "FAT12   " : "FAT16   "), 8);
    }
    // Without these two bytes check_FAT refuses the sector and logs nothing.
    if (b.signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

// Consistent layouts for a chosen cluster count, FAT length at its minimum.
Bs fat12(uint32_t clusters, unsigned fat_length)
{
    // The total is the sum of one reserved sector, two FATs, the root directory and the clusters.
    // With 2,000 clusters and a FAT of 6 sectors it is 1 + 12 + 14 + 2000 = 2027, which fits the
    // 16-bit field that FAT12 is expected to use.
    Bs b;
    b.kind = 12;
    b.root_entries = 224; // 14 sectors
    b.fat16 = fat_length;
    b.sect16 = 1 + 2 * fat_length + 14 + clusters;
    return b;
}

Bs fat16(uint32_t clusters, unsigned fat_length, unsigned spc = 1)
{
    Bs b;
    b.spc = spc;
    b.fat16 = fat_length;
    // The 32 is the root directory of 512 entries. For 20,000 clusters of 4 sectors this gives 1 +
    // 158 + 32 + 80000 = 80191, too large for 16 bits, so sect16 stays 0 and sect32 carries the
    // total. Which field is used also decides between MBR types 0x04 and 0x06 in the recovery
    // tests.
    const uint32_t sectors = 1 + 2 * fat_length + 32 + clusters * spc;
    if (sectors < 65536)
        b.sect16 = sectors;
    else
        b.sect32 = sectors;
    return b;
}

Bs fat32(uint32_t clusters, uint32_t fat_length)
{
    Bs b;
    b.kind = 32;
    // FAT32 has no fixed root directory, so the data area starts right behind the FATs. With a FAT
    // of 547 sectors that is sector 32 + 1094 = 1126, the number that recurs in the tests for root
    // clusters and labels.
    b.reserved = 32;
    b.root_entries = 0;
    b.fat32 = fat_length;
    b.sect32 = 32 + 2 * fat_length + clusters;
    return b;
}

// A memory disk holding the boot sector and room behind it for both FATs.
Disk disk_with(const std::vector<uint8_t> &sector, size_t sectors = 2200)
{
    // The rest of the disk is zero, which makes both FATs equal, so a comparison of the two adds
    // nothing to the log. The default of 2200 sectors covers the largest FAT area used here for
    // accepted volumes, 1126 sectors, and the root cluster behind it. The sector must not be
    // longer than the disk, as it is copied without a check.
    std::vector<uint8_t> data(sectors * 512, 0);
    memcpy(data.data(), sector.data(), sector.size());
    return fattest::memory_disk(data);
}

// FAT16, 20,000 clusters of 4 sectors, FAT of 79 sectors: data 191-80190.
Bs good16() { return fat16(20000, 79, 4); }
// FAT32, 70,000 one-sector clusters, FAT of 547 sectors.
Bs good32() { return fat32(70000, 547); }
// FAT12, 2,000 one-sector clusters, FAT of 6 sectors.
Bs good12() { return fat12(2000, 6); }

// Probes both sides of the two limits: up to 4084 clusters is FAT12, up to 65524 is FAT16, more is
// FAT32. The type text plays no part in that decision. Minimum lengths count two extra entries for
// the reserved numbers 0 and 1: 4084 clusters need 4086 * 1.5 = 6129 bytes, thus 12 sectors, and
// 65525 clusters need 65527 * 4 = 262108 bytes, thus 512 sectors.
TEST(CheckFat, ClusterCountDecidesTheType)
{
    struct Case {
        const char *name;
        Bs bs;
        unsigned upart;
        // Repeats the FAT length given to the layout helper, so that the second half of the loop
        // can go exactly one sector below it.
        unsigned min_length;
    } cases[] = {
        {"4084 clusters", fat12(4084, 12), UP_FAT12, 12},
        {"4085 clusters", fat16(4085, 16), UP_FAT16, 16},
        {"65524 clusters", fat16(65524, 256), UP_FAT16, 256},
        {"65525 clusters", fat32(65525, 512), UP_FAT32, 512},
    };
    for (const Case &c : cases) {
        // at the calculated minimum the FAT is long enough
        {
            LogCapture log;
            std::vector<uint8_t> s = build(c.bs);
            Disk disk = disk_with(s);
            part_record r = make_record();
            EXPECT_EQ(check_FAT(disk.get(), s.data(), &r, 0, 0), 0) << c.name;
            EXPECT_EQ(r.upart_type, c.upart) << c.name;
            EXPECT_EQ(log.text(), "") << c.name;
        }
        // one sector shorter is refused silently, the type already set
        {
            LogCapture log;
            Bs shorter = c.bs;
            if (c.bs.kind == 32) {
                shorter.fat32 = c.min_length - 1;
                // Both FATs lose a sector, so the data area starts 2 sectors earlier. Taking 2 off
                // the total keeps the cluster count, and with it the type; otherwise 65525 would
                // become 65527, and 4084 would rise to 4086 and turn FAT12 into FAT16.
                shorter.sect32 -= 2; // same cluster count
            } else {
                shorter.fat16 = c.min_length - 1;
                // Only the field that holds the total may be changed. Subtracting from a zero
                // sect16 would wrap and give the sector a bogus 16-bit total.
                if (shorter.sect16 != 0)
                    shorter.sect16 -= 2;
                else
                    shorter.sect32 -= 2;
            }
            std::vector<uint8_t> s = build(shorter);
            Disk disk = disk_with(s);
            part_record r = make_record();
            EXPECT_EQ(check_FAT(disk.get(), s.data(), &r, 0, 0), 1) << c.name;
            EXPECT_EQ(r.upart_type, c.upart) << c.name;
            EXPECT_EQ(log.text(), "") << c.name;
        }
    }
}

// Each row changes one thing in a good sector, so the expected log names the check that caught it.
// The upart column tells how far check_FAT got: 0 means refusal before a type was stored, while
// the row with a boot sector larger than its partition is refused with UP_FAT16 already in the
// record. Result 0 with a non-empty log marks oddities that are reported but tolerated, such as a
// single FAT or differing heads.
TEST(CheckFat, CorruptedBootSectors)
{
    // In the row "no sectors per FAT, label signature" the 0x29 in byte 38 makes the 32-bit length
    // 0x00290000, or 2,686,976 sectors. Two such FATs reach far behind the 80,191 sectors of the
    // volume, so it is refused silently instead of with the message about sectors per FAT.
    struct Case {
        const char *name;
        std::function<Bs()> make;
        std::function<void(std::vector<uint8_t> &)> patch; // after build, may be null
        // In bytes. 0 leaves the partition size unknown, and the rows with 0 expect no complaint
        // about size. The FAT16 volume has 80,191 sectors, so 80,190 is one too few and is
        // refused, while 80,192 is accepted without a message at verbose 0.
        uint64_t part_size;
        int result;
        unsigned upart;
        std::string log;
    } cases[] = {
        {"good FAT16", good16, nullptr, 0, 0, UP_FAT16, ""},
        {"good FAT12", good12, nullptr, 0, 0, UP_FAT12, ""},
        {"good FAT32", good32, nullptr, 0, 0, UP_FAT32, ""},
        {"no signature", [] { Bs b = good16(); b.signature = false; return b; }, nullptr, 0, 1, 0,
         ""},
        {"no jump opcode", [] { Bs b = good16(); b.jump0 = 0x00; return b; }, nullptr, 0, 1, 0, ""},
        {"three FATs", [] { Bs b = good16(); b.fats = 3; return b; }, nullptr, 0, 1, 0, ""},
        {"no FAT", [] { Bs b = good16(); b.fats = 0; return b; }, nullptr, 0, 1, 0, ""},
        {"short jump without nop", [] { Bs b = good16(); b.jump2 = 0x00; return b; }, nullptr, 0,
         1, 0, "check_FAT: Bad jump in FAT partition\n"},
        {"near jump", [] { Bs b = good16(); b.jump0 = 0xE9; b.jump2 = 0; return b; }, nullptr, 0,
         0, UP_FAT16, ""},
        {"0 sectors per cluster", [] { Bs b = good16(); b.spc = 0; return b; }, nullptr, 0, 1, 0,
         "check_FAT: Bad number of sectors per cluster\n"},
        {"3 sectors per cluster", [] { Bs b = good16(); b.spc = 3; return b; }, nullptr, 0, 1, 0,
         "check_FAT: Bad number of sectors per cluster\n"},
        {"one FAT", [] { Bs b = good16(); b.fats = 1; return b; }, nullptr, 0, 0, UP_FAT16,
         "check_FAT: Unusual, only one FAT\n"},
        {"media 0xF0", [] { Bs b = good16(); b.media = 0xF0; return b; }, nullptr, 0, 0, UP_FAT16,
         "check_FAT: Unusual media descriptor (0xf0!=0xf8)\n"},
        {"media 0xF9", [] { Bs b = good16(); b.media = 0xF9; return b; }, nullptr, 0, 0, UP_FAT16,
         "check_FAT: Unusual media descriptor (0xf9!=0xf8)\n"},
        {"media 0xF7", [] { Bs b = good16(); b.media = 0xF7; return b; }, nullptr, 0, 1, 0,
         "check_FAT: Bad media descriptor (0xf7!=0xf8)\n"},
        {"1024 bytes per sector", [] { Bs b = good16(); b.bps = 1024; return b; }, nullptr, 0, 1,
         0, "check_FAT: Incorrect number of bytes per sector 1024 (FAT) != 512 (HD)\n"},
        {"0 bytes per sector", [] { Bs b = good16(); b.bps = 0; return b; }, nullptr, 0, 1, 0,
         "check_FAT: Incorrect number of bytes per sector 0 (FAT) != 512 (HD)\n"},
        {"FAT16 2 reserved sectors", [] { Bs b = good16(); b.reserved = 2; return b; }, nullptr, 0,
         0, UP_FAT16, "check_FAT: Unusual number of reserved sectors 2 (FAT), should be 1.\n"},
        // byte 38 (0x29 when the label is valid) is also the third byte of
        // the 32-bit FAT length, which counts when the 16-bit one is 0
        {"FAT16 no sectors per FAT",
         [] { Bs b = good16(); b.fat16 = 0; b.ext_signature = 0; return b; }, nullptr, 0, 1, 0,
         "check_FAT: Incorrect number of sectors per FAT\n"},
        {"FAT16 no sectors per FAT, label signature", [] { Bs b = good16(); b.fat16 = 0; return b; },
         nullptr, 0, 1, 0, ""},
        {"FAT16 no root entries", [] { Bs b = good16(); b.root_entries = 0; return b; }, nullptr,
         0, 1, 0, "check_FAT: Bad number of entries in root dir\n"},
        {"FAT16 500 root entries", [] { Bs b = good16(); b.root_entries = 500; return b; }, nullptr,
         0, 1, 0, "check_FAT: Bad number of entries in root dir\n"},
        {"FAT16 marked FAT12", [] { Bs b = good16(); b.type_text = "FAT12   "; return b; },
         nullptr, 0, 0, UP_FAT16, "Should be marked as FAT16\n"},
        {"boot sector larger than partition", good16, nullptr, 80190ull * 512, 1, UP_FAT16,
         "test_FAT size boot_sector 80191 > partition 80190\n"},
        {"partition larger than boot sector", good16, nullptr, 80192ull * 512, 0, UP_FAT16, ""},
        {"heads differ", [] { Bs b = good16(); b.heads = 16; return b; }, nullptr, 0, 0, UP_FAT16,
         "heads/cylinder 16 (FAT) != 255 (HD)\n"},
        {"sectors per track differ", [] { Bs b = good16(); b.spt = 32; return b; }, nullptr, 0, 0,
         UP_FAT16, "sect/track 32 (FAT) != 63 (HD)\n"},
        {"FAT12 16-bit total 0", [] { Bs b = good12(); b.sect32 = b.sect16; b.sect16 = 0; return b; },
         nullptr, 0, 0, UP_FAT12, "check_FAT: Incorrect size of partition\n"},
        {"FAT12 2 reserved sectors", [] { Bs b = good12(); b.reserved = 2; return b; }, nullptr, 0,
         0, UP_FAT12, "check_FAT: Unusual number of reserved sectors 2 (FAT), should be 1.\n"},
        {"FAT12 no root entries", [] { Bs b = good12(); b.root_entries = 0; return b; }, nullptr,
         0, 1, 0, "check_FAT: Bad number of entries in root dir\n"},
        {"FAT12 sectors per FAT only in 32-bit field",
         [] {
             // The 32-bit field gets the length 6 before the 16-bit one is cleared. The signature
             // byte is cleared too, or it would raise that length by 0x290000. The cluster count
             // therefore stays at 2,000 and the sector is still seen as FAT12, which is then
             // refused because its length is missing from the 16-bit field.
             Bs b = good12();
             b.fat32 = b.fat16;
             b.fat16 = 0;
             b.ext_signature = 0;
             return b;
         },
         nullptr, 0, 1, 0,
         "check_FAT: Incorrect number of sectors per FAT\n"},
        {"FAT12 257 sectors per FAT", [] { Bs b = good12(); b.fat16 = 257; return b; }, nullptr, 0,
         1, 0, "check_FAT: Incorrect number of sectors per FAT\n"},
        {"FAT12 marked FAT16", [] { Bs b = good12(); b.type_text = "FAT16   "; return b; },
         nullptr, 0, 0, UP_FAT12, "Should be marked as FAT12\n"},
        {"FAT32 16-bit total non-zero",
         [] {
             // The FAT area has to shrink for this case to be FAT32 at all. With the usual 1126
             // sectors in front, a 16-bit total leaves at most 65535 - 1126 = 64409 clusters,
             // which is FAT16. With one reserved sector and two FATs of one sector, 65535 - 3
             // clusters are left, and the non-zero 16-bit total itself is what gets refused.
             Bs b = good32();
             b.reserved = 1;
             b.fat32 = 1;
             b.sect32 = 0;
             b.sect16 = 65535; // 65,532 clusters
             return b;
         },
         nullptr, 0, 1, 0, "check_FAT: Incorrect size of partition\n"},
        {"FAT32 root entries", [] { Bs b = good32(); b.root_entries = 512; return b; }, nullptr, 0,
         1, 0, "check_FAT: Bad number of entries in root dir\n"},
        {"FAT32 version 1.0", [] { Bs b = good32(); b.version_major = 1; return b; }, nullptr, 0,
         0, UP_FAT32, "check_FAT: Bad FAT32 version, should be 0.0\n"},
        {"FAT32 version 0.1", [] { Bs b = good32(); b.version_minor = 1; return b; }, nullptr, 0,
         0, UP_FAT32, "check_FAT: Bad FAT32 version, should be 0.0\n"},
        {"FAT32 root cluster 1", [] { Bs b = good32(); b.root_cluster = 1; return b; }, nullptr, 0,
         1, 0, "Bad root_cluster\n"},
        {"FAT32 root cluster C+2", [] { Bs b = good32(); b.root_cluster = 70002; return b; },
         nullptr, 0, 1, 0, "Bad root_cluster\n"},
        {"FAT32 root cluster C+1", [] { Bs b = good32(); b.root_cluster = 70001; return b; },
         nullptr, 0, 0, UP_FAT32, ""},
        {"FAT32 not marked", [] { Bs b = good32(); b.type_text = "FAT     "; return b; }, nullptr,
         0, 0, UP_FAT32, "Should be marked as FAT32\n"},
        // The data area would start behind the last sector: the cluster count
        // wraps to 4,294,967,264 and its 32-bit minimum FAT length to 0.
        {"data area past the last sector",
         [] { Bs b = good32(); b.fat32 = 100; b.sect32 = 200; return b; }, nullptr, 0, 1, 0, ""},
        // 4.2e9 clusters: more than a 28-bit FAT32 entry numbers.
        {"more clusters than FAT32 entries address",
         [] { Bs b = good32(); b.fat32 = 0x02000000; b.sect32 = 0xFFFFFFFF; return b; }, nullptr,
         0, 1, 0, ""},
        {"bytes per sector read as two bytes",
         good16, [](std::vector<uint8_t> &s) { s[11] = 0x00; s[12] = 0x04; }, 0, 1, 0,
         "check_FAT: Incorrect number of bytes per sector 1024 (FAT) != 512 (HD)\n"},
    };
    // The patch works on the finished bytes, after build() has placed each field, and before the
    // disk is made, so the disk and the buffer passed to check_FAT hold the same sector.
    for (const Case &c : cases) {
        std::vector<uint8_t> s = build(c.make());
        if (c.patch)
            c.patch(s);
        Disk disk = disk_with(s);
        part_record r = make_record(0, c.part_size);
        LogCapture log;
        EXPECT_EQ(check_FAT(disk.get(), s.data(), &r, 0, 0), c.result) << c.name;
        EXPECT_EQ(r.upart_type, c.upart) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

// Checks the numbers printed for an accepted volume. For FAT16 they run on from each other: FAT 1
// at 1-79, FAT 2 at 80-158, root directory from 159 for 32 sectors, data from 191. The last
// cluster number is the count plus one, as numbering starts at 2.
TEST(CheckFat, VerboseReportsLayout)
{
    // Root cluster 5 of the FAT32 row lies 3 one-sector clusters into the data area, so 1126 + 3 =
    // 1129 is printed as start_rootdir. With a single FAT the FAT2 range repeats that of FAT1, and
    // the 6 sectors saved become clusters: 2027 - 21 = 2006, still covered by a FAT of 6 sectors.
    struct Case {
        const char *name;
        Bs bs;
        uint64_t part_size;
        int verbose;
        // Kept at 0 in these rows, as a sector dump would add its lines to the compared text.
        int dump;
        std::string log;
    } cases[] = {
        {"FAT16 verbose 1", good16(), 0, 1, 0,
         "FAT16 at 0/0/1\n"
         "FAT1 : 1-79\nFAT2 : 80-158\nstart_rootdir : 159\nData : 191-80190\n"
         "sectors : 80191\ncluster_size : 4\nno_of_cluster : 20000 (2 - 20001)\n"
         "fat_length 79 calculated 79\n"},
        {"FAT16 verbose 2, partition larger", good16(), 80192ull * 512, 2, 0,
         "test_FAT\nnumber of cluster = 20000\nFAT16 at 0/0/1\n"
         "Info: size boot_sector 80191, partition 80192\n"
         "FAT1 : 1-79\nFAT2 : 80-158\nstart_rootdir : 159\nData : 191-80190\n"
         "sectors : 80191\ncluster_size : 4\nno_of_cluster : 20000 (2 - 20001)\n"
         "fat_length 79 calculated 79\n"},
        {"FAT32 verbose 1, root cluster 5", [] { Bs b = good32(); b.root_cluster = 5; return b; }(),
         0, 1, 0,
         "FAT32 at 0/0/1\n"
         "FAT1 : 32-578\nFAT2 : 579-1125\nstart_rootdir : 1129 root cluster : 5\n"
         "Data : 1126-71125\nsectors : 71126\ncluster_size : 1\n"
         "no_of_cluster : 70000 (2 - 70001)\nfat_length 547 calculated 547\n"},
        {"FAT12 one FAT, verbose 1", [] { Bs b = good12(); b.fats = 1; return b; }(), 0, 1, 0,
         "check_FAT: Unusual, only one FAT\nFAT12 at 0/0/1\n"
         "FAT1 : 1-6\nFAT2 : 1-6\nstart_rootdir : 7\nData : 21-2026\n"
         "sectors : 2027\ncluster_size : 1\nno_of_cluster : 2006 (2 - 2007)\n"
         "fat_length 6 calculated 6\n"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> s = build(c.bs);
        Disk disk = disk_with(s);
        part_record r = make_record(0, c.part_size);
        LogCapture log;
        EXPECT_EQ(check_FAT(disk.get(), s.data(), &r, c.verbose, c.dump), 0) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

// With dump set the sector is logged in rows of 16 bytes even though verbose is 0. The first row
// starts with the jump bytes and the "MS" of the system name. Row 01F0 has to be there as the last
// one of 512 bytes, and a row 0200 would mean that the dump ran past the sector.
TEST(CheckFat, DumpLogsTheSector)
{
    std::vector<uint8_t> s = build(good16());
    Disk disk = disk_with(s);
    part_record r = make_record();
    LogCapture log;
    ASSERT_EQ(check_FAT(disk.get(), s.data(), &r, 0, 1), 0);
    const std::string text = log.text();
    ASSERT_EQ(text.rfind("test_FAT\n0000 eb3c904d ", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("\n01F0 "), std::string::npos);
    EXPECT_EQ(text.find("\n0200 "), std::string::npos);
}

// FAT 1 and FAT 2 of a memory disk; fills FAT 2 from FAT 1 and then
// changes single sectors.
TEST(CompFat, ComparesTheFirstThousandSectors)
{
    // The expected messages show the comparison working in chunks of 16 sectors: a change in
    // sector 20 is reported as 16-32, one in sector 39 as the short final chunk 32-40. Only the
    // first 1,000 sectors count, so sector 999 falls in the cut chunk 992-1000 and a change in
    // sector 1100 goes unnoticed.
    struct Case {
        const char *name;
        uint64_t fat_length;
        std::vector<uint64_t> differing; // sectors of FAT 2 (from its start) changed
        // Numbered from the start of the disk, not of a FAT. With one reserved sector, 1 + 3 lies
        // in FAT 1 and 1 + 40 + 3 at the same place in FAT 2.
        std::set<uint64_t> bad;          // unreadable disk sectors
        int result;
        std::string log;
        uint64_t last_read_end; // highest byte read, 0 = no check
    } cases[] = {
        {"equal", 40, {}, {}, 0, "", 0},
        {"differs in sector 20", 40, {20}, {}, 1, "FAT differs, FAT sectors=16-32/40\n", 0},
        {"differs in last partial chunk", 40, {39}, {}, 1, "FAT differs, FAT sectors=32-40/40\n",
         0},
        {"differs past sector 1000", 1200, {1100}, {}, 0, "", 0},
        {"differs in sector 999", 1200, {999}, {}, 1, "FAT differs, FAT sectors=992-1000/1200\n",
         0},
        {"FAT 1 unreadable", 40, {}, {1 + 3}, 1, "comp_FAT: can't read FAT1\n", 0},
        {"FAT 2 unreadable", 40, {}, {1 + 40 + 3}, 1, "comp_FAT: can't read FAT2\n", 0},
        {"empty FAT", 0, {}, {}, 0, "", 0},
    };
    for (const Case &c : cases) {
        const uint64_t reserved = 1;
        // One sector is left over behind FAT 2, so a read going too far would succeed on the disk
        // and has to be caught by the limit at the end of the loop.
        std::vector<uint8_t> data((reserved + 2 * c.fat_length + 1) * 512);
        std::vector<uint8_t> fat = rvtest::pattern_bytes(c.fat_length * 512, 7);
        std::copy(fat.begin(), fat.end(), data.begin() + reserved * 512);
        std::copy(fat.begin(), fat.end(), data.begin() + (reserved + c.fat_length) * 512);
        // XOR with a non-zero value always alters the byte, whatever the pattern holds there. A
        // plain assignment could happen to write the value already present.
        for (uint64_t d : c.differing)
            data[(reserved + c.fat_length + d) * 512 + 100] ^= 0x5A;
        Disk disk = fattest::memory_disk(data);
        rvtest::fake_of(disk.get())->bad_sectors = c.bad;
        part_record r = make_record();
        LogCapture log;
        EXPECT_EQ(comp_FAT(disk.get(), &r, c.fat_length, reserved), c.result) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        // no read reaches past the first 1,000 sectors of FAT 2
        const uint64_t limit = (reserved + c.fat_length + std::min<uint64_t>(c.fat_length, 1000)) * 512;
        // Checks where the reads went, not just the outcome. For a FAT of 1,200 sectors no read
        // may end behind sector 1 + 1200 + 1000 = 2201, and for one of 40 sectors none behind
        // sector 81. An empty FAT leaves only the reserved sector in range.
        for (const auto &rd : rvtest::fake_of(disk.get())->reads)
            EXPECT_LE(rd.offset + rd.count, limit) << c.name;
    }
}

// Result 0 accepts a name and 1 refuses it. Control characters, bytes from 0x80 up and the
// punctuation listed here are refused, while 0x7F passes. Only the first length bytes are looked
// at, so "ABC*" passes with 3 and fails with 4, and a NUL ends the name early, which hides the '*'
// in the last row.
TEST(VolumeName, AcceptableCharacters)
{
    struct Case {
        const char *text;
        int length;
        int result;
    } cases[] = {
        {"", 11, 0},           {"NO NAME", 11, 0},   {"MY-DISK_1", 11, 0},
        {"A\"B", 11, 1},       {"A*B", 11, 1},       {"A/B", 11, 1},
        {"A:B", 11, 1},        {"A<B", 11, 1},       {"A>B", 11, 1},
        {"A?B", 11, 1},        {"A\\B", 11, 1},      {"A|B", 11, 1},
        {"A\x1f", 11, 1},      {"A\x7f", 11, 0},     {"A\x80", 11, 1},
        {"\xc4\xe3\xba\xc3", 11, 1}, // GBK
        {"ABC*", 3, 0},        {"ABC*", 4, 1},       {"*", 0, 0},
        {"AB\0*", 11, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_volume_name(c.text, c.length), c.result)
            << "\"" << c.text << "\" n=" << c.length;
}

// A FAT32 volume in memory with a root-directory cluster of chosen entries.
struct Fat32Volume {
    Bs bs;
    std::vector<uint8_t> data;
    // Byte offset of the root cluster. Entries are written and bad sectors chosen relative to it,
    // so it must follow the same formula as the code that reads the label: with cluster 2 it is
    // (32 + 1094) * 512 = 576,512 bytes.
    uint64_t root_offset;
    Fat32Volume(unsigned spc, uint32_t root_cluster) : bs(good32())
    {
        // Changes the cluster size but leaves the total sector count of good32() alone. That is
        // enough here, because fat32_set_part_name is called directly and the sector does not go
        // through check_FAT.
        bs.spc = spc;
        bs.root_cluster = root_cluster;
        bs.label = "BOOTLABEL";
        // reserved + 2 FATs, then the data area
        root_offset = (32ull + 2 * bs.fat32 + (uint64_t)spc * (root_cluster - 2)) * 512;
        // Room for the root cluster and one more of the same size, all zero. A zero entry ends the
        // directory, so entries a test doesn't write act as its end. The boot sector is copied in
        // only after this, as assign() replaces the whole content.
        data.assign(root_offset + (uint64_t)spc * 512 * 2, 0);
        std::vector<uint8_t> s = build(bs);
        std::copy(s.begin(), s.end(), data.begin());
    }
    // Places a 32-byte directory entry: 11 name bytes without terminator, then the attribute byte.
    // name11 must supply all 11 bytes, blanks included. A cluster holds 16 entries per sector, and
    // the index is not checked against the buffer.
    void entry(unsigned index, const char *name11, uint8_t attr)
    {
        uint8_t *e = &data[root_offset + index * 32];
        memcpy(e, name11, 11);
        e[11] = attr;
    }
};

// The label in the root directory takes precedence, and the one in the boot sector is the fallback
// when no usable entry is found. The attribute decides: 0x08 and 0x28 are labels, 0x20 a file,
// 0x10 a directory, and 0x0F a long-name entry that also has the label bit but must not count. The
// boot sector always says "BOOTLABEL", which shows the source that was used.
TEST(Fat32SetPartName, LabelFromRootDirectory)
{
    struct Case {
        const char *name;
        unsigned spc;
        std::function<void(Fat32Volume &)> fill;
        std::set<uint64_t> bad;
        std::string volume_name;
        std::string log;
    } cases[] = {
        {"label entry", 1, [](Fat32Volume &v) { v.entry(0, "ROOTLABEL  ", 0x08); }, {},
         "ROOTLABEL", ""},
        {"archive label bits", 1, [](Fat32Volume &v) { v.entry(0, "ROOT2      ", 0x28); }, {},
         "ROOT2", ""},
        {"after files", 1,
         [](Fat32Volume &v) {
             v.entry(0, "FILE    TXT", 0x20);
             v.entry(1, "SUBDIR     ", 0x10);
             v.entry(2, "LATE       ", 0x08);
         },
         {}, "LATE", ""},
        {"last label wins", 1,
         [](Fat32Volume &v) {
             v.entry(0, "FIRST      ", 0x08);
             v.entry(1, "SECOND     ", 0x08);
         },
         {}, "SECOND", ""},
        {"long-name entry skipped", 1,
         [](Fat32Volume &v) { v.entry(0, "ALONGNAME  ", 0x0F); }, {}, "BOOTLABEL",
         "set_FAT_info: name from BS used\n"},
        {"deleted label skipped", 1,
         [](Fat32Volume &v) { v.entry(0, "\xe5OLDLABEL  ", 0x08); }, {}, "BOOTLABEL",
         "set_FAT_info: name from BS used\n"},
        {"walk ends at a free entry", 1,
         [](Fat32Volume &v) {
             v.entry(0, "FILE    TXT", 0x20);
             v.entry(2, "HIDDEN     ", 0x08); // entry 1 is zero
         },
         {}, "BOOTLABEL", "set_FAT_info: name from BS used\n"},
        {"16 entries per sector of the cluster", 2,
         [](Fat32Volume &v) {
             // 31 files fill the first sector and all but the last slot of the second. The label
             // sits in entry 31, the last one of a two-sector cluster, and is found only if the
             // whole cluster is read and walked.
             for (unsigned i = 0; i < 31; i++)
                 v.entry(i, "FILE    TXT", 0x20);
             v.entry(31, "INSECOND   ", 0x08);
         },
         {}, "INSECOND", ""},
        {"refused root label, boot sector used", 1,
         [](Fat32Volume &v) { v.entry(0, "BAD?LABEL  ", 0x08); }, {}, "BOOTLABEL",
         "set_FAT_info: name from BS used\n"},
        {"GBK label refused", 1,
         [](Fat32Volume &v) {
             v.entry(0, "\xc4\xe3\xba\xc3       ", 0x08);
             // Overwrites the boot-sector label as well, at its FAT32 offset 71. With both sources
             // refused, the name has to end up empty, although the log still says that the boot
             // sector was used.
             memcpy(&v.data[71], "\xc4\xe3\xba\xc3       ", 11);
         },
         {}, "", "set_FAT_info: name from BS used\n"},
        {"EFI", 1, [](Fat32Volume &v) { v.entry(0, "EFI        ", 0x08); }, {}, "EFI", ""},
        {"unreadable root cluster", 1, [](Fat32Volume &v) { v.entry(0, "ROOT       ", 0x08); },
         {32 + 2 * 547}, "BOOTLABEL",
         "fat32_set_part_name() cannot read FAT32 root cluster.\n"
         "set_FAT_info: name from BS used\n"},
    };
    for (const Case &c : cases) {
        Fat32Volume v(c.spc, 2);
        c.fill(v);
        Disk disk = fattest::memory_disk(v.data);
        rvtest::fake_of(disk.get())->bad_sectors = c.bad;
        part_record r = make_record();
        // The old name must not survive. The case in which both labels are refused would show it
        // if the function only wrote on success.
        strcpy(r.volume_name, "stale");
        r.upart_type = UP_FAT32;
        LogCapture log;
        // The result is 0 in each row, even with an unreadable root cluster: a missing label
        // doesn't make the volume unusable.
        EXPECT_EQ(fat32_set_part_name(disk.get(), v.data.data(), &r), 0) << c.name;
        EXPECT_EQ(std::string(r.volume_name), c.volume_name) << c.name;
        EXPECT_STREQ(r.description_text, "FAT32") << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

// FAT12 and FAT16 take their label from the boot sector alone, and only when byte 38 is 0x29. A
// refused or missing label leaves the name empty and the result 0. A type that is not FAT returns
// 1; the name is cleared even then, but the description stays as it was.
TEST(Fat32SetPartName, Fat12And16LabelsAndOtherTypes)
{
    struct Case {
        const char *name;
        unsigned upart;
        uint8_t ext_signature;
        const char *label;
        int result;
        std::string volume_name;
        std::string description;
        std::string log;
    } cases[] = {
        {"FAT12 label", UP_FAT12, 0x29, "FLOPPY", 0, "FLOPPY", "FAT12", ""},
        {"FAT16 label with inner blank", UP_FAT16, 0x29, "MY DISK", 0, "MY DISK", "FAT16", ""},
        {"no extended signature", UP_FAT16, 0x28, "MY DISK", 0, "", "FAT16", ""},
        {"refused label", UP_FAT16, 0x29, "A:B", 0, "", "FAT16", ""},
        {"GBK label", UP_FAT12, 0x29, "\xc4\xe3\xba\xc3", 0, "", "FAT12", ""},
        {"NTFS type", UP_NTFS, 0x29, "MY DISK", 1, "", "unchanged",
         "set_FAT_info unknown upart_type\n"},
    };
    for (const Case &c : cases) {
        // One FAT16 sector serves the FAT12 rows too, since both keep the label at byte 43 and the
        // function goes by the type in the record, not by the cluster count.
        Bs b = good16();
        b.ext_signature = c.ext_signature;
        b.label = c.label;
        std::vector<uint8_t> s = build(b);
        // 8 sectors are enough, because no root directory has to be read for these types.
        Disk disk = disk_with(s, 8);
        part_record r = make_record();
        strcpy(r.volume_name, "stale");
        strcpy(r.description_text, "unchanged");
        r.upart_type = c.upart;
        LogCapture log;
        EXPECT_EQ(fat32_set_part_name(disk.get(), s.data(), &r), c.result) << c.name;
        EXPECT_EQ(std::string(r.volume_name), c.volume_name) << c.name;
        EXPECT_EQ(std::string(r.description_text), c.description) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

TEST(RecoverFat, TypeIdsAndGuids)
{
    // 255 heads x 63 sectors: cylinder 1024 starts at byte 8,422,686,720.
    const uint64_t cyl1024 = 1024ull * 255 * 63 * 512;
    // The memory disk is far shorter than the offset of the distant rows, yet recovery has to
    // succeed there, as the sector is passed in by the caller. The FAT32 label then comes from the
    // boot sector. The 4,150 sectors of the second row fit the 16-bit total, which gives type
    // 0x04, while the 80,191 of the third need the 32-bit one and give 0x06.
    struct Case {
        const char *name;
        Bs bs;
        uint64_t offset;
        unsigned mbr;
        const uint8_t *guid;
        uint64_t size;
        std::string volume_name;
    } cases[] = {
        {"FAT12", good12(), 0, 0x01, kBasicData, 2027ull * 512, "NO NAME"},
        {"FAT16 16-bit total", fat16(4085, 16), 0, 0x04, kBasicData, 4150ull * 512, "NO NAME"},
        {"FAT16 32-bit total", good16(), 0, 0x06, kBasicData, 80191ull * 512, "NO NAME"},
        {"FAT16 ends beyond cylinder 1024", good16(), cyl1024, 0x0E, kBasicData, 80191ull * 512,
         "NO NAME"},
        {"FAT32", good32(), 0, 0x0B, kBasicData, 71126ull * 512, "NO NAME"},
        {"FAT32 ends beyond cylinder 1024", good32(), cyl1024, 0x0C, kBasicData, 71126ull * 512,
         "NO NAME"},
        {"FAT32 named EFI", [] { Bs b = good32(); b.label = "EFI"; return b; }(), 0, 0x0B,
         kEfiSystem, 71126ull * 512, "EFI"},
        {"FAT32 named EFIX", [] { Bs b = good32(); b.label = "EFIX"; return b; }(), 0, 0x0B,
         kBasicData, 71126ull * 512, "EFIX"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> s = build(c.bs);
        Disk disk = disk_with(s);
        part_record r = make_record(c.offset, 0);
        // A leftover value that recovery has to reset to 0, because this volume was not found
        // through its backup sector.
        r.second_superblock_offset = 77;
        LogCapture log;
        ASSERT_EQ(recover_FAT(disk.get(), s.data(), &r, 0, 0, 0), 0) << c.name;
        EXPECT_EQ(r.mbr_type_id, c.mbr) << c.name;
        EXPECT_EQ(memcmp(r.gpt_type_guid, c.guid, 16), 0) << c.name;
        // The record came in with size 0, so the size is taken from the boot sector's own total,
        // not from the caller.
        EXPECT_EQ(r.part_size, c.size) << c.name;
        EXPECT_EQ(r.part_offset, c.offset) << c.name;
        EXPECT_EQ(r.first_superblock_offset, 0u) << c.name;
        EXPECT_EQ(r.second_superblock_offset, 0u) << c.name;
        EXPECT_EQ(r.superblock_size, 512u) << c.name;
        EXPECT_EQ(std::string(r.volume_name), c.volume_name) << c.name;
    }
}

// The first part asks for a dump at verbose 0 and still expects the line naming the type. The
// second makes sure that a refused sector leaves no trace in the record.
TEST(RecoverFat, VerboseAndRejects)
{
    std::vector<uint8_t> s = build(good12());
    Disk disk = disk_with(s);
    {
        part_record r = make_record(0, 0);
        LogCapture log;
        ASSERT_EQ(recover_FAT(disk.get(), s.data(), &r, 0, 1, 0), 0);
        const std::string text = log.text();
        EXPECT_EQ(text.rfind("test_FAT\n0000 ", 0), 0u);
        EXPECT_NE(text.find("\nFAT12 at 0/0/1\n"), std::string::npos);
    }
    {
        std::vector<uint8_t> bad = s;
        // 3 is not a power of two, so the sector is refused for its cluster size before a type is
        // stored. Only that early kind of refusal fits the comparison of the whole record that
        // follows.
        bad[13] = 3;
        part_record r = make_record(4096, 0);
        part_record before = r;
        LogCapture log;
        EXPECT_EQ(recover_FAT(disk.get(), bad.data(), &r, 0, 0, 0), 1);
        EXPECT_TRUE(fattest::same_record(r, before));
    }
}

// The backup boot sector of FAT32 lies six 512-byte sectors in.
TEST(RecoverFat, Fat32FromBackupBootSector)
{
    // The distance is 6 * 512 = 3072 bytes whatever the disk's sector size, so both rows at 1 MiB
    // move back by the same amount. At 3072 the volume starts exactly at byte 0, which is still
    // allowed. At 2560 the subtraction would fall below zero, so the call returns 1 and leaves the
    // offset alone.
    struct Case {
        const char *name;
        uint32_t sector_size;
        uint64_t found_at;
        int result;
        uint64_t offset;
    } cases[] = {
        {"512-byte sectors", 512, 1048576 + 3072, 0, 1048576},
        {"4096-byte sectors", 4096, 1048576 + 3072, 0, 1048576},
        {"found at 3072", 512, 3072, 0, 0},
        // would move the volume before the disk's first byte
        {"found at 2560", 512, 2560, 1, 2560},
    };
    for (const Case &c : cases) {
        Bs b = good32();
        // The boot sector has to name the disk's own sector size, or check_FAT would refuse the
        // 4096-byte row for the mismatch.
        b.bps = c.sector_size;
        std::vector<uint8_t> s = build(b);
        std::vector<uint8_t> data(8 * 4096, 0);
        Disk disk = fattest::memory_disk(data, c.sector_size);
        part_record r = make_record(c.found_at, 0);
        LogCapture log;
        EXPECT_EQ(recover_FAT(disk.get(), s.data(), &r, 0, 0, 1), c.result) << c.name;
        EXPECT_EQ(r.part_offset, c.offset) << c.name;
        EXPECT_EQ(r.second_superblock_offset, c.result == 0 ? 3072u : 0u) << c.name;
        // Holds for the refused row too: the type is stored before the offset is moved, so a
        // caller must go by the return value and not by upart_type.
        EXPECT_EQ(r.upart_type, (unsigned)UP_FAT32) << c.name;
    }
    // backup set for FAT16 changes nothing
    std::vector<uint8_t> s = build(good16());
    // For a type other than FAT32 the backup flag is ignored, so the offset stays at 8192 although
    // 3072 could have been subtracted from it.
    Disk disk = disk_with(s);
    part_record r = make_record(8192, 0);
    ASSERT_EQ(recover_FAT(disk.get(), s.data(), &r, 0, 0, 1), 0);
    EXPECT_EQ(r.part_offset, 8192u);
    EXPECT_EQ(r.second_superblock_offset, 0u);
}

TEST(TestFat, ShortReadAndVerboseFieldDump)
{
    {
        std::vector<uint8_t> s = build(good16());
        // The disk holds exactly one boot sector, which on its own would be valid. The expected
        // read error shows that test_FAT reads beyond these 512 bytes in a single request.
        Disk disk = fattest::memory_disk(std::vector<uint8_t>(s.begin(), s.end()));
        part_record r = make_record();
        LogCapture log;
        EXPECT_EQ(test_FAT(disk.get(), &r, 0), 1);
        EXPECT_EQ(log.text(), "check_FAT: can't read FAT boot sector\n");
    }
    {
        // FAT32 whose FAT is one sector short: the type is set, then refused
        Bs b = good32();
        // 70,000 clusters need 547 sectors, so 546 is refused. The total drops by 2 to 71,124 for
        // the same reason as in the cluster count test, and this is the total_sect value expected
        // in the dump.
        b.fat32 = 546;
        b.sect32 -= 2;
        std::vector<uint8_t> s = build(b);
        std::vector<uint8_t> data(2200 * 512, 0);
        std::copy(s.begin(), s.end(), data.begin());
        // Fills the FSInfo sector, which is sector 1 as byte 48 of the boot sector says: signature
        // at 484, free count at 488, next free cluster at 492. A count of 0xFFFFFFFF means unknown
        // and is printed as "uninitialised".
        put_le32(&data[512 + 484], 0x61417272);
        put_le32(&data[512 + 488], 0xFFFFFFFF);
        put_le32(&data[512 + 492], 5);
        Disk disk = fattest::memory_disk(data);
        part_record r = make_record();
        LogCapture log;
        EXPECT_EQ(test_FAT(disk.get(), &r, 1), 1);
        // Only the end of the log is compared, so messages of the preceding checks may come first.
        // The zeros for sectors and fat_length are right for FAT32, whose values stand in the
        // 32-bit fields further down.
        const std::string expect_tail =
            "\n\ntest_FAT()\n"
            "sector_size  512\ncluster_size 1\nreserved     32\nfats         2\n"
            "dir_entries  0\nsectors      0\nmedia        F8\nfat_length   0\n"
            "secs_track   63\nheads        255\nhidden       0\ntotal_sect   71124\n"
            "fat32_length 546\nflags        0000\nversion      0.0\nroot_cluster 2\n"
            "info_sector  1\nbackup_boot  6\nfree_count   uninitialised\nnext_free    5\n";
        const std::string text = log.text();
        ASSERT_GE(text.size(), expect_tail.size());
        EXPECT_EQ(text.substr(text.size() - expect_tail.size()), expect_tail);
        // The readers take the start of the volume and the sector size, and find the FSInfo sector
        // through the boot sector themselves. The free count comes back raw, without treating
        // 0xFFFFFFFF as special.
        EXPECT_EQ(fsinfo_free_count(data.data(), 512), 0xFFFFFFFFu);
        EXPECT_EQ(fsinfo_next_free(data.data(), 512), 5u);
    }
}

// These fields start at the odd offsets 11, 17 and 19, so they have to be put together from single
// bytes, low byte first: 0x00 and 0x10 make 0x1000 = 4096, 0xF0 and 0x01 make 0x01F0 = 496.
TEST(FieldReaders, UnalignedSixteenBitFields)
{
    std::vector<uint8_t> s(512, 0);
    s[11] = 0x00; s[12] = 0x10;
    s[17] = 0xF0; s[18] = 0x01;
    s[19] = 0xFF; s[20] = 0xFF;
    EXPECT_EQ(fat_bytes_per_sector(s.data()), 4096u);
    EXPECT_EQ(fat_root_entries(s.data()), 496u);
    EXPECT_EQ(fat_sectors16(s.data()), 65535u);
}

// The one layout every FAT reader works from, and the problems each of them
// rejects on.
TEST(FatLayout, DecodedOnceForEveryReader)
{
    // The remaining fields are still expected to be filled in when a problem is reported, with 0
    // where a division would be impossible. At 256 bytes per sector the 512 root entries take 64
    // sectors, so data starts at 1 + 158 + 64 = 223 and (80191 - 223) / 4 gives 19,992 clusters.
    // With 3 sectors per cluster 80000 / 3 is rounded down to 26,666.
    struct Case {
        const char *name;
        Bs bs;
        // 0 for a usable layout, otherwise the problem flag. The comparison is exact, so a flag
        // raised in addition to the expected one fails the row.
        unsigned problems;
        uint64_t data_start, fat2_start;
        uint32_t clusters, cluster_size;
    } cases[] = {
        {"FAT12", good12(), 0, 1 + 12 + 14, 1 + 6, 2000, 512},
        {"FAT16", good16(), 0, 1 + 158 + 32, 1 + 79, 20000, 2048},
        {"FAT32", good32(), 0, 32 + 1094, 32 + 547, 70000, 512},
        {"one FAT", [] { Bs b = good16(); b.fats = 1; return b; }(), 0, 1 + 79 + 32, 1, 20019, 2048},
        {"sector of 256 bytes", [] { Bs b = good16(); b.bps = 256; return b; }(),
         FAT_LAYOUT_BAD_SECTOR_SIZE, 1 + 158 + 64, 1 + 79, 19992, 1024},
        {"sector of 8 KiB", [] { Bs b = good16(); b.bps = 8192; return b; }(),
         FAT_LAYOUT_BAD_SECTOR_SIZE, 1 + 158 + 2, 1 + 79, 20007, 32768},
        {"no bytes per sector", [] { Bs b = good16(); b.bps = 0; return b; }(),
         FAT_LAYOUT_BAD_SECTOR_SIZE, 0, 1 + 79, 0, 0},
        {"three sectors per cluster", [] { Bs b = good16(); b.spc = 3; return b; }(),
         FAT_LAYOUT_BAD_CLUSTER_SIZE, 1 + 158 + 32, 1 + 79, 26666, 1536},
        {"no sectors per cluster", [] { Bs b = good16(); b.spc = 0; return b; }(),
         FAT_LAYOUT_BAD_CLUSTER_SIZE, 0, 1 + 79, 0, 0},
        {"no FAT", [] { Bs b = good16(); b.fats = 0; return b; }(), FAT_LAYOUT_NO_FAT, 1 + 32, 1, 20039, 2048},
        {"FATs of no sectors", fat32(1000, 0), FAT_LAYOUT_NO_FAT, 32, 32, 1000, 512},
        {"data area behind the end", [] { Bs b = good16(); b.sect16 = 100; b.sect32 = 0; return b; }(),
         FAT_LAYOUT_NO_DATA_AREA, 1 + 158 + 32, 1 + 79, 0, 2048},
        {"more clusters than FAT32 numbers", [] { Bs b = fat32(0, 1); b.sect32 = 0xFFFFFFFFu; return b; }(),
         FAT_LAYOUT_TOO_MANY_CLUSTERS, 34, 33, 0xFFFFFFDDu, 512},
    };
    for (const auto &c : cases) {
        const auto sector = build(c.bs);
        fat_layout l;
        // A recognisable fill instead of zeros: a field the decoder forgets to set shows up as
        // 0xA5 bytes, even in rows that expect 0.
        memset(&l, 0xA5, sizeof l);
        EXPECT_EQ(fat_decode_layout(sector.data(), &l), c.problems) << c.name;
        EXPECT_EQ(l.data_start, c.data_start) << c.name;
        EXPECT_EQ(l.fat1_start, c.bs.reserved) << c.name;
        EXPECT_EQ(l.fat2_start, c.fat2_start) << c.name;
        EXPECT_EQ(l.cluster_count, c.clusters) << c.name;
        EXPECT_EQ(l.cluster_size, c.cluster_size) << c.name;
        // Same rule as for every total here: the 16-bit field counts when it is non-zero. The row
        // with 100 sectors relies on it, having sect32 cleared as well.
        EXPECT_EQ(l.sectors, c.bs.sect16 != 0 ? c.bs.sect16 : c.bs.sect32) << c.name;
    }
}

// Entries of the three FAT types share one buffer at places that don't overlap, and each is read
// back through the type that gives it meaning. A FAT12 entry starts at byte n + n / 2 of the FAT
// and takes the low 12 bits of a 16-bit value for even n and the high 12 bits for odd n. Cluster 3
// is at byte 4: 0xABC3 shifted right by 4 is 0xABC.
TEST(GetNextCluster, DecodesEntries)
{
    // FAT starting at sector 1 of a memory disk
    std::vector<uint8_t> data(8 * 512, 0);
    // Sector 1 of the disk, matching the FAT start of 1 passed to get_next_cluster, so offsets
    // below are those within the FAT.
    uint8_t *fat = &data[512];
    // FAT12: clusters 2 and 3 packed in bytes 3..5: 2 -> 0x345, 3 -> 0xABC
    fat[3] = 0x45; fat[4] = 0xC3; fat[5] = 0xAB;
    // FAT12 cluster 341: bytes 511 and 512 of the FAT straddle sectors 1 and 2
    fat[511] = 0x70; fat[512] = 0x56; // odd: high 12 bits of 0x5670 -> 0x567
    // FAT12 cluster 340: bytes 510 and 511 (low 12 bits of 0x0?DE)
    fat[510] = 0xDE;                  // with fat[511] 0x70: 0x70DE & 0xFFF = 0x0DE
    // FAT12 cluster 700 at byte 1050, in FAT sectors 2 and 3
    fat[1050] = 0x21; fat[1051] = 0x03;
    // FAT16 cluster 300 at byte 600 (second FAT sector)
    put_le16(&fat[600], 0xFFF8);
    // FAT32 cluster 7 at byte 28, top bits masked
    put_le32(&fat[28], 0xF0000123);
    struct Case {
        const char *name;
        int type;
        uint32_t cluster;
        // 0 doubles as the error result, told apart here by the log. Callers that walk a chain can
        // stop on it, as cluster numbers start at 2.
        uint32_t value;
        std::string log;
    } cases[] = {
        {"FAT12 even", UP_FAT12, 2, 0x345, ""},
        {"FAT12 odd", UP_FAT12, 3, 0xABC, ""},
        {"FAT12 even before boundary", UP_FAT12, 340, 0x0DE, ""},
        {"FAT12 odd straddling two sectors", UP_FAT12, 341, 0x567, ""},
        {"FAT16 in second sector", UP_FAT16, 300, 0xFFF8, ""},
        {"FAT32 masked", UP_FAT32, 7, 0x0000123, ""},
        {"FAT32 beyond the disk", UP_FAT32, 0xFFFFFFFF, 0, "get_next_cluster read error\n"},
        {"unknown type", UP_NTFS, 2, 0, "fat get_next_cluster unknown fat type\n"},
    };
    for (const Case &c : cases) {
        Disk disk = fattest::memory_disk(data);
        part_record r = make_record();
        LogCapture log;
        EXPECT_EQ(get_next_cluster(disk.get(), &r, c.type, 1, c.cluster), c.value) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
    // FAT12 reads the entry's sector and the next one, no other
    Disk disk = fattest::memory_disk(data);
    // Disk sector 2 is the second sector of the FAT. Cluster 341 needs its byte 512 and must fail,
    // while cluster 700 at byte 1050 begins in the third sector and must not be affected.
    rvtest::fake_of(disk.get())->bad_sectors = {2};
    part_record r = make_record();
    LogCapture log;
    EXPECT_EQ(get_next_cluster(disk.get(), &r, UP_FAT12, 1, 341), 0u);
    EXPECT_EQ(log.text(), "get_next_cluster read error\n");
    EXPECT_EQ(get_next_cluster(disk.get(), &r, UP_FAT12, 1, 700), 0x321u); // disk sectors 3, 4
}

// The OS/2 boot manager is recognised by the bare text "FAT" followed by five blanks at byte 54,
// together with the 0x55 0xAA signature. "FAT16" at the same place must be turned down, or
// ordinary FAT volumes would be taken for it.
TEST(CheckOs2Mb, BootManagerSector)
{
    struct Case {
        const char *name;
        const char *text54;
        bool signature;
        size_t disk_bytes;
        int verbose;
        int result;
        unsigned upart;
        std::string log;
    } cases[] = {
        {"boot manager", "FAT     ", true, 1024, 0, 0, UP_OS2MB, ""},
        {"boot manager, verbose", "FAT     ", true, 1024, 1, 0, UP_OS2MB, "OS2MB at 0/0/1\n"},
        {"FAT16 text", "FAT16   ", true, 1024, 1, 1, 0, "\n\ntest_OS2MB()\n"},
        {"no signature", "FAT     ", false, 1024, 0, 1, 0, ""},
        {"short read", "FAT     ", true, 300, 0, 1, 0, "check_OS2MB: Read error\n"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data(1024, 0);
        memcpy(&data[54], c.text54, 8);
        if (c.signature) {
            data[510] = 0x55;
            data[511] = 0xAA;
        }
        // Cutting the disk after the bytes are set leaves the text at 54 in place for the 300-byte
        // row, which therefore fails only because the sector can't be read in full.
        data.resize(c.disk_bytes);
        Disk disk = fattest::memory_disk(data);
        part_record r = make_record();
        LogCapture log;
        EXPECT_EQ(check_OS2MB(disk.get(), &r, c.verbose), c.result) << c.name;
        EXPECT_EQ(r.upart_type, c.upart) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

// The ids have a meaning only in an MBR table, so the same id has to give 0 under a GPT table or
// with no table at all. The null table pointer also has to be tolerated without being followed.
TEST(IsPartFat, IntelTypeIdsOnly)
{
    part_table_type intel{};
    intel.name = "Intel";
    part_table_type gpt{};
    gpt.name = "EFI GPT";
    // The second row is the first with 0x10 added, the hidden variants. Going through all 256 ids
    // catches one that is accepted too many as well as one that is missing.
    const std::set<unsigned> fat_ids = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E,
                                        0x11, 0x14, 0x16, 0x1B, 0x1C, 0x1E};
    for (unsigned id = 0; id < 256; id++) {
        part_record r = make_record();
        r.mbr_type_id = id;
        r.table_type = &intel;
        EXPECT_EQ(is_part_fat(&r) != 0, fat_ids.count(id) == 1) << "Intel 0x" << std::hex << id;
        r.table_type = &gpt;
        EXPECT_EQ(is_part_fat(&r), 0) << "EFI GPT 0x" << std::hex << id;
        r.table_type = nullptr;
        EXPECT_EQ(is_part_fat(&r), 0) << "no table 0x" << std::hex << id;
    }
}

// ---- real images made by mkfs.vfat and mtools ----

struct FsckFacts {
    // 0 stands for a number not found in the report. Tests check this field before relying on the
    // others.
    uint64_t clusters = 0;
    uint64_t cluster_bytes = 0;
    uint64_t sectors = 0;
};

// The number in front of a phrase of fsck.fat's verbose report, 0 when absent.
uint64_t number_before(const std::string &out, const std::string &phrase)
{
    // Searching with a leading blank places the hit right behind the last digit of the number,
    // which is where the backward scan begins. Only the first occurrence of the phrase counts.
    const size_t at = out.find(" " + phrase);
    if (at == std::string::npos)
        return 0;
    size_t begin = at;
    while (begin > 0 && isdigit((unsigned char)out[begin - 1]))
        begin--;
    // The phrase can occur without a number in front, and then begin has not moved. Returning here
    // keeps std::stoull from throwing on an empty string.
    return begin == at ? 0 : std::stoull(out.substr(begin, at - begin));
}

// Gives the real-image tests a second opinion from an independent program. -v prints the layout
// and -n keeps fsck.fat from changing the image.
FsckFacts fsck_facts(const std::string &image)
{
    FsckFacts f;
    const std::string out = fattest::run_output("fsck.fat -v -n '" + image + "'");
    f.clusters = number_before(out, "data clusters");
    f.cluster_bytes = number_before(out, "bytes per cluster");
    f.sectors = number_before(out, "sectors total");
    return f;
}

struct RealCase {
    const char *name;
    int fat;
    unsigned mib;
    // Start of the volume within the image; the rest of the mib megabytes belongs to it. 2048
    // sectors of 512 bytes are 1 MiB.
    unsigned offset_sectors;
    unsigned spc;
    const char *label;
    unsigned upart;
    unsigned mbr;
};

// Sizes are chosen to reach each type with a small file. The two FAT16 rows differ in their MBR
// type: 40 MiB are 81,920 sectors and need the 32-bit total, while 31 MiB behind the offset are
// 63,488 and fit the 16-bit one. The backup test picks the last row by its index 5, so new rows
// belong at the end.
const RealCase kRealCases[] = {
    {"FAT12 whole image", 12, 4, 0, 4, "REALFAT12", UP_FAT12, 0x01},
    {"FAT12 at 1 MiB", 12, 5, 2048, 4, "OFS12", UP_FAT12, 0x01},
    {"FAT16 whole image", 16, 40, 0, 4, "REALFAT16", UP_FAT16, 0x06},
    {"FAT16 at 1 MiB", 16, 32, 2048, 4, "OFS16", UP_FAT16, 0x04},
    {"FAT32 whole image", 32, 64, 0, 1, "REALFAT32", UP_FAT32, 0x0B},
    {"FAT32 at 1 MiB", 32, 65, 2048, 1, "OFS32", UP_FAT32, 0x0B},
};

bool have_fat_tools()
{
    return rvtest::have_tool("mkfs.vfat") && rvtest::have_tool("fsck.fat") &&
           rvtest::have_tool("mcopy");
}

// Returns the path of a freshly formatted image, or an empty string when mkfs.vfat fails, which
// callers assert on.
std::string make_fat_image(const TempDir &dir, const RealCase &c)
{
    const std::string img = dir.file("fat.img");
    // Removing an old file first means that truncate creates one full of zeros, so nothing of an
    // earlier image can remain in areas mkfs.vfat doesn't write.
    rvtest::run("rm -f '" + img + "'; truncate -s " + std::to_string(c.mib) + "M '" + img + "'");
    // The geometry 255/63 is the one check_FAT compares with, which avoids warnings about heads
    // and sectors. The type is forced with -F and the cluster size with -s, since mkfs.vfat would
    // otherwise choose them by size.
    std::string cmd = "mkfs.vfat -F " + std::to_string(c.fat) + " -s " + std::to_string(c.spc) +
                      " -S 512 -g 255/63 -i 1234ABCD -n " + c.label;
    if (c.offset_sectors != 0)
        cmd += " --offset " + std::to_string(c.offset_sectors);
    if (rvtest::run(cmd + " '" + img + "'") != 0)
        return "";
    return img;
}

// Compares what check_FAT logs about an image with what fsck.fat says about the same volume, then
// recovers the volume from its boot sector alone and compares size, type and label again.
TEST(RealFatImages, RecognisedWithTypeSizesAndLabels)
{
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools missing";
    for (const RealCase &c : kRealCases) {
        TempDir dir;
        const std::string img = make_fat_image(dir, c);
        ASSERT_FALSE(img.empty()) << c.name;
        const uint64_t offset = c.offset_sectors * 512ull;
        // the volume alone, for fsck.fat to describe it
        const std::string vol = dir.file("vol.img");
        rvtest::run("dd if='" + img + "' of='" + vol + "' bs=512 skip=" +
                    std::to_string(c.offset_sectors));
        const FsckFacts facts = fsck_facts(vol);
        // Guards against a changed report format: if the phrase is no longer found, the facts are
        // all 0 and the later comparisons would fail with misleading messages.
        ASSERT_NE(facts.clusters, 0u) << c.name;

        Disk disk = fattest::open_image(img);
        ASSERT_TRUE(disk) << c.name;
        // The partition runs from the offset to the end of the image. For the 5 MiB row that is 4
        // MiB.
        part_record r = make_record(offset, (uint64_t)c.mib * 1048576 - offset);
        LogCapture log;
        ASSERT_EQ(test_FAT(disk.get(), &r, 1), 0) << c.name << "\n" << log.text();
        EXPECT_EQ(r.upart_type, c.upart) << c.name;
        EXPECT_EQ(std::string(r.volume_name), c.label) << c.name;
        EXPECT_EQ(std::string(r.description_text), "FAT" + std::to_string(c.fat)) << c.name;
        const std::string text = log.text();
        // The upper bound is the count plus one because the first cluster has number 2. Verbose
        // has to be at least 1 for these lines to be logged.
        EXPECT_NE(text.find("no_of_cluster : " + std::to_string(facts.clusters) + " (2 - " +
                            std::to_string(facts.clusters + 1) + ")\n"),
                  std::string::npos)
            << c.name << "\n" << text;
        EXPECT_NE(text.find("cluster_size : " + std::to_string(facts.cluster_bytes / 512) + "\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(text.find("sectors : " + std::to_string(facts.sectors) + "\n"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(text.find("FAT differs"), std::string::npos) << c.name;

        std::vector<uint8_t> sector = fattest::read_range(img, offset, 512);
        // Size 0 here, unlike above, so the size compared below can only come from the boot
        // sector.
        part_record found = make_record(offset, 0);
        ASSERT_EQ(recover_FAT(disk.get(), sector.data(), &found, 0, 0, 0), 0) << c.name;
        EXPECT_EQ(found.part_size, facts.sectors * 512) << c.name;
        EXPECT_EQ(found.mbr_type_id, c.mbr) << c.name;
        EXPECT_EQ(memcmp(found.gpt_type_guid, kBasicData, 16), 0) << c.name;
        EXPECT_EQ(std::string(found.volume_name), c.label) << c.name;
    }
}

// Boot-sector facts the test needs to find a file's first cluster.
struct FatGeometry {
    uint64_t reserved, fats, fat_length, root_entries, spc, root_cluster;
    // First sector of the data area, relative to the volume. The root directory is rounded up to
    // whole sectors: 224 entries give 14, 512 give 32, and the 0 entries of FAT32 give none. The
    // sum assumes 512-byte sectors, which holds for the images made here.
    uint64_t data_start() const
    {
        return reserved + fats * fat_length + (root_entries * 32 + 511) / 512;
    }
};

// Decodes the fields separately from the code under test, so a mistake there can't cancel itself
// out in the expectation.
FatGeometry geometry_of(const std::vector<uint8_t> &bs)
{
    FatGeometry g;
    g.reserved = le16(&bs[14]);
    g.fats = bs[16];
    g.fat_length = le16(&bs[22]) != 0 ? le16(&bs[22]) : le32(&bs[36]);
    g.root_entries = le16(&bs[17]);
    g.spc = bs[13];
    // These bytes are a root cluster only on FAT32. On the other types the value is read but not
    // used.
    g.root_cluster = le32(&bs[44]);
    return g;
}

// First cluster of a root-directory entry with the 11-byte short name.
uint32_t first_cluster_of(const std::string &img, uint64_t offset, const FatGeometry &g,
                          bool is32, const char *name11)
{
    const uint64_t root = is32 ? g.data_start() + g.spc * (g.root_cluster - 2)
                               : g.reserved + g.fats * g.fat_length;
    // Reads as many sectors as one cluster has, on FAT12 and FAT16 too. With 4 sectors that covers
    // the first 64 entries, plenty for the label and the few files the test creates.
    std::vector<uint8_t> dir = fattest::read_range(img, offset + root * 512, 512 * g.spc);
    // The cluster number is split in the entry: the low half is at byte 26, the high half at byte
    // 20. An unknown name yields 0, which can't be a real cluster.
    for (size_t i = 0; i + 32 <= dir.size(); i += 32)
        if (memcmp(&dir[i], name11, 11) == 0)
            return (uint32_t)le16(&dir[i + 26]) | ((uint32_t)le16(&dir[i + 20]) << 16);
    return 0;
}

// Follows a real chain with get_next_cluster and checks that the clusters, put together in that
// order, give back the file. Only volumes behind an offset are used, so that leaving out the
// partition offset when reading the FAT would show.
TEST(RealFatImages, ChainOfACopiedFileMatchesItsBytes)
{
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools missing";
    for (const RealCase &c : kRealCases) {
        if (c.offset_sectors == 0)
            continue;
        TempDir dir;
        const std::string img = make_fat_image(dir, c);
        ASSERT_FALSE(img.empty()) << c.name;
        const uint64_t offset = c.offset_sectors * 512ull;
        const uint64_t cluster_bytes = c.spc * 512ull;
        // one-cluster files around a freed cluster fragment the big file
        const std::vector<uint8_t> big = rvtest::pattern_bytes(400 * cluster_bytes + 100, c.fat);
        rvtest::write_file(dir.file("big.bin"), big);
        rvtest::write_file(dir.file("a.bin"), rvtest::pattern_bytes(cluster_bytes, 1));
        rvtest::write_file(dir.file("b.bin"), rvtest::pattern_bytes(cluster_bytes, 2));
        const std::string target = "-i '" + img + "@@" + std::to_string(offset) + "'";
        // Deleting a.bin frees a cluster in front of b.bin. The big file can start in that gap and
        // then has to jump over b.bin, which makes its chain non-contiguous.
        ASSERT_EQ(rvtest::run("MTOOLS_SKIP_CHECK=1 mcopy " + target + " '" + dir.file("a.bin") +
                              "' '" + dir.file("b.bin") + "' ::/ && MTOOLS_SKIP_CHECK=1 mdel " +
                              target + " ::/a.bin"),
                  0)
            << c.name;
        // FAT32: forget the FSInfo next-free hint so the freed cluster is reused
        if (c.fat == 32)
            fattest::patch_file(img, offset + 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_EQ(rvtest::run("MTOOLS_SKIP_CHECK=1 mcopy " + target + " '" + dir.file("big.bin") +
                              "' ::/"),
                  0)
            << c.name;

        const std::vector<uint8_t> bs = fattest::read_range(img, offset, 512);
        const FatGeometry g = geometry_of(bs);
        uint32_t cluster = first_cluster_of(img, offset, g, c.fat == 32, "BIG     BIN");
        ASSERT_GE(cluster, 2u) << c.name;

        Disk disk = fattest::open_image(img);
        ASSERT_TRUE(disk) << c.name;
        part_record r = make_record(offset, 0);
        // Lowest value of each type that marks the end of a chain. Anything from there up ends the
        // file, so the loop tests a range and not a single value.
        const uint32_t end_marker = c.fat == 12 ? 0xFF8 : c.fat == 16 ? 0xFFF8 : 0x0FFFFFF8;
        std::vector<uint8_t> content;
        std::vector<uint32_t> chain;
        LogCapture log;
        // Stops on three conditions: a value below 2, which includes the 0 returned on errors, an
        // end marker, and a length of 1,000, which keeps a chain that runs in a circle from
        // looping forever.
        while (cluster >= 2 && cluster < end_marker && chain.size() < 1000) {
            chain.push_back(cluster);
            std::vector<uint8_t> bytes = fattest::read_range(
                img, offset + (g.data_start() + (cluster - 2) * g.spc) * 512, cluster_bytes);
            content.insert(content.end(), bytes.begin(), bytes.end());
            cluster = get_next_cluster(disk.get(), &r, (int)c.upart, g.reserved, cluster);
        }
        // Tells a proper end apart from the other two ways out of the loop.
        EXPECT_GE(cluster, end_marker) << c.name;
        EXPECT_EQ(chain.size(), 401u) << c.name;
        ASSERT_GE(content.size(), big.size()) << c.name;
        // Drops the unused rest of the last cluster, which is no part of the file.
        content.resize(big.size());
        EXPECT_TRUE(content == big) << c.name;
        EXPECT_EQ(log.text(), "") << c.name;
        bool jumps = false;
        // Confirms that the setup worked. In a contiguous chain a get_next_cluster that merely
        // added one would pass nearly unnoticed.
        for (size_t i = 1; i < chain.size(); i++)
            jumps |= chain[i] != chain[i - 1] + 1;
        EXPECT_TRUE(jumps) << c.name << ": the chain was expected to be fragmented";
        if (c.fat == 12) {
            // the entry of cluster 341 straddles the first two FAT sectors
            bool straddles = false;
            // Uses the byte offset of a FAT12 entry, n + n / 2. A remainder of 511 puts its two
            // bytes into different sectors, as for 341 + 170 = 511.
            for (uint32_t n : chain)
                straddles |= (n + n / 2) % 512 == 511;
            EXPECT_TRUE(straddles) << c.name;
        }
    }
}

TEST(RealFatImages, Fat32FoundThroughBackupBootSector)
{
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools missing";
    // The FAT32 row at 1 MiB. Its offset leaves room to move back by 3072 bytes.
    const RealCase &c = kRealCases[5];
    TempDir dir;
    const std::string img = make_fat_image(dir, c);
    ASSERT_FALSE(img.empty());
    const uint64_t offset = c.offset_sectors * 512ull;
    // A boot-sector label that differs from the root directory's shows
    // which of the two was read.
    fattest::patch_file(img, offset + 71, {'B', 'S', 'O', 'N', 'L', 'Y', ' ', ' ', ' ', ' ', ' '});
    // The backup copy, six sectors in, gets the same label, because this is the sector handed to
    // recover_FAT.
    fattest::patch_file(img, offset + 6 * 512 + 71,
                        {'B', 'S', 'O', 'N', 'L', 'Y', ' ', ' ', ' ', ' ', ' '});
    Disk disk = fattest::open_image(img);
    ASSERT_TRUE(disk);
    const std::vector<uint8_t> backup = fattest::read_range(img, offset + 6 * 512, 512);
    // The place where a scan would come across the backup sector, 3072 bytes behind the real
    // start.
    part_record r = make_record(offset + 3072, 0);
    LogCapture log;
    ASSERT_EQ(recover_FAT(disk.get(), backup.data(), &r, 0, 0, 1), 0) << log.text();
    EXPECT_EQ(r.part_offset, offset);
    EXPECT_EQ(r.second_superblock_offset, 3072u);
    EXPECT_EQ(r.upart_type, (unsigned)UP_FAT32);
    // The root directory's label, which can be found only if the offset was moved back before
    // reading. From the uncorrected offset the read would land six sectors too far and the name
    // would be "BSONLY".
    EXPECT_EQ(std::string(r.volume_name), "OFS32");
    const std::string vol = dir.file("vol.img");
    rvtest::run("dd if='" + img + "' of='" + vol + "' bs=512 skip=" +
                std::to_string(c.offset_sectors));
    EXPECT_EQ(r.part_size, fsck_facts(vol).sectors * 512);

    // the same sector found as a primary boot sector at its own place
    part_record p = make_record(offset + 3072, 0);
    ASSERT_EQ(recover_FAT(disk.get(), backup.data(), &p, 0, 0, 0), 0);
    EXPECT_EQ(p.part_offset, offset + 3072);
    EXPECT_EQ(p.second_superblock_offset, 0u);
}

// ---- robustness ----

TEST(FatFuzz, RandomAndMutatedSectorsNeverCrash)
{
    // The fixed seed makes each run go through the same sequence, so a failure at a given
    // iteration can be repeated. Adding or removing a call to rng() changes all that follows.
    std::mt19937 rng(20240611);
    const std::vector<std::vector<uint8_t>> seeds = {build(good12()), build(good16()),
                                                     build(good32())};
    // Silences the messages of thousands of refused sectors and keeps the old mask for the end of
    // the test.
    const unsigned saved = log_set_mask(0);
    for (int iter = 0; iter < 3000; iter++) {
        std::vector<uint8_t> sector;
        // One sector in five is entirely random. The signature is always set and the jump bytes in
        // half of them, since nearly all would otherwise be refused at the first checks and never
        // reach the layout code.
        if (iter % 5 == 0) {
            sector = rvtest::pattern_bytes(512, (uint32_t)rng());
            sector[510] = 0x55;
            sector[511] = 0xAA;
            if (rng() % 2) {
                sector[0] = 0xEB;
                sector[2] = 0x90;
            }
        } else {
            sector = seeds[rng() % seeds.size()];
            const int flips = 1 + (int)(rng() % 6);
            for (int i = 0; i < flips; i++) {
                // About two thirds of the changes go to bytes 11-50, where the layout fields are,
                // and the rest anywhere in the sector. Up to 6 changes leave most of a valid
                // sector intact, so the later checks are reached as well.
                const size_t at = rng() % 3 == 0 ? rng() % 512 : 11 + rng() % 40;
                sector[at] = (uint8_t)rng();
            }
        }
        // disks from empty to a few FATs long, the rest random
        const size_t disk_bytes = (size_t)(rng() % 4 == 0 ? rng() % 2048 : rng() % (1200 * 512));
        std::vector<uint8_t> data = rvtest::pattern_bytes(disk_bytes, (uint32_t)rng());
        // The disk may be shorter than a sector, even empty, so only as much as fits is copied.
        // check_FAT still gets the full 512 bytes through its own argument.
        std::copy(sector.begin(), sector.begin() + std::min<size_t>(512, data.size()),
                  data.begin());
        Disk disk = fattest::memory_disk(data, rng() % 8 == 0 ? 4096 : 512);
        part_record r = make_record(0, rng() % 2 ? 0 : (uint64_t)(rng() % 200000) * 512);
        const int verbose = (int)(rng() % 3);
        const int accepted = check_FAT(disk.get(), sector.data(), &r, verbose, (int)(rng() % 2));
        ASSERT_TRUE(accepted == 0 || accepted == 1);
        ASSERT_TRUE(r.upart_type == 0 || r.upart_type == UP_FAT12 || r.upart_type == UP_FAT16 ||
                    r.upart_type == UP_FAT32);
        if (accepted == 0) {
            // an accepted sector describes clusters inside the volume
            const FatGeometry g = geometry_of(sector);
            // Same choice as in the code under test: the 16-bit total when it is non-zero, else
            // the 32-bit one. The data start is recomputed with the sector's own size, as
            // FatGeometry::data_start() assumes 512.
            const uint64_t sectors = fat_sectors16(sector.data()) ? fat_sectors16(sector.data())
                                                                  : le32(&sector[32]);
            const uint64_t ds = g.reserved + g.fats * g.fat_length +
                                (fat_bytes_per_sector(sector.data()) + 32 * g.root_entries - 1) /
                                    fat_bytes_per_sector(sector.data());
            // Had the data area started behind the end, the subtraction in the next check would
            // wrap. The division there also relies on an accepted sector having at least one
            // sector per cluster.
            ASSERT_LE(ds, sectors) << iter;
            ASSERT_LE((sectors - ds) / g.spc, 0x0FFFFFF5u) << iter;
        }
        // A third of the records start at odd byte offsets, so reads needn't be aligned to sectors
        // and can run off the end of the disk.
        part_record t = make_record(rng() % 3 == 0 ? rng() % 4096 : 0, 0);
        ASSERT_LE(test_FAT(disk.get(), &t, verbose), 1);
        part_record v = make_record((uint64_t)(rng() % 8) * 512, 0);
        ASSERT_LE(recover_FAT(disk.get(), sector.data(), &v, verbose, 0, (int)(rng() % 2)), 1);
        part_record n = make_record();
        n.upart_type = UP_FAT12 + rng() % 4;
        ASSERT_LE(fat32_set_part_name(disk.get(), sector.data(), &n), 1);
        // A label has at most 11 characters, and finding a terminator within that length shows
        // that the name was closed properly, even when taken from random bytes.
        ASSERT_LT(strlen(n.volume_name), 12u);
        ASSERT_LE(check_OS2MB(disk.get(), &n, verbose), 1);
        part_record z = make_record();
        // The returned cluster is of no interest here, since any value can be right for random
        // data. The call only has to return, also for unknown types and clusters far outside the
        // disk.
        get_next_cluster(disk.get(), &z, 8 + (int)(rng() % 5), rng() % 64, (uint32_t)rng());
        // Half of the lengths are ordinary, the other half go up to about 2^40 sectors. The loop
        // stays fast even then because the comparison stops after its first 1,000 sectors.
        comp_FAT(disk.get(), &z, rng() % 2 ? rng() % 1500 : (uint64_t)rng() << 8, rng() % 16);
    }
    log_set_mask(saved);
}

} // namespace
