/* TIFF pictures and the raw formats built on TIFF (Canon CR2, DNG, Pentax,
 * Nikon, Kodak, Sony), and the TIFF header readers of EXIF blocks. */
#include "carver/file_tiff.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "carver/file_formats.h"
#include "carver/file_common.h"
#include "carver/rvfile.h"
#include "disklayer/engine_log.h"

/* TIFF tags read here. */
enum {
  TIFF_TAG_MAKE = 271,
  TIFF_TAG_STRIP_OFFSETS = 273,
  TIFF_TAG_STRIP_BYTE_COUNTS = 279,
  TIFF_TAG_DATE_TIME = 306,
  TIFF_TAG_SUB_IFDS = 330,
  TIFF_TAG_JPEG_OFFSET = 513,
  TIFF_TAG_JPEG_LENGTH = 514,
  TIFF_TAG_KODAK_IFD = 33424,
  TIFF_TAG_EXIF_IFD = 34665,
  TIFF_TAG_DATE_TIME_ORIGINAL = 36867,
  TIFF_TAG_DATE_TIME_DIGITIZED = 36868,
  TIFF_TAG_IMAGE_OFFSET = 48320,
  TIFF_TAG_IMAGE_BYTE_COUNT = 48321,
  TIFF_TAG_ALPHA_OFFSET = 48322,
  TIFF_TAG_ALPHA_BYTE_COUNT = 48323,
  TIFF_TAG_DNG_VERSION = 50706
};
/* Bytes of one IFD entry: tag, type, count, value. */
#define TIFF_ENTRY_SIZE 12u
#define TIFF_ENTRY_TYPE_AT 2u
#define TIFF_ENTRY_COUNT_AT 4u
#define TIFF_ENTRY_VALUE_AT 8u
/* Highest TIFF field type a sane entry has. */
#define TIFF_LAST_TYPE 18u
/* Offset of IFD0's offset in the header. */
#define TIFF_IFD0_AT 4u

static uint32_t tiff16(const unsigned char *p, int big_endian)
{
  return big_endian ? ((uint32_t)p[0] << 8) | p[1] : ((uint32_t)p[1] << 8) | p[0];
}

static uint32_t tiff32(const unsigned char *p, int big_endian)
{
  return big_endian ? ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]
                    : ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

/* Scans one IFD for the tag; 1 with *value set when found. The EXIF IFD
 * offset and the offset of the next IFD are reported when asked for. */
static int tiff_scan_ifd(const unsigned char *header, uint32_t size, uint64_t ifd,
                         uint16_t tag, int big_endian, const unsigned char **bad,
                         uint64_t *value_out, uint64_t *exif_ifd, uint64_t *next_ifd)
{
  if (next_ifd != NULL)
    *next_ifd = 0;
  if (ifd + 2 > size)
    return 0;
  const uint32_t entries = tiff16(header + ifd, big_endian);
  uint64_t entry = ifd + 2;
  for (uint32_t k = 0; k < entries && entry + TIFF_ENTRY_SIZE <= size;
       k++, entry += TIFF_ENTRY_SIZE) {
    const unsigned char *e = header + entry;
    const uint32_t entry_tag = tiff16(e, big_endian);
    const uint32_t type = tiff16(e + 2, big_endian);
    const uint32_t value = tiff32(e + 8, big_endian);
    if (type > TIFF_LAST_TYPE && bad != NULL)
      *bad = e;
    if (entry_tag == tag) {
      *value_out = value;
      return 1;
    }
    if (entry_tag == TIFF_TAG_EXIF_IFD && exif_ifd != NULL)
      *exif_ifd = value;
  }
  if (next_ifd != NULL) {
    const uint64_t link = ifd + 2 + (uint64_t)entries * TIFF_ENTRY_SIZE;
    if (link + 4 <= size)
      *next_ifd = tiff32(header + link, big_endian);
  }
  return 0;
}

