/* tar archive carving check. */
#ifndef RV_FILE_TAR_H
#define RV_FILE_TAR_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

void tar_register(file_type_stats_t *stats);
/* 1 when the size bytes at record hold a member header's POSIX or GNU magic. */
int tar_has_header_magic(const unsigned char *record, uint32_t size);
int tar_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);

#ifdef __cplusplus
}
#endif

#endif
