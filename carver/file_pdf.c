/* PDF carving: the header check (linearised files know their length), the
 * data check that follows the "%EOF" lines while the file is carved, the
 * end-of-file checks, the XMP creation date and the title rename. */
#include "carver/file_pdf.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "carver/byte_search.h"
#include "carver/file_common.h"
#include "carver/rvfile.h"
#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"

static const unsigned char pdf_signature[6] = {'%', 'P', 'D', 'F', '-', '1'};
static const char illustrator_mark[] = "<</Illustrator ";
static const char linearized_mark[] = "Linearized";
static const char create_date_key[] = "xap:CreateDate";
static const char title_key[] = "/Title";

/* The linearisation dictionary is looked for in the first bytes only. */
#define PDF_LINEARIZED_WINDOW 512u
#define PDF_LINEARIZED_LAST_START 501u
/* Bytes read after the creation-date key and after "/Title". */
#define PDF_DATE_FIELD 22u
#define PDF_TITLE_FIELD 512u
#define PDF_READ_PIECE 4096u

void pdf_register(file_type_stats_t *stats)
{
  add_file_check(0, pdf_signature, sizeof(pdf_signature), pdf_header_check, stats);
}

static int is_blank(unsigned char c)
{
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

/* Declared length after "/L" of the linearisation dictionary at from; 1
 * with *length set, 0 when ">" or the window's end comes first. */
static int linearized_length(const unsigned char *buffer, uint32_t size, uint32_t from,
                             uint64_t *length)
{
  const uint32_t end = size < PDF_LINEARIZED_WINDOW ? size : PDF_LINEARIZED_WINDOW;
  for (uint32_t i = from; i + 1 < end; i++) {
    if (buffer[i] == '>')
      return 0;
    if (buffer[i] != '/' || buffer[i + 1] != 'L')
      continue;
    uint32_t j = i + 2;
    while (j < end && is_blank(buffer[j]))
      j++;
    uint64_t value = 0;
    /* A value too long for any disk only has to stay large. */
    for (; j < end && buffer[j] >= '0' && buffer[j] <= '9'; j++) {
      if (value < UINT64_MAX / 20)
        value = value * 10 + (uint64_t)(buffer[j] - '0');
    }
    *length = value;
    return 1;
  }
  return 0;
}

int pdf_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < sizeof(pdf_signature) ||
      memcmp(buffer, pdf_signature, sizeof(pdf_signature)) != 0)
    return 0;
  reset_carve_record(candidate);
  if (find_bytes(buffer, buffer_size, illustrator_mark, strlen(illustrator_mark)) != NULL) {
    candidate->extension = "ai";
  } else {
    candidate->extension = "pdf";
    candidate->rename_fn = pdf_rename;
  }
  candidate->file_check_fn = pdf_eof_file_check;
  candidate->data_check_fn = pdf_eof_data_check;
  candidate->flags = CARVE_FLAG_ENDS_AT_CALCULATED;
  const uint32_t search = buffer_size < PDF_LINEARIZED_LAST_START + strlen(linearized_mark)
                              ? buffer_size
                              : PDF_LINEARIZED_LAST_START + (uint32_t)strlen(linearized_mark);
  const unsigned char *mark =
      find_bytes(buffer, search, linearized_mark, strlen(linearized_mark));
  uint64_t length;
  if (mark != NULL &&
      linearized_length(buffer, buffer_size, (uint32_t)(mark - buffer) + 10, &length)) {
    /* The declared length is where the file ends unless an incremental
     * update follows it: an "%EOF" line ending later moves the end on. */
    candidate->calculated_size = length;
    candidate->good_offset = length;
    candidate->file_check_fn = pdf_linearized_file_check;
  }
  return 1;
}

/* resume_state of pdf_eof_data_check: how much of the line end after the
 * latest "%EOF" is still to be seen. */
enum { PDF_EOF_LINE_TAKEN = 0, PDF_EOF_AFTER_MARK = 1, PDF_EOF_AFTER_CR = 2 };

static const unsigned char pdf_eof_mark[4] = {'%', 'E', 'O', 'F'};
/* Bytes of the longest line end, "\r\n". */
#define PDF_EOF_LINE_END_MAX 2u

/* Moves calculated_size over the line end after the latest "%EOF" as far as
 * the window shows it: "\n", "\r\n" or "\r". The window holds old bytes
 * before the file's next ones, so offset p of the file lies at p + old -
 * size in it. */
