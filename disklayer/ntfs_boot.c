/* NTFS boot-sector test and recognition, volume name and the raw MFT
 * attribute lookup. */
#include "disklayer/ntfs_boot.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/engine_log.h"
#include "disklayer/le.h"
#include "disklayer/part_gpt.h"
#include "disklayer/part_table.h"

/* Type codes held in the first four bytes of an attribute header. NTFS_ATTR_END is no attribute:
   it closes the list inside a record, and only its four bytes need to be there. */
enum {
  NTFS_ATTR_FILE_NAME = 0x30,
  NTFS_ATTR_VOLUME_NAME = 0x60,
  NTFS_ATTR_DATA = 0x80,
  NTFS_ATTR_INDEX_ROOT = 0x90,
  NTFS_ATTR_END = 0xFFFFFFFFu
};


uint16_t ntfs_bytes_per_sector(const unsigned char *boot_sector)
{
  return le16(boot_sector + 11);
}

/* Raw byte, unchecked; sectors_per_cluster_valid must accept it before it is used as a size. */
static uint32_t sectors_per_cluster(const unsigned char *boot_sector)
{
  return boot_sector[13];
}

/* This count leaves out the sector of the backup boot sector, which is why volume_size and
   log_ntfs_boot_sector add one. */
static uint64_t number_of_sectors(const unsigned char *boot_sector)
{
  return le64(boot_sector + 40);
}

static int bytes_per_sector_valid(uint32_t bps)
{
  return is_power_of_two(bps) && bps >= 256 && bps <= 4096;
}

static int sectors_per_cluster_valid(uint32_t spc)
{
  return is_power_of_two(spc) && spc <= 128;
}

/* Decodes the signed byte at offset 64. A negative value is a power of two in bytes: -10 gives 1
   << 10 = 1024. A positive value counts clusters: 2 clusters of 1 sector of 512 bytes also give
   1024. Either way the result is a power of two from 256 to 65536, or 0 when the field or the
   sizes it depends on are out of range. */
uint32_t ntfs_mft_record_size(const unsigned char *boot_sector)
{
  const int8_t c = (int8_t)boot_sector[64];
  const uint32_t bps = ntfs_bytes_per_sector(boot_sector);
  const uint32_t spc = sectors_per_cluster(boot_sector);
  uint64_t size;
  if (c < 0) {
    /* Bounds the shift before it is made: 8 to 16 stands for 256 to 65536 bytes, the same range as
       the cluster form below. */
    if (-c < 8 || -c > 16)
      return 0;
    return (uint32_t)1 << -c;
  }
  if (c == 0 || !bytes_per_sector_valid(bps) || !sectors_per_cluster_valid(spc))
    return 0;
  size = (uint64_t)(uint8_t)c * spc * bps;
  if (size < 256 || size > 65536 || !is_power_of_two((uint32_t)size))
    return 0;
  return (uint32_t)size;
}

/* Volume size in bytes, 0 when the sector count cannot be a volume's. */
static uint64_t volume_size(const unsigned char *boot_sector)
{
  const uint64_t bps = ntfs_bytes_per_sector(boot_sector);
  const uint64_t sectors = number_of_sectors(boot_sector);
  /* Refusing counts from UINT64_MAX / bps on keeps both the + 1 and the product below within 64
     bits. With 2047 sectors of 512 bytes the result is 2048 * 512 = 1048576. */
  if (bps == 0 || sectors >= UINT64_MAX / bps)
    return 0;
  return (sectors + 1) * bps;
}

/* Returns 0 when the sector passes as an NTFS boot sector, 1 otherwise. boot_sector must hold at
   least 512 bytes. The part is written only on success, and then just its upart_type; part_offset
   serves the log, and part_size is an upper limit when it is set. */
