/* Matroska, WebM and other EBML files. */
#include "carver/file_mkv.h"

#include <string.h>

#include "carver/file_formats.h"

/* Offset of the EBML header's size field, after the 4-byte id. */
#define EBML_HEADER_SIZE_AT 4u
/* Longest EBML variable-length integer. */
#define EBML_MAX_LENGTH 8u

static const unsigned char ebml_sig[4] = {0x1A, 0x45, 0xDF, 0xA3};
static const unsigned char segment_id[4] = {0x18, 0x53, 0x80, 0x67};

void mkv_register(file_type_stats_t *stats)
{
  add_file_check(0, ebml_sig, sizeof(ebml_sig), mkv_header_check, stats);
}

/* EBML variable-length integer at p with avail bytes readable: its length
 * from the first byte's highest set bit, its value without that bit. 0 when
 * invalid or not wholly readable. */
static int ebml_int(const unsigned char *p, uint64_t avail, uint32_t *length, uint64_t *value)
{
  if (avail == 0 || p[0] == 0)
    return 0;
  uint32_t l = 1;
  while ((p[0] & (0x80u >> (l - 1))) == 0)
    l++;
  if (l > EBML_MAX_LENGTH || l > avail)
    return 0;
  uint64_t v = p[0] & ((0x80u >> (l - 1)) - 1);
  for (uint32_t i = 1; i < l; i++)
    v = (v << 8) | p[i];
  *length = l;
  *value = v;
  return 1;
}

/* Extension from the DocType element of the header body [start, end). */
static const char *mkv_extension(const unsigned char *buffer, uint64_t start, uint64_t end)
{
  for (uint64_t j = start; j + 2 < end; j++) {
    if (buffer[j] != 0x42 || buffer[j + 1] != 0x82)
      continue;
    uint32_t l;
    uint64_t length;
    if (!ebml_int(buffer + j + 2, end - (j + 2), &l, &length))
      return "ebml";
    const uint64_t text = j + 2 + l;
    if (length > end - text)
      return "ebml";
    if (length == 8 && memcmp(buffer + text, "matroska", 8) == 0)
      return "mkv";
    if (length == 4 && memcmp(buffer + text, "webm", 4) == 0)
      return "webm";
    return "ebml";
  }
  return "ebml";
}

int mkv_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  const uint64_t size = buffer_size;
  if (size <= EBML_HEADER_SIZE_AT)
    return 0;
  uint32_t l1;
  uint64_t header_size;
  if (!ebml_int(buffer + EBML_HEADER_SIZE_AT, size - EBML_HEADER_SIZE_AT, &l1, &header_size))
    return 0;
  const uint64_t body = EBML_HEADER_SIZE_AT + l1;
  if (header_size > size || body + header_size + sizeof(segment_id) >= size)
    return 0;
  const uint64_t segment = body + header_size;
  if (memcmp(buffer + segment, segment_id, sizeof(segment_id)) != 0)
    return 0;
  const uint64_t segment_size_at = segment + sizeof(segment_id);
  uint32_t l2;
  uint64_t segment_size;
  if (!ebml_int(buffer + segment_size_at, size - segment_size_at, &l2, &segment_size))
    return 0;
  /* all ones: the size is unknown (a live stream) */
  if (segment_size == (UINT64_C(1) << (7 * l2)) - 1)
    segment_size = 0;
  reset_carve_record(candidate);
  candidate->extension = mkv_extension(buffer, body, segment);
  if (segment_size != 0) {
    candidate->calculated_size = segment_size_at + l2 + segment_size;
    candidate->data_check_fn = stop_at_calculated_size;
    candidate->file_check_fn = fix_size_to_calculated;
  }
  return 1;
}
