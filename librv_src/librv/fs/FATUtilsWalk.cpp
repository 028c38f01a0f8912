// The FAT directory walk, the search for the data of deleted FAT32 folders
// and the resolution of items that claim one first cluster.
#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/partition/fat_dirent.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVDirEntry.h"

namespace {

// A FAT directory holds at most 65536 entries; bytes beyond are not read.
const uint64_t kMaxDirectoryBytes = 65536ull * FAT_DIRENT_SIZE;
// Nesting deeper than any path a FAT volume can name comes from damage.
const size_t kMaxDepth = 512;
// Distance between the clusters a 16-bit first-cluster field can mean.
const uint64_t kClusterHighStep = 0x10000;

std::string dump(const RVFileDescriptor &file)
{
    std::ostringstream out;
    RVFileDescriptor::Print(out, file);
    return out.str();
}

// A folder named by more entries than this is cross-linked damage: reading
// it again and again would only repeat its subtree, without end when such
// folders nest.
const unsigned kMaxReadsOfOneFolder = 4;

// The items a duplicate pass handles: their list nodes in list order, with
// each one's ID and the folder it was read into.
struct PassItems {
    std::vector<RVFoundFileList::iterator> nodes;
    std::vector<int64_t> ids;
    std::vector<RVFileDescriptor *> parents;
};

// What one walk has seen: the folders being read, from the start down, and
// how often each folder was read.
struct WalkState {
    std::vector<int64_t> path;
    std::unordered_map<int64_t, unsigned> reads;
    // When set, the items handed out, in the order of the list the walk
    // makes (each folder's items come before those of its subtree); their
    // folders are kept here instead of in their Parent links.
    PassItems *items = nullptr;

