/* MPEG program streams and video elementary streams. */
#include "carver/file_mpg.h"

#include <string.h>

#include "carver/file_common.h"
#include "carver/file_formats.h"

/* Start-code values after 00 00 01. */
enum {
  /* Only these four codes let a header pass; any other byte after the prefix makes stream_start
     return 0. */
  MPG_SEQUENCE_HEADER = 0xB3,
  MPG_EXTENSION = 0xB5,
  MPG_PACK = 0xBA,
  MPG_SYSTEM_HEADER = 0xBB
};
/* Bytes of the header window the header check reads. */
#define MPG_HEADER_BYTES 9u

static const unsigned char start_code[3] = {0x00, 0x00, 0x01};
/* Program end after padding, and a sequence end followed by a program end. */
static const unsigned char padded_end[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0xB9};
static const unsigned char sequence_end[8] = {0x00, 0x00, 0x01, 0xB7, 0x00, 0x00, 0x01, 0xB9};

void mpg_register(file_type_stats_t *stats)
{
  add_file_check(0, start_code, sizeof(start_code), mpg_header_check, stats);
}

/* The pack headers of the common DVD and VCD muxers. */
static int usual_pack(const unsigned char *b)
{
  if (memcmp(b, start_code, 3) != 0 || b[3] != MPG_PACK)
    return 0;
  /* MPEG-1 form: the mask leaves bits 1 to 3 of b[4] free, while the next four bytes must match
     exactly. */
  if ((b[4] & 0xF1) == 0x21 && b[5] == 0x00 && b[6] == 0x01 && b[7] == 0x00 && b[8] == 0x01)
    return 1;
  return b[4] == 0x44 && b[5] == 0x00 && b[6] == 0x04 && b[7] == 0x00 && (b[8] & 0xFC) == 0x04;
}

/* Looser than usual_pack: it tests only the fixed and marker bits of each header type, so any
   clock value passes. */
static int stream_start(const unsigned char *b)
{
  if (memcmp(b, start_code, 3) != 0)
    return 0;
  switch (b[3]) {
  case MPG_PACK:
    return ((b[4] & 0xF1) == 0x21 && (b[6] & 1) != 0 && (b[8] & 1) != 0) ||
           ((b[4] & 0xC4) == 0x44 && (b[6] & 4) != 0 && (b[8] & 4) != 0);
  case MPG_SYSTEM_HEADER:
    return (b[6] & 0x80) != 0 && (b[8] & 1) != 0;
  case MPG_SEQUENCE_HEADER: {
    /* Two 12-bit sizes share b[5]. Bytes 16 01 20 give width 0x160 = 352 and height 0x120 = 288. */
    const uint32_t width = ((uint32_t)b[4] << 4) | (b[5] >> 4);
    const uint32_t height = ((uint32_t)(b[5] & 0x0F) << 8) | b[6];
    return width != 0 && height != 0 && b[7] >= 0x10 && b[7] <= 0xEF;
  }
  case MPG_EXTENSION:
    return b[4] >= 0x80 && b[4] <= 0x8F;
  default:
    return 0;
  }
}

int mpg_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  if (buffer_size < MPG_HEADER_BYTES)
    return 0;
  /* A stream repeats its packs and sequence headers, so while an mpg is being carved only a usual
     pack may start another file. */
  if (!usual_pack(buffer) && (carve_format_is(current, "mpg") || !stream_start(buffer)))
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "mpg";
  candidate->data_check_fn = mpg_end_data_check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int mpg_end_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  const uint64_t n = buffer_size;
  const uint64_t h = n / 2;
  /* The window is the previous block, then the new one at h, which is file offset record->size.
     Here the padding ends the old block and the four-byte program end opens the new one, hence
     size + 4. */
  if (n > 7 && h >= 4 && memcmp(buffer + h - 4, padded_end, sizeof(padded_end)) == 0) {
    record->calculated_size = record->size + 4;
    return DC_STOP;
  }
  if (n > 13) {
    /* Candidates by their last byte, in rising order of their start. */
    const uint64_t last = sizeof(sequence_end) - 1;
    /* A start at h - 7 is the earliest whose last byte falls in the new block; n > 13 keeps h - 7
       from going below zero. */
    const unsigned char *from = buffer + h - 7 + last;
    const unsigned char *end = buffer + n;
    const unsigned char *hit;
    while (from < end && (hit = memchr(from, sequence_end[last], (size_t)(end - from))) != NULL) {
      const uint64_t i = (uint64_t)(hit - buffer) - last;
      if (memcmp(buffer + i, sequence_end, sizeof(sequence_end)) == 0) {
        /* With h = 512, size = 4096 and a match at i = 510, the file ends at 4096 + 510 + 8 - 512
           = 4102. */
        record->calculated_size = record->size + i + sizeof(sequence_end) - h;
        return DC_STOP;
      }
      from = hit + 1;
    }
  }
  /* No end seen: the whole new block counts as part of the file so far. */
  record->calculated_size = record->size + h;
  return DC_CONTINUE;
}
