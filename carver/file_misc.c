/* CHM, EXS and InDesign (all numbers little-endian).
 *
 * CHM: the 96-byte ITSF header ("ITSF", version 3, header length 0x60, 1),
 * then a header section whose low half of the file size is the u32 at 104.
 *
 * EXS: 01 01 00 00 28 00 00 00, the instrument name from offset 20.
 *
 * InDesign: 16-byte document GUID and "DOCUMENT" at 0; the u32 at 280 is
 * the number of the last 4096-byte page of the file.
 */
#include "carver/file_misc.h"

#include <string.h>

#include "carver/file_formats.h"
#include "carver/rvfile.h"
#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/le.h"

static const unsigned char chm_sig[16] = {'I', 'T', 'S', 'F', 0x03, 0x00, 0x00, 0x00,
                                          0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
#define CHM_FILE_SIZE 104u

static const unsigned char exs_sig[8] = {0x01, 0x01, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};
/* Bytes read for the name, and where the name starts. */
#define EXS_HEAD_SIZE 512u
#define EXS_NAME_OFFSET 20u

static const unsigned char indd_sig[24] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                           0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D,
                                           'D',  'O',  'C',  'U',  'M',  'E',  'N',  'T'};
#define INDD_LAST_PAGE 280u
#define INDD_PAGE_SIZE 4096u
#define INDD_SLACK 40960u

void chm_register(file_type_stats_t *stats)
{
  add_file_check(0, chm_sig, sizeof(chm_sig), chm_header_check, stats);
}

void exs_register(file_type_stats_t *stats)
{
  add_file_check(0, exs_sig, sizeof(exs_sig), exs_header_check, stats);
}

void indd_register(file_type_stats_t *stats)
{
  add_file_check(0, indd_sig, sizeof(indd_sig), indd_header_check, stats);
}

int chm_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < CHM_FILE_SIZE + 4 || memcmp(buffer, chm_sig, sizeof(chm_sig)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "chm";
  candidate->calculated_size = (uint64_t)(int64_t)(int32_t)le32(buffer + CHM_FILE_SIZE);
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}

int exs_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < sizeof(exs_sig) || memcmp(buffer, exs_sig, sizeof(exs_sig)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "exs";
  candidate->rename_fn = exs_rename;
  return 1;
}

void exs_rename(carve_record_t *record)
{
  rvfile_t *file = rvfopen(record->name, "rb");
  if (file == NULL)
    return;
  unsigned char head[EXS_HEAD_SIZE];
  const uint32_t count = rvfread(head, 1, sizeof(head), file);
  rvfclose(file);
  /* The name is text from the disk: it must not leave the file's folder or
   * carry control characters into the carved name. */
  char raw[EXS_HEAD_SIZE + 1] = "";
  if (count > EXS_NAME_OFFSET) {
    const uint32_t length = count - EXS_NAME_OFFSET;
    memcpy(raw, head + EXS_NAME_OFFSET, length);
    raw[length] = '\0';
  }
  char safe[EXS_HEAD_SIZE + 1] = "";
  if (raw[0] != '\0')
    safe_name_component(safe, sizeof(safe), raw);
  carved_file_rename(record->name, safe, (uint32_t)strlen(safe), 0, "exs");
}

int indd_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                      const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < INDD_LAST_PAGE + 4 || memcmp(buffer, indd_sig, sizeof(indd_sig)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "indd";
  candidate->calculated_size =
      (uint64_t)(uint32_t)(le32(buffer + INDD_LAST_PAGE) + 1u) * INDD_PAGE_SIZE;
  candidate->file_check_fn = indd_size_check;
  return 1;
}

void indd_size_check(carve_record_t *record)
{
  if (record->size < record->calculated_size)
    record->size = 0;
  else if (record->size > record->calculated_size + INDD_SLACK)
    record->size = record->calculated_size + INDD_SLACK;
}
