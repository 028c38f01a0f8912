/*
 * Carves a list of disk extents block by block and keeps the files found in memory as descriptors.
 * DeepSearchSpace sets up a SearchLoop and hands the extents to carve_extent, which reads runs of
 * blocks into a shared buffer and passes them to search_block. There a new header or the data
 * check ends the open file, and both ways go through keep_file. The open record and the previous
 * block carry over from one extent to the next, so a file can continue across a gap.
 * DeepSearchPart is a separate walk that tests headers and keeps no file.
 */
#include "librv_src/librv/carving/DeepSearchSpace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "carver/data_walk.h"
#include "carver/file_formats.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/carving/RVFileTypeCheck.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"

namespace {

// Blocks read at a time, at most; the buffer holds one more, the previous
// block.
const uint64_t kBlocksPerRead = 128;
// Bytes read at a time, at most: large blocks are read fewer at a time, at
// least one, so that the buffer stays within two of the largest blocks.
const uint64_t kMostBytesPerRead = 16ull << 20;
// Largest block the loops take (the largest exFAT cluster).
const uint64_t kLargestBlock = 32ull << 20;
// Size the data checks' files may not pass on FAT.
const uint64_t kFatFileLimit = 2147483646ull;

// Blocks per read for blocks of block_size bytes (at most kLargestBlock).
uint64_t blocks_per_read(uint64_t block_size)
{
    // Blocks of 4 KiB are read 128 at a time (512 KiB) and blocks of 1 MiB 16 at a time. For 32
    // MiB the division gives 0, which the maximum lifts to 1. block_size must not be 0; the
    // callers refuse it beforehand.
    return std::max<uint64_t>(1, std::min(kBlocksPerRead, kMostBytesPerRead / block_size));
}

uint64_t partition_offset(const RVPartition *partition)
{
    return partition != nullptr && partition->mpPart != nullptr ? partition->mpPart->part_offset : 0;
}

bool holds_file(const carve_record_t &record)
{
    return record.stats != nullptr && record.stats->format != nullptr;
}

void reset_record(carve_record_t *record, uint32_t block_size)
{
    free_carve_record_extents(record);
    reset_carve_record(record);
    record->start_space_extent = nullptr;
    record->block_size = block_size;
}

// State of one DeepSearchSpace call. record is the file being carved, candidate the answer of the
// header lookup for the current block. The first block of buffer holds the block before the
// current run. The pointers are borrowed, and trace may be null.
struct SearchLoop {
    RVPartition *partition;
    RVDisk *disk;
    uint64_t block_size;
    uint64_t blocks_per_read;
    uint64_t part_offset;
    std::vector<unsigned char> buffer;
    carve_record_t record;
    carve_record_t candidate;
    RVFoundFiles *found;
    std::string *trace;
};

// Appends the open record's file to the results and prints it. The record itself stays as it is:
// the callers replace or reset it afterwards.
void keep_file(SearchLoop &s, const char *how)
{
    boost::shared_ptr<RVFileDescriptor> file = MakeCarvedFileDescriptor(s.partition, s.disk, &s.record);
    if (!file)
        return;
    std::cout << how;
    RVFileDescriptor::Print(std::cout, *file);
    s.found->push_back(file);
}

// One whole block at index slot of the buffer (slot 1 is the first block
// after the previous one), at offset in the extent; readable bytes from the
// block on.
void search_block(SearchLoop &s, const RVCommonDataBlock &extent, uint64_t offset, size_t slot, uint32_t readable)
{
    const uint64_t B = s.block_size;
    unsigned char *block = s.buffer.data() + slot * B;
    const uint64_t disk_offset = static_cast<uint64_t>(extent.mOffset) + offset;
    const uint64_t on_partition = disk_offset - s.part_offset;
    if (s.trace != nullptr)
        *s.trace += "reading at " + std::to_string(on_partition) + "\n";

    reset_record(&s.candidate, static_cast<uint32_t>(B));
    if (FindBlockHeader(block, readable, &s.record, &s.candidate) && s.candidate.stats != nullptr) {
        std::cout << "Header found at " << on_partition << "\n";
        std::cout << "File Type: "
                  << (s.candidate.stats->format != nullptr && s.candidate.stats->format->extension != nullptr
                          ? s.candidate.stats->format->extension
                          : "")
                  << "\n";
        // The extent starts out empty, with last one below first: 8192 and 8191 at disk byte 8192.
        // The append further down adds the header's own block, making it 8192 to 12287 for
        // 4096-byte blocks.
        s.candidate.extents.first = disk_offset;
        s.candidate.extents.last = disk_offset - 1;
        s.candidate.extents.data = EXTENT_DATA;
        const bool finished = holds_file(s.record);
        if (finished)
            keep_file(s, "File recovered(NEW FILE):\n");
        free_carve_record_extents(&s.record);
        copy_carve_record(&s.record, &s.candidate);
        // The candidate's list is emptied without freeing, so that its next reset frees nothing
        // the record now holds.
        rv_list_init(&s.candidate.extents.list);
        // The block before belongs to the file just kept; zeroing it keeps that data out of the
        // new file's checks.
        if (finished)
            memset(block - B, 0, B);
    }
    // Blocks seen while no file is open are dropped. The append comes before the check, so the
    // record already covers this block when the check runs.
    if (holds_file(s.record)) {
        AppendBlockToRecord(extent, offset, B, &s.record);
        if (CheckBlockData(&s.record, s.partition, block - B, B)) {
            keep_file(s, "File recovered(EOF):\n");
            reset_record(&s.record, static_cast<uint32_t>(B));
        }
    }
}

void carve_extent(SearchLoop &s, const RVCommonDataBlock &extent)
{
    const uint64_t B = s.block_size;
    const uint64_t n = s.blocks_per_read;
    const uint64_t size = extent.mSize > 0 ? static_cast<uint64_t>(extent.mSize) : 0;
    RVCommonDataBlock reader(extent);
    if (reader.mpDisk == nullptr)
        reader.mpDisk = s.disk;
    // Only whole blocks are searched: of 10000 bytes in 4096-byte blocks, the first 8192 are read
    // and the last 1808 are left out.
    for (uint64_t position = 0; position + B <= size && !stop_requested;) {
        std::cout << "\r" << "Reading from " << position << "/" << size << ".";
        const uint64_t piece = std::min<uint64_t>(n, (size - position) / B) * B;
        unsigned char *area = s.buffer.data() + B;
        // Zeroed in full before each read, because search_block is told that everything up to the
        // end of the buffer is readable, even after a short read.
        memset(area, 0, static_cast<size_t>(n * B));
        const int got = reader.Read(area, position, static_cast<int>(piece));
        const uint64_t whole = got > 0 ? static_cast<uint64_t>(got) / B : 0;
        if (whole == 0)
            break;
        for (uint64_t k = 0; k < whole; k++)
            search_block(s, extent, position + k * B, static_cast<size_t>(k + 1),
                         static_cast<uint32_t>((n - k) * B));
        // The last block read becomes the previous block of the next run, or of the next extent.
        memmove(s.buffer.data(), area + (whole - 1) * B, B);
        position += whole * B;
        // A short read ends this extent only; the search goes on with the next one.
        if (whole * B < piece)
            break;
    }
}

} // namespace