int tiff_find_tag_value(const unsigned char *header, uint32_t size, uint16_t tag,
                        const unsigned char **bad, uint64_t *value)
{
  if (header == NULL || size <= 7)
    return 0;
  int big_endian;
  if (header[0] == 'I' && header[1] == 'I')
    big_endian = 0;
  else if (header[0] == 'M' && header[1] == 'M')
    big_endian = 1;
  else
    return 0;
  const uint64_t ifd0 = tiff32(header + 4, big_endian);
  if ((uint64_t)size < ifd0 + 12)
    return 0;
  uint64_t exif_ifd = 0;
  uint64_t ifd1 = 0;
  if (tiff_scan_ifd(header, size, ifd0, tag, big_endian, bad, value, &exif_ifd, &ifd1))
    return 1;
  if (exif_ifd != 0 &&
      tiff_scan_ifd(header, size, exif_ifd, tag, big_endian, bad, value, NULL, NULL))
    return 1;
  if (ifd1 != 0)
    return tiff_scan_ifd(header, size, ifd1, tag, big_endian, bad, value, NULL, NULL);
  return 0;
}

const unsigned char *tiff_find_tag(const unsigned char *header, uint32_t size, uint16_t tag,
                                   const unsigned char **bad)
{
  uint64_t value;
  if (!tiff_find_tag_value(header, size, tag, bad, &value))
    return NULL;
  /* The value is an offset from the header; callers check it against their
   * buffer before looking there. */
  return (const unsigned char *)((uintptr_t)header + (uintptr_t)value);
}

static int digits(const unsigned char *p, unsigned int count)
{
  int value = 0;
  for (unsigned int i = 0; i < count; i++)
    value = value * 10 + (p[i] - '0');
  return value;
}

time_t tiff_exif_date(const unsigned char *header, uint32_t size)
{
  static const uint16_t date_tags[3] = {TIFF_TAG_DATE_TIME_ORIGINAL, TIFF_TAG_DATE_TIME_DIGITIZED,
                                        TIFF_TAG_DATE_TIME};
  for (unsigned int t = 0; t < sizeof(date_tags) / sizeof(date_tags[0]); t++) {
    uint64_t at;
    if (!tiff_find_tag_value(header, size, date_tags[t], NULL, &at) || at + 19 > size)
      continue;
    const unsigned char *text = header + at;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = digits(text, 4) - 1900;
    tm.tm_mon = digits(text + 5, 2) - 1;
    tm.tm_mday = digits(text + 8, 2);
    tm.tm_hour = digits(text + 11, 2);
    tm.tm_min = digits(text + 14, 2);
    tm.tm_sec = digits(text + 17, 2);
    tm.tm_isdst = -1;
    return mktime(&tm);
  }
  return 0;
}

/* ---- The TIFF format ---------------------------------------------------- */

/* Bytes of the file the walks read at each IFD. */
#define TIFF_IFD_READ 8192u
/* Deepest sub-IFD nesting and longest IFD chain followed. */
#define TIFF_MAX_LEVEL 4u
#define TIFF_MAX_CHAIN 16u
/* Sub-IFD offsets read from one entry. */
#define TIFF_MAX_SUB_IFDS 32u
/* IFDs one file check reads at most: nesting and chains multiply, and a
 * damaged file must not keep the scan reading. */
#define TIFF_MAX_IFD_VISITS 1024u
/* Past this end a "tif" takes the size of its IFDs. */
#define TIFF_LARGE_END 1073741824ull
/* Bytes of the Make text compared. */
#define TIFF_MAKE_TEXT 20u

static const unsigned char tiff_sig_be[4] = {'M', 'M', 0x00, 0x2A};
static const unsigned char tiff_sig_le[4] = {'I', 'I', 0x2A, 0x00};

void tiff_register(file_type_stats_t *stats)
{
  add_file_check(0, tiff_sig_be, sizeof(tiff_sig_be), tiff_header_check, stats);
  add_file_check(0, tiff_sig_le, sizeof(tiff_sig_le), tiff_header_check, stats);
}

/* Extension from the camera maker's text (TIFF_MAKE_TEXT bytes); null when
 * it names none of the raw formats. */
static const char *make_extension(const unsigned char *make)
{
  if (memcmp(make, "PENTAX Corporation ", 20) == 0 ||
      memcmp(make, "PENTAX             ", 20) == 0)
    return "pef";
  if (memcmp(make, "NIKON CORPORATION", 18) == 0)
    return "nef";
  if (memcmp(make, "Kodak", 6) == 0)
    return "dcr";
  if (memcmp(make, "SONY", 5) == 0)
    return "sr2";
  if (memcmp(make, "SONY ", 5) == 0)
    return "arw";
  return NULL;
}

