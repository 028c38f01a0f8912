/* RAR carving: the marker block, then the archive header whose flags tell
 * whether the block headers are encrypted. */
#include "carver/file_rar.h"

#include <string.h>

static const unsigned char rar_signature[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
/* The end-of-archive block. */
static const unsigned char rar_footer[7] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

enum {
  RAR_ARCHIVE_FLAGS = 10,           /* low byte of the archive header's flags */
  RAR_FLAG_ENCRYPTED_HEADERS = 0x80 /* block headers encrypted: no footer to find */
};
#define RAR_MIN_SIZE 70u

void rar_register(file_type_stats_t *stats)
{
  add_file_check(0, rar_signature, sizeof(rar_signature), rar_header_check, stats);
}

int rar_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size <= RAR_ARCHIVE_FLAGS ||
      memcmp(buffer, rar_signature, sizeof(rar_signature)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->min_size = RAR_MIN_SIZE;
  candidate->extension = "rar";
  if ((buffer[RAR_ARCHIVE_FLAGS] & RAR_FLAG_ENCRYPTED_HEADERS) == 0)
    candidate->file_check_fn = rar_footer_file_check;
  return 1;
}

void rar_footer_file_check(carve_record_t *record)
{
  cut_at_last_footer(record, rar_footer, sizeof(rar_footer), 0);
}
