/*
 * Recognises FAT12, FAT16 and FAT32 volumes from their boot sector, describes them in a partition
 * record, and follows entries of the allocation table. check_FAT is the central test: it derives
 * the layout, picks the kind by cluster count and stores it in partition->upart_type, which the
 * naming and recovery steps then rely on. test_FAT reads the sector at a known partition and
 * checks it, while recover_FAT takes a sector already in memory and rebuilds offset, size and type
 * codes from it. Multi-byte fields are little-endian, and layout values are in sectors until they
 * are turned into disk offsets.
 */
#include "disklayer/fat_boot.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/engine_log.h"
#include "disklayer/le.h"
#include "disklayer/part_gpt.h"
#include "disklayer/part_table.h"

/* Largest cluster count a FAT32 table can address: its entries hold 28 bits
 * and the cluster numbers from 0x0FFFFFF7 up are markers. */
#define FAT32_MAX_CLUSTERS 0x0FFFFFF5u

/* Only the first 1,000 sectors of each FAT are compared. */
#define COMP_FAT_MAX_SECTORS 1000u
/* Sectors compared per step; comp_FAT allocates two buffers of this many sectors. */
#define COMP_FAT_CHUNK 16u


/* Sizes derived from a boot sector, in sectors from the partition start. */
typedef struct fat_layout {
  unsigned int bps;
  unsigned int spc;
  unsigned int reserved;
  unsigned int fats;
  unsigned int root_entries;
  /* Sectors in one copy of the table. */
  uint64_t fat_length;
  uint64_t sectors;
  uint64_t fat1_start;
  /* Equal to fat1_start when there is just one FAT. */
  uint64_t fat2_start;
  /* Size of the fixed root directory; 0 when root_entries is 0, as check_FAT demands for FAT32. */
  uint64_t root_dir_sectors;
  uint64_t data_start;
  /* Number of data clusters. Numbering starts at 2, so the last valid cluster is clusters + 1. */
  uint32_t clusters;
} fat_layout;

/* Put together from single bytes because the field sits at an odd offset; this works for any
   alignment and byte order. */
unsigned int fat_bytes_per_sector(const void *boot_sector)
{
  const uint8_t *b = (const uint8_t *)boot_sector;
  return (unsigned int)b[11] | ((unsigned int)b[12] << 8);
}

unsigned int fat_root_entries(const void *boot_sector)
{
  const uint8_t *b = (const uint8_t *)boot_sector;
  return (unsigned int)b[17] | ((unsigned int)b[18] << 8);
}

/* 0 means that the count is in the 32-bit field at offset 32 instead. */
unsigned int fat_sectors16(const void *boot_sector)
{
  const uint8_t *b = (const uint8_t *)boot_sector;
  return (unsigned int)b[19] | ((unsigned int)b[20] << 8);
}

/* Expects the FSInfo sector directly behind the boot sector in buffer, so at least two sectors
   must have been read. 0xFFFFFFFF stands for an unknown count. */
uint32_t fsinfo_free_count(const void *buffer, unsigned int sector_size)
{
  return le32((const uint8_t *)buffer + sector_size + 488);
}

uint32_t fsinfo_next_free(const void *buffer, unsigned int sector_size)
{
  return le32((const uint8_t *)buffer + sector_size + 492);
}

/* Returns 1 when the name is refused, 0 when it is acceptable. Reading stops at length or at the
   terminator, so an empty name is accepted. */
int check_volume_name(const char *text, int length)
{
  int i;
  for (i = 0; i < length && text[i] != '\0'; i++) {
    const unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c > 0x7F)
      return 1;
    switch (c) {
    case 0x22: case 0x2A: case 0x2F: case 0x3A: case 0x3C:
    case 0x3E: case 0x3F: case 0x5C: case 0x7C:
      return 1;
    default:
      break;
    }
  }
  return 0;
}

/* Fills the layout; 1 when the sizes cannot describe a volume (the data
 * area would start behind the last sector, or more clusters than a FAT
 * entry can number), so that no caller derives loops or allocations from a
 * wrapped count. bps and spc must already be checked non-zero. */
