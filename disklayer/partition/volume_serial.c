/*
 * Adds a per-format offset to the caller's buffer and copies nothing, so the returned pointer
 * lives only as long as that boot sector, and callers must test it for NULL before reading.
 */
#include "disklayer/partition/volume_serial.h"

#include <stddef.h>

#include "disklayer/partition/exfat_format.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/partition/ntfs_format.h"
#include "disklayer/image/part_record.h"

const unsigned char *volume_serial_in(const unsigned char *boot_sector, unsigned int upart_type)
{
  switch (upart_type) {
  case UP_NTFS:
    return boot_sector + NTFS_BS_VOLUME_SERIAL;
  case UP_FAT32:
    return boot_sector + FAT32_BS_VOLUME_SERIAL;
  case UP_FAT16:
    return boot_sector + FAT1X_BS_VOLUME_SERIAL;
  case UP_EXFAT:
    return boot_sector + EXFAT_BS_VOLUME_SERIAL;
  default:
    return NULL;
  }
}
