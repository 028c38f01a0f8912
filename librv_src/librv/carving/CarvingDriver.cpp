/*
 * Runs one carving pass over a partition or a whole disk, between log lines that mark its start
 * and end, and sorts carved files into a folder tree. The two carving calls check their arguments
 * and leave the work to CarvePartitionPass and CarveDiskPass. BuildCarvedFileTree takes such a
 * list, gives the files the ID of their extension's folder as parent, and links the tree once
 * everything is inserted.
 */
#include "librv_src/librv/carving/CarvingDriver.h"

#include <map>
#include <string>

#include "base/RVError.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"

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

boost::shared_ptr<RVCarvedFileList> CarvePartition(RVDisk *disk, RVPartition *partition,
                                                   int carve_free_space_only, uint32_t block_size)
{
    // Starts as an empty list, so log_leave can read its size and the caller gets a usable pointer
    // even when the checks below skip the pass.
    boost::shared_ptr<RVCarvedFileList> result(new RVCarvedFileList());
    log_enter();
    if (disk != nullptr && disk->mpDiskRecord != nullptr && partition != nullptr && partition->mpPart != nullptr) {
        // An unknown free space makes the pass carve the whole partition.
        result = CarvePartitionPass(disk, partition, carve_free_space_only, 0, block_size);
    }
    log_leave(result->size());
    return result;
}

boost::shared_ptr<RVCarvedFileList> CarveDisk(RVDisk *disk, uint32_t block_size)
{
    boost::shared_ptr<RVCarvedFileList> result(new RVCarvedFileList());
    log_enter();
    if (disk != nullptr && disk->mpDiskRecord != nullptr) {
        result = CarveDiskPass(disk, 0, block_size);
    }
    log_leave(result->size());
    return result;
}

static std::string carved_extension(const std::string &name)
{
    // The last dot counts: "a.tar.gz" gives "gz". A name that ends in its dot gives an empty
    // extension, not "___".
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return "___";
    return name.substr(dot + 1);
}

int BuildCarvedFileTree(RVDirTree &tree, RVCarvedFileList &files)
{
    // Both maps get their entry in the same step, so the error below is reported only if they
    // disagree. The IDs in folder_ids become the parents of the files.
    std::map<std::string, bool> has_folder;
    std::map<std::string, int64_t> folder_ids;
    // Files come in name order, mostly runs of one extension: the last
    // folder is looked up without the maps.
    std::string last_extension;
    int64_t last_folder = -1;
    // Files in name order carry falling IDs: each is filed just before the
    // one before it.
    RVFileMap::iterator hint = tree.mFilMap.end();
    for (const boost::shared_ptr<RVFileDescriptor> &file : files) {
        if (!file)
            continue;
        const std::string extension = carved_extension(file->Name);
        if (last_folder >= 0 && extension == last_extension) {
            file->ParentID = last_folder;
            hint = tree.Insert(file, hint);
            continue;
        }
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
            hint = tree.Insert(folder, hint);
        }
        // The files are changed in place, so the caller's list sees the new ParentID too.
        file->ParentID = folder_ids[extension];
        last_extension = extension;
        last_folder = file->ParentID;
        hint = tree.Insert(file, hint);
    }
    // Linking comes last, because folders and files must all be in the map with their ParentID
    // set.
    tree.BuildDirTree();
    return 0;
}