int ntfs_boot_sector_test(disk_record *disk, const unsigned char *boot_sector,
                          part_record *part, int verbose, int dump)
{
  const uint32_t bps = ntfs_bytes_per_sector(boot_sector);
  const uint32_t spc = sectors_per_cluster(boot_sector);
  const uint32_t ss = disk_sector_size(disk);
  uint64_t v;

  if (boot_sector[510] != 0x55 || boot_sector[511] != 0xAA)
    return 1;
  /* The reserved-sector count, and below it the FAT count, root entry count and sector and FAT
     sizes, are fields a FAT volume fills in. NTFS leaves them zero, so a non-zero value rules the
     sector out. */
  if (le16(boot_sector + 14) != 0)
    return 1;
  if (boot_sector[16] != 0 || boot_sector[17] != 0 || boot_sector[18] != 0 ||
      boot_sector[19] != 0 || boot_sector[20] != 0)
    return 1;
  if (le16(boot_sector + 22) != 0 || le32(boot_sector + 32) != 0)
    return 1;
  if (memcmp(boot_sector + 3, "NTFS", 4) != 0)
    return 1;
  if (number_of_sectors(boot_sector) == 0)
    return 1;
  if (!sectors_per_cluster_valid(spc))
    return 1;
  /* These sizes later shape allocations and shifts. */
  if (!bytes_per_sector_valid(bps) || ntfs_mft_record_size(boot_sector) == 0)
    return 1;
  v = volume_size(boot_sector);
  if (v == 0)
    return 1;

  if (verbose > 0 || dump != 0)
    write_log(LOG_LEVEL_INFO, "NTFS at %u/%u/%u\n", offset_to_cylinder(disk, part->part_offset),
              offset_to_head(disk, part->part_offset), offset_to_sector(disk, part->part_offset));
  /* Differences from the disk's geometry or sector size are logged but do not reject the sector. */
  if (le16(boot_sector + 26) != disk->geometry.heads_per_cylinder)
    write_log(LOG_LEVEL_WARNING, "heads/cylinder %u (NTFS) != %u (HD)\n", le16(boot_sector + 26),
              disk->geometry.heads_per_cylinder);
  if (le16(boot_sector + 24) != disk->geometry.sectors_per_head)
    write_log(LOG_LEVEL_WARNING, "sect/track %u (NTFS) != %u (HD)\n", le16(boot_sector + 24),
              disk->geometry.sectors_per_head);
  if (bps != disk->sector_size)
    write_log(LOG_LEVEL_WARNING,
              "Warning: Incorrect number of bytes per sector %u (NTFS) != %u (HD)\n", bps,
              disk->sector_size);

  /* A part_size of 0 means the size is not known yet, so there is nothing to compare with.
     Otherwise a volume larger than its partition is refused, while a smaller one passes and is at
     most logged. */
  if (part->part_size != 0) {
    if (v > part->part_size) {
      write_log(LOG_LEVEL_ERROR, "Error: size boot_sector %" PRIu64 " > partition %" PRIu64 "\n",
                v / ss, part->part_size / ss);
      return 1;
    }
    if (verbose > 0 && v / ss != part->part_size / ss)
      write_log(LOG_LEVEL_INFO, "Info: size boot_sector %" PRIu64 ", partition %" PRIu64 "\n",
                v / ss, part->part_size / ss);
  }
  part->upart_type = UP_NTFS;
  return 0;
}

int log_ntfs_boot_sector(const unsigned char *boot_sector)
{
  write_log(LOG_LEVEL_INFO, "filesystem size           %" PRIu64 "\n",
            number_of_sectors(boot_sector) + 1);
  write_log(LOG_LEVEL_INFO, "sectors_per_cluster       %u\n", sectors_per_cluster(boot_sector));
  write_log(LOG_LEVEL_INFO, "mft_lcn                   %" PRIu64 "\n", le64(boot_sector + 48));
  write_log(LOG_LEVEL_INFO, "mftmirr_lcn               %" PRIu64 "\n", le64(boot_sector + 56));
  write_log(LOG_LEVEL_INFO, "clusters_per_mft_record   %d\n", (int)(int8_t)boot_sector[64]);
  write_log(LOG_LEVEL_INFO, "clusters_per_index_record %d\n", (int)(int8_t)boot_sector[68]);
  return 0;
}

