#include "librv_src/librv/fs/ScanDriver.h"

#include <cstdio>

#include <boost/make_shared.hpp>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"
#include "librv_src/librv/services/RVError.h"
#include "librv_src/librv/services/TaskProgress.h"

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

void RVReadFailureWatch::Watch(const RVDisk *disk)
{
    if (disk == nullptr)
        return;
    for (const Watched &w : mDisks)
        if (w.disk == disk)
            return;
    mDisks.push_back(Watched{disk, disk->UnreadableSectorCount()});
}

std::vector<std::string> RVReadFailureWatch::FailureTexts() const
{
    std::vector<std::string> texts;
    for (const Watched &w : mDisks) {
        const uint64_t sectors = w.disk->UnreadableSectorCount() - w.before;
        if (sectors == 0)
            continue;
        const uint64_t sectorSize = w.disk->mpDiskRecord != nullptr ? w.disk->mpDiskRecord->sector_size : 0;
        const uint64_t kib = (sectors * sectorSize + 1023) / 1024;
        texts.push_back("无法读取" + std::to_string(sectors) + "个扇区(共" + std::to_string(kib) +
                        " KB)：" + w.disk->UnreadableSectorsText());
    }
    return texts;
}

int RVReadFailureWatch::Report(int result) const
{
    const std::vector<std::string> texts = FailureTexts();
    for (const std::string &text : texts)
        RVError::Error(text, true, true, RV_REPORT_ERROR);
    return texts.empty() ? result : SCAN_FAILED;
}

RVFATPartition *AsFATPartition(RVPartition &partition, std::unique_ptr<RVFATPartition> &own)
{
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
        if (filed != tree.mFilMap.end())
            hint = std::next(filed);
    }
    records.clear();
}
