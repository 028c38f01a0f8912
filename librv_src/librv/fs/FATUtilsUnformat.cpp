// The FAT stage of format recovery: the old volume's layout guessed from the
// directory heads found in free space, then its folders read through a FAT
// partition faked on that layout.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"

namespace FATUnformat {

// Set to 1 only by RecoverFromDirList, once it has accepted its input; the stages below refuse to
// run while it is 0. This state is shared by the whole process, so only one recovery can run at a
// time.
int inited_ = 0;
// The guessed old volumes: ClusterDirs creates them, ClusterDirSegs gives them ranges and
// segments, and ConstructDirTrees rebuilds each one.
std::list<boost::shared_ptr<GuessFAT>> fat_list_;
boost::shared_ptr<RVFoundFileList> dir_list_;
boost::shared_ptr<RVFoundFileList> seg_list_;
// Borrowed, not owned, and still set after RecoverFromDirList returns, so the partition must
// outlive later calls of the stages.
RVPartition *partition_ = nullptr;

} // namespace FATUnformat

namespace {

const char BANNER_LINE[] = ">>> ===============================";

void Banner(const std::string &title)
{
    LogAtLevel2(BANNER_LINE);
    LogAtLevel2(title);
    LogAtLevel2(BANNER_LINE);
}

void LogBoth(const std::string &text)
{
    LogAtLevel2(text);
    std::cout << text << std::flush;
}

std::string Hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

void LogNotInited(const char *operation)
{
    LogAtLevel4(std::string("FATUnformat::") + operation + ": class not properly inited.");
    LogAtLevel4("inited_: " + std::to_string(FATUnformat::inited_) + "\tfat_list_ size: " +
                std::to_string(FATUnformat::fat_list_.size()));
}

void Prefix(RVDirTree &tree, const std::string &prefix)
{
    tree.mName = prefix + tree.mName;
    // The root entry carries the tree's name too, and both must change together.
    if (tree.mRoot)
        tree.mRoot->Name = tree.mName;
}

// A tree of the files, linked and appended; its number of entries.
size_t AppendTree(RVDirTreeList &results, const std::string &name, const RVFoundFileList &files)
{
    boost::shared_ptr<RVDirTree> tree = NewResultTree(name);
    for (const boost::shared_ptr<RVFileDescriptor> &file : files)
        if (file)
            tree->Insert(file);
    tree->BuildDirTree();
    results.push_back(tree);
    return tree->mFilMap.size();
}

} // namespace

// Splits the heads, in list order, into runs whose neighbouring pairs give the same cluster size,
// and makes one guess of each run. Returns -1 when stopped or when no guess comes out.
int FATUnformat::ClusterDirs()
{
    if (inited_ == 0 || !dir_list_) {
        LogAtLevel4("FATUnformat::ClusterDirs: class not properly inited.");
        return -1;
    }
    std::vector<boost::shared_ptr<RVFileDescriptor>> heads(dir_list_->begin(), dir_list_->end());
    std::vector<int> sizes;
    for (size_t i = 0; i + 1 < heads.size(); i++) {
        // A stopped job makes no guess from the sizes of only some pairs.
        if (stop_requested)
            return -1;
        const RVFoundFileList pair = {heads[i], heads[i + 1]};
        sizes.push_back(FATUtils::CalcClusterFromDirs(pair));
    }
    std::string values;
    for (const int size : sizes)
        values += std::to_string(size) + "\t";
    LogAtLevel2("RVFATUnformat::ClusterDirs: Calculated cluster size:");
    LogAtLevel2(values);
    // There is one size fewer than there are heads. Repeating the last gives every head an entry,
    // so sizes[first] is valid for the final head too. The input check in RecoverFromDirList
    // ensures at least two heads and thus one size.
    if (!sizes.empty())
        sizes.push_back(sizes.back());

    // Traced for five heads with pair sizes 4096, 4096, 8192, 8192, padded with another 8192: the
    // first run stops at p = 2 and takes heads 0 to 2, the second takes heads 3 and 4.
    size_t first = 0;
    while (first < heads.size()) {
        const int v = sizes[first];
        size_t p = first + 1;
        while (p < heads.size() && sizes[p] == v)
            p++;
        // The head at p closes the run's last pair and so belongs to the run, although the pair it
        // opens has a different size.
        const size_t last = p < heads.size() ? p : heads.size() - 1;
        // Happens only when the final head is left over by itself, as a run otherwise holds at
        // least two.
        if (last == first) {
            LogAtLevel4(">>> RVFATUnformat::ClusterDirs: not enough dirs.");
        } else {
            boost::shared_ptr<GuessFAT> guess(new GuessFAT());
            // Copies the pointers, not the descriptors, so a head renamed in UnformatFAT32 is
            // renamed in dir_list_ as well.
            guess->heads.assign(heads.begin() + static_cast<long>(first), heads.begin() + static_cast<long>(last) + 1);
            guess->clusterSize = v;
            fat_list_.push_back(guess);
        }
        first = last + 1;
    }
    if (fat_list_.empty()) {
        LogAtLevel4("FATUnformat::ClusterDirs: fail to create even one FAT32 parameter.");
        return -1;
    }
    return 0;
}