/* Checks the partition in place: a short read or a failed boot-sector test gives 1. The volume
   name is an extra whose failure does not change the result. */
int check_ntfs_partition(disk_record *disk, part_record *part, int verbose, int dump)
{
  unsigned char sector[512];
  if (disk->pread(disk, sector, sizeof(sector), part->part_offset) != (int)sizeof(sector))
    return 1;
  if (ntfs_boot_sector_test(disk, sector, part, verbose, 0) != 0)
    return 1;
  ntfs_read_volume_name(disk, sector, part, verbose);
  return 0;
}

/* Fills in part from a boot sector found during a search. With backup > 0, part_offset on entry is
   the place of the backup sector, the volume's last, and the start is worked out from it. On
   success part_offset, part_size and the type fields describe the whole volume. */
int ntfs_recognise(disk_record *disk, const unsigned char *boot_sector, part_record *part,
                   int verbose, int dump, int backup)
{
  const uint32_t ss = disk_sector_size(disk);
  uint64_t v;
  if (ntfs_boot_sector_test(disk, boot_sector, part, verbose, dump) != 0)
    return 1;
  if (verbose > 0)
    log_ntfs_boot_sector(boot_sector);
  part->first_superblock_offset = 0;
  part->superblock_size = 512;
  v = volume_size(boot_sector);
  if (backup > 0) {
    /* The volume would begin before the disk's first byte, and the unsigned subtraction below
       would wrap around. */
    if (part->part_offset + ss < v) {
      write_log(LOG_LEVEL_WARNING, "NTFS part_offset=%" PRIu64 ", part_size=%" PRIu64
                ", sector_size=%u\n", part->part_offset, v, ss);
      write_log(LOG_LEVEL_WARNING, "NTFS partition cannot be added (part_offset<part_size).\n");
      return 1;
    }
    /* Example with 512-byte sectors: a backup at 2096640 and a volume of 1048576 bytes give a
       start of 2096640 + 512 - 1048576 = 1048576, with the backup at 1048064 within the volume. */
    part->second_superblock_offset = v - ss;
    part->part_offset = part->part_offset + ss - v;
    if (verbose > 1) {
      write_log(LOG_LEVEL_INFO, "NTFS part_offset=%" PRIu64 ", part_size=%" PRIu64
                ", sector_size=%u\n", part->part_offset, v, ss);
      write_log(LOG_LEVEL_INFO, "part_offset=%" PRIu64 "\n", part->part_offset);
    }
  }
  part->mbr_type_id = 0x07;
  memcpy(part->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, sizeof(GPT_GUID_MS_BASIC_DATA));
  part->part_size = v;
  /* Has to come after the backup handling: it finds the MFT relative to part_offset and picks the
     description from second_superblock_offset. */
  ntfs_read_volume_name(disk, boot_sector, part, verbose);
  return 0;
}

/* Puts back the two bytes that the update sequence displaced at the end of
 * each 512-byte stride of a record, so that values crossing a stride end
 * read whole. A stride whose end does not carry the sequence number stays
 * as read; a sequence array that does not fit the record is ignored. */
static void apply_update_sequence(unsigned char *record, uint32_t size)
{
  /* Entry 0 of the array is the sequence number; entries 1 and up are the displaced byte pairs,
     one for each stride. A 1024-byte record thus has a count of 3, and its pairs go back to
     offsets 510 and 1022. The caller must supply at least 8 readable bytes. */
  const uint32_t usa_ofs = le16(record + 4);
  const uint32_t usa_count = le16(record + 6);
  uint32_t i;
  if (memcmp(record, "FILE", 4) != 0 || usa_count < 2 || usa_ofs % 2 != 0 || usa_ofs < 8)
    return;
  /* The array and every stride must lie within the record. The limit of 510 also keeps the array
     clear of the first stride's end, so that putting bytes back cannot alter the array while it is
     being read. */
  if ((uint64_t)usa_ofs + 2 * usa_count > size || (uint64_t)(usa_count - 1) * 512 > size ||
      usa_ofs + 2 * usa_count > 510)
    return;
  for (i = 1; i < usa_count; i++) {
    unsigned char *stride_end = record + i * 512 - 2;
    if (stride_end[0] == record[usa_ofs] && stride_end[1] == record[usa_ofs + 1])
      memcpy(stride_end, record + usa_ofs + 2 * i, 2);
  }
}

