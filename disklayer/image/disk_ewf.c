/* EWF image back end: a disk_record over a libewf handle, read-only. */
#include "disklayer/image/disk_ewf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libbfio.h>
#include <zlib.h>
/* libewf declares its libbfio interface only when asked. */
#define HAVE_LIBBFIO 1
#include <libewf.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/ewf_segment.h"
#include "disklayer/image/le.h"
#include "disklayer/image/open_failures.h"

typedef struct ewf_backend {
  libewf_handle_t *handle;
  libbfio_pool_t *pool; /* the segment files libewf reads, when corrected */
  char *path;   /* shown in the descriptions */
  int mode;     /* as given to the opener */
  void *buffer; /* released with the record; nothing fills it yet */
  /* Bytes from the start the segment files hold chunks for; behind them
   * (an image cut short) reads fail like unreadable sectors. */
  uint64_t held_bytes;
  uint32_t chunk_bytes;
  /* The segment files missing behind the last one found, by their file
   * names ("image.E03-image.E04", or one name); null when none is. */
  char *missing_segments;
} ewf_backend;

static ewf_read_watch read_watch;

void ewf_set_read_watch(ewf_read_watch watch)
{
  read_watch = watch;
}

static void free_pool(libbfio_pool_t **pool);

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
 * zero, so a caller that ignores a short count never sees stale data. Bytes
 * past the size or the chunks held are never asked of libewf: it makes up a
 * zero chunk, which it never frees, for every chunk the image does not
 * hold, and hands it out as read. */
static int ewf_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
  ewf_backend *ewf = (ewf_backend *)disk->backend_data;
  libewf_error_t *error = NULL;
  const uint64_t end = disk->real_size < ewf->held_bytes ? disk->real_size : ewf->held_bytes;
  const uint32_t want = offset >= end ? 0 : end - offset < count ? (uint32_t)(end - offset) : count;
  ssize_t got = 0;
  if (want > 0) {
    if (read_watch != NULL)
      read_watch(disk, offset, want);
    got = libewf_handle_read_random(ewf->handle, buffer, want, (off64_t)offset, &error);
  }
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
  free_pool(&ewf->pool);
  free(ewf->path);
  free(ewf->buffer);
  free(ewf->missing_segments);
  free(ewf);
  disk->backend_data = NULL;
  return 0;
}

/* The media values are in the "volume" (or "disk") section and its "data"
 * copy: chunk count (u32 at 4), sectors per chunk (u32 at 8), sector count
 * (u64 at 16), and the Adler-32 of the first 1048 bytes at 1048. */
enum {
  EWF_VOLUME_SIZE = 1052,
  EWF_VOLUME_CHECKSUM_AT = 1048,
  EWF_VOLUMES_MAX = 4, /* volume sections corrected in one segment file */
  /* The most sectors per chunk EWF writers make (EnCase, ewfacquire: 16 to
   * 32768, 64 by default): at most 128 MiB a chunk with 4096-byte sectors.
   * libewf allocates a whole chunk on the first read of it. */
  EWF_SECTORS_PER_CHUNK_MAX = 32768
};

/* A segment file's volume sections, as found and as corrected. */
typedef struct segment_survey {
  uint64_t chunks; /* listed by its tables */
  /* Listed by the tables met in front of the first that libewf cannot
   * read (its section runs past the file's end, or its entries and its
   * copy's fail their checksums): the chunks libewf holds. */
  uint64_t held;
  int cut; /* such a table was met */
  int awaiting_copy; /* the last table failed its checksum: its copy decides */
  uint64_t awaiting_copy_entries;
  int sectors_pending; /* a "sectors" section met since the last table */
  int checksummed;     /* the last table's chunks lie in one: its entries carry a checksum */
  int next_follows;    /* the chain ends at a "next" section: more segment files follow */
  int volume_count;
  uint64_t volume_at[EWF_VOLUMES_MAX]; /* file offsets of the section data */
  unsigned char volume[EWF_VOLUMES_MAX][EWF_VOLUME_SIZE];
} segment_survey;

