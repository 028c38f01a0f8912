// Carving passes: a partition or a whole disk made into a search space,
// a block size settled, and the carving loop run over it.
#ifndef RV_CARVINGPASSES_H
#define RV_CARVINGPASSES_H

#include <cstdint>

#include "carver/search_space.h"
#include "librv_src/librv/carving/CarvedFileModel.h"

class RVDisk;
class RVPartition;

// Takes the clusters the partition's file system uses out of list: an NTFS
// volume's through its GetFreeSpace (which mounts it, also from the backup
// boot sector), the others' through the carver's removals. The cluster size,
// or 0 when the free space is unknown; *cluster_origin (may be null) gets the
// disk byte the clusters are counted from.
uint32_t RemovePartitionUsedSpace(RVDisk *disk, RVPartition *partition, search_extent_t *list,
                                  uint64_t *cluster_origin);

// Carves a partition (only its free space when carve_free_space_only > 0
// and its file system says which clusters are free, else the whole
// partition with a block size of its own) and returns the carved files in
// name order; the in-memory file table is empty again. block_size 0 lets
// the pass find one.
boost::shared_ptr<RVCarvedFileList> CarvePartitionPass(RVDisk *disk, RVPartition *partition,
                                                       int carve_free_space_only, int paranoid,
                                                       uint32_t block_size);
// Carves the whole disk, the same way.
boost::shared_ptr<RVCarvedFileList> CarveDiskPass(RVDisk *disk, int paranoid, uint32_t block_size);

#endif
