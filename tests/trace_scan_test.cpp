/*
 * Runs SearchFileTraces over the free space of small made-up disks and checks which directory
 * heads, directory fragments and NTFS records it finds. Builders make single sectors or records, a
 * sparse or in-memory disk places them at chosen offsets, and blocks_of describes the free extents
 * to search. Types receives the results, which traces_of and text flatten into one string for
 * comparison. The tests also read the global task_progress and stop_requested, so the stop flag
 * must be put back before another search.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/TaskProgress.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/partition/part_table_types.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "tests/support/core_support.h"
#include "tests/support/fat_image_support.h"
#include "tests/support/model_support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Joins the parts, then pads with zeros or cuts to exactly size bytes. Zeros after the last
// directory entry mark the end of the directory.
Bytes concat(std::vector<Bytes> parts, size_t size)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    out.resize(size, 0);
    return out;
}

// The first sector of a directory whose "." names cluster self and ".."
// cluster parent, with one file after them.
Bytes head_sector(uint32_t self, uint32_t parent)
{
    return concat({fatimg::short_entry(".          ", 0x10, self, 0), fatimg::short_entry("..         ", 0x10, parent, 0),
                   fatimg::short_entry("README  TXT", 0x20, self + 1, 300)},
                  512);
}

// Two plain file entries without "." and "..", so the sector can only count as a fragment and
// gives no cluster of its own or of a parent.
Bytes fragment_sector()
{
    return concat({fatimg::short_entry("PHOTO   JPG", 0x20, 40, 90000), fatimg::short_entry("NOTES   TXT", 0x20, 70, 12)},
                  512);
}

// The smallest header the "mft" check takes: magic, update sequence at 48,
// attributes at 56 ending at once, 64 bytes in use of 1024.
Bytes mft_piece()
{
    Bytes b(1024, 0);
    b[0] = 'F', b[1] = 'I', b[2] = 'L', b[3] = 'E';
    // Three update sequence words: the number itself and one for each 512-byte sector. They stay
    // zero and so match the zero bytes that end both sectors.
    b[4] = 48, b[6] = 3;
    b[20] = 56;
    b[24] = 64;
    // The allocated size is little-endian: 00 04 is 0x0400, or 1024.
    b[28] = 0x00, b[29] = 0x04;
    for (int i = 56; i < 60; i++)
        b[i] = 0xFF;
    return b;
}

// which is 0 or 1; the piece must have at least 1024 bytes.
Bytes half_of(const Bytes &piece, int which)
{
    return Bytes(piece.begin() + 512 * which, piece.begin() + 512 * (which + 1));
}

// The order of the extensions is fixed by the tests: found(0) is directory heads, found(1)
// fragments and found(2) NTFS records.
struct Types {
    Types()
    {
        for (const char *extension : {"fatdir", "fatseg", "mft"}) {
            boost::shared_ptr<RVFileType> type(new RVFileType(extension));
            type->Init();
            list.push_back(type);
        }
    }
    const RVFoundFileList &found(size_t n) const { return *std::next(list.begin(), n)->get()->found_files_; }
    RVFileTypeList list;
};

// One found file in plain values. id and parent are the clusters named by "." and ".." for a head,
// and 0 for the other two kinds.
struct Trace {
    std::string name;
    std::string diskOffsets; // of its extents, "+" between them
    int64_t size, id, parent;
};

// Also checks for each file that its extents add up to its size. The blocks must be
// RVCommonDataBlock, as the cast result is used directly.
std::vector<Trace> traces_of(const RVFoundFileList &found)
{
    std::vector<Trace> out;
    for (const auto &file : found) {
        std::string offsets;
        for (const auto &block : file->DataBlocks)
            offsets += (offsets.empty() ? "" : "+") +
                       std::to_string(dynamic_cast<RVCommonDataBlock *>(block.get())->mOffset);
        EXPECT_EQ(GetBlockListSize(file->DataBlocks), static_cast<uint64_t>(file->Size));
        out.push_back(Trace{file->Name, offsets, file->Size, file->ID, file->ParentID});
    }
    return out;
}

// Each trace ends in a space, the last one too, so expected strings need it:
// "fatdir800@1050624/512(5,3) ".
std::string text(const std::vector<Trace> &traces)
{
    std::string out;
    for (const Trace &t : traces)
        out += t.name + "@" + t.diskOffsets + "/" + std::to_string(t.size) + "(" + std::to_string(t.id) +
               "," + std::to_string(t.parent) + ") ";
    return out;
}

// A partition at partOffset over a sparse disk holding the pieces; its free
// space is the given extents.
struct Layout {
    const char *what;
    uint64_t partOffset;
    std::vector<std::pair<uint64_t, uint64_t>> free; // disk offset, size
    std::map<uint64_t, Bytes> pieces;
    // Expected text() for found(0), found(1) and found(2), in that order.
    std::string heads, fragments, records;
};

// The offsets are positions on the disk and not in the partition, so callers add the partition's
// start themselves.
RVDataBlockList blocks_of(const std::vector<std::pair<uint64_t, uint64_t>> &extents, RVDisk *disk)
{
    RVDataBlockList blocks;
    for (const auto &e : extents)
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(e.first), static_cast<int64_t>(e.second), disk)));
    return blocks;
}

// The hex number in a found name is the offset from the partition start, while the number after
// "@" is the disk offset. For the first head, 1057792 - 1048576 = 9216 = 0x2400.
TEST(TraceScan, TracesByLayout)
{
    const uint64_t P = 1 << 20;
    // 5 GiB does not fit in 32 bits, so a truncated offset would show up in both the name and the
    // position.
    const uint64_t high = 5ull << 30;
    const std::vector<Layout> cases = {
        {"three 512-byte clusters: one piece and a half piece",
         P,
         {{P + 8192, 1536}},
         {{P + 8192, mft_piece()}, {P + 8192 + 1024, head_sector(9, 0)}},
         "fatdir2400@1057792/512(9,0) ",
         "",
         "mft2000@1056768/1024(0,0) "},
        {"a head sector is never a fragment; both halves of a piece are tested",
         P,
         {{P + 4096, 4096}},
         {{P + 4096, head_sector(33, 12)}, {P + 4096 + 512, fragment_sector()}, {P + 4096 + 1536, head_sector(34, 33)}},
         "fatdir1000@1052672/512(33,12) fatdir1600@1054208/512(34,33) ",
         "fatseg1200@1053184/512(0,0) ",
         ""},
        {"512-byte clusters: a head behind a used cluster keeps its own position",
         P,
         {{P + 1024, 512}, {P + 2048, 1024}},
         {{P + 1024, fragment_sector()}, {P + 2048, head_sector(5, 3)}},
         "fatdir800@1050624/512(5,3) ",
         "fatseg400@1049600/512(0,0) ",
         ""},
        {"512-byte clusters: a record straddling two extents reads back from both",
         P,
         {{P + 1024, 512}, {P + 4096, 512}},
         {{P + 1024, half_of(mft_piece(), 0)}, {P + 4096, half_of(mft_piece(), 1)}},
         "",
         "",
         "mft400@1049600+1052672/1024(0,0) "},
        {"offsets above 4 GiB keep their 64-bit value",
         P,
         {{P + 4096, 1024}, {high, 4096}},
         {{high + 2048, head_sector(70000, 2)}, {high + 3072, mft_piece()}},
         "fatdir13ff00800@5368711168/512(70000,2) ",
         "",
         "mft13ff00c00@5368712192/1024(0,0) "},
        {"an empty free space finds nothing", P, {}, {{P, head_sector(3, 0)}}, "", "", ""},
    };
    for (const Layout &c : cases) {
        SCOPED_TRACE(c.what);
        // The disk is 8 GiB in size so that the extent at 5 GiB lies inside it and inside the
        // partition, which runs to the disk's end.
        disk_record *record = coretest::make_sparse_disk(8ull << 30, c.pieces);
        RVDisk disk(record);
        part_record *part = rvtest::new_part_record(UP_FAT32, 0x0c, &part_table_none);
        part->part_offset = c.partOffset;
        part->part_size = (8ull << 30) - c.partOffset;
        RVPartition partition(part, &disk);
        RVDataBlockList space = blocks_of(c.free, &disk);
        Types types;
        EXPECT_EQ(SearchFileTraces(&partition, &disk, space, types.list), 0);
        EXPECT_EQ(text(traces_of(types.found(0))), c.heads);
        EXPECT_EQ(text(traces_of(types.found(1))), c.fragments);
        EXPECT_EQ(text(traces_of(types.found(2))), c.records);
        // The total is the size of the free space in bytes, not that of the partition; for the
        // empty layout it is 0.
        EXPECT_EQ(task_progress.total, GetBlockListSize(space));
        disk_record_free(record);
    }
}

TEST(TraceScan, ProgressTextCountsHeadsAndRecords)
{
    std::map<uint64_t, Bytes> pieces = {{0, head_sector(4, 0)}, {512, fragment_sector()}, {1024, mft_piece()},
                                        {2048, head_sector(5, 4)}};
    disk_record *record = coretest::make_sparse_disk(1 << 20, pieces);
    RVDisk disk(record);
    RVPartition partition(rvtest::new_part_record(UP_FAT32, 0x0c, &part_table_none), &disk);
    partition.mpPart->part_offset = 0;
    RVDataBlockList space = blocks_of({{0, 4096}}, &disk);
    Types types;
    SearchFileTraces(&partition, &disk, space, types.list);
    // The disk holds two heads, one fragment and one record; the fragment is left out of the text.
    EXPECT_EQ(task_progress.current_item, "已扫描到: 2个FAT目录记录 1个NTFS文件记录 ");
    EXPECT_EQ(task_progress.done, 4096u);
    disk_record_free(record);
}

// An unreadable sector (the read fails whole, or stops at it) is skipped and
// the search goes on behind it, reported once. A stop request ends it at once
// and is cleared.
TEST(TraceScan, UnreadableSectorsAreSkippedAndStopKeepsWhatWasFound)
{
    Bytes image(1 << 20, 0);
    const Bytes head = head_sector(8, 0);
    std::copy(head.begin(), head.end(), image.begin() + 4096);
    std::copy(head.begin(), head.end(), image.begin() + 600 * 1024);
    // This head lies right behind the unreadable sectors 600 and 601, at 307200 + 1024 = 308224,
    // so it is lost if the search skips more than those two.
    std::copy(head.begin(), head.end(), image.begin() + 300 * 1024 + 1024);
    for (const bool shortKind : {false, true}) {
        SCOPED_TRACE(shortKind ? "short read" : "failed read");
        rvtest::MemoryDisk memory(image);
        // A 1 KiB step is two sectors, so these are 600, 601 and 1001. The last is the second half
        // of its 1 KiB and holds no trace.
        memory.fake().bad_sectors = {300 * 2, 300 * 2 + 1, 500 * 2 + 1};
        memory.fake().short_reads = shortKind;
        RVPartition partition(rvtest::new_part_record(UP_FAT32, 0x0c, &part_table_none), memory.disk());
        partition.mpPart->part_offset = 0;
        partition.mpPart->part_size = image.size();
        // The two extents touch at 300 KiB and together cover the whole 1 MiB image, so the second
        // one begins with an unreadable sector.
        RVDataBlockList space = blocks_of({{0, 300 * 1024}, {300 * 1024, 724 * 1024}}, memory.disk());
        {
            Types types;
            rvtest::LogCapture log;
            SearchFileTraces(&partition, memory.disk(), space, types.list);
            EXPECT_EQ(text(traces_of(types.found(0))),
                      "fatdir1000@4096/512(8,0) fatdir4b400@308224/512(8,0) fatdir96000@614400/512(8,0) ");
            EXPECT_TRUE(log.contains("空闲空间中有3个扇区无法读取(扇区600-601, 1001)，已跳过这些扇区"));
        }
        {
            // A new Types starts with empty lists, so the finds of the full search above cannot
            // hide what the stopped one returns.
            Types types;
            stop_requested = true;
            SearchFileTraces(&partition, memory.disk(), space, types.list);
            EXPECT_TRUE(stop_requested) << "the stop lasts for the rest of the job";
            // The search leaves the flag set, so it is cleared here; otherwise the second pass of
            // the loop would begin already stopped.
            stop_requested = false;
            EXPECT_TRUE(types.found(0).empty());
        }
    }
}

} // namespace
