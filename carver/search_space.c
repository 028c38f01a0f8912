/*
 * Keeps the disk ranges a carving pass still has to search as a ring of extents, and settles where
 * in them blocks begin. Ranges are appended at the tail, so they must come in disk order, and
 * bytes known to be in use are then cut out. The survey walks the blocks and splits extents at the
 * first headers it finds; guess_block_size derives a block size and remainder from those marks,
 * and align_search_space moves the extents onto them. The head record ends each walk and holds no
 * range. Extents are heap records, so a pointer kept to one goes stale when a removal, an
 * alignment or a trim frees it.
 */
#include "carver/search_space.h"

#include <stdlib.h>
#include <string.h>

#include "base/task_progress_c.h"
#include "carver/data_walk.h"
#include "carver/file_formats.h"
#include "carver/file_tar.h"
#include "carver/filegen.h"
#include "carver/read_window.h"
#include "disklayer/image/engine_log.h"

/* guess_block_size starts from this block size. */
#define LARGEST_GUESSED_BLOCK 65536u
/* The survey stops after this many headers. */
#define SURVEY_HEADER_LIMIT 10u
/* back_to_header gives up past this many unmarked extents or bytes. */
#define BACK_TO_HEADER_MAX_EXTENTS 10u
#define BACK_TO_HEADER_MAX_BYTES 0x3FFFFFFFu
/* forget_searched_space keeps this many extents before the cursor. */
#define SEARCHED_EXTENTS_KEPT 10000u

void init_search_space(search_extent_t *list)
{
  memset(list, 0, sizeof(*list));
  list->next = list;
  list->prev = list;
}

int search_space_is_empty(const search_extent_t *list)
{
  return list->next == list;
}

static search_extent_t *new_extent(uint64_t first, uint64_t last, file_type_stats_t *stats,
                                   uint32_t data)
{
  /* malloc first: calloc passes the allocator's per-thread cache by, and a
   * pass makes an extent per header found. */
  search_extent_t *extent = (search_extent_t *)malloc(sizeof(*extent));
  if (extent == NULL)
    extent = (search_extent_t *)alloc_zeroed_or_exit(sizeof(*extent));
  /* Memory from malloc is undefined, so each field has to be set here; a field added to the struct
     needs its own line. */
  extent->next = NULL;
  extent->prev = NULL;
  extent->first = first;
  extent->last = last;
  extent->stats = stats;
  extent->data = data;
  return extent;
}

void link_extent_after(search_extent_t *extent, search_extent_t *pos)
{
  /* The two outer links are changed last because pos->next must still name the old neighbour while
     it is read. With pos the head of an empty list, both neighbours are the head, and the same
     four lines work. */
  extent->prev = pos;
  extent->next = pos->next;
  pos->next->prev = extent;
  pos->next = extent;
}

void unlink_extent(search_extent_t *extent)
{
  extent->prev->next = extent->next;
  extent->next->prev = extent->prev;
}

search_extent_t *split_extent(search_extent_t *extent, uint64_t offset, file_type_stats_t *stats,
                              uint32_t data)
{
  /* The tail takes the old last byte before the front piece is shortened. Splitting 0..999 at 512
     leaves 0..511 and returns 512..999; an offset equal to first would leave a front piece that
     ends before it begins. */
  search_extent_t *tail = new_extent(offset, extent->last, stats, data);
  extent->last = offset - 1;
  link_extent_after(tail, extent);
  return tail;
}

static void append_range(search_extent_t *list, uint64_t first, uint64_t last)
{
  if (last < first)
    return;
  link_extent_after(new_extent(first, last, NULL, 0), list->prev);
}

void new_search_space_part(search_extent_t *list, const disk_record *disk,
                           const part_record *partition)
{
  uint64_t first;
  uint64_t last;
  if (partition->part_size == 0)
    return;
  first = partition->part_offset;
  last = first + partition->part_size - 1;
  if (last < first) /* the record's range wraps: it cannot reach past the disk anyway */
    last = UINT64_MAX;
  if (disk->shown_size - 1 < last)
    last = disk->shown_size - 1;
  if (disk->real_size - 1 < last)
    last = disk->real_size - 1;
  /* A partition that starts past the cut has last below first by now, and append_range then adds
     nothing. */
  append_range(list, first, last);
}

void new_search_space_disk(search_extent_t *list, const disk_record *disk)
{
  if (disk->real_size == 0)
    return;
  append_range(list, 0, disk->real_size - 1);
}

