/* The three partition-table types ("Intel", "EFI GPT", "None"), the type-name
 * tables, and the choice of a type for a disk. */
#ifndef RV_PART_TABLE_TYPES_H
#define RV_PART_TABLE_TYPES_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const part_table_type part_table_i386; /* "Intel" */
extern const part_table_type part_table_gpt;  /* "EFI GPT" */
extern const part_table_type part_table_none; /* "None" */

/* MBR type id to text; NULL for an id without a row ("No partition" for 0). */
const char *mbr_type_name(unsigned int id);
/* upart_type value to text; NULL for a value without a row (8 included). */
const char *fs_type_name(unsigned int upart_type);
/* Help-line letter of a status: D, P, *, L, E, X; '?' for other values. */
char part_status_letter(unsigned int status);

/* Sets disk->table_type to the type the disk carries; the engine log is
 * silenced meanwhile. */
void autodetect_part_table_type(disk_record *disk);
/* autodetect_part_table_type, then the chosen type's read_part_table. */
part_list_node *read_part_table_auto(disk_record *disk);

#ifdef __cplusplus
}
#endif

#endif
