#include "carver/used_space.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/exfat_format.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/partition/fat_tables.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/image/le.h"
#include "disklayer/fs/ntfs_bitmap.h"
#include "base/task_progress_c.h"

/* Used clusters arrive in ascending order; adjacent ones are merged so that
 * there is one removal per run, and the cursor keeps each removal from
 * walking the list from its start. */
typedef struct used_runs {
  search_extent_t *list;
  search_extent_t *cursor;
  int open;
  uint64_t first;
  uint64_t last;
} used_runs;

static void runs_init(used_runs *runs, search_extent_t *list)
{
  memset(runs, 0, sizeof(*runs));
  runs->list = list;
}

static void runs_flush(used_runs *runs)
{
  if (runs->open)
    remove_space_range_from(runs->list, &runs->cursor, runs->first, runs->last);
  runs->open = 0;
}

static void runs_add(used_runs *runs, uint64_t begin, uint64_t size)
{
  if (runs->open && begin == runs->last + 1) {
    runs->last = begin + size - 1;
    return;
  }
  runs_flush(runs);
  runs->open = 1;
  runs->first = begin;
  runs->last = begin + size - 1;
}

static uint32_t fat_removal(disk_record *disk, part_record *partition, search_extent_t *list,
                            uint64_t *origin)
{
  const uint32_t ss = disk->sector_size;
  const uint64_t part_offset = partition->part_offset;
  unsigned char *boot;
  unsigned char *fat;
  fat_layout l;
  unsigned int problems;
  uint32_t b, s;
  uint64_t data_start;
  uint64_t clusters;
  uint64_t fat_entries;
  uint64_t i;
  uint32_t cluster_size;
  unsigned int entry_bits;
  used_runs runs;

  if (ss < 512 || ss > 65536 || !is_power_of_two(ss))
    return 0;
  /* Only the boot sector is needed: the sectors behind it are the first
   * FAT's on most volumes, and one of them unreadable is read from the
   * next FAT below. */
  boot = (unsigned char *)alloc_zeroed_or_exit(ss);
  if (disk->pread(disk, boot, ss, part_offset) != (int)ss) {
    free(boot);
    return 0;
  }
  problems = fat_decode_layout(boot, &l);
  free(boot);

  /* The counts below size the FAT walk and its buffer: a boot sector that
   * cannot be a FAT one gives no removal rather than a runaway walk. */
  if ((problems & (FAT_LAYOUT_BAD_SECTOR_SIZE | FAT_LAYOUT_BAD_CLUSTER_SIZE | FAT_LAYOUT_NO_FAT)) != 0)
    return 0;
  b = l.bytes_per_sector;
  s = l.sectors_per_cluster;
  cluster_size = l.cluster_size;
  data_start = l.data_start;
  *origin = part_offset + data_start * b;
  clusters = l.cluster_count;
  /* Clusters the partition cannot hold are not walked. */
  if (data_start * b >= partition->part_size)
    clusters = 0;
  else if (clusters > (partition->part_size - data_start * b) / cluster_size)
    clusters = (partition->part_size - data_start * b) / cluster_size;

  switch (partition->upart_type) {
  case UP_FAT12:
    write_log(LOG_LEVEL_TRACE, "fat12_remove_used_space\n");
    entry_bits = 12;
    break;
  case UP_FAT16:
    write_log(LOG_LEVEL_TRACE, "fat16_remove_used_space\n");
    entry_bits = 16;
    break;
  case UP_FAT32:
    write_log(LOG_LEVEL_TRACE, "fat32_remove_used_space\n");
    entry_bits = 32;
    break;
  default:
    return cluster_size;
  }
  /* Clusters without an entry in the first FAT cannot be judged. */
  fat_entries = l.fat_length * b * 8 / entry_bits;
  if (fat_entries < 2)
    return cluster_size;
  if (clusters > fat_entries - 2)
    clusters = fat_entries - 2;

  runs_init(&runs, list);
  if (partition->upart_type != UP_FAT32 && data_start > 0)
    runs_add(&runs, part_offset, data_start * b);

  {
    const uint32_t fat_buffer_size = partition->upart_type == UP_FAT12 ? 2 * ss : b;
    const uint32_t per_sector = b * 8 / entry_bits;
    const unsigned int entry_bytes = entry_bits == 32 ? 4 : 2;
    uint64_t loaded = UINT64_MAX;
    fat_tables tables;
    unsigned char *unread;
    fat_tables_of_layout(&tables, disk, part_offset, partition->part_size, &l);
    fat = (unsigned char *)alloc_zeroed_or_exit(fat_buffer_size);
    unread = (unsigned char *)alloc_zeroed_or_exit(fat_buffer_size);
    for (i = FAT_FIRST_CLUSTER; i <= clusters + 1; i++) {
      uint64_t byte_in_buffer;
      /* A stopped job carves nothing: the rest of the FAT is not read. */
      if (task_get_stop())
        break;
      if (partition->upart_type == UP_FAT12) {
        const uint64_t byte = fat_entry_offset(entry_bits, i);
        const uint64_t sector = byte / ss;
        if (sector != loaded) {
          fat_tables_read(&tables, sector * ss, 2 * ss, fat, unread);
          loaded = sector;
        }
        byte_in_buffer = byte % ss;
      } else {
        if (i == FAT_FIRST_CLUSTER || i % per_sector == 0)
          fat_tables_read(&tables, (i / per_sector) * b, b, fat, unread);
        byte_in_buffer = (i % per_sector) * (entry_bits / 8);
      }
      /* A cluster whose entry no FAT copy gives may be in use: it is not
       * carved as free space. */
      if (fat_entry_value(fat + byte_in_buffer, entry_bits, i) != 0 ||
          memchr(unread + byte_in_buffer, 1, entry_bytes) != NULL)
        runs_add(&runs, part_offset + (data_start + (uint64_t)s * (i - 2)) * b, cluster_size);
    }
    free(unread);
    free(fat);
  }
  runs_flush(&runs);
  return cluster_size;
}

