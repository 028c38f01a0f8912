/* FAT12/16/32 boot sector (BIOS parameter block) and FAT32 FSInfo sector:
 * the fields the engine reads, their accessors, and the volume layout they
 * describe.
 *
 * Boot sector (all values little-endian):
 *   off size field
 *     0    1 jump opcode: 0xEB (short, then 0x90 at 2) or 0xE9 (near)
 *     1    1 short jump distance (to the boot code)
 *     3    8 OEM name ("MSWIN4.1")
 *    11    2 bytes per sector
 *    13    1 sectors per cluster (a power of two)
 *    14    2 reserved sectors (the first FAT starts behind them)
 *    16    1 number of FATs (1 or 2)
 *    17    2 root directory entries (FAT12/16; 0 on FAT32)
 *    19    2 total sectors, 16 bits (0: the 32-bit count at 32 holds it)
 *    21    1 media descriptor (0xF0 or 0xF8 to 0xFF)
 *    22    2 sectors per FAT, 16 bits (FAT12/16; 0 on FAT32)
 *    24    2 sectors per track
 *    26    2 heads
 *    28    4 hidden sectors
 *    32    4 total sectors, 32 bits
 *  FAT12/16 extended block:
 *    36    1 drive number (0x80 and up: a hard disk)
 *    38    1 extended boot signature (0x29: serial, label and type follow)
 *    39    4 volume serial number
 *    43   11 volume label
 *    54    8 file-system type text ("FAT12   ", "FAT16   ")
 *  FAT32 extended block:
 *    36    4 sectors per FAT, 32 bits
 *    40    2 flags
 *    42    2 version, minor byte then major byte (0.0)
 *    44    4 root directory cluster
 *    48    2 FSInfo sector
 *    50    2 backup boot sector
 *    52   12 reserved, 0
 *    64    1 drive number (0x80 and up: a hard disk)
 *    66    1 extended boot signature (0x29)
 *    67    4 volume serial number
 *    71   11 volume label
 *    82    8 file-system type text ("FAT32   ")
 *   510    2 signature 0xAA55
 *
 * FSInfo sector (the sector after the FAT32 boot sector):
 *     0    4 lead signature 0x41615252
 *   484    4 structure signature 0x61417272
 *   488    4 free cluster count (0xFFFFFFFF: unknown)
 *   492    4 next free cluster hint (0xFFFFFFFF: unknown)
 *   510    2 signature 0xAA55
 */
#ifndef RV_FAT_BPB_H
#define RV_FAT_BPB_H

#include <stdint.h>
#include <string.h>

#include "disklayer/image/le.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Field offsets of the table above. */
enum {
  FAT_BS_JUMP = 0,
  FAT_BS_JUMP_DISTANCE = 1,
  FAT_BS_JUMP_NOP = 2,
  FAT_BS_OEM_NAME = 3,
  FAT_BS_BYTES_PER_SECTOR = 11,
  FAT_BS_SECTORS_PER_CLUSTER = 13,
  FAT_BS_RESERVED_SECTORS = 14,
  FAT_BS_FAT_COUNT = 16,
  FAT_BS_ROOT_ENTRIES = 17,
  FAT_BS_SECTORS16 = 19,
  FAT_BS_MEDIA = 21,
  FAT_BS_FAT_LENGTH16 = 22,
  FAT_BS_SECTORS_PER_TRACK = 24,
  FAT_BS_HEADS = 26,
  FAT_BS_HIDDEN_SECTORS = 28,
  FAT_BS_SECTORS32 = 32,
  FAT1X_BS_DRIVE_NUMBER = 36,
  FAT1X_BS_EXTENDED_SIGNATURE = 38,
  FAT1X_BS_VOLUME_SERIAL = 39,
  FAT1X_BS_LABEL = 43,
  FAT1X_BS_TYPE_TEXT = 54,
  FAT32_BS_FAT_LENGTH = 36,
  FAT32_BS_FLAGS = 40,
  FAT32_BS_VERSION = 42,
  FAT32_BS_ROOT_CLUSTER = 44,
  FAT32_BS_INFO_SECTOR = 48,
  FAT32_BS_BACKUP_BOOT = 50,
  FAT32_BS_RESERVED = 52,
  FAT32_BS_RESERVED_SIZE = 12,
  FAT32_BS_DRIVE_NUMBER = 64,
  FAT32_BS_EXTENDED_SIGNATURE = 66,
  FAT32_BS_VOLUME_SERIAL = 67,
  FAT32_BS_LABEL = 71,
  FAT32_BS_TYPE_TEXT = 82,
  FAT_BS_SIGNATURE = 510,
  FAT_OEM_NAME_SIZE = 8,
  FSINFO_LEAD_SIGNATURE_AT = 0,
  FSINFO_STRUCT_SIGNATURE_AT = 484,
  FSINFO_FREE_COUNT = 488,
  FSINFO_NEXT_FREE = 492,
  FSINFO_SIGNATURE = 510
};

