/* The device list ("\\.\PhysicalDriveN") and the device names. */
#include "platform/rv_platform_common.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Turns Windows-style device names into Linux paths. rv_platform_resolve copies a plain path
   unchanged and maps names with the device prefix, either by drive number or by drive letter.
   Drive numbers start at 0 and index the colon-separated RV_DISKS list when that variable is set,
   otherwise the sorted whole disks of sysfs. Empty list items are skipped without using up a
   number, so in "a::b" number 1 is b. */
static int rv_disks_entry(const char *list, unsigned int n, char *path, size_t size)
{
  const char *p = list;
  unsigned int index = 0;
  while (*p != '\0') {
    const char *end = strchr(p, ':');
    size_t len;
    if (end == NULL)
      end = p + strlen(p);
    len = (size_t)(end - p);
    if (len > 0) {
      if (index == n) {
        if (len >= size) {
          errno = ENAMETOOLONG;
          return -1;
        }
        memcpy(path, p, len);
        path[len] = '\0';
        return 0;
      }
      index++;
    }
    p = *end != '\0' ? end + 1 : end;
  }
  errno = ENOENT;
  return -1;
}

/* Whole disks only: partitions carry a "partition" file; ram disks and
 * devices without media (size 0: unbound loops, empty zram, nbd) are left
 * out so they do not take up drive numbers. */
static int keep_block_entry(const char *block_dir, const char *name)
{
  char dir[RV_PLATFORM_PATH_MAX];
  char path[RV_PLATFORM_PATH_MAX];
  char text[64];
  if (name[0] == '.' || strncmp(name, "ram", 3) == 0)
    return 0;
  if (rvp_join(dir, sizeof(dir), block_dir, "/", name) != 0)
    return 0;
  if (rvp_join(path, sizeof(path), dir, "/partition", "") != 0 || rvp_path_exists(path))
    return 0;
  /* An entry whose size cannot be read is kept; only one that parses to 0 is dropped. */
  if (rvp_join(path, sizeof(path), dir, "/size", "") == 0 && rvp_read_text(path, text, sizeof(text)) > 0 &&
      strtoull(text, NULL, 10) == 0)
    return 0;
  return 1;
}

/* readdir promises no order, so sorting is what makes the numbers repeatable. The order is by
   bytes: sda, sdaa, sdb become 0, 1, 2, and a disk added in between shifts the later ones. */
static int compare_names(const void *a, const void *b)
{
  return strcmp(*(char *const *)a, *(char *const *)b);
}

static int sysfs_disk_entry(unsigned int n, char *path, size_t size)
{
  char block_dir[RV_PLATFORM_PATH_MAX];
  char **names = NULL;
  size_t count = 0, capacity = 0, i;
  struct dirent *entry;
  DIR *dir;
  int result = -1;
  int error = ENOENT;

  if (rvp_join(block_dir, sizeof(block_dir), rvp_sysfs(), "/block", "") != 0)
    return -1;
  dir = opendir(block_dir);
  if (dir == NULL)
    return -1;
  while ((entry = readdir(dir)) != NULL) {
    if (!keep_block_entry(block_dir, entry->d_name))
      continue;
    if (count == capacity) {
      size_t grown = capacity != 0 ? capacity * 2 : 32;
      char **bigger = (char **)realloc(names, grown * sizeof(*names));
      if (bigger == NULL) {
        error = ENOMEM;
        goto done;
      }
      names = bigger;
      capacity = grown;
    }
    names[count] = strdup(entry->d_name);
    if (names[count] == NULL) {
      error = ENOMEM;
      goto done;
    }
    /* Counted only once the copy exists, so the cleanup at done frees valid names alone. */
    count++;
  }
  qsort(names, count, sizeof(*names), compare_names);
  if (n < count) {
    /* sysfs writes '/' in device names as '!' (cciss!c0d0 is /dev/cciss/c0d0) */
    char *c;
    if (rvp_join(path, size, "/dev/", names[n], "") != 0) {
      error = ENAMETOOLONG;
      goto done;
    }
    for (c = path; *c != '\0'; c++)
      if (*c == '!')
        *c = '/';
    result = 0;
  }
done:
  closedir(dir);
  for (i = 0; i < count; i++)
    free(names[i]);
  free(names);
  /* Set last, because closedir and free may change errno. ENOENT remains when n is past the last
     disk. */
  if (result != 0)
    errno = error;
  return result;
}

int rv_platform_physical_drive(unsigned int n, char *path, size_t size)
{
  const char *list = getenv("RV_DISKS");
  /* A variable that is set but empty still takes over and gives no drives at all. */
  if (list != NULL)
    return rv_disks_entry(list, n, path, size);
  return sysfs_disk_entry(n, path, size);
}

static const char device_prefix[] = "\\\\.\\";
static const char physical_drive[] = "PhysicalDrive";

int rv_platform_resolve(const char *name, char *path, size_t size)
{
  const size_t prefix_len = sizeof(device_prefix) - 1;
  const char *rest;
  if (strncmp(name, device_prefix, prefix_len) != 0)
    return rvp_copy_out(name, path, size) == 0 ? RV_NAME_PATH : -1;
  rest = name + prefix_len;
  if (strncmp(rest, physical_drive, sizeof(physical_drive) - 1) == 0) {
    const char *digits = rest + sizeof(physical_drive) - 1;
    unsigned long n = 0;
    const char *d;
    /* Nine digits at most keep n within an unsigned int. A tenth digit stops the loop before the
       end of the text, so the name fails with ENOENT, as "PhysicalDrive" without a number or with
       trailing text does. */
    for (d = digits; *d >= '0' && *d <= '9' && d - digits < 9; d++)
      n = n * 10 + (unsigned long)(*d - '0');
    if (d != digits && *d == '\0')
      return rv_platform_physical_drive((unsigned int)n, path, size) == 0 ? RV_NAME_MAPPED : -1;
  } else if (rest[0] != '\0' && rest[1] == ':' && rest[2] == '\0') {
    return rv_platform_drive_letter(rest[0], path, size, NULL, 0) == 0 ? RV_NAME_MAPPED : -1;
  }
  errno = ENOENT;
  return -1;
}
