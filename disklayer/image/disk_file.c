/* Back end over file descriptors: plain image files, and devices by path. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disklayer/image/disk_device.h"
#include "disklayer/image/disk_ewf.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/dosemu_format.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/open_failures.h"
#include "platform/rv_platform.h"

/* Allocated by file_test_availability and owned by the disk_record through backend_data;
   file_clean closes the descriptor and frees the block. */
typedef struct file_backend {
  int fd;
  /* Status flags read back with F_GETFL after the open. The write check and the (RO) mark go by
     these, not by the record's access_mode. */
  int open_flags;
} file_backend;

static const unsigned char ewf_signature[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};

static file_backend *backend_of(const disk_record *disk)
{
  return (file_backend *)disk->backend_data;
}

/* The access mode is a value inside O_ACCMODE rather than a flag of its own, so it is masked out
   and compared as a whole. */
static const char *read_only_mark(const disk_record *disk)
{
  return (backend_of(disk)->open_flags & O_ACCMODE) == O_RDWR ? "" : " (RO)";
}

/* The text is built inside the record: the next call overwrites it, and the pointer dies with the
   disk. */
static const char *file_description(disk_record *disk)
{
  char size_text[64];
  size_to_text(disk->shown_size, size_text);
  snprintf(disk->long_text, sizeof(disk->long_text), "Disk %s - %s - CHS %lu %u %u%s",
           disk->device_name, size_text, (unsigned long)disk->geometry.cylinders,
           disk->geometry.heads_per_cylinder, disk->geometry.sectors_per_head,
           read_only_mark(disk));
  return disk->long_text;
}

static const char *file_description_short(disk_record *disk)
{
  char size_text[64];
  size_to_text(disk->shown_size, size_text);
  if (disk->model_text != NULL)
    snprintf(disk->short_text, sizeof(disk->short_text), "Disk %s - %s%s - %s",
             disk->device_name, size_text, read_only_mark(disk), disk->model_text);
  else
    snprintf(disk->short_text, sizeof(disk->short_text), "Disk %s - %s%s", disk->device_name,
             size_text, read_only_mark(disk));
  return disk->short_text;
}

/* Collects count bytes over as many pread calls as it takes. Whatever could not be read is zeroed,
   so callers may copy the whole buffer after a short result; -1 means that not one byte arrived. */
static int file_raw_read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  const int fd = backend_of(disk)->fd;
  uint32_t done = 0;
  int failed_errno = 0;
  while (done < count) {
    ssize_t got = pread(fd, (unsigned char *)buffer + done, count - done, (off_t)(offset + done));
    if (got < 0) {
      /* A signal before any data arrived is no read error; the same piece is asked for again. */
      if (errno == EINTR)
        continue;
      failed_errno = errno;
      break;
    }
    /* End of file leaves failed_errno at 0, which separates it from a device error both in the log
       and for the caller. */
    if (got == 0)
      break;
    done += (uint32_t)got;
  }
  if (done == count)
    return (int)count;
  /* Only a failure inside the known size is logged. Requests reaching past the end, and those made
     while shown_size is still 0, fall short quietly. */
  if (offset + count <= disk->shown_size && offset + count <= disk->real_size) {
    write_log(LOG_LEVEL_ERROR, "file_pread(%d,%u,buffer,%lu(%u/%u/%u)) read err: ",
              DISK_IO_LOG_ARGS(disk, fd, count, offset));
    if (failed_errno != 0)
      write_log(LOG_LEVEL_ERROR, "%s\n", strerror(failed_errno));
    else if (done > 0)
      write_log(LOG_LEVEL_ERROR, "Partial read\n");
    else
      write_log(LOG_LEVEL_ERROR, "read after end of file\n");
  }
  /* Bytes read before an error are kept, as a short read's are. */
  memset((unsigned char *)buffer + done, 0, count - done);
  /* The caller tells a device that is gone by the error, not the log's. */
  errno = failed_errno;
  return done > 0 ? (int)done : -1;
}

/* Unlike the read, this makes one attempt: a short write counts as a failure, and part of the data
   may already be on the disk when -1 comes back. */
