// Cluster chains as extents, and directory entry groups as found files and
// folders.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "carver/file_fat.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/partition/fat_dirent.h"
#include "librv_src/librv/core/RVItemBlocks.h"
#include "librv_src/librv/fs/FATUtils.h"

namespace {

// Bytes of a "." and a ".." entry.
const int kDirHeadBytes = 2 * FAT_DIRENT_SIZE;

int32_t local_seconds(const struct tm *broken)
{
    if (broken == nullptr)
        return 0;
    return static_cast<int32_t>(FATLocalSeconds(*broken));
}

// The cluster right behind the last extent (extents are whole clusters).
uint32_t cluster_after(const RVFATPartition &partition, const RVCommonDataBlock &last)
{
    const uint64_t relative = static_cast<uint64_t>(last.mOffset) + static_cast<uint64_t>(last.mSize) -
                              partition.mpPart->part_offset - partition.dataStart;
    return static_cast<uint32_t>(relative / partition.clusterBytes + FAT_FIRST_CLUSTER);
}

// A deleted file whose chain is gone is taken to go on through the free
// clusters behind its last extent, up to its size or the first cluster in use.
void extend_to_size(RVDataBlockList &blocks, RVFATPartition &partition, RVFATPartition::FreeClusterCursor &free,
                    const std::string &name, uint64_t size, uint64_t total)
{
    const auto *last = blocks.empty() ? nullptr : dynamic_cast<const RVCommonDataBlock *>(blocks.back().get());
    if (last == nullptr || partition.clusterBytes == 0 || partition.mpPart == nullptr)
        return;
    const uint64_t wanted = size - total;
    uint64_t added = 0;
    for (uint64_t cluster = cluster_after(partition, *last); added < wanted; cluster++) {
        if (cluster > UINT32_MAX || !free.IsFree(static_cast<uint32_t>(cluster))) {
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: Adding file size failed.");
            if (DebugLogWanted(3))
                LogAtLevel3(name + " : " + std::to_string(size));
            break;
        }
        added += std::min<uint64_t>(wanted - added, partition.clusterBytes);
    }
    ExtendLastBlock(blocks, static_cast<int64_t>(added));
}

// Clusters a chain has passed, as runs in chain order, asked only once the
// chain turns back below its highest cluster; a bitmap once runs are many.
class ChainVisits {
public:
    explicit ChainVisits(uint32_t maxCluster) : mMax(maxCluster) {}

    // Whether cluster was passed before; records it otherwise.
    bool Revisits(uint32_t cluster)
    {
        if (mRunCount == 0 || cluster > mHighest) {
            Add(cluster);
            return false;
        }
        if (!mBitmap.empty()) {
            if (mBitmap[cluster])
                return true;
        } else {
            for (size_t i = 0; i < mRunCount; i++)
                if (cluster >= mRuns[i].first && cluster <= mRuns[i].last)
                    return true;
        }
        Add(cluster);
        return false;
    }

private:
    static const size_t kMaxRuns = 64;

    void Add(uint32_t cluster)
    {
        mHighest = std::max(mHighest, cluster);
        if (!mBitmap.empty()) {
            mBitmap[cluster] = true;
            return;
        }
        if (mRunCount != 0 && mRuns[mRunCount - 1].last + 1 == cluster) {
            mRuns[mRunCount - 1].last = cluster;
            return;
        }
        if (mRunCount < kMaxRuns) {
            mRuns[mRunCount++] = Run{cluster, cluster};
            return;
        }
        mBitmap.assign(static_cast<size_t>(mMax) + 1, false);
        for (size_t i = 0; i < mRunCount; i++)
            for (uint64_t c = mRuns[i].first; c <= mRuns[i].last; c++)
                mBitmap[static_cast<size_t>(c)] = true;
        mBitmap[cluster] = true;
    }

