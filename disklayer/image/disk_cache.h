/* Read cache over a disk record: the last sixteen reads kept in memory,
 * read-ahead on a miss, and one map of what the disk gave. Reads of
 * DISK_CACHE_DIRECT_BYTES or more that miss bypass the slots.
 *
 * The map holds, of each sector, whether it is untried or read (the map
 * lists neither: reads are not kept sector by sector), failed (it failed a
 * read of its own), failed for good (it failed again when asked once more)
 * or passed over (in a dead area, counted unreadable without a read). A
 * read of several sectors that fails is split once: its sectors are read
 * one by one, each once, the good runs filed in slots and the bad ones
 * marked failed. A request that meets a failed sector asks it once more
 * (unless it lies in a run of more than DISK_CACHE_RETRY_RUN failed
 * sectors) before the sector is told unreadable: a
 * sector is read three times at most in all and, once failed for good, by
 * no later job. After DISK_CACHE_DEAD_RUN failed sectors in a row the
 * reads skip ahead, the step doubling, until one succeeds, and the edge
 * between is found by halving: the sectors passed over are never read.
 *
 * What one scan or copy met lives in its job: the sectors it told
 * unreadable, and whether the disk is gone. A read that fails because the
 * device is gone (ENODEV, ENXIO, ENOMEDIUM), or DISK_CACHE_SILENT_RUN
 * failed reads in a row (counted over jobs) after which sectors read before
 * fail too, fail every later read of the job at once.
 *
 * A cache record may be read from several threads at once (a preview while
 * a copy runs): one lock per cache covers its slots, its map and every call
 * into the record it wraps, which is reached only through the cache. */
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
  DISK_CACHE_DEAD_RUN = 64,
  /* Failed reads in a row, over requests, after which the disk is asked
   * whether it still answers. */
  DISK_CACHE_SILENT_RUN = DISK_CACHE_DEAD_RUN + 32,
  /* Failed sectors in a row up to which each is retried once. */
  DISK_CACHE_RETRY_RUN = 3,
  /* Sectors read lately that are read again to ask so. */
  DISK_CACHE_ANSWER_PROBES = 3
};

/* Sorted disjoint ranges of sectors (first, last; neighbours joined); null
 * until the first. */
typedef struct sector_ranges {
  uint64_t (*ranges)[2];
  size_t count;
  size_t capacity;
} sector_ranges;

/* What the disk gave, sector by sector: a sector in none of the sets is
 * untried or read. */
typedef struct sector_map {
  /* Failed a read of its own; passed over ones too. None is read again but
   * for one retry. */
  sector_ranges failed;
  /* Of the failed ones, those that failed again when retried: never read
   * again. */
  sector_ranges retried;
  /* Of the failed ones, those a skip over a dead area passed over. */
  sector_ranges passed;
  /* Sectors the job asked for and did not get though they did not fail on
   * their own: the disk was gone, or the job stopped. Cleared with each
   * job. */
  sector_ranges lost;
  /* The first sectors of the last good reads, newest at answered[0]. */
  uint64_t answered[DISK_CACHE_ANSWER_PROBES];
  unsigned int answered_count;
  /* Reads of the disk that failed since the last that succeeded, in this
   * job or those before it: a disk that died late in a scan is not asked
   * the whole run again by the copy after it. */
  unsigned int failed_in_row;
} sector_map;

/* One scan or copy of the disk: what it met. */
typedef struct disk_cache_job {
  /* Sectors a request asked for and could not get: how many, and the first
   * ranges of them (first, last; neighbours joined). */
  uint64_t bad_sectors;
  uint64_t bad_ranges[DISK_CACHE_BAD_RANGES][2];
  unsigned int bad_range_count;
  /* All of them, so that a sector met again is not counted again. */
  sector_ranges met;
  /* The device went away or no longer answers: a read that misses the
   * slots fails at once. */
  int gone;
} disk_cache_job;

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
  sector_map map;
  disk_cache_job job;
  uint64_t job_number; /* of the job started last */
  /* Set while a request cut short by a stop is answered: no read, what the
   * slots do not hold is zeros. */
  int slots_only;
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

/* Starts a job (a scan or a copy) on disk: the unreadable sectors met so
 * far are no longer counted or named (from now on each is counted and
 * named again the first time a request asks for it; a sector that failed
 * for good is still not read again), and the device is asked afresh. Its
 * number, for disk_cache_end_job; 0 when disk is no cache record. */
uint64_t disk_cache_start_job(disk_record *disk);

/* Ends the job number started on disk: a gone state it met ends with it;
 * what it met is still named until the next job starts. Nothing when a
 * later job started meanwhile, or when disk is no cache record. */
void disk_cache_end_job(disk_record *disk, uint64_t number);

/* Of the bytes at offset, which were asked of the disk, how many from the
 * first on come before the end of the last sector the disk gave: bytes
 * when it gave the last one, fewer when the sectors behind failed or were
 * not got, 0 when it gave none. bytes when disk is no cache record. */
uint64_t disk_cache_given(disk_record *disk, uint64_t offset, uint64_t bytes);

/* The unreadable sectors a cache record met so far, as "扇区a-b, c" (the
 * first ranges, then " 等"), into text (size bytes, terminated); their
 * number. 0 and "" when none, or when disk is no cache record. */
uint64_t disk_cache_unreadable_text(const disk_record *disk, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