#define FAT_BOOT_SIGNATURE 0xAA55u
#define FAT_JUMP_SHORT 0xEBu
#define FAT_JUMP_NEAR 0xE9u
#define FAT_JUMP_SHORT_NOP 0x90u
#define FAT_MEDIA_FIXED 0xF8u
#define FAT_MEDIA_REMOVABLE 0xF0u
#define FAT_EXTENDED_SIGNATURE 0x29u
#define FAT_LABEL_SIZE 11
#define FAT_TYPE_TEXT_SIZE 8
#define FSINFO_UNKNOWN 0xFFFFFFFFu
#define FSINFO_LEAD_SIGNATURE 0x41615252u
#define FSINFO_STRUCT_SIGNATURE 0x61417272u
/* Where a FAT32 volume keeps its backup boot sector, in bytes from its start
 * (six 512-byte sectors in). */
#define FAT32_BACKUP_BOOT_OFFSET 3072u

/* FAT entries: the low 28 bits on FAT32; markers from the bad-cluster value
 * up, end of chain from the ...F8 values up. */
#define FAT12_ENTRY_MASK 0x0FFFu
#define FAT16_ENTRY_MASK 0xFFFFu
#define FAT32_ENTRY_MASK 0x0FFFFFFFu
#define FAT12_END_OF_CHAIN 0x0FF8u
#define FAT16_END_OF_CHAIN 0xFFF8u
#define FAT32_END_OF_CHAIN 0x0FFFFFF8u
#define FAT16_BAD_CLUSTER 0xFFF7u
#define FAT32_BAD_CLUSTER 0x0FFFFFF7u
/* Largest cluster count a FAT32 table can address. */
#define FAT32_MAX_CLUSTERS 0x0FFFFFF5u
/* Cluster counts that decide the FAT type. */
#define FAT12_MAX_CLUSTERS 4084u
#define FAT16_MAX_CLUSTERS 65524u
/* The first cluster number of the data area. */
#define FAT_FIRST_CLUSTER 2u

/* Byte offset in the FAT of the entry of cluster, for entries of 12, 16 or
 * 32 bits. */
static inline uint64_t fat_entry_offset(unsigned int entry_bits, uint64_t cluster)
{
  return entry_bits == 12 ? cluster + cluster / 2 : cluster * (entry_bits / 8);
}

/* The entry of cluster whose bytes start at p (fat_entry_offset). */
static inline uint32_t fat_entry_value(const uint8_t *p, unsigned int entry_bits, uint64_t cluster)
{
  switch (entry_bits) {
  case 12: {
    const uint32_t word = le16(p);
    return (cluster & 1) != 0 ? word >> 4 : word & FAT12_ENTRY_MASK;
  }
  case 16:
    return le16(p);
  default:
    return le32(p) & FAT32_ENTRY_MASK;
  }
}

