// Carving passes: a partition or a whole disk made into a search space,
// a block size settled, and the carving loop run over it.
#ifndef RV_CARVINGPASSES_H
#define RV_CARVINGPASSES_H

#include <cstdint>

class RVDisk;
class RVPartition;

// Carves a partition (only its free space when carve_free_space_only > 0
// and its file system says which clusters are free, else the whole
// partition with a block size of its own) into the in-memory file table.
// block_size 0 lets the pass find one. 0.
int CarvePartitionPass(RVDisk *disk, RVPartition *partition, int carve_free_space_only,
                       int paranoid, uint32_t block_size);
// Carves the whole disk into the in-memory file table. 0.
int CarveDiskPass(RVDisk *disk, int paranoid, uint32_t block_size);

#endif