uint32_t fat_remove_used_space(disk_record *disk, part_record *partition, search_extent_t *list)
{
  uint64_t origin;
  return fat_removal(disk, partition, list, &origin);
}

/* The NTFS walk's runs on their way to the search space. */
typedef struct ntfs_removal {
  used_runs runs;
  uint64_t part_offset;
  uint32_t cluster_size;
} ntfs_removal;

/* Takes one run of clusters in use out of the search space. */
static void remove_ntfs_run(void *opaque, uint64_t first_cluster, uint64_t count)
{
  ntfs_removal *removal = (ntfs_removal *)opaque;
  runs_add(&removal->runs, removal->part_offset + first_cluster * removal->cluster_size,
           count * removal->cluster_size);
}

uint32_t ntfs_remove_used_space(disk_record *disk, part_record *partition, search_extent_t *list)
{
  ntfs_cluster_map map;
  ntfs_removal removal;
  int walked;

  if (ntfs_cluster_map_open(&map, disk, partition) != 0) {
    write_log(LOG_LEVEL_ERROR, "Can't open filesystem. Filesystem seems damaged.\n");
    return 0;
  }
  write_log(LOG_LEVEL_TRACE, "ntfs_remove_used_space\n");
  memset(&removal, 0, sizeof(removal));
  runs_init(&removal.runs, list);
  removal.part_offset = partition->part_offset;
  /* The walk reports the cluster size before the first run. */
  walked = ntfs_cluster_map_walk_used(&map, remove_ntfs_run, &removal, &removal.cluster_size);
  runs_flush(&removal.runs);
  ntfs_cluster_map_close(&map);
  return walked == 0 ? removal.cluster_size : 0;
}

/* The first cluster of the allocation bitmap, from the root directory's
 * first cluster; 0 with *first set, -1 when there is none. */
static int exfat_find_bitmap(const uint8_t *root, uint32_t cluster_size, uint32_t *first)
{
  uint32_t i;
  for (i = 0; i + EXFAT_DIRENT_SIZE <= cluster_size; i += EXFAT_DIRENT_SIZE) {
    if (exfat_dirent_type(root + i) == EXFAT_ENTRY_ALLOCATION_BITMAP) {
      *first = exfat_dirent_bitmap_cluster(root + i);
      return 0;
    }
  }
  return -1;
}