int FATUnformat::ClusterDirSegs()
{
    if (inited_ == 0 || fat_list_.empty() || partition_ == nullptr || partition_->mpPart == nullptr) {
        LogNotInited("ClusterDirSegs");
        return -1;
    }
    for (const boost::shared_ptr<GuessFAT> &guess : fat_list_) {
        // A guess first spans the disk offsets from its first head to its last. Segments between
        // the ranges of two guesses belong to neither and are only logged.
        guess->rangeStart = guess->heads.front()->GetFirstBlockOffsetOnDiks();
        guess->rangeEnd = guess->heads.back()->GetFirstBlockOffsetOnDiks();
    }
    const uint64_t start = partition_->mpPart->part_offset;
    // The outer guesses are stretched to the partition's ends. For heads at 5000 and 9000, then
    // 20000 and 30000, in a partition from 0 to 50000, the ranges are 0 to 9000 and 20000 to
    // 50000. A single guess gets the whole partition.
    fat_list_.front()->rangeStart = start;
    fat_list_.back()->rangeEnd = start + partition_->mpPart->part_size;
    if (!seg_list_)
        return 0;
    for (const boost::shared_ptr<RVFileDescriptor> &segment : *seg_list_) {
        if (!segment)
            continue;
        const uint64_t at = segment->GetFirstBlockOffsetOnDiks();
        bool placed = false;
        // Both bounds are exclusive, and the first guess that fits takes the segment, so none is
        // read under two layouts.
        for (const boost::shared_ptr<GuessFAT> &guess : fat_list_)
            if (guess->rangeStart < at && at < guess->rangeEnd) {
                guess->segments.push_back(segment);
                placed = true;
                break;
            }
        if (!placed) {
            LogAtLevel3("FATUnformat::ClusterDirSegs: fail to cluster dirseg");
            LogAtLevel3("directory segment @ " + Hex(at - start));
        }
    }
    return 0;
}

namespace {

// Rebuilds every guess, the n-th into into(guess), and prefixes the trees
// each appended with "n# " (a guess that fails still uses up its number).
template <typename Into> int ConstructEachGuess(Into into)
{
    using namespace FATUnformat;
    if (inited_ == 0 || fat_list_.empty()) {
        LogNotInited("ConstructDirTrees");
        return -1;
    }
    int n = 0;
    for (const boost::shared_ptr<GuessFAT> &guess : fat_list_) {
        // A stop keeps the trees of the guesses already rebuilt, and the result is still 0.
        if (stop_requested)
            break;
        n++;
        RVDirTreeList &results = into(*guess);
        // UnformatFAT32 appends to a list that may already hold the trees of earlier guesses.
        // Remembering the size keeps those from being prefixed twice; a guess that fails appends
        // nothing, and the loop below then has no work.
        const size_t before = results.size();
        UnformatFAT32(results, guess->heads, guess->segments, partition_);
        auto tree = results.begin();
        std::advance(tree, static_cast<long>(before));
        for (; tree != results.end(); ++tree)
            Prefix(**tree, std::to_string(n) + "# ");
    }
    return 0;
}

} // namespace

int FATUnformat::ConstructDirTrees(RVDirTreeList &results)
{
    // Every guess appends to the caller's one list, where the number prefix tells their equally
    // named trees apart.
    return ConstructEachGuess([&results](GuessFAT &) -> RVDirTreeList & { return results; });
}

