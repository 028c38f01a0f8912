// NTFS structures the wrapper reads beyond those of
// disklayer/partition/ntfs_format.h, as offsets and accessors over bytes
// (little-endian).
//
// Non-resident attribute header (after the common header of ntfs_format.h)
//   off size field
//    16    8 lowest VCN of this extent, signed
//    24    8 highest VCN of this extent, signed
//    32    2 mapping pairs offset
//    34    1 compression unit (log2 of clusters per compression block)
//    40    8 allocated size in bytes, signed
//    48    8 data size in bytes, signed
//    56    8 initialized size in bytes, signed
//
// Resident attribute flags: 12 (2): 0x00FF compression, 0x4000 encrypted.
//
// $STANDARD_INFORMATION value: 32 (4) file attribute flags.
// $VOLUME_INFORMATION value: 8 (1) major version, 9 (1) minor version,
//   10 (2) volume flags.
//
// $INDEX_ROOT value
//    8    4 index block size in bytes
//   16   16 index header
// Index block ("INDX", multi-sector protected)
//    0    4 magic "INDX"
//   16    8 VCN of the block
//   24   16 index header
// Index header (offsets from the header's start)
//    0    4 offset of the first entry
//    4    4 index length: end of the entries
//    8    4 allocated size
// Index entry
//    0    8 MFT reference of the file (record number in the low 48 bits)
//    8    2 entry length
//   10    2 key length
//   12    2 flags: 0x0002 last entry (no key)
//   16      key: a $FILE_NAME value
// $FILE_NAME value
//   56    4 file attribute flags: 0x10000000 the file has an index (folder)
//   64    1 name length in UTF-16 units
//   65    1 name type (namespace)
//   66      name, UTF-16LE
#ifndef RV_RVNTFSLAYOUT_H
#define RV_RVNTFSLAYOUT_H

#include <cstdint>

#include "disklayer/image/le.h"

enum : uint32_t {
    NTFS_NR_LOWEST_VCN = 16,
    NTFS_NR_HIGHEST_VCN = 24,
    NTFS_NR_ALLOCATED_SIZE = 40,
    NTFS_ATTR_FLAGS = 12,

    NTFS_STD_INFO_FILE_ATTRIBUTES = 32,
    NTFS_VOL_INFO_MAJOR = 8,
    NTFS_VOL_INFO_MINOR = 9,
    NTFS_VOL_INFO_FLAGS = 10,
    NTFS_VOL_INFO_MIN_SIZE = 12,

    NTFS_IR_BLOCK_SIZE = 8,
    NTFS_IR_HEADER = 16,
    NTFS_IB_VCN = 16,
    NTFS_IB_HEADER = 24,
    NTFS_IH_ENTRIES_OFFSET = 0,
    NTFS_IH_INDEX_LENGTH = 4,
    NTFS_IH_ALLOCATED_SIZE = 8,
    NTFS_IH_SIZE = 16,

    NTFS_IE_MREF = 0,
    NTFS_IE_LENGTH = 8,
    NTFS_IE_KEY_LENGTH = 10,
    NTFS_IE_FLAGS = 12,
    NTFS_IE_KEY = 16,
    NTFS_IE_HEADER_SIZE = 16,
    NTFS_IE_FLAG_END = 0x0002,

    NTFS_FN_FILE_ATTRIBUTES = 56,
    NTFS_FN_NAME_LENGTH = 64,
    NTFS_FN_NAME_TYPE = 65,
    NTFS_FN_NAME = 66,
    NTFS_FN_FLAG_HAS_INDEX = 0x10000000u,

    NTFS_FILE_ATTR_COMPRESSED = 0x0800,
    NTFS_FILE_ATTR_ENCRYPTED = 0x4000,
    NTFS_ATTR_FLAGS_COMPRESSED_OR_ENCRYPTED = 0x40FF,
    NTFS_MFT_FLAG_DIRECTORY = 0x0002
};

inline int64_t ntfs_sle64(const void *p) { return static_cast<int64_t>(le64(p)); }

#endif
