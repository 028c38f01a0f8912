/* Block-device back end over the platform layer, and the disk enumeration. */
#include "disklayer/image/disk_device.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/open_failures.h"
#include "platform/rv_platform.h"

/* access flags of the private data */
enum { DEVICE_ACCESS_READ = 1, DEVICE_ACCESS_READ_WRITE = 3 };

/* Private data of a device record. The record owns fd: file_test_availability_win32 stores it here
   once the open has succeeded, and device_clean closes it and frees this struct. */
typedef struct device_backend {
  int fd;
  int access;
} device_backend;

static device_backend *backend_of(const disk_record *disk)
{
  return (device_backend *)disk->backend_data;
}

/* Tests the bit in which the two access values differ: 3 & 2 is 2 for a read-write handle, 1 & 2
   is 0 for a read-only one. The handle must still be open, since after device_clean there is no
   backend to look at. */
static int is_writable(const disk_record *disk)
{
  return (backend_of(disk)->access & 2) != 0;
}

static const char *read_only_mark(const disk_record *disk)
{
  return is_writable(disk) ? "" : " (RO)";
}

/* "\\.\X:" */
static int drive_letter_of(const char *name)
{
  /* The characters are tested in order and the chain stops at the first mismatch, so a name
     shorter than six characters is not read past its terminator. "\\.\C:" gives 'C';
     "\\.\PhysicalDrive0" has 'h' where the colon should be and gives 0. */
  if (name[0] == '\\' && name[1] == '\\' && name[2] == '.' && name[3] == '\\' &&
      name[4] != '\0' && name[5] == ':')
    return (unsigned char)name[4];
  return 0;
}

/* Builds the text in the record's own long_text and returns that buffer: the caller must not free
   it, and the next call overwrites it. The short form uses a separate buffer, so both texts can be
   held at once. */
static const char *device_description(disk_record *disk)
{
  char size_text[64];
  const int letter = drive_letter_of(disk->device_name);
  size_to_text(disk->shown_size, size_text);
  if (letter != 0)
    snprintf(disk->long_text, sizeof(disk->long_text), "Drive %c: - %s - CHS %lu %u %u%s",
             letter, size_text, (unsigned long)disk->geometry.cylinders,
             disk->geometry.heads_per_cylinder, disk->geometry.sectors_per_head,
             read_only_mark(disk));
  else
    snprintf(disk->long_text, sizeof(disk->long_text), "Disk %s - %s - CHS %lu %u %u%s",
             disk->device_name, size_text, (unsigned long)disk->geometry.cylinders,
             disk->geometry.heads_per_cylinder, disk->geometry.sectors_per_head,
             read_only_mark(disk));
  return disk->long_text;
}

static const char *device_description_short(disk_record *disk)
{
  char size_text[64];
  const int letter = drive_letter_of(disk->device_name);
  size_to_text(disk->shown_size, size_text);
  if (letter != 0) {
    /* The model is optional because get_disk_model leaves model_text null when the device reports
       none; passing null to %s would be undefined, hence the separate formats. */
    if (disk->model_text != NULL)
      snprintf(disk->short_text, sizeof(disk->short_text), "Drive %c: - %s%s - %s", letter,
               size_text, read_only_mark(disk), disk->model_text);
    else
      snprintf(disk->short_text, sizeof(disk->short_text), "Drive %c: - %s%s", letter,
               size_text, read_only_mark(disk));
  } else if (disk->model_text != NULL) {
    snprintf(disk->short_text, sizeof(disk->short_text), "Disk %s - %s%s - %s",
             disk->device_name, size_text, read_only_mark(disk), disk->model_text);
  } else {
    snprintf(disk->short_text, sizeof(disk->short_text), "Disk %s - %s%s", disk->device_name,
             size_text, read_only_mark(disk));
  }
  return disk->short_text;
}

/* Never leaves stale bytes: a short read zeroes the rest of the buffer, and
 * a read that gets nothing zeroes all of it and fails, so a caller cannot
 * take an earlier sector's bytes for this one. */
