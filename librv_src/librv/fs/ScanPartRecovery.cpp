#include "librv_src/librv/fs/ScanPartRecovery.h"

#include <iterator>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/fs/ScanDriver.h"

static const char DRIVER[] = "ScanPartRecovery";

// Every MFT record, in use or not, into one tree; the tree is appended also
// when the volume cannot be read. SCAN_FAILED (reported) in that case.
static int RecoverNTFS(RVDirTreeList &results, RVNTFSPartition &ntfs)
{
    boost::shared_ptr<RVDirTree> tree =
        NewResultTree("NTFS_" + SizeInGiBText(ntfs.mpPart->part_size) + "GB_文件");
    RVNTFSMFTRecordList records;
    const int walked = ntfs.ScanFileRecords(records, RV_MFT_ALL);
    if (walked > 0)
        InsertMFTRecords(*tree, records, ntfs);
    tree->BuildDirTree();
    results.push_back(tree);
    return walked < 0 ? ReportScanFailure(DRIVER, ntfs.mpDisk) : SCAN_DONE;
}

// The trees from first to the end of results, of a partition cut by the
// disk's end, say so in their names (and so in their rows).
static void MarkPastDiskEnd(RVDirTreeList &results, RVDirTreeList::iterator first, const std::string &mark)
{
    for (; first != results.end(); ++first) {
        RVDirTree &tree = **first;
        tree.mName += mark;
        if (tree.mRoot)
            tree.mRoot->Name = tree.mName;
    }
}

int ScanPartRecovery(RVDirTreeList &results, RVDisk *disk, RVReadFailureWatch *watch)
{
    if (disk == nullptr || disk->mpDiskRecord == nullptr)
        return ReportScanFailure(DRIVER);
    std::list<boost::shared_ptr<RVPartition>> found = disk->SearchPartitions();
    int result = SCAN_DONE;
    // A stopped search may have missed partitions: none is walked. A stop
    // during a walk leaves the partitions after it unwalked.
    for (const boost::shared_ptr<RVPartition> &partition : found) {
        if (stop_requested)
            break;
        if (!partition || partition->mpPart == nullptr || !partition->IsDeleted())
            continue;
        int one = SCAN_DONE;
        const std::string mark = partition->PastDiskEndMark();
        if (watch != nullptr && FileSystemIsRead(*partition))
            watch->Watch(*partition);
        const size_t before = results.size();
        if (partition->IsNTFS()) {
            std::unique_ptr<RVNTFSPartition> own;
            one = RecoverNTFS(results, *AsNTFSPartition(*partition, own));
        } else if (partition->IsFAT12()) {
            // Found, but the FAT reader has no 12-bit entries: the user is
            // pointed to deep recovery.
            one = ReportUnreadFileSystem();
        } else if (partition->IsFAT()) {
            std::unique_ptr<RVFATPartition> own;
            if (RVFAUtils::PartRecoverFAT32(*AsFATPartition(*partition, own), results) < 0)
                one = ReportScanFailure(DRIVER, disk);
        }
        if (!mark.empty())
            MarkPastDiskEnd(results, std::next(results.begin(), static_cast<long>(before)), mark);
        if (ScanFailed(one))
            result = one;
    }
    return result;
}
