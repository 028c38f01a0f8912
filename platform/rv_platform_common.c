/* Test overrides of the system tables and the small helpers every part of
 * the platform layer uses. */
#include "platform/rv_platform_common.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Keeps optional replacement paths for the system tables, and the small path, text and number
   helpers. An empty slot means no override, so its getter falls back to the real sysfs or proc
   path. The getters hand out pointers into the slots, so a later setter call changes the text an
   earlier caller still holds. */
static char sysfs_root[RV_PLATFORM_PATH_MAX];
static char mounts_file[RV_PLATFORM_PATH_MAX];
static char mountinfo_file[RV_PLATFORM_PATH_MAX];

static void set_override(char *slot, const char *value)
{
  /* Cleared first, so a NULL or overlong value switches the override off instead of keeping the
     old one. */
  slot[0] = '\0';
  if (value != NULL && strlen(value) < RV_PLATFORM_PATH_MAX)
    strcpy(slot, value);
}

void rv_platform_set_sysfs_root(const char *root)
{
  set_override(sysfs_root, root);
}

void rv_platform_set_mounts_file(const char *path)
{
  set_override(mounts_file, path);
}

void rv_platform_set_mountinfo_file(const char *path)
{
  set_override(mountinfo_file, path);
}

const char *rvp_sysfs(void)
{
  return sysfs_root[0] != '\0' ? sysfs_root : "/sys";
}

const char *rvp_mounts(void)
{
  return mounts_file[0] != '\0' ? mounts_file : "/proc/self/mounts";
}

const char *rvp_mountinfo(void)
{
  return mountinfo_file[0] != '\0' ? mountinfo_file : "/proc/self/mountinfo";
}

int rvp_copy_out(const char *text, char *out, size_t size)
{
  if (out == NULL)
    return 0;
  if (strlen(text) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(out, text);
  return 0;
}

int rvp_read_text(const char *path, char *out, size_t size)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t got;
  if (fd < 0)
    return -1;
  got = read(fd, out, size - 1);
  close(fd);
  if (got < 0)
    return -1;
  out[got] = '\0';
  /* Measured again, since a NUL byte inside the data ends the text sooner than the read count
     says. */
  got = (ssize_t)strlen(out);
  while (got > 0 && out[got - 1] == '\n')
    out[--got] = '\0';
  return (int)got;
}

int rvp_join(char *out, size_t size, const char *a, const char *b, const char *c)
{
  const size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  if (la + lb + lc >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, a, la);
  memcpy(out + la, b, lb);
  /* The extra byte is c's terminator, for which the >= test above kept room. */
  memcpy(out + la + lb, c, lc + 1);
  return 0;
}

int rvp_path_exists(const char *path)
{
  return access(path, F_OK) == 0;
}

int rvp_parse_decimal(const char *text, unsigned long long *value)
{
  char *end;
  /* strtoull would accept leading blanks and a sign; asking for a digit first refuses " 5", "-1"
     and an empty text. */
  if (!isdigit((unsigned char)text[0]))
    return -1;
  errno = 0;
  *value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0')
    return -1;
  return 0;
}
