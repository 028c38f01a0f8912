/* libntfs device operations over a disk_record, and attribute lookups over
 * libntfs MFT records. The device only reads: write and pwrite refuse with
 * EROFS whatever the disk's mode, and sync has nothing to flush. */
#ifndef RV_NTFS_DEVICE_H
#define RV_NTFS_DEVICE_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/fs/ntfs3g.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* $MFT's first records and their copies in $MFTMirr, in bytes from the
 * partition start. With records 0 the device reads $MFT as it stands. */
typedef struct ntfs_mft_mirror {
  uint64_t mft;
  uint64_t mirror;
  uint32_t record_size;
  uint32_t records;
  uint32_t told; /* bit n: record n was taken from the mirror (logged once) */
} ntfs_mft_mirror;

/* Private data of a libntfs device made over ntfs_device_scoutell_io_ops. */
typedef struct ntfs_device_data {
  disk_record *disk;
  part_record *part;
  uint64_t position; /* bytes from part->part_offset */
  ntfs_mft_mirror mirror;
} ntfs_device_data;

extern struct ntfs_device_operations ntfs_device_scoutell_io_ops;

/* Records of $MFT the mirror holds: its first four. */
#define NTFS_MIRRORED_RECORDS 4u

/* From now on a read through the device of one of the first records of
 * $MFT (at mft, record_size bytes each) whose bytes cannot all be read gives
 * that record whole from $MFTMirr (at mirror), and logs so once a record.
 * A read that touches these records reads each of them whole, from one copy
 * or the other. Nothing for a device not made over this file's operations;
 * a record size of 0 ends the use. */
void ntfs_device_use_mft_mirror(struct ntfs_device *dev, uint64_t mft, uint64_t mirror,
                                uint32_t record_size);

/* 1 when the attribute chain of a raw record (bytes_allocated bytes) ends
 * inside its bytes in use with every attribute's name and value inside the
 * attribute, so that a libntfs walk over it cannot leave the record. */
int ntfs_record_walk_is_sound(const MFT_RECORD *record);

/* The context's next attribute of that type (any name), or NULL;
 * a NULL context sets errno to EINVAL. */
ATTR_RECORD *find_attribute_in_ctx(ATTR_TYPES type, ntfs_attr_search_ctx *ctx);
/* record must hold bytes_allocated bytes; a record whose attribute chain
 * leaves its bytes in use gives NULL with errno EIO. */
ATTR_RECORD *find_attribute_in_record(ATTR_TYPES type, MFT_RECORD *record);

#ifdef __cplusplus
}
#endif

#endif