static int device_raw_read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  /* Reads at an explicit offset, so the result does not depend on where the handle stands. Returns
     count, a smaller positive number for a short read, or -1; a request for 0 bytes returns 0 and
     leaves the buffer alone. */
  const int fd = backend_of(disk)->fd;
  ssize_t got;
  int failed_errno;
  if (count == 0)
    return 0;
  got = rv_platform_pread(fd, buffer, count, offset);
  /* Saved at once, because the logging below may change errno. When the read got 0 bytes this is
     0, so an error left over from an earlier call is not taken for the reason of this failure. */
  failed_errno = got < 0 ? errno : 0;
  /* An offset above INT64_MAX does not fit a signed file offset, so EINVAL here means the position
     was refused, and it is logged as a seek error rather than a read error. */
  if (got < 0 && errno == EINVAL && offset > (uint64_t)INT64_MAX) {
    write_log(LOG_LEVEL_ERROR, "file_win32_pread(%d,%u,buffer,%lu(%u/%u/%u)) seek err %s\n",
              DISK_IO_LOG_ARGS(disk, fd, count, offset), strerror(EINVAL));
    memset(buffer, 0, count);
    return -1;
  }
  if (got == (ssize_t)count)
    return (int)count;
  /* A short read counts as a partial success: asked for 4096 bytes and given 1024, it zeroes bytes
     1024 to 4095 and returns 1024. The caller must compare the result with count to notice. */
  if (got > 0) {
    write_log(LOG_LEVEL_ERROR, "file_win32_pread(%d,%u,buffer,%lu(%u/%u/%u)) read err: %s",
              DISK_IO_LOG_ARGS(disk, fd, count, offset), "Partial read\n");
    memset((unsigned char *)buffer + got, 0, count - (size_t)got);
    return (int)got;
  }
  /* Logged only for offsets inside the disk's shown size; a read that starts at or past the end
     fails in the same way but leaves no log line. */
  if (offset < disk->shown_size)
    write_log(LOG_LEVEL_ERROR, "file_win32_pread(%d,%u,buffer,%lu(%u/%u/%u)) read err: %s",
              DISK_IO_LOG_ARGS(disk, fd, count, offset), "read after end of file\n");
  memset(buffer, 0, count);
  /* The caller tells a device that is gone by the error, not the log's. */
  errno = failed_errno;
  return -1;
}

static int device_raw_write(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  const int fd = backend_of(disk)->fd;
  ssize_t put;
  /* Set before the attempt and not taken back, so a write that failed or stopped halfway also
     marks the disk as written. */
  disk->written = 1;
  put = rv_platform_pwrite(fd, buffer, count, offset);
  if (put < 0 && errno == EINVAL && offset > (uint64_t)INT64_MAX) {
    write_log(LOG_LEVEL_ERROR, "file_win32_pwrite(%d,%u,buffer,%lu(%u/%u/%u)) seek err %s\n",
              DISK_IO_LOG_ARGS(disk, fd, count, offset), strerror(EINVAL));
    return -1;
  }
  if (put != (ssize_t)count) {
    write_log(LOG_LEVEL_ERROR, "file_win32_pwrite(%u,%u,buffer,%lu(%u/%u/%u)) write err\n",
              DISK_IO_LOG_ARGS(disk, fd, count, offset));
    /* A partial write returns the number of bytes that went out, which may be 0; only an error of
       the platform call becomes -1. */
    return put < 0 ? -1 : (int)put;
  }
  return (int)count;
}

/* Requests of any offset and length come in here; disk_aligned_read turns them into calls of
   device_raw_read. The bounce buffers released in device_clean belong to this path. */
static int device_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  return disk_aligned_read(disk, buffer, count, offset, device_raw_read);
}

