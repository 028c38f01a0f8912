/* NTFS on-disk layout: the boot sector, the MFT (FILE) record header, the
 * attribute header and the attribute values the engine reads. All fields are
 * little-endian; offsets are in bytes from the start of their structure.
 *
 * Boot sector (512 bytes at the volume's start; a backup in its last sector)
 *   off size field
 *     3    8 OEM id, "NTFS    " (the first four bytes are compared)
 *    11    2 bytes per sector: a power of two, 256 to 4096
 *    13    1 sectors per cluster: a power of two, at most 128
 *    14    2 reserved sectors, 0
 *    16    1 FAT count, 0
 *    17    2 root directory entries, 0
 *    19    2 16-bit sector count, 0
 *    21    1 media descriptor, 0xF8 (fixed disk)
 *    22    2 sectors per FAT, 0
 *    24    2 sectors per track (geometry, compared with the disk's)
 *    26    2 heads (geometry, compared with the disk's)
 *    28    4 hidden sectors: the volume's first sector on the disk
 *    32    4 32-bit sector count, 0
 *    40    8 number of sectors, one less than the volume's (the last
 *            sector holds the backup boot sector); 0 is no volume
 *    48    8 cluster number of $MFT
 *    56    8 cluster number of $MFTMirr
 *    64    1 clusters per MFT record, signed: below 0 the record is
 *            2^-value bytes
 *    65    3 unused, 0
 *    68    1 clusters per index record, signed, as above
 *    69    3 unused, 0
 *    72    8 volume serial number (the low four bytes are shown)
 *    80    4 checksum, unused, 0
 *   510    2 signature 0x55 0xAA
 *
 * MFT record header ("FILE" record, one per file in $MFT)
 *   off size field
 *     0    4 magic "FILE"
 *     4    2 update sequence array offset
 *     6    2 update sequence array count: the sequence number, then one
 *            saved pair for each 512-byte stride of the record
 *    20    2 offset of the first attribute (8-byte aligned, past the header)
 *    22    2 flags: 0x0001 in use, 0x0002 directory
 *    24    4 bytes in use
 *    28    4 bytes allocated (the record size)
 *
 * Attribute header (the attributes follow each other up to type 0xFFFFFFFF)
 *   off size field
 *     0    4 type (0x30 $FILE_NAME, 0x60 $VOLUME_NAME, 0x80 $DATA,
 *            0x90 $INDEX_ROOT, 0xFFFFFFFF end of the list)
 *     4    4 length of the attribute, a multiple of 8, at least 24
 *     8    1 non-resident flag
 *     9    1 name length in UTF-16 units
 *    10    2 name offset
 *   resident:
 *    16    4 value length
 *    20    2 value offset (8-byte aligned)
 *   non-resident:
 *    32    2 mapping pairs offset
 *
 * Mapping pair: one header byte, low nibble the size of the run length that
 * follows, high nibble the size of the signed cluster delta after it.
 *
 * $FILE_NAME value: 64 (1) name length in UTF-16 units, 66 the name.
 * $INDEX_ROOT value: 8 (4) index record size in bytes.
 * $VOLUME_NAME value: the name in UTF-16. */
#ifndef RV_NTFS_FORMAT_H
#define RV_NTFS_FORMAT_H

#include <stdint.h>
#include <string.h>

