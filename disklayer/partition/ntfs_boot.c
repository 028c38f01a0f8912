/* NTFS boot-sector test and recognition, volume name and the raw MFT
 * attribute lookup. */
#include "disklayer/partition/ntfs_boot.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/partition/ntfs_format.h"
#include "disklayer/partition/part_gpt.h"
#include "disklayer/image/part_table.h"

/* Recognises an NTFS volume from its boot sector and fills a part_record with what it finds,
   including the volume name. ntfs_decode_layout turns raw fields into the sizes the other steps
   work with, and ntfs_boot_sector_test decides whether the sector is acceptable.
   check_ntfs_partition and ntfs_recognise both run that test first and then call
   ntfs_read_volume_name, which reads the start of the MFT, repairs each record and passes it to
   ntfs_get_attr to walk its attributes in memory. The steps share the part_record, whose
   part_offset must point at the volume start before the MFT is read. */
uint16_t ntfs_bytes_per_sector(const unsigned char *boot_sector)
{
  return ntfs_bs_bytes_per_sector(boot_sector);
}

static int bytes_per_sector_valid(uint32_t bps)
{
  return is_power_of_two(bps) && bps >= NTFS_MIN_SECTOR_SIZE && bps <= NTFS_MAX_SECTOR_SIZE;
}

static int sectors_per_cluster_valid(uint32_t spc)
{
  return is_power_of_two(spc) && spc <= NTFS_MAX_SECTORS_PER_CLUSTER;
}

/* Returns the MFT record size in bytes, or 0 when the boot sector gives none that is usable. The
   field is signed: a positive value counts clusters, a negative one is a power of two in bytes. So
   1 with 8 sectors of 512 bytes gives 4096, and -10 gives 1 << 10 = 1024. */
uint32_t ntfs_mft_record_size(const unsigned char *boot_sector)
{
  const int8_t c = ntfs_bs_clusters_per_mft_record(boot_sector);
  const uint32_t bps = ntfs_bs_bytes_per_sector(boot_sector);
  const uint32_t spc = ntfs_bs_sectors_per_cluster(boot_sector);
  uint64_t size;
  if (c < 0) {
    /* The range is checked before the shift, since shifting a 32-bit value by 32 or more is
       undefined. This branch ignores the sector and cluster fields, so a non-zero result does not
       prove that those are valid. */
    if (-c < NTFS_MIN_RECORD_SHIFT || -c > NTFS_MAX_RECORD_SHIFT)
      return 0;
    return (uint32_t)1 << -c;
  }
  if (c == 0 || !bytes_per_sector_valid(bps) || !sectors_per_cluster_valid(spc))
    return 0;
  size = (uint64_t)(uint8_t)c * spc * bps;
  if (size < NTFS_MIN_RECORD_SIZE || size > NTFS_MAX_RECORD_SIZE ||
      !is_power_of_two((uint32_t)size))
    return 0;
  return (uint32_t)size;
}

/* Fills every field even when it returns -1, so the result has to be checked before the sizes are
   relied on. The return value covers only the sector and cluster sizes; a zero sector count,
   volume_size or mft_record_size is left for the caller to refuse. */
int ntfs_decode_layout(const unsigned char *boot_sector, ntfs_layout *layout)
{
  layout->bytes_per_sector = ntfs_bs_bytes_per_sector(boot_sector);
  layout->sectors_per_cluster = ntfs_bs_sectors_per_cluster(boot_sector);
  layout->cluster_size = layout->bytes_per_sector * layout->sectors_per_cluster;
  layout->sectors = ntfs_bs_number_of_sectors(boot_sector);
  /* The sector count in the boot sector leaves out the last sector, which holds the backup boot
     sector, hence the + 1 below. A count of 2047 with 512-byte sectors gives 2048 * 512 = 1048576
     bytes. Counts whose product would not fit in 64 bits give a volume_size of 0, which
     ntfs_boot_sector_test rejects. */
  if (layout->bytes_per_sector == 0 || layout->sectors >= UINT64_MAX / layout->bytes_per_sector)
    layout->volume_size = 0;
  else
    layout->volume_size = (layout->sectors + 1) * layout->bytes_per_sector;
  layout->mft_lcn = ntfs_bs_mft_lcn(boot_sector);
  layout->mft_record_size = ntfs_mft_record_size(boot_sector);
  if (!bytes_per_sector_valid(layout->bytes_per_sector) ||
      !sectors_per_cluster_valid(layout->sectors_per_cluster))
    return -1;
  return 0;
}

