/*
 * Gives the scan modes their shared steps: naming result trees, wording and reporting failures,
 * viewing a partition as its file system's class and moving MFT records into a tree. The
 * read-failure watch runs around a scan: Watch notes a disk's unreadable count and opens a cache
 * job, the scan reads, and Report compares the count with the noted one and closes the job. Watch
 * therefore has to come before the reads it accounts for. Failures go out through RVError and come
 * back as a negative result.
 */
#include "librv_src/librv/fs/ScanDriver.h"

#include <algorithm>
#include <cstdio>

#include <boost/make_shared.hpp>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/image/disk_cache.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"

boost::shared_ptr<RVDirTree> NewResultTree(const std::string &name)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = name;
    tree->mRoot->Name = name;
    return tree;
}

std::string SizeInGiBText(uint64_t bytes)
{
    char text[32];
    // The division is done in double, so a part of a GiB is kept: 1610612736 bytes give "1.5".
    snprintf(text, sizeof text, "%g", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

std::string ScanFailureText(const std::string &driver, const RVDisk *disk)
{
    const std::string unreadable = disk != nullptr ? disk->UnreadableSectorsText() : std::string();
    if (!unreadable.empty())
        return driver + " Failed!无法读取扇区(" + unreadable + ")，已跳过这些扇区中的文件系统信息";
    return driver + " Failed!请联系软件开发者";
}

int ReportScanFailure(const std::string &driver, const RVDisk *disk)
{
    if (stop_requested)
        return SCAN_DONE;
    RVError::Error(ScanFailureText(driver, disk), true, true, RV_REPORT_ERROR);
    return SCAN_FAILED;
}

bool FileSystemIsRead(const RVPartition &partition)
{
    if (partition.mpPart == nullptr)
        return false;
    return partition.IsNTFS() || (partition.IsFAT() && !partition.IsFAT12());
}

const char UNREAD_FILE_SYSTEM_TEXT[] = "暂不支持此种分区模式，请尝试使用深度恢复！";

int ReportUnreadFileSystem()
{
    RVError::Error(UNREAD_FILE_SYSTEM_TEXT, true, true, RV_REPORT_ERROR);
    return SCAN_FAILED;
}

RVReadFailureWatch::Watched &RVReadFailureWatch::WatchedOf(const RVDisk *disk)
{
    // Disks are told apart by pointer. The reference returned points into mDisks, so it holds only
    // until another disk is added.
    for (Watched &w : mDisks)
        if (w.disk == disk)
            return w;
    // Sectors met before the job (while the disk was listed, by an earlier
    // scan) are the job's too when it meets them: its tally starts here.
    const uint64_t job = disk_cache_start_job(disk->mpDiskRecord);
    mDisks.push_back(Watched{disk, disk->UnreadableSectorCount(), job, {}});
    return mDisks.back();
}

void RVReadFailureWatch::Watch(const RVDisk *disk)
{
    if (disk != nullptr)
        WatchedOf(disk);
}

void RVReadFailureWatch::Watch(const RVPartition &partition)
{
    if (partition.mpDisk == nullptr)
        return;
    Watched &w = WatchedOf(partition.mpDisk);
    uint64_t from = 0;
    const uint64_t bytes = partition.BytesPastDiskEnd(from);
    if (bytes == 0)
        return;
    const uint64_t sectorSize = disk_sector_size(partition.mpDisk->mpDiskRecord);
    uint64_t first = from / sectorSize;
    // bytes is not 0 here, so the subtraction cannot wrap. With 512-byte sectors, from 1000 and
    // 100 bytes: first is 1, (488 + 100 - 1) / 512 is 1, so last is 2.
    uint64_t last = first + (from % sectorSize + bytes - 1) / sectorSize;
    // Partitions of a damaged table may overlap: each sector counts once.
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const std::pair<uint64_t, uint64_t> &range : w.pastEnd) {
        // The + 1 makes ranges that merely touch join too: 10-19 and 20-29 become 10-29, while
        // 10-18 stays apart from 20-29.
        if (range.second + 1 < first || last + 1 < range.first) {
            merged.push_back(range);
            continue;
        }
        // The new range grows as the loop runs. The stored ranges are apart from one another, so
        // the grown range cannot reach one that was already passed over.
        first = std::min(first, range.first);
        last = std::max(last, range.second);
    }
    merged.emplace_back(first, last);
    std::sort(merged.begin(), merged.end());
    w.pastEnd.swap(merged);
}

namespace {

// "512字节" below 1 KB, as the copy's messages count bytes; else whole KB
// rounded up: "1 KB", "10 KB".
std::string ByteCountText(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + "字节";
    // Rounds up without adding first, so no size can overflow: 1536 bytes give "2 KB".
    return std::to_string(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)) + " KB";
}

} // namespace

