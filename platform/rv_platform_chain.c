/* The chain of devices and files a device or a path lives on. */
#include "platform/rv_platform_common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define DEVICE_CHAIN_DEPTH 16

struct chain_walk {
  struct rv_device_chain *chain;
  unsigned char depth[RV_DEVICE_CHAIN_MAX];
  int error;
};

/* A device met whole again after being met as a partition's disk becomes
 * whole. */
static void chain_add_device(struct chain_walk *walk, dev_t device, unsigned int depth, int whole)
{
  struct rv_device_chain *chain = walk->chain;
  size_t i;
  if (depth > DEVICE_CHAIN_DEPTH)
    return;
  for (i = 0; i < chain->device_count; i++)
    if (chain->devices[i] == device) {
      if (whole)
        chain->whole[i] = 1;
      return;
    }
  if (chain->device_count == RV_DEVICE_CHAIN_MAX) {
    walk->error = ENOBUFS;
    return;
  }
  walk->depth[chain->device_count] = (unsigned char)depth;
  chain->whole[chain->device_count] = whole ? 1 : 0;
  chain->devices[chain->device_count++] = device;
}

static void chain_add_file(struct chain_walk *walk, dev_t device, ino_t inode)
{
  struct rv_device_chain *chain = walk->chain;
  size_t i;
  for (i = 0; i < chain->file_count; i++)
    if (chain->files[i].device == device && chain->files[i].inode == inode)
      return;
  if (chain->file_count == RV_DEVICE_CHAIN_MAX) {
    walk->error = ENOBUFS;
    return;
  }
  chain->files[chain->file_count].device = device;
  chain->files[chain->file_count].inode = inode;
  chain->file_count++;
}

static void chain_add_range(struct chain_walk *walk, dev_t disk, uint64_t start, uint64_t length)
{
  struct rv_device_chain *chain = walk->chain;
  size_t i;
  for (i = 0; i < chain->range_count; i++)
    if (chain->ranges[i].disk == disk && chain->ranges[i].start == start &&
        chain->ranges[i].length == length)
      return;
  if (chain->range_count == RV_DEVICE_CHAIN_MAX) {
    walk->error = ENOBUFS;
    return;
  }
  chain->ranges[chain->range_count].disk = disk;
  chain->ranges[chain->range_count].start = start;
  chain->ranges[chain->range_count].length = length;
  chain->range_count++;
}

/* Reads "MAJ:MIN" from <dir><name>/dev. */
static int read_dev_file(struct chain_walk *walk, const char *dir, const char *name, dev_t *device)
{
  char path[RV_PLATFORM_PATH_MAX];
  char text[64];
  unsigned int major_number, minor_number;
  if (rvp_join(path, sizeof(path), dir, name, "/dev") != 0) {
    walk->error = ENAMETOOLONG;
    return -1;
  }
  if (rvp_read_text(path, text, sizeof(text)) <= 0 ||
      sscanf(text, "%u:%u", &major_number, &minor_number) != 2)
    return -1;
  *device = makedev(major_number, minor_number);
  return 0;
}

/* A decimal count of 512-byte units from <node><name>, in bytes. */
static int read_sectors(const char *node, const char *name, uint64_t *bytes)
{
  char path[RV_PLATFORM_PATH_MAX];
  char text[64];
  unsigned long long sectors;
  if (rvp_join(path, sizeof(path), node, name, "") != 0 || rvp_read_text(path, text, sizeof(text)) <= 0 ||
      rvp_parse_decimal(text, &sectors) != 0 || sectors > UINT64_MAX / 512)
    return -1;
  *bytes = (uint64_t)sectors * 512;
  return 0;
}

static int has_sysfs_entry(dev_t device)
{
  char number[32];
  char path[RV_PLATFORM_PATH_MAX];
  snprintf(number, sizeof(number), "%u:%u", major(device), minor(device));
  return rvp_join(path, sizeof(path), rvp_sysfs(), "/dev/block/", number) == 0 && rvp_path_exists(path);
}

