// Entry points of deep recovery: one carving pass over a partition or a
// whole disk, and the result tree that files the carved files by extension.
#ifndef RV_CARVINGDRIVER_H
#define RV_CARVINGDRIVER_H

#include <cstdint>
#include <list>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/carving/CarvedFileModel.h"
#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

class RVDisk;
class RVPartition;

// Carves the partition (only its free space when carve_free_space_only is 1,
// in blocks of the file system's cluster size; the whole partition, in blocks
// guessed from its first headers, when the file system's free space cannot be
// known) with the enabled formats and returns the carved files in name order.
// Empty for a null disk or a partition without a record.
boost::shared_ptr<RVCarvedFileList> CarvePartition(RVDisk *disk, RVPartition *partition,
                                                   int carve_free_space_only, uint32_t block_size);
// The same over every byte of the disk.
boost::shared_ptr<RVCarvedFileList> CarveDisk(RVDisk *disk, uint32_t block_size);

// Files every carved file under a folder named after its extension ("___"
// for a name without a dot), one folder per extension, then links the tree.
// Always 0.
int BuildCarvedFileTree(RVDirTree &tree, RVCarvedFileList &files);

#endif