static inline unsigned int fat_jump_opcode(const void *bs) { return ((const uint8_t *)bs)[FAT_BS_JUMP]; }
static inline unsigned int fat_jump_nop(const void *bs) { return ((const uint8_t *)bs)[FAT_BS_JUMP_NOP]; }
static inline const uint8_t *fat_oem_name(const void *bs) { return (const uint8_t *)bs + FAT_BS_OEM_NAME; }
static inline unsigned int fat1x_drive_number(const void *bs)
{
  return ((const uint8_t *)bs)[FAT1X_BS_DRIVE_NUMBER];
}
static inline unsigned int fat32_drive_number(const void *bs)
{
  return ((const uint8_t *)bs)[FAT32_BS_DRIVE_NUMBER];
}
static inline unsigned int fat_sectors_per_cluster(const void *bs)
{
  return ((const uint8_t *)bs)[FAT_BS_SECTORS_PER_CLUSTER];
}
static inline unsigned int fat_reserved_sectors(const void *bs)
{
  return le16((const uint8_t *)bs + FAT_BS_RESERVED_SECTORS);
}
static inline unsigned int fat_fat_count(const void *bs) { return ((const uint8_t *)bs)[FAT_BS_FAT_COUNT]; }
static inline unsigned int fat_media(const void *bs) { return ((const uint8_t *)bs)[FAT_BS_MEDIA]; }
static inline unsigned int fat_fat_length16(const void *bs)
{
  return le16((const uint8_t *)bs + FAT_BS_FAT_LENGTH16);
}
static inline unsigned int fat_sectors_per_track(const void *bs)
{
  return le16((const uint8_t *)bs + FAT_BS_SECTORS_PER_TRACK);
}
static inline unsigned int fat_heads(const void *bs) { return le16((const uint8_t *)bs + FAT_BS_HEADS); }
static inline uint32_t fat_hidden_sectors(const void *bs) { return le32((const uint8_t *)bs + FAT_BS_HIDDEN_SECTORS); }
static inline uint32_t fat_sectors32(const void *bs) { return le32((const uint8_t *)bs + FAT_BS_SECTORS32); }
static inline unsigned int fat_signature(const void *bs)
{
  return le16((const uint8_t *)bs + FAT_BS_SIGNATURE);
}

static inline unsigned int fat1x_extended_signature(const void *bs)
{
  return ((const uint8_t *)bs)[FAT1X_BS_EXTENDED_SIGNATURE];
}
static inline const uint8_t *fat1x_label(const void *bs) { return (const uint8_t *)bs + FAT1X_BS_LABEL; }
static inline const uint8_t *fat1x_type_text(const void *bs) { return (const uint8_t *)bs + FAT1X_BS_TYPE_TEXT; }

static inline uint32_t fat32_fat_length(const void *bs) { return le32((const uint8_t *)bs + FAT32_BS_FAT_LENGTH); }
static inline unsigned int fat32_flags(const void *bs) { return le16((const uint8_t *)bs + FAT32_BS_FLAGS); }
static inline unsigned int fat32_version_minor(const void *bs)
{
  return ((const uint8_t *)bs)[FAT32_BS_VERSION];
}
static inline unsigned int fat32_version_major(const void *bs)
{
  return ((const uint8_t *)bs)[FAT32_BS_VERSION + 1];
}
static inline uint32_t fat32_root_cluster(const void *bs) { return le32((const uint8_t *)bs + FAT32_BS_ROOT_CLUSTER); }
static inline unsigned int fat32_info_sector(const void *bs)
{
  return le16((const uint8_t *)bs + FAT32_BS_INFO_SECTOR);
}
static inline unsigned int fat32_backup_boot(const void *bs)
{
  return le16((const uint8_t *)bs + FAT32_BS_BACKUP_BOOT);
}
static inline const uint8_t *fat32_label(const void *bs) { return (const uint8_t *)bs + FAT32_BS_LABEL; }
static inline const uint8_t *fat32_type_text(const void *bs) { return (const uint8_t *)bs + FAT32_BS_TYPE_TEXT; }

static inline unsigned int fat_bytes_per_sector(const void *bs)
{
  return le16((const uint8_t *)bs + FAT_BS_BYTES_PER_SECTOR);
}
static inline unsigned int fat_root_entries(const void *bs)
{
  return le16((const uint8_t *)bs + FAT_BS_ROOT_ENTRIES);
}
static inline unsigned int fat_sectors16(const void *bs) { return le16((const uint8_t *)bs + FAT_BS_SECTORS16); }

