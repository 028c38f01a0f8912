/* The byte searches of the format checks: the first occurrence of a byte
 * string (PDF, ZIP and OLE checks) and the end of a JPEG scan's data. Each
 * has a plain body and, on x86, AVX2 and AVX-512BW bodies; the widest level
 * the processor runs is chosen at the first search and kept, so that no
 * search asks the processor again. Every level gives the same results;
 * tests force each level the machine has to show it. */
#ifndef RV_BYTE_SEARCH_H
#define RV_BYTE_SEARCH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels from the narrowest up; each runs where the ones below it run. */
typedef enum {
  BYTE_SEARCH_SCALAR = 0,
  BYTE_SEARCH_AVX2 = 1,
  BYTE_SEARCH_AVX512BW = 2,
  BYTE_SEARCH_LEVELS = 3
} byte_search_level_t;

/* First occurrence of the bytes in the buffer, or null; length 0 gives the
 * buffer itself. */
const unsigned char *find_bytes(const unsigned char *buffer, size_t size,
                                const void *bytes, size_t length);

/* Index of the first JPEG mark (FF) in buffer[from, last) whose next byte
 * does not keep a scan's data going (a stuffed zero or a restart marker
 * D0..D7), else last. buffer[last] must be readable. */
size_t find_jpg_end_mark(const unsigned char *buffer, size_t from, size_t last);

/* The widest level this build and processor run. */
byte_search_level_t byte_search_best_level(void);
/* The level the searches use. */
byte_search_level_t byte_search_level(void);
/* Makes the searches use the level, for comparing the bodies: 0, or -1 when
 * this build or processor cannot run it (the level in use stays). */
int byte_search_use_level(byte_search_level_t level);

#ifdef __cplusplus
}
#endif

#endif
