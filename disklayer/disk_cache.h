/* Read cache over a disk record: the last sixteen reads kept in memory,
 * read-ahead on a miss, and a sector-by-sector retry after a failed read.
 * Reads of DISK_CACHE_DIRECT_BYTES or more that miss bypass the slots. */
#ifndef RV_DISK_CACHE_H
#define RV_DISK_CACHE_H

#include <stdint.h>

#include "disklayer/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DISK_CACHE_SLOT_COUNT = 16,
  DISK_CACHE_MIN_SLOT_BYTES = 32768,
  DISK_CACHE_READ_AHEAD_8K = 8192,
  DISK_CACHE_READ_AHEAD_32K = 32768,
  /* A miss this long is read into the caller's buffer, not into a slot. */
  DISK_CACHE_DIRECT_BYTES = 131072
};

typedef struct cache_slot {
  unsigned char *data;     /* null until first use */
  uint32_t buffer_size;
  uint32_t covered_length; /* 0 = slot empty */
  uint64_t covered_offset;
  /* Result of the read that filled the slot: may be below covered_length or
   * negative. Only the first result bytes (none when negative) are served;
   * the bytes after them are zero. */
  int result;
} cache_slot;

/* backend_data of a cache record. */
typedef struct disk_cache {
  disk_record *inner; /* owned by the cache */
  cache_slot slots[DISK_CACHE_SLOT_COUNT];
  unsigned int newest_slot; /* slot filled last */
  uint32_t read_ahead;      /* bytes read on a miss instead of a smaller request */
  uint32_t short_reads;     /* consecutive misses whose read came back short */
} disk_cache;

/* Wraps inner in a new cache record (a byte copy of inner sharing its texts)
 * that owns inner from now on. Read-ahead: 8192 bytes when mode has the flag
 * 4, else 32768 when it has the flag 8, else none. Null when inner is null. */
disk_record *new_disk_cache(disk_record *inner, int mode);

#ifdef __cplusplus
}
#endif

#endif
