/* FAT volumes and directory clusters. The boot-sector fields are those of
 * disklayer/partition/fat_bpb.h, the directory entries those of
 * disklayer/partition/fat_dirent.h. */
#include "carver/file_fat.h"

#include <string.h>

#include "carver/file_formats.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/partition/fat_dirent.h"

/* Recognises FAT volumes and loose directory clusters by their bytes. The register functions tie
   signatures to header checks, and a check that accepts a block resets the candidate record and
   fills in its extension. A volume's size comes straight from its boot sector, while a directory
   segment gets its size only when its data check runs. The two directory checks divide the work: a
   cluster that opens with the dot and dot-dot names is refused as a segment. */
#define FAT_BOOT_SECTOR_SIZE 512u
#define FAT_SECTOR_UNIT 512u
/* Root directory entries come in whole 512-byte sectors of 16 entries. */
#define FAT_ROOT_ENTRY_UNIT 16u
#define FAT12_MAX_FAT_LENGTH 256u
/* Entries the fatseg test looks at: one 4096-byte cluster at most. */
#define FATSEG_MAX_BYTES 4096u
#define FAT_ATTR_KIND_MASK 0xF0u
#define FAT_ATTR_KIND_FILE 0x20u
#define FAT_ATTR_KIND_DIR 0x10u
/* Sequence numbers have five bits: a name of 17 to 20 slots has slots 16 to
 * 20 below its last one. */
#define FAT_LFN_ORDINAL_LOW_END 0x1Fu
/* The last slot of a long name is stored first, with 0x40 added to its number: a 20-slot name
   starts with 0x54, then runs from 0x13 down to 0x01. */
#define FAT_LFN_LAST_FIRST 0x40u
#define FAT_LFN_LAST_END 0x5Fu
#define FAT_LFN_ZERO 26
/* Offset of the attribute byte in a directory entry. */
#define FATSEG_ATTR_OFFSET 11u

static const unsigned char fat_boot_sig[2] = {0x55, 0xAA};
static const unsigned char fatdir_sig[FAT_DIRENT_NAME11_SIZE] = {'.', ' ', ' ', ' ', ' ', ' ',
                                                                 ' ', ' ', ' ', ' ', ' '};
static const unsigned char fatdir_dotdot[FAT_DIRENT_NAME11_SIZE] = {'.', '.', ' ', ' ', ' ', ' ',
                                                                    ' ', ' ', ' ', ' ', ' '};
/* Attribute bytes a fatseg cluster may begin with, one signature each. */
static const unsigned char fatseg_attributes[] = {0x10, 0x11, 0x12, 0x13, 0x20,
                                                  0x21, 0x22, 0x23, 0x0F};

void fat_image_register(file_type_stats_t *stats)
{
  add_file_check(510, fat_boot_sig, sizeof(fat_boot_sig), fat_image_header_check, stats);
}

void fatdir_register(file_type_stats_t *stats)
{
  add_file_check(0, fatdir_sig, sizeof(fatdir_sig), fatdir_header_check, stats);
}

void fatseg_register(file_type_stats_t *stats)
{
  /* These bytes limit only how a cluster may begin; later entries may carry other low attribute
     bits, such as 0x24. */
  for (size_t i = 0; i < sizeof(fatseg_attributes); i++)
    add_file_check(FATSEG_ATTR_OFFSET, &fatseg_attributes[i], 1, fatseg_header_check, stats);
}

static int power_of_two_upto_128(unsigned int v)
{
  return v >= 1 && v <= 128 && (v & (v - 1)) == 0;
}

/* FAT sectors a table of the volume's type needs for clusters entries, or
 * -1 when the boot sector does not fit that type. */
