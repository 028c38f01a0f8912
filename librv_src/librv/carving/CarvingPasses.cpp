/*
 * Turns a partition or a disk into a list of byte ranges to search, settles block size and
 * alignment, runs the carving loop and returns the files it leaves in the in-memory table.
 * CarvePartitionPass and CarveDiskPass prepare options, parameters and ranges, then both end in
 * run_pass, which also frees the ranges and statistics. In free-space mode
 * RemovePartitionUsedSpace first takes out the used clusters, and its result decides between
 * carving what is left and carving the whole partition.
 */
#include "librv_src/librv/carving/CarvingPasses.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "carver/carve_loop.h"
#include "carver/file_formats.h"
#include "carver/filegen.h"
#include "carver/used_space.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVPartition.h"

static void log_banner(uint32_t block_size, bool with_pass, uint32_t pass_number)
{
    LogAtLevel1("========================================\n");
    if (with_pass)
        LogAtLevel1("Pass: " + std::to_string(pass_number));
    LogAtLevel1(" blocksize: " + std::to_string(block_size));
    LogAtLevel1("\n");
    LogAtLevel1("======================================\n");
}

// Options and zero-filled parameters of a pass over disk.
static void start_pass(RVDisk *disk, int paranoid, uint32_t block_size, carve_options *options,
                       carve_pass_params *params)
{
    carve_default_options(options, paranoid);
    // Zeroing leaves partition and stats null; the caller fills in partition before run_pass,
    // which makes the statistics.
    memset(params, 0, sizeof(*params));
    params->disk = disk->mpDiskRecord;
    params->block_size = block_size;
}

// Steps shared by both passes once the search space is made: registry,
// block size, alignment, the loop, and cleaning up.
static boost::shared_ptr<RVCarvedFileList> run_pass(RVDisk *disk, carve_pass_params *params, const carve_options *options,
                     search_extent_t *list, bool have_origin, uint64_t origin, bool whole_disk)
{
    const uint32_t sector_size = disk_sector_size(params->disk);
    params->start_time = time(nullptr);
    params->stats = build_file_type_stats(options->format_table);
    params->progress_offset = UINT64_MAX;

    // The size asked for is kept apart, because a 0 is replaced by the sector size for the survey
    // of the first headers, and only a size that was really given skips that survey.
    const uint32_t preset = params->block_size;
    if (params->block_size == 0)
        params->block_size = sector_size;
    log_banner(params->block_size, whole_disk, params->pass_number);

    uint64_t remainder = 0;
    if (preset != 0) {
        // The remainder is where block boundaries fall on the disk, modulo the block size. With
        // clusters counted from byte 32256 and 4096-byte blocks it is 3584, so blocks start at
        // 3584, 7680 and so on. Without a known origin the start of the first range serves
        // instead.
        if (have_origin)
            remainder = origin % params->block_size;
        else if (!search_space_is_empty(list))
            remainder = list->next->first % params->block_size;
    } else {
        // Headers are surveyed sector by sector; the guess then sets both the block size and the
        // remainder.
        survey_first_headers(params, options, list);
        params->block_size = guess_block_size(list, sector_size, &remainder);
    }
    align_search_space(params->block_size, list, remainder);
    rvfile_set_disk(disk);

    // The carved files are taken from the in-memory file table; no list of
    // them is kept besides.
    CarveSearchSpace(params, options, list, nullptr);

    report_search_space(list, nullptr, sector_size, options->keep_invalid_files, options->verbosity);
    // The report reads the ranges, so they are freed after it. The list head itself belongs to the
    // caller.
    free_search_space(list);
    free(params->stats);
    params->stats = nullptr;
    free_file_check_index();
    return rvflist();
}

// Removes from list what lies between the free extents of an NTFS volume.
static uint32_t remove_ntfs_used_space(RVPartition *partition, search_extent_t *list, uint64_t *cluster_origin)
{
    std::list<boost::shared_ptr<RVFileDataBlock>> free_blocks;
    // A failed query returns 0 before this function has removed anything from list.
    if (partition->GetFreeSpace(free_blocks) != 0)
        return 0;
    const part_record *part = partition->mpPart;
    const uint64_t end = part->part_offset + part->part_size;
    uint64_t used_from = part->part_offset;
    search_extent_t *cursor = nullptr;
    // The free extents must come in ascending order; the gap before each is used space. For a
    // partition at byte 1000 with size 9000 and free extents 2000 to 4999 and 6000 to 6999, the
    // removals are 1000 to 1999, 5000 to 5999 and, after the loop, 7000 to 9999.
    for (const auto &block : free_blocks) {
        const auto *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (extent == nullptr || extent->mSize <= 0 || extent->mOffset < 0)
            continue;
        const uint64_t first = static_cast<uint64_t>(extent->mOffset);
        if (first > used_from)
            remove_space_range_from(list, &cursor, used_from, first - 1);
        // The maximum keeps used_from from moving back when one extent lies inside another.
        used_from = std::max(used_from, first + static_cast<uint64_t>(extent->mSize));
    }
    if (used_from < end)
        remove_space_range_from(list, &cursor, used_from, end - 1);
    // NTFS counts its clusters from the first byte of the volume.
    if (cluster_origin != nullptr)
        *cluster_origin = part->part_offset;
    return partition->GetClusterSize();
}

