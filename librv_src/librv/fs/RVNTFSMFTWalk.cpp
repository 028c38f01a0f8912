// The MFT walks of an NTFS partition: records by their $MFT bitmap bit with
// the folders above the deleted ones, the records behind the end of $MFT,
// and everything below the recycle-bin folder.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <typeinfo>
#include <unordered_set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVItemBlocks.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"

namespace {

const char *const kNotMounted = "错误的调用，未挂载NTFS分区，无法读取MFT记录";
const char *const kReadFailed = "读取NTFS磁盘上MFT文件记录失败!";
// Not reported when the job's stop ended the mount.
const char *const kMountFailed = "挂载NTFS分区失败!";

// The $MFT bitmap is read this many bytes (8 records each) at a time.
const uint32_t kBitmapChunk = 8192;
// Records read from $MFT in one go by the bitmap walk (1 MiB of 1 KiB records).
const uint32_t kRecordBatch = 1024;
// Behind the end of $MFT, this many unreadable records in a row end the
// walk: a fresh MFT leaves zeroed records before the old user records.
const int64_t kBeyondMFTGap = 1024;
// The current-item text names one record in this many: the user interface
// shows it every 20 ms, and building it for every record costs the walk.
const size_t kItemTextEvery = 64;
// Folder levels below the recycle-bin folder that are walked.
const int kRecycleDepthLimit = 256;

std::string Dump(const RVNTFSMFTRecord &record)
{
    std::ostringstream out;
    out << record;
    return out.str();
}

// The walk's texts, kept out of its steps so that those stay small enough to
// be inlined into its loop.
__attribute__((noinline)) void LogUnreadRecord(const RVNTFSMFTRecord &record)
{
    LogAtLevel1("读取文件记录失败:" + Dump(record));
}

__attribute__((noinline)) void ShowFoundRecord(const RVNTFSMFTRecord &record)
{
    task_progress.SetCurrentItem("扫描到文件:" + record.name);
}

void SetDoneToTotal()
{
    uint64_t total;
    {
        boost::mutex::scoped_lock lock(task_progress.total_mutex);
        total = task_progress.total;
    }
    task_progress.SetDone(total);
}

// The job's stop request; left set for the job's later stages.
bool StopRequested()
{
    return stop_requested;
}

bool Selected(int selector, bool inUse)
{
    switch (selector) {
    case RV_MFT_ALL:
        return true;
    case RV_MFT_NOT_IN_USE:
        return !inUse;
    case RV_MFT_IN_USE:
        return inUse;
    default:
        return false;
    }
}

// Whether the walk keeps a parsed record: it has a parent, is not one of the
// file system's own files, and a file has a name or a size.
bool Kept(const RVNTFSMFTRecord &record)
{
    if (static_cast<int64_t>(record.parentInode) < 0)
        return false;
    if (!record.isDirectory && record.name.empty() && record.fileSize == 0)
        return false;
    return !record.IsMetadataFile();
}

// Where $MFT's records lie on the disk, copied from the volume before the
// walk parses anything (a record written with another cluster size sets it
// on the volume while it is decoded).
struct MFTPlace {
    RVDisk *disk;
    const runlist_element *runs; // nullptr: the library reads every record
    uint64_t partOffset;
    uint64_t partSize;
    uint64_t initializedSize;
    uint32_t recordSize;
    unsigned recordBits;
    unsigned clusterBits;
};

MFTPlace PlaceOf(const ntfs_volume *volume, RVDisk *disk, const part_record *part, bool runsMapped)
{
    const ntfs_attr *mft = volume->mft_na;
    const bool direct = runsMapped && disk != nullptr && mft->rl != nullptr &&
                        !(mft->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED));
    return MFTPlace{disk,
                    direct ? mft->rl : nullptr,
                    part->part_offset,
                    part->part_size,
                    static_cast<uint64_t>(std::max<s64>(mft->initialized_size, 0)),
                    volume->mft_record_size,
                    volume->mft_record_size_bits,
                    volume->cluster_size_bits};
}

