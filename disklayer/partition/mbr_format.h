/* Master boot record and extended boot record (EBR): one sector holding boot
 * code, four partition entries and the signature.
 *
 * Sector
 * offset size field
 *      0    2 "ER" here is an Apple driver map, cleared when an MBR is written
 *      0  440 boot code (an MBR's; not read in an EBR)
 *    446   64 four partition entries of 16 bytes
 *    508    2 0xDA 0xBE here is a Sun label's magic, cleared likewise
 *    510    2 signature 0x55 0xAA (also ends every boot sector)
 *
 * Partition entry
 * offset size field
 *      0    1 boot indicator: 0x80 written for bootable; any non-zero reads so
 *      1    1 start head
 *      2    1 start sector in bits 0-5; start cylinder bits 8-9 in bits 6-7
 *      3    1 start cylinder bits 0-7
 *      4    1 type id; 0 = unused entry
 *      5    1 end head
 *      6    1 end sector and cylinder bits, as at 2
 *      7    1 end cylinder bits 0-7
 *      8    4 first sector (LBA), relative to the table's base: 0 in the MBR;
 *             in an EBR the EBR itself for the logical entry and the extended
 *             partition for the link to the next EBR
 *     12    4 number of sectors
 *
 * An EBR uses entry 0 for its logical partition and entry 1 for the link. */
#ifndef RV_MBR_FORMAT_H
#define RV_MBR_FORMAT_H

#include <stdint.h>

#include "disklayer/image/le.h"

#define MBR_SECTOR_SIZE 512
#define MBR_BOOT_CODE_SIZE 440
#define MBR_ENTRY_TABLE_OFFSET 446
#define MBR_ENTRY_SIZE 16
#define MBR_ENTRY_COUNT 4
#define MBR_SIGNATURE_OFFSET 510
#define MBR_SUN_MAGIC_OFFSET 508
#define MBR_BOOTABLE 0x80

/* Entry field offsets. */
enum {
  MBR_ENTRY_BOOT = 0,
  MBR_ENTRY_START_CHS = 1,
  MBR_ENTRY_TYPE = 4,
  MBR_ENTRY_END_CHS = 5,
  MBR_ENTRY_FIRST_SECTOR = 8,
  MBR_ENTRY_SECTOR_COUNT = 12
};

/* Cylinders a CHS triple can name; an entry past them holds the last. */
#define MBR_CHS_CYLINDERS 1024

/* Type ids the engine treats by name. */
enum {
  MBR_TYPE_NONE = 0x00,
  MBR_TYPE_FAT12 = 0x01,
  MBR_TYPE_FAT16_SMALL = 0x04,
  MBR_TYPE_EXTENDED = 0x05,
  MBR_TYPE_FAT16 = 0x06,
  MBR_TYPE_NTFS = 0x07, /* also HPFS and exFAT */
  MBR_TYPE_FAT32 = 0x0B,
  MBR_TYPE_FAT32_LBA = 0x0C,
  MBR_TYPE_FAT16_LBA = 0x0E,
  MBR_TYPE_EXTENDED_LBA = 0x0F,
  MBR_TYPE_HIDDEN = 0x10, /* added to a type id to hide it */
  MBR_TYPE_NTFS_HIDDEN = 0x17,
  MBR_TYPE_SYSV = 0x63,
  MBR_TYPE_NETWARE = 0x65,
  MBR_TYPE_LINUX = 0x83,
  MBR_TYPE_EXTENDED_LINUX = 0x85,
  MBR_TYPE_FREEBSD = 0xA5,
  MBR_TYPE_OPENBSD = 0xA6,
  MBR_TYPE_NETBSD = 0xA9,
  MBR_TYPE_HFS = 0xAF,
  MBR_TYPE_BEOS = 0xEB,
  MBR_TYPE_GPT_PROTECTIVE = 0xEE,
  MBR_TYPE_MAX = 0xFF
};

static inline int mbr_has_signature(const unsigned char *sector)
{
  return sector[MBR_SIGNATURE_OFFSET] == 0x55 && sector[MBR_SIGNATURE_OFFSET + 1] == 0xAA;
}

static inline void mbr_set_signature(unsigned char *sector)
{
  sector[MBR_SIGNATURE_OFFSET] = 0x55;
  sector[MBR_SIGNATURE_OFFSET + 1] = 0xAA;
}

static inline int mbr_has_apple_map_mark(const unsigned char *sector)
{
  return sector[0] == 'E' && sector[1] == 'R';
}

static inline int mbr_has_sun_magic(const unsigned char *sector)
{
  return sector[MBR_SUN_MAGIC_OFFSET] == 0xDA && sector[MBR_SUN_MAGIC_OFFSET + 1] == 0xBE;
}

static inline const unsigned char *mbr_entry(const unsigned char *sector, int index)
{
  return sector + MBR_ENTRY_TABLE_OFFSET + MBR_ENTRY_SIZE * index;
}

static inline unsigned char *mbr_entry_mut(unsigned char *sector, int index)
{
  return sector + MBR_ENTRY_TABLE_OFFSET + MBR_ENTRY_SIZE * index;
}

static inline unsigned int mbr_entry_boot(const unsigned char *e)
{
  return e[MBR_ENTRY_BOOT];
}

static inline unsigned int mbr_entry_type(const unsigned char *e)
{
  return e[MBR_ENTRY_TYPE];
}

/* A CHS triple, decoded from or put at MBR_ENTRY_START_CHS or
 * MBR_ENTRY_END_CHS of an entry. */
typedef struct mbr_chs {
  unsigned int cylinder;
  unsigned int head;
  unsigned int sector;
} mbr_chs;

static inline mbr_chs mbr_read_chs(const unsigned char *chs)
{
  mbr_chs v;
  v.head = chs[0];
  v.sector = chs[1] & 0x3F;
  v.cylinder = chs[2] | ((unsigned int)(chs[1] & 0xC0) << 2);
  return v;
}

static inline void mbr_put_chs(unsigned char *chs, uint32_t cylinder, uint32_t head,
                               uint32_t sector)
{
  chs[0] = (unsigned char)head;
  chs[1] = (unsigned char)((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  chs[2] = (unsigned char)cylinder;
}

static inline uint32_t mbr_entry_first_sector(const unsigned char *e)
{
  return le32(e + MBR_ENTRY_FIRST_SECTOR);
}

static inline uint32_t mbr_entry_sector_count(const unsigned char *e)
{
  return le32(e + MBR_ENTRY_SECTOR_COUNT);
}

#endif
