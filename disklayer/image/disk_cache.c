/* Read cache.
 *
 * A slot serves only the bytes its read returned: a slot filled by a failed
 * or short read holds zeros behind its result, and neither the fast read nor
 * the look-up hands those zeros out as data that was read. */
#include "disklayer/image/disk_cache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/task_progress_c.h"
#include "disklayer/image/engine_log.h"

static disk_cache *cache_of(const disk_record *disk)
{
  return (disk_cache *)disk->backend_data;
}

/* Bytes at the start of the slot that its read returned. */
static uint32_t slot_held(const cache_slot *slot)
{
  if (slot->result <= 0)
    return 0;
  return (uint32_t)slot->result < slot->covered_length ? (uint32_t)slot->result
                                                       : slot->covered_length;
}

/* Bytes at the start of the slot it answers for: all it covers, or, after a
 * short read, the bytes read and the rest of the disk sector that stopped the
 * read. The sector ends on a disk sector boundary, wherever the slot starts;
 * sectors behind it were never read and are left to a new read. */
static uint32_t slot_known(const cache_slot *slot, uint32_t sector_size)
{
  const uint32_t held = slot_held(slot);
  uint64_t end;
  if (held >= slot->covered_length || sector_size == 0)
    return slot->covered_length;
  end = (uint64_t)held + sector_size - (slot->covered_offset + held) % sector_size;
  return end < slot->covered_length ? (uint32_t)end : slot->covered_length;
}

static int slot_covers(const cache_slot *slot, uint64_t offset, uint32_t sector_size)
{
  return slot->data != NULL && slot->covered_length != 0 && slot->covered_offset <= offset &&
         offset - slot->covered_offset < slot_known(slot, sector_size);
}

/* The visited-th slot of a look-up: the sixteen from the newest backwards,
 * then those kept aside from the newest; null past the last. */
static cache_slot *slot_in_order(disk_cache *cache, unsigned int visited)
{
  if (visited < DISK_CACHE_SLOT_COUNT)
    return &cache->slots[(cache->newest_slot + DISK_CACHE_SLOT_COUNT - visited) % DISK_CACHE_SLOT_COUNT];
  visited -= DISK_CACHE_SLOT_COUNT;
  return visited < cache->kept_count ? &cache->kept[cache->kept_count - 1 - visited] : NULL;
}

static cache_slot *find_slot(disk_cache *cache, uint64_t offset, uint32_t sector_size)
{
  cache_slot *slot;
  unsigned int visited;
  for (visited = 0; (slot = slot_in_order(cache, visited)) != NULL; visited++)
    if (slot_covers(slot, offset, sector_size))
      return slot;
  return NULL;
}

/* While the cache keeps its reads, the slot about to be reused goes aside
 * with its buffer, while there is room. */
static void keep_aside(disk_cache *cache, cache_slot *slot)
{
  if (!cache->keeping || slot->data == NULL || slot->covered_length == 0 ||
      cache->kept_bytes + slot->buffer_size > DISK_CACHE_KEPT_BYTES)
    return;
  if (cache->kept_count == cache->kept_capacity) {
    const unsigned int capacity = cache->kept_capacity == 0 ? 16 : 2 * cache->kept_capacity;
    cache_slot *grown = (cache_slot *)alloc_zeroed_or_exit(capacity * sizeof *grown);
    if (cache->kept_count != 0)
      memcpy(grown, cache->kept, cache->kept_count * sizeof *grown);
    free(cache->kept);
    cache->kept = grown;
    cache->kept_capacity = capacity;
  }
  cache->kept[cache->kept_count++] = *slot;
  cache->kept_bytes += slot->buffer_size;
  slot->data = NULL;
  slot->buffer_size = 0;
  slot->covered_length = 0;
}

static void let_kept_go(disk_cache *cache)
{
  unsigned int i;
  for (i = 0; i < cache->kept_count; i++)
    free(cache->kept[i].data);
  free(cache->kept);
  cache->kept = NULL;
  cache->kept_count = 0;
  cache->kept_capacity = 0;
  cache->kept_bytes = 0;
}

static cache_slot *claim_slot(disk_cache *cache, uint32_t n, uint64_t offset)
{
  cache_slot *slot;
  cache->newest_slot = (cache->newest_slot + 1) % DISK_CACHE_SLOT_COUNT;
  slot = &cache->slots[cache->newest_slot];
  keep_aside(cache, slot);
  if (slot->data != NULL && slot->buffer_size < n) {
    free(slot->data);
    slot->data = NULL;
    slot->buffer_size = 0;
  }
  if (slot->data == NULL) {
    const uint32_t size = n > DISK_CACHE_MIN_SLOT_BYTES ? n : DISK_CACHE_MIN_SLOT_BYTES;
    slot->data = (unsigned char *)alloc_zeroed_or_exit(size);
    slot->buffer_size = size;
  }
  slot->covered_length = n;
  slot->covered_offset = offset;
  return slot;
}

/* The first range of set that ends at or after sector; set->count when
 * none. */
