/* Sigma/Foveon X3F raw pictures. */
#include "carver/file_x3f.h"

#include "carver/file_formats.h"
#include "disklayer/image/le.h"

/* Little-endian rotation of the picture in degrees. */
#define X3F_ROTATION_AT 36u

/* Registers the FOVb signature at offset 0 and accepts a match as a picture when its stored
   rotation is 0, 90, 180 or 270 degrees. */
static const unsigned char x3f_sig[4] = {'F', 'O', 'V', 'b'};

void x3f_register(file_type_stats_t *stats)
{
  add_file_check(0, x3f_sig, sizeof(x3f_sig), x3f_header_check, stats);
}

int x3f_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  /* The rotation occupies bytes 36 to 39, so a buffer under 40 bytes is refused before the read. */
  if (buffer_size < X3F_ROTATION_AT + 4)
    return 0;
  const uint32_t rotation = le32(buffer + X3F_ROTATION_AT);
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "x3f";
  return 1;
}
