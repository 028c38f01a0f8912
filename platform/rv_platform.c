/*
 * Maps the program's drive names to Linux devices and answers questions about them: disks come
 * from RV_DISKS or sysfs, lettered volumes from the mount table, sizes from ioctls. It also
 * follows a device or path down to the disks, files and ranges it rests on, tells when the mount
 * table changes, transfers data at given offsets and holds the instance lock. Failures are told by
 * the return value, in general with errno set, which helpers do themselves where no system call
 * did. The path overrides are static and unlocked, so set them before other threads call in.
 */
#include "platform/rv_platform.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* Both ends count: 90 - 67 + 1 = 24 letters. It also sizes the list of devices met in
   rv_platform_drive_letter. */
#define DRIVE_LETTER_COUNT ('Z' - 'C' + 1)

/* An empty string in one of these three slots means no override, and the kernel's own path is
   used. */
static char sysfs_root[RV_PLATFORM_PATH_MAX];
static char mounts_file[RV_PLATFORM_PATH_MAX];
static char mountinfo_file[RV_PLATFORM_PATH_MAX];

static void set_override(char *slot, const char *value)
{
  /* Cleared first, so NULL or a path that does not fit brings the default back. A long path is
     dropped whole, as a cut one would name another file. */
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

static const char *sysfs(void)
{
  return sysfs_root[0] != '\0' ? sysfs_root : "/sys";
}

static const char *mounts(void)
{
  return mounts_file[0] != '\0' ? mounts_file : "/proc/self/mounts";
}

static const char *mountinfo(void)
{
  return mountinfo_file[0] != '\0' ? mountinfo_file : "/proc/self/mountinfo";
}

static int copy_out(const char *text, char *out, size_t size)
{
  /* Without a buffer the copy counts as done, which lets a caller of rv_platform_drive_letter ask
     for the device or the mount point alone. */
  if (out == NULL)
    return 0;
  if (strlen(text) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(out, text);
  return 0;
}

/* Reads a small text file, without its line end. Length, or -1. */
static int read_text(const char *path, char *out, size_t size)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t got;
  if (fd < 0)
    return -1;
  /* One byte is kept for the terminator, so size must be at least 1. A longer file is cut without
     notice; callers that care compare the length with their buffer. */
  got = read(fd, out, size - 1);
  close(fd);
  if (got < 0)
    return -1;
  out[got] = '\0';
  /* Measured again because a zero byte inside the data ends the text early. */
  got = (ssize_t)strlen(out);
  while (got > 0 && out[got - 1] == '\n')
    out[--got] = '\0';
  return (int)got;
}

/* out := a + b + c; -1 when it does not fit. */
static int join(char *out, size_t size, const char *a, const char *b, const char *c)
{
  const size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  /* The sum must stay below size to leave room for the terminator, which the last memcpy brings
     along. out must not be one of the parts, as memcpy does not allow overlap. */
  if (la + lb + lc >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, a, la);
  memcpy(out + la, b, lb);
  memcpy(out + la + lb, c, lc + 1);
  return 0;
}

static int path_exists(const char *path)
{
  return access(path, F_OK) == 0;
}

static int parse_decimal(const char *text, unsigned long long *value)
{
  char *end;
  /* strtoull would accept leading blanks and a sign, and turn "-1" into a huge number. This test
     also refuses an empty text. */
  if (!isdigit((unsigned char)text[0]))
    return -1;
  /* strtoull tells an overflow only through errno, so an old value has to be cleared first. The
     end check after it refuses "12x". */
  errno = 0;
  *value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0')
    return -1;
  return 0;
}

/* ---- device list ---- */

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
    /* Empty entries get no number: in "/dev/sda::/dev/sdb" entry 1 is /dev/sdb. */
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
    /* After the last entry p stays on the terminator, where the loop ends, and does not step past
       it. */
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
  if (join(dir, sizeof(dir), block_dir, "/", name) != 0)
    return 0;
  if (join(path, sizeof(path), dir, "/partition", "") != 0 || path_exists(path))
    return 0;
  /* Only a size that was read and is 0 drops the device; one whose size file is missing or empty
     is kept. */
  if (join(path, sizeof(path), dir, "/size", "") == 0 && read_text(path, text, sizeof(text)) > 0 &&
      strtoull(text, NULL, 10) == 0)
    return 0;
  return 1;
}

