/* JPEG carving checks. The TIFF header readers of the EXIF block are the
 * TIFF format's (carver/file_tiff.h). */
#ifndef RV_FILE_JPG_H
#define RV_FILE_JPG_H

#include <stdint.h>
#include <time.h>

#include "carver/file_riff.h"
#include "carver/file_tiff.h"
#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a JPEG starts in the block, 0 otherwise. */
int jpg_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Marker-segment walk; hands over to the scan check at SOS. 1 or 2. */
int jpg_marker_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record);
/* Entropy-coded data up to EOI or the first damaged byte. 1 or 2. */
int jpg_scan_data_check(const unsigned char *buffer, uint32_t buffer_size,
                        carve_record_t *record);
/* DHT segment at p (the FF of FF C4) of segment length seg_len: 0 passes,
 * 2 fails. */
int jpg_dht_test(const unsigned char *buffer, uint32_t n, uint32_t p, uint32_t seg_len);
/* Whole-picture validation by decoding; run only by paranoid passes. */
void jpg_file_check(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
