/* ZSoft PCX pictures: a 128-byte header. */
#include "carver/file_pcx.h"

#include "carver/file_formats.h"
#include "disklayer/image/le.h"

/* Header fields. */
#define PCX_VERSION_AT 1u
#define PCX_ENCODING_AT 2u
#define PCX_BITS_AT 3u
#define PCX_XMIN_AT 4u
#define PCX_YMIN_AT 6u
#define PCX_XMAX_AT 8u
#define PCX_YMAX_AT 10u
/* Read as a 16-bit word, so the test covers byte 65 as well. */
#define PCX_RESERVED_AT 64u
#define PCX_HEADER 128u

static const unsigned char pcx_sig[1] = {0x0A};
/* The versions the check takes. */
static const unsigned char pcx_versions[] = {0, 2, 3, 4, 5};

void pcx_register(file_type_stats_t *stats)
{
  /* A one-byte signature matches far too much data, so the accepted version bytes are registered
     with it. */
  add_file_check_next(0, pcx_sig, sizeof(pcx_sig), pcx_versions, sizeof(pcx_versions),
                      pcx_header_check, stats);
}

int pcx_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  /* The tests below read up to byte 127, so the whole header must be present. */
  if (buffer_size < PCX_HEADER || buffer[0] != 0x0A)
    return 0;
  const unsigned char version = buffer[PCX_VERSION_AT];
  const unsigned char bits = buffer[PCX_BITS_AT];
  const uint32_t planes_word = le16(buffer + PCX_RESERVED_AT);
  /* The version test accepts the same values as pcx_versions; change both together. Equal minimum
     and maximum coordinates pass, being one pixel. Bytes 00 03 at offset 64 make planes_word
     0x0300, which passes, while zero or an odd byte 64 fails. */
  if (version == 1 || version > 5 || buffer[PCX_ENCODING_AT] > 1 ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 24) || buffer[62] != 0 ||
      le16(buffer + PCX_XMAX_AT) < le16(buffer + PCX_XMIN_AT) ||
      le16(buffer + PCX_YMAX_AT) < le16(buffer + PCX_YMIN_AT) || planes_word == 0 ||
      (planes_word & 1) != 0 || buffer[72] != 0 || buffer[73] != 0 || buffer[126] != 0 ||
      buffer[127] != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "pcx";
  return 1;
}
