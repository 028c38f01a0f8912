// The search of a partition's free space for traces of an old file system:
// FAT directory heads and fragments, NTFS file records.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "librv_src/librv/fs/RVDirEntry.h"

namespace {

std::string Hex(uint64_t value)
{
    // A 64-bit value has at most 16 hex digits, so 24 characters hold it with its terminator.
    char text[24];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

const char *ExtensionOf(const RVFileType &type)
{
    // A missing type record or extension gives "" and not null, so callers can build a std::string
    // from the result and compare it directly.
    return type.file_type_ != nullptr && type.file_type_->extension != nullptr ? type.file_type_->extension : "";
}

// First cluster of a live 32-byte entry, 0 when it parses to none.
int64_t EntryCluster(const unsigned char *raw)
{
    const RVDirEntryPtr entry = RVDirEntry::Create(raw);
    // A deleted entry counts as none, so a directory head whose first entry is deleted gets ID 0
    // in RecordTrace.
    if (!entry || entry->IsDeleted())
        return 0;
    return entry->GetFirstCluster();
}

// The free-space extents read in order as one stream. Reads and offset
// look-ups move through the extents from where the last one stood.
class FreeSpaceStream {
public:
    explicit FreeSpaceStream(const std::list<boost::shared_ptr<RVFileDataBlock>> &blocks)
    {
        for (const boost::shared_ptr<RVFileDataBlock> &block : blocks) {
            const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
            // Blocks of another kind and empty extents add nothing to the stream. Negative values
            // must not get through, as the casts below would turn them into huge unsigned ones.
            if (extent == nullptr || extent->mSize <= 0 || extent->mOffset < 0)
                continue;
            // The stream start is the total size of the extents taken before, which leaves no
            // gaps: extents of 4096 and 1024 bytes start at 0 and 4096, and mSize ends at 5120.
            mExtents.push_back(Extent{static_cast<uint64_t>(extent->mOffset), static_cast<uint64_t>(extent->mSize),
                                      mSize, extent->mpDisk});
            mSize += static_cast<uint64_t>(extent->mSize);
        }
    }

    uint64_t Size() const { return mSize; }

    // Bytes read at stream position at. Where a read falls short, the rest
    // of it is read sector by sector: an unreadable sector reads as zeros
    // (which no check takes) and is counted, the search goes on behind it.
    int64_t Read(unsigned char *buffer, uint64_t at, uint64_t count)
    {
        // The result counts the bytes covered, zero-filled ones included. It is less than count
        // only where the stream ends or an extent has no disk.
        uint64_t done = 0;
        while (done < count) {
            const Extent *extent = Seek(at + done);
            if (extent == nullptr || extent->disk == nullptr)
                break;
            const uint64_t inside = at + done - extent->streamStart;
            // One disk read never crosses the end of an extent, since the next extent may lie
            // anywhere on the disk.
            const uint64_t want = std::min(count - done, extent->size - inside);
            const uint64_t diskAt = extent->diskOffset + inside;
            const int got = extent->disk->Read(buffer + done, static_cast<int64_t>(diskAt), static_cast<int>(want));
            if (got < 0 || static_cast<uint64_t>(got) != want) {
                RVError::Error("读取空闲空间出错: 0x" + Hex(diskAt), true, true, RV_REPORT_ERROR);
                const uint64_t good = got > 0 ? static_cast<uint64_t>(got) : 0;
                ReadSectorBySector(*extent, buffer + done + good, diskAt + good, want - good);
            }
            // Advances by the whole of want even after a failed read, because ReadSectorBySector
            // has by then filled or zeroed the rest.
            done += want;
        }
        return static_cast<int64_t>(done);
    }

    // The unreadable sectors met, as "扇区a-b" ranges (the first few).
    uint64_t BadSectors() const { return mBadSectors; }
    std::string BadSectorText() const
    {
        const size_t kShown = 8;
        std::string text;
        for (size_t i = 0; i < mBad.size() && i < kShown; i++) {
            text += (i == 0 ? "扇区" : ", ") + std::to_string(mBad[i].first);
            if (mBad[i].second != mBad[i].first)
                text += "-" + std::to_string(mBad[i].second);
        }
        if (mBad.size() > kShown)
            text += " 等";
        return text;
    }

    // Disk offset of stream position at, or -1 past the end.
    int64_t DiskOffset(uint64_t at)
    {
        const Extent *extent = Seek(at);
        // With an extent that starts at stream position 4096 and disk offset 100000, position 5000
        // gives 100000 + 904 = 100904.
        return extent == nullptr ? -1 : static_cast<int64_t>(extent->diskOffset + (at - extent->streamStart));
    }

private:
    struct Extent {
        uint64_t diskOffset;
        uint64_t size;
        uint64_t streamStart;
        RVDisk *disk;
    };

    void ReadSectorBySector(const Extent &extent, unsigned char *buffer, uint64_t diskAt, uint64_t count)
    {
        const uint64_t sectorSize = disk_sector_size(extent.disk->mpDiskRecord);
        for (uint64_t done = 0; done < count;) {
            const uint64_t at = diskAt + done;
            // The first piece runs only up to the next sector boundary, so that later reads are
            // aligned and a failure costs one sector. With 512-byte sectors and at = 1000, it is
            // 512 - 488 = 24 bytes.
            const uint64_t piece = std::min(count - done, sectorSize - at % sectorSize);
            const int got = extent.disk->Read(buffer + done, static_cast<int64_t>(at), static_cast<int>(piece));
            if (got < 0 || static_cast<uint64_t>(got) != piece) {
                std::memset(buffer + done, 0, static_cast<size_t>(piece));
                const uint64_t sector = at / sectorSize;
                // A sector right behind the last range extends it: after 10 to 12, sector 13 makes
                // it 10 to 13, while sector 15 opens a new range.
                if (!mBad.empty() && mBad.back().second + 1 >= sector)
                    mBad.back().second = std::max(mBad.back().second, sector);
                else
                    mBad.push_back(std::make_pair(sector, sector));
                mBadSectors++;
            }
            done += piece;
        }
    }

    // Steps mCurrent back while the position lies before its extent, then forward while it lies at
    // or behind the extent's end, so neighbouring look-ups cost little. Positions should stay
    // below Size(), as those of SearchFileTraces do: once mCurrent has reached the end, the
    // backward loop no longer runs.
    const Extent *Seek(uint64_t at)
    {
        while (mCurrent > 0 && mCurrent < mExtents.size() && at < mExtents[mCurrent].streamStart)
            mCurrent--;
        while (mCurrent < mExtents.size() && at >= mExtents[mCurrent].streamStart + mExtents[mCurrent].size)
            mCurrent++;
        if (mCurrent >= mExtents.size() || at < mExtents[mCurrent].streamStart)
            return nullptr;
        return &mExtents[mCurrent];
    }

    std::vector<Extent> mExtents;
    uint64_t mSize = 0;
    // Index of the extent the last look-up ended on. Read and DiskOffset both move it, so one
    // stream must not be used from two threads at once.
    size_t mCurrent = 0;
    std::vector<std::pair<uint64_t, uint64_t>> mBad; // first, last sector
    uint64_t mBadSectors = 0;
};

// What the search skipped, told once at its end.
void ReportSkippedSectors(const FreeSpaceStream &stream)
{
    if (stream.BadSectors() != 0)
        RVError::Warning("空闲空间中有" + std::to_string(stream.BadSectors()) + "个扇区无法读取(" +
                             stream.BadSectorText() + ")，已跳过这些扇区，继续搜索其余空间\n",
                         true, true, RV_REPORT_WARNING);
}

// "已扫描到: " and per type its count, "个", its label and a blank;
// fragments are left out.
std::string FoundText(const RVFileTypeList &types)
{
    std::string text = "已扫描到: ";
    for (const boost::shared_ptr<RVFileType> &type : types) {
        const std::string extension = type ? ExtensionOf(*type) : "";
        if (extension == "fatseg")
            continue;
        // A null type or one without a result list counts as 0. Three directory heads and one file
        // record, in that order, read "已扫描到: 3个FAT目录记录 1个NTFS文件记录 ".
        const size_t count = type && type->found_files_ ? type->found_files_->size() : 0;
        const char *label = extension == "fatdir" ? "FAT目录记录" : extension == "mft" ? "NTFS文件记录" : "";
        text += std::to_string(count) + "个" + label + " ";
    }
    return text;
}

// Files the trace of a block that passed the type's check. A piece whose
// second half lies elsewhere on the disk (it straddles two free extents)
// gets one extent per half, so that its bytes read back as they were checked.
void RecordTrace(RVDisk *disk, int size, const unsigned char *block, int64_t partitionOffset, int64_t diskOffset,
                 RVFileType &type, int64_t secondHalfOffset = -1)
{
    const std::string extension = ExtensionOf(type);
    // The offset makes the name distinct within a type: a head at partition offset 0x4000 becomes
    // "fatdir4000".
    const std::string name = extension + Hex(static_cast<uint64_t>(partitionOffset));
    LogAtLevel2(extension + " found at 0x" + Hex(static_cast<uint64_t>(partitionOffset)) + " on partition.");
    const bool head = extension == "fatdir";
    int64_t id = 0;
    int64_t parent = 0;
    // The first two 32-byte entries of a head name the folder itself and its parent. Their
    // clusters become ID and ParentID, which UnformatFAT32 later compares with the directory
    // entries it has read. Other traces keep 0 for both.
    if (head && size >= 64) {
        id = EntryCluster(block);
        parent = EntryCluster(block + 32);
    }
    RVDataBlockList blocks;
    const int half = size / 2;
    // For a 1024-byte piece at disk offset 10000, a second half at 10512 is contiguous and gives
    // one extent, while one at 50000 gives two of 512 bytes. The default of -1 means the block is
    // known to be in one place.
    if (secondHalfOffset >= 0 && secondHalfOffset != diskOffset + half) {
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(diskOffset, half, disk)));
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(secondHalfOffset, size - half, disk)));
    } else {
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(diskOffset, size, disk)));
    }
    // The list must exist here: CheckFileTrace tests it first, and SearchFileTraces turns a type
    // without one into KIND_OTHER, which is not checked at all.
    type.found_files_->push_back(boost::shared_ptr<RVFileDescriptor>(
        new RVFileDescriptor(id, parent, head, name, size, 0, 0, 0, false, blocks, false)));
}

