/* The walk of a carved file's data check over blocks in memory: what every
 * loop that adds blocks to a file does for each block, and when the file
 * ends. */
#ifndef RV_DATA_WALK_H
#define RV_DATA_WALK_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a walk ended. */
typedef enum data_walk_end {
  DATA_WALK_ON = 0,     /* every block walked; the file goes on */
  DATA_WALK_REFUSED,    /* the join refused the next block, which was not walked */
  DATA_WALK_END_FOUND,  /* the data check found the file's end in the last block walked */
  DATA_WALK_TYPE_LIMIT, /* the last block walked took the size to the format's largest */
  DATA_WALK_SIZE_LIMIT  /* after the last block walked, one more would pass size_limit */
} data_walk_end_t;

/* How the blocks are walked. */
typedef struct data_walk {
  uint32_t block_size;
  uint64_t max_size;   /* the format's largest file; 0: none */
  uint64_t size_limit; /* the largest size one more block may take the file to; 0: none */
  /* Called before the block numbered index (from 0) is checked, to join it
   * to the file where its check looks (the in-memory file, the extents);
   * nonzero refuses the block and ends the walk before it. Null: nothing to
   * join. */
  int (*join)(void *context, uint64_t index);
  void *context;
} data_walk_t;

/* Runs record's data check over count blocks of walk->block_size bytes
 * from blocks on, each given with the block before it (so the block_size
 * bytes before blocks are read too); a record without a data check has its
 * blocks counted unchecked. After each check, size and bytes_added grow by
 * the block size; where the check found the end, size then falls back to a
 * calculated_size below it. Returns the blocks walked, the one the walk
 * ended at included, and sets *end to why it ended. */
uint64_t walk_data_checks(const data_walk_t *walk, carve_record_t *record,
                          const unsigned char *blocks, uint64_t count, data_walk_end_t *end);

#ifdef __cplusplus
}
#endif

#endif