int tiff_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                      const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < 11 || (memcmp(buffer, tiff_sig_be, 4) != 0 && memcmp(buffer, tiff_sig_le, 4) != 0))
    return 0;
  const char *extension = "tif";
  uint64_t make;
  if (buffer[8] == 'C' && buffer[9] == 'R' && buffer[10] == 2) {
    extension = "cr2";
  } else if (tiff_find_tag_value(buffer, buffer_size, TIFF_TAG_DNG_VERSION, NULL, &make)) {
    extension = "dng";
  } else if (tiff_find_tag_value(buffer, buffer_size, TIFF_TAG_MAKE, NULL, &make) &&
             make + TIFF_MAKE_TEXT <= buffer_size) {
    const char *raw = make_extension(buffer + make);
    if (raw != NULL)
      extension = raw;
  }
  reset_carve_record(candidate);
  candidate->extension = extension;
  candidate->file_time = (int32_t)tiff_exif_date(buffer, buffer_size);
  candidate->file_check_fn = tiff_file_check;
  return 1;
}

uint32_t tiff_type_size(uint32_t type)
{
  switch (type) {
  case 3:
  case 8:
    return 2;
  case 4:
  case 9:
  case 11:
  case 13:
    return 4;
  case 5:
  case 10:
  case 12:
  case 16:
  case 17:
  case 18:
    return 8;
  default:
    return 1;
  }
}

/* One walk of a file check: the record, the byte order and what is left of
 * the IFD budget. */
typedef struct tiff_walk {
  carve_record_t *record;
  int big_endian;
  int sony_arw;
  uint32_t visits_left;
} tiff_walk_t;

static uint64_t max64(uint64_t a, uint64_t b)
{
  return a > b ? a : b;
}

static uint64_t ifd_walk(tiff_walk_t *w, uint64_t offset, uint32_t level, uint32_t depth);

/* Walks the sub-IFDs of an entry whose values take size bytes at value:
 * their largest end, or 0 when one fails. */
static uint64_t walk_sub_ifds(tiff_walk_t *w, uint64_t value, uint64_t size, uint32_t count,
                              uint32_t level, uint64_t max)
{
  if (size == 4)
    return ifd_walk(w, value, level + 1, 0);
  const uint32_t n = count < TIFF_MAX_SUB_IFDS ? count : TIFF_MAX_SUB_IFDS;
  unsigned char offsets[TIFF_MAX_SUB_IFDS * 4];
  if (carved_read_upto(w->record->rvfile, value, offsets, n * 4) != n * 4)
    return 0;
  for (uint32_t k = 0; k < n; k++) {
    const uint64_t end = ifd_walk(w, tiff32(offsets + 4 * k, w->big_endian), level + 1, 0);
    if (end == 0)
      return 0;
    max = max64(max, end);
  }
  return max;
}

