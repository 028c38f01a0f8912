// FAT partitions whose structures cannot be fully trusted: cluster geometry
// rebuilt from directory heads found on disk, and the recovery of a FAT
// partition that the lost-partition search found.
#include <algorithm>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"

namespace {

// Partitions above this many sectors are not searched for fragments.
const uint32_t FRAGMENT_SEARCH_MAX_SECTORS = 4194304;

bool IsLegalClusterSize(uint64_t bytes)
{
    return bytes >= 512 && bytes <= 65536 && bytes % 512 == 0 && ((bytes / 512) & (bytes / 512 - 1)) == 0;
}

// Sets the partition up from the heads and a cluster size already computed.
int SetUpFromHeads(const RVFoundFileList &heads, RVFATPartition &partition, int cluster_bytes, bool quiet)
{
    const uint64_t data_start =
        FATUtils::CalcDataStart(partition.mpPart->part_offset, heads.front(), cluster_bytes);
    // A head before the data area it implies, or past the partition's end,
    // gives no geometry.
    if (data_start == 0 || data_start >= partition.mpPart->part_size) {
        if (!quiet)
            LogAtLevel4(">>> RVFATUtils::FakeFATPart: calculate data start failed");
        return -1;
    }
    partition.clusterBytes = static_cast<uint32_t>(cluster_bytes);
    partition.dataStart = data_start;
    partition.fatUsable = 0;
    partition.maxCluster =
        static_cast<uint32_t>((partition.mpPart->part_size - data_start) / static_cast<uint64_t>(cluster_bytes) + 1);
    partition.SetAllClustersFree();
    partition.initialized = 1;
    return 0;
}

// A lost file's clusters are guessed as one run from its first cluster
// through free clusters; a run that stops before the file's size met a
// cluster another file holds (or the volume's end): the guess is not the
// file, and it is marked so that no copy passes for whole. Live files of the
// tree follow their chains and are left to the copy's own length check.
void MarkGuessesCutShort(RVFoundFileList &files, bool deletedOnly)
{
    for (const boost::shared_ptr<RVFileDescriptor> &file : files)
        if (file && (file->IsDeleted || !deletedOnly) && !file->IsDirectory && file->Corrupted == 0 &&
            file->Size > 0 && file->GetSize() < static_cast<uint64_t>(file->Size))
            file->Corrupted = 1;
}

} // namespace

int FATUtils::CalcClusterFromDirs(const RVFoundFileList &heads)
{
    if (heads.size() < 2) {
        LogAtLevel3(">>> FATUtils::CalcClusterFromDirs: not enough dir heads");
        LogAtLevel3(std::to_string(heads.size()));
        return -1;
    }
    RVFileType fatdir("fatdir");
    fatdir.Init();
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> clusters;
    int64_t size = -1;
    for (const boost::shared_ptr<RVFileDescriptor> &head : heads) {
        if (!head || head->Size <= 0 || (size >= 0 && head->Size != size))
            return -2;
        if (stop_requested)
            return -1;
        size = head->Size;
        // Only the start is needed for the check; a head holds one chunk.
        std::vector<unsigned char> bytes(static_cast<size_t>(std::min<int64_t>(size, 65536)));
        const int wanted = static_cast<int>(bytes.size());
        if (head->ReadData(reinterpret_cast<char *>(bytes.data()), 0, wanted) != wanted ||
            !fatdir.CheckType(bytes.data(), wanted, nullptr, nullptr, 0, 1))
            return -3;
        offsets.push_back(head->GetFirstBlockOffsetOnDiks());
        clusters.push_back(static_cast<uint32_t>(head->ID));
    }
    std::sort(offsets.begin(), offsets.end());
    std::sort(clusters.begin(), clusters.end());
    const uint32_t cluster_span = clusters.back() - clusters.front();
    // All heads naming one cluster give no span to divide by.
    if (cluster_span == 0)
        return -1;
    const uint64_t bytes = (offsets.back() - offsets.front()) / cluster_span;
    if (!IsLegalClusterSize(bytes)) {
        LogAtLevel4(">>> RVFATUtils::CalcClusterFromDirs: Illegal cluster size.");
        LogAtLevel4(std::to_string(bytes));
        return -1;
    }
    return static_cast<int>(bytes);
}