    uint32_t mMax;
    uint32_t mHighest = 0;
    struct Run {
        uint32_t first;
        uint32_t last;
    };
    // Kept in place and left unset until used: most chains are a few runs,
    // and one chain is walked per directory entry.
    Run mRuns[kMaxRuns];
    size_t mRunCount = 0;
    std::vector<bool> mBitmap;
};

// Largest extent a run of clusters becomes, as the block merge allows.
const uint64_t kMaxExtentBytes = 2147483645u;

// Hands the chain from firstCluster to emit as runs of consecutive clusters
// (first, count); it ends at an end mark, outside the volume, where it
// returns to a cluster it passed, or at an entry no FAT copy gives (cut,
// when given, tells). A run stays within kMaxExtentBytes.
template <typename Emit>
void walk_chain(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks, Emit emit,
                bool *cut = nullptr)
{
    if (cut != nullptr)
        *cut = false;
    if (firstCluster < FAT_FIRST_CLUSTER || blocks == nullptr) {
        std::ostringstream address;
        address << static_cast<const void *>(blocks);
        LogAtLevel4(">>> FATUtils::GenerateBlockList: invalid cluster_num or empty list pointer.");
        LogAtLevel4("cluster_num: " + std::to_string(firstCluster) + "pointer to list: " + address.str());
        return;
    }
    if (partition.mpPart == nullptr)
        return;
    const uint64_t runLimit = std::max<uint64_t>(1, kMaxExtentBytes / std::max<uint32_t>(1, partition.GetClusterSize()));
    ChainVisits visits(partition.maxCluster);
    uint32_t runFirst = 0;
    uint32_t runCount = 0;
    uint32_t cluster = firstCluster;
    while (true) {
        if (cluster > partition.maxCluster) {
            LogAtLevel3(">>> FATUtils::GenerateBlockList: cluster " + std::to_string(cluster) +
                        " lies outside the partition, chain ends.");
            break;
        }
        if (visits.Revisits(cluster)) {
            LogAtLevel3(">>> FATUtils::GenerateBlockList: chain of cluster " + std::to_string(firstCluster) +
                        " returns to cluster " + std::to_string(cluster) + ", chain ends.");
            break;
        }
        if (runCount != 0 && cluster == runFirst + runCount && runCount < runLimit) {
            runCount++;
        } else {
            if (runCount != 0)
                emit(runFirst, runCount);
            runFirst = cluster;
            runCount = 1;
        }
        if (!partition.fatUsable)
            break;
        const uint32_t from = cluster;
        cluster = partition.GetNextCluster(cluster);
        if (cluster == RVFATPartition::CLUSTER_UNREADABLE) {
            LogAtLevel3(">>> FATUtils::GenerateBlockList: no FAT gives the entry of cluster " + std::to_string(from) +
                        ", chain ends.");
            if (cut != nullptr)
                *cut = true;
            break;
        }
        if (cluster <= RVFATPartition::CLUSTER_END)
            break;
    }
    if (runCount != 0)
        emit(runFirst, runCount);
}

using RVItems::make_item;

boost::shared_ptr<RVFileDataBlock> extent(const RVFATPartition &partition, uint32_t first, uint32_t count)
{
    return make_item<RVCommonDataBlock>(
        static_cast<int64_t>(partition.mpPart->part_offset + partition.ClusterOffset(first)),
        static_cast<int64_t>(static_cast<uint64_t>(count) * partition.GetClusterSize()), partition.mpDisk);
}

} // namespace

namespace FATUtils {

void GenerateBlockList(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks)
{
    walk_chain(firstCluster, partition, blocks, [&partition, blocks](uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; i++)
            blocks->push_back(extent(partition, first + i, 1));
    });
}

void GenerateBlockRuns(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks, bool *cut)
{
    walk_chain(
        firstCluster, partition, blocks,
        [&partition, blocks](uint32_t first, uint32_t count) { blocks->push_back(extent(partition, first, count)); },
        cut);
}

uint64_t CalcDataStart(uint64_t partitionOffset, const boost::shared_ptr<RVFileDescriptor> &head,
                       int bytesPerCluster)
{
    if (bytesPerCluster < 512 || !head || head->ID == 0 || head->DataBlocks.empty()) {
        LogAtLevel3(">>> FATUtils::CalcDataStart: invalid cluster bytes or file");
        LogAtLevel3(std::to_string(bytesPerCluster));
        return 0;
    }
    return head->GetFirstBlockOffsetOnDiks() - partitionOffset -
           (static_cast<uint64_t>(head->ID) - FAT_FIRST_CLUSTER) * static_cast<uint64_t>(bytesPerCluster);
}

} // namespace FATUtils

