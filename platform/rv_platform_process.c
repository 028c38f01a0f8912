/* The single-instance guard and starting another program. */
#include "platform/rv_platform_common.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* A folder fit to hold the lock: a real folder (no link) of our own that
 * nobody else may write to. Another user's folder would let that user hold
 * or remove the lock, and so switch the guard off. */
static int own_private_folder(const char *folder)
{
  struct stat st;
  if (lstat(folder, &st) != 0)
    return 0;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 022) == 0;
}

/* Makes folder 0700 when missing; an existing one must be our own real
 * folder, and is narrowed to 0700. */
static int make_private_folder(const char *folder)
{
  struct stat st;
  if (mkdir(folder, 0700) != 0 && errno != EEXIST)
    return -1;
  if (lstat(folder, &st) != 0)
    return -1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 07777) != 0700 && chmod(folder, 0700) != 0)
    return -1;
  return 0;
}

/* Opens and locks <folder>/<name>.lock: 1 locked, 0 held elsewhere, -1. */
static int lock_in(const char *folder, const char *name, int *fd)
{
  char path[RV_PLATFORM_PATH_MAX];
  struct stat st;
  int lock_fd;
  if (rvp_join(path, sizeof(path), folder, "/", name) != 0 ||
      strlen(path) + sizeof(".lock") > sizeof(path))
    return -1;
  strcat(path, ".lock");
  lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return -1;
  if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    close(lock_fd);
    errno = EPERM;
    return -1;
  }
  while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR)
      continue;
    close(lock_fd);
    if (error == EWOULDBLOCK)
      return 0;
    errno = error;
    return -1;
  }
  *fd = lock_fd;
  return 1;
}

static const char *home_folder(void)
{
  const char *home = getenv("HOME");
  const struct passwd *entry;
  if (home != NULL && home[0] == '/')
    return home;
  entry = getpwuid(getuid());
  if (entry != NULL && entry->pw_dir != NULL && entry->pw_dir[0] == '/')
    return entry->pw_dir;
  return NULL;
}

int rv_platform_instance_lock(const char *name, int *fd)
{
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  const char *home;
  char cache[RV_PLATFORM_PATH_MAX];
  char folder[RV_PLATFORM_PATH_MAX];
  if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0) {
    errno = EINVAL;
    return -1;
  }
  if (runtime != NULL && runtime[0] == '/' && own_private_folder(runtime)) {
    const int result = lock_in(runtime, name, fd);
    if (result >= 0)
      return result;
  }
  /* Never the shared temporary folder: anyone may make the folder there
   * first. The home folder is the user's. */
  home = home_folder();
  if (home == NULL) {
    errno = ENOENT;
    return -1;
  }
  if (rvp_join(cache, sizeof(cache), home, "/", ".cache") != 0 ||
      rvp_join(folder, sizeof(folder), cache, "/", name) != 0)
    return -1;
  if (mkdir(cache, 0700) != 0 && errno != EEXIST)
    return -1;
  if (make_private_folder(folder) != 0)
    return -1;
  return lock_in(folder, name, fd);
}

int rv_platform_instance_unlock(int fd)
{
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  /* Closing the only descriptor of the open file drops its flock; a close
   * that EINTR interrupted has freed the descriptor all the same. */
  if (close(fd) != 0 && errno != EINTR)
    return -1;
  return 0;
}

int rv_platform_spawn(const char *program, char *const argv[])
{
  pid_t pid;
  int error;
  if (program == NULL || program[0] != '/' || argv == NULL || argv[0] == NULL) {
    errno = EINVAL;
    return -1;
  }
  error = posix_spawn(&pid, program, NULL, NULL, argv, environ);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