uint32_t RemovePartitionUsedSpace(RVDisk *disk, RVPartition *partition, search_extent_t *list,
                                  uint64_t *cluster_origin)
{
    if (partition->IsNTFSVolume())
        return remove_ntfs_used_space(partition, list, cluster_origin);
    return remove_used_space_aligned(disk->mpDiskRecord, partition->mpPart, list, cluster_origin);
}

boost::shared_ptr<RVCarvedFileList> CarvePartitionPass(RVDisk *disk, RVPartition *partition,
                                                       int carve_free_space_only, int paranoid,
                                                       uint32_t block_size)
{
    if (disk == nullptr || disk->mpDiskRecord == nullptr || partition == nullptr || partition->mpPart == nullptr)
        return boost::shared_ptr<RVCarvedFileList>(new RVCarvedFileList());
    carve_options options;
    carve_pass_params params;
    start_pass(disk, paranoid, block_size, &options, &params);
    params.partition = partition->mpPart;

    search_extent_t list;
    init_search_space(&list);
    new_search_space_part(&list, params.disk, params.partition);

    bool have_origin = false;
    uint64_t origin = 0;
    if (carve_free_space_only > 0) {
        // The file system's cluster size replaces the block size passed in, which therefore counts
        // only when the whole partition is asked for.
        params.block_size = RemovePartitionUsedSpace(disk, partition, &list, &origin);
        have_origin = params.block_size != 0;
        if (!have_origin) {
            // Deep recovery is the mode for partitions whose file system cannot
            // be read; an unknown free space must not leave them unsearched,
            // so whatever a failed removal took out comes back, and the block
            // size is left to the first headers.
            LogAtLevel1("Free space unknown, carving the whole partition\n");
            free_search_space(&list);
            init_search_space(&list);
            new_search_space_part(&list, params.disk, params.partition);
            carve_free_space_only = 0;
        }
    }
    // The free space may have been read only in part: nothing is carved.
    if (stop_requested) {
        free_search_space(&list);
        return boost::shared_ptr<RVCarvedFileList>(new RVCarvedFileList());
    }
    LogAtLevel1("Scan settings:\n");
    LogAtLevel1("\tparanoid: " + std::to_string(paranoid) + "\n");
    LogAtLevel1("\tcarve_free_space_only: " + std::to_string(carve_free_space_only) + "\n");
    LogAtLevel1("\tpreset blocksize: " + std::to_string(params.block_size) + "\n");
    LogAtLevel1("\tfile types enabled: " + std::to_string(count_enabled_file_types()) + "\n");

    return run_pass(disk, &params, &options, &list, have_origin, origin, false);
}

boost::shared_ptr<RVCarvedFileList> CarveDiskPass(RVDisk *disk, int paranoid, uint32_t block_size)
{
    if (disk == nullptr || disk->mpDiskRecord == nullptr)
        return boost::shared_ptr<RVCarvedFileList>(new RVCarvedFileList());
    carve_options options;
    carve_pass_params params;
    start_pass(disk, paranoid, block_size, &options, &params);
    // The pass needs a partition record, so the whole disk gets one of its own; it must outlive
    // run_pass, which is handed it through params, and is freed right after.
    part_record *whole = new_part_record(params.disk->table_type);
    whole->part_offset = 0;
    whole->part_size = params.disk->shown_size;
    snprintf(whole->partition_name, sizeof(whole->partition_name), "%s", "Whole disk");
    params.partition = whole;

    search_extent_t list;
    init_search_space(&list);
    new_search_space_disk(&list, params.disk);
    // No origin is given for a disk, so a preset block size is aligned to the first range.
    boost::shared_ptr<RVCarvedFileList> files = run_pass(disk, &params, &options, &list, false, 0, true);
    free(whole);
    return files;
}
