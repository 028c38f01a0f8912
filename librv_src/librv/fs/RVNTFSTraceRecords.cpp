// NTFS file records found by the trace scan (or by carving for them), each
// parsed on its own (no volume is mounted) and arranged in one tree.
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "carver/file_formats.h"
#include "librv_src/librv/carving/CarvingDriver.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/FATUtilsFormat.h"
#include "librv_src/librv/fs/RVNTFSMFTRecord.h"
#include "librv_src/librv/fs/ScanDriver.h"

namespace {

const int RECORD_BYTES = 1024;

// Base-2 logarithm rounded down: significant bits minus one (0 for 0).
uint8_t FloorLog2(uint32_t value)
{
    return value == 0 ? 0 : static_cast<uint8_t>(31 - __builtin_clz(value));
}

} // namespace

int ParseFileRecordsInMFTFiles(const RVFileDescriptor &trace, RVFoundFileList &out, RVPartition *partition,
                               RVDisk *disk)
{
    if (trace.IsDirectory || trace.Size <= 0 || partition == nullptr || partition->mpPart == nullptr)
        return 0;
    // The parser reads only the cluster size and its logarithm.
    ntfs_volume *volume = static_cast<ntfs_volume *>(calloc(1, sizeof(ntfs_volume)));
    if (volume == nullptr)
        return 0;
    volume->cluster_size = partition->GetClusterSize();
    volume->cluster_size_bits = FloorLog2(volume->cluster_size);

    // The trace's blocks are shared with the found list; reading needs a
    // descriptor of its own.
    RVFileDescriptor chunk(trace.ID, trace.ParentID, false, trace.Name, trace.Size, 0, 0, 0, false, trace.DataBlocks,
                           false);
    std::vector<unsigned char> buffer(RECORD_BYTES);
    const uint64_t partitionOffset = partition->mpPart->part_offset;
    for (int64_t o = 0; o < trace.Size; o += RECORD_BYTES) {
        LogAtLevel1("read mft buffer, offset: " + std::to_string(o) + " size :" + std::to_string(RECORD_BYTES));
        const int got = chunk.ReadData(reinterpret_cast<char *>(buffer.data()), o, RECORD_BYTES);
        if (got == RECORD_BYTES) {
            // On disk the last two bytes of each sector hold the update
            // sequence number; a record whose sectors do not all carry it is
            // torn and its bytes cannot be trusted.
            if (ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(buffer.data()), RECORD_BYTES) != 0)
                continue;
            boost::shared_ptr<RVNTFSMFTRecord> record(new RVNTFSMFTRecord());
            if (record->Parse(buffer.data(), RECORD_BYTES, partitionOffset, disk, volume) >= 0 &&
                !record->IsMetadataFile())
                out.push_back(boost::shared_ptr<RVFileDescriptor>(
                    new RVFileDescriptor(record, static_cast<int64_t>(partitionOffset), disk)));
        } else if (got > 0) {
            RVError::Error("ParseFileRecordsInMFTFiles 读取 mftRecordFile 的数据流出错!", true, true,
                           RV_REPORT_ERROR);
        }
    }
    free(volume);
    return 0;
}

int RecoverFoundMFTRecords(RVDirTreeList &results, const boost::shared_ptr<RVFoundFileList> &traces,
                           RVPartition *partition, RVDisk *disk)
{
    task_progress.SetStageText("正在解析扫描到的MFT(1/2)...");
    boost::shared_ptr<RVDirTree> tree = NewResultTree("NTFS扫描到的文件");
    RVFoundFileList files;
    task_progress.SetTotal(traces ? traces->size() : 0);
    task_progress.SetDone(0);
    if (traces)
        for (const boost::shared_ptr<RVFileDescriptor> &trace : *traces) {
            task_progress.AddDone(1);
            if (trace)
                ParseFileRecordsInMFTFiles(*trace, files, partition, disk);
        }

    task_progress.SetStageText("正在解析扫描到的MFT(2/2)...");
    task_progress.SetTotal(files.size());
    task_progress.SetDone(0);
    for (const boost::shared_ptr<RVFileDescriptor> &file : files) {
        task_progress.AddDone(1);
        std::ostringstream printout;
        RVFileDescriptor::Print(printout, *file);
        LogAtLevel1("找到一个文件:" + printout.str());
        tree->Insert(file);
    }
    tree->BuildDirTree();
    results.push_back(tree);
    return static_cast<int>(tree->mFilMap.size());
}

int CarveMFTRecords(RVFoundFileList &out, RVPartition *partition, RVDisk *disk)
{
    DisableAllFileTypes();
    SetFileTypeEnable("mft", true);
    const boost::shared_ptr<RVCarvedFileList> carved = CarvePartition(disk, partition, 0, RECORD_BYTES);
    DisableAllFileTypes();
    for (const boost::shared_ptr<RVFileDescriptor> &file : *carved)
        if (file)
            ParseFileRecordsInMFTFiles(*file, out, partition, disk);
    return 0;
}