static void pdf_take_line_end(const unsigned char *buffer, uint64_t buffer_size, uint64_t old,
                              carve_record_t *record)
{
  while (record->resume_state != PDF_EOF_LINE_TAKEN) {
    const uint64_t at = record->calculated_size + old - record->size;
    if (at >= buffer_size)
      return;
    const unsigned char c = buffer[at];
    if (record->resume_state == PDF_EOF_AFTER_MARK && c == '\r') {
      record->calculated_size++;
      record->resume_state = PDF_EOF_AFTER_CR;
    } else {
      if (c == '\n')
        record->calculated_size++;
      record->resume_state = PDF_EOF_LINE_TAKEN;
    }
  }
}

/* The end search over a window of old bytes, the last ones seen, then new
 * ones. */
static void pdf_eof_search(const unsigned char *buffer, uint64_t buffer_size, uint64_t old,
                           carve_record_t *record)
{
  pdf_take_line_end(buffer, buffer_size, old, record);
  /* Marks wholly inside the old bytes were seen then; one that began in
   * their last three bytes is seen now. Nothing before the file counts. */
  const uint32_t back = record->size < sizeof(pdf_eof_mark) - 1 ? (uint32_t)record->size
                                                                  : (uint32_t)sizeof(pdf_eof_mark) - 1;
  const unsigned char *from = buffer + (old - back);
  const unsigned char *end = buffer + buffer_size;
  const unsigned char *last = NULL;
  const unsigned char *hit;
  while ((hit = find_bytes(from, (size_t)(end - from), pdf_eof_mark, sizeof(pdf_eof_mark))) !=
         NULL) {
    last = hit;
    from = hit + 1;
  }
  if (last == NULL)
    return;
  const uint64_t mark_end = record->size + (uint64_t)(last - buffer) + sizeof(pdf_eof_mark) - old;
  /* A linearised file's first-page section has its own "%EOF": only the
   * mark whose line end may reach the declared length, or a later one, moves
   * its end. */
  if (mark_end + PDF_EOF_LINE_END_MAX < record->good_offset)
    return;
  record->calculated_size = mark_end;
  record->resume_state = PDF_EOF_AFTER_MARK;
  pdf_take_line_end(buffer, buffer_size, old, record);
}

int pdf_eof_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  pdf_eof_search(buffer, buffer_size, buffer_size / 2, record);
  return DC_CONTINUE;
}

void pdf_eof_data_check_run(const unsigned char *buffer, uint32_t block_size, uint64_t blocks,
                            carve_record_t *record)
{
  pdf_eof_search(buffer, (blocks + 1) * block_size, block_size, record);
}

void pdf_eof_file_check(carve_record_t *record)
{
  static const unsigned char footer[4] = {'%', 'E', 'O', 'F'};
  cut_at_last_footer(record, footer, sizeof(footer), 0);
  extend_size_over_newline(record, CARVE_FLAG_LF | CARVE_FLAG_CRLF | CARVE_FLAG_CR);
  pdf_read_creation_date(record);
}

/* length bytes at offset; 1 when all were read. */
static int pdf_read_at(rvfile_t *file, uint64_t offset, void *buffer, uint32_t length)
{
  if (offset > INT32_MAX || rvfseek(file, (int32_t)offset, SEEK_SET) != 0)
    return 0;
  return rvfread(buffer, length, 1, file) == 1;
}

void pdf_linearized_file_check(carve_record_t *record)
{
  if (record->size < record->calculated_size || record->calculated_size < 20) {
    record->size = 0;
    return;
  }
  record->size = record->calculated_size;
  unsigned char tail[20];
  if (!pdf_read_at(record->rvfile, record->size - sizeof(tail), tail, sizeof(tail)) ||
      find_bytes(tail, sizeof(tail), "%EOF", 4) == NULL) {
    record->size = 0;
    return;
  }
  pdf_read_creation_date(record);
}

/* "YYYY-MM-DDTHH:MM:SS" as local time: the fields' digits at the places of
 * an EXIF date. */
