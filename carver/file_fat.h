/* FAT structures found in raw space: whole FAT volumes carved from their
 * boot sector, the first cluster of a directory ("fatdir") and any other
 * directory cluster ("fatseg"). */
#ifndef RV_FILE_FAT_H
#define RV_FILE_FAT_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A FAT12/16/32 boot sector whose geometry is consistent; the volume's size
 * is its total sectors times the sector size. */
int fat_image_header_check(const unsigned char *buffer, uint32_t buffer_size,
                           uint32_t safe_header_only, const carve_record_t *current,
                           carve_record_t *candidate);
/* "." and ".." directory entries at the start of the buffer (64 bytes). */
int fatdir_header_check(const unsigned char *buffer, uint32_t buffer_size,
                        uint32_t safe_header_only, const carve_record_t *current,
                        carve_record_t *candidate);
/* A run of plausible directory entries, up to the first free one. */
int fatseg_header_check(const unsigned char *buffer, uint32_t buffer_size,
                        uint32_t safe_header_only, const carve_record_t *current,
                        carve_record_t *candidate);
/* A directory segment is one block long. */
int fatseg_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