static int fat_compute_layout(const uint8_t *bs, fat_layout *l)
{
  const unsigned int fat16 = le16(bs + 22);
  const unsigned int sect16 = fat_sectors16(bs);
  uint64_t count;
  l->bps = fat_bytes_per_sector(bs);
  l->spc = bs[13];
  l->reserved = le16(bs + 14);
  l->fats = bs[16];
  l->root_entries = fat_root_entries(bs);
  /* A zero 16-bit table length selects the 32-bit field at offset 36; the sector count on the next
     line follows the same pattern. */
  l->fat_length = fat16 != 0 ? fat16 : le32(bs + 36);
  l->sectors = sect16 != 0 ? sect16 : le32(bs + 32);
  l->fat1_start = l->reserved;
  l->fat2_start = l->fats == 2 ? l->fat1_start + l->fat_length : l->fat1_start;
  /* Rounds the 32-byte root entries up to whole sectors. With 512-byte sectors, 224 entries give
     (512 + 7168 - 1) / 512 = 14, and 0 entries give 511 / 512 = 0. */
  l->root_dir_sectors = ((uint64_t)l->bps + 32u * (uint64_t)l->root_entries - 1) / l->bps;
  l->data_start = l->reserved + (uint64_t)l->fats * l->fat_length + l->root_dir_sectors;
  /* Must come before the subtraction below, which would wrap around in unsigned arithmetic. */
  if (l->data_start > l->sectors) {
    l->clusters = 0;
    return 1;
  }
  /* Leftover sectors that do not fill a cluster are dropped. A floppy with 2880 sectors, 1
     reserved, two FATs of 9 and 14 root sectors has data_start 33 and, at one sector per cluster,
     2847 clusters. */
  count = (l->sectors - l->data_start) / l->spc;
  if (count > FAT32_MAX_CLUSTERS) {
    l->clusters = 0;
    return 1;
  }
  l->clusters = (uint32_t)count;
  return 0;
}

/* Fewest sectors one FAT needs for clusters + 2 entries, as the first two entries belong to no
   cluster. The term added to the count rounds the division up to whole sectors. */
static uint32_t fat_min_length(unsigned int type, uint32_t clusters, uint32_t bps)
{
  uint32_t t;
  switch (type) {
  case UP_FAT12:
    /* An entry takes one and a half bytes. For 2847 clusters and 512-byte sectors: 2847 + 1 + 341
       = 3189, times 3 / 2 is 4783, and dividing by 512 gives 9 sectors. */
    t = clusters + 1 + (2 * bps) / 3;
    t = (3 * t) / 2;
    return t / bps;
  case UP_FAT16:
    return ((clusters + 1 + bps / 2) * 2) / bps;
  default:
    return ((clusters + 1 + bps / 4) * 4) / bps;
  }
}

/* The kind follows from the cluster count alone; the "FAT16" style text in the boot sector has no
   say, and check_FAT merely warns when it disagrees. */
static unsigned int fat_type_of_count(uint32_t clusters)
{
  if (clusters <= 4084)
    return UP_FAT12;
  if (clusters <= 65524)
    return UP_FAT16;
  return UP_FAT32;
}

/* format must take exactly three unsigned values: cylinder, head and sector. */
static void log_start_chs(const disk_record *disk, const part_record *partition,
                          const char *format)
{
  write_log(LOG_LEVEL_INFO, format, offset_to_cylinder(disk, partition->part_offset),
            offset_to_head(disk, partition->part_offset),
            offset_to_sector(disk, partition->part_offset));
}

/* Compares the two FAT copies chunk by chunk. Returns 0 when the compared part is equal or there
   is nothing to compare, and 1 at the first difference or incomplete read. fat_length and reserved
   are in sectors. */
