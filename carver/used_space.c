#include "carver/used_space.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/dir_listing.h"
#include "disklayer/engine_log.h"
#include "disklayer/fat_boot.h"
#include "disklayer/fat_bpb.h"
#include "disklayer/fs_signatures.h"
#include "disklayer/le.h"
#include "disklayer/ntfs_dir.h"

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
  boot = (unsigned char *)alloc_zeroed_or_exit((size_t)3 * ss);
  if (disk->pread(disk, boot, 3 * ss, part_offset) != (int)(3 * ss)) {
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
    const uint64_t fat_offset = part_offset + l.fat1_start * b;
    const uint32_t fat_buffer_size = partition->upart_type == UP_FAT12 ? 2 * ss : b;
    const uint32_t per_sector = b * 8 / entry_bits;
    uint64_t loaded = UINT64_MAX;
    fat = (unsigned char *)alloc_zeroed_or_exit(fat_buffer_size);
    for (i = FAT_FIRST_CLUSTER; i <= clusters + 1; i++) {
      uint64_t byte_in_buffer;
      if (partition->upart_type == UP_FAT12) {
        const uint64_t byte = fat_entry_offset(entry_bits, i);
        const uint64_t sector = byte / ss;
        if (sector != loaded) {
          if (disk->pread(disk, fat, 2 * ss, fat_offset + sector * ss) < 0)
            memset(fat, 0, fat_buffer_size);
          loaded = sector;
        }
        byte_in_buffer = byte % ss;
      } else {
        if (i == FAT_FIRST_CLUSTER || i % per_sector == 0) {
          if (disk->pread(disk, fat, b, fat_offset + (i / per_sector) * b) < 0)
            memset(fat, 0, fat_buffer_size);
        }
        byte_in_buffer = (i % per_sector) * (entry_bits / 8);
      }
      if (fat_entry_value(fat + byte_in_buffer, entry_bits, i) != 0)
        runs_add(&runs, part_offset + (data_start + (uint64_t)s * (i - 2)) * b, cluster_size);
    }
    free(fat);
  }
  runs_flush(&runs);
  return cluster_size;
}

#define NTFS_WINDOW_BYTES 512
#define NTFS_WINDOW_CLUSTERS (NTFS_WINDOW_BYTES * 8)

uint32_t fat_remove_used_space(disk_record *disk, part_record *partition, search_extent_t *list)
{
  uint64_t origin;
  return fat_removal(disk, partition, list, &origin);
}

uint32_t ntfs_remove_used_space(disk_record *disk, part_record *partition, search_extent_t *list)
{
  dir_listing listing;
  ntfs_volume *volume;
  ntfs_attr *bitmap;
  unsigned char boot[512];
  unsigned char window[NTFS_WINDOW_BYTES];
  uint32_t bps, spc, cluster_size;
  uint64_t sectors, clusters, i;
  uint64_t window_start = UINT64_MAX;
  used_runs runs;

  memset(&listing, 0, sizeof(listing));
  if (ntfs_dir_init(disk, partition, &listing, 0) != 0) {
    write_log(LOG_LEVEL_ERROR, "Can't open filesystem. Filesystem seems damaged.\n");
    return 0;
  }
  write_log(LOG_LEVEL_TRACE, "ntfs_remove_used_space\n");
  if (disk->pread(disk, boot, sizeof(boot), partition->part_offset) != (int)sizeof(boot)) {
    listing.close(&listing);
    return 0;
  }
  bps = le16(boot + 11);
  spc = boot[13];
  cluster_size = bps * spc;
  if (cluster_size == 0 || bps < 256 || bps > 4096 || !is_power_of_two(bps) ||
      !is_power_of_two(spc)) {
    listing.close(&listing);
    return 0;
  }
  sectors = le64(boot + 40);
  if (partition->part_size / bps < sectors)
    sectors = partition->part_size / bps;
  clusters = sectors / spc;
  if (clusters == 0) {
    listing.close(&listing);
    return cluster_size;
  }

  volume = ntfs_dir_volume(&listing);
  bitmap = volume != NULL ? ntfs_attr_open(volume->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0) : NULL;
  if (bitmap == NULL) {
    write_log(LOG_LEVEL_ERROR, "Couldn't open $Bitmap\n");
    listing.close(&listing);
    return 0;
  }
  runs_init(&runs, list);
  for (i = 0; i < clusters; i++) {
    const uint64_t start = i - i % NTFS_WINDOW_CLUSTERS;
    unsigned int byte;
    if (start != window_start) {
      memset(window, 0, sizeof(window));
      if (ntfs_attr_pread(bitmap, (s64)(start / 8), NTFS_WINDOW_BYTES, window) < 0) {
        write_log(LOG_LEVEL_ERROR, "Couldn't read $Bitmap\n");
        runs_flush(&runs);
        ntfs_attr_close(bitmap);
        listing.close(&listing);
        return 0;
      }
      window_start = start;
    }
    byte = window[(i / 8) % NTFS_WINDOW_BYTES];
    if (byte == 0 && i % 8 == 0 && i + 8 <= clusters) {
      i += 7; /* a free byte holds no run */
      continue;
    }
    if ((byte >> (i % 8)) & 1)
      runs_add(&runs, partition->part_offset + i * cluster_size, cluster_size);
  }
  runs_flush(&runs);
  ntfs_attr_close(bitmap);
  listing.close(&listing);
  return cluster_size;
}