#include "disklayer/image/le.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  NTFS_BOOT_SECTOR_SIZE = 512,
  NTFS_BS_OEM_ID = 3,
  NTFS_BS_OEM_ID_COMPARED = 4,
  NTFS_BS_BYTES_PER_SECTOR = 11,
  NTFS_BS_SECTORS_PER_CLUSTER = 13,
  NTFS_BS_RESERVED_SECTORS = 14,
  NTFS_BS_FAT_COUNT = 16,
  NTFS_BS_ROOT_ENTRIES = 17,
  NTFS_BS_SECTORS16 = 19,
  NTFS_BS_MEDIA = 21,
  NTFS_BS_SECTORS_PER_FAT = 22,
  NTFS_BS_SECTORS_PER_TRACK = 24,
  NTFS_BS_HEADS = 26,
  NTFS_BS_HIDDEN_SECTORS = 28,
  NTFS_BS_SECTORS32 = 32,
  NTFS_BS_NUMBER_OF_SECTORS = 40,
  NTFS_BS_MFT_LCN = 48,
  NTFS_BS_MFTMIRR_LCN = 56,
  NTFS_BS_CLUSTERS_PER_MFT_RECORD = 64,
  NTFS_BS_CLUSTERS_PER_INDEX_RECORD = 68,
  NTFS_BS_VOLUME_SERIAL = 72,
  NTFS_BS_CHECKSUM = 80,
  NTFS_BS_SIGNATURE = 510
};

#define NTFS_OEM_ID "NTFS"
#define NTFS_OEM_ID_FULL "NTFS    "
#define NTFS_MEDIA_FIXED 0xF8u

/* Sizes a real volume has. */
enum {
  NTFS_MIN_SECTOR_SIZE = 256,
  NTFS_MAX_SECTOR_SIZE = 4096,
  NTFS_MAX_SECTORS_PER_CLUSTER = 128,
  NTFS_MIN_RECORD_SIZE = 256,
  NTFS_MAX_RECORD_SIZE = 65536,
  /* The smallest and largest size exponent of a negative record size. */
  NTFS_MIN_RECORD_SHIFT = 8,
  NTFS_MAX_RECORD_SHIFT = 16
};

enum {
  NTFS_MFT_MAGIC = 0,
  NTFS_MFT_USA_OFFSET = 4,
  NTFS_MFT_USA_COUNT = 6,
  NTFS_MFT_ATTRS_OFFSET = 20,
  NTFS_MFT_FLAGS = 22,
  NTFS_MFT_BYTES_IN_USE = 24,
  NTFS_MFT_BYTES_ALLOCATED = 28,
  /* The update sequence array cannot overlap the magic and its own fields. */
  NTFS_MFT_USA_MIN = 8,
  /* Bytes of the header that every record has up to its bytes in use. */
  NTFS_MFT_HEADER_MIN = 28,
  /* The first attribute cannot begin inside the header. */
  NTFS_MFT_ATTRS_MIN = 42,
  /* A record shorter than this holds no attribute worth looking at. */
  NTFS_MFT_RECORD_MIN = 48,
  /* Update sequence stride; each stride ends in a saved pair. */
  NTFS_USA_STRIDE = 512
};

#define NTFS_MFT_RECORD_MAGIC "FILE"

enum {
  NTFS_ATTR_TYPE = 0,
  NTFS_ATTR_LENGTH = 4,
  NTFS_ATTR_NON_RESIDENT = 8,
  NTFS_ATTR_NAME_LENGTH = 9,
  NTFS_ATTR_NAME_OFFSET = 10,
  NTFS_ATTR_VALUE_LENGTH = 16,
  NTFS_ATTR_VALUE_OFFSET = 20,
  NTFS_ATTR_MAPPING_PAIRS_OFFSET = 32,
  NTFS_ATTR_HEADER_MIN = 24,
  NTFS_ATTR_NON_RESIDENT_HEADER_MIN = 64,
  NTFS_ATTR_ALIGNMENT = 8
};

/* Attribute types. */
#define NTFS_ATTR_FILE_NAME 0x30u
#define NTFS_ATTR_VOLUME_NAME 0x60u
#define NTFS_ATTR_DATA 0x80u
#define NTFS_ATTR_INDEX_ROOT 0x90u
#define NTFS_ATTR_END 0xFFFFFFFFu

enum {
  NTFS_FILE_NAME_LENGTH = 64,
  NTFS_FILE_NAME_NAME = 66,
  NTFS_INDEX_ROOT_RECORD_SIZE = 8
};

/* Boot sector. */
static inline uint16_t ntfs_bs_bytes_per_sector(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_BYTES_PER_SECTOR);
}