static size_t range_from(const sector_ranges *set, uint64_t sector)
{
  size_t lo = 0, hi = set->count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (set->ranges[mid][1] < sector)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

/* Whether set holds sector. */
static int holds_sector(const sector_ranges *set, uint64_t sector)
{
  const size_t i = range_from(set, sector);
  return i < set->count && set->ranges[i][0] <= sector;
}

/* Room for a range at index i of set, the ranges from i on moved up one. */
static void open_range_at(sector_ranges *set, size_t i)
{
  const size_t n = set->count;
  if (n == set->capacity) {
    const size_t capacity = n == 0 ? 16 : 2 * n;
    uint64_t(*grown)[2] = (uint64_t(*)[2])alloc_zeroed_or_exit(capacity * sizeof set->ranges[0]);
    if (n != 0)
      memcpy(grown, set->ranges, n * sizeof set->ranges[0]);
    free(set->ranges);
    set->ranges = grown;
    set->capacity = capacity;
  }
  memmove(set->ranges[i + 1], set->ranges[i], (n - i) * sizeof set->ranges[0]);
  set->count++;
}

/* Adds the sectors first..last to set, joining the ranges they touch. */
static void add_sectors(sector_ranges *set, uint64_t first, uint64_t last)
{
  /* The ranges from lo up to hi (exclusive) overlap or touch first..last. */
  const size_t lo = first == 0 ? 0 : range_from(set, first - 1);
  size_t hi = lo;
  uint64_t(*r)[2];
  while (hi < set->count && (last == UINT64_MAX || set->ranges[hi][0] <= last + 1))
    hi++;
  if (hi == lo) {
    open_range_at(set, lo);
    set->ranges[lo][0] = first;
    set->ranges[lo][1] = last;
    return;
  }
  r = set->ranges;
  if (r[lo][0] < first)
    first = r[lo][0];
  if (r[hi - 1][1] > last)
    last = r[hi - 1][1];
  r[lo][0] = first;
  r[lo][1] = last;
  memmove(r[lo + 1], r[hi], (set->count - hi) * sizeof r[0]);
  set->count -= hi - lo - 1;
}

/* Adds sector to set; 0 when it was there already. */
static int add_sector(sector_ranges *set, uint64_t sector)
{
  if (holds_sector(set, sector))
    return 0;
  add_sectors(set, sector, sector);
  return 1;
}

/* Takes sector out of set. */
static void remove_sector(sector_ranges *set, uint64_t sector)
{
  const size_t i = range_from(set, sector);
  uint64_t(*r)[2] = set->ranges;
  if (i == set->count || r[i][0] > sector)
    return;
  if (r[i][0] == r[i][1]) {
    memmove(r[i], r[i + 1], (set->count - i - 1) * sizeof r[0]);
    set->count--;
  } else if (r[i][0] == sector) {
    r[i][0]++;
  } else if (r[i][1] == sector) {
    r[i][1]--;
  } else {
    const uint64_t last = r[i][1];
    open_range_at(set, i + 1);
    set->ranges[i][1] = sector - 1;
    set->ranges[i + 1][0] = sector + 1;
    set->ranges[i + 1][1] = last;
  }
}

/* The first sector of set at or after sector; UINT64_MAX when none. */
static uint64_t next_sector_in(const sector_ranges *set, uint64_t sector)
{
  const size_t i = range_from(set, sector);
  if (i == set->count)
    return UINT64_MAX;
  return set->ranges[i][0] > sector ? set->ranges[i][0] : sector;
}

/* A sector that a request asked for and could not get: counted once and
 * named. */
static void tally_bad_sector(disk_cache *cache, uint64_t sector)
{
  disk_cache_job *job = &cache->job;
  const unsigned int n = job->bad_range_count;
  if (!add_sector(&job->met, sector))
    return;
  job->bad_sectors++;
  if (n > 0 && job->bad_ranges[n - 1][1] + 1 == sector) {
    job->bad_ranges[n - 1][1] = sector;
  } else if (n < DISK_CACHE_BAD_RANGES) {
    job->bad_ranges[n][0] = sector;
    job->bad_ranges[n][1] = sector;
    job->bad_range_count++;
  }
}

/* As tally_bad_sector, and the sector is not read again. */
static void note_bad_sector(disk_cache *cache, uint64_t sector)
{
  add_sector(&cache->map.failed, sector);
  tally_bad_sector(cache, sector);
}

/* The sectors of the bytes [from, to) that the disk has, not got by the job
 * though not failed on their own. */
static void lose_bytes(disk_cache *cache, uint32_t s, uint64_t from, uint64_t to)
{
  const uint64_t size = cache->inner->real_size;
  if (to > size)
    to = size;
  if (s != 0 && from < to)
    add_sectors(&cache->map.lost, from / s, (to - 1) / s);
}

/* A request that misses the slots of a cache whose device is gone: zeros,
 * each sector of it on the disk named, no read. */
static int fail_gone(disk_record *disk, unsigned char *buffer, uint32_t count, uint64_t offset,
                     uint64_t total)
{
  disk_cache *cache = cache_of(disk);
  const uint32_t s = disk->sector_size;
  const uint64_t end = offset + count < cache->inner->real_size ? offset + count : cache->inner->real_size;
  uint64_t sector;
  memset(buffer, 0, count);
  lose_bytes(cache, s, offset, end);
  if (s != 0)
    for (sector = offset / s; sector * s < end; sector++)
      tally_bad_sector(cache, sector);
  return bytes_or_failure(total);
}

static int device_gone(void)
{
  return errno == ENODEV || errno == ENXIO
#ifdef ENOMEDIUM
         || errno == ENOMEDIUM
#endif
      ;
}

/* Whether the disk still gives a sector it gave lately, read again on its
 * own; none read yet, it does not. */
static int still_answers(disk_cache *cache)
{
  disk_record *inner = cache->inner;
  const uint32_t s = inner->sector_size != 0 ? inner->sector_size : 512;
  unsigned char *scratch = (unsigned char *)alloc_zeroed_or_exit(s);
  int answers = 0;
  unsigned int i;
  for (i = 0; i < cache->map.answered_count && !answers; i++) {
    const uint64_t at = cache->map.answered[i] * s;
    const uint32_t piece = inner->real_size - at < s ? (uint32_t)(inner->real_size - at) : s;
    int result;
    errno = 0;
    result = disk_watched_pread(inner, scratch, piece, at);
    answers = result >= 0 && (uint32_t)result >= piece;
    if (!answers && device_gone())
      break;
  }
  free(scratch);
  return answers;
}

/* A read of the record the cache wraps. One that fails because the device
 * is gone puts the job in the gone state; so does the last of
 * DISK_CACHE_SILENT_RUN failed reads in a row when sectors the disk gave
 * lately fail too. A good read is kept as one to ask again. */
static int inner_read(disk_cache *cache, void *buffer, uint32_t count, uint64_t offset)
{
  disk_record *inner = cache->inner;
  sector_map *map = &cache->map;
  const uint32_t s = inner->sector_size != 0 ? inner->sector_size : 512;
  int result;
  uint32_t got;
  errno = 0;
  result = disk_watched_pread(inner, buffer, count, offset);
  got = result > 0 ? (uint32_t)result : 0;
  if (got >= count || offset + got >= inner->real_size) {
    map->failed_in_row = 0;
    if (got > 0 && (map->answered_count == 0 || map->answered[0] != offset / s)) {
      memmove(map->answered + 1, map->answered, (DISK_CACHE_ANSWER_PROBES - 1) * sizeof map->answered[0]);
      map->answered[0] = offset / s;
      if (map->answered_count < DISK_CACHE_ANSWER_PROBES)
        map->answered_count++;
    }
    return result;
  }
  if (device_gone())
    cache->job.gone = 1;
  else if (!task_get_stop() && ++map->failed_in_row >= DISK_CACHE_SILENT_RUN) {
    if (still_answers(cache))
      map->failed_in_row = 0;
    else
      cache->job.gone = 1;
  }
  return result;
}

/* One sector read on its own to find a dead area's edge: 1 when it reads,
 * 0 when it fails (kept as failed), -1 when the job stops or the device is
 * gone. A sector known failed is not read. */
static int probe_sector(disk_cache *cache, unsigned char *scratch, uint32_t s, uint64_t sector)
{
  const uint64_t at = sector * s;
  const uint64_t size = cache->inner->real_size;
  const uint32_t piece = size - at < s ? (uint32_t)(size - at) : s;
  int result;
  if (holds_sector(&cache->map.failed, sector))
    return 0;
  result = inner_read(cache, scratch, piece, at);
  if (result >= 0 && (uint32_t)result >= piece)
    return 1;
  if (task_get_stop() || cache->job.gone)
    return -1;
  add_sector(&cache->map.failed, sector);
  return 0;
}

/* The sector, read on its own, failed. When it ends a run of
 * DISK_CACHE_DEAD_RUN failed sectors, the disk is read ahead of it one
 * sector at a time, the step doubling, until a sector reads; the first good
 * sector behind the run is then found by halving, and every sector between
 * is kept as failed and passed over, unread (to the disk's end when no
 * sector reads). A stop leaves what was not decided unmarked. */
static void pass_dead_area(disk_record *disk, uint64_t sector)
{
  disk_cache *cache = cache_of(disk);
  const uint32_t s = disk->sector_size;
  const sector_ranges *failed = &cache->map.failed;
  const size_t i = range_from(failed, sector);
  uint64_t last, bad, good, step;
  unsigned char *scratch;
  int found = 0;
  if (s == 0 || cache->inner->real_size == 0 || i == failed->count || failed->ranges[i][0] > sector ||
      failed->ranges[i][1] != sector || sector - failed->ranges[i][0] + 1 < DISK_CACHE_DEAD_RUN)
    return;
  last = (cache->inner->real_size - 1) / s;
  if (sector >= last)
    return;
  scratch = (unsigned char *)alloc_zeroed_or_exit(s);
  bad = sector;
  good = last + 1;
  for (step = DISK_CACHE_DEAD_RUN; bad < last; step = step < UINT64_MAX / 2 ? 2 * step : step) {
    const uint64_t probe = step < last - bad ? bad + step : last;
    const int r = probe_sector(cache, scratch, s, probe);
    if (r < 0)
      goto stopped;
    if (r == 1) {
      good = probe;
      found = 1;
      break;
    }
    bad = probe;
  }
  while (found && good - bad > 1) {
    const uint64_t mid = bad + (good - bad) / 2;
    const int r = probe_sector(cache, scratch, s, mid);
    if (r < 0)
      goto stopped;
    if (r == 1)
      good = mid;
    else
      bad = mid;
  }
  if (good - 1 > sector) {
    add_sectors(&cache->map.failed, sector + 1, good - 1);
    add_sectors(&cache->map.passed, sector + 1, good - 1);
  }
stopped:
  free(scratch);
}

/* The length of the run of failed sectors that holds sector; 0 when it is
 * not failed. */
static uint64_t failed_run(const disk_cache *cache, uint64_t sector)
{
  const sector_ranges *failed = &cache->map.failed;
  const size_t i = range_from(failed, sector);
  if (i == failed->count || failed->ranges[i][0] > sector)
    return 0;
  return failed->ranges[i][1] - failed->ranges[i][0] + 1;
}

/* Each failed sector of first..last that was not retried yet is read once
 * more, when it failed alone or beside one or two others (the sectors of a
 * longer run, as of a dead area, are not retried one by one):
 * one that reads now is no longer failed and is filed in a slot, one that
 * fails again is failed for good. A stop or a device gone ends the retry,
 * the sector it cut short still to retry. Whether any read. */
static int retry_failed_sectors(disk_record *disk, uint64_t first, uint64_t last)
{
  disk_cache *cache = cache_of(disk);
  sector_map *map = &cache->map;
  const uint32_t s = disk->sector_size;
  const uint64_t size = cache->inner->real_size;
  uint64_t sector;
  int any = 0;
  for (sector = first; sector <= last && sector * s < size && !task_get_stop() && !cache->job.gone; sector++) {
    const uint32_t piece = size - sector * s < s ? (uint32_t)(size - sector * s) : s;
    cache_slot *slot;
    int result;
    if (!holds_sector(&map->failed, sector) || holds_sector(&map->retried, sector) ||
        failed_run(cache, sector) > DISK_CACHE_RETRY_RUN)
      continue;
    slot = claim_slot(cache, piece, sector * s);
    result = inner_read(cache, slot->data, piece, sector * s);
    slot->result = result;
    if (result >= 0 && (uint32_t)result >= piece) {
      remove_sector(&map->failed, sector);
      any = 1;
      continue;
    }
    slot->covered_length = 0;
    if (!task_get_stop() && !cache->job.gone)
      add_sector(&map->retried, sector);
  }
  return any;
}

static int cache_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);

