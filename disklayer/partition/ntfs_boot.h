/* NTFS boot-sector test, NTFS recognition, volume name and the raw MFT
 * attribute lookup. Free of libntfs so that it can sit beside le.h. */
#ifndef RV_NTFS_BOOT_H
#define RV_NTFS_BOOT_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 = NTFS (upart_type := UP_NTFS), 1 = not. boot_sector holds 512 bytes. */
int ntfs_boot_sector_test(disk_record *disk, const unsigned char *boot_sector,
                          part_record *part, int verbose, int dump);
/* 0 when the partition's first sector is NTFS (volume name read), else 1. */
int check_ntfs_partition(disk_record *disk, part_record *part, int verbose, int dump);
/* Fills part from the boot sector at part->part_offset; with backup > 0 the
 * sector is the backup in the volume's last sector. 0 recognised, else 1. */
int ntfs_recognise(disk_record *disk, const unsigned char *boot_sector, part_record *part,
                   int verbose, int dump, int backup);
/* Sets description_text and, when $Volume names it, volume_name. */
int ntfs_read_volume_name(disk_record *disk, const unsigned char *boot_sector, part_record *part,
                          int verbose);
/* Looks attr_type up in the raw MFT record at record, whose bytes end at
 * end (exclusive). 0 = end of list, 2 = damaged or no match; 0x60 gives 1
 * with part->volume_name set, 0x90 the index record size, 0x30 1 when the
 * name equals file_name, 0x80 the first run's cluster number. */
int ntfs_get_attr(const unsigned char *record, uint32_t attr_type, part_record *part,
                  const unsigned char *end, int verbose, const char *file_name);
int log_ntfs_boot_sector(const unsigned char *boot_sector);
uint16_t ntfs_bytes_per_sector(const unsigned char *boot_sector);
/* 1 for an "Intel" partition of MBR type 0x07 or 0x17, else 0. */
int is_part_ntfs(const part_record *part);

/* MFT record size in bytes from the boot sector, 0 when the sizes it is made
 * of are not those of a real volume (a power of two from 256 to 65536). */
uint32_t ntfs_mft_record_size(const unsigned char *boot_sector);

/* What a reader needs of a volume, from its boot sector. */
typedef struct ntfs_layout {
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
  uint32_t cluster_size;    /* bytes */
  uint64_t sectors;         /* the boot sector's count, one below the volume's */
  uint64_t volume_size;     /* bytes; 0 when the count cannot be a volume's */
  uint64_t mft_lcn;         /* cluster of $MFT */
  uint32_t mft_record_size; /* bytes; 0 as for ntfs_mft_record_size */
} ntfs_layout;

/* Fills layout from the boot sector whatever it holds; 0 when its sector
 * and cluster sizes are a real volume's, -1 otherwise. */
int ntfs_decode_layout(const unsigned char *boot_sector, ntfs_layout *layout);

#ifdef __cplusplus
}
#endif

#endif
