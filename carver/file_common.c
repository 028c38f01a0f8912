/* Readers and window rules shared by the format checks. */
#include "carver/file_common.h"

#include <stdio.h>

#include "carver/rvfile.h"

int carve_format_is(const carve_record_t *record, const char *extension)
{
  /* Each link is tested before it is followed, so a record without stats, format or extension
     gives 0. */
  return record != NULL && record->stats != NULL && record->stats->format != NULL &&
         record->stats->format->extension != NULL &&
         strcmp(record->stats->format->extension, extension) == 0;
}

int stop_at_end(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record,
                uint64_t end)
{
  (void)buffer;
  /* Set before DC_STOP because walk_data_checks cuts the size back to it: with size 4096, a
     1024-byte window and end 4500, the size grows to 4608, then becomes 4500. */
  record->calculated_size = end;
  if (end <= record->size + buffer_size / 2)
    return DC_STOP;
  record->data_check_fn = stop_at_calculated_size;
  return DC_CONTINUE;
}

/* rvfseek takes a signed 32-bit offset: far positions are reached in steps. */
static int seek_to(rvfile_t *file, uint64_t offset)
{
  if (rvfseek(file, 0, SEEK_SET) != 0)
    return 0;
  while (offset > 0) {
    /* Offset 5000000000 takes three steps: 2147483647 twice, then 705032706. */
    const uint64_t step = offset > INT32_MAX ? INT32_MAX : offset;
    if (rvfseek(file, (int32_t)step, SEEK_CUR) != 0)
      return 0;
    offset -= step;
  }
  return 1;
}

uint32_t carved_read_upto(rvfile_t *file, uint64_t offset, void *buffer, uint32_t max)
{
  if (file == NULL)
    return 0;
  const uint64_t size = rvfile_size(file);
  if (offset >= size || max == 0)
    return 0;
  /* Clamped before the cast, so a remainder above 32 bits cannot wrap. */
  const uint32_t want = size - offset < max ? (uint32_t)(size - offset) : max;
  if (!seek_to(file, offset))
    return 0;
  return rvfread(buffer, 1, want, file);
}
