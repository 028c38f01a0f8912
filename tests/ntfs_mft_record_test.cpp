// Parsing of NTFS FILE records built byte by byte: the soundness checks, the
// name choice, times, data blocks with their faults, the metadata test, the
// found file made from a record, and fixed-seed mutations of sound records
// (no crash, no read outside the record, blocks that add up to the size).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVNameCodec.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSName.h"
#include "librv_src/librv/fs/RVNTFSMFTRecord.h"
#include "tests/support/model_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A start other than zero makes a forgotten partition offset show up in the expected block
// offsets.
const uint64_t kPartition = 1024 * 1024;
const uint32_t kCluster = 4096;
// Marks a sparse run in the helpers' input. It is not written to the mapping pairs, where a hole
// is a run without an LCN field.
const int64_t kHole = -1;

// Rounds up to a multiple of 8, the boundary on which NTFS places attributes: 29 becomes 32 and 32
// stays 32.
uint32_t align8(uint32_t v)
{
    return (v + 7) & ~7u;
}

// Decodes UTF-8 of one to three bytes per character, one UTF-16 unit each. The input must be well
// formed and hold no four-byte sequences, as no surrogate pairs are made. A zero byte inside the
// string becomes a zero unit.
std::vector<uint16_t> utf16(const std::string &s)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            n = 2;
        } else {
            cp = c & 0x0F;
            n = 3;
        }
        // Each continuation byte adds six bits. For E4 B8 AD the value goes from 0x4 to 0x138 to
        // 0x4E2D.
        for (int k = 1; k < n; k++)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(static_cast<uint16_t>(cp));
        i += n;
    }
    return out;
}

// Writes two bytes per unit and no terminator; the caller has already made room for them. An empty
// name writes nothing.
void put_name(Bytes &b, uint32_t at, const std::vector<uint16_t> &name)
{
    for (size_t i = 0; i < name.size(); i++)
        put_le16(&b[at + 2 * i], name[i]);
}

// Lays out a resident attribute: a 24-byte header, the optional stream name, then the value on the
// next multiple of 8. A nameless value of 5 bytes starts at 24 and makes an attribute of 32 bytes;
// with the name "big" the value starts at 32.
Bytes resident(uint32_t type, const Bytes &value, const std::string &streamName = "")
{
    const std::vector<uint16_t> name = utf16(streamName);
    const uint32_t valueOffset = align8(24 + 2 * static_cast<uint32_t>(name.size()));
    Bytes a(align8(valueOffset + static_cast<uint32_t>(value.size())), 0);
    put_le32(&a[0], type);
    put_le32(&a[4], static_cast<uint32_t>(a.size()));
    // The name length is counted in UTF-16 units, not bytes.
    a[9] = static_cast<uint8_t>(name.size());
    put_le16(&a[10], 24);
    // The value's exact length, 5 in the example above, while the attribute length at offset 4
    // includes the padding.
    put_le32(&a[16], static_cast<uint32_t>(value.size()));
    put_le16(&a[20], static_cast<uint16_t>(valueOffset));
    put_name(a, 24, name);
    std::copy(value.begin(), value.end(), a.begin() + valueOffset);
    return a;
}

// Mapping pairs of runs (length, LCN or kHole), ended by a 0 byte.
Bytes mapping(const std::vector<std::pair<int64_t, int64_t>> &runs)
{
    Bytes out;
    // LCNs are stored as signed differences from the previous real run. Starting at 0 makes the
    // first difference the LCN itself.
    int64_t previous = 0;
    // Gives the shortest little-endian form whose top bit still shows the sign. 100 is 64, -50 is
    // CE, but 200 needs C8 00, because C8 alone would read back as -56.
    auto bytes_of = [](int64_t v) {
        Bytes b;
        do {
            b.push_back(static_cast<uint8_t>(v));
            v >>= 8;
        } while (!((v == 0 && !(b.back() & 0x80)) || (v == -1 && (b.back() & 0x80))));
        return b;
    };
    for (const auto &run : runs) {
        const Bytes length = bytes_of(run.first);
        Bytes delta;
        // A hole has no difference and leaves previous alone, so the run after it counts from the
        // last real one. Runs (2, 100), (3, hole), (1, 60) become 11 02 64, 01 03, 11 01 D8, where
        // D8 is -40, and then the final 0.
        if (run.second != kHole) {
            delta = bytes_of(run.second - previous);
            previous = run.second;
        }
        // The low four bits give the number of length bytes, the high four the number of LCN
        // bytes. A high half of zero is what marks a hole.
        out.push_back(static_cast<uint8_t>(length.size() | (delta.size() << 4)));
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), delta.begin(), delta.end());
    }
    out.push_back(0);
    return out;
}

