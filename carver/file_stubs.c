/* Register functions of the formats whose checks are not carved yet: they
 * file no signature, so the formats are listed but never found. Each one
 * goes when its format's own source file arrives. */
#include "carver/file_formats.h"

void mkv_register(file_type_stats_t *stats)
{
  (void)stats;
}

void mov_register(file_type_stats_t *stats)
{
  (void)stats;
}

void mp3_register(file_type_stats_t *stats)
{
  (void)stats;
}

void mpg_register(file_type_stats_t *stats)
{
  (void)stats;
}

void pcx_register(file_type_stats_t *stats)
{
  (void)stats;
}

void png_register(file_type_stats_t *stats)
{
  (void)stats;
}

void psd_register(file_type_stats_t *stats)
{
  (void)stats;
}

void raw_register(file_type_stats_t *stats)
{
  (void)stats;
}

void riff_register(file_type_stats_t *stats)
{
  (void)stats;
}

void rm_register(file_type_stats_t *stats)
{
  (void)stats;
}

void swf_register(file_type_stats_t *stats)
{
  (void)stats;
}

void tif_register(file_type_stats_t *stats)
{
  (void)stats;
}

void x3f_register(file_type_stats_t *stats)
{
  (void)stats;
}

/* Until the RIFF format is carved no record carries this check; it only
 * serves as the identity the JPEG header check compares against. */
int avi_stream_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record)
{
  (void)buffer;
  (void)buffer_size;
  (void)record;
  return DC_CONTINUE;
}
