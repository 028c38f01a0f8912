/*
 * Checks the blocks that hold a file's data: disk extents, holes that read as zeros and bytes held
 * in memory, plus the functions that merge, truncate, extend and measure lists of them. Most tests
 * walk a table of cases, building fresh blocks for each case so that one case cannot affect the
 * next. Disk-backed cases mostly run over a fake disk that records the reads reaching it, so a
 * test can tell a request refused early from one passed down. List tests turn blocks back into
 * offset and size pairs and compare them as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/model_support.h"
#include "tests/support/platform_support.h"

using rvtest::LogCapture;
using rvtest::MemoryDisk;

namespace {

// Both fields are signed so that a table can state negative offsets and sizes, and so that -1 can
// stand for a block that has no disk offset.
struct Extent {
    int64_t offset;
    int64_t size;
};

// The list owns its blocks, but the disk is a borrowed raw pointer that must outlive any read.
// With the default null disk the blocks suit tests of list arithmetic, which look at offsets and
// sizes alone.
RVDataBlockList make_list(const std::vector<Extent> &extents, RVDisk *disk = nullptr)
{
    RVDataBlockList blocks;
    for (const Extent &e : extents)
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(e.offset, e.size, disk)));
    return blocks;
}

// A block that is not a disk extent is reported with offset -1 and its real size. Entries must not
// be null, because GetSize is called on each one without a check.
std::vector<Extent> extents_of(const RVDataBlockList &blocks)
{
    std::vector<Extent> out;
    for (const auto &b : blocks) {
        const auto *c = dynamic_cast<const RVCommonDataBlock *>(b.get());
        out.push_back({c ? c->mOffset : -1, b->GetSize()});
    }
    return out;
}

// Extent has no equality operator, so lists are compared as strings, which also makes a failed
// expectation readable. For example {0,512},{4096,188} becomes "(0,512)(4096,188)", and an empty
// list gives an empty string.
std::string describe(const std::vector<Extent> &extents)
{
    std::ostringstream out;
    for (const Extent &e : extents)
        out << "(" << e.offset << "," << e.size << ")";
    return out.str();
}

// The bytes are copied into a malloc buffer whose pointer is handed to the block and not freed
// here. Later writes therefore change that copy and not the caller's string.
boost::shared_ptr<RVFileDataBlock> resident(const std::string &bytes)
{
    unsigned char *data = static_cast<unsigned char *>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    return boost::shared_ptr<RVFileDataBlock>(
        new RVNTFSResidentDataBlock(data, static_cast<int64_t>(bytes.size())));
}

// A disk extent read: what comes back, what reaches the disk and what is
// reported, for requests inside, at the edge of and outside the extent.
TEST(CommonDataBlock, ReadsStayInsideTheExtentAndTheDisk)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(8192, 7);
    struct Case {
        const char *name;
        int64_t blockOffset, blockSize;
        uint64_t offset;
        int size;
        int expected;
        bool reachesDisk;
        uint64_t diskOffset;
        uint32_t diskCount;
        const char *report; // nullptr: nothing reported
    };
    // An offset equal to the extent size is still valid and sends a zero-byte read to the disk,
    // while one byte further is refused. Clamping example: offset 800 in a 1000-byte extent leaves
    // 200 of the 500 bytes asked for, read from disk offset 1000 + 800 = 1800. The extent 8000 +
    // 1000 runs past the 8192-byte disk, so that refusal is reported by the disk layer rather than
    // by the block.
    const Case cases[] = {
        {"inside", 1000, 1000, 0, 1000, 1000, true, 1000, 1000, nullptr},
        {"clamped at the end", 1000, 1000, 800, 500, 200, true, 1800, 200, nullptr},
        {"exactly to the end", 1000, 1000, 990, 10, 10, true, 1990, 10, nullptr},
        {"at the end reads nothing", 1000, 1000, 1000, 10, 0, true, 2000, 0, nullptr},
        {"one past the end", 1000, 1000, 1001, 1, 0, false, 0, 0, "读取DataBlock越界"},
        {"negative size", 1000, 1000, 10, -1, 0, false, 0, 0, "错误的调用!无法读取指定大小数据块!"},
        {"extent past the disk end", 8000, 1000, 0, 1000, 0, false, 0, 0, "RVDisk::Read读取硬盘越界"},
        {"last byte of the disk", 8000, 192, 191, 1, 1, true, 8191, 1, nullptr},
        {"negative extent offset", -512, 1024, 0, 100, 0, false, 0, 0, "读取DataBlock越界"},
        {"extent offset wraps", INT64_MAX - 10, 100, 50, 10, 0, false, 0, 0, "读取DataBlock越界"},
        {"negative extent size", 0, -5, 0, 10, 0, false, 0, 0, "读取DataBlock越界"},
    };
    for (const Case &c : cases) {
        // A new disk per case starts with an empty read record, so the count of one below refers
        // to this case's read alone.
        MemoryDisk disk(bytes);
        RVCommonDataBlock block(c.blockOffset, c.blockSize, disk.disk());
        std::vector<uint8_t> buffer(2048, 0xEE);
        LogCapture log;
        const int got = block.Read(buffer.data(), c.offset, c.size);
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.reachesDisk) {
            // This must stop the test on failure, since the next lines index the first recorded
            // read.
            ASSERT_EQ(disk.fake().reads.size(), 1u) << c.name;
            EXPECT_EQ(disk.fake().reads[0].offset, c.diskOffset) << c.name;
            EXPECT_EQ(disk.fake().reads[0].count, c.diskCount) << c.name;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + c.diskOffset)) << c.name;
        } else {
            EXPECT_TRUE(disk.fake().reads.empty()) << c.name;
        }
        if (c.report) {
            EXPECT_TRUE(log.contains(c.report)) << c.name;
        } else {
            // A successful read must log nothing at all, whereas a refused one only has to include
            // the expected text.
            EXPECT_TRUE(log.texts().empty()) << c.name;
        }
    }
}

TEST(CommonDataBlock, DeviceFailurePassesThroughAndWritesAreClamped)
{
    MemoryDisk disk(std::vector<uint8_t>(4096, 0));
    // With 512-byte sectors counted from 0, sector 2 begins at byte 1024, so reading bytes 1000 to
    // 1099 touches it. The device error must come back as -1, distinct from the 0 an extent
    // returns for a request outside its bounds.
    disk.fake().bad_sectors.insert(2);
    char buffer[512];
    RVCommonDataBlock overBad(1000, 600, disk.disk());
    EXPECT_EQ(overBad.Read(buffer, 0, 100), -1);

    RVCommonDataBlock small(100, 10, disk.disk());
    const std::vector<uint8_t> ones(20, 0x11);
    EXPECT_EQ(small.Write(ones.data(), 5, 20), 5);
    const std::vector<uint8_t> &data = disk.fake().data;
    // The extent covers disk bytes 100 to 109, so a write at offset 5 has room for 5 of its 20
    // bytes, at 105 to 109. Checking 90 to 119 also proves that the neighbours on both sides stay
    // zero.
    for (size_t i = 90; i < 120; ++i)
        EXPECT_EQ(data[i], (i >= 105 && i < 110) ? 0x11 : 0) << "byte " << i;
    EXPECT_EQ(small.Write(ones.data(), 11, 1), 0);
}

// A hole (an NTFS run without clusters) reads as zeros within the same
// bounds as an extent, and never reaches the disk.
// A preview and a copy at once on a listed disk: one thread reads a file's
// extents in 1 MiB runs, the other another file's in pieces of 1 to 4096
// bytes, both through the disk's one read cache; every byte is the image's.
TEST(CommonDataBlock, TwoThreadsReadTwoFilesOfOneListedDisk)
{
    rvtest::TempDir dir;
    const std::vector<uint8_t> image = rvtest::pattern_bytes(8 << 20, 23);
    rvtest::write_file(dir.file("disk.img"), image);
    // The variable has to be set before the disks are enumerated, as that is how the image file
    // becomes the one listed disk.
    rvtest::ScopedEnv disks("RV_DISKS", dir.file("disk.img").c_str());
    std::list<boost::shared_ptr<RVDisk>> listed = RVDisk::EnumerateDisks();
    ASSERT_EQ(listed.size(), 1u);
    // The list keeps the disk alive; this pointer and the blocks built on it depend on the list
    // staying in scope until both threads have finished.
    RVDisk *disk = listed.front().get();
    // Fragmented files, their extents interleaved on the disk.
    const RVDataBlockList copied = make_list({{0, 3 << 20}, {4 << 20, 1 << 20}, {6 << 20, 300000}}, disk);
    const RVDataBlockList previewed = make_list({{3 << 20, 1 << 20}, {5 << 20, 1 << 20}, {7 << 20, 1 << 20}}, disk);
    // A non-zero piece is a fixed read size, and 0 asks for pseudo-random sizes. Each thread has
    // its own buffer and fault string, so what they share is the image, which is never modified,
    // and the disk under test.
    auto reader = [&image](const RVDataBlockList &blocks, int piece, unsigned seed, std::string &fault) {
        std::vector<uint8_t> buffer(1 << 20);
        unsigned state = seed;
        for (int pass = 0; pass < 40 && fault.empty(); pass++)
            for (const auto &block : blocks) {
                // The unchecked cast relies on make_list creating nothing but RVCommonDataBlock.
                const auto *extent = static_cast<const RVCommonDataBlock *>(block.get());
                for (int64_t at = 0; at < block->GetSize() && fault.empty();) {
                    // A fixed seed makes the sequence of sizes repeatable. The unsigned arithmetic
                    // may wrap freely, and the higher bits are used because the low bits of such a
                    // generator repeat quickly.
                    state = state * 1103515245u + 12345u;
                    const int want = static_cast<int>(
                        std::min<int64_t>(piece != 0 ? piece : 1 + (state >> 16) % 4096, block->GetSize() - at));
                    // The length is tested first, so the bytes are compared only after a complete
                    // read.
                    if (block->Read(buffer.data(), static_cast<uint64_t>(at), want) != want ||
                        std::memcmp(buffer.data(), image.data() + extent->mOffset + at, want) != 0)
                        fault = "read of " + std::to_string(want) + " at " + std::to_string(extent->mOffset + at);
                    at += want;
                }
            }
    };
    // Faults are collected as text and asserted after both joins, which keeps the test assertions
    // on the main thread. An empty string means that no mismatch was found, and a first fault ends
    // that reader's loops.
    std::string copyFault, previewFault;
    std::thread copy(reader, std::cref(copied), 1 << 20, 1u, std::ref(copyFault));
    std::thread preview(reader, std::cref(previewed), 0, 2u, std::ref(previewFault));
    copy.join();
    preview.join();
    EXPECT_EQ(copyFault, "");
    EXPECT_EQ(previewFault, "");
}

TEST(CommonDataBlock, HoleReadsAsZerosWithoutTheDisk)
{
    struct Case {
        const char *name;
        uint64_t offset;
        int size;
        int expected;
    };
    // A hole clamps as an extent does: offset 3000 of 4096 leaves 1096 bytes. Requests past the
    // end or with a negative size give 0.
    const Case cases[] = {
        {"inside", 0, 1000, 1000},
        {"clamped at the end", 3000, 2000, 1096},
        {"at the end", 4096, 10, 0},
        {"past the end", 4097, 10, 0},
        {"negative size", 0, -1, 0},
    };
    for (const Case &c : cases) {
        MemoryDisk disk(rvtest::pattern_bytes(16384, 3));
        // The offset is where the bytes would be, were they on the disk.
        RVCommonDataBlock hole(8192, 4096, disk.disk(), true);
        // The non-zero fill shows that the zeros were really written, and that nothing after the
        // returned count was touched.
        std::vector<uint8_t> buffer(4096, 0xEE);
        LogCapture log;
        EXPECT_EQ(hole.Read(buffer.data(), c.offset, c.size), c.expected) << c.name;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + c.expected, [](uint8_t b) { return b == 0; }))
            << c.name;
        EXPECT_TRUE(std::all_of(buffer.begin() + c.expected, buffer.end(), [](uint8_t b) { return b == 0xEE; }))
            << c.name;
        EXPECT_TRUE(disk.fake().reads.empty()) << c.name;
    }
    // Without a buffer the read returns 0, even though 10 bytes at offset 0 lie within the hole.
    RVCommonDataBlock hole(0, 100, nullptr, true);
    EXPECT_EQ(hole.Read(nullptr, 0, 10), 0);
}

TEST(ResidentDataBlock, ReadsAndWritesStayInsideTheHeldBytes)
{
    struct Case {
        const char *name;
        uint64_t offset;
        int size;
        int expected;
        const char *bytes;
        const char *report;
    };
    // Unlike extents and holes, a resident block answers an offset past its end or a negative size
    // with -1; an offset exactly at the end still gives 0.
    const Case cases[] = {
        {"middle", 3, 4, 4, "3456", nullptr},
        {"clamped", 8, 5, 2, "89", nullptr},
        {"at the end", 10, 1, 0, "", nullptr},
        {"past the end", 11, 1, -1, "", "读取DataBlock越界"},
        {"negative size", 0, -1, -1, "", "错误的调用!无法读取指定大小数据块!"},
    };
    for (const Case &c : cases) {
        boost::shared_ptr<RVFileDataBlock> block = resident("0123456789");
        char buffer[16] = {};
        LogCapture log;
        EXPECT_EQ(block->Read(buffer, c.offset, c.size), c.expected) << c.name;
        // An expected -1 is turned into length 0, since it would otherwise become a huge unsigned
        // string length.
        EXPECT_EQ(std::string(buffer, c.expected > 0 ? c.expected : 0), c.bytes) << c.name;
        if (c.report) {
            EXPECT_TRUE(log.contains(c.report)) << c.name;
        }
    }

    // A size raised past the held bytes never lets a copy leave them.
    RVDataBlockList list{resident("0123456789")};
    // The reported size grows to 1010, but reads and writes stay bounded by the 10 held bytes. A
    // read of 1010 returns 10, offset 11 is refused although it is below 1010, and writing 12
    // bytes at offset 8 stores just "ab".
    ExtendLastBlock(list, 1000);
    EXPECT_EQ(list.back()->GetSize(), 1010);
    std::vector<char> big(1010, 'x');
    EXPECT_EQ(list.back()->Read(big.data(), 0, 1010), 10);
    EXPECT_EQ(list.back()->Read(big.data(), 11, 5), -1);
    EXPECT_EQ(list.back()->Write("abcdefghijkl", 8, 12), 2);
    char back[10];
    EXPECT_EQ(list.back()->Read(back, 0, 10), 10);
    EXPECT_EQ(std::string(back, 10), "01234567ab");
}

TEST(DataBlocks, Texts)
{
    RVCommonDataBlock extent(-1, 4096, nullptr);
    // The offset is printed as unsigned, so -1 appears as 2^64 - 1.
    EXPECT_EQ(extent.ToString(), "A NonResident Data Block: Offset = 18446744073709551615 size = 4096");
    EXPECT_TRUE(extent.IsNonResident());
    boost::shared_ptr<RVFileDataBlock> held = resident("abc");
    EXPECT_EQ(held->ToString(), "A Resident Data Block: size = 3");
    EXPECT_FALSE(held->IsNonResident());
    std::ostringstream out;
    PrintDataBlock(out, RVCommonDataBlock(1048576, 512, nullptr));
    EXPECT_EQ(out.str(), "offset on disk:1048576\nsize:512");
}

TEST(BlockLists, MergeAdjacentBlocks)
{
    struct Case {
        const char *name;
        std::vector<Extent> in, out;
    };
    // Neighbours merge when one ends exactly where the next begins and their joint size is at most
    // 2147483645. 1073741822 + 1073741823 just fits, while two blocks of 1073741823 are one byte
    // over and stay apart. With three blocks of 1000000000, the first two join and the third,
    // which would make 3000000000, starts a new block.
    const Case cases[] = {
        {"empty", {}, {}},
        {"single", {{0, 512}}, {{0, 512}}},
        {"adjacent pair then a gap", {{0, 512}, {512, 512}, {2048, 512}}, {{0, 1024}, {2048, 512}}},
        {"run of four", {{0, 1}, {1, 2}, {3, 3}, {6, 4}}, {{0, 10}}},
        {"gap then adjacent", {{0, 512}, {1024, 512}, {1536, 512}}, {{0, 512}, {1024, 1024}}},
        {"sum at the bound", {{0, 1073741822}, {1073741822, 1073741823}}, {{0, 2147483645}}},
        {"sum one past the bound", {{0, 1073741823}, {1073741823, 1073741823}},
         {{0, 1073741823}, {1073741823, 1073741823}}},
        {"bound starts a new block", {{0, 1000000000}, {1000000000, 1000000000}, {2000000000, 1000000000}},
         {{0, 2000000000}, {2000000000, 1000000000}}},
        {"out of order is not adjacent", {{512, 512}, {0, 512}}, {{512, 512}, {0, 512}}},
    };
    for (const Case &c : cases) {
        RVDataBlockList blocks = make_list(c.in);
        // The address is kept to check identity: the last block object must survive the merge,
        // taking over the start and total size of its run.
        const RVFileDataBlock *lastBefore = blocks.empty() ? nullptr : blocks.back().get();
        MergeAdjacentBlocks(blocks);
        EXPECT_EQ(describe(extents_of(blocks)), describe(c.out)) << c.name;
        if (!blocks.empty()) {
            EXPECT_EQ(blocks.back().get(), lastBefore) << c.name << ": a run collapses into its last block";
        }
    }

    // A resident block between two extents keeps them apart.
    RVDataBlockList mixed = make_list({{0, 512}});
    // The two extents are adjacent on disk, 0 + 512 = 512, so the block between them is the reason
    // they must not join.
    mixed.push_back(resident("xy"));
    mixed.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(512, 512, nullptr)));
    MergeAdjacentBlocks(mixed);
    EXPECT_EQ(mixed.size(), 3u);

    // A hole that ends where an extent begins stays apart from it, and the
    // extent keeps reading its own bytes.
    MemoryDisk disk(rvtest::pattern_bytes(8192, 5));
    RVDataBlockList holed;
    holed.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(0, 4096, disk.disk(), true)));
    holed.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(4096, 4096, disk.disk())));
    MergeAdjacentBlocks(holed);
    ASSERT_EQ(holed.size(), 2u);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(holed.front()->Read(buffer.data(), 0, 4096), 4096);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(holed.back()->Read(buffer.data(), 0, 4096), 4096);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), disk.fake().data.begin() + 4096));
}

TEST(BlockLists, TruncateExtendAndSize)
{
    struct Case {
        const char *name;
        uint64_t length;
        int result;
        std::vector<Extent> out;
    };
    const std::vector<Extent> three = {{0, 512}, {4096, 512}, {8192, 512}};
    // Length 700 uses up the first 512 bytes and cuts the second block to 188; the third is
    // dropped. Length 0 keeps one block of size 0 instead of emptying the list, and a length
    // beyond the total succeeds without growing anything.
    const Case cases[] = {
        {"inside the second block", 700, 1, {{0, 512}, {4096, 188}}},
        {"at a block boundary", 1024, 1, {{0, 512}, {4096, 512}}},
        {"exactly the total", 1536, 1, three},
        {"beyond the total", 5000, 1, three},
        {"to nothing", 0, 1, {{0, 0}}},
        {"one byte", 1, 1, {{0, 1}}},
    };
    for (const Case &c : cases) {
        // Truncation changes block sizes in place, so the list is rebuilt from the extents for
        // each case.
        RVDataBlockList blocks = make_list(three);
        EXPECT_EQ(TruncateBlockList(blocks, c.length), c.result) << c.name;
        EXPECT_EQ(describe(extents_of(blocks)), describe(c.out)) << c.name;
    }
    RVDataBlockList empty;
    // An empty list is the one case here that returns 0 rather than 1.
    EXPECT_EQ(TruncateBlockList(empty, 10), 0);

    struct ExtendCase {
        int64_t amount;
        int64_t last;
    };
    // The amount is added to the last block alone and may be negative: 512 - 100 = 412.
    for (const ExtendCase &c : {ExtendCase{100, 612}, ExtendCase{-100, 412}, ExtendCase{0, 512}}) {
        RVDataBlockList blocks = make_list({{0, 512}, {4096, 512}});
        ExtendLastBlock(blocks, c.amount);
        EXPECT_EQ(describe(extents_of(blocks)), describe({{0, 512}, {4096, c.last}})) << c.amount;
    }
    // With no last block to change, the call must leave the list empty.
    ExtendLastBlock(empty, 5);
    EXPECT_TRUE(empty.empty());

    // A null entry counts as nothing and a resident block counts its held bytes: 512 + 100 + 0 + 3
    // = 615.
    RVDataBlockList withNull = make_list({{0, 512}, {4096, 100}});
    withNull.push_back(boost::shared_ptr<RVFileDataBlock>());
    withNull.push_back(resident("abc"));
    EXPECT_EQ(GetBlockListSize(withNull), 615u);
    EXPECT_EQ(GetBlockListSize(RVDataBlockList()), 0u);
    // The total exceeds 32 bits, so the sum has to be accumulated in 64 bits.
    EXPECT_EQ(GetBlockListSize(make_list({{0, 2147483645}, {1LL << 40, 1LL << 40}})), 2147483645u + (1ULL << 40));
}

} // namespace