boost::shared_ptr<RVSearchSpace> GetSearchSpace(RVPartition *partition, RVDisk *disk, bool whole_partition)
{
    boost::shared_ptr<RVSearchSpace> space(new RVSearchSpace());
    if (partition == nullptr)
        return space;
    if (whole_partition) {
        if (partition->mpPart != nullptr)
            space->push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(
                static_cast<int64_t>(partition->mpPart->part_offset),
                static_cast<int64_t>(partition->mpPart->part_size), disk)));
        return space;
    }
    partition->GetFreeSpace(*space);
    return space;
}

bool FindBlockHeader(const unsigned char *block, uint32_t size, carve_record_t *current, carve_record_t *candidate)
{
    if (block == nullptr)
        return false;
    carve_record_t own_current;
    carve_record_t own_candidate;
    if (current == nullptr) {
        reset_record(&own_current, 0);
        current = &own_current;
    }
    if (candidate == nullptr) {
        reset_record(&own_candidate, 0);
        candidate = &own_candidate;
    }
    return file_check_lookup(block, size, 0, current, candidate) != nullptr;
}

void AppendBlockToRecord(const RVCommonDataBlock &extent, uint64_t offset, uint64_t size, carve_record_t *record)
{
    if (record == nullptr || size == 0)
        return;
    append_carve_extent(record, static_cast<uint64_t>(extent.mOffset) + offset, size);
}

bool CheckBlockData(carve_record_t *record, RVPartition *partition, const unsigned char *buffer, uint64_t block_size)
{
    const bool fat = partition != nullptr && partition->mpPart != nullptr && partition->IsFAT();
    // The walk covers one block, with the previous one in front of it in memory. A record without
    // a format passes 0 as its size limit, and the FAT limit is set only on FAT partitions. Any
    // outcome but DATA_WALK_ON ends the file.
    const data_walk_t walk = {static_cast<uint32_t>(block_size),
                              holds_file(*record) ? record->stats->format->max_size : 0,
                              fat ? kFatFileLimit : 0, nullptr, nullptr};
    data_walk_end_t end;
    walk_data_checks(&walk, record, buffer + block_size, 1, &end);
    return end != DATA_WALK_ON;
}