// The checks' carving records, reset once for the whole search: a header
// check only reads the current record and resets the candidate before
// filling it.
struct CheckRecords {
    CheckRecords()
    {
        for (carve_record_t *record : {&current, &candidate}) {
            reset_carve_record(record);
            record->start_space_extent = nullptr;
            record->block_size = 0;
        }
    }
    carve_record_t current;
    carve_record_t candidate;
};

// Decides which part of a piece a type is tried on: KIND_MFT takes the whole piece, KIND_FAT takes
// each half by itself, and KIND_OTHER takes nothing.
enum TraceKind { KIND_OTHER, KIND_MFT, KIND_FAT };

void TestBlock(RVDisk *disk, int size, const unsigned char *block, int64_t partitionOffset, int64_t diskOffset,
               RVFileType &type, CheckRecords &records, int64_t secondHalfOffset = -1)
{
    if (type.CheckType(block, size, &records.current, &records.candidate, 0, 1))
        RecordTrace(disk, size, block, partitionOffset, diskOffset, type, secondHalfOffset);
}

} // namespace

// Tests one block that the caller has already read, without carving records. The block is recorded
// as a single extent, so it must be contiguous on the disk. The result is 0 with or without a hit;
// a hit shows only in the type's found_files_.
int CheckFileTrace(RVDisk *disk, int size, const unsigned char *block, int64_t partitionOffset, int64_t diskOffset,
                   const boost::shared_ptr<RVFileType> &type)
{
    if (!type || block == nullptr || size <= 0 || !type->found_files_)
        return 0;
    if (type->CheckType(block, size, nullptr, nullptr, 0, 1))
        RecordTrace(disk, size, block, partitionOffset, diskOffset, *type);
    return 0;
}