// Builds a non-resident data attribute. The sizes and the highest VCN normally follow from the
// runs, but each can be set apart from them, which is how the tests make attributes that
// contradict themselves.
Bytes nonresident(const std::vector<std::pair<int64_t, int64_t>> &runs, uint64_t dataSize,
                  int64_t highestVcn = -1,      // -1: the runs' clusters - 1
                  uint64_t allocated = 0,       // 0: the runs' clusters x kCluster
                  uint16_t flags = 0,           // 0x0001 compressed, 0x4000 encrypted
                  const std::string &streamName = "",
                  uint64_t initialized = UINT64_MAX) // UINT64_MAX: dataSize
{
    int64_t clusters = 0;
    for (const auto &r : runs)
        clusters += r.first;
    const std::vector<uint16_t> name = utf16(streamName);
    const uint32_t header = 64;
    // The mapping pairs follow the 64-byte header and the name. For "Zone.Identifier", 15 units,
    // the name ends at 94 and the pairs start at 96.
    const uint32_t mpOffset = align8(header + 2 * static_cast<uint32_t>(name.size()));
    const Bytes mp = mapping(runs);
    Bytes a(align8(mpOffset + static_cast<uint32_t>(mp.size())), 0);
    put_le32(&a[0], 0x80);
    put_le32(&a[4], static_cast<uint32_t>(a.size()));
    a[8] = 1;
    a[9] = static_cast<uint8_t>(name.size());
    put_le16(&a[10], header);
    put_le16(&a[12], flags);
    // The highest VCN is inclusive, so two clusters give 1. The lowest VCN at offset 16 stays 0:
    // the attribute describes its stream from the start.
    put_le64(&a[24], static_cast<uint64_t>(highestVcn >= 0 ? highestVcn : clusters - 1));
    put_le16(&a[32], static_cast<uint16_t>(mpOffset));
    put_le64(&a[40], allocated != 0 ? allocated : static_cast<uint64_t>(clusters) * kCluster);
    put_le64(&a[48], dataSize);
    put_le64(&a[56], initialized == UINT64_MAX ? dataSize : initialized);
    put_name(a, header, name);
    std::copy(mp.begin(), mp.end(), a.begin() + mpOffset);
    return a;
}

// The ticks of 100 ns between 1601, where NTFS times begin, and 1970: 11644473600 seconds x
// 10000000.
const int64_t kEpoch = 116444736000000000LL;

// Takes Unix seconds; 1 is stored as 116444736010000000. The other two times of the value, at 16
// and 24, stay 0.
Bytes standard_information(int64_t created, int64_t modified, uint32_t fileAttributes = 0)
{
    Bytes v(48, 0);
    put_le64(&v[0], static_cast<uint64_t>(created * 10000000 + kEpoch));
    put_le64(&v[8], static_cast<uint64_t>(modified * 10000000 + kEpoch));
    put_le32(&v[32], fileAttributes);
    return resident(0x10, v);
}

// The value is 66 fixed bytes followed by the name. The length goes into a single byte, so a name
// can have at most 255 units.
Bytes file_name(uint64_t parent, const std::string &name, uint8_t nameSpace)
{
    const std::vector<uint16_t> n = utf16(name);
    Bytes v(66 + 2 * n.size(), 0);
    // A file reference keeps the record number in the low 48 bits and a sequence number, here 7,
    // in the top 16. The parser has to strip the 7 to give the parent that the tests expect.
    put_le64(&v[0], parent | (7ULL << 48));
    v[64] = static_cast<uint8_t>(n.size());
    // The name spaces of NTFS are 0 for POSIX, 1 for Win32, 2 for DOS and 3 for a name that serves
    // as both Win32 and DOS.
    v[65] = nameSpace;
    put_name(v, 66, n);
    return resident(0x30, v);
}

// An index over $FILE_NAME (type 0x30) without entries. Adding this attribute to a record is how
// the tests make it a directory.
Bytes index_root()
{
    Bytes v(48, 0);
    put_le32(&v[0], 0x30);
    put_le32(&v[8], 4096);
    return resident(0x90, v);
}

// A record holding attrs in type order, as NTFS keeps them.
Bytes record(uint32_t number, std::vector<Bytes> attrs, uint32_t size = 1024)
{
    // Sorting must be stable: attributes of equal type keep the order the test gave them, on which
    // the name choice and the cases with named streams depend.
    std::stable_sort(attrs.begin(), attrs.end(), [](const Bytes &a, const Bytes &b) { return le32(&a[0]) < le32(&b[0]); });
    Bytes r(size, 0);
    std::memcpy(&r[0], "FILE", 4);
    put_le16(&r[4], 48);
    // One sequence number plus one entry for each 512-byte sector. A record of 1024 bytes has 3
    // entries, which end at 54, before the first attribute at 56.
    put_le16(&r[6], static_cast<uint16_t>(size / 512 + 1));
    put_le16(&r[20], 56);
    // Bit 0 marks the record as in use, so that it does not parse as deleted.
    put_le16(&r[22], 1);
    put_le32(&r[28], size);
    put_le32(&r[44], number);
    // The attributes follow each other from 56 without gaps, their lengths being multiples of 8
    // already. Nothing here checks the room: the attributes and 8 closing bytes have to fit into
    // size.
    uint32_t off = 56;
    for (const Bytes &a : attrs) {
        std::copy(a.begin(), a.end(), r.begin() + off);
        off += static_cast<uint32_t>(a.size());
    }
    put_le32(&r[off], 0xFFFFFFFFu);
    // The bytes in use include the end marker and 4 bytes after it. The test for a missing marker
    // finds it by going back 8 from this value.
    put_le32(&r[24], off + 8);
    return r;
}

// A volume record as libntfs-3g allocates it, with the cluster geometry set.
struct Volume {
    Volume()
    {
        vol = ntfs_volume_alloc();
        vol->cluster_size = kCluster;
        vol->cluster_size_bits = 12;
        // The limit for the run checks: a run of two clusters at 99999 reaches past it.
        vol->nr_clusters = 100000;
    }
    // The volume was filled in by hand and never mounted, so freeing the allocation is enough.
    ~Volume() { free(vol); }
    ntfs_volume *vol;
};

// Passes the buffer's full size as the limit for reading, and no disk.
int parse(RVNTFSMFTRecord &r, const Bytes &bytes, ntfs_volume *vol)
{
    return r.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), kPartition, nullptr, vol);
}