void remove_space_range_from(search_extent_t *list, search_extent_t **cursor, uint64_t first,
                             uint64_t last)
{
  search_extent_t *extent;
  if (last < first)
    return;
  /* The cursor may be the list head, left there when an earlier range reached the end. Its prev is
     then the last extent, so the walk back works from there too. */
  extent = (cursor != NULL && *cursor != NULL) ? *cursor : list->next;
  /* A cursor past the range (or a range out of order) walks back first. */
  while (extent->prev != list && extent->prev->last >= first)
    extent = extent->prev;
  while (extent != list && extent->last < first)
    extent = extent->next;
  while (extent != list && extent->first <= last) {
    /* Taken now because the extent may be freed below. */
    search_extent_t *next = extent->next;
    if (extent->first >= first && extent->last <= last) {
      unlink_extent(extent);
      free(extent);
    } else if (extent->first >= first) {
      /* covered at its start */
      extent->first = last + 1;
      /* The mark stood for a header at the old first byte, which has just been removed. */
      extent->stats = NULL;
    } else if (extent->last <= last) {
      /* covered at its end */
      extent->last = first - 1;
    } else {
      /* The range lies strictly inside: taking 200..299 out of 0..999 leaves 0..199 and 300..999.
         The front keeps its header mark because its first byte stays, the tail gets none, and both
         keep the data flag. The tail starts past the range, so the loop ends there. */
      next = split_extent(extent, last + 1, NULL, extent->data);
      extent->last = first - 1;
    }
    extent = next;
  }
  /* After a cut at an extent's start the cursor stands one past the piece that is left. The walk
     back at the top of the next call returns to that piece if the next range touches it. */
  if (cursor != NULL)
    *cursor = extent;
}

void remove_space_range(search_extent_t *list, uint64_t first, uint64_t last)
{
  remove_space_range_from(list, NULL, first, last);
}

uint32_t guess_block_size(const search_extent_t *list, uint32_t smallest, uint64_t *remainder)
{
  uint32_t block_size = LARGEST_GUESSED_BLOCK;
  uint64_t rest;
  int changed;
  *remainder = 0;
  if (list->next == list)
    return smallest;
  /* Keeps the halving below from reaching 0, which would then be used as a divisor. */
  if (smallest == 0)
    smallest = 1;
  rest = list->next->first % LARGEST_GUESSED_BLOCK;
  do {
    const search_extent_t *extent;
    changed = 0;
    for (extent = list->next; extent != list; extent = extent->next) {
      /* A marked header that disagrees halves the size and sets the new remainder, so extents
         already passed must be tested again, hence the outer loop. Headers at 4096 and 12288 go
         from 65536 through 32768 and 16384 to 8192, where both leave 4096. Unmarked extents have
         no say here. */
      if (extent->stats != NULL && extent->first % block_size != rest && block_size > smallest) {
        block_size >>= 1;
        rest = extent->first % block_size;
        changed = 1;
      }
    }
  } while (changed);
  *remainder = rest;
  return block_size;
}

void align_search_space(uint32_t block_size, search_extent_t *list, uint64_t remainder)
{
  search_extent_t *extent;
  uint64_t rest;
  if (block_size == 0)
    return;
  rest = remainder % block_size;
  extent = list->next;
  while (extent != list) {
    search_extent_t *next = extent->next;
    /* The aligned byte of the block that holds first; if it lies before first, the next block's is
       taken. With block size 4096, remainder 512 and first 5000, start is 4608 and is raised to
       8704. An extent already at the remainder does not move. */
    uint64_t start = extent->first - extent->first % block_size + rest;
    int gone = 0;
    if (start < extent->first) {
      uint64_t raised = start + block_size;
      if (raised < start)
        gone = 1; /* no aligned byte left below 2^64 */
      start = raised;
    }
    if (gone || start > extent->last) {
      unlink_extent(extent);
      free(extent);
    } else {
      extent->first = start;
    }
    extent = next;
  }
}

search_extent_t *split_at_header(search_extent_t *extent, uint64_t offset,
                                 file_type_stats_t *stats)
{
  if (extent == NULL)
    return NULL;
  /* A header on the first byte needs no cut, as the front piece would be empty; the extent itself
     takes the mark. */
  if (offset == extent->first) {
    extent->stats = stats;
    extent->data = EXTENT_DATA;
    return extent;
  }
  if (offset < extent->first || offset > extent->last)
    return extent;
  return split_extent(extent, offset, stats, EXTENT_DATA);
}