/* Reads the first four MFT records, the last of which is $Volume on NTFS, and walks them until
   ntfs_get_attr reports a volume name or a malformed record. volume_name is emptied and
   description_text set before anything can fail, so part holds valid strings on each return. The
   callers in this file ignore the result. */
int ntfs_read_volume_name(disk_record *disk, const unsigned char *boot_sector, part_record *part,
                          int verbose)
{
  const uint32_t record_size = ntfs_mft_record_size(boot_sector);
  const uint64_t cluster_size =
      (uint64_t)sectors_per_cluster(boot_sector) * ntfs_bytes_per_sector(boot_sector);
  const uint64_t mft_lcn = le64(boot_sector + 48);
  uint32_t total;
  uint32_t pos = 0;
  unsigned char *buffer;
  int result = 0;

  part->volume_name[0] = '\0';
  copy_name_field(part->description_text,
                  part->second_superblock_offset != 0 ? "NTFS found using backup sector!" : "NTFS",
                  (int)sizeof(part->description_text) - 1);
  if (record_size == 0 || cluster_size == 0 ||
      !bytes_per_sector_valid(ntfs_bytes_per_sector(boot_sector))) {
    write_log(LOG_LEVEL_ERROR, "Invalid MFT record size or NTFS sector size\n");
    return 1;
  }
  total = 4 * record_size;
  /* Keeps part_offset + mft_lcn * cluster_size from overflowing, as mft_lcn comes straight from
     the disk. */
  if (mft_lcn > (UINT64_MAX - part->part_offset) / cluster_size) {
    write_log(LOG_LEVEL_ERROR, "NTFS: Can't read MFT\n");
    return 1;
  }
  buffer = (unsigned char *)alloc_zeroed_or_exit(total);
  if (disk->pread(disk, buffer, total, part->part_offset + mft_lcn * cluster_size) !=
      (int)total) {
    write_log(LOG_LEVEL_ERROR, "NTFS: Can't read MFT\n");
    free(buffer);
    return 1;
  }
  for (;;) {
    uint32_t allocated;
    /* 48 bytes cover the header fields read below, up to the allocated size at offset 28. */
    if (total - pos < 48) {
      result = 0;
      break;
    }
    /* Must precede the lookup, which may otherwise meet displaced bytes in a value that crosses a
       stride end. */
    apply_update_sequence(buffer + pos, total - pos < record_size ? total - pos : record_size);
    result = ntfs_get_attr(buffer + pos, NTFS_ATTR_VOLUME_NAME, part, buffer + total, verbose,
                           NULL);
    if (result > 0)
      break;
    /* The record's own allocated size is the step to the next one. Sizes under 48 end the walk, so
       a zero cannot make it loop forever, and a step past the buffer ends it too. */
    allocated = le32(buffer + pos + 28);
    if (allocated <= 47)
      break;
    if (allocated > total - pos) {
      result = 0;
      break;
    }
    pos += allocated;
  }
  free(buffer);
  return result;
}

/* Signed little-endian value of 1 to 8 bytes. */
static int64_t signed_le(const unsigned char *p, unsigned int size)
{
  uint64_t v = 0;
  unsigned int i;
  for (i = 0; i < size; i++)
    v |= (uint64_t)p[i] << (8 * i);
  /* Extends the sign from the top bit of the last byte: the bytes 00 FF give 0xFF00 and then -256.
     Eight bytes already fill the value, and a shift by 64 would be undefined. */
  if (size < 8 && (p[size - 1] & 0x80) != 0)
    v |= ~(uint64_t)0 << (8 * size);
  return (int64_t)v;
}

