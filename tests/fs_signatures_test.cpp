/*
 * Tests the recognition and recovery of file systems from their on-disk signatures, using small
 * byte images built in memory and, where the mkfs tools are installed, real volumes. Builder
 * functions place one structure at a chosen base. A check routine then finds it by reading the
 * disk at the record's offset, while a recover routine is handed a pointer to the bytes
 * themselves. On success the part_record is filled in; a refusal must leave it as it was, so the
 * tests load it with marker values first. Later tests cover exFAT cluster arithmetic, the
 * used-space walk and randomly damaged input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "carver/search_space.h"
#include "carver/used_space.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/image/le.h"
#include "tests/support/fat_support.h"
#include "tests/support/test_support.h"

using fattest::Disk;
using fattest::LogCapture;
using fattest::make_record;
using rvtest::TempDir;

namespace {

// Compared with gpt_type_guid by memcmp, so the order of the bytes here is the order in the
// record. The btrfs, cramfs and exFAT recoveries are expected to set it; the other table-driven
// recoveries are expected not to.
const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// A byte image assembled field by field.
struct Img {
    // Starts as zeros and keeps the size given to the constructor, because the setters write in
    // place and do not grow it. A field must therefore lie wholly inside that size: none of the
    // setters checks its bounds. Each returns the image itself so that calls can be chained.
    std::vector<uint8_t> d;
    explicit Img(size_t size) : d(size, 0) {}
    Img &bytes(size_t at, const std::vector<uint8_t> &b)
    {
        std::copy(b.begin(), b.end(), d.begin() + at);
        return *this;
    }
    // Copies the characters without a terminating zero. A name ends where the zero fill begins, or
    // runs on into the next field if that one is not zero.
    Img &text(size_t at, const std::string &s)
    {
        std::copy(s.begin(), s.end(), d.begin() + at);
        return *this;
    }
    Img &u16(size_t at, uint16_t v)
    {
        put_le16(&d[at], v);
        return *this;
    }
    Img &u32(size_t at, uint32_t v)
    {
        put_le32(&d[at], v);
        return *this;
    }
    Img &u64(size_t at, uint64_t v)
    {
        put_le64(&d[at], v);
        return *this;
    }
    // Writes the value with its most significant byte first, unlike u32. Structures that exist in
    // both byte orders, or store a number twice, need the two side by side.
    Img &b32(size_t at, uint32_t v)
    {
        d[at] = (uint8_t)(v >> 24);
        d[at + 1] = (uint8_t)(v >> 16);
        d[at + 2] = (uint8_t)(v >> 8);
        d[at + 3] = (uint8_t)v;
        return *this;
    }
    Img &b16(size_t at, uint16_t v)
    {
        d[at] = (uint8_t)(v >> 8);
        d[at + 1] = (uint8_t)v;
        return *this;
    }
    // Takes the start of the sector, not the place of the mark: the two bytes go to offsets 510
    // and 511 from there.
    Img &sig(size_t sector_start)
    {
        d[sector_start + 510] = 0x55;
        d[sector_start + 511] = 0xAA;
        return *this;
    }
};

// ---- builders, each placing the structure at base ----

Img hpfs(size_t base, uint16_t sect16, uint32_t sect32)
{
    // The image ends with the boot sector, so a check that needed more than 512 bytes from base
    // would get a short read.
    Img i(base + 512);
    i.sig(base).text(base + 3, "IBM 20.0").u16(base + 11, 512).u16(base + 19, sect16);
    // The 32-bit count serves volumes whose 16-bit count is 0. With sect16 = 1000 the expected
    // size is 1000 * 512 = 512000 bytes; with sect16 = 0 and sect32 = 300000 it is 153600000.
    i.u32(base + 32, sect32);
    return i;
}

// The descriptor sits 32 KiB into the volume and fills the last 2048 bytes of the image, so
// cutting off a single byte is enough to make the read fall short. The type byte defaults to 1,
// the primary descriptor; other values are there to be refused.
Img iso(size_t base, bool agree, uint8_t type = 0x01)
{
    Img i(base + 32768 + 2048);
    const size_t p = base + 32768;
    i.d[p] = type;
    i.text(p + 1, "CD001").text(p + 40, "MY DISC                         ");
    // The block count and the block size are each stored twice, once little-endian and once
    // big-endian. With agree false the two counts read 1000 and 999; the volume is still
    // recognised, but its description becomes "ISO" and its size is not taken over.
    i.u32(p + 80, 1000).b32(p + 84, agree ? 1000 : 999).u16(p + 128, 2048).b16(p + 130, 2048);
    return i;
}

Img netware(size_t base)
{
    Img i(base + 512);
    // The sector count at offset 20 matters only to the recovery, which is expected to give 4000 *
    // 512 bytes. The check leaves the record's size alone.
    i.text(base + 1, "Nw_PaRtItIoN").u32(base + 20, 4000);
    return i;
}

// The superblock fills the second sector, which puts its magic at byte 512 + 504 = 1016 of the
// volume. The type selects the block size: 2 stands for 1024 bytes and 3 for 2048, so 1000 blocks
// give 1024000 or 2048000 bytes. One flag switches magic, count and type together, since the byte
// order of the magic tells how to read the rest.
Img sysv4(size_t base, bool big_endian, uint32_t type = 2)
{
    Img i(base + 1024);
    const size_t p = base + 512;
    // The name has nine characters but the tests expect only "SYSVOL", so the reader must stop
    // after six even though no zero follows.
    i.text(p + 438, "SYSVOLUME");
    if (big_endian)
        i.b32(p + 504, 0xFD187E20).b32(p + 4, 1000).b32(p + 508, type);
    else
        i.u32(p + 504, 0xFD187E20).u32(p + 4, 1000).u32(p + 508, type);
    return i;
}

// Three separate magic numbers have to match; a test damages the third alone to show that the
// first two do not suffice. The block size is 1 << shift, so the default of 11 gives 2048-byte
// blocks and 1000 of them make 2048000 bytes.
Img befs(size_t base, uint32_t shift = 11)
{
    Img i(base + 1024);
    const size_t p = base + 512;
    i.text(p, "BeVolume").u32(p + 32, 0x42465331).u32(p + 68, 0xDD121031).u32(p + 112, 0x15B6830E);
    i.u32(p + 44, shift).u64(p + 48, 1000);
    return i;
}

Img btrfs(size_t base, uint64_t bytenr, const std::string &label = "mybtrfs",
          uint32_t sector_size = 4096)
{
    // The superblock is placed 64 KiB into the volume and takes up the final 4096 bytes of the
    // image, so an image cut to 65536 + 4000 bytes holds only part of it.
    Img i(base + 65536 + 4096);
    const size_t p = base + 65536;
    // Sixteen different bytes, 0xA0 to 0xAF, so that a GUID copied from the wrong offset or in the
    // wrong order does not compare equal.
    for (int k = 0; k < 16; k++)
        i.d[p + 32 + k] = (uint8_t)(0xA0 + k);
    // bytenr is the position the superblock claims for itself. 65536 marks the main copy, while 64
    // MiB makes the same bytes count as a backup, although the builder always puts them at 64 KiB.
    // The value at offset 209 is the volume's size in bytes and is used as it stands.
    i.u64(p + 48, bytenr).text(p + 64, "_BHRfS_M").u64(p + 209, 1ull << 30);
    i.u32(p + 233, sector_size).text(p + 299, label);
    return i;
}

// The default places the superblock one sector in, where the check looks. Passing 0 for at puts a
// well-formed superblock at the first byte, which must not be found.
Img cramfs(size_t base, size_t at = 512)
{
    Img i(base + 1024);
    i.u32(base + at, 0x28CD3D45).u32(base + at + 4, 8192).text(base + at + 48, "cramvol");
    return i;
}

Img gfs2(size_t base, uint8_t format = 0x64)
{
    Img i(base + 65536 + 512);
    const size_t p = base + 65536;
    // The magic and the format number are written as big-endian byte lists. Format 0x64, which is
    // 100, is accepted; 0x65 is refused although the magic is right.
    i.bytes(p, {0x01, 0x16, 0x19, 0x70}).bytes(p + 16, {0x00, 0x00, 0x00, format});
    return i;
}

struct BsdEntry {
    // Both values count 512-byte sectors. The largest offset + size among the entries decides the
    // recovered size in the tests.
    uint32_t size, offset;
    uint8_t type;
};

// Disklabel in the second sector, checksum making the XOR of the label 0.
Img bsd(size_t base, const std::vector<BsdEntry> &entries, bool good_checksum = true,
        bool second_magic = true)
{
    Img i(base + 1024);
    const size_t p = base + 512;
    // The magic appears at the start of the label and again at offset 132. Leaving out the second
    // one happens before the checksum is computed, so that label still has a good checksum and is
    // refused for the missing magic alone.
    i.u32(p, 0x82564557).text(p + 24, "bsdpack").u32(p + 44, 63).u32(p + 48, 255);
    i.u32(p + 52, 1000);
    if (second_magic)
        i.u32(p + 132, 0x82564557);
    // The checksum covers the label up to the end of the entries counted here, 148 + 16 * n bytes,
    // so this count and the table must agree.
    i.u16(p + 138, (uint16_t)entries.size());
    for (size_t k = 0; k < entries.size(); k++) {
        const size_t e = p + 148 + 16 * k;
        i.u32(e, entries[k].size).u32(e + 4, entries[k].offset);
        i.d[e + 12] = entries[k].type;
    }
    // The checksum field is still zero at this point, so x is the XOR of the other 16-bit words,
    // and storing x brings the total to 0. This has to come after the last field is written,
    // because a later change would spoil the sum.
    uint16_t x = 0;
    for (size_t k = 0; k < 148 + 16 * entries.size(); k += 2)
        x ^= le16(&i.d[p + k]);
    // Storing x ^ 0x1234 leaves a total of 0x1234 over the whole label, which is the number the
    // error message is expected to print.
    i.u16(p + 136, good_checksum ? x : (uint16_t)(x ^ 0x1234));
    return i;
}

// Entries of 1000 sectors follow one another from sector 2048, so n entries end at 2048 + 1000 *
// n. The second one gets type 1, which the log names as swap; the others get type 7.
std::vector<BsdEntry> bsd_entries(size_t n)
{
    std::vector<BsdEntry> v;
    for (size_t k = 0; k < n; k++)
        v.push_back({1000, (uint32_t)(2048 + 1000 * k), (uint8_t)(k == 1 ? 1 : 7)});
    return v;
}

Img exfat(size_t base, uint8_t bps_shift = 9, uint8_t spc_shift = 3,
          const char *oem = "EXFAT   ", bool signature = true)
{
    // Thirteen sectors are just enough for the main boot sector in sector 0 and its backup in
    // sector 12.
    Img i(base + 13 * 512);
    // Both copies are identical and lie 12 * 512 bytes apart whatever bps_shift says. Tests of
    // larger sectors therefore hand the sector over by pointer and state its position separately.
    for (size_t s : {base, base + 12 * 512}) {
        i.bytes(s, {0xEB, 0x76, 0x90}).text(s + 3, oem);
        // In order: the volume's own start in 512-byte sectors, its length in sectors, and the
        // sector where the cluster heap begins. Recovery compares the stored start with the place
        // where the sector was found, so base must be a multiple of 512.
        i.u64(s + 64, base / 512).u64(s + 72, 32768).u32(s + 88, 4096);
        i.d[s + 108] = bps_shift;
        i.d[s + 109] = spc_shift;
        if (signature)
            i.sig(s);
    }
    return i;
}

using Check = std::function<int(disk_record *, part_record *)>;

// One row of the main table: an image, the offset where the volume is said to start, and the state
// expected of the record and the log afterwards. Refused rows repeat the marker values, with 0 as
// the type.
struct SigCase {
    const char *name;
    Img img;
    uint64_t offset;
    Check check;
    int result;
    unsigned upart;
    std::string volume_name;
    std::string description;
    uint64_t part_size;
    std::string log;
};

// These wrappers give the checks one common signature and fix the verbose argument at 0, so a log
// text in the main table is an error message and not progress output.
const Check kHpfs = [](disk_record *d, part_record *p) { return check_HPFS(d, p, 0); };
const Check kIso = [](disk_record *d, part_record *p) { return check_ISO(d, p); };
const Check kNetware = [](disk_record *d, part_record *p) { return check_Netware(d, p); };
const Check kSysv4 = [](disk_record *d, part_record *p) { return check_sysv4(d, p, 0); };
const Check kBefs = [](disk_record *d, part_record *p) { return check_BeFS(d, p); };
const Check kBtrfs = [](disk_record *d, part_record *p) { return check_btrfs(d, p); };
const Check kCramfs = [](disk_record *d, part_record *p) { return check_cramfs(d, p, 0); };
const Check kGfs2 = [](disk_record *d, part_record *p) { return check_gfs2(d, p); };
// The last argument is the largest entry count accepted. The same label with 9 entries is refused
// with a limit of 8 and taken for OpenBSD with a limit of 16.
const Check kBsd8 = [](disk_record *d, part_record *p) { return check_BSD(d, p, 0, 8); };
const Check kBsd16 = [](disk_record *d, part_record *p) { return check_BSD(d, p, 0, 16); };
const Check kLinux = [](disk_record *d, part_record *p) { return check_linux(d, p, 0); };
const Check kExfat = [](disk_record *d, part_record *p) { return check_exFAT(d, p); };

// Takes the image by value, so the builder's result is shortened without touching another copy.
// The disk then ends inside the structure, which forces a short read.
Img truncated(Img i, size_t size)
{
    i.d.resize(size);
    return i;
}

constexpr uint64_t kMiB = 1048576;
// Longer than the volume name may become: a btrfs label of 100 letters must arrive as 79, leaving
// room for the terminating zero.
const std::string kLabel100(100, 'L');

// Each row runs one check on its own disk. Near misses sit beside the good images, differing in
// one byte or one field, so a failure points at the condition that was lost.
TEST(Signatures, RecognisedAndRefused)
{
    // "keep" marks a text the check leaves as it was; size 77 the same.
    const SigCase cases[] = {
        {"HPFS 16-bit count", hpfs(0, 1000, 0), 0, kHpfs, 0, UP_HPFS, "keep", "keep", 512000, ""},
        {"HPFS 32-bit count", hpfs(kMiB, 0, 300000), kMiB, kHpfs, 0, UP_HPFS, "keep", "keep",
         153600000, ""},
        {"HPFS without IBM", [] { Img i = hpfs(0, 1000, 0); i.d[3] = 'X'; return i; }(), 0, kHpfs,
         1, 0, "keep", "keep", 77, ""},
        {"HPFS without signature", [] { Img i = hpfs(0, 1000, 0); i.d[511] = 0; return i; }(), 0,
         kHpfs, 1, 0, "keep", "keep", 77, ""},
        {"HPFS short read", truncated(hpfs(0, 1000, 0), 300), 0, kHpfs, 1, 0, "keep", "keep", 77,
         "check_HPFS: Read error\n"},
        {"ISO9660", iso(0, true), 0, kIso, 0, UP_ISO, "MY DISC", "ISO9660", 77, ""},
        {"ISO9660 at 1 MiB", iso(kMiB, true), kMiB, kIso, 0, UP_ISO, "MY DISC", "ISO9660", 77, ""},
        {"ISO fields disagree", iso(0, false), 0, kIso, 0, UP_ISO, "MY DISC", "ISO", 77, ""},
        {"ISO supplementary descriptor", iso(0, true, 0x02), 0, kIso, 1, 0, "keep", "keep", 77, ""},
        {"ISO short read", truncated(iso(0, true), 32768 + 2047), 0, kIso, 1, 0, "keep", "keep", 77,
         ""},
        {"NetWare", netware(0), 0, kNetware, 0, UP_NETWARE, "keep", "keep", 77, ""},
        {"NetWare lower case", [] { Img i = netware(0); i.d[1] = 'n'; return i; }(), 0, kNetware,
         1, 0, "keep", "keep", 77, ""},
        {"SysV4 little-endian", sysv4(0, false), 0, kSysv4, 0, UP_SYSV4, "SYSVOL", "SysV4", 77, ""},
        {"SysV4 big-endian", sysv4(kMiB, true), kMiB, kSysv4, 0, UP_SYSV4, "SYSVOL", "SysV4", 77,
         ""},
        {"SysV4 magic in the first sector",
         [] {
             // Offset 504 is right within a sector but this is the first one. The check looks in
             // the second, at 1016, and must not accept this.
             Img i(1024);
             i.u32(504, 0xFD187E20);
             return i;
         }(),
         0, kSysv4, 1, 0, "keep", "keep", 77, ""},
        {"BeFS", befs(0), 0, kBefs, 0, UP_BEOS, "BeVolume", "", 77, ""},
        {"BeFS third magic wrong", [] { Img i = befs(0); i.d[512 + 112] ^= 1; return i; }(), 0,
         kBefs, 1, 0, "keep", "keep", 77, ""},
        {"btrfs", btrfs(0, 65536), 0, kBtrfs, 0, UP_BTRFS, "mybtrfs", "btrfs", 77, ""},
        {"btrfs label cut to 79", btrfs(0, 65536, kLabel100), 0, kBtrfs, 0, UP_BTRFS,
         std::string(79, 'L'), "btrfs", 77, ""},
        {"btrfs backup superblock", btrfs(0, 64 * kMiB), 0, kBtrfs, 0, UP_BTRFS, "mybtrfs",
         "btrfs Backup superblock", 77, ""},
        // the position is the superblock's own place on its device
        {"btrfs at 1 MiB", btrfs(kMiB, 65536), kMiB, kBtrfs, 0, UP_BTRFS, "mybtrfs", "btrfs", 77,
         ""},
        {"btrfs device sector size 0", btrfs(0, 65536, "x", 0), 0, kBtrfs, 1, 0, "keep", "keep", 77,
         ""},
        {"btrfs short read", truncated(btrfs(0, 65536), 65536 + 4000), 0, kBtrfs, 1, 0, "keep",
         "keep", 77, ""},
        {"cramfs", cramfs(0), 0, kCramfs, 0, UP_CRAMFS, "cramvol", "cramfs", 77, ""},
        {"cramfs at the first byte", cramfs(0, 0), 0, kCramfs, 1, 0, "keep", "keep", 77, ""},
        {"GFS2", gfs2(0), 0, kGfs2, 0, UP_GFS2, "keep", "", 77, ""},
        {"GFS2 format 101", gfs2(0, 0x65), 0, kGfs2, 1, 0, "keep", "keep", 77, ""},
        {"BSD 8 entries, max 8", bsd(0, bsd_entries(8)), 0, kBsd8, 0, UP_FREEBSD, "bsdpack",
         "keep", 77, ""},
        {"BSD 9 entries, max 16", bsd(0, bsd_entries(9)), 0, kBsd16, 0, UP_OPENBSD, "bsdpack",
         "keep", 77, ""},
        {"BSD 9 entries, max 8", bsd(0, bsd_entries(9)), 0, kBsd8, 1, 0, "keep", "keep", 77, ""},
        {"BSD bad checksum", bsd(0, bsd_entries(4), false), 0, kBsd16, 1, 0, "keep", "keep", 77,
         "Bad CRC! CRC must be xor'd by 1234\n"},
        {"BSD second magic missing", bsd(0, bsd_entries(4), true, false), 0, kBsd16, 1, 0, "keep",
         "keep", 77, ""},
        {"Linux: cramfs", cramfs(0), 0, kLinux, 0, UP_CRAMFS, "cramvol", "cramfs", 77, ""},
        {"Linux: btrfs", btrfs(0, 65536), 0, kLinux, 0, UP_BTRFS, "mybtrfs", "btrfs", 77, ""},
        {"Linux: GFS2", gfs2(0), 0, kLinux, 0, UP_GFS2, "keep", "", 77, ""},
        {"Linux: cramfs before btrfs",
         [] {
             // Both superblocks are intact here, cramfs in bytes 512 to 1023 and btrfs from 65536,
             // so only the order in which check_linux tries them decides the result.
             Img i = btrfs(0, 65536);
             Img c = cramfs(0);
             std::copy(c.d.begin() + 512, c.d.begin() + 1024, i.d.begin() + 512);
             return i;
         }(),
         0, kLinux, 0, UP_CRAMFS, "cramvol", "cramfs", 77, ""},
        {"Linux: nothing", Img(70000), 0, kLinux, 1, 0, "keep", "keep", 77, ""},
        {"exFAT", exfat(0), 0, kExfat, 0, UP_EXFAT, "", "exFAT", 77, ""},
        {"exFAT at 1 MiB", exfat(kMiB), kMiB, kExfat, 0, UP_EXFAT, "", "exFAT", 77, ""},
        {"exFAT without signature", exfat(0, 9, 3, "EXFAT   ", false), 0, kExfat, 1, 0, "keep",
         "keep", 77, ""},
        {"exFAT OEM name EXFATX", exfat(0, 9, 3, "EXFATX  "), 0, kExfat, 1, 0, "keep", "keep", 77,
         ""},
        {"exFAT 4096-byte sectors, 32 MiB clusters", exfat(0, 12, 13), 0, kExfat, 0, UP_EXFAT, "",
         "exFAT", 77, ""},
        {"exFAT 256-byte sectors", exfat(0, 8, 3), 0, kExfat, 1, 0, "keep", "keep", 77, ""},
        {"exFAT 8192-byte sectors", exfat(0, 13, 3), 0, kExfat, 1, 0, "keep", "keep", 77, ""},
        {"exFAT 64 MiB clusters", exfat(0, 9, 17), 0, kExfat, 1, 0, "keep", "keep", 77, ""},
        {"exFAT short read", truncated(exfat(0), 511), 0, kExfat, 1, 0, "keep", "keep", 77, ""},
    };
    for (const SigCase &c : cases) {
        Disk disk = fattest::memory_disk(c.img.d);
        // Among these checks only HPFS sets the size, so 77 has to survive the others.
        part_record r = make_record(c.offset, 77);
        strcpy(r.volume_name, "keep");
        strcpy(r.description_text, "keep");
        // Kept so that a refusal can be compared over the whole record, including fields that have
        // no column in the table.
        const part_record before = r;
        // Must be in place before the check runs, or the messages would miss the capture.
        LogCapture log;
        EXPECT_EQ(c.check(disk.get(), &r), c.result) << c.name;
        EXPECT_EQ(r.upart_type, c.upart) << c.name;
        EXPECT_EQ(std::string(r.volume_name), c.volume_name) << c.name;
        EXPECT_EQ(std::string(r.description_text), c.description) << c.name;
        EXPECT_EQ(r.part_size, c.part_size) << c.name;
        EXPECT_EQ(r.part_offset, c.offset) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        if (c.result != 0) {
            EXPECT_TRUE(fattest::same_record(r, before)) << c.name << ": record changed";
        }
    }
}

// Fixes the exact text written with verbose set to 1. Positions are cylinder/head/sector on a disk
// of 255 heads and 63 sectors per track, with sectors counted from 1. Byte 63 * 512 is thus 0/1/1,
// and 255 * 63 * 512 + 512 is one cylinder and one sector, 1/0/2. In the BSD listing the third
// entry has size 0 and is skipped, yet the next one keeps its letter d; an unknown type is printed
// in hexadecimal.
TEST(Signatures, VerboseMessages)
{
    struct Case {
        const char *name;
        Img img;
        uint64_t offset;
        Check check;
        std::string log;
    } cases[] = {
        {"HPFS found", hpfs(0, 1000, 0), 0,
         [](disk_record *d, part_record *p) { return check_HPFS(d, p, 1); },
         "\nHPFS maybe at 0/0/1\n"},
        {"HPFS not found", Img(512), 0,
         [](disk_record *d, part_record *p) { return check_HPFS(d, p, 1); }, "\n\ntest_HPFS()\n"},
        {"SysV4 at cylinder 1", sysv4(255 * 63 * 512 + 512, false), 255 * 63 * 512 + 512,
         [](disk_record *d, part_record *p) { return check_sysv4(d, p, 1); },
         "\nSYSV4 Marker at 1/0/2\n"},
        {"cramfs", cramfs(63 * 512), 63 * 512,
         [](disk_record *d, part_record *p) { return check_cramfs(d, p, 1); },
         "\ncramfs Marker at 0/1/1\n"},
        {"BSD entries", bsd(63 * 512, {{1000, 2048, 7}, {500, 3048, 1}, {0, 0, 0}, {300, 4000, 9},
                                        {20, 5000, 0x11}}),
         63 * 512, [](disk_record *d, part_record *p) { return check_BSD(d, p, 1, 8); },
         "\nBSD offset 63, nbr_part 5, CHS=(1000,255,63) CRC Ok\n"
         "BSD a: 4.2BSD fast filesystem, offset      2048, size      1000  -> \n"
         "BSD b: swap, offset      3048, size       500  -> \n"
         "BSD d: 4.4BSD log-structured filesystem, offset      4000, size       300  -> \n"
         "BSD e: type 11, offset      5000, size        20  -> \n"},
        {"BSD too many entries", bsd(0, bsd_entries(9)), 0,
         [](disk_record *d, part_record *p) { return check_BSD(d, p, 1, 8); },
         "\nBSD offset 0, nbr_part 9, CHS=(1000,255,63) "},
    };
    for (const Case &c : cases) {
        Disk disk = fattest::memory_disk(c.img.d);
        part_record r = make_record(c.offset, 0);
        LogCapture log;
        // The result is ignored because the table mixes found and refused structures; only the log
        // is compared.
        c.check(disk.get(), &r);
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

TEST(BsdLabel, DumpAndEntryTableBound)
{
    Img i = bsd(0, bsd_entries(3));
    part_record r = make_record();
    {
        LogCapture log;
        // The label is passed directly, without a disk. The arguments after the record are
        // verbose, dump and the entry limit; with dump set, the log must begin with a hex listing
        // of the label.
        ASSERT_EQ(test_BSD_label(512, &i.d[512], &r, 0, 1, 8), 0);
        EXPECT_EQ(r.upart_type, (unsigned)UP_FREEBSD);
        // rfind with position 0 matches only at the start of the text. The listing shows bytes in
        // stored order, so the little-endian magic 0x82564557 appears as 57455682.
        EXPECT_EQ(log.text().rfind("0000 57455682 ", 0), 0u) << log.text().substr(0, 40);
    }
    // 23 entries would run past the sector the label came in
    Img big(1024);
    // The table would end at 148 + 16 * 23 = 516, four bytes past the sector, whereas 22 entries
    // end at 500. The count is below the limit of 64 passed in the call, so that limit does not
    // stop it.
    big.u32(512, 0x82564557).u16(512 + 138, 23);
    part_record b = make_record();
    EXPECT_EQ(test_BSD_label(512, &big.d[512], &b, 0, 0, 64), 1);
    EXPECT_EQ(b.upart_type, 0u);
}

// The structure is built inside each call and passed by pointer, while the disk holds only an
// empty sector. What ends up in the record must therefore come from the bytes handed over, not
// from a read. Besides the size, each row fixes the MBR type and whether the GPT type is basic
// data.
TEST(Recover, VariantsDeriveSizesAndTypeIds)
{
    struct Case {
        const char *name;
        std::function<int(disk_record *, part_record *)> call;
        Img img;
        int result;
        unsigned upart;
        uint64_t size;
        unsigned mbr;
        bool basic_data;
        std::string volume_name;
        std::string description;
    } cases[] = {
        {"HPFS", [](disk_record *d, part_record *p) {
             Img i = hpfs(0, 1000, 0);
             return recover_HPFS(d, i.d.data(), p, 0);
         }, Img(512), 0, UP_HPFS, 512000, 0x07, false, "keep", "keep"},
        {"NetWare", [](disk_record *d, part_record *p) {
             Img i = netware(0);
             return recover_Netware(d, i.d.data(), p);
         }, Img(512), 0, UP_NETWARE, 4000 * 512, 0x65, false, "", ""},
        {"SysV4 little-endian, 1,024-byte blocks", [](disk_record *d, part_record *p) {
             // The pointer goes to the superblock, 512 bytes into the image, and not to the start
             // of the volume. The same holds for the other structures that do not begin at byte 0.
             Img i = sysv4(0, false);
             return recover_sysv4(d, &i.d[512], p, 0, 0);
         }, Img(512), 0, UP_SYSV4, 1000 * 1024, 0x63, false, "SYSVOL", "SysV4"},
        {"SysV4 big-endian, 2,048-byte blocks", [](disk_record *d, part_record *p) {
             Img i = sysv4(0, true, 3);
             return recover_sysv4(d, &i.d[512], p, 0, 0);
         }, Img(512), 0, UP_SYSV4, 1000 * 2048, 0x63, false, "SYSVOL", "SysV4"},
        {"SysV4 unknown block type", [](disk_record *d, part_record *p) {
             // No block size belongs to type 40, so no volume size can be worked out and the
             // structure is refused, although its magic is right.
             Img i = sysv4(0, false, 40);
             return recover_sysv4(d, &i.d[512], p, 0, 0);
         }, Img(512), 1, 0, 77, 0, false, "keep", "keep"},
        {"BeFS 2,048-byte blocks", [](disk_record *d, part_record *p) {
             Img i = befs(0, 11);
             return recover_BeFS(d, &i.d[512], p, 0);
         }, Img(512), 0, UP_BEOS, 1000 * 2048, 0xEB, false, "BeVolume", ""},
        {"BeFS block shift 40", [](disk_record *d, part_record *p) {
             // A shift of 40 would mean blocks of 2^40 bytes. It must be refused before the record
             // is changed.
             Img i = befs(0, 40);
             return recover_BeFS(d, &i.d[512], p, 0);
         }, Img(512), 1, 0, 77, 0, false, "keep", "keep"},
        {"btrfs", [](disk_record *d, part_record *p) {
             Img i = btrfs(0, 65536);
             return recover_btrfs(d, &i.d[65536], p, 0, 0);
         }, Img(512), 0, UP_BTRFS, 1ull << 30, 0x83, true, "mybtrfs", "btrfs"},
        {"cramfs", [](disk_record *d, part_record *p) {
             Img i = cramfs(0);
             return recover_cramfs(d, &i.d[512], p, 0, 0);
         }, Img(512), 0, UP_CRAMFS, 8192, 0x83, true, "cramvol", "cramfs"},
        {"GFS2", [](disk_record *d, part_record *p) {
             // The builder stores no volume size for GFS2, and the expected size is just 512
             // bytes.
             Img i = gfs2(0);
             return recover_gfs2(d, &i.d[65536], p, 0, 0);
         }, Img(512), 0, UP_GFS2, 512, 0x83, false, "keep", ""},
        {"BSD 8 entries", [](disk_record *d, part_record *p) {
             // The last of the 8 entries starts at sector 2048 + 7000 and ends at 10048, or byte
             // 5144576. Label offsets count from the start of the disk, so the record's own offset
             // of 1024 is subtracted, leaving 5143552.
             Img i = bsd(0, bsd_entries(8));
             return recover_BSD(d, &i.d[512], p, 0, 0);
         }, Img(512), 0, UP_FREEBSD, (2048 + 7000 + 1000) * 512ull - 1024, 0xA5, false,
         "bsdpack", ""},
        {"BSD 12 entries", [](disk_record *d, part_record *p) {
             // More than 8 entries turn the type from FreeBSD into OpenBSD and the MBR id from
             // 0xA5 into 0xA6. The size follows the same rule: 14048 sectors less 1024 bytes.
             Img i = bsd(0, bsd_entries(12));
             return recover_BSD(d, &i.d[512], p, 0, 0);
         }, Img(512), 0, UP_OPENBSD, (2048 + 11000 + 1000) * 512ull - 1024, 0xA6, false,
         "bsdpack", ""},
        {"BSD bad checksum", [](disk_record *d, part_record *p) {
             Img i = bsd(0, bsd_entries(2), false);
             return recover_BSD(d, &i.d[512], p, 0, 0);
         }, Img(512), 1, 0, 77, 0, false, "keep", "keep"},
    };
    for (const Case &c : cases) {
        Disk disk = fattest::memory_disk(c.img.d);
        // The offset is not 0, so that a size measured from the start of the disk differs from one
        // measured from the partition. The BSD rows depend on this.
        part_record r = make_record(1024, 77);
        strcpy(r.volume_name, "keep");
        strcpy(r.description_text, "keep");
        const part_record before = r;
        LogCapture log;
        EXPECT_EQ(c.call(disk.get(), &r), c.result) << c.name;
        EXPECT_EQ(r.upart_type, c.upart) << c.name;
        EXPECT_EQ(r.part_size, c.size) << c.name;
        EXPECT_EQ(r.mbr_type_id, c.mbr) << c.name;
        EXPECT_EQ(memcmp(r.gpt_type_guid, kBasicData, 16) == 0, c.basic_data) << c.name;
        EXPECT_EQ(std::string(r.volume_name), c.volume_name) << c.name;
        EXPECT_EQ(std::string(r.description_text), c.description) << c.name;
        if (c.result != 0) {
            EXPECT_TRUE(fattest::same_record(r, before)) << c.name;
        }
    }
    // btrfs also takes the block size, the file-system GUID and the superblock place
    Img i = btrfs(0, 65536);
    Disk disk = fattest::memory_disk(Img(512).d);
    part_record r = make_record();
    LogCapture log;
    // Verbose is 1 here, which is why the log holds the size line, with 1 << 30 written out as
    // 1073741824.
    ASSERT_EQ(recover_btrfs(disk.get(), &i.d[65536], &r, 1, 0), 0);
    EXPECT_EQ(r.block_size, 4096u);
    // The GUID is compared in its stored byte order, as it stands at offset 32 of the superblock.
    EXPECT_EQ(memcmp(r.partition_guid, &i.d[65536 + 32], 16), 0);
    EXPECT_EQ(r.first_superblock_offset, 65536u);
    EXPECT_EQ(r.superblock_size, 4096u);
    EXPECT_EQ(log.text(), "recover_btrfs: part_size 1073741824\n");
}

// A descriptor whose doubled fields disagree is still a success: the type is set and the
// description shortened, but the size keeps its marker 77 and the block size stays 0. When they
// agree the size is 1000 * 2048 bytes. Only a wrong descriptor type is refused outright.
TEST(Recover, IsoDescriptor)
{
    struct Case {
        const char *name;
        bool agree;
        uint8_t type;
        int result;
        uint64_t size;
        uint32_t block;
        std::string description;
    } cases[] = {
        {"fields agree", true, 1, 0, 1000 * 2048, 2048, "ISO9660"},
        {"fields disagree", false, 1, 0, 77, 0, "ISO"},
        {"not a primary descriptor", true, 0xFF, 1, 77, 0, "keep"},
    };
    for (const Case &c : cases) {
        Img i = iso(0, c.agree, c.type);
        Disk disk = fattest::memory_disk(Img(512).d);
        part_record r = make_record(0, 77);
        strcpy(r.description_text, "keep");
        EXPECT_EQ(recover_ISO(disk.get(), &i.d[32768], &r), c.result) << c.name;
        EXPECT_EQ(r.part_size, c.size) << c.name;
        EXPECT_EQ(r.block_size, c.block) << c.name;
        EXPECT_EQ(std::string(r.description_text), c.description) << c.name;
        EXPECT_EQ(r.upart_type, c.result == 0 ? (unsigned)UP_ISO : 0u) << c.name;
    }
}

// The offset is (((cluster - 2) << cluster shift) + heap) << sector shift, because numbering
// starts at 2. Cluster 5 with shifts 9 and 3 gives (3 * 8 + 4096) * 512 = 2109440. UINT64_MAX
// reports a refusal: a cluster below 2, a sector shift outside 9 to 12, or two shifts adding up to
// more than 25, which is 32 MiB.
TEST(Exfat, ClusterOffsetIn64Bits)
{
    struct Case {
        const char *name;
        uint8_t bps_shift, spc_shift;
        uint32_t heap;
        uint32_t cluster;
        uint64_t offset;
    } cases[] = {
        {"first cluster", 9, 3, 4096, 2, 4096ull * 512},
        {"cluster 5", 9, 3, 4096, 5, (24ull + 4096) * 512},
        // 2^32 + 2,048 sectors: beyond what 32 bits count
        {"past 2^32 sectors", 9, 8, 0x800, 0x01000002, 0x20000100000ull},
        {"largest", 12, 13, 1, 0xFFFFFFFF, 0x1FFFFFFFA001000ull},
        {"32 MiB clusters of 512-byte sectors", 9, 16, 0, 3, 1ull << 25},
        {"cluster 1", 9, 3, 4096, 1, UINT64_MAX},
        {"cluster 0", 9, 3, 4096, 0, UINT64_MAX},
        {"sector shift 8", 8, 3, 4096, 2, UINT64_MAX},
        {"sector shift 13", 13, 0, 4096, 2, UINT64_MAX},
        {"cluster above 32 MiB", 9, 17, 4096, 2, UINT64_MAX},
        {"cluster shift 255", 12, 255, 4096, 2, UINT64_MAX},
    };
    for (const Case &c : cases) {
        Img i = exfat(0, c.bps_shift, c.spc_shift);
        // Replaces the heap start in the main boot sector only. That is enough, as the function is
        // given just that sector.
        i.u32(88, c.heap);
        EXPECT_EQ(exFAT_cluster_offset(i.d.data(), c.cluster), c.offset) << c.name;
    }
}

// Shifts from a damaged boot sector could ask for far more than the caller's buffer holds, so the
// refusal must come before the disk is touched. The fake disk's list of reads proves that: one
// entry for the good case, none for the others.
TEST(Exfat, ReadClusterRefusesBadShiftsWithoutReading)
{
    struct Case {
        const char *name;
        uint8_t bps_shift, spc_shift;
        uint32_t cluster;
        int result;
        size_t reads;
    } cases[] = {
        {"good", 9, 1, 3, 1024, 1},
        {"sector shift 30", 30, 1, 3, -1, 0},
        {"cluster shift 40", 9, 40, 3, -1, 0},
        {"cluster 1", 9, 1, 1, -1, 0},
    };
    for (const Case &c : cases) {
        Img disk_img(1024 * 1024);
        Img bs = exfat(0, c.bps_shift, c.spc_shift);
        bs.u32(88, 64);
        // Cluster 3 is the second one of the heap: volume start 4096, plus 64 heap sectors of 512,
        // plus one 1024-byte cluster, which is byte 37888. Omitting the volume start or the
        // numbering from 2 would read zeros instead of the text.
        disk_img.text(4096 + 64 * 512 + 1024, "third cluster");
        Disk disk = fattest::memory_disk(disk_img.d);
        part_record r = make_record(4096, 0);
        // Twice the 1024 bytes of the good case, whose size is 1 << (9 + 1).
        std::vector<uint8_t> buffer(2048, 0xEE);
        EXPECT_EQ(exFAT_read_cluster(disk.get(), &r, bs.d.data(), buffer.data(), c.cluster),
                  c.result)
            << c.name;
        EXPECT_EQ(rvtest::fake_of(disk.get())->reads.size(), c.reads) << c.name;
        if (c.result > 0) {
            EXPECT_EQ(std::string((const char *)buffer.data(), 13), "third cluster") << c.name;
        }
    }
}

// A backup boot sector lies 12 sectors after the main one, so a record found there must move back
// by 12 * 512 = 6144 bytes, or 12 * 4096 = 49152 with larger sectors. The move is expected only
// when it lands on the start stored in the sector. In the last case the record is 512 bytes past
// that start, so it stays put and counts as a main sector.
TEST(Exfat, RecoverFromBootSectorAndBackup)
{
    struct Case {
        const char *name;
        size_t base;          // where the volume starts
        uint8_t bps_shift;
        uint64_t found_at;    // record offset given to recover_exFAT
        size_t sector;        // which boot sector: 0 main, 12 backup
        uint64_t offset;      // record offset after
        uint64_t second;
        uint32_t superblock_size;
        const char *description;
    } cases[] = {
        {"main at 0", 0, 9, 0, 0, 0, 0, 6144, "exFAT"},
        {"main at 1 MiB", kMiB, 9, kMiB, 0, kMiB, 0, 6144, "exFAT"},
        {"backup at 1 MiB", kMiB, 9, kMiB + 6144, 12, kMiB, 6144, 6144,
         "exFAT found using backup sector!"},
        {"backup of 4096-byte sectors", kMiB, 12, kMiB + 49152, 12, kMiB, 49152, 49152,
         "exFAT found using backup sector!"},
        {"sector found elsewhere", kMiB, 9, kMiB + 512, 12, kMiB + 512, 0, 6144, "exFAT"},
    };
    for (const Case &c : cases) {
        Img i = exfat(c.base, c.bps_shift, 3);
        Disk disk = fattest::memory_disk(i.d);
        part_record r = make_record(c.found_at, 0);
        // The bytes come from the image at the chosen sector, while the record says where they
        // were supposedly found; the two need not match.
        EXPECT_EQ(recover_exFAT(disk.get(), &i.d[c.base + c.sector * 512], &r), 0) << c.name;
        EXPECT_EQ(r.upart_type, (unsigned)UP_EXFAT) << c.name;
        EXPECT_EQ(r.part_offset, c.offset) << c.name;
        EXPECT_EQ(r.second_superblock_offset, c.second) << c.name;
        EXPECT_EQ(r.superblock_size, c.superblock_size) << c.name;
        EXPECT_EQ(r.part_size, 32768u * 512) << c.name;
        EXPECT_EQ(r.mbr_type_id, 0x07u) << c.name;
        EXPECT_EQ(memcmp(r.gpt_type_guid, kBasicData, 16), 0) << c.name;
        EXPECT_STREQ(r.description_text, c.description) << c.name;
        EXPECT_STREQ(r.volume_name, "") << c.name;
    }
    // A volume length whose byte size does not fit 64 bits would wrap to a
    // small, plausible size.
    Img huge = exfat(0);
    // 2^56 sectors of 512 bytes are 2^65 bytes, which is 0 modulo 2^64. Only the main sector is
    // changed, and that is the one passed below.
    huge.u64(72, 1ull << 56);
    // refused sectors leave the record alone
    for (Img bad : {exfat(0, 9, 3, "EXFAT   ", false), exfat(0, 9, 3, "EXFAT.  "),
                    exfat(0, 7, 3), exfat(0, 9, 20), huge}) {
        Disk disk = fattest::memory_disk(bad.d);
        part_record r = make_record(0, 5);
        const part_record before = r;
        EXPECT_EQ(recover_exFAT(disk.get(), bad.d.data(), &r), 1);
        EXPECT_TRUE(fattest::same_record(r, before));
    }
}

// The same function sets both descriptions and chooses by second_superblock_offset alone, so that
// field has to be filled in before the call. The volume name is cleared even if it held text.
TEST(Exfat, SetInfoFollowsTheSecondSuperblock)
{
    part_record r = make_record();
    strcpy(r.volume_name, "old");
    set_exFAT_info(&r);
    EXPECT_STREQ(r.volume_name, "");
    EXPECT_STREQ(r.description_text, "exFAT");
    r.second_superblock_offset = 6144;
    set_exFAT_info(&r);
    EXPECT_STREQ(r.description_text, "exFAT found using backup sector!");
}

// The layout decoder agrees with dump.exfat's account of the same volume.
TEST(RealImages, ExfatLayoutMatchesDumpExfat)
{
    // GTEST_SKIP returns from the test, so a machine without the tools reports it as skipped and
    // not as failed.
    if (!rvtest::have_tool("mkfs.exfat") || !rvtest::have_tool("dump.exfat"))
        GTEST_SKIP() << "mkfs.exfat or dump.exfat missing";
    const struct {
        const char *options;
        unsigned mib;
    } cases[] = {{"-c 4K", 16}, {"-c 512", 8}, {"-c 64K", 64}};
    for (const auto &c : cases) {
        TempDir dir;
        const std::string vol = dir.file("vol.img");
        const std::string info = dir.file("dump.txt");
        // The steps are joined with &&, so the exit status is 0 only if the file was made,
        // formatted and dumped. The report goes to a file because only the status comes back.
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(c.mib) + "M '" + vol + "' && mkfs.exfat " +
                              c.options + " '" + vol + "' && dump.exfat '" + vol + "' > '" + info + "' 2>&1"),
                  0)
            << c.options;
        const std::vector<uint8_t> text = rvtest::read_file(info);
        const std::string report(text.begin(), text.end());
        // Finds the key, skips the blanks after it and parses the decimal number that follows. A
        // key missing from the report gives UINT64_MAX, so the comparison fails with a clear value
        // instead of an exception.
        const auto value = [&](const std::string &key) -> uint64_t {
            const size_t at = report.find(key);
            if (at == std::string::npos)
                return UINT64_MAX;
            return std::stoull(report.substr(report.find_first_not_of(" \t", at + key.size())));
        };
        const std::vector<uint8_t> bs = fattest::read_range(vol, 0, 512);
        exfat_layout l;
        ASSERT_EQ(exfat_decode_layout(bs.data(), &l), 0) << c.options;
        EXPECT_EQ(l.volume_length, value("Volume Length(sectors):")) << c.options;
        EXPECT_EQ(l.fat_offset, value("FAT Offset(sector offset):")) << c.options;
        EXPECT_EQ(l.heap_offset, value("Cluster Heap Offset (sector offset):")) << c.options;
        EXPECT_EQ(l.cluster_count, value("Cluster Count:")) << c.options;
        EXPECT_EQ(l.root_cluster, value("Root Cluster (cluster offset):")) << c.options;
        EXPECT_EQ(l.sector_shift, value("Sector Size Bits:")) << c.options;
        EXPECT_EQ(l.cluster_shift, value("Sector per Cluster bits:")) << c.options;
        EXPECT_EQ(l.cluster_size, value("Cluster size:")) << c.options;
    }
    // Shifts that cannot size a read are refused, the fields still decoded.
    for (const auto &shifts : {std::make_pair(8, 3), std::make_pair(13, 0), std::make_pair(9, 17)}) {
        // 256-byte sectors, 8192-byte sectors and clusters of 1 << 26 bytes are each just outside
        // the accepted range. The result is then -1 and cluster_size 0, which keeps a caller from
        // sizing a buffer by it.
        Img bad = exfat(0, (uint8_t)shifts.first, (uint8_t)shifts.second);
        exfat_layout l;
        EXPECT_EQ(exfat_decode_layout(bad.d.data(), &l), -1) << shifts.first << "/" << shifts.second;
        EXPECT_EQ(l.cluster_size, 0u);
        EXPECT_EQ(l.volume_length, 32768u);
    }
}

// ---- real images ----

struct ExfatImage {
    const char *name;
    unsigned mib;
    // Has to be a multiple of 512, since it is divided by that for both the dd seek and the stored
    // start.
    uint64_t offset;
    // The same cluster size in two forms, as text for mkfs.exfat and as the byte count expected
    // from a read. The two must be changed together.
    const char *cluster;
    uint32_t cluster_bytes;
};

TEST(RealImages, ExfatRecognisedAndClustersRead)
{
    if (!rvtest::have_tool("mkfs.exfat"))
        GTEST_SKIP() << "mkfs.exfat missing";
    const ExfatImage cases[] = {
        {"whole image, 4 KiB clusters", 16, 0, "4K", 4096},
        {"at 1 MiB, 32 KiB clusters", 32, kMiB, "32K", 32768},
    };
    for (const ExfatImage &c : cases) {
        TempDir dir;
        const std::string vol = dir.file("vol.img");
        const std::string img = dir.file("disk.img");
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(c.mib) + "M '" + vol +
                              "' && mkfs.exfat -L EXLABEL -c " + c.cluster + " '" + vol + "'"),
                  0)
            << c.name;
        const uint64_t volume_bytes = (uint64_t)c.mib * kMiB;
        // The disk image is one MiB longer than offset plus volume. conv=notrunc keeps that tail,
        // which dd would otherwise cut off, and seek counts blocks of 512, so 1 MiB becomes 2048.
        ASSERT_EQ(rvtest::run("truncate -s " + std::to_string(volume_bytes + c.offset + kMiB) +
                              " '" + img + "' && dd if='" + vol + "' of='" + img +
                              "' bs=512 conv=notrunc seek=" + std::to_string(c.offset / 512)),
                  0)
            << c.name;
        // the volume's own idea of where it starts, in the main and backup region
        std::vector<uint8_t> start(8, 0);
        // mkfs.exfat formatted a bare file and could not know the offset. Without the right start
        // in the backup copy, the recovery below could not tell that its sector is a backup.
        put_le64(start.data(), c.offset / 512);
        fattest::patch_file(img, c.offset + 64, start);
        fattest::patch_file(img, c.offset + 12 * 512 + 64, start);

        Disk disk = fattest::open_image(img);
        ASSERT_TRUE(disk) << c.name;
        part_record r = make_record(c.offset, volume_bytes);
        ASSERT_EQ(check_exFAT(disk.get(), &r), 0) << c.name;
        EXPECT_EQ(r.upart_type, (unsigned)UP_EXFAT) << c.name;
        EXPECT_STREQ(r.description_text, "exFAT") << c.name;
        EXPECT_STREQ(r.volume_name, "") << c.name;

        const std::vector<uint8_t> backup = fattest::read_range(img, c.offset + 12 * 512, 512);
        // The record starts at the backup sector with size 0, so both the corrected offset and the
        // size must come from the recovery.
        part_record b = make_record(c.offset + 12 * 512, 0);
        ASSERT_EQ(recover_exFAT(disk.get(), backup.data(), &b), 0) << c.name;
        EXPECT_EQ(b.part_offset, c.offset) << c.name;
        EXPECT_EQ(b.part_size, volume_bytes) << c.name;
        EXPECT_EQ(b.second_superblock_offset, 6144u) << c.name;

        // the root directory's first cluster holds the label entry (0x83)
        // and the allocation bitmap entry (0x81)
        const std::vector<uint8_t> bs = fattest::read_range(img, c.offset, 512);
        std::vector<uint8_t> cluster(c.cluster_bytes, 0);
        // The root directory's cluster number is read from offset 96 of the boot sector. The
        // return value is the number of bytes read, and it must be a full cluster.
        ASSERT_EQ(exFAT_read_cluster(disk.get(), &r, bs.data(), cluster.data(), le32(&bs[96])),
                  (int)c.cluster_bytes)
            << c.name;
        bool label = false, bitmap = false;
        // Directory entries are 32 bytes each; the condition keeps the last one wholly inside the
        // cluster.
        for (size_t e = 0; e + 32 <= cluster.size(); e += 32) {
            // The second byte of the label entry is its length in characters. The name follows
            // from byte 2 in 16-bit units, and as the label is plain ASCII the low byte of each
            // unit is enough.
            if (cluster[e] == 0x83 && cluster[e + 1] == 7) {
                std::string name;
                for (int k = 0; k < 7; k++)
                    name += (char)cluster[e + 2 + 2 * k];
                label = name == "EXLABEL";
            }
            // Collected with |= because the bitmap entry may come before or after others, and a
            // later entry must not reset it.
            bitmap |= cluster[e] == 0x81;
        }
        EXPECT_TRUE(label) << c.name;
        EXPECT_TRUE(bitmap) << c.name;
    }
}

// Two partitions that a table claims to be 2 TiB each, on an 8 MiB disk,
// holding exFAT volumes whose cluster count is damaged: the used-space walk
// covers only the clusters the disk holds, so it ends at once.
TEST(RealImages, ExfatUsedSpaceWalkStopsAtTheDiskEnd)
{
    if (!rvtest::have_tool("mkfs.exfat"))
        GTEST_SKIP() << "mkfs.exfat missing";
    TempDir dir;
    const std::string vol = dir.file("vol.img");
    ASSERT_EQ(rvtest::run("truncate -s 3M '" + vol + "' && mkfs.exfat -c 512 '" + vol + "'"), 0);
    std::vector<uint8_t> volume = rvtest::read_file(vol);
    // 0xFFFFFF00 clusters of 512 bytes come to just under 2 TiB, so the damaged count still fits
    // the size the partition claims. The end of the disk is then the only thing that can bound the
    // walk.
    put_le32(&volume[92], 0xFFFFFF00);
    const uint32_t cluster_size = 1u << (volume[108] + volume[109]);
    const uint64_t heap = (uint64_t)le32(&volume[88]) << volume[108];
    // The volumes are 3 MiB long, so they occupy 1 to 4 MiB and 4 to 7 MiB without overlapping,
    // and one MiB is left at the end of the disk.
    const uint64_t starts[] = {kMiB, 4 * kMiB};
    std::vector<uint8_t> image(8 * kMiB, 0);
    for (uint64_t start : starts)
        std::copy(volume.begin(), volume.end(), image.begin() + start);
    Disk disk = fattest::memory_disk(image);
    for (uint64_t start : starts) {
        part_record part = make_record(start, 2ull << 40);
        // Set by hand, as no check runs on this record.
        part.upart_type = UP_EXFAT;
        search_extent_t space;
        // The list head must be initialised before the partition is added, and it is released at
        // the end of each round. Otherwise extents of the first partition would still be there for
        // the second.
        init_search_space(&space);
        new_search_space_part(&space, disk.get(), &part);
        rvtest::FakeDisk *fake = rvtest::fake_of(disk.get());
        // Drops earlier reads, so that the count below covers only the used-space walk and not
        // setup or the previous partition.
        fake->reads.clear();
        EXPECT_EQ(remove_used_space(disk.get(), &part, &space), cluster_size) << start;
        const size_t past_end =
            std::count_if(fake->reads.begin(), fake->reads.end(),
                          [&](const rvtest::FakeDisk::Read &r) { return r.offset >= image.size(); });
        EXPECT_EQ(past_end, 0u) << start;
        // mkfs.exfat marks the bitmap, up-case table and root directory in
        // use: one run from the heap's start, and the rest of the disk free.
        ASSERT_FALSE(search_space_is_empty(&space)) << start;
        // Two extents must remain. The first runs from the partition's start up to the heap, the
        // second from behind the used clusters to the last byte of the disk, 8388607, although the
        // table claims 2 TiB. The list is circular, so the link after the second leads back to the
        // head.
        EXPECT_EQ(space.next->first, start) << start;
        EXPECT_EQ(space.next->last, start + heap - 1) << start;
        EXPECT_EQ(space.next->next->last, image.size() - 1) << start;
        EXPECT_EQ(space.next->next->next, &space) << start;
        free_search_space(&space);
    }
}

// With -p, mkfs.cramfs leaves 512 bytes free in front, which puts the superblock where
// check_cramfs reads. Without it the volume is valid but not recognised, and check_linux must give
// the same answer.
TEST(RealImages, CramfsLooksOneSectorIn)
{
    if (!rvtest::have_tool("mkfs.cramfs"))
        GTEST_SKIP() << "mkfs.cramfs missing";
    struct Case {
        const char *name;
        const char *pad;
        int result;
    } cases[] = {
        {"padded for boot code", "-p", 0},
        {"superblock at the first byte", "", 1},
    };
    for (const Case &c : cases) {
        TempDir dir;
        rvtest::run("mkdir '" + dir.file("root") + "' && echo hello > '" + dir.file("root/a.txt") +
                    "'");
        const std::string img = dir.file("cram.img");
        ASSERT_EQ(rvtest::run(std::string("mkfs.cramfs ") + c.pad + " -n CRAMVOL '" +
                              dir.file("root") + "' '" + img + "'"),
                  0)
            << c.name;
        Disk disk = fattest::open_image(img);
        ASSERT_TRUE(disk) << c.name;
        part_record r = make_record();
        EXPECT_EQ(check_cramfs(disk.get(), &r, 0), c.result) << c.name;
        EXPECT_EQ(check_linux(disk.get(), &r, 0), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(r.upart_type, (unsigned)UP_CRAMFS) << c.name;
            EXPECT_STREQ(r.volume_name, "CRAMVOL") << c.name;
            EXPECT_STREQ(r.description_text, "cramfs") << c.name;
            // Starts at the superblock and not at the beginning of the file, as recover_cramfs
            // expects a pointer to the structure.
            const std::vector<uint8_t> sb = fattest::read_range(img, 512, 512);
            part_record f = make_record();
            ASSERT_EQ(recover_cramfs(disk.get(), sb.data(), &f, 0, 0), 0);
            // The recovered size has to equal the whole file, padding included.
            EXPECT_EQ(f.part_size, rvtest::read_file(img).size()) << c.name;
        }
    }
}

// check_linux covers cramfs, btrfs and GFS2. A genuine ext4 volume must pass through it
// unrecognised, with the record unchanged.
TEST(RealImages, Ext4IsNoKnownLinuxFileSystem)
{
    if (!rvtest::have_tool("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 missing";
    TempDir dir;
    const std::string img = dir.file("ext4.img");
    ASSERT_EQ(rvtest::run("truncate -s 8M '" + img + "' && mkfs.ext4 -q -F '" + img + "'"), 0);
    Disk disk = fattest::open_image(img);
    ASSERT_TRUE(disk);
    part_record r = make_record(0, 8 * kMiB);
    const part_record before = r;
    EXPECT_EQ(check_linux(disk.get(), &r, 0), 1);
    EXPECT_TRUE(fattest::same_record(r, before));
}

// ---- robustness ----

TEST(SignatureFuzz, RandomAndMutatedStructuresNeverCrash)
{
    // The fixed seed makes the sequence the same on each run, so the iteration number in a failure
    // message is enough to find the input again.
    std::mt19937 rng(77031);
    const std::vector<Img> seeds = {hpfs(0, 1000, 0), iso(0, true), netware(0), sysv4(0, false),
                                    sysv4(0, true), befs(0), btrfs(0, 65536), cramfs(0),
                                    gfs2(0), bsd(0, bsd_entries(5)), exfat(0)};
    // Silences the log for the thousands of damaged inputs; the old mask is put back after the
    // loop.
    const unsigned saved = log_set_mask(0);
    for (int iter = 0; iter < 3000; iter++) {
        Img img = seeds[rng() % seeds.size()];
        // flip bytes around the fields the checks read
        const int flips = (int)(rng() % 8);
        for (int k = 0; k < flips; k++) {
            static const size_t hot[] = {0, 512, 32768, 65536};
            // The offsets are the places where the checks look for their structures. The range of
            // 520 reaches slightly beyond a 512-byte sector. Small images end before the later
            // places, hence the bounds test that follows.
            const size_t at = hot[rng() % 4] + rng() % 520;
            if (at < img.d.size())
                img.d[at] = (uint8_t)rng();
        }
        // One image in four is cut to a random length, possibly 0, to exercise short and empty
        // reads. One in eight is then replaced altogether by pattern data without any valid
        // structure in mind.
        if (rng() % 4 == 0)
            img.d.resize(rng() % (img.d.size() + 1));
        if (rng() % 8 == 0)
            img.d = rvtest::pattern_bytes(rng() % 70000, (uint32_t)rng());
        const uint32_t sector_size = rng() % 6 == 0 ? 4096 : 512;
        Disk disk = fattest::memory_disk(img.d, sector_size);
        const int verbose = (int)(rng() % 2);
        const Check checks[] = {
            kHpfs, kIso, kNetware, kSysv4, kBefs, kBtrfs, kCramfs, kGfs2, kBsd8, kBsd16, kLinux,
            kExfat,
            [verbose](disk_record *d, part_record *p) { return check_HPFS(d, p, verbose); },
            [verbose](disk_record *d, part_record *p) { return check_BSD(d, p, verbose, 16); },
        };
        for (const Check &check : checks) {
            part_record r = make_record(0, 123);
            const part_record before = r;
            const int result = check(disk.get(), &r);
            ASSERT_TRUE(result == 0 || result == 1) << iter;
            if (result == 1) {
                ASSERT_TRUE(fattest::same_record(r, before)) << iter;
            }
            // The strings are filled from untrusted bytes, so this makes sure that each still has
            // its terminating zero inside its array.
            ASSERT_LT(strlen(r.volume_name), sizeof r.volume_name);
            ASSERT_LT(strlen(r.description_text), sizeof r.description_text);
        }
        // the recovery variants and exFAT helpers on the bytes where the checks look
        std::vector<uint8_t> padded = img.d;
        // Brings the copy to exactly 69632 bytes, longer or shorter than before, so that 4096
        // bytes, a whole btrfs superblock, can be read from the last position, 65536.
        padded.resize(65536 + 4096, 0);
        for (size_t at : {(size_t)0, (size_t)512, (size_t)65536}) {
            const uint8_t *b = &padded[at];
            // An offset of 6144 is where a backup boot sector would lie for a volume at byte 0
            // with 512-byte sectors, so both branches of the exFAT recovery can be reached. The
            // record is shared by the calls below, so each starts from what the previous one left.
            part_record r = make_record(rng() % 2 ? 0 : 6144, 0);
            recover_exFAT(disk.get(), b, &r);
            recover_HPFS(disk.get(), b, &r, verbose);
            recover_Netware(disk.get(), b, &r);
            recover_sysv4(disk.get(), b, &r, verbose, 0);
            recover_BeFS(disk.get(), b, &r, 0);
            recover_btrfs(disk.get(), b, &r, verbose, 0);
            recover_cramfs(disk.get(), b, &r, verbose, 0);
            recover_gfs2(disk.get(), b, &r, verbose, 0);
            recover_BSD(disk.get(), b, &r, verbose, 0);
            ASSERT_LT(strlen(r.volume_name), sizeof r.volume_name);
            const uint64_t off = exFAT_cluster_offset(b, (uint32_t)rng());
            // A valid offset already implies shifts adding up to at most 25. The lower limit of 20
            // keeps the buffer within 1 MiB, and the buffer must be sized from the same two shifts
            // that the read uses.
            if (off != UINT64_MAX && b[108] + b[109] <= 20) {
                std::vector<uint8_t> cluster((size_t)1 << (b[108] + b[109]));
                exFAT_read_cluster(disk.get(), &r, b, cluster.data(), 2 + rng() % 100);
            }
        }
        std::vector<uint8_t> descriptor = padded;
        // Ends the buffer right behind the 2048-byte descriptor, so a read past the descriptor
        // also leaves the vector and can be caught by a memory checker.
        descriptor.resize(32768 + 2048, 0);
        part_record r = make_record();
        ASSERT_LE(recover_ISO(disk.get(), &descriptor[32768], &r), 1);
    }
    log_set_mask(saved);
}

} // namespace