int comp_FAT(disk_record *disk, const part_record *partition, uint64_t fat_length,
             uint64_t reserved)
{
  const uint32_t ss = disk->sector_size;
  const uint64_t total = fat_length < COMP_FAT_MAX_SECTORS ? fat_length : COMP_FAT_MAX_SECTORS;
  const uint64_t fat1 = partition->part_offset + reserved * ss;
  const uint64_t fat2 = fat1 + fat_length * ss;
  uint8_t *buffer1;
  uint8_t *buffer2;
  uint64_t done;
  int result = 0;
  if (ss == 0 || total == 0)
    return 0;
  buffer1 = (uint8_t *)alloc_zeroed_or_exit((size_t)COMP_FAT_CHUNK * ss);
  buffer2 = (uint8_t *)alloc_zeroed_or_exit((size_t)COMP_FAT_CHUNK * ss);
  for (done = 0; done < total; done += COMP_FAT_CHUNK) {
    /* The last chunk may be shorter: for 1000 sectors, 62 chunks of 16 are followed by one of 8. */
    const uint64_t n = total - done < COMP_FAT_CHUNK ? total - done : COMP_FAT_CHUNK;
    const uint32_t bytes = (uint32_t)(n * ss);
    if (disk->pread(disk, buffer1, bytes, fat1 + done * ss) != (int)bytes) {
      write_log(LOG_LEVEL_ERROR, "comp_FAT: can't read FAT1\n");
      result = 1;
      break;
    }
    if (disk->pread(disk, buffer2, bytes, fat2 + done * ss) != (int)bytes) {
      write_log(LOG_LEVEL_ERROR, "comp_FAT: can't read FAT2\n");
      result = 1;
      break;
    }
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

/* Returns 0 when the sector describes a plausible FAT volume that fits the partition, else 1.
   upart_type is set before the size tests near the end, so it may have changed even when the
   result is 1. Warnings do not affect the result. boot_sector must hold at least 512 bytes. */
int check_FAT(disk_record *disk, const void *boot_sector, part_record *partition, int verbose,
              int dump)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  fat_layout l;
  unsigned int type;
  uint32_t min_length;
  const unsigned int spc = bs[13];
  const unsigned int media = bs[21];

  /* The signature, the jump opcode and a count of one or two FATs are tested first, and a mismatch
     returns without a log line. */
  if (le16(bs + 510) != 0xAA55 || (bs[0] != 0xEB && bs[0] != 0xE9) ||
      (bs[16] != 1 && bs[16] != 2))
    return 1;
  if (verbose > 1 || dump != 0) {
    write_log(LOG_LEVEL_TRACE, "test_FAT\n");
    if (dump != 0)
      log_dump_bytes(bs, 512);
  }
  /* A short jump (0xEB) takes two bytes and is padded with a NOP, 0x90. The 0xE9 form uses all
     three bytes, so it has no padding to test. */
  if (bs[0] == 0xEB && bs[2] != 0x90) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad jump in FAT partition\n");
    return 1;
  }
  /* Clearing the lowest set bit leaves 0 just for a power of two: 8 & 7 is 0, while 6 & 5 is 4. */
  if (spc == 0 || (spc & (spc - 1)) != 0) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of sectors per cluster\n");
    return 1;
  }
  if (bs[16] == 1)
    write_log(LOG_LEVEL_WARNING, "check_FAT: Unusual, only one FAT\n");
  if (media == 0xF0 || media >= 0xF8) {
    if (media != 0xF8)
      write_log(LOG_LEVEL_WARNING, "check_FAT: Unusual media descriptor (0x%2x!=0xf8)\n", media);
  } else {
    write_log(LOG_LEVEL_ERROR, "check_FAT: Bad media descriptor (0x%2x!=0xf8)\n", media);
    return 1;
  }
  /* Besides matching the disk, this guarantees a non-zero sector size. Together with the cluster
     test above it meets the precondition of fat_compute_layout, which divides by both values. */
  if (fat_bytes_per_sector(bs) != disk->sector_size || disk->sector_size == 0) {
    write_log(LOG_LEVEL_ERROR,
              "check_FAT: Incorrect number of bytes per sector %u (FAT) != %u (HD)\n",
              fat_bytes_per_sector(bs), disk->sector_size);
    return 1;
  }
  if (fat_compute_layout(bs, &l) != 0)
    return 1;
  if (verbose > 1)
    write_log(LOG_LEVEL_INFO, "number of cluster = %lu\n", (unsigned long)l.clusters);

  type = fat_type_of_count(l.clusters);
  switch (type) {
  case UP_FAT12:
    if (verbose > 0)
      log_start_chs(disk, partition, "FAT12 at %u/%u/%u\n");
    if (fat_sectors16(bs) == 0)
      write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect size of partition\n");
    if (l.reserved != 1)
      write_log(LOG_LEVEL_WARNING,
                "check_FAT: Unusual number of reserved sectors %u (FAT), should be 1.\n",
                l.reserved);
    if (l.root_entries == 0 || (l.root_entries % 16) != 0) {
      write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of entries in root dir\n");
      return 1;
    }
    if (le16(bs + 22) == 0 || le16(bs + 22) > 256) {
      write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect number of sectors per FAT\n");
      return 1;
    }
    partition->upart_type = UP_FAT12;
    if (memcmp(bs + 54, "FAT12   ", 8) != 0)
      write_log(LOG_LEVEL_WARNING, "Should be marked as FAT12\n");
    break;
  case UP_FAT16:
    if (verbose > 0)
      log_start_chs(disk, partition, "FAT16 at %u/%u/%u\n");
    if (l.reserved != 1)
      write_log(LOG_LEVEL_WARNING,
                "check_FAT: Unusual number of reserved sectors %u (FAT), should be 1.\n",
                l.reserved);
    /* A zero here means the length came from the 32-bit field at offset 36, which belongs to
       FAT32. */
    if (le16(bs + 22) == 0) {
      write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect number of sectors per FAT\n");
      return 1;
    }
    if (l.root_entries == 0 || (l.root_entries % 16) != 0) {
      write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of entries in root dir\n");
      return 1;
    }
    partition->upart_type = UP_FAT16;
    if (memcmp(bs + 54, "FAT16   ", 8) != 0)
      write_log(LOG_LEVEL_WARNING, "Should be marked as FAT16\n");
    break;
  default: {
    const uint32_t root_cluster = le32(bs + 44);
    if (verbose > 0)
      log_start_chs(disk, partition, "FAT32 at %u/%u/%u\n");
    if (fat_sectors16(bs) != 0) {
      write_log(LOG_LEVEL_ERROR, "check_FAT: Incorrect size of partition\n");
      return 1;
    }
    if (l.root_entries != 0) {
      write_log(LOG_LEVEL_ERROR, "check_FAT: Bad number of entries in root dir\n");
      return 1;
    }
    if (bs[42] != 0 || bs[43] != 0)
      write_log(LOG_LEVEL_ERROR, "check_FAT: Bad FAT32 version, should be 0.0\n");
    /* Valid numbers run from 2 to clusters + 1, so with 100 clusters 101 is accepted and 102 is
       refused. The 64-bit sum cannot wrap. */
    if (root_cluster <= 1 || (uint64_t)root_cluster >= (uint64_t)l.clusters + 2) {
      write_log(LOG_LEVEL_ERROR, "Bad root_cluster\n");
      return 1;
    }
    partition->upart_type = UP_FAT32;
    if (memcmp(bs + 82, "FAT32   ", 8) != 0)
      write_log(LOG_LEVEL_WARNING, "Should be marked as FAT32\n");
    break;
  }
  }

  /* A part_size of 0 means that the size is not known yet, so there is nothing to compare with. A
     file system smaller than its partition is accepted; a larger one is not. */
  if (partition->part_size != 0) {
    const uint64_t part_sectors = partition->part_size / l.bps;
    if (l.sectors > part_sectors) {
      write_log(LOG_LEVEL_ERROR, "test_FAT size boot_sector %lu > partition %lu\n",
                (unsigned long)l.sectors, (unsigned long)part_sectors);
      return 1;
    }
    if (verbose > 0 && l.sectors != part_sectors)
      write_log(LOG_LEVEL_INFO, "Info: size boot_sector %lu, partition %lu\n",
                (unsigned long)l.sectors, (unsigned long)part_sectors);
  }

  min_length = fat_min_length(type, l.clusters, l.bps);
  if (verbose > 0) {
    /* On FAT32 the root is a cluster chain, and cluster 2 lies at data_start, hence the - 2. On
       FAT12 and FAT16 it directly follows the last FAT; fat2_start equals fat1_start for a single
       FAT, so the same sum serves both cases. */
    const uint64_t root_start =
        type == UP_FAT32 ? l.data_start + (uint64_t)l.spc * (le32(bs + 44) - 2)
                         : l.fat2_start + l.fat_length;
    write_log(LOG_LEVEL_INFO, "FAT1 : %lu-%lu\n", (unsigned long)l.fat1_start,
              (unsigned long)(l.fat1_start + l.fat_length - 1));
    write_log(LOG_LEVEL_INFO, "FAT2 : %lu-%lu\n", (unsigned long)l.fat2_start,
              (unsigned long)(l.fat2_start + l.fat_length - 1));
    write_log(LOG_LEVEL_INFO, "start_rootdir : %lu", (unsigned long)root_start);
    if (type == UP_FAT32)
      write_log(LOG_LEVEL_INFO, " root cluster : %u", (unsigned int)le32(bs + 44));
    write_log(LOG_LEVEL_INFO, "\nData : %lu-%lu\n", (unsigned long)l.data_start,
              (unsigned long)(l.data_start + (uint64_t)l.spc * l.clusters - 1));
    write_log(LOG_LEVEL_INFO, "sectors : %lu\n", (unsigned long)l.sectors);
    write_log(LOG_LEVEL_INFO, "cluster_size : %u\n", l.spc);
    write_log(LOG_LEVEL_INFO, "no_of_cluster : %lu (2 - %lu)\n", (unsigned long)l.clusters,
              (unsigned long)l.clusters + 1);
    write_log(LOG_LEVEL_INFO, "fat_length %lu calculated %lu\n", (unsigned long)l.fat_length,
              (unsigned long)min_length);
  }
  /* A table longer than needed is fine, but a shorter one could not number every cluster. */
  if (l.fat_length < min_length)
    return 1;
  /* The result is ignored on purpose of the check: copies that differ are logged, yet the volume
     still counts as FAT. */
  if (l.fats == 2)
    comp_FAT(disk, partition, l.fat_length, l.reserved);
  /* Geometry values in the boot sector may differ from the disk's, so a mismatch here or below
     gives just a warning. */
  if (le16(bs + 26) != disk->geometry.heads_per_cylinder)
    write_log(LOG_LEVEL_WARNING, "heads/cylinder %u (FAT) != %u (HD)\n",
              (unsigned int)le16(bs + 26), disk->geometry.heads_per_cylinder);
  if (le16(bs + 24) != disk->geometry.sectors_per_head)
    write_log(LOG_LEVEL_WARNING, "sect/track %u (FAT) != %u (HD)\n",
              (unsigned int)le16(bs + 24), disk->geometry.sectors_per_head);
  return 0;
}