/* Counts a table's chunks, or keeps a volume section; non-zero ends the
 * walk (a section unreadable, or more volume sections than are kept). */
static int survey_section(int fd, const ewf_section *section, void *context)
{
  segment_survey *survey = (segment_survey *)context;
  const uint64_t data_at = section->at + EWF_SECTION_DESCRIPTOR_SIZE;
  const int copy = ewf_section_is(section, "table2");
  /* A table whose entries fail their checksum is read from the copy that
   * follows it; without a sound copy its chunks are lost to libewf. */
  if (survey->awaiting_copy && !copy) {
    survey->awaiting_copy = 0;
    survey->cut = 1;
  }
  if (ewf_section_is(section, "sectors"))
    survey->sectors_pending = 1;
  survey->next_follows = ewf_section_is(section, "next");
  if (copy || ewf_section_is(section, "table")) {
    ewf_table table;
    ewf_table_verdict verdict;
    /* Checksummed entries come with chunks in a "sectors" section in front
     * (EnCase 2 and later); tables holding their own chunks (EnCase 1,
     * SMART) store none. */
    if (!copy)
      survey->checksummed = survey->sectors_pending;
    verdict = ewf_judge_table(fd, section, survey->checksummed, &table);
    if (copy) {
      if (survey->awaiting_copy && verdict == EWF_TABLE_HELD)
        survey->held += survey->awaiting_copy_entries;
      else if (survey->awaiting_copy)
        survey->cut = 1;
      survey->awaiting_copy = 0;
      return 0;
    }
    survey->chunks += table.count;
    survey->sectors_pending = 0;
    if (verdict == EWF_TABLE_CHECKSUM_FAILS && !survey->cut) {
      survey->awaiting_copy = 1;
      survey->awaiting_copy_entries = table.count;
    } else if (verdict != EWF_TABLE_HELD)
      survey->cut = 1;
    else if (!survey->cut)
      survey->held += table.count;
  } else if ((ewf_section_is(section, "volume") || ewf_section_is(section, "disk") ||
              ewf_section_is(section, "data")) &&
             section->size == EWF_SECTION_DESCRIPTOR_SIZE + EWF_VOLUME_SIZE &&
             section->behind >= EWF_VOLUME_SIZE) {
    if (survey->volume_count == EWF_VOLUMES_MAX)
      return -1;
    if (pread(fd, survey->volume[survey->volume_count], EWF_VOLUME_SIZE, (off_t)data_at) !=
        EWF_VOLUME_SIZE)
      return -1;
    survey->volume_at[survey->volume_count++] = data_at;
  }
  return 0;
}

/* Reads the tables' chunk count and the volume sections of one segment
 * file; 0, or -1 when its chain of sections cannot be followed to its end
 * (or holds more volume sections than are kept), what was met before
 * kept. */
static int survey_segment(const char *segment, segment_survey *survey)
{
  struct stat st;
  int result = -1;
  const int fd = open(segment, O_RDONLY | O_CLOEXEC);
  memset(survey, 0, sizeof *survey);
  if (fd < 0)
    return -1;
  if (fstat(fd, &st) == 0 && st.st_size >= 0)
    result = ewf_walk_sections(fd, (uint64_t)st.st_size, survey_section, survey) == 0 ? 0 : -1;
  if (survey->awaiting_copy)
    survey->cut = 1;
  close(fd);
  return result;
}

/* Brings a volume section's chunk and sector counts down to the chunks
 * listed, when it claims more; whether it did. */
static int correct_volume(unsigned char *volume, uint64_t listed)
{
  const uint32_t per_chunk = le32(volume + 8);
  uint64_t sectors = le64(volume + 16);
  if (le32(volume + 4) <= listed)
    return 0;
  put_le32(volume + 4, (uint32_t)listed);
  if (per_chunk != 0 && sectors / per_chunk >= listed)
    sectors = listed * per_chunk;
  put_le32(volume + 16, (uint32_t)sectors);
  put_le32(volume + 20, (uint32_t)(sectors >> 32));
  put_le32(volume + EWF_VOLUME_CHECKSUM_AT, (uint32_t)adler32(1, volume, EWF_VOLUME_CHECKSUM_AT));
  return 1;
}

