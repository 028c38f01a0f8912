/* exFAT and the further file-system signatures. The small structures below
 * are read only here; their fields, by offset from the structure's start
 * (little-endian unless marked BE):
 *
 * BSD disklabel, one sector at 512 bytes into the partition
 *     0   4 magic 0x82564557            132   4 magic again
 *    24  16 pack name (volume name)     138   2 partition entries
 *    44   4 sectors per track           148     entries, 16 bytes each:
 *    48   4 tracks per cylinder               0 4 size in sectors
 *    52   4 cylinders                         4 4 first sector on the disk
 *   The 16-bit words up to the last entry       12 1 fs type (0 unused,
 *   XOR to 0.                                        1 swap, 7 FFS, 9 LFS)
 * HPFS boot sector, at the partition start
 *     3   3 "IBM"     11 2 bytes per sector    19 2 sectors (16-bit)
 *    32   4 sectors (32-bit, when the 16-bit count is 0)   510 2 0x55 0xAA
 * ISO9660 primary volume descriptor, 2048 bytes at 32768
 *     0   1 type 1     1 5 "CD001"     40 32 volume id (space padded)
 *    80   4 volume space size in blocks, 84 4 the same BE
 *   128   2 logical block size,          130 2 the same BE
 * NetWare partition sector, at the partition start
 *     1  12 "Nw_PaRtItIoN"   20 4 size in sectors
 * System V superblock, 512 bytes at 512
 *     4   4 size in blocks   438 6 file-system name
 *   504   4 magic 0xFD187E20 (read byte-swapped on big-endian volumes)
 *   508   4 type: blocks of 512 << (type - 1) bytes, type 1 to 3
 * BeFS superblock, 512 bytes at 512
 *     0  32 name         32 4 magic 0x42465331   44 4 log2 of the block size
 *    48   8 blocks       68 4 magic 0xDD121031  112 4 magic 0x15B6830E
 * btrfs superblock, 4096 bytes at 65536
 *    32  16 file-system UUID   48 8 this copy's own byte position
 *    64   8 "_BHRfS_M"        209 8 device size in bytes (device item)
 *   233   4 device sector size (device item)   299 label
 * cramfs superblock, 512 bytes at 512
 *     0   4 magic 0x28CD3D45   4 4 size in bytes   48 16 name
 * GFS2 superblock, at 65536
 *     0   4 BE magic 0x01161970   16 4 BE format, 100 for a superblock */
#include "disklayer/partition/fs_signatures.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/exfat_format.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_gpt.h"

/* Where each structure lies from the partition start, and its size. */
#define SIGNATURE_SECTOR_SIZE 512u
/* This is a byte distance, despite the name: on a disk with 4,096-byte sectors the label is still
   looked for 512 bytes into the partition. */
#define BSD_LABEL_SECTOR 512u
/* Four of the structures share byte distance 512, so it is the position of each magic inside the
   sector that tells them apart. */
#define SYSV4_SUPER_OFFSET 512u
#define BEFS_SUPER_OFFSET 512u
#define CRAMFS_SUPER_OFFSET 512u
#define BTRFS_SUPER_OFFSET 65536u
#define BTRFS_SUPER_SIZE 4096u
#define GFS2_SUPER_OFFSET 65536u
#define ISO_DESCRIPTOR_OFFSET 32768u
#define ISO_DESCRIPTOR_SIZE 2048u

#define BSD_DISKMAGIC 0x82564557u
enum {
  BSD_MAGIC = 0,
  BSD_PACK_NAME = 24,
  BSD_PACK_NAME_SIZE = 16,
  BSD_SECTORS_PER_TRACK = 44,
  BSD_TRACKS_PER_CYLINDER = 48,
  BSD_CYLINDERS = 52,
  BSD_MAGIC2 = 132,
  BSD_PARTITION_COUNT = 138,
  BSD_ENTRIES_AT = 148,
  BSD_ENTRY_SIZE = 16,
  BSD_ENTRY_SIZE_SECTORS = 0,
  BSD_ENTRY_OFFSET = 4,
  BSD_ENTRY_FS_TYPE = 12
};
enum { BSD_FS_UNUSED = 0, BSD_FS_SWAP = 1, BSD_FS_BSDFFS = 7, BSD_FS_BSDLFS = 9 };
/* The label's entry counts of FreeBSD and OpenBSD. */
enum { BSD_FREEBSD_ENTRIES = 8, BSD_OPENBSD_ENTRIES = 16 };

enum {
  HPFS_OEM = 3,
  HPFS_BYTES_PER_SECTOR = 11,
  HPFS_SECTORS16 = 19,
  HPFS_SECTORS32 = 32,
  BOOT_SIGNATURE = 510
};

/* Sizes are stored twice, once in each byte order. Comparing the two copies is the test that
   decides whether the sizes are used. */
enum {
  ISO_TYPE = 0,
  ISO_ID = 1,
  ISO_VOLUME_ID = 40,
  ISO_VOLUME_ID_SIZE = 32,
  ISO_SPACE_SIZE_LE = 80,
  ISO_SPACE_SIZE_BE = 84,
  ISO_BLOCK_SIZE_LE = 128,
  ISO_BLOCK_SIZE_BE = 130
};
#define ISO_TYPE_PRIMARY 0x01
/* The string constant carries a terminating zero that is not on the disk, so comparisons use its
   size minus one, here 5 bytes. */
