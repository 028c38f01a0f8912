/* Linux device layer under the disk back end: maps the device names the
 * engine uses ("\\.\PhysicalDriveN", "\\.\C:") to Linux paths, opens them and
 * answers the device queries (sector size, geometry, sizes, vendor and
 * product) from ioctls, sysfs and the mount table.
 *
 * "\\.\PhysicalDriveN" is entry N of the device list: the paths of the
 * environment variable RV_DISKS (separated by ':', empty entries skipped)
 * when it is set, even to an empty text; otherwise the whole disks of
 * <sysfs>/block in name order, leaving out ram devices and devices of size 0.
 *
 * "\\.\C:" to "\\.\Z:" are the distinct block devices mounted in the mount
 * table, in mount order. With RV_DISKS set there are no drive letters.
 *
 * Queries return 0 when they answer and -1 (errno set) when they do not. */
#ifndef RV_PLATFORM_H
#define RV_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RV_PLATFORM_PATH_MAX 4096

/* Overrides for tests; NULL restores "/sys", "/proc/self/mounts" and
 * "/proc/self/mountinfo". */
void rv_platform_set_sysfs_root(const char *root);
void rv_platform_set_mounts_file(const char *path);
void rv_platform_set_mountinfo_file(const char *path);

/* Path of device-list entry n. */
int rv_platform_physical_drive(unsigned int n, char *path, size_t size);
/* Block device and mount point behind a drive letter (either may be NULL). */
int rv_platform_drive_letter(char letter, char *device, size_t device_size, char *mount_point,
                             size_t mount_point_size);
/* Splits one line of a mount table into its source and target, decoding the
 * octal escapes (\040 and the like). */
int rv_platform_parse_mount_line(const char *line, char *source, size_t source_size,
                                 char *target, size_t target_size);

enum { RV_NAME_PATH = 0, RV_NAME_MAPPED = 1 };
/* Linux path for a device name: RV_NAME_MAPPED for "\\.\PhysicalDriveN" and
 * drive letters, RV_NAME_PATH when the name is a path of its own (copied),
 * -1 with errno ENOENT for a device name with nothing behind it. */
int rv_platform_resolve(const char *name, char *path, size_t size);

int rv_platform_is_regular_file(const char *path);
/* Opens a regular file or a block device, read-only unless read_write is
 * non-zero. Anything else is refused without blocking, and without being
 * opened unless it takes the place of a file or device while the call runs:
 * a directory with EISDIR, a FIFO, character device or socket with ENOTBLK.
 * The descriptor is blocking. */
int rv_platform_open(const char *path, int read_write);
/* The same, exclusive first (O_EXCL: a mounted block device answers EBUSY),
 * then, on EBUSY or EINVAL, shared. */
int rv_platform_open_exclusive(const char *path, int read_write);
int rv_platform_close(int fd);

/* Logical sector size (BLKSSZGET). */
int rv_platform_sector_size(int fd, uint32_t *bytes);
/* Drive geometry (HDIO_GETGEO); answers only with non-zero heads and sectors. */
int rv_platform_geometry(int fd, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors);
/* Length of a block device (BLKGETSIZE64). */
int rv_platform_device_length(int fd, uint64_t *bytes);
/* Size of a regular file; 0 for anything else. */
int rv_platform_file_size(int fd, uint64_t *bytes);
/* Total bytes of the file system mounted at a drive letter ("C:"). */
int rv_platform_volume_total(const char *volume, uint64_t *bytes);
/* Moves to the end and reports the position. */
int rv_platform_seek_end(int fd, uint64_t *position);
/* Vendor and product texts of the disk behind a block device; a partition
 * answers with its disk's. A missing text is empty. Fails when neither
 * exists or fd is not a block device. */
int rv_platform_storage_ids(int fd, char *vendor, size_t vendor_size, char *product,
                            size_t product_size);
/* The same for a device number, from <sysfs>/dev/block/MAJ:MIN. */
int rv_platform_sysfs_ids(unsigned int major, unsigned int minor, char *vendor,
                          size_t vendor_size, char *product, size_t product_size);