namespace {

// Whether the first 64 bytes of the first extent are a "." and a ".." entry.
bool holds_directory_head(const RVDataBlockList &blocks)
{
    if (blocks.empty() || !blocks.front())
        return false;
    unsigned char head[kDirHeadBytes] = {0};
    const bool read = blocks.front()->Read(head, 0, kDirHeadBytes) == kDirHeadBytes;
    // The "fatdir" type's own check, called without setting the type up.
    carve_record_t candidate;
    reset_carve_record(&candidate);
    if (read && fatdir_header_check(head, kDirHeadBytes, 0, nullptr, &candidate) != 0)
        return true;
    LogAtLevel2(">>> RVFATUtils::IsBlockValidDir: invalid 32bit as an dir entry\n" +
                HexBytesText(head, kDirHeadBytes));
    return false;
}

// What a group's file or folder is made of: its short entry's fields (base
// name and extension as the entry gives them) and the group's shape.
struct GroupFacts {
    uint32_t cluster = 0;
    uint32_t size = 0;
    bool isDirectory = false;
    bool single = false;  // the short entry stands alone
    bool deleted = false; // every entry of the group is
    char base[FAT_DIRENT_NAME_SIZE];
    size_t baseSize = 0;
    char extension[FAT_DIRENT_EXT_SIZE];
    size_t extensionSize = 0;