// A flat form of a data block that can be compared and printed. Holes have offset 0, as they lie
// nowhere on the disk.
struct Block {
    int64_t offset; // -2: resident
    int64_t size;
    bool hole;
    bool operator==(const Block &o) const { return offset == o.offset && size == o.size && hole == o.hole; }
};

std::ostream &operator<<(std::ostream &out, const Block &b)
{
    return out << "(" << b.offset << "," << b.size << (b.hole ? ",hole" : "") << ")";
}

// Blocks that are not RVCommonDataBlock are taken as resident and get the offset -2. For the
// others mFlagA is read as the mark of a hole.
std::vector<Block> blocks_of(const RVNTFSMFTRecord &r)
{
    std::vector<Block> out;
    for (const auto &b : r.dataBlocks) {
        const auto *c = dynamic_cast<const RVCommonDataBlock *>(b.get());
        if (c != nullptr)
            out.push_back({c->mOffset, c->mSize, c->mFlagA});
        else
            out.push_back({-2, b->GetSize(), false});
    }
    return out;
}

// The disk offset of a cluster: at(100) is 1048576 + 409600 = 1458176. The cluster size can be
// given, for the case where the attribute uses its own.
int64_t at(int64_t lcn, uint32_t cluster = kCluster)
{
    return static_cast<int64_t>(kPartition) + lcn * cluster;
}

// Damages one field at a time in a copy of a sound record. Each must give -2, and a refused record
// must leave the object as it was, so the checks have to come before the parser resets it.
TEST(MftRecord, UnsoundBytesAreRefusedAndLeaveTheRecord)
{
    Volume v;
    const Bytes good = record(70, {standard_information(1, 2), file_name(5, "a.txt", 1)});
    struct Case {
        const char *what;
        std::function<void(Bytes &)> damage;
    };
    // Offset 56 is the $STANDARD_INFORMATION attribute, 72 bytes long, and the record uses 240
    // bytes. So a length of 900 leaves the bytes in use, a value of 400 or a name of 60 units
    // leaves the attribute, and a sequence array of 6 bytes at 52 runs into 56.
    const Case cases[] = {
        {"magic", [](Bytes &b) { std::memcpy(&b[0], "BAAD", 4); }},
        {"bytes allocated", [](Bytes &b) { put_le32(&b[28], 4096); }},
        {"update sequence count", [](Bytes &b) { put_le16(&b[6], 2); }},
        {"update sequence over the attributes", [](Bytes &b) { put_le16(&b[4], 52); }},
        {"bytes in use past the record", [](Bytes &b) { put_le32(&b[24], 2000); }},
        {"attribute length past the bytes in use", [](Bytes &b) { put_le32(&b[56 + 4], 900); }},
        {"attribute length zero", [](Bytes &b) { put_le32(&b[56 + 4], 0); }},
        {"first attribute inside the header", [](Bytes &b) { put_le16(&b[20], 40); }},
        {"value past its attribute", [](Bytes &b) { put_le32(&b[56 + 16], 400); }},
        {"name past its attribute", [](Bytes &b) { b[56 + 9] = 60; }},
        {"no end marker", [](Bytes &b) { put_le32(&b[le32(&b[24]) - 8], 0x70); }},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        c.damage(bad);
        RVNTFSMFTRecord r;
        // Values that no parse of these bytes would give, so either a reset or a partial parse
        // shows.
        r.name = "kept";
        r.inode = 9;
        EXPECT_EQ(parse(r, bad, v.vol), -2) << c.what;
        EXPECT_EQ(r.name, "kept") << c.what;
        EXPECT_EQ(r.inode, 9u) << c.what;
    }
    // A buffer shorter than the record it holds.
    RVNTFSMFTRecord r;
    // The record says that it has 1024 bytes allocated, which is more than the 512 offered.
    EXPECT_EQ(r.Parse(good.data(), 512, kPartition, nullptr, v.vol), -2);
    EXPECT_EQ(r.Parse(nullptr, 1024, kPartition, nullptr, v.vol), -2);
}

TEST(MftRecord, NameChoice)
{
    struct Name {
        std::string text;
        uint8_t nameSpace;
    };
    struct Case {
        std::vector<Name> names;
        bool directory;
        std::string expected;
    };
    // A Win32 name wins over a DOS name in either order, and the later of two Win32 names wins.
    // "p.jp" after "photo.jpeg" gives the stem of the later name with the ending of the earlier.
    // Units 0x01 to 0x1F are dropped, 0x7F stays, and a zero unit ends the name. The literal
    // "ta\x01" is split from "b.txt" because the b would otherwise be read as part of the hex
    // escape, and a text with a zero inside needs its length, 12, given.
    const Case cases[] = {
        {{{"REPORT~1.HTM", 2}, {"report.html", 1}}, false, "report.html"},
        {{{"report.html", 1}, {"REPORT~1.HTM", 2}}, false, "report.html"},
        {{{"photo.jpeg", 1}, {"p.jp", 0}}, false, "p.jpeg"},
        {{{"a.b", 3}}, true, "a.b"},
        {{{"first", 1}, {"second", 1}}, false, "second"},
        {{{"only", 3}, {"never", 4}}, false, "only"},
        {{{"中文名字.txt", 3}}, false, "中文名字.txt"},
        {{{std::string("ta\x01" "b.txt"), 3}}, false, "tab.txt"},
        {{{std::string("cut\0here.txt", 12), 3}}, false, "cut"},
        {{{"del\x7F.txt", 3}}, false, "del\x7F.txt"},
        {{{"plain then 中文.txt", 3}}, false, "plain then 中文.txt"},
        {{{std::string("ascii\x1F\x02 at the end\x03"), 3}}, false, "ascii at the end"},
    };
    Volume v;
    for (const Case &c : cases) {
        std::vector<Bytes> attrs;
        for (const Name &n : c.names)
            attrs.push_back(file_name(77, n.text, n.nameSpace));
        if (c.directory)
            attrs.push_back(index_root());
        RVNTFSMFTRecord r;
        EXPECT_EQ(parse(r, record(70, attrs), v.vol), 0) << c.expected;
        EXPECT_EQ(r.name, c.expected);
        EXPECT_EQ(r.isDirectory, c.directory) << c.expected;
        // 77 without the sequence number 7 that file_name puts into the top bits.
        EXPECT_EQ(r.parentInode, 77u) << c.expected;
    }
}

