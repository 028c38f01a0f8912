/*
 * Turns the raw boot sector fields into sector positions and a cluster count. The two small
 * helpers settle which of the paired 16-bit and 32-bit fields applies, and fat_decode_layout
 * builds on them. It reports problems as bits and leaves the verdict to its caller.
 */
#include "disklayer/partition/fat_bpb.h"

#include <string.h>

uint32_t fat_fat_length(const void *boot_sector)
{
  const unsigned int length16 = fat_fat_length16(boot_sector);
  return length16 != 0 ? length16 : fat32_fat_length(boot_sector);
}

uint32_t fat_total_sectors(const void *boot_sector)
{
  const unsigned int sectors16 = fat_sectors16(boot_sector);
  return sectors16 != 0 ? sectors16 : fat_sectors32(boot_sector);
}

unsigned int fat_decode_layout(const void *boot_sector, fat_layout *l)
{
  const unsigned int bps = fat_bytes_per_sector(boot_sector);
  const unsigned int spc = fat_sectors_per_cluster(boot_sector);
  unsigned int problems = 0;
  memset(l, 0, sizeof(*l));
  l->bytes_per_sector = bps;
  l->sectors_per_cluster = spc;
  l->cluster_size = bps * spc;
  l->reserved = fat_reserved_sectors(boot_sector);
  l->fats = fat_fat_count(boot_sector);
  l->root_entries = fat_root_entries(boot_sector);
  l->fat_length = fat_fat_length(boot_sector);
  l->sectors = fat_total_sectors(boot_sector);
  l->fat1_start = l->reserved;
  l->fat2_start = l->fats == 2 ? l->fat1_start + l->fat_length : l->fat1_start;
  if (bps < 512 || bps > 4096 || !is_power_of_two(bps))
    problems |= FAT_LAYOUT_BAD_SECTOR_SIZE;
  if (spc > 128 || !is_power_of_two(spc))
    problems |= FAT_LAYOUT_BAD_CLUSTER_SIZE;
  if (l->fats == 0 || l->fat_length == 0)
    problems |= FAT_LAYOUT_NO_FAT;
  /* Both values are divisors below. */
  if (bps == 0 || spc == 0)
    return problems;
  /* Rounds up to whole sectors: 224 entries of 32 bytes at 512 bytes per sector give (512 + 7168 -
     1) / 512 = 14. */
  l->root_dir_sectors = ((uint64_t)bps + 32u * (uint64_t)l->root_entries - 1) / bps;
  l->data_start = l->reserved + (uint64_t)l->fats * l->fat_length + l->root_dir_sectors;
  if (l->data_start > l->sectors)
    return problems | FAT_LAYOUT_NO_DATA_AREA;
  {
    /* at most 0xFFFFFFFF: the sector count is a 32-bit field */
    const uint64_t count = (l->sectors - l->data_start) / spc;
    /* Sectors left over after the last whole cluster are not counted. Example: 2880 sectors with
       data from 33 and one sector per cluster give 2847. */
    l->cluster_count = (uint32_t)count;
    if (count > FAT32_MAX_CLUSTERS)
      problems |= FAT_LAYOUT_TOO_MANY_CLUSTERS;
  }
  return problems;
}
