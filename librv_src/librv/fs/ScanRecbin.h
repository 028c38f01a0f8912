// Recycle bin (mode 5): the recycle-bin folders of several partitions, one
// result tree per partition that holds recycled files.
#ifndef RV_SCANRECBIN_H
#define RV_SCANRECBIN_H

#include <list>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"

class RVPartition;

// For the partition at position i (from 1, over the whole list) a tree
// "回收站<i>丢失的文件" of what lies below its recycle-bin folder (NTFS) or
// of the deleted items there (FAT); none when there is nothing. A volume
// that cannot be mounted is reported and skipped. SCAN_DONE, or SCAN_FAILED
// when no listed NTFS volume could be read and no tree was made.
int ScanRecbin(RVDirTreeList &results, const std::list<boost::shared_ptr<RVPartition>> &partitions);

#endif
