/* Document and instrument files recognised by a fixed header: CHM help
 * files, Apple Logic EXS instruments and InDesign documents. */
#ifndef RV_FILE_MISC_H
#define RV_FILE_MISC_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int chm_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
int exs_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Names the file after the instrument name at offset 20, made safe as one
 * name component. */
void exs_rename(carve_record_t *record);
int indd_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                      const carve_record_t *current, carve_record_t *candidate);
/* Rejects a file shorter than its header says and cuts one that runs more
 * than 40960 bytes past it. */
void indd_size_check(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