/* The fields that a FAT boot sector uses and an NTFS one leaves 0. */
static int fat_fields_clear(const unsigned char *bs)
{
  return ntfs_bs_reserved_sectors(bs) == 0 && ntfs_bs_fat_count(bs) == 0 &&
         ntfs_bs_root_entries(bs) == 0 && ntfs_bs_sectors16(bs) == 0 &&
         ntfs_bs_sectors_per_fat(bs) == 0 && ntfs_bs_sectors32(bs) == 0;
}

/* Returns 0 and sets upart_type when the sector describes a plausible NTFS volume, 1 otherwise
   with part untouched. Differences from the disk's geometry or sector size are only logged,
   because a volume may have been formatted under another geometry; a volume larger than its
   partition is refused. */
int ntfs_boot_sector_test(disk_record *disk, const unsigned char *boot_sector,
                          part_record *part, int verbose, int dump)
{
  const uint32_t ss = disk_sector_size(disk);
  ntfs_layout layout;
  uint32_t bps;
  uint64_t v;

  if (!ntfs_bs_signed(boot_sector) || !fat_fields_clear(boot_sector))
    return 1;
  if (memcmp(boot_sector + NTFS_BS_OEM_ID, NTFS_OEM_ID, NTFS_BS_OEM_ID_COMPARED) != 0)
    return 1;
  /* These sizes later shape allocations and shifts. */
  if (ntfs_decode_layout(boot_sector, &layout) != 0 || layout.sectors == 0 ||
      layout.mft_record_size == 0 || layout.volume_size == 0)
    return 1;
  bps = layout.bytes_per_sector;
  v = layout.volume_size;

  if (verbose > 0 || dump != 0)
    write_log(LOG_LEVEL_INFO, "NTFS at %u/%u/%u\n", offset_to_cylinder(disk, part->part_offset),
              offset_to_head(disk, part->part_offset), offset_to_sector(disk, part->part_offset));
  if (ntfs_bs_heads(boot_sector) != disk->geometry.heads_per_cylinder)
    write_log(LOG_LEVEL_WARNING, "heads/cylinder %u (NTFS) != %u (HD)\n",
              ntfs_bs_heads(boot_sector), disk->geometry.heads_per_cylinder);
  if (ntfs_bs_sectors_per_track(boot_sector) != disk->geometry.sectors_per_head)
    write_log(LOG_LEVEL_WARNING, "sect/track %u (NTFS) != %u (HD)\n",
              ntfs_bs_sectors_per_track(boot_sector), disk->geometry.sectors_per_head);
  if (bps != disk->sector_size)
    write_log(LOG_LEVEL_WARNING,
              "Warning: Incorrect number of bytes per sector %u (NTFS) != %u (HD)\n", bps,
              disk->sector_size);

  /* A part_size of 0 means the size is not known yet, so there is nothing to compare. Otherwise
     the volume may be smaller than the partition but not larger, and the comparison is in bytes;
     sectors are used just for the log. */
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
  /* Adds the backup boot sector that the stored count omits, so the figure matches volume_size in
     sectors. */
  write_log(LOG_LEVEL_INFO, "filesystem size           %" PRIu64 "\n",
            ntfs_bs_number_of_sectors(boot_sector) + 1);
  write_log(LOG_LEVEL_INFO, "sectors_per_cluster       %u\n",
            ntfs_bs_sectors_per_cluster(boot_sector));
  write_log(LOG_LEVEL_INFO, "mft_lcn                   %" PRIu64 "\n",
            ntfs_bs_mft_lcn(boot_sector));
  write_log(LOG_LEVEL_INFO, "mftmirr_lcn               %" PRIu64 "\n",
            ntfs_bs_mftmirr_lcn(boot_sector));
  /* Printed as signed because a negative value is a power-of-two exponent in bytes rather than a
     count of clusters. */
  write_log(LOG_LEVEL_INFO, "clusters_per_mft_record   %d\n",
            (int)ntfs_bs_clusters_per_mft_record(boot_sector));
  write_log(LOG_LEVEL_INFO, "clusters_per_index_record %d\n",
            (int)ntfs_bs_clusters_per_index_record(boot_sector));
  return 0;
}

/* Checks a partition whose offset is already known. Unlike ntfs_recognise it leaves the offset,
   sizes and type ids as they are, setting only upart_type and the name and description texts. */