#define ISO_STANDARD_ID "CD001"

enum { NETWARE_MAGIC = 1, NETWARE_SECTORS = 20 };
#define NETWARE_MAGIC_TEXT "Nw_PaRtItIoN"

enum {
  SYSV4_BLOCKS = 4,
  SYSV4_NAME = 438,
  SYSV4_NAME_SIZE = 6,
  SYSV4_MAGIC = 504,
  SYSV4_TYPE = 508
};
/* Both values describe the same magic as le32 sees it. A big-endian volume stores the bytes FD 18
   7E 20, which le32 returns as 0x207E18FD. */
#define SYSV4_MAGIC_LE 0xFD187E20u
#define SYSV4_MAGIC_BE 0x207E18FDu
enum { SYSV4_TYPE_MIN = 1, SYSV4_TYPE_MAX = 3 };
#define SYSV4_BLOCK_UNIT 512u

enum {
  BEFS_NAME = 0,
  BEFS_NAME_SIZE = 32,
  BEFS_MAGIC1 = 32,
  BEFS_BLOCK_SHIFT = 44,
  BEFS_BLOCKS = 48,
  BEFS_MAGIC2 = 68,
  BEFS_MAGIC3 = 112
};
#define BEFS_MAGIC1_VALUE 0x42465331u
#define BEFS_MAGIC2_VALUE 0xDD121031u
#define BEFS_MAGIC3_VALUE 0x15B6830Eu
/* Blocks of 1,024 to 8,192 bytes. */
enum { BEFS_MIN_BLOCK_SHIFT = 10, BEFS_MAX_BLOCK_SHIFT = 13 };

/* The two device fields lie inside the device item embedded in the superblock, so they describe
   this one device and not the sum of a multi-device file system. */
enum {
  BTRFS_FSID = 32,
  BTRFS_BYTENR = 48,
  BTRFS_MAGIC = 64,
  BTRFS_DEVICE_SIZE = 209,
  BTRFS_DEVICE_SECTOR_SIZE = 233,
  BTRFS_LABEL = 299,
  /* The label bytes that fit volume_name. */
  BTRFS_LABEL_COPIED = 79
};
#define BTRFS_MAGIC_TEXT "_BHRfS_M"

enum { CRAMFS_MAGIC = 0, CRAMFS_SIZE = 4, CRAMFS_NAME = 48, CRAMFS_NAME_SIZE = 16 };
#define CRAMFS_MAGIC_VALUE 0x28CD3D45u

enum { GFS2_MAGIC = 0, GFS2_FORMAT = 16 };


/* Reverses the four bytes, so 0x207E18FD becomes 0xFD187E20. Used for fields of a big-endian
   System V volume after le32 has read them. */
static uint32_t swap32(uint32_t v)
{
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

/* count bytes at part_offset + distance, or NULL after a short read. */
static uint8_t *read_part_bytes(disk_record *disk, const part_record *partition, uint32_t count,
                                uint64_t distance)
{
  /* The caller owns the returned buffer and must free it. A short read gives the same NULL as a
     failed one, and the check functions report both as "no match", so a partial structure is never
     tested. */
  uint8_t *buffer = (uint8_t *)alloc_zeroed_or_exit(count);
  if (disk->pread(disk, buffer, count, partition->part_offset + distance) != (int)count) {
    free(buffer);
    return NULL;
  }
  return buffer;
}

/* ---- exFAT ---- */

int exfat_decode_layout(const void *boot_sector, exfat_layout *layout)
{
  /* Fills the layout from the boot sector's fields and then judges the two shifts. On failure the
     other fields are still filled in and only cluster_size is forced to 0, so callers must look at
     the return value before they shift by anything here. The name and the boot signature are not
     tested. */
  const uint8_t *bs = (const uint8_t *)boot_sector;
  layout->sector_shift = exfat_bs_sector_shift(bs);
  layout->cluster_shift = exfat_bs_cluster_shift(bs);
  layout->fat_offset = exfat_bs_fat_offset(bs);
  layout->heap_offset = exfat_bs_heap_offset(bs);
  layout->cluster_count = exfat_bs_cluster_count(bs);
  layout->root_cluster = exfat_bs_root_cluster(bs);
  layout->volume_length = exfat_bs_volume_length(bs);
  layout->partition_offset = exfat_bs_partition_offset(bs);
  /* Anything else cannot size a read or a shift. */
  if (layout->sector_shift < EXFAT_MIN_SECTOR_SHIFT ||
      layout->sector_shift > EXFAT_MAX_SECTOR_SHIFT ||
      layout->cluster_shift > EXFAT_MAX_CLUSTER_BYTES_SHIFT - layout->sector_shift) {
    layout->cluster_size = 0;
    return -1;
  }
  /* The limits above keep the sum of the shifts within EXFAT_MAX_CLUSTER_BYTES_SHIFT. For example,
     a sector shift of 9 and a cluster shift of 3 give 1 << 12, or 4,096 bytes. */
  layout->cluster_size = (uint32_t)1 << (layout->sector_shift + layout->cluster_shift);
  return 0;
}

/* Returns 0 on a match, as the other tests here do. It needs both the name and usable shifts, but
   leaves the boot signature to the callers, which test it separately. The partition is written
   only on success. */
int test_exFAT(const void *sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)sector;
  exfat_layout layout;
  if (memcmp(bs + EXFAT_BS_NAME, EXFAT_NAME, EXFAT_BS_NAME_SIZE) != 0 ||
      exfat_decode_layout(bs, &layout) != 0)
    return 1;
  partition->upart_type = UP_EXFAT;
  return 0;
}

