/*
 * Decides whether a sector is a FAT12, FAT16 or FAT32 boot sector and fills a partition record
 * from it. check_FAT is the core: it tests the fixed marks, decodes the layout, derives the type
 * from the cluster count and then applies that type's field rules. test_FAT reads the sector from
 * the disk first, while recover_FAT takes a sector already in memory and also sets size, type ids
 * and offsets. Both call fat32_set_part_name only after check_FAT succeeds, because it branches on
 * the upart_type stored there. Apart from the partition record and the log, no state is kept
 * between calls.
 */
#include "disklayer/partition/fat_boot.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_dirent.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/mbr_format.h"
#include "disklayer/partition/part_gpt.h"
#include "disklayer/image/part_table.h"
#include "base/task_progress_c.h"

/* Only the first 1,000 sectors of each FAT are compared. */
#define COMP_FAT_MAX_SECTORS 1000u
/* Sectors read from each FAT copy per step; with 512-byte sectors each of the two buffers takes
   8192 bytes. */
#define COMP_FAT_CHUNK 16u

/* FAT12 volumes keep at most 256 sectors per FAT. */
#define FAT12_MAX_FAT_LENGTH 256u

/* Root directories hold whole 512-byte sectors of entries. */
#define FAT_ROOT_ENTRIES_MULTIPLE 16u

/* Volumes ending past this cylinder need the LBA type ids. */
#define CHS_LAST_CYLINDER 1024

/* Returns 1 at the first control character, byte above 0x7F or listed punctuation mark. Blanks and
   lower-case letters pass, and an empty text is acceptable because the loop never runs. */
int check_volume_name(const char *text, int length)
{
  int i;
  for (i = 0; i < length && text[i] != '\0'; i++) {
    const unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c > 0x7F)
      return 1;
    switch (c) {
    case '"': case '*': case '/': case ':': case '<':
    case '>': case '?': case '\\': case '|':
      return 1;
    default:
      break;
    }
  }
  return 0;
}

/* Smallest FAT, in sectors, that holds an entry for each cluster plus the two reserved entries 0
   and 1. The terms added before the division make it round up. All steps are integer arithmetic,
   so their order matters. */
static uint32_t fat_min_length(unsigned int type, uint32_t clusters, uint32_t bps)
{
  uint32_t t;
  switch (type) {
  case UP_FAT12:
    /* Example with 2847 clusters and 512-byte sectors: 2848 + 341 = 3189 entries, times 3/2 is
       4783 bytes, and 4783 / 512 gives 9 sectors. */
    t = clusters + 1 + (2 * bps) / 3;
    t = (3 * t) / 2;
    return t / bps;
  case UP_FAT16:
    /* Adding bps / 2 entries of two bytes is one sector's worth, less the one entry already left
       out by using clusters + 1. For 65524 clusters at 512 bytes: 65781 * 2 / 512 = 256. */
    return ((clusters + 1 + bps / 2) * 2) / bps;
  default:
    return ((clusters + 1 + bps / 4) * 4) / bps;
  }
}

/* The cluster count alone decides the type; the type text in the boot sector is only compared
   later for a warning. 4084 clusters are still FAT12, 4085 are FAT16, 65524 are still FAT16 and
   65525 are FAT32. */
static unsigned int fat_type_of_count(uint32_t clusters)
{
  if (clusters <= FAT12_MAX_CLUSTERS)
    return UP_FAT12;
  if (clusters <= FAT16_MAX_CLUSTERS)
    return UP_FAT16;
  return UP_FAT32;
}

/* Reads both copies in step and stops at the first difference or failed read, either of which
   gives 1. A user stop leaves the result at 0, so 0 means that no difference was seen, not that
   everything was compared. */