    // Whether folder may be read now; counts the read.
    bool MayRead(const RVFileDescriptor &folder)
    {
        if (std::find(path.begin(), path.end(), folder.ID) != path.end() || path.size() >= kMaxDepth) {
            LogAtLevel2(">>> FATUtils::ReadDirectory: " + folder.Name + " leads back into the path, not read.");
            return false;
        }
        if (++reads[folder.ID] > kMaxReadsOfOneFolder) {
            LogAtLevel2(">>> FATUtils::ReadDirectory: " + folder.Name + " read too often, not read again.");
            return false;
        }
        return true;
    }
};

// The long-name entries at the end of count entries at bytes that no short
// entry closes yet, at most a name's worth: 0 when an all-zero entry (the
// end of the folder) comes before them.
size_t open_name_entries(const uint8_t *bytes, size_t count)
{
    size_t open = 0;
    while (open < count && open < FAT_LFN_MAX_SLOTS) {
        const uint8_t *entry = bytes + (count - 1 - open) * FAT_DIRENT_SIZE;
        if (!fat_dirent_is_long_name(entry) || !RVDirEntryLong::IsValidEntry(entry))
            break;
        open++;
    }
    for (size_t i = 0; i + open < count; i++) {
        const uint8_t *entry = bytes + i * FAT_DIRENT_SIZE;
        if (std::all_of(entry, entry + FAT_DIRENT_SIZE, [](uint8_t b) { return b == 0; }))
            return 0;
    }
    return open;
}

// Whether the count entries at raw (long-name entries, then the short
// entry) are one name: every long-name entry carries the same checksum, and
// a live short entry's name gives that checksum.
bool one_name(const uint8_t *raw, int count)
{
    const uint8_t *last = raw + static_cast<size_t>(count - 1) * FAT_DIRENT_SIZE;
    for (const uint8_t *part = raw; part != last; part += FAT_DIRENT_SIZE)
        if (fat_lfn_checksum(part) != fat_lfn_checksum(raw))
            return false;
    if (fat_dirent_marker(last) == FAT_DIRENT_DELETED)
        return true;
    unsigned int sum = 0;
    for (size_t i = 0; i < FAT_DIRENT_NAME11_SIZE; i++)
        sum = (((sum & 1) << 7) + (sum >> 1) + last[i]) & 0xFF;
    return sum == fat_lfn_checksum(raw);
}

// A folder known by fewer clusters than it has (its chain is gone: a deleted
// folder, or a head that format recovery found) whose last one ends inside a
// name: the name's file, when the cluster right behind completes it.
void complete_open_name(const RVFileDescriptor &folder, RVFATPartition &partition, const std::vector<uint8_t> &open,
                        RVFoundFileList &items)
{
    const auto *last = folder.DataBlocks.empty()
                           ? nullptr
                           : dynamic_cast<const RVCommonDataBlock *>(folder.DataBlocks.back().get());
    if (last == nullptr || (partition.fatUsable && !folder.IsDeleted) || partition.clusterBytes == 0 ||
        partition.mpPart == nullptr || last->mOffset < 0 || last->mSize <= 0)
        return;
    const uint64_t at = static_cast<uint64_t>(last->mOffset) + static_cast<uint64_t>(last->mSize);
    const uint64_t dataStart = partition.mpPart->part_offset + partition.dataStart;
    if (at < dataStart || (at - dataStart) % partition.clusterBytes != 0)
        return;
    const uint64_t cluster = (at - dataStart) / partition.clusterBytes + FAT_FIRST_CLUSTER;
    if (cluster > partition.maxCluster || !partition.IsClusterFree(static_cast<uint32_t>(cluster)))
        return;
    std::vector<uint8_t> buffer(open);
    buffer.resize(open.size() + partition.clusterBytes, 0);
    if (last->mpDisk == nullptr ||
        last->mpDisk->Read(buffer.data() + open.size(), static_cast<int64_t>(at), static_cast<int>(partition.clusterBytes)) !=
            static_cast<int>(partition.clusterBytes))
        return;
    RVDirEntryGroups groups(buffer.data(), buffer.size());
    const uint8_t *raw = nullptr;
    int count = 0;
    if (!groups.Next(raw, count) || raw != buffer.data() || count <= static_cast<int>(open.size() / FAT_DIRENT_SIZE) ||
        count > FAT_LFN_MAX_SLOTS + 1 || !one_name(raw, count))
        return;
    boost::shared_ptr<RVFileDescriptor> file = FATUtils::DescribeEntryGroup(raw, count, partition, 0);
    if (file)
        items.push_back(file);
}

// Parses the folder bytes of [offset, offset + bytes) of block behind the
// entries carried from the bytes before; true when they could be read. The
// name entries left open at their end are carried on.
bool parse_folder_bytes(RVFileDataBlock &block, uint64_t offset, uint64_t bytes, RVFATPartition &partition,
                        FATUtils::FileList &items, std::vector<uint8_t> &carried)
{
    std::vector<uint8_t> buffer(carried.size() + static_cast<size_t>(bytes), 0);
    std::copy(carried.begin(), carried.end(), buffer.begin());
    if (block.Read(buffer.data() + carried.size(), offset, static_cast<int>(bytes)) != static_cast<int>(bytes))
        return false;
    items = FATUtils::ReadEntryItems(buffer.data(), buffer.size(), partition, items, 0);
    const size_t open =
        buffer.size() % FAT_DIRENT_SIZE == 0 ? open_name_entries(buffer.data(), buffer.size() / FAT_DIRENT_SIZE) : 0;
    carried.assign(buffer.end() - static_cast<long>(open * FAT_DIRENT_SIZE), buffer.end());
    return true;
}

// Items of one folder, read extent by extent. A name whose entries begin at
// the end of one extent (a cluster of the folder) and go on in the next is
// read whole: those entries are carried in front of the next extent's.
FATUtils::FileList read_items(const RVFileDescriptor &folder, RVFATPartition &partition)
{
    FATUtils::FileList items(new RVFoundFileList());
    uint64_t budget = kMaxDirectoryBytes;
    std::vector<uint8_t> carried;
    for (const boost::shared_ptr<RVFileDataBlock> &block : folder.DataBlocks) {
        if (!block || block->GetSize() <= 0 || budget == 0)
            continue;
        const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(block->GetSize()), budget);
        budget -= bytes;
        if (parse_folder_bytes(*block, 0, bytes, partition, items, carried))
            continue;
        // An unreadable cluster would read as zeros, the end of the folder:
        // the extent is read again cluster by cluster, and only the entries
        // of the clusters that fail are lost (a name is not joined across).
        const uint64_t piece = partition.clusterBytes != 0 ? partition.clusterBytes : bytes;
        for (uint64_t at = 0; at < bytes; at += piece)
            if (!parse_folder_bytes(*block, at, std::min(piece, bytes - at), partition, items, carried))
                carried.clear();
    }
    if (!carried.empty())
        complete_open_name(folder, partition, carried, *items);
    return items;
}

