// Directory clusters of a FAT partition found by their contents: the scan of
// fixed-size chunks for directory heads and fragments, the files read from
// the fragments, and the merge of sector-sized hits into whole clusters.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/partition/fat_dirent.h"
#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVDirEntry.h"
#include "librv_src/librv/fs/RVFATPartition.h"

namespace {

// SegsToFiles names its made-up folders with this prefix and later recognizes them by it, so both
// uses must keep sharing the one constant.
const char SEGMENT_FOLDER_PREFIX[] = "SEGDIR_";

std::string Hex(uint64_t value)
{
    // A 64-bit value needs at most 16 hex digits and the terminator, so 24 bytes cannot truncate.
    // No "0x" is written; callers that want it add it themselves.
    char text[24];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// First cluster named by the 32-byte record, 0 when it is no short entry.
uint32_t ShortEntryCluster(const unsigned char *record)
{
    // Create may yield nothing, and a record can also decode to another entry kind, such as a
    // long-name part, which holds no start cluster. Both cases give 0, the same value a ".." entry
    // stores when the parent is the root.
    RVDirEntryPtr entry = RVDirEntry::Create(record);
    if (!entry || dynamic_cast<RVDirEntryShort *>(entry.get()) == nullptr)
        return 0;
    return entry->GetFirstCluster();
}

// The pointer is borrowed from the file's block list and must not outlive that block. A file with
// no blocks, or whose first block is of another kind, gives null, so every caller has to test the
// result.
const RVCommonDataBlock *FirstExtent(const RVFileDescriptor &file)
{
    if (file.DataBlocks.empty())
        return nullptr;
    return dynamic_cast<const RVCommonDataBlock *>(file.DataBlocks.front().get());
}

uint64_t PartitionOffset(const RVFATPartition &partition)
{
    return partition.mpPart->part_offset;
}

// A hit of one checker: what the scan files for the chunk at disk offset.
boost::shared_ptr<RVFileDescriptor> NewHit(const RVFATPartition &partition, bool head,
                                           const unsigned char *chunk, uint64_t disk_offset,
                                           int chunk_size)
{
    RVDataBlockList blocks;
    blocks.push_back(boost::shared_ptr<RVFileDataBlock>(
        new RVCommonDataBlock(static_cast<int64_t>(disk_offset), chunk_size, partition.mpDisk)));
    // Names use the offset within the partition while the extent keeps the disk offset. A head
    // 1048576 bytes into the partition is named "fatdir100000".
    const uint64_t relative = disk_offset - PartitionOffset(partition);
    // In a head the first 32-byte record is "." and the second "..", which supply the directory's
    // own cluster and its parent's. A fragment has neither entry, so both IDs stay 0. For a head
    // the chunk must hold at least two records.
    const int64_t id = head ? ShortEntryCluster(chunk) : 0;
    const int64_t parent = head ? ShortEntryCluster(chunk + FAT_DIRENT_SIZE) : 0;
    return boost::shared_ptr<RVFileDescriptor>(
        new RVFileDescriptor(id, parent, head, (head ? "fatdir" : "fatseg") + Hex(relative), chunk_size,
                             0, 0, 0, false, blocks, false));
}

std::string ElapsedText(time_t start)
{
    // Whole minutes and the remaining seconds: 135 seconds gives 2分15秒.
    const long seconds = static_cast<long>(time(nullptr) - start);
    return "已花费时间: " + std::to_string(seconds / 60) + "分" + std::to_string(seconds % 60) + "秒";
}

// The cluster a found item starts at: its ID, unless that was replaced by a
// synthetic one, then the cluster of its first extent; 0 when unknown.
uint32_t FirstClusterOf(const RVFATPartition &partition, const RVFileDescriptor &file)
{
    // Data clusters are numbered from 2, so 0, 1 and the negative synthetic IDs fall through to
    // the calculation from the extent.
    if (file.ID >= 2 && file.ID <= static_cast<int64_t>(partition.maxCluster))
        return static_cast<uint32_t>(file.ID);
    const RVCommonDataBlock *first = FirstExtent(file);
    const uint64_t data = PartitionOffset(partition) + partition.dataStart;
    if (first == nullptr || partition.clusterBytes == 0 || static_cast<uint64_t>(first->mOffset) < data)
        return 0;
    // The + 2 is there because the data area begins with cluster 2. With 4096-byte clusters, an
    // extent 8192 bytes past the data start gives 8192 / 4096 + 2 = 4. The check above keeps the
    // unsigned subtraction from wrapping and the division from hitting zero.
    return static_cast<uint32_t>((static_cast<uint64_t>(first->mOffset) - data) / partition.clusterBytes + 2);
}

} // namespace

// Walks the extents in chunk_size steps and appends a descriptor to the found list of each type
// whose checker accepts the chunk. Returns -1 for bad arguments: a negative limit, a chunk size of
// 0 or less, no types or more than two, or a type other than "fatdir" and "fatseg". A stop request
// and a reached head limit both return 0 and keep the hits so far, so the result does not tell a
// caller whether the scan was complete. A head_limit of 0 means no limit.
int FATUtils::ScanDataSegments(RVFATPartition &partition, const RVDataBlockList &space, int chunk_size,
                               const FileTypeList &types, int head_limit)
{
    task_progress.SetTotal(GetBlockListSize(space));
    task_progress.SetDone(0);
    if (head_limit < 0 || chunk_size <= 0 || types.empty() || types.size() > 2)
        return -1;
    for (const boost::shared_ptr<RVFileType> &type : types) {
        const char *extension = type && type->file_type_ ? type->file_type_->extension : nullptr;
        if (extension == nullptr ||
            (std::string(extension) != "fatdir" && std::string(extension) != "fatseg"))
            return -1;
    }
    std::vector<unsigned char> chunk(static_cast<size_t>(chunk_size));
    const time_t start = time(nullptr);
    const size_t extents = space.size();
    size_t g = 0;
    for (const boost::shared_ptr<RVFileDataBlock> &block : space) {
        g++;
        RVCommonDataBlock *extent = dynamic_cast<RVCommonDataBlock *>(block.get());
        if (extent == nullptr || extent->mSize <= 0)
            continue;
        // Chunks are counted from the start of each extent, so hits align to clusters only if the
        // extent does. A tail shorter than one chunk is not tested: 1300 bytes in 512-byte chunks
        // give 2 chunks and leave 276 bytes out.
        const uint64_t chunks = static_cast<uint64_t>(extent->mSize) / static_cast<uint64_t>(chunk_size);
        const std::string intro = "扫描" + std::to_string(g) + "/" + std::to_string(extents) + "数据段.\n" +
                                  "当前数据段包含" + std::to_string(chunks) + "个" +
                                  std::to_string(chunk_size) + "字节的数据块.\n";
        std::cout << intro;
        LogAtLevel2(intro);
        uint64_t counter = 0;
        for (uint64_t i = 0; i < chunks; i++) {
            // Only long extents print progress, about every tenth. With 200000 chunks the counter
            // first exceeds 20000 at i = 20000, which prints 10%.
            if (chunks > 100000 && ++counter > chunks / 10) {
                std::cout << "\r已扫描当前范围中的" << i * 100 / chunks << "%" << std::flush;
                counter = 0;
            }
            const uint64_t at = i * static_cast<uint64_t>(chunk_size);
            // A chunk that cannot be read whole is not tested: the buffer
            // would still hold the chunk before it.
            if (extent->Read(chunk.data(), at, chunk_size) == chunk_size) {
                // There is no break after a hit, so one chunk may be filed under both types.
                // MergeDirSectors later drops a fragment that starts where a head does.
                for (const boost::shared_ptr<RVFileType> &type : types) {
                    if (!type->CheckType(chunk.data(), chunk_size, nullptr, nullptr, 0, 1))
                        continue;
                    const bool head = std::string(type->file_type_->extension) == "fatdir";
                    const uint64_t disk_offset = static_cast<uint64_t>(extent->mOffset) + at;
                    LogAtLevel2(std::string(type->file_type_->extension) + " found at 0x" +
                                Hex(disk_offset - PartitionOffset(partition)) + " on partition.\n");
                    type->found_files_->push_back(NewHit(partition, head, chunk.data(), disk_offset, chunk_size));
                    // The size of the whole found list is compared, so heads already in it before
                    // the call count towards the limit. Fragments do not.
                    if (head && head_limit != 0 &&
                        type->found_files_->size() == static_cast<size_t>(head_limit))
                        return 0;
                }
            }
            task_progress.AddDone(static_cast<uint64_t>(chunk_size));
            task_progress.SetCurrentItem(ElapsedText(start));
            if (stop_requested)
                return 0;
        }
        std::cout << "\r已扫描当前范围中的100%.\n" << "...完成!\n";
    }
    return 0;
}

// Turns each fragment into a synthetic folder below parent_id that holds the files its entries
// describe, then optionally reads the subdirectories found that way, and finally drops files whose
// first cluster is in use. Fragments that are too large, unreadable or without entries are skipped
// and do not fail the call; -1 means only that there were no segments or no output list. New items
// are appended, but the closing filter runs over everything in out, including what the caller had
// put there.
int FATUtils::SegsToFiles(RVFATPartition &partition, const RVFoundFileList &segments, int64_t parent_id,
                          const FileList &out, bool read_subfolders)
{
    if (segments.empty() || !out)
        return -1;
    task_progress.SetStageText("从FAT目录碎片中读取文件");
    task_progress.SetTotal(segments.size());
    task_progress.SetDone(0);
    const uint32_t cluster = partition.GetClusterSize();
    std::vector<char> buffer(cluster);
    int folders = 0;
    for (const boost::shared_ptr<RVFileDescriptor> &segment : segments) {
        task_progress.AddDone(1);
        if (!segment)
            continue;
        // The buffer holds exactly one cluster, so this bound is what keeps the read below inside
        // it.
        if (segment->Size < 0 || static_cast<uint64_t>(segment->Size) > cluster) {
            LogAtLevel3(">>> FATUtils::SegsToFiles: directory segments > clustersize");
            LogAtLevel3(std::to_string(segment->Size) + " > " + std::to_string(cluster));
            continue;
        }
        // The ID is taken before the fragment proves usable, because its files need it as their
        // parent. A skipped fragment just leaves a gap in the numbers, while the folder names
        // count only kept fragments and stay consecutive.
        const int64_t folder_id = next_synthetic_id--;
        const int size = static_cast<int>(segment->Size);
        const RVCommonDataBlock *first = FirstExtent(*segment);
        const uint64_t relative = first ? static_cast<uint64_t>(first->mOffset) - PartitionOffset(partition) : 0;
        if (size == 0 || segment->ReadData(buffer.data(), 0, size) != size)
            continue;
        // A fragment stands alone, so there is no earlier table for its entries to continue.
        RVDirEntriesTablePtr none_yet;
        const RVDirEntriesTablePtr table = FATUtils::ReadEntriesTable(
            reinterpret_cast<const uint8_t *>(buffer.data()), static_cast<uint64_t>(size), none_yet);
        if (!table) {
            LogAtLevel3(">>> FATUtils::SegsToFiles: unable to create directory entry table.");
            continue;
        }
        FileList made;
        const FileList items = FATUtils::GenerateFileList(table, partition, made, folder_id);
        if (!items || items->empty()) {
            LogAtLevel2("Directory Segment @ 0x" + Hex(relative) + " is empty.\n");
            continue;
        }
        LogAtLevel2("Directory Segment @ 0x" + Hex(relative) + " contains " + std::to_string(items->size()) +
                    " items\n");
        // Runs before the splice, while the list holds only this folder's entries, so equal
        // entries in other fragments are not compared here.
        FATUtils::RemoveDuplicates(*items, FATUtils::DUPLICATES_IN_FOLDER);
        // The splice moves the nodes and leaves items empty, which is why its size is logged
        // beforehand.
        out->splice(out->end(), *items);
        RVDataBlockList none;
        out->push_back(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor(
            folder_id, parent_id, true, SEGMENT_FOLDER_PREFIX + std::to_string(folders), 0, 0, 0, 0, false,
            none, false)));
        folders++;
    }
    const std::string summary = "====== 一共有" + std::to_string(folders) + "个有效的目录碎片. ======";
    LogAtLevel2(summary);
    std::cout << summary << std::endl;