// Reads up to count records of $MFT from record r straight from the disk,
// where they lie in one allocated run below the initialized size. The number
// read (count is cut at the end of the run), 0 where the library has to read
// them. Their update sequences are left to the caller, for the ones it parses.
uint32_t ReadRecordRun(const MFTPlace &place, uint64_t r, uint32_t count, unsigned char *out)
{
    if (place.runs == nullptr)
        return 0;
    const uint32_t size = place.recordSize;
    const unsigned bits = place.clusterBits;
    const uint64_t partSize = place.partSize;
    const uint64_t pos = r << place.recordBits;
    const uint64_t vcn = pos >> bits;
    const runlist_element *rl = place.runs;
    while (rl->length > 0 && !(static_cast<uint64_t>(rl->vcn) <= vcn &&
                               vcn - static_cast<uint64_t>(rl->vcn) < static_cast<uint64_t>(rl->length)))
        rl++;
    if (rl->length <= 0 || rl->lcn < 0 || static_cast<uint64_t>(rl->lcn) >= (partSize >> bits))
        return 0;
    const uint64_t runStart = static_cast<uint64_t>(rl->vcn) << bits;
    const uint64_t runBytes = std::min<uint64_t>(static_cast<uint64_t>(rl->length), (partSize >> bits) + 1) << bits;
    uint64_t end = std::min<uint64_t>(pos + static_cast<uint64_t>(count) * size, place.initializedSize);
    end = std::min<uint64_t>(end, runStart + runBytes);
    if (end <= pos)
        return 0;
    const uint32_t n = static_cast<uint32_t>((end - pos) / size);
    const uint64_t start = (static_cast<uint64_t>(rl->lcn) << bits) + (pos - runStart);
    const uint64_t bytes = static_cast<uint64_t>(n) * size;
    if (n == 0 || start > partSize || bytes > partSize - start ||
        place.disk->Read(out, static_cast<int64_t>(place.partOffset + start), static_cast<int>(bytes)) !=
            static_cast<int>(bytes))
        return 0;
    return n;
}

// Bytes of the volume's $Bitmap read once and served to every query that
// falls inside them: deleted files lie close together on the volume.
class BitmapWindow {
public:
    explicit BitmapWindow(ntfs_attr *bitmap) : mBitmap(bitmap), mBytes(kBitmapWindow) {}
    // The bitmap bytes from byte on (at least one), nullptr when they cannot be read.
    const unsigned char *At(uint64_t byte, uint64_t &available)
    {
        if (byte < mStart || byte >= mStart + mLength) {
            const s64 got =
                ntfs_attr_pread(mBitmap, static_cast<s64>(byte), static_cast<s64>(mBytes.size()), mBytes.data());
            if (got <= 0) {
                mLength = 0;
                return nullptr;
            }
            mStart = byte;
            mLength = static_cast<uint64_t>(got);
        }
        available = mStart + mLength - byte;
        return mBytes.data() + (byte - mStart);
    }

private:
    static const size_t kBitmapWindow = 65536;
    ntfs_attr *mBitmap;
    std::vector<unsigned char> mBytes;
    uint64_t mStart = 0;
    uint64_t mLength = 0;
};

// Whether any cluster of [first, first + count) is marked in use in the
// volume's $Bitmap; -1 when the bitmap cannot be read there.
int AnyClusterInUse(BitmapWindow &window, uint64_t first, uint64_t count)
{
    const uint64_t end = first + count;
    uint64_t byte = first / 8;
    const uint64_t lastByte = (end - 1) / 8;
    while (byte <= lastByte) {
        uint64_t available = 0;
        const unsigned char *bytes = window.At(byte, available);
        if (bytes == nullptr)
            return -1;
        const uint64_t got = std::min<uint64_t>(available, lastByte - byte + 1);
        for (uint64_t i = 0; i < got; i++) {
            const unsigned char bits = bytes[i];
            if (bits == 0)
                continue;
            for (unsigned k = 0; k < 8; k++) {
                const uint64_t cluster = (byte + i) * 8 + k;
                if (cluster >= first && cluster < end && ((bits >> k) & 1))
                    return 1;
            }
        }
        byte += got;
    }
    return 0;
}