void disk_cache_keep_reads(disk_record *disk, int keep)
{
  disk_cache *cache;
  if (disk == NULL || disk->pread != cache_pread)
    return;
  cache = cache_of(disk);
  pthread_mutex_lock(&cache->lock);
  cache->keeping = keep != 0;
  if (!keep)
    let_kept_go(cache);
  pthread_mutex_unlock(&cache->lock);
}

uint64_t disk_cache_start_job(disk_record *disk)
{
  disk_cache *cache;
  uint64_t number;
  if (disk == NULL || disk->pread != cache_pread)
    return 0;
  cache = cache_of(disk);
  pthread_mutex_lock(&cache->lock);
  cache->job.met.count = 0;
  cache->job.bad_sectors = 0;
  cache->job.bad_range_count = 0;
  cache->job.gone = 0;
  cache->map.lost.count = 0;
  number = ++cache->job_number;
  pthread_mutex_unlock(&cache->lock);
  return number;
}

void disk_cache_end_job(disk_record *disk, uint64_t number)
{
  disk_cache *cache;
  if (disk == NULL || disk->pread != cache_pread)
    return;
  cache = cache_of(disk);
  pthread_mutex_lock(&cache->lock);
  if (number == cache->job_number) {
    cache->job.gone = 0;
    cache->map.lost.count = 0;
  }
  pthread_mutex_unlock(&cache->lock);
}