/* One segment file as libewf reads it: the file's bytes, with the corrected
 * volume sections in place of the stored ones. */
typedef struct segment_view {
  char *path;
  int fd;
  uint64_t offset;
  segment_survey survey;
} segment_view;

static int view_free(intptr_t **io_handle, libbfio_error_t **error)
{
  segment_view *view = (segment_view *)*io_handle;
  (void)error;
  if (view != NULL) {
    if (view->fd >= 0)
      close(view->fd);
    free(view->path);
    free(view);
  }
  *io_handle = NULL;
  return 1;
}

static int view_clone(intptr_t **destination, intptr_t *source, libbfio_error_t **error)
{
  const segment_view *from = (const segment_view *)source;
  segment_view *view;
  (void)error;
  if (from == NULL) {
    *destination = NULL;
    return 1;
  }
  view = (segment_view *)alloc_zeroed_or_exit(sizeof *view);
  view->path = copy_text(from->path);
  view->fd = -1;
  view->survey = from->survey;
  *destination = (intptr_t *)view;
  return 1;
}

static int view_open(intptr_t *io_handle, int access_flags, libbfio_error_t **error)
{
  segment_view *view = (segment_view *)io_handle;
  (void)error;
  if ((access_flags & LIBBFIO_ACCESS_FLAG_WRITE) != 0)
    return -1;
  if (view->fd < 0)
    view->fd = open(view->path, O_RDONLY | O_CLOEXEC);
  view->offset = 0;
  return view->fd < 0 ? -1 : 1;
}

static int view_close(intptr_t *io_handle, libbfio_error_t **error)
{
  segment_view *view = (segment_view *)io_handle;
  (void)error;
  if (view->fd >= 0)
    close(view->fd);
  view->fd = -1;
  return 0;
}

static ssize_t view_read(intptr_t *io_handle, uint8_t *buffer, size_t size, libbfio_error_t **error)
{
  segment_view *view = (segment_view *)io_handle;
  ssize_t got;
  int i;
  (void)error;
  do
    got = pread(view->fd, buffer, size, (off_t)view->offset);
  while (got < 0 && errno == EINTR);
  if (got <= 0)
    return got;
  for (i = 0; i < view->survey.volume_count; i++) {
    const uint64_t from = view->survey.volume_at[i];
    const uint64_t to = from + EWF_VOLUME_SIZE;
    const uint64_t start = view->offset > from ? view->offset : from;
    const uint64_t end = view->offset + (uint64_t)got < to ? view->offset + (uint64_t)got : to;
    if (start < end)
      memcpy(buffer + (start - view->offset), view->survey.volume[i] + (start - from),
             (size_t)(end - start));
  }
  view->offset += (uint64_t)got;
  return got;
}

static ssize_t view_write(intptr_t *io_handle, const uint8_t *buffer, size_t size,
                          libbfio_error_t **error)
{
  (void)io_handle;
  (void)buffer;
  (void)size;
  (void)error;
  return -1;
}

static off64_t view_seek(intptr_t *io_handle, off64_t offset, int whence, libbfio_error_t **error)
{
  segment_view *view = (segment_view *)io_handle;
  struct stat st;
  off64_t base = 0;
  (void)error;
  if (whence == SEEK_CUR)
    base = (off64_t)view->offset;
  else if (whence == SEEK_END) {
    if (fstat(view->fd, &st) != 0)
      return -1;
    base = (off64_t)st.st_size;
  } else if (whence != SEEK_SET)
    return -1;
  if (base + offset < 0)
    return -1;
  view->offset = (uint64_t)(base + offset);
  return (off64_t)view->offset;
}

static int view_exists(intptr_t *io_handle, libbfio_error_t **error)
{
  (void)error;
  return access(((segment_view *)io_handle)->path, R_OK) == 0 ? 1 : 0;
}

