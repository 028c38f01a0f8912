// Format recovery (mode 1): the files of a formatted NTFS or FAT32
// partition, first from the file records a quick format left behind, else
// from traces of the old file system in the free space.
#ifndef RV_SCANUNFORMAT_H
#define RV_SCANUNFORMAT_H

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVPartition;

// The quick pass, then, when it found no record, the trace scan, both over
// the partition as its file system's class (also when handed a plain
// partition). Files whose clusters the current file system uses (its
// metadata or its files) are marked corrupted. SCAN_DONE when
// either found files or both ran to the end; SCAN_FAILED only for a
// partition without a record.
int ScanUnformat(RVDirTreeList &results, RVPartition *partition, RVDisk *disk);

// Appends "扫描到的文件" (also when empty) with the NTFS file records behind
// the current MFT, or those of an old NTFS volume on a partition of another
// type; the number of records.
int TryQuickUnformat(RVDirTreeList &results, RVPartition *partition, RVDisk *disk);

// Appends "NTFS扫描到的文件" and the FAT trees ("n# FAT/丢失的文件", "n# FAT/文件碎片")
// rebuilt from the traces in the free space. Always 0.
int TraceUnformat(RVDirTreeList &results, RVPartition *partition, RVDisk *disk);

#endif