/* First run of a non-resident $DATA attribute of len bytes. 1 with *lcn set,
 * 0 to go on with the next attribute, -1 when the pairs are damaged. */
static int first_run_lcn(const unsigned char *attr, uint32_t len, int64_t *lcn)
{
  uint32_t mp;
  unsigned int len_size;
  unsigned int off_size;
  int64_t run_length;
  /* 34 bytes are needed to read the 16-bit offset of the mapping pairs at 32, and that offset must
     itself fall inside the attribute. */
  if (len < 34 || (mp = le16(attr + 32)) >= len) {
    write_log(LOG_LEVEL_ERROR, "Attribut AT_DATA: bad size\n");
    return -1;
  }
  /* The header byte gives the widths of the two fields after it, length in the low half and
     cluster offset in the high half. For 21 18 34 56 the length is the one byte 0x18 and the
     offset the two bytes 0x5634. Offsets are relative to the previous run, so the first one is the
     cluster number itself. */
  len_size = attr[mp] & 0x0F;
  off_size = attr[mp] >> 4;
  if (len_size == 0) {
    write_log(LOG_LEVEL_ERROR, "Missing length entry in mapping pairs array.\n");
    return 0;
  }
  /* Fields wider than 8 bytes cannot hold a 64-bit run. */
  if (len_size > 8 || off_size > 8 || (uint64_t)mp + 1 + len_size + off_size > len) {
    write_log(LOG_LEVEL_ERROR, "Attribut AT_DATA: bad size\n");
    return -1;
  }
  run_length = signed_le(attr + mp + 1, len_size);
  if (run_length < 0) {
    write_log(LOG_LEVEL_ERROR, "Invalid length in mapping pairs array.\n");
    return 0;
  }
  /* A run without an offset field is sparse and has no place on the disk. */
  if (off_size == 0) {
    write_log(LOG_LEVEL_INFO, "LCN_HOLE\n");
    return 0;
  }
  *lcn = signed_le(attr + mp + 1 + len_size, off_size);
  if (*lcn < -1) {
    write_log(LOG_LEVEL_ERROR, "Invalid LCN < -1 in mapping pairs array.");
    return -1;
  }
  return 1;
}

/* Walks the attributes of one MFT record up to end. It returns 0 when the list ends without a
   match or the data runs are damaged, and 2 for a malformed record. A match returns 1 for a volume
   name or an equal file name, the index block size for an index root, and the first cluster number
   for non-resident data, so the result must be read according to attr_type. part and file_name may
   be NULL. */
