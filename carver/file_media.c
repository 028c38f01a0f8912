/* ASF and FLV.
 *
 * ASF Header Object (little-endian):
 *   off size field
 *     0   16 Header Object GUID
 *    16    8 object size
 *    24    4 number of header objects
 *    30      the header objects, each: GUID (16), size u64 at 16
 *   File Properties Object: File Size u64 at 40.
 *
 * FLV header: "FLV", version 1, flags byte at 4 (bit 0 video, bit 2 audio).
 */
#include "carver/file_media.h"

#include <string.h>

#include "carver/file_formats.h"
#include "disklayer/image/le.h"

#define ASF_GUID_SIZE 16u
#define ASF_OBJECT_COUNT 24
#define ASF_FIRST_OBJECT 30u
#define ASF_OBJECT_SIZE 16
/* Bytes of an object looked at: GUID, size and the File Size field. */
#define ASF_OBJECT_HEAD 56u
#define ASF_FILE_SIZE 40
#define ASF_MAX_OBJECT_SIZE 1048576u

static const unsigned char asf_header_guid[ASF_GUID_SIZE] = {
    0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
static const unsigned char asf_file_properties_guid[ASF_GUID_SIZE] = {
    0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
static const unsigned char asf_sig[4] = {0x30, 0x26, 0xB2, 0x75};

#define FLV_FLAGS 4
#define FLV_FLAG_AUDIO 0x04u
#define FLV_FLAG_VIDEO 0x01u
static const unsigned char flv_sig[4] = {'F', 'L', 'V', 0x01};

void asf_register(file_type_stats_t *stats)
{
  add_file_check(0, asf_sig, sizeof(asf_sig), asf_header_check, stats);
}

void flv_register(file_type_stats_t *stats)
{
  add_file_check(0, flv_sig, sizeof(flv_sig), flv_header_check, stats);
}

/* File Size from the File Properties object among the header objects. */
static void asf_find_file_size(const unsigned char *buffer, uint32_t buffer_size,
                               carve_record_t *candidate)
{
  if (buffer_size < ASF_FIRST_OBJECT)
    return;
  const uint32_t objects = le32(buffer + ASF_OBJECT_COUNT);
  uint64_t at = ASF_FIRST_OBJECT;
  for (uint32_t i = 0; i < objects && at + ASF_OBJECT_HEAD < buffer_size; i++) {
    const unsigned char *object = buffer + at;
    if (memcmp(object, asf_file_properties_guid, ASF_GUID_SIZE) == 0) {
      candidate->calculated_size = le64(object + ASF_FILE_SIZE);
      if (candidate->calculated_size != 0) {
        candidate->data_check_fn = stop_at_calculated_size;
        candidate->file_check_fn = fix_size_to_calculated;
      }
      return;
    }
    const uint64_t size = le64(object + ASF_OBJECT_SIZE);
    if (size < 1 || size > ASF_MAX_OBJECT_SIZE)
      return;
    at += size;
  }
}

int asf_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size >= ASF_GUID_SIZE && memcmp(buffer, asf_header_guid, ASF_GUID_SIZE) == 0) {
    reset_carve_record(candidate);
    candidate->extension = "asf";
    asf_find_file_size(buffer, buffer_size, candidate);
    return 1;
  }
  if (buffer_size < sizeof(asf_sig) || memcmp(buffer, asf_sig, sizeof(asf_sig)) != 0)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "asf";
  return 1;
}

int flv_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size <= FLV_FLAGS || memcmp(buffer, flv_sig, sizeof(flv_sig)) != 0 ||
      (buffer[FLV_FLAGS] & ~FLV_FLAG_AUDIO) != FLV_FLAG_VIDEO)
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "flv";
  return 1;
}
