/* RealMedia files: the ".RMF" header chunk of version 0. */
#include "carver/file_rm.h"

#include "carver/file_formats.h"

static const unsigned char rm_sig[9] = {0x2E, 0x52, 0x4D, 0x46, 0x00, 0x00, 0x00, 0x12, 0x00};

void rm_register(file_type_stats_t *stats)
{
  add_file_check(0, rm_sig, sizeof(rm_sig), rm_header_check, stats);
}

/* Accepts without reading the buffer, as all nine signature bytes matched beforehand. No size and
   no check functions are set, so nothing here tells where the file ends. */
int rm_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                    const carve_record_t *current, carve_record_t *candidate)
{
  (void)buffer;
  (void)buffer_size;
  (void)safe_header_only;
  (void)current;
  reset_carve_record(candidate);
  candidate->extension = "rm";
  return 1;
}
