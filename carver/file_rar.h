/* RAR archive carving checks. */
#ifndef RV_FILE_RAR_H
#define RV_FILE_RAR_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

void rar_register(file_type_stats_t *stats);
int rar_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Ends the file after its last end-of-archive block. Paranoid passes only. */
void rar_footer_file_check(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
