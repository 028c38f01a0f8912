/*
 * Stamps a per-thread watch with a monotonic start time around the outermost device read. Setting
 * a watch resets the nesting depth and marks it idle, so it must happen between reads. Other
 * threads poll the stamp, hence the atomic access.
 */
#include "disklayer/image/read_watch.h"

#include "disklayer/image/disk_record.h"

#include <stddef.h>
#include <time.h>

static _Thread_local disk_read_watch *thread_watch;
/* A watched read inside another (a layer over a layer) is part of it. */
static _Thread_local int thread_depth;

static int64_t now_ms(void)
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* The added 1 keeps a clock value of 0 distinct from the idle mark; it cancels out when readings
     are subtracted. */
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000 + 1;
}

void disk_read_watch_set(disk_read_watch *watch)
{
  thread_watch = watch;
  thread_depth = 0;
  if (watch != NULL)
    __atomic_store_n(&watch->started_ms, 0, __ATOMIC_RELEASE);
}

int64_t disk_read_watch_held_ms(const disk_read_watch *watch)
{
  const int64_t started = watch != NULL ? __atomic_load_n(&watch->started_ms, __ATOMIC_ACQUIRE) : 0;
  int64_t held;
  if (started == 0)
    return -1;
  held = now_ms() - started;
  /* Clamped because a negative result would read as idle. */
  return held > 0 ? held : 0;
}

int disk_watched_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  disk_read_watch *const watch = thread_watch;
  int result;
  if (watch == NULL)
    return disk->pread(disk, buffer, count, offset);
  if (thread_depth++ == 0)
    __atomic_store_n(&watch->started_ms, now_ms(), __ATOMIC_RELEASE);
  result = disk->pread(disk, buffer, count, offset);
  if (--thread_depth == 0)
    __atomic_store_n(&watch->started_ms, 0, __ATOMIC_RELEASE);
  return result;
}
