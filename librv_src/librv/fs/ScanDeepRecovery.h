// Deep recovery: carves a partition's free space, or a whole disk, with every
// format but the file-system records, into one result tree "扫描到的文件".
#ifndef RV_SCANDEEPRECOVERY_H
#define RV_SCANDEEPRECOVERY_H

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVPartition;

// Appends one tree, also when nothing was carved. With whole_disk set the
// partition is not used (a default-constructed one will do). Every format is
// disabled afterwards.
void ScanDeepRecovery(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool whole_disk);

#endif
