/* FAT directory entry (32 bytes) and long-name slot, little-endian.
 *
 * Short entry:
 *   off size field
 *     0    8 base name, blank padded; byte 0 also marks the entry:
 *            0x00 end of the directory, 0xE5 deleted
 *     8    3 extension, blank padded
 *            (0x05 in byte 0 stands for a name beginning with 0xE5)
 *    11    1 attributes: 0x01 read-only, 0x08 volume label, 0x10 directory;
 *            0x0F marks a long-name slot
 *    12    1 case flags: 0x08 base name, 0x10 extension in lower case
 *    13    1 creation time, tenths of a second (0 to 199)
 *    14    2 creation time (as the modification time)
 *    16    2 creation date (as the modification date)
 *    18    2 last access date
 *    20    2 first cluster, high word (FAT32)
 *    22    2 modification time (2-second units, minutes << 5, hours << 11)
 *    24    2 modification date (day, month << 5, years since 1980 << 9)
 *    26    2 first cluster, low word
 *    28    4 file size in bytes
 *
 * Long-name slot (before its short entry, highest ordinal first):
 *     0    1 ordinal 1 to 20; 0x40 marks the last (highest) slot
 *     1   10 characters 1 to 5, UTF-16
 *    11    1 attributes 0x0F
 *    12    1 type, 0
 *    13    1 checksum of the short entry's 11 name bytes
 *    14   12 characters 6 to 11
 *    26    2 first cluster, 0
 *    28    4 characters 12 and 13
 */
#ifndef RV_FAT_DIRENT_H
#define RV_FAT_DIRENT_H

#include <stdint.h>

#include "disklayer/image/le.h"

#define FAT_DIRENT_SIZE 32
#define FAT_DIRENT_NAME_SIZE 8
#define FAT_DIRENT_EXT_SIZE 3
#define FAT_DIRENT_NAME11_SIZE 11

#define FAT_DIRENT_END 0x00u
#define FAT_DIRENT_DELETED 0xE5u
#define FAT_DIRENT_E5_ESCAPE 0x05u

#define FAT_ATTR_READ_ONLY 0x01u
#define FAT_ATTR_VOLUME 0x08u
#define FAT_ATTR_DIRECTORY 0x10u
#define FAT_ATTR_LONG_NAME 0x0Fu

#define FAT_LFN_LAST 0x40u
#define FAT_LFN_ORDINAL_MASK 0xBFu
/* The sequence number proper: names of up to 20 slots need five bits. */
#define FAT_LFN_SEQUENCE_MASK 0x1Fu
#define FAT_LFN_CHARS_PER_SLOT 13
#define FAT_LFN_MAX_SLOTS 20

static inline unsigned int fat_dirent_marker(const uint8_t *e) { return e[0]; }
static inline const uint8_t *fat_dirent_name(const uint8_t *e) { return e; }
static inline const uint8_t *fat_dirent_ext(const uint8_t *e) { return e + 8; }
static inline unsigned int fat_dirent_attr(const uint8_t *e) { return e[11]; }
static inline unsigned int fat_dirent_case(const uint8_t *e) { return e[12]; }
static inline unsigned int fat_dirent_create_tenths(const uint8_t *e) { return e[13]; }
static inline unsigned int fat_dirent_create_time(const uint8_t *e) { return le16(e + 14); }
static inline unsigned int fat_dirent_create_date(const uint8_t *e) { return le16(e + 16); }
static inline unsigned int fat_dirent_access_date(const uint8_t *e) { return le16(e + 18); }
static inline unsigned int fat_dirent_cluster_high(const uint8_t *e) { return le16(e + 20); }
static inline unsigned int fat_dirent_time(const uint8_t *e) { return le16(e + 22); }
static inline unsigned int fat_dirent_date(const uint8_t *e) { return le16(e + 24); }
static inline unsigned int fat_dirent_cluster_low(const uint8_t *e) { return le16(e + 26); }
static inline uint32_t fat_dirent_size(const uint8_t *e) { return le32(e + 28); }

static inline int fat_dirent_is_long_name(const uint8_t *e)
{
  return e[11] == FAT_ATTR_LONG_NAME;
}
static inline unsigned int fat_lfn_ordinal(const uint8_t *e) { return e[0] & FAT_LFN_ORDINAL_MASK; }
static inline int fat_lfn_is_last(const uint8_t *e) { return (e[0] & FAT_LFN_LAST) != 0; }
static inline unsigned int fat_lfn_type(const uint8_t *e) { return e[12]; }
static inline unsigned int fat_lfn_cluster(const uint8_t *e) { return le16(e + 26); }
static inline unsigned int fat_lfn_checksum(const uint8_t *e) { return e[13]; }
/* Character i (0 to 12) of a slot. */
static inline uint16_t fat_lfn_char(const uint8_t *e, unsigned int i)
{
  static const unsigned char offsets[FAT_LFN_CHARS_PER_SLOT] = {1,  3,  5,  7,  9,  14, 16,
                                                                18, 20, 22, 24, 28, 30};
  return le16(e + offsets[i]);
}

#endif