// Deleted files whose clusters the volume's $Bitmap gives to others again,
// marked as the walk keeps them (the volume's cluster size and the
// partition's start turn their blocks into clusters).
class OverwriteCheck {
public:
    OverwriteCheck(ntfs_attr *bitmap, uint64_t clusterSize, uint64_t partStart)
        : mBitmap(bitmap), mWindow(bitmap), mClusterSize(clusterSize), mStart(partStart)
    {
    }
    // Marks the deleted file when its clusters are in use again; false when
    // the bitmap could not tell.
    bool Mark(RVNTFSMFTRecord &record)
    {
        if (!record.isDeleted || record.isDirectory)
            return true;
        bool complete = true;
        for (const auto &block : record.dataBlocks) {
            // The class is final: its type alone tells, at less cost than a cast.
            const RVFileDataBlock *raw = block.get();
            const auto *extent = raw != nullptr && typeid(*raw) == typeid(RVCommonDataBlock)
                                     ? static_cast<const RVCommonDataBlock *>(raw)
                                     : nullptr;
            if (extent == nullptr || extent->mFlagA || extent->mSize <= 0 ||
                static_cast<uint64_t>(extent->mOffset) < mStart)
                continue;
            // The direct start has no $Bitmap.
            if (mBitmap == nullptr)
                return false;
            const uint64_t first = (static_cast<uint64_t>(extent->mOffset) - mStart) / mClusterSize;
            const uint64_t last =
                (static_cast<uint64_t>(extent->mOffset) - mStart + static_cast<uint64_t>(extent->mSize) - 1) /
                mClusterSize;
            const int used = AnyClusterInUse(mWindow, first, last - first + 1);
            if (used < 0)
                complete = false;
            if (used == 1) {
                record.corrupted |= RV_NTFS_DATA_OVERWRITTEN;
                break;
            }
        }
        return complete;
    }

private:
    ntfs_attr *mBitmap;
    BitmapWindow mWindow;
    uint64_t mClusterSize;
    uint64_t mStart;
};

// The walk of the recycle-bin read: the partition, the records met and the
// depth below the recycle-bin folder.
struct RecycleWalk {
    RVNTFSPartition *partition;
    std::set<int64_t> visited;
    int depth;
};

int WalkFolder(ntfs_inode *folder, void *walk, NTFSFillDir fill)
{
    s64 position = 0;
    return NTFSReadDir(folder, &position, walk, fill);
}

} // namespace

int RVNTFSPartition::ParseRecordBytes(RVNTFSMFTRecord &record, const unsigned char *buffer)
{
    return record.Parse(buffer, mpVolume->mft_record_size, mpPart->part_offset, mpDisk, mpVolume);
}

int RVNTFSPartition::ReadMFTRecord(RVNTFSMFTRecord &record, int64_t n)
{
    if (mpVolume == nullptr) {
        RVError::Error(kNotMounted, true, true, RV_REPORT_ERROR);
        return -1;
    }
    ntfs_attr *mft = mpVolume->mft_na;
    if (mft == nullptr) {
        RVError::Error("无法读取$MFT文件记录的80H $DATA属性！", true, true, RV_REPORT_ERROR);
        return -1;
    }
    const uint32_t size = mpVolume->mft_record_size;
    if (n < 0 || n > (INT64_MAX >> mpVolume->mft_record_size_bits)) {
        RVError::Error(kReadFailed, true, true, RV_REPORT_ERROR);
        return -1;
    }
    unsigned char *buffer = static_cast<unsigned char *>(alloc_zeroed_or_exit(size));
    const s64 got = ntfs_attr_mst_pread(mft, n << mpVolume->mft_record_size_bits, 1, size, buffer);
    if (got <= 0) {
        RVError::Error(kReadFailed, true, true, RV_REPORT_ERROR);
        free(buffer);
        return -1;
    }
    const int result = ParseRecordBytes(record, buffer);
    free(buffer);
    return result;
}

