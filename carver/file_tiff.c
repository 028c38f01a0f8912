/* TIFF pictures and the raw formats built on TIFF (Canon CR2, DNG, Pentax,
 * Nikon, Kodak, Sony), and the TIFF header readers of EXIF blocks. */
#include "carver/file_tiff.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "carver/file_formats.h"
#include "carver/file_common.h"
#include "carver/rvfile.h"
#include "disklayer/image/engine_log.h"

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
  /* The raw formats keep data that their IFDs do not describe (maker
   * notes point into it): only a plain TIFF ends where its IFDs say. */
  if (strcmp(extension, "tif") == 0)
    candidate->data_check_fn = tiff_end_data_check;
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

/* ---- Where a plain TIFF ends, found while it is carved ----------------- */

/* More tags read by the end walk. */
enum {
  TIFF_TAG_FREE_OFFSETS = 288,
  TIFF_TAG_FREE_BYTE_COUNTS = 289,
  TIFF_TAG_TILE_OFFSETS = 324,
  TIFF_TAG_TILE_BYTE_COUNTS = 325,
  TIFF_TAG_GPS_IFD = 34853,
  TIFF_TAG_INTEROP_IFD = 40965
};
/* Field types of offsets and counts: SHORT, LONG, and IFD for sub-IFDs. */
enum { TIFF_TYPE_SHORT = 3, TIFF_TYPE_LONG = 4, TIFF_TYPE_IFD = 13 };
/* IFDs one walk reads, every chain and nesting together; a TIFF with more
 * is left open-ended. */
#define TIFF_END_MAX_IFDS 256u
/* Entries of one IFD; a sound IFD has a few dozen. */
#define TIFF_END_MAX_ENTRIES 4096u
/* Offset and count pairs one walk reads, over all its IFDs. */
#define TIFF_END_MAX_PAIRS (1u << 21)
/* Bytes read at a time from a value array. */
#define TIFF_END_PIECE 4096u
/* Bytes of the header before the first IFD can begin. */
#define TIFF_HEADER_SIZE 8u

/* The values of one entry, read one by one. Values that fit the entry's
 * value field are taken from it; others are read in pieces. */
typedef struct tiff_values {
  const unsigned char *inline_bytes; /* null when the values lie at offset */
  uint64_t offset;
  uint32_t type_size;
  uint32_t count;
  uint64_t piece_at;
  uint32_t piece_length;
  unsigned char piece[TIFF_END_PIECE];
} tiff_values_t;

/* One walk over the bytes of the file carved so far. */
typedef struct tiff_end_walk {
  rvfile_t *file;
  uint64_t have;     /* bytes of the file carved so far */
  int big_endian;
  int broken;        /* the structure cannot tell an end */
  uint64_t end;      /* furthest end of anything met */
  uint64_t need;     /* furthest byte of a structure not yet carved; 0 = none */
  uint32_t pairs_left;
  uint32_t ifd_count;
  uint64_t ifds[TIFF_END_MAX_IFDS]; /* IFDs met, so that a loop ends */
  tiff_values_t pair[2];             /* the offsets and counts being read */
  tiff_values_t sub[TIFF_MAX_LEVEL + 1]; /* sub-IFD offsets, one per nesting level */
} tiff_end_walk_t;

static void walk_needs(tiff_end_walk_t *w, uint64_t end)
{
  if (end > w->need)
    w->need = end;
}

static void walk_reaches(tiff_end_walk_t *w, uint64_t end)
{
  if (end > w->end)
    w->end = end;
}

/* Sets up v for the entry e; 0 when its values are not offsets or counts a
 * walk can read (a type other than SHORT, LONG or IFD) or not yet carved. */
static int values_of(tiff_end_walk_t *w, const unsigned char *e, tiff_values_t *v)
{
  const uint32_t type = tiff16(e + TIFF_ENTRY_TYPE_AT, w->big_endian);
  if (type != TIFF_TYPE_SHORT && type != TIFF_TYPE_LONG && type != TIFF_TYPE_IFD)
    return 0;
  v->type_size = tiff_type_size(type);
  v->count = tiff32(e + TIFF_ENTRY_COUNT_AT, w->big_endian);
  v->piece_at = 0;
  v->piece_length = 0;
  const uint64_t bytes = (uint64_t)v->count * v->type_size;
  if (bytes <= 4) {
    v->inline_bytes = e + TIFF_ENTRY_VALUE_AT;
    v->offset = 0;
    return 1;
  }
  v->inline_bytes = NULL;
  v->offset = tiff32(e + TIFF_ENTRY_VALUE_AT, w->big_endian);
  if (v->offset + bytes > w->have) {
    walk_needs(w, v->offset + bytes);
    return 0;
  }
  return 1;
}