// The walk's own UTF-16 converter gives iconv's bytes, and fails where iconv
// fails: every unit alone and between letters, surrogate pairs, random texts
// and a buffer just too small.
TEST(MftRecord, NameConversionMatchesIconv)
{
    rvtest::LogCapture quiet;
    auto check = [](const std::vector<uint16_t> &units, int capacity, const std::string &what) {
        // Different fill bytes keep leftovers from matching by chance: a terminator missing from
        // one buffer shows up in the string comparison.
        std::vector<char> expected(capacity, 'x'), got(capacity, 'y');
        // A local pointer is passed by address above, so the comparison below still reads from the
        // start of the vector whatever happens to that pointer.
        char *out = expected.data();
        const int want = ConvertNTFSName(units.data(), static_cast<int>(units.size()), &out, capacity);
        const int n = NTFSNameToUTF8(units.data(), static_cast<int>(units.size()), got.data(), capacity);
        // Inside a lambda the assertion ends only this check; the loops that call it carry on.
        ASSERT_EQ(n, want) << what;
        EXPECT_STREQ(got.data(), expected.data()) << what;
    };
    // Zero is left out because it ends the text, and has its own checks below. The counter is 32
    // bits wide, since a 16-bit one would wrap after 0xFFFF and the loop would not end.
    for (uint32_t u = 1; u <= 0xFFFF; u++) {
        check({static_cast<uint16_t>(u)}, 16, "unit " + std::to_string(u));
        check({'a', static_cast<uint16_t>(u), 'b'}, 16, "a unit b " + std::to_string(u));
    }
    // A sample of 17 high by 34 low surrogates, both ends of the low range included. In the right
    // order they make one character of four bytes; reversed, they are two units without a partner.
    for (uint32_t high = 0xD800; high <= 0xDBFF; high += 0x3F)
        for (uint32_t low = 0xDC00; low <= 0xDFFF; low += 0x1F) {
            check({static_cast<uint16_t>(high), static_cast<uint16_t>(low)}, 16, "pair " + std::to_string(high));
            check({static_cast<uint16_t>(low), static_cast<uint16_t>(high)}, 16, "reversed " + std::to_string(low));
        }
    check({'a', 0, 0xD800}, 16, "stops at the zero unit");
    check({0xD800, 0}, 16, "high surrogate before the zero unit");
    std::mt19937 rng(5150);
    // The values lie on the borders where the UTF-8 length changes, 0x7F to 0x80 and 0x7FF to
    // 0x800, and on surrogates, which chance puts together as valid pairs or leaves alone.
    const uint16_t pool[] = {'a', '.', 0x7F, 0x80, 0x7FF, 0x800, 0x4E2D, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, 0xFFFF};
    for (int i = 0; i < 20000; i++) {
        std::vector<uint16_t> units(1 + rng() % 40);
        for (uint16_t &u : units)
            u = pool[rng() % (sizeof pool / sizeof pool[0])];
        // Up to 40 units need as many as 120 bytes, and the capacity runs from 1 to 160, so both
        // texts that fit and texts that are cut off occur.
        check(units, 1 + static_cast<int>(rng() % 160), "random text " + std::to_string(i));
    }
    // 255 units of three bytes each fill 765 bytes and the terminator.
    const std::vector<uint16_t> longest(255, 0x4E2D);
    check(longest, 766, "exactly fits");
    check(longest, 765, "one byte short");
}

TEST(MftRecord, NumbersAndTimes)
{
    Volume v;
    RVNTFSMFTRecord r;
    ASSERT_EQ(parse(r, record(123456, {standard_information(1600000000, 1700000000),
                                       file_name(0x123456789ABCULL, "t", 1)}),
                    v.vol),
              0);
    EXPECT_EQ(r.inode, 123456u);
    EXPECT_EQ(r.createTime, 1600000000);
    EXPECT_EQ(r.modifyTime, 1700000000);
    // The stored reference is 0x0007123456789ABC; all 48 bits of the record number must survive
    // when the sequence number is removed.
    EXPECT_EQ(r.parentInode, 0x123456789ABCULL);
    EXPECT_FALSE(r.isDeleted);

    // No $STANDARD_INFORMATION: both times stay -1.
    RVNTFSMFTRecord noTimes;
    ASSERT_EQ(parse(noTimes, record(71, {file_name(5, "t", 1)}), v.vol), 0);
    EXPECT_EQ(noTimes.createTime, -1);
    EXPECT_EQ(noTimes.modifyTime, -1);

    // No $FILE_NAME: -1 and no parent.
    RVNTFSMFTRecord nameless;
    // -1 differs from -2: the bytes were sound and have been parsed, but they gave no name.
    EXPECT_EQ(parse(nameless, record(72, {standard_information(1, 2)}), v.vol), -1);
    // parentInode is unsigned, so the missing parent is the value with all bits set; the cast
    // makes it comparable with -1.
    EXPECT_EQ(static_cast<int64_t>(nameless.parentInode), -1);
    EXPECT_TRUE(nameless.name.empty());

    // A second parse starts from a reset.
    nameless.isDeleted = true;
    // The object still holds the creation time 1 of record 72 and a deleted mark set by hand.
    // Record 73 has neither, so both must come from the reset.
    ASSERT_EQ(parse(nameless, record(73, {file_name(5, "again", 1)}), v.vol), 0);
    EXPECT_FALSE(nameless.isDeleted);
    EXPECT_EQ(nameless.createTime, -1);
}

