/* Validation of a finished JPEG by decoding it with libjpeg: its marker
 * structure, the EXIF thumbnail and the picture, and where damage begins. */
#ifndef RV_FILE_JPG_CHECK_H
#define RV_FILE_JPG_CHECK_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of the row-offset table: one per 8 rows of the first 81920. */
#define JPG_ROW_GROUPS 10240u

/* The file check (jpg_file_check) is declared in carver/file_jpg.h. */

/* Marker chain of the file's first 320 KiB; sets error_offset / good_offset.
 * Returns the file offset of the EXIF thumbnail, 0 when none. */
uint64_t jpg_structure_walk(carve_record_t *record);
/* Decodes the thumbnail at offset: 0 when sound, else the offset of damage. */
uint64_t jpg_thumbnail_decode_test(rvfile_t *file, uint64_t offset, uint32_t block_size, uint32_t flags);
/* Decodes the picture: size set (to calculated_size, or cut after the last
 * EOI) when it decodes cleanly; otherwise size 0 and error_offset set. */
void jpg_picture_decode_test(carve_record_t *record);

/* File offset where the damage in the decoded rows begins, 0 when none is
 * seen. frame holds rows + 1 rows of width * comps samples; table gives the
 * input position (from base) before each group of 8 rows. */
uint64_t jpg_locate_damage(rvfile_t *file, uint32_t rows, uint32_t width, uint32_t comps,
                           const unsigned char *frame, const uint32_t *table, uint64_t base);
/* width - 1 - the column x = 7, 15, ... of the strongest vertical edge over
 * rows y .. y + 7; width - 1 for pictures narrower than 8. */
int jpg_vertical_edge_column(uint32_t rows, uint32_t width, uint32_t comps, const unsigned char *frame,
                             uint32_t y);
/* File offset of the block at pixel x of row y, between input positions a
 * and b (from base), found by decoding input cut at 512-byte steps. */
uint64_t jpg_block_to_offset(rvfile_t *file, uint32_t x, uint32_t y, uint32_t a, uint32_t b, uint64_t base);

#ifdef __cplusplus
}
#endif

#endif