int comp_FAT(disk_record *disk, const part_record *partition, uint64_t fat_length,
             uint64_t reserved)
{
  const uint32_t ss = disk->sector_size;
  const uint64_t total = fat_length < COMP_FAT_MAX_SECTORS ? fat_length : COMP_FAT_MAX_SECTORS;
  const uint64_t fat1 = partition->part_offset + reserved * ss;
  /* The second copy starts after the full length of the first, not after the capped number of
     sectors being compared. */
  const uint64_t fat2 = fat1 + fat_length * ss;
  uint8_t *buffer1;
  uint8_t *buffer2;
  uint64_t done;
  int result = 0;
  if (ss == 0 || total == 0)
    return 0;
  buffer1 = (uint8_t *)alloc_zeroed_or_exit((size_t)COMP_FAT_CHUNK * ss);
  buffer2 = (uint8_t *)alloc_zeroed_or_exit((size_t)COMP_FAT_CHUNK * ss);
  /* Up to COMP_FAT_MAX_SECTORS of each copy: a stop ends the comparison. */
  for (done = 0; done < total && !task_get_stop(); done += COMP_FAT_CHUNK) {
    /* The last step may be shorter: with the cap of 1000 sectors, 62 steps of 16 leave a final one
       of 8. */
    const uint64_t n = total - done < COMP_FAT_CHUNK ? total - done : COMP_FAT_CHUNK;
    const uint32_t bytes = (uint32_t)(n * ss);
    if (disk->pread(disk, buffer1, bytes, fat1 + done * ss) != (int)bytes) {
      write_log(LOG_LEVEL_ERROR, "comp_FAT: can't read FAT1\n");
      result = 1;
      break;
    }
    if (task_get_stop())
      break;
    if (disk->pread(disk, buffer2, bytes, fat2 + done * ss) != (int)bytes) {
      write_log(LOG_LEVEL_ERROR, "comp_FAT: can't read FAT2\n");
      result = 1;
      break;
    }
    /* The logged range is that of the whole step, with its end exclusive, so it does not point at
       the exact sector that differs. */
    if (memcmp(buffer1, buffer2, bytes) != 0) {
      write_log(LOG_LEVEL_ERROR, "FAT differs, FAT sectors=%lu-%lu/%lu\n", (unsigned long)done,
                (unsigned long)(done + n), (unsigned long)fat_length);
      result = 1;
      break;
    }
  }
  free(buffer1);
  free(buffer2);
  return result;
}

/* Signature, jump opcode and FAT count: anything else is not a FAT boot
 * sector, so it is refused without a word. */
static int has_boot_marks(const uint8_t *bs)
{
  const unsigned int jump = fat_jump_opcode(bs);
  const unsigned int fats = fat_fat_count(bs);
  return fat_signature(bs) == FAT_BOOT_SIGNATURE &&
         (jump == FAT_JUMP_SHORT || jump == FAT_JUMP_NEAR) && (fats == 1 || fats == 2);
}

/* Jump, cluster size, media descriptor and sector size; 0 when they fit. */
static int check_parameters(const disk_record *disk, const uint8_t *bs)
{
  const unsigned int spc = fat_sectors_per_cluster(bs);
  const unsigned int media = fat_media(bs);
  /* Only the short jump has a fixed third byte. In a near jump that byte belongs to the distance,
     so it is not tested. */
  if (fat_jump_opcode(bs) == FAT_JUMP_SHORT && fat_jump_nop(bs) != FAT_JUMP_SHORT_NOP) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad jump in FAT partition\n");
    return 1;
  }
  if (!is_power_of_two(spc)) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of sectors per cluster\n");
    return 1;
  }
  if (fat_fat_count(bs) == 1)
    write_log(LOG_LEVEL_WARNING, "check_FAT: Unusual, only one FAT\n");
  /* 0xF0 and 0xF8 to 0xFF are accepted, with a warning for all but 0xF8; 0xF1 to 0xF7 and
     everything below 0xF0 are refused. */
  if (media == FAT_MEDIA_REMOVABLE || media >= FAT_MEDIA_FIXED) {
    if (media != FAT_MEDIA_FIXED)
      write_log(LOG_LEVEL_WARNING, "check_FAT: Unusual media descriptor (0x%2x!=0xf8)\n", media);
  } else {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad media descriptor (0x%2x!=0xf8)\n", media);
    return 1;
  }
  /* Passing this test guarantees a non-zero sector size, which the divisions in
     check_partition_size and fat_min_length rely on. */
  if (fat_bytes_per_sector(bs) != disk->sector_size || disk->sector_size == 0) {
    write_log(LOG_LEVEL_ERROR,
              "check_FAT: Incorrect number of bytes per sector %u (FAT) != %u (HD)\n",
              fat_bytes_per_sector(bs), disk->sector_size);
    return 1;
  }
  return 0;
}

