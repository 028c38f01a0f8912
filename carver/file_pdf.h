/* PDF and Adobe Illustrator carving checks. */
#ifndef RV_FILE_PDF_H
#define RV_FILE_PDF_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

void pdf_register(file_type_stats_t *stats);
int pdf_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Keeps in calculated_size the end of the latest "%EOF" and its line end
 * (LF, CR LF or CR) seen so far, at or past the declared length of a
 * linearised file; the file ends there when it is closed. */
int pdf_eof_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* What blocks calls of pdf_eof_data_check would leave, one per block, on the
 * windows block_size apart from buffer, record->size growing by block_size
 * after each: one search over the blocks + 1 blocks from buffer on.
 * record->size is left as it was. */
void pdf_eof_data_check_run(const unsigned char *buffer, uint32_t block_size, uint64_t blocks,
                            carve_record_t *record);
/* Ends the file after its last "%EOF" and one line end. Paranoid passes only. */
void pdf_eof_file_check(carve_record_t *record);
/* A linearised file ends at its declared length, with "%EOF" before it. */
void pdf_linearized_file_check(carve_record_t *record);
/* file_time from the XMP creation date, when there is one. */
void pdf_read_creation_date(carve_record_t *record);
/* Appends the document title to the file name. */
void pdf_rename(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
