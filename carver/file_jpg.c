/* JPEG carving: header check, marker and scan data checks. */
#include "carver/file_jpg.h"

#include <inttypes.h>
#include <string.h>
#include <time.h>

#include "carver/byte_search.h"
#include "carver/file_formats.h"
#include "carver/jpg_markers.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"

/* record->resume_state of a picture whose marker walk follows a scan. */
#define JPG_AFTER_SCAN 1

/* Highest Huffman table number a DHT segment may define. */
#define JPEG_LAST_HUFFMAN_TABLE 3u

static const unsigned char jpg_sig_e0[4] = {JPG_MARK, JPG_SOI, JPG_MARK, JPG_APP0};
static const unsigned char jpg_sig_e1[4] = {JPG_MARK, JPG_SOI, JPG_MARK, JPG_APP1};
static const unsigned char jpg_sig_ec[4] = {JPG_MARK, JPG_SOI, JPG_MARK, JPG_APP12};
static const unsigned char jpg_sig_fe[4] = {JPG_MARK, JPG_SOI, JPG_MARK, JPG_COM};

/* Namespace of the XMP basic schema up to its version segment. */
static const char xmp_namespace[24] = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd',
                                       'o', 'b', 'e', '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', '/'};

/* First JPEG frame of a motion-JPEG AVI: APP0 "AVI1" with a zero body. */
static const unsigned char avi1_head[20] = {JPG_MARK, JPG_SOI, JPG_MARK, JPG_APP0, 0x00, 0x10,
                                            'A', 'V', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void jpg_register(file_type_stats_t *stats)
{
  add_file_check(0, jpg_sig_e0, sizeof(jpg_sig_e0), jpg_header_check, stats);
  add_file_check(0, jpg_sig_e1, sizeof(jpg_sig_e1), jpg_header_check, stats);
  add_file_check(0, jpg_sig_ec, sizeof(jpg_sig_ec), jpg_header_check, stats);
  add_file_check(0, jpg_sig_fe, sizeof(jpg_sig_fe), jpg_header_check, stats);
}

static int starts_with(const unsigned char *buffer, uint32_t size, const unsigned char *bytes,
                       uint32_t length)
{
  return size >= length && memcmp(buffer, bytes, length) == 0;
}

static int format_is(const carve_record_t *record, const char *extension)
{
  return record->stats != NULL && record->stats->format != NULL &&
         record->stats->format->extension != NULL &&
         strcmp(record->stats->format->extension, extension) == 0;
}

/* Picture size from the first SOF0 among the leading marker segments. */
static void probe_size(const unsigned char *buffer, uint32_t size, uint32_t *width,
                       uint32_t *height)
{
  *width = 0;
  *height = 0;
  uint64_t i = 2;
  while (i + 8 < size && buffer[i] == JPG_MARK) {
    if (buffer[i + 1] == JPG_MARK) {
      i++;
    } else if (buffer[i + 1] == JPG_SOF0) {
      *height = be16(buffer + i + 5);
      *width = be16(buffer + i + 7);
      return;
    } else {
      i += 2 + be16(buffer + i + 2);
    }
  }
}

/* A JPEG start that belongs to the file being carved. */
static int inside_current_file(const unsigned char *buffer, uint32_t size,
                               const carve_record_t *current)
{
  if (current == NULL || current->stats == NULL)
    return 0;
  if (format_is(current, "indd"))
    return 1;
  if (format_is(current, "jpg")) {
    if (current->size <= 1024 && starts_with(buffer, size, jpg_sig_ec, 4)) {
      write_log(LOG_LEVEL_INFO, "jpg %" PRIu64 " %" PRIu64 "\n", current->calculated_size,
                current->size);
      return 1;
    }
    if (current->size <= 4096 && starts_with(buffer, size, jpg_sig_e0, 4)) {
      uint32_t width, height;
      probe_size(buffer, size, &width, &height);
      if (width >= 1 && width <= 199 && height >= 1 && height <= 199)
        return 1;
    }
    if (starts_with(buffer, size, jpg_sig_e1, 4) && size >= 6 + sizeof(xmp_namespace) &&
        memcmp(buffer + 6, xmp_namespace, sizeof(xmp_namespace)) == 0)
      return 1;
  }
  if (format_is(current, "riff")) {
    if (starts_with(buffer, size, avi1_head, sizeof(avi1_head)) ||
        current->data_check_fn == avi_stream_data_check)
      return 1;
  }
  return 0;
}

int jpg_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  const uint64_t size = buffer_size;
  if (inside_current_file(buffer, buffer_size, current))
    return 0;
  if (size < 2 || buffer[0] != JPG_MARK || buffer[1] != JPG_SOI)
    return 0;
  uint64_t i = 2;
  time_t picture_time = 0;
  while (i + 4 < size) {
    if (buffer[i] != JPG_MARK)
      return 0;
    const unsigned char marker = buffer[i + 1];
    const uint32_t length = be16(buffer + i + 2);
    if (marker == JPG_APP1) {
      if (i + 10 < size && length + 2 > 10) {
        uint64_t tiff_size = length - 8;
        if (tiff_size > size - 10 - i)
          tiff_size = size - 10 - i;
        picture_time = tiff_exif_date(buffer + i + 10, (uint32_t)tiff_size);
      }
      i += (uint64_t)length + 2;
    } else if (marker == JPG_DQT || (marker >= JPG_APP0 && marker <= JPG_APP15) ||
               marker == JPG_COM) {
      i += (uint64_t)length + 2;
    } else {
      if (i < 288)
        i = 288;
      break;
    }
    if (i >= 3072)
      break;
  }
  reset_carve_record(candidate);
  candidate->extension = "jpg";
  candidate->min_size = i;
  candidate->data_check_fn = jpg_marker_data_check;
  candidate->calculated_size = 2;
  candidate->flags = CARVE_FLAG_AWAITS_END_MARK;
  candidate->file_check_fn = jpg_file_check;
  candidate->file_time = (int32_t)picture_time;
  return 1;
}