/* The last sector of first..last in neither set: UINT64_MAX when none. */
static uint64_t last_sector_outside(const sector_ranges *a, const sector_ranges *b, uint64_t first,
                                    uint64_t last)
{
  uint64_t x = last;
  for (;;) {
    const sector_ranges *sets[2] = {a, b};
    int moved = 0;
    unsigned int k;
    for (k = 0; k < 2; k++) {
      const size_t i = range_from(sets[k], x);
      if (i < sets[k]->count && sets[k]->ranges[i][0] <= x) {
        if (sets[k]->ranges[i][0] <= first)
          return UINT64_MAX;
        x = sets[k]->ranges[i][0] - 1;
        moved = 1;
      }
    }
    if (!moved)
      return x;
  }
}

uint64_t disk_cache_given(disk_record *disk, uint64_t offset, uint64_t bytes)
{
  disk_cache *cache;
  uint64_t end, last, given;
  uint32_t s;
  if (disk == NULL || disk->pread != cache_pread || bytes == 0 || disk->sector_size == 0)
    return bytes;
  cache = cache_of(disk);
  s = disk->sector_size;
  pthread_mutex_lock(&cache->lock);
  end = offset + bytes < cache->inner->real_size ? offset + bytes : cache->inner->real_size;
  given = bytes;
  if (offset < end && (cache->map.failed.count != 0 || cache->map.lost.count != 0)) {
    last = last_sector_outside(&cache->map.failed, &cache->map.lost, offset / s, (end - 1) / s);
    if (last == UINT64_MAX)
      given = 0;
    else if ((last + 1) * s < end)
      given = (last + 1) * s - offset;
  }
  pthread_mutex_unlock(&cache->lock);
  return given;
}

