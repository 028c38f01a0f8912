/* Readers and window rules shared by the format checks. */
#ifndef RV_FILE_COMMON_H
#define RV_FILE_COMMON_H

#include <stdint.h>
#include <string.h>

#include "carver/filegen.h"
#include "disklayer/image/le.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline uint64_t max_u64(uint64_t a, uint64_t b)
{
  return a > b ? a : b;
}

/* 1 when the record is a file of the format with this extension. */
int carve_format_is(const carve_record_t *record, const char *extension);

/* A data check's window is the previous block and the new one: the new
 * block starts at file offset record->size, so file offset p lies at index
 * p + half - size. 1 when the need bytes from offset p are readable (p may
 * lie up to one block behind the new block). */
static inline int window_has(const carve_record_t *record, uint32_t buffer_size, uint64_t p,
                             uint64_t need)
{
  const uint64_t half = buffer_size / 2;
  return p + half >= record->size && p + need <= record->size + half;
}

static inline uint64_t window_index(const carve_record_t *record, uint32_t buffer_size,
                                    uint64_t p)
{
  return p + buffer_size / 2 - record->size;
}

/* The file ends at offset end: DC_STOP when end lies within the data seen
 * so far; otherwise the file is followed up to end by stop_at_calculated_size,
 * so that it is neither cut short nor carried past its end. */
int stop_at_end(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record,
                uint64_t end);

/* Reads up to max bytes of the in-memory file at offset; the count read
 * (0 when offset is at or past the end or the read fails). */
uint32_t carved_read_upto(rvfile_t *file, uint64_t offset, void *buffer, uint32_t max);

#ifdef __cplusplus
}
#endif

#endif
