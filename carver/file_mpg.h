/* MPEG program and elementary streams. */
#ifndef RV_FILE_MPG_H
#define RV_FILE_MPG_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int mpg_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Looks for the end of the stream around the block boundary. */
int mpg_end_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