static int device_pwrite(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset)
{
  /* Refused before any raw call, so a read-only record keeps its written flag unchanged and the
     device is not touched. */
  if (!is_writable(disk)) {
    write_log(LOG_LEVEL_WARNING, "file_win32_nopwrite(%d,%u,buffer,%lu(%u/%u/%u)) write refused\n",
              DISK_IO_LOG_ARGS(disk, backend_of(disk)->fd, count, offset));
    return -1;
  }
  /* The raw reader is passed along with the writer because a write that covers only part of a
     sector needs the rest of that sector from the disk first. */
  return disk_aligned_write(disk, buffer, count, offset, device_raw_read, device_raw_write);
}

/* Sets errno on both paths: 0 after success, and EINVAL after any failure, whatever error the
   platform gave. */
static int device_sync(disk_record *disk)
{
  if (rv_platform_sync(backend_of(disk)->fd) == 0) {
    errno = 0;
    return 0;
  }
  errno = EINVAL;
  return -1;
}

static int device_clean(disk_record *disk)
{
  device_backend *backend = backend_of(disk);
  /* Accepts a record whose backend is already gone. Clearing backend_data below keeps a second
     call from closing the descriptor again, which by then could belong to another open file. */
  if (backend != NULL) {
    rv_platform_close(backend->fd);
    free(backend);
    disk->backend_data = NULL;
  }
  disk_free_bounce_buffers(disk);
  return 0;
}

/* Opens path and returns a filled record that the caller owns, or null when the name resolves to
   nothing, the open fails or no size can be found. Names mapped to a regular file are handed to
   file_test_availability under their resolved path. */
disk_record *file_test_availability_win32(const char *path, int verbose,
                                          const part_table_type *table_type, int mode)
{
  char target[RV_PLATFORM_PATH_MAX];
  const int read_write = (mode & DISK_MODE_READ_WRITE) != 0;
  const int kind = rv_platform_resolve(path, target, sizeof(target));
  int fd = -1;
  disk_record *disk;
  device_backend *backend;

  /* An image file in the device list keeps the values of an image. */
  if (kind == RV_NAME_MAPPED && rv_platform_is_regular_file(target))
    return file_test_availability(target, verbose, table_type, mode);
  /* A negative kind means the name did not resolve and target must not be used; fd then stays -1
     and takes the same failure path as a refused open. */
  if (kind >= 0)
    fd = rv_platform_open(target, read_write);
  if (fd < 0) {
    /* A disk or image the device list names, yet cannot be opened. */
    if (kind == RV_NAME_MAPPED && strncmp(path, "\\\\.\\PhysicalDrive", 17) == 0)
      open_failure_note(target, open_failure_reason(errno));
    if (verbose > 1) {
      if (read_write)
        write_log(LOG_LEVEL_ERROR, "file_test_availability_win32 RW failed %s\n", path);
      else
        write_log(LOG_LEVEL_ERROR, "file_test_availability_win32 RO %s error\n", path);
    }
    return NULL;
  }

  disk = (disk_record *)alloc_zeroed_or_exit(sizeof(disk_record));
  backend = (device_backend *)alloc_zeroed_or_exit(sizeof(device_backend));
  backend->fd = fd;
  backend->access = read_write ? DEVICE_ACCESS_READ_WRITE : DEVICE_ACCESS_READ;
  disk->table_type = table_type;
  disk->device_name = copy_text(path);
  disk->display_unit = DISK_UNIT_CHS;
  /* The record carries the read-write flag only when it was asked for; the other mode bits pass
     through unchanged. */
  disk->access_mode = read_write ? mode : (mode & ~DISK_MODE_READ_WRITE);
  disk->backend_data = backend;
  disk->description = device_description;
  disk->description_short = device_description_short;
  disk->pread_buffer = disk_pread_whole_buffer;
  disk->pread = device_pread;
  disk->pwrite = device_pwrite;
  disk->sync = device_sync;
  disk->clean = device_clean;

  /* The order matters: the geometry takes its bytes per sector from the sector size, and
     fix_disk_size_from_chs runs only once geometry and real size are both filled in. The test for
     a zero size comes after that adjustment. */
  disk->sector_size = disk_get_sector_size(fd, path);
  disk->geometry.bytes_per_sector = disk->sector_size;
  disk_get_geometry(&disk->geometry, fd, path, verbose);
  disk->real_size = filewin32_getfilesize(fd, path, verbose);
  get_disk_model(fd, disk, verbose);
  fix_disk_size_from_chs(disk);
  if (disk->real_size == 0) {
    write_log(LOG_LEVEL_WARNING, "Warning: can't get size for %s\n", path);
    disk_record_free(disk);
    return NULL;
  }
  return disk;
}

