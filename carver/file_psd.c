/* Photoshop documents: a 26-byte header, then the colour-mode, image-resources
 * and layer-and-mask sections, each a big-endian 32-bit length and its bytes,
 * then the image data. */
#include "carver/file_psd.h"

#include "carver/file_common.h"
#include "carver/file_formats.h"

/* Header fields, big-endian. */
#define PSD_CHANNELS_AT 12u
#define PSD_HEIGHT_AT 14u
#define PSD_WIDTH_AT 18u
#define PSD_DEPTH_AT 23u
#define PSD_HEADER 26u
#define PSD_MIN_SIZE 70u
/* Section lengths from here on are damage. */
#define PSD_BAD_SECTION 0xFFFFFFFCu

/* The last two bytes are the big-endian version number 1, so documents of any other version do not
   match. */
static const unsigned char psd_sig[6] = {'8', 'B', 'P', 'S', 0x00, 0x01};

void psd_register(file_type_stats_t *stats)
{
  add_file_check(0, psd_sig, sizeof(psd_sig), psd_header_check, stats);
}

/* The buffer goes unread: the six signature bytes filed by psd_register are the whole test.
   Setting calculated_size to 26 starts the section walk right behind the header. */
int psd_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)buffer;
  (void)buffer_size;
  (void)safe_header_only;
  (void)current;
  reset_carve_record(candidate);
  candidate->extension = "psd";
  candidate->min_size = PSD_MIN_SIZE;
  candidate->calculated_size = PSD_HEADER;
  candidate->data_check_fn = psd_section_data_check;
  candidate->file_check_fn = psd_file_check;
  return 1;
}

/* Skips the section at calculated_size and hands over to next. */
static int skip_section(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record,
                        data_check_t next)
{
  const uint64_t p = record->calculated_size;
  /* The length field may not be in the window yet. Nothing in the record has changed at this
     point, so the same step is tried again with the next window. */
  if (!window_has(record, buffer_size, p, 16 + 1))
    return DC_CONTINUE;
  const uint32_t length = be32(buffer + window_index(record, buffer_size, p));
  if (length >= PSD_BAD_SECTION)
    return DC_STOP;
  /* The 4 covers the length field itself: an empty section at 26 moves the walk to 30. */
  record->calculated_size = p + length + 4;
  record->data_check_fn = next;
  /* The next section may begin in this same window, so it is tried at once. Had data_check_fn not
     been set first, a later window would skip the same section twice. */
  return next(buffer, buffer_size, record);
}

int psd_section_data_check(const unsigned char *buffer, uint32_t buffer_size,
                           carve_record_t *record)
{
  /* With size still 0, the file's first bytes are at the middle of the buffer, and only then can
     the header be read there. */
  if (record->size == 0 && buffer_size / 2 >= PSD_HEADER) {
    const unsigned char *header = buffer + buffer_size / 2;
    /* Channels * height * width * depth / 8 gives the uncompressed bytes: 3 channels of 100 by 200
       at depth 8 make 60000. */
    const uint32_t estimate = be16(header + PSD_CHANNELS_AT) *
                              be32(header + PSD_HEIGHT_AT) * be32(header + PSD_WIDTH_AT) *
                              header[PSD_DEPTH_AT] / 8;
    record->extra_bytes = (uint64_t)(int64_t)(int32_t)estimate;
  }
  return skip_section(buffer, buffer_size, record, psd_resources_data_check);
}

int psd_resources_data_check(const unsigned char *buffer, uint32_t buffer_size,
                             carve_record_t *record)
{
  return skip_section(buffer, buffer_size, record, psd_layers_data_check);
}

int psd_layers_data_check(const unsigned char *buffer, uint32_t buffer_size,
                          carve_record_t *record)
{
  return skip_section(buffer, buffer_size, record, psd_tail_data_check);
}

int psd_tail_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  (void)buffer;
  (void)buffer_size;
  record->file_check_fn = NULL;
  return DC_CONTINUE;
}

void psd_file_check(carve_record_t *record)
{
  /* calculated_size is as far as the section walk got; a file shorter than that lacks bytes its
     own lengths promise. */
  if (record->size < record->calculated_size) {
    record->size = 0;
    return;
  }
  /* With sections ending at 5000 and an estimate of 60000, a size of 70000 is cut to 65000, while
     40000 stays. */
  const uint64_t bound = record->calculated_size + record->extra_bytes;
  if (bound < record->size)
    record->size = bound;
}
