/* Rebuild of a lost NTFS boot sector from the $MFT record found on the
 * partition, and the NTFS boot-sector menu. Writes go only through the
 * disk_record's pwrite, which refuses on a disk not opened read-write. */
#ifndef RV_NTFS_BOOT_REBUILD_H
#define RV_NTFS_BOOT_REBUILD_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Commands are words at *commands, commas between them skipped (NULL: no
 * commands). 0. */
int ntfs_boot_sector(disk_record *disk, part_record *partition, int verbose, int expert,
                     char **commands);
/* 0 (also when nothing could be rebuilt), 1 when the root directory's
 * record cannot be read. */
int rebuild_NTFS_BS(disk_record *disk, part_record *partition, int verbose, int write_allowed,
                    int expert, char **commands);
/* 0 with the cluster size and the $MFT and $MFTMirr clusters of the $MFT
 * record at sector; 1 on a short read, 2 no usable record, 3 no valid
 * cluster size. */
int read_mft_info(disk_record *disk, const part_record *partition, uint64_t sector, int verbose,
                  unsigned int *sectors_per_cluster, uint64_t *mft_lcn, uint64_t *mftmirr_lcn,
                  unsigned int *mft_record_size);
int log_ntfs_boot_sectors(const unsigned char *first, const unsigned char *second);

#ifdef __cplusplus
}
#endif

#endif
