/* Preloaded into the program by a window test: every pread of a file whose
 * path ends in RV_HOLD_NAME waits while the file RV_HOLD_GATE exists, as the
 * reads of a dying disk hang. The first read held makes RV_HOLD_GATE.held,
 * so that the test knows a read hangs. While the file RV_FAIL_GATE exists,
 * the same reads fail at once (EIO) instead, as a dead disk's do. With
 * RV_HOLD_EXIT set, the process's quick end (quick_exit) waits in the same
 * way while the file it names exists, as a slow end of a process would: the
 * test can start another instance while this one still ends. Built by the
 * test with the system's compiler, without the program's sanitizers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int held_file(int fd)
{
  const char *name = getenv("RV_HOLD_NAME");
  char link[64];
  char path[PATH_MAX];
  ssize_t length;
  size_t name_length;
  if (name == NULL || name[0] == '\0')
    return 0;
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  length = readlink(link, path, sizeof(path) - 1);
  if (length <= 0)
    return 0;
  path[length] = '\0';
  name_length = strlen(name);
  return (size_t)length >= name_length && strcmp(path + length - name_length, name) == 0;
}

static void hold(const char *gate)
{
  char mark[PATH_MAX];
  const struct timespec step = {0, 10 * 1000 * 1000};
  int fd;
  if (gate == NULL || access(gate, F_OK) != 0)
    return;
  snprintf(mark, sizeof(mark), "%s.held", gate);
  fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
  while (access(gate, F_OK) == 0)
    nanosleep(&step, NULL);
}

typedef ssize_t (*pread_function)(int, void *, size_t, off_t);

static ssize_t held_pread(pread_function *next, const char *symbol, int fd, void *buffer, size_t count,
                          off_t offset)
{
  if (*next == NULL)
    *next = (pread_function)dlsym(RTLD_NEXT, symbol);
  if (held_file(fd)) {
    const char *failing = getenv("RV_FAIL_GATE");
    if (failing != NULL && access(failing, F_OK) == 0) {
      errno = EIO;
      return -1;
    }
    hold(getenv("RV_HOLD_GATE"));
  }
  return (*next)(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset)
{
  static pread_function next;
  return held_pread(&next, "pread64", fd, buffer, count, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
  static pread_function next;
  return held_pread(&next, "pread", fd, buffer, count, offset);
}

typedef void (*exit_function)(int);

__attribute__((noreturn)) void quick_exit(int status)
{
  const exit_function next = (exit_function)dlsym(RTLD_NEXT, "quick_exit");
  hold(getenv("RV_HOLD_EXIT"));
  if (next != NULL)
    next(status);
  _exit(status);
}
