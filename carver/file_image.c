/* BMP, CRW, GIF and ICO headers (all numbers little-endian).
 *
 * BMP file header:
 *   off size field
 *     0    2 "BM"
 *     2    4 file size
 *     6    4 reserved (0)
 *    10    4 offset of the pixel data
 *    14    4 size of the info header (12, 40, 52, 56, 64, 108 or 124)
 *
 * CRW: byte order "II" or "MM" at 0, "HEAPCCDR" at 6.
 *
 * GIF: "GIF87a" or "GIF89a"; logical screen descriptor packed byte at 10
 * (bit 7: a global colour table of 3 * 2^((bits 0-2) + 1) bytes follows the
 * 13-byte header). Then blocks: 2C image descriptor (10 bytes, packed byte
 * at 9 with the same colour table bits, then one LZW code size byte),
 * 21 extension (label byte), each followed by sub-blocks of a length byte
 * and that many bytes up to a 0 length; 3B ends the file.
 *
 * ICO directory:
 *     0    2 reserved (0)
 *     2    2 type (1 = icon)
 *     4    2 number of images
 *   first directory entry at 6:
 *     6    1 width
 *     7    1 height
 *     9    1 reserved (0 or 255)
 *    10    2 colour planes (0 or 1)
 *    12    2 bits per pixel
 *    14    4 size of the image data
 *    18    4 offset of the image data
 */
#include "carver/file_image.h"

#include <string.h>

#include "carver/file_formats.h"
#include "disklayer/image/le.h"

#define BMP_HEADER_SIZE 18u
#define BMP_FILE_SIZE 2
#define BMP_RESERVED 6
#define BMP_PIXEL_OFFSET 10
#define BMP_INFO_SIZE 14
#define BMP_MIN_SIZE 65u
static const unsigned char bmp_sig[2] = {'B', 'M'};
static const unsigned char bmp_info_sizes[] = {12, 40, 52, 56, 64, 108, 124};

#define CRW_HEAP 6
static const unsigned char crw_sig_ii[2] = {'I', 'I'};
static const unsigned char crw_sig_mm[2] = {'M', 'M'};
static const char crw_heap[8] = {'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
static const unsigned char crw_footer[2] = {0x0A, 0x30};
#define CRW_FOOTER_EXTRA 12u

#define GIF_HEADER_SIZE 13u
#define GIF_SCREEN_PACKED 10
#define GIF_COLOUR_TABLE 0x80u
#define GIF_COLOUR_BITS 0x07u
#define GIF_MIN_SIZE 42u
#define GIF_IMAGE 0x2Cu
#define GIF_EXTENSION 0x21u
#define GIF_TRAILER 0x3Bu
#define GIF_IMAGE_PACKED 9u
/* Image descriptor and its LZW code size byte. */
#define GIF_IMAGE_HEAD 11u
/* Bytes of a block that must lie in the window before it is read. */
#define GIF_BLOCK_LOOKAHEAD 20u
#define GIF_SUBBLOCK_LOOKAHEAD 2u
static const unsigned char gif_sig_87a[6] = {'G', 'I', 'F', '8', '7', 'a'};
static const unsigned char gif_sig_89a[6] = {'G', 'I', 'F', '8', '9', 'a'};
static const unsigned char gif_footer[2] = {0x00, 0x3B};

#define ICO_DIRECTORY_SIZE 22u
#define ICO_TYPE 2
#define ICO_COUNT 4
#define ICO_WIDTH 6
#define ICO_HEIGHT 7
#define ICO_RESERVED 9
#define ICO_PLANES 10
#define ICO_BIT_COUNT 12
#define ICO_DATA_SIZE 14
#define ICO_DATA_OFFSET 18
#define ICO_MIN_WIDTH 16u
static const unsigned char ico_sig[6] = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00};

void bmp_register(file_type_stats_t *stats)
{
  add_file_check(0, bmp_sig, sizeof(bmp_sig), bmp_header_check, stats);
}

void crw_register(file_type_stats_t *stats)
{
  add_file_check(0, crw_sig_ii, sizeof(crw_sig_ii), crw_header_check, stats);
  add_file_check(0, crw_sig_mm, sizeof(crw_sig_mm), crw_header_check, stats);
}

void gif_register(file_type_stats_t *stats)
{
  add_file_check(0, gif_sig_87a, sizeof(gif_sig_87a), gif_header_check, stats);
  add_file_check(0, gif_sig_89a, sizeof(gif_sig_89a), gif_header_check, stats);
}

void ico_register(file_type_stats_t *stats)
{
  add_file_check(0, ico_sig, sizeof(ico_sig), ico_header_check, stats);
}

static int bmp_info_size_known(unsigned int size)
{
  for (size_t i = 0; i < sizeof(bmp_info_sizes); i++)
    if (bmp_info_sizes[i] == size)
      return 1;
  return 0;
}