int RVNTFSPartition::ReadMFTRecordDirect(RVNTFSMFTRecord &record, int64_t n)
{
    if (mpVolume == nullptr) {
        RVError::Error(kNotMounted, true, true, RV_REPORT_ERROR);
        return -1;
    }
    const uint32_t size = mpVolume->mft_record_size;
    const uint64_t mftStart = static_cast<uint64_t>(mpVolume->mft_lcn) * mpVolume->cluster_size;
    if (n < 0 || mpVolume->mft_lcn < 0 || n > (INT64_MAX >> mpVolume->mft_record_size_bits) ||
        mftStart > static_cast<uint64_t>(INT64_MAX) - (static_cast<uint64_t>(n) << mpVolume->mft_record_size_bits)) {
        RVError::Error(kReadFailed + std::string("文件记录号：") + std::to_string(n), true, true, RV_REPORT_ERROR);
        return -1;
    }
    const uint64_t position = mftStart + (static_cast<uint64_t>(n) << mpVolume->mft_record_size_bits);
    std::vector<unsigned char> buffer(size);
    // Through the device, so that the update sequence is applied as well.
    if (position + size > mpPart->part_size ||
        ntfs_mst_pread(mpDevice, static_cast<s64>(position), 1, size, buffer.data()) != 1) {
        RVError::Error(kReadFailed + std::string("文件记录号：") + std::to_string(n), true, true, RV_REPORT_ERROR);
        return -1;
    }
    const std::string which = "一个MFT文件记录未通过检查!文件记录号：" + std::to_string(n);
    if (!ntfs_mft_is_file_record(buffer.data())) {
        RVError::Warning(which + "报错信息：Not a magic_File如果正在进行格式化恢复，请忽略此条信息！", true, true,
                         RV_REPORT_WARNING);
        return -1;
    }
    const uint32_t inUse = ntfs_mft_bytes_in_use(buffer.data());
    static const unsigned char kEndMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (inUse < 8 || inUse > size || std::memcmp(buffer.data() + inUse - 8, kEndMarker, 4) != 0) {
        RVError::Warning(which + "报错信息：未读取到结束标志如果正在进行格式化恢复，可以忽略词条信息!", true, true,
                         RV_REPORT_WARNING);
        return -1;
    }
    return ParseRecordBytes(record, buffer.data());
}

