/* The mount table: its lines, the drive letters and the watch on it. */
#include "platform/rv_platform_common.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* Reads the mount tables line by line, gives drive letters to mounted block devices and tells when
   the table has changed. Both line parsers are chains of decode_field calls: the pointer one call
   returns is where the next begins, and NULL stops the chain. The drive letter lookup rereads the
   table and keeps nothing between calls. The watch does keep state and must go through
   rv_platform_mount_watch_init first, since the check for changes looks at its descriptor to
   decide whether the table has to be opened. */
#define DRIVE_LETTER_COUNT ('Z' - 'C' + 1)

static int is_field_end(char c)
{
  return c == '\0' || c == ' ' || c == '\t' || c == '\n';
}

static int is_octal(char c)
{
  return c >= '0' && c <= '7';
}

/* Skips leading blanks, copies one field to out with its octal escapes undone and returns the
   place where the field ended. NULL means that no field was left or that it did not fit together
   with its terminator. */
static const char *decode_field(const char *p, char *out, size_t size)
{
  size_t len = 0;
  while (*p == ' ' || *p == '\t')
    p++;
  if (is_field_end(*p))
    return NULL;
  while (!is_field_end(*p)) {
    char c;
    /* The table writes a space inside a name as \040, which gives 0 | 32 | 0 = 32. A first digit
       above 3 would not fit a byte. The tests run left to right, so a string that ends early is
       not read past its end. */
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
  /* Devices that already took a letter. The loop ends when count reaches index, at most 23, so 24
     places suffice. */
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
  index = letter - 'C';
  table = fopen(rvp_mounts(), "re");
  if (table == NULL)
    return -1;
  while (getline(&line, &line_size, table) >= 0) {
    struct stat st;
    size_t i;
    if (rv_platform_parse_mount_line(line, source, sizeof(source), target, sizeof(target)) != 0)
      continue;
    /* Lines such as those of proc or tmpfs name no block device and use up no letter. */
    if (stat(source, &st) != 0 || !S_ISBLK(st.st_mode))
      continue;
    /* A device mounted at several places keeps the letter of its first line. */
    for (i = 0; i < count && seen[i] != st.st_rdev; i++)
      ;
    if (i < count)
      continue;
    /* Letters follow the order of the table: E gives index 2, so the third distinct device is the
       answer. */
    if ((int)count == index) {
      if (rvp_copy_out(source, device, device_size) == 0 &&
          rvp_copy_out(target, mount_point, mount_point_size) == 0)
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

void rv_platform_mount_watch_init(struct rv_mount_watch *watch)
{
  memset(watch, 0, sizeof(*watch));
  watch->fd = -1;
}

void rv_platform_mount_watch_close(struct rv_mount_watch *watch)
{
  if (watch->fd >= 0)
    close(watch->fd);
  rv_platform_mount_watch_init(watch);
}

/* Returns 1 when the file differs from the stored stamp, 0 when it is the same and -1 when stat
   fails. */
static int table_stamp(const char *path, struct rv_mount_watch *watch, int store)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  const int64_t mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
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
  const char *table = rvp_mountinfo();
  struct pollfd p;
  struct statfs fs;
  /* Another table or sysfs path makes the old descriptor and stamp worthless, so the watch starts
     over and reports a change. */
  if (watch->fd < 0 || strcmp(watch->table, table) != 0 || strcmp(watch->sysfs, rvp_sysfs()) != 0) {
    rv_platform_mount_watch_close(watch);
    if (strlen(table) >= sizeof(watch->table) || strlen(rvp_sysfs()) >= sizeof(watch->sysfs))
      return 1;
    strcpy(watch->table, table);
    strcpy(watch->sysfs, rvp_sysfs());
    watch->fd = open(table, O_RDONLY | O_CLOEXEC);
    if (watch->fd < 0)
      return 1;
    /* A table on procfs can be polled; any other file is compared by its stamp. */
    watch->kernel_table = fstatfs(watch->fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    if (!watch->kernel_table && table_stamp(table, watch, 1) < 0)
      rv_platform_mount_watch_close(watch);
    return 1;
  }
  if (!watch->kernel_table) {
    const int r = table_stamp(table, watch, 1);
    if (r < 0)
      rv_platform_mount_watch_close(watch);
    return r != 0;
  }
  /* The kernel flags its table once after each change. */
  p.fd = watch->fd;
  p.events = POLLPRI;
  p.revents = 0;
  /* The zero timeout makes this a question without waiting. */
  if (poll(&p, 1, 0) < 0)
    return 1;
  return (p.revents & (POLLERR | POLLPRI | POLLNVAL)) != 0;
}

/* From "29 1 8:2 / /home rw shared:4 - ext4 /dev/sda2 rw" this takes device 8:2, mount point
   /home, type ext4 and source /dev/sda2. */
int rv_platform_parse_mountinfo_line(const char *line, dev_t *device, char *mount_point,
                                     size_t mount_point_size, char *type, size_t type_size,
                                     char *source, size_t source_size)
{
  /* ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS */
  char field[RV_PLATFORM_PATH_MAX];
  unsigned int major_number, minor_number;
  char tail;
  const char *p = decode_field(line, field, sizeof(field));
  int i;
  if (p != NULL)
    p = decode_field(p, field, sizeof(field));
  if (p != NULL)
    p = decode_field(p, field, sizeof(field));
  /* The %c must find nothing: 8:2 gives two conversions, while 8:2x gives three and is refused. */
  if (p == NULL || sscanf(field, "%u:%u%c", &major_number, &minor_number, &tail) != 2)
    goto bad;
  p = decode_field(p, field, sizeof(field));
  if (p != NULL)
    p = decode_field(p, mount_point, mount_point_size);
  for (i = 0; p != NULL; i++) {
    p = decode_field(p, field, sizeof(field));
    /* The first field here is OPTIONS, hence i > 0. The optional fields vary in number and end at
       the lone dash; a line without one runs out of fields and leaves p NULL. */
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