int FATUnformat::ConstructDirTrees()
{
    // Here each guess keeps its trees in its own list, and the number prefix is still added.
    return ConstructEachGuess([](GuessFAT &guess) -> RVDirTreeList & { return guess.trees; });
}

int FATUnformat::RecoverFromDirList(const boost::shared_ptr<RVFoundFileList> &heads,
                                    const boost::shared_ptr<RVFoundFileList> &segments, RVPartition *partition,
                                    RVDirTreeList &results)
{
    // The state of an earlier run is cleared before the input is judged, so that rejected input
    // leaves inited_ at 0 and the stages cannot work on old lists.
    dir_list_.reset();
    seg_list_.reset();
    partition_ = nullptr;
    fat_list_.clear();
    inited_ = 0;
    if (heads && heads->size() >= 2 && segments && partition != nullptr) {
        dir_list_ = heads;
        seg_list_ = segments;
        partition_ = partition;
        inited_ = 1;
    }
    // The order matters: the second stage needs the guesses of the first, and the third needs
    // their segments. Each stage checks the shared state itself, so their results are not looked
    // at; a failure shows as no trees added, while this function returns 0.
    ClusterDirs();
    ClusterDirSegs();
    ConstructDirTrees(results);
    return 0;
}

// Returns the number of entries in the two trees it appends, 0 when stopped before the start, -1
// for fewer than two heads or no partition record, and -2 when no layout could be worked out.
int UnformatFAT32(RVDirTreeList &results, RVFoundFileList &heads, RVFoundFileList &segments, RVPartition *partition)
{
    LogBoth("扫描到 " + std::to_string(heads.size()) + " 个目录头\n" + "扫描到 " + std::to_string(segments.size()) +
            " 个目录碎片\n");
    if (heads.size() < 2 || partition == nullptr || partition->mpPart == nullptr) {
        LogAtLevel4(">>> Unformat FAT32: Unable to find enough FAT directories.");
        return -1;
    }
    if (stop_requested)
        return 0;
    task_progress.SetStageText("计算FAT参数");
    task_progress.SetTotal(2);
    task_progress.SetDone(1);

    // The layout is faked on this local object, which the reads below use in place of the caller's
    // partition.
    RVFATPartition fat(*partition);
    // The copy has reported why it holds no record: nothing to rebuild on.
    if (fat.mpPart == nullptr)
        return -2;
    if (FATUtils::FakeFATPart(heads, fat) != 0) {
        LogAtLevel4(">>> Unformat FAT32: fail to guess FAT parameters from direcotry heads.");
        return -2;
    }
    std::ostringstream parameters;
    parameters << "计算出的FAT参数 :\n簇大小: " << fat.clusterBytes << "\n数据块开始: " << fat.dataStart
               << "\n最大簇号: " << fat.maxCluster;
    LogAtLevel2(parameters.str());
    std::cout << parameters.str() << std::endl;

    FATUtils::MergeDirSectors(fat, heads, segments);

    std::cout << "分析目录头和目录碎片......\n";
    Banner(">>> DIRHEAD: RECOVERING FILES FROM DIRECTORY HEADS");
    task_progress.SetStageText("从FAT32目录头中读取文件");
    task_progress.SetTotal(heads.size());
    task_progress.SetDone(0);
    FATUtils::FileList files(new RVFoundFileList());
    // Each head is read without recursion, since subfolders that were found have their own turn in
    // this list. The list goes in and comes back, so files grows with every head.
    for (const boost::shared_ptr<RVFileDescriptor> &head : heads) {
        if (!head)
            LogAtLevel3(">>> Reading Directory Heads: Empty shared pointer");
        else
            files = FATUtils::ReadDirectory(head, fat, false, false, files);
        task_progress.AddDone(1);
    }
    Banner(">>> DIRHEAD: REMOVING DUPLICATE FILES");
    FATUtils::RemoveDuplicates(*files, FATUtils::DUPLICATES_ACROSS_FOLDERS);

    Banner(">>> DIRHEAD: REMOVING EXTRA DIRECTORY HEADS");
    int k = 0;
    RVFoundFileList extraHeads;
    for (const boost::shared_ptr<RVFileDescriptor> &head : heads) {
        if (!head)
            continue;
        boost::shared_ptr<RVFileDescriptor> listed;
        // ReadDirectory sets ParentID to the ID of the folder it reads. A head with ID 9 and
        // parent 5 therefore matches the entry for cluster 9 read from folder 5, and is dropped
        // because that entry already has a proper name.
        for (const boost::shared_ptr<RVFileDescriptor> &file : *files)
            if (file && file->IsDirectory && file->ID == head->ID && file->ParentID == head->ParentID) {
                listed = file;
                break;
            }
        if (listed) {
            LogAtLevel2("Ignore " + head->Name + "for existing " + listed->Name + ".");
            continue;
        }
        // Only heads that no entry names are numbered, so the numbers have no gaps: DIRHEAD_0,
        // DIRHEAD_1 and so on.
        head->Name = "DIRHEAD_" + std::to_string(k++);
        extraHeads.push_back(head);
    }
    // The heads join after the duplicate pass, which therefore cannot merge or renumber them.
    files->splice(files->end(), extraHeads);

    Banner(">>> DIRSEG: RECOVERING FILES FROM DIRECTORY SEGMENTS");
    task_progress.SetStageText("从FAT目录碎片中读取文件");
    // Kept apart from files, so the duplicate pass below compares the pieces only with one
    // another.
    FATUtils::FileList pieces(new RVFoundFileList());
    FATUtils::SegsToFiles(fat, segments, 0, pieces, false);
    FATUtils::RemoveDuplicates(*pieces, FATUtils::DUPLICATES_ACROSS_FOLDERS);

    LogBoth("从目录头中扫描到 " + std::to_string(files->size()) + " 个文件（目录）\n" + "从目录碎片中扫描到 " +
            std::to_string(pieces->size()) + " 个文件（目录）\n");
    std::cout << "构建目录结构.....\n";

    // Two statements: the operands of + are evaluated in no fixed order, and
    // the trees must stand in this one.
    size_t entries = AppendTree(results, "FAT/丢失的文件", *files);
    entries += AppendTree(results, "FAT/文件碎片", *pieces);
    // The results may hold trees of earlier guesses, so the two just appended are picked from the
    // end of the list.
    FATUtils::MarkFilesTakenByLaterOnes({std::prev(results.end(), 2)->get(), results.back().get()}, fat);
    return static_cast<int>(entries);
}

