/* MPEG audio: files that start with an ID3v2 tag or with a chain of frames,
 * followed to the last frame and the tags that may trail it. */
#include "carver/file_mp3.h"

#include <string.h>

#include "carver/file_common.h"
#include "carver/file_formats.h"
#include "disklayer/image/le.h"

/* Files below this size are not kept. */
#define MP3_MIN_SIZE 287u
/* A header chain is followed this far into the block. */
#define MP3_CHAIN_LIMIT 2047u
/* ID3v2 header: "ID3", version, revision, flags, sync-safe size. */
#define ID3_HEADER 10u
#define ID3_FLAGS_AT 5u
#define ID3_SIZE_AT 6u
#define ID3_FOOTER_FLAG 0x10u
/* Trailing tags. */
#define APE_FOOTER 32u
#define APE_SIZE_AT 12u
#define ID3V1_SIZE 128u
#define LYRICS_SPAN 5100u
#define LYRICS200_SPAN 4096u
/* MusicMatch tag: the image extension area and the tag's fixed parts. */
#define MM_IMAGE_BASE 256u
#define MM_HEADER_GAP 288u
/* One more than the largest probe, 8132, so that every probe offset lies inside the window. */
#define MM_MIN_AFTER 8133u

enum { MPEG_25 = 0, MPEG_2 = 2, MPEG_1 = 3 };
enum { LAYER_III = 1, LAYER_II = 2, LAYER_I = 3 };

static const unsigned char id3_sig[3] = {'I', 'D', '3'};
static const unsigned char frame_sig[1] = {0xFF};
/* Second bytes of a frame header the check takes: (b & 0xFE) == 0xFA or
 * (b & 0xEE) == 0xE2. */
static const unsigned char frame_second[] = {0xE2, 0xE3, 0xF2, 0xF3, 0xFA, 0xFB};

void mp3_register(file_type_stats_t *stats)
{
  add_file_check(0, id3_sig, sizeof(id3_sig), mp3_id3_header_check, stats);
  add_file_check_next(0, frame_sig, sizeof(frame_sig), frame_second, sizeof(frame_second),
                      mp3_frame_header_check, stats);
}