/* Value k (below v->count); 0 when it could not be read. */
static int value_at(tiff_end_walk_t *w, tiff_values_t *v, uint32_t k, uint64_t *out)
{
  const unsigned char *p;
  if (v->inline_bytes != NULL) {
    p = v->inline_bytes + (size_t)k * v->type_size;
  } else {
    const uint64_t at = v->offset + (uint64_t)k * v->type_size;
    if (at < v->piece_at || at + v->type_size > v->piece_at + v->piece_length) {
      v->piece_at = at;
      v->piece_length = carved_read_upto(w->file, at, v->piece, TIFF_END_PIECE);
      if (v->piece_length < v->type_size)
        return 0;
    }
    p = v->piece + (at - v->piece_at);
  }
  *out = v->type_size == 2 ? tiff16(p, w->big_endian) : tiff32(p, w->big_endian);
  return 1;
}

/* The end of the data an offsets entry and its byte-count entry describe
 * (strips, tiles, free space, a JPEG stream, ...): the furthest offset +
 * count. */
static void walk_pairs(tiff_end_walk_t *w, const unsigned char *offsets, const unsigned char *counts)
{
  if (offsets == NULL && counts == NULL)
    return;
  if (offsets == NULL || counts == NULL) {
    w->broken = 1;
    return;
  }
  /* One pair is read at a time: its readers are the walk's. */
  tiff_values_t *at = &w->pair[0];
  tiff_values_t *length = &w->pair[1];
  const uint64_t need_before = w->need;
  const int have_offsets = values_of(w, offsets, at);
  const int have_counts = values_of(w, counts, length);
  if (!have_offsets || !have_counts) {
    /* Not carved yet, or of a type that holds no offsets. */
    if (w->need == need_before)
      w->broken = 1;
    return;
  }
  const uint32_t n = at->count < length->count ? at->count : length->count;
  if (n > w->pairs_left) {
    w->broken = 1;
    return;
  }
  w->pairs_left -= n;
  for (uint32_t k = 0; k < n; k++) {
    uint64_t offset, count;
    if (!value_at(w, at, k, &offset) || !value_at(w, length, k, &count)) {
      w->broken = 1;
      return;
    }
    if (count != 0)
      walk_reaches(w, offset + count);
  }
}

static void walk_ifd_chain(tiff_end_walk_t *w, uint64_t offset, uint32_t level);

/* The IFDs an entry points to (sub-IFDs, EXIF, GPS, ...), each with its chain. */
static void walk_sub_ifd_entry(tiff_end_walk_t *w, const unsigned char *e, uint32_t level)
{
  /* A nested walk uses the readers of its own level. */
  tiff_values_t *v = &w->sub[level];
  const uint64_t need_before = w->need;
  if (!values_of(w, e, v)) {
    if (w->need == need_before)
      w->broken = 1;
    return;
  }
  for (uint32_t k = 0; k < v->count && !w->broken; k++) {
    uint64_t at;
    if (!value_at(w, v, k, &at)) {
      w->broken = 1;
      return;
    }
    walk_ifd_chain(w, at, level + 1);
  }
}

/* Reads the IFD at offset into ifd (freed by the caller); its entry count,
 * 0 when it is not carved yet or cannot be one. */
static uint32_t read_ifd(tiff_end_walk_t *w, uint64_t offset, unsigned char **ifd)
{
  *ifd = NULL;
  unsigned char count_bytes[2];
  if (offset + sizeof(count_bytes) > w->have) {
    walk_needs(w, offset + sizeof(count_bytes));
    return 0;
  }
  if (carved_read_upto(w->file, offset, count_bytes, sizeof(count_bytes)) != sizeof(count_bytes)) {
    w->broken = 1;
    return 0;
  }
  const uint32_t entries = tiff16(count_bytes, w->big_endian);
  if (entries == 0 || entries > TIFF_END_MAX_ENTRIES) {
    w->broken = 1;
    return 0;
  }
  const uint32_t size = 2 + entries * TIFF_ENTRY_SIZE + 4;
  if (offset + size > w->have) {
    walk_needs(w, offset + size);
    return 0;
  }
  *ifd = (unsigned char *)alloc_zeroed_or_exit(size);
  if (carved_read_upto(w->file, offset, *ifd, size) != size) {
    free(*ifd);
    *ifd = NULL;
    w->broken = 1;
    return 0;
  }
  walk_reaches(w, offset + size);
  return entries;
}

/* Whether the IFD at offset was met before; else it is noted. */
static int ifd_met(tiff_end_walk_t *w, uint64_t offset)
{
  for (uint32_t i = 0; i < w->ifd_count; i++)
    if (w->ifds[i] == offset)
      return 1;
  if (w->ifd_count == TIFF_END_MAX_IFDS) {
    w->broken = 1;
    return 1;
  }
  w->ifds[w->ifd_count++] = offset;
  return 0;
}