uint64_t find_search_start(const carve_pass_params *params, search_extent_t **current,
                           search_extent_t *list)
{
  (void)params;
  if (*current == list)
    return 0;
  return (*current)->first;
}

int back_to_header(search_extent_t *list, search_extent_t **current, uint64_t *offset)
{
  search_extent_t *extent;
  unsigned int unmarked = 0;
  uint64_t unmarked_bytes = 0;
  /* Starts before the current extent, so a mark on that one is not found again and repeated calls
     go further back. */
  for (extent = (*current)->prev; extent != list; extent = extent->prev) {
    if (extent->stats != NULL) {
      *current = extent;
      *offset = extent->first;
      return 0;
    }
    unmarked++;
    unmarked_bytes += extent->last - extent->first + 1;
    if (unmarked >= BACK_TO_HEADER_MAX_EXTENTS || unmarked_bytes > BACK_TO_HEADER_MAX_BYTES)
      return -1;
  }
  return -1;
}

void forget_searched_space(search_extent_t *list, search_extent_t *current)
{
  /* Walks back from the cursor to the oldest extent to keep, then frees everything between it and
     the head. */
  search_extent_t *keep = current;
  unsigned int kept;
  for (kept = 0; kept < SEARCHED_EXTENTS_KEPT && keep->prev != list; kept++)
    keep = keep->prev;
  while (keep->prev != list) {
    search_extent_t *old = keep->prev;
    unlink_extent(old);
    free(old);
  }
}

void report_search_space(search_extent_t *list, const search_extent_t *current,
                         uint32_t sector_size, int keep_invalid_files, int verbosity)
{
  const search_extent_t *extent;
  uint64_t sectors = 0;
  unsigned long invalid = 0;
  if (sector_size == 0)
    sector_size = 512;
  for (extent = list->next; extent != list; extent = extent->next) {
    if (extent->stats != NULL) {
      /* Changes the format's statistics, so each call counts the marks still in the list once
         more. */
      extent->stats->rejected++;
      invalid++;
    }
    /* whole sectors of the extent less its last byte, as the figure was always counted */
    sectors += (extent->last - extent->first) / sector_size;
    if (verbosity > 0) {
      const char *extension = "(null)";
      if (extent->stats != NULL && extent->stats->format != NULL)
        extension = extent->stats->format->extension != NULL ? extent->stats->format->extension
                                                             : "";
      if (extent == current)
        write_log(LOG_LEVEL_INFO, "* ");
      write_log(LOG_LEVEL_INFO, "%lu-%lu: %s\n", (unsigned long)(extent->first / sector_size),
                (unsigned long)(extent->last / sector_size), extension);
    }
  }
  write_log(LOG_LEVEL_INFO, "%llu sectors contains unknown data, %lu invalid files found %s.\n",
            (unsigned long long)sectors, invalid,
            keep_invalid_files < 1 ? "and rejected" : "but saved");
}

void free_search_space(search_extent_t *list)
{
  search_extent_t *extent = list->next;
  while (extent != list) {
    search_extent_t *next = extent->next;
    free(extent);
    extent = next;
  }
  list->next = list;
  list->prev = list;
}

/* A tar member's header block. */
#define TAR_HEADER_SIZE 512u

int carve_header_search_allowed(const carve_record_t *file, const unsigned char *block,
                                uint32_t block_size)
{
  const file_format_t *format;
  if (file->stats == NULL)
    return 1;
  format = file->stats->format;
  /* A quiet size of 0 switches this rule off. Otherwise the search resumes only once the file is
     larger than the quiet head. */
  if (format->header_quiet_size > 0 && file->size <= format->header_quiet_size)
    return 0;
  if (format != &format_tar || block_size < TAR_HEADER_SIZE)
    return 1;
  /* Looks at the 512 bytes just before block, which are the end of the previous block. If they are
     a tar header, block is the member's first data, and a header found there would belong to the
     content of the archive. */
  return tar_has_header_magic(block - TAR_HEADER_SIZE, TAR_HEADER_SIZE) == 0;
}

/* One read of the survey at offset, after the progress is set to the bytes
 * surveyed so far (done); the previous-block slot gets previous, or zeros.
 * Nothing is read and 0 returned when a stop is asked for: a stop waits for
 * one read at most. */