static void warn_reserved(const fat_layout *l)
{
  if (l->reserved != 1)
    write_log(LOG_LEVEL_WARNING,
              "check_FAT: Unusual number of reserved sectors %u (FAT), should be 1.\n",
              l->reserved);
}

/* An entry takes 32 bytes, so 16 of them fill 512 bytes. A count of 224 passes as 14 such sectors,
   while 0 or 100 is refused. Used for FAT12 and FAT16 only, since FAT32 requires the count to be
   0. */
static int root_entries_fit(const fat_layout *l)
{
  if (l->root_entries == 0 || (l->root_entries % FAT_ROOT_ENTRIES_MULTIPLE) != 0) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of entries in root dir\n");
    return 0;
  }
  return 1;
}

static void warn_type_text(const uint8_t *text, const char *expected, const char *message)
{
  if (memcmp(text, expected, FAT_TYPE_TEXT_SIZE) != 0)
    write_log(LOG_LEVEL_WARNING, "%s", message);
}

static int check_fat12_fields(const uint8_t *bs, const fat_layout *l)
{
  /* Logged but not refused: the total used for the layout then came from the 32-bit field. */
  if (fat_sectors16(bs) == 0)
    write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect size of partition\n");
  warn_reserved(l);
  if (!root_entries_fit(l))
    return 1;
  if (fat_fat_length16(bs) == 0 || fat_fat_length16(bs) > FAT12_MAX_FAT_LENGTH) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect number of sectors per FAT\n");
    return 1;
  }
  return 0;
}

static int check_fat16_fields(const uint8_t *bs, const fat_layout *l)
{
  warn_reserved(l);
  /* With a 0 here fat_fat_length falls back to the 32-bit field at offset 36. On FAT16 those bytes
     hold the drive number and its neighbours, so the decoded length would be meaningless. */
  if (fat_fat_length16(bs) == 0) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect number of sectors per FAT\n");
    return 1;
  }
  return root_entries_fit(l) ? 0 : 1;
}

static int check_fat32_fields(const uint8_t *bs, const fat_layout *l)
{
  const uint32_t root_cluster = fat32_root_cluster(bs);
  /* FAT32 keeps its total only in the 32-bit field, and a non-zero 16-bit count would have taken
     precedence in the decoded layout. */
  if (fat_sectors16(bs) != 0) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect size of partition\n");
    return 1;
  }
  if (l->root_entries != 0) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of entries in root dir\n");
    return 1;
  }
  /* An unexpected version is only logged; the volume is still accepted. */
  if (fat32_version_minor(bs) != 0 || fat32_version_major(bs) != 0)
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad FAT32 version, should be 0.0\n");
  /* Valid cluster numbers run from 2 to cluster_count + 1; with 70000 clusters, 70001 is the last
     one allowed. The lower bound also keeps the "- 2" in log_layout from wrapping. */
  if (root_cluster < FAT_FIRST_CLUSTER || (uint64_t)root_cluster >= (uint64_t)l->cluster_count + 2) {
    write_log(LOG_LEVEL_ERROR, "Bad root_cluster\n");
    return 1;
  }
  return 0;
}

/* The fields that the type decided by the cluster count requires; sets the
 * partition's upart_type when they fit. */
static int check_type_fields(const disk_record *disk, const uint8_t *bs, part_record *partition,
                             const fat_layout *l, unsigned int type, int verbose)
{
  switch (type) {
  case UP_FAT12:
    if (verbose > 0)
      log_start_chs(disk, partition, "FAT12 at %u/%u/%u\n");
    if (check_fat12_fields(bs, l) != 0)
      return 1;
    /* Stored before the size and FAT length checks of check_FAT have run, so a refused sector can
       still leave upart_type set. log_boot_fields uses this to decide whether to print the FAT32
       fields. */
    partition->upart_type = UP_FAT12;
    warn_type_text(fat1x_type_text(bs), "FAT12   ", "Should be marked as FAT12\n");
    return 0;
  case UP_FAT16:
    if (verbose > 0)
      log_start_chs(disk, partition, "FAT16 at %u/%u/%u\n");
    if (check_fat16_fields(bs, l) != 0)
      return 1;
    partition->upart_type = UP_FAT16;
    warn_type_text(fat1x_type_text(bs), "FAT16   ", "Should be marked as FAT16\n");
    return 0;
  default:
    if (verbose > 0)
      log_start_chs(disk, partition, "FAT32 at %u/%u/%u\n");
    if (check_fat32_fields(bs, l) != 0)
      return 1;
    partition->upart_type = UP_FAT32;
    warn_type_text(fat32_type_text(bs), "FAT32   ", "Should be marked as FAT32\n");
    return 0;
  }
}

