/* Takes the clusters a FAT, exFAT or NTFS file system marks as used out of a
 * search space, so that only unallocated clusters are carved. Each removal
 * returns the file system's cluster size in bytes, or 0 when its boot data
 * cannot be read or makes no sense (runs removed before that stay removed). */
#ifndef RV_USED_SPACE_H
#define RV_USED_SPACE_H

#include <stdint.h>

#include "carver/search_space.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses the removal by upart_type: UP_FAT12/16/32, UP_EXFAT or UP_NTFS;
 * any other type gives 0 and leaves the list unchanged. */
uint32_t remove_used_space(disk_record *disk, part_record *partition,
                           search_extent_t *list);

/* The same; when a cluster size is returned, *cluster_origin (may be NULL)
 * receives the disk byte offset where the file system's clusters are counted
 * from, so that blocks can be aligned to clusters even when the space before
 * them stays in the list. */
uint32_t remove_used_space_aligned(disk_record *disk, part_record *partition,
                                   search_extent_t *list, uint64_t *cluster_origin);

/* One function for the three FAT kinds, chosen by partition->upart_type. */
uint32_t fat_remove_used_space(disk_record *disk, part_record *partition,
                               search_extent_t *list);
#define fat12_remove_used_space fat_remove_used_space
#define fat16_remove_used_space fat_remove_used_space
#define fat32_remove_used_space fat_remove_used_space
uint32_t ntfs_remove_used_space(disk_record *disk, part_record *partition,
                                search_extent_t *list);
uint32_t exfat_remove_used_space(disk_record *disk, part_record *partition,
                                 search_extent_t *list);

#ifdef __cplusplus
}
#endif

#endif
