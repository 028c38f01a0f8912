/* GUID partition table: the header at LBA 1 (its backup at the last LBA)
 * and the entry array it points to.
 *
 * Header
 * offset size field
 *      0    8 signature "EFI PART"
 *      8    4 revision; 0x00010000 written
 *     12    4 header size in bytes, the range of its CRC; at least 92
 *     16    4 CRC-32 of the header with this field zeroed
 *     20    4 reserved, 0
 *     24    8 LBA of this header (1 for the primary)
 *     32    8 LBA of the other header
 *     40    8 first usable LBA
 *     48    8 last usable LBA
 *     56   16 disk GUID
 *     72    8 LBA of the entry array
 *     80    4 number of entries
 *     84    4 size of one entry: a multiple of 8, at least 128
 *     88    4 CRC-32 of the entry array (number x size bytes)
 *
 * Entry
 * offset size field
 *      0   16 type GUID; all zero = unused entry
 *     16   16 unique partition GUID
 *     32    8 first LBA
 *     40    8 last LBA, inclusive
 *     48    8 attribute flags
 *     56   72 name: 36 UTF-16LE units, 0-terminated when shorter
 *
 * GUIDs are kept as their 16 on-disk bytes. Writers put the fields at the
 * offsets below. */
#ifndef RV_GPT_FORMAT_H
#define RV_GPT_FORMAT_H

#include <stdint.h>
#include <string.h>

#include "disklayer/image/le.h"

#define GPT_SIGNATURE_SIZE 8
#define GPT_HEADER_SIZE 92
#define GPT_REVISION_1_0 0x00010000u
#define GPT_GUID_SIZE 16
#define GPT_ENTRY_NAME_UNITS 36
/* The smallest entry array: 128 entries of 128 bytes. */
#define GPT_MIN_ARRAY_BYTES (128 * 128)

/* Field offsets of the tables above. */
enum {
  GPT_HEADER_REVISION = 8,
  GPT_HEADER_SIZE_FIELD = 12,
  GPT_HEADER_CRC = 16,
  GPT_HEADER_SELF_LBA = 24,
  GPT_HEADER_ALTERNATE_LBA = 32,
  GPT_HEADER_FIRST_USABLE_LBA = 40,
  GPT_HEADER_LAST_USABLE_LBA = 48,
  GPT_HEADER_DISK_GUID = 56,
  GPT_HEADER_ARRAY_LBA = 72,
  GPT_HEADER_ENTRY_COUNT = 80,
  GPT_HEADER_ENTRY_SIZE = 84,
  GPT_HEADER_ARRAY_CRC = 88,
  GPT_ENTRY_TYPE_GUID = 0,
  GPT_ENTRY_UNIQUE_GUID = 16,
  GPT_ENTRY_FIRST_LBA = 32,
  GPT_ENTRY_LAST_LBA = 40,
  GPT_ENTRY_ATTRIBUTES = 48,
  GPT_ENTRY_NAME = 56
};

static inline int gpt_header_has_signature(const unsigned char *h)
{
  return memcmp(h, "EFI PART", GPT_SIGNATURE_SIZE) == 0;
}

static inline void gpt_header_set_signature(unsigned char *h)
{
  memcpy(h, "EFI PART", GPT_SIGNATURE_SIZE);
}

static inline uint32_t gpt_header_size(const unsigned char *h)
{
  return le32(h + GPT_HEADER_SIZE_FIELD);
}

static inline uint32_t gpt_header_crc(const unsigned char *h)
{
  return le32(h + GPT_HEADER_CRC);
}

static inline uint64_t gpt_header_self_lba(const unsigned char *h)
{
  return le64(h + GPT_HEADER_SELF_LBA);
}

static inline uint64_t gpt_header_alternate_lba(const unsigned char *h)
{
  return le64(h + GPT_HEADER_ALTERNATE_LBA);
}

static inline uint64_t gpt_header_first_usable_lba(const unsigned char *h)
{
  return le64(h + GPT_HEADER_FIRST_USABLE_LBA);
}

static inline uint64_t gpt_header_last_usable_lba(const unsigned char *h)
{
  return le64(h + GPT_HEADER_LAST_USABLE_LBA);
}

static inline uint64_t gpt_header_array_lba(const unsigned char *h)
{
  return le64(h + GPT_HEADER_ARRAY_LBA);
}

static inline uint32_t gpt_header_entry_count(const unsigned char *h)
{
  return le32(h + GPT_HEADER_ENTRY_COUNT);
}

static inline uint32_t gpt_header_entry_size(const unsigned char *h)
{
  return le32(h + GPT_HEADER_ENTRY_SIZE);
}

static inline uint32_t gpt_header_array_crc(const unsigned char *h)
{
  return le32(h + GPT_HEADER_ARRAY_CRC);
}

static inline uint64_t gpt_entry_first_lba(const unsigned char *e)
{
  return le64(e + GPT_ENTRY_FIRST_LBA);
}

static inline uint64_t gpt_entry_last_lba(const unsigned char *e)
{
  return le64(e + GPT_ENTRY_LAST_LBA);
}

#endif
