/* exFAT on-disk layout: the boot sector and the allocation-bitmap directory
 * entry. All fields are little-endian; offsets are in bytes from the start
 * of their structure.
 *
 * Boot sector (the first sector of the 12-sector boot region; the backup
 * region follows it)
 *   off size field
 *     3    8 file-system name, "EXFAT   "
 *    64    8 partition offset: sectors from the disk start to the volume
 *    72    8 volume length in sectors
 *    80    4 FAT offset: sectors from the volume start to the first FAT
 *    88    4 cluster heap offset: sectors from the volume start to cluster 2
 *    92    4 cluster count, at most 0xFFFFFFF5
 *    96    4 first cluster of the root directory
 *   108    1 bytes-per-sector shift: 9 to 12 (512 to 4096 bytes)
 *   109    1 sectors-per-cluster shift: clusters of at most 32 MiB
 *   510    2 signature 0x55 0xAA
 *
 * Directory entry (32 bytes)
 *   off size field
 *     0    1 entry type: 0x81 allocation bitmap, 0x83 volume label
 *   allocation bitmap entry:
 *    20    4 first cluster of the bitmap (one bit per heap cluster, set
 *            for a cluster in use, least significant bit first)
 */
#ifndef RV_EXFAT_FORMAT_H
#define RV_EXFAT_FORMAT_H

#include <stdint.h>

#include "disklayer/le.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  EXFAT_BOOT_SECTOR_SIZE = 512,
  EXFAT_BS_NAME = 3,
  EXFAT_BS_NAME_SIZE = 8,
  EXFAT_BS_PARTITION_OFFSET = 64,
  EXFAT_BS_VOLUME_LENGTH = 72,
  EXFAT_BS_FAT_OFFSET = 80,
  EXFAT_BS_HEAP_OFFSET = 88,
  EXFAT_BS_CLUSTER_COUNT = 92,
  EXFAT_BS_ROOT_CLUSTER = 96,
  EXFAT_BS_SECTOR_SHIFT = 108,
  EXFAT_BS_CLUSTER_SHIFT = 109,
  EXFAT_BS_SIGNATURE = 510
};

#define EXFAT_NAME "EXFAT   "

enum {
  /* Sectors of one boot region. */
  EXFAT_BOOT_REGION_SECTORS = 12,
  EXFAT_MIN_SECTOR_SHIFT = 9,
  EXFAT_MAX_SECTOR_SHIFT = 12,
  /* log2 of the largest cluster, 32 MiB */
  EXFAT_MAX_CLUSTER_BYTES_SHIFT = 25,
  /* The heap's first cluster number. */
  EXFAT_FIRST_CLUSTER = 2
};

#define EXFAT_MAX_CLUSTER_COUNT 0xFFFFFFF5u

enum {
  EXFAT_DIRENT_SIZE = 32,
  EXFAT_DIRENT_TYPE = 0,
  EXFAT_DIRENT_BITMAP_CLUSTER = 20,
  EXFAT_ENTRY_ALLOCATION_BITMAP = 0x81,
  EXFAT_ENTRY_VOLUME_LABEL = 0x83
};

static inline uint64_t exfat_bs_partition_offset(const uint8_t *bs)
{
  return le64(bs + EXFAT_BS_PARTITION_OFFSET);
}

static inline uint64_t exfat_bs_volume_length(const uint8_t *bs)
{
  return le64(bs + EXFAT_BS_VOLUME_LENGTH);
}

static inline uint32_t exfat_bs_fat_offset(const uint8_t *bs)
{
  return le32(bs + EXFAT_BS_FAT_OFFSET);
}

static inline uint32_t exfat_bs_heap_offset(const uint8_t *bs)
{
  return le32(bs + EXFAT_BS_HEAP_OFFSET);
}

static inline uint32_t exfat_bs_cluster_count(const uint8_t *bs)
{
  return le32(bs + EXFAT_BS_CLUSTER_COUNT);
}

static inline uint32_t exfat_bs_root_cluster(const uint8_t *bs)
{
  return le32(bs + EXFAT_BS_ROOT_CLUSTER);
}

static inline unsigned int exfat_bs_sector_shift(const uint8_t *bs)
{
  return bs[EXFAT_BS_SECTOR_SHIFT];
}

static inline unsigned int exfat_bs_cluster_shift(const uint8_t *bs)
{
  return bs[EXFAT_BS_CLUSTER_SHIFT];
}

static inline int exfat_bs_signed(const uint8_t *bs)
{
  return bs[EXFAT_BS_SIGNATURE] == 0x55 && bs[EXFAT_BS_SIGNATURE + 1] == 0xAA;
}

static inline uint8_t exfat_dirent_type(const uint8_t *entry)
{
  return entry[EXFAT_DIRENT_TYPE];
}

static inline uint32_t exfat_dirent_bitmap_cluster(const uint8_t *entry)
{
  return le32(entry + EXFAT_DIRENT_BITMAP_CLUSTER);
}

#ifdef __cplusplus
}
#endif

#endif