/* 0 when the volume fits in a partition of known size. */
static int check_partition_size(const part_record *partition, const fat_layout *l, int verbose)
{
  uint64_t part_sectors;
  /* A size of 0 means the partition's extent is not known yet, so there is nothing to compare
     against. */
  if (partition->part_size == 0)
    return 0;
  part_sectors = partition->part_size / l->bytes_per_sector;
  /* Only a volume larger than its partition is refused. A smaller one is accepted, with a note
     when verbose. */
  if (l->sectors > part_sectors) {
    write_log(LOG_LEVEL_ERROR, "test_FAT size boot_sector %lu > partition %lu\n",
              (unsigned long)l->sectors, (unsigned long)part_sectors);
    return 1;
  }
  if (verbose > 0 && l->sectors != part_sectors)
    write_log(LOG_LEVEL_INFO, "Info: size boot_sector %lu, partition %lu\n",
              (unsigned long)l->sectors, (unsigned long)part_sectors);
  return 0;
}

static void log_layout(const uint8_t *bs, const fat_layout *l, unsigned int type,
                       uint32_t min_length)
{
  /* FAT32 keeps its root directory in the data area, where cluster 2 comes first. On FAT12/16 it
     follows the last FAT, and the formula also holds with one FAT because fat2_start then equals
     fat1_start. */
  const uint64_t root_start =
      type == UP_FAT32
          ? l->data_start + (uint64_t)l->sectors_per_cluster * (fat32_root_cluster(bs) - 2)
          : l->fat2_start + l->fat_length;
  write_log(LOG_LEVEL_INFO, "FAT1 : %lu-%lu\n", (unsigned long)l->fat1_start,
            (unsigned long)(l->fat1_start + l->fat_length - 1));
  write_log(LOG_LEVEL_INFO, "FAT2 : %lu-%lu\n", (unsigned long)l->fat2_start,
            (unsigned long)(l->fat2_start + l->fat_length - 1));
  write_log(LOG_LEVEL_INFO, "start_rootdir : %lu", (unsigned long)root_start);
  if (type == UP_FAT32)
    write_log(LOG_LEVEL_INFO, " root cluster : %u", (unsigned int)fat32_root_cluster(bs));
  write_log(LOG_LEVEL_INFO, "\nData : %lu-%lu\n", (unsigned long)l->data_start,
            (unsigned long)(l->data_start + (uint64_t)l->sectors_per_cluster * l->cluster_count - 1));
  write_log(LOG_LEVEL_INFO, "sectors : %lu\n", (unsigned long)l->sectors);
  write_log(LOG_LEVEL_INFO, "cluster_size : %u\n", l->sectors_per_cluster);
  write_log(LOG_LEVEL_INFO, "no_of_cluster : %lu (2 - %lu)\n", (unsigned long)l->cluster_count,
            (unsigned long)l->cluster_count + 1);
  write_log(LOG_LEVEL_INFO, "fat_length %lu calculated %lu\n", (unsigned long)l->fat_length,
            (unsigned long)min_length);
}

/* Geometry differences are only reported, since the layout is computed from sector counts and does
   not depend on heads or tracks. */
static void warn_geometry(const disk_record *disk, const uint8_t *bs)
{
  if (fat_heads(bs) != disk->geometry.heads_per_cylinder)
    write_log(LOG_LEVEL_WARNING, "heads/cylinder %u (FAT) != %u (HD)\n", fat_heads(bs),
              disk->geometry.heads_per_cylinder);
  if (fat_sectors_per_track(bs) != disk->geometry.sectors_per_head)
    write_log(LOG_LEVEL_WARNING, "sect/track %u (FAT) != %u (HD)\n", fat_sectors_per_track(bs),
              disk->geometry.sectors_per_head);
}