void RVNTFSPartition::CompleteFolderPaths(RVNTFSMFTRecordList &list, const std::vector<WalkedRecord> &walked)
{
    // The records the walk kept (in rising order but for a damaged record's
    // number), and the folders read here.
    std::vector<int64_t> kept;
    kept.reserve(walked.size());
    for (const WalkedRecord &w : walked)
        kept.push_back(w.inode);
    if (!std::is_sorted(kept.begin(), kept.end()))
        std::sort(kept.begin(), kept.end());
    std::unordered_set<int64_t> read;
    auto unknown = [&](int64_t n) {
        return !std::binary_search(kept.begin(), kept.end(), n) && read.insert(n).second;
    };
    task_progress.SetStageText("正在仔细整理搜索到的文件!");
    task_progress.SetTotal(list.size());
    task_progress.SetDone(0);
    RVNTFSMFTRecordList folders;
    // A parent met before is known since then: many files share a few
    // folders, and this small set answers for them.
    std::unordered_set<int64_t> parentsMet;
    uint64_t done = 0;
    auto complete = [&](const RVNTFSMFTRecord *below, int64_t parent) {
        // Progress is counted, and an item named, once in kItemTextEvery.
        if (done++ % kItemTextEvery == 0) {
            task_progress.AddDone(done == 1 ? 1 : kItemTextEvery);
            task_progress.SetCurrentItem("正在处理:" + below->name);
        }
        if (!parentsMet.insert(parent).second)
            return;
        // A stopped job reads no more folders: the files keep the paths known.
        while (parent != FILE_root && parent > 0 && !StopRequested() && unknown(parent)) {
            boost::shared_ptr<RVNTFSMFTRecord> folder(new RVNTFSMFTRecord());
            if (ReadMFTRecord(*folder, parent) < 0) {
                RVError::Warning("读取文件记录失败" + Dump(*folder), true, true, RV_REPORT_WARNING);
                break;
            }
            if (!folder->isDirectory) {
                LogAtLevel1("在读取MFTRecord时记录到一个错误，父目录不是目录项, 说明存在已经丢失的目录项。 实际读取的父文件" +
                            Dump(*folder) + " 子文件为" + Dump(*below) + " 读取时传入的parentID为" +
                            std::to_string(parent));
                break;
            }
            folders.push_back(folder);
            below = folder.get();
            parent = static_cast<int64_t>(folder->parentInode);
        }
    };
    // The records the list held before the walk, then the walk's own.
    const size_t before = list.size() - walked.size();
    auto found = list.begin();
    for (size_t i = 0; i < before; i++, ++found)
        complete(found->get(), static_cast<int64_t>((*found)->parentInode));
    for (const WalkedRecord &w : walked)
        complete(w.record, w.parent);
    // The count of the items since the last one named.
    if (done > 0)
        task_progress.AddDone((done - 1) % kItemTextEvery);
    list.splice(list.end(), folders);
}

// The state of ScanFileRecords: the $MFT bitmap read a chunk at a time, and
// the records it selects read in batches and parsed into the list. The steps
// are defined inline: they run per batch and per record in the walk's loop.
struct RVNTFSPartition::MFTWalk {
    // The records of one read: count from first, the first delivered of them
    // read by the batch read (direct: straight from the disk), the rest one
    // by one.
    struct Batch {
        uint64_t first;
        uint32_t count;
        uint32_t direct;
        uint32_t delivered;
    };

    MFTWalk(RVNTFSPartition &owner, RVNTFSMFTRecordList &out, int which, ntfs_attr *mftBitmap);

    // The $MFT bitmap bit of record r, which lies in the chunk.
    bool InUse(uint64_t r) const { return (chunk[r / 8 - chunkStart] >> (r % 8)) & 1; }
    bool Selects(uint64_t r) const { return Selected(selector, InUse(r)); }
    // Reads the bitmap bytes from p on; false when they cannot be read.
    bool ReadChunk(uint64_t p);
    // Reads and parses every selected record of the chunk.
    void WalkChunk();
    Batch ReadBatch(uint64_t r);
    void ParseBatch(const Batch &batch);
    // Parses the record in slot i of the batch and keeps it when the walk wants it.
    void ParseRecord(const Batch &batch, uint32_t i);
    // Marks the parsed record, number r, and moves it into the list.
    void Keep(uint64_t r);

    RVNTFSPartition &partition;
    ntfs_volume *const volume;
    RVNTFSMFTRecordList &list;
    const int selector;
    ntfs_attr *const bitmap;
    // Records in $MFT's initialized data, and the bitmap bytes for them:
    // bitmap bytes past the records hold nothing to walk, and a damaged size
    // must not make the walk step through them.
    const uint64_t recordCount;
    const uint64_t bitmapBytes;
    const uint32_t recordSize;
    MFTPlace place;
    // With its runs known, $MFT is read straight from the disk.
    const bool readDirect;
    // The records kept, for the folders above the deleted files.
    std::vector<WalkedRecord> walked;
    std::vector<unsigned char> chunk;
    uint64_t chunkStart = 0; // bitmap byte of chunk[0]
    uint64_t chunkEnd = 0;   // the record after the chunk's last
    // Every slot is written by a read before it is parsed.
    std::unique_ptr<unsigned char[]> records;
    std::vector<bool> readable;
    OverwriteCheck overwrites;
    bool bitmapComplete = true;
    bool stopped = false;
    // A dropped record's object serves the next one. Records are mostly
    // dropped once turned into found files.
    boost::shared_ptr<RVNTFSMFTRecord> record;
};