// Drops the "." and ".." pair at the head of a folder, or a nameless root
// entry (the volume label) standing first.
void drop_dot_entries(RVFoundFileList &items)
{
    if (items.size() >= 2 && items.front()->Name == "." && (*std::next(items.begin()))->Name == "..") {
        items.pop_front();
        items.pop_front();
    } else if (!items.empty() && items.front()->IsDirectory && items.front()->ID == 0) {
        items.pop_front();
    }
}

// Deleted items whose first cluster another file holds now: on FAT16 they
// go, on FAT32 they stay without extents, marked corrupted.
void handle_reused_clusters(RVFoundFileList &items, RVFATPartition &partition)
{
    RVFATPartition::FreeClusterCursor free(partition);
    for (auto it = items.begin(); it != items.end();) {
        RVFileDescriptor &item = **it;
        if (item.IsDeleted && (item.ID < FAT_FIRST_CLUSTER || item.ID > partition.maxCluster ||
                               !free.IsFree(static_cast<uint32_t>(item.ID)))) {
            if (partition.fatType == RVFATPartition::FAT_TYPE_16) {
                it = items.erase(it);
                continue;
            }
            if (partition.fatType == RVFATPartition::FAT_TYPE_32) {
                item.Corrupted = 1;
                item.DataBlocks.clear();
            }
        }
        ++it;
    }
}

FATUtils::FileList read_folder(const boost::shared_ptr<RVFileDescriptor> &folder, RVFATPartition &partition,
                               bool recursive, bool deletedOnly, FATUtils::FileList out, WalkState &walk)
{
    if (!out)
        out.reset(new RVFoundFileList());
    // A stopped job reads no further folder; what was read is kept.
    if (!folder || stop_requested)
        return out;
    RVFileDescriptor &dir = *folder;
    if (!dir.IsDirectory) {
        LogAtLevel2(">>> FATUtils::ReadDirectory: not a directory.");
        LogAtLevel2(dump(dir));
        return out;
    }
    if (dir.DataBlocks.empty()) {
        LogAtLevel3(">>> FATUtils::ReadDirectory: datablock list empty.");
        LogAtLevel3(dump(dir));
        return out;
    }
    FATUtils::FileList items = read_items(dir, partition);
    if (items->empty()) {
        LogAtLevel2(">>> FATUtils::ReadDirectory: empty directory");
        LogAtLevel2(dump(dir));
        return out;
    }
    drop_dot_entries(*items);
    handle_reused_clusters(*items, partition);
    FATUtils::RemoveDuplicates(*items, FATUtils::DUPLICATES_IN_FOLDER);
    PassItems *const handed = walk.items;
    const size_t firstNode = handed != nullptr ? handed->nodes.size() : 0;
    if (handed != nullptr)
        for (auto node = items->begin(); node != items->end(); ++node) {
            handed->nodes.push_back(node);
            handed->ids.push_back((*node)->ID);
            handed->parents.push_back(&dir);
        }

    walk.path.push_back(dir.ID);
    bool found = false;
    const size_t own = items->size();
    auto it = items->begin();
    for (size_t i = 0; i < own; i++, ++it) {
        // The node stays: subfolders' items are only appended behind it.
        const boost::shared_ptr<RVFileDescriptor> &item = *it;
        item->ParentID = dir.ID;
        if (handed == nullptr)
            item->Parent = &dir;
        if (partition.fatType == RVFATPartition::FAT_TYPE_32) {
            if (item->IsDeleted && item->IsDirectory && item->Corrupted != 0) {
                FATUtils::FixCorruptedDir(partition, item);
                if (handed != nullptr)
                    handed->ids[firstNode + i] = item->ID;
            }
            if (item->Corrupted != 0)
                continue;
        } else if (partition.fatType == RVFATPartition::FAT_TYPE_16 && item->Corrupted != 0) {
            continue;
        }
        if (dir.IsDeleted)
            item->IsDeleted = true;
        else if (item->IsDeleted)
            found = true;
        if (recursive && item->IsDirectory) {
            if (walk.MayRead(*item)) {
                LogAtLevel2(">>> FATUtils::ReadDirectory: reading subdirectory.");
                LogAtLevel2(item->Name + " under " + dir.Name);
                task_progress.SetCurrentItem("读取目录" + dir.Name + "……");
                items = read_folder(item, partition, true, deletedOnly, items, walk);
            }
        }
        if (item->Selected)
            found = true;
    }
    walk.path.pop_back();

    dir.Selected = found;
    if (deletedOnly && !found && !dir.IsDeleted) {
        items->clear();
        if (handed != nullptr) {
            handed->nodes.resize(firstNode);
            handed->ids.resize(firstNode);
            handed->parents.resize(firstNode);
        }
    }
    out->splice(out->end(), *items);
    return out;
}

