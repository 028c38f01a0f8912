/* The "EFI GPT" partition-table type: GUID partition table at LBA 1. */
#ifndef RV_PART_GPT_H
#define RV_PART_GPT_H

#include <stddef.h>
#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GUIDs as the 16 bytes stored on disk (mixed-endian layout). */
extern const uint8_t GPT_GUID_MS_BASIC_DATA[16]; /* EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 */
extern const uint8_t GPT_GUID_MS_RESERVED[16];   /* E3C9E316-0B5C-4DB8-817D-F92DF00215AE */
extern const uint8_t GPT_GUID_EFI_SYSTEM[16];    /* C12A7328-F81F-11D2-BA4B-00A0C93EC93B */

part_list_node *read_part_table_gpt(disk_record *disk, int verbose, int save_header);
int check_part_gpt(disk_record *disk, int verbose, part_record *part, int save_header);
int is_type_known_gpt(const part_record *part);
const char *get_type_name_gpt(const part_record *part);
/* Name of a type GUID (on-disk byte layout); NULL when not in the table. */
const char *gpt_type_guid_name(const uint8_t guid[16]);
part_list_node *init_part_order_gpt(const disk_record *disk, part_list_node *list);
void status_back_gpt(const disk_record *disk, part_record *part);
void status_forward_gpt(const disk_record *disk, part_record *part);
int test_structure_gpt(const part_list_node *list);
void init_structure_gpt(const disk_record *disk, part_list_node *list, int verbose);
/* Refuses (non-zero) unless the disk is open read-write. */
int write_part_table_gpt(disk_record *disk, const part_list_node *list, int read_only,
                         int verbose);

/* Reflected CRC-32 (0xEDB88320) from start, without the final inversion. */
uint32_t gpt_crc32(const void *buffer, size_t length, uint32_t start);
/* Copies at most n UCS-2 units (stops at a 0 unit), '?' for units >= 256;
 * text gets a terminating 0. Returns the characters written. */
int ucs2_to_ascii(char *text, const uint8_t *units, int n);
/* Each byte of text becomes one little-endian unit; a 0 byte ends with a 0
 * unit. At most n units are written. */
void ascii_to_ucs2(uint8_t *units, const char *text, int n);
/* A random version-4 GUID. */
void new_random_guid(uint8_t guid[16]);

#ifdef __cplusplus
}
#endif

#endif