/* 11 label bytes, trailing blanks cut; empty when the name is refused. */
static void set_label(part_record *partition, const uint8_t *label)
{
  copy_name_field_trimmed(partition->volume_name, (const char *)label, 11);
  if (check_volume_name(partition->volume_name, 11) != 0)
    partition->volume_name[0] = '\0';
}

/* Looks for the volume label in the first cluster of the root directory; the rest of the chain is
   not followed. volume_name stays as it was when no label entry is found or the cluster cannot be
   read. */
static void fat32_label_from_root(disk_record *disk, const uint8_t *bs, part_record *partition)
{
  const unsigned int spc = bs[13];
  const uint32_t ss = disk->sector_size;
  const uint32_t root_cluster = le32(bs + 44);
  const uint32_t bytes = spc * ss;
  uint8_t *buffer;
  unsigned int i;
  /* Bounds the allocation below to 128 sectors. */
  if (spc < 1 || spc > 128 || ss == 0)
    return;
  buffer = (uint8_t *)alloc_zeroed_or_exit(bytes);
  /* Cluster numbers below 2 have no data; treat them like an unreadable
   * cluster rather than wrap into the sectors before the data area. */
  if (root_cluster < 2 ||
      disk->pread(disk, buffer, bytes,
                  partition->part_offset +
                      ((uint64_t)le16(bs + 14) + (uint64_t)bs[16] * le32(bs + 36) +
                       (uint64_t)spc * (root_cluster - 2)) *
                          ss) != (int)bytes) {
    write_log(LOG_LEVEL_ERROR, "fat32_set_part_name() cannot read FAT32 root cluster.\n");
  } else {
    const unsigned int entries = 16 * spc;
    for (i = 0; i < entries && (i + 1) * 32 <= bytes; i++) {
      const uint8_t *e = buffer + (size_t)i * 32;
      /* A first byte of 0 marks the end of the used directory entries. */
      if (e[0] == 0)
        break;
      /* Attribute bit 0x08 marks a volume label, but long-name entries carry 0x0F and include that
         bit, so they are excluded, as are deleted entries (0xE5). The scan goes on after a hit, so
         the last label in the cluster wins. */
      if ((e[11] & 0x08) != 0 && (e[11] & 0x0F) != 0x0F && e[0] != 0xE5)
        set_label(partition, e);
    }
  }
  free(buffer);
}