    std::string Base() const { return std::string(base, baseSize); }
    std::string Extension() const { return std::string(extension, extensionSize); }
    // The 8.3 name lower-cased: the name of a short entry standing alone.
    std::string ShortName() const
    {
        char name[FAT_DIRENT_NAME_SIZE + 1 + FAT_DIRENT_EXT_SIZE];
        std::memcpy(name, base, baseSize);
        size_t n = baseSize;
        if (extensionSize != 0) {
            name[n++] = '.';
            std::memcpy(name + n, extension, extensionSize);
            n += extensionSize;
        }
        for (size_t i = 0; i < n; i++)
            if (name[i] >= 'A' && name[i] <= 'Z')
                name[i] = static_cast<char>(name[i] - 'A' + 'a');
        return std::string(name, n);
    }
    bool IsDotEntry() const
    {
        return single && extensionSize == 0 && baseSize >= 1 && baseSize <= 2 && base[0] == '.' &&
               base[baseSize - 1] == '.';
    }
};

// The name that no item may have.
bool is_system_volume_information(const std::string &name)
{
    static const char kName[] = "System Volume Information";
    return name.size() == sizeof kName - 1 && name.compare(kName) == 0;
}

// The file or folder of a group; groupName() gives the group's name,
// times(file) sets its modification and creation times.
template <typename Name, typename Times>
boost::shared_ptr<RVFileDescriptor> describe_group(const GroupFacts &facts, Name groupName, Times times,
                                                   RVFATPartition &partition,
                                                   RVFATPartition::FreeClusterCursor &free, int64_t parentId)
{
    const uint32_t cluster = facts.cluster;
    const uint32_t size = facts.size;
    const bool isDirectory = facts.isDirectory;
    if (!(facts.baseSize == 0 && facts.extensionSize == 0) && !isDirectory && (size == 0 || cluster == 0)) {
        if (DebugLogWanted(3)) {
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: skip non-directory file with 0 size or 0 cluster.");
            LogAtLevel3(facts.Base() + (facts.extensionSize == 0 ? "" : ".") + facts.Extension() + "\tID: " +
                        std::to_string(cluster) + "\tSize: " + std::to_string(size));
        }
        return boost::shared_ptr<RVFileDescriptor>();
    }
    std::string name = groupName();
    if (is_system_volume_information(name))
        return boost::shared_ptr<RVFileDescriptor>();
    // The "." and ".." entries name the folder itself and its parent: never
    // items of their own.
    if (facts.IsDotEntry()) {
        if (DebugLogWanted(3))
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: skip the entry " + facts.Base());
        return boost::shared_ptr<RVFileDescriptor>();
    }

    boost::shared_ptr<RVFileDescriptor> file = make_item<RVFileDescriptor>();
    RVDataBlockList &blocks = file->DataBlocks;
    bool cut = false;
    FATUtils::GenerateBlockRuns(cluster, partition, &blocks, &cut);
    if (!isDirectory && cluster != 0) {
        const uint64_t total = GetBlockListSize(blocks);
        if (total > size)
            TruncateBlockList(blocks, size);
        // Where no FAT gives the chain's next entry the rest is unknown: free
        // clusters behind the cut could be anyone's.
        else if (total < size && !cut)
            extend_to_size(blocks, partition, free, name, size, total);
    }
    if (isDirectory && cluster != 0 && !holds_directory_head(blocks)) {
        LogAtLevel3(">>> FATUtils::GenerateFileDescriptor:Invalid entry for a directory found.");
        if (DebugLogWanted(3))
            LogAtLevel3("Entry " + facts.Base() + " with ID " + std::to_string(cluster) +
                        " does not have a valid directory in its data block.");
        blocks.clear();
        file->Corrupted = 1;
    }
    file->ID = cluster;
    file->ParentID = parentId;
    file->IsDirectory = isDirectory;
    file->Name = std::move(name);
    file->Size = size;
    times(*file);
    file->IsDeleted = facts.deleted;
    return file;
}

// Local seconds of entry date and time words. A folder's entries mostly
// share their dates: the start of the last date met is kept.
class EntryClock {
public:
    int32_t Seconds(unsigned int date, unsigned int time)
    {
        // Hours past 23 carry into the next day, whose zone offset may differ.
        if ((time >> 11) > 23)
            return static_cast<int32_t>(FATEntrySeconds(date, time));
        if (!mKnown || mDate != date) {
            mDayStart = FATEntrySeconds(date, 0);
            mDate = date;
            mKnown = true;
        }
        const int64_t secondOfDay = 3600 * static_cast<int64_t>(time >> 11) + 60 * ((time >> 5) & 63) + 2 * (time & 31);
        return static_cast<int32_t>(mDayStart + secondOfDay);
    }

private:
    bool mKnown = false;
    unsigned int mDate = 0;
    int64_t mDayStart = 0;
};

// The descriptor of the group of count entries at raw, with clock for its
// times.
boost::shared_ptr<RVFileDescriptor> describe_entries(const uint8_t *raw, int count, RVFATPartition &partition,
                                                     RVFATPartition::FreeClusterCursor &free, int64_t parentId,
                                                     EntryClock &clock)
{
    if (raw == nullptr || count < 1)
        return boost::shared_ptr<RVFileDescriptor>();
    const uint8_t *last = raw + static_cast<size_t>(count - 1) * FAT_DIRENT_SIZE;
    GroupFacts facts;
    facts.cluster = RVDirEntryShort::FirstClusterOf(last);
    facts.size = fat_dirent_size(last);
    facts.isDirectory = RVDirEntryShort::IsDirectoryEntry(last);
    facts.single = count == 1;
    facts.deleted = true;
    for (const uint8_t *part = raw; part <= last && facts.deleted; part += FAT_DIRENT_SIZE)
        facts.deleted = fat_dirent_marker(part) == FAT_DIRENT_DELETED;
    facts.baseSize = RVDirEntryShort::CopyBaseName(last, facts.base);
    facts.extensionSize = RVDirEntryShort::CopyExtension(last, facts.extension);
    const auto name = [raw, last, &facts]() {
        if (facts.single)
            return facts.ShortName();
        std::u16string characters;
        for (const uint8_t *part = last; part != raw;) {
            part -= FAT_DIRENT_SIZE;
            RVDirEntryLong::AppendCharacters(part, characters);
        }
        return LongNameToLocal(characters);
    };
    const auto times = [last, &clock](RVFileDescriptor &file) {
        file.ModifyTime = clock.Seconds(fat_dirent_date(last), fat_dirent_time(last));
        file.CreateTime = clock.Seconds(fat_dirent_create_date(last), fat_dirent_create_time(last));
    };
    return describe_group(facts, name, times, partition, free, parentId);
}

} // namespace