static uint64_t ifd_walk(tiff_walk_t *w, uint64_t offset, uint32_t level, uint32_t depth)
{
  if (level > TIFF_MAX_LEVEL || depth > TIFF_MAX_CHAIN || offset == 0 || w->visits_left == 0)
    return 0;
  w->visits_left--;
  unsigned char *ifd = (unsigned char *)alloc_zeroed_or_exit(TIFF_IFD_READ);
  const uint32_t n = carved_read_upto(w->record->rvfile, offset, ifd, TIFF_IFD_READ);
  uint64_t max = 0;
  uint64_t strip_offsets = 0, strip_counts = 0, jpeg_offset = 0, jpeg_length = 0;
  uint64_t image_offset = 0, image_count = 0, alpha_offset = 0, alpha_count = 0;
  uint32_t entries = n >= 2 ? tiff16(ifd, w->big_endian) : 0;
  if (n >= 2 && entries > (n - 2) / TIFF_ENTRY_SIZE)
    entries = (n - 2) / TIFF_ENTRY_SIZE;
  if (entries == 0) {
    free(ifd);
    return 0;
  }
  for (uint32_t k = 0; k < entries; k++) {
    const unsigned char *e = ifd + 2 + k * TIFF_ENTRY_SIZE;
    const uint32_t tag = tiff16(e, w->big_endian);
    const uint32_t count = tiff32(e + TIFF_ENTRY_COUNT_AT, w->big_endian);
    const uint64_t value = tiff32(e + TIFF_ENTRY_VALUE_AT, w->big_endian);
    const uint64_t size =
        (uint64_t)count * tiff_type_size(tiff16(e + TIFF_ENTRY_TYPE_AT, w->big_endian));
    if (size > 4)
      max = max64(max, value + size);
    switch (tag) {
    case TIFF_TAG_STRIP_OFFSETS:
      strip_offsets = value;
      break;
    case TIFF_TAG_STRIP_BYTE_COUNTS:
      strip_counts = value;
      break;
    case TIFF_TAG_SUB_IFDS:
      if (w->sony_arw && size == 4) {
        if (max <= UINT32_MAX)
          max = max64(max, value);
        break;
      }
      /* fall through */
    case TIFF_TAG_KODAK_IFD:
    case TIFF_TAG_EXIF_IFD:
      if (size >= 4) {
        const uint64_t end = walk_sub_ifds(w, value, size, count, level, max);
        if (end == 0) {
          free(ifd);
          return 0;
        }
        max = max64(max, end);
      }
      break;
    case TIFF_TAG_JPEG_OFFSET:
      jpeg_offset = value;
      break;
    case TIFF_TAG_JPEG_LENGTH:
      jpeg_length = value;
      break;
    case TIFF_TAG_IMAGE_OFFSET:
      image_offset = value;
      break;
    case TIFF_TAG_IMAGE_BYTE_COUNT:
      image_count = value;
      break;
    case TIFF_TAG_ALPHA_OFFSET:
      alpha_offset = value;
      break;
    case TIFF_TAG_ALPHA_BYTE_COUNT:
      alpha_count = value;
      break;
    default:
      break;
    }
  }
  if (alpha_count != 0)
    max = max64(max, alpha_offset + alpha_count);
  if (image_count != 0)
    max = max64(max, image_offset + image_count);
  if (jpeg_length != 0)
    max = max64(max, jpeg_offset + jpeg_length);
  if (strip_counts != 0 && strip_offsets != UINT32_MAX)
    max = max64(max, strip_offsets + strip_counts);
  const uint64_t link = 2 + (uint64_t)entries * TIFF_ENTRY_SIZE;
  const uint64_t next = link + 4 <= n ? tiff32(ifd + link, w->big_endian) : 0;
  free(ifd);
  return max64(ifd_walk(w, next, level, depth + 1), max);
}

static uint64_t walk_from(carve_record_t *record, int big_endian, uint64_t offset,
                          uint32_t level, uint32_t depth)
{
  tiff_walk_t w = {record, big_endian, 0, TIFF_MAX_IFD_VISITS};
  w.sony_arw = !big_endian && record->extension != NULL && strcmp(record->extension, "arw") == 0;
  return ifd_walk(&w, offset, level, depth);
}

uint64_t tiff_ifd_walk_le(carve_record_t *record, uint64_t offset, uint32_t level, uint32_t depth)
{
  return walk_from(record, 0, offset, level, depth);
}

uint64_t tiff_ifd_walk_be(carve_record_t *record, uint64_t offset, uint32_t level, uint32_t depth)
{
  return walk_from(record, 1, offset, level, depth);
}

void tiff_file_check(carve_record_t *record)
{
  unsigned char header[8];
  if (carved_read_upto(record->rvfile, 0, header, sizeof(header)) < sizeof(header)) {
    record->size = 0;
    return;
  }
  uint64_t end = 0;
  if (header[0] == 'I' && header[1] == 'I')
    end = tiff_ifd_walk_le(record, tiff32(header + TIFF_IFD0_AT, 0), 0, 0);
  else if (header[0] == 'M' && header[1] == 'M')
    end = tiff_ifd_walk_be(record, tiff32(header + TIFF_IFD0_AT, 1), 0, 0);
  if (record->size < end) {
    record->size = 0;
    return;
  }
  const char *e = record->extension != NULL ? record->extension : "";
  if (strcmp(e, "cr2") == 0 || strcmp(e, "dcr") == 0 || strcmp(e, "nef") == 0 ||
      strcmp(e, "pef") == 0 || strcmp(e, "sr2") == 0 ||
      (strcmp(e, "tif") == 0 && end > TIFF_LARGE_END))
    record->size = end;
}