inline RVNTFSPartition::MFTWalk::MFTWalk(RVNTFSPartition &owner, RVNTFSMFTRecordList &out, int which,
                                         ntfs_attr *mftBitmap)
    : partition(owner), volume(owner.mpVolume), list(out), selector(which), bitmap(mftBitmap),
      recordCount(static_cast<uint64_t>(std::max<s64>(volume->mft_na->initialized_size, 0)) >>
                  volume->mft_record_size_bits),
      bitmapBytes(std::min<uint64_t>(static_cast<uint64_t>(std::max<s64>(bitmap->initialized_size, 0)),
                                     (recordCount + 7) / 8)),
      recordSize(volume->mft_record_size),
      place(PlaceOf(volume, owner.mpDisk, owner.mpPart, ntfs_attr_map_whole_runlist(volume->mft_na) == 0)),
      readDirect(place.runs != nullptr), chunk(kBitmapChunk),
      records(new unsigned char[static_cast<size_t>(kRecordBatch) * recordSize]), readable(kRecordBatch),
      overwrites(volume->lcnbmp_na, volume->cluster_size, owner.mpPart->part_offset)
{
}

inline bool RVNTFSPartition::MFTWalk::ReadChunk(uint64_t p)
{
    const s64 got = ntfs_attr_pread(bitmap, static_cast<s64>(p),
                                    static_cast<s64>(std::min<uint64_t>(kBitmapChunk, bitmapBytes - p)), chunk.data());
    if (got < 0)
        return false;
    chunkStart = p;
    chunkEnd = std::min<uint64_t>((p + static_cast<uint64_t>(got)) * 8, recordCount);
    return true;
}

inline void RVNTFSPartition::MFTWalk::WalkChunk()
{
    uint64_t r = chunkStart * 8;
    while (r < chunkEnd && !stopped) {
        if (StopRequested()) {
            stopped = true;
            break;
        }
        if (!Selects(r)) {
            r++;
            continue;
        }
        const Batch batch = ReadBatch(r);
        ParseBatch(batch);
        r += batch.count;
    }
}

// The records from r on are read in one go, the ones not selected with them
// (a sequential read costs less than many small ones); those the read did
// not deliver are read one by one before any is parsed.
inline RVNTFSPartition::MFTWalk::Batch RVNTFSPartition::MFTWalk::ReadBatch(uint64_t r)
{
    Batch batch = {r, static_cast<uint32_t>(std::min<uint64_t>(kRecordBatch, chunkEnd - r)), 0, 0};
    if (readDirect) {
        // The library's reads may have moved the run list.
        place.runs = volume->mft_na->rl;
        batch.direct = ReadRecordRun(place, r, batch.count, records.get());
    }
    if (batch.direct > 0)
        batch.count = batch.direct;
    const s64 got = batch.direct > 0 ? batch.direct
                                     : ntfs_attr_mst_pread(volume->mft_na,
                                                           static_cast<s64>(r << volume->mft_record_size_bits),
                                                           batch.count, recordSize, records.get());
    batch.delivered = got > 0 ? static_cast<uint32_t>(std::min<s64>(got, batch.count)) : 0;
    for (uint32_t i = batch.delivered; i < batch.count; i++) {
        unsigned char *slot = records.get() + static_cast<size_t>(i) * recordSize;
        readable[i] = Selects(r + i) &&
                      ntfs_attr_mst_pread(volume->mft_na, static_cast<s64>((r + i) << volume->mft_record_size_bits),
                                          1, recordSize, slot) == 1;
    }
    return batch;
}

inline void RVNTFSPartition::MFTWalk::ParseBatch(const Batch &batch)
{
    for (uint32_t i = 0; i < batch.count; i++) {
        if (!Selects(batch.first + i))
            continue;
        if (i > 0 && StopRequested()) {
            stopped = true;
            break;
        }
        ParseRecord(batch, i);
    }
}

