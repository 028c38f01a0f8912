// Cluster chains as extents, and directory entry groups as found files and
// folders.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

#include "disklayer/fat_bpb.h"
#include "disklayer/fat_dirent.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/services/RVError.h"
#include "librv_src/librv/services/TaskProgress.h"

namespace {

// Bytes of a "." and a ".." entry.
const int kDirHeadBytes = 2 * FAT_DIRENT_SIZE;

int32_t local_seconds(const struct tm *broken)
{
    if (broken == nullptr)
        return 0;
    return static_cast<int32_t>(FATLocalSeconds(*broken));
}

std::string lower_ascii(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_dot_name(const std::string &name)
{
    return name == "." || name == "..";
}

// The group's name: the 8.3 name lower-cased, or the long name joined from
// its entries (stored last part first).
std::string group_name(const RVDirEntryGroup &group, RVDirEntry &shortEntry)
{
    if (group.size() == 1) {
        std::string name = shortEntry.GetName();
        if (!shortEntry.GetExtension().empty())
            name += "." + shortEntry.GetExtension();
        return lower_ascii(name);
    }
    std::u16string characters;
    for (size_t i = group.size() - 1; i-- > 0;)
        characters += static_cast<const RVDirEntryLong &>(*group[i]).GetCharacters();
    return LongNameToLocal(characters);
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
void extend_to_size(RVDataBlockList &blocks, RVFATPartition &partition, const std::string &name, uint64_t size,
                    uint64_t total)
{
    const auto *last = blocks.empty() ? nullptr : dynamic_cast<const RVCommonDataBlock *>(blocks.back().get());
    if (last == nullptr || partition.clusterBytes == 0 || partition.mpPart == nullptr)
        return;
    const uint64_t wanted = size - total;
    uint64_t added = 0;
    for (uint64_t cluster = cluster_after(partition, *last); added < wanted; cluster++) {
        if (cluster > UINT32_MAX || !partition.IsClusterFree(static_cast<uint32_t>(cluster))) {
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: Adding file size failed.");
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
        if (mRuns.empty() || cluster > mHighest) {
            Add(cluster);
            return false;
        }
        if (!mBitmap.empty()) {
            if (mBitmap[cluster])
                return true;
        } else {
            for (const auto &run : mRuns)
                if (cluster >= run.first && cluster <= run.second)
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
        if (!mRuns.empty() && mRuns.back().second + 1 == cluster)
            mRuns.back().second = cluster;
        else
            mRuns.emplace_back(cluster, cluster);
        if (mRuns.size() > kMaxRuns) {
            mBitmap.assign(static_cast<size_t>(mMax) + 1, false);
            for (const auto &run : mRuns)
                for (uint64_t c = run.first; c <= run.second; c++)
                    mBitmap[static_cast<size_t>(c)] = true;
        }
    }

    uint32_t mMax;
    uint32_t mHighest = 0;
    std::vector<std::pair<uint32_t, uint32_t>> mRuns;
    std::vector<bool> mBitmap;
};

// Largest extent a run of clusters becomes, as the block merge allows.
const uint64_t kMaxExtentBytes = 2147483645u;

// Hands the chain from firstCluster to emit as runs of consecutive clusters
// (first, count); it ends at an end mark, outside the volume, or where it
// returns to a cluster it passed. A run stays within kMaxExtentBytes.
template <typename Emit>
void walk_chain(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks, Emit emit)
{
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
        cluster = partition.GetNextCluster(cluster);
        if (cluster <= RVFATPartition::CLUSTER_END)
            break;
    }
    if (runCount != 0)
        emit(runFirst, runCount);
}

boost::shared_ptr<RVFileDataBlock> extent(const RVFATPartition &partition, uint32_t first, uint32_t count)
{
    return boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(
        static_cast<int64_t>(partition.mpPart->part_offset + partition.ClusterOffset(first)),
        static_cast<int64_t>(static_cast<uint64_t>(count) * partition.GetClusterSize()), partition.mpDisk));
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

void GenerateBlockRuns(uint32_t firstCluster, RVFATPartition &partition, RVDataBlockList *blocks)
{
    walk_chain(firstCluster, partition, blocks, [&partition, blocks](uint32_t first, uint32_t count) {
        blocks->push_back(extent(partition, first, count));
    });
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

bool IsBlockValidDir(const RVFileDescriptor &folder)
{
    if (folder.DataBlocks.empty() || !folder.DataBlocks.front())
        return false;
    unsigned char head[kDirHeadBytes] = {0};
    const bool read = folder.DataBlocks.front()->Read(head, 0, kDirHeadBytes) == kDirHeadBytes;
    RVFileType fatdir("fatdir");
    if (read && fatdir.Init() && fatdir.CheckType(head, kDirHeadBytes, nullptr, nullptr, 0, 1))
        return true;
    LogAtLevel2(">>> RVFATUtils::IsBlockValidDir: invalid 32bit as an dir entry\n" +
                HexBytesText(head, kDirHeadBytes));
    return false;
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
    const uint32_t cluster = entry.GetFirstCluster();
    const uint32_t size = entry.GetFileSize();
    const bool isDirectory = entry.IsDirectory();
    if (!(entry.GetName().empty() && entry.GetExtension().empty()) && !isDirectory && (size == 0 || cluster == 0)) {
        if (DebugLogWanted(3)) {
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: skip non-directory file with 0 size or 0 cluster.");
            LogAtLevel3(entry.GetName() + (entry.GetExtension().empty() ? "" : ".") + entry.GetExtension() +
                        "\tID: " + std::to_string(cluster) + "\tSize: " + std::to_string(size));
        }
        return boost::shared_ptr<RVFileDescriptor>();
    }
    const std::string name = group_name(*group, entry);
    if (name == "System Volume Information")
        return boost::shared_ptr<RVFileDescriptor>();
    // The "." and ".." entries name the folder itself and its parent: never
    // items of their own.
    const bool dotEntry = group->size() == 1 && entry.GetExtension().empty() && is_dot_name(entry.GetName());
    if (dotEntry) {
        if (DebugLogWanted(3))
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor: skip the entry " + entry.GetName());
        return boost::shared_ptr<RVFileDescriptor>();
    }

    RVDataBlockList blocks;
    GenerateBlockRuns(cluster, partition, &blocks);
    const uint64_t total = GetBlockListSize(blocks);
    if (!isDirectory && cluster != 0) {
        if (total > size)
            TruncateBlockList(blocks, size);
        else if (total < size)
            extend_to_size(blocks, partition, name, size, total);
    }

    int32_t corrupted = 0;
    if (isDirectory && cluster != 0) {
        RVFileDescriptor probe;
        probe.DataBlocks = blocks;
        if (blocks.empty() || !IsBlockValidDir(probe)) {
            LogAtLevel3(">>> FATUtils::GenerateFileDescriptor:Invalid entry for a directory found.");
            LogAtLevel3("Entry " + entry.GetName() + " with ID " + std::to_string(cluster) +
                        " does not have a valid directory in its data block.");
            blocks.clear();
            corrupted = 1;
        }
    }

    bool deleted = true;
    for (const RVDirEntryPtr &part : *group)
        deleted = deleted && part->IsDeleted();
    boost::shared_ptr<RVFileDescriptor> file(new RVFileDescriptor(
        cluster, parentId, isDirectory, name, size, local_seconds(entry.GetModifyTime()),
        local_seconds(entry.GetCreateTime()), 0, false, blocks, deleted));
    file->Corrupted = corrupted;
    return file;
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

} // namespace FATUtils
