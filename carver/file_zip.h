/* ZIP carving checks, with the formats built on ZIP (OpenDocument, Office
 * Open XML, JAR, ...). */
#ifndef RV_FILE_ZIP_H
#define RV_FILE_ZIP_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

void zip_register(file_type_stats_t *stats);
int zip_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Ends the file at the end of its end-of-central-directory record. */
int zip_eocd_data_check(const unsigned char *buffer, uint32_t buffer_size,
                        carve_record_t *record);
/* Walks the archive's records; size = the end of the archive, 0 rejects.
 * Paranoid passes only. */
void zip_file_check(carve_record_t *record);
/* Extension from the first entry for the formats the header check left at
 * "zip". */
void zip_rename(carve_record_t *record);

/* Reading state of one archive: the open file, the running offset (every
 * byte consumed advances it) and what the entries told so far. */
typedef struct zip_reader {
  rvfile_t *file;
  uint64_t offset;
  uint64_t expected_compressed; /* size found by the last descriptor search */
  char first_name[256];
  int have_first_name;
  const char *extension;        /* decided by the entries, or null */
  int office_mark;
  int home_mark;
} zip_reader_t;

/* Record readers; the 4-byte signature is already consumed. 0 or -1. */
int zip_read_local_entry(zip_reader_t *zip, uint32_t entry);
int zip_read_central_entry(zip_reader_t *zip);
int zip_read_end_of_central_dir(zip_reader_t *zip);
int zip_read_zip64_end(zip_reader_t *zip);
int zip_read_signature_record(zip_reader_t *zip);
int zip_read_data_descriptor(zip_reader_t *zip);

#ifdef __cplusplus
}
#endif

#endif
