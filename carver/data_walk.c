#include "carver/data_walk.h"

#include <stddef.h>

uint64_t walk_data_checks(const data_walk_t *walk, carve_record_t *record,
                          const unsigned char *blocks, uint64_t count, data_walk_end_t *end)
{
  /* Held apart from the walk: the checks and the join cannot change them. */
  const uint32_t block_size = walk->block_size;
  const uint64_t max_size = walk->max_size;
  const uint64_t size_limit = walk->size_limit;
  int (*const join)(void *, uint64_t) = walk->join;
  void *const context = walk->context;
  uint64_t walked;
  for (walked = 0; walked < count; walked++) {
    const unsigned char *block = blocks + walked * block_size;
    int result = DC_CONTINUE;
    if (join != NULL && join(context, walked) != 0) {
      *end = DATA_WALK_REFUSED;
      return walked;
    }
    if (record->data_check_fn != NULL)
      result = record->data_check_fn(block - block_size, 2 * block_size, record);
    record->size += block_size;
    record->bytes_added += block_size;
    if (result == DC_STOP) {
      /* The file ends where the check says, not at the block boundary it
       * was seen in. */
      if (record->calculated_size > 0 && record->calculated_size < record->size)
        record->size = record->calculated_size;
      *end = DATA_WALK_END_FOUND;
      return walked + 1;
    }
    if (max_size > 0 && record->size >= max_size) {
      *end = DATA_WALK_TYPE_LIMIT;
      return walked + 1;
    }
    if (size_limit > 0 && record->size + block_size > size_limit) {
      *end = DATA_WALK_SIZE_LIMIT;
      return walked + 1;
    }
  }
  *end = DATA_WALK_ON;
  return walked;
}