    if (read_subfolders) {
        // ReadDirectory appends to out, so the loop runs over a copy of the pointers taken
        // beforehand. Directories that it adds are not visited by this loop.
        std::vector<boost::shared_ptr<RVFileDescriptor>> now(out->begin(), out->end());
        for (const boost::shared_ptr<RVFileDescriptor> &item : now) {
            // The synthetic folders have no extents and no real cluster to read; their contents
            // are already in out. An ID of 0 names no data cluster either.
            if (!item || !item->IsDirectory || item->ID == 0 ||
                item->Name.compare(0, sizeof SEGMENT_FOLDER_PREFIX - 1, SEGMENT_FOLDER_PREFIX) == 0)
                continue;
            FATUtils::ReadDirectory(item, partition, true, false, out);
            LogAtLevel2("Reading directory: " + item->Name);
        }
    }
    // A file whose first cluster is in use again would be read from another file's data.
    // Directories stay whatever their cluster's state, so the files below them keep their parent.
    out->remove_if([&partition](const boost::shared_ptr<RVFileDescriptor> &f) {
        return f && !f->IsDirectory && !partition.IsClusterFree(FirstClusterOf(partition, *f));
    });
    return 0;
}

// Brings hits found in sector-sized chunks up to whole clusters, changing both lists in place:
// each hit that begins a cluster is grown, and the fragments it then covers are removed. Heads go
// first, so a fragment inside a head's cluster is gone before it could be grown itself. Returns -1
// only when both lists are empty.
int FATUtils::MergeDirSectors(RVFATPartition &partition, RVFoundFileList &heads, RVFoundFileList &segments)
{
    if (heads.empty() && segments.empty())
        return -1;
    const uint64_t cluster = partition.GetClusterSize();
    auto offset_of = [](const boost::shared_ptr<RVFileDescriptor> &f) -> uint64_t {
        const RVCommonDataBlock *first = f ? FirstExtent(*f) : nullptr;
        // The largest value stands for "no extent". It can never be below the end of a range, so
        // such items are never removed by the range tests.
        return first ? static_cast<uint64_t>(first->mOffset) : UINT64_MAX;
    };
    // Grows a hit to one cluster; false for one that is a cluster or longer.
    auto extend = [&partition, cluster](RVFileDescriptor &f, uint64_t start) {
        if (f.Size < 0 || static_cast<uint64_t>(f.Size) >= cluster)
            return false;
        // The added block directly follows the hit on disk. The ranges computed after this call
        // read Size again and rely on AddDataBlock having raised it.
        f.AddDataBlock(static_cast<int64_t>(start + f.Size), static_cast<int64_t>(cluster - f.Size), partition.mpDisk);
        return true;
    };
    for (const boost::shared_ptr<RVFileDescriptor> &head : heads) {
        const uint64_t start = offset_of(head);
        if (start == UINT64_MAX)
            continue;
        extend(*head, start);
        const uint64_t end = start + static_cast<uint64_t>(head->Size);
        // The range includes the head's own start, so a fragment filed for the very same chunk
        // goes too.
        segments.remove_if([&](const boost::shared_ptr<RVFileDescriptor> &s) {
            const uint64_t at = offset_of(s);
            return at >= start && at < end;
        });
    }
    if (segments.empty()) {
        LogAtLevel3(">>> FATUtils:: MergeDirSectors: no directory segments actually found.");
    } else {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        const uint64_t data = PartitionOffset(partition) + partition.dataStart;
        for (const boost::shared_ptr<RVFileDescriptor> &segment : segments) {
            const uint64_t at = offset_of(segment);
            // Only a fragment on a cluster boundary can be grown, since growing any other would
            // run into the next cluster. One that lies off the boundary keeps its size and stays,
            // unless a grown neighbour covers it.
            if (at == UINT64_MAX || at < data || partition.clusterBytes == 0 ||
                (at - data) % partition.clusterBytes != 0)
                continue;
            const uint64_t old = static_cast<uint64_t>(segment->Size);
            // The range begins behind the old end so that the fragment does not remove itself.
            // With 4096-byte clusters, a 512-byte hit at data + 8192 gives the range from data +
            // 8704 up to data + 12288, which takes out hits in the other seven sectors.
            if (extend(*segment, at))
                ranges.push_back(std::make_pair(at + old, at + static_cast<uint64_t>(segment->Size)));
        }
        if (ranges.empty()) {
            LogAtLevel3(">>> FATUtils::MergeDirSectors: no segments on current cluster offset found.");
        } else {
            std::sort(ranges.begin(), ranges.end());
            for (const std::pair<uint64_t, uint64_t> &range : ranges)
                segments.remove_if([&](const boost::shared_ptr<RVFileDescriptor> &s) {
                    const uint64_t at = offset_of(s);
                    return at >= range.first && at < range.second;
                });
        }
    }
    const std::string summary = "合并文件碎片后, 还剩下" + std::to_string(segments.size()) + " 文件碎片.";
    LogAtLevel2(summary);
    std::cout << summary << std::endl;
    std::ostringstream list;
    const uint64_t base = PartitionOffset(partition);
    for (const boost::shared_ptr<RVFileDescriptor> &head : heads)
        list << "DIRHEAD @ " << Hex(offset_of(head) - base) << "\tsize: " << head->Size << "\n";
    for (const boost::shared_ptr<RVFileDescriptor> &segment : segments)
        list << "DIRSEG @ 0x" << Hex(offset_of(segment) - base) << "\tsize: " << segment->Size << "\n";
    LogAtLevel2(list.str());
    return 0;
}

