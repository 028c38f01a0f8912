// The lost-partition search over a mutated disk (an input of cached_disk,
// fuzz_support.h), with the partitions its table lists as the known ones,
// then a partition object for every partition it finds, as the
// lost-partition mode makes them. Bits 2 and 3 of the input's first byte
// ask for the thorough search and for alignment; bit 4 runs the whole
// lost-partition recovery instead (its own search, then every deleted FAT
// or NTFS partition found walked), and copies out what it found.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "base/task_progress_c.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_search.h"
#include "disklayer/partition/part_table_types.h"
#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/core/RVPartitionFactory.h"
#include "librv_src/librv/fs/ScanDriver.h"
#include "librv_src/librv/fs/ScanPartRecovery.h"

namespace {

// The search walks every sector: keep each input's walk to a second or so.
const uint64_t kMaxSearchBytes = 16ULL << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    const std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::cached_disk(data, size, kMaxSearchBytes);
    if (!disk)
        return 0;
    if ((data[0] >> 4) & 1) {
        RVDirTreeList results;
        // Under a watch of the sectors it fails, as the lost-partition mode
        // runs it.
        RVReadFailureWatch watch;
        watch.Watch(disk->disk());
        watch.Report(ScanPartRecovery(results, disk->disk()));
        rvfuzz::copy_out_and_check(results, *disk);
        task_set_stop(0);
        return 0;
    }
    const int thoroughness = (data[0] >> 2) & 1;
    const int align = (data[0] >> 3) & 1;
    part_list_node *known = read_part_table_auto(disk->record());
    part_list_node *found = run_search_part(disk->record(), known, 0, 0, thoroughness, 1, align);
    free_part_list(known);
    rvfuzz::check_part_list(found, disk->record(), true);
    for (const part_list_node *node = found; node != nullptr; node = node->next)
        if (node->part->status != PART_STATUS_DELETED || node->part->part_size <= 1) {
            fprintf(stderr, "fuzz: the search gave a partition that is not a deleted one of some size\n");
            abort();
        }
    std::list<boost::shared_ptr<RVPartition>> partitions;
    for (part_list_node *node = found; node != nullptr; node = node->next)
        partitions.push_back(MakePartition(node->part, disk->disk()));
    free_part_list_nodes(found);
    for (const boost::shared_ptr<RVPartition> &partition : partitions)
        if (partition)
            partition->GetClusterSize();
    task_set_stop(0);
    return 0;
}