/* Bounds what a driver reports to 1 byte up to 16777216 bytes. A reported 0 is rejected, so the
   caller goes on to its trial reads instead. */
static int plausible_sector_size(uint32_t size)
{
  return size >= 1 && size <= 16777216;
}

uint32_t disk_get_sector_size(int handle, const char *path)
{
  static const uint32_t trial_sizes[] = {512, 1024, 2048, 4096};
  unsigned char block[4096];
  uint32_t size = 0;
  size_t i;
  if (rv_platform_sector_size(handle, &size) == 0 && plausible_sector_size(size))
    return size;
  /* Without a usable answer from the driver, the smallest size that can be read in full wins. A
     device that refuses reads of 512, 1024 and 2048 bytes but delivers 4096 is taken to have
     4096-byte sectors; if every trial fails, 512 is assumed. */
  for (i = 0; i < sizeof(trial_sizes) / sizeof(trial_sizes[0]); i++)
    if (rv_platform_read(handle, block, trial_sizes[i]) == (ssize_t)trial_sizes[i])
      return trial_sizes[i];
  return 512;
}

void disk_get_geometry(chs_geometry *geometry, int handle, const char *path, int verbose)
{
  uint32_t cylinders, heads, sectors;
  /* A geometry that already has sectors per head is kept as it is, so a caller can preset one. */
  if (geometry->sectors_per_head != 0)
    return;
  if (rv_platform_geometry(handle, &cylinders, &heads, &sectors) == 0) {
    geometry->cylinders = cylinders;
    geometry->heads_per_cylinder = heads;
    geometry->sectors_per_head = sectors;
    if (verbose > 1)
      write_log(LOG_LEVEL_DETAIL, "IOCTL_DISK_GET_DRIVE_GEOMETRY_EX %s Ok (%lu, %u, %u)\n", path,
                (unsigned long)cylinders, heads, sectors);
    return;
  }
  /* With no geometry from the driver, heads and sectors become 1 rather than 0, which keeps them
     usable as divisors; the cylinder count stays 0 as unknown. */
  geometry->cylinders = 0;
  geometry->heads_per_cylinder = 1;
  geometry->sectors_per_head = 1;
}

/* Tries four sources in turn and returns the first that answers: device length, file size, volume
   total, position of the end. The result is in bytes, and 0 stands for failure. */
uint64_t filewin32_getfilesize(int handle, const char *path, int verbose)
{
  uint64_t size = 0;
  if (rv_platform_device_length(handle, &size) == 0) {
    write_log(LOG_LEVEL_INFO, "disk_get_size_win32 IOCTL_DISK_GET_LENGTH_INFO(%s)=%" PRIu64 "\n",
              path, size);
    return size;
  }
  if (rv_platform_file_size(handle, &size) == 0) {
    /* A file size of 0 is not accepted as an answer, since a device handle can report 0 without
       being empty; the search goes on without logging an error. */
    if (size != 0) {
      write_log(LOG_LEVEL_DETAIL, "filewin32_getfilesize(%s)=%" PRIu64 "\n", path, size);
      return size;
    }
  } else {
    write_log(LOG_LEVEL_ERROR, "filewin32_getfilesize(%s) GetFileSize err %s\n", path,
              strerror(errno));
  }
  /* Skips the four characters of the "\\.\" prefix, so "\\.\C:" asks for the volume "C:". The
     length test guarantees at least one character after the prefix. */
  if (strlen(path) >= 5 && rv_platform_volume_total(path + 4, &size) == 0) {
    if (verbose > 1)
      write_log(LOG_LEVEL_INFO, "disk_get_size_win32 GetDiskFreeSpaceEx %s: %" PRIu64 "\n", path,
                size);
    return size;
  }
  if (rv_platform_seek_end(handle, &size) == 0) {
    write_log(LOG_LEVEL_DETAIL, "filewin32_setfilepointer(%s)=%" PRIu64 "\n", path, size);
    return size;
  }
  write_log(LOG_LEVEL_ERROR, "filewin32_setfilepointer(%s) SetFilePointer err %s\n", path,
            strerror(errno));
  return 0;
}

