/* FAT directory entries as listings: the raw 32-byte entry parser, and a
 * reader that lists the directories of a FAT12/16/32 partition and copies
 * listed files out of it (into the listing's target folder only). */
#ifndef RV_FAT_DIR_H
#define RV_FAT_DIR_H

#include <stdint.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lists the entries of a buffer of raw directory entries (size a multiple
 * of 32; cluster_size is not used). flags: DIR_FLAG_DELETED lists deleted
 * entries, DIR_FLAG_FAT12 / DIR_FLAG_FAT16 choose the cluster numbers
 * (neither: FAT32). The first node of a new list the caller owns, or NULL
 * when nothing was listed. Reads only the buffer. */
listed_file *parse_fat_dir_entries(const unsigned char *buffer, unsigned int size,
                                   unsigned int cluster_size, unsigned int flags);

/* Seconds since 1970 of a FAT time and date, read as local time with the
 * offset the zone had on that date. */
int32_t fat_date_to_unix(uint16_t fat_time, uint16_t fat_date);
/* The same read as UTC. */
int64_t fat_date_to_utc_seconds(uint16_t fat_time, uint16_t fat_date);

/* 0 when the boot sector was read and the listing filled, -1 otherwise. */
int fat_dir_init(disk_record *disk, part_record *partition, dir_listing *listing, int verbose);
/* Entries of the directory starting at first_cluster (0 = root), or NULL. */
listed_file *fat_get_dir(disk_record *disk, part_record *partition, dir_listing *listing,
                         uint32_t first_cluster);
/* Writes the file named by the listing's current directory below its
 * local_dir (open_listed_file). The copy follows the cluster chain and ends
 * at its end of chain even when the entry's size claims more. 0, or -1 when
 * the target cannot be created or written, a cluster cannot be read or the
 * chain loops; a failed copy leaves no file behind. */
int fat_copy(disk_record *disk, part_record *partition, dir_listing *listing,
             const listed_file *file);
void fat_dir_close(dir_listing *listing);

#ifdef __cplusplus
}
#endif

#endif
