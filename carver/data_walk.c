#include "carver/data_walk.h"

#include <stddef.h>

uint64_t walk_data_checks(const data_walk_t *walk, carve_record_t *record,
                          const unsigned char *blocks, uint64_t count, data_walk_end_t *end)
{
  const uint32_t block_size = walk->block_size;
  uint64_t walked;
  for (walked = 0; walked < count; walked++) {
    const unsigned char *block = blocks + walked * block_size;
    int result = DC_CONTINUE;
    if (walk->join != NULL && walk->join(walk->context, walked) != 0) {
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
    if (walk->max_size > 0 && record->size >= walk->max_size) {
      *end = DATA_WALK_TYPE_LIMIT;
      return walked + 1;
    }
    if (walk->size_limit > 0 && record->size + block_size > walk->size_limit) {
      *end = DATA_WALK_SIZE_LIMIT;
      return walked + 1;
    }
  }
  *end = DATA_WALK_ON;
  return walked;
}