/* Chooses the description from second_superblock_offset, so that field must hold its final value
   before this is called. */
void set_exFAT_info(part_record *partition)
{
  partition->volume_name[0] = '\0';
  strcpy(partition->description_text, partition->second_superblock_offset != 0
                                          ? "exFAT found using backup sector!"
                                          : "exFAT");
}

int check_exFAT(disk_record *disk, part_record *partition)
{
  uint8_t *bs = read_part_bytes(disk, partition, EXFAT_BOOT_SECTOR_SIZE, 0);
  int result = 1;
  if (bs == NULL)
    return 1;
  /* The signature comes first because test_exFAT already writes upart_type when it succeeds; a
     sector without the signature must leave the partition unchanged. */
  if (exfat_bs_signed(bs) && test_exFAT(bs, partition) == 0) {
    set_exFAT_info(partition);
    result = 0;
  }
  free(bs);
  return result;
}

/* Rebuilds a partition from a boot sector found at part_offset, which may be the main one or its
   backup. Everything that can reject the sector runs before the sizes and offsets are stored. */
int recover_exFAT(disk_record *disk, const void *sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)sector;
  exfat_layout layout;
  uint64_t boot_region;
  uint64_t volume_start;
  /* The result is ignored here because only the two 64-bit counts are needed for the overflow
     tests below, and they are filled in even when the shifts are bad. test_exFAT repeats the
     decoding and rejects bad shifts. */
  exfat_decode_layout(bs, &layout);
  /* The divisions prove that the two multiplications by sector_size further down cannot wrap. A
     zero sector size is ruled out first, since it is the divisor. */
  if (!exfat_bs_signed(bs) || disk->sector_size == 0 ||
      layout.volume_length > UINT64_MAX / disk->sector_size ||
      layout.partition_offset > UINT64_MAX / disk->sector_size)
    return 1;
  if (test_exFAT(bs, partition) != 0)
    return 1;
  /* This shift relies on test_exFAT having accepted sector_shift just above, so the order of the
     two must stay. */
  boot_region = (uint64_t)EXFAT_BOOT_REGION_SECTORS << layout.sector_shift;
  partition->first_superblock_offset = 0;
  partition->superblock_size = (uint32_t)boot_region;
  memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, sizeof(partition->gpt_type_guid));
  /* HPFS, NTFS and exFAT share one MBR type, so the NTFS constant is right here and in
     recover_HPFS. */
  partition->mbr_type_id = MBR_TYPE_NTFS;
  partition->part_size = layout.volume_length * disk->sector_size;
  volume_start = layout.partition_offset * disk->sector_size;
  /* The backup boot region directly follows the main one. If the sector was found exactly one
     region after the start that the volume records for itself, it is the backup: part_offset moves
     back to the real start and the distance is kept. With a region of 6,144 bytes and a recorded
     start of 1,048,576, a hit at 1,054,720 is moved back to 1,048,576. At other distances
     part_offset stays where the sector was found. */
  if (volume_start + boot_region == partition->part_offset) {
    partition->second_superblock_offset = boot_region;
    partition->part_offset = volume_start;
  }
  set_exFAT_info(partition);
  return 0;
}

/* Gives the byte distance of a cluster from the volume start, or UINT64_MAX when the boot sector
   cannot be decoded or the number is below the first valid cluster. The sum is made in sectors and
   turned into bytes last. With 8 sectors per cluster, 512-byte sectors and the heap at sector
   2,048, cluster 5 lies at (3 * 8 + 2,048) * 512 = 1,060,864. */
uint64_t exFAT_cluster_offset(const void *boot_sector, uint32_t cluster)
{
  exfat_layout layout;
  if (exfat_decode_layout(boot_sector, &layout) != 0 || cluster < EXFAT_FIRST_CLUSTER)
    return UINT64_MAX;
  /* 64-bit throughout: heaps past 2^32 sectors must not wrap. */
  return ((((uint64_t)cluster - EXFAT_FIRST_CLUSTER) << layout.cluster_shift) +
          layout.heap_offset)
         << layout.sector_shift;
}

/* The buffer must hold a whole cluster, whose size comes from the boot sector. Returns -1 for an
   unusable layout or cluster number, otherwise whatever pread returns, so the caller has to
   compare that with the cluster size to notice a short read. */
int exFAT_read_cluster(disk_record *disk, const part_record *partition, const void *boot_sector,
                       void *buffer, uint32_t cluster)
{
  exfat_layout layout;
  const uint64_t offset = exFAT_cluster_offset(boot_sector, cluster);
  /* UINT64_MAX has to be caught before part_offset is added, or the sum would wrap to an
     ordinary-looking position. The layout is decoded again to get cluster_size. */
  if (offset == UINT64_MAX || exfat_decode_layout(boot_sector, &layout) != 0)
    return -1;
  return disk->pread(disk, buffer, layout.cluster_size, partition->part_offset + offset);
}