/* What a file system on a device lives on. */
#define RV_DEVICE_CHAIN_MAX 256
struct rv_file_id {
  dev_t device;
  ino_t inode;
};
/* A partition the chain passes through, as a byte range of its disk. */
struct rv_device_range {
  dev_t disk;
  uint64_t start;
  uint64_t length;
};
struct rv_device_chain {
  size_t device_count;
  dev_t devices[RV_DEVICE_CHAIN_MAX];
  /* Non-zero for a device the chain may write anywhere on; zero for a disk
   * met only as the disk of partitions, whose parts are in ranges. */
  unsigned char whole[RV_DEVICE_CHAIN_MAX];
  size_t file_count;
  struct rv_file_id files[RV_DEVICE_CHAIN_MAX];
  size_t range_count;
  struct rv_device_range ranges[RV_DEVICE_CHAIN_MAX];
};
/* Fills chain from <sysfs>/dev/block/MAJ:MIN: the device itself, the disk of
 * a partition (with the partition's range, from its "start" and "size" in
 * 512-byte units; a partition whose range cannot be read leaves its disk
 * whole), the members ("slaves") of a mapped or RAID device, and for a loop
 * device its backing file and the device that holds that file. A device
 * sysfs does not know (FUSE, a btrfs subvolume) is looked up in the mount
 * table (rv_platform_set_mountinfo_file) by its number: the source of its
 * mount, when that is a regular file (an image mounted straight from the
 * file) or a block device, joins the chain like a backing file. Each found
 * device is followed the same way, up to 16 steps from the first. Every
 * device and file is listed once, in the order found. A device neither knows
 * ends its branch. -1 with ENOBUFS when more than RV_DEVICE_CHAIN_MAX
 * devices, files or ranges turn up (the chain holds the first ones),
 * ENAMETOOLONG when a sysfs or backing-file path does not fit. */
int rv_platform_device_chain(dev_t device, struct rv_device_chain *chain);
/* The chain of the file system that holds the existing path. A device sysfs
 * does not know and the mount table does not list by number is placed by
 * the mount whose mount point holds the path (the longest, the later of
 * equal ones). */
int rv_platform_path_chain(const char *path, struct rv_device_chain *chain);
/* The same for the open file fd, however long its path: the mount that holds
 * it is found through /proc/self/fd. */
int rv_platform_fd_chain(int fd, struct rv_device_chain *chain);
/* Tells whether the mount table may have changed: a mount added or removed
 * (poll on the kernel's table), another table file or sysfs root set, or a
 * table file that is not the kernel's rewritten. fd is -1 until the first
 * call. */
struct rv_mount_watch {
  int fd;
  int kernel_table; /* fd is on procfs: poll tells every change */
  dev_t device;
  ino_t inode;
  int64_t size, mtime_ns;
  char table[RV_PLATFORM_PATH_MAX];
  char sysfs[RV_PLATFORM_PATH_MAX];
};
void rv_platform_mount_watch_init(struct rv_mount_watch *watch);
/* Non-zero on the first call, when the table cannot be watched, and when it
 * may have changed since the last call. */
int rv_platform_mount_watch_changed(struct rv_mount_watch *watch);
void rv_platform_mount_watch_close(struct rv_mount_watch *watch);

/* Splits one line of /proc/self/mountinfo into its device number, mount
 * point, file-system type and source, decoding the octal escapes. */
int rv_platform_parse_mountinfo_line(const char *line, dev_t *device, char *mount_point,
                                     size_t mount_point_size, char *type, size_t type_size,
                                     char *source, size_t source_size);

/* Read at the current position (one call). */
ssize_t rv_platform_read(int fd, void *buffer, size_t count);
/* Reads until count bytes, end of data or an error: the bytes read, or -1
 * when an error came before any byte. */
ssize_t rv_platform_pread(int fd, void *buffer, size_t count, uint64_t offset);
/* Writes until count bytes or an error: the bytes written, or -1 when an
 * error came before any byte. */
ssize_t rv_platform_pwrite(int fd, const void *buffer, size_t count, uint64_t offset);
int rv_platform_sync(int fd);

/* ---- volumes of the machine ---- */

/* Device number of a block device node. -1 with ENOTBLK for anything else. */
int rv_platform_block_device_number(const char *path, dev_t *device);
/* Where a block device lies, from <sysfs>/dev/block/MAJ:MIN: a partition
 * answers with its disk's device number and its start in bytes (the "start"
 * file counts 512-byte units), a whole device with itself and 0. */
int rv_platform_volume_identity(dev_t device, dev_t *disk, uint64_t *start);
/* The "removable" flag of the disk a block device is, or lies on. */
int rv_platform_is_removable(dev_t device, int *removable);
/* Bytes available to the caller on the file system of path, or of its
 * nearest existing parent folder when path does not exist (yet). */
int rv_platform_free_space(const char *path, uint64_t *bytes);

/* The single-instance guard: an exclusive flock on "<name>.lock" in
 * $XDG_RUNTIME_DIR when that is a folder of our own that only we may write
 * to, or else in "<home>/.cache/<name>", made 0700 and refused (EPERM) when
 * it is not our own real folder; never in a folder another user can own.
 * Returns 1 and the held descriptor in *fd when this process is the first,
 * 0 when another process holds the lock, -1 (errno set) when no lock file
 * could be made. The lock is held until the descriptor is given to
 * rv_platform_instance_unlock, or the process ends. */
int rv_platform_instance_lock(const char *name, int *fd);
/* Gives up the lock rv_platform_instance_lock took: another process may take
 * it from then on. 0, or -1 with errno. */
int rv_platform_instance_unlock(int fd);

/* Starts program (an absolute path) with argv (argv[0] first, NULL-ended)
 * without a shell and without waiting for it. 0, or -1 with errno (also
 * when program cannot be executed). */
int rv_platform_spawn(const char *program, char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
