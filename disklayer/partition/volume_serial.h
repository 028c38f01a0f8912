/* Where a FAT, exFAT or NTFS boot sector keeps its volume serial: one place
 * for every reader of it. */
#ifndef RV_VOLUME_SERIAL_H
#define RV_VOLUME_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

enum { VOLUME_SERIAL_SIZE = 4 };

/* The VOLUME_SERIAL_SIZE serial bytes inside boot_sector (512 bytes) of a
 * volume of upart_type (UP_NTFS, UP_FAT32, UP_FAT16, UP_EXFAT), or NULL for
 * another type. */
const unsigned char *volume_serial_in(const unsigned char *boot_sector, unsigned int upart_type);

#ifdef __cplusplus
}
#endif

#endif
