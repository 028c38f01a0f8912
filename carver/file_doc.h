/* OLE2 compound documents (Word, Excel, PowerPoint, Visio, ...): header
 * check, size check from the allocation table and the rename hook that reads
 * the directory and the SummaryInformation properties. */
#ifndef RV_FILE_DOC_H
#define RV_FILE_DOC_H

#include <stddef.h>
#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compound-file header fields (little-endian, offsets from the file start). */
enum {
  OLE_HEADER_SIZE = 512,
  OLE_MAJOR_VERSION = 26,     /* u16: 3 or 4 */
  OLE_BYTE_ORDER = 28,        /* u16: 0xFFFE */
  OLE_SECTOR_SHIFT = 30,      /* u16: 9 (version 3) or 12 (version 4) */
  OLE_MINI_SECTOR_SHIFT = 32, /* u16: 6 */
  OLE_RESERVED16 = 34,        /* u16: 0 */
  OLE_RESERVED32 = 36,        /* u32: 0 */
  OLE_DIR_SECTORS = 40,       /* u32: 0 for version 3, not 0 for version 4 */
  OLE_FAT_SECTORS = 44,       /* u32: not 0 */
  OLE_FIRST_DIR_SECTOR = 48,  /* u32: start of the directory chain */
  OLE_MINI_CUTOFF = 56,       /* u32: streams this long live in normal sectors */
  OLE_FIRST_MINIFAT = 60,     /* u32: start of the mini FAT chain */
  OLE_MINIFAT_SECTORS = 64,   /* u32 */
  OLE_FIRST_DIFAT = 68,       /* u32: chain of the extra DIFAT sectors */
  OLE_DIFAT_SECTORS = 72,     /* u32: at most OLE_MAX_DIFAT_SECTORS */
  OLE_DIFAT = 76              /* 109 x u32: the first FAT sector numbers */
};

/* Directory entry (128 bytes). */
enum {
  OLE_DIR_ENTRY_SIZE = 128,
  OLE_DIR_NAME = 0,       /* 64 bytes of UTF-16 */
  OLE_DIR_NAME_SIZE = 64, /* u16, bytes with the terminating zero */
  OLE_DIR_TYPE = 66,      /* u8, 0 = empty slot (ends a walk) */
  OLE_DIR_START = 116,    /* u32, first sector of the stream */
  OLE_DIR_SIZE = 120      /* u32, stream size (low 32 bits) */
};

#define OLE_DIFAT_IN_HEADER 109u
#define OLE_MAX_DIFAT_SECTORS 50u
#define OLE_END_OF_CHAIN 0xFFFFFFFEu
#define OLE_FREE_SECTOR 0xFFFFFFFFu

void doc_register(file_type_stats_t *stats);
int ole_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate);
/* Size from the allocation table; 0 rejects. Paranoid passes only. */
void ole_size_check(carve_record_t *record);
/* Corrects the extension, appends the document title and dates the file. */
void ole_rename(carve_record_t *record);

/* The FAT (FAT sector count x sector size bytes) of the file whose 512-byte
 * header is given, or null when the header's counts do not fit the file or
 * a read fails. The caller frees it. */
unsigned char *ole_load_fat(rvfile_t *file, const unsigned char *header);
/* size bytes of the stream that starts at first, along the FAT of
 * fat_entries entries; null on a bad chain, a failed read or a size beyond
 * the file. The caller frees it. */
unsigned char *ole_read_stream(rvfile_t *file, const unsigned char *fat, uint32_t fat_entries,
                               uint32_t sector_shift, uint32_t first, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