/* Sets description_text and volume_name for all three kinds, despite its name. upart_type must
   already be set, normally by check_FAT; any other type returns 1 with the name emptied. */
int fat32_set_part_name(disk_record *disk, const void *boot_sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  partition->volume_name[0] = '\0';
  switch (partition->upart_type) {
  case UP_FAT12:
  case UP_FAT16:
    strcpy(partition->description_text, partition->upart_type == UP_FAT12 ? "FAT12" : "FAT16");
    /* The value 0x29 at offset 38 says that the extended fields, including the label at 43, are
       present; without it those bytes may be anything. */
    if (bs[38] == 0x29)
      set_label(partition, bs + 43);
    return 0;
  case UP_FAT32:
    strcpy(partition->description_text, "FAT32");
    fat32_label_from_root(disk, bs, partition);
    /* Also reached when the root directory has a label that set_label refused, since that leaves
       the name empty too. */
    if (partition->volume_name[0] == '\0') {
      write_log(LOG_LEVEL_INFO, "set_FAT_info: name from BS used\n");
      set_label(partition, bs + 71);
    }
    return 0;
  default:
    write_log(LOG_LEVEL_CRITICAL, "set_FAT_info unknown upart_type\n");
    return 1;
  }
}

/* Reads three sectors at the partition start, checks them and fills in the name. Returns 0 for a
   FAT volume, 1 for anything else or an incomplete read; with verbose above 0 a refused sector has
   its fields logged. */
