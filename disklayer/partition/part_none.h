/* The "None" partition-table type: one file system over the whole disk. */
#ifndef RV_PART_NONE_H
#define RV_PART_NONE_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Always a one-record list covering the whole disk. */
part_list_node *read_part_table_none(disk_record *disk, int verbose, int save_header);
/* Dispatches on part->upart_type to that file system's own test; UP_UNK, UP_EXTENDED and types
   without a test give 0 with no disk read. */
int check_part_none(disk_record *disk, int verbose, part_record *part, int save_header);
/* Returns 0 either way; geometry is written only if the sector has the FAT signature, 1 to 63
   sectors, 1 to 255 heads and a non-zero multiple of 512 bytes. */
int get_geometry_from_none(const unsigned char *sector, int verbose, chs_geometry *geometry);
unsigned int get_type_id_none(const part_record *part);
/* Stores id unchecked, as ids here are plain upart_type values. */
int set_type_id_none(part_record *part, unsigned int id);
const char *get_type_name_none(const part_record *part);
int is_type_known_none(const part_record *part);
part_list_node *init_part_order_none(const disk_record *disk, part_list_node *list);
void status_none(const disk_record *disk, part_record *part);
int test_structure_none(const part_list_node *list);
void init_structure_none(const disk_record *disk, part_list_node *list, int verbose);

#ifdef __cplusplus
}
#endif

#endif
