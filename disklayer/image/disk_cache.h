/* Read cache over a disk record: the last sixteen reads kept in memory,
 * read-ahead on a miss, and a sector-by-sector retry after a failed read.
 * Reads of DISK_CACHE_DIRECT_BYTES or more that miss bypass the slots. A
 * sector the disk failed to read is not read again: a request that asks for
 * it fails there at once. After DISK_CACHE_DEAD_RUN failed sectors in a row
 * the reads skip ahead, the step doubling, until one succeeds, and the edge
 * between is found by halving: the sectors passed over count as unreadable
 * without being read. A read that fails because the device is gone (ENODEV,
 * ENXIO, ENOMEDIUM) fails every later read of the job at once.
 *
 * A cache record may be read from several threads at once (a preview while
 * a copy runs): one lock per cache covers its slots and every call into the
 * record it wraps, which is reached only through the cache. */
#ifndef RV_DISK_CACHE_H
#define RV_DISK_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "disklayer/image/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DISK_CACHE_SLOT_COUNT = 16,
  DISK_CACHE_MIN_SLOT_BYTES = 32768,
  DISK_CACHE_READ_AHEAD_8K = 8192,
  DISK_CACHE_READ_AHEAD_32K = 32768,
  /* A miss this long is read into the caller's buffer, not into a slot. */
  DISK_CACHE_DIRECT_BYTES = 131072,
  /* Ranges of unreadable sectors kept for the messages. */
  DISK_CACHE_BAD_RANGES = 8,
  /* Bytes of the slots kept aside while a disk is listed. */
  DISK_CACHE_KEPT_BYTES = 4194304,
  /* Failed sectors in a row after which the reads skip ahead. */
  DISK_CACHE_DEAD_RUN = 64
};

/* Sorted disjoint ranges of sectors (first, last; neighbours joined); null
 * until the first. */
typedef struct sector_ranges {
  uint64_t (*ranges)[2];
  size_t count;
  size_t capacity;
} sector_ranges;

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
  pthread_mutex_t lock; /* held by every operation of the cache record */
  disk_record *inner;   /* owned by the cache */
  cache_slot slots[DISK_CACHE_SLOT_COUNT];
  unsigned int newest_slot; /* slot filled last */
  uint32_t read_ahead;      /* bytes read on a miss instead of a smaller request */
  uint32_t short_reads;     /* consecutive misses whose read came back short */
  /* Sectors a read of at most one sector found unreadable: how many, and
   * the first ranges of them (first, last; neighbours joined). */
  uint64_t bad_sectors;
  uint64_t bad_ranges[DISK_CACHE_BAD_RANGES][2];
  unsigned int bad_range_count;
  /* All of them, so that a sector met again is not counted again. */
  sector_ranges met;
  /* Every sector a read of the disk found unreadable, those that no request
   * asked for yet too (met by a read-ahead): none is read again, and a
   * request that asks for one fails there at once. One range per failed
   * read at most, so it grows only as slowly as failing reads come. */
  sector_ranges failed;
  /* The failed sectors taken as unreadable without a read of their own:
   * those a skip over a dead area passed over. */
  sector_ranges passed;
  /* While retrying is set (a copy), a failed sector a request asks for is
   * read once more, unless it lies in a dead area or was retried already. */
  int retrying;
  sector_ranges retried;
  /* The device went away: until the next job, a read that misses the slots
   * fails at once. */
  int gone;
  /* While keeping is set, a slot that the cycle is about to reuse is moved
   * here instead (DISK_CACHE_KEPT_BYTES of buffers at most) and still
   * answers look-ups after the sixteen, oldest last. */
  int keeping;
  cache_slot *kept;
  unsigned int kept_count;
  unsigned int kept_capacity;
  uint64_t kept_bytes;
} disk_cache;

/* Wraps inner in a new cache record (a byte copy of inner sharing its texts)
 * that owns inner from now on. Read-ahead: 8192 bytes when mode has the flag
 * 4, else 32768 when it has the flag 8, else none. Null when inner is null. */
disk_record *new_disk_cache(disk_record *inner, int mode);

/* With keep set, what the cache record reads is kept (up to
 * DISK_CACHE_KEPT_BYTES), so that the several readers that look at a disk
 * while it is listed read each block from the disk once; cleared, what was
 * kept aside is let go and the sixteen slots go on as before. Nothing when
 * disk is no cache record. */
void disk_cache_keep_reads(disk_record *disk, int keep);

/* The unreadable sectors met so far are no longer counted or named: from
 * now on each is counted and named again the first time a request asks for
 * it, as a job that starts its own tally wants (a sector that failed before
 * is still not read again). A device-gone state ends with the job before.
 * Nothing when disk is no cache record. */
void disk_cache_start_tally(disk_record *disk);

/* With retry set, a failed sector (not one of a dead area's) that a
 * request asks for is read once more, once until retry is set again: a
 * copy sets it for its run, so that a sector that failed in the scan and
 * reads now is not lost. Setting it also ends a device-gone state. Nothing
 * when disk is no cache record. */
void disk_cache_retry_failed(disk_record *disk, int retry);

/* The unreadable sectors a cache record met so far, as "扇区a-b, c" (the
 * first ranges, then " 等"), into text (size bytes, terminated); their
 * number. 0 and "" when none, or when disk is no cache record. */
uint64_t disk_cache_unreadable_text(const disk_record *disk, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
