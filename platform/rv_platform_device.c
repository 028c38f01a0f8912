/* Opening devices and images, the device queries and raw transfers. */
#include "platform/rv_platform_common.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* Opens disks and disk images, asks for their size, geometry and ids, and moves raw data at given
   offsets. Both open calls go through open_disk, which lets only regular files and block devices
   pass; the ioctl queries and the transfers then work on such a descriptor. Vendor and model come
   from sysfs text files instead, found by the device number that fstat reports. Failures return -1
   and leave the reason in errno. */
int rv_platform_is_regular_file(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* 0 for what a disk can be, else the errno that refuses it. */
static int disk_type_error(const struct stat *st)
{
  if (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode))
    return 0;
  return S_ISDIR(st->st_mode) ? EISDIR : ENOTBLK;
}

/* The stat keeps a FIFO, a device or a socket from being opened at all
 * (opening one may block or act); the open never blocks, and the type is
 * checked again on the descriptor, so a path swapped after the stat is
 * refused too. */
static int open_disk(const char *path, int flags)
{
  struct stat st;
  int fd, status, error;
  /* A failed stat is not reported here: the open below meets the path itself and sets errno. */
  if (stat(path, &st) == 0 && (error = disk_type_error(&st)) != 0) {
    errno = error;
    return -1;
  }
  fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  /* The steps share error, which ends as 0 only if all of them passed. O_NONBLOCK was wanted for
     the open alone and is taken off again, so later transfers block as usual. */
  if (fstat(fd, &st) != 0)
    error = errno;
  else if ((error = disk_type_error(&st)) == 0 &&
           ((status = fcntl(fd, F_GETFL)) == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1))
    error = errno;
  if (error != 0) {
    close(fd);
    /* close may change errno, so the saved reason is put back after it. */
    errno = error;
    return -1;
  }
  return fd;
}

int rv_platform_open(const char *path, int read_write)
{
  return open_disk(path, read_write ? O_RDWR : O_RDONLY);
}

/* Without O_CREAT, O_EXCL on a block device fails with EBUSY while the system uses it, for example
   when it is mounted. EBUSY or EINVAL leads to a second open without the flag, so a valid
   descriptor does not prove exclusive use. */
int rv_platform_open_exclusive(const char *path, int read_write)
{
  const int access = read_write ? O_RDWR : O_RDONLY;
  int fd = open_disk(path, access | O_EXCL);
  if (fd < 0 && (errno == EBUSY || errno == EINVAL))
    fd = open_disk(path, access);
  return fd;
}

int rv_platform_close(int fd)
{
  return close(fd);
}

/* A reported size of 0 or less is stored as 0 and still counts as success, so callers must check
   for zero before dividing by it. */
int rv_platform_sector_size(int fd, uint32_t *bytes)
{
  int value = 0;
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

/* Anything but a regular file gives 0 with success; the length of a block device comes from
   rv_platform_device_length. */
int rv_platform_file_size(int fd, uint64_t *bytes)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  *bytes = S_ISREG(st.st_mode) && st.st_size > 0 ? (uint64_t)st.st_size : 0;
  return 0;
}

/* Takes exactly a letter and a colon, such as "C:", and finds its mount point first. f_blocks
   counts units of f_frsize, so 1000 blocks of 4096 give 4096000 bytes. */
int rv_platform_volume_total(const char *volume, uint64_t *bytes)
{
  char mount_point[RV_PLATFORM_PATH_MAX];
  struct statvfs vfs;
  if (volume[0] == '\0' || volume[1] != ':' || volume[2] != '\0') {
    errno = ENOENT;
    return -1;
  }
  if (rv_platform_drive_letter(volume[0], NULL, 0, mount_point, sizeof(mount_point)) != 0)
    return -1;
  if (statvfs(mount_point, &vfs) != 0)
    return -1;
  *bytes = (uint64_t)vfs.f_blocks * vfs.f_frsize;
  return 0;
}

int rv_platform_seek_end(int fd, uint64_t *position)
{
  off_t end = lseek(fd, 0, SEEK_END);
  if (end == (off_t)-1)
    return -1;
  *position = (uint64_t)end;
  return 0;
}

/* One id is enough: a missing one becomes an empty string, and ENOENT is returned only when both
   are missing. For partition 8:1 the base ends in "/dev/block/8:1/..", where the link is followed
   before the "..", which leads to the disk's directory. */
int rv_platform_sysfs_ids(unsigned int major, unsigned int minor, char *vendor,
                          size_t vendor_size, char *product, size_t product_size)
{
  char number[32];
  char device[RV_PLATFORM_PATH_MAX];
  char base[RV_PLATFORM_PATH_MAX];
  char path[RV_PLATFORM_PATH_MAX];
  int have_vendor, have_product;
  snprintf(number, sizeof(number), "%u:%u", major, minor);
  if (rvp_join(device, sizeof(device), rvp_sysfs(), "/dev/block/", number) != 0 ||
      rvp_join(path, sizeof(path), device, "/partition", "") != 0)
    return -1;
  /* A partition's directory sits inside its disk's; the disk holds the ids. */
  if (rvp_join(base, sizeof(base), device, rvp_path_exists(path) ? "/.." : "", "") != 0)
    return -1;
  have_vendor = rvp_join(path, sizeof(path), base, "/device/vendor", "") == 0 &&
                rvp_read_text(path, vendor, vendor_size) >= 0;
  if (!have_vendor)
    vendor[0] = '\0';
  have_product = rvp_join(path, sizeof(path), base, "/device/model", "") == 0 &&
                 rvp_read_text(path, product, product_size) >= 0;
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

/* A single read at the current position, repeated only when a signal interrupts it; it may return
   fewer bytes than asked, unlike rv_platform_pread. */
ssize_t rv_platform_read(int fd, void *buffer, size_t count)
{
  ssize_t got;
  do
    got = read(fd, buffer, count);
  while (got < 0 && errno == EINTR);
  return got;
}

/* Subtracts instead of adding, so the test itself cannot wrap: with offset at max - 10, a count of
   10 fits and 11 does not. */
static int offset_fits(uint64_t offset, size_t count)
{
  const uint64_t max = (uint64_t)INT64_MAX;
  return offset <= max && count <= max - offset;
}

/* Goes on after short reads until count is reached or the data ends. An error after some progress
   returns the bytes so far: 1024 of 4096 read and then EIO gives 1024, and the caller has to ask
   again from there to see the error. */
ssize_t rv_platform_pread(int fd, void *buffer, size_t count, uint64_t offset)
{
  size_t done = 0;
  if (!offset_fits(offset, count)) {
    errno = EINVAL;
    return -1;
  }
  while (done < count) {
    ssize_t got = pread(fd, (unsigned char *)buffer + done, count - done, (off_t)(offset + done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return done > 0 ? (ssize_t)done : -1;
    }
    if (got == 0)
      break;
    done += (size_t)got;
  }
  return (ssize_t)done;
}

/* Works like rv_platform_pread, so a result below count means the write stopped early and must be
   compared with count. */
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
      return done > 0 ? (ssize_t)done : -1;
    }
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