TEST(MftRecord, DataBlocks)
{
    struct Case {
        const char *what;
        std::vector<Bytes> data;
        std::vector<Block> blocks;
        uint64_t fileSize;
        // Compared as a whole value, so a case that names one RV_NTFS_DATA flag also demands that
        // no other is set.
        int corrupted;
        uint32_t cluster = kCluster;
    };
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    // Blocks are cut to the data size: in "runs in order" 24476 bytes less 8192 and 4096 leave
    // 12188 for the last run. Ten clusters for 20000 bytes are too many to be cut, and give no
    // block. In "attribute clusters of 8192" the allocated 16384 bytes over VCN 0 to 1 make a
    // cluster of 8192, which replaces the volume's 4096 for that attribute. Where the runs
    // continue in another record, the part not described here becomes a hole. A run outside the
    // volume keeps its block and is flagged.
    const Case cases[] = {
        {"resident, empty", {resident(0x80, {})}, {{-2, 0, false}}, 0, 0},
        {"resident", {resident(0x80, hello)}, {{-2, 5, false}}, 5, 0},
        {"one run cut to the size", {nonresident({{2, 100}}, 5000)}, {{at(100), 5000, false}}, 5000, 0},
        {"runs in order",
         {nonresident({{2, 100}, {1, 50}, {3, 900}}, 6 * kCluster - 100)},
         {{at(100), 8192, false}, {at(50), 4096, false}, {at(900), 3 * 4096 - 100, false}},
         6 * kCluster - 100,
         0},
        {"sparse",
         {nonresident({{2, 100}, {3, kHole}, {1, 60}}, 6 * kCluster)},
         {{at(100), 8192, false}, {0, 3 * 4096, true}, {at(60), 4096, false}},
         6 * kCluster,
         0},
        {"broken run", {nonresident({{10, 100}}, 20000)}, {}, 0, RV_NTFS_DATA_CUT_SHORT},
        {"attribute clusters of 8192",
         {nonresident({{2, 10}}, 10000, 1, 2 * 8192)},
         {{at(10, 8192), 10000, false}},
         10000,
         0},
        {"named stream first",
         {nonresident({{1, 300}}, 26, -1, 0, 0, "Zone.Identifier"), nonresident({{2, 100}}, 5000)},
         {{at(100), 5000, false}},
         5000,
         0},
        {"named resident stream after", {resident(0x80, hello), resident(0x80, Bytes(40, 1), "big")},
         {{-2, 5, false}}, 5, 0},
        {"compressed", {nonresident({{2, 100}, {14, kHole}}, 5000, -1, 0, 0x0001)},
         {{at(100), 5000, false}}, 5000, RV_NTFS_DATA_COMPRESSED},
        {"encrypted", {nonresident({{2, 100}}, 5000, -1, 0, 0x4000)}, {{at(100), 5000, false}}, 5000,
         RV_NTFS_DATA_ENCRYPTED},
        {"runs continue in another record",
         {resident(0x20, Bytes(32, 0)), nonresident({{2, 100}}, 4 * kCluster, 1, 4 * kCluster)},
         {{at(100), 8192, false}, {0, 8192, true}},
         4 * kCluster,
         RV_NTFS_DATA_ELSEWHERE},
        {"data behind an attribute list", {resident(0x20, Bytes(32, 0))}, {}, 0, RV_NTFS_DATA_ELSEWHERE},
        {"run outside the volume", {nonresident({{2, 99999}}, 5000)}, {{at(99999), 5000, false}}, 5000,
         RV_NTFS_DATA_OUTSIDE},
        {"far more clusters than data",
         {nonresident({{199, 1000}, {202, 5000}}, 200 * kCluster)},
         {},
         200 * kCluster,
         RV_NTFS_DATA_CUT_SHORT},
        {"initialized size beyond the runs",
         {nonresident({{1, 100}}, 4000, -1, 0, 0, "", 9000)},
         {{at(100), 4096, false}},
         4096,
         RV_NTFS_DATA_CUT_SHORT},
        {"no data", {}, {}, 0, 0},
    };
    for (const Case &c : cases) {
        // A new volume for each case, so that geometry changed by one parse could not reach the
        // next.
        Volume v;
        std::vector<Bytes> attrs = {standard_information(1, 2), file_name(5, "f.bin", 1)};
        // The order here does not matter across types: record sorts them, so an attribute list
        // (0x20) lands between $STANDARD_INFORMATION and $FILE_NAME.
        attrs.insert(attrs.end(), c.data.begin(), c.data.end());
        RVNTFSMFTRecord r;
        ASSERT_EQ(parse(r, record(70, attrs), v.vol), 0) << c.what;
        EXPECT_EQ(blocks_of(r), c.blocks) << c.what;
        EXPECT_EQ(r.fileSize, c.fileSize) << c.what;
        EXPECT_EQ(r.corrupted, c.corrupted) << c.what;
        // The volume's own geometry is back after the parse.
        EXPECT_EQ(v.vol->cluster_size, kCluster) << c.what;
        EXPECT_EQ(v.vol->cluster_size_bits, 12) << c.what;
    }
}