boost::shared_ptr<RVFileDescriptor> MakeCarvedFileDescriptor(RVPartition *partition, RVDisk *disk,
                                                             const carve_record_t *record)
{
    (void)partition;
    RVDataBlockList blocks;
    const rv_list_t *head = &record->extents.list;
    const file_extent_t *extent = &record->extents;
    // The first extent sits in the record itself and the others hang on its ring, so the walk ends
    // when it is back at the head; a null link ends it too. An extent with last below first is
    // empty and gives no block.
    for (;;) {
        if (extent->last >= extent->first)
            blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(
                static_cast<int64_t>(extent->first), static_cast<int64_t>(extent->last - extent->first + 1), disk)));
        if (extent->list.next == head || extent->list.next == nullptr)
            break;
        extent = rv_list_entry(extent->list.next, file_extent_t, list);
    }
    MergeAdjacentBlocks(blocks);
    // A size known to the record cuts off the slack at the end: three 4096-byte blocks with size
    // 10000 become 10000 bytes. A size of 0, or one not below what was collected, leaves the
    // blocks whole.
    if (record->size > 0 && record->size < GetBlockListSize(blocks))
        TruncateBlockList(blocks, record->size);
    const int64_t size = static_cast<int64_t>(GetBlockListSize(blocks));
    return boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor(static_cast<int64_t>(record->extents.first), 0,
                                                                    false, record->name, size, record->file_time,
                                                                    record->file_time, 0, false, blocks, false));
}

boost::shared_ptr<RVFoundFiles> DeepSearchSpace(RVPartition *partition, RVDisk *disk, const RVSearchSpace &space,
                                                uint64_t block_size, boost::shared_ptr<RVFoundFiles> &found,
                                                std::string *trace)
{
    if (!found)
        found.reset(new RVFoundFiles());
    // result keeps the list alive, since found is set to null on each way out; the caller gets the
    // list through the return value.
    boost::shared_ptr<RVFoundFiles> result = found;
    if (block_size == 0 || block_size > kLargestBlock) {
        found.reset();
        return result;
    }
    SearchLoop s;
    s.partition = partition;
    s.disk = disk;
    s.block_size = block_size;
    s.blocks_per_read = blocks_per_read(block_size);
    s.part_offset = partition_offset(partition);
    s.buffer.assign(static_cast<size_t>((s.blocks_per_read + 1) * block_size), 0);
    s.found = result.get();
    s.trace = trace;
    reset_carve_record(&s.record);
    reset_carve_record(&s.candidate);
    s.record.block_size = static_cast<uint32_t>(block_size);
    s.candidate.block_size = static_cast<uint32_t>(block_size);
    file_type_stats_t *stats = build_file_type_stats(file_type_enable_table);

    size_t number = 0;
    // After a stop, carve_extent reads nothing more, so the remaining extents are passed over and
    // the files kept so far are returned.
    for (const boost::shared_ptr<RVFileDataBlock> &block : space) {
        number++;
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (extent == nullptr)
            continue;
        std::cout << "\n" << "Searching block " << number << " in total " << space.size() << ".\n";
        std::cout << "Offset on partition: " << (extent->mOffset - static_cast<int64_t>(s.part_offset)) << "\n";
        PrintDataBlock(std::cout, *extent);
        carve_extent(s, *extent);
    }
    // A file still open when the space ends has no end that was seen.
    free_carve_record_extents(&s.record);
    free(stats);
    free_file_check_index();
    found.reset();
    return result;
}

int DeepSearchPart(RVPartition *partition, const boost::shared_ptr<RVSearchSpace> &space, uint64_t block_size)
{
    if (partition == nullptr || !space) {
        LogAtLevel4("DeepSearchPart传入参数错误");
        return -1;
    }
    if (block_size == 0 || block_size > kLargestBlock)
        return 0;
    // The extents are copied and joined end to end into one made-up file, so ReadData can run
    // across them.
    RVDataBlockList copies;
    for (const boost::shared_ptr<RVFileDataBlock> &block : *space) {
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (extent != nullptr)
            copies.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(*extent)));
    }
    const int64_t total = static_cast<int64_t>(GetBlockListSize(copies));
    RVFileDescriptor space_file(0, 0, false, "search_space_on_part", total, 0, 0, 0, false, copies, false);
    const uint64_t n = blocks_per_read(block_size);
    std::vector<char> buffer(static_cast<size_t>((n + 1) * block_size), 0);
    const int64_t piece = static_cast<int64_t>(n * block_size);
    for (int64_t position = 0; !stop_requested;) {
        const int64_t wanted = std::min<int64_t>(piece, total - position);
        char *area = buffer.data() + block_size;
        memset(area, 0, static_cast<size_t>(piece));
        const int got = wanted > 0 ? space_file.ReadData(area, position, wanted) : 0;
        if (got <= 0)
            break;
        if (got < piece)
            LogAtLevel1("缓存实际读入的大小与预计读入大小不一致，只应该在每次搜索的最后一次读入出现此种情况！");
        // A last block that is cut short is tested too, filled up with zeros: 10000 bytes read in
        // 4096-byte blocks give three tests.
        for (int64_t slot = 0; slot * static_cast<int64_t>(block_size) < got; slot++)
            TestBlockTypes(reinterpret_cast<const unsigned char *>(area) + slot * block_size,
                           static_cast<uint32_t>(block_size), 0);
        position += got;
    }
    LogAtLevel1("已经分析完整个SearchSpace");
    return 0;
}
