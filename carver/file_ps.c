/* PostScript carving: "%!PS-Adobe-" files end at their "%%EOF"; EPS files
 * ("EPSF-" on the first line) have no end check. */
#include "carver/file_ps.h"

#include <string.h>


static const unsigned char ps_signature[11] = {'%', '!', 'P', 'S', '-', 'A',
                                               'd', 'o', 'b', 'e', '-'};
static const char eps_mark[] = "EPSF-";
static const char ps_footer[] = "%%EOF";

/* "EPSF-" is looked for from here, on the first line. */
#define PS_EPS_FIRST 11u
#define PS_EPS_LAST 19u

void ps_register(file_type_stats_t *stats)
{
  add_file_check(0, ps_signature, sizeof(ps_signature), ps_header_check, stats);
}

int ps_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                    const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < sizeof(ps_signature) ||
      memcmp(buffer, ps_signature, sizeof(ps_signature)) != 0)
    return 0;
  const uint32_t mark = (uint32_t)strlen(eps_mark);
  for (uint32_t i = PS_EPS_FIRST; i <= PS_EPS_LAST && i < buffer_size && buffer[i] != '\n'; i++) {
    if (i + mark <= buffer_size && memcmp(buffer + i, eps_mark, mark) == 0) {
      reset_carve_record(candidate);
      candidate->extension = "eps";
      return 1;
    }
  }
  reset_carve_record(candidate);
  candidate->extension = "ps";
  candidate->data_check_fn = ps_eof_data_check;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

/* resume_state of a file whose end comment was seen: its line end is still
 * to come in the next block. */
enum { PS_END_SEEN = 1, PS_END_AFTER_CR = 2 };

/* Takes the line end that follows the end comment into the file: "\n",
 * "\r\n" or a lone "\r" from buffer index at, which is file offset
 * calculated_size. When the buffer ends before the line end is known, it is
 * looked for in the next block. */
static int ps_take_line_end(const unsigned char *buffer, uint32_t buffer_size, uint32_t at,
                            int after_cr, carve_record_t *record)
{
  if (at < buffer_size && buffer[at] == '\n') {
    record->calculated_size++;
  } else if (!after_cr && at < buffer_size && buffer[at] == '\r') {
    record->calculated_size++;
    if (at + 1 == buffer_size) {
      record->resume_state = PS_END_AFTER_CR;
      return DC_CONTINUE;
    }
    if (buffer[at + 1] == '\n')
      record->calculated_size++;
  } else if (!after_cr && at == buffer_size) {
    record->resume_state = PS_END_SEEN;
    return DC_CONTINUE;
  }
  record->resume_state = 0;
  return DC_STOP;
}

/* "%%EOF" is the end comment only at the start of a line: inside a line it
 * is program text (the procedure sets of PostScript drivers hold it). */
int ps_eof_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  const uint32_t half = buffer_size / 2;
  const uint32_t length = (uint32_t)strlen(ps_footer);
  if (record->resume_state != 0) {
    /* The comment ended where the new block begins. */
    const uint64_t back = record->size - record->calculated_size;
    if (back > half)
      return DC_STOP;
    return ps_take_line_end(buffer, buffer_size, half - (uint32_t)back,
                            record->resume_state == PS_END_AFTER_CR, record);
  }
  if (buffer_size > 8) {
    /* From 4 bytes before the new block: a footer across the border. */
    for (uint32_t k = half - 4; k + length <= buffer_size; k++) {
      if (buffer[k] != '%' || memcmp(buffer + k, ps_footer, length) != 0)
        continue;
      if (k == 0 || (buffer[k - 1] != '\n' && buffer[k - 1] != '\r'))
        continue;
      record->calculated_size = record->size + (k + length - half);
      return ps_take_line_end(buffer, buffer_size, k + length, 0, record);
    }
  }
  record->calculated_size = record->size + half;
  return DC_CONTINUE;
}
