/* Read-only access to EWF (Expert Witness) disk images through libewf. */
#ifndef RV_DISK_EWF_H
#define RV_DISK_EWF_H

#include "disklayer/image/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the image whose first segment file is path (further segments are
 * found by their numbered extensions). The record is always read-only,
 * whatever mode asks for. NULL when libewf cannot open the image. */
disk_record *open_ewf_image(const char *path, const part_table_type *table_type, int mode);

/* The bytes from the image's start whose chunks the segment files hold, as
 * their survey found them when the image was opened, and the bytes of a
 * chunk (0 when libewf gave none); 0 for a record that is no EWF image.
 * Reads behind them are never passed to libewf. */
uint64_t ewf_image_held_bytes(const disk_record *disk);
uint32_t ewf_image_chunk_bytes(const disk_record *disk);
/* The file names of the segment files missing behind the last one found
 * whose chunks the header's size calls for: "image.E03-image.E04", or the
 * one name; null when none is missing, or for a record that is no EWF
 * image. Lives as long as the record. */
const char *ewf_image_missing_segments(const disk_record *disk);

/* Called with every read the back end passes to libewf, before it does;
 * null (the default) for none. For the checks of tests and fuzz targets. */
typedef void (*ewf_read_watch)(const disk_record *disk, uint64_t offset, uint32_t count);
void ewf_set_read_watch(ewf_read_watch watch);

#ifdef __cplusplus
}
#endif

#endif