int SearchFileTraces(RVPartition *partition, RVDisk *disk, std::list<boost::shared_ptr<RVFileDataBlock>> &freeSpace,
                     RVFileTypeList &types)
{
    task_progress.SetStageText("正在搜索文件痕迹!");
    std::vector<unsigned char> buffer(TRACE_READ_BYTES);
    FreeSpaceStream stream(freeSpace);
    const uint64_t size = stream.Size();
    task_progress.SetTotal(size);
    // Without a partition record the base is 0, and the partition offsets in names and log lines
    // equal the disk offsets.
    const int64_t base = partition != nullptr && partition->mpPart != nullptr
                             ? static_cast<int64_t>(partition->mpPart->part_offset)
                             : 0;

    // Extensions looked up once, not per piece.
    std::vector<std::pair<RVFileType *, TraceKind>> checks;
    for (const boost::shared_ptr<RVFileType> &type : types) {
        const std::string extension = type ? ExtensionOf(*type) : "";
        TraceKind kind = extension == "mft" ? KIND_MFT
                         : extension == "fatdir" || extension == "fatseg" ? KIND_FAT
                                                                          : KIND_OTHER;
        // Keeps null types and types without a result list away from the checks below, which
        // dereference both.
        if (!type || !type->found_files_)
            kind = KIND_OTHER;
        checks.push_back(std::make_pair(type.get(), kind));
    }

    CheckRecords records;
    uint64_t p = 0;
    while (p < size) {
        const uint64_t want = std::min<uint64_t>(TRACE_READ_BYTES, size - p);
        const int64_t got = stream.Read(buffer.data(), p, want);
        if (got <= 0)
            break;
        const uint64_t count = static_cast<uint64_t>(got);
        // The loop asks only for half a piece, so a tail too short for a whole one is still tried
        // as a FAT block.
        for (uint64_t k = 0; k + TRACE_HALF_BYTES <= count; k += TRACE_PIECE_BYTES) {
            const bool whole = k + TRACE_PIECE_BYTES <= count;
            const int64_t disk1 = stream.DiskOffset(p + k);
            // The second half is looked up separately because an extent may end between the
            // halves, and adding to disk1 would then give the wrong place.
            const int64_t disk2 = whole ? stream.DiskOffset(p + k + TRACE_HALF_BYTES) : -1;
            const unsigned char *piece = buffer.data() + k;
            for (const auto &check : checks) {
                if (stop_requested) {
                    // A stopped search still tells which sectors it skipped; the traces found so
                    // far stay in the types' lists.
                    ReportSkippedSectors(stream);
                    return 0;
                }
                if (check.second == KIND_MFT && whole) {
                    // The piece is checked as one block in the buffer, and disk2 lets RecordTrace
                    // file its halves separately where they lie apart.
                    TestBlock(disk, TRACE_PIECE_BYTES, piece, disk1 - base, disk1, *check.first, records, disk2);
                } else if (check.second == KIND_FAT) {
                    TestBlock(disk, TRACE_HALF_BYTES, piece, disk1 - base, disk1, *check.first, records);
                    if (whole)
                        TestBlock(disk, TRACE_HALF_BYTES, piece + TRACE_HALF_BYTES, disk2 - base, disk2,
                                  *check.first, records);
                }
            }
        }
        p += count;
        task_progress.SetDone(p);
        task_progress.SetCurrentItem(FoundText(types));
        // Unreadable sectors are zero-filled and counted as read, so a short count here means the
        // stream met an extent without a disk.
        if (count < want)
            break;
    }
    ReportSkippedSectors(stream);
    return 0;
}