static int compare_names(const void *a, const void *b)
{
  /* The arguments point at elements of the name array, hence the extra level. Plain byte order
     decides the drive numbers: sda, sdaa, sdb. */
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
  /* The cleanup may change errno, so the reason is kept here and set at the end. */
  int error = ENOENT;

  if (join(block_dir, sizeof(block_dir), sysfs(), "/block", "") != 0)
    return -1;
  dir = opendir(block_dir);
  if (dir == NULL)
    return -1;
  while ((entry = readdir(dir)) != NULL) {
    if (!keep_block_entry(block_dir, entry->d_name))
      continue;
    if (count == capacity) {
      size_t grown = capacity != 0 ? capacity * 2 : 32;
      /* Kept apart from names, because a failed realloc leaves the old block in place and the
         cleanup still has to free it. The capacity goes 32, 64, 128. */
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
    count++;
  }
  /* readdir gives no fixed order, so the complete list is sorted before n picks from it; otherwise
     a drive number could mean another disk at the next call. */
  qsort(names, count, sizeof(*names), compare_names);
  if (n < count) {
    /* sysfs writes '/' in device names as '!' (cciss!c0d0 is /dev/cciss/c0d0) */
    char *c;
    if (join(path, size, "/dev/", names[n], "") != 0) {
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
  if (result != 0)
    errno = error;
  return result;
}

int rv_platform_physical_drive(unsigned int n, char *path, size_t size)
{
  /* A variable that is set but empty still counts: the list then has no entries, each number gives
     ENOENT and sysfs is not asked. */
  const char *list = getenv("RV_DISKS");
  if (list != NULL)
    return rv_disks_entry(list, n, path, size);
  return sysfs_disk_entry(n, path, size);
}

/* ---- mount table ---- */

static int is_field_end(char c)
{
  return c == '\0' || c == ' ' || c == '\t' || c == '\n';
}

static int is_octal(char c)
{
  return c >= '0' && c <= '7';
}

/* Returns the place just after the field, from where the next call goes on, or NULL when the line
   has no further field or this one does not fit. */
static const char *decode_field(const char *p, char *out, size_t size)
{
  size_t len = 0;
  while (*p == ' ' || *p == '\t')
    p++;
  if (is_field_end(*p))
    return NULL;
  while (!is_field_end(*p)) {
    char c;
    /* Mount tables write blanks inside a path as octal escapes: \040 gives (4 << 3) = 32, a space.
       A first digit up to 3 keeps the value within a byte, and the tests stop at the first
       mismatch, so they do not read past the line's end. */
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && is_octal(p[2]) && is_octal(p[3])) {
      c = (char)(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
      p += 4;
    } else {
      c = *p++;
    }
    if (len + 1 >= size)
      return NULL;
    out[len++] = c;
  }
  out[len] = '\0';
  return p;
}

int rv_platform_parse_mount_line(const char *line, char *source, size_t source_size,
                                 char *target, size_t target_size)
{
  /* The rest of the line is ignored. On failure the buffers may already hold part of the answer. */
  const char *p = decode_field(line, source, source_size);
  if (p == NULL || decode_field(p, target, target_size) == NULL) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int rv_platform_drive_letter(char letter, char *device, size_t device_size, char *mount_point,
                             size_t mount_point_size)
{
  /* Device numbers of the volumes counted so far. The loop ends when count reaches index, which is
     at most 23, so the 24 places suffice. */
  dev_t seen[DRIVE_LETTER_COUNT];
  size_t count = 0;
  int index;
  char *line = NULL;
  size_t line_size = 0;
  char source[RV_PLATFORM_PATH_MAX];
  char target[RV_PLATFORM_PATH_MAX];
  int result = -1;
  int error = ENOENT;
  FILE *table;

  /* RV_DISKS names exactly the disks to use; no volumes beside them. */
  if (getenv("RV_DISKS") != NULL) {
    errno = ENOENT;
    return -1;
  }
  letter = (char)toupper((unsigned char)letter);
  if (letter < 'C' || letter > 'Z') {
    errno = ENOENT;
    return -1;
  }
  /* C is 0, so D asks for the second distinct block device in the order of the mount table.
     Letters thus depend on what is mounted and can move when that changes. */
  index = letter - 'C';
  table = fopen(mounts(), "re");
  if (table == NULL)
    return -1;
  while (getline(&line, &line_size, table) >= 0) {
    struct stat st;
    size_t i;
    if (rv_platform_parse_mount_line(line, source, sizeof(source), target, sizeof(target)) != 0)
      continue;
    /* Leaves out mounts without a block device as their source, such as proc, tmpfs and network
       shares. */
    if (stat(source, &st) != 0 || !S_ISBLK(st.st_mode))
      continue;
    /* Compared by device number, so a volume mounted twice, or under two device names, takes one
       letter and keeps its first mount point. */
    for (i = 0; i < count && seen[i] != st.st_rdev; i++)
      ;
    if (i < count)
      continue;
    if ((int)count == index) {
      if (copy_out(source, device, device_size) == 0 &&
          copy_out(target, mount_point, mount_point_size) == 0)
        result = 0;
      else
        error = errno;
      break;
    }
    seen[count++] = st.st_rdev;
  }
  free(line);
  fclose(table);
  /* Set last, because free and fclose may change errno. */
  if (result != 0)
    errno = error;
  return result;
}

/* ---- names ---- */

static const char device_prefix[] = "\\\\.\\";
static const char physical_drive[] = "PhysicalDrive";

/* Names in the Windows device form are mapped: a PhysicalDrive number to a whole disk, a letter
   with a colon to a mounted volume. A name without the prefix is handed back as a path, without a
   check that it exists; a prefixed name of another shape gives ENOENT. */
int rv_platform_resolve(const char *name, char *path, size_t size)
{
  const size_t prefix_len = sizeof(device_prefix) - 1;
  const char *rest;
  if (strncmp(name, device_prefix, prefix_len) != 0)
    return copy_out(name, path, size) == 0 ? RV_NAME_PATH : -1;
  rest = name + prefix_len;
  if (strncmp(rest, physical_drive, sizeof(physical_drive) - 1) == 0) {
    const char *digits = rest + sizeof(physical_drive) - 1;
    unsigned long n = 0;
    const char *d;
    /* At most nine digits are taken, so n stays below 1000000000 and fits an unsigned int. A tenth
       digit is left unread, and the end check below then refuses the name. */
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

/* ---- opening and queries ---- */

int rv_platform_is_regular_file(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int rv_platform_open(const char *path, int read_write)
{
  struct stat st;
  /* O_NOCTTY keeps a terminal opened by name from becoming the controlling one; O_CLOEXEC keeps
     the descriptor out of started programs. */
  int fd = open(path, (read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  /* A folder opens without error for reading, so it is turned away here with the errno that
     opening it for writing would give. */
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int rv_platform_close(int fd)
{
  return close(fd);
}

int rv_platform_sector_size(int fd, uint32_t *bytes)
{
  int value = 0;
  /* This is the logical sector size. The ioctl fails on an image file, so the caller needs a size
     of its own there. */
  if (ioctl(fd, BLKSSZGET, &value) != 0)
    return -1;
  *bytes = value > 0 ? (uint32_t)value : 0;
  return 0;
}

int rv_platform_geometry(int fd, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors)
{
  struct hd_geometry geometry;
  memset(&geometry, 0, sizeof(geometry));
  if (ioctl(fd, HDIO_GETGEO, &geometry) != 0)
    return -1;
  /* Heads and sectors divide every offset conversion. */
  if (geometry.heads == 0 || geometry.sectors == 0) {
    errno = EINVAL;
    return -1;
  }
  *cylinders = geometry.cylinders;
  *heads = geometry.heads;
  *sectors = geometry.sectors;
  return 0;
}

int rv_platform_device_length(int fd, uint64_t *bytes)
{
  uint64_t length = 0;
  if (ioctl(fd, BLKGETSIZE64, &length) != 0)
    return -1;
  *bytes = length;
  return 0;
}

int rv_platform_file_size(int fd, uint64_t *bytes)
{
  struct stat st;
  /* Success with 0 bytes can mean an empty file, but also something that is not a regular file,
     such as a device; a device's length comes from rv_platform_device_length. */
  if (fstat(fd, &st) != 0)
    return -1;
  *bytes = S_ISREG(st.st_mode) && st.st_size > 0 ? (uint64_t)st.st_size : 0;
  return 0;
}

int rv_platform_volume_total(const char *volume, uint64_t *bytes)
{
  char mount_point[RV_PLATFORM_PATH_MAX];
  struct statvfs vfs;
  /* Accepts exactly one character and a colon. Checked from left to right, so a shorter string is
     not read past its end. */
  if (volume[0] == '\0' || volume[1] != ':' || volume[2] != '\0') {
    errno = ENOENT;
    return -1;
  }
  if (rv_platform_drive_letter(volume[0], NULL, 0, mount_point, sizeof(mount_point)) != 0)
    return -1;
  /* statvfs counts blocks in units of f_frsize and not of f_bsize, which may be larger. The result
     is the file system's size, which can be less than that of the device. */
  if (statvfs(mount_point, &vfs) != 0)
    return -1;
  *bytes = (uint64_t)vfs.f_blocks * vfs.f_frsize;
  return 0;
}

int rv_platform_seek_end(int fd, uint64_t *position)
{
  /* This moves the descriptor's position, so a later rv_platform_read starts at the end. The pread
     and pwrite calls do not use the position. */
  off_t end = lseek(fd, 0, SEEK_END);
  if (end == (off_t)-1)
    return -1;
  *position = (uint64_t)end;
  return 0;
}

int rv_platform_sysfs_ids(unsigned int major, unsigned int minor, char *vendor,
                          size_t vendor_size, char *product, size_t product_size)
{
  char number[32];
  char device[RV_PLATFORM_PATH_MAX];
  char base[RV_PLATFORM_PATH_MAX];
  char path[RV_PLATFORM_PATH_MAX];
  int have_vendor, have_product;
  snprintf(number, sizeof(number), "%u:%u", major, minor);
  if (join(device, sizeof(device), sysfs(), "/dev/block/", number) != 0 ||
      join(path, sizeof(path), device, "/partition", "") != 0)
    return -1;
  /* A partition's directory sits inside its disk's; the disk holds the ids. */
  if (join(base, sizeof(base), device, path_exists(path) ? "/.." : "", "") != 0)
    return -1;
  /* The two names are read independently and one of them is enough. One that cannot be read
     becomes an empty string, so the caller does not see old buffer contents. */
  have_vendor = join(path, sizeof(path), base, "/device/vendor", "") == 0 &&
                read_text(path, vendor, vendor_size) >= 0;
  if (!have_vendor)
    vendor[0] = '\0';
  have_product = join(path, sizeof(path), base, "/device/model", "") == 0 &&
                 read_text(path, product, product_size) >= 0;
  if (!have_product)
    product[0] = '\0';
  if (!have_vendor && !have_product) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int rv_platform_storage_ids(int fd, char *vendor, size_t vendor_size, char *product,
                            size_t product_size)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  return rv_platform_sysfs_ids(major(st.st_rdev), minor(st.st_rdev), vendor, vendor_size,
                               product, product_size);
}

/* ---- device chains ---- */

#define DEVICE_CHAIN_DEPTH 16

/* State of one walk over the devices below a starting point. The walk goes on after an error,
   which walk_chain returns at the end. */
struct chain_walk {
  struct rv_device_chain *chain;
  /* Steps from the start to the device at the same index in chain->devices. Values stay within 16,
     so a byte is enough. */
  unsigned char depth[RV_DEVICE_CHAIN_MAX];
  int error;
};

/* A device met whole again after being met as a partition's disk becomes
 * whole. */
static void chain_add_device(struct chain_walk *walk, dev_t device, unsigned int depth, int whole)
{
  struct rv_device_chain *chain = walk->chain;
  size_t i;
  /* The start has depth 0 and 16 is the deepest kept. A device below that is left out without an
     error. */
  if (depth > DEVICE_CHAIN_DEPTH)
    return;
  /* Listing a device once also ends the walk when chains meet again or form a loop, since a known
     device is not queued a second time. */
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
  /* A file is known by device and inode, so hard links or different paths to it count once. */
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
  /* Only an identical range is a repeat; ranges that overlap are kept side by side. */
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
  /* The parts are joined as they are, so the caller supplies the slash: node with "/..", or
     "<node>/slaves/" with an entry's name. */
  if (join(path, sizeof(path), dir, name, "/dev") != 0) {
    walk->error = ENAMETOOLONG;
    return -1;
  }
  /* An unreadable or odd file is not an error of the walk: the caller gets -1 and handles the
     missing number. */
  if (read_text(path, text, sizeof(text)) <= 0 ||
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
  /* sysfs counts in 512-byte units whatever the disk's sector size is: 2048 gives 1048576 bytes.
     The bound is tested before the multiplication so that it cannot wrap. */
  if (join(path, sizeof(path), node, name, "") != 0 || read_text(path, text, sizeof(text)) <= 0 ||
      parse_decimal(text, &sectors) != 0 || sectors > UINT64_MAX / 512)
    return -1;
  *bytes = (uint64_t)sectors * 512;
  return 0;
}

static int has_sysfs_entry(dev_t device)
{
  char number[32];
  char path[RV_PLATFORM_PATH_MAX];
  /* Device numbers that a file system makes up for itself, as tmpfs and btrfs do, have no entry
     here. */
  snprintf(number, sizeof(number), "%u:%u", major(device), minor(device));
  return join(path, sizeof(path), sysfs(), "/dev/block/", number) == 0 && path_exists(path);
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
    /* The disk is added as not whole, so what is used of it stands in the ranges alone. A reader
       of the chain must look at both lists. */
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
  if (join(dir, sizeof(dir), node, "/slaves/", "") != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  slaves = opendir(dir);
  if (slaves == NULL)
    return;
  /* A stacked device, such as a RAID or device-mapper volume, lists its members here. Each is
     taken whole, even if it is a partition; its disk joins when the walk reaches that member. */
  while ((entry = readdir(slaves)) != NULL)
    if (entry->d_name[0] != '.' && read_dev_file(walk, dir, entry->d_name, &member) == 0)
      chain_add_device(walk, member, depth, 1);
  closedir(slaves);
}

static int mount_point_holds(const char *mount_point, const char *path)
{
  const size_t len = strlen(mount_point);
  /* The root needs its own case: after its single slash comes a name, not another slash, so the
     test below would refuse "/home". */
  if (strcmp(mount_point, "/") == 0)
    return path[0] == '/';
  /* The character after the match must end the path or be a slash: "/mnt/a" holds "/mnt/a/x" but
     not "/mnt/ab". */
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
  /* The table lists real paths, so links in the given path are resolved before comparing. */
  int have_path = path != NULL && realpath(path, real) != NULL;
  int by_number = 0, found_path = 0;
  char *line = NULL;
  size_t line_size = 0;
  FILE *table = fopen(mountinfo(), "re");
  if (table == NULL)
    return -1;
  while (getline(&line, &line_size, table) >= 0) {
    dev_t line_device;
    if (rv_platform_parse_mountinfo_line(line, &line_device, mount_point, sizeof(mount_point), type,
                                         sizeof(type), line_source, sizeof(line_source)) != 0)
      continue;
    if (line_device == device) {
      /* the last line of a number is the mount on top */
      by_number = copy_out(line_source, source, size) == 0;
    } else if (have_path && mount_point_holds(mount_point, real) && strlen(mount_point) >= best) {
      /* The longest mount point that holds the path wins, so "/home" beats "/". Equal lengths pass
         the test too, which lets a later mount on the same point replace the one it covers. */
      best = strlen(mount_point);
      strcpy(by_path, line_source);
      found_path = 1;
    }
  }
  free(line);
  fclose(table);
  /* A line with the device's own number is preferred to a match by path. */
  if (by_number)
    return 0;
  if (found_path)
    return copy_out(by_path, source, size);
  errno = ENOENT;
  return -1;
}

/* Declared ahead because this and chain_follow_source call each other. The depth rises by one on
   each round, so the recursion ends at the depth limit. */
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
    /* st_rdev is the device that the node stands for; st_dev would be the one that stores the
       node. */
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
  /* One byte longer than a path may be, so that a path that was cut can be told: without a line
     end, RV_PLATFORM_PATH_MAX characters or more mean too long. */
  char backing[RV_PLATFORM_PATH_MAX + 1];
  char *line_end;
  if (join(path, sizeof(path), node, "/loop/backing_file", "") != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  /* Devices other than loop devices have no such file and end here, without an error. */
  if (read_text(path, backing, sizeof(backing)) <= 0)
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
  if (join(link, sizeof(link), sysfs(), "/dev/block/", number) != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  /* The entry is a link. It is resolved so that ".." in chain_follow_partition leads to the disk's
     folder. A number without an entry belongs to a file system, so the mount table is asked for
     its source. */
  if (realpath(link, node) == NULL) {
    chain_follow_mount(walk, device, path, depth + 1);
    return;
  }
  if (join(partition, sizeof(partition), node, "/partition", "") != 0) {
    walk->error = ENAMETOOLONG;
    return;
  }
  /* The three kinds of step are tried in turn, and one that does not apply adds nothing. A plain
     disk matches none and ends its chain. */
  if (path_exists(partition))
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
  /* The lists then hold what was found but may lack devices, so the chain is fit for use only
     after a return of 0. */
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
  /* The chain starts at the device that stores the path, even if the path is itself a device node.
     The path has to exist. */
  if (stat(path, &st) != 0)
    return -1;
  return walk_chain(st.st_dev, path, chain);
}

void rv_platform_mount_watch_init(struct rv_mount_watch *watch)
{
  memset(watch, 0, sizeof(*watch));
  /* Descriptor 0 is valid, so -1 marks a watch without an open table. Without this call first,
     closing a zeroed watch would close descriptor 0. */
  watch->fd = -1;
}

void rv_platform_mount_watch_close(struct rv_mount_watch *watch)
{
  if (watch->fd >= 0)
    close(watch->fd);
  /* Back to the initial state, so a second close does nothing and the next check opens the table
     anew. */
  rv_platform_mount_watch_init(watch);
}

/* Compares the file at path with the stored stamp: 0 the same, 1 changed, -1 when it cannot be
   looked at. With store set, the new stamp replaces the old one, so a change is told once. */
static int table_stamp(const char *path, struct rv_mount_watch *watch, int store)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  const int64_t mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  /* A replaced file shows in its inode, an edited one in its size or time. The time is in
     nanoseconds, so 5 s and 7 ns become 5000000007 and quick edits can be told apart. */
  const int same = st.st_dev == watch->device && st.st_ino == watch->inode &&
                   (int64_t)st.st_size == watch->size && mtime_ns == watch->mtime_ns;
  if (store) {
    watch->device = st.st_dev;
    watch->inode = st.st_ino;
    watch->size = (int64_t)st.st_size;
    watch->mtime_ns = mtime_ns;
  }
  return same ? 0 : 1;
}

int rv_platform_mount_watch_changed(struct rv_mount_watch *watch)
{
  const char *table = mountinfo();
  struct pollfd p;
  struct statfs fs;
  /* The first call and a changed override start a new watch and answer 1, as nothing is known yet
     of the state before it. */
  if (watch->fd < 0 || strcmp(watch->table, table) != 0 || strcmp(watch->sysfs, sysfs()) != 0) {
    rv_platform_mount_watch_close(watch);
    /* Paths that do not fit leave the watch closed, so each check says changed and the caller
       reads anew. */
    if (strlen(table) >= sizeof(watch->table) || strlen(sysfs()) >= sizeof(watch->sysfs))
      return 1;
    strcpy(watch->table, table);
    strcpy(watch->sysfs, sysfs());
    watch->fd = open(table, O_RDONLY | O_CLOEXEC);
    if (watch->fd < 0)
      return 1;
    /* Only a table on proc announces changes through poll. An ordinary file put in its place is
       watched by its stamp. */
    watch->kernel_table = fstatfs(watch->fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    if (!watch->kernel_table && table_stamp(table, watch, 1) < 0)
      rv_platform_mount_watch_close(watch);
    return 1;
  }
  if (!watch->kernel_table) {
    const int r = table_stamp(table, watch, 1);
    /* A file that has gone closes the watch and counts as a change; the next call tries to open it
       again. */
    if (r < 0)
      rv_platform_mount_watch_close(watch);
    return r != 0;
  }
  /* The kernel flags its table once after each change. */
  p.fd = watch->fd;
  p.events = POLLPRI;
  p.revents = 0;
  /* A timeout of 0 makes this a check without waiting. A failed poll counts as a change, which
     costs a needless read but misses nothing. */
  if (poll(&p, 1, 0) < 0)
    return 1;
  /* The kernel marks a changed mount table with POLLERR and POLLPRI. The caller must act on a 1,
     since the next check may answer 0 for the same change. */
  return (p.revents & (POLLERR | POLLPRI | POLLNVAL)) != 0;
}

int rv_platform_parse_mountinfo_line(const char *line, dev_t *device, char *mount_point,
                                     size_t mount_point_size, char *type, size_t type_size,
                                     char *source, size_t source_size)
{
  /* ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS */
  char field[RV_PLATFORM_PATH_MAX];
  unsigned int major_number, minor_number;
  char tail;
  /* The first two fields are decoded just to step over them; field is reused and ends up holding
     the device number. */
  const char *p = decode_field(line, field, sizeof(field));
  int i;
  if (p != NULL)
    p = decode_field(p, field, sizeof(field));
  if (p != NULL)
    p = decode_field(p, field, sizeof(field));
  /* The %c catches leftovers: "8:1" gives two values, "8:1x" gives three and is refused. */
  if (p == NULL || sscanf(field, "%u:%u%c", &major_number, &minor_number, &tail) != 2)
    goto bad;
  p = decode_field(p, field, sizeof(field));
  if (p != NULL)
    p = decode_field(p, mount_point, mount_point_size);
  /* The number of optional fields varies, so the lone "-" is searched for. Round 0 reads the mount
     options, which are not taken for the separator. A line without one runs out of fields and p
     becomes NULL. */
  for (i = 0; p != NULL; i++) {
    p = decode_field(p, field, sizeof(field));
    if (p != NULL && i > 0 && strcmp(field, "-") == 0)
      break;
  }
  if (p != NULL)
    p = decode_field(p, type, type_size);
  if (p == NULL || decode_field(p, source, source_size) == NULL)
    goto bad;
  *device = makedev(major_number, minor_number);
  return 0;
bad:
  errno = EINVAL;
  return -1;
}

/* ---- transfers ---- */

ssize_t rv_platform_read(int fd, void *buffer, size_t count)
{
  ssize_t got;
  /* Only an interrupted call is repeated. The result may be shorter than count, so a caller that
     needs it all has to loop. */
  do
    got = read(fd, buffer, count);
  while (got < 0 && errno == EINTR);
  return got;
}

static int offset_fits(uint64_t offset, size_t count)
{
  const uint64_t max = (uint64_t)INT64_MAX;
  /* File offsets are signed, so the end must not pass INT64_MAX. offset is tested first, which
     keeps max - offset from wrapping. */
  return offset <= max && count <= max - offset;
}

ssize_t rv_platform_pread(int fd, void *buffer, size_t count, uint64_t offset)
{
  size_t done = 0;
  if (!offset_fits(offset, count)) {
    errno = EINVAL;
    return -1;
  }
  /* Short reads are continued, so a result below count means the end of the data or an error after
     some bytes. */
  while (done < count) {
    ssize_t got = pread(fd, (unsigned char *)buffer + done, count - done, (off_t)(offset + done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      /* Bytes already read are not thrown away: with 8192 asked and an error after 4096, the
         result is 4096. A further call from that place meets the error itself. */
      return done > 0 ? (ssize_t)done : -1;
    }
    if (got == 0)
      break;
    done += (size_t)got;
  }
  return (ssize_t)done;
}

ssize_t rv_platform_pwrite(int fd, const void *buffer, size_t count, uint64_t offset)
{
  size_t done = 0;
  if (!offset_fits(offset, count)) {
    errno = EINVAL;
    return -1;
  }
  while (done < count) {
    ssize_t put =
        pwrite(fd, (const unsigned char *)buffer + done, count - done, (off_t)(offset + done));
    if (put < 0) {
      if (errno == EINTR)
        continue;
      /* As in the read, an error after some bytes gives a short count and not -1. The caller has
         to compare the result with count to know that all was written. */
      return done > 0 ? (ssize_t)done : -1;
    }
    /* A write that takes nothing ends the loop, which would otherwise spin without progress. */
    if (put == 0)
      break;
    done += (size_t)put;
  }
  return (ssize_t)done;
}

int rv_platform_sync(int fd)
{
  return fsync(fd);
}

/* ---- volumes of the machine ---- */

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
  /* Only builds the text; whether the entry exists is left to the caller. */
  if (join(base, sizeof(base), sysfs(), "/dev/block/", number) != 0)
    return -1;
  return join(out, size, base, tail, "");
}

static int is_partition(dev_t device)
{
  char path[RV_PLATFORM_PATH_MAX];
  return sysfs_block_path(device, "/partition", path, sizeof(path)) == 0 && path_exists(path);
}

/* Tells which disk a volume lies on and at which byte. A partition 8:1 with "2048" in its start
   file and "8:0" in its parent's dev file gives disk 8:0 and start 1048576. */
int rv_platform_volume_identity(dev_t device, dev_t *disk, uint64_t *start)
{
  char path[RV_PLATFORM_PATH_MAX];
  char text[64];
  unsigned long long sectors, maj, min;
  char *colon;
  if (sysfs_block_path(device, "", path, sizeof(path)) != 0)
    return -1;
  if (!path_exists(path)) {
    errno = ENOENT;
    return -1;
  }
  /* A device that is no partition is its own disk, from byte 0; this takes in loop and
     device-mapper devices. */
  if (!is_partition(device)) {
    *disk = device;
    *start = 0;
    return 0;
  }
  if (sysfs_block_path(device, "/start", path, sizeof(path)) != 0 ||
      read_text(path, text, sizeof(text)) < 0)
    return -1;
  if (parse_decimal(text, &sectors) != 0 || sectors > UINT64_MAX / 512) {
    errno = EINVAL;
    return -1;
  }
  /* The MAJ:MIN entry is a link into the disk's folder, so ".." is taken from where the link leads
     and reaches the disk. */
  if (sysfs_block_path(device, "/../dev", path, sizeof(path)) != 0 ||
      read_text(path, text, sizeof(text)) < 0)
    return -1;
  colon = strchr(text, ':');
  if (colon == NULL) {
    errno = EINVAL;
    return -1;
  }
  *colon = '\0';
  /* The text was split at the colon, so each half must be a number to its end. The bounds are
     tested before the casts would cut the values. */
  if (parse_decimal(text, &maj) != 0 || parse_decimal(colon + 1, &min) != 0 || maj > UINT_MAX ||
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
  /* The flag belongs to the disk, so for a partition it is read one folder up. */
  if (sysfs_block_path(device, is_partition(device) ? "/../removable" : "/removable", path,
                       sizeof(path)) != 0 ||
      read_text(path, text, sizeof(text)) < 0)
    return -1;
  *removable = strcmp(text, "1") == 0;
  return 0;
}

int rv_platform_free_space(const char *path, uint64_t *bytes)
{
  char folder[RV_PLATFORM_PATH_MAX];
  struct statvfs vfs;
  /* A copy, because the path is shortened in place below. */
  if (copy_out(path, folder, sizeof(folder)) != 0)
    return -1;
  if (folder[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  /* Climbs to the nearest folder that exists, so the space can be asked before a target is made:
     /home/u/new/sub, then /home/u/new, then /home/u. */
  for (;;) {
    struct stat st;
    char *slash;
    if (stat(folder, &st) == 0)
      break;
    /* Other errors, such as a folder that may not be searched, do not mean that the path is
       missing, so climbing would measure the wrong place. */
    if (errno != ENOENT && errno != ENOTDIR)
      return -1;
    slash = strrchr(folder, '/');
    /* A relative name with no slash left lies in the current folder. */
    if (slash == NULL) {
      strcpy(folder, ".");
      break;
    }
    /* The slash itself is kept here, as cutting it would leave an empty path and not the root. */
    if (slash == folder) {
      folder[1] = '\0';
      break;
    }
    *slash = '\0';
  }
  /* f_bavail is what an ordinary user may fill; it leaves out the blocks reserved for root. */
  if (statvfs(folder, &vfs) != 0)
    return -1;
  *bytes = (uint64_t)vfs.f_bavail * vfs.f_frsize;
  return 0;
}

/* A folder fit to hold the lock: a real folder (no link) of our own that
 * nobody else may write to. Another user's folder would let that user hold
 * or remove the lock, and so switch the guard off. */
static int own_private_folder(const char *folder)
{
  struct stat st;
  /* lstat looks at a link itself, where stat would show the folder behind it. The mask 022 is
     write access for group and others: 0755 passes, 0775 does not. */
  if (lstat(folder, &st) != 0)
    return 0;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 022) == 0;
}

/* Makes folder 0700 when missing; an existing one must be our own real
 * folder, and is narrowed to 0700. */
static int make_private_folder(const char *folder)
{
  struct stat st;
  /* EEXIST does not say what is there, so the checks below apply to new and old folders alike. */
  if (mkdir(folder, 0700) != 0 && errno != EEXIST)
    return -1;
  if (lstat(folder, &st) != 0)
    return -1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    errno = EPERM;
    return -1;
  }
  /* Also mends a new folder whose mode the umask has reduced. */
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
  /* sizeof(".lock") is 6 with its terminator, so the strcat below stays inside path. */
  if (join(path, sizeof(path), folder, "/", name) != 0 ||
      strlen(path) + sizeof(".lock") > sizeof(path))
    return -1;
  strcat(path, ".lock");
  /* The file is made when missing and stays afterwards: its existence means nothing, the lock on
     it does. O_NOFOLLOW refuses a link in its place. */
  lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return -1;
  if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    close(lock_fd);
    errno = EPERM;
    return -1;
  }
  /* The lock lives as long as the open descriptor and goes when the process ends, even by a crash.
     The caller therefore keeps fd open; closing it gives the lock up. */
  while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR)
      continue;
    close(lock_fd);
    /* Held by another opener: an answer and not a failure, so it has its own value. */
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
  /* Used when HOME is unset or not absolute. The text belongs to the C library and a later
     getpwuid may overwrite it, so use it at once and do not free it. */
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
  /* The name becomes part of file and folder names, so it must be a single plain path component. */
  if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0) {
    errno = EINVAL;
    return -1;
  }
  if (runtime != NULL && runtime[0] == '/' && own_private_folder(runtime)) {
    const int result = lock_in(runtime, name, fd);
    /* 0 is final too. Trying the home folder after "held elsewhere" would find a free lock there
       and let a second instance run; only a failure moves on. */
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
  if (join(cache, sizeof(cache), home, "/", ".cache") != 0 ||
      join(folder, sizeof(folder), cache, "/", name) != 0)
    return -1;
  /* This folder is shared with other programs, so its mode is left alone; the private folder is
     the one made inside it. */
  if (mkdir(cache, 0700) != 0 && errno != EEXIST)
    return -1;
  if (make_private_folder(folder) != 0)
    return -1;
  return lock_in(folder, name, fd);
}

int rv_platform_spawn(const char *program, char *const argv[])
{
  pid_t pid;
  int error;
  /* posix_spawn does not search PATH, so a full path is required. argv must start with the
     program's name and end with NULL. */
  if (program == NULL || program[0] != '/' || argv == NULL || argv[0] == NULL) {
    errno = EINVAL;
    return -1;
  }
  /* The error comes back as the result and not in errno, so it is copied over. The child's number
     is not handed out, and 0 says that it was started, not how it ended. */
  error = posix_spawn(&pid, program, NULL, NULL, argv, environ);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
