/* "None" table type: a disk without a partition table, read as one file
 * system over its whole extent. */
#include "disklayer/partition/part_none.h"

#include <stdlib.h>
#include <string.h>

#include "base/task_progress_c.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/exfat_format.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/partition/part_search.h"
#include "disklayer/partition/part_table_types.h"

#define NONE_WORK_BUFFER_SIZE 8192
/* ISO9660 keeps its primary volume descriptor at byte 32,768 (sector 16 of
 * 2,048 bytes); the descriptor goes into the work buffer from byte 512. */
#define NONE_ISO_DESCRIPTOR_OFFSET 32768
#define NONE_ISO_DESCRIPTOR_SIZE 2048
#define NONE_ISO_BUFFER_POSITION 512
/* Largest geometry a boot sector can give in CHS terms. */
#define CHS_MAX_SECTORS 63
#define CHS_MAX_HEADS 255

/* The whole-disk tests in order; 1 as soon as one recognises a file system
 * that begins at byte 0. A stopped job runs no further test. */
static int detect_whole_disk_fs(disk_record *disk, part_record *part, unsigned char *buffer,
                                int verbose)
{
  const uint32_t ss = disk->sector_size;

  /* The boot-sector tests look at the disk's first sectors. */
  part->part_offset = 0;
  memset(buffer, 0, NONE_WORK_BUFFER_SIZE);
  disk->pread(disk, buffer, NONE_WORK_BUFFER_SIZE, 0);
  if (search_type_0(buffer, disk, part, verbose, 0) > 0)
    return 1;

  if (task_get_stop())
    return 0;
  part->part_offset = 0;
  memset(buffer, 0, NONE_WORK_BUFFER_SIZE);
  disk->pread(disk, buffer + NONE_ISO_BUFFER_POSITION, NONE_ISO_DESCRIPTOR_SIZE,
              NONE_ISO_DESCRIPTOR_OFFSET);
  if (recover_ISO(disk, buffer + NONE_ISO_BUFFER_POSITION, part) == 0)
    return 1;

  if (task_get_stop())
    return 0;
  part->part_offset = FAT32_BACKUP_BOOT_OFFSET;
  if (search_fat_backup(buffer, disk, part, verbose, 0) > 0)
    return 1;

  if (task_get_stop())
    return 0;
  part->part_offset = (uint64_t)EXFAT_BOOT_REGION_SECTORS * ss;
  if (search_exfat_backup(buffer, disk, part) > 0)
    return 1;

  if (task_get_stop())
    return 0;
  if (disk->shown_size >= ss) {
    part->part_offset = disk->shown_size - ss;
    /* A backup that places its volume elsewhere is not a whole-disk volume. */
    if (search_ntfs_backup(buffer, disk, part, verbose, 0) > 0 && part->part_offset == 0)
      return 1;
  }
  return 0;
}

part_list_node *read_part_table_none(disk_record *disk, int verbose, int save_header)
{
  part_record *part = new_part_record(&part_table_none);
  unsigned char *buffer = (unsigned char *)alloc_zeroed_or_exit(NONE_WORK_BUFFER_SIZE);
  if (!detect_whole_disk_fs(disk, part, buffer, verbose))
    reset_part_record(part, &part_table_none);
  free(buffer);
  part->part_offset = 0;
  /* Read up to the disk's end; fs_size keeps the volume's own size, which
   * a volume cut short runs past. */
  part->part_size = disk->shown_size;
  part->order = PART_ORDER_NONE;
  part->status = PART_STATUS_PRIMARY;
  if (disk->table_type != NULL && disk->table_type->check_part != NULL)
    disk->table_type->check_part(disk, verbose, part, save_header);
  return insert_part_sorted(NULL, part, 0, NULL);
}

int check_part_none(disk_record *disk, int verbose, part_record *part, int save_header)
{
  switch (part->upart_type) {
  case UP_BEOS:
    return check_BeFS(disk, part);
  case UP_BTRFS:
    return check_btrfs(disk, part);
  case UP_CRAMFS:
    return check_cramfs(disk, part, verbose);
  case UP_EXFAT:
    return check_exFAT(disk, part);
  case UP_FAT12:
  case UP_FAT16:
  case UP_FAT32:
    return test_FAT(disk, part, verbose);
  case UP_FREEBSD:
    return check_BSD(disk, part, verbose, 8);
  case UP_HPFS:
    return check_HPFS(disk, part, verbose);
  case UP_ISO:
    return check_ISO(disk, part);
  case UP_NETWARE:
    return check_Netware(disk, part);
  case UP_NTFS:
    return check_ntfs_partition(disk, part, verbose, 0);
  case UP_OPENBSD:
    return check_BSD(disk, part, verbose, 16);
  case UP_OS2MB:
    return check_OS2MB(disk, part, verbose);
  case UP_SYSV4:
    return check_sysv4(disk, part, verbose);
  case UP_UNK:
  case UP_EXTENDED:
    return 0;
  default:
    if (verbose > 0)
      write_log(LOG_LEVEL_INFO, "check_part_none %u type %02X: no test\n", part->order,
                part->upart_type);
    return 0;
  }
}

int get_geometry_from_none(const unsigned char *sector, int verbose, chs_geometry *geometry)
{
  const unsigned int sectors = fat_sectors_per_track(sector);
  const unsigned int heads = fat_heads(sector);
  const unsigned int bytes = fat_bytes_per_sector(sector);
  if (fat_signature(sector) == FAT_BOOT_SIGNATURE && sectors >= 1 && sectors <= CHS_MAX_SECTORS &&
      heads >= 1 && heads <= CHS_MAX_HEADS && bytes != 0 && bytes % 512 == 0) {
    geometry->sectors_per_head = sectors;
    geometry->heads_per_cylinder = heads;
    geometry->bytes_per_sector = bytes;
  }
  return 0;
}

unsigned int get_type_id_none(const part_record *part)
{
  return part->upart_type;
}

int set_type_id_none(part_record *part, unsigned int id)
{
  part->upart_type = id;
  return 0;
}

const char *get_type_name_none(const part_record *part)
{
  return fs_type_name(part->upart_type);
}

int is_type_known_none(const part_record *part)
{
  return 1;
}

part_list_node *init_part_order_none(const disk_record *disk, part_list_node *list)
{
  return list;
}

void status_none(const disk_record *disk, part_record *part)
{
}

int test_structure_none(const part_list_node *list)
{
  return 0;
}

void init_structure_none(const disk_record *disk, part_list_node *list, int verbose)
{
  for (; list != NULL; list = list->next)
    list->part->status = PART_STATUS_PRIMARY;
}
