/* RIFF files: a little-endian chunk "RIFF" size form, then chunks and
 * "LIST" chunks of chunks, each padded to an even length. */
#include "carver/file_riff.h"

#include <string.h>

#include "carver/file_common.h"
#include "carver/file_formats.h"
#include "carver/rvfile.h"
#include "disklayer/image/le.h"

/* Chunk header: id (4), little-endian size (4); RIFF and LIST add a form (4). */
#define CHUNK_SIZE_AT 4u
#define CHUNK_HEADER 8u
#define RIFF_FORM_AT 8u
#define RIFF_HEADER 12u
/* Deepest LIST nesting riff_file_check follows. */
#define RIFF_MAX_DEPTH 5u

static const unsigned char riff_sig[4] = {'R', 'I', 'F', 'F'};
/* A list size of 4 covers the form alone, so this list holds no chunks. */
static const unsigned char movi_list[12] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'm', 'o', 'v', 'i'};

void riff_register(file_type_stats_t *stats)
{
  add_file_check(0, riff_sig, sizeof(riff_sig), riff_header_check, stats);
}

/* Compares strlen(form) bytes, so "CDR" accepts any fourth character, while "IDF LIST" reads on to
   offset 15. That is why riff_header_check asks for 16 bytes before calling this. */
static int form_is(const unsigned char *buffer, const char *form)
{
  return memcmp(buffer + RIFF_FORM_AT, form, strlen(form)) == 0;
}

/* An AVI whose RIFF chunk ends with an empty "movi" list, its stream chunks
 * following outside it. */
static int avi_header_only(const unsigned char *buffer, uint64_t size, uint64_t riff_end)
{
  /* Both sides of riff_end are read: the 12 bytes before it and the 4-byte chunk id after it. The
     second test also keeps the subtraction below from going under 0. */
  if (riff_end + CHUNK_SIZE_AT > size || riff_end < sizeof(movi_list))
    return 0;
  /* A stream chunk's id is a two-digit stream number and a kind, as in "00db", so only its last
     two bytes are compared. */
  return memcmp(buffer + riff_end - sizeof(movi_list), movi_list, sizeof(movi_list)) == 0 &&
         buffer[riff_end + 2] == 'd' && buffer[riff_end + 3] == 'b';
}

int riff_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                      const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < RIFF_HEADER + 4 || memcmp(buffer, riff_sig, sizeof(riff_sig)) != 0)
    return 0;
  reset_carve_record(candidate);
  /* The declared size leaves out the id and the size field: 100 means a file of 108 bytes.
     Widening before the addition keeps sizes near 4 GiB from wrapping. */
  candidate->calculated_size = (uint64_t)le32(buffer + CHUNK_SIZE_AT) + CHUNK_HEADER;
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  if (form_is(buffer, "NUND")) {
    candidate->extension = "cpr";
    /* This form stores its size big-endian and is measured from behind the 12-byte header: 00 00
       10 00 gives 4096 + 12 = 4108. */
    candidate->calculated_size = (uint64_t)be32(buffer + CHUNK_SIZE_AT) + RIFF_HEADER;
  } else if (form_is(buffer, "AVI ")) {
    candidate->extension = "avi";
    /* A header-only AVI keeps fix_size_to_calculated, because avi_stream_data_check moves
       calculated_size on as it passes stream chunks. Other AVIs have their chunks walked by
       riff_file_check instead. */
    if (avi_header_only(buffer, buffer_size, candidate->calculated_size)) {
      candidate->data_check_fn = avi_stream_data_check;
    } else {
      candidate->data_check_fn = avix_data_check;
      candidate->file_check_fn = riff_file_check;
    }
  } else if (form_is(buffer, "CDDA")) {
    candidate->extension = "cda";
  } else if (form_is(buffer, "CDR") || form_is(buffer, "cdr6")) {
    candidate->extension = "cdr";
  } else if (form_is(buffer, "RMP3") || form_is(buffer, "WAVE")) {
    candidate->extension = "wav";
  } else if (form_is(buffer, "RMID")) {
    candidate->extension = "mid";
  } else if (form_is(buffer, "IDF LIST")) {
    candidate->extension = "idf";
  } else if (form_is(buffer, "ACON")) {
    candidate->extension = "ani";
  } else {
    /* An unknown form is still carved, up to the size its RIFF chunk declares. */
    candidate->extension = "avi";
  }
  return 1;
}

