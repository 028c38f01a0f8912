/* Register functions of the formats whose checks are not carved yet: they
 * file no signature, so the formats are listed but never found. Each one
 * goes when its format's own source file arrives. */
#include "carver/file_formats.h"

void asf_register(file_type_stats_t *stats)
{
  (void)stats;
}

void bmp_register(file_type_stats_t *stats)
{
  (void)stats;
}

void chm_register(file_type_stats_t *stats)
{
  (void)stats;
}

void crw_register(file_type_stats_t *stats)
{
  (void)stats;
}

void fatdir_register(file_type_stats_t *stats)
{
  (void)stats;
}

void doc_register(file_type_stats_t *stats)
{
  (void)stats;
}

void exe_register(file_type_stats_t *stats)
{
  (void)stats;
}

void exs_register(file_type_stats_t *stats)
{
  (void)stats;
}

void fat_register(file_type_stats_t *stats)
{
  (void)stats;
}

void flv_register(file_type_stats_t *stats)
{
  (void)stats;
}

void gif_register(file_type_stats_t *stats)
{
  (void)stats;
}

void ico_register(file_type_stats_t *stats)
{
  (void)stats;
}

void indd_register(file_type_stats_t *stats)
{
  (void)stats;
}

void mft_register(file_type_stats_t *stats)
{
  (void)stats;
}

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

void pdf_register(file_type_stats_t *stats)
{
  (void)stats;
}

void png_register(file_type_stats_t *stats)
{
  (void)stats;
}

void ps_register(file_type_stats_t *stats)
{
  (void)stats;
}

void psd_register(file_type_stats_t *stats)
{
  (void)stats;
}

void rar_register(file_type_stats_t *stats)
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

void tar_register(file_type_stats_t *stats)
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

void zip_register(file_type_stats_t *stats)
{
  (void)stats;
}

void fatseg_register(file_type_stats_t *stats)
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
