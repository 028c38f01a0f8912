// Undelete (modes 0 and 4): the deleted files and folders of one NTFS, FAT16
// or FAT32 partition as result trees.
#ifndef RV_SCANDELETEDFILERECORD_H
#define RV_SCANDELETEDFILERECORD_H

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVPartition;

// NTFS: one tree "丢失的文件" of the records not in use (none when there are
// none). FAT16/FAT32: "FAT/丢失的文件" (deleted items and the folders that
// lead to them) and then "FAT/文件碎片" (files of directory clusters found in
// free space), both always. Any other partition: nothing. SCAN_DONE, or
// SCAN_FAILED (reported, nothing appended) when the volume cannot be read.
// The disk argument is not needed: the partition reads through its own.
int ScanDeletedFileRecord(RVDirTreeList &results, RVPartition &partition, RVDisk *disk);

#endif
