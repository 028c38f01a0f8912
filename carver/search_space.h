/* The search space of a carving pass: the disk byte ranges still to be
 * searched, kept in disk order as a circular doubly linked list with a
 * separate head record. While a pass runs, extents also carry header marks
 * and the data flag of the file being carved. */
#ifndef RV_SEARCH_SPACE_H
#define RV_SEARCH_SPACE_H

#include <stdint.h>
#include <time.h>

#include "carver/filegen.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The settings of one carving pass, read by the survey, the loop and the
 * finishing step. The parameters are zero-filled when the pass starts. */
typedef struct carve_pass_params {
  disk_record *disk;
  part_record *partition; /* for the whole-disk pass, a record covering the disk */
  uint32_t block_size;
  uint32_t pass_number;
  time_t start_time;
  uint32_t found_headers; /* counted by the header survey */
  file_type_stats_t *stats;
  uint64_t progress_offset; /* all ones at the start */
} carve_pass_params;

typedef struct carve_options {
  int paranoid;           /* above 0: run the file check of a finished file */
  int keep_invalid_files; /* chooses "but saved" in the search-space report */
  int trim_searched_space;
  int verbosity;
  const file_type_enable_t *format_table;
  /* Non-zero: every block is read, tested and added one by one, with none
   * of the loop's shortcuts; the result is the same, only slower. Lets the
   * shortcuts be checked against the plain walk over the same input. */
  int plain_loop;
} carve_options;

/* search_extent_t is declared in carver/filegen.h. */
struct search_extent {
  search_extent_t *next;
  search_extent_t *prev;
  uint64_t first; /* first disk byte */
  uint64_t last;  /* last disk byte, inclusive */
  file_type_stats_t *stats; /* header mark: a file of this format begins at first */
  uint32_t data; /* EXTENT_DATA: holds data of the file being carved or begins at a header */
};

/* Makes list an empty list head (links to itself). */
void init_search_space(search_extent_t *list);
int search_space_is_empty(const search_extent_t *list);

/* The one link and unlink pair of the list: every splice goes through it. */
void link_extent_after(search_extent_t *extent, search_extent_t *pos);
/* Takes extent out of its list; the caller frees it. */
void unlink_extent(search_extent_t *extent);
/* Cuts extent before offset (first < offset <= last): a new extent
 * offset..last with the given header mark and data flag follows it and is
 * returned. */
search_extent_t *split_extent(search_extent_t *extent, uint64_t offset, file_type_stats_t *stats,
                              uint32_t data);

/* Appends part_offset .. part_offset + part_size - 1, cut to the disk's
 * shown_size and real_size. Nothing for an empty or out-of-disk range. */
void new_search_space_part(search_extent_t *list, const disk_record *disk,
                           const part_record *partition);
/* Appends 0 .. real_size - 1 (nothing for an empty disk). */
void new_search_space_disk(search_extent_t *list, const disk_record *disk);

/* Removes the bytes first..last (inclusive) from every extent they touch. */
void remove_space_range(search_extent_t *list, uint64_t first, uint64_t last);
/* The same, starting at *cursor (NULL = the list's start) and leaving there
 * the first extent past the range, so that a series of ascending ranges costs
 * one walk of the list. A range below the cursor is still handled. */
void remove_space_range_from(search_extent_t *list, search_extent_t **cursor, uint64_t first,
                             uint64_t last);

/* Whether a header is searched at block while file is open: not inside the
 * quiet head of its format, nor on the data block that follows a tar
 * member's header (block must have block_size readable bytes before it).
 * The rule of the carving loop and the header survey. */
int carve_header_search_allowed(const carve_record_t *file, const unsigned char *block,
                                uint32_t block_size);
/* Marks the first (at most 10) headers of the list; run when the pass has no
 * block size of its own. The progress total is the space's size and done the
 * bytes surveyed; a stop asked for ends the survey before its next read. */
void survey_first_headers(carve_pass_params *params, const carve_options *options,
                          search_extent_t *list);
/* Largest power of two from 65536 down to smallest at which every marked
 * header lies at the same remainder, which is stored in *remainder. */
uint32_t guess_block_size(const search_extent_t *list, uint32_t smallest, uint64_t *remainder);
/* Raises every extent's first byte to remainder modulo block_size; extents
 * left empty are freed. */
void align_search_space(uint32_t block_size, search_extent_t *list, uint64_t remainder);

/* Cuts extent at offset; the piece from offset on carries the header mark and
 * data 1 and is returned. NULL extent gives NULL; an offset outside the
 * extent returns it unchanged. */
search_extent_t *split_at_header(search_extent_t *extent, uint64_t offset,
                                 file_type_stats_t *stats);
/* Start of the carving loop: the first byte of *current (the resume offset
 * of this system is always all ones). */
uint64_t find_search_start(const carve_pass_params *params, search_extent_t **current,
                           search_extent_t *list);
/* Moves the cursor back to the nearest earlier header mark: 0, or -1 with
 * nothing changed when none lies within 9 unmarked extents / 0x3FFFFFFF
 * unmarked bytes. */
int back_to_header(search_extent_t *list, search_extent_t **current, uint64_t *offset);
/* Frees every extent more than 10000 extents before current. */
void forget_searched_space(search_extent_t *list, search_extent_t *current);
/* Counts remaining header marks as rejected files and logs the list. */
void report_search_space(search_extent_t *list, const search_extent_t *current,
                         uint32_t sector_size, int keep_invalid_files, int verbosity);
/* Frees every extent; list stays a valid empty head. */
void free_search_space(search_extent_t *list);

#ifdef __cplusplus
}
#endif

#endif
