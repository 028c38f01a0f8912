/* Walks $Bitmap window by window through libntfs and reports the runs of
 * clusters in use. */
#include "disklayer/fs/ntfs_bitmap.h"

#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/fs/ntfs_dir.h"
#include "disklayer/partition/ntfs_format.h"

/* $Bitmap is read 512 bytes, 4096 clusters, at a time. */
#define NTFS_BITMAP_WINDOW_BYTES 512
#define NTFS_BITMAP_WINDOW_CLUSTERS (NTFS_BITMAP_WINDOW_BYTES * 8)

/* The run being gathered; count 0 = none. */
typedef struct used_run {
  ntfs_cluster_run_fn fn;
  void *opaque;
  uint64_t first;
  uint64_t count;
} used_run;

static void run_end(used_run *run)
{
  if (run->count != 0)
    run->fn(run->opaque, run->first, run->count);
  run->count = 0;
}

static void run_add(used_run *run, uint64_t first, uint64_t count)
{
  if (run->count != 0 && run->first + run->count == first) {
    run->count += count;
    return;
  }
  run_end(run);
  run->first = first;
  run->count = count;
}

int ntfs_cluster_map_open(ntfs_cluster_map *map, disk_record *disk, part_record *partition)
{
  memset(map, 0, sizeof(*map));
  map->disk = disk;
  map->partition = partition;
  return ntfs_dir_init(disk, partition, &map->listing, 0) == 0 ? 0 : -1;
}

void ntfs_cluster_map_close(ntfs_cluster_map *map)
{
  if (map->listing.close != NULL)
    map->listing.close(&map->listing);
  map->listing.close = NULL;
}

/* Clusters of the volume to walk: those the boot sector counts, cut to
 * what the partition claims and what the disk holds of it. */
static uint64_t clusters_to_walk(const ntfs_cluster_map *map, const ntfs_layout *layout)
{
  uint64_t sectors = layout->sectors;
  const uint64_t held = part_bytes_on_disk(map->disk, map->partition) / layout->bytes_per_sector;
  if (map->partition->part_size / layout->bytes_per_sector < sectors)
    sectors = map->partition->part_size / layout->bytes_per_sector;
  if (held < sectors)
    sectors = held;
  return sectors / layout->sectors_per_cluster;
}

/* Reports the used runs of clusters [start, end) from one window. */
static void walk_window(used_run *run, const unsigned char *window, uint64_t start,
                        uint64_t end)
{
  uint64_t i = start;
  while (i < end) {
    const unsigned int byte = window[(i - start) / 8];
    /* Whole bytes at once where they are all free or all in use. */
    if (i % 8 == 0 && i + 8 <= end && (byte == 0x00 || byte == 0xFF)) {
      if (byte == 0xFF)
        run_add(run, i, 8);
      i += 8;
      continue;
    }
    if ((byte >> (i % 8)) & 1)
      run_add(run, i, 1);
    i++;
  }
}

int ntfs_cluster_map_walk_used(ntfs_cluster_map *map, ntfs_cluster_run_fn fn, void *opaque,
                               uint32_t *cluster_size)
{
  unsigned char boot[NTFS_BOOT_SECTOR_SIZE];
  unsigned char window[NTFS_BITMAP_WINDOW_BYTES];
  ntfs_layout layout;
  ntfs_volume *volume;
  ntfs_attr *bitmap;
  uint64_t clusters;
  uint64_t start;
  used_run run;

  *cluster_size = 0;
  if (map->disk->pread(map->disk, boot, sizeof(boot), map->partition->part_offset) !=
      (int)sizeof(boot))
    return -1;
  if (ntfs_decode_layout(boot, &layout) != 0)
    return -1;
  *cluster_size = layout.cluster_size;
  clusters = clusters_to_walk(map, &layout);
  if (clusters == 0)
    return 0;

  volume = ntfs_dir_volume(&map->listing);
  bitmap = volume != NULL ? ntfs_attr_open(volume->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0) : NULL;
  if (bitmap == NULL) {
    write_log(LOG_LEVEL_ERROR, "Couldn't open $Bitmap\n");
    return -1;
  }
  memset(&run, 0, sizeof(run));
  run.fn = fn;
  run.opaque = opaque;
  for (start = 0; start < clusters; start += NTFS_BITMAP_WINDOW_CLUSTERS) {
    const uint64_t end = clusters - start < NTFS_BITMAP_WINDOW_CLUSTERS
                             ? clusters
                             : start + NTFS_BITMAP_WINDOW_CLUSTERS;
    /* A window past the bitmap's end reads short and stays free. */
    memset(window, 0, sizeof(window));
    if (ntfs_attr_pread(bitmap, (s64)(start / 8), NTFS_BITMAP_WINDOW_BYTES, window) < 0) {
      write_log(LOG_LEVEL_ERROR, "Couldn't read $Bitmap\n");
      run_end(&run);
      ntfs_attr_close(bitmap);
      return -1;
    }
    walk_window(&run, window, start, end);
  }
  run_end(&run);
  ntfs_attr_close(bitmap);
  return 0;
}
