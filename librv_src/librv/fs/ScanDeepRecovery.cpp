/*
 * Runs the carver over free space or a whole disk and arranges the finds in one tree. The enabled
 * formats are state shared with the carver, so they are set before the carve and cleared after it.
 */
#include "librv_src/librv/fs/ScanDeepRecovery.h"

#include <iostream>

#include "carver/file_formats.h"
#include "librv_src/librv/carving/CarvingDriver.h"
#include "librv_src/librv/fs/ScanDriver.h"

void ScanDeepRecovery(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool whole_disk)
{
    EnableAllFileTypes();
    // The file-system records serve the unformat mode, not carving.
    SetFileTypeEnable("mft", false);
    // These exclusions must follow EnableAllFileTypes, which would switch them on again.
    SetFileTypeEnable("fat", false);
    SetFileTypeEnable("fatseg", false);
    SetFileTypeEnable("fatdir", false);

    std::cout << "开始按照文件类型深度扫描分区，请耐心等候！\n";
    boost::shared_ptr<RVCarvedFileList> carved =
        whole_disk ? CarveDisk(disk, 512) : CarvePartition(disk, &partition, 1, 512);
    std::cout << "一共扫描到" << carved->size() << "个文件。" << std::endl;

    DisableAllFileTypes();

    boost::shared_ptr<RVDirTree> tree = NewResultTree("扫描到的文件");
    BuildCarvedFileTree(*tree, *carved);
    results.push_back(tree);
}
