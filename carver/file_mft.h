/* NTFS MFT FILE records found in raw space. */
#ifndef RV_FILE_MFT_H
#define RV_FILE_MFT_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A FILE record whose header is consistent and whose attribute list ends
 * inside its bytes in use (reads the first 1024 bytes). */
int mft_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Counts the records of the new block into calculated_size; stops at the
 * next FILE record. */
int mft_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
