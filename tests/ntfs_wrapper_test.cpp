// The NTFS wrapper's attribute access: mapping pairs decoded into run lists,
// LZNT1 decompression, and reads of plain, sparse, partly initialised and
// compressed attributes over a disk in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disklayer/image/le.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"
#include "tests/support/ntfs_image_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Used for expected lists, which end with an entry of length 0 as a real run list does, and for
// the runs of SyntheticAttr, which leave that entry out.
struct Extent {
    VCN vcn;
    LCN lcn;
    s64 length;
};

// Prints up to and including the first element of length 0, because the LCN of that end element is
// part of the result. Null gives an empty string, which the refusal test needs for its message.
std::string runs_text(const runlist_element *rl)
{
    std::string s;
    for (size_t i = 0; rl != nullptr; i++) {
        s += "{" + std::to_string(rl[i].vcn) + "," + std::to_string(rl[i].lcn) + "," + std::to_string(rl[i].length) +
             "}";
        if (rl[i].length == 0)
            break;
    }
    return s;
}

std::string runs_text(const std::vector<Extent> &runs)
{
    std::string s;
    for (const Extent &r : runs)
        s += "{" + std::to_string(r.vcn) + "," + std::to_string(r.lcn) + "," + std::to_string(r.length) + "}";
    return s;
}

// A non-resident attribute record holding the given mapping pairs.
Bytes attribute_record(const Bytes &pairs, s64 lowest, s64 highest, s64 allocated, bool resident = false)
{
    // The header takes 64 bytes and the pairs are rounded up to 8, so 5 bytes of pairs make a
    // record of 72. The padding is zero and therefore also ends a pair list handed in without its
    // terminator. The resident flag changes byte 8 and not the layout.
    Bytes a(64 + ((pairs.size() + 7) & ~size_t(7)), 0);
    put_le32(a.data(), 0x80);
    put_le32(a.data() + 4, static_cast<uint32_t>(a.size()));
    a[8] = resident ? 0 : 1;
    put_le64(a.data() + 16, static_cast<uint64_t>(lowest));
    put_le64(a.data() + 24, static_cast<uint64_t>(highest));
    put_le16(a.data() + 32, 64);
    put_le64(a.data() + 40, static_cast<uint64_t>(allocated));
    memcpy(a.data() + 64, pairs.data(), pairs.size());
    return a;
}

// A volume record with 4096-byte clusters, nothing mounted.
struct BareVolume {
    ntfs_volume *vol = ntfs_volume_alloc();
    BareVolume()
    {
        vol->cluster_size = 4096;
        vol->cluster_size_bits = 12;
    }
    ~BareVolume() { free(vol); }
};

// The list comes from the heap and the caller frees it. A list passed as old goes into the merged
// result on success and must not be freed separately.
runlist_element *decode(const BareVolume &v, const Bytes &record, runlist_element *old = nullptr)
{
    return NTFSMappingPairsDecompress(v.vol, reinterpret_cast<const ATTR_RECORD *>(record.data()), old);
}

