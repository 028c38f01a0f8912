/* MPEG audio: ID3 tags and frame chains. */
#ifndef RV_FILE_MP3_H
#define RV_FILE_MP3_H

#include <stdint.h>

#include "carver/filegen.h"

#ifdef __cplusplus
extern "C" {
#endif

int mp3_id3_header_check(const unsigned char *buffer, uint32_t buffer_size,
                         uint32_t safe_header_only, const carve_record_t *current,
                         carve_record_t *candidate);
int mp3_frame_header_check(const unsigned char *buffer, uint32_t buffer_size,
                           uint32_t safe_header_only, const carve_record_t *current,
                           carve_record_t *candidate);
/* Skips the zero bytes after an ID3 tag, then follows the frames. */
int mp3_after_tag_data_check(const unsigned char *buffer, uint32_t buffer_size,
                             carve_record_t *record);
/* Frames and the trailing tags (APE, ID3v1, Lyrics3, MusicMatch). */
int mp3_frame_data_check(const unsigned char *buffer, uint32_t buffer_size,
                         carve_record_t *record);
/* Length in bytes of the frame whose header is at q (4 bytes readable);
 * 0 for an invalid header or a Layer I frame. */
uint32_t mp3_frame_length(const unsigned char *q);

#ifdef __cplusplus
}
#endif

#endif