int check_FAT(disk_record *disk, const void *boot_sector, part_record *partition, int verbose,
              int dump)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  fat_layout l;
  unsigned int type;
  uint32_t min_length;

  /* Cheapest test first, and silent, so that scanning arbitrary sectors does not flood the log. */
  if (!has_boot_marks(bs))
    return 1;
  if (verbose > 1 || dump != 0) {
    write_log(LOG_LEVEL_TRACE, "test_FAT\n");
    if (dump != 0)
      log_dump_bytes(bs, 512);
  }
  if (check_parameters(disk, bs) != 0)
    return 1;
  /* Only these two problems are refused here. Cluster and sector sizes were checked by
     check_parameters, and a FAT of length 0 fails the type's field checks or the minimum length
     below. */
  if ((fat_decode_layout(bs, &l) & (FAT_LAYOUT_NO_DATA_AREA | FAT_LAYOUT_TOO_MANY_CLUSTERS)) != 0)
    return 1;
  if (verbose > 1)
    write_log(LOG_LEVEL_INFO, "number of cluster = %lu\n", (unsigned long)l.cluster_count);
  type = fat_type_of_count(l.cluster_count);
  if (check_type_fields(disk, bs, partition, &l, type, verbose) != 0)
    return 1;
  if (check_partition_size(partition, &l, verbose) != 0)
    return 1;
  min_length = fat_min_length(type, l.cluster_count, l.bytes_per_sector);
  if (verbose > 0)
    log_layout(bs, &l, type, min_length);
  /* A longer FAT than needed is fine; a shorter one could not hold an entry for every cluster. */
  if (l.fat_length < min_length)
    return 1;
  /* The result is dropped on purpose of the flow: differing copies are logged by comp_FAT but do
     not make the boot sector unacceptable. */
  if (l.fats == 2)
    comp_FAT(disk, partition, l.fat_length, l.reserved);
  warn_geometry(disk, bs);
  return 0;
}

/* 11 label bytes, trailing blanks cut; empty when the name is refused. */
static void set_label(part_record *partition, const uint8_t *label)
{
  copy_name_field_trimmed(partition->volume_name, (const char *)label, FAT_LABEL_SIZE);
  if (check_volume_name(partition->volume_name, FAT_LABEL_SIZE) != 0)
    partition->volume_name[0] = '\0';
}

/* Long-name entries carry the volume bit as part of their attribute pattern, so that whole pattern
   must be ruled out before the entry counts as a label. */
static int is_label_entry(const uint8_t *e)
{
  const unsigned int attr = fat_dirent_attr(e);
  return (attr & FAT_ATTR_VOLUME) != 0 && (attr & FAT_ATTR_LONG_NAME) != FAT_ATTR_LONG_NAME &&
         fat_dirent_marker(e) != FAT_DIRENT_DELETED;
}

/* Looks at the first cluster of the root directory only and does not follow its chain. When
   nothing usable is found, volume_name stays as the caller left it, which is empty. */
static void fat32_label_from_root(disk_record *disk, const uint8_t *bs, part_record *partition)
{
  const unsigned int spc = fat_sectors_per_cluster(bs);
  const uint32_t ss = disk->sector_size;
  const uint32_t root_cluster = fat32_root_cluster(bs);
  const uint32_t bytes = spc * ss;
  uint8_t *buffer;
  unsigned int i;
  if (spc < 1 || spc > 128 || ss == 0)
    return;
  buffer = (uint8_t *)alloc_zeroed_or_exit(bytes);
  /* Cluster numbers below 2 have no data; treat them like an unreadable
   * cluster rather than wrap into the sectors before the data area. */
  if (root_cluster < FAT_FIRST_CLUSTER ||
      disk->pread(disk, buffer, bytes,
                  partition->part_offset +
                      ((uint64_t)fat_reserved_sectors(bs) +
                       (uint64_t)fat_fat_count(bs) * fat32_fat_length(bs) +
                       (uint64_t)spc * (root_cluster - FAT_FIRST_CLUSTER)) *
                          ss) != (int)bytes) {
    write_log(LOG_LEVEL_ERROR, "fat32_set_part_name() cannot read FAT32 root cluster.\n");
  } else {
    /* The entries of one 512-byte sector per sector of the cluster. */
    const unsigned int entries = spc * (512 / FAT_DIRENT_SIZE);
    /* The second condition keeps the scan inside the buffer when sectors are smaller than 512
       bytes. */
    for (i = 0; i < entries && (i + 1) * FAT_DIRENT_SIZE <= bytes; i++) {
      const uint8_t *e = buffer + (size_t)i * FAT_DIRENT_SIZE;
      /* The end marker means that no entry after this one has been used. */
      if (fat_dirent_marker(e) == FAT_DIRENT_END)
        break;
      /* The scan continues after a hit, so the last label entry in the cluster decides the name. */
      if (is_label_entry(e))
        set_label(partition, fat_dirent_name(e));
    }
  }
  free(buffer);
}