static int view_is_open(intptr_t *io_handle, libbfio_error_t **error)
{
  (void)error;
  return ((segment_view *)io_handle)->fd >= 0 ? 1 : 0;
}

static int view_get_size(intptr_t *io_handle, size64_t *size, libbfio_error_t **error)
{
  struct stat st;
  (void)error;
  if (stat(((segment_view *)io_handle)->path, &st) != 0)
    return -1;
  *size = (size64_t)st.st_size;
  return 1;
}

static void free_pool(libbfio_pool_t **pool)
{
  libbfio_error_t *error = NULL;
  if (*pool == NULL)
    return;
  libbfio_pool_free(pool, &error);
  if (error != NULL)
    libbfio_error_free(&error);
}

/* Segment files missing behind the last one found. */
typedef struct segment_shortfall {
  int first;            /* number of the first missing file, from 1; 0: none missing */
  uint64_t most_chunks; /* the most chunks one file found holds */
} segment_shortfall;

/* The segment files as views whose volume sections claim no more chunks
 * than the tables list; NULL when the image claims no more (libewf then
 * reads the files as they are) or the image is cut short: a segment file
 * whose chain of sections cannot be walked to its end, or whose table runs
 * past its end, or a last file whose chain says more files follow (missing
 * is then filled in). listed is then the chunks held in front of the cut,
 * and cut is set. */
static libbfio_pool_t *corrected_pool(char *const *segments, int segment_count, uint64_t *listed, int *cut,
                                      segment_shortfall *missing)
{
  segment_survey *surveys =
      (segment_survey *)alloc_zeroed_or_exit(sizeof *surveys * (size_t)(segment_count > 0 ? segment_count : 1));
  libbfio_pool_t *pool = NULL;
  libbfio_error_t *error = NULL;
  int corrected = 0;
  int i, v;
  *listed = 0;
  *cut = 0;
  memset(missing, 0, sizeof *missing);
  for (i = 0; i < segment_count; i++) {
    if (survey_segment(segments[i], &surveys[i]) != 0 || surveys[i].cut) {
      *listed += surveys[i].held;
      *cut = 1;
      free(surveys);
      return NULL;
    }
    *listed += surveys[i].chunks;
    if (surveys[i].chunks > missing->most_chunks)
      missing->most_chunks = surveys[i].chunks;
  }
  /* The last file found says more follow: the files behind it are missing,
   * and their chunks with them. */
  if (segment_count > 0 && surveys[segment_count - 1].next_follows) {
    missing->first = segment_count + 1;
    *cut = 1;
    free(surveys);
    return NULL;
  }
  for (i = 0; i < segment_count; i++)
    for (v = 0; v < surveys[i].volume_count; v++)
      corrected |= correct_volume(surveys[i].volume[v], *listed);
  if (!corrected || *listed == 0 ||
      libbfio_pool_initialize(&pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, &error) != 1) {
    if (error != NULL)
      libbfio_error_free(&error);
    free(surveys);
    return NULL;
  }
  for (i = 0; i < segment_count; i++) {
    libbfio_handle_t *handle = NULL;
    int entry = 0;
    segment_view *view = (segment_view *)alloc_zeroed_or_exit(sizeof *view);
    view->path = copy_text(segments[i]);
    view->fd = -1;
    view->survey = surveys[i];
    if (libbfio_handle_initialize(&handle, (intptr_t *)view, view_free, view_clone, view_open,
                                  view_close, view_read, view_write, view_seek, view_exists,
                                  view_is_open, view_get_size,
                                  LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
                                  &error) != 1) {
      intptr_t *io = (intptr_t *)view;
      view_free(&io, NULL);
      break;
    }
    if (libbfio_pool_append_handle(pool, &entry, handle, LIBBFIO_OPEN_READ, &error) != 1) {
      libbfio_handle_free(&handle, NULL);
      break;
    }
  }
  free(surveys);
  if (error != NULL || i < segment_count) {
    if (error != NULL)
      libbfio_error_free(&error);
    free_pool(&pool);
    return NULL;
  }
  return pool;
}

