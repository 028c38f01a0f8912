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
 *   100    4 volume serial number
 *   108    1 bytes-per-sector shift: 9 to 12 (512 to 4096 bytes)
 *   109    1 sectors-per-cluster shift: clusters of at most 32 MiB
 *   510    2 signature 0x55 0xAA
 *
 * Directory entry (32 bytes)
 *   off size field
 *     0    1 entry type: 0x81 allocation bitmap, 0x83 volume label
 *            bit 7 set: the entry is in use; bits 0-6 the type code
 *            (0x00 with bit 7 clear: end of the directory)
 *   allocation bitmap entry:
 *    20    4 first cluster of the bitmap (one bit per heap cluster, set
 *            for a cluster in use, least significant bit first)
 *   file entry (type code 0x05; its secondary entries follow it):
 *     1    1 secondary count
 *     4    2 attributes: 0x01 read-only, 0x10 directory
 *     8    4 creation time stamp: FAT time in the low, FAT date in the
 *            high 16 bits
 *    12    4 modification time stamp, as above
 *    16    4 access time stamp, as above
 *   stream extension entry (type code 0x40):
 *     1    1 flags: 0x02 the data is one contiguous run without a FAT chain
 *     3    1 name length in UTF-16 units
 *    20    4 first cluster (0: no data)
 *    24    8 data length in bytes
 *   file name entry (type code 0x41):
 *     2   30 15 UTF-16LE characters of the name
 *
 * FAT: one 32-bit entry per cluster from the FAT offset on; 0xFFFFFFFF
 * ends a chain.
 */
#ifndef RV_EXFAT_FORMAT_H
#define RV_EXFAT_FORMAT_H

#include <stdint.h>

#include "disklayer/image/le.h"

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
  EXFAT_BS_VOLUME_SERIAL = 100,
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
  EXFAT_ENTRY_VOLUME_LABEL = 0x83,
  EXFAT_ENTRY_IN_USE = 0x80,
  EXFAT_ENTRY_CODE_MASK = 0x7F,
  EXFAT_CODE_FILE = 0x05,
  EXFAT_CODE_STREAM = 0x40,
  EXFAT_CODE_FILE_NAME = 0x41
};

enum {
  EXFAT_FILE_SECONDARY_COUNT = 1,
  EXFAT_FILE_ATTRIBUTES = 4,
  EXFAT_FILE_CREATION_TIME = 8,
  EXFAT_FILE_MODIFICATION_TIME = 12,
  EXFAT_FILE_ACCESS_TIME = 16,
  EXFAT_STREAM_FLAGS = 1,
  EXFAT_STREAM_NAME_LENGTH = 3,
  EXFAT_STREAM_FIRST_CLUSTER = 20,
  EXFAT_STREAM_DATA_LENGTH = 24,
  EXFAT_NAME_CHARS = 2,
  EXFAT_NAME_CHARS_PER_ENTRY = 15,
  EXFAT_ATTR_READ_ONLY = 0x01,
  EXFAT_ATTR_DIRECTORY = 0x10,
  EXFAT_STREAM_NO_FAT_CHAIN = 0x02,
  EXFAT_FAT_ENTRY_SIZE = 4
};

#define EXFAT_END_OF_CHAIN 0xFFFFFFFFu
/* Largest directory exFAT allows, in bytes. */
#define EXFAT_MAX_DIRECTORY_BYTES (256u << 20)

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

static inline int exfat_dirent_in_use(const uint8_t *entry)
{
  return (entry[EXFAT_DIRENT_TYPE] & EXFAT_ENTRY_IN_USE) != 0;
}

static inline unsigned int exfat_dirent_code(const uint8_t *entry)
{
  return entry[EXFAT_DIRENT_TYPE] & EXFAT_ENTRY_CODE_MASK;
}

static inline unsigned int exfat_file_secondary_count(const uint8_t *entry)
{
  return entry[EXFAT_FILE_SECONDARY_COUNT];
}

static inline unsigned int exfat_file_attributes(const uint8_t *entry)
{
  return le16(entry + EXFAT_FILE_ATTRIBUTES);
}

/* A time stamp of a file entry at offset (EXFAT_FILE_*_TIME). */
static inline uint32_t exfat_file_time_stamp(const uint8_t *entry, unsigned int offset)
{
  return le32(entry + offset);
}

static inline unsigned int exfat_stream_flags(const uint8_t *entry)
{
  return entry[EXFAT_STREAM_FLAGS];
}

static inline unsigned int exfat_stream_name_length(const uint8_t *entry)
{
  return entry[EXFAT_STREAM_NAME_LENGTH];
}

static inline uint32_t exfat_stream_first_cluster(const uint8_t *entry)
{
  return le32(entry + EXFAT_STREAM_FIRST_CLUSTER);
}

static inline uint64_t exfat_stream_data_length(const uint8_t *entry)
{
  return le64(entry + EXFAT_STREAM_DATA_LENGTH);
}

/* Character i (0 to 14) of a file name entry. */
static inline uint16_t exfat_name_char(const uint8_t *entry, unsigned int i)
{
  return le16(entry + EXFAT_NAME_CHARS + 2 * i);
}

#ifdef __cplusplus
}
#endif

#endif