int fat32_set_part_name(disk_record *disk, const void *boot_sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  /* Cleared first because the FAT32 case below takes an empty name as the sign that the root
     directory gave no label. */
  partition->volume_name[0] = '\0';
  switch (partition->upart_type) {
  case UP_FAT12:
  case UP_FAT16:
    strcpy(partition->description_text, partition->upart_type == UP_FAT12 ? "FAT12" : "FAT16");
    /* Without the extended signature the bytes at the label's offset are not defined as a label,
       so the name stays empty. */
    if (fat1x_extended_signature(bs) == FAT_EXTENDED_SIGNATURE)
      set_label(partition, fat1x_label(bs));
    return 0;
  case UP_FAT32:
    strcpy(partition->description_text, "FAT32");
    fat32_label_from_root(disk, bs, partition);
    if (partition->volume_name[0] == '\0') {
      write_log(LOG_LEVEL_INFO, "set_FAT_info: name from BS used\n");
      set_label(partition, fat32_label(bs));
    }
    return 0;
  default:
    write_log(LOG_LEVEL_CRITICAL, "set_FAT_info unknown upart_type\n");
    return 1;
  }
}

static void log_fsinfo_value(const char *name, uint32_t value)
{
  if (value == FSINFO_UNKNOWN)
    write_log(LOG_LEVEL_INFO, "%s   uninitialised\n", name);
  else
    write_log(LOG_LEVEL_INFO, "%s   %lu\n", name, (unsigned long)value);
}

/* The raw fields of a refused boot sector (followed by its FSInfo sector). */
static void log_boot_fields(const uint8_t *bs, const part_record *partition, uint32_t ss)
{
  write_log(LOG_LEVEL_ERROR, "\n\ntest_FAT()\n");
  write_log(LOG_LEVEL_INFO, "sector_size  %u\n", fat_bytes_per_sector(bs));
  write_log(LOG_LEVEL_INFO, "cluster_size %u\n", fat_sectors_per_cluster(bs));
  write_log(LOG_LEVEL_INFO, "reserved     %u\n", fat_reserved_sectors(bs));
  write_log(LOG_LEVEL_INFO, "fats         %u\n", fat_fat_count(bs));
  write_log(LOG_LEVEL_INFO, "dir_entries  %u\n", fat_root_entries(bs));
  write_log(LOG_LEVEL_INFO, "sectors      %u\n", fat_sectors16(bs));
  write_log(LOG_LEVEL_INFO, "media        %02X\n", fat_media(bs));
  write_log(LOG_LEVEL_INFO, "fat_length   %u\n", fat_fat_length16(bs));
  write_log(LOG_LEVEL_INFO, "secs_track   %u\n", fat_sectors_per_track(bs));
  write_log(LOG_LEVEL_INFO, "heads        %u\n", fat_heads(bs));
  write_log(LOG_LEVEL_INFO, "hidden       %u\n", (unsigned int)fat_hidden_sectors(bs));
  write_log(LOG_LEVEL_INFO, "total_sect   %u\n", (unsigned int)fat_sectors32(bs));
  /* The fields below share their offsets with the FAT12/16 extended block and make sense for FAT32
     only. */
  if (partition->upart_type != UP_FAT32)
    return;
  write_log(LOG_LEVEL_INFO, "fat32_length %u\n", (unsigned int)fat32_fat_length(bs));
  write_log(LOG_LEVEL_INFO, "flags        %04X\n", fat32_flags(bs));
  write_log(LOG_LEVEL_INFO, "version      %u.%u\n", fat32_version_minor(bs),
            fat32_version_major(bs));
  write_log(LOG_LEVEL_INFO, "root_cluster %u\n", (unsigned int)fat32_root_cluster(bs));
  write_log(LOG_LEVEL_INFO, "info_sector  %u\n", fat32_info_sector(bs));
  write_log(LOG_LEVEL_INFO, "backup_boot  %u\n", fat32_backup_boot(bs));
  /* Reads from the sector directly behind the boot sector, whatever info_sector says, so bs must
     point to a buffer of at least two sectors. */
  log_fsinfo_value("free_count", fsinfo_free_count(bs, ss));
  log_fsinfo_value("next_free ", fsinfo_next_free(bs, ss));
}