inline void RVNTFSPartition::MFTWalk::ParseRecord(const Batch &batch, uint32_t i)
{
    if (!record)
        record = RVItems::make_item<RVNTFSMFTRecord, RVItems::kPassing>();
    unsigned char *slot = records.get() + static_cast<size_t>(i) * recordSize;
    // As the library's read does, a record whose sectors do not match its
    // update sequence is marked bad.
    if (batch.direct > 0)
        ntfs_mst_post_read_fixup_warn(reinterpret_cast<NTFS_RECORD *>(slot), recordSize, FALSE);
    const int result = i < batch.delivered || readable[i] ? partition.ParseRecordBytes(*record, slot) : -1;
    if (result == -1)
        LogUnreadRecord(*record);
    if (result < 0 || !Kept(*record))
        return;
    Keep(batch.first + i);
}

inline void RVNTFSPartition::MFTWalk::Keep(uint64_t r)
{
    record->isDeleted = !InUse(r);
    bitmapComplete = overwrites.Mark(*record) && bitmapComplete;
    if (selector == RV_MFT_NOT_IN_USE)
        walked.push_back(
            WalkedRecord{static_cast<int64_t>(record->inode), static_cast<int64_t>(record->parentInode), record.get()});
    if (list.size() % kItemTextEvery == 0)
        ShowFoundRecord(*record);
    // Moved in: no count to change, and the next record is new.
    list.push_back(std::move(record));
    record.reset();
}

int RVNTFSPartition::ScanFileRecords(RVNTFSMFTRecordList &list, int selector)
{
    if (Init() == -1) {
        if (!stop_requested)
            RVError::Warning(kMountFailed, true, true, RV_REPORT_WARNING);
        return -1;
    }
    ntfs_attr *bitmap = ntfs_attr_open(mpVolume->mft_ni, AT_BITMAP, AT_UNNAMED, 0);
    if (bitmap == nullptr || mpVolume->mft_na == nullptr) {
        if (bitmap != nullptr)
            ntfs_attr_close(bitmap);
        RVError::Error("无法定位$MFT/$BITMAP", true, true, RV_REPORT_ERROR);
        return -1;
    }
    MFTWalk walk(*this, list, selector, bitmap);
    task_progress.SetStageText("正在努力搜索文件！");
    task_progress.SetTotal(walk.bitmapBytes);
    for (uint64_t p = 0; p < walk.bitmapBytes && !walk.stopped; p += kBitmapChunk) {
        task_progress.SetDone(p);
        if (!walk.ReadChunk(p))
            break;
        walk.WalkChunk();
    }
    task_progress.SetTotal(walk.bitmapBytes);
    ntfs_attr_close(bitmap);

    if (!walk.bitmapComplete)
        LogAtLevel1("无法读取$Bitmap, 无法判断已删除文件的数据是否已被覆盖");
    if (selector == RV_MFT_NOT_IN_USE)
        CompleteFolderPaths(list, walk.walked);
    SetDoneToTotal();
    return static_cast<int>(list.size());
}