// Drops the links to folder objects that may not outlive the call.
void clear_parent_links(RVFoundFileList &items)
{
    for (const auto &item : items)
        if (item)
            item->Parent = nullptr;
}

std::string run_dump(const std::vector<RVFoundFileList::iterator> &run)
{
    std::string text;
    for (const auto &it : run)
        text += dump(**it);
    return text;
}

// The run's surviving name in one folder: the distinct names in byte order
// without those holding ".tmp", joined.
std::string merged_name(const std::vector<RVFoundFileList::iterator> &run)
{
    std::set<std::string> names;
    for (const auto &it : run)
        if ((*it)->Name.find(".tmp") == std::string::npos)
            names.insert((*it)->Name);
    std::string name;
    for (const std::string &n : names)
        name += n;
    return name.empty() ? "UNKNOWN_" + std::to_string((*run.front())->ID) : name;
}

// Positions 0..n-1 of ids in stable ID order; empty when ids is in order
// already. A radix sort on the IDs' distance from the smallest, 11 bits a
// pass: a walk's list is many runs of ascending IDs, one per folder.
std::vector<uint32_t> stable_order(const std::vector<int64_t> &ids)
{
    const size_t n = ids.size();
    bool sorted = true;
    int64_t low = n != 0 ? ids[0] : 0, high = low;
    for (size_t i = 1; i < n; i++) {
        sorted = sorted && ids[i - 1] <= ids[i];
        low = std::min(low, ids[i]);
        high = std::max(high, ids[i]);
    }
    std::vector<uint32_t> order;
    if (sorted)
        return order;
    order.resize(n);
    for (size_t i = 0; i < n; i++)
        order[i] = static_cast<uint32_t>(i);
    if (n < 64) {
        std::stable_sort(order.begin(), order.end(), [&ids](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
        return order;
    }
    const uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    const unsigned kBits = 11;
    const size_t kBuckets = size_t(1) << kBits;
    std::vector<uint64_t> keys(n), nextKeys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = static_cast<uint64_t>(ids[i]) - static_cast<uint64_t>(low);
    std::vector<uint32_t> nextOrder(n);
    std::vector<uint32_t> start(kBuckets);
    for (unsigned shift = 0; shift < 64 && (range >> shift) != 0; shift += kBits) {
        std::fill(start.begin(), start.end(), 0);
        for (size_t i = 0; i < n; i++)
            start[(keys[i] >> shift) & (kBuckets - 1)]++;
        uint32_t sum = 0;
        for (uint32_t &s : start) {
            const uint32_t count = s;
            s = sum;
            sum += count;
        }
        for (size_t i = 0; i < n; i++) {
            const uint32_t to = start[(keys[i] >> shift) & (kBuckets - 1)]++;
            nextKeys[to] = keys[i];
            nextOrder[to] = order[i];
        }
        keys.swap(nextKeys);
        order.swap(nextOrder);
    }
    return order;
}

// Fills the IDs and folders of the items at the nodes from the items, and
// clears their Parent links. Nodes and items lie anywhere in memory: both
// are fetched some steps ahead.
void take_links(PassItems &items)
{
    const size_t n = items.nodes.size();
    const size_t ahead = 8;
    items.ids.resize(n);
    items.parents.resize(n);
    for (size_t i = 0; i < n; i++) {
        if (i + 2 * ahead < n)
            __builtin_prefetch(&*items.nodes[i + 2 * ahead]);
        if (i + ahead < n)
            __builtin_prefetch(items.nodes[i + ahead]->get(), 1);
        RVFileDescriptor &item = **items.nodes[i];
        items.ids[i] = item.ID;
        items.parents[i] = item.Parent;
        item.Parent = nullptr;
    }
}

// Sorts the items at the nodes by ID (stable); their Parent links are null.
// When two share an ID the links are set to their folders for the
// resolution and true is returned. The items are moved through the nodes
// without walking the list or looking at the items.
bool sort_by_id(PassItems &items)
{
    std::vector<RVFoundFileList::iterator> &nodes = items.nodes;
    const size_t n = nodes.size();
    const size_t ahead = 8;
    const std::vector<uint32_t> order = stable_order(items.ids);
    const auto at = [&order](size_t i) { return order.empty() ? i : order[i]; };
    if (!order.empty()) {
        std::vector<boost::shared_ptr<RVFileDescriptor>> held(n);
        for (size_t i = 0; i < n; i++) {
            if (i + ahead < n)
                __builtin_prefetch(&*nodes[i + ahead], 1);
            held[i] = std::move(*nodes[i]);
        }
        for (size_t i = 0; i < n; i++) {
            if (i + ahead < n)
                __builtin_prefetch(&*nodes[i + ahead], 1);
            *nodes[i] = std::move(held[order[i]]);
        }
    }
    bool shared = false;
    for (size_t i = 1; i < n && !shared; i++)
        shared = items.ids[at(i - 1)] == items.ids[at(i)];
    if (shared)
        for (size_t i = 0; i < n; i++)
            (*nodes[i])->Parent = items.parents[at(i)];
    return shared;
}

// RemoveDuplicates of list, whose items (no null among them) are items,
// their Parent links cleared.
void remove_duplicates(RVFoundFileList &list, PassItems &items, int mode)
{
    if (!sort_by_id(items))
        return;
    // The items each folder was read into, so that they follow a new ID.
    std::unordered_multimap<const RVFileDescriptor *, RVFileDescriptor *> children;
    for (const auto &item : list)
        if (item->Parent != nullptr)
            children.emplace(item->Parent, item.get());
    const auto renumber = [&children](RVFileDescriptor &item) {
        item.ID = next_synthetic_id--;
        const auto range = children.equal_range(&item);
        for (auto child = range.first; child != range.second; ++child)
            child->second->ParentID = item.ID;
    };

    auto it = list.begin();
    std::vector<RVFoundFileList::iterator> run;
    while (it != list.end()) {
        run.clear();
        const int64_t id = (*it)->ID;
        for (; it != list.end() && (*it)->ID == id; ++it)
            run.push_back(it);
        const size_t c = run.size();
        if (c < 2)
            continue;
        size_t live = 0, folders = 0;
        for (const auto &r : run) {
            live += (*r)->IsDeleted ? 0 : 1;
            folders += (*r)->IsDirectory ? 1 : 0;
        }
        std::string text = "******* " + std::to_string(c) + " DUPLICATES FOUND *******\n" + run_dump(run) +
                           "******* " + std::to_string(live) + " out of " + std::to_string(c) +
                           " not marked deleted, " + std::to_string(folders) +
                           " out of which are directories. *******\n";
        if (live == 1) {
            for (const auto &r : run)
                if ((*r)->IsDeleted)
                    list.erase(r);
            text += ">>> 1 undeleted file: only the undelete file is kept.\n";
        } else if (live >= 2 || (live == 0 && folders > 0 && folders < c)) {
            text += "### WARNING ###: unresolved duplicate situation\n" + std::to_string(c) + " items. " +
                    std::to_string(live) + " undeleted files. " + std::to_string(folders) + " directories.\n";
            for (const auto &r : run)
                if (!(*r)->IsDirectory)
                    renumber(**r);
            text += "#1: Files with the same ID are reassigned with new unique IDs\n";
            for (const auto &r : run)
                if ((*r)->IsDeleted || ((*r)->IsDirectory && (*r)->DataBlocks.empty()))
                    list.erase(r);
            text += "#2: Deleted items and directories with no data block(corrupted) are removed.\n";
        } else if (mode == FATUtils::DUPLICATES_IN_FOLDER) {
            const std::string name = merged_name(run);
            (*run.back())->Name = name;
            for (size_t i = 0; i + 1 < c; i++)
                list.erase(run[i]);
            text += ">>> All deleted directories(files): Filter the name, keep one entry only.\nnew_name: " + name + "\n";
        } else {
            for (const auto &r : run)
                renumber(**r);
            text += ">>> duplicate items under different directories, new reserved IDs assigned.\n";
        }
        LogAtLevel2(text);
    }
    clear_parent_links(list);
}

} // namespace

namespace FATUtils {

FileList ReadDirectory(const boost::shared_ptr<RVFileDescriptor> &folder, RVFATPartition &partition,
                       bool recursive, bool deletedOnly, FileList out)
{
    WalkState walk;
    return read_folder(folder, partition, recursive, deletedOnly, out, walk);
}

int FixCorruptedDir(RVFATPartition &partition, const boost::shared_ptr<RVFileDescriptor> &file)
{
    if (!file || file->Corrupted == 0 || !file->IsDeleted || file->ID < 0 ||
        static_cast<uint64_t>(file->ID) > kClusterHighStep)
        return -1;
    const int clusterSize = static_cast<int>(partition.GetClusterSize());
    if (clusterSize < 2 * FAT_DIRENT_SIZE)
        return 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(clusterSize));
    RVFileType fatdir("fatdir");
    fatdir.Init();
    for (uint64_t candidate = static_cast<uint64_t>(file->ID) + kClusterHighStep; candidate < partition.maxCluster;
         candidate += kClusterHighStep) {
        const uint32_t cluster = static_cast<uint32_t>(candidate);
        std::fill(buffer.begin(), buffer.end(), 0);
        if (partition.Read(static_cast<int64_t>(partition.ClusterOffset(cluster)), clusterSize, buffer.data()) !=
            clusterSize)
            continue;
        if (!fatdir.CheckType(buffer.data(), clusterSize, nullptr, nullptr, 0, 1))
            continue;
        const RVDirEntryPtr self = RVDirEntry::Create(buffer.data());
        const RVDirEntryPtr parent = RVDirEntry::Create(buffer.data() + FAT_DIRENT_SIZE);
        if (!self || !parent || self->GetKind() != RVDirEntry::KIND_SHORT ||
            parent->GetKind() != RVDirEntry::KIND_SHORT)
            continue;
        if (static_cast<int32_t>(FATLocalSeconds(*self->GetCreateTime())) != file->CreateTime ||
            static_cast<int64_t>(parent->GetFirstCluster()) != file->ParentID)
            continue;
        const std::string text = "FATUtils::FixCorruptedDir: correct dirhead found @ cluster " + std::to_string(cluster);
        LogAtLevel2(text);
        std::cout << text << std::endl;
        file->ID = cluster;
        RVDataBlockList blocks;
        GenerateBlockList(self->GetFirstCluster(), partition, &blocks);
        if (!blocks.empty())
            file->DataBlocks = blocks;
        file->Corrupted = 0;
        return 0;
    }
    return 0;
}

void RemoveDuplicates(RVFoundFileList &list, int mode)
{
    PassItems items;
    items.nodes.reserve(list.size());
    for (auto it = list.begin(); it != list.end();) {
        if (*it)
            items.nodes.push_back(it++);
        else
            it = list.erase(it);
    }
    take_links(items);
    remove_duplicates(list, items, mode);
}

int FindFAT32DeletedFiles(RVFATPartition &partition, FileList &out)
{
    task_progress.SetStageText("读取FAT目录结构");
    task_progress.SetTotal(2);
    task_progress.SetDone(1);
    LogAtLevel2(">>> READING DIRECTORY TREE");
    const boost::shared_ptr<RVFileDescriptor> root = GetRootDirectory(partition);
    task_progress.SetCurrentItem("读取根目录……");
    // Without the boot sector's geometry there is no root to read: that is
    // a failure, not an empty partition.
    if (!root || !partition.initialized || root->DataBlocks.empty()) {
        LogAtLevel4(">>> FATUtils::FindFAT32DeletedFiles: unable to find root directory.");
        LogAtLevel4("exit");
        return -1;
    }
    // The walk hands out its items with their IDs and folders, so that the
    // duplicate pass need neither walk the whole list nor look at each item.
    PassItems items;
    WalkState walk;
    walk.items = &items;
    out = read_folder(root, partition, true, false, FileList(new RVFoundFileList()), walk);
    LogAtLevel2(">>> REMOVING POSSIBLE DUPLICATES ID FOR DIRECTORY TREE");
    remove_duplicates(*out, items, DUPLICATES_ACROSS_FOLDERS);
    return 0;
}

FileList ReadRecycleBin(RVFATPartition &partition)
{
    const boost::shared_ptr<RVFileDescriptor> folder = GetRecycleBinFolder(partition);
    if (!folder)
        return FileList();
    FileList items = ReadDirectory(folder, partition, true, true, FileList(new RVFoundFileList()));
    clear_parent_links(*items);
    return items;
}

} // namespace FATUtils