static int file_raw_write(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  const int fd = backend_of(disk)->fd;
  ssize_t put;
  /* Set before the attempt, so a failed write marks the disk as well. */
  disk->written = 1;
  if (lseek(fd, (off_t)offset, SEEK_SET) == (off_t)-1) {
    write_log(LOG_LEVEL_ERROR, "file_pwrite(%d,%u,buffer,%lu(%u/%u/%u)) seek err %s\n",
              DISK_IO_LOG_ARGS(disk, fd, count, offset), strerror(errno));
    return -1;
  }
  put = write(fd, buffer, count);
  if (put != (ssize_t)count) {
    write_log(LOG_LEVEL_ERROR, "file_pwrite(%d,%u,buffer,%lu(%u/%u/%u)) write err %s\n",
              DISK_IO_LOG_ARGS(disk, fd, count, offset),
              put < 0 ? strerror(errno) : "File truncated");
    return -1;
  }
  return (int)count;
}

static int file_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  return disk_aligned_read(disk, buffer, count, offset, file_raw_read);
}

/* Refuses before disk_aligned_write is entered, so a read-only descriptor costs no bounce buffer
   and no preliminary read. */
static int file_pwrite(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset)
{
  if ((backend_of(disk)->open_flags & O_ACCMODE) != O_RDWR) {
    write_log(LOG_LEVEL_WARNING, "file_nopwrite(%d,%u,buffer,%lu(%u/%u/%u)) write refused\n",
              DISK_IO_LOG_ARGS(disk, backend_of(disk)->fd, count, offset));
    return -1;
  }
  return disk_aligned_write(disk, buffer, count, offset, file_raw_read, file_raw_write);
}

static int file_sync(disk_record *disk)
{
  errno = EINVAL;
  return -1;
}

/* Reached through disk_record_free. Clearing backend_data makes a repeated call skip the close, so
   a descriptor number reused elsewhere is not closed by mistake. */
static int file_clean(disk_record *disk)
{
  file_backend *backend = backend_of(disk);
  if (backend != NULL) {
    close(backend->fd);
    free(backend);
    disk->backend_data = NULL;
  }
  disk_free_bounce_buffers(disk);
  return 0;
}

/* The header's geometry, cut to the sectors behind its data offset (a
 * partial last one counts, as for plain images). */
static void dosemu_size_from_file(disk_record *disk, uint64_t file_size)
{
  const chs_geometry *g = &disk->geometry;
  const uint64_t behind =
      file_size > disk->start_offset ? (file_size - disk->start_offset + 511) / 512 : 0;
  /* Dividing the sectors present, instead of multiplying the claim out, keeps three 32-bit factors
     from overflowing 64 bits. The caller has ruled out zero sectors per head. With 10 cylinders,
     16 heads and 63 sectors but 8000 sectors present, 160 exceeds 8000 / 63 = 126, so the claim is
     dropped and the cylinder count later becomes 7. */
  if ((uint64_t)g->cylinders * g->heads_per_cylinder <= behind / g->sectors_per_head) {
    disk->real_size =
        (uint64_t)g->cylinders * g->heads_per_cylinder * g->sectors_per_head * 512;
    return;
  }
  /* fix_disk_size_from_chs counts the cylinders of what is there. */
  disk->real_size = behind * 512;
  disk->geometry.cylinders = 0;
}

static void release(disk_record *disk)
{
  disk_record_free(disk);
}

/* Opens path, fills a record and settles its size in that order, because the size fix needs
   geometry and sector size. The caller owns the result and frees it with disk_record_free; NULL
   means that nothing is left open. */
