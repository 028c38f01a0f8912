/* RIFF files: AVI, WAVE, MIDI, CorelDRAW, animated cursors and kin. */
#ifndef RV_FILE_RIFF_H
#define RV_FILE_RIFF_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int riff_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                      const carve_record_t *current, carve_record_t *candidate);
/* Stream chunks of an AVI whose RIFF chunk declares only its header. The
 * JPEG header check refuses frames of a motion-JPEG AVI carved with it. */
int avi_stream_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record);
/* The AVIX extension chunks that follow an AVI's first RIFF chunk. */
int avix_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* Keeps the complete RIFF chunks at the start of the file; size 0 when the
 * first one is damaged. */
void riff_file_check(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
