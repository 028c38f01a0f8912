/* PNG, MNG and JNG pictures: a signature and a chain of chunks. */
#ifndef RV_FILE_PNG_H
#define RV_FILE_PNG_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int png_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* PNG and JNG chunks up to IEND; a type that is not four letters stops. */
int png_chunk_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* MNG chunks up to MEND. */
int mng_chunk_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