/* ---- BSD disklabel ---- */

int test_BSD_label(unsigned int sector_size, const void *label, part_record *partition,
                   int verbose, int dump, unsigned int max_entries)
{
  /* Checks the entry count and the checksum of a label of at least 512 bytes; the magics are the
     caller's task, through bsd_magic. max_entries is both the upper limit for the count and the
     choice between the FreeBSD and OpenBSD types. The partition is written only when the label
     passes. */
  const uint8_t *l = (const uint8_t *)label;
  const unsigned int entries = le16(l + BSD_PARTITION_COUNT);
  unsigned int i;
  unsigned int crc = 0;
  /* A sector size of 0 is replaced by 1 for this message, to avoid a division by zero. */
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "\nBSD offset %lu, nbr_part %u, CHS=(%u,%u,%u) ",
              (unsigned long)(partition->part_offset / (sector_size != 0 ? sector_size : 1)),
              entries, (unsigned int)le32(l + BSD_CYLINDERS),
              (unsigned int)le32(l + BSD_TRACKS_PER_CYLINDER),
              (unsigned int)le32(l + BSD_SECTORS_PER_TRACK));
  /* The entry table must also fit in the one sector the label came in. */
  if (entries > max_entries || BSD_ENTRIES_AT + BSD_ENTRY_SIZE * entries > SIGNATURE_SECTOR_SIZE)
    return 1;
  /* The stored checksum word lies inside the summed range, so a sound label XORs to 0 and the
     remainder is the correction the message prints. The range grows with the entry count: 8
     entries cover 148 + 16 * 8 = 276 bytes. The bound tested above allows 22 entries at most (500
     bytes), which keeps the loop inside the sector whatever max_entries is. */
  for (i = 0; i < BSD_ENTRIES_AT + BSD_ENTRY_SIZE * entries; i += 2)
    crc ^= le16(l + i);
  if (crc != 0)
    write_log(LOG_LEVEL_ERROR, "Bad CRC! CRC must be xor'd by %04X\n", crc);
  else if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "CRC Ok\n");
  /* The entries are listed even when the checksum is bad, so the log shows what the label held;
     the rejection follows after the loop. */
  if (verbose > 0) {
    for (i = 0; i < entries; i++) {
      const uint8_t *e = l + BSD_ENTRIES_AT + BSD_ENTRY_SIZE * i;
      if (e[BSD_ENTRY_FS_TYPE] == BSD_FS_UNUSED)
        continue;
      /* Letters follow the slot number, and unused slots still use up theirs: if slot 1 is empty,
         slot 2 is still "c". */
      write_log(LOG_LEVEL_INFO, "BSD %c: ", 'a' + i);
      switch (e[BSD_ENTRY_FS_TYPE]) {
      case BSD_FS_BSDFFS:
        write_log(LOG_LEVEL_INFO, "4.2BSD fast filesystem");
        break;
      case BSD_FS_BSDLFS:
        write_log(LOG_LEVEL_INFO, "4.4BSD log-structured filesystem");
        break;
      case BSD_FS_SWAP:
        write_log(LOG_LEVEL_INFO, "swap");
        break;
      default:
        write_log(LOG_LEVEL_INFO, "type %02X", (unsigned int)e[BSD_ENTRY_FS_TYPE]);
        break;
      }
      write_log(LOG_LEVEL_INFO, ", offset %9u, size %9u ",
                (unsigned int)le32(e + BSD_ENTRY_OFFSET),
                (unsigned int)le32(e + BSD_ENTRY_SIZE_SECTORS));
      write_log(LOG_LEVEL_INFO, " -> ");
      write_log(LOG_LEVEL_INFO, "\n");
    }
  }
  if (crc != 0)
    return 1;
  /* Any limit other than 8 yields the OpenBSD type, whatever number of entries the label really
     has. */
  partition->upart_type = max_entries == BSD_FREEBSD_ENTRIES ? UP_FREEBSD : UP_OPENBSD;
  if (dump != 0)
    log_dump_bytes(l, SIGNATURE_SECTOR_SIZE);
  return 0;
}

/* The magic stands at both ends of the label's fixed part; asking for both makes a chance match in
   unrelated data far less likely. */
static int bsd_magic(const uint8_t *l)
{
  return le32(l + BSD_MAGIC) == BSD_DISKMAGIC && le32(l + BSD_MAGIC2) == BSD_DISKMAGIC;
}

int check_BSD(disk_record *disk, part_record *partition, int verbose, unsigned int max_entries)
{
  uint8_t *l = read_part_bytes(disk, partition, SIGNATURE_SECTOR_SIZE, BSD_LABEL_SECTOR);
  int result = 1;
  if (l == NULL)
    return 1;
  /* The magics are tested first because test_BSD_label does not look at them and would log a
     checksum error for a sector that is no label at all. */
  if (bsd_magic(l) &&
      test_BSD_label(disk->sector_size, l, partition, verbose, 0, max_entries) == 0) {
    copy_name_field(partition->volume_name, (const char *)l + BSD_PACK_NAME, BSD_PACK_NAME_SIZE);
    result = 0;
  }
  free(l);
  return result;
}

/* Takes a label already in memory and derives type and size from it. part_offset must already be
   the partition's start, because the size is measured from there and the offset is not changed
   here. */