/* Releases a back end whose image is not taken, noting why for the device
 * page; the caller has logged it. */
static disk_record *refuse_image(ewf_backend *ewf, disk_record *disk, char **segments,
                                 int segment_count, const char *path, const char *reason)
{
  libewf_error_t *error = NULL;
  open_failure_note(path, reason);
  if (segments != NULL) {
    libewf_glob_free(segments, segment_count, &error);
    drop_error(&error);
  }
  if (disk != NULL) {
    disk_record_free(disk);
    return NULL;
  }
  if (ewf->handle != NULL) {
    libewf_handle_free(&ewf->handle, &error);
    drop_error(&error);
  }
  free_pool(&ewf->pool);
  free(ewf->path);
  free(ewf);
  return NULL;
}

/* Whether a chunk table of the image breaks the rules of
 * ewf_check_chunk_tables: libewf sizes the buffer of a chunk it reads from
 * the table's offsets, gigabytes for a damaged table. The fault is logged. */
static int refuse_broken_tables(char *const *segments, int segment_count, uint32_t chunk_bytes)
{
  int i;
  for (i = 0; i < segment_count; i++) {
    ewf_table_fault fault;
    if (ewf_check_chunk_tables(segments[i], chunk_bytes, &fault) != 0)
      continue;
    if (fault.kind == EWF_TABLE_CHUNK_TOO_BIG)
      write_log(LOG_LEVEL_ERROR,
                "%s: chunk %u of the table at %llu stores %llu bytes, more than the %llu a chunk of %u "
                "bytes takes: image refused\n",
                segments[i], fault.entry, (unsigned long long)fault.table_at,
                (unsigned long long)fault.stored, (unsigned long long)fault.limit, chunk_bytes);
    else if (fault.kind == EWF_TABLE_FALLING)
      write_log(LOG_LEVEL_ERROR,
                "%s: chunk %u of the table at %llu ends before it starts: image refused\n",
                segments[i], fault.entry, (unsigned long long)fault.table_at);
    else
      write_log(LOG_LEVEL_ERROR,
                "%s: the table at %llu lists %u entries, more than its section holds: image refused\n",
                segments[i], (unsigned long long)fault.table_at, fault.entry);
    return 1;
  }
  return 0;
}

/* The name of segment file number (from 1) of the image whose first file
 * is first: its extension's last two characters count 01 to 99, then the
 * whole extension counts on in letters from AA after its first letter
 * (E99, EAA, ..., EZZ, FAA), in the first file's case. */
static void segment_file_name(const char *first, int number, char *name, size_t size)
{
  const size_t length = strlen(first);
  char *extension;
  snprintf(name, size, "%s", first);
  if (length < 3 || length >= size || number < 1)
    return;
  extension = name + length - 3;
  if (number <= 99) {
    extension[1] = (char)('0' + number / 10);
    extension[2] = (char)('0' + number % 10);
  } else {
    const char letter_a = extension[0] >= 'a' && extension[0] <= 'z' ? 'a' : 'A';
    int rest = number - 100;
    extension[2] = (char)(letter_a + rest % 26);
    rest /= 26;
    extension[1] = (char)(letter_a + rest % 26);
    extension[0] = (char)(extension[0] + rest / 26);
  }
}

/* Segment file names there are: E01 to E99, then EAA to ZZZ. */
enum { EWF_SEGMENT_FILES_MAX = 99 + 22 * 26 * 26 };

/* The most bytes the segment files missing behind the last one found can
 * hold: a file for each name left, each with the most chunks a file found
 * holds. */
static uint64_t missing_segments_room(const segment_shortfall *missing, uint32_t chunk_size)
{
  const uint64_t files =
      missing->first <= EWF_SEGMENT_FILES_MAX ? (uint64_t)(EWF_SEGMENT_FILES_MAX - missing->first + 1) : 0;
  const uint64_t per_file = missing->most_chunks > UINT64_MAX / (chunk_size != 0 ? chunk_size : 1)
                                ? UINT64_MAX
                                : missing->most_chunks * chunk_size;
  return files != 0 && per_file > UINT64_MAX / files ? UINT64_MAX : files * per_file;
}

