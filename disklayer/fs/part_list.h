/* Partition-list maintenance: list disks and partitions, edit a found list
 * (status, type, extended partition, alignment) and write it as a new
 * partition table, then repair the boot sectors of the written partitions.
 *
 * Nothing here opens a disk for writing: the disk lists it makes are
 * read-only, and every write goes through the table type's writer on a
 * disk_record that its caller opened read-write on purpose; on any other
 * record the writers refuse. Invalid arguments are reported with a line on
 * standard output and a negative result. */
#ifndef RV_PART_LIST_H
#define RV_PART_LIST_H

#include <stdint.h>

#include "disklayer/image/disk_device.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every disk of the enumeration with the "Intel" type, wrapped in a read
 * cache with 8 KiB read-ahead, geometry updated from its first sector. A
 * non-null list is returned unchanged with "Need a NULL pointer as input". */
disk_list_node *make_disk_list(disk_list_node *list, int verbose);
/* The same with the "None" type, 32 KiB read-ahead, the geometry updated
 * before each disk is wrapped. */
disk_list_node *make_disk_list_whole(disk_list_node *list, int verbose);
/* One line per disk: ">%s\n" for the current one (counting from 1). */
void print_disk_list(disk_list_node *list, unsigned int current);
/* Detects the table type, sets display_unit and reads the table. */
part_list_node *read_disk_part_table(disk_record *disk);

/* The list as a table on standard output; -1 when a record has no table
 * type (printing ends there), else 0. */
int print_part_list(disk_record *disk, const part_list_node *list, unsigned int current);
/* Volume serial of the partition's boot sector by its description text; 0
 * for other kinds or when the sector cannot be read. */
uint32_t compare_part_serial(disk_record *disk, const part_record *partition);
/* A new 512-byte buffer with the partition's first sector (the caller frees
 * it), or NULL. */
unsigned char *read_part_first_sector(disk_record *disk, const part_record *partition);
/* The record at index (from 1) into *out: 0, -1 for index 0 or NULL
 * arguments, -2 past the end. */
int get_part_at_index(const part_list_node *list, part_record **out, unsigned int index);
/* direction 0: status_forward, 1: status_back of the table type. */
int change_part_status(const disk_record *disk, part_record *partition, int direction);
/* When partition is bootable, every other bootable record becomes primary. */
void make_bootable_unique(part_list_node *list, const part_record *partition);

/* One type a partition may take. */
typedef struct part_type_choice {
  unsigned int id;
  const char *name; /* NULL past the last choice */
} part_type_choice;

#define PART_TYPE_CHOICES 256

/* The ids 0-255 the partition's table type accepts and names, into out
 * (PART_TYPE_CHOICES entries); their count, or -1. */
int get_available_types(const part_record *partition, part_type_choice *out);
/* set_type_id with the id of choices[index] (index 1 to PART_TYPE_CHOICES -
 * 1, an entry get_available_types filled); its result, or -1. */
int set_part_type(part_record *partition, unsigned int index, const part_type_choice *choices);
/* The disk type's test_structure: 0 when the list can be written. */
int test_part_list(const disk_record *disk, const part_list_node *list);
/* Rounds every partition's end up to the alignment unit (1 MiB when all
 * partitions are MiB-aligned, else a sector when some are and a cylinder
 * when none is, for "Intel"; a sector for the other types) and sets the
 * structure. *alignment: 2, or 0 for the sector unit of "Intel". The heads
 * per cylinder found, or -1 for an empty list. */
int prepare_part_list(disk_record *disk, part_list_node *list, int *alignment);
/* Frees every deleted record with its node; the new first node. */
part_list_node *drop_deleted_parts(part_list_node *list);
/* Replaces the extended records and chain links by one extended record
 * around the logical ones (largest:
 * from the preceding partition's end to the next partition's start); the
 * new first node. */
part_list_node *add_ext_part_i386(disk_record *disk, part_list_node *list, int largest,
                                  int verbose);
/* Drops deleted records, sorts, rebuilds the extended partition and
 * numbers the records; NULL for NULL arguments. */
part_list_node *sort_current_plist(disk_record *disk, part_list_node *list);
/* Writes the list as the disk's table and runs use_backup. 0, -1 for NULL
 * arguments, -3 when writing fails (a read-only disk among others), -4 for
 * a table type that cannot be written. */
int write_part_list(disk_record *disk, part_list_node *list, int verbose);
/* For each record found through a backup boot sector: the FAT32 or NTFS
 * boot-sector menu with the commands at *commands. */
int use_backup(disk_record *disk, part_list_node *list, int verbose, int dump, int expert,
               char **commands);

#ifdef __cplusplus
}
#endif

#endif
