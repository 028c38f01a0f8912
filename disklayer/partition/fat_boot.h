/* FAT12/16/32 boot sector: recognition, FAT type, partition facts and
 * single FAT entries. Reads the disk only through its pread. */
#ifndef RV_FAT_BOOT_H
#define RV_FAT_BOOT_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FAT types are passed as their upart_type numbers. */
enum { FAT_TYPE_12 = UP_FAT12, FAT_TYPE_16 = UP_FAT16, FAT_TYPE_32 = UP_FAT32 };

/* Bits of a FAT entry of fat_type; 32 for FAT_TYPE_32 and any other. */
static inline unsigned int fat_entry_bits(int fat_type)
{
  return fat_type == FAT_TYPE_12 ? 12 : fat_type == FAT_TYPE_16 ? 16 : 32;
}

/* 0 when boot_sector (one sector) is an acceptable FAT boot sector, 1 not.
 * Sets partition->upart_type to UP_FAT12, UP_FAT16 or UP_FAT32 once the
 * type is decided. */
int check_FAT(disk_record *disk, const void *boot_sector, part_record *partition, int verbose,
              int dump);
/* Reads three sectors at part_offset; on success also fat32_set_part_name. */
int test_FAT(disk_record *disk, part_record *partition, int verbose);
/* check_FAT, then size, superblock facts, names, MBR type id and GPT type.
 * backup: the sector came from where a FAT32 backup boot sector lies. */
int recover_FAT(disk_record *disk, const void *boot_sector, part_record *partition, int verbose,
                int dump, int backup);
/* Description text and volume name; 1 for a upart_type other than the FAT
 * ones. */
int fat32_set_part_name(disk_record *disk, const void *boot_sector, part_record *partition);
/* 0 when the compared start of FAT 1 and FAT 2 is equal, 1 otherwise. */
int comp_FAT(disk_record *disk, const part_record *partition, uint64_t fat_length,
             uint64_t reserved);
/* FAT entry of cluster; fat_start in sectors from the partition start.
 * 0 on any failure. */
uint32_t get_next_cluster(disk_record *disk, const part_record *partition, int fat_type,
                          uint64_t fat_start, uint32_t cluster);
/* 0 and upart_type UP_OS2MB when the partition holds an OS/2 boot manager. */
int check_OS2MB(disk_record *disk, part_record *partition, int verbose);
/* Non-zero for an "Intel" partition with one of the FAT MBR type ids. */
int is_part_fat(const part_record *partition);

/* 1 when the name (at most length bytes, up to a 0 byte) is unacceptable. */
int check_volume_name(const char *text, int length);

#ifdef __cplusplus
}
#endif

#endif
