/* Partition-table types: a name, an option word, a help line and a row of
 * operations, any of which may be absent. */
#ifndef RV_PART_TABLE_H
#define RV_PART_TABLE_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

struct part_table_type {
  const char *name;
  const char *option_word;
  const char *help_line;
  part_list_node *(*read_part_table)(disk_record *disk, int verbose, int save_header);
  int (*write_part_table)(disk_record *disk, const part_list_node *list, int read_only,
                          int verbose);
  part_list_node *(*init_part_order)(const disk_record *disk, part_list_node *list);
  /* 0, or 1 when the sector cannot serve */
  int (*get_geometry_from_table)(const unsigned char *sector, int verbose, chs_geometry *geometry);
  /* 0 when the contents match the type, 1 otherwise */
  int (*check_part)(disk_record *disk, int verbose, part_record *part, int save_header);
  int (*write_boot_code)(disk_record *disk);
  void (*status_back)(const disk_record *disk, part_record *part);
  void (*status_forward)(const disk_record *disk, part_record *part);
  int (*test_structure)(const part_list_node *list);
  unsigned int (*get_type_id)(const part_record *part);
  int (*set_type_id)(part_record *part, unsigned int id);
  void (*init_structure)(const disk_record *disk, part_list_node *list, int verbose);
  int (*erase_table)(disk_record *disk);
  const char *(*get_type_name)(const part_record *part);
  int (*is_type_known)(const part_record *part);
};

#ifdef __cplusplus
}
#endif

#endif
