#include "librv_src/librv/fs/ScanUnformat.h"

#include <iostream>
#include <memory>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSMFTRecord.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"

namespace {

const int32_t FAT_REUSED_MARK = 1;

// The current file system's free space; false when it cannot be told (no
// free-space map, or none free), so that nothing is marked on a guess.
bool CurrentFreeSpace(RVPartition &partition, RVDataBlockList &space)
{
    if (!partition.IsNTFS())
        partition.Init();
    return partition.GetFreeSpace(space) >= 0 && !space.empty();
}

// The partition as an object of its file system's class. A caller may hand
// a plain RVPartition (made without the file-system classes), whose Init and
// GetFreeSpace know nothing: the trace scan would search no space and no
// reused cluster would be marked.
struct FileSystemView {
    std::unique_ptr<RVNTFSPartition> ntfs;
    std::unique_ptr<RVFATPartition> fat;

    RVPartition *Of(RVPartition &partition)
    {
        if (partition.IsNTFS())
            return AsNTFSPartition(partition, ntfs);
        if (partition.IsFAT())
            return AsFATPartition(partition, fat);
        return &partition;
    }
};

void MarkReused(RVDirTreeList &results, RVDirTreeList::iterator from, const RVDataBlockList &space, int32_t mark)
{
    for (; from != results.end(); ++from)
        if (*from)
            MarkFilesOutsideFreeSpace(**from, space, mark);
}

} // namespace

int TryQuickUnformat(RVDirTreeList &results, RVPartition *partition, RVDisk *disk)
{
    boost::shared_ptr<RVDirTree> tree = NewResultTree("扫描到的文件");
    std::cout << "尝试闪电恢复..." << std::endl;
    RVNTFSMFTRecordList records;
    int64_t partitionOffset = 0;
    {
        std::unique_ptr<RVNTFSPartition> own;
        RVNTFSPartition *ntfs = nullptr;
        if (partition->IsNTFS()) {
            ntfs = AsNTFSPartition(*partition, own);
            ntfs->ScanRecordsBeyondMFT(records);
        } else {
            own.reset(new RVNTFSPartition(partition->mpPart, disk != nullptr ? disk : partition->mpDisk, true));
            ntfs = own.get();
            if (ntfs->Init() == 0)
                ntfs->ScanFileRecords(records, RV_MFT_ALL);
        }
        partitionOffset = static_cast<int64_t>(ntfs->mpPart->part_offset);
        const size_t count = records.size();
        if (count > 0) {
            std::cout << "扫描完成!\n总共扫描到" << count << "个文件\n开始分析文件目录结构，请耐心等候！" << std::endl;
            for (const boost::shared_ptr<RVNTFSMFTRecord> &record : records)
                tree->Insert(boost::shared_ptr<RVFileDescriptor>(
                    new RVFileDescriptor(record, partitionOffset, ntfs->mpDisk)));
            records.clear();
            tree->BuildDirTree();
        }
        results.push_back(tree);
        return static_cast<int>(count);
    }
}

int TraceUnformat(RVDirTreeList &results, RVPartition *partition, RVDisk *disk)
{
    if (!partition->IsNTFS())
        partition->Init();
    RVDataBlockList space;
    partition->GetFreeSpace(space);

    RVFileTypeList types;
    for (const char *extension : {"fatdir", "fatseg", "mft"}) {
        boost::shared_ptr<RVFileType> type(new RVFileType(extension));
        type->Init();
        types.push_back(type);
    }
    SearchFileTraces(partition, disk, space, types);

    auto type = types.begin();
    const boost::shared_ptr<RVFoundFileList> heads = (*type++)->found_files_;
    const boost::shared_ptr<RVFoundFileList> segments = (*type++)->found_files_;
    const boost::shared_ptr<RVFoundFileList> records = (*type)->found_files_;

    RecoverFoundMFTRecords(results, records, partition, disk);
    // The folders are read from the heads found: not once the job is stopped.
    if (!stop_requested)
        FATUnformat::RecoverFromDirList(heads, segments, partition, results);

    const std::string banner = "====================\n从DirList中恢复文件\n====================\n";
    std::cout << banner;
    LogAtLevel2(banner);
    return 0;
}

int ScanUnformat(RVDirTreeList &results, RVPartition *chosen, RVDisk *disk)
{
    if (chosen == nullptr || chosen->mpPart == nullptr)
        return ReportScanFailure("ScanUnformat");
    FileSystemView view;
    RVPartition *partition = view.Of(*chosen);
    const size_t before = results.size();
    const int quick = TryQuickUnformat(results, partition, disk);
    // A stopped job reads nothing more: no trace scan, and no free space to
    // mark the overwritten files by (the result is shown as stopped).
    if (stop_requested)
        return SCAN_DONE;
    if (quick <= 0) {
        const size_t traced = results.size();
        TraceUnformat(results, partition, disk);
        RVDataBlockList space;
        if (!stop_requested && CurrentFreeSpace(*partition, space)) {
            auto from = results.begin();
            std::advance(from, static_cast<long>(traced));
            // The NTFS tree comes first, the FAT trees after it.
            if (from != results.end()) {
                MarkFilesOutsideFreeSpace(**from, space, RV_NTFS_DATA_OVERWRITTEN);
                MarkReused(results, std::next(from), space, FAT_REUSED_MARK);
            }
        }
        return SCAN_DONE;
    }
    RVDataBlockList space;
    if (CurrentFreeSpace(*partition, space)) {
        auto from = results.begin();
        std::advance(from, static_cast<long>(before));
        MarkReused(results, from, space, RV_NTFS_DATA_OVERWRITTEN);
    }
    return SCAN_DONE;
}