int recover_BSD(disk_record *disk, const void *label, part_record *partition, int verbose,
                int dump)
{
  const uint8_t *l = (const uint8_t *)label;
  const uint32_t ss = disk->sector_size;
  unsigned int entries;
  unsigned int i;
  uint64_t end = 0;
  if (!bsd_magic(l))
    return 1;
  /* The smaller limit is tried first, so a label with up to 8 entries is taken as FreeBSD and one
     with 9 to 16 as OpenBSD. With the order reversed, each valid label would end up as OpenBSD. A
     label with a bad checksum and at most 8 entries fails both tries and is logged twice. */
  if (test_BSD_label(ss, l, partition, verbose, dump, BSD_FREEBSD_ENTRIES) == 0)
    partition->mbr_type_id = MBR_TYPE_FREEBSD;
  else if (test_BSD_label(ss, l, partition, verbose, dump, BSD_OPENBSD_ENTRIES) == 0)
    partition->mbr_type_id = MBR_TYPE_OPENBSD;
  else
    return 1;
  /* The label's entries count sectors from the disk start; the volume
   * reaches to the end of the furthest one. */
  entries = le16(l + BSD_PARTITION_COUNT);
  for (i = 0; i < entries; i++) {
    const uint8_t *e = l + BSD_ENTRIES_AT + BSD_ENTRY_SIZE * i;
    /* The offset is widened before the addition, so neither the sum nor the product can wrap at 32
       bits. With 512-byte sectors, an entry at sector 63 of 1,000 sectors ends at byte 544,256;
       for a partition starting at byte 32,256 the size is then 512,000. */
    const uint64_t e_end =
        ((uint64_t)le32(e + BSD_ENTRY_OFFSET) + le32(e + BSD_ENTRY_SIZE_SECTORS)) * ss;
    if (e[BSD_ENTRY_FS_TYPE] != BSD_FS_UNUSED && e_end > end)
      end = e_end;
  }
  /* When no used entry ends beyond the partition's start, the subtraction would wrap, so part_size
     keeps the value it had. */
  if (end > partition->part_offset)
    partition->part_size = end - partition->part_offset;
  copy_name_field(partition->volume_name, (const char *)l + BSD_PACK_NAME, BSD_PACK_NAME_SIZE);
  partition->description_text[0] = '\0';
  return 0;
}

/* ---- HPFS ---- */

static int hpfs_magic(const uint8_t *bs)
{
  return bs[BOOT_SIGNATURE] == 0x55 && bs[BOOT_SIGNATURE + 1] == 0xAA &&
         memcmp(bs + HPFS_OEM, "IBM", 3) == 0;
}

static void hpfs_set(disk_record *disk, const uint8_t *bs, part_record *partition, int verbose)
{
  /* The 16-bit count takes precedence, and 0 in it means that the volume is too large for it and
     the 32-bit count applies. For 0 and 409,600 with 512-byte sectors the size is 209,715,200
     bytes. The count is held in 64 bits so that the product below cannot overflow. */
  const uint64_t sectors =
      le16(bs + HPFS_SECTORS16) != 0 ? le16(bs + HPFS_SECTORS16) : le32(bs + HPFS_SECTORS32);
  if (verbose > 0)
    log_start_chs(disk, partition, "\nHPFS maybe at %u/%u/%u\n");
  partition->upart_type = UP_HPFS;
  partition->part_size = sectors * le16(bs + HPFS_BYTES_PER_SECTOR);
}

/* Reads one whole disk sector rather than a fixed 512 bytes. Unlike the other check functions
   here, a match also sets part_size, since hpfs_set is shared with recover_HPFS. */
int check_HPFS(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk->sector_size;
  /* never smaller than the 512 bytes the signature test looks at */
  uint8_t *bs =
      (uint8_t *)alloc_zeroed_or_exit(ss < SIGNATURE_SECTOR_SIZE ? SIGNATURE_SECTOR_SIZE : ss);
  int result = 1;
  /* With sectors below 512 bytes the rest of the buffer stays zero, so the 0x55 0xAA test at byte
     510 fails and the result is "no match". */
  if (disk->pread(disk, bs, ss, partition->part_offset) != (int)ss) {
    write_log(LOG_LEVEL_ERROR, "check_HPFS: Read error\n");
  } else if (hpfs_magic(bs)) {
    hpfs_set(disk, bs, partition, verbose);
    result = 0;
  } else if (verbose > 0) {
    write_log(LOG_LEVEL_INFO, "\n\ntest_HPFS()\n");
  }
  free(bs);
  return result;
}

int recover_HPFS(disk_record *disk, const void *sector, part_record *partition, int verbose)
{
  const uint8_t *bs = (const uint8_t *)sector;
  if (!hpfs_magic(bs))
    return 1;
  hpfs_set(disk, bs, partition, verbose);
  partition->mbr_type_id = MBR_TYPE_NTFS;
  return 0;
}

/* ---- ISO9660 ---- */

static int iso_magic(const uint8_t *d)
{
  return d[ISO_TYPE] == ISO_TYPE_PRIMARY &&
         memcmp(d + ISO_ID, ISO_STANDARD_ID, sizeof(ISO_STANDARD_ID) - 1) == 0;
}