TEST(NtfsMappingPairs, DecodesRunsHolesAndUnmappedRest)
{
    // A pair starts with a byte whose low half counts the length bytes and whose high half counts
    // the LCN bytes; the LCN is a signed difference to the run before. 0x21 0x18 0x34 0x56 is 0x18
    // clusters at 0x5634, and 0x11 0x10 0xF0 after it is 0x10 clusters at 0x5634 - 0x10 = 0x5624.
    // 0x01 0x08 has no LCN bytes: a hole of 8 clusters, which leaves the base of the next
    // difference alone.
    struct Case {
        const char *what;
        Bytes pairs;
        s64 lowest, highest, allocated_clusters;
        std::vector<Extent> expected;
    };
    // The end element is LCN_ENOENT when the runs reach the allocated size; if they stop short, an
    // unmapped stretch fills the gap first, as from 0x18 to 0x30. A later extent has an unmapped
    // stretch in front and LCN_RL_NOT_MAPPED at its end. A run of no clusters leaves no element,
    // but its difference still counts: 0x10 + 0x10 + 0x10 = 0x30.
    const Case cases[] = {
        {"one run, first extent", {0x21, 0x18, 0x34, 0x56, 0x00}, 0, 0x17, 0x18,
         {{0, 0x5634, 0x18}, {0x18, LCN_ENOENT, 0}}},
        {"negative delta", {0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x00}, 0, 0x27, 0x28,
         {{0, 0x5634, 0x18}, {0x18, 0x5624, 0x10}, {0x28, LCN_ENOENT, 0}}},
        {"hole", {0x11, 0x04, 0x20, 0x01, 0x08, 0x11, 0x04, 0x10, 0x00}, 0, 15, 16,
         {{0, 0x20, 4}, {4, LCN_HOLE, 8}, {12, 0x30, 4}, {16, LCN_ENOENT, 0}}},
        {"more extents follow", {0x21, 0x18, 0x34, 0x56, 0x00}, 0, 0x17, 0x30,
         {{0, 0x5634, 0x18}, {0x18, LCN_RL_NOT_MAPPED, 0x18}, {0x30, LCN_ENOENT, 0}}},
        {"later extent", {0x11, 0x18, 0x40, 0x00}, 0x18, 0x2F, 0x30,
         {{0, LCN_RL_NOT_MAPPED, 0x18}, {0x18, 0x40, 0x18}, {0x30, LCN_RL_NOT_MAPPED, 0}}},
        {"eight-byte delta", {0x81, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, 1, 2,
         {{0, 1, 2}, {2, LCN_ENOENT, 0}}},
        {"highest vcn left 0", {0x11, 0x05, 0x09, 0x00}, 0, 0, 5, {{0, 9, 5}, {5, LCN_ENOENT, 0}}},
        {"run of no clusters", {0x11, 0x02, 0x10, 0x11, 0x00, 0x10, 0x11, 0x02, 0x10, 0x00}, 0, 3, 4,
         {{0, 0x10, 2}, {2, 0x30, 2}, {4, LCN_ENOENT, 0}}},
    };
    // Enough runs for the list to grow several times.
    Case many{"forty runs", {}, 0, 39, 40, {}};
    // Each triple is one cluster, two further on than the last, so run 0 lies at 2 and run 39 at
    // 80. The gaps keep neighbours from forming one continuous run.
    for (s64 i = 0; i < 40; i++) {
        many.pairs.insert(many.pairs.end(), {0x11, 0x01, 0x02});
        many.expected.push_back({i, 2 * (i + 1), 1});
    }
    many.pairs.push_back(0x00);
    many.expected.push_back({40, LCN_ENOENT, 0});
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(many);
    BareVolume v;
    for (const Case &c : all) {
        runlist_element *rl = decode(v, attribute_record(c.pairs, c.lowest, c.highest, c.allocated_clusters * 4096));
        ASSERT_NE(rl, nullptr) << c.what << " errno " << errno;
        EXPECT_EQ(runs_text(rl), runs_text(c.expected)) << c.what;
        free(rl);
    }
}

TEST(NtfsMappingPairs, RefusesDamagedRecords)
{
    struct Case {
        const char *what;
        Bytes record;
        int error;
    };
    Bytes cut = attribute_record({0x21, 0x18, 0x34, 0x56}, 0, 0x17, 0x18 * 4096);
    put_le16(cut.data() + 32, static_cast<uint16_t>(cut.size()));
    Bytes unterminated = attribute_record({0x21, 0x18, 0x34, 0x56}, 0, 0x17, 0x18 * 4096);
    // Overwrites the zero padding too, which would otherwise end the list. The 8 bytes make two
    // whole pairs and a third that the record's end cuts off.
    std::fill(unterminated.begin() + 64, unterminated.end(), 0x11);
    // EINVAL is for a resident record or a negative start, EIO for damaged pairs. In the two
    // highest-VCN cases the run covers VCN 0 to 3: one record claims 5, the other says 3 but has
    // only 2 clusters allocated. The overflow case adds two lengths of 0x7FFFFFFFFFFFFFFF.
    const Case cases[] = {
        {"resident", attribute_record({0x11, 1, 1, 0}, 0, 0, 4096, true), EINVAL},
        {"negative lowest vcn", attribute_record({0x11, 1, 1, 0}, -1, 0, 4096), EINVAL},
        {"missing length", attribute_record({0x10, 0x05, 0x00}, 0, 0, 4096), EIO},
        {"nine-byte length", attribute_record({0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 0, 4096), EIO},
        {"negative length", attribute_record({0x11, 0xFF, 0x05, 0x00}, 0, 0, 4096), EIO},
        {"lcn below -1", attribute_record({0x11, 0x02, 0xF0, 0x00}, 0, 1, 8192), EIO},
        {"pairs offset past the record", cut, EIO},
        {"no terminator", unterminated, EIO},
        {"highest vcn disagrees", attribute_record({0x11, 0x04, 0x10, 0x00}, 0, 5, 8 * 4096), EIO},
        {"highest vcn past the allocation", attribute_record({0x11, 0x04, 0x10, 0x00}, 0, 3, 2 * 4096), EIO},
        {"vcn overflow",
         attribute_record({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x81, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00},
                          0, 0, 4096),
         EIO},
    };
    BareVolume v;
    for (const Case &c : cases) {
        // Cleared before each call so that a value left by an earlier case cannot pass for this
        // one's.
        errno = 0;
        runlist_element *rl = decode(v, c.record);
        EXPECT_EQ(rl, nullptr) << c.what << ": " << runs_text(rl);
        EXPECT_EQ(errno, c.error) << c.what;
        free(rl);
    }
}

TEST(NtfsMappingPairs, LaterExtentMergesIntoTheFirst)
{
    BareVolume v;
    runlist_element *first = decode(v, attribute_record({0x21, 0x18, 0x34, 0x56, 0x00}, 0, 0x17, 0x30 * 4096));
    ASSERT_NE(first, nullptr);
    // Fills the unmapped stretch from 0x18 to 0x30 that the first list ends in. Differences start
    // from 0 again in each extent, so 0x00 0x01 is cluster 0x100 and not 0x5634 + 0x100. Only the
    // merged list is freed afterwards.
    runlist_element *merged = decode(v, attribute_record({0x21, 0x18, 0x00, 0x01, 0x00}, 0x18, 0x2F, 0), first);
    ASSERT_NE(merged, nullptr) << errno;
    EXPECT_EQ(runs_text(merged), runs_text({{0, 0x5634, 0x18}, {0x18, 0x100, 0x18}, {0x30, LCN_ENOENT, 0}}));
    free(merged);
}

// A tiny LZNT1 compressor: greedy matches within each 4096-byte chunk.
Bytes lznt1_compress(const Bytes &in)
{
    Bytes out;
    // No match reaches back over the start of its chunk, as a chunk must unpack without the ones
    // before it. No end marker is written; a caller that needs one adds two zero bytes.
    for (size_t chunk = 0; chunk < in.size(); chunk += 4096) {
        const size_t n = std::min<size_t>(4096, in.size() - chunk);
        const uint8_t *src = in.data() + chunk;
        Bytes body;
        size_t p = 0;
        while (p < n) {
            // The tag byte goes out before its tokens, at most eight, are known. Its place is
            // kept, and a bit is set there for each token that is a back-reference.
            const size_t tag_at = body.size();
            body.push_back(0);
            for (int token = 0; token < 8 && p < n; token++) {
                unsigned bits = 0;
                // The further into the chunk, the more of a token's 16 bits go to the offset: 4 up
                // to p = 16, 5 at p = 17 and 12 at p = 4095, with the rest left to the length. The
                // test p > 0 keeps the wrapped p - 1 of the first position from counting.
                for (size_t q = p - 1; p > 0 && q >= 0x10; q >>= 1)
                    bits++;
                const size_t max_offset = size_t(1) << (4 + bits);
                const size_t max_length = (0x0FFFu >> bits) + 3;
                size_t best = 0, best_offset = 0;
                for (size_t offset = 1; p > 0 && offset <= std::min(p, max_offset); offset++) {
                    size_t len = 0;
                    // The source may run into the bytes being matched: offset 1 over a stretch of
                    // equal bytes is a valid long match.
                    while (len < max_length && p + len < n && src[p + len] == src[p + len - offset])
                        len++;
                    if (len > best) {
                        best = len;
                        best_offset = offset;
                    }
                }
                if (best >= 3) {
                    body[tag_at] |= static_cast<uint8_t>(1u << token);
                    // Stores offset - 1 above length - 3. At p = 20 bits is 1, so offset 5 and
                    // length 7 give (4 << 11) | 4 = 0x2004.
                    const uint16_t t = static_cast<uint16_t>(((best_offset - 1) << (12 - bits)) | (best - 3));
                    body.push_back(static_cast<uint8_t>(t));
                    body.push_back(static_cast<uint8_t>(t >> 8));
                    p += best;
                } else {
                    body.push_back(src[p++]);
                }
            }
        }
        // Bit 15 marks a compressed chunk, and the low 12 bits hold its length with the header,
        // less 3: a 4-byte body gives 0xB003. The field has room for a body of up to 4096 bytes,
        // so the input has to be compressible.
        const uint16_t header = static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3));
        out.push_back(static_cast<uint8_t>(header));
        out.push_back(static_cast<uint8_t>(header >> 8));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// Text-like bytes that compress: repeated words with a counter.
Bytes compressible(size_t size, uint32_t seed)
{
    Bytes b;
    const Bytes noise = rvtest::pattern_bytes(64, seed);
    for (size_t i = 0; b.size() < size; i++) {
        const std::string word = "record " + std::to_string(i % 37) + " of the recovered file; ";
        b.insert(b.end(), word.begin(), word.end());
        b.push_back(noise[i % noise.size()]);
    }
    b.resize(size);
    return b;
}

TEST(NtfsDecompress, CompressedAndStoredChunksRoundTrip)
{
    const Bytes text = compressible(16384, 3);
    Bytes packed = lznt1_compress(text);
    ASSERT_LT(packed.size(), text.size() / 2);
    packed.resize(packed.size() + 2, 0);
    Bytes out(16384, 0xEE);
    ASSERT_EQ(NTFSDecompress(out.data(), 16384, packed.data(), static_cast<u32>(packed.size())), 0);
    EXPECT_EQ(out, text);

    // A stored chunk (bit 15 clear) holds 4096 bytes as they are; a short
    // compressed chunk is padded with zeros, and so is the rest of the block.
    const Bytes plain = rvtest::pattern_bytes(4096, 9);
    // Header 0x3FFF, low byte first: bit 15 is clear and the length is 0xFFF + 3 = 4098, the
    // header included.
    Bytes mixed = {0xFF, 0x3F};
    mixed.insert(mixed.end(), plain.begin(), plain.end());
    const Bytes tail = lznt1_compress(Bytes(text.begin(), text.begin() + 1000));
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    mixed.resize(mixed.size() + 2, 0);
    Bytes expected = plain;
    expected.insert(expected.end(), text.begin(), text.begin() + 1000);
    expected.resize(16384, 0);
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(NTFSDecompress(out.data(), 16384, mixed.data(), static_cast<u32>(mixed.size())), 0);
    EXPECT_EQ(out, expected);
}

TEST(NtfsDecompress, RefusesChunksThatLeaveTheirBounds)
{
    // Tag 0x02 means a literal, then a back-reference. After 'a', token 0x1000 asks for offset 2
    // with one byte written, and 0x0FFF for a length of 0xFFF + 3 = 4098. Header 0xB040 claims 67
    // bytes of the 8 given, 0x3010 a stored chunk of 19, and 0xB002 a chunk of 5, which ends after
    // the token's first byte.
    struct Case {
        const char *what;
        Bytes input;
    };
    // Header 0xB000 | (length - 3), then tag and tokens.
    const Case cases[] = {
        {"back-reference first", {0x04, 0xB0, 0x01, 0x00, 0x00, 0, 0, 0}},
        {"back-reference before the chunk", {0x05, 0xB0, 0x02, 'a', 0x00, 0x10, 0, 0}},
        {"copy past 4096 bytes", {0x05, 0xB0, 0x02, 'a', 0xFF, 0x0F, 0, 0}},
        {"chunk past the input", {0x40, 0xB0, 0x00, 'a', 'b', 'c', 0, 0}},
        {"stored chunk not 4096 bytes", {0x10, 0x30, 'a', 'b', 'c', 'd', 0, 0}},
        {"token cut by the chunk end", {0x02, 0xB0, 0x02, 'a', 0x00, 0x00, 0, 0}},
    };
    for (const Case &c : cases) {
        // Room for two chunks, so the copy past 4096 bytes breaks the chunk's limit and not the
        // buffer's.
        Bytes out(8192);
        errno = 0;
        EXPECT_EQ(NTFSDecompress(out.data(), 8192, c.input.data(), static_cast<u32>(c.input.size())), -1) << c.what;
        EXPECT_EQ(errno, EOVERFLOW) << c.what;
    }
}

// A non-resident attribute of a volume in memory, built by hand.
class SyntheticAttr {
public:
    // Sets up by hand what mounting and opening would: a device, a volume with its cluster size,
    // an inode and a $DATA attribute. runs must not be empty, as the allocated size comes from the
    // end of the last one.
    SyntheticAttr(const Bytes &disk_bytes, unsigned cluster_bits, const std::vector<Extent> &runs, s64 data_size,
                  s64 init_size, u32 file_flags = 0, unsigned compression_unit = 0)
        : mDisk(rvtest::make_fake_disk(disk_bytes)), mDevice(mDisk, 0, disk_bytes.size())
    {
        vol = ntfs_volume_alloc();
        // The volume takes the device over from mDevice. With no mount to open it, it is opened
        // here before the first read.
        vol->dev = mDevice.release();
        vol->dev->d_ops->open(vol->dev, 0);
        vol->cluster_size = 1u << cluster_bits;
        vol->cluster_size_bits = static_cast<u8>(cluster_bits);
        vol->mft_record_size = 1024;
        ni = ntfs_inode_allocate(vol);
        NTFSSetInodeFlags(ni, file_flags);
        na = static_cast<ntfs_attr *>(calloc(1, sizeof(ntfs_attr)));
        na->ni = ni;
        na->type = AT_DATA;
        na->name = AT_UNNAMED;
        const s64 allocated = (runs.back().vcn + runs.back().length) << cluster_bits;
        ntfs_attr_init(na, TRUE, static_cast<ATTR_FLAGS>(0), FALSE, FALSE, allocated, data_size, init_size, allocated,
                       0);
        // The unit went into ntfs_attr_init() as 0, so the block fields are filled in here. A unit
        // of 4 with 512-byte clusters gives 16 clusters and 1 << 13 = 8192 bytes.
        if (compression_unit != 0) {
            na->compression_block_clusters = static_cast<u8>(1u << compression_unit);
            na->compression_block_size = 1u << (compression_unit + cluster_bits);
            na->compression_block_size_bits = static_cast<u8>(compression_unit + cluster_bits);
        }
        // One element more than runs, for the end marker of length 0. It has to be heap memory,
        // since ntfs_attr_close() frees the list.
        na->rl = static_cast<runlist_element *>(calloc(runs.size() + 1, sizeof(runlist_element)));
        for (size_t i = 0; i < runs.size(); i++)
            na->rl[i] = {runs[i].vcn, runs[i].lcn, runs[i].length};
        na->rl[runs.size()] = {runs.back().vcn + runs.back().length, LCN_ENOENT, 0};
    }
    ~SyntheticAttr()
    {
        // From the inside out: the attribute refers to the inode and the inode to the volume. The
        // disk record goes last because the volume's device works on it.
        ntfs_attr_close(na);
        ntfs_inode_close(ni);
        ntfs_umount(vol, FALSE);
        disk_record_free(mDisk);
    }
    rvtest::FakeDisk &disk() { return *rvtest::fake_of(mDisk); }

    ntfs_volume *vol;
    ntfs_inode *ni;
    ntfs_attr *na;

private:
    disk_record *mDisk;
    rvtest::EngineDevice mDevice;
};

Bytes read_at(SyntheticAttr &a, s64 pos, s64 count, s64 *result)
{
    // The spare byte keeps data() from being null when count is 0, as a null buffer is refused.
    // 0xEE shows up bytes that were not filled.
    Bytes out(static_cast<size_t>(count) + 1, 0xEE);
    *result = NTFSAttrPRead(a.na, pos, count, out.data());
    out.pop_back();
    return out;
}

Bytes slice(const Bytes &b, size_t from, size_t count)
{
    return Bytes(b.begin() + from, b.begin() + from + count);
}

TEST(NtfsAttrPRead, ReadsRunsHolesAndTheUninitialisedTail)
{
    const Bytes disk = rvtest::pattern_bytes(16 * 4096, 5);
    // clusters 3, a 2-cluster hole, clusters 9..10
    SyntheticAttr a(disk, 12, {{0, 3, 1}, {1, LCN_HOLE, 2}, {3, 9, 2}}, 5 * 4096 - 100, 5 * 4096 - 100);
    Bytes expected = slice(disk, 3 * 4096, 4096);
    expected.resize(3 * 4096, 0);
    const Bytes last = slice(disk, 9 * 4096, 2 * 4096 - 100);
    expected.insert(expected.end(), last.begin(), last.end());

    struct Case {
        s64 pos, count, result;
    };
    const Case cases[] = {
        {0, 5 * 4096 - 100, 5 * 4096 - 100}, // whole value
        {4000, 200, 200},                    // run into the hole
        {3 * 4096 - 10, 30, 30},             // hole into a run
        {5 * 4096 - 150, 4096, 50},          // past the data size: cut
        {5 * 4096 - 100, 10, 0},             // at the data size
        {1 << 30, 10, 0},                    // far past it
        {100, 0, 0},                         // nothing asked
    };
    for (const Case &c : cases) {
        s64 got = 0;
        const Bytes out = read_at(a, c.pos, c.count, &got);
        EXPECT_EQ(got, c.result) << c.pos << "+" << c.count;
        // With nothing read the position may lie far behind expected, where slice() would go out
        // of range.
        if (got > 0) {
            EXPECT_EQ(slice(out, 0, static_cast<size_t>(got)),
                      slice(expected, static_cast<size_t>(c.pos), static_cast<size_t>(got)))
                << c.pos << "+" << c.count;
        }
    }
}

TEST(NtfsAttrPRead, UninitialisedPartReadsAsZerosWithoutTouchingTheDisk)
{
    const Bytes disk = rvtest::pattern_bytes(8 * 4096, 6);
    // One cluster of data whose first 1000 bytes are initialised, so no disk read may end past 2 *
    // 4096 + 1000. Reads made during the set-up are cleared first.
    SyntheticAttr a(disk, 12, {{0, 2, 1}}, 4096, 1000);
    a.disk().reads.clear();
    s64 got = 0;
    const Bytes out = read_at(a, 0, 4096, &got);
    ASSERT_EQ(got, 4096);
    EXPECT_EQ(slice(out, 0, 1000), slice(disk, 2 * 4096, 1000));
    EXPECT_EQ(slice(out, 1000, 3096), Bytes(3096, 0));
    for (const auto &r : a.disk().reads)
        EXPECT_LE(r.offset + r.count, 2 * 4096 + 1000u) << "read at " << r.offset;
    // A read that starts past the initialised size is zeros, no disk read.
    a.disk().reads.clear();
    const Bytes zeros = read_at(a, 2000, 100, &got);
    EXPECT_EQ(got, 100);
    EXPECT_EQ(zeros, Bytes(100, 0));
    EXPECT_TRUE(a.disk().reads.empty());
}

TEST(NtfsAttrPRead, RefusalsAndFailures)
{
    const Bytes disk = rvtest::pattern_bytes(4 * 4096, 7);
    SyntheticAttr plain(disk, 12, {{0, 1, 2}}, 8192, 8192);
    Bytes out(16);
    struct Case {
        const char *what;
        ntfs_attr *na;
        s64 pos, count;
        void *buffer;
    };
    const Case cases[] = {
        {"no attribute", nullptr, 0, 4, out.data()},
        {"no buffer", plain.na, 0, 4, nullptr},
        {"negative position", plain.na, -1, 4, out.data()},
        {"negative count", plain.na, 0, -4, out.data()},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(NTFSAttrPRead(c.na, c.pos, c.count, c.buffer), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }

    SyntheticAttr encrypted(disk, 12, {{0, 1, 2}}, 8192, 8192, 0x4000);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(encrypted.na, 0, 16, out.data()), -1);
    EXPECT_EQ(errno, EACCES);

    // Runs that stop before the data size, and an unreadable cluster.
    SyntheticAttr short_runs(disk, 12, {{0, 1, 1}}, 8192, 8192);
    Bytes big(8192);
    // The read returns the 4096 bytes it got before the runs gave out. An error comes only when
    // not a single byte could be read, as from 4096 on.
    EXPECT_EQ(NTFSAttrPRead(short_runs.na, 0, 8192, big.data()), 4096);
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(short_runs.na, 4096, 100, big.data()), -1);
    EXPECT_EQ(errno, EIO);
    SyntheticAttr bad(disk, 12, {{0, 1, 2}}, 8192, 8192);
    // At 8 sectors a cluster, clusters 1 and 2 are sectors 8 to 23, the attribute's whole run.
    bad.disk().bad_sectors = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
    errno = 0;
    EXPECT_EQ(NTFSAttrPRead(bad.na, 0, 100, big.data()), -1);
    EXPECT_EQ(errno, EIO);
}

// A compressed file of 512-byte clusters and 8192-byte compression blocks:
// block 0 sparse, block 1 stored plainly in 16 clusters, block 2 compressed
// into the first clusters of its 16.
struct CompressedFile {
    Bytes disk;
    Bytes content;
    std::vector<Extent> runs;
    s64 size;
};

// The caller gives the stored bytes of block 2, compressed or damaged. They must take fewer than
// 16 clusters: the hole behind them marks the block as compressed, and a hole of length 0 would
// end the run list. 600 bytes would take 2 clusters and leave a hole of 14.
CompressedFile compressed_file(const Bytes &third_block_stored)
{
    CompressedFile f;
    f.size = 3 * 8192 - 700;
    f.content.assign(8192, 0);
    const Bytes plain = rvtest::pattern_bytes(8192, 11);
    f.content.insert(f.content.end(), plain.begin(), plain.end());
    const Bytes text = compressible(8192, 12);
    f.content.insert(f.content.end(), text.begin(), text.end());
    f.content.resize(static_cast<size_t>(f.size));

    const size_t stored_clusters = (third_block_stored.size() + 511) / 512;
    // Filled with 0xA5 and not 0, so the slack after the stored bytes cannot pass for zeros that a
    // read should have produced itself.
    f.disk.assign(64 * 512, 0xA5);
    memcpy(f.disk.data() + 4 * 512, plain.data(), plain.size());
    memcpy(f.disk.data() + 40 * 512, third_block_stored.data(), third_block_stored.size());
    f.runs = {{0, LCN_HOLE, 16},
              {16, 4, 16},
              {32, 40, static_cast<s64>(stored_clusters)},
              {32 + static_cast<s64>(stored_clusters), LCN_HOLE, 16 - static_cast<s64>(stored_clusters)}};
    return f;
}

TEST(NtfsCompressedRead, SparseStoredAndCompressedBlocksInOneRead)
{
    const Bytes text = compressible(8192, 12);
    // Same size and seed as in compressed_file(), so the packed bytes unpack to its content. Only
    // the part before the end of the file is packed.
    Bytes packed = lznt1_compress(Bytes(text.begin(), text.begin() + (8192 - 700)));
    ASSERT_LT(packed.size(), 4096u);
    const CompressedFile f = compressed_file(packed);
    SyntheticAttr a(f.disk, 9, f.runs, f.size, f.size, 0x0800, 4);

    struct Case {
        s64 pos, count;
    };
    // The size is 23876. 8000+500 crosses from the sparse into the stored block, 16000+1000 from
    // the stored into the compressed one, and 100+24000 is cut to 23776.
    const Case cases[] = {{0, f.size}, {8000, 500}, {16000, 1000}, {100, 24000}, {f.size - 10, 100}, {16384, 1}};
    for (const Case &c : cases) {
        s64 got = 0;
        const Bytes out = read_at(a, c.pos, c.count, &got);
        const s64 expected = std::min(c.count, f.size - c.pos);
        ASSERT_EQ(got, expected) << c.pos << "+" << c.count;
        EXPECT_EQ(slice(out, 0, static_cast<size_t>(got)),
                  slice(f.content, static_cast<size_t>(c.pos), static_cast<size_t>(got)))
            << c.pos << "+" << c.count;
    }
    // The direct entry refuses what is not the $DATA of a compressed file.
    SyntheticAttr plain(f.disk, 9, f.runs, f.size, f.size, 0, 4);
    Bytes out(16);
    errno = 0;
    EXPECT_EQ(NTFSCompressedAttrPRead(plain.na, 0, 16, out.data()), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(NtfsCompressedRead, BadBlockFailsOrEndsTheReadAfterGoodBlocks)
{
    // A back-reference before the chunk start in block 2.
    const Bytes broken = {0x05, 0xB0, 0x02, 'a', 0x00, 0x10, 0x00, 0x00};
    const CompressedFile f = compressed_file(broken);
    SyntheticAttr a(f.disk, 9, f.runs, f.size, f.size, 0x0800, 4);
    s64 got = 0;
    errno = 0;
    // This read starts in the damaged block and has nothing to return, hence -1. The next one asks
    // for 8000 to 18000 and keeps the 8384 bytes up to 16384, where block 2 starts.
    read_at(a, 16384, 100, &got);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, EOVERFLOW);
    const Bytes out = read_at(a, 8000, 10000, &got);
    ASSERT_EQ(got, 16384 - 8000);
    EXPECT_EQ(slice(out, 0, static_cast<size_t>(got)), slice(f.content, 8000, static_cast<size_t>(got)));
}

// Fixed-seed mutations: decoded run lists stay well formed, decompression
// and compressed reads stay inside their buffers (ASan/UBSan check the rest).
uint8_t edgy_byte(std::mt19937 &rng)
{
    static const uint8_t v[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0xF0, 0xFF, 0x88, 0x18};
    return rng() % 3 == 0 ? v[rng() % sizeof v] : static_cast<uint8_t>(rng());
}

TEST(NtfsWrapperMutations, MappingPairsGiveWellFormedRunListsOrNothing)
{
    // The standard fixes mt19937's output, so a failure can be repeated from the printed index i.
    std::mt19937 rng(20261216);
    BareVolume v;
    const Bytes base = attribute_record({0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x01, 0x08, 0x31, 0x04, 0, 0, 1, 0x00},
                                        0, 0x2B, 0x2C * 4096);
    int decoded = 0;
    for (int i = 0; i < 20000; i++) {
        Bytes a = base;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; e++) {
            // One edit in four, on average, hits the first 48 bytes of the header, the others the
            // pairs from byte 64 on.
            const size_t at = rng() % 4 == 0 ? rng() % 48 : 64 + rng() % (a.size() - 64);
            a[at] = edgy_byte(rng);
        }
        // A highest VCN of 0 is not checked against the runs: more records
        // decode and get their lists checked.
        if (rng() % 2)
            put_le64(a.data() + 24, 0);
        // The record's own length may not exceed its bytes.
        if (le32(a.data() + 4) > a.size())
            put_le32(a.data() + 4, static_cast<uint32_t>(a.size()));
        runlist_element *rl = decode(v, a);
        // A refusal is a valid outcome for damaged input. The count checked at the end makes sure
        // that enough lists were decoded for the loop to mean something.
        if (rl == nullptr)
            continue;
        decoded++;
        size_t n = 0;
        // Lengths are positive, each run starts where the one before ends, and an LCN is a
        // cluster, a hole or unmapped. The bound on n stops the loop if a list has lost its end
        // marker.
        for (; rl[n].length != 0; n++) {
            ASSERT_GT(rl[n].length, 0) << i;
            ASSERT_GE(rl[n].lcn, LCN_RL_NOT_MAPPED) << i;
            ASSERT_EQ(rl[n + 1].vcn, rl[n].vcn + rl[n].length) << i;
            ASSERT_LT(n, a.size()) << i;
        }
        EXPECT_EQ(rl[0].vcn, 0) << i;
        EXPECT_LE(rl[n].lcn, LCN_RL_NOT_MAPPED) << i;
        free(rl);
    }
    EXPECT_GT(decoded, 2000);
}

TEST(NtfsWrapperMutations, DecompressionAndCompressedReadsStayInBounds)
{
    std::mt19937 rng(1216);
    const Bytes text = compressible(8192, 12);
    const Bytes packed = lznt1_compress(Bytes(text.begin(), text.begin() + 8000));
    for (int i = 0; i < 3000; i++) {
        Bytes input = packed;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; e++)
            input[rng() % input.size()] = edgy_byte(rng);
        input.resize(rng() % 2 ? input.size() : rng() % input.size());
        // The buffer has exactly the size passed, which lets the address sanitizer see a write
        // past it. Damaged input may still decode, so 0 is allowed below as well as EOVERFLOW.
        Bytes out(8192);
        errno = 0;
        const int r = NTFSDecompress(out.data(), 8192, input.data(), static_cast<u32>(input.size()));
        ASSERT_TRUE(r == 0 || (r == -1 && errno == EOVERFLOW)) << i;
    }
    // The same through a compressed file whose third block is damaged.
    for (int i = 0; i < 300; i++) {
        Bytes stored = packed;
        for (int e = 0; e < 4; e++)
            stored[rng() % stored.size()] = edgy_byte(rng);
        const CompressedFile f = compressed_file(stored);
        SyntheticAttr a(f.disk, 9, f.runs, f.size, f.size, 0x0800, 4);
        s64 got = 0;
        const s64 pos = static_cast<s64>(rng() % static_cast<u32>(f.size));
        const Bytes out = read_at(a, pos, f.size, &got);
        ASSERT_LE(got, f.size - pos) << i;
        // Compared only if the read ended by 16384: block 2 may decode to other bytes after the
        // damage, while blocks 0 and 1 are untouched.
        if (got > 0 && pos + got <= 16384) {
            EXPECT_EQ(slice(out, 0, static_cast<size_t>(got)),
                      slice(f.content, static_cast<size_t>(pos), static_cast<size_t>(got)))
                << i;
        }
    }
}

} // namespace