uint64_t disk_cache_unreadable_text(const disk_record *disk, char *text, size_t size)
{
  disk_cache *cache;
  size_t used = 0;
  unsigned int i;
  uint64_t bad_sectors;
  if (size == 0)
    return 0;
  text[0] = '\0';
  if (disk == NULL || disk->pread != cache_pread)
    return 0;
  cache = cache_of(disk);
  pthread_mutex_lock(&cache->lock);
  for (i = 0; i < cache->job.bad_range_count && used < size; i++) {
    const uint64_t first = cache->job.bad_ranges[i][0];
    const uint64_t last = cache->job.bad_ranges[i][1];
    int n;
    if (first == last)
      n = snprintf(text + used, size - used, "%s%llu", i == 0 ? "扇区" : ", ", (unsigned long long)first);
    else
      n = snprintf(text + used, size - used, "%s%llu-%llu", i == 0 ? "扇区" : ", ",
                   (unsigned long long)first, (unsigned long long)last);
    if (n < 0)
      break;
    used += (size_t)n;
  }
  if (used < size && cache->job.bad_range_count != 0) {
    uint64_t listed = 0;
    for (i = 0; i < cache->job.bad_range_count; i++)
      listed += cache->job.bad_ranges[i][1] - cache->job.bad_ranges[i][0] + 1;
    if (listed < cache->job.bad_sectors)
      snprintf(text + used, size - used, " 等");
  }
  bad_sectors = cache->job.bad_sectors;
  pthread_mutex_unlock(&cache->lock);
  return bad_sectors;
}

static int cache_read(disk_record *disk, unsigned char *buffer, uint32_t count, uint64_t offset,
                      int read_ahead_allowed);

/* Files the good sectors [from, to) of a split read, read into window
 * (which starts at offset), in a slot. */
static void file_good_run(disk_cache *cache, const unsigned char *window, uint32_t from, uint32_t to,
                          uint64_t offset)
{
  cache_slot *slot;
  if (to <= from)
    return;
  slot = claim_slot(cache, to - from, offset + from);
  memcpy(slot->data, window + from, to - from);
  slot->result = (int)(to - from);
}

/* The split pass: a read of n bytes at offset failed, or came back with
 * only got bytes. Its sectors on the disk from the one that stopped it on
 * are read one by one, each once: the bad ones are marked failed in the map
 * (named once a request asks for one, after their retry) and the good runs
 * around them are filed in slots, the one at offset last, so that the
 * request and every later look-up of the area is served from memory or
 * meets the failed sectors instead of reading the window again. A stop of
 * the job or a device gone ends the reads at the next sector; what was not
 * read is neither filed nor marked failed. */
static void split_failed_read(disk_record *disk, const unsigned char *read, uint32_t got, uint32_t n,
                              uint64_t offset)
{
  disk_cache *cache = cache_of(disk);
  const uint32_t s = disk->sector_size;
  const uint64_t size = cache->inner->real_size;
  unsigned char *window = (unsigned char *)alloc_zeroed_or_exit(n);
  uint32_t done, piece, run = 0, first_run_end = UINT32_MAX;
  /* The sector that holds the first byte not returned is read again whole. */
  done = (uint32_t)((offset + got) / s * s > offset ? (offset + got) / s * s - offset : 0);
  memcpy(window, read, done);
  if (offset < size && size - offset < n)
    n = (uint32_t)(size - offset);
  for (; done < n && !task_get_stop() && !cache->job.gone; done += piece) {
    const uint64_t at = offset + done;
    const uint32_t to_boundary = s - (uint32_t)(at % s);
    int result = -1;
    piece = n - done < to_boundary ? n - done : to_boundary;
    if (next_sector_in(&cache->map.failed, at / s) != at / s) {
      result = inner_read(cache, window + done, piece, at);
      if (result >= 0 && (uint32_t)result >= piece)
        continue;
      /* Cut short by a stop of the job, maybe by the stop itself, or the
       * device went away: the request fails on its own. */
      if (task_get_stop() || cache->job.gone)
        break;
      add_sector(&cache->map.failed, at / s);
      pass_dead_area(disk, at / s);
    }
    memset(window + done, 0, piece);
    if (first_run_end == UINT32_MAX)
      first_run_end = done;
    else
      file_good_run(cache, window, run, done, offset);
    run = done + piece;
  }
  if (done > n)
    done = n;
  if (first_run_end == UINT32_MAX)
    first_run_end = done;
  else
    file_good_run(cache, window, run, done, offset);
  file_good_run(cache, window, 0, first_run_end, offset);
  free(window);
}

