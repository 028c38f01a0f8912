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

#ifdef __cplusplus
}
#endif

#endif