int test_FAT(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk->sector_size;
  /* At least 512 bytes per sector, so the fixed offsets up to 511 stay inside the buffer even when
     the disk reports smaller sectors. */
  const uint32_t bytes = 3 * (ss < 512 ? 512 : ss);
  uint8_t *buffer = (uint8_t *)alloc_zeroed_or_exit(bytes);
  int result = 1;
  if (disk->pread(disk, buffer, 3 * ss, partition->part_offset) != (int)(3 * ss)) {
    write_log(LOG_LEVEL_ERROR, "check_FAT: can't read FAT boot sector\n");
  } else if (check_FAT(disk, buffer, partition, verbose, 0) == 0) {
    fat32_set_part_name(disk, buffer, partition);
    result = 0;
  } else if (verbose > 0) {
    const uint8_t *bs = buffer;
    write_log(LOG_LEVEL_ERROR, "\n\ntest_FAT()\n");
    write_log(LOG_LEVEL_INFO, "sector_size  %u\n", fat_bytes_per_sector(bs));
    write_log(LOG_LEVEL_INFO, "cluster_size %u\n", (unsigned int)bs[13]);
    write_log(LOG_LEVEL_INFO, "reserved     %u\n", (unsigned int)le16(bs + 14));
    write_log(LOG_LEVEL_INFO, "fats         %u\n", (unsigned int)bs[16]);
    write_log(LOG_LEVEL_INFO, "dir_entries  %u\n", fat_root_entries(bs));
    write_log(LOG_LEVEL_INFO, "sectors      %u\n", fat_sectors16(bs));
    write_log(LOG_LEVEL_INFO, "media        %02X\n", (unsigned int)bs[21]);
    write_log(LOG_LEVEL_INFO, "fat_length   %u\n", (unsigned int)le16(bs + 22));
    write_log(LOG_LEVEL_INFO, "secs_track   %u\n", (unsigned int)le16(bs + 24));
    write_log(LOG_LEVEL_INFO, "heads        %u\n", (unsigned int)le16(bs + 26));
    write_log(LOG_LEVEL_INFO, "hidden       %u\n", (unsigned int)le32(bs + 28));
    write_log(LOG_LEVEL_INFO, "total_sect   %u\n", (unsigned int)le32(bs + 32));
    /* check_FAT can refuse a volume after settling on FAT32, so the FAT32 fields may be worth
       logging here. The FSInfo values come from the second sector read. */
    if (partition->upart_type == UP_FAT32) {
      const uint32_t free_count = fsinfo_free_count(bs, ss);
      const uint32_t next_free = fsinfo_next_free(bs, ss);
      write_log(LOG_LEVEL_INFO, "fat32_length %u\n", (unsigned int)le32(bs + 36));
      write_log(LOG_LEVEL_INFO, "flags        %04X\n", (unsigned int)le16(bs + 40));
      write_log(LOG_LEVEL_INFO, "version      %u.%u\n", (unsigned int)bs[42],
                (unsigned int)bs[43]);
      write_log(LOG_LEVEL_INFO, "root_cluster %u\n", (unsigned int)le32(bs + 44));
      write_log(LOG_LEVEL_INFO, "info_sector  %u\n", (unsigned int)le16(bs + 48));
      write_log(LOG_LEVEL_INFO, "backup_boot  %u\n", (unsigned int)le16(bs + 50));
      if (free_count == 0xFFFFFFFFu)
        write_log(LOG_LEVEL_INFO, "free_count   uninitialised\n");
      else
        write_log(LOG_LEVEL_INFO, "free_count   %lu\n", (unsigned long)free_count);
      if (next_free == 0xFFFFFFFFu)
        write_log(LOG_LEVEL_INFO, "next_free    uninitialised\n");
      else
        write_log(LOG_LEVEL_INFO, "next_free    %lu\n", (unsigned long)next_free);
    }
  }
  free(buffer);
  return result;
}

