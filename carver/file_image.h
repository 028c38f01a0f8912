/* Pictures recognised by their headers: BMP, Canon CRW, GIF and single-image
 * Windows icons. */
#ifndef RV_FILE_IMAGE_H
#define RV_FILE_IMAGE_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int bmp_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
int crw_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* The file ends 12 bytes after the last 0A 30. */
void crw_footer_check(carve_record_t *record);
int gif_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Walk of the GIF blocks and their sub-blocks; calculated_size holds the
 * file offset of the next block or sub-block. 2 at the trailer. */
int gif_block_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
int gif_subblock_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* The file ends right after the last 00 3B. */
void gif_footer_check(carve_record_t *record);
int ico_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);

#ifdef __cplusplus
}
#endif

#endif