// GetFileNames and GetDataBlocks read only the bytes they are given: a record
// whose bytes-allocated field reaches past the buffer is refused before any
// byte beyond it is touched (each buffer is its own heap block, so a read
// past it is caught by AddressSanitizer), and a buffer longer than its record
// reads as the record.
TEST(MftRecord, NameAndBlockReadsStayInsideTheBuffer)
{
    Volume v;
    const std::vector<Bytes> attrs = {standard_information(1, 2), file_name(5, "a.txt", 1),
                                      file_name(5, "A~1.TXT", 2), nonresident({{2, 100}}, 5000)};
    // A named stream after the data takes the attribute chain past byte 900.
    std::vector<Bytes> longAttrs = attrs;
    // With this stream of 536 bytes the chain ends at 944 and the bytes in use are 952, against
    // 416 for the short record.
    longAttrs.push_back(resident(0x80, Bytes(500, 7), "big"));
    struct Case {
        const char *what;
        const std::vector<Bytes> *attrs;
        uint32_t bufferSize;
        // The expected return values: a count on success, with the DOS name counted too, or -1 for
        // a refused buffer.
        int names;  // GetFileNames
        int blocks; // GetDataBlocks
    };
    // Bytes in use that fit are not enough. The short record uses 416 bytes and the long one 952,
    // so cuts to 512 and to 1016 lose nothing but unused space, yet they are refused because the
    // record says 1024 are allocated. The 47 bytes end before the record number is complete.
    const Case cases[] = {
        {"buffer of the record's size", &attrs, 1024, 2, 1},
        {"buffer longer than the record", &attrs, 4096, 2, 1},
        {"long chain in the record's size", &longAttrs, 1024, 2, 1},
        {"record cut to 1023 bytes", &attrs, 1023, -1, -1},
        {"record cut to 512 bytes", &attrs, 512, -1, -1},
        {"long chain cut to 512 bytes", &longAttrs, 512, -1, -1},
        {"long chain cut to 1016 bytes", &longAttrs, 1016, -1, -1},
        {"only the header's first bytes", &attrs, 47, -1, -1},
        {"nothing", &attrs, 0, -1, -1},
    };
    for (const Case &c : cases) {
        const Bytes whole = record(70, *c.attrs);
        // Keeps the long cases meaningful: should the helpers ever build a shorter chain, the test
        // fails here instead of quietly testing less.
        if (c.attrs == &longAttrs) {
            ASSERT_GT(le32(&whole[24]), 900u) << c.what << ": bytes in use";
        }
        Bytes buffer(c.bufferSize, 0);
        std::copy(whole.begin(), whole.begin() + std::min<size_t>(whole.size(), c.bufferSize), buffer.begin());
        // At least one byte is allocated, so that size 0 is tried with a real pointer; the null
        // pointer has its own check after the loop.
        std::unique_ptr<unsigned char[]> heap(new unsigned char[std::max<size_t>(c.bufferSize, 1)]);
        std::copy(buffer.begin(), buffer.end(), heap.get());

        RVNTFSMFTRecord r;
        EXPECT_EQ(r.GetFileNames(heap.get(), c.bufferSize), c.names) << c.what;
        RVDataBlockList blocks;
        EXPECT_EQ(r.GetDataBlocks(v.vol, heap.get(), c.bufferSize, blocks, nullptr, kPartition), c.blocks) << c.what;
        if (c.names > 0) {
            EXPECT_EQ(r.name, "a.txt") << c.what;
            EXPECT_EQ(r.parentInode, 5u) << c.what;
            EXPECT_EQ(r.fileSize, 5000u) << c.what;
            ASSERT_EQ(blocks.size(), 1u) << c.what;
            const auto *block = dynamic_cast<const RVCommonDataBlock *>(blocks.front().get());
            ASSERT_NE(block, nullptr) << c.what;
            EXPECT_EQ(block->mOffset, at(100)) << c.what;
            EXPECT_EQ(block->mSize, 5000) << c.what;
        } else {
            // A refusal must leave neither a name nor part of a block list behind.
            EXPECT_EQ(r.name, "") << c.what;
            EXPECT_TRUE(blocks.empty()) << c.what;
        }
    }
    RVNTFSMFTRecord r;
    RVDataBlockList blocks;
    EXPECT_EQ(r.GetFileNames(nullptr, 1024), -1);
    EXPECT_EQ(r.GetDataBlocks(v.vol, nullptr, 1024, blocks, nullptr, kPartition), -1);
}

TEST(MftRecord, ResidentBytesAndHolesRead)
{
    Volume v;
    RVNTFSMFTRecord r;
    ASSERT_EQ(parse(r, record(70, {file_name(5, "r", 1), resident(0x80, {'a', 'b', 'c'})}), v.vol), 0);
    char out[3] = {};
    // The buffer that record returned was a temporary and is gone by now, so the resident block
    // has to hold its own copy of the bytes.
    ASSERT_EQ(r.dataBlocks.front()->Read(out, 0, 3), 3);
    EXPECT_EQ(std::string(out, 3), "abc");

    // A hole touches no disk (there is none here) and reads as zeros.
    RVNTFSMFTRecord sparse;
    ASSERT_EQ(parse(sparse, record(71, {file_name(5, "s", 1), nonresident({{2, kHole}}, 8192)}), v.vol), 0);
    // The descriptor gets a copy of the record through a shared pointer, and no disk, so a read
    // that went to one could not succeed.
    RVFileDescriptor file(boost::shared_ptr<RVNTFSMFTRecord>(new RVNTFSMFTRecord(sparse)), 0, nullptr);
    // Filled with x so that zeros in the result prove the hole was written out and not just
    // skipped.
    std::vector<char> bytes(8192, 'x');
    ASSERT_EQ(file.ReadData(bytes.data(), 0, 8192), 8192);
    EXPECT_EQ(bytes, std::vector<char>(8192, 0));
}