/* buffer holds the boot sector followed by the FSInfo sector. */
static inline uint32_t fsinfo_free_count(const void *buffer, unsigned int sector_size)
{
  return le32((const uint8_t *)buffer + sector_size + FSINFO_FREE_COUNT);
}
static inline uint32_t fsinfo_next_free(const void *buffer, unsigned int sector_size)
{
  return le32((const uint8_t *)buffer + sector_size + FSINFO_NEXT_FREE);
}

/* Writers of the same fields, for the boot-sector rebuild. */
static inline uint8_t *fat_oem_name_at(void *bs) { return (uint8_t *)bs + FAT_BS_OEM_NAME; }
/* The short jump's opcode and its NOP; the distance is written apart. */
static inline void fat_set_jump_short(void *bs)
{
  ((uint8_t *)bs)[FAT_BS_JUMP] = FAT_JUMP_SHORT;
  ((uint8_t *)bs)[FAT_BS_JUMP_NOP] = FAT_JUMP_SHORT_NOP;
}
static inline void fat_set_jump_distance(void *bs, unsigned int distance)
{
  ((uint8_t *)bs)[FAT_BS_JUMP_DISTANCE] = (uint8_t)distance;
}
static inline void fat_set_bytes_per_sector(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_BYTES_PER_SECTOR, (uint16_t)v);
}
static inline void fat_set_sectors_per_cluster(void *bs, unsigned int v)
{
  ((uint8_t *)bs)[FAT_BS_SECTORS_PER_CLUSTER] = (uint8_t)v;
}
static inline void fat_set_reserved_sectors(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_RESERVED_SECTORS, (uint16_t)v);
}
static inline void fat_set_fat_count(void *bs, unsigned int v)
{
  ((uint8_t *)bs)[FAT_BS_FAT_COUNT] = (uint8_t)v;
}
static inline void fat_set_root_entries(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_ROOT_ENTRIES, (uint16_t)v);
}
static inline void fat_set_sectors16(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_SECTORS16, (uint16_t)v);
}
static inline void fat_set_media(void *bs, unsigned int v) { ((uint8_t *)bs)[FAT_BS_MEDIA] = (uint8_t)v; }
static inline void fat_set_fat_length16(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_FAT_LENGTH16, (uint16_t)v);
}
static inline void fat_set_sectors_per_track(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_SECTORS_PER_TRACK, (uint16_t)v);
}
static inline void fat_set_heads(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT_BS_HEADS, (uint16_t)v);
}
static inline void fat_set_hidden_sectors(void *bs, uint32_t v)
{
  put_le32((uint8_t *)bs + FAT_BS_HIDDEN_SECTORS, v);
}
static inline void fat_set_sectors32(void *bs, uint32_t v)
{
  put_le32((uint8_t *)bs + FAT_BS_SECTORS32, v);
}
static inline void fat_set_signature(void *bs) { put_le16((uint8_t *)bs + FAT_BS_SIGNATURE, FAT_BOOT_SIGNATURE); }

static inline void fat1x_set_drive_number(void *bs, unsigned int v)
{
  ((uint8_t *)bs)[FAT1X_BS_DRIVE_NUMBER] = (uint8_t)v;
}
static inline void fat1x_set_extended_signature(void *bs)
{
  ((uint8_t *)bs)[FAT1X_BS_EXTENDED_SIGNATURE] = FAT_EXTENDED_SIGNATURE;
}
static inline uint8_t *fat1x_label_at(void *bs) { return (uint8_t *)bs + FAT1X_BS_LABEL; }
static inline uint8_t *fat1x_type_text_at(void *bs) { return (uint8_t *)bs + FAT1X_BS_TYPE_TEXT; }

