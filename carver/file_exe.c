/* Executables beginning with "MZ".
 *
 * DOS header (little-endian):
 *   off size field
 *     0    2 "MZ"
 *     2    2 bytes in the last 512-byte page (0: the page is full)
 *     4    2 number of 512-byte pages
 *    10    2 minimum extra paragraphs
 *    12    2 maximum extra paragraphs
 *    60    4 offset of the new header (e_lfanew)
 *
 * New header, at e_lfanew:
 *     0    2 "PE" or "NE"
 *   PE file header (offsets from the "PE"):
 *     6    2 number of sections
 *    12    4 file offset of the COFF symbol table
 *    16    4 number of symbols (18 bytes each)
 *    20    2 size of the optional header
 *    22    2 characteristics (0x0002 executable image, 0x2000 DLL)
 *    24      optional header, then the section table
 *
 * Section header (40 bytes):
 *    16    4 size of raw data
 *    20    4 file offset of raw data
 *    24    4 file offset of relocations (10 bytes each)
 *    32    2 number of relocations
 */
#include "carver/file_exe.h"

#include <string.h>

#include "carver/file_common.h"
#include "carver/file_formats.h"
#include "disklayer/image/le.h"

#define DOS_HEADER_SIZE 64u
#define DOS_PAGE_SIZE 512u
#define DOS_LAST_PAGE_BYTES 2
#define DOS_PAGES 4
#define DOS_MIN_PARAGRAPHS 10
#define DOS_MAX_PARAGRAPHS 12
#define DOS_NEW_HEADER 60

#define PE_FILE_HEADER_SIZE 24u
#define PE_SECTIONS 6
#define PE_SYMBOL_TABLE 12
#define PE_SYMBOLS 16
#define PE_OPTIONAL_SIZE 20
#define PE_CHARACTERISTICS 22
#define PE_EXECUTABLE_IMAGE 0x0002u
#define PE_DLL 0x2000u
#define PE_SYMBOL_SIZE 18u
#define PE_MAX_SYMBOLS 65535u

#define SECTION_HEADER_SIZE 40u
#define SECTION_RAW_SIZE 16
#define SECTION_RAW_OFFSET 20
#define SECTION_RELOC_OFFSET 24
#define SECTION_RELOC_COUNT 32
#define SECTION_RELOC_SIZE 10u
/* Raw sizes that count towards the end are multiples of this. */
#define SECTION_RAW_ALIGN 32u

/* Machine type of the COFF header after a DOS stub: i386. */
static const unsigned char coff_i386[2] = {0x4C, 0x01};

static const unsigned char exe_sig[2] = {'M', 'Z'};

void exe_register(file_type_stats_t *stats)
{
  add_file_check(0, exe_sig, sizeof(exe_sig), exe_header_check, stats);
}

/* Where the PE image whose "PE" lies at pe ends; 64-bit sums, so that a
 * damaged offset cannot wrap to a short file. */
static uint64_t pe_end(const unsigned char *buffer, uint32_t buffer_size, uint32_t pe)
{
  const unsigned char *h = buffer + pe;
  const uint32_t sections = le16(h + PE_SECTIONS);
  const uint32_t symbols = le32(h + PE_SYMBOLS);
  uint64_t end = 0;
  uint64_t at = (uint64_t)pe + PE_FILE_HEADER_SIZE + le16(h + PE_OPTIONAL_SIZE);
  for (uint32_t i = 0; i < sections && at + SECTION_HEADER_SIZE <= buffer_size;
       i++, at += SECTION_HEADER_SIZE) {
    const unsigned char *s = buffer + at;
    const uint32_t raw_size = le32(s + SECTION_RAW_SIZE);
    const uint32_t relocations = le16(s + SECTION_RELOC_COUNT);
    if (raw_size != 0 && raw_size % SECTION_RAW_ALIGN == 0)
      end = max_u64(end, (uint64_t)le32(s + SECTION_RAW_OFFSET) + raw_size);
    if (relocations != 0)
      end = max_u64(end, (uint64_t)le32(s + SECTION_RELOC_OFFSET) +
                             (uint64_t)SECTION_RELOC_SIZE * relocations);
  }
  if (symbols >= 1 && symbols <= PE_MAX_SYMBOLS)
    end = max_u64(end, (uint64_t)le32(h + PE_SYMBOL_TABLE) + (uint64_t)PE_SYMBOL_SIZE * symbols);
  return end;
}

static int accept_pe(const unsigned char *buffer, uint32_t buffer_size, uint32_t pe,
                     carve_record_t *candidate)
{
  const unsigned int characteristics = le16(buffer + pe + PE_CHARACTERISTICS);
  const char *extension;
  if ((characteristics & PE_DLL) != 0)
    extension = "dll";
  else if ((characteristics & PE_EXECUTABLE_IMAGE) != 0)
    extension = "exe";
  else
    return 0;
  reset_carve_record(candidate);
  candidate->extension = extension;
  candidate->calculated_size = pe_end(buffer, buffer_size, pe);
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

/* A DOS program whose image is followed by an i386 COFF header. */
static int accept_dos(const unsigned char *buffer, uint32_t buffer_size,
                      carve_record_t *candidate)
{
  const uint32_t last_page = le16(buffer + DOS_LAST_PAGE_BYTES);
  const uint32_t pages = le16(buffer + DOS_PAGES);
  if (last_page > DOS_PAGE_SIZE || pages == 0 ||
      le16(buffer + DOS_MIN_PARAGRAPHS) > le16(buffer + DOS_MAX_PARAGRAPHS))
    return 0;
  uint64_t end = (uint64_t)pages * DOS_PAGE_SIZE;
  if (last_page != 0)
    end -= DOS_PAGE_SIZE - last_page;
  if (end + 1 >= buffer_size || memcmp(buffer + end, coff_i386, sizeof(coff_i386)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "exe";
  return 1;
}

int exe_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < DOS_HEADER_SIZE || memcmp(buffer, exe_sig, sizeof(exe_sig)) != 0)
    return 0;
  const uint32_t pe = le32(buffer + DOS_NEW_HEADER);
  if (pe != 0 && pe <= buffer_size - PE_FILE_HEADER_SIZE) {
    if (buffer[pe] == 'N' && buffer[pe + 1] == 'E') {
      reset_carve_record(candidate);
      candidate->extension = "exe";
      return 1;
    }
    if (buffer[pe] == 'P' && buffer[pe + 1] == 'E')
      return accept_pe(buffer, buffer_size, pe, candidate);
  }
  return accept_dos(buffer, buffer_size, candidate);
}
