/* Lost-partition search: walks a disk, tests chosen positions for FAT and
 * NTFS boot sectors, NTFS backup boot sectors and extended boot records, and
 * returns what it recognises as a sorted list of deleted partitions. */
#ifndef RV_PART_SEARCH_H
#define RV_PART_SEARCH_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the probe list (single positions) of one search. */
#define SEARCH_PROBE_MAX 1023
/* Capacity of the location progressions of one search. */
#define SEARCH_LOCATION_MAX 128
/* next_search_location when no progression is left. */
#define SEARCH_LOCATION_NONE UINT64_MAX

/* Arithmetic progressions start, start + step, ... of byte positions. Each
 * search owns one table; init_search_locations empties it first. */
typedef struct search_location {
  uint64_t start;
  uint64_t step;
} search_location;

typedef struct search_locations {
  unsigned int count;
  search_location entry[SEARCH_LOCATION_MAX];
} search_locations;

/* Inserts value into the ascending array of distinct offsets holding count
 * entries (capacity SEARCH_PROBE_MAX); returns the new count. A full array
 * or a value already present leaves it unchanged. */
unsigned int insert_probe_offset(uint64_t *array, uint64_t value, unsigned int count);

/* Adds a progression, or merges it into an equal one already held.
 * 0 added or merged, -1 when the table is full (nothing added). */
int add_search_location(search_locations *table, uint64_t start, uint64_t step);
/* Empties the table and adds the progressions for the disk's table type. */
void init_search_locations(search_locations *table, const disk_record *disk, uint64_t step,
                           int align);
/* Advances every progression past position; the smallest next position, or
 * SEARCH_LOCATION_NONE for an empty table. */
uint64_t next_search_location(search_locations *table, uint64_t position);

/* 1 when buffer (at least 4,096 bytes read at part->part_offset) holds a FAT
 * or NTFS boot sector, or an extended boot record whose logical partition
 * is not confirmed by its own boot sector; 0 otherwise. */
int search_type_0(const unsigned char *buffer, disk_record *disk, part_record *part, int verbose,
                  int dump);
/* Each reads 512 bytes at part->part_offset into buffer (at least 512
 * bytes): 1 recognised, 0 not, -1 when the sector cannot be read. The NTFS
 * one moves part_offset back to the volume start. */
int search_ntfs_backup(unsigned char *buffer, disk_record *disk, part_record *part, int verbose,
                       int dump);
int search_exfat_backup(unsigned char *buffer, disk_record *disk, part_record *part);
int search_fat_backup(unsigned char *buffer, disk_record *disk, part_record *part, int verbose,
                      int dump);

/* Logs the partitions of limit_list that end beyond the disk. 1 for an empty
 * list (nothing logged), else 0. */
int Hint(disk_record *disk, const part_list_node *limit_list);

/* The search itself; known is only read (its starts become probes). The
 * result list (possibly empty) belongs to the caller; it holds volumes cut
 * by the disk's end too, never one that starts at or past that end. Reports
 * progress and honours the stop request through the task functions. */
part_list_node *search_part(disk_record *disk, const part_list_node *known, int verbose, int dump,
                            int thoroughness, int interface, int align);
part_list_node *run_search_part(disk_record *disk, const part_list_node *known, int verbose,
                                int dump, int thoroughness, int interface, int align);

#ifdef __cplusplus
}
#endif

#endif
