/* Windows and DOS executables: PE images, NE executables and DOS programs
 * followed by a COFF header. */
#ifndef RV_FILE_EXE_H
#define RV_FILE_EXE_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when an executable starts in the block; a PE image gets its end from
 * the section table and the COFF symbol table. */
int exe_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);

#ifdef __cplusplus
}
#endif

#endif
