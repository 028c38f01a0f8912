/* Photoshop documents: a 26-byte header and three length-prefixed sections. */
#ifndef RV_FILE_PSD_H
#define RV_FILE_PSD_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int psd_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Notes the image-data estimate and skips the colour-mode section. */
int psd_section_data_check(const unsigned char *buffer, uint32_t buffer_size,
                           carve_record_t *record);
int psd_resources_data_check(const unsigned char *buffer, uint32_t buffer_size,
                             carve_record_t *record);
int psd_layers_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record);
int psd_tail_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* Bounds the size by the sections and the image-data estimate. */
void psd_file_check(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