/* A request that holds no sector found unreadable, read through the slots. */
static int read_between_failed(disk_record *disk, unsigned char *buffer, uint32_t count, uint64_t offset,
                               int read_ahead_allowed)
{
  disk_cache *cache = cache_of(disk);
  disk_record *inner = cache->inner;
  const uint32_t s = disk->sector_size;
  uint64_t total = 0;
  cache_slot *slot;
  uint32_t n, got, inside;
  int result;

  if (count == 0)
    return 0;

  /* Look-up. */
  while ((slot = find_slot(cache, offset, s)) != NULL) {
    const uint32_t d = (uint32_t)(offset - slot->covered_offset);
    const uint32_t available = slot->covered_length - d;
    const uint32_t held = slot_held(slot);
    const uint32_t valid = held > d ? held - d : 0;
    if (available >= count || valid < available) {
      /* This slot ends the request: the bytes it holds, zeros after them.
       * When it holds fewer than it covers, what follows its bytes was not
       * read and no later slot may be counted behind the gap. */
      const uint32_t served = valid < count ? valid : count;
      const uint32_t known = slot_known(slot, s) - d;
      memcpy(buffer, slot->data + d, served);
      memset(buffer + served, 0, count - served);
      /* The sector that stopped the slot's read is one the request meets:
       * it is named as when the read failed in the request's own right. */
      if (served < count && s != 0 && slot->covered_offset + held < inner->real_size)
        note_bad_sector(cache, (slot->covered_offset + held) / s);
      /* The count stops at the bad sector, but the sectors behind it are
       * still handed out: they are read (or looked up) in their own right. */
      if (valid < available && known < count)
        cache_read(disk, buffer + known, count - known, offset + known, 0);
      return bytes_or_failure(total + served);
    }
    memcpy(buffer, slot->data + d, available);
    total += available;
    buffer += available;
    offset += available;
    count -= available;
  }

  /* Miss. */
  if (cache->job.gone)
    return fail_gone(disk, buffer, count, offset, total);
  if (cache->slots_only) {
    memset(buffer, 0, count);
    lose_bytes(cache, s, offset, offset + count);
    return bytes_or_failure(total);
  }
  n = count;
  if (read_ahead_allowed && cache->read_ahead > count && offset < inner->real_size &&
      cache->read_ahead < inner->real_size - offset)
    n = cache->read_ahead;
  if (n > count && s != 0) {
    /* The read-ahead stops in front of a sector found unreadable; the
     * request itself holds none. */
    const uint64_t bad = next_sector_in(&cache->map.failed, offset / s);
    if (bad != UINT64_MAX && bad * s - offset < n)
      n = (uint32_t)(bad * s - offset);
  }
  if (n > count) {
    /* Nor does it read again what a slot holds behind the request. */
    unsigned int visited;
    const cache_slot *held;
    for (visited = 0; (held = slot_in_order(cache, visited)) != NULL; visited++)
      if (held->data != NULL && held->covered_length != 0 && slot_held(held) != 0 &&
          held->covered_offset >= offset + count && held->covered_offset - offset < n)
        n = (uint32_t)(held->covered_offset - offset);
  }
  if (n >= DISK_CACHE_DIRECT_BYTES) {
    /* Large reads go straight into the caller's buffer; only one that comes
     * back short is filed in a slot, for the split below. */
    result = inner_read(cache, buffer, n, offset);
    if (result >= 0 && (uint32_t)result >= n) {
      cache->short_reads = 0;
      return (int)(total + n);
    }
    slot = claim_slot(cache, n, offset);
    memcpy(slot->data, buffer, result > 0 ? (uint32_t)result : 0);
  } else {
    slot = claim_slot(cache, n, offset);
    result = inner_read(cache, slot->data, n, offset);
  }
  slot->result = result;
  got = result > 0 ? (uint32_t)result : 0;
  if (got >= count && got >= n) {
    cache->short_reads = 0;
    memcpy(buffer, slot->data, count);
    return (int)(total + count);
  }
  if (cache->job.gone) {
    slot->covered_length = 0;
    return fail_gone(disk, buffer, count, offset, total);
  }
  /* Whatever the back end left there, the slot holds zeros after its bytes. */
  memset(slot->data + got, 0, n - got);
  if (task_get_stop()) {
    /* Cut short while the job stops, maybe by the stop itself: not named
     * unreadable, not kept for the next job, not retried; the bytes not
     * got are not the job's. */
    const uint32_t served = got < count ? got : count;
    memcpy(buffer, slot->data, served);
    memset(buffer + served, 0, count - served);
    slot->covered_length = 0;
    lose_bytes(cache, s, offset + served, offset + count);
    return bytes_or_failure(total + served);
  }
  inside = offset < inner->real_size ? (inner->real_size - offset < n ? (uint32_t)(inner->real_size - offset) : n) : 0;
  if (s == 0 || got >= inside) {
    /* Short only where the disk ends: the slot answers as it is. */
    const uint32_t served = got < count ? got : count;
    cache->short_reads = 0;
    memcpy(buffer, slot->data, count);
    return bytes_or_failure(total + served);
  }
  if (offset % s + n <= s && got > 0) {
    /* A read within one sector that gave some of its bytes: those are
     * served, and the sector is failed and named. */
    note_bad_sector(cache, (offset + got) / s);
    pass_dead_area(disk, (offset + got) / s);
    memcpy(buffer, slot->data, count);
    cache->short_reads++;
    return bytes_or_failure(total + (got < count ? got : count));
  }
  slot->covered_length = 0;
  if (offset % s + n <= s)
    /* A read within one sector failed: the sector is failed. */
    add_sector(&cache->map.failed, (offset + got) / s);
  else
    split_failed_read(disk, slot->data, got, n, offset);
  /* The request is answered from the map and the slots: each failed sector
   * it holds is retried once, then told. When the split was cut short the
   * request gets what the slots hold, and the rest is not read. */
  cache->slots_only = task_get_stop() || cache->job.gone;
  if (!cache->slots_only)
    pass_dead_area(disk, (offset + got) / s);
  result = cache_read(disk, buffer, count, offset, 0);
  cache->slots_only = 0;
  cache->short_reads = result >= 0 && (uint32_t)result >= count ? 0 : cache->short_reads + 1;
  return bytes_or_failure(total + (result > 0 ? (uint32_t)result : 0));
}