int ntfs_get_attr(const unsigned char *record, uint32_t attr_type, part_record *part,
                  const unsigned char *end, int verbose, const char *file_name)
{
  size_t size;
  size_t in_use;
  size_t off;
  if (record == NULL || end == NULL || end <= record)
    return 2;
  size = (size_t)(end - record);
  if (size < 28 || memcmp(record, "FILE", 4) != 0)
    return 2;
  off = le16(record + 20);
  /* With the multiple-of-8 rule, the lowest offset accepted is 48. */
  if (off % 8 != 0 || off <= 41)
    return 2;
  /* Attributes must stay inside both the buffer and the record's bytes in use. */
  in_use = le32(record + 24);
  if (in_use > size)
    in_use = size;
  for (;;) {
    const unsigned char *attr = record + off;
    uint32_t type;
    uint32_t len;
    /* Two limits apply: the fixed 24-byte header must fit the buffer, whereas the bytes in use
       need only hold the type, since the end marker is shorter than a header. */
    if (off + 24 > size) {
      if (verbose > 1)
        write_log(LOG_LEVEL_ERROR, "ntfs_get_attr attr_record+0x18>=end\n");
      return 2;
    }
    if (off + 4 > in_use)
      return 2;
    type = le32(attr);
    if (type == NTFS_ATTR_END)
      return 0;
    len = le16(attr + 4);
    /* A minimum of 24 makes the walk advance on each pass, and multiples of 8 keep the offsets
       aligned. */
    if (len % 8 != 0 || len < 24) {
      if (verbose > 1)
        write_log(LOG_LEVEL_ERROR,
                  "ntfs_get_attr attr_type=%x attr_len=%u (attr_len%%8!0)||(attr_len<0x18)\n",
                  type, len);
      return 2;
    }
    if (off + len > in_use)
      return 2;
    if (verbose > 1) {
      write_log(LOG_LEVEL_DETAIL, "attr_type=%x %s\n", type,
                attr[8] == 0 ? "resident" : "non resident");
      log_dump_bytes(attr, len);
    }
    if (attr[8] == 0) {
      const uint32_t value_len = le16(attr + 16);
      const uint32_t value_off = le16(attr + 20);
      const unsigned char *value = attr + value_off;
      /* Applied to resident attributes of every type, wanted or not, so one bad value ends the
         search with 2. */
      if (value_off % 8 != 0 || off + value_off + 26 >= size || value_off + value_len > len ||
          off + value_off + len >= size)
        return 2;
      if (value_off != 0 && type == attr_type) {
        if (type == NTFS_ATTR_VOLUME_NAME) {
          uint32_t n = value_len / 2;
          uint32_t i;
          /* volume_name holds 80 bytes, so 79 characters leave room for the terminator. */
          if (n > 79)
            n = 79;
          for (i = 0; i < n; i++) {
            /* Only UTF-16 units with a zero high byte fit a char; the name is cut at the first
               other unit or at a zero. */
            if (value[2 * i] == 0 || value[2 * i + 1] != 0)
              break;
            if (part != NULL)
              part->volume_name[i] = (char)value[2 * i];
          }
          if (part != NULL)
            part->volume_name[i] = '\0';
          return 1;
        }
        if (type == NTFS_ATTR_INDEX_ROOT) {
          if (value_off + 12 > len)
            return 2;
          return (int)le32(value + 8);
        }
        if (type == NTFS_ATTR_FILE_NAME) {
          char name[256];
          uint32_t n;
          uint32_t i;
          /* Makes the name length at offset 64 readable; the check after it covers the characters,
             two bytes each from offset 66. */
          if (value_off + 65 > len)
            return 2;
          n = value[64];
          if (value_off + 66 + 2 * n > len)
            return 2;
          /* Keeps the low byte of each unit. The length comes from a single byte, so at most 255
             characters and the terminator fill name. */
          for (i = 0; i < n; i++)
            name[i] = (char)value[66 + 2 * i];
          name[n] = '\0';
          if (verbose > 1)
            write_log(LOG_LEVEL_DETAIL, "file_name=%s\n", name);
          /* When a name is given, the first file-name attribute decides the result; without one
             the walk goes on. */
          if (file_name != NULL)
            return strcmp(name, file_name) == 0 ? 1 : 2;
        }
      }
    } else if (type == attr_type && type == NTFS_ATTR_DATA) {
      int64_t lcn = 0;
      const int r = first_run_lcn(attr, len, &lcn);
      /* Damaged pairs end the search, while a result of 0, such as a sparse first run, moves on to
         the next attribute. */
      if (r < 0)
        return 0;
      if (r > 0) {
        if (verbose > 1)
          write_log(LOG_LEVEL_DETAIL, "LCN %" PRId64 "\n", lcn);
        return (int)lcn;
      }
    }
    off += len;
  }
}

/* Goes by the partition type alone, without reading the disk, and only for the table type named
   "Intel". 0x17 is the hidden form of 0x07. */
int is_part_ntfs(const part_record *part)
{
  if (part == NULL || part->table_type == NULL || part->table_type->name == NULL)
    return 0;
  if (strcmp(part->table_type->name, "Intel") != 0)
    return 0;
  return part->mbr_type_id == 0x07 || part->mbr_type_id == 0x17;
}
