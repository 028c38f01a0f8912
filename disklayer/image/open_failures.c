/*
 * Keeps a fixed table of paths that failed to open, each with its reason, behind one mutex. Noting
 * a path fills or updates a slot, clearing frees the texts and empties the table, and readers get
 * copies made under the lock. The slots below failure_count hold both texts; those above are
 * unused. Counting and fetching lock separately, so an index within the count can still yield -1
 * if the table is cleared in between.
 */
#include "disklayer/image/open_failures.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"

typedef struct open_failure {
  char *path;
  char *reason;
} open_failure;

/* Few images fail in one enumeration; a user names a handful at most. */
enum { OPEN_FAILURES_MAX = 64 };

static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;
static open_failure failures[OPEN_FAILURES_MAX];
static size_t failure_count;

void open_failures_clear(void)
{
  size_t i;
  pthread_mutex_lock(&failures_lock);
  for (i = 0; i < failure_count; i++) {
    free(failures[i].path);
    free(failures[i].reason);
  }
  failure_count = 0;
  pthread_mutex_unlock(&failures_lock);
}

void open_failure_note(const char *path, const char *reason)
{
  size_t i;
  if (path == NULL || reason == NULL)
    return;
  pthread_mutex_lock(&failures_lock);
  for (i = 0; i < failure_count && strcmp(failures[i].path, path) != 0; i++)
    ;
  /* A known path keeps its slot and index, and can be updated even when the table is full. */
  if (i < failure_count) {
    free(failures[i].reason);
    failures[i].reason = copy_text(reason);
  } else if (failure_count < OPEN_FAILURES_MAX) {
    failures[failure_count].path = copy_text(path);
    failures[failure_count].reason = copy_text(reason);
    failure_count++;
  }
  pthread_mutex_unlock(&failures_lock);
}

const char *open_failure_reason(int error)
{
  if (error == ENOTBLK)
    return "既不是普通文件也不是块设备";
  if (error == EISDIR)
    return "是文件夹，不是映像文件或块设备";
  return strerror(error);
}

size_t open_failure_count(void)
{
  size_t count;
  pthread_mutex_lock(&failures_lock);
  count = failure_count;
  pthread_mutex_unlock(&failures_lock);
  return count;
}

int open_failure_get(size_t index, char *path, size_t path_size, char *reason, size_t reason_size)
{
  int result = -1;
  pthread_mutex_lock(&failures_lock);
  if (index < failure_count) {
    if (path != NULL && path_size > 0)
      snprintf(path, path_size, "%s", failures[index].path);
    if (reason != NULL && reason_size > 0)
      snprintf(reason, reason_size, "%s", failures[index].reason);
    /* Success depends on the index alone; a null or zero-sized buffer just skips that text. */
    result = 0;
  }
  pthread_mutex_unlock(&failures_lock);
  return result;
}

int sector_size_supported(uint32_t size)
{
  /* 1536 is in range but refused, as 1536 & 1535 leaves 1024. */
  return size >= 512 && size <= 4096 && (size & (size - 1)) == 0;
}
