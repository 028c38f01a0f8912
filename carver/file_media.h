/* Media containers whose header alone is checked: ASF (wma, wmv) and FLV. */
#ifndef RV_FILE_MEDIA_H
#define RV_FILE_MEDIA_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for an ASF header; the File Properties object, when found among the
 * header objects, gives the file's size. */
int asf_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* 1 for an FLV header with flags 1 or 5. */
int flv_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);

#ifdef __cplusplus
}
#endif

#endif
