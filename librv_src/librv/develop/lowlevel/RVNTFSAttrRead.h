// Attribute reads shared by the plain and the compressed read.
#ifndef RV_RVNTFSATTRREAD_H
#define RV_RVNTFSATTRREAD_H

#include "disklayer/fs/ntfs3g.h"

// True for the unnamed $DATA attribute.
bool ntfs_is_unnamed_data(const ntfs_attr *na);

// Cuts count to what lies before the data size; false when nothing does.
bool ntfs_clamp_to_data(const ntfs_attr *na, s64 pos, s64 &count);

// Zeros the part of [pos, pos + count) of b at or past init_size, takes it
// off count and returns its length.
s64 ntfs_zero_uninitialised(void *b, s64 pos, s64 &count, s64 init_size);

// The read of an attribute that is not compressed, resident or not.
s64 ntfs_read_plain(ntfs_attr *na, s64 pos, s64 count, void *b);

// Reads count bytes at pos of a non-resident attribute as if its data and
// initialised sizes were data_size and init_size: the caller has checked the
// arguments. Bytes read (the part past init_size as zeros), or -1 with errno.
s64 ntfs_read_nonresident(ntfs_attr *na, s64 pos, s64 count, void *b, s64 data_size, s64 init_size);

// Reads count bytes at pos of a resident attribute from the inode's record.
s64 ntfs_read_resident(ntfs_attr *na, s64 pos, s64 count, void *b);

// The value of the resident attribute attr of record, whose first bound
// bytes may hold attributes, and its *length; NULL when the attribute leaves
// those bytes or its value leaves the attribute.
const u8 *ntfs_resident_value(const u8 *record, u32 bound, const u8 *attr, u32 *length);

#endif
