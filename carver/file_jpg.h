/* JPEG carving checks, and the TIFF header readers they share with the
 * TIFF format. */
#ifndef RV_FILE_JPG_H
#define RV_FILE_JPG_H

#include <stdint.h>
#include <time.h>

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

/* header + value field of the first IFD entry (IFD0, EXIF IFD, IFD1) with
 * the tag, or null. *bad (when given) is set to an entry whose field type is
 * above 18. */
const unsigned char *tiff_find_tag(const unsigned char *header, uint32_t size, uint16_t tag,
                                   const unsigned char **bad);
/* Date of the picture as local time, Unix seconds; 0 when none. */
time_t tiff_exif_date(const unsigned char *header, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