std::vector<std::string> RVReadFailureWatch::FailureTexts() const
{
    std::vector<std::string> texts;
    for (const Watched &w : mDisks) {
        const uint64_t unreadable = w.disk->UnreadableSectorCount() - w.before;
        uint64_t sectors = unreadable;
        std::string pastEnd;
        for (const std::pair<uint64_t, uint64_t> &range : w.pastEnd) {
            // Both ends belong to the range, hence the + 1.
            sectors += range.second - range.first + 1;
            pastEnd += (pastEnd.empty() ? "扇区" : ", ") + std::to_string(range.first);
            if (range.second != range.first)
                pastEnd += "-" + std::to_string(range.second);
        }
        // A disk with nothing to tell adds no text; Report takes an empty list to mean that the
        // reads were complete.
        if (sectors == 0)
            continue;
        const uint64_t sectorSize = w.disk->mpDiskRecord != nullptr ? disk_sector_size(w.disk->mpDiskRecord) : 0;
        uint64_t bytes = 0;
        // A product past 64 bits is held at the maximum, as a wrapped one would tell a small size.
        if (__builtin_mul_overflow(sectors, sectorSize, &bytes))
            bytes = UINT64_MAX;
        std::string text = "无法读取" + std::to_string(sectors) + "个扇区(共" + ByteCountText(bytes) + ")：";
        if (unreadable != 0)
            text += w.disk->UnreadableSectorsText();
        if (!pastEnd.empty())
            text += (unreadable != 0 ? "；" : "") + pastEnd + "超出磁盘末尾";
        texts.push_back(text);
    }
    return texts;
}

int RVReadFailureWatch::Report(int result)
{
    // The texts are built first, while the jobs of the watched disks still run.
    const std::vector<std::string> texts = FailureTexts();
    for (const Watched &w : mDisks)
        disk_cache_end_job(w.disk->mpDiskRecord, w.job);
    for (const std::string &text : texts)
        RVError::Error(text, true, true, RV_REPORT_ERROR);
    return texts.empty() ? result : SCAN_FAILED;
}

RVFATPartition *AsFATPartition(RVPartition &partition, std::unique_ptr<RVFATPartition> &own)
{
    // own stays untouched when the partition already has the class, so the pointer returned may
    // belong to either of the two.
    if (RVFATPartition *fat = dynamic_cast<RVFATPartition *>(&partition))
        return fat;
    own.reset(new RVFATPartition(partition));
    return own.get();
}

RVNTFSPartition *AsNTFSPartition(RVPartition &partition, std::unique_ptr<RVNTFSPartition> &own)
{
    if (RVNTFSPartition *ntfs = dynamic_cast<RVNTFSPartition *>(&partition))
        return ntfs;
    own.reset(new RVNTFSPartition(partition.mpPart, partition.mpDisk, true));
    return own.get();
}

void InsertMFTRecords(RVDirTree &tree, std::list<boost::shared_ptr<RVNTFSMFTRecord>> &records,
                      const RVNTFSPartition & /*ntfs*/)
{
    // Names and blocks are moved over, the records being dropped after, and
    // the map takes each new descriptor's only reference. Record numbers
    // rise along a walk, and mostly rise in key order too: each ID is tried
    // just after the last.
    RVFileMap::iterator hint = tree.mFilMap.end();
    for (const boost::shared_ptr<RVNTFSMFTRecord> &record : records) {
        const RVFileMap::iterator filed = tree.InsertTaken(TakeFileDescriptor(*record), hint);
        // A descriptor that was not filed gives end(); the hint then stays just after the last one
        // that was.
        if (filed != tree.mFilMap.end())
            hint = std::next(filed);
    }
    // The records have given up their names and blocks by now. The caller's list comes back empty,
    // so a count has to be taken before the call.
    records.clear();
}