static void trim_trailing_blanks(char *text)
{
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == ' ')
    text[--len] = '\0';
}

/* Joins vendor and product into model_text. A failed query or a blank result leaves the record's
   earlier text in place. */
void get_disk_model(int handle, disk_record *disk, int verbose)
{
  char vendor[1024];
  char product[1024];
  char model[2 * sizeof(vendor) + 2];
  if (rv_platform_storage_ids(handle, vendor, sizeof(vendor), product, sizeof(product)) != 0)
    return;
  if (verbose > 1) {
    write_log(LOG_LEVEL_INFO, "IOCTL_STORAGE_QUERY_PROPERTY:\n");
    log_dump_bytes(vendor, (unsigned int)strlen(vendor));
    log_dump_bytes(product, (unsigned int)strlen(product));
  }
  /* Vendor is trimmed before joining so that its padding does not end up in the middle: "ABC     "
     and "X1  " become "ABC X1". The second trim removes the blanks that came from product. */
  trim_trailing_blanks(vendor);
  if (vendor[0] != '\0')
    snprintf(model, sizeof(model), "%s %s", vendor, product);
  else
    snprintf(model, sizeof(model), "%s", product);
  trim_trailing_blanks(model);
  if (model[0] == '\0')
    return;
  free(disk->model_text);
  disk->model_text = copy_text(model);
}

/* Takes over disk: it is either linked at the tail or, when its device name is already listed,
   freed, so the caller must not use the pointer afterwards. Returns the head, which changes only
   when the list was empty. A null disk, as from a failed open, leaves the list unchanged. */
disk_list_node *insert_disk(disk_list_node *list, disk_record *disk)
{
  disk_list_node *node;
  disk_list_node *last = NULL;
  if (disk == NULL)
    return list;
  for (node = list; node != NULL; node = node->next) {
    if (strcmp(node->disk->device_name, disk->device_name) == 0) {
      disk_record_free(disk);
      return list;
    }
    last = node;
  }
  node = (disk_list_node *)alloc_zeroed_or_exit(sizeof(disk_list_node));
  node->disk = disk;
  node->prev = last;
  if (last == NULL)
    return node;
  last->next = node;
  return list;
}

/* With equal sector sizes, two known models decide by their text alone and the sizes are not
   compared, so a volume smaller than the disk it lies on still matches it. Sizes count only when
   neither record has a model; one known and one unknown model never match. */
static int is_duplicate(const disk_record *listed, const disk_record *disk)
{
  if (listed->sector_size != disk->sector_size)
    return 0;
  if (listed->model_text != NULL && disk->model_text != NULL)
    return strcmp(listed->model_text, disk->model_text) == 0;
  return listed->model_text == NULL && disk->model_text == NULL &&
         listed->shown_size == disk->shown_size;
}

disk_list_node *insert_disk_logged(disk_list_node *list, disk_record *disk, const char *path,
                                   int verbose)
{
  const disk_list_node *node;
  if (disk == NULL)
    return list;
  /* The comparison by model or size applies only to records with 512-byte sectors; others are
     checked just for a repeated name in insert_disk. */
  if (disk->sector_size == 512) {
    for (node = list; node != NULL; node = node->next) {
      if (is_duplicate(node->disk, disk)) {
        if (verbose > 1)
          write_log(LOG_LEVEL_DETAIL,
                    "%s is available but reject it to avoid duplicate disk.\n", path);
        disk_record_free(disk);
        return list;
      }
    }
  }
  return insert_disk(list, disk);
}

