/* TIFF pictures and the raw formats built on TIFF, and the readers of TIFF
 * headers that the JPEG EXIF block uses too. */
#ifndef RV_FILE_TIFF_H
#define RV_FILE_TIFF_H

#include <stdint.h>
#include <time.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* header + value field of the first IFD entry (IFD0, EXIF IFD, IFD1) with
 * the tag, or null. *bad (when given) is set to an entry whose field type is
 * above 18. The value is an offset from the header: callers check it
 * against their buffer (tiff_find_tag_value gives it as a number). */
const unsigned char *tiff_find_tag(const unsigned char *header, uint32_t size, uint16_t tag,
                                   const unsigned char **bad);
/* Same lookup; 1 with *value set to the entry's value field when found.
 * Offsets are computed in 64 bits, so none wraps past the buffer's end. */
int tiff_find_tag_value(const unsigned char *header, uint32_t size, uint16_t tag,
                        const unsigned char **bad, uint64_t *value);
/* Date of the picture as local time, Unix seconds; 0 when none. */
time_t tiff_exif_date(const unsigned char *header, uint32_t size);

int tiff_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                      const carve_record_t *current, carve_record_t *candidate);
/* Bytes of one value of a TIFF field type. */
uint32_t tiff_type_size(uint32_t type);
/* End offset of the data of the IFD chain at offset, its sub-IFDs included;
 * 0 on failure. level counts sub-IFD nesting, depth the chain. */
uint64_t tiff_ifd_walk_le(carve_record_t *record, uint64_t offset, uint32_t level,
                          uint32_t depth);
uint64_t tiff_ifd_walk_be(carve_record_t *record, uint64_t offset, uint32_t level,
                          uint32_t depth);
/* Data check of a plain TIFF: once the IFDs, their chains and sub-IFDs and
 * the strip, tile and free-space tables are carved, the file ends at the
 * furthest end of them, of the strips and tiles and of every value longer
 * than its entry; a structure that tells no end leaves the file open-ended. */
int tiff_end_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* Size from the IFDs for the raw formats and very large TIFFs. */
void tiff_file_check(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