/* Sample rates by version and index; version 1 is reserved. */
static const uint32_t sample_rates[4][4] = {
    {11025, 12000, 8000, 0}, {0, 0, 0, 0}, {22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
/* Bit rates in kbit/s: MPEG-1 Layer III, MPEG-1 Layer II, MPEG-2 and 2.5 Layers II and III. */
static const uint32_t rates_v1_l3[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                         112, 128, 160, 192, 224, 256, 320, 0};
static const uint32_t rates_v1_l2[16] = {0,   32,  48,  56,  64,  80,  96,  112,
                                         128, 160, 192, 224, 256, 320, 384, 0};
static const uint32_t rates_v2_l23[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                          64, 80, 96, 112, 128, 144, 160, 0};

/* Needs three readable bytes and returns 0 for a header it cannot size. FF FB 90 is MPEG-1 Layer
   III with rate index 9 (128 kbit/s) at 44100 Hz: 144000 * 128 / 44100 gives 417, and the padding
   bit (FF FB 92) makes it 418. */
uint32_t mp3_frame_length(const unsigned char *q)
{
  if (q[0] != 0xFF)
    return 0;
  const uint32_t version = (q[1] >> 3) & 3u;
  const uint32_t layer = (q[1] >> 1) & 3u;
  const uint32_t rate_index = q[2] >> 4;
  const uint32_t padding = (q[2] >> 1) & 1u;
  const uint32_t sample_rate = sample_rates[version][(q[2] >> 2) & 3u];
  uint32_t rate;
  if (layer == LAYER_III)
    rate = version == MPEG_1 ? rates_v1_l3[rate_index] : rates_v2_l23[rate_index];
  else if (layer == LAYER_II)
    rate = version == MPEG_1 ? rates_v1_l2[rate_index] : rates_v2_l23[rate_index];
  else
    return 0;
  /* Rate index 0 (free format), rate index 15 and the reserved sample rates have zero table
     entries; this test also keeps the division below from dividing by zero. */
  if (rate == 0 || sample_rate == 0)
    return 0;
  /* A Layer III frame of MPEG-2 or 2.5 holds 576 samples instead of 1152, hence half the factor:
     1152 / 8 * 1000 = 144000. */
  const uint32_t factor = (layer == LAYER_III && version != MPEG_1) ? 72000u : 144000u;
  return factor * rate / sample_rate + padding;
}

int mp3_frame_header_check(const unsigned char *buffer, uint32_t buffer_size,
                           uint32_t safe_header_only, const carve_record_t *current,
                           carve_record_t *candidate)
{
  (void)safe_header_only;
  if (carve_format_is(current, "mp3") || carve_format_is(current, "mkv"))
    return 0;
  const uint64_t size = buffer_size;
  /* These second bytes admit only Layer III for the first frame; Layer II can turn up in later
     frames or after an ID3 tag. */
  if (size < 4 || buffer[0] != 0xFF ||
      ((buffer[1] & 0xFE) != 0xFA && (buffer[1] & 0xEE) != 0xE2))
    return 0;
  uint64_t q = 0;
  uint32_t frames = 0;
  for (;;) {
    const uint32_t length = mp3_frame_length(buffer + q);
    if (length == 0)
      return 0;
    frames++;
    q += length;
    /* Tested before the next header is read, which takes bytes up to q + 2. With 417-byte frames
       in a large block, the chain ends at q = 2085 after five frames. */
    if (q + 4 > size || q + 1 > MP3_CHAIN_LIMIT)
      break;
    if (buffer[q] != 0xFF)
      return 0;
  }
  /* One frame is all there is when the first already reaches past the block or the limit. */
  if (frames < 2)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "mp3";
  candidate->calculated_size = q;
  candidate->min_size = MP3_MIN_SIZE;
  candidate->data_check_fn = mp3_frame_data_check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int mp3_id3_header_check(const unsigned char *buffer, uint32_t buffer_size,
                         uint32_t safe_header_only, const carve_record_t *current,
                         carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < ID3_HEADER || (buffer[3] < 2 || buffer[3] > 4) || buffer[4] != 0)
    return 0;
  const unsigned char *s = buffer + ID3_SIZE_AT;
  /* Each size byte carries seven bits: 00 00 02 01 is 2 * 128 + 1 = 257, which with the header
     gives 267. */
  uint64_t tag = ID3_HEADER + (((uint64_t)(s[0] & 0x7F) << 21) | ((uint64_t)(s[1] & 0x7F) << 14) |
                               ((uint64_t)(s[2] & 0x7F) << 7) | (s[3] & 0x7F));
  /* Only version 4 has the footer, a further 10 bytes that the size field leaves out. */
  if (buffer[3] == 4 && (buffer[ID3_FLAGS_AT] & ID3_FOOTER_FLAG) != 0)
    tag += ID3_HEADER;
  reset_carve_record(candidate);
  candidate->extension = "mp3";
  candidate->calculated_size = tag;
  candidate->min_size = MP3_MIN_SIZE;
  candidate->data_check_fn = mp3_after_tag_data_check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int mp3_after_tag_data_check(const unsigned char *buffer, uint32_t buffer_size,
                             carve_record_t *record)
{
  uint64_t p = record->calculated_size;
  /* Zero padding after the tag is stepped over, across blocks if needed, before the first frame is
     expected. At the first other byte the frame check takes over for good and is called at once,
     since the rest of this block would otherwise go unchecked. */
  while (window_has(record, buffer_size, p, 1)) {
    if (buffer[window_index(record, buffer_size, p)] != 0) {
      record->data_check_fn = mp3_frame_data_check;
      record->file_check_fn = fix_size_to_calculated;
      return mp3_frame_data_check(buffer, buffer_size, record);
    }
    p++;
    record->calculated_size = p;
  }
  return DC_CONTINUE;
}

static int bytes_at(const unsigned char *buffer, uint64_t n, uint64_t at, const char *text)
{
  const size_t length = strlen(text);
  return at <= n && length <= n - at && memcmp(buffer + at, text, length) == 0;
}

static int bytes_eq(const unsigned char *buffer, uint64_t n, uint64_t at,
                    const unsigned char *bytes, size_t length)
{
  /* Takes a length because its patterns contain zero bytes, at which strlen would stop. */
  return at <= n && length <= n - at && memcmp(buffer + at, bytes, length) == 0;
}

/* Offset in the window just after the first text found in [from, to]. */
static uint64_t find_after(const unsigned char *buffer, uint64_t n, uint64_t from, uint64_t to,
                           const char *text)
{
  for (uint64_t at = from; at <= to; at++)
    if (bytes_at(buffer, n, at, text))
      return at + strlen(text);
  return 0;
}

/* Length of the MusicMatch tag at window index at; 0 when there is none. */
static uint64_t musicmatch_length(const unsigned char *buffer, uint64_t n, uint64_t at)
{
  static const unsigned char mm_sig[10] = {'1', '8', '2', '7', '3', '6', '4', '5', 0, 0};
  static const unsigned char mm_version[14] = {0, 0, 0, 0, '1', '8', '2', '7', '3', '6', '4',
                                               '5', 0, 0};
  static const uint64_t probes[4] = {7868, 7936, 8004, 8132};
  static const uint64_t lengths[4] = {8156, 8224, 8292, 8420};
  uint64_t base;
  /* A tag with its header carries the image area 256 bytes in; without one, at already points to
     the image extension. */
  if (bytes_eq(buffer, n, at, mm_sig, sizeof(mm_sig)))
    base = MM_IMAGE_BASE;
  else if (bytes_at(buffer, n, at, "    ") || bytes_at(buffer, n, at, "bmp ") ||
           bytes_at(buffer, n, at, "jpg "))
    base = 0;
  else
    return 0;
  if (at + base + 8 > n)
    return 0;
  /* d is base plus the image's length. With base 0 and 1000 image bytes, the version text is
     expected at at + 1008 and q is at + 1288; a find at the first probe, q + 7868 = at + 9156,
     gives length 1000 + 8156, the same place. */
  const uint64_t d = base + le32(buffer + at + base + 4);
  if (!bytes_eq(buffer, n, at + d + 8, mm_version, sizeof(mm_version)))
    return 0;
  const uint64_t q = at + d + MM_HEADER_GAP;
  if (q > n || n - q < MM_MIN_AFTER)
    return 0;
  uint64_t length = 0;
  for (int k = 0; k < 4 && length == 0; k++)
    if (bytes_at(buffer, n, q + probes[k], "Brava Software Inc.") ||
        bytes_at(buffer, n, q + probes[k], "TAG"))
      length = d + lengths[k];
  if (length == 0)
    return 0;
  /* Up to here length ends where the trailing text starts, so the block that begins with that text
     is added: 48 bytes for the one, or a whole ID3v1 tag. */
  return length + (bytes_at(buffer, n, at + length, "Brava Software Inc.") ? 48 : ID3V1_SIZE);
}

int mp3_frame_data_check(const unsigned char *buffer, uint32_t buffer_size,
                         carve_record_t *record)
{
  const uint64_t n = buffer_size;
  const uint64_t window_end = record->size + n / 2;
  uint64_t p = record->calculated_size;
  while (window_has(record, buffer_size, p, 16 + 1)) {
    const uint64_t at = window_index(record, buffer_size, p);
    uint64_t step;
    if (buffer[at] == 0xFF && (buffer[at + 1] & 0xE0) == 0xE0) {
      step = mp3_frame_length(buffer + at);
      if (step <= 2)
        return DC_STOP;
    } else if (bytes_at(buffer, n, at, "APETAGEX")) {
      /* The APE size counts the items and the footer but not the 32-byte header met here, so that
         is added. */
      step = APE_FOOTER + (uint64_t)le32(buffer + at + APE_SIZE_AT);
    } else if (bytes_at(buffer, n, at, "TAG")) {
      step = ID3V1_SIZE;
    } else if (bytes_at(buffer, n, at, "LYRICSBEGIN")) {
      /* The end is looked for in what the window holds, so that blocks
       * smaller than the tag's span still find it; only a full span without
       * an end stops. */
      uint64_t end = find_after(buffer, n, at, at + LYRICS200_SPAN - 1, "LYRICS200");
      if (end == 0)
        end = find_after(buffer, n, at, at + LYRICS_SPAN - 1, "LYRICSEND");
      if (end == 0)
        return p + LYRICS_SPAN < window_end ? DC_STOP : DC_CONTINUE;
      step = end - at;
    } else {
      /* record->size is the file offset of the middle of the window. A place in the newer half is
         left for the next call, when more of the long MusicMatch tag behind it can be seen; this
         also puts off the stop at unknown bytes. */
      if (p > record->size)
        return DC_CONTINUE;
      step = musicmatch_length(buffer, n, at);
      if (step == 0)
        return DC_STOP;
    }
    p += step;
    /* A stop leaves this at the end of the last frame or tag accepted, and the next block resumes
       from it. */
    record->calculated_size = p;
  }
  return DC_CONTINUE;
}
