/* Flash movies, plain and compressed. */
#ifndef RV_FILE_SWF_H
#define RV_FILE_SWF_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes "FWS" in versions 1 to 20 and "CWS" in 6 to 20; returning 0 leaves candidate untouched. */
int swf_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);

#ifdef __cplusplus
}
#endif

#endif
