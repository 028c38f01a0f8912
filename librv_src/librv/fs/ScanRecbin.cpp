/*
 * Walks the given partitions in order and turns the recycle bin of each NTFS or FAT one into a
 * result tree. Both readers view the partition as its file system's class, collect the entries,
 * file them in a new tree, build its folders and append it last, so an empty bin leaves no tree.
 * Their return values decide whether the whole scan counts as failed.
 */
#include "librv_src/librv/fs/ScanRecbin.h"

#include <iostream>
#include <memory>
#include <string>

#include "base/TaskProgress.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"

static const char DRIVER[] = "ScanRecbin";

// 1: a tree appended, 0: nothing to show, -1: the volume could not be read.
static int ReadNTFSBin(RVDirTreeList &results, RVPartition &partition, const std::string &name)
{
    std::unique_ptr<RVNTFSPartition> own;
    RVNTFSPartition &ntfs = *AsNTFSPartition(partition, own);
    RVNTFSMFTRecordList records;
    // After a stop request the report gives SCAN_DONE, so a read cut short by the user counts as
    // nothing to show and not as a failure.
    if (ntfs.ReadRecycleBin(records) < 0)
        return ScanFailed(ReportScanFailure(DRIVER)) ? -1 : 0;
    // The count is told here because InsertMFTRecords empties the list.
    std::cout << "扫描完成!\n总共扫描到 " << records.size() << "个文件记录!" << std::endl;
    if (records.empty())
        return 0;
    std::cout << "开始分析文件目录结构，请耐心等候！" << std::endl;
    boost::shared_ptr<RVDirTree> tree = NewResultTree(name);
    InsertMFTRecords(*tree, records, ntfs);
    tree->BuildDirTree();
    results.push_back(tree);
    return 1;
}

static int ReadFATBin(RVDirTreeList &results, RVPartition &partition, const std::string &name)
{
    std::unique_ptr<RVFATPartition> own;
    RVFATPartition &fat = *AsFATPartition(partition, own);
    fat.Init();
    const FATUtils::FileList found = FATUtils::ReadRecycleBin(fat);
    if (!found || found->empty())
        return 0;
    boost::shared_ptr<RVDirTree> tree = NewResultTree(name);
    // The folder itself, so that the tree shows it and the recycled files
    // inside it get their names back.
    const boost::shared_ptr<RVFileDescriptor> folder = FATUtils::GetRecycleBinFolder(fat);
    if (folder && folder->ID > 0) {
        // The folder's own parent is not added here, so its parent number is cleared before the
        // insert.
        folder->ParentID = 0;
        tree->Insert(folder);
    }
    for (const boost::shared_ptr<RVFileDescriptor> &file : *found)
        tree->Insert(file);
    // Runs once the tree is filled, as files inserted later would not be looked at.
    FATUtils::MarkFilesTakenByLaterOnes({tree.get()}, fat);
    tree->BuildDirTree();
    results.push_back(tree);
    return 1;
}

int ScanRecbin(RVDirTreeList &results, const std::list<boost::shared_ptr<RVPartition>> &partitions)
{
    const size_t n = partitions.size();
    size_t i = 0;
    bool anyRead = false;
    bool anyFailed = false;
    for (const boost::shared_ptr<RVPartition> &partition : partitions) {
        if (stop_requested)
            break;
        // Counted before the checks, so a skipped partition still uses up its number: NTFS, null,
        // FAT give trees 1 and 3.
        i++;
        task_progress.SetStageText("正在扫描回收站中的文件(" + std::to_string(i) + "/" + std::to_string(n) + ")");
        if (!partition || partition->mpPart == nullptr)
            continue;
        const std::string name = "回收站" + std::to_string(i) + "丢失的文件";
        int got = 0;
        if (partition->IsNTFS())
            got = ReadNTFSBin(results, *partition, name);
        else if (partition->IsFAT())
            got = ReadFATBin(results, *partition, name);
        else
            continue;
        if (got < 0)
            anyFailed = true;
        else
            anyRead = true;
    }
    // One volume that was read, even with an empty bin, makes the scan a success. With no NTFS or
    // FAT partition both flags stay false, which is SCAN_DONE too.
    return anyFailed && !anyRead ? SCAN_FAILED : SCAN_DONE;
}
