/* The carved formats in table order, and their enable flags. */
#include "carver/file_formats.h"

#include <stddef.h>
#include <string.h>

/* Constant descriptors of the carved formats, plus one table that pairs each of them with a
   changeable enable flag. A descriptor gives the format's key, its limits and the function that
   registers its signatures; nothing here calls that function. The flags start at 0, so a caller
   first switches formats on, all together or by key, and can then count the enabled rows or look
   one up. The searches and loops share the table, walk it from the front and stop at the row whose
   format is null. The flags are process-wide state without a lock, so callers must order changes
   and reads themselves. */
const file_format_t format_asf = {
    .extension = "asf",
    .description = "ASF, WMA, WMV: Advanced Streaming Format used for Audio/Video",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = asf_register,
};

/* The extension here is the key used by the lookups below. The name a found file gets is set
   separately: bmp_header_check writes "bmp" into the candidate record itself, so changing the key
   alone would not rename files. */
const file_format_t format_bmp = {
    .extension = "bmp",
    .description = "BMP bitmap image",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = bmp_register,
};

const file_format_t format_chm = {
    .extension = "chm",
    .description = "MS Windows HtmlHelp Data",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = chm_register,
};

/* One flag covers both byte orders: crw_register adds an "II" and an "MM" signature with the same
   header check. Those two bytes also open TIFF files, so the check goes on to require "HEAPCCDR"
   at offset 6. */
const file_format_t format_crw = {
    .extension = "crw",
    .description = "Canon Raw picture",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = crw_register,
};

/* The only descriptor whose recover is 0 instead of FORMAT_KEEPS_FILES, and the one with the
   smallest limit, 1. Copying another entry's values over it would change both. */
const file_format_t format_fatdir = {
    .extension = "fatdir",
    .description = "FAT subdirectory",
    .header_quiet_size = 0,
    .max_size = 1,
    .recover = 0,
    .enabled_by_default = 1,
    .register_fn = fatdir_register,
};

/* One key stands for the whole family named in the description, so xls or ppt cannot be switched
   separately, and looking up "xls" finds no row. */
const file_format_t format_doc = {
    .extension = "doc",
    .description = "Microsoft Office Document (doc/xls/ppt/vsd/...), 3ds Max, MetaStock, Wilcom ES",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = doc_register,
};

const file_format_t format_exe = {
    .extension = "exe",
    .description = "MS Windows executable",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = exe_register,
};

/* The limit is 1 MiB (1024 * 1024 bytes), far below the common FILE_FORMAT_MAX_SIZE. */
const file_format_t format_exs = {
    .extension = "exs",
    .description = "Apple Logic",
    .header_quiet_size = 0,
    .max_size = 1048576ULL,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = exs_register,
};

/* Keys are compared whole, so "fat" selects this row only and never "fatdir" or "fatseg", which
   have flags of their own. Its register function is fat_image_register, not a name built from the
   key. */
const file_format_t format_fat = {
    .extension = "fat",
    .description = "FAT",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = fat_image_register,
};

/* 209715200 is 200 * 1048576, a limit of 200 MiB. */
const file_format_t format_flv = {
    .extension = "flv",
    .description = "Macromedia",
    .header_quiet_size = 0,
    .max_size = 209715200ULL,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = flv_register,
};

/* gif_register adds the 87a and the 89a signature under this one descriptor, so the flag governs
   both versions together. */
const file_format_t format_gif = {
    .extension = "gif",
    .description = "Graphic Interchange Format",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = gif_register,
};

/* Although the format allows many images in one icon file, ico_header_check accepts only a
   directory with an image count of 1. */
const file_format_t format_ico = {
    .extension = "ico",
    .description = "Windows Icon",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = ico_register,
};

/* One of two descriptors with a non-zero header_quiet_size, here 8192; the other is tar with 512. */
const file_format_t format_indd = {
    .extension = "indd",
    .description = "InDesign File",
    .header_quiet_size = 8192,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = indd_register,
};

/* 52428800 is 50 * 1048576, a limit of 50 MiB. */
const file_format_t format_jpg = {
    .extension = "jpg",
    .description = "JPG picture",
    .header_quiet_size = 0,
    .max_size = 52428800ULL,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = jpg_register,
};

const file_format_t format_mft = {
    .extension = "mft",
    .description = "mft on ntfs partition",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = mft_register,
};

const file_format_t format_mkv = {
    .extension = "mkv",
    .description = "Matroska(mkv/rmvb)",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = mkv_register,
};

/* Covers the mp4, 3gp and jp2 relatives too; they share this flag and are reached only through the
   key "mov". */
const file_format_t format_mov = {
    .extension = "mov",
    .description = "mov/mod/mp4/3gp/3g2/jp2",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = mov_register,
};

const file_format_t format_mp3 = {
    .extension = "mp3",
    .description = "MP3 audio (MPEG ADTS, layer III, v1)",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = mp3_register,
};

const file_format_t format_mpg = {
    .extension = "mpg",
    .description = "Moving Picture Experts Group video",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = mpg_register,
};

const file_format_t format_pcx = {
    .extension = "pcx",
    .description = "PCX bitmap image",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = pcx_register,
};

const file_format_t format_pdf = {
    .extension = "pdf",
    .description = "Portable Document Format, Adobe Illustrator",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = pdf_register,
};

const file_format_t format_png = {
    .extension = "png",
    .description = "Portable/JPEG/Multiple-Image Network Graphics",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = png_register,
};

const file_format_t format_ps = {
    .extension = "ps",
    .description = "PostScript or Encapsulated PostScript document",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = ps_register,
};

const file_format_t format_psd = {
    .extension = "psd",
    .description = "Adobe Photoshop Image",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = psd_register,
};

