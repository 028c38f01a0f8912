/* The "Intel" partition-table type: MBR and extended boot record chain. */
#ifndef RV_PART_I386_H
#define RV_PART_I386_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry kind for i386_entry_to_partition: 1 = MBR entry (status decided by
 * type and boot flag); any other value is taken as the status. */
#define I386_KIND_MBR 1

/* Consistency codes of an entry (part_record.error_code): the first test
 * against the disk's geometry that the entry fails. */
enum {
  I386_ENTRY_CONSISTENT = 0,
  I386_ENTRY_BAD_START_SECTOR = 1, /* 0, or past the sectors per head */
  I386_ENTRY_BAD_END_SECTOR = 2,
  I386_ENTRY_BAD_START_HEAD = 3, /* not below the heads per cylinder */
  I386_ENTRY_BAD_END_HEAD = 4,
  I386_ENTRY_START_CHS_MISMATCH = 6, /* start CHS is not the first sector */
  I386_ENTRY_BAD_START_CYLINDER = 7, /* not below the cylinders */
  I386_ENTRY_BAD_END_CYLINDER = 8,
  I386_ENTRY_END_CHS_MISMATCH = 9 /* end CHS is not the last sector */
};

/* 1 for the ids of an extended partition or chain link (0x05, 0x85, 0x0F). */
int is_extended_id(unsigned int id);

part_list_node *test_MBR_data(disk_record *disk, int verbose, int save_header);
int check_part_i386(disk_record *disk, int verbose, part_record *part, int save_header);
int get_geometry_from_i386mbr(const unsigned char *sector, int verbose, chs_geometry *geometry);
int i386_entry_to_partition(disk_record *disk, uint64_t base, part_record *part,
                            const unsigned char *entry, int kind, unsigned int order,
                            int verbose, int save_header);
part_list_node *read_extended_chain(disk_record *disk, part_list_node *list, int verbose,
                                    int save_header);
/* 0 when the sector (read at part->part_offset) is an EBR whose logical
 * entry was taken into part, 1 otherwise. */
int i386_ebr_to_partition(disk_record *disk, const unsigned char *sector, part_record *part);
void log_i386_entry(const unsigned char *entry);

part_list_node *init_part_order_i386(const disk_record *disk, part_list_node *list);
int test_structure_i386(const part_list_node *list);
void init_structure_i386(const disk_record *disk, part_list_node *list, int verbose);
void status_forward_i386(const disk_record *disk, part_record *part);
void status_back_i386(const disk_record *disk, part_record *part);
unsigned int get_type_id_i386(const part_record *part);
int set_type_id_i386(part_record *part, unsigned int id);
const char *get_type_name_i386(const part_record *part);
int is_type_known_i386(const part_record *part);
/* The writers refuse (non-zero) unless the disk is open read-write. */
int write_part_table_i386(disk_record *disk, const part_list_node *list, int read_only,
                          int verbose);
int write_boot_code_i386(disk_record *disk);
int erase_table_i386(disk_record *disk);

#ifdef __cplusplus
}
#endif

#endif