int RVNTFSPartition::ScanRecordsBeyondMFT(RVNTFSMFTRecordList &list)
{
    if (Init() == -1) {
        if (!stop_requested)
            RVError::Error(kMountFailed, true, true, RV_REPORT_ERROR);
        return -1;
    }
    ntfs_attr *bitmap = ntfs_attr_open(mpVolume->mft_ni, AT_BITMAP, AT_UNNAMED, 0);
    if (bitmap == nullptr)
        RVError::Error("无法定位$MFT/$BITMAP", true, true, RV_REPORT_ERROR);
    else
        ntfs_attr_close(bitmap);

    const int64_t first = mpVolume->mft_na != nullptr
                              ? std::max<s64>(mpVolume->mft_na->initialized_size, 0) >> mpVolume->mft_record_size_bits
                              : 0;
    int64_t misses = 0;
    for (int64_t n = first; misses < kBeyondMFTGap; n++) {
        if (StopRequested())
            break;
        boost::shared_ptr<RVNTFSMFTRecord> record(new RVNTFSMFTRecord());
        // Past the partition there is nothing left to read.
        const uint64_t position = static_cast<uint64_t>(std::max<s64>(mpVolume->mft_lcn, 0)) *
                                      mpVolume->cluster_size +
                                  (static_cast<uint64_t>(n) << mpVolume->mft_record_size_bits);
        if (position + mpVolume->mft_record_size > mpPart->part_size)
            break;
        if (ReadMFTRecordDirect(*record, n) < 0) {
            misses++;
            continue;
        }
        misses = 0;
        if (!record->IsMetadataFile())
            list.push_back(record);
    }
    return static_cast<int>(list.size());
}

int RVNTFSPartition::FindRecycleFolderCallback(void *dirent, const ntfschar *, int, int, s64, MFT_REF mref, unsigned)
{
    RecycleWalk *walk = static_cast<RecycleWalk *>(dirent);
    RVNTFSPartition *partition = walk->partition;
    boost::shared_ptr<RVNTFSMFTRecord> record(new RVNTFSMFTRecord());
    partition->ReadMFTRecord(*record, static_cast<int64_t>(MREF(mref)));
    if (record->name == "$RECYCLE.BIN" || record->name == "RECYCLER") {
        partition->mRecycleRecordNo = static_cast<int64_t>(record->inode);
        partition->mRecordList.push_back(record);
    }
    // A damaged entry does not end the search.
    return 0;
}

int RVNTFSPartition::CollectDirEntryCallback(void *dirent, const ntfschar *, int, int, s64, MFT_REF mref, unsigned)
{
    RecycleWalk *walk = static_cast<RecycleWalk *>(dirent);
    RVNTFSPartition *partition = walk->partition;
    const int64_t n = static_cast<int64_t>(MREF(mref));
    // Stale index blocks may point back up the tree: each record once.
    if (!walk->visited.insert(n).second)
        return 0;
    boost::shared_ptr<RVNTFSMFTRecord> record(new RVNTFSMFTRecord());
    partition->ReadMFTRecord(*record, n);
    if (record->IsMetadataFile())
        return 0;
    partition->mRecordList.push_back(record);
    if (!record->isDirectory || walk->depth >= kRecycleDepthLimit)
        return 0;
    ntfs_inode *folder = ntfs_inode_open(partition->mpVolume, static_cast<MFT_REF>(n));
    if (folder == nullptr)
        return 0;
    walk->depth++;
    WalkFolder(folder, walk, CollectDirEntryCallback);
    walk->depth--;
    ntfs_inode_close(folder);
    return 0;
}

int RVNTFSPartition::ReadRecycleBin(RVNTFSMFTRecordList &list)
{
    if (Init() == -1) {
        if (!stop_requested)
            RVError::Warning(kMountFailed, true, true, RV_REPORT_WARNING);
        return -1;
    }
    RecycleWalk walk{this, {}, 0};
    ntfs_inode *root = ntfs_inode_open(mpVolume, FILE_root);
    if (root != nullptr) {
        WalkFolder(root, &walk, FindRecycleFolderCallback);
        ntfs_inode_close(root);
    }
    if (mRecycleRecordNo == 0)
        return 0;

    walk.visited.insert(FILE_root);
    walk.visited.insert(mRecycleRecordNo);
    ntfs_inode *bin = ntfs_inode_open(mpVolume, static_cast<MFT_REF>(mRecycleRecordNo));
    if (bin != nullptr) {
        WalkFolder(bin, &walk, CollectDirEntryCallback);
        ntfs_inode_close(bin);
    }

    std::set<uint64_t> copied;
    for (const auto &record : mRecordList)
        if (copied.insert(record->inode).second)
            list.push_back(record);
    mRecordList.clear();
    return static_cast<int>(list.size());
}
