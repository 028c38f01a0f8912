/* Matroska and other EBML files. */
#ifndef RV_FILE_MKV_H
#define RV_FILE_MKV_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Accepts an EBML header followed by a Segment; the end is the Segment's
 * declared end when it has one. */
int mkv_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);

#ifdef __cplusplus
}
#endif

#endif
