/* exFAT and further file-system signatures (BSD disklabel, HPFS, ISO9660,
 * NetWare, SysV4, BeFS, btrfs, cramfs, GFS2) and the exFAT cluster helpers.
 * Checks return 0 when recognised (record filled), 1 otherwise (record
 * untouched). */
#ifndef RV_FS_SIGNATURES_H
#define RV_FS_SIGNATURES_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/partition/mbr_format.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a reader needs of an exFAT volume, from its boot sector. */
typedef struct exfat_layout {
  unsigned int sector_shift;  /* log2 of the bytes per sector */
  unsigned int cluster_shift; /* log2 of the sectors per cluster */
  uint32_t cluster_size;      /* bytes; 0 when the shifts are refused */
  uint32_t fat_offset;        /* sectors from the volume start */
  uint32_t heap_offset;       /* sectors from the volume start to cluster 2 */
  uint32_t cluster_count;
  uint32_t root_cluster;
  uint64_t volume_length;     /* sectors */
  uint64_t partition_offset;  /* sectors from the disk start */
} exfat_layout;

/* Fills layout from the boot sector whatever it holds; 0 when its shifts
 * give 512-byte to 4 KiB sectors and clusters of at most 32 MiB, as exFAT
 * allows, -1 otherwise. */
int exfat_decode_layout(const void *boot_sector, exfat_layout *layout);

int check_exFAT(disk_record *disk, part_record *partition);
int check_HPFS(disk_record *disk, part_record *partition, int verbose);
int check_ISO(disk_record *disk, part_record *partition);
int check_Netware(disk_record *disk, part_record *partition);
int check_sysv4(disk_record *disk, part_record *partition, int verbose);
int check_BeFS(disk_record *disk, part_record *partition);
int check_btrfs(disk_record *disk, part_record *partition);
int check_cramfs(disk_record *disk, part_record *partition, int verbose);
int check_gfs2(disk_record *disk, part_record *partition);
/* max_entries 8 (upart_type 13) or 16 (upart_type 30). */
int check_BSD(disk_record *disk, part_record *partition, int verbose, unsigned int max_entries);
/* cramfs, then btrfs, then GFS2. */
int check_linux(disk_record *disk, part_record *partition, int verbose);

/* label: the 512-byte disklabel sector. */
int test_BSD_label(unsigned int sector_size, const void *label, part_record *partition,
                   int verbose, int dump, unsigned int max_entries);

/* 0 and upart_type 4 when sector is an exFAT boot sector, else 1. */
int test_exFAT(const void *sector, part_record *partition);
void set_exFAT_info(part_record *partition);
int recover_exFAT(disk_record *disk, const void *sector, part_record *partition);
/* descriptor: the 2,048-byte primary volume descriptor. */
int recover_ISO(disk_record *disk, const void *descriptor, part_record *partition);

/* Recovery variants of the remaining signatures: buffer holds what the
 * matching check reads. */
int recover_BSD(disk_record *disk, const void *label, part_record *partition, int verbose,
                int dump);
int recover_HPFS(disk_record *disk, const void *sector, part_record *partition, int verbose);
int recover_Netware(disk_record *disk, const void *sector, part_record *partition);
int recover_sysv4(disk_record *disk, const void *sector, part_record *partition, int verbose,
                  int dump);
int recover_BeFS(disk_record *disk, const void *sector, part_record *partition, int dump);
int recover_btrfs(disk_record *disk, const void *superblock, part_record *partition,
                  int verbose, int dump);
int recover_cramfs(disk_record *disk, const void *superblock, part_record *partition,
                   int verbose, int dump);
int recover_gfs2(disk_record *disk, const void *superblock, part_record *partition,
                 int verbose, int dump);

/* Byte offset of cluster from the partition start, computed in 64 bits;
 * UINT64_MAX when the boot sector's shifts are out of range or cluster < 2. */
uint64_t exFAT_cluster_offset(const void *boot_sector, uint32_t cluster);
/* pread of one cluster at part_offset + exFAT_cluster_offset; -1 when the
 * boot sector's shifts are out of range. */
int exFAT_read_cluster(disk_record *disk, const part_record *partition, const void *boot_sector,
                       void *buffer, uint32_t cluster);

#ifdef __cplusplus
}
#endif

#endif
