/* EWF image back end: a disk_record over a libewf handle, read-only. */
#include "disklayer/image/disk_ewf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <libewf.h>

#include "disklayer/image/engine_log.h"

typedef struct ewf_backend {
  libewf_handle_t *handle;
  char *path;   /* shown in the descriptions */
  int mode;     /* as given to the opener */
  void *buffer; /* released with the record; nothing fills it yet */
} ewf_backend;

/* The description text of a libewf error, freeing the error. */
static void take_error_text(libewf_error_t **error, char *text, size_t size)
{
  text[0] = '\0';
  if (*error == NULL)
    return;
  if (libewf_error_sprint(*error, text, size) < 0)
    text[0] = '\0';
  libewf_error_free(error);
}

static void drop_error(libewf_error_t **error)
{
  if (*error != NULL)
    libewf_error_free(error);
}

/* The record never accepts writes, so it is marked read-only even when a
 * caller asked for read-write. */
static const char *ewf_read_only_mark(const disk_record *disk)
{
  return (disk->access_mode & DISK_MODE_READ_WRITE) ? "" : " (RO)";
}

static const char *ewf_description(disk_record *disk)
{
  const ewf_backend *ewf = (const ewf_backend *)disk->backend_data;
  char size_text[64];
  size_to_text(disk->shown_size, size_text);
  snprintf(disk->long_text, sizeof disk->long_text, "Image %s - %s - CHS %lu %u %u%s", ewf->path,
           size_text, (unsigned long)disk->geometry.cylinders, disk->geometry.heads_per_cylinder,
           disk->geometry.sectors_per_head, ewf_read_only_mark(disk));
  return disk->long_text;
}

static const char *ewf_description_short(disk_record *disk)
{
  const ewf_backend *ewf = (const ewf_backend *)disk->backend_data;
  char size_text[64];
  size_to_text(disk->shown_size, size_text);
  snprintf(disk->short_text, sizeof disk->short_text, "Image %s - %s%s", ewf->path, size_text,
           ewf_read_only_mark(disk));
  return disk->short_text;
}

/* Like every back end of the layer, bytes behind what could be read are
 * zero, so a caller that ignores a short count never sees stale data. */
static int ewf_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  ewf_backend *ewf = (ewf_backend *)disk->backend_data;
  libewf_error_t *error = NULL;
  ssize_t got = libewf_handle_read_random(ewf->handle, buffer, count, (off64_t)offset, &error);
  if (got >= 0 && (uint64_t)got >= count) {
    drop_error(&error);
    return (int)count;
  }
  write_log(LOG_LEVEL_ERROR, "fewf_pread(xxx,%u,buffer,%lu(%u/%u/%u)) read err: ",
            count / disk->sector_size, (unsigned long)(offset / disk->sector_size),
            offset_to_cylinder(disk, offset), offset_to_head(disk, offset),
            offset_to_sector(disk, offset));
  if (got < 0) {
    char text[512];
    take_error_text(&error, text, sizeof text);
    write_log(LOG_LEVEL_ERROR, "%s\n", text);
    memset(buffer, 0, count);
    return -1;
  }
  drop_error(&error);
  if (got == 0) {
    write_log(LOG_LEVEL_ERROR, "read after end of file\n");
    memset(buffer, 0, count);
    return -1;
  }
  write_log(LOG_LEVEL_ERROR, "Partial read\n");
  memset((unsigned char *)buffer + got, 0, count - (size_t)got);
  return (int)got;
}

static int ewf_pwrite(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset)
{
  write_log(LOG_LEVEL_ERROR, "fewf_nopwrite(xx,%u,buffer,%lu(%u/%u/%u)) write refused\n",
            count / disk->sector_size, (unsigned long)(offset / disk->sector_size),
            offset_to_cylinder(disk, offset), offset_to_head(disk, offset),
            offset_to_sector(disk, offset));
  return -1;
}

static int ewf_sync(disk_record *disk)
{
  errno = EINVAL;
  return -1;
}

static int ewf_clean(disk_record *disk)
{
  ewf_backend *ewf = (ewf_backend *)disk->backend_data;
  libewf_error_t *error = NULL;
  if (ewf == NULL)
    return 0;
  libewf_handle_close(ewf->handle, &error);
  drop_error(&error);
  libewf_handle_free(&ewf->handle, &error);
  drop_error(&error);
  free(ewf->path);
  free(ewf->buffer);
  free(ewf);
  disk->backend_data = NULL;
  return 0;
}

disk_record *open_ewf_image(const char *path, const part_table_type *table_type, int mode)
{
  ewf_backend *ewf = (ewf_backend *)alloc_zeroed_or_exit(sizeof *ewf);
  libewf_error_t *error = NULL;
  char **segments = NULL;
  int segment_count = 0;
  disk_record *disk;
  uint32_t bytes_per_sector = 0;
  size64_t media_size = 0;

  ewf->path = copy_text(path);
  ewf->mode = mode;

  if (libewf_glob(path, strlen(path), LIBEWF_FORMAT_UNKNOWN, &segments, &segment_count, &error) !=
      1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "libewf_glob failed\n");
    free(ewf->path);
    free(ewf);
    return NULL;
  }
  if (libewf_handle_initialize(&ewf->handle, &error) != 1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "libewf_handle_initialize failed\n");
    libewf_glob_free(segments, segment_count, &error);
    drop_error(&error);
    free(ewf->path);
    free(ewf);
    return NULL;
  }
  if (libewf_handle_open(ewf->handle, segments, segment_count, LIBEWF_OPEN_READ, &error) != 1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "libewf_handle_open(%s) failed\n", path);
    libewf_handle_free(&ewf->handle, &error);
    drop_error(&error);
    libewf_glob_free(segments, segment_count, &error);
    drop_error(&error);
    free(ewf->path);
    free(ewf);
    return NULL;
  }
  if (libewf_handle_set_header_values_date_format(ewf->handle, LIBEWF_DATE_FORMAT_DAYMONTH,
                                                  &error) != 1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "%s Unable to set header values date format\n", path);
  }

  disk = (disk_record *)alloc_zeroed_or_exit(sizeof *disk);
  disk->table_type = table_type;
  disk->device_name = copy_text(path);
  disk->description = ewf_description;
  disk->description_short = ewf_description_short;
  disk->pread_buffer = disk_pread_whole_buffer;
  disk->pread = ewf_pread;
  disk->pwrite = ewf_pwrite;
  disk->sync = ewf_sync;
  disk->clean = ewf_clean;
  disk->backend_data = ewf;
  disk->access_mode = 0;
  disk->display_unit = DISK_UNIT_CHS;

  if (libewf_handle_get_bytes_per_sector(ewf->handle, &bytes_per_sector, &error) != 1 ||
      bytes_per_sector == 0)
    bytes_per_sector = 512;
  drop_error(&error);
  disk->sector_size = bytes_per_sector;
  disk->geometry.bytes_per_sector = bytes_per_sector;
  disk->geometry.cylinders = 0;
  disk->geometry.heads_per_cylinder = 1;
  disk->geometry.sectors_per_head = 1;

  if (libewf_handle_get_media_size(ewf->handle, &media_size, &error) != 1)
    media_size = 0;
  drop_error(&error);
  disk->real_size = media_size;

  fix_disk_size_from_chs(disk);
  libewf_glob_free(segments, segment_count, &error);
  drop_error(&error);
  return disk;
}
