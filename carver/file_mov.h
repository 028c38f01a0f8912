/* QuickTime, MP4 and JPEG 2000 files: a chain of atoms. */
#ifndef RV_FILE_MOV_H
#define RV_FILE_MOV_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int mov_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Follows the atoms from calculated_size; stops at the first unknown one. */
int mov_atom_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
/* Puts the first atom's type into the name. */
void mov_rename(carve_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