/* Tells whether the volume size and the block size each read the same in both byte orders. Images
   exist where one copy was left out or is wrong; then neither size is relied on. */
static int iso_both_endian_agree(const uint8_t *d)
{
  return le32(d + ISO_SPACE_SIZE_LE) == be32(d + ISO_SPACE_SIZE_BE) &&
         le16(d + ISO_BLOCK_SIZE_LE) == be16(d + ISO_BLOCK_SIZE_BE);
}

/* The description records the outcome of the size comparison: "ISO9660" when the copies agree,
   plain "ISO" when they do not. The volume id is padded with spaces on the disk, hence the
   trimming copy. */
static void iso_set(const uint8_t *d, part_record *partition)
{
  partition->upart_type = UP_ISO;
  copy_name_field_trimmed(partition->volume_name, (const char *)d + ISO_VOLUME_ID,
                          ISO_VOLUME_ID_SIZE);
  strcpy(partition->description_text, iso_both_endian_agree(d) ? "ISO9660" : "ISO");
}

int check_ISO(disk_record *disk, part_record *partition)
{
  uint8_t *d = read_part_bytes(disk, partition, ISO_DESCRIPTOR_SIZE, ISO_DESCRIPTOR_OFFSET);
  int result = 1;
  if (d == NULL)
    return 1;
  if (iso_magic(d)) {
    iso_set(d, partition);
    result = 0;
  }
  free(d);
  return result;
}

int recover_ISO(disk_record *disk, const void *descriptor, part_record *partition)
{
  const uint8_t *d = (const uint8_t *)descriptor;
  (void)disk;
  if (!iso_magic(d))
    return 1;
  iso_set(d, partition);
  /* If the copies disagree, the descriptor is still accepted, but block_size and part_size keep
     their earlier values. Otherwise, 350,000 blocks of 2,048 bytes give 716,800,000 bytes. */
  if (iso_both_endian_agree(d)) {
    partition->block_size = le16(d + ISO_BLOCK_SIZE_LE);
    partition->part_size = (uint64_t)le32(d + ISO_SPACE_SIZE_LE) * partition->block_size;
  }
  return 0;
}

/* ---- NetWare ---- */

static int netware_magic(const uint8_t *bs)
{
  return memcmp(bs + NETWARE_MAGIC, NETWARE_MAGIC_TEXT, sizeof(NETWARE_MAGIC_TEXT) - 1) == 0;
}

int check_Netware(disk_record *disk, part_record *partition)
{
  uint8_t *bs = read_part_bytes(disk, partition, SIGNATURE_SECTOR_SIZE, 0);
  int result = 1;
  if (bs == NULL)
    return 1;
  if (netware_magic(bs)) {
    partition->upart_type = UP_NETWARE;
    result = 0;
  }
  free(bs);
  return result;
}

int recover_Netware(disk_record *disk, const void *sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)sector;
  if (!netware_magic(bs))
    return 1;
  partition->upart_type = UP_NETWARE;
  /* The count is in disk sectors, so it is scaled by the disk's own sector size, in 64 bits. */
  partition->part_size = (uint64_t)le32(bs + NETWARE_SECTORS) * disk->sector_size;
  partition->mbr_type_id = MBR_TYPE_NETWARE;
  partition->volume_name[0] = '\0';
  partition->description_text[0] = '\0';
  return 0;
}

/* ---- System V ---- */

/* 1 little-endian file system, 2 big-endian, 0 none */
static int sysv4_order(const uint8_t *sb)
{
  const uint32_t magic = le32(sb + SYSV4_MAGIC);
  if (magic == SYSV4_MAGIC_LE)
    return 1;
  if (magic == SYSV4_MAGIC_BE)
    return 2;
  return 0;
}

static void sysv4_set(disk_record *disk, const uint8_t *sb, part_record *partition, int verbose)
{
  if (verbose > 0)
    log_start_chs(disk, partition, "\nSYSV4 Marker at %u/%u/%u\n");
  partition->upart_type = UP_SYSV4;
  copy_name_field(partition->volume_name, (const char *)sb + SYSV4_NAME, SYSV4_NAME_SIZE);
  strcpy(partition->description_text, "SysV4");
}

/* Accepts either byte order on the magic alone. The block type is examined only in recover_sysv4,
   so a volume can pass here and still be refused there. */
int check_sysv4(disk_record *disk, part_record *partition, int verbose)
{
  uint8_t *sb = read_part_bytes(disk, partition, SIGNATURE_SECTOR_SIZE, SYSV4_SUPER_OFFSET);
  int result = 1;
  if (sb == NULL)
    return 1;
  if (sysv4_order(sb) != 0) {
    sysv4_set(disk, sb, partition, verbose);
    result = 0;
  }
  free(sb);
  return result;
}

