/* Partition records and sorted partition lists. */
#ifndef RV_PART_RECORD_H
#define RV_PART_RECORD_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* status values */
enum {
  PART_STATUS_DELETED = 0,
  PART_STATUS_PRIMARY = 1,
  PART_STATUS_PRIMARY_BOOT = 2,
  PART_STATUS_LOGICAL = 3,
  PART_STATUS_EXTENDED = 4,
  PART_STATUS_EXTENDED_LINK = 5
};

/* order of a record that has no slot in its table */
#define PART_ORDER_NONE 255

/* upart_type values: the file-system kind found in a partition */
enum {
  UP_UNK = 0,
  UP_BEOS = 1,
  UP_BTRFS = 2,
  UP_CRAMFS = 3,
  UP_EXFAT = 4,
  UP_EXT2 = 5,
  UP_EXT3 = 6,
  UP_EXT4 = 7,
  UP_EXTENDED = 8,
  UP_FAT12 = 9,
  UP_FAT16 = 10,
  UP_FAT32 = 11,
  UP_FREEBSD = 13,
  UP_GFS2 = 14,
  UP_HFS = 15,
  UP_HFSP = 16,
  UP_HFSX = 17,
  UP_HPFS = 18,
  UP_ISO = 19,
  UP_JFS = 20,
  UP_LINSWAP = 21,
  UP_LINSWAP2 = 22,
  UP_LUKS = 23,
  UP_LVM = 24,
  UP_LVM2 = 25,
  UP_MD = 26,
  UP_MD1 = 27,
  UP_NETWARE = 28,
  UP_NTFS = 29,
  UP_OPENBSD = 30,
  UP_OS2MB = 31,
  UP_RFS = 32,
  UP_RFS2 = 33,
  UP_RFS3 = 34,
  UP_RFS4 = 35,
  UP_SUN = 36,
  UP_SYSV4 = 37,
  UP_UFS = 38,
  UP_UFS2 = 39,
  UP_VMFS = 40,
  UP_XFS = 41,
  UP_XFS2 = 42,
  UP_XFS3 = 43,
  UP_XFS4 = 44,
  UP_ZFS = 45
};

typedef struct part_record {
  char volume_name[80];
  char partition_name[80];
  char description_text[80];
  uint64_t part_offset;
  uint64_t part_size;
  /* Bytes the volume's own boot sector claims (FAT or NTFS total sectors)
   * where a test read it; 0 = not read. On a disk without a table it may
   * exceed part_size, which ends at the disk's end. */
  uint64_t fs_size;
  uint64_t first_superblock_offset;
  uint64_t second_superblock_offset; /* 0 = not found through a backup */
  uint32_t superblock_size;
  uint32_t block_size;
  uint8_t partition_guid[16];
  uint8_t gpt_type_guid[16];
  uint32_t mbr_type_id;
  uint32_t upart_type;
  uint32_t status;
  uint32_t order; /* PART_ORDER_NONE = none */
  uint32_t error_code;
  const part_table_type *table_type;
} part_record;

typedef struct part_list_node part_list_node;
struct part_list_node {
  part_record *part;
  part_list_node *prev;
  part_list_node *next;
  uint32_t mark;
};

/* Bytes of the partition that the disk holds: its claimed size cut at the
 * disk's readable end; 0 when it starts at or past that end. */
static inline uint64_t part_bytes_on_disk(const disk_record *disk, const part_record *part)
{
  if (part->part_offset >= disk->real_size)
    return 0;
  if (part->part_size < disk->real_size - part->part_offset)
    return part->part_size;
  return disk->real_size - part->part_offset;
}

part_record *new_part_record(const part_table_type *table_type);
part_record *reset_part_record(part_record *part, const part_table_type *table_type);
void copy_part_record(part_record *dest, const part_record *src);
part_list_node *insert_part_sorted(part_list_node *list, part_record *part, int force,
                                   int *merged);
void free_part_list(part_list_node *list);
void free_part_list_nodes(part_list_node *list);
part_list_node *list_used_partitions(const part_list_node *list);
int test_part_list_overlap(const part_list_node *list);
uint32_t get_geometry_from_list_part(const disk_record *disk, const part_list_node *list,
                                     int verbose);
uint32_t get_geometry_from_list_part_aux(const disk_record *disk, const part_list_node *list,
                                         int verbose);
/* Logs format (three %u: cylinder, head, sector) with the place of the
 * partition's first byte. */
void log_start_chs(const disk_record *disk, const part_record *partition, const char *format);

#ifdef __cplusplus
}
#endif

#endif