int check_ntfs_partition(disk_record *disk, part_record *part, int verbose, int dump)
{
  unsigned char sector[NTFS_BOOT_SECTOR_SIZE];
  if (disk->pread(disk, sector, sizeof(sector), part->part_offset) != (int)sizeof(sector))
    return 1;
  if (ntfs_boot_sector_test(disk, sector, part, verbose, 0) != 0)
    return 1;
  /* The result is ignored on purpose: a volume without a readable name still counts as NTFS. */
  ntfs_read_volume_name(disk, sector, part, verbose);
  return 0;
}

/* Builds a partition entry from a boot sector found at part_offset. With backup > 0 that sector is
   taken as the copy in the volume's last sector, and the start is worked out backwards from it. A
   part_size already set on entry still limits the volume size through ntfs_boot_sector_test. */
int ntfs_recognise(disk_record *disk, const unsigned char *boot_sector, part_record *part,
                   int verbose, int dump, int backup)
{
  const uint32_t ss = disk_sector_size(disk);
  ntfs_layout layout;
  uint64_t v;
  if (ntfs_boot_sector_test(disk, boot_sector, part, verbose, dump) != 0)
    return 1;
  if (verbose > 0)
    log_ntfs_boot_sector(boot_sector);
  part->first_superblock_offset = 0;
  part->superblock_size = NTFS_BOOT_SECTOR_SIZE;
  /* The return value needs no check, as the same sector has just passed ntfs_boot_sector_test. */
  ntfs_decode_layout(boot_sector, &layout);
  v = layout.volume_size;
  if (backup > 0) {
    /* The volume ends one sector after the backup, so an end smaller than the volume size would
       put the start before the disk's first byte and make the unsigned subtraction below wrap. */
    if (part->part_offset + ss < v) {
      write_log(LOG_LEVEL_WARNING, "NTFS part_offset=%" PRIu64 ", part_size=%" PRIu64
                ", sector_size=%u\n", part->part_offset, v, ss);
      write_log(LOG_LEVEL_WARNING, "NTFS partition cannot be added (part_offset<part_size).\n");
      return 1;
    }
    /* Stored relative to the volume start, whereas part_offset is relative to the disk. With
       512-byte sectors, a backup at 2096640 and a volume of 1048576 bytes, this gives 1048064 and
       the start becomes 2096640 + 512 - 1048576 = 1048576. */
    part->second_superblock_offset = v - ss;
    part->part_offset = part->part_offset + ss - v;
    if (verbose > 1) {
      write_log(LOG_LEVEL_INFO, "NTFS part_offset=%" PRIu64 ", part_size=%" PRIu64
                ", sector_size=%u\n", part->part_offset, v, ss);
      write_log(LOG_LEVEL_INFO, "part_offset=%" PRIu64 "\n", part->part_offset);
    }
  }
  part->mbr_type_id = MBR_TYPE_NTFS;
  memcpy(part->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, sizeof(GPT_GUID_MS_BASIC_DATA));
  part->part_size = v;
  part->fs_size = v;
  /* Comes last because it locates the MFT from the corrected part_offset and picks the description
     from second_superblock_offset. */
  ntfs_read_volume_name(disk, boot_sector, part, verbose);
  return 0;
}

/* Puts back the two bytes that the update sequence displaced at the end of
 * each 512-byte stride of a record, so that values crossing a stride end
 * read whole. A stride whose end does not carry the sequence number stays
 * as read; a sequence array that does not fit the record is ignored. */
static void apply_update_sequence(unsigned char *record, uint32_t size)
{
  const uint32_t usa_ofs = ntfs_mft_usa_offset(record);
  const uint32_t usa_count = ntfs_mft_usa_count(record);
  uint32_t i;
  /* A usable array has the sequence number plus at least one saved pair, hence the minimum count
     of 2. */
  if (!ntfs_mft_is_file_record(record) || usa_count < 2 || usa_ofs % 2 != 0 ||
      usa_ofs < NTFS_MFT_USA_MIN)
    return;
  /* The array must fit in the record, each stride it covers must too, and it must end before the
     last two bytes of the first stride, or the repair would overwrite its own source. */
  if ((uint64_t)usa_ofs + 2 * usa_count > size ||
      (uint64_t)(usa_count - 1) * NTFS_USA_STRIDE > size ||
      usa_ofs + 2 * usa_count > NTFS_USA_STRIDE - 2)
    return;
  /* Entry 0 is the sequence number, and entry i holds the original bytes for the end of stride i.
     For a 1024-byte record with a count of 3, entries 1 and 2 go back to offsets 510 and 1022. */
  for (i = 1; i < usa_count; i++) {
    unsigned char *stride_end = record + i * NTFS_USA_STRIDE - 2;
    if (stride_end[0] == record[usa_ofs] && stride_end[1] == record[usa_ofs + 1])
      memcpy(stride_end, record + usa_ofs + 2 * i, 2);
  }
}