/* A partition's entry sits inside its disk's: the disk joins with the
 * partition's range, or whole when that range cannot be read. */
static void chain_follow_partition(struct chain_walk *walk, const char *node, unsigned int depth)
{
  dev_t disk;
  uint64_t start, length;
  if (read_dev_file(walk, node, "/..", &disk) != 0)
    return;
  if (read_sectors(node, "/start", &start) == 0 && read_sectors(node, "/size", &length) == 0 &&
      length <= UINT64_MAX - start) {
    chain_add_range(walk, disk, start, length);
    chain_add_device(walk, disk, depth, 0);
  } else {
    chain_add_device(walk, disk, depth, 1);
  }
}

static void chain_follow_slaves(struct chain_walk *walk, const char *node, unsigned int depth)
{
  char dir[RV_PLATFORM_PATH_MAX];
  struct dirent *entry;
  DIR *slaves;
  dev_t member;
  if (rvp_join(dir, sizeof(dir), node, "/slaves/", "") != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  slaves = opendir(dir);
  if (slaves == NULL)
    return;
  while ((entry = readdir(slaves)) != NULL)
    if (entry->d_name[0] != '.' && read_dev_file(walk, dir, entry->d_name, &member) == 0)
      chain_add_device(walk, member, depth, 1);
  closedir(slaves);
}

static int mount_point_holds(const char *mount_point, const char *path)
{
  const size_t len = strlen(mount_point);
  if (strcmp(mount_point, "/") == 0)
    return path[0] == '/';
  return strncmp(path, mount_point, len) == 0 && (path[len] == '\0' || path[len] == '/');
}

/* The source of the mount of device in the mount table; without a line for
 * that number, of the mount whose mount point holds path (when given). */
static int find_mount_source(dev_t device, const char *path, char *source, size_t size)
{
  char real[PATH_MAX];
  char mount_point[RV_PLATFORM_PATH_MAX];
  char type[256];
  char line_source[RV_PLATFORM_PATH_MAX];
  char by_path[RV_PLATFORM_PATH_MAX];
  size_t best = 0;
  int have_path = path != NULL && realpath(path, real) != NULL;
  int by_number = 0, found_path = 0;
  char *line = NULL;
  size_t line_size = 0;
  FILE *table = fopen(rvp_mountinfo(), "re");
  if (table == NULL)
    return -1;
  while (getline(&line, &line_size, table) >= 0) {
    dev_t line_device;
    if (rv_platform_parse_mountinfo_line(line, &line_device, mount_point, sizeof(mount_point), type,
                                         sizeof(type), line_source, sizeof(line_source)) != 0)
      continue;
    if (line_device == device) {
      /* the last line of a number is the mount on top */
      by_number = rvp_copy_out(line_source, source, size) == 0;
    } else if (have_path && mount_point_holds(mount_point, real) && strlen(mount_point) >= best) {
      best = strlen(mount_point);
      strcpy(by_path, line_source);
      found_path = 1;
    }
  }
  free(line);
  fclose(table);
  if (by_number)
    return 0;
  if (found_path)
    return rvp_copy_out(by_path, source, size);
  errno = ENOENT;
  return -1;
}

static void chain_follow_mount(struct chain_walk *walk, dev_t device, const char *path,
                               unsigned int depth);

/* A file or device a chain writes through: a loop device's backing file or
 * the source of a mount. A regular file is listed with the device that
 * holds it; other kinds of source (tmpfs, a server's share) end here. */
static void chain_follow_source(struct chain_walk *walk, const char *source, unsigned int depth)
{
  struct stat st;
  if (source[0] != '/' || stat(source, &st) != 0)
    return;
  if (S_ISBLK(st.st_mode)) {
    chain_add_device(walk, st.st_rdev, depth, 1);
  } else if (S_ISREG(st.st_mode)) {
    chain_add_file(walk, st.st_dev, st.st_ino);
    chain_add_device(walk, st.st_dev, depth, 1);
    /* Placed here, while the file's path is known. */
    if (!has_sysfs_entry(st.st_dev))
      chain_follow_mount(walk, st.st_dev, source, depth + 1);
  }
}

static void chain_follow_mount(struct chain_walk *walk, dev_t device, const char *path,
                               unsigned int depth)
{
  char source[RV_PLATFORM_PATH_MAX];
  if (depth > DEVICE_CHAIN_DEPTH || find_mount_source(device, path, source, sizeof(source)) != 0)
    return;
  chain_follow_source(walk, source, depth);
}

static void chain_follow_backing_file(struct chain_walk *walk, const char *node,
                                      unsigned int depth)
{
  char path[RV_PLATFORM_PATH_MAX];
  char backing[RV_PLATFORM_PATH_MAX + 1];
  char *line_end;
  if (rvp_join(path, sizeof(path), node, "/loop/backing_file", "") != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  if (rvp_read_text(path, backing, sizeof(backing)) <= 0)
    return;
  line_end = strchr(backing, '\n');
  if (line_end != NULL)
    *line_end = '\0';
  else if (strlen(backing) >= RV_PLATFORM_PATH_MAX) {
    walk->error = ENAMETOOLONG;
    return;
  }
  chain_follow_source(walk, backing, depth);
}

/* The devices one step below device; path, when known, is a path on it. */
static void chain_follow(struct chain_walk *walk, dev_t device, unsigned int depth,
                         const char *path)
{
  char number[32];
  char link[RV_PLATFORM_PATH_MAX];
  char node[PATH_MAX];
  char partition[RV_PLATFORM_PATH_MAX];
  snprintf(number, sizeof(number), "%u:%u", major(device), minor(device));
  if (rvp_join(link, sizeof(link), rvp_sysfs(), "/dev/block/", number) != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  if (realpath(link, node) == NULL) {
    chain_follow_mount(walk, device, path, depth + 1);
    return;
  }
  if (rvp_join(partition, sizeof(partition), node, "/partition", "") != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  if (rvp_path_exists(partition))
    chain_follow_partition(walk, node, depth + 1);
  chain_follow_slaves(walk, node, depth + 1);
  chain_follow_backing_file(walk, node, depth + 1);
}

static int walk_chain(dev_t device, const char *path, struct rv_device_chain *chain)
{
  struct chain_walk walk;
  size_t i;
  walk.chain = chain;
  walk.error = 0;
  chain->device_count = 0;
  chain->file_count = 0;
  chain->range_count = 0;
  chain_add_device(&walk, device, 0, 1);
  /* The device list doubles as the queue of devices still to follow. */
  for (i = 0; i < chain->device_count; i++)
    chain_follow(&walk, chain->devices[i], walk.depth[i], i == 0 ? path : NULL);
  if (walk.error != 0) {
    errno = walk.error;
    return -1;
  }
  return 0;
}

int rv_platform_device_chain(dev_t device, struct rv_device_chain *chain)
{
  return walk_chain(device, NULL, chain);
}

int rv_platform_path_chain(const char *path, struct rv_device_chain *chain)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  return walk_chain(st.st_dev, path, chain);
}

int rv_platform_fd_chain(int fd, struct rv_device_chain *chain)
{
  struct stat st, up_st;
  char link[64];
  char real[PATH_MAX];
  int at, result;
  if (fstat(fd, &st) != 0)
    return -1;
  at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (at < 0)
    return -1;
  /* The mount is found by the folder's path, which past PATH_MAX cannot be
   * told: the nearest folder above it on the same device stands in. */
  for (;;) {
    snprintf(link, sizeof(link), "/proc/self/fd/%d", at);
    if (realpath(link, real) != NULL || errno != ENAMETOOLONG)
      break;
    {
      const int up = openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (up < 0)
        break;
      if (fstat(up, &up_st) != 0 || up_st.st_dev != st.st_dev) {
        close(up);
        break;
      }
      close(at);
      at = up;
    }
  }
  result = walk_chain(st.st_dev, link, chain);
  close(at);
  return result;
}