/* Returns 0 when the volume is accepted, even if a stop request skipped the label, and 1 on a
   failed read or refused sector. */
int test_FAT(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk->sector_size;
  /* At least 512 bytes are reserved per sector, so the signature at offset 510 can be read even
     when the disk's sectors are smaller. The unread rest is zero. */
  const uint32_t bytes = 3 * (ss < 512 ? 512 : ss);
  uint8_t *buffer = (uint8_t *)alloc_zeroed_or_exit(bytes);
  int result = 1;
  if (disk->pread(disk, buffer, 3 * ss, partition->part_offset) != (int)(3 * ss)) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: can't read FAT boot sector\n");
  } else if (check_FAT(disk, buffer, partition, verbose, 0) == 0) {
    /* The label of a FAT32 volume is read from its root folder. */
    if (!task_get_stop())
      fat32_set_part_name(disk, buffer, partition);
    result = 0;
  } else if (verbose > 0) {
    log_boot_fields(buffer, partition, ss);
  }
  free(buffer);
  return result;
}

int recover_FAT(disk_record *disk, const void *boot_sector, part_record *partition, int verbose,
                int dump, int backup)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  const int say = verbose != 0 || dump != 0;
  uint64_t end;
  if (check_FAT(disk, bs, partition, verbose, dump) != 0)
    return 1;
  if (backup != 0 && partition->upart_type == UP_FAT32) {
    /* Move to the volume start before anything is read relative to it (the
     * label in the root directory); a volume cannot start before the disk
     * does. */
    if (partition->part_offset < FAT32_BACKUP_BOOT_OFFSET)
      return 1;
    /* Example: a backup sector found at byte 1051648 puts the volume start at 1048576. */
    partition->part_offset -= FAT32_BACKUP_BOOT_OFFSET;
  }
  /* The size comes from the boot sector, not from any earlier partition size, and replaces it. */
  partition->part_size = (uint64_t)fat_total_sectors(bs) * fat_bytes_per_sector(bs);
  partition->fs_size = partition->part_size;
  partition->first_superblock_offset = 0;
  partition->second_superblock_offset = 0;
  partition->superblock_size = 512;
  fat32_set_part_name(disk, bs, partition);
  /* Last byte of the volume; it needs the corrected offset and the new size, and decides between
     the CHS and LBA type ids below. */
  end = partition->part_offset + partition->part_size - 1;
  switch (partition->upart_type) {
  case UP_FAT12:
    if (say)
      log_start_chs(disk, partition, "\nFAT12 at %u/%u/%u\n");
    partition->mbr_type_id = MBR_TYPE_FAT12;
    memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
    break;
  case UP_FAT16:
    if (say)
      log_start_chs(disk, partition, "\nFAT16 at %u/%u/%u\n");
    /* A total that fits the 16-bit field means fewer than 65536 sectors, which is what the small
       FAT16 id stands for. */
    if (fat_sectors16(bs) != 0)
      partition->mbr_type_id = MBR_TYPE_FAT16_SMALL;
    else if (offset_to_cylinder(disk, end) <= CHS_LAST_CYLINDER)
      partition->mbr_type_id = MBR_TYPE_FAT16;
    else
      partition->mbr_type_id = MBR_TYPE_FAT16_LBA;
    memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
    break;
  case UP_FAT32:
    if (say)
      log_start_chs(disk, partition, "\nFAT32 at %u/%u/%u\n");
    partition->mbr_type_id =
        offset_to_cylinder(disk, end) <= CHS_LAST_CYLINDER ? MBR_TYPE_FAT32 : MBR_TYPE_FAT32_LBA;
    /* The comparison depends on fat32_set_part_name having run and on the trailing blanks of the
       label being cut. Only the exact name "EFI" selects the system partition GUID. */
    memcpy(partition->gpt_type_guid,
           strcmp(partition->volume_name, "EFI") == 0 ? GPT_GUID_EFI_SYSTEM : GPT_GUID_MS_BASIC_DATA, 16);
    if (backup != 0)
      partition->second_superblock_offset = FAT32_BACKUP_BOOT_OFFSET;
    break;
  default:
    write_log(LOG_LEVEL_CRITICAL, "recover_FAT unknown FAT type\n");
    return 1;
  }
  return 0;
}