static uint32_t exfat_removal(disk_record *disk, part_record *partition,
                              search_extent_t *list, uint64_t *origin)
{
  unsigned char boot[512];
  unsigned char *cluster;
  uint32_t fat_offset, cluster_count, root_cluster, bitmap_cluster = 0;
  unsigned int bps_shift, spc_shift;
  uint32_t cluster_size;
  uint64_t i;
  int found = 0;
  used_runs runs;

  if (disk->pread(disk, boot, sizeof(boot), partition->part_offset) != (int)sizeof(boot)) {
    write_log(LOG_LEVEL_ERROR, "Can't read exFAT boot sector.\n");
    return 0;
  }
  fat_offset = le32(boot + 80);
  cluster_count = le32(boot + 92);
  root_cluster = le32(boot + 96);
  bps_shift = boot[108];
  spc_shift = boot[109];
  /* The shifts size the cluster buffer: 512 B to 4 KiB sectors, clusters up
   * to 32 MiB, as exFAT allows. */
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift ||
      cluster_count > 0xFFFFFFF5u)
    return 0;
  cluster_size = (uint32_t)1 << (bps_shift + spc_shift);
  *origin = partition->part_offset + exFAT_cluster_offset(boot, 2);
  {
    /* Clusters the partition cannot hold are not walked. */
    const uint64_t heap = exFAT_cluster_offset(boot, 2);
    const uint64_t room =
        heap < partition->part_size ? (partition->part_size - heap) / cluster_size : 0;
    if (cluster_count > room)
      cluster_count = (uint32_t)room;
  }

  cluster = (unsigned char *)alloc_zeroed_or_exit(cluster_size);
  if (exFAT_read_cluster(disk, partition, boot, cluster, root_cluster) != (int)cluster_size) {
    write_log(LOG_LEVEL_ERROR, "exFAT: Can't root directory cluster.\n");
    free(cluster);
    return 0;
  }
  for (i = 0; i + 32 <= cluster_size; i += 32) {
    if (cluster[i] == 0x81) {
      bitmap_cluster = le32(cluster + i + 20);
      found = 1;
      break;
    }
  }
  if (!found) {
    write_log(LOG_LEVEL_ERROR, "exFAT: Can't find bitmap.\n");
    free(cluster);
    return 0;
  }
  write_log(LOG_LEVEL_TRACE, "exfat_remove_used_space\n");
  runs_init(&runs, list);
  for (i = 2; i <= (uint64_t)cluster_count + 1; i++) {
    const uint64_t bit = (i - 2) % ((uint64_t)cluster_size * 8);
    if (bit == 0) {
      memset(cluster, 0, cluster_size);
      if (exFAT_read_cluster(disk, partition, boot, cluster, bitmap_cluster) < 0)
        memset(cluster, 0, cluster_size);
      bitmap_cluster = get_next_cluster(disk, partition, FAT_TYPE_32, fat_offset, bitmap_cluster);
    }
    if (cluster[bit / 8] == 0 && bit % 8 == 0 && i + 7 <= (uint64_t)cluster_count + 1 &&
        bit + 8 <= (uint64_t)cluster_size * 8) {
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