int avi_stream_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record)
{
  uint64_t p = record->calculated_size;
  while (window_has(record, buffer_size, p, CHUNK_HEADER + 1)) {
    const unsigned char *chunk = buffer + window_index(record, buffer_size, p);
    if (chunk[2] != 'd' || chunk[3] != 'b')
      return DC_STOP;
    p += (uint64_t)le32(chunk + CHUNK_SIZE_AT) + CHUNK_HEADER;
    /* Saved after each chunk, so the next window resumes at the first chunk not yet seen, and a
       stop leaves the end of the last accepted one. */
    record->calculated_size = p;
  }
  return DC_CONTINUE;
}

int avix_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  uint64_t p = record->calculated_size;
  while (window_has(record, buffer_size, p, RIFF_HEADER + 1)) {
    const unsigned char *chunk = buffer + window_index(record, buffer_size, p);
    /* Anything but another "RIFF" chunk of form "AVIX" ends the file at calculated_size, the end
       of the chunk before it. */
    if (memcmp(chunk, riff_sig, sizeof(riff_sig)) != 0 ||
        memcmp(chunk + RIFF_FORM_AT, "AVIX", 4) != 0)
      return DC_STOP;
    p += (uint64_t)le32(chunk + CHUNK_SIZE_AT) + CHUNK_HEADER;
    record->calculated_size = p;
  }
  return DC_CONTINUE;
}

/* Walks the chunks of [start, end] (end inclusive); a chunk header that
 * cannot be read sets error_offset. */
static void riff_list_walk(carve_record_t *record, uint32_t depth, uint64_t start, uint64_t end)
{
  /* Lists nested deeper than this are stepped over unread, not treated as damage. An empty list at
     s has size 4, so start is s + 12 and end s + 11, and there is nothing to walk. */
  if (depth > RIFF_MAX_DEPTH || start >= end)
    return;
  for (;;) {
    unsigned char chunk[RIFF_HEADER];
    if (carved_read_upto(record->rvfile, start, chunk, sizeof(chunk)) != sizeof(chunk)) {
      record->error_offset = start;
      return;
    }
    const uint64_t size = le32(chunk + CHUNK_SIZE_AT);
    if (memcmp(chunk, "LIST", 4) == 0)
      riff_list_walk(record, depth + 1, start + RIFF_HEADER, start + CHUNK_HEADER + size - 1);
    /* An error in a nested list ends the walk at every level. Zero can mean "no error" because the
       walk never starts below offset 12. */
    if (record->error_offset != 0)
      return;
    /* The size field does not count the pad byte: a chunk of size 5 advances by 8 + 5 + 1 = 14. */
    start += CHUNK_HEADER + size + (size & 1);
    if (start >= end)
      return;
  }
}

void riff_file_check(carve_record_t *record)
{
  /* The carved size is dropped and built up again from the chunks read back from the file. */
  record->size = 0;
  record->error_offset = 0;
  record->good_offset = 0;
  uint64_t pos = 0;
  for (;;) {
    unsigned char header[RIFF_HEADER];
    /* Fewer than a chunk header's bytes after complete chunks: the file
     * ends with them. */
    if (carved_read_upto(record->rvfile, pos, header, sizeof(header)) != sizeof(header)) {
      record->size = pos;
      return;
    }
    /* Bytes after the last RIFF chunk that do not start another are cut off; at offset 0 this
       leaves size 0. */
    if (memcmp(header, riff_sig, sizeof(riff_sig)) != 0) {
      record->error_offset = pos;
      record->size = pos;
      return;
    }
    const uint64_t size = le32(header + CHUNK_SIZE_AT);
    riff_list_walk(record, 1, pos + RIFF_HEADER, pos + CHUNK_HEADER + size - 1);
    if (record->error_offset != 0) {
      record->size = 0;
      return;
    }
    pos += size + CHUNK_HEADER;
    record->size = pos;
  }
}
