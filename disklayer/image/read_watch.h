/* How long the device read a thread is making has taken so far, for another
 * thread to see: a thread given a watch publishes the start of each read it
 * makes of a device (the reads under the read cache, disk_watched_pread) and
 * clears it when the read returns. A window can so tell a read that hangs
 * from a scan that merely reports nothing. */
#ifndef RV_READ_WATCH_H
#define RV_READ_WATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct disk_read_watch {
  /* Monotonic milliseconds (never 0) at which the read in flight began, 0
   * while none is; only through the functions below. */
  int64_t started_ms;
} disk_read_watch;

/* The watch the calling thread's reads publish to from now on; NULL for
 * none. The watch must outlive its use by the thread. */
void disk_read_watch_set(disk_read_watch *watch);
/* How long the read in flight under watch has taken, in milliseconds; -1
 * while none is. Any thread. */
int64_t disk_read_watch_held_ms(const disk_read_watch *watch);

#ifdef __cplusplus
}
#endif

#endif
