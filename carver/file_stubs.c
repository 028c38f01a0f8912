/* Register functions of the formats whose checks are not carved yet: they
 * file no signature, so the formats are listed but never found. Each one
 * goes when its format's own source file arrives. */
#include "carver/file_formats.h"
#include "carver/file_jpg.h"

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

void pdf_register(file_type_stats_t *stats)
{
  (void)stats;
}

void ps_register(file_type_stats_t *stats)
{
  (void)stats;
}

void rar_register(file_type_stats_t *stats)
{
  (void)stats;
}

void tar_register(file_type_stats_t *stats)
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

/* Decoding validation of a finished JPEG; only paranoid passes call it.
 * Until it exists the carved size stands. */
void jpg_file_check(carve_record_t *record)
{
  (void)record;
}