static int survey_read(read_window_t *w, uint64_t offset, const unsigned char *previous,
                       uint64_t done)
{
  task_set_done(done);
  if (task_get_stop())
    return 0;
  read_window_read(w, offset, previous);
  return 1;
}

void survey_first_headers(carve_pass_params *params, const carve_options *options,
                          search_extent_t *list)
{
  const uint32_t block_size = params->block_size;
  const uint32_t read_size = carve_header_window(block_size);
  const uint32_t sector_size = disk_sector_size(params->disk);
  read_window_t w;
  search_extent_t *extent;
  uint64_t offset;
  carve_record_t *current;
  carve_record_t *candidate;
  uint64_t space = 0;
  uint64_t walked = 0; /* bytes of the blocks surveyed */
  int read;

  /* Reset before the early returns, so that a survey that does not run leaves no old count. */
  params->found_headers = 0;
  if (block_size == 0)
    return;
  if (options->verbosity > 0)
    report_search_space(list, list->next, sector_size, 0, options->verbosity);
  if (list->next == list)
    return;
  /* Progress over the whole space: on a wiped disk the survey walks it all. */
  for (extent = list->next; extent != list; extent = extent->next)
    space += extent->last - extent->first + 1;
  task_set_total(space);
  /* The plain walk of the carving loop: each block with its whole header
   * window in the buffer, a new read where the next block's would run past
   * it (large clusters, exFAT has up to 32 MiB, widen the read area to one
   * block). */
  read_window_init(&w, params->disk, block_size, read_size, 1);
  current = (carve_record_t *)alloc_zeroed_or_exit(sizeof(*current));
  candidate = (carve_record_t *)alloc_zeroed_or_exit(sizeof(*candidate));
  reset_carve_record(current);
  reset_carve_record(candidate);

  extent = list->next;
  offset = extent->first;
  /* There is no block before the first one, so its slot is zeroed and the look back for a tar
     header reads zeros. */
  read = survey_read(&w, offset, NULL, 0);

  while (read && params->found_headers < SURVEY_HEADER_LIMIT) {
    const uint64_t old_offset = offset;
    const unsigned char *block = w.block;
    candidate->block_size = block_size;
    if (carve_header_search_allowed(current, block, block_size)) {
      candidate->stats = NULL;
      if (file_check_lookup(block, read_size, 1, current, candidate) != NULL &&
          candidate->stats != NULL && candidate->stats->format != NULL) {
        /* Go on with the piece that begins at the header: it holds offset and the bytes after it,
           while the old extent now ends before it. */
        extent = split_at_header(extent, offset, candidate->stats);
        copy_carve_record(current, candidate);
        params->found_headers++;
      }
    }
    /* Runs on the header's own block too, since current may have been replaced just above. Once
       the checks end the file, the record is reset and headers are searched without its limits. */
    if (current->stats != NULL) {
      const data_walk_t walk = {block_size, current->stats->format->max_size, 0, NULL, NULL};
      data_walk_end_t end;
      walk_data_checks(&walk, current, block, 1, &end);
      if (end != DATA_WALK_ON)
        reset_carve_record(current);
    }

    walked += block_size;
    offset += block_size;
    /* The second test catches an offset that wrapped past 2^64. The open file is not reset when
       the walk moves to the next extent, so its data may go on after a gap. */
    if (offset > extent->last || offset < old_offset) {
      extent = extent->next;
      if (extent == list)
        break;
      offset = extent->first;
    }
    /* Stepping needs the next block to follow directly on disk and its whole header window to be
       in the buffer already. Two extents made by a split touch each other, so the step also works
       across their border. */
    if (offset == old_offset + block_size && w.block + block_size + read_size <= w.end) {
      read_window_step(&w, 1);
    } else {
      if (options->verbosity > 1)
        write_log(LOG_LEVEL_DETAIL, "Reading sector %10llu/%llu\n",
                  (unsigned long long)((offset - params->partition->part_offset) / sector_size),
                  (unsigned long long)((params->partition->part_size - 1) / sector_size));
      /* The block just walked is handed over as the previous one, because the tar test on the new
         block looks back into it. */
      read = survey_read(&w, offset, w.block, walked);
    }
  }
  free_carve_record_extents(current);
  free(current);
  free(candidate);
  read_window_free(&w);
}