int FATUtils::FakeFATPart(const RVFoundFileList &heads, RVFATPartition &partition)
{
    if (heads.size() < 2)
        return -1;
    const int cluster_bytes = FATUtils::CalcClusterFromDirs(heads);
    if (cluster_bytes <= 0) {
        LogAtLevel4(">>> RVFATUtils::FakeFATPart: calculate cluster size failed");
        return -1;
    }
    return SetUpFromHeads(heads, partition, cluster_bytes, false);
}

int FATUtils::FakeFATPart(RVFATPartition &partition)
{
    const int head_limit = 2;
    boost::shared_ptr<RVFileType> fatdir(new RVFileType("fatdir"));
    fatdir->Init();
    RVDataBlockList whole;
    whole.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(
        static_cast<int64_t>(partition.mpPart->part_offset), static_cast<int64_t>(partition.mpPart->part_size),
        partition.mpDisk)));
    FATUtils::ScanDataSegments(partition, whole, 512, FileTypeList(1, fatdir), head_limit);
    RVFoundFileList heads;
    if (fatdir->found_files_->size() >= 2) {
        auto last = fatdir->found_files_->end();
        heads.push_back(*std::prev(last, 2));
        heads.push_back(*std::prev(last, 1));
    }
    if (heads.size() != 2) {
        LogAtLevel4(">>> FATUtils::FakeFATPart: unable to find more than 2 directory heads.");
        return -1;
    }
    const int cluster_bytes = FATUtils::CalcClusterFromDirs(heads);
    if (cluster_bytes <= 0)
        return -1;
    return SetUpFromHeads(heads, partition, cluster_bytes, true);
}

int FATUtils::PartRecoverFAT32(RVFATPartition &partition, RVDirTreeList &out)
{
    if (partition.Init() < 0)
        return -1;
    // Init leaves a deleted partition without a free-cluster map. The found
    // volume's own FAT says which clusters its live files hold: a deleted
    // file whose first cluster is among them is marked by the walk, as
    // undelete marks it, instead of being read from another file's data.
    partition.freeSpaceMap.clear();
    if (partition.fatUsable) {
        partition.freeClusters = partition.BuildFreeSpaceMap(partition.freeSpaceMap);
        if (stop_requested)
            return 0; // a partial map would mark files on a guess
    } else
        partition.SetAllClustersFree(); // no FAT to tell: nothing is marked on a guess
    FileList files;
    FileList fragments;
    if (FATUtils::FindFAT32DeletedFiles(partition, files) != 0) {
        LogAtLevel4(">>> RVFAUtils::PartRecoverFAT32: error occurs in UndeleteFAT32Dirs.");
        return -1;
    }
    const std::string base =
        partition.GetFileSystemName() + "_" + SizeInGiBText(partition.mpPart->part_size) + "GB";
    boost::shared_ptr<RVDirTree> tree_files = NewResultTree(base + "_文件");
    boost::shared_ptr<RVDirTree> tree_fragments = NewResultTree(base + "_碎片");
    if (files) {
        MarkGuessesCutShort(*files, true);
        for (const boost::shared_ptr<RVFileDescriptor> &file : *files)
            tree_files->Insert(file);
    }
    tree_files->BuildDirTree();
    if (tree_files->mFilMap.size() <= 1 && partition.totalSectors <= FRAGMENT_SEARCH_MAX_SECTORS) {
        if (FATUtils::UndeleteFAT32Dirs(partition, fragments) != 0) {
            LogAtLevel4(">>> RVFAUtils::PartRecoverFAT32: error occurs in UndeleteFAT32DirSegs.");
            return -1;
        }
        if (fragments) {
            MarkGuessesCutShort(*fragments, false);
            for (const boost::shared_ptr<RVFileDescriptor> &file : *fragments)
                tree_fragments->Insert(file);
        }
    }
    tree_fragments->BuildDirTree();
    FATUtils::MarkFilesTakenByLaterOnes({tree_files.get(), tree_fragments.get()}, partition);
    out.push_back(tree_files);
    out.push_back(tree_fragments);
    return 0;
}