/* A failed sector the request asks for bytes of that the disk has is
 * retried once; one that still fails is served as zeros, named, and the
 * count stops in front of it. The sectors behind it are still handed out. */
static int cache_read(disk_record *disk, unsigned char *buffer, uint32_t count, uint64_t offset,
                      int read_ahead_allowed)
{
  disk_cache *cache = cache_of(disk);
  const sector_ranges *failed = &cache->map.failed;
  const uint32_t s = disk->sector_size;
  const uint64_t size = cache->inner->real_size;
  const uint64_t have = offset + count < size ? offset + count : size;
  uint64_t bad, run_end;
  uint32_t front, behind;
  int got = 0;
  uint64_t sector;
  if (count == 0 || s == 0 || failed->count == 0 || offset >= have)
    return read_between_failed(disk, buffer, count, offset, read_ahead_allowed);
  bad = next_sector_in(failed, offset / s);
  if (bad == UINT64_MAX || bad * s >= have)
    return read_between_failed(disk, buffer, count, offset, read_ahead_allowed);
  if (!cache->slots_only && retry_failed_sectors(disk, bad, (have - 1) / s))
    return cache_read(disk, buffer, count, offset, read_ahead_allowed);
  front = bad * s > offset ? (uint32_t)(bad * s - offset) : 0;
  /* The run of failed sectors that holds bad ends behind it. */
  run_end = (failed->ranges[range_from(failed, bad)][1] + 1) * s;
  behind = run_end - offset < count ? (uint32_t)(run_end - offset) : count;
  if (front != 0)
    got = read_between_failed(disk, buffer, front, offset, read_ahead_allowed);
  memset(buffer + front, 0, behind - front);
  for (sector = bad; sector * s < offset + behind && sector * s < size; sector++)
    note_bad_sector(cache, sector);
  if (behind < count)
    cache_read(disk, buffer + behind, count - behind, offset + behind, 0);
  if (front != 0 && (got < 0 || (uint32_t)got < front))
    return bytes_or_failure(got > 0 ? (uint32_t)got : 0);
  return bytes_or_failure(front);
}

static int cache_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  disk_cache *cache = cache_of(disk);
  int result;
  pthread_mutex_lock(&cache->lock);
  result = cache_read(disk, (unsigned char *)buffer, count, offset, cache->short_reads == 0);
  pthread_mutex_unlock(&cache->lock);
  return result;
}

/* A hit is copied to the caller's buffer, never handed out as a pointer into
 * its slot: another thread's miss may refill that slot at any time after the
 * lock is let go. */