static time_t xmp_date(const unsigned char *text)
{
  static const unsigned char at[6] = {0, 5, 8, 11, 14, 17};
  int field[6];
  for (unsigned int f = 0; f < 6; f++) {
    const unsigned int width = f == 0 ? 4 : 2;
    field[f] = 0;
    for (unsigned int d = 0; d < width; d++)
      field[f] = field[f] * 10 + (text[at[f] + d] - '0');
  }
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = field[0] - 1900;
  tm.tm_mon = field[1] - 1;
  tm.tm_mday = field[2];
  tm.tm_hour = field[3];
  tm.tm_min = field[4];
  tm.tm_sec = field[5];
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void pdf_read_creation_date(carve_record_t *record)
{
  rvfile_t *file = record->rvfile;
  if (file == NULL)
    return;
  const uint32_t key = (uint32_t)strlen(create_date_key);
  /* Each piece carries the start of the next, so a key across a border is
   * seen whole, with its value. */
  const uint32_t window = PDF_READ_PIECE + key + PDF_DATE_FIELD;
  const uint64_t file_size = rvfile_size(file);
  unsigned char *buffer = (unsigned char *)alloc_zeroed_or_exit(window);
  for (uint64_t pos = 0; pos < record->size && pos < file_size; pos += PDF_READ_PIECE) {
    const uint32_t length = file_size - pos < window ? (uint32_t)(file_size - pos) : window;
    if (!pdf_read_at(file, pos, buffer, length))
      break;
    const uint32_t starts = length < PDF_READ_PIECE + key - 1 ? length : PDF_READ_PIECE + key - 1;
    const unsigned char *hit = find_bytes(buffer, starts, create_date_key, key);
    if (hit == NULL)
      continue;
    const uint32_t value = (uint32_t)(hit - buffer) + key;
    if (value + PDF_DATE_FIELD <= length) {
      const unsigned char *v = buffer + value;
      if (v[0] == '=' && (v[1] == '"' || v[1] == '\''))
        record->file_time = (int32_t)xmp_date(v + 2);
      else if (v[0] == '>')
        record->file_time = (int32_t)xmp_date(v + 1);
    }
    break;
  }
  free(buffer);
}

static int is_digit(unsigned char c)
{
  return c >= '0' && c <= '9';
}

static int hex_value(unsigned char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* The title text of the n bytes after "/Title" into out (at least n + 1
 * bytes); -1 when the value is no string. */
static int pdf_title_text(unsigned char *text, uint32_t n, char *out)
{
  uint32_t i = 0;
  while (i < n && text[i] == ' ')
    i++;
  if (i >= n)
    return -1;
  uint32_t start, end;
  if (text[i] == '<') {
    /* Pairs of hex digits, decoded in place. */
    uint32_t w = i + 1;
    uint32_t r = i + 1;
    while (r + 1 < n && text[r] != '>') {
      const int hi = hex_value(text[r]);
      const int lo = hex_value(text[r + 1]);
      if (hi < 0 || lo < 0)
        break;
      text[w++] = (unsigned char)(hi << 4 | lo);
      r += 2;
    }
    start = i + 1;
    n = w;
  } else if (text[i] == '(') {
    start = i + 1;
  } else {
    return -1;
  }
  for (end = start; end < n && text[end] != ')'; end++)
    ;
  uint32_t length = 0;
  if (end - start >= 8 && memcmp(text + start, "\\376\\377", 8) == 0) {
    for (uint32_t k = start + 8; k < end; k++) {
      if (text[k] == '\\' && k + 3 < end && is_digit(text[k + 1]) && is_digit(text[k + 2]) &&
          is_digit(text[k + 3])) {
        k += 3;
        continue;
      }
      out[length++] = (char)text[k];
    }
  } else if (end - start >= 2 && text[start] == 0xFE && text[start + 1] == 0xFF &&
             (end - start == 2 || text[start + 2] == 0)) {
    for (uint32_t k = start + 3; k < end; k += 2)
      out[length++] = (char)text[k];
  } else {
    memcpy(out, text + start, end - start);
    length = end - start;
  }
  out[length] = '\0';
  return (int)length;
}

static int ends_with(const char *text, int length, const char *tail)
{
  const int n = (int)strlen(tail);
  return length >= n && memcmp(text + length - n, tail, (size_t)n) == 0;
}

void pdf_rename(carve_record_t *record)
{
  rvfile_t *file = rvfopen(record->name, "rb");
  const uint64_t file_size = rvfile_size(file);
  const uint64_t at =
      rfind_in_file(file, file_size, (const unsigned char *)title_key, (uint32_t)strlen(title_key));
  if (at == 0)
    return;
  const uint64_t value = at + strlen(title_key);
  /* Up to 512 bytes: a title near the end still counts. */
  const uint32_t n = file_size - value < PDF_TITLE_FIELD ? (uint32_t)(file_size - value)
                                                         : PDF_TITLE_FIELD;
  unsigned char text[PDF_TITLE_FIELD + 1];
  char title[PDF_TITLE_FIELD + 1];
  if (n == 0 || !pdf_read_at(file, value, text, n))
    return;
  int length = pdf_title_text(text, n, title);
  if (length < 0)
    return;
  if (ends_with(title, length, ".doc") || ends_with(title, length, ".xls"))
    length -= 4;
  else if (ends_with(title, length, ".docx") || ends_with(title, length, ".xlsx"))
    length -= 5;
  title[length] = '\0';
  char safe[PDF_TITLE_FIELD + 1];
  if (title[0] == '\0')
    safe[0] = '\0';
  else
    safe_name_component(safe, sizeof(safe), title);
  carved_file_rename(record->name, safe, (uint32_t)strlen(safe), 0, NULL);
}