void free_disk_list_nodes(disk_list_node *list)
{
  while (list != NULL) {
    /* The link is read before the node is freed, as it is not accessible afterwards. */
    disk_list_node *next = list->next;
    free(list);
    list = next;
  }
}

static void add_unix_devices(disk_list_node **list, const char *format, int first, int last,
                             int verbose, const part_table_type *table_type, int mode,
                             disk_open_observer observer, void *context)
{
  char path[32];
  int i;
  /* Both bounds are included. The number is passed as an int, which serves %d and %c alike: 'a' to
     'h' gives eight names. Failed opens return null and add nothing. */
  for (i = first; i <= last; i++) {
    snprintf(path, sizeof(path), format, i);
    /* The observer gets the local buffer, which the next round overwrites, so it must copy a name
       it wants to keep. */
    if (observer != NULL)
      observer(path, context);
    *list = insert_disk(*list, file_test_availability(path, verbose, table_type, mode));
  }
}

disk_list_node *enumerate_disks(disk_list_node *list, int verbose,
                                const part_table_type *table_type, int mode)
{
  return enumerate_disks_observed(list, verbose, table_type, mode, NULL, NULL);
}

disk_list_node *enumerate_disks_observed(disk_list_node *list, int verbose,
                                         const part_table_type *table_type, int mode,
                                         disk_open_observer observer, void *context)
{
  /* Taken before the first insertion, because list stops being empty as soon as one disk is found. */
  const int caller_list_empty = list == NULL;
  const int no_duplicate_test = (mode & DISK_MODE_NO_DUPLICATE_TEST) != 0;
  char path[32];
  unsigned int n;
  char letter;

  /* Emptied first, so that the failures noted afterwards belong to this enumeration alone. */
  open_failures_clear();
  for (n = 0; n < 16; n++) {
    disk_record *disk;
    snprintf(path, sizeof(path), "\\\\.\\PhysicalDrive%u", n);
    if (observer != NULL)
      observer(path, context);
    disk = file_test_availability_win32(path, verbose, table_type, mode);
    /* When the caller's list was empty, physical drives are compared by name only, so two disks of
       the same model are both listed. */
    if (caller_list_empty || no_duplicate_test)
      list = insert_disk(list, disk);
    else
      list = insert_disk_logged(list, disk, path, verbose);
  }
  for (letter = 'C'; letter <= 'Z'; letter++) {
    disk_record *disk;
    snprintf(path, sizeof(path), "\\\\.\\%c:", letter);
    if (observer != NULL)
      observer(path, context);
    disk = file_test_availability_win32(path, verbose, table_type, mode);
    /* Unlike the loop above, an empty starting list does not lift the test here: by now the
       physical drives may be listed, and a letter whose record matches one of them is dropped
       unless the mode forbids the test. */
    if (no_duplicate_test)
      list = insert_disk(list, disk);
    else
      list = insert_disk_logged(list, disk, path, verbose);
  }
  add_unix_devices(&list, "/dev/rwd%d", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/rad%d", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/wd%dd", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/rwd%dc", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/ad%d", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/rda%d", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/rsd%dc", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/da%d", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/rod%c", 'a', 'h', verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/acd%d", 0, 7, verbose, table_type, mode, observer, context);
  add_unix_devices(&list, "/dev/rsvnd%dc", 0, 3, verbose, table_type, mode, observer, context);
  return list;
}

int disk_local_path(const char *device_name, char *path, size_t size)
{
  /* Any non-negative kind counts as found, so the caller learns that a path exists but not whether
     it is a mapped name. */
  return rv_platform_resolve(device_name, path, size) < 0 ? -1 : 0;
}