/* Fills the partition record from a boot sector found at part_offset. A non-zero backup says that
   the sector may be the FAT32 backup copy, in which case part_offset is moved back to the volume
   start. Returns 0 on success; after a 1 the record may be partly changed. */
int recover_FAT(disk_record *disk, const void *boot_sector, part_record *partition, int verbose,
                int dump, int backup)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  const int say = verbose != 0 || dump != 0;
  uint64_t end;
  if (check_FAT(disk, bs, partition, verbose, dump) != 0)
    return 1;
  if (backup != 0 && partition->upart_type == UP_FAT32) {
    /* The backup boot sector sits six 512-byte sectors in. Move to the
     * volume start before anything is read relative to it (the label in
     * the root directory); a volume cannot start before the disk does. */
    if (partition->part_offset < 3072)
      return 1;
    partition->part_offset -= 3072;
  }
  /* Sectors times bytes per sector, computed in 64 bits: 2880 * 512 gives 1474560 bytes. */
  partition->part_size =
      (uint64_t)(fat_sectors16(bs) != 0 ? fat_sectors16(bs) : le32(bs + 32)) *
      fat_bytes_per_sector(bs);
  partition->first_superblock_offset = 0;
  partition->second_superblock_offset = 0;
  partition->superblock_size = 512;
  fat32_set_part_name(disk, bs, partition);
  /* Offset of the last byte inside the volume; the cylinder it falls in decides between the CHS
     and LBA type codes below. */
  end = partition->part_offset + partition->part_size - 1;
  switch (partition->upart_type) {
  case UP_FAT12:
    if (say)
      log_start_chs(disk, partition, "\nFAT12 at %u/%u/%u\n");
    partition->mbr_type_id = 0x01;
    memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
    break;
  case UP_FAT16:
    if (say)
      log_start_chs(disk, partition, "\nFAT16 at %u/%u/%u\n");
    /* 0x04 is the small FAT16 type, used when the 16-bit sector count suffices. Larger volumes get
       0x06, or 0x0E (LBA) when they end too far into the disk. */
    if (fat_sectors16(bs) != 0)
      partition->mbr_type_id = 0x04;
    else if (offset_to_cylinder(disk, end) <= 1024)
      partition->mbr_type_id = 0x06;
    else
      partition->mbr_type_id = 0x0E;
    memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
    break;
  case UP_FAT32:
    if (say)
      log_start_chs(disk, partition, "\nFAT32 at %u/%u/%u\n");
    /* 0x0B is FAT32 with CHS addressing, 0x0C the LBA form. */
    partition->mbr_type_id = offset_to_cylinder(disk, end) <= 1024 ? 0x0B : 0x0C;
    /* The label decides the GUID, so fat32_set_part_name has to run before this point. Only the
       exact name "EFI" selects the EFI system type. */
    memcpy(partition->gpt_type_guid,
           strcmp(partition->volume_name, "EFI") == 0 ? GPT_GUID_EFI_SYSTEM : GPT_GUID_MS_BASIC_DATA, 16);
    /* Relative to the moved part_offset, this is where the sector was found: 6 * 512 = 3072. */
    if (backup != 0)
      partition->second_superblock_offset = 3072;
    break;
  default:
    write_log(LOG_LEVEL_CRITICAL, "recover_FAT unknown FAT type\n");
    return 1;
  }
  return 0;
}