/* Finds the sector holding the entry, reads it and extracts the value. A 0 is also what a free
   cluster's entry holds, so callers cannot tell that from a failure without the log. End-of-chain
   markers are returned as they are. */
uint32_t get_next_cluster(disk_record *disk, const part_record *partition, int fat_type,
                          uint64_t fat_start, uint32_t cluster)
{
  const uint32_t ss = disk->sector_size;
  unsigned int entry_bits;
  uint64_t byte;
  uint32_t sectors;
  uint8_t *buffer;
  uint32_t value = 0;
  switch (fat_type) {
  case UP_FAT12:
    entry_bits = 12;
    /* A 12-bit entry can cross a sector boundary: cluster 341 starts at byte 341 + 170 = 511, so
       with 512-byte sectors its second byte lies in the next sector. */
    sectors = 2;
    break;
  case UP_FAT16:
    entry_bits = 16;
    sectors = 1;
    break;
  case UP_FAT32:
    entry_bits = 32;
    sectors = 1;
    break;
  default:
    write_log(LOG_LEVEL_CRITICAL, "fat get_next_cluster unknown fat type\n");
    return 0;
  }
  /* A FAT32 entry is read as four bytes, and the sector size is also a divisor below. */
  if (ss < 4)
    return 0;
  byte = fat_entry_offset(entry_bits, cluster);
  /* 4 spare bytes: a word at the end of an odd-sized sector stays inside */
  buffer = (uint8_t *)alloc_zeroed_or_exit((size_t)sectors * ss + 4);
  /* Example for FAT16 cluster 300 with 512-byte sectors: byte 600 lies in FAT sector 1, at offset
     88. */
  if (disk->pread(disk, buffer, sectors * ss,
                  partition->part_offset + (fat_start + byte / ss) * ss) != (int)(sectors * ss))
    write_log(LOG_LEVEL_ERROR, "get_next_cluster read error\n");
  else
    value = fat_entry_value(buffer + byte % ss, entry_bits, cluster);
  free(buffer);
  return value;
}

/* Recognised by the boot signature together with a type text of "FAT" and five blanks, without the
   digits an ordinary FAT volume carries. upart_type changes only on a match. */
int check_OS2MB(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk->sector_size;
  uint8_t *buffer = (uint8_t *)alloc_zeroed_or_exit(ss < 512 ? 512 : ss);
  int result = 1;
  if (disk->pread(disk, buffer, ss, partition->part_offset) != (int)ss) {
    write_log(LOG_LEVEL_ERROR, "check_OS2MB: Read error\n");
  } else if (fat_signature(buffer) == FAT_BOOT_SIGNATURE &&
             memcmp(fat1x_type_text(buffer), "FAT     ", FAT_TYPE_TEXT_SIZE) == 0) {
    if (verbose != 0)
      log_start_chs(disk, partition, "OS2MB at %u/%u/%u\n");
    partition->upart_type = UP_OS2MB;
    result = 0;
  } else if (verbose > 0) {
    write_log(LOG_LEVEL_INFO, "\n\ntest_OS2MB()\n");
  }
  free(buffer);
  return result;
}

/* Goes by the table's type id alone and reads nothing from the disk. The hidden flag is masked out
   first, so hidden FAT partitions count too. */
int is_part_fat(const part_record *partition)
{
  if (partition->table_type == NULL || partition->table_type->name == NULL ||
      strcmp(partition->table_type->name, "Intel") != 0)
    return 0;
  switch (partition->mbr_type_id & ~MBR_TYPE_HIDDEN) {
  case MBR_TYPE_FAT12: case MBR_TYPE_FAT16_SMALL: case MBR_TYPE_FAT16:
  case MBR_TYPE_FAT32: case MBR_TYPE_FAT32_LBA: case MBR_TYPE_FAT16_LBA:
    return 1;
  default:
    return 0;
  }
}
