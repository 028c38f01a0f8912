/* FAT12/16/32 boot sector (BIOS parameter block) and FAT32 FSInfo sector:
 * the fields the engine reads, their accessors, and the volume layout they
 * describe.
 *
 * Boot sector (all values little-endian):
 *   off size field
 *     0    1 jump opcode: 0xEB (short, then 0x90 at 2) or 0xE9 (near)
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
 *    38    1 extended boot signature (0x29: label and type follow)
 *    43   11 volume label
 *    54    8 file-system type text ("FAT12   ", "FAT16   ")
 *  FAT32 extended block:
 *    36    4 sectors per FAT, 32 bits
 *    40    2 flags
 *    42    2 version, minor byte then major byte (0.0)
 *    44    4 root directory cluster
 *    48    2 FSInfo sector
 *    50    2 backup boot sector
 *    71   11 volume label
 *    82    8 file-system type text ("FAT32   ")
 *   510    2 signature 0xAA55
 *
 * FSInfo sector (the sector after the FAT32 boot sector):
 *   488    4 free cluster count (0xFFFFFFFF: unknown)
 *   492    4 next free cluster hint (0xFFFFFFFF: unknown)
 */
#ifndef RV_FAT_BPB_H
#define RV_FAT_BPB_H

#include <stdint.h>

#include "disklayer/le.h"

#ifdef __cplusplus
extern "C" {
#endif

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

static inline unsigned int fat_jump_opcode(const void *bs) { return ((const uint8_t *)bs)[0]; }
static inline unsigned int fat_jump_nop(const void *bs) { return ((const uint8_t *)bs)[2]; }
static inline unsigned int fat_sectors_per_cluster(const void *bs)
{
  return ((const uint8_t *)bs)[13];
}
static inline unsigned int fat_reserved_sectors(const void *bs)
{
  return le16((const uint8_t *)bs + 14);
}
static inline unsigned int fat_fat_count(const void *bs) { return ((const uint8_t *)bs)[16]; }
static inline unsigned int fat_media(const void *bs) { return ((const uint8_t *)bs)[21]; }
static inline unsigned int fat_fat_length16(const void *bs)
{
  return le16((const uint8_t *)bs + 22);
}
static inline unsigned int fat_sectors_per_track(const void *bs)
{
  return le16((const uint8_t *)bs + 24);
}
static inline unsigned int fat_heads(const void *bs) { return le16((const uint8_t *)bs + 26); }
static inline uint32_t fat_hidden_sectors(const void *bs) { return le32((const uint8_t *)bs + 28); }
static inline uint32_t fat_sectors32(const void *bs) { return le32((const uint8_t *)bs + 32); }
static inline unsigned int fat_signature(const void *bs)
{
  return le16((const uint8_t *)bs + 510);
}

static inline unsigned int fat1x_extended_signature(const void *bs)
{
  return ((const uint8_t *)bs)[38];
}
static inline const uint8_t *fat1x_label(const void *bs) { return (const uint8_t *)bs + 43; }
static inline const uint8_t *fat1x_type_text(const void *bs) { return (const uint8_t *)bs + 54; }

static inline uint32_t fat32_fat_length(const void *bs) { return le32((const uint8_t *)bs + 36); }
static inline unsigned int fat32_flags(const void *bs) { return le16((const uint8_t *)bs + 40); }
static inline unsigned int fat32_version_minor(const void *bs)
{
  return ((const uint8_t *)bs)[42];
}
static inline unsigned int fat32_version_major(const void *bs)
{
  return ((const uint8_t *)bs)[43];
}
static inline uint32_t fat32_root_cluster(const void *bs) { return le32((const uint8_t *)bs + 44); }
static inline unsigned int fat32_info_sector(const void *bs)
{
  return le16((const uint8_t *)bs + 48);
}
static inline unsigned int fat32_backup_boot(const void *bs)
{
  return le16((const uint8_t *)bs + 50);
}
static inline const uint8_t *fat32_label(const void *bs) { return (const uint8_t *)bs + 71; }
static inline const uint8_t *fat32_type_text(const void *bs) { return (const uint8_t *)bs + 82; }

static inline unsigned int fat_bytes_per_sector(const void *bs)
{
  return le16((const uint8_t *)bs + 11);
}
static inline unsigned int fat_root_entries(const void *bs)
{
  return le16((const uint8_t *)bs + 17);
}
static inline unsigned int fat_sectors16(const void *bs) { return le16((const uint8_t *)bs + 19); }

/* buffer holds the boot sector followed by the FSInfo sector. */
static inline uint32_t fsinfo_free_count(const void *buffer, unsigned int sector_size)
{
  return le32((const uint8_t *)buffer + sector_size + 488);
}
static inline uint32_t fsinfo_next_free(const void *buffer, unsigned int sector_size)
{
  return le32((const uint8_t *)buffer + sector_size + 492);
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