static const void *cache_pread_buffer(disk_record *disk, void *buffer, uint32_t count,
                                      uint64_t offset)
{
  disk_cache *cache = cache_of(disk);
  const cache_slot *slot;
  unsigned int visited;
  int whole;
  pthread_mutex_lock(&cache->lock);
  /* A slot may hold a sector the map holds as failed since (passed over in a
   * dead area): such a request is the plain read's. */
  const int look_up = cache->map.failed.count == 0 || disk->sector_size == 0 || count == 0 ||
                      next_sector_in(&cache->map.failed, offset / disk->sector_size) >
                          (offset + count - 1) / disk->sector_size;
  for (visited = 0; look_up && (slot = slot_in_order(cache, visited)) != NULL; visited++) {
    if (slot->data != NULL && slot->covered_length != 0 && slot->covered_offset <= offset) {
      const uint64_t end = offset - slot->covered_offset + count;
      /* A request ending exactly at the slot's end does not qualify; and
       * every requested byte must be one the read returned. */
      if (end < slot->covered_length && end <= slot_held(slot)) {
        memcpy(buffer, slot->data + (offset - slot->covered_offset), count);
        pthread_mutex_unlock(&cache->lock);
        return buffer;
      }
    }
  }
  whole = cache_read(disk, (unsigned char *)buffer, count, offset, cache->short_reads == 0) ==
          (int)count;
  pthread_mutex_unlock(&cache->lock);
  return whole ? buffer : NULL;
}

static int cache_pwrite(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset)
{
  disk_cache *cache = cache_of(disk);
  cache_slot *slot;
  unsigned int i;
  int result;
  pthread_mutex_lock(&cache->lock);
  if (count != 0) {
    for (i = 0; (slot = slot_in_order(cache, i)) != NULL; i++) {
      if (slot->covered_length != 0 && slot->covered_offset <= offset + count - 1 &&
          slot->covered_offset + slot->covered_length - 1 >= offset)
        slot->covered_length = 0;
    }
  }
  disk->written = 1;
  result = cache->inner->pwrite(cache->inner, buffer, count, offset);
  pthread_mutex_unlock(&cache->lock);
  return result;
}

static int cache_sync(disk_record *disk)
{
  disk_cache *cache = cache_of(disk);
  int result;
  pthread_mutex_lock(&cache->lock);
  result = cache->inner->sync(cache->inner);
  pthread_mutex_unlock(&cache->lock);
  return result;
}

/* The inner record's texts are built from its own geometry and size. */
static disk_record *inner_with_outer_geometry(disk_record *disk)
{
  disk_record *inner = cache_of(disk)->inner;
  inner->geometry.cylinders = disk->geometry.cylinders;
  inner->geometry.heads_per_cylinder = disk->geometry.heads_per_cylinder;
  inner->geometry.sectors_per_head = disk->geometry.sectors_per_head;
  inner->shown_size = disk->shown_size;
  return inner;
}

/* The inner record's long or short description of the disk. */
static const char *inner_text(disk_record *disk, int short_text)
{
  disk_cache *cache = cache_of(disk);
  disk_record *inner;
  const char *text;
  pthread_mutex_lock(&cache->lock);
  inner = inner_with_outer_geometry(disk);
  text = short_text ? inner->description_short(inner) : inner->description(inner);
  pthread_mutex_unlock(&cache->lock);
  return text;
}

static const char *cache_description(disk_record *disk)
{
  return inner_text(disk, 0);
}

static const char *cache_description_short(disk_record *disk)
{
  return inner_text(disk, 1);
}

static int cache_clean(disk_record *disk)
{
  disk_cache *cache = cache_of(disk);
  unsigned int i;
  if (cache == NULL)
    return 0;
  if (cache->inner->clean != NULL)
    cache->inner->clean(cache->inner);
  for (i = 0; i < DISK_CACHE_SLOT_COUNT; i++)
    free(cache->slots[i].data);
  let_kept_go(cache);
  free(cache->job.met.ranges);
  free(cache->map.failed.ranges);
  free(cache->map.retried.ranges);
  free(cache->map.passed.ranges);
  free(cache->map.lost.ranges);
  free(cache->inner); /* its texts are the cache record's, freed by the caller */
  pthread_mutex_destroy(&cache->lock);
  free(cache);
  disk->backend_data = NULL;
  return 0;
}

disk_record *new_disk_cache(disk_record *inner, int mode)
{
  disk_record *disk;
  disk_cache *cache;
  if (inner == NULL)
    return NULL;
  cache = (disk_cache *)alloc_zeroed_or_exit(sizeof(*cache));
  pthread_mutex_init(&cache->lock, NULL);
  cache->inner = inner;
  if (mode & DISK_MODE_READ_AHEAD_8K)
    cache->read_ahead = DISK_CACHE_READ_AHEAD_8K;
  else if (mode & DISK_MODE_READ_AHEAD_32K)
    cache->read_ahead = DISK_CACHE_READ_AHEAD_32K;
  else
    cache->read_ahead = 0;

  disk = (disk_record *)alloc_zeroed_or_exit(sizeof(*disk));
  memcpy(disk, inner, sizeof(*disk));
  disk->written = 0;
  disk->read_bounce = NULL;
  disk->write_bounce = NULL;
  disk->read_bounce_size = 0;
  disk->write_bounce_size = 0;
  disk->backend_data = cache;
  disk->description = cache_description;
  disk->description_short = cache_description_short;
  disk->pread_buffer = cache_pread_buffer;
  disk->pread = cache_pread;
  disk->pwrite = cache_pwrite;
  disk->sync = cache_sync;
  disk->clean = cache_clean;
  return disk;
}