int jpg_dht_test(const unsigned char *buffer, uint32_t n, uint32_t p, uint32_t seg_len)
{
  if ((uint64_t)p + 4 >= n)
    return 0;
  if ((buffer[p + 4] & 0x0F) > JPEG_LAST_HUFFMAN_TABLE)
    return 2;
  uint32_t sum = 0;
  if ((uint64_t)p + 20 < n) {
    /* the whole table of 16 code counts lies in the buffer */
    const unsigned char *counts = buffer + p + 5;
    for (unsigned int j = 0; j < 16; j++)
      sum += counts[j];
  } else {
    for (uint64_t j = (uint64_t)p + 5; j < n; j++)
      sum += buffer[j];
  }
  if (sum > 255 || 21 + sum > seg_len)
    return 2;
  return 0;
}

/* Segments that may stand between the scans of a picture (progressive and
 * multi-scan pictures carry tables for the next scan there). */
static int between_scans(unsigned char marker)
{
  return marker == JPG_DHT || marker == JPG_DAC || marker == JPG_SOS || marker == JPG_DQT ||
         marker == JPG_DNL || marker == JPG_DRI || marker == JPG_COM ||
         (marker >= JPG_APP0 && marker <= JPG_APP15);
}

/* The window is the previous block followed by the new one; the new block
 * begins at file offset record->size, so file offset p lies at index
 * p + half - size. */
int jpg_marker_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record)
{
  const uint64_t half = buffer_size / 2;
  if (record->calculated_size == 0)
    record->calculated_size = 2;
  uint64_t p = record->calculated_size;
  for (;;) {
    if (p + half < record->size)
      return DC_CONTINUE;
    if (p + 4 >= record->size + half)
      return DC_CONTINUE;
    const uint64_t at = p + half - record->size;
    if (buffer[at] != JPG_MARK)
      return DC_STOP;
    if (buffer[at + 1] == JPG_MARK) {
      p++;
      record->calculated_size = p;
      continue;
    }
    const unsigned char marker = buffer[at + 1];
    if (record->resume_state == JPG_AFTER_SCAN) {
      if (marker == JPG_EOI) {
        record->calculated_size = p + 2;
        record->flags &= ~(uint32_t)CARVE_FLAG_AWAITS_END_MARK;
        return DC_STOP;
      }
      if (!between_scans(marker)) {
        record->error_offset = p + 1;
        return DC_STOP;
      }
    }
    const uint32_t segment = 2 + be16(buffer + at + 2);
    record->calculated_size = p + segment;
    if (marker == JPG_DHT) {
      if (segment <= 17 || jpg_dht_test(buffer, buffer_size, (uint32_t)at, segment) != 0)
        return DC_STOP;
    } else if (marker == JPG_SOS) {
      record->data_check_fn = jpg_scan_data_check;
      return jpg_scan_data_check(buffer, buffer_size, record);
    }
    p += segment;
  }
}

int jpg_scan_data_check(const unsigned char *buffer, uint32_t buffer_size,
                        carve_record_t *record)
{
  if (record->calculated_size <= 1) {
    record->data_check_fn = jpg_marker_data_check;
    return jpg_marker_data_check(buffer, buffer_size, record);
  }
  const uint64_t half = buffer_size / 2;
  const uint64_t p = record->calculated_size;
  if (p + half <= record->size || p >= record->size + half)
    return DC_CONTINUE;
  /* Byte p sits at buffer index p + half - size; only a byte after a mark
   * matters, so the search starts at the byte before it. A stuffed zero or
   * a restart marker stays inside the scan. */
  const size_t last = buffer_size - 1;
  const size_t mark = find_jpg_end_mark(buffer, (size_t)(p + half - record->size) - 1, last);
  if (mark == last) {
    record->calculated_size = record->size + half;
    return DC_CONTINUE;
  }
  const uint64_t after = mark + 1 + record->size - half;
  const unsigned char b = buffer[mark + 1];
  if (b == JPG_EOI) {
    record->calculated_size = after + 1;
    record->flags &= ~(uint32_t)CARVE_FLAG_AWAITS_END_MARK;
    return DC_STOP;
  }
  /* A segment that may stand between scans ends the scan's data and the
   * marker walk judges it. */
  record->calculated_size = after;
  if (!between_scans(b)) {
    record->error_offset = after;
    return DC_STOP;
  }
  record->calculated_size = after - 1;
  record->resume_state = JPG_AFTER_SCAN;
  record->data_check_fn = jpg_marker_data_check;
  return jpg_marker_data_check(buffer, buffer_size, record);
}
