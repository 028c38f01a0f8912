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

/* "%%EOF" is the end comment only at the start of a line: inside a line it
 * is program text (the procedure sets of PostScript drivers hold it). */
int ps_eof_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  const uint32_t half = buffer_size / 2;
  const uint32_t length = (uint32_t)strlen(ps_footer);
  if (buffer_size > 8) {
    /* From 4 bytes before the new block: a footer across the border. */
    for (uint32_t k = half - 4; k + length <= buffer_size; k++) {
      if (buffer[k] != '%' || memcmp(buffer + k, ps_footer, length) != 0)
        continue;
      if (k == 0 || (buffer[k - 1] != '\n' && buffer[k - 1] != '\r'))
        continue;
      record->calculated_size = record->size + (k + length - half);
      return DC_STOP;
    }
  }
  record->calculated_size = record->size + half;
  return DC_CONTINUE;
}