static inline uint8_t ntfs_bs_sectors_per_cluster(const unsigned char *bs)
{
  return bs[NTFS_BS_SECTORS_PER_CLUSTER];
}

static inline uint16_t ntfs_bs_reserved_sectors(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_RESERVED_SECTORS);
}

static inline uint8_t ntfs_bs_fat_count(const unsigned char *bs)
{
  return bs[NTFS_BS_FAT_COUNT];
}

static inline uint16_t ntfs_bs_root_entries(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_ROOT_ENTRIES);
}

static inline uint16_t ntfs_bs_sectors16(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_SECTORS16);
}

static inline uint16_t ntfs_bs_sectors_per_fat(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_SECTORS_PER_FAT);
}

static inline uint16_t ntfs_bs_sectors_per_track(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_SECTORS_PER_TRACK);
}

static inline uint16_t ntfs_bs_heads(const unsigned char *bs)
{
  return le16(bs + NTFS_BS_HEADS);
}

static inline uint32_t ntfs_bs_sectors32(const unsigned char *bs)
{
  return le32(bs + NTFS_BS_SECTORS32);
}

static inline uint64_t ntfs_bs_number_of_sectors(const unsigned char *bs)
{
  return le64(bs + NTFS_BS_NUMBER_OF_SECTORS);
}

static inline uint64_t ntfs_bs_mft_lcn(const unsigned char *bs)
{
  return le64(bs + NTFS_BS_MFT_LCN);
}

static inline uint64_t ntfs_bs_mftmirr_lcn(const unsigned char *bs)
{
  return le64(bs + NTFS_BS_MFTMIRR_LCN);
}

static inline int8_t ntfs_bs_clusters_per_mft_record(const unsigned char *bs)
{
  return (int8_t)bs[NTFS_BS_CLUSTERS_PER_MFT_RECORD];
}

static inline int8_t ntfs_bs_clusters_per_index_record(const unsigned char *bs)
{
  return (int8_t)bs[NTFS_BS_CLUSTERS_PER_INDEX_RECORD];
}

static inline int ntfs_bs_signed(const unsigned char *bs)
{
  return bs[NTFS_BS_SIGNATURE] == 0x55 && bs[NTFS_BS_SIGNATURE + 1] == 0xAA;
}

/* Writers for the boot-sector rebuild. Besides its fields, ntfs_bs_set_geometry
 * clears the FAT-only fields (14 to 23, the media byte set) and
 * ntfs_bs_set_record_sizes the unused bytes around the record sizes. */
static inline void ntfs_bs_set_oem_id(unsigned char *bs)
{
  memcpy(bs + NTFS_BS_OEM_ID, NTFS_OEM_ID_FULL, 8);
}

static inline void ntfs_bs_set_cluster(unsigned char *bs, uint16_t bytes_per_sector,
                                       uint8_t sectors_per_cluster)
{
  put_le16(bs + NTFS_BS_BYTES_PER_SECTOR, bytes_per_sector);
  bs[NTFS_BS_SECTORS_PER_CLUSTER] = sectors_per_cluster;
}

static inline void ntfs_bs_set_geometry(unsigned char *bs, uint16_t sectors_per_track,
                                        uint16_t heads, uint32_t hidden_sectors)
{
  put_le16(bs + NTFS_BS_RESERVED_SECTORS, 0);
  memset(bs + NTFS_BS_FAT_COUNT, 0, NTFS_BS_MEDIA - NTFS_BS_FAT_COUNT);
  bs[NTFS_BS_MEDIA] = NTFS_MEDIA_FIXED;
  put_le16(bs + NTFS_BS_SECTORS_PER_FAT, 0);
  put_le16(bs + NTFS_BS_SECTORS_PER_TRACK, sectors_per_track);
  put_le16(bs + NTFS_BS_HEADS, heads);
  put_le32(bs + NTFS_BS_HIDDEN_SECTORS, hidden_sectors);
  put_le32(bs + NTFS_BS_SECTORS32, 0);
}