TEST(MftRecord, MetadataFiles)
{
    struct Case {
        uint32_t number;
        std::string name;
        bool metadata;
    };
    // Up to number 16 the number alone decides; 17 is the first where the name counts. Names are
    // compared with regard to case, so "$mft" is an ordinary file, while "$TxfLog" counts anywhere
    // in the name. A leading dollar sign is not enough, as "$RECYCLE.BIN" shows.
    const Case cases[] = {
        {0, "anything", true}, {16, "user.txt", true}, {17, "user.txt", false}, {40, "$MFT", true},
        {40, "$mft", false},   {40, "$TxfLog.blf", true}, {40, "a$TxfLogb", true}, {40, "$Extend", true},
        {40, ".", true},       {40, "$RECYCLE.BIN", false},
    };
    for (const Case &c : cases) {
        RVNTFSMFTRecord r;
        r.inode = c.number;
        r.name = c.name;
        EXPECT_EQ(r.IsMetadataFile(), c.metadata) << c.number << " " << c.name;
    }
    // A record that nothing has been parsed into counts as metadata too.
    EXPECT_TRUE(RVNTFSMFTRecord().IsMetadataFile());
}

TEST(MftRecord, FoundFileFromARecord)
{
    Volume v;
    boost::shared_ptr<RVNTFSMFTRecord> file(new RVNTFSMFTRecord());
    ASSERT_EQ(parse(*file, record(70, {standard_information(10, 20), file_name(5, "f", 1),
                                       nonresident({{2, 100}}, 5000, -1, 0, 0x0001)}),
                    v.vol),
              0);
    file->isDeleted = true;
    RVFileDescriptor d(file, 0, nullptr);
    EXPECT_EQ(d.ID, 70);
    // Parent 5 is the root directory of NTFS, which the descriptor gives as 0. The folder below
    // has parent 99 and keeps it.
    EXPECT_EQ(d.ParentID, 0);
    EXPECT_EQ(d.Size, 5000);
    EXPECT_EQ(d.ModifyTime, 20);
    EXPECT_EQ(d.CreateTime, 10);
    EXPECT_TRUE(d.IsDeleted);
    EXPECT_FALSE(d.Selected);
    // The compressed mark set by the parse carries over to the descriptor, even though the block
    // itself was found.
    EXPECT_NE(d.Corrupted, 0);
    ASSERT_EQ(d.DataBlocks.size(), 1u);
    // The descriptor shares the record's block object; it does not make one of its own.
    EXPECT_EQ(d.DataBlocks.front().get(), file->dataBlocks.front().get());

    boost::shared_ptr<RVNTFSMFTRecord> folder(new RVNTFSMFTRecord());
    // The directory has a data attribute on purpose: its descriptor must show no blocks and no
    // fault.
    ASSERT_EQ(parse(*folder, record(71, {file_name(99, "dir", 1), index_root(), resident(0x80, {1, 2})}), v.vol),
              0);
    RVFileDescriptor f(folder, 0, nullptr);
    EXPECT_EQ(f.ParentID, 99);
    EXPECT_TRUE(f.IsDirectory);
    EXPECT_TRUE(f.DataBlocks.empty());
    EXPECT_EQ(f.Corrupted, 0);

    std::ostringstream text;
    text << *folder;
    EXPECT_EQ(text.str(), "INODE: 71\t NAME:dir\tPARENT_INODE:99");
}

// Descriptors taken from records share heap blocks: each one stays whole
// until it is dropped, in any order and from any thread, the others gone.
TEST(MftRecord, TakenDescriptorsOutliveOneAnother)
{
    const size_t count = 700; // some ten blocks
    std::vector<boost::shared_ptr<RVFileDescriptor>> taken;
    for (size_t i = 0; i < count; i++) {
        RVNTFSMFTRecord r;
        r.inode = 100 + i;
        // Every third record hangs from the root, so that the change of FILE_root to parent 0 is
        // checked together with ordinary parents.
        r.parentInode = i % 3 == 0 ? static_cast<uint64_t>(FILE_root) : 50 + i;
        r.isDirectory = i % 4 == 0;
        r.fileSize = i * 7;
        // Long enough to need memory of its own, so a name damaged or released along with another
        // descriptor would show.
        r.name = "a name too long to sit inside the string " + std::to_string(i);
        r.dataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(i * 512, 512, nullptr)));
        taken.push_back(TakeFileDescriptor(r));
        ASSERT_TRUE(taken.back());
        EXPECT_TRUE(r.name.empty());
        // Taking moves the name out of the record, and the blocks as well unless it is a
        // directory, whose blocks stay behind.
        EXPECT_EQ(r.dataBlocks.empty(), !r.isDirectory) << i;
    }
    // Works out the expected values from the index alone, so a descriptor overwritten by a
    // neighbour in the same heap block is noticed.
    auto expect_whole = [&](size_t i) {
        const RVFileDescriptor &d = *taken[i];
        EXPECT_EQ(d.ID, static_cast<int64_t>(100 + i));
        EXPECT_EQ(d.ParentID, i % 3 == 0 ? 0 : static_cast<int64_t>(50 + i));
        EXPECT_EQ(d.IsDirectory, i % 4 == 0);
        EXPECT_EQ(d.Size, static_cast<int64_t>(i * 7));
        EXPECT_EQ(d.Name, "a name too long to sit inside the string " + std::to_string(i));
        EXPECT_EQ(d.DataBlocks.size(), i % 4 == 0 ? 0u : 1u);
        EXPECT_TRUE(d.Children.empty());
    };
    for (size_t i = 0; i < count; i++)
        expect_whole(i);
    // Every other one goes here, a third of the rest on another thread.
    for (size_t i = 0; i < count; i += 2)
        taken[i].reset();
    std::thread other([&] {
        // Takes 1, 7, 13 and so on, 117 of the 350 odd entries. None of them is touched by the
        // loop above.
        for (size_t i = 1; i < count; i += 6)
            taken[i].reset();
    });
    // Waits for the thread before the entries are read again, as both sides use the same vector
    // without a lock.
    other.join();
    // Looks at the 233 descriptors that remain, whose neighbours were released on both sides and
    // from two threads.
    for (size_t i = 0; i < count; i++)
        if (taken[i])
            expect_whole(i);
    taken.clear();
}

