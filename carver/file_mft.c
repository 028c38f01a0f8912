/* MFT FILE records; the header fields are those of disklayer/partition/ntfs_format.h. */
#include "carver/file_mft.h"

#include <string.h>

#include "carver/file_formats.h"
#include "disklayer/partition/ntfs_format.h"

#define MFT_RECORD_SIZE 1024u
/* Largest bytes-in-use value of a record the data check counts. */
#define MFT_MAX_IN_USE 1022u
#define MFT_END_WINDOW 8u

static const unsigned char mft_sig[4] = {'F', 'I', 'L', 'E'};
static const unsigned char mft_end_marker[4] = {0xFF, 0xFF, 0xFF, 0xFF};

void mft_register(file_type_stats_t *stats)
{
  add_file_check(0, mft_sig, sizeof(mft_sig), mft_header_check, stats);
}

/* Whether the end marker lies in the 8 bytes ending at end, read as text:
 * only the bytes before the first zero byte count. */
static int mft_end_marker_before(const unsigned char *record, uint32_t end)
{
  /* end must be at least 8, otherwise the window would start before the record. */
  const unsigned char *window = record + end - MFT_END_WINDOW;
  uint32_t length = 0;
  while (length < MFT_END_WINDOW && window[length] != 0)
    length++;
  /* With FF FF FF FF 00 00 00 00 in the window, length is 4 and only i = 0 is tried, which
     matches; a zero first byte gives length 0 and no match. */
  for (uint32_t i = 0; i + sizeof(mft_end_marker) <= length; i++)
    if (memcmp(window + i, mft_end_marker, sizeof(mft_end_marker)) == 0)
      return 1;
  return 0;
}

int mft_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  if (buffer_size < MFT_RECORD_SIZE || !ntfs_mft_is_file_record(buffer))
    return 0;
  const uint32_t attrs = ntfs_mft_attrs_offset(buffer);
  const uint32_t in_use = ntfs_mft_bytes_in_use(buffer);
  /* in_use is held below 1024 before the end marker is looked for, so the window stays inside the
     bytes whose presence is tested at the top. */
  if (attrs < (uint32_t)ntfs_mft_usa_offset(buffer) + ntfs_mft_usa_count(buffer) ||
      attrs < NTFS_MFT_ATTRS_MIN || attrs % NTFS_ATTR_ALIGNMENT != 0 || attrs >= in_use ||
      in_use > ntfs_mft_bytes_allocated(buffer) || in_use >= MFT_RECORD_SIZE ||
      !mft_end_marker_before(buffer, in_use))
    return 0;
  /* While an MFT file is open, a further record does not start another one. */
  if (current != NULL && current->stats != NULL && current->stats->format != NULL &&
      strcmp(current->stats->format->extension, "mft") == 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "mft";
  candidate->min_size = MFT_RECORD_SIZE;
  candidate->data_check_fn = mft_data_check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int mft_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  const uint32_t half = buffer_size / 2;
  /* The new block is the second half of the buffer; being 64-bit, at cannot wrap when the last
     step passes buffer_size. */
  for (uint64_t at = half; at < buffer_size; at += MFT_RECORD_SIZE) {
    const unsigned char *r = buffer + at;
    const uint64_t left = buffer_size - at;
    if (left >= sizeof(mft_sig) && memcmp(r, mft_sig, sizeof(mft_sig)) == 0)
      return DC_STOP;
    if (left < NTFS_MFT_HEADER_MIN)
      continue;
    const uint32_t in_use = ntfs_mft_bytes_in_use(r);
    /* The lower bound keeps the window from starting before r, and in_use <= left keeps it inside
       the buffer. A record that fails adds nothing, and the scan still goes on to the next one. */
    if (in_use >= MFT_END_WINDOW && in_use <= MFT_MAX_IN_USE && in_use <= left &&
        mft_end_marker_before(r, in_use))
      record->calculated_size += MFT_RECORD_SIZE;
  }
  return DC_CONTINUE;
}
