/* Flash movies: "FWS" plain, "CWS" zlib-compressed after the 8-byte header.
 * Both declare the uncompressed length at offset 4. */
#include "carver/file_swf.h"

#include <string.h>

#include "carver/file_formats.h"
#include "disklayer/image/le.h"

/* Header: signature (3), version (1), little-endian file length (4). */
#define SWF_VERSION_AT 3u
#define SWF_LENGTH_AT 4u
/* First byte of the zlib stream of a compressed movie. */
#define SWF_ZLIB_AT 8u
#define SWF_ZLIB_DEFLATE 8u

static const unsigned char cws_sig[3] = {'C', 'W', 'S'};
static const unsigned char fws_sig[3] = {'F', 'W', 'S'};

void swf_register(file_type_stats_t *stats)
{
  add_file_check(0, cws_sig, sizeof(cws_sig), swf_header_check, stats);
  add_file_check(0, fws_sig, sizeof(fws_sig), swf_header_check, stats);
}

int swf_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size <= SWF_ZLIB_AT)
    return 0;
  const unsigned char version = buffer[SWF_VERSION_AT];
  const char *extension;
  if (memcmp(buffer, cws_sig, 3) == 0 && version >= 6 && version <= 20 &&
      (buffer[SWF_ZLIB_AT] & 0x0F) == SWF_ZLIB_DEFLATE)
    extension = "swc";
  else if (memcmp(buffer, fws_sig, 3) == 0 && version >= 1 && version <= 20)
    extension = "swf";
  else
    return 0;
  reset_carve_record(candidate);
  candidate->extension = extension;
  candidate->calculated_size = le32(buffer + SWF_LENGTH_AT);
  candidate->data_check_fn = stop_at_calculated_size;
  candidate->file_check_fn = fix_size_to_calculated;
  return 1;
}
