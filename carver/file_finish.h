/* Finishing a carved file: its final size, acceptance or rejection, its
 * name, its count, and consuming its blocks from the search space; the
 * pass's list of finished files; the per-format statistics report. */
#ifndef RV_FILE_FINISH_H
#define RV_FILE_FINISH_H

#include <stdint.h>

#include "carver/search_space.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a pass keeps of a finished file: its first extent (the list head
 * re-pointed to itself) and its size. */
typedef struct carved_file_t {
  file_extent_t extents;
  uint64_t size;
} carved_file_t;

/* One node of a pass's finished-file list; the head node carries no file. */
typedef struct carved_file_node_t carved_file_node_t;
struct carved_file_node_t {
  rv_list_t list;
  carved_file_t *file; /* the node's own kept part; null in the head */
  carved_file_t kept;
};

/* Sets record->name to "f" + the sector number of the file's first byte
 * (counted from the partition's start, 64 bits, at least 7 digits) + "." +
 * the extension; no "." part when the extension is null or empty. */
void name_carved_file(carve_record_t *record, const carve_pass_params *params);

/* Results of FinishCarvedFile. */
enum {
  FINISH_NOTHING_CONSUMED = 0,
  FINISH_KEPT = 1,     /* a file was kept and its blocks consumed */
  FINISH_REOPENED = -1 /* a rejected file reopened the search at its bad block */
};

/* Finishes record. *current and *offset are the carving loop's cursor and
 * are updated when blocks are consumed or the search reopens. The record is
 * reset except when it was rejected with an error_offset. A kept file is
 * listed in finished unless that is null. */
int FinishCarvedFile(carve_record_t *record, const carve_pass_params *params,
                     const carve_options *options, search_extent_t *list,
                     search_extent_t **current, uint64_t *offset,
                     carved_file_node_t *finished);

/* Makes a list head node (no file, links to itself). */
carved_file_node_t *new_finished_files(void);
/* Node holding record's first extent and size; out of memory ends the
 * process. The node is not linked. */
carved_file_node_t *new_unformat_file(const carve_record_t *record);
/* Frees every node and the head. */
void free_finished_files(carved_file_node_t *head);

/* Per-format "recovered" summary to the engine log (level 8). stats ends
 * with a record whose format is null. */
void report_carving_statistics(const file_type_stats_t *stats);

#ifdef __cplusplus
}
#endif

#endif