// Fixed-seed mutations of sound records: whatever a damaged record holds, the
// parse stays inside it, never hangs, and what it gives adds up.
TEST(MftRecord, MutatedRecordsStayInside)
{
    // The starting records cover the different paths: two names with a sparse run, resident data
    // with a second stream, a directory with an attribute list, and a larger record with many
    // clusters.
    std::vector<Bytes> seeds = {
        record(70, {standard_information(1, 2), file_name(5, "REPORT~1.HTM", 2), file_name(5, "report.html", 1),
                    nonresident({{2, 100}, {3, kHole}, {1, 60}}, 6 * kCluster)}),
        record(71, {file_name(5, "r", 3), resident(0x80, Bytes(100, 7)), resident(0x80, Bytes(9, 1), "s")}),
        record(72, {file_name(9, "d", 1), index_root(), resident(0x20, Bytes(32, 0))}),
        record(73, {file_name(5, "big", 1), nonresident({{199, 1000}, {202, 5000}, {1, 3}}, 200 * kCluster, -1,
                                                         0, 0, "", 9000)},
               4096),
    };
    // The standard fixes the output of mt19937 for a given seed, and the values are used directly,
    // not through a distribution, so the iteration number in a failure message leads back to the
    // same mutant.
    std::mt19937 rng(20261216);
    // Sizes and limits around which checks tend to go wrong: header lengths, sign borders and the
    // largest values of each width. The edits pick among these 15 entries.
    const uint64_t edgy[] = {0, 1, 2, 7, 8, 24, 64, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF,
                             0xFFFFFFFFFFFFULL, UINT64_MAX};
    int parsed = 0;
    for (int iteration = 0; iteration < 20000; iteration++) {
        Bytes b = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; e++) {
            // Mostly inside the bytes in use, where the attributes are.
            const size_t span = std::min<size_t>(b.size(), static_cast<size_t>(le32(&b[24])) + 16);
            // The bytes-in-use field is read anew for each edit, so an earlier edit of that field
            // moves the range; the record's size still bounds it.
            const size_t pos = rng() % (span != 0 ? span : b.size());
            switch (rng() % 4) {
            case 0:
                b[pos] = static_cast<uint8_t>(rng());
                break;
            case 1:
                // A write that would cross the end of the record is dropped, here and in the wider
                // cases below, so the edit then changes nothing.
                if (pos + 2 <= b.size())
                    put_le16(&b[pos], static_cast<uint16_t>(edgy[rng() % 15]));
                break;
            case 2:
                if (pos + 4 <= b.size())
                    put_le32(&b[pos], static_cast<uint32_t>(edgy[rng() % 15]));
                break;
            default:
                if (pos + 8 <= b.size())
                    put_le64(&b[pos], edgy[rng() % 15]);
                break;
            }
        }
        Volume v;
        RVNTFSMFTRecord r;
        const int result = r.Parse(b.data(), static_cast<uint32_t>(b.size()), kPartition, nullptr, v.vol);
        ASSERT_GE(result, -2) << iteration;
        // A refused record has no result to check. A nameless one, -1, does, and goes through the
        // checks below.
        if (result == -2)
            continue;
        parsed++;
        // The sizes of the blocks must add up to the file size. The one exception is an empty list
        // with a fault set, as in the data block case with far more clusters than data, where the
        // size is kept without blocks.
        const uint64_t total = GetBlockListSize(r.dataBlocks);
        EXPECT_TRUE(total == r.fileSize || (r.dataBlocks.empty() && r.corrupted != 0))
            << iteration << " blocks " << total << " size " << r.fileSize;
        // One name has at most 255 units, which is 765 bytes of UTF-8 at three bytes a unit, so
        // the limit leaves room to spare.
        EXPECT_LE(r.name.size(), 1024u) << iteration;
        // A damaged allocated size can suggest another cluster size for the attribute; the volume
        // must have its own back however the parse ended.
        EXPECT_EQ(v.vol->cluster_size, kCluster) << iteration;
    }
    // Enough mutants pass the checks for the parse itself to be exercised.
    EXPECT_GT(parsed, 2000);
}

} // namespace
