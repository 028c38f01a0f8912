/* FAT repair actions: the FAT32 boot-sector menu, the rebuild of a lost FAT
 * boot sector from what remains on the disk, and the correction of bad FAT
 * entries. They write only through the disk_record's pwrite, which refuses
 * on a disk not opened read-write; a read-only record is never changed. */
#ifndef RV_FAT_BOOT_REBUILD_H
#define RV_FAT_BOOT_REBUILD_H

#include <stdint.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The geometry a rebuild arrives at. */
typedef struct fat_rebuild_geometry {
  int fat_type; /* FAT_TYPE_12, FAT_TYPE_16 or FAT_TYPE_32 */
  unsigned int reserved;
  unsigned int fat_length;
  unsigned int root_entries;
  unsigned int sectors_per_cluster;
  uint32_t root_cluster;
  uint32_t free_count;
  uint32_t next_free;
} fat_rebuild_geometry;

/* The three boot sectors for geometry into out (3 sectors), built over
 * current (the partition's first three sectors) or, when that holds no
 * usable boot sector, over a built-in one. 0, or -1 with a critical log
 * line for a type no FAT has. */
int create_fat_boot_sector(disk_record *disk, const part_record *partition,
                           const fat_rebuild_geometry *geometry, const unsigned char *current,
                           unsigned char *out);

/* Commands are words at *commands, commas between them skipped; each step
 * advances the cursor past what it consumed (NULL: no commands). */
int fat32_boot_sector(disk_record *disk, part_record *partition, int verbose, int dump,
                      int expert, char **commands);
/* 0, also when nothing could be rebuilt (nothing is written then). */
int rebuild_FAT_BS(disk_record *disk, part_record *partition, int verbose, int dump,
                   int interactive, int expert, char **commands);
/* The test_FAT result: 0 when the boot sector is good (and the FATs were
 * walked and corrected), 1 otherwise. */
int repair_FAT_table(disk_record *disk, part_record *partition, int verbose);

/* 1 with *sectors_per_cluster and *cluster2_sector set when a cluster size
 * was found from the directories on the partition, else 0. */
int find_sectors_per_cluster(disk_record *disk, const part_record *partition, int verbose,
                             int dump, int interactive, unsigned int *sectors_per_cluster,
                             uint64_t *cluster2_sector);
/* The FAT type (9, 10, 11) found by searching search_limit bytes from the
 * partition start for its FATs, with *reserved and *fat_length; 0 when
 * none. */
int fat_find_type(disk_record *disk, unsigned int *reserved, unsigned int *fat_length,
                  const part_record *partition, uint64_t search_limit, int may_be_fat12,
                  int may_be_fat16, int may_be_fat32, int verbose, int dump);
/* 12, 16 or 32 when the sector (sector_size bytes) looks like a piece of a
 * FAT of that width, with *offset its sector number inside the FAT; 0
 * otherwise. */
int fat_find_fat_start(const unsigned char *sector, unsigned int sector_size, int may_be_fat12,
                       int may_be_fat16, int may_be_fat32, uint64_t *offset);
/* The cluster whose FAT32 entry points to cluster; 0 when none or on a read
 * error. */
uint32_t fat32_get_prev_cluster(disk_record *disk, const part_record *partition,
                                uint64_t fat_start, uint32_t cluster, uint32_t cluster_count);
/* 0 with the first free cluster and the free count; 1 (both 0xFFFFFFFF) on
 * a read error. */
int fat32_free_info(disk_record *disk, const part_record *partition, uint64_t fat_start,
                    uint32_t cluster_count, uint32_t *next_free, uint32_t *free_count);
/* Data sectors / (FAT entries - 1), rounded up to a power of two; 0 for a
 * FAT length of 0 or another type. */
unsigned int calcul_sectors_per_cluster(int fat_type, uint64_t data_sectors, uint64_t fat_length,
                                        unsigned int sector_size);
/* 0 empty, 1 plausible, 2 impossible. */
int classify_fat_dir_entry(const unsigned char *entry, unsigned int index);
void log_two_fat_boot_sectors(const unsigned char *new_sectors, const unsigned char *current,
                              int fat_type, unsigned int sector_size);

#ifdef __cplusplus
}
#endif

#endif
