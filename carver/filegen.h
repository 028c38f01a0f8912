/* Signature registry of the carver, the records shared by the carving loop
 * and the format checks, and the checks many formats have in common.
 *
 * Every format fills the same contract: its register function files its
 * signatures with add_file_check; its header check decides whether a block
 * begins a file of the format and fills the candidate record; its data check
 * judges each block added to the file; its file check (run only when a pass
 * is paranoid) and rename hook get the last word on a finished file. */
#ifndef RV_FILEGEN_H
#define RV_FILEGEN_H

#include <stddef.h>
#include <stdint.h>

#include "disklayer/image/rv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ----------------------------------------------------------- */

typedef struct file_format file_format_t;
typedef struct file_type_stats file_type_stats_t;
typedef struct carve_record carve_record_t;
/* One extent of a pass's search space; defined in carver/search_space.h. */
typedef struct search_extent search_extent_t;
/* One in-memory carved file; defined in carver/rvfile.h. */
typedef struct rvfile rvfile_t;

typedef int (*header_check_t)(const unsigned char *buffer, uint32_t buffer_size,
                              uint32_t safe_header_only, const carve_record_t *current,
                              carve_record_t *candidate);
typedef int (*data_check_t)(const unsigned char *buffer, uint32_t buffer_size,
                            carve_record_t *record);
typedef void (*file_check_fn_t)(carve_record_t *record);
typedef void (*rename_fn_t)(carve_record_t *record);
typedef void (*register_fn_t)(file_type_stats_t *stats);

/* Data-check results. */
enum { DC_CONTINUE = 1, DC_STOP = 2 };

/* file_format.recover of a format whose found files are kept. */
enum { FORMAT_KEEPS_FILES = 1 };

/* Data flag of file extents and search-space extents. */
enum { EXTENT_DATA = 1 };

/* Line ends that extend_size_over_newline takes into a file, one bit each;
 * format checks may keep them in carve_record.flags. */
enum {
  CARVE_FLAG_LF = 1u,   /* "\n" */
  CARVE_FLAG_CRLF = 2u, /* "\r\n" */
  CARVE_FLAG_CR = 4u    /* "\r", also before "\n" when CRLF is not set */
};

/* carve_record.flags bit of a format whose data check keeps in
 * calculated_size where the file ends as far as its data has been seen:
 * however the file is closed (the next header, the end of the search, a size
 * limit), it ends there. */
enum { CARVE_FLAG_ENDS_AT_CALCULATED = 8u };

/* carve_record.flags bit of a file whose format ends it at a marker of its
 * own that the data check has not met yet: set by the header check, cleared
 * by the data check at the marker. A file kept with it set breaks off before
 * its end (at a damaged byte, the next file's header, the end of the
 * search). */
enum { CARVE_FLAG_AWAITS_END_MARK = 16u };

/* One carved format (static, read-only). */
struct file_format {
  const char *extension;        /* extension of carved files; the format's key */
  const char *description;      /* display text */
  uint64_t header_quiet_size;   /* no new header is searched while the file is at most this big */
  uint64_t max_size;            /* adding data stops once the file reaches this size */
  int32_t recover;              /* FORMAT_KEEPS_FILES: found files become in-memory files and are counted */
  uint32_t enabled_by_default;
  register_fn_t register_fn;    /* files the format's signatures */
};

/* One row of the enable table. */
typedef struct file_type_enable {
  const file_format_t *format;  /* null terminates the table */
  uint32_t enabled;             /* 1 = on */
} file_type_enable_t;

/* Per-format counts of one pass; an array closed by a null format. */
struct file_type_stats {
  uint32_t rejected;
  uint32_t recovered;
  const file_format_t *format;
};

/* One registered signature. */
typedef struct file_check {
  rv_list_t list;                  /* position in file_check_plist or a bucket */
  const unsigned char *signature;  /* static data of the format, never copied */
  uint32_t length;
  uint32_t offset;                 /* from the start of the block */
  header_check_t header_check;
  file_type_stats_t *stats;
  /* The bytes the header check allows right after the signature, which the
   * lookup then passes alone; null: any. */
  const unsigned char *next_bytes;
  uint32_t next_count;
} file_check_t;

/* One index node: the signatures filed under one block offset, bucketed by
 * the block's byte at that offset. */
typedef struct file_check_index {
  rv_list_t list;
  uint32_t offset;
  rv_list_t buckets[256];
} file_check_index_t;

/* One extent of a carved file, disk byte offsets, last inclusive. */
typedef struct file_extent {
  rv_list_t list;
  uint64_t first;
  uint64_t last;
  uint32_t data;  /* EXTENT_DATA = file data */
} file_extent_t;

/* The file being carved, or a candidate filled by a header check. The
 * extents member is both the head of the extent list and the first extent;
 * further extents are allocated file_extent_t elements linked to it. */