int bmp_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < BMP_HEADER_SIZE || memcmp(buffer, bmp_sig, sizeof(bmp_sig)) != 0 ||
      le32(buffer + BMP_RESERVED) != 0 || !bmp_info_size_known(buffer[BMP_INFO_SIZE]) ||
      buffer[BMP_INFO_SIZE + 1] != 0 || buffer[BMP_INFO_SIZE + 2] != 0 ||
      buffer[BMP_INFO_SIZE + 3] != 0 ||
      le32(buffer + BMP_PIXEL_OFFSET) >= le32(buffer + BMP_FILE_SIZE))
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "bmp";
  candidate->min_size = BMP_MIN_SIZE;
  candidate->calculated_size = le32(buffer + BMP_FILE_SIZE);
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int crw_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < CRW_HEAP + sizeof(crw_heap) ||
      (memcmp(buffer, crw_sig_ii, 2) != 0 && memcmp(buffer, crw_sig_mm, 2) != 0) ||
      memcmp(buffer + CRW_HEAP, crw_heap, sizeof(crw_heap)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "crw";
  candidate->file_check_fn = crw_footer_check;
  return 1;
}

void crw_footer_check(carve_record_t *record)
{
  cut_at_last_footer(record, crw_footer, sizeof(crw_footer), CRW_FOOTER_EXTRA);
}

/* Bytes of a colour table whose flag and size bits are in packed. */
static uint64_t gif_colour_table(unsigned int packed)
{
  if ((packed & GIF_COLOUR_TABLE) == 0)
    return 0;
  return 3u << ((packed & GIF_COLOUR_BITS) + 1);
}

int gif_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < GIF_HEADER_SIZE || (memcmp(buffer, gif_sig_87a, sizeof(gif_sig_87a)) != 0 &&
                                        memcmp(buffer, gif_sig_89a, sizeof(gif_sig_89a)) != 0))
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "gif";
  candidate->min_size = GIF_MIN_SIZE;
  candidate->calculated_size = GIF_HEADER_SIZE + gif_colour_table(buffer[GIF_SCREEN_PACKED]);
  candidate->data_check_fn = gif_block_check;
  candidate->file_check_fn = gif_footer_check;
  return 1;
}

/* Whether file offsets c .. c + lookahead - 1 lie in the window (the
 * previous block and the new one, which starts at file offset size). */
static int gif_in_window(const carve_record_t *record, uint32_t half, uint64_t lookahead)
{
  const uint64_t c = record->calculated_size;
  if (record->size > half && c < record->size - half)
    return 0;
  return record->size + half > lookahead && c < record->size + half - lookahead;
}

static unsigned int gif_byte_at(const unsigned char *buffer, uint32_t half,
                                const carve_record_t *record, uint64_t offset)
{
  return buffer[offset + half - record->size];
}

enum gif_walk_state { GIF_AT_BLOCK, GIF_AT_SUBBLOCK };

/* The block walk as one loop, so that a window full of tiny blocks cannot
 * nest calls. Leaves the check of the state it stopped in as the data
 * check when it runs out of window. */
static int gif_walk(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record,
                    enum gif_walk_state state)
{
  const uint32_t half = buffer_size / 2;
  for (;;) {
    const uint64_t c = record->calculated_size;
    if (state == GIF_AT_SUBBLOCK) {
      if (!gif_in_window(record, half, GIF_SUBBLOCK_LOOKAHEAD)) {
        record->data_check_fn = gif_subblock_check;
        return DC_CONTINUE;
      }
      const unsigned int n = gif_byte_at(buffer, half, record, c);
      record->calculated_size = c + n + 1u;
      if (n == 0)
        state = GIF_AT_BLOCK;
      continue;
    }
    if (!gif_in_window(record, half, GIF_BLOCK_LOOKAHEAD)) {
      record->data_check_fn = gif_block_check;
      return DC_CONTINUE;
    }
    switch (gif_byte_at(buffer, half, record, c)) {
    case GIF_IMAGE:
      record->calculated_size =
          c + GIF_IMAGE_HEAD +
          gif_colour_table(gif_byte_at(buffer, half, record, c + GIF_IMAGE_PACKED));
      break;
    case GIF_TRAILER:
      record->calculated_size = c + 1;
      return DC_STOP;
    case GIF_EXTENSION:
      record->calculated_size = c + 2;
      break;
    default:
      return 0;
    }
    state = GIF_AT_SUBBLOCK;
  }
}

int gif_block_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  return gif_walk(buffer, buffer_size, record, GIF_AT_BLOCK);
}

int gif_subblock_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  return gif_walk(buffer, buffer_size, record, GIF_AT_SUBBLOCK);
}

void gif_footer_check(carve_record_t *record)
{
  cut_at_last_footer(record, gif_footer, sizeof(gif_footer), 0);
}

int ico_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < ICO_DIRECTORY_SIZE || le16(buffer) != 0 || le16(buffer + ICO_TYPE) != 1 ||
      le16(buffer + ICO_COUNT) != 1)
    return 0;
  const unsigned int bits = le16(buffer + ICO_BIT_COUNT);
  if ((buffer[ICO_RESERVED] != 0 && buffer[ICO_RESERVED] != 255) ||
      le16(buffer + ICO_PLANES) > 1 || buffer[ICO_WIDTH] != buffer[ICO_HEIGHT] ||
      buffer[ICO_WIDTH] < ICO_MIN_WIDTH ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 32) ||
      le32(buffer + ICO_DATA_OFFSET) <= ICO_DIRECTORY_SIZE - 1)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "ico";
  candidate->calculated_size =
      (uint64_t)le32(buffer + ICO_DATA_SIZE) + le32(buffer + ICO_DATA_OFFSET);
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}