const file_format_t format_rar = {
    .extension = "rar",
    .description = "Rar archive",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = rar_register,
};

/* The key is the general "raw", but the register function is contax_register; other raw picture
   formats sit behind the keys "crw", "tif" and "x3f". */
const file_format_t format_raw = {
    .extension = "raw",
    .description = "Contax picture RAW",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = contax_register,
};

/* "riff" names the container, not a file ending: wav, cdr and avi are switched together through
   it. */
const file_format_t format_riff = {
    .extension = "riff",
    .description = "RIFF audio/video: wav, cdr, avi",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = riff_register,
};

const file_format_t format_rm = {
    .extension = "rm",
    .description = "Real Audio",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = rm_register,
};

const file_format_t format_swf = {
    .extension = "swf",
    .description = "Macromedia Flash (Compiled)",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = swf_register,
};

/* In the tar format 512 bytes is the length of one header block, the same value as
   header_quiet_size here. */
const file_format_t format_tar = {
    .extension = "tar",
    .description = "tar archive",
    .header_quiet_size = 512,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = tar_register,
};

/* The key is "tif" while the function is tiff_register, so a lookup of "tiff" fails. */
const file_format_t format_tif = {
    .extension = "tif",
    .description = "Tag Image File Format and some raw file formats (pef/nef/dcr/sr2/cr2)",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = tiff_register,
};

const file_format_t format_x3f = {
    .extension = "x3f",
    .description = "Sigma/Foveon X3 raw picture",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = x3f_register,
};

const file_format_t format_zip = {
    .extension = "zip",
    .description = "zip archive including OpenOffice and MSOffice 2007",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = zip_register,
};

const file_format_t format_fatseg = {
    .extension = "fatseg",
    .description = "FAT directory seg",
    .header_quiet_size = 0,
    .max_size = FILE_FORMAT_MAX_SIZE,
    .recover = FORMAT_KEEPS_FILES,
    .enabled_by_default = 1,
    .register_fn = fatseg_register,
};

/* The array has FILE_FORMAT_COUNT + 1 = 35 places: 34 formats and the closing null row. A new
   format needs its descriptor, a row before the null one and a higher FILE_FORMAT_COUNT, otherwise
   there are more initialisers than places. Keys must stay unique, because a lookup returns the
   first match and a later duplicate could never be reached by key. The order is not strictly
   alphabetical: fatdir precedes doc and fatseg comes last. */
file_type_enable_t file_type_enable_table[FILE_FORMAT_COUNT + 1] = {
    {&format_asf, 0},
    {&format_bmp, 0},
    {&format_chm, 0},
    {&format_crw, 0},
    {&format_fatdir, 0},
    {&format_doc, 0},
    {&format_exe, 0},
    {&format_exs, 0},
    {&format_fat, 0},
    {&format_flv, 0},
    {&format_gif, 0},
    {&format_ico, 0},
    {&format_indd, 0},
    {&format_jpg, 0},
    {&format_mft, 0},
    {&format_mkv, 0},
    {&format_mov, 0},
    {&format_mp3, 0},
    {&format_mpg, 0},
    {&format_pcx, 0},
    {&format_pdf, 0},
    {&format_png, 0},
    {&format_ps, 0},
    {&format_psd, 0},
    {&format_rar, 0},
    {&format_raw, 0},
    {&format_riff, 0},
    {&format_rm, 0},
    {&format_swf, 0},
    {&format_tar, 0},
    {&format_tif, 0},
    {&format_x3f, 0},
    {&format_zip, 0},
    {&format_fatseg, 0},
    {NULL, 0},
};

void enable_all_file_types(void)
{
  /* The null format ends the loop before its body runs, so the closing row's own flag is left
     alone. */
  for (file_type_enable_t *row = file_type_enable_table; row->format != NULL; row++)
    row->enabled = 1;
}

void disable_all_file_types(void)
{
  for (file_type_enable_t *row = file_type_enable_table; row->format != NULL; row++)
    row->enabled = 0;
}

/* Returns a pointer into the shared table, not a copy: writing enabled through it changes what
   later counts see, and the caller must not free it. */
file_type_enable_t *find_file_type(const char *extension)
{
  /* strcmp must not be given a null pointer, so a null key is answered as not found;
     set_file_type_enable then returns 0 for it. */
  if (extension == NULL)
    return NULL;
  for (file_type_enable_t *row = file_type_enable_table; row->format != NULL; row++) {
    /* The extension is tested for null first, so a descriptor without a key would be passed over,
       though the bulk functions would still switch it. */
    if (row->format->extension != NULL && strcmp(row->format->extension, extension) == 0)
      return row;
  }
  return NULL;
}

const file_format_t *find_file_format(const char *extension)
{
  const file_type_enable_t *row = find_file_type(extension);
  /* An unknown key gives a null row, which must be tested before its format is read. */
  return row != NULL ? row->format : NULL;
}

int set_file_type_enable(const char *extension, int enable)
{
  file_type_enable_t *row = find_file_type(extension);
  if (row == NULL)
    return 0;
  /* Any non-zero argument is stored as exactly 1, for example 5 or -1, because
     count_enabled_file_types compares with 1 and would miss other values. */
  row->enabled = enable ? 1 : 0;
  return 1;
}

/* Walks the table afresh on each call, so the result follows the flags at once: after
   enable_all_file_types it is 34, and after then clearing "jpg" it is 33. */
int count_enabled_file_types(void)
{
  int count = 0;
  for (const file_type_enable_t *row = file_type_enable_table; row->format != NULL; row++) {
    if (row->enabled == 1)
      count++;
  }
  return count;
}
