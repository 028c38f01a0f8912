/* The 34 carved formats, their enable flags and the register function of
 * each format. */
#ifndef RV_FILE_FORMATS_H
#define RV_FILE_FORMATS_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_FORMAT_COUNT 34
/* 2 TiB - 1: the size limit of most formats. */
#define FILE_FORMAT_MAX_SIZE 2199023255551ULL

/* The 34 rows in table order followed by a row whose format is null. Every
 * flag is 0 at start. */
extern file_type_enable_t file_type_enable_table[FILE_FORMAT_COUNT + 1];

extern const file_format_t format_asf, format_bmp, format_chm, format_crw, format_fatdir,
    format_doc, format_exe, format_exs, format_fat, format_flv, format_gif, format_ico,
    format_indd, format_jpg, format_mft, format_mkv, format_mov, format_mp3, format_mpg,
    format_pcx, format_pdf, format_png, format_ps, format_psd, format_rar, format_raw,
    format_riff, format_rm, format_swf, format_tar, format_tif, format_x3f, format_zip,
    format_fatseg;

/* Register functions, one per row. */
void asf_register(file_type_stats_t *stats);
void bmp_register(file_type_stats_t *stats);
void chm_register(file_type_stats_t *stats);
void crw_register(file_type_stats_t *stats);
void fatdir_register(file_type_stats_t *stats);
void doc_register(file_type_stats_t *stats);
void exe_register(file_type_stats_t *stats);
void exs_register(file_type_stats_t *stats);
void fat_image_register(file_type_stats_t *stats);
void flv_register(file_type_stats_t *stats);
void gif_register(file_type_stats_t *stats);
void ico_register(file_type_stats_t *stats);
void indd_register(file_type_stats_t *stats);
void jpg_register(file_type_stats_t *stats);
void mft_register(file_type_stats_t *stats);
void mkv_register(file_type_stats_t *stats);
void mov_register(file_type_stats_t *stats);
void mp3_register(file_type_stats_t *stats);
void mpg_register(file_type_stats_t *stats);
void pcx_register(file_type_stats_t *stats);
void pdf_register(file_type_stats_t *stats);
void png_register(file_type_stats_t *stats);
void ps_register(file_type_stats_t *stats);
void psd_register(file_type_stats_t *stats);
void rar_register(file_type_stats_t *stats);
void contax_register(file_type_stats_t *stats);
void riff_register(file_type_stats_t *stats);
void rm_register(file_type_stats_t *stats);
void swf_register(file_type_stats_t *stats);
void tar_register(file_type_stats_t *stats);
void tiff_register(file_type_stats_t *stats);
void x3f_register(file_type_stats_t *stats);
void zip_register(file_type_stats_t *stats);
void fatseg_register(file_type_stats_t *stats);

/* Sets every flag to 1 / to 0. */
void enable_all_file_types(void);
void disable_all_file_types(void);
/* First row whose extension equals the text exactly (case-sensitive) gets
 * the flag; 1 when found, 0 when not (table unchanged). */
int set_file_type_enable(const char *extension, int enable);
/* Rows whose flag equals 1. */
int count_enabled_file_types(void);
/* First row with this extension, whatever its flag; null when none. */
file_type_enable_t *find_file_type(const char *extension);
const file_format_t *find_file_format(const char *extension);

#ifdef __cplusplus
}

#include <string>

inline void EnableAllFileTypes() { enable_all_file_types(); }
inline void DisableAllFileTypes() { disable_all_file_types(); }
inline int SetFileTypeEnable(const std::string &extension, bool enable)
{
  return set_file_type_enable(extension.c_str(), enable ? 1 : 0);
}
#endif

#endif
