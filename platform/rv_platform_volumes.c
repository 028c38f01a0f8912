/* The volumes of the machine: where a block device lies, removable disks
 * and free space. */
#include "platform/rv_platform_common.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

/* Turns a path into a block device number and answers from sysfs what that number stands for: the
   whole disk it belongs to, the byte where it starts there and whether the disk is removable. The
   number found here is what the sysfs queries take, while the free space query works from a path
   alone. On failure they return -1 and leave their results unwritten. */
int rv_platform_block_device_number(const char *path, dev_t *device)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTBLK;
    return -1;
  }
  *device = st.st_rdev;
  return 0;
}

/* <sysfs>/dev/block/MAJ:MIN<tail> */
static int sysfs_block_path(dev_t device, const char *tail, char *out, size_t size)
{
  char number[64];
  char base[RV_PLATFORM_PATH_MAX];
  snprintf(number, sizeof(number), "%u:%u", major(device), minor(device));
  if (rvp_join(base, sizeof(base), rvp_sysfs(), "/dev/block/", number) != 0)
    return -1;
  return rvp_join(out, size, base, tail, "");
}

/* A partition's sysfs folder holds a file named partition, which a whole disk lacks. A path that
   cannot be built also counts as no partition. */
static int is_partition(dev_t device)
{
  char path[RV_PLATFORM_PATH_MAX];
  return sysfs_block_path(device, "/partition", path, sizeof(path)) == 0 && rvp_path_exists(path);
}

int rv_platform_volume_identity(dev_t device, dev_t *disk, uint64_t *start)
{
  char path[RV_PLATFORM_PATH_MAX];
  char text[64];
  unsigned long long sectors, maj, min;
  char *colon;
  if (sysfs_block_path(device, "", path, sizeof(path)) != 0)
    return -1;
  if (!rvp_path_exists(path)) {
    errno = ENOENT;
    return -1;
  }
  if (!is_partition(device)) {
    *disk = device;
    *start = 0;
    return 0;
  }
  if (sysfs_block_path(device, "/start", path, sizeof(path)) != 0 ||
      rvp_read_text(path, text, sizeof(text)) < 0)
    return -1;
  /* sysfs counts the start in units of 512 bytes whatever the disk's sector size: 2048 becomes
     1048576. The bound keeps that product within 64 bits. */
  if (rvp_parse_decimal(text, &sectors) != 0 || sectors > UINT64_MAX / 512) {
    errno = EINVAL;
    return -1;
  }
  /* MAJ:MIN is a link to the partition's folder, which lies inside its disk's folder, so the ..
     behind it leads to the disk. */
  if (sysfs_block_path(device, "/../dev", path, sizeof(path)) != 0 ||
      rvp_read_text(path, text, sizeof(text)) < 0)
    return -1;
  colon = strchr(text, ':');
  if (colon == NULL) {
    errno = EINVAL;
    return -1;
  }
  *colon = '\0';
  if (rvp_parse_decimal(text, &maj) != 0 || rvp_parse_decimal(colon + 1, &min) != 0 || maj > UINT_MAX ||
      min > UINT_MAX) {
    errno = EINVAL;
    return -1;
  }
  *disk = makedev((unsigned int)maj, (unsigned int)min);
  *start = (uint64_t)sectors * 512;
  return 0;
}

int rv_platform_is_removable(dev_t device, int *removable)
{
  char path[RV_PLATFORM_PATH_MAX];
  char text[16];
  /* The removable file belongs to the whole disk, so a partition has to ask one folder up. */
  if (sysfs_block_path(device, is_partition(device) ? "/../removable" : "/removable", path,
                       sizeof(path)) != 0 ||
      rvp_read_text(path, text, sizeof(text)) < 0)
    return -1;
  *removable = strcmp(text, "1") == 0;
  return 0;
}

/* Measures the nearest parent that exists, so a target not yet made can be asked about: with only
   /data present, /data/new/sub is cut to /data/new and then to /data. */
int rv_platform_free_space(const char *path, uint64_t *bytes)
{
  char folder[RV_PLATFORM_PATH_MAX];
  struct statvfs vfs;
  if (rvp_copy_out(path, folder, sizeof(folder)) != 0)
    return -1;
  if (folder[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  for (;;) {
    struct stat st;
    char *slash;
    if (stat(folder, &st) == 0)
      break;
    if (errno != ENOENT && errno != ENOTDIR)
      return -1;
    slash = strrchr(folder, '/');
    if (slash == NULL) {
      strcpy(folder, ".");
      break;
    }
    /* Keeps the root slash, since cutting there would leave an empty path. */
    if (slash == folder) {
      folder[1] = '\0';
      break;
    }
    *slash = '\0';
  }
  /* f_bavail counts the blocks open to ordinary users, in units of f_frsize. */
  if (statvfs(folder, &vfs) != 0)
    return -1;
  *bytes = (uint64_t)vfs.f_bavail * vfs.f_frsize;
  return 0;
}