/* The file name at the end of path. */
static const char *file_name_of(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

/* Logs the segment files an image misses, from the first one missing to
 * the last the header's size calls for, at the most chunks a file found
 * holds; keeps their file names for the record. */
static void note_missing_segments(ewf_backend *ewf, const segment_shortfall *missing, uint64_t media_size,
                                  uint64_t held, uint32_t chunk_size)
{
  char first[4096], last[4096], names[2 * 4096];
  const char *path = ewf->path;
  uint64_t files = 1;
  if (chunk_size != 0 && missing->most_chunks != 0 && media_size > held) {
    const uint64_t chunks = (media_size - held + chunk_size - 1) / chunk_size;
    files = (chunks + missing->most_chunks - 1) / missing->most_chunks;
  }
  segment_file_name(path, missing->first, first, sizeof first);
  if (files <= 1) {
    write_log(LOG_LEVEL_WARNING, "%s: segment file %s missing\n", path, first);
    ewf->missing_segments = copy_text(file_name_of(first));
    return;
  }
  segment_file_name(path, missing->first + (int)(files < 4096 ? files - 1 : 4095), last, sizeof last);
  write_log(LOG_LEVEL_WARNING, "%s: segment files %s to %s missing\n", path, first, last);
  snprintf(names, sizeof names, "%s-%s", file_name_of(first), file_name_of(last));
  ewf->missing_segments = copy_text(names);
}

uint64_t ewf_image_held_bytes(const disk_record *disk)
{
  return disk != NULL && disk->pread == ewf_pread ? ((const ewf_backend *)disk->backend_data)->held_bytes : 0;
}

const char *ewf_image_missing_segments(const disk_record *disk)
{
  return disk != NULL && disk->pread == ewf_pread ? ((const ewf_backend *)disk->backend_data)->missing_segments
                                                  : NULL;
}

uint32_t ewf_image_chunk_bytes(const disk_record *disk)
{
  return disk != NULL && disk->pread == ewf_pread ? ((const ewf_backend *)disk->backend_data)->chunk_bytes : 0;
}

disk_record *open_ewf_image(const char *path, const part_table_type *table_type, int mode)
{
  ewf_backend *ewf = (ewf_backend *)alloc_zeroed_or_exit(sizeof *ewf);
  libewf_error_t *error = NULL;
  char **segments = NULL;
  int segment_count = 0;
  disk_record *disk;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_chunk = 0;
  size64_t media_size = 0;
  size32_t chunk_size = 0;
  uint64_t listed = UINT64_MAX;
  uint64_t held;
  int cut = 0;
  segment_shortfall missing;

  ewf->path = copy_text(path);
  ewf->mode = mode;

  if (libewf_glob(path, strlen(path), LIBEWF_FORMAT_UNKNOWN, &segments, &segment_count, &error) !=
      1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "libewf_glob failed\n");
    return refuse_image(ewf, NULL, NULL, 0, path, "找不到EWF映像的分段文件");
  }
  if (libewf_handle_initialize(&ewf->handle, &error) != 1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "libewf_handle_initialize failed\n");
    return refuse_image(ewf, NULL, segments, segment_count, path, "无法打开EWF映像");
  }
  /* libewf keeps an entry for every chunk the header claims: a header that
   * claims more than the tables list is read corrected. */
  ewf->pool = corrected_pool(segments, segment_count, &listed, &cut, &missing);
  if ((ewf->pool != NULL
           ? libewf_handle_open_file_io_pool(ewf->handle, ewf->pool, LIBEWF_OPEN_READ, &error)
           : libewf_handle_open(ewf->handle, segments, segment_count, LIBEWF_OPEN_READ, &error)) !=
      1) {
    drop_error(&error);
    write_log(LOG_LEVEL_ERROR, "libewf_handle_open(%s) failed\n", path);
    return refuse_image(ewf, NULL, segments, segment_count, path,
                        "EWF映像已损坏或不完整，无法打开");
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
  if (!sector_size_supported(bytes_per_sector)) {
    char reason[128];
    write_log(LOG_LEVEL_ERROR,
              "%s: %u bytes per sector, not a power of two from 512 to 4096: image refused\n", path,
              bytes_per_sector);
    snprintf(reason, sizeof reason, "每扇区%u字节，只支持512至4096之间2的幂", bytes_per_sector);
    return refuse_image(ewf, disk, segments, segment_count, path, reason);
  }
  if (libewf_handle_get_sectors_per_chunk(ewf->handle, &sectors_per_chunk, &error) != 1)
    sectors_per_chunk = 0;
  drop_error(&error);
  if (libewf_handle_get_chunk_size(ewf->handle, &chunk_size, &error) != 1)
    chunk_size = 0;
  drop_error(&error);
  if (sectors_per_chunk > EWF_SECTORS_PER_CHUNK_MAX ||
      chunk_size > (uint64_t)EWF_SECTORS_PER_CHUNK_MAX * bytes_per_sector) {
    const unsigned long long bytes = (unsigned long long)sectors_per_chunk * bytes_per_sector;
    char reason[128];
    write_log(LOG_LEVEL_ERROR,
              "%s: chunks of %u sectors (%llu bytes), more than the %u sectors EWF writers make: image "
              "refused\n",
              path, sectors_per_chunk, bytes, (unsigned int)EWF_SECTORS_PER_CHUNK_MAX);
    snprintf(reason, sizeof reason, "每块%u扇区（%llu字节），超过EWF格式的上限%u扇区", sectors_per_chunk,
             bytes, (unsigned int)EWF_SECTORS_PER_CHUNK_MAX);
    return refuse_image(ewf, disk, segments, segment_count, path, reason);
  }
  if (refuse_broken_tables(segments, segment_count,
                           chunk_size != 0 ? chunk_size : sectors_per_chunk * bytes_per_sector))
    return refuse_image(ewf, disk, segments, segment_count, path, "EWF映像的块表已损坏，无法读取");
  disk->sector_size = bytes_per_sector;
  disk->geometry.bytes_per_sector = bytes_per_sector;
  disk->geometry.cylinders = 0;
  disk->geometry.heads_per_cylinder = 1;
  disk->geometry.sectors_per_head = 1;

  if (libewf_handle_get_media_size(ewf->handle, &media_size, &error) != 1)
    media_size = 0;
  drop_error(&error);
  /* A header may claim more than the chunks hold; what lies behind them
   * cannot be read, and is neither walked nor shown. An image cut short
   * keeps its size: what lies behind its last chunk held reads as
   * unreadable sectors. */
  held = chunk_size == 0 ? (cut ? 0 : UINT64_MAX)
         : listed != 0 && listed > UINT64_MAX / chunk_size ? UINT64_MAX
                                                            : listed * chunk_size;
  ewf->held_bytes = held;
  ewf->chunk_bytes = chunk_size;
  if (cut && held < media_size && missing.first != 0 &&
      media_size - held > missing_segments_room(&missing, chunk_size)) {
    write_log(LOG_LEVEL_WARNING,
              "%s: media size %llu, more than its chunks and the segment files it misses can hold: %llu "
              "bytes taken\n",
              path, (unsigned long long)media_size, (unsigned long long)held);
    media_size = held;
  } else if (cut && held < media_size) {
    write_log(LOG_LEVEL_WARNING, "%s: cut short, its chunks hold %llu of its %llu bytes\n", path,
              (unsigned long long)held, (unsigned long long)media_size);
    if (missing.first != 0)
      note_missing_segments(ewf, &missing, media_size, held, chunk_size);
  } else if (held < media_size) {
    write_log(LOG_LEVEL_WARNING, "%s: media size %llu, chunks cover %llu bytes\n", path,
              (unsigned long long)media_size, (unsigned long long)held);
    media_size = held;
  }
  disk->real_size = media_size;

  fix_disk_size_from_chs(disk);
  libewf_glob_free(segments, segment_count, &error);
  drop_error(&error);
  return disk;
}