/* Clears the old name and sets the description before anything can fail, so no stale text survives
   an error. The name is then searched for in the first MFT records. */
int ntfs_read_volume_name(disk_record *disk, const unsigned char *boot_sector, part_record *part,
                          int verbose)
{
  ntfs_layout layout;
  uint32_t record_size;
  uint64_t cluster_size;
  uint64_t mft_lcn;
  uint32_t total;
  uint32_t pos = 0;
  unsigned char *buffer;
  int result = 0;

  ntfs_decode_layout(boot_sector, &layout);
  record_size = layout.mft_record_size;
  cluster_size = layout.cluster_size;
  mft_lcn = layout.mft_lcn;
  part->volume_name[0] = '\0';
  copy_name_field(part->description_text,
                  part->second_superblock_offset != 0 ? "NTFS found using backup sector!" : "NTFS",
                  (int)sizeof(part->description_text) - 1);
  /* Sector size is tested separately since a record size given as an exponent can be valid without
     it, and a zero cluster size would divide by zero below. */
  if (record_size == 0 || cluster_size == 0 || !bytes_per_sector_valid(layout.bytes_per_sector)) {
    write_log(LOG_LEVEL_ERROR, "Invalid MFT record size or NTFS sector size\n");
    return 1;
  }
  /* The volume name lives in $Volume, which is MFT record 3, so the first four records are enough:
     4096 bytes when records are 1024. */
  total = 4 * record_size;
  /* Rearranged as a division so that part_offset + mft_lcn * cluster_size cannot overflow 64 bits. */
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
    /* pos never exceeds total, because larger steps are refused below, so this subtraction cannot
       wrap. Too few bytes for another record means no name was found. */
    if (total - pos < NTFS_MFT_RECORD_MIN) {
      result = 0;
      break;
    }
    /* Must precede the attribute walk, since a name or header crossing a stride end would
       otherwise be read with the sequence number in it. The size is cut to what is left in the
       buffer. */
    apply_update_sequence(buffer + pos, total - pos < record_size ? total - pos : record_size);
    result = ntfs_get_attr(buffer + pos, NTFS_ATTR_VOLUME_NAME, part, buffer + total, verbose,
                           NULL);
    /* Stops on a found name (1) and equally on a record that cannot be parsed (2); 0 moves on to
       the next record. */
    if (result > 0)
      break;
    allocated = ntfs_mft_bytes_allocated(buffer + pos);
    /* Records are stepped over by their own allocated size; a value of 0 here would keep the loop
       on the same record for ever. */
    if (allocated < NTFS_MFT_RECORD_MIN)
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
  /* Eight bytes already fill the value, and shifting by 64 would be undefined, so sign extension
     is skipped for them. */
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
  /* The length test comes first so that the offset field is read only when the attribute is long
     enough to contain it. */
  if (len < NTFS_ATTR_MAPPING_PAIRS_OFFSET + 2 ||
      (mp = ntfs_attr_mapping_pairs_offset(attr)) >= len) {
    write_log(LOG_LEVEL_ERROR, "Attribut AT_DATA: bad size\n");
    return -1;
  }
  /* The header byte's low half gives the width of the length field and its high half that of the
     offset field. In 21 18 34 56 the length is one byte, 0x18 = 24 clusters, and the LCN two
     bytes, 0x5634 = 22068. Offsets are relative to the previous run, so the first one is the LCN
     itself. */
  len_size = ntfs_run_length_size(attr[mp]);
  off_size = ntfs_run_offset_size(attr[mp]);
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
  /* A run without an offset field is sparse and has no place on disk. */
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

/* Walks the attributes of one record and returns a value whose meaning depends on attr_type: 1 for
   a stored volume name, the index record size for an index root, 1 or 2 for a file name that does
   or does not match file_name, the first cluster for non-resident data. 0 means the walk ended
   without a result, 2 a malformed record. part may be NULL when the name is not to be stored. */
int ntfs_get_attr(const unsigned char *record, uint32_t attr_type, part_record *part,
                  const unsigned char *end, int verbose, const char *file_name)
{
  size_t size;
  size_t in_use;
  size_t off;
  if (record == NULL || end == NULL || end <= record)
    return 2;
  size = (size_t)(end - record);
  if (size < NTFS_MFT_HEADER_MIN || !ntfs_mft_is_file_record(record))
    return 2;
  off = ntfs_mft_attrs_offset(record);
  if (off % NTFS_ATTR_ALIGNMENT != 0 || off < NTFS_MFT_ATTRS_MIN)
    return 2;
  /* Attributes must stay inside both the buffer and the record's bytes in use. */
  in_use = ntfs_mft_bytes_in_use(record);
  if (in_use > size)
    in_use = size;
  for (;;) {
    const unsigned char *attr = record + off;
    uint32_t type;
    uint32_t len;
    /* Offsets are compared as numbers before attr is read. A full minimal header must fit in the
       buffer, even for the end marker, whereas the in-use limit below asks only for the four-byte
       type. */
    if (off + NTFS_ATTR_HEADER_MIN > size) {
      if (verbose > 1)
        write_log(LOG_LEVEL_ERROR, "ntfs_get_attr attr_record+0x18>=end\n");
      return 2;
    }
    if (off + 4 > in_use)
      return 2;
    type = ntfs_attr_type(attr);
    if (type == NTFS_ATTR_END)
      return 0;
    len = ntfs_attr_length(attr);
    /* The minimum length also guarantees progress: a zero length would repeat the same attribute
       endlessly. */
    if (len % NTFS_ATTR_ALIGNMENT != 0 || len < NTFS_ATTR_HEADER_MIN) {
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
                ntfs_attr_is_resident(attr) ? "resident" : "non resident");
      log_dump_bytes(attr, len);
    }
    if (ntfs_attr_is_resident(attr)) {
      const uint32_t value_len = ntfs_attr_value_length(attr);
      const uint32_t value_off = ntfs_attr_value_offset(attr);
      const unsigned char *value = attr + value_off;
      if (value_off % NTFS_ATTR_ALIGNMENT != 0 || off + value_off + 26 >= size ||
          value_off + value_len > len || off + value_off + len >= size)
        return 2;
      if (value_off != 0 && type == attr_type) {
        if (type == NTFS_ATTR_VOLUME_NAME) {
          /* The name is UTF-16LE and is copied up to the first zero unit or the first unit above
             0xFF, leaving room for the terminator. The bytes 41 00 store 'A', while AC 20 (U+20AC)
             end the name there. */
          uint32_t n = value_len / 2;
          uint32_t i;
          if (n > sizeof(part->volume_name) - 1)
            n = sizeof(part->volume_name) - 1;
          for (i = 0; i < n; i++) {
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
          if (value_off + NTFS_INDEX_ROOT_RECORD_SIZE + 4 > len)
            return 2;
          return (int)ntfs_index_root_record_size(value);
        }
        if (type == NTFS_ATTR_FILE_NAME) {
          char name[256];
          uint32_t n;
          uint32_t i;
          if (value_off + NTFS_FILE_NAME_LENGTH + 1 > len)
            return 2;
          /* The length is a single byte, so at most 255 characters plus the terminator fill name
             exactly. */
          n = value[NTFS_FILE_NAME_LENGTH];
          if (value_off + NTFS_FILE_NAME_NAME + 2 * n > len)
            return 2;
          for (i = 0; i < n; i++)
            name[i] = (char)value[NTFS_FILE_NAME_NAME + 2 * i];
          name[n] = '\0';
          if (verbose > 1)
            write_log(LOG_LEVEL_DETAIL, "file_name=%s\n", name);
          /* Without a file_name to compare, the walk simply carries on with the next attribute. */
          if (file_name != NULL)
            return strcmp(name, file_name) == 0 ? 1 : 2;
        }
      }
    } else if (type == attr_type && type == NTFS_ATTR_DATA) {
      int64_t lcn = 0;
      const int r = first_run_lcn(attr, len, &lcn);
      /* Damaged mapping pairs end the search, while a hole or an unusable run lets it continue
         with the next attribute. */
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

/* Answers from the partition table's type id alone, without reading the volume. Id 0x07 is shared
   with HPFS and exFAT, so a true result does not prove the contents are NTFS; tables not named
   "Intel" give 0. */
int is_part_ntfs(const part_record *part)
{
  if (part == NULL || part->table_type == NULL || part->table_type->name == NULL)
    return 0;
  if (strcmp(part->table_type->name, "Intel") != 0)
    return 0;
  return part->mbr_type_id == MBR_TYPE_NTFS || part->mbr_type_id == MBR_TYPE_NTFS_HIDDEN;
}