// Adds mark to Corrupted for each file with data that is not wholly inside the free extents.
// Folders are left alone.
void MarkFilesOutsideFreeSpace(RVDirTree &tree, const RVDataBlockList &freeSpace, int32_t mark)
{
    // Free extents by disk offset, joined where they touch.
    std::map<uint64_t, uint64_t> free;
    for (const boost::shared_ptr<RVFileDataBlock> &block : freeSpace) {
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (extent != nullptr && extent->mSize > 0 && extent->mOffset >= 0)
            free[static_cast<uint64_t>(extent->mOffset)] =
                static_cast<uint64_t>(extent->mOffset) + static_cast<uint64_t>(extent->mSize);
    }
    // Follows the range from one free extent to the next until it is covered or meets a gap. With
    // free 0 to 100 and 100 to 300, the range 50 to 250 steps to 100, then 300, and is inside; 250
    // to 350 reaches 300, finds nothing further and is not.
    auto inside = [&free](uint64_t from, uint64_t to) {
        while (from < to) {
            // upper_bound gives the first extent starting behind from, so the one before it is the
            // only candidate to hold from; if there is none before it, from is not free.
            auto next = free.upper_bound(from);
            if (next == free.begin())
                return false;
            --next;
            if (next->second <= from)
                return false;
            from = next->second;
        }
        return true;
    };
    for (const auto &entry : tree.mFilMap) {
        RVFileDescriptor *file = entry.second.get();
        if (file == nullptr || file->IsDirectory)
            continue;
        for (const boost::shared_ptr<RVFileDataBlock> &block : file->DataBlocks) {
            const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
            if (extent == nullptr || extent->mFlagA || extent->mSize <= 0)
                continue;
            const uint64_t from = static_cast<uint64_t>(extent->mOffset);
            if (!inside(from, from + static_cast<uint64_t>(extent->mSize))) {
                // The mark is or-ed in, which keeps marks set earlier, and one extent outside is
                // enough to end the file's check.
                file->Corrupted |= mark;
                break;
            }
        }
    }
}