// Scans the free space for directory fragments, reads files from them and removes duplicates
// across the folders. A null out is replaced by a new list, so the caller gets a valid one even if
// nothing is found. The result is 0 on every path, also when the free space cannot be obtained, so
// success has to be judged by the list's contents.
int FATUtils::UndeleteFAT32Dirs(RVFATPartition &partition, FileList &out)
{
    if (!out)
        out.reset(new RVFoundFileList());
    boost::shared_ptr<RVFileType> fatseg(new RVFileType("fatseg"));
    fatseg->Init();
    // The list shares the type object, so the hits of the scan can be read from fatseg afterwards.
    const FileTypeList types(1, fatseg);
    RVDataBlockList space;
    if (partition.GetFreeSpace(space) < 0)
        return 0;
    LogAtLevel2(">>> SCANNING FOR DIRECTORY SEGMENTS");
    const time_t start = time(nullptr);
    task_progress.SetStageText("扫描FAT目录碎片");
    // Chunks of one cluster give hits that already have the size SegsToFiles accepts, so no merge
    // is needed here. After a stop request the hits found so far are still processed.
    FATUtils::ScanDataSegments(partition, space, static_cast<int>(partition.GetClusterSize()), types, 0);
    const long seconds = static_cast<long>(time(nullptr) - start);
    const std::string spent = "\n扫描目录碎片花费 " + std::to_string(seconds) + " 秒，大约 " +
                              std::to_string(seconds / 60) + " 分钟。\n";
    LogAtLevel2(spent);
    std::cout << spent;
    LogAtLevel2(">>> RECOVERING FILES FROM DIRECTORY SEGMENTS");
    if (fatseg->found_files_ && !fatseg->found_files_->empty()) {
        FATUtils::SegsToFiles(partition, *fatseg->found_files_, 0, out, true);
        // The second pass compares entries of different folders, which the pass within each
        // fragment could not see, and so it has to wait until all fragments are read.
        FATUtils::RemoveDuplicates(*out, FATUtils::DUPLICATES_ACROSS_FOLDERS);
    } else {
        LogAtLevel2(">>> FATUtils::UndeleteFAT32Dirs: no directory segment found.");
    }
    return 0;
}