static int64_t fat_needed_sectors(const unsigned char *bs, uint32_t clusters, uint32_t sector,
                                  uint32_t root_entries)
{
  /* The cluster count alone decides the FAT type; the fields are then held to that type's rules.
     Each formula takes clusters + 2 entries, as the first two are reserved, and adds one sector's
     worth less one to round up. With 2847 clusters and 512-byte sectors, (341 + 2847 + 1) * 3 / 2
     = 4783 bytes, which gives 9 sectors. */
  if (clusters <= FAT12_MAX_CLUSTERS) {
    if (root_entries == 0 || root_entries % FAT_ROOT_ENTRY_UNIT != 0 ||
        fat_fat_length16(bs) < 1 || fat_fat_length16(bs) > FAT12_MAX_FAT_LENGTH)
      return -1;
    return ((2u * sector / 3u + clusters + 1u) * 3u / 2u) / sector;
  }
  if (clusters > FAT16_MAX_CLUSTERS) {
    /* FAT32 keeps its root directory in a cluster chain, so the fixed root must be empty and the
       root cluster must lie between 2 and clusters + 1. */
    if (fat_sectors16(bs) != 0 || root_entries != 0 || fat32_root_cluster(bs) < FAT_FIRST_CLUSTER ||
        fat32_root_cluster(bs) >= clusters + FAT_FIRST_CLUSTER)
      return -1;
    return (sector / 4u + clusters + 1u) * 4u / sector;
  }
  if (fat_fat_length16(bs) == 0 || root_entries == 0 || root_entries % FAT_ROOT_ENTRY_UNIT != 0)
    return -1;
  return (sector / 2u + clusters + 1u) * 2u / sector;
}