disk_record *file_test_availability(const char *path, int verbose,
                                    const part_table_type *table_type, int mode)
{
  int fd = -1;
  int open_flags;
  struct stat st;
  disk_record *disk;
  file_backend *backend;

  if (mode & DISK_MODE_READ_WRITE) {
    fd = rv_platform_open_exclusive(path, 1);
    if (fd < 0) {
      /* A path that does not exist would fail read-only too. Other errors, such as missing write
         permission, fall through to the read-only attempt. */
      if (errno == ENOENT || errno == ENXIO) {
        if (verbose > 1)
          write_log(LOG_LEVEL_ERROR, "file_test_availability %s: %s\n", path, strerror(errno));
        return NULL;
      }
      /* Clearing the flag here makes access_mode record what was obtained, not what was asked for. */
      mode &= ~DISK_MODE_READ_WRITE;
    }
  }
  if (fd < 0) {
    fd = rv_platform_open_exclusive(path, 0);
    if (fd < 0) {
      /* Saved at once, since the logging and the stat below may change errno. */
      const int failed = errno;
      if (verbose > 1)
        write_log(LOG_LEVEL_ERROR, "file_test_availability %s: %s\n", path, strerror(failed));
      if (failed == ENOTBLK || (stat(path, &st) == 0 && S_ISREG(st.st_mode)))
        open_failure_note(path, open_failure_reason(failed));
      return NULL;
    }
  }
  open_flags = fcntl(fd, F_GETFL);

  disk = (disk_record *)alloc_zeroed_or_exit(sizeof(disk_record));
  backend = (file_backend *)alloc_zeroed_or_exit(sizeof(file_backend));
  backend->fd = fd;
  backend->open_flags = open_flags;
  disk->table_type = table_type;
  disk->device_name = strdup(path);
  disk->display_unit = DISK_UNIT_CHS;
  disk->access_mode = (mode & DISK_MODE_READ_WRITE) ? DISK_MODE_READ_WRITE : 0;
  disk->backend_data = backend;
  disk->description = file_description;
  disk->description_short = file_description_short;
  disk->pread_buffer = disk_pread_whole_buffer;
  disk->pread = file_pread;
  disk->pwrite = file_pwrite;
  disk->sync = file_sync;
  disk->clean = file_clean;

  /* An empty regular file fails this test and takes the device branch; the size check at the end
     tells it apart again. */
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    unsigned char first[512];
    if (verbose > 1)
      write_log(LOG_LEVEL_DETAIL, "file_test_availability %s is a file\n", path);
    disk->sector_size = 512;
    disk->geometry.bytes_per_sector = 512;
    /* A file shorter than one sector is judged as if its first sector were all zeros, so no
       signature is matched against uninitialised bytes. */
    if (pread(fd, first, sizeof(first), 0) != (ssize_t)sizeof(first))
      memset(first, 0, sizeof(first));
    /* Zero sectors per track is no usable header, and dosemu_size_from_file divides by this value. */
    if (dosemu_has_magic(first) && dosemu_sectors_per_track(first) != 0) {
      write_log(LOG_LEVEL_INFO, "%s DOSEMU\n", path);
      disk->geometry.cylinders = dosemu_cylinders(first);
      disk->geometry.heads_per_cylinder = dosemu_heads(first);
      disk->geometry.sectors_per_head = dosemu_sectors_per_track(first);
      disk->start_offset = dosemu_data_offset(first);
      dosemu_size_from_file(disk, (uint64_t)st.st_size);
    } else if (memcmp(first, ewf_signature, sizeof(ewf_signature)) == 0) {
      /* The descriptor is closed before the other back end opens the same path. That back end gets
         the mode without the write flag. */
      release(disk);
      return open_ewf_image(path, table_type, mode & ~DISK_MODE_READ_WRITE);
    } else {
      disk->geometry.cylinders = 0;
      disk->geometry.heads_per_cylinder = DISK_DEFAULT_HEADS;
      disk->geometry.sectors_per_head = DISK_DEFAULT_SECTORS_PER_HEAD;
      /* A partial last sector counts as a whole one: 1000 bytes give 1511 / 512 = 2 sectors, so
         1024 bytes. */
      disk->real_size = ((uint64_t)st.st_size + 511) / 512 * 512;
      /* shown_size is still 0 here, so this call settles heads and sectors but leaves zero
         cylinders; fix_disk_size_from_chs counts them below. */
      geometry_from_first_sector(disk, first, verbose);
    }
  } else {
    if (verbose > 1)
      write_log(LOG_LEVEL_INFO, "file_test_availability %s is a device\n", path);
    disk->sector_size = disk_get_sector_size(fd, path);
    disk->geometry.bytes_per_sector = disk->sector_size;
    disk_get_geometry(&disk->geometry, fd, path, verbose);
    disk->real_size = filewin32_getfilesize(fd, path, verbose);
    get_disk_model(fd, disk, verbose);
  }
  fix_disk_size_from_chs(disk);
  if (disk->real_size == 0) {
    if (disk->model_text != NULL)
      write_log(LOG_LEVEL_WARNING, "Warning: can't get size for %s, sector size=%u - %s\n",
                disk->description(disk), disk->sector_size, disk->model_text);
    else
      write_log(LOG_LEVEL_WARNING, "Warning: can't get size for %s, sector size=%u\n",
                disk->description(disk), disk->sector_size);
    /* Must run before release, which closes the descriptor being asked. */
    if (fstat(backend->fd, &st) == 0 && S_ISREG(st.st_mode))
      open_failure_note(path, "映像大小为0");
    release(disk);
    return NULL;
  }
  return disk;
}