namespace FATUtils {

bool IsBlockValidDir(const RVFileDescriptor &folder)
{
    return holds_directory_head(folder.DataBlocks);
}

boost::shared_ptr<RVFileDescriptor> GenerateFileDescriptor(const RVDirEntryGroupPtr &group,
                                                           RVFATPartition &partition, int64_t parentId)
{
    bool ordered = group && !group->empty() && group->back() && group->back()->GetKind() == RVDirEntry::KIND_SHORT;
    for (size_t i = 0; ordered && i + 1 < group->size(); i++)
        ordered = (*group)[i] && (*group)[i]->GetKind() == RVDirEntry::KIND_LONG;
    if (!ordered) {
        LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: invalid entries-empty or wrong order");
        return boost::shared_ptr<RVFileDescriptor>();
    }
    RVDirEntry &entry = *group->back();
    GroupFacts facts;
    facts.cluster = entry.GetFirstCluster();
    facts.size = entry.GetFileSize();
    facts.isDirectory = entry.IsDirectory();
    facts.single = group->size() == 1;
    facts.deleted = true;
    for (const RVDirEntryPtr &part : *group)
        facts.deleted = facts.deleted && part->IsDeleted();
    facts.baseSize = std::min(entry.GetName().size(), sizeof facts.base);
    std::memcpy(facts.base, entry.GetName().data(), facts.baseSize);
    facts.extensionSize = std::min(entry.GetExtension().size(), sizeof facts.extension);
    std::memcpy(facts.extension, entry.GetExtension().data(), facts.extensionSize);
    const auto name = [&group, &facts]() {
        if (facts.single)
            return facts.ShortName();
        std::u16string characters;
        for (size_t i = group->size() - 1; i-- > 0;)
            characters += static_cast<const RVDirEntryLong &>(*(*group)[i]).GetCharacters();
        return LongNameToLocal(characters);
    };
    const auto times = [&entry](RVFileDescriptor &file) {
        file.ModifyTime = local_seconds(entry.GetModifyTime());
        file.CreateTime = local_seconds(entry.GetCreateTime());
    };
    RVFATPartition::FreeClusterCursor free(partition);
    return describe_group(facts, name, times, partition, free, parentId);
}

boost::shared_ptr<RVFileDescriptor> DescribeEntryGroup(const uint8_t *raw, int count, RVFATPartition &partition,
                                                       int64_t parentId)
{
    EntryClock clock;
    RVFATPartition::FreeClusterCursor free(partition);
    return describe_entries(raw, count, partition, free, parentId, clock);
}

FileList GenerateFileList(const RVDirEntriesTablePtr &table, RVFATPartition &partition, FileList &list,
                          int64_t parentId)
{
    FileList result;
    result.swap(list);
    if (!table || table->empty()) {
        LogAtLevel3(">>> FATUtils::GenerateFileList: empty entry table.");
        return result;
    }
    if (!result)
        result.reset(new RVFoundFileList());
    // The progress names the table's last file only.
    const RVFileDescriptor *last = nullptr;
    for (const RVDirEntryGroupPtr &group : *table) {
        boost::shared_ptr<RVFileDescriptor> file = GenerateFileDescriptor(group, partition, parentId);
        if (!file)
            continue;
        result->push_back(file);
        last = file.get();
    }
    if (last != nullptr)
        task_progress.SetCurrentItem("扫描到文件" + last->Name);
    return result;
}

FileList ReadEntryItems(const uint8_t *buffer, uint64_t size, RVFATPartition &partition, FileList &list,
                        int64_t parentId)
{
    FileList result;
    result.swap(list);
    if (buffer == nullptr || size % FAT_DIRENT_SIZE != 0) {
        LogAtLevel3(">>> FATUtils::ReadEntriesTable: empty buffer pointer or wrong bytes_count.");
        LogAtLevel3(">>> FATUtils::GenerateFileList: empty entry table.");
        return result;
    }
    RVDirEntryGroups groups(buffer, size);
    const uint8_t *raw = nullptr;
    int count = 0;
    bool any = false;
    const RVFileDescriptor *last = nullptr;
    EntryClock clock;
    RVFATPartition::FreeClusterCursor free(partition);
    while (groups.Next(raw, count)) {
        if (!any && !result)
            result.reset(new RVFoundFileList());
        any = true;
        boost::shared_ptr<RVFileDescriptor> file = describe_entries(raw, count, partition, free, parentId, clock);
        if (!file)
            continue;
        last = file.get();
        result->push_back(std::move(file));
    }
    if (!any)
        LogAtLevel3(">>> FATUtils::GenerateFileList: empty entry table.");
    if (last != nullptr)
        task_progress.SetCurrentItem("扫描到文件" + last->Name);
    return result;
}

} // namespace FATUtils
