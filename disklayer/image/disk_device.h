/* Block-device back end and the disk enumeration. Device handles are file
 * descriptors of the platform layer. */
#ifndef RV_DISK_DEVICE_H
#define RV_DISK_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "disklayer/image/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct disk_list_node disk_list_node;
struct disk_list_node {
  disk_record *disk;
  disk_list_node *prev;
  disk_list_node *next;
};

disk_list_node *enumerate_disks(disk_list_node *list, int verbose,
                                const part_table_type *table_type, int mode);
/* Told each device name just before the enumeration tries it: opening an
 * image reads it, which a dying disk may make slow. */
typedef void (*disk_open_observer)(const char *path, void *context);
disk_list_node *enumerate_disks_observed(disk_list_node *list, int verbose,
                                         const part_table_type *table_type, int mode,
                                         disk_open_observer observer, void *context);
disk_record *file_test_availability_win32(const char *path, int verbose,
                                          const part_table_type *table_type, int mode);
disk_list_node *insert_disk(disk_list_node *list, disk_record *disk);
disk_list_node *insert_disk_logged(disk_list_node *list, disk_record *disk, const char *path,
                                   int verbose);
/* Frees the nodes only; the records stay with their owner. */
void free_disk_list_nodes(disk_list_node *list);

/* The local path behind a disk's device name ("\\.\PhysicalDriveN" and
 * drive letters map to devices or images); 0, or -1 when nothing is behind. */
int disk_local_path(const char *device_name, char *path, size_t size);

uint32_t disk_get_sector_size(int handle, const char *path);
void disk_get_geometry(chs_geometry *geometry, int handle, const char *path, int verbose);
uint64_t filewin32_getfilesize(int handle, const char *path, int verbose);
void get_disk_model(int handle, disk_record *disk, int verbose);

#ifdef __cplusplus
}
#endif

#endif
