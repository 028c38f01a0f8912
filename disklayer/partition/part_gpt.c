/* "EFI GPT" table type: the GUID partition table header at LBA 1 and its
 * entry array, the partition checks by type GUID and the table writer. */
#include "disklayer/partition/part_gpt.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/partition/gpt_format.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/mbr_format.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/partition/part_table_types.h"

/* Reads, checks, arranges and writes GUID partition tables over a disk_record whose pread and
   pwrite take byte offsets. The reader validates the header in sector 1, then its entry array, and
   turns each accepted entry into a part_record kept in a sorted list. A record's order is its
   1-based array slot, the link between reader, renumbering and writer. The maintenance functions
   change order and status in that list. The writer lays out a fresh array and two headers, then
   has the i386 table type write an MBR to match. */
#define GPT_MAX_ENTRIES 4096
/* Together with the multiple-of-8 test in the reader, the lower bound ensures that the fixed entry
   fields, name included, lie inside each entry. */
#define GPT_MIN_ENTRY_SIZE 128
#define GPT_MAX_ENTRY_SIZE 4096
/* The array the writer lays out: 128 entries of 128 bytes. */
#define GPT_WRITE_ENTRIES 128
#define GPT_WRITE_ENTRY_SIZE 128
/* 16384 bytes, which is 32 sectors of 512 or 4 sectors of 4096. The writer refuses sector sizes
   that do not divide this evenly. */
#define GPT_WRITE_ARRAY_BYTES (GPT_WRITE_ENTRIES * GPT_WRITE_ENTRY_SIZE)

/* GUIDs are held in disk byte order so that memcmp works directly on table bytes. The first three
   groups are little-endian and the last two are as printed: EBD0A0A2-B9E5-4433 becomes A2 A0 D0
   EB, E5 B9, 33 44. A new constant must follow the same swap. */