static void walk_ifd_chain(tiff_end_walk_t *w, uint64_t offset, uint32_t level)
{
  if (level > TIFF_MAX_LEVEL) {
    w->broken = 1;
    return;
  }
  /* A chain ends at offset 0; a loop ends where it closes. */
  while (offset != 0 && !w->broken && !ifd_met(w, offset)) {
    if (offset < TIFF_HEADER_SIZE) {
      w->broken = 1;
      return;
    }
    unsigned char *ifd;
    const uint32_t entries = read_ifd(w, offset, &ifd);
    if (entries == 0)
      return;
    /* Offset and byte-count entries of the data kinds an IFD may hold. */
    enum { STRIPS, TILES, FREE_SPACE, JPEG_STREAM, IMAGE_DATA, ALPHA_DATA, KINDS };
    const unsigned char *pairs[KINDS][2] = {{NULL, NULL}};
    for (uint32_t k = 0; k < entries && !w->broken; k++) {
      const unsigned char *e = ifd + 2 + k * TIFF_ENTRY_SIZE;
      const uint32_t type = tiff16(e + TIFF_ENTRY_TYPE_AT, w->big_endian);
      /* Readers skip fields of unknown types; so does the end. */
      if (type == 0 || type > TIFF_LAST_TYPE)
        continue;
      const uint64_t bytes = (uint64_t)tiff32(e + TIFF_ENTRY_COUNT_AT, w->big_endian) *
                             tiff_type_size(type);
      if (bytes > 4)
        walk_reaches(w, tiff32(e + TIFF_ENTRY_VALUE_AT, w->big_endian) + bytes);
      switch (tiff16(e, w->big_endian)) {
      case TIFF_TAG_STRIP_OFFSETS:
        pairs[STRIPS][0] = e;
        break;
      case TIFF_TAG_STRIP_BYTE_COUNTS:
        pairs[STRIPS][1] = e;
        break;
      case TIFF_TAG_TILE_OFFSETS:
        pairs[TILES][0] = e;
        break;
      case TIFF_TAG_TILE_BYTE_COUNTS:
        pairs[TILES][1] = e;
        break;
      case TIFF_TAG_FREE_OFFSETS:
        pairs[FREE_SPACE][0] = e;
        break;
      case TIFF_TAG_FREE_BYTE_COUNTS:
        pairs[FREE_SPACE][1] = e;
        break;
      case TIFF_TAG_JPEG_OFFSET:
        pairs[JPEG_STREAM][0] = e;
        break;
      case TIFF_TAG_JPEG_LENGTH:
        pairs[JPEG_STREAM][1] = e;
        break;
      case TIFF_TAG_IMAGE_OFFSET:
        pairs[IMAGE_DATA][0] = e;
        break;
      case TIFF_TAG_IMAGE_BYTE_COUNT:
        pairs[IMAGE_DATA][1] = e;
        break;
      case TIFF_TAG_ALPHA_OFFSET:
        pairs[ALPHA_DATA][0] = e;
        break;
      case TIFF_TAG_ALPHA_BYTE_COUNT:
        pairs[ALPHA_DATA][1] = e;
        break;
      case TIFF_TAG_SUB_IFDS:
      case TIFF_TAG_KODAK_IFD:
      case TIFF_TAG_EXIF_IFD:
      case TIFF_TAG_GPS_IFD:
      case TIFF_TAG_INTEROP_IFD:
        walk_sub_ifd_entry(w, e, level);
        break;
      default:
        break;
      }
    }
    for (int kind = 0; kind < KINDS && !w->broken; kind++)
      walk_pairs(w, pairs[kind][0], pairs[kind][1]);
    offset = tiff32(ifd + 2 + entries * TIFF_ENTRY_SIZE, w->big_endian);
    free(ifd);
  }
}

int tiff_end_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  const uint64_t have = record->size + buffer_size / 2;
  /* Walks need the carved bytes; the next one waits for what the last one
   * found missing. */
  if (record->rvfile == NULL || have < record->resume_offset)
    return DC_CONTINUE;
  unsigned char header[TIFF_HEADER_SIZE];
  if (carved_read_upto(record->rvfile, 0, header, sizeof(header)) != sizeof(header))
    return DC_CONTINUE;
  tiff_end_walk_t *w = (tiff_end_walk_t *)alloc_zeroed_or_exit(sizeof(*w));
  w->file = record->rvfile;
  w->have = have;
  w->big_endian = header[0] == 'M';
  w->pairs_left = TIFF_END_MAX_PAIRS;
  walk_reaches(w, TIFF_HEADER_SIZE);
  walk_ifd_chain(w, tiff32(header + TIFF_IFD0_AT, w->big_endian), 0);
  const int broken = w->broken || w->ifd_count == 0;
  const uint64_t need = w->need;
  const uint64_t end = w->end;
  free(w);
  if (broken) {
    /* No end to tell: the file runs on as formats without one do. */
    record->data_check_fn = NULL;
    return DC_CONTINUE;
  }
  if (need > have) {
    record->resume_offset = need;
    return DC_CONTINUE;
  }
  return stop_at_end(buffer, buffer_size, record, end);
}