static inline void ntfs_bs_set_number_of_sectors(unsigned char *bs, uint64_t value)
{
  put_le64(bs + NTFS_BS_NUMBER_OF_SECTORS, value);
}

static inline void ntfs_bs_set_mft_lcns(unsigned char *bs, uint64_t mft_lcn, uint64_t mftmirr_lcn)
{
  put_le64(bs + NTFS_BS_MFT_LCN, mft_lcn);
  put_le64(bs + NTFS_BS_MFTMIRR_LCN, mftmirr_lcn);
}

static inline void ntfs_bs_set_record_sizes(unsigned char *bs, int8_t clusters_per_mft_record,
                                            int8_t clusters_per_index_record)
{
  bs[NTFS_BS_CLUSTERS_PER_MFT_RECORD] = (unsigned char)clusters_per_mft_record;
  memset(bs + NTFS_BS_CLUSTERS_PER_MFT_RECORD + 1, 0, 3);
  bs[NTFS_BS_CLUSTERS_PER_INDEX_RECORD] = (unsigned char)clusters_per_index_record;
  memset(bs + NTFS_BS_CLUSTERS_PER_INDEX_RECORD + 1, 0, 3);
  put_le32(bs + NTFS_BS_CHECKSUM, 0);
}

static inline void ntfs_bs_set_signature(unsigned char *bs)
{
  bs[NTFS_BS_SIGNATURE] = 0x55;
  bs[NTFS_BS_SIGNATURE + 1] = 0xAA;
}

/* MFT record header. */
static inline uint16_t ntfs_mft_usa_offset(const unsigned char *record)
{
  return le16(record + NTFS_MFT_USA_OFFSET);
}

static inline uint16_t ntfs_mft_usa_count(const unsigned char *record)
{
  return le16(record + NTFS_MFT_USA_COUNT);
}

static inline int ntfs_mft_is_file_record(const unsigned char *record)
{
  return memcmp(record + NTFS_MFT_MAGIC, NTFS_MFT_RECORD_MAGIC, 4) == 0;
}

static inline uint16_t ntfs_mft_attrs_offset(const unsigned char *record)
{
  return le16(record + NTFS_MFT_ATTRS_OFFSET);
}

static inline uint32_t ntfs_mft_bytes_in_use(const unsigned char *record)
{
  return le32(record + NTFS_MFT_BYTES_IN_USE);
}

static inline uint32_t ntfs_mft_bytes_allocated(const unsigned char *record)
{
  return le32(record + NTFS_MFT_BYTES_ALLOCATED);
}

/* Attribute header. */
static inline uint32_t ntfs_attr_type(const unsigned char *attr)
{
  return le32(attr + NTFS_ATTR_TYPE);
}

static inline uint32_t ntfs_attr_length(const unsigned char *attr)
{
  return le32(attr + NTFS_ATTR_LENGTH);
}

static inline int ntfs_attr_is_resident(const unsigned char *attr)
{
  return attr[NTFS_ATTR_NON_RESIDENT] == 0;
}

static inline uint32_t ntfs_attr_value_length(const unsigned char *attr)
{
  return le32(attr + NTFS_ATTR_VALUE_LENGTH);
}

static inline uint16_t ntfs_attr_value_offset(const unsigned char *attr)
{
  return le16(attr + NTFS_ATTR_VALUE_OFFSET);
}

static inline uint16_t ntfs_attr_mapping_pairs_offset(const unsigned char *attr)
{
  return le16(attr + NTFS_ATTR_MAPPING_PAIRS_OFFSET);
}

static inline uint32_t ntfs_index_root_record_size(const unsigned char *value)
{
  return le32(value + NTFS_INDEX_ROOT_RECORD_SIZE);
}

/* Mapping pair header byte. */
static inline unsigned int ntfs_run_length_size(uint8_t header)
{
  return header & 0x0Fu;
}

static inline unsigned int ntfs_run_offset_size(uint8_t header)
{
  return header >> 4;
}

#ifdef __cplusplus
}
#endif

#endif