int recover_sysv4(disk_record *disk, const void *sector, part_record *partition, int verbose,
                  int dump)
{
  const uint8_t *sb = (const uint8_t *)sector;
  /* The order found from the magic governs how the other numbers are read, so it has to be settled
     before blocks and type are used. */
  const int order = sysv4_order(sb);
  uint32_t blocks;
  uint32_t type;
  if (order == 0)
    return 1;
  blocks = le32(sb + SYSV4_BLOCKS);
  type = le32(sb + SYSV4_TYPE);
  if (order == 2) {
    blocks = swap32(blocks);
    type = swap32(type);
  }
  /* block sizes 512, 1,024 and 2,048 bytes */
  if (type < SYSV4_TYPE_MIN || type > SYSV4_TYPE_MAX)
    return 1;
  sysv4_set(disk, sb, partition, verbose);
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "\nrecover_sysv4\n");
  if (dump != 0)
    log_dump_bytes(sb, SIGNATURE_SECTOR_SIZE);
  /* The range test on type must come first: type 0 would make type - 1 wrap to a huge shift. For
     type 2 the block is 512 << 1 = 1,024 bytes, so 10,000 blocks make 10,240,000 bytes. */
  partition->part_size = (uint64_t)blocks * ((uint64_t)SYSV4_BLOCK_UNIT << (type - 1));
  partition->mbr_type_id = MBR_TYPE_SYSV;
  return 0;
}

/* ---- BeFS ---- */

static int befs_magic(const uint8_t *sb)
{
  return le32(sb + BEFS_MAGIC1) == BEFS_MAGIC1_VALUE &&
         le32(sb + BEFS_MAGIC2) == BEFS_MAGIC2_VALUE && le32(sb + BEFS_MAGIC3) == BEFS_MAGIC3_VALUE;
}

static void befs_set(const uint8_t *sb, part_record *partition)
{
  partition->upart_type = UP_BEOS;
  copy_name_field(partition->volume_name, (const char *)sb + BEFS_NAME, BEFS_NAME_SIZE);
  partition->description_text[0] = '\0';
}

int check_BeFS(disk_record *disk, part_record *partition)
{
  uint8_t *sb = read_part_bytes(disk, partition, SIGNATURE_SECTOR_SIZE, BEFS_SUPER_OFFSET);
  int result = 1;
  if (sb == NULL)
    return 1;
  if (befs_magic(sb)) {
    befs_set(sb, partition);
    result = 0;
  }
  free(sb);
  return result;
}

int recover_BeFS(disk_record *disk, const void *sector, part_record *partition, int dump)
{
  const uint8_t *sb = (const uint8_t *)sector;
  /* Both fields are read before the magic is known to be right; this is harmless as they lie
     within the sector, and they are not used until the magic and the range tests have passed. */
  const uint32_t shift = le32(sb + BEFS_BLOCK_SHIFT);
  const uint64_t blocks = le64(sb + BEFS_BLOCKS);
  if (!befs_magic(sb))
    return 1;
  /* BeFS blocks are 1,024 to 8,192 bytes; the size must not overflow */
  if (shift < BEFS_MIN_BLOCK_SHIFT || shift > BEFS_MAX_BLOCK_SHIFT ||
      blocks > (UINT64_MAX >> shift))
    return 1;
  befs_set(sb, partition);
  if (dump != 0) {
    log_start_chs(disk, partition, "\nBeFS magic value at %u/%u/%u\n");
    log_dump_bytes(sb, SIGNATURE_SECTOR_SIZE);
  }
  /* The test above compared blocks with UINT64_MAX >> shift, so no bits are lost. With a shift of
     11, 500,000 blocks give 1,024,000,000 bytes. */
  partition->part_size = blocks << shift;
  partition->mbr_type_id = MBR_TYPE_BEOS;
  return 0;
}

/* ---- btrfs ---- */

static int btrfs_magic(const uint8_t *sb)
{
  return memcmp(sb + BTRFS_MAGIC, BTRFS_MAGIC_TEXT, sizeof(BTRFS_MAGIC_TEXT) - 1) == 0 &&
         le32(sb + BTRFS_DEVICE_SECTOR_SIZE) != 0;
}

/* The description is written first and then extended, so strcpy must stay ahead of strcat. The
   backup note depends on what the superblock says of itself, not on where it was read. */
static void btrfs_set(const uint8_t *sb, part_record *partition)
{
  partition->upart_type = UP_BTRFS;
  copy_name_field(partition->volume_name, (const char *)sb + BTRFS_LABEL, BTRFS_LABEL_COPIED);
  strcpy(partition->description_text, "btrfs");
  /* A superblock records its own position on the device it belongs to: the
   * primary says 65,536 whatever the partition's place on the disk. */
  if (le64(sb + BTRFS_BYTENR) != BTRFS_SUPER_OFFSET)
    strcat(partition->description_text, " Backup superblock");
}

int check_btrfs(disk_record *disk, part_record *partition)
{
  uint8_t *sb = read_part_bytes(disk, partition, BTRFS_SUPER_SIZE, BTRFS_SUPER_OFFSET);
  int result = 1;
  if (sb == NULL)
    return 1;
  if (btrfs_magic(sb)) {
    btrfs_set(sb, partition);
    result = 0;
  }
  free(sb);
  return result;
}

