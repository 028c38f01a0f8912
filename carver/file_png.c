/* PNG, MNG and JNG pictures: an 8-byte signature, then chunks of a
 * big-endian length, a four-letter type, the data and a CRC. */
#include "carver/file_png.h"

#include <string.h>

#include "carver/file_common.h"
#include "carver/file_formats.h"

#define PNG_SIG_SIZE 8u
#define CHUNK_TYPE_AT 4u
/* Length, type and CRC around a chunk's data. */
#define CHUNK_OVERHEAD 12u

/* The three signatures differ only in their first four bytes, so the header check compares all
   eight to tell the formats apart. */
static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
static const unsigned char mng_sig[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
static const unsigned char jng_sig[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

void png_register(file_type_stats_t *stats)
{
  add_file_check(0, png_sig, sizeof(png_sig), png_header_check, stats);
  add_file_check(0, mng_sig, sizeof(mng_sig), png_header_check, stats);
  add_file_check(0, jng_sig, sizeof(jng_sig), png_header_check, stats);
}

int png_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  if (buffer_size < PNG_SIG_SIZE)
    return 0;
  const char *extension;
  /* PNG and JNG both close with IEND and share this check. An MNG can hold whole embedded images
     with their own IEND, so it needs the walk that ends at MEND. */
  data_check_t check = png_chunk_data_check;
  if (memcmp(buffer, jng_sig, PNG_SIG_SIZE) == 0) {
    extension = "jng";
  } else if (memcmp(buffer, mng_sig, PNG_SIG_SIZE) == 0) {
    extension = "mng";
    check = mng_chunk_data_check;
  } else if (memcmp(buffer, png_sig, PNG_SIG_SIZE) == 0) {
    /* the preview inside a SolidWorks file */
    if (carve_format_is(current, "doc") && current->extension != NULL &&
        (strcmp(current->extension, "sld") == 0 || strcmp(current->extension, "sldprt") == 0))
      return 0;
    extension = "png";
  } else {
    return 0;
  }
  reset_carve_record(candidate);
  candidate->extension = extension;
  /* From here on calculated_size is the file offset of the next chunk header; the first one
     follows the signature. */
  candidate->calculated_size = PNG_SIG_SIZE;
  candidate->data_check_fn = check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

static int is_letter(unsigned char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/* Follows the chain across calls: each call resumes at calculated_size and goes on while the next
   chunk's header lies in the window. The data and CRC are skipped unread. */
static int chunk_walk(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record,
                      const char *last, int letters_only)
{
  uint64_t p = record->calculated_size;
  while (window_has(record, buffer_size, p, CHUNK_TYPE_AT + 4 + 1)) {
    const unsigned char *chunk = buffer + window_index(record, buffer_size, p);
    /* The sum is 64-bit, so a huge declared length cannot wrap it. A 13-byte IHDR at offset 8 ends
       at 8 + 13 + 12 = 33. */
    const uint64_t end = p + be32(chunk) + CHUNK_OVERHEAD;
    /* Stored before the next header is looked at, so a chunk reaching past this window is picked
       up by a later call. */
    record->calculated_size = end;
    if (memcmp(chunk + CHUNK_TYPE_AT, last, 4) == 0)
      return stop_at_end(buffer, buffer_size, record, end);
    /* The closing type is tested first, so this applies only to other chunks; MNG passes 0 and
       skips it. */
    if (letters_only) {
      for (int k = 0; k < 4; k++)
        if (!is_letter(chunk[CHUNK_TYPE_AT + k]))
          return DC_STOP;
    }
    p = end;
  }
  /* The next header is not fully in view yet, so more data is needed. */
  return DC_CONTINUE;
}

int png_chunk_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  return chunk_walk(buffer, buffer_size, record, "IEND", 1);
}

int mng_chunk_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  return chunk_walk(buffer, buffer_size, record, "MEND", 0);
}
