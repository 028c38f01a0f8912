/*
 * Lists the deleted files of one partition, choosing the method by file system. NTFS records
 * marked unused become one tree; on FAT, a directory walk and a search for directory fragments
 * fill two. Trees are appended to the results only at the end, so a failed scan adds none. A stop
 * request cuts the FAT scan short without making it a failure.
 */
#include "librv_src/librv/fs/ScanDeletedFileRecord.h"

#include <iostream>
#include <memory>

#include "base/TaskProgress.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSMFTRecord.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"

static const char DRIVER[] = "ScanDeletedFileRecord";

static int ScanNTFS(RVDirTreeList &results, RVNTFSPartition &ntfs)
{
    RVNTFSMFTRecordList records;
    if (ntfs.ScanFileRecords(records, RV_MFT_NOT_IN_USE) < 0)
        return ReportScanFailure(DRIVER, ntfs.mpDisk);
    // The count can exceed the number of deleted files, since the records include in-use folders
    // added to complete their paths.
    std::cout << "扫描完成!\n总共扫描到 " << records.size() << "个文件记录!" << std::endl;
    if (records.empty())
        return SCAN_DONE;
    boost::shared_ptr<RVDirTree> tree = NewResultTree("丢失的文件");
    std::cout << "开始分析文件目录结构，请耐心等候！" << std::endl;
    InsertMFTRecords(*tree, records, ntfs);
    tree->BuildDirTree();
    results.push_back(tree);
    return SCAN_DONE;
}

static int ScanFAT(RVDirTreeList &results, RVFATPartition &fat)
{
    // A refused boot sector leaves no geometry to read the volume by.
    if (fat.Init() < 0)
        return ReportScanFailure(DRIVER, fat.mpDisk);
    // Stopped while the FAT was read: the partition has no geometry to walk.
    if (stop_requested)
        return SCAN_DONE;

    std::cout << "正在扫描目录结构，请耐心等待..." << std::endl;
    FATUtils::FileList found;
    if (FATUtils::FindFAT32DeletedFiles(fat, found) < 0)
        return ReportScanFailure(DRIVER, fat.mpDisk);
    FATUtils::FileList fragments;
    // A stop during the directory walk skips only this search; files already found still reach the
    // result trees.
    if (!stop_requested) {
        std::cout << "正在扫描目录碎片，请耐心等待..." << std::endl;
        FATUtils::UndeleteFAT32Dirs(fat, fragments);
    }

    boost::shared_ptr<RVDirTree> lost = NewResultTree("FAT/丢失的文件");
    boost::shared_ptr<RVDirTree> pieces = NewResultTree("FAT/文件碎片");
    if (found && !found->empty()) {
        std::cout << "从目录结构扫描到" << found->size() << "个文件(目录)。" << std::endl;
        for (const boost::shared_ptr<RVFileDescriptor> &file : *found) {
            // The walk also returns entries that are not deleted, which stay only if Selected is
            // set. Corrupted overrides both: a deleted entry with Corrupted 1 is dropped.
            if (!file || !(file->IsDeleted || file->Selected) || file->Corrupted != 0)
                continue;
            lost->Insert(file);
            file->Selected = false; // the user starts with nothing ticked
        }
        std::cout << "其中删除的项一共" << lost->mFilMap.size() << "个。" << std::endl;
    }
    // A single item cannot be a folder with its files: nothing was found.
    if (fragments && fragments->size() != 1) {
        // An empty list gets here too, reporting 0 and inserting nothing; only a size of exactly 1
        // is skipped.
        std::cout << "从目录碎片中扫描到" << fragments->size() << "个删除的文件(目录)。" << std::endl;
        for (const boost::shared_ptr<RVFileDescriptor> &file : *fragments)
            if (file)
                pieces->Insert(file);
    }
    // Needs both trees filled, as it takes them together in one call; an item inserted later would
    // be missed.
    FATUtils::MarkFilesTakenByLaterOnes({lost.get(), pieces.get()}, fat);
    std::cout << "正在整理目录结构...\n" << std::flush;
    lost->BuildDirTree();
    pieces->BuildDirTree();
    results.push_back(lost);
    results.push_back(pieces);
    return SCAN_DONE;
}

int ScanDeletedFileRecord(RVDirTreeList &results, RVPartition &partition, RVDisk *)
{
    if (partition.mpPart == nullptr)
        return ReportScanFailure(DRIVER);
    if (partition.IsNTFS()) {
        // Declared outside the call so that a partition object placed in it lives until the scan
        // returns.
        std::unique_ptr<RVNTFSPartition> own;
        return ScanNTFS(results, *AsNTFSPartition(partition, own));
    }
    // The FAT reader has no 12-bit entries.
    if (partition.IsFAT12())
        return ReportUnreadFileSystem();
    // Asked after IsFAT12, so a 12-bit volume never reaches ScanFAT.
    if (partition.IsFAT()) {
        std::unique_ptr<RVFATPartition> own;
        return ScanFAT(results, *AsFATPartition(partition, own));
    }
    // Other file systems count as done, with no tree and no report.
    return SCAN_DONE;
}
