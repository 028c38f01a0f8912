#include "librv_src/librv/carving/CarvingDriver.h"

#include <map>
#include <string>

#include "carver/rvfile.h"
#include "carver/search_space.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/services/RVError.h"

static void log_enter()
{
    if (log_level <= 0)
        WriteDebugLog("Enter Gleanrix", 0);
    LogAtLevel1("==================================\n");
    LogAtLevel1("Start Scanning Partition\n");
    LogAtLevel1("==================================\n");
}

static void log_leave(size_t count)
{
    LogAtLevel1("==================================\n");
    LogAtLevel1("End of Scan: " + std::to_string(count) + " files found! \n");
    LogAtLevel1("==================================\n");
    if (log_level <= 0)
        WriteDebugLog("Leave Gleanrix", 0);
}

// Whether the file system can say which of its clusters are free: a kind
// without a used-space removal, or boot data that does not read or makes no
// sense, leaves the free space unknown. A trial removal on a scratch list
// answers exactly what the pass's own removal will do.
static bool free_space_known(RVDisk *disk, RVPartition *partition)
{
    search_extent_t list;
    init_search_space(&list);
    new_search_space_part(&list, disk->mpDiskRecord, partition->mpPart);
    uint32_t cluster_size = 0;
    if (!search_space_is_empty(&list))
        cluster_size = RemovePartitionUsedSpace(disk, partition, &list, nullptr);
    free_search_space(&list);
    return cluster_size != 0;
}

boost::shared_ptr<RVCarvedFileList> CarvePartition(RVDisk *disk, RVPartition *partition,
                                                   int carve_free_space_only, uint32_t block_size)
{
    boost::shared_ptr<RVCarvedFileList> result(new RVCarvedFileList());
    log_enter();
    if (disk != nullptr && disk->mpDiskRecord != nullptr && partition != nullptr && partition->mpPart != nullptr) {
        // Deep recovery is the mode for partitions whose file system cannot be
        // read; an unknown free space must not leave them unsearched.
        // Its cluster size is unknown too: the preset gives way to the block
        // size the first headers show.
        if (carve_free_space_only > 0 && !free_space_known(disk, partition)) {
            LogAtLevel1("Free space unknown, carving the whole partition\n");
            carve_free_space_only = 0;
            block_size = 0;
        }
        CarvePartitionPass(disk, partition, carve_free_space_only, 0, block_size);
        result = rvflist();
    }
    log_leave(result->size());
    return result;
}

boost::shared_ptr<RVCarvedFileList> CarveDisk(RVDisk *disk, uint32_t block_size)
{
    boost::shared_ptr<RVCarvedFileList> result(new RVCarvedFileList());
    log_enter();
    if (disk != nullptr && disk->mpDiskRecord != nullptr) {
        CarveDiskPass(disk, 0, block_size);
        result = rvflist();
    }
    log_leave(result->size());
    return result;
}

static std::string carved_extension(const std::string &name)
{
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return "___";
    return name.substr(dot + 1);
}

int BuildCarvedFileTree(RVDirTree &tree, RVCarvedFileList &files)
{
    std::map<std::string, bool> has_folder;
    std::map<std::string, int64_t> folder_ids;
    for (const boost::shared_ptr<RVFileDescriptor> &file : files) {
        if (!file)
            continue;
        const std::string extension = carved_extension(file->Name);
        if (has_folder.find(extension) == has_folder.end()) {
            if (folder_ids.find(extension) != folder_ids.end())
                RVError::Error("深度恢复重命名文件时软件逻辑错误!", true, true, RV_REPORT_ERROR);
            boost::shared_ptr<RVFileDescriptor> folder(new RVFileDescriptor());
            folder->ID = next_synthetic_id--;
            folder->ParentID = 0;
            folder->IsDirectory = true;
            folder->Name = extension;
            has_folder[extension] = true;
            folder_ids[extension] = folder->ID;
            tree.Insert(folder);
        }
        file->ParentID = folder_ids[extension];
        tree.Insert(file);
    }
    tree.BuildDirTree();
    return 0;
}