static uint32_t exfat_removal(disk_record *disk, part_record *partition,
                              search_extent_t *list, uint64_t *origin)
{
  unsigned char boot[EXFAT_BOOT_SECTOR_SIZE];
  unsigned char *cluster;
  exfat_layout layout;
  uint32_t cluster_count, bitmap_cluster = 0;
  uint32_t cluster_size;
  uint64_t bits_per_cluster;
  uint64_t room;
  uint64_t last;
  uint64_t i;
  used_runs runs;

  if (disk->pread(disk, boot, sizeof(boot), partition->part_offset) != (int)sizeof(boot)) {
    write_log(LOG_LEVEL_ERROR, "Can't read exFAT boot sector.\n");
    return 0;
  }
  /* The shifts size the cluster buffer. */
  if (exfat_decode_layout(boot, &layout) != 0 || layout.cluster_count > EXFAT_MAX_CLUSTER_COUNT)
    return 0;
  cluster_size = layout.cluster_size;
  cluster_count = layout.cluster_count;
  *origin = partition->part_offset + exFAT_cluster_offset(boot, EXFAT_FIRST_CLUSTER);
  {
    /* Clusters that the partition claims but the disk does not hold are
     * neither walked nor read. */
    const uint64_t heap = exFAT_cluster_offset(boot, EXFAT_FIRST_CLUSTER);
    const uint64_t held = part_bytes_on_disk(disk, partition);
    room = heap < held ? (held - heap) / cluster_size : 0;
    if (cluster_count > room)
      cluster_count = (uint32_t)room;
  }

  cluster = (unsigned char *)alloc_zeroed_or_exit(cluster_size);
  if (exFAT_read_cluster(disk, partition, boot, cluster, layout.root_cluster) !=
      (int)cluster_size) {
    write_log(LOG_LEVEL_ERROR, "exFAT: Can't root directory cluster.\n");
    free(cluster);
    return 0;
  }
  if (exfat_find_bitmap(cluster, cluster_size, &bitmap_cluster) != 0) {
    write_log(LOG_LEVEL_ERROR, "exFAT: Can't find bitmap.\n");
    free(cluster);
    return 0;
  }
  write_log(LOG_LEVEL_TRACE, "exfat_remove_used_space\n");
  runs_init(&runs, list);
  bits_per_cluster = (uint64_t)cluster_size * 8;
  last = (uint64_t)cluster_count + EXFAT_FIRST_CLUSTER - 1;
  for (i = EXFAT_FIRST_CLUSTER; i <= last; i++) {
    const uint64_t bit = (i - EXFAT_FIRST_CLUSTER) % bits_per_cluster;
    if (bit == 0) {
      if (task_get_stop())
        break;
      memset(cluster, 0, cluster_size);
      /* A chain that leaves the disk (or ends) gives free clusters. */
      if (bitmap_cluster < EXFAT_FIRST_CLUSTER || bitmap_cluster - EXFAT_FIRST_CLUSTER >= room) {
        bitmap_cluster = 0;
      } else {
        if (exFAT_read_cluster(disk, partition, boot, cluster, bitmap_cluster) < 0)
          memset(cluster, 0, cluster_size);
        bitmap_cluster =
            get_next_cluster(disk, partition, FAT_TYPE_32, layout.fat_offset, bitmap_cluster);
      }
    }
    if (cluster[bit / 8] == 0 && bit % 8 == 0 && i + 7 <= last && bit + 8 <= bits_per_cluster) {
      i += 7; /* a free byte holds no run */
      continue;
    }
    if ((cluster[bit / 8] >> (bit % 8)) & 1)
      runs_add(&runs, partition->part_offset + exFAT_cluster_offset(boot, (uint32_t)i),
               cluster_size);
  }
  runs_flush(&runs);
  free(cluster);
  return cluster_size;
}

uint32_t exfat_remove_used_space(disk_record *disk, part_record *partition,
                                 search_extent_t *list)
{
  uint64_t origin;
  return exfat_removal(disk, partition, list, &origin);
}

uint32_t remove_used_space_aligned(disk_record *disk, part_record *partition,
                                   search_extent_t *list, uint64_t *cluster_origin)
{
  uint64_t origin = partition->part_offset;
  uint32_t cluster_size;
  switch (partition->upart_type) {
  case UP_FAT12:
  case UP_FAT16:
  case UP_FAT32:
    cluster_size = fat_removal(disk, partition, list, &origin);
    break;
  case UP_EXFAT:
    cluster_size = exfat_removal(disk, partition, list, &origin);
    break;
  case UP_NTFS:
    cluster_size = ntfs_remove_used_space(disk, partition, list); /* clusters count from 0 */
    break;
  default:
    cluster_size = 0;
    break;
  }
  if (cluster_origin != NULL)
    *cluster_origin = origin;
  return cluster_size;
}

uint32_t remove_used_space(disk_record *disk, part_record *partition, search_extent_t *list)
{
  return remove_used_space_aligned(disk, partition, list, NULL);
}