const uint8_t GPT_GUID_MS_BASIC_DATA[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                            0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const uint8_t GPT_GUID_MS_RESERVED[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                          0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
const uint8_t GPT_GUID_EFI_SYSTEM[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                         0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

/* One display name for a type GUID, with the GUID stored in the same byte order as an entry on
   disk. */
typedef struct gpt_type_row {
  uint8_t guid[16];
  const char *name;
} gpt_type_row;

/* Searched from the top by exact match, so row order affects only which name wins if a GUID were
   listed twice. The names are for display; the partition checks compare against the constants
   above instead. */
static const gpt_type_row gpt_type_names[] = {
    /* C12A7328-F81F-11D2-BA4B-00A0C93EC93B */
    {{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
      0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B},
     "EFI System"},
    /* 024DEE41-33E7-11D3-9D69-0008C781F39F */
    {{0x41, 0xEE, 0x4D, 0x02, 0xE7, 0x33, 0xD3, 0x11,
      0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F},
     "MBR"},
    /* 516E7CB4-6ECF-11D6-8FF8-00022D09712B */
    {{0xB4, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
      0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B},
     "FreeBSD"},
    /* 516E7CB5-6ECF-11D6-8FF8-00022D09712B */
    {{0xB5, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
      0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B},
     "FreeBSD Swap"},
    /* 516E7CB6-6ECF-11D6-8FF8-00022D09712B */
    {{0xB6, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
      0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B},
     "FreeBSD UFS"},
    /* 516E7CB8-6ECF-11D6-8FF8-00022D09712B */
    {{0xB8, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
      0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B},
     "FreeBSD Vinum"},
    /* 516E7CBA-6ECF-11D6-8FF8-00022D09712B */
    {{0xBA, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
      0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B},
     "FreeBSD ZFS"},
    /* E3C9E316-0B5C-4DB8-817D-F92DF00215AE */
    {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
      0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE},
     "MS Reserved"},
    /* EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 */
    {{0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
      0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7},
     "MS Data"},
    /* 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3 */
    {{0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
      0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3},
     "MS LDM MetaData"},
    /* AF9B60A0-1431-4F62-BC68-3311714A69AD */
    {{0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
      0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD},
     "MS LDM Data"},
    /* A19D880F-05FC-4D3B-A006-743F0F84911E */
    {{0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D,
      0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E},
     "Linux Raid"},
    /* 0657FD6D-A4AB-43C4-84E5-0933C84B4F4F */
    {{0x6D, 0xFD, 0x57, 0x06, 0xAB, 0xA4, 0xC4, 0x43,
      0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F},
     "Linux Swap"},
    /* E6D6D379-F507-44C2-A23C-238F2A3DF928 */
    {{0x79, 0xD3, 0xD6, 0xE6, 0x07, 0xF5, 0xC2, 0x44,
      0xA2, 0x3C, 0x23, 0x8F, 0x2A, 0x3D, 0xF9, 0x28},
     "Linux LVM"},
    /* 8DA63339-0007-60C0-C436-083AC8230908 */
    {{0x39, 0x33, 0xA6, 0x8D, 0x07, 0x00, 0xC0, 0x60,
      0xC4, 0x36, 0x08, 0x3A, 0xC8, 0x23, 0x09, 0x08},
     "Linux Reserved"},
    /* 75894C1E-3AEB-11D3-B7C1-7B03A0000000 */
    {{0x1E, 0x4C, 0x89, 0x75, 0xEB, 0x3A, 0xD3, 0x11,
      0xB7, 0xC1, 0x7B, 0x03, 0xA0, 0x00, 0x00, 0x00},
     "HPUX Data"},
    /* E2A1E728-32E3-11D6-A682-7B03A0000000 */
    {{0x28, 0xE7, 0xA1, 0xE2, 0xE3, 0x32, 0xD6, 0x11,
      0xA6, 0x82, 0x7B, 0x03, 0xA0, 0x00, 0x00, 0x00},
     "HPUX Service"},
    /* 48465300-0000-11AA-AA11-00306543ECAC */
    {{0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac HFS"},
    /* 55465300-0000-11AA-AA11-00306543ECAC */
    {{0x00, 0x53, 0x46, 0x55, 0x00, 0x00, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac UFS"},
    /* 52414944-0000-11AA-AA11-00306543ECAC */
    {{0x44, 0x49, 0x41, 0x52, 0x00, 0x00, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac Raid"},
    /* 52414944-5F4F-11AA-AA11-00306543ECAC */
    {{0x44, 0x49, 0x41, 0x52, 0x4F, 0x5F, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac Raid (Offline)"},
    /* 426F6F74-0000-11AA-AA11-00306543ECAC */
    {{0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac Boot"},
    /* 4C616265-6C00-11AA-AA11-00306543ECAC */
    {{0x65, 0x62, 0x61, 0x4C, 0x00, 0x6C, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac Label"},
    /* 5265636F-7665-11AA-AA11-00306543ECAC */
    {{0x6F, 0x63, 0x65, 0x52, 0x65, 0x76, 0xAA, 0x11,
      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC},
     "Mac TV Recovery"},
    /* 6A82CB45-1DD2-11B2-99A6-080020736631 */
    {{0x45, 0xCB, 0x82, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris /boot"},
    /* 6A85CF4D-1DD2-11B2-99A6-080020736631 */
    {{0x4D, 0xCF, 0x85, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris /"},
    /* 6A87C46F-1DD2-11B2-99A6-080020736631 */
    {{0x6F, 0xC4, 0x87, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Swap"},
    /* 6A8B642B-1DD2-11B2-99A6-080020736631 */
    {{0x2B, 0x64, 0x8B, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Backup"},
    /* 6A898CC3-1DD2-11B2-99A6-080020736631 */
    {{0xC3, 0x8C, 0x89, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris /usr"},
    /* 6A8EF2E9-1DD2-11B2-99A6-080020736631 */
    {{0xE9, 0xF2, 0x8E, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris /var"},
    /* 6A90BA39-1DD2-11B2-99A6-080020736631 */
    {{0x39, 0xBA, 0x90, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris /home"},
    /* 6A9283A5-1DD2-11B2-99A6-080020736631 */
    {{0xA5, 0x83, 0x92, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris EFI Alt."},
    /* 6A945A3B-1DD2-11B2-99A6-080020736631 */
    {{0x3B, 0x5A, 0x94, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Reserved1"},
    /* 6A9630D1-1DD2-11B2-99A6-080020736631 */
    {{0xD1, 0x30, 0x96, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Reserved2"},
    /* 6A980767-1DD2-11B2-99A6-080020736631 */
    {{0x67, 0x07, 0x98, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Reserved3"},
    /* 6A96237F-1DD2-11B2-99A6-080020736631 */
    {{0x7F, 0x23, 0x96, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Reserved4"},
    /* 6A8D2AC7-1DD2-11B2-99A6-080020736631 */
    {{0xC7, 0x2A, 0x8D, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
      0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31},
     "Solaris Reserved5"},
};

/* An all-zero type GUID marks an unused entry, and an all-zero partition GUID tells the writer to
   generate one. */
static int guid_is_zero(const uint8_t guid[16])
{
  int i;
  for (i = 0; i < 16; i++)
    if (guid[i] != 0)
      return 0;
  return 1;
}

/* Returns a pointer to static text that the caller must not free, or NULL for a GUID outside the
   table, so callers must handle NULL before printing. */
const char *gpt_type_guid_name(const uint8_t guid[16])
{
  size_t i;
  for (i = 0; i < sizeof(gpt_type_names) / sizeof(gpt_type_names[0]); i++)
    if (memcmp(gpt_type_names[i].guid, guid, 16) == 0)
      return gpt_type_names[i].name;
  return NULL;
}

const char *get_type_name_gpt(const part_record *part)
{
  return gpt_type_guid_name(part->gpt_type_guid);
}

/* Known here means only that the type is not zero. A GUID without a row in the name table still
   counts as known, although get_type_name_gpt gives NULL for it. */
int is_type_known_gpt(const part_record *part)
{
  return !guid_is_zero(part->gpt_type_guid);
}

/* Table-driven, reflected CRC-32 that neither inverts the start value nor the result. Because the
   raw register comes back, a long buffer can be processed in pieces by passing each result as the
   next start. A length of 0 returns start unchanged. */
uint32_t gpt_crc32(const void *buffer, size_t length, uint32_t start)
{
  static uint32_t table[256];
  static int table_ready = 0;
  const uint8_t *p = (const uint8_t *)buffer;
  uint32_t crc = start;
  size_t i;
  /* The 256-entry table is built on the first call and kept for later ones. */
  if (!table_ready) {
    uint32_t n;
    for (n = 0; n < 256; n++) {
      uint32_t c = n;
      int k;
      /* Eight shifts, one for each bit of the index. For n = 128 seven shifts bring c down to 1,
         and the eighth finds the low bit set and yields 0xEDB88320, so table[128] is the
         polynomial itself. */
      for (k = 0; k < 8; k++)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    table_ready = 1;
  }
  for (i = 0; i < length; i++)
    crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

/* The standard CRC-32 used by GPT: all ones to start and the result complemented. The nine
   characters 123456789 give 0xCBF43926, a handy check after changing gpt_crc32. */
static uint32_t crc32_of(const void *buffer, size_t length)
{
  return ~gpt_crc32(buffer, length, 0xFFFFFFFFu);
}

/* Converts at most n little-endian 16-bit units, stopping at a zero unit, and returns the number
   of characters. text needs room for n + 1 bytes because the terminator is written even when all n
   units are used. Units of 256 and above become a question mark, so the conversion can lose
   information. */
int ucs2_to_ascii(char *text, const uint8_t *units, int n)
{
  int i;
  for (i = 0; i < n; i++) {
    const uint16_t u = le16(units + 2 * i);
    if (u == 0)
      break;
    text[i] = u >= 256 ? '?' : (char)u;
  }
  text[i] = '\0';
  return i;
}

/* Writes at most n units, the terminator among them when it fits; a text of n or more characters
   fills the field without one. Units after the terminator are left as they were, which is why the
   writer starts from a zeroed array. */
void ascii_to_ucs2(uint8_t *units, const char *text, int n)
{
  int i;
  for (i = 0; i < n; i++) {
    /* The cast to uint8_t stops sign extension: a byte 0xE9 becomes the unit 0x00E9 and not 0xFFE9
       where char is signed. */
    put_le16(units + 2 * i, (uint8_t)text[i]);
    if (text[i] == '\0')
      break;
  }
}

/* Returns the sorted list of partitions, or NULL when the table is refused. A valid table with no
   usable entry also gives NULL. The checks run from the header outwards, so that no count, size or
   address from the disk is used before it has been bounded. */
part_list_node *read_part_table_gpt(disk_record *disk, int verbose, int save_header)
{
  const uint32_t ss = disk->sector_size;
  unsigned char *header;
  unsigned char *entries = NULL;
  part_list_node *list = NULL;
  uint32_t header_size, stored_crc, count, entry_size, i;
  uint64_t self_lba, alt_lba, first_usable, last_usable, array_lba, array_offset;
  size_t array_bytes;

  if (ss < 512 || ss > 65536)
    return NULL;
  header = (unsigned char *)alloc_zeroed_or_exit(ss);
  /* LBA 1 lies at byte offset ss, so the sector size serves both as the length and as the offset.
     A short read is treated like a missing signature. */
  if (disk->pread(disk, header, ss, ss) != (int)ss || !gpt_header_has_signature(header))
    goto fail;
  header_size = gpt_header_size(header);
  stored_crc = gpt_header_crc(header);
  self_lba = gpt_header_self_lba(header);
  alt_lba = gpt_header_alternate_lba(header);
  first_usable = gpt_header_first_usable_lba(header);
  last_usable = gpt_header_last_usable_lba(header);
  array_lba = gpt_header_array_lba(header);
  count = gpt_header_entry_count(header);
  entry_size = gpt_header_entry_size(header);
  /* Logged before the values are checked, so that a refused header can still be diagnosed from the
     log. */
  if (verbose > 0) {
    write_log(LOG_LEVEL_INFO, "hdr_size=%llu\n", (unsigned long long)header_size);
    write_log(LOG_LEVEL_INFO, "hdr_lba_self=%llu\n", (unsigned long long)self_lba);
    /* The alternate LBA is only reported next to the disk's last sector; a difference does not
       refuse the table. */
    write_log(LOG_LEVEL_INFO, "hdr_lba_alt=%llu (expected %llu)\n", (unsigned long long)alt_lba,
              (unsigned long long)(disk->shown_size > 0 ? (disk->shown_size - 1) / ss : 0));
    write_log(LOG_LEVEL_INFO, "hdr_lba_start=%llu\n", (unsigned long long)first_usable);
    write_log(LOG_LEVEL_INFO, "hdr_lba_end=%llu\n", (unsigned long long)last_usable);
    write_log(LOG_LEVEL_INFO, "hdr_lba_table=%llu\n", (unsigned long long)array_lba);
    write_log(LOG_LEVEL_INFO, "hdr_entries=%llu\n", (unsigned long long)count);
    write_log(LOG_LEVEL_INFO, "hdr_entsz=%llu\n", (unsigned long long)entry_size);
  }
  /* header_size becomes the length of the CRC run below, so it must not reach past the single
     sector that was read. */
  if (header_size < GPT_HEADER_SIZE || header_size > ss)
    goto fail;
  /* The header CRC is defined with its own field taken as zero. The stored value was copied out
     earlier, and clearing the field before that copy would make the comparison meaningless. */
  put_le32(header + GPT_HEADER_CRC, 0);
  if (crc32_of(header, header_size) != stored_crc)
    goto fail;
  /* Count and entry size size the array read and the loop below: both are
   * bounded before use, so the array is at most 16 MiB. */
  if (self_lba != 1 || first_usable >= last_usable || count < 1 || count > GPT_MAX_ENTRIES ||
      entry_size % 8 != 0 || entry_size < GPT_MIN_ENTRY_SIZE || entry_size > GPT_MAX_ENTRY_SIZE)
    goto fail;
  /* At most 4096 * 4096 bytes, so the product also fits the uint32_t and int casts around the
     read. */
  array_bytes = (size_t)count * entry_size;
  if (array_bytes < GPT_MIN_ARRAY_BYTES)
    goto fail;
  /* The array lies between the header and the first usable sector; compared
   * in sectors so that a huge LBA cannot wrap the byte offset. */
  if (array_lba >= first_usable || array_lba > UINT64_MAX / ss)
    goto fail;
  array_offset = array_lba * ss;
  if (array_offset <= header_size)
    goto fail;
  entries = (unsigned char *)alloc_zeroed_or_exit(array_bytes);
  /* The array CRC covers all slots, unused ones included. It is still intact in the header buffer,
     as only the header's own CRC field was cleared. */
  if (disk->pread(disk, entries, (uint32_t)array_bytes, array_offset) != (int)array_bytes ||
      crc32_of(entries, array_bytes) != gpt_header_array_crc(header))
    goto fail;

  for (i = 0; i < count; i++) {
    const unsigned char *e = entries + (size_t)i * entry_size;
    const uint64_t first = gpt_entry_first_lba(e);
    const uint64_t last = gpt_entry_last_lba(e);
    part_record *rec;
    /* Set by insert_part_sorted when the list did not take rec itself, in which case rec still
       belongs to this function. */
    int merged = 0;
    if (guid_is_zero(e + GPT_ENTRY_TYPE_GUID) || first >= last)
      continue;
    /* an entry whose sectors have no 64-bit byte offset */
    if (last >= UINT64_MAX / ss)
      continue;
    rec = new_part_record(&part_table_gpt);
    /* Slot number counted from 1, so skipped slots leave gaps: entries in slots 0 and 2 get orders
       1 and 3. The writer subtracts the 1 again and so returns each partition to its own slot. */
    rec->order = i + 1;
    memcpy(rec->partition_guid, e + GPT_ENTRY_UNIQUE_GUID, GPT_GUID_SIZE);
    memcpy(rec->gpt_type_guid, e + GPT_ENTRY_TYPE_GUID, GPT_GUID_SIZE);
    rec->part_offset = first * ss;
    /* The last LBA is inclusive, hence the + 1. With 512-byte sectors, first 2048 and last 4095
       give 2048 sectors, or 1 MiB. */
    rec->part_size = (last - first + 1) * ss;
    rec->status = PART_STATUS_PRIMARY;
    ucs2_to_ascii(rec->partition_name, e + GPT_ENTRY_NAME, GPT_ENTRY_NAME_UNITS);
    /* The result is ignored: a partition whose contents are not recognised stays in the list, and
       the check serves for what it fills into rec. */
    if (rec->table_type->check_part != NULL)
      rec->table_type->check_part(disk, verbose, rec, save_header);
    list = insert_part_sorted(list, rec, 0, &merged);
    if (merged)
      free(rec);
  }
  free(entries);
  free(header);
  return list;

/* Shared exit for refusals after the header buffer exists. entries may still be NULL here, which
   free accepts. No partition records exist yet at any of the jumps. */
fail:
  free(entries);
  free(header);
  return NULL;
}

/* Returns 0 when the contents are recognised or the type is not examined, otherwise the last
   test's nonzero result. Only Microsoft basic data and reserved partitions are probed, since other
   type GUIDs are accepted as they stand. */
int check_part_gpt(disk_record *disk, int verbose, part_record *part, int save_header)
{
  int ret;
  if (memcmp(part->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16) != 0 &&
      memcmp(part->gpt_type_guid, GPT_GUID_MS_RESERVED, 16) != 0)
    return 0;
  /* The tests run in turn until one returns 0, with FAT first and Linux last. Each failed attempt
     is expected, so logging is held quiet around them; the end call must be reached on every path,
     and the one summary error comes after it. */
  log_quiet_begin();
  ret = test_FAT(disk, part, verbose);
  if (ret != 0)
    ret = check_exFAT(disk, part);
  if (ret != 0)
    ret = check_ntfs_partition(disk, part, verbose, 0);
  if (ret != 0)
    ret = check_linux(disk, part, verbose);
  log_quiet_end();
  if (ret != 0)
    write_log(LOG_LEVEL_ERROR, "check_part_gpt failed for partition\n");
  return ret;
}

/* ---- maintenance ---- */

part_list_node *init_part_order_gpt(const disk_record *disk, part_list_node *list)
{
  /* Numbers the records 1, 2, 3 in list order, replacing the slot numbers from the disk and
     closing any gaps. Records of size 0 or with a zero type GUID keep their order and use up no
     number. */
  part_list_node *node;
  unsigned int order = 1;
  for (node = list; node != NULL; node = node->next)
    if (node->part->part_size != 0 && !guid_is_zero(node->part->gpt_type_guid))
      node->part->order = order++;
  return list;
}

/* Any status other than deleted becomes deleted, and deleted becomes primary. With just these two
   states, stepping forward and stepping back are the same move. */
static void toggle_status(part_record *part)
{
  part->status = part->status == PART_STATUS_DELETED ? PART_STATUS_PRIMARY : PART_STATUS_DELETED;
}

void status_back_gpt(const disk_record *disk, part_record *part)
{
  toggle_status(part);
}

void status_forward_gpt(const disk_record *disk, part_record *part)
{
  toggle_status(part);
}

int test_structure_gpt(const part_list_node *list)
{
  /* A temporary list of nodes over the same records. Only the nodes are freed afterwards, so the
     caller's records survive. */
  part_list_node *used = list_used_partitions(list);
  const int result = test_part_list_overlap(used);
  free_part_list_nodes(used);
  return result;
}

/* Chooses starting statuses: partitions that overlap no other become primary, while overlapping
   ones keep the status they came with. If the structure test still fails, the non-overlapping ones
   are set to deleted. The node marks are scratch space, cleared on entry and again on exit. */
void init_structure_gpt(const disk_record *disk, part_list_node *list, int verbose)
{
  part_list_node *a, *b;
  for (a = list; a != NULL; a = a->next)
    a->mark = 0;
  for (a = list; a != NULL; a = a->next)
    for (b = a->next; b != NULL; b = b->next) {
      /* Ranges are half-open, so neighbours that merely touch do not overlap: 0 to 100 and 100 to
         200 fail the first comparison. Both nodes of a clashing pair are marked. */
      const part_record *p = a->part, *q = b->part;
      if (q->part_offset < p->part_offset + p->part_size &&
          p->part_offset < q->part_offset + q->part_size)
        a->mark = b->mark = 1;
    }
  for (a = list; a != NULL; a = a->next)
    if (!a->mark)
      a->part->status = PART_STATUS_PRIMARY;
  if (test_structure_gpt(list) != 0)
    for (a = list; a != NULL; a = a->next)
      if (!a->mark)
        a->part->status = PART_STATUS_DELETED;
  for (a = list; a != NULL; a = a->next)
    a->mark = 0;
}

/* ---- writer ---- */

static void build_header(unsigned char *h, uint64_t self_lba, uint64_t alt_lba,
                         uint64_t first_usable, uint64_t last_usable, const uint8_t disk_guid[16],
                         uint64_t array_lba, uint32_t array_crc)
{
  /* Also clears the CRC left by an earlier header in the same buffer, which the CRC at the end
     relies on. Bytes after the header stay zero from the allocation. */
  memset(h, 0, GPT_HEADER_SIZE);
  gpt_header_set_signature(h);
  put_le32(h + GPT_HEADER_REVISION, GPT_REVISION_1_0);
  put_le32(h + GPT_HEADER_SIZE_FIELD, GPT_HEADER_SIZE);
  put_le64(h + GPT_HEADER_SELF_LBA, self_lba);
  put_le64(h + GPT_HEADER_ALTERNATE_LBA, alt_lba);
  put_le64(h + GPT_HEADER_FIRST_USABLE_LBA, first_usable);
  put_le64(h + GPT_HEADER_LAST_USABLE_LBA, last_usable);
  memcpy(h + GPT_HEADER_DISK_GUID, disk_guid, GPT_GUID_SIZE);
  put_le64(h + GPT_HEADER_ARRAY_LBA, array_lba);
  put_le32(h + GPT_HEADER_ENTRY_COUNT, GPT_WRITE_ENTRIES);
  put_le32(h + GPT_HEADER_ENTRY_SIZE, GPT_WRITE_ENTRY_SIZE);
  put_le32(h + GPT_HEADER_ARRAY_CRC, array_crc);
  /* Must come last: it covers all the fields above, with its own field still zero. */
  put_le32(h + GPT_HEADER_CRC, crc32_of(h, GPT_HEADER_SIZE));
}

/* Returns 0 or 1 so that results can be combined with OR. A short write counts as a failure. */
static int write_bytes(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset)
{
  return disk->pwrite(disk, buffer, count, offset) == (int)count ? 0 : 1;
}

/* The first record of the list with the given MBR type id, or NULL. */
static const part_record *first_with_mbr_id(const part_list_node *list, unsigned int id)
{
  for (; list != NULL; list = list->next)
    if (list->part->mbr_type_id == id)
      return list->part;
  return NULL;
}

/* Builds the MBR that accompanies the GPT. Normally it has one protective entry over the whole
   disk after sector 0. When the list holds an HFS partition and also a Linux or NTFS one, it
   becomes a hybrid, with the first of each kind copied into MBR entries beside a shortened
   protective entry. */
static int write_mbr_for_gpt(disk_record *disk, const part_list_node *list)
{
  const uint32_t ss = disk->sector_size;
  const part_record *hfs = first_with_mbr_id(list, MBR_TYPE_HFS);
  const part_record *linux_part = first_with_mbr_id(list, MBR_TYPE_LINUX);
  const part_record *ntfs = first_with_mbr_id(list, MBR_TYPE_NTFS);
  part_record records[4];
  part_list_node *mbr_list = NULL;
  int n = 0, i, result;
  /* Zeroing matters for the copies that are missing: their type id stays 0 and the insertion loop
     passes over them. */
  memset(records, 0, sizeof(records));
  reset_part_record(&records[0], &part_table_i386);
  records[0].part_offset = ss;
  records[0].mbr_type_id = MBR_TYPE_GPT_PROTECTIVE;
  records[0].status = PART_STATUS_PRIMARY;
  records[0].order = 1;
  if (hfs != NULL && (linux_part != NULL || ntfs != NULL)) {
    const part_record *copies[3];
    uint64_t lowest = UINT64_MAX;
    copies[0] = hfs;
    copies[1] = linux_part;
    copies[2] = ntfs;
    for (i = 0; i < 3; i++) {
      if (copies[i] == NULL)
        continue;
      copy_part_record(&records[i + 1], copies[i]);
      records[i + 1].table_type = &part_table_i386;
      records[i + 1].status = PART_STATUS_PRIMARY;
      /* Positions are fixed by kind: HFS is order 2, Linux 3 and NTFS 4. With HFS and NTFS only, n
         ends at 3, records[2] stays empty and order 3 is unused. */
      records[i + 1].order = (uint32_t)(i + 2);
      if (copies[i]->part_offset < lowest)
        lowest = copies[i]->part_offset;
      n = i + 1;
    }
    /* The protective entry ends where the first copied partition begins. With the lowest at sector
       2048 it covers sectors 1 to 2047. */
    records[0].part_size = lowest > ss ? lowest - ss : 0;
  } else {
    /* All sectors but the first: a disk of 1000 sectors gives an entry of 999. */
    records[0].part_size = disk->shown_size > ss ? (disk->shown_size / ss - 1) * ss : 0;
  }
  /* The list nodes point at the local records array, so the list must be written and its nodes
     freed before this function returns. */
  for (i = 0; i <= n; i++)
    if (records[i].mbr_type_id != 0)
      mbr_list = insert_part_sorted(mbr_list, &records[i], 1, NULL);
  result = part_table_i386.write_part_table(disk, mbr_list, 0, 0);
  free_part_list_nodes(mbr_list);
  return result;
}

/* Returns 0 on success and 1 on failure. A read_only call returns 0 at once, before the access
   checks, and writes nothing. The array is always 128 entries, and the disk GUID is new on each
   write. */
int write_part_table_gpt(disk_record *disk, const part_list_node *list, int read_only,
                         int verbose)
{
  const uint32_t ss = disk->sector_size;
  unsigned char *array, *header;
  const part_list_node *node;
  uint8_t disk_guid[16];
  uint64_t last_lba, first_usable, last_usable, backup_array_lba;
  uint32_t array_crc;
  int result = 0;
  if (read_only)
    return 0;
  if ((disk->access_mode & DISK_MODE_READ_WRITE) == 0 || disk->pwrite == NULL) {
    write_log(LOG_LEVEL_ERROR, "write_part_table_gpt: disk not open read-write, nothing written\n");
    return 1;
  }
  /* 16384 must be a whole number of sectors, which leaves the powers of two from 512 to 16384. */
  if (ss < 512 || ss > 65536 || GPT_WRITE_ARRAY_BYTES % ss != 0)
    return 1;
  /* room for both arrays, both headers, the MBR and one usable sector */
  if (disk->shown_size / ss < 2 * (GPT_WRITE_ARRAY_BYTES / ss + 2) + 1)
    return 1;
  last_lba = disk->shown_size / ss - 1;
  first_usable = GPT_WRITE_ARRAY_BYTES / ss + 2;
  /* For a size in whole sectors, the one extra byte rounds the result down by a sector and so
     keeps the last sector for the backup header. With 69 sectors of 512 bytes the array starts at
     36 and fills 36 to 67, the header is at 68, and sectors 34 and 35 are usable. */
  backup_array_lba = (disk->shown_size - (GPT_WRITE_ARRAY_BYTES + 1)) / ss;
  last_usable = backup_array_lba - 1;

  array = (unsigned char *)alloc_zeroed_or_exit(GPT_WRITE_ARRAY_BYTES);
  for (node = list; node != NULL; node = node->next) {
    const part_record *p = node->part;
    unsigned char *e;
    /* Records whose order has no slot in the array are left out of the table. */
    if (p->order < 1 || p->order > GPT_WRITE_ENTRIES)
      continue;
    e = array + (size_t)(p->order - 1) * GPT_WRITE_ENTRY_SIZE;
    memcpy(e + GPT_ENTRY_TYPE_GUID, p->gpt_type_guid, GPT_GUID_SIZE);
    /* An existing partition GUID is kept so that references to the partition stay valid; a random
       one is made only where there is none. It goes into the array alone, not back into the
       record. */
    if (guid_is_zero(p->partition_guid))
      new_random_guid(e + GPT_ENTRY_UNIQUE_GUID);
    else
      memcpy(e + GPT_ENTRY_UNIQUE_GUID, p->partition_guid, GPT_GUID_SIZE);
    put_le64(e + GPT_ENTRY_FIRST_LBA, p->part_offset / ss);
    /* The - 1 gives the inclusive last sector. An offset and size of 1 MiB each, at 512 bytes per
       sector, give first 2048 and last 4095. */
    put_le64(e + GPT_ENTRY_LAST_LBA, (p->part_offset + p->part_size - 1) / ss);
    put_le64(e + GPT_ENTRY_ATTRIBUTES, 0);
    ascii_to_ucs2(e + GPT_ENTRY_NAME, p->partition_name, GPT_ENTRY_NAME_UNITS);
  }
  /* Taken once the array is complete. Both copies of the array are identical, so both headers
     carry this same CRC. */
  array_crc = crc32_of(array, GPT_WRITE_ARRAY_BYTES);
  new_random_guid(disk_guid);

  header = (unsigned char *)alloc_zeroed_or_exit(ss);
  build_header(header, 1, last_lba, first_usable, last_usable, disk_guid, 2, array_crc);
  /* In each half the array goes out before the header that describes it. A failed write does not
     stop the later ones, so the other copy is still attempted. */
  result |= write_bytes(disk, array, GPT_WRITE_ARRAY_BYTES, 2ULL * ss);
  result |= write_bytes(disk, header, ss, ss);
  /* The backup header swaps its own and the alternate LBA and points at the backup array, so its
     CRC differs and it has to be rebuilt rather than copied. */
  build_header(header, last_lba, 1, first_usable, last_usable, disk_guid, backup_array_lba,
               array_crc);
  result |= write_bytes(disk, array, GPT_WRITE_ARRAY_BYTES, backup_array_lba * ss);
  result |= write_bytes(disk, header, ss, last_lba * ss);
  free(header);
  free(array);
  if (result != 0)
    return 1;
  /* Reached only when both GPT copies were written in full, so a failed GPT write leaves the
     existing MBR alone. */
  write_mbr_for_gpt(disk, list);
  if (disk->sync != NULL)
    disk->sync(disk);
  return 0;
}
