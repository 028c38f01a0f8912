/* Contax raw pictures: "ARECOYK" at offset 25. */
#include "carver/file_raw.h"

#include "carver/file_formats.h"

#define CONTAX_SIG_AT 25u

static const unsigned char contax_sig[7] = {'A', 'R', 'E', 'C', 'O', 'Y', 'K'};

void contax_register(file_type_stats_t *stats)
{
  add_file_check(CONTAX_SIG_AT, contax_sig, sizeof(contax_sig), contax_header_check, stats);
}

/* The buffer goes unread, since the signature filed by contax_register is the whole test. Only the
   extension is set: with no data check or file check, nothing here finds an end or trims the
   carved size. */
int contax_header_check(const unsigned char *buffer, uint32_t buffer_size,
                        uint32_t safe_header_only, const carve_record_t *current,
                        carve_record_t *candidate)
{
  (void)buffer;
  (void)buffer_size;
  (void)safe_header_only;
  (void)current;
  reset_carve_record(candidate);
  candidate->extension = "raw";
  return 1;
}