int recover_btrfs(disk_record *disk, const void *superblock, part_record *partition,
                  int verbose, int dump)
{
  const uint8_t *sb = (const uint8_t *)superblock;
  if (!btrfs_magic(sb))
    return 1;
  btrfs_set(sb, partition);
  if (dump != 0) {
    log_start_chs(disk, partition, "\nbtrfs magic value at %u/%u/%u\n");
    log_dump_bytes(sb, SIGNATURE_SECTOR_SIZE);
  }
  /* This is the size of the one device that holds the superblock, already in bytes, so no block
     size is applied. */
  partition->part_size = le64(sb + BTRFS_DEVICE_SIZE);
  partition->block_size = le32(sb + BTRFS_DEVICE_SECTOR_SIZE);
  /* The file-system UUID serves as the partition's identifier; its bytes are copied unchanged from
     the superblock. */
  memcpy(partition->partition_guid, sb + BTRFS_FSID, sizeof(partition->partition_guid));
  /* The primary position is recorded even when the superblock at hand is a backup copy. */
  partition->first_superblock_offset = BTRFS_SUPER_OFFSET;
  partition->superblock_size = BTRFS_SUPER_SIZE;
  partition->mbr_type_id = MBR_TYPE_LINUX;
  memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, sizeof(partition->gpt_type_guid));
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "recover_btrfs: part_size %lu\n",
              (unsigned long)partition->part_size);
  return 0;
}

/* ---- cramfs ---- */

static int cramfs_magic(const uint8_t *sb)
{
  return le32(sb + CRAMFS_MAGIC) == CRAMFS_MAGIC_VALUE;
}

static void cramfs_set(disk_record *disk, const uint8_t *sb, part_record *partition,
                       int verbose)
{
  if (verbose > 0)
    log_start_chs(disk, partition, "\ncramfs Marker at %u/%u/%u\n");
  partition->upart_type = UP_CRAMFS;
  copy_name_field(partition->volume_name, (const char *)sb + CRAMFS_NAME, CRAMFS_NAME_SIZE);
  strcpy(partition->description_text, "cramfs");
}

int check_cramfs(disk_record *disk, part_record *partition, int verbose)
{
  uint8_t *sb = read_part_bytes(disk, partition, SIGNATURE_SECTOR_SIZE, CRAMFS_SUPER_OFFSET);
  int result = 1;
  if (sb == NULL)
    return 1;
  if (cramfs_magic(sb)) {
    cramfs_set(disk, sb, partition, verbose);
    result = 0;
  }
  free(sb);
  return result;
}

int recover_cramfs(disk_record *disk, const void *superblock, part_record *partition,
                   int verbose, int dump)
{
  const uint8_t *sb = (const uint8_t *)superblock;
  if (!cramfs_magic(sb))
    return 1;
  cramfs_set(disk, sb, partition, verbose);
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "\nrecover_cramfs\n");
  if (dump != 0)
    log_dump_bytes(sb, SIGNATURE_SECTOR_SIZE);
  /* The superblock stores its size in bytes, so it needs no scaling; being a 32-bit field, it
     limits the result to just under 4 GiB. */
  partition->part_size = le32(sb + CRAMFS_SIZE);
  partition->mbr_type_id = MBR_TYPE_LINUX;
  memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, sizeof(partition->gpt_type_guid));
  return 0;
}

/* ---- GFS2 ---- */

static int gfs2_magic(const uint8_t *sb)
{
  /* GFS2 numbers are big-endian, so they are compared byte by byte and the host's byte order plays
     no part. The format value 0x64 is 100, which separates a superblock from other GFS2 metadata
     blocks that begin with the same magic. */
  static const uint8_t magic[4] = {0x01, 0x16, 0x19, 0x70};
  static const uint8_t format[4] = {0x00, 0x00, 0x00, 0x64};
  return memcmp(sb + GFS2_MAGIC, magic, 4) == 0 && memcmp(sb + GFS2_FORMAT, format, 4) == 0;
}

/* Leaves volume_name as it was, unlike the setters above that copy a name from the superblock. */
static void gfs2_set(part_record *partition)
{
  partition->upart_type = UP_GFS2;
  partition->description_text[0] = '\0';
}

int check_gfs2(disk_record *disk, part_record *partition)
{
  uint8_t *sb = read_part_bytes(disk, partition, SIGNATURE_SECTOR_SIZE, GFS2_SUPER_OFFSET);
  int result = 1;
  if (sb == NULL)
    return 1;
  if (gfs2_magic(sb)) {
    gfs2_set(partition);
    result = 0;
  }
  free(sb);
  return result;
}

int recover_gfs2(disk_record *disk, const void *superblock, part_record *partition,
                 int verbose, int dump)
{
  const uint8_t *sb = (const uint8_t *)superblock;
  (void)verbose;
  if (!gfs2_magic(sb))
    return 1;
  gfs2_set(partition);
  if (dump != 0) {
    log_start_chs(disk, partition, "\ngfs2 magic value at %u/%u/%u\n");
    log_dump_bytes(sb, SIGNATURE_SECTOR_SIZE);
  }
  partition->part_size = disk->sector_size;
  partition->mbr_type_id = MBR_TYPE_LINUX;
  return 0;
}

/* The first match wins and later formats are not tried. Each check writes to the partition only
   after its magic has matched, so a failed one leaves nothing behind for the next. An unreadable
   superblock counts as "no match", so a failed read at one position does not stop the other tests. */
int check_linux(disk_record *disk, part_record *partition, int verbose)
{
  if (check_cramfs(disk, partition, verbose) == 0)
    return 0;
  if (check_btrfs(disk, partition) == 0)
    return 0;
  if (check_gfs2(disk, partition) == 0)
    return 0;
  return 1;
}
