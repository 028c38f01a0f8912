/* PostScript and Encapsulated PostScript carving checks. */
#ifndef RV_FILE_PS_H
#define RV_FILE_PS_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

void ps_register(file_type_stats_t *stats);
int ps_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                    const carve_record_t *current, carve_record_t *candidate);
/* Ends the file right after its "%%EOF". */
int ps_eof_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
