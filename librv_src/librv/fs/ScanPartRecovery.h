// Lost-partition recovery (mode 2): the partitions that the search finds on a
// disk but its table no longer lists, each turned into result trees.
#ifndef RV_SCANPARTRECOVERY_H
#define RV_SCANPARTRECOVERY_H

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVReadFailureWatch;

// Per deleted partition found, in the search's order: NTFS one tree
// "NTFS_<GiB>GB_文件" of every MFT record (appended also when the volume
// cannot be read); FAT the two trees of RVFAUtils::PartRecoverFAT32; others
// nothing. Deleted files whose clusters the found volume gives to live files
// again are marked corrupted, as undelete marks them. The trees of a volume
// cut by the disk's end end their names with "（超出磁盘末尾）", and watch,
// when given, counts the sectors of each NTFS or FAT volume past that end as
// not read. SCAN_FAILED (reported) when the disk is missing or a found
// partition could not be read; the trees of the others are appended still.
int ScanPartRecovery(RVDirTreeList &results, RVDisk *disk, RVReadFailureWatch *watch = nullptr);

#endif