/* Returns the table entry of cluster, that is, the next cluster of its chain; end and bad-cluster
   markers come back unchanged. fat_start is in sectors from the partition start. A failed read or
   unknown type gives 0, which is also the value of a free entry. The cluster number is not checked
   against the volume's size. */
uint32_t get_next_cluster(disk_record *disk, const part_record *partition, int fat_type,
                          uint64_t fat_start, uint32_t cluster)
{
  const uint32_t ss = disk->sector_size;
  uint64_t byte;
  uint32_t sectors;
  uint32_t within;
  uint8_t *buffer;
  uint32_t value = 0;
  switch (fat_type) {
  case UP_FAT12:
    /* Entries are 12 bits, so cluster n starts at byte n + n / 2. Cluster 341 starts at byte 511
       and runs into the next 512-byte sector, which is why two sectors are read. */
    byte = (uint64_t)cluster + cluster / 2;
    sectors = 2;
    break;
  case UP_FAT16:
    byte = (uint64_t)cluster * 2;
    sectors = 1;
    break;
  case UP_FAT32:
    byte = (uint64_t)cluster * 4;
    sectors = 1;
    break;
  default:
    write_log(LOG_LEVEL_CRITICAL, "fat get_next_cluster unknown fat type\n");
    return 0;
  }
  /* Keeps the divisions below from dividing by zero and makes sure that a sector can hold a 32-bit
     entry. */
  if (ss < 4)
    return 0;
  within = (uint32_t)(byte % ss);
  /* 4 spare bytes: a word at the end of an odd-sized sector stays inside */
  buffer = (uint8_t *)alloc_zeroed_or_exit((size_t)sectors * ss + 4);
  if (disk->pread(disk, buffer, sectors * ss,
                  partition->part_offset + (fat_start + byte / ss) * ss) != (int)(sectors * ss)) {
    write_log(LOG_LEVEL_ERROR, "get_next_cluster read error\n");
  } else if (fat_type == UP_FAT12) {
    const uint16_t word = le16(buffer + within);
    /* Two entries share three bytes: an odd cluster has the upper 12 bits of the word, an even one
       the lower 12. Cluster 5 is read at byte 7 and shifted, cluster 4 at byte 6 and masked. */
    value = (cluster & 1) != 0 ? (uint32_t)(word >> 4) : (uint32_t)(word & 0x0FFF);
  } else if (fat_type == UP_FAT16) {
    value = le16(buffer + within);
  } else {
    /* The top four bits of a FAT32 entry are reserved and not part of the cluster number. */
    value = le32(buffer + within) & 0x0FFFFFFFu;
  }
  free(buffer);
  return value;
}

/* Accepts the sector at the partition start by its signature and the text "FAT     " at offset 54,
   and then sets upart_type. Returns 0 on a match, 1 otherwise or when the read fails. */
int check_OS2MB(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk->sector_size;
  /* At least 512 bytes, because the signature is looked up at offset 510 whatever the disk's
     sector size is. */
  uint8_t *buffer = (uint8_t *)alloc_zeroed_or_exit(ss < 512 ? 512 : ss);
  int result = 1;
  if (disk->pread(disk, buffer, ss, partition->part_offset) != (int)ss) {
    write_log(LOG_LEVEL_ERROR, "check_OS2MB: Read error\n");
  } else if (le16(buffer + 510) == 0xAA55 && memcmp(buffer + 54, "FAT     ", 8) == 0) {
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

/* Judges by the type byte of the partition table entry, without reading the disk. Tables other
   than "Intel" give 0, since mbr_type_id is meaningful just there; dir_partition then falls back
   to upart_type. */
int is_part_fat(const part_record *partition)
{
  if (partition->table_type == NULL || partition->table_type->name == NULL ||
      strcmp(partition->table_type->name, "Intel") != 0)
    return 0;
  switch (partition->mbr_type_id) {
  case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:
  /* The hidden variants: each is a type from the line above plus 0x10. */
  case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E:
    return 1;
  default:
    return 0;
  }
}