struct carve_record {
  char name[2048];
  file_extent_t extents;
  search_extent_t *start_space_extent;
  file_type_stats_t *stats;       /* the file's format; null = no file */
  rvfile_t *rvfile;               /* null until the in-memory file exists */
  int32_t file_time;              /* Unix seconds; 0 and -1 mean none */
  uint64_t size;
  uint64_t bytes_added;
  const char *extension;          /* static text */
  uint64_t min_size;
  uint64_t good_offset;
  uint64_t error_offset;          /* 0 = no damage found */
  uint64_t extra_bytes;
  uint64_t calculated_size;       /* 0 = none */
  data_check_t data_check_fn;
  file_check_fn_t file_check_fn;
  rename_fn_t rename_fn;
  uint64_t resume_offset;
  int32_t resume_state;
  uint32_t block_size;
  uint32_t flags;                 /* for the format checks' own use (CARVE_FLAG_*) */
  /* Bytes of the extents the carving loop joined, and of them, from the
   * start, those up to the last byte the disk gave: behind it the file's
   * bytes are zeros of reads that failed. */
  uint64_t joined;
  uint64_t readable;
};

/* ---- Registry ----------------------------------------------------------- */

/* Signatures filed by the register functions, in compare_file_check order;
 * emptied when the index is built. */
extern rv_list_t file_check_plist;
/* Index nodes in rising offset order. */
extern rv_list_t file_check_index;

void add_file_check(uint32_t offset, const unsigned char *signature, uint32_t length,
                    header_check_t header_check, file_type_stats_t *stats);
/* add_file_check for a header check that answers no unless the byte after
 * the signature is one of next_count next_bytes (static data). */
void add_file_check_next(uint32_t offset, const unsigned char *signature, uint32_t length,
                         const unsigned char *next_bytes, uint32_t next_count,
                         header_check_t header_check, file_type_stats_t *stats);
int compare_file_check(const file_check_t *a, const file_check_t *b);
/* Statistics array of the enabled rows (closed by a null format; the caller
 * frees it) after registering their signatures and building the index. */
file_type_stats_t *build_file_type_stats(const file_type_enable_t *table);
/* Makes an index node for check and links it before pos (a node or the
 * index head). */
file_check_index_t *new_file_check_index(file_check_t *check, rv_list_t *pos);
void free_file_check_index(void);
/* Unlinks and frees every record left in file_check_plist. */
void free_file_check_plist(void);

/* Looks a block up in the index: for each node, the bucket of the block's
 * byte at the node's offset; for each member, its header check when the
 * signature matches. The first non-zero answer sets candidate->stats to the
 * signature's stats and returns the signature; null when none answered.
 * Signatures that would reach past size are not tried. Allocates only on
 * the first lookup after the index changed (a flat copy of it). */
const file_check_t *file_check_lookup(const unsigned char *block, uint32_t size,
                                      uint32_t safe_header_only,
                                      const carve_record_t *current,
                                      carve_record_t *candidate);
/* Whether file_check_lookup, given size bytes at block, would call some
 * header check: a check's signature matches there, or it has none. Only the
 * first readable bytes are looked at; a signature that runs past them counts
 * as matching. */
int file_check_signatures_match(const unsigned char *block, uint32_t size, uint32_t readable);
/* Of the count blocks block_size apart from block on, each with size
 * readable bytes, how many at the front file_check_lookup would surely
 * answer null for, calling no header check: it stops at the first block
 * whose bytes some signature's first two allow. */
uint64_t file_check_blocks_without_match(const unsigned char *block, uint32_t block_size,
                                         uint64_t count, uint32_t size);
/* How many bytes from a block's start file_check_blocks_without_match reads
 * when size is at least that: with a smaller size it reads none and
 * answers 0. */
uint64_t file_check_first_bytes_size(void);

/* ---- Records ------------------------------------------------------------ */

void reset_carve_record(carve_record_t *record);
/* Whole copy of src; dst's extent list is re-pointed to itself, so only the
 * first extent travels with it. */
void copy_carve_record(carve_record_t *dst, const carve_record_t *src);
/* Unlinks and frees the extent elements after the head extent. */
void free_carve_record_extents(carve_record_t *record);
/* Adds offset .. offset + size - 1 as file data: the last extent grows when
 * it ends right before offset, else a new extent is appended. */
void append_carve_extent(carve_record_t *record, uint64_t offset, uint64_t size);

/* ---- Shared checks and routines -------------------------------------- */

int stop_at_calculated_size(const unsigned char *buffer, uint32_t buffer_size,
                            carve_record_t *record);
int stop_on_zero_data(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record);
void fix_size_to_calculated(carve_record_t *record);
uint64_t cut_at_last_footer(carve_record_t *record, const unsigned char *footer,
                            uint32_t length, uint32_t extra);
uint64_t rfind_in_file(rvfile_t *file, uint64_t position, const unsigned char *footer,
                       uint32_t length);
/* With at least 4096 bytes of the file after size: takes the line end that
 * starts there into the file when flags (CARVE_FLAG_*) allow it. */
void extend_size_over_newline(carve_record_t *record, uint32_t flags);

/* Rename entry of the format checks; forwards to rvrename (carver/rvfile.h). */
void carved_file_rename(const char *name, const char *suffix, uint32_t size, uint32_t offset,
                        const char *new_extension);

#ifdef __cplusplus
}
#endif

#endif
