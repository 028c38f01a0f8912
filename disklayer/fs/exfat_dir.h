/* exFAT directory reader: lists the folders of an exFAT partition and copies
 * listed files out of it (into the listing's target folder only). */
#ifndef RV_EXFAT_DIR_H
#define RV_EXFAT_DIR_H

#include <stdint.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the partition starts with a usable exFAT boot sector and the
 * listing was filled, -1 otherwise. */
int dir_partition_exfat_init(disk_record *disk, part_record *partition, dir_listing *listing,
                             int verbose);
/* Entries of the folder starting at first_cluster (below 2: the root), or
 * NULL. The folder's clusters are followed along the FAT, or as one run
 * when the folder was listed with the no-FAT-chain flag; names are UTF-8. */
listed_file *exfat_get_dir(disk_record *disk, part_record *partition, dir_listing *listing,
                           uint32_t first_cluster);
/* Writes the file named by the listing's current directory below its
 * local_dir (open_listed_file). 0, or -1 when the target cannot be created
 * or written, a cluster cannot be read or the chain loops; a failed copy
 * leaves no file behind. */
int exfat_copy(disk_record *disk, part_record *partition, dir_listing *listing,
               const listed_file *file);
void exfat_dir_close(dir_listing *listing);

#ifdef __cplusplus
}
#endif

#endif
