/*
 * Exercises RVFileDescriptor over small hand-made block lists: reads that cross blocks, joining
 * and truncating extents, mapping a file byte to a disk offset, and the texts built from a
 * descriptor. file_of turns a list of extents into a descriptor and extents_text turns the block
 * list back into a string, so layouts can be compared at once. The read tests fill a MemoryDisk
 * with a known pattern and compare what arrives with that pattern; the disk is declared before the
 * descriptor, which reaches it through a plain pointer. Tests that only look at layout pass a null
 * disk.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/model_support.h"

using rvtest::LogCapture;
using rvtest::MemoryDisk;

namespace {

// One run of bytes on the disk. Both fields are bytes, not sectors.
struct Extent {
    int64_t offset;
    int64_t size;
};

// Pushes the blocks directly instead of calling AddDataBlock, so neighbouring extents stay
// separate blocks. Size has to be summed here as well, because the guarded read measures a request
// against it.
RVFileDescriptor file_of(const std::vector<Extent> &extents, RVDisk *disk)
{
    RVFileDescriptor file;
    for (const Extent &e : extents) {
        file.DataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(e.offset, e.size, disk)));
        file.Size += e.size;
    }
    return file;
}

std::string extents_text(const RVFileDescriptor &file)
{
    std::ostringstream out;
    for (const auto &b : file.DataBlocks) {
        // The cast yields null for a block that is not an RVCommonDataBlock, and such a block
        // prints -1 as its offset.
        const auto *c = dynamic_cast<const RVCommonDataBlock *>(b.get());
        out << "(" << (c ? c->mOffset : -1) << "," << b->GetSize() << ")";
    }
    return out.str();
}

// Bytes of the file as the disk holds them, block after block.
std::vector<uint8_t> expected_contents(const std::vector<uint8_t> &disk, const std::vector<Extent> &extents)
{
    std::vector<uint8_t> out;
    for (const Extent &e : extents)
        out.insert(out.end(), disk.begin() + e.offset, disk.begin() + e.offset + e.size);
    return out;
}

TEST(FileDescriptorRead, EveryRangeAcrossBlocksReadsTheRightBytes)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(16384, 3);
    MemoryDisk disk(bytes);
    // In the file these blocks cover 0-99, 100-299 and 300-599. They are apart on the disk, so a
    // read that ran on past a block's end instead of moving to the next would return wrong bytes.
    const std::vector<Extent> extents = {{1000, 100}, {5000, 200}, {9000, 300}};
    RVFileDescriptor file = file_of(extents, disk.disk());
    const std::vector<uint8_t> contents = expected_contents(bytes, extents);
    ASSERT_EQ(contents.size(), 600u);
    // The sizes sit on and beside the block lengths 100, 200 and 300, so that over all offsets a
    // range ends just before, at and just after each boundary.
    const int64_t sizes[] = {0, 1, 2, 50, 99, 100, 101, 150, 199, 200, 201, 299, 300, 301, 450, 599, 600};
    for (int64_t offset = 0; offset <= 600; ++offset) {
        for (int64_t size : sizes) {
            if (offset + size > 600)
                continue;
            // One byte more than the longest request, so buffer[size] exists even for size 600 and
            // shows a write beyond the range.
            std::vector<char> buffer(601, 0x55);
            ASSERT_EQ(file.ReadData(buffer.data(), offset, size), size) << "offset " << offset << " size " << size;
            ASSERT_EQ(std::memcmp(buffer.data(), contents.data() + offset, size), 0)
                << "offset " << offset << " size " << size;
            ASSERT_EQ(static_cast<uint8_t>(buffer[size]), 0x55) << "wrote past the request at " << offset;
        }
    }
}

TEST(FileDescriptorRead, RefusalsAndShortBlocks)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(4096, 9);
    MemoryDisk disk(bytes);
    RVFileDescriptor file = file_of({{0, 100}, {1000, 200}}, disk.disk());
    char buffer[512];
    struct Case {
        const char *name;
        char *buffer;
        int64_t offset, size;
        int expected;
    };
    // The file is 300 bytes long. Offset plus size does not fit in 64 bits for the wrapping range,
    // so a check on the plain sum could not refuse it. 1LL << 32 cannot be reported through an int
    // result.
    const Case cases[] = {
        {"one byte past the end", buffer, 300, 1, -1},
        {"nothing at the end", buffer, 300, 0, 0},
        {"null buffer", nullptr, 0, 10, -1},
        {"negative offset", buffer, -1, 1, -1},
        {"negative size", buffer, 10, -1, -1},
        {"wrapping range", buffer, INT64_MAX, INT64_MAX, -1},
        {"size past the int result", buffer, 0, 1LL << 32, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(file.ReadData(c.buffer, c.offset, c.size), c.expected) << c.name;

    // 150 bytes at 50: 50 from the first block at 50, 100 from the second at 0.
    disk.fake().reads.clear();
    ASSERT_EQ(file.ReadData(buffer, 50, 150), 150);
    ASSERT_EQ(disk.fake().reads.size(), 2u);
    // The recorded offsets are disk offsets: 0 + 50 in the first block, then 1000 + 0 in the
    // second.
    EXPECT_EQ(disk.fake().reads[0].offset, 50u);
    EXPECT_EQ(disk.fake().reads[0].count, 50u);
    EXPECT_EQ(disk.fake().reads[1].offset, 1000u);
    EXPECT_EQ(disk.fake().reads[1].count, 100u);

    // A second block that delivers less than asked: the bytes before it count.
    struct ShortCase {
        const char *name;
        std::vector<Extent> extents;
        uint64_t badSector;
    };
    // With 512-byte sectors, sector 2 starts at 1024, where the second block begins. In the other
    // case 100 bytes are wanted from 4000, which ends at 4100 on a 4096-byte disk; sector 99 lies
    // beyond that disk and plays no part.
    const ShortCase shorts[] = {
        {"device error", {{0, 100}, {1024, 200}}, 2},
        {"block past the disk end", {{0, 100}, {4000, 200}}, 99},
    };
    for (const ShortCase &c : shorts) {
        MemoryDisk d(bytes);
        d.fake().bad_sectors.insert(c.badSector);
        RVFileDescriptor f = file_of(c.extents, d.disk());
        LogCapture log;
        // 50 is what the first block gives from offset 50 on. The failure in the second block
        // shortens the result instead of turning it into -1.
        EXPECT_EQ(f.ReadData(buffer, 50, 150), 50) << c.name;
        // The message gives the position inside the failing block (0) and the bytes asked of it
        // (100), followed by the whole block's offset and size.
        EXPECT_TRUE(log.contains("RVFileDescriptor::ReadData, 无法再DataBlock中读取指定数据.curOffset:0rSize100A "
                                 "NonResident Data Block: Offset = " +
                                 std::to_string(c.extents[1].offset) + " size = 200"))
            << c.name;
    }
}

TEST(FileDescriptorRead, UnguardedFormAndResidentBlocks)
{
    const std::vector<uint8_t> bytes = rvtest::pattern_bytes(4096, 4);
    MemoryDisk disk(bytes);
    RVFileDescriptor file = file_of({{100, 10}}, disk.disk());
    unsigned char *held = static_cast<unsigned char *>(std::malloc(5));
    std::memcpy(held, "HELLO", 5);
    // Pushed without touching Size, so the blocks hold 15 bytes while Size stays 10.
    file.DataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVNTFSResidentDataBlock(held, 5)));

    // The pointer type picks the overload: unsigned char takes the unguarded read, char the
    // guarded one. From offset 8, two bytes come from disk 108 and 109, five from the resident
    // block, and the other 13 keep 0xAA.
    unsigned char buffer[32];
    std::memset(buffer, 0xAA, sizeof buffer);
    // Past the blocks the unguarded form still answers the size and leaves
    // the rest untouched; the guarded one refuses.
    EXPECT_EQ(file.ReadData(buffer, 8, 20), 20);
    EXPECT_EQ(buffer[0], bytes[108]);
    EXPECT_EQ(buffer[1], bytes[109]);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer) + 2, 5), "HELLO");
    for (int i = 7; i < 20; ++i)
        EXPECT_EQ(buffer[i], 0xAA) << i;
    EXPECT_EQ(file.ReadData(reinterpret_cast<char *>(buffer), 8, 20), -1);
    // The unguarded form still refuses a null buffer and a negative offset.
    EXPECT_EQ(file.ReadData(static_cast<unsigned char *>(nullptr), 0, 1), -1);
    EXPECT_EQ(file.ReadData(buffer, -5, 1), -1);
}

TEST(FileDescriptor, AddDataBlockJoinsOnlyContinuingExtents)
{
    struct Step {
        int64_t offset, size;
        const char *blocks;
        int64_t recorded;
    };
    // The steps build on each other in one descriptor. 4608 continues the block at 4096 because
    // 4096 + 512 = 4608, and the joined size of 2147484160 needs 64 bits. The last extent starts
    // at 0, which does not continue the last block, so it is appended although it overlaps the
    // first one.
    const Step steps[] = {
        {0, 512, "(0,512)", 512},
        {512, 512, "(0,1024)", 1024},
        {4096, 512, "(0,1024)(4096,512)", 1536},
        {4608, 2147483648LL, "(0,1024)(4096,2147484160)", 1536 + 2147483648LL},
        {0, 100, "(0,1024)(4096,2147484160)(0,100)", 1636 + 2147483648LL},
    };
    RVFileDescriptor file;
    for (const Step &s : steps) {
        EXPECT_EQ(file.AddDataBlock(s.offset, s.size, nullptr), 0);
        EXPECT_EQ(extents_text(file), s.blocks) << "after (" << s.offset << "," << s.size << ")";
        EXPECT_EQ(file.Size, s.recorded);
    }

    // After a resident block a new extent is appended, a copy of the argument.
    RVFileDescriptor mixed;
    unsigned char *held = static_cast<unsigned char *>(std::malloc(4));
    mixed.DataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVNTFSResidentDataBlock(held, 4)));
    // The two flags differ, so a copy that swapped or dropped them would show. The block is a
    // local, which is why the list must hold a copy and not its address.
    RVCommonDataBlock flagged(0, 4, nullptr, true, false);
    mixed.AddDataBlock(flagged);
    ASSERT_EQ(mixed.DataBlocks.size(), 2u);
    const auto *added = dynamic_cast<const RVCommonDataBlock *>(mixed.DataBlocks.back().get());
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added, &flagged);
    EXPECT_TRUE(added->mFlagA);
    EXPECT_FALSE(added->mFlagB);
}

TEST(FileDescriptor, TruncateToCutsOnlyTheLastBlock)
{
    struct Case {
        int64_t newSize;
        int result;
        const char *blocks;
        int64_t recorded;
        const char *log;
    };
    // The blocks add up to 1536. Going to 1200 removes 336 bytes and leaves 512 - 336 = 176; going
    // to 1024 removes the whole last block but keeps it with size 0. 500 would need 1036 bytes
    // removed, more than the last block has, so nothing changes.
    const Case cases[] = {
        {1200, 0, "(0,1024)(4096,176)", 1200, nullptr},
        {1024, 0, "(0,1024)(4096,0)", 1024, nullptr},
        {500, -1, "(0,1024)(4096,512)", 1536,
         "TruncateTo要求截断为500，文件实际大小为1536，最后一个DataBlock的大小为512，超过一个DataBlock的截断是不被允许的！"},
        {1536, 0, "(0,1024)(4096,512)", 1536, "TruncateTo要求截断为1536，文件实际大小为1536，无须截断！"},
        {2000, 0, "(0,1024)(4096,512)", 1536, "TruncateTo要求截断为2000，文件实际大小为1536，无须截断！"},
        {-1, 0, "(0,1024)(4096,512)", 1536, nullptr},
    };
    for (const Case &c : cases) {
        // Built anew for each case, since a successful cut changes both the last block and Size.
        RVFileDescriptor file = file_of({{0, 1024}, {4096, 512}}, nullptr);
        LogCapture log;
        EXPECT_EQ(file.TruncateTo(c.newSize), c.result) << c.newSize;
        EXPECT_EQ(extents_text(file), c.blocks) << c.newSize;
        EXPECT_EQ(file.Size, c.recorded) << c.newSize;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.newSize;
        }
    }
    RVFileDescriptor empty;
    // With no blocks there is no last block to look at, yet the call must return 0.
    EXPECT_EQ(empty.TruncateTo(0), 0);
}

TEST(FileDescriptor, DiskOffsetOfAFileByte)
{
    RVFileDescriptor file = file_of({{1000, 100}, {5000, 200}}, nullptr);
    EXPECT_EQ(file.GetFirstBlockOffsetOnDiks(), 1000u);
    struct Case {
        int64_t offset, disk;
    };
    // Byte 100 is the first of the second block, and 299 maps to 5000 + 199. 300 equals the file
    // size and so belongs to no block.
    const Case cases[] = {{0, 1000}, {99, 1099}, {100, 5000}, {299, 5199}, {300, -1}, {-1, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(file.GetFirstBlockOffsetOnDiks(c.offset), c.disk) << c.offset;

    RVFileDescriptor empty;
    LogCapture log;
    // The two forms report failure differently: UINT64_MAX without an argument, -1 with a file
    // offset.
    EXPECT_EQ(empty.GetFirstBlockOffsetOnDiks(), UINT64_MAX);
    EXPECT_EQ(empty.GetFirstBlockOffsetOnDiks(int64_t(0)), -1);
    EXPECT_TRUE(log.contains(">>> RVFileDescriptor::GetFirstBlockOffsetOnDiks: empty block list"));

    // A resident block has no place on the disk, so both forms fail although the list is not
    // empty.
    RVFileDescriptor residentFirst;
    residentFirst.DataBlocks.push_back(boost::shared_ptr<RVFileDataBlock>(
        new RVNTFSResidentDataBlock(static_cast<unsigned char *>(std::malloc(8)), 8)));
    EXPECT_EQ(residentFirst.GetFirstBlockOffsetOnDiks(int64_t(0)), -1);
    EXPECT_EQ(residentFirst.GetFirstBlockOffsetOnDiks(), UINT64_MAX);
}

TEST(FileDescriptor, SizeTimeAndExtensionTexts)
{
    struct SizeCase {
        int64_t size;
        const char *text;
    };
    // The next unit is used only when the value exceeds 1024, so 1024 stays in bytes and 1025
    // becomes 1KB. Division drops the fraction (2047 gives 1KB), and GB is the largest unit, so
    // 1LL << 41 reads 2048GB.
    const SizeCase sizes[] = {
        {0, "0B"},
        {1, "1B"},
        {1024, "1024B"},
        {1025, "1KB"},
        {1500, "1KB"},
        {2047, "1KB"},
        {2048, "2KB"},
        {1LL << 20, "1024KB"},
        {(1LL << 20) + 1, "1MB"},
        {3 * (1LL << 30) + 5, "3GB"},
        {1LL << 40, "1024GB"},
        {1LL << 41, "2048GB"},
    };
    for (const SizeCase &c : sizes) {
        RVFileDescriptor file;
        file.Size = c.size;
        EXPECT_EQ(file.GetSizeText(), c.text) << c.size;
    }

    struct TimeCase {
        int32_t time;
        const char *text;
    };
    // Times are shown eight hours ahead of UTC: 0 reads 08:00:00 and -28800 reads midnight.
    const TimeCase times[] = {
        {0, "1970-01-01 08:00:00"},
        {-28800, "1970-01-01 00:00:00"},
        {951782400, "2000-02-29 08:00:00"},
        {1700000000, "2023-11-15 06:13:20"},
        {INT32_MAX, "1901-12-14 04:45:51"},
        {INT32_MIN, "1901-12-14 04:45:52"},
    };
    for (const TimeCase &c : times) {
        RVFileDescriptor file;
        file.ModifyTime = c.time;
        // A different creation time shows that the text comes from ModifyTime.
        file.CreateTime = 12345;
        EXPECT_EQ(file.GetTimeText(), c.text) << c.time;
    }

    RVFileDescriptor folder;
    folder.IsDirectory = true;
    folder.Size = 5000;
    EXPECT_EQ(folder.GetSizeText(), "");
    EXPECT_EQ(folder.GetTimeText(), "");

    struct ExtCase {
        const char *name, *ext;
    };
    // The extension is what follows the last dot, without the dot and with its case kept; a name
    // with no dot, or nothing after it, gives an empty string.
    const ExtCase exts[] = {
        {"a.b.JPG", "JPG"}, {"readme", ""}, {"ends.", ""}, {".hidden", "hidden"}, {"", ""}, {"数据.文档", "文档"},
    };
    for (const ExtCase &c : exts) {
        RVFileDescriptor file;
        file.Name = c.name;
        EXPECT_EQ(file.GetExtension(), c.ext) << c.name;
    }
}

TEST(FileDescriptor, ConstructorsPrintAndChildren)
{
    RVDataBlockList blocks;
    blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(4096, 100, nullptr)));
    RVFileDescriptor file(-7, 42, false, "报告.doc", 100, 11, 22, 33, true, blocks, true);
    EXPECT_EQ(file.ID, -7);
    EXPECT_EQ(file.ParentID, 42);
    EXPECT_FALSE(file.IsDirectory);
    EXPECT_EQ(file.Name, "报告.doc");
    EXPECT_EQ(file.Size, 100);
    EXPECT_EQ(file.ModifyTime, 11);
    EXPECT_EQ(file.CreateTime, 22);
    EXPECT_TRUE(file.Selected);
    EXPECT_TRUE(file.IsDeleted);
    EXPECT_EQ(file.Corrupted, 0);
    EXPECT_EQ(file.Parent, nullptr);
    ASSERT_EQ(file.DataBlocks.size(), 1u);
    EXPECT_EQ(file.DataBlocks.front().get(), blocks.front().get()) << "blocks are shared, not copied";

    std::ostringstream out;
    RVFileDescriptor::Print(out, file);
    EXPECT_EQ(out.str(), std::string(40, '-') + "\nID: -7\nParentID: 42\nName: 报告.doc\n");
    EXPECT_EQ(file.GetPreviewText(0), "无法生成预览");
    EXPECT_EQ(GetTimeZoneOffset(), 28800u);

    RVFileDescriptor a, b, parent;
    // The duplicates are both adjacent and apart, so dropping only neighbouring repeats would
    // leave a, b, a, b. The first occurrence of each pointer keeps its place.
    parent.Children = {&a, &b, &a, &a, &b};
    parent.RemoveDuplicateChildren();
    EXPECT_EQ(parent.GetChildren(), (std::list<RVFileDescriptor *>{&a, &b}));
}

} // namespace