int fat_image_header_check(const unsigned char *buffer, uint32_t buffer_size,
                           uint32_t safe_header_only, const carve_record_t *current,
                           carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < FAT_BOOT_SECTOR_SIZE || fat_signature(buffer) != FAT_BOOT_SIGNATURE)
    return 0;
  if (!(fat_jump_opcode(buffer) == FAT_JUMP_NEAR ||
        (fat_jump_opcode(buffer) == FAT_JUMP_SHORT && fat_jump_nop(buffer) == FAT_JUMP_SHORT_NOP)))
    return 0;
  const uint32_t sector = fat_bytes_per_sector(buffer);
  const unsigned int fats = fat_fat_count(buffer);
  /* These tests must come before the geometry below, which divides by the sector size and by the
     sectors per cluster. */
  if ((fats != 1 && fats != 2) || sector == 0 || sector % FAT_SECTOR_UNIT != 0 ||
      !power_of_two_upto_128(fat_sectors_per_cluster(buffer)) ||
      (fat_media(buffer) != FAT_MEDIA_REMOVABLE && fat_media(buffer) < FAT_MEDIA_FIXED))
    return 0;
  /* A zero 16-bit field means that the 32-bit one holds the value; the same goes for the total
     sectors. */
  const uint32_t fat_length =
      fat_fat_length16(buffer) != 0 ? fat_fat_length16(buffer) : fat32_fat_length(buffer);
  const uint32_t total = fat_sectors16(buffer) != 0 ? fat_sectors16(buffer) : fat_sectors32(buffer);
  const uint32_t root_entries = fat_root_entries(buffer);
  /* Signed 64-bit terms keep the subtraction from wrapping. A 2880-sector floppy with 1 reserved
     sector, two 9-sector FATs and 224 root entries (14 sectors) leaves 2847. */
  const int64_t data_sectors = (int64_t)total - fat_reserved_sectors(buffer) -
                               (int64_t)fat_length * fats -
                               (int64_t)((FAT_DIRENT_SIZE * root_entries + sector - 1) / sector);
  const uint32_t clusters = (uint32_t)(data_sectors / (int64_t)fat_sectors_per_cluster(buffer));
  const int64_t needed = fat_needed_sectors(buffer, clusters, sector, root_entries);
  /* A FAT longer than needed is accepted; only one too short for its clusters is refused. */
  if (needed < 0 || fat_length < needed)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "fat";
  /* Widened before multiplying, since a 32-bit product would wrap at 4 GiB. */
  candidate->calculated_size = (uint64_t)total * sector;
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int fatdir_header_check(const unsigned char *buffer, uint32_t buffer_size,
                        uint32_t safe_header_only, const carve_record_t *current,
                        carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  /* The second entry's address is formed only once the buffer holds it. */
  if (buffer_size < 2 * FAT_DIRENT_SIZE)
    return 0;
  const unsigned char *dot = buffer;
  const unsigned char *dotdot = buffer + FAT_DIRENT_SIZE;
  if (fat_dirent_attr(dot) != FAT_ATTR_DIRECTORY ||
      fat_dirent_attr(dotdot) != FAT_ATTR_DIRECTORY ||
      memcmp(dot, fatdir_sig, sizeof(fatdir_sig)) != 0 ||
      memcmp(dotdot, fatdir_dotdot, sizeof(fatdir_dotdot)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "fatdir";
  return 1;
}

/* An 8.3 entry (attribute kind 1 or 2) or a long-name slot as the cluster's
 * first entry or any later one. */
static int fatseg_named_entry_ok(const unsigned char *e)
{
  const unsigned int attr = fat_dirent_attr(e);
  const unsigned int kind = attr & FAT_ATTR_KIND_MASK;
  /* A file entry needs a size other than zero and a directory entry a size of zero, so a single
     entry for an empty file rejects the whole cluster. A volume label (0x08) fails too, as it
     matches none of the kinds. */
  if (kind == FAT_ATTR_KIND_FILE)
    return fat_dirent_marker(e) != FAT_DIRENT_END && fat_dirent_size(e) != 0;
  if (kind == FAT_ATTR_KIND_DIR)
    return fat_dirent_marker(e) != FAT_DIRENT_END && fat_dirent_size(e) == 0;
  if (attr != FAT_ATTR_LONG_NAME)
    return 0;
  const unsigned int first = fat_dirent_marker(e);
  /* Besides a plausible sequence byte, the slot must have a zero word at offset 26, where an 8.3
     entry keeps its first cluster. */
  return (first == FAT_DIRENT_DELETED ||
          (first >= FAT_LFN_LAST_FIRST && first <= FAT_LFN_LAST_END) ||
          first <= FAT_LFN_ORDINAL_LOW_END) &&
         le16(e + FAT_LFN_ZERO) == 0;
}

int fatseg_header_check(const unsigned char *buffer, uint32_t buffer_size,
                        uint32_t safe_header_only, const carve_record_t *current,
                        carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < 2 * FAT_DIRENT_SIZE)
    return 0;
  if (memcmp(buffer, fatdir_sig, FAT_DIRENT_NAME_SIZE) == 0 &&
      memcmp(buffer + FAT_DIRENT_SIZE, fatdir_dotdot, FAT_DIRENT_NAME_SIZE) == 0)
    return 0;
  /* The first entry must be a named one; the free entry that ends the loop below is not accepted
     here. */
  if (!fatseg_named_entry_ok(buffer))
    return 0;
  /* A 512-byte buffer gives 16 entries to test, and anything from 4096 bytes up gives 128. */
  const uint32_t entries =
      (buffer_size < FATSEG_MAX_BYTES ? buffer_size : FATSEG_MAX_BYTES) / FAT_DIRENT_SIZE;
  for (uint32_t i = 1; i < entries; i++) {
    const unsigned char *e = buffer + (size_t)i * FAT_DIRENT_SIZE;
    if (fat_dirent_attr(e) == 0) {
      /* A zero attribute ends the run only if the entire entry is zero; whatever follows it is not
         looked at. */
      if (!all_zero(e, FAT_DIRENT_SIZE))
        return 0;
      break;
    }
    if (!fatseg_named_entry_ok(e))
      return 0;
  }
  if (buffer_size % FAT_DIRENT_SIZE != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "fatseg";
  candidate->data_check_fn = fatseg_data_check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int fatseg_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  (void)buffer;
  /* Half the buffer counts as the one block of the segment, so 8192 bytes give a size of 4096.
     Stopping at once keeps later data from changing it. */
  record->calculated_size = buffer_size / 2;
  return DC_STOP;
}