static inline void fat32_set_fat_length(void *bs, uint32_t v)
{
  put_le32((uint8_t *)bs + FAT32_BS_FAT_LENGTH, v);
}
static inline void fat32_set_flags(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT32_BS_FLAGS, (uint16_t)v);
}
static inline void fat32_set_version(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT32_BS_VERSION, (uint16_t)v);
}
static inline void fat32_set_root_cluster(void *bs, uint32_t v)
{
  put_le32((uint8_t *)bs + FAT32_BS_ROOT_CLUSTER, v);
}
static inline void fat32_set_info_sector(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT32_BS_INFO_SECTOR, (uint16_t)v);
}
static inline void fat32_set_backup_boot(void *bs, unsigned int v)
{
  put_le16((uint8_t *)bs + FAT32_BS_BACKUP_BOOT, (uint16_t)v);
}
static inline void fat32_clear_reserved(void *bs)
{
  memset((uint8_t *)bs + FAT32_BS_RESERVED, 0, FAT32_BS_RESERVED_SIZE);
}
static inline void fat32_set_drive_number(void *bs, unsigned int v)
{
  ((uint8_t *)bs)[FAT32_BS_DRIVE_NUMBER] = (uint8_t)v;
}
static inline void fat32_set_extended_signature(void *bs)
{
  ((uint8_t *)bs)[FAT32_BS_EXTENDED_SIGNATURE] = FAT_EXTENDED_SIGNATURE;
}
static inline uint8_t *fat32_label_at(void *bs) { return (uint8_t *)bs + FAT32_BS_LABEL; }
static inline uint8_t *fat32_type_text_at(void *bs) { return (uint8_t *)bs + FAT32_BS_TYPE_TEXT; }

/* info is the FSInfo sector itself. */
static inline void fsinfo_set_signatures(void *info)
{
  put_le32((uint8_t *)info + FSINFO_LEAD_SIGNATURE_AT, FSINFO_LEAD_SIGNATURE);
  put_le32((uint8_t *)info + FSINFO_STRUCT_SIGNATURE_AT, FSINFO_STRUCT_SIGNATURE);
  put_le16((uint8_t *)info + FSINFO_SIGNATURE, FAT_BOOT_SIGNATURE);
}
static inline void fsinfo_set_free_count(void *info, uint32_t v)
{
  put_le32((uint8_t *)info + FSINFO_FREE_COUNT, v);
}
static inline void fsinfo_set_next_free(void *info, uint32_t v)
{
  put_le32((uint8_t *)info + FSINFO_NEXT_FREE, v);
}

/* Sectors per FAT and total sectors: the 16-bit field, or the 32-bit one
 * when that is 0. */
uint32_t fat_fat_length(const void *boot_sector);
uint32_t fat_total_sectors(const void *boot_sector);

/* Problems fat_decode_layout finds; each caller rejects the ones it cannot
 * work with. */
enum {
  FAT_LAYOUT_BAD_SECTOR_SIZE = 1,   /* bytes per sector not 512 to 4096, power of two */
  FAT_LAYOUT_BAD_CLUSTER_SIZE = 2,  /* sectors per cluster not 1 to 128, power of two */
  FAT_LAYOUT_NO_FAT = 4,            /* no FAT, or FATs of no sectors */
  FAT_LAYOUT_NO_DATA_AREA = 8,      /* the data area would start behind the last sector */
  FAT_LAYOUT_TOO_MANY_CLUSTERS = 16 /* more clusters than a FAT entry can number */
};

/* Volume layout of a boot sector, in sectors from the partition start. */
typedef struct fat_layout {
  unsigned int bytes_per_sector;
  unsigned int sectors_per_cluster;
  uint32_t cluster_size; /* bytes */
  unsigned int reserved; /* first sector of FAT 1 */
  unsigned int fats;
  unsigned int root_entries;
  uint64_t fat_length;
  uint64_t sectors;
  uint64_t fat1_start;
  uint64_t fat2_start; /* fat1_start when there is one FAT */
  uint64_t root_dir_sectors;
  uint64_t data_start;
  uint32_t cluster_count; /* valid clusters: 2 to cluster_count + 1; 0 without a data area */
} fat_layout;

/* Decodes the layout of boot_sector (512 bytes): the FAT_LAYOUT_* problems
 * found, 0 for none. The derived sizes stay 0 while bytes per sector or
 * sectors per cluster is 0. */
unsigned int fat_decode_layout(const void *boot_sector, fat_layout *layout);

#ifdef __cplusplus
}
#endif

#endif
