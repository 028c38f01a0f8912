/*
 * Recognises on-disk formats by their magic values and records what it finds in a part_record. The
 * check functions read the bytes themselves, at a fixed distance from part_offset through
 * disk->pread, while the recover functions take a sector that is already in memory and also derive
 * fields such as the size and the MBR type. Both sides share the static magic tests and, for most
 * formats, a setter. They return 0 for a match and 1 otherwise, and the record is written only
 * after the signature and the limits have been accepted, so a refused sector leaves it unchanged.
 * No state is kept between calls.
 */
#include "disklayer/fs_signatures.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/engine_log.h"
#include "disklayer/le.h"
#include "disklayer/part_gpt.h"

#define BSD_DISKMAGIC 0x82564557u
/* Byte offset of the entry table inside the label; each entry takes 16 bytes. With the 512-byte
   limit below, at most 22 entries fit, since 148 + 16 * 22 = 500. */
#define BSD_ENTRIES_AT 148u
#define BSD_LABEL_SECTOR 512u
#define BTRFS_SUPER_OFFSET 65536u
#define BTRFS_SUPER_SIZE 4096u
#define GFS2_SUPER_OFFSET 65536u
#define ISO_DESCRIPTOR_OFFSET 32768u
#define ISO_DESCRIPTOR_SIZE 2048u

static uint32_t be32(const uint8_t *p)
{
  /* Assembled byte by byte, so the pointer needs no alignment. The casts come before the shifts
     because a byte of 0x80 or more shifted left by 24 would overflow a plain int. */
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint16_t be16(const uint8_t *p)
{
  return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t swap32(uint32_t v)
{
  /* Reverses the byte order: 0x207E18FD becomes 0xFD187E20. */
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

/* count bytes at part_offset + distance, or NULL after a short read. */
static uint8_t *read_part_bytes(disk_record *disk, const part_record *partition, uint32_t count,
                                uint64_t distance)
{
  /* The caller owns the returned buffer and must free it; on a short read it is released here
     instead. */
  uint8_t *buffer = (uint8_t *)alloc_zeroed_or_exit(count);
  if (disk->pread(disk, buffer, count, partition->part_offset + distance) != (int)count) {
    free(buffer);
    return NULL;
  }
  return buffer;
}

/* The format must hold exactly three conversions, filled in the order cylinder, head, sector from
   the current part_offset. A caller that changes part_offset first logs the new place. */
static void log_start_chs(const disk_record *disk, const part_record *partition,
                          const char *format)
{
  write_log(LOG_LEVEL_INFO, format, offset_to_cylinder(disk, partition->part_offset),
            offset_to_head(disk, partition->part_offset),
            offset_to_sector(disk, partition->part_offset));
}

/* ---- exFAT ---- */

/* Sector sizes 512 to 4,096 bytes and clusters of at most 32 MiB, as the
 * exFAT layout allows; anything else cannot size a read or a shift. */
static int exfat_shifts_ok(const uint8_t *bs)
{
  /* Both bytes are base-2 logarithms. With 512-byte sectors (shift 9) the cluster shift may reach
     16, and 9 + 16 = 25 gives 32 MiB. The upper limit on bps_shift is tested first, so the
     unsigned subtraction 25 - bps_shift cannot wrap. */
  const unsigned int bps_shift = bs[108];
  const unsigned int spc_shift = bs[109];
  return bps_shift >= 9 && bps_shift <= 12 && spc_shift <= 25 - bps_shift;
}

/* Tests only the name and the shifts, not the 0x55 0xAA ending; check_exFAT and recover_exFAT test
   that themselves through exfat_signed. A match also guarantees that the shifts in the sector can
   be used without a further range test. */
int test_exFAT(const void *sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)sector;
  if (memcmp(bs + 3, "EXFAT   ", 8) != 0 || !exfat_shifts_ok(bs))
    return 1;
  partition->upart_type = UP_EXFAT;
  return 0;
}

/* The text depends on second_superblock_offset, so that field has to be settled before this call,
   as recover_exFAT does. */
void set_exFAT_info(part_record *partition)
{
  partition->volume_name[0] = '\0';
  strcpy(partition->description_text, partition->second_superblock_offset != 0
                                          ? "exFAT found using backup sector!"
                                          : "exFAT");
}

static int exfat_signed(const uint8_t *bs)
{
  return bs[510] == 0x55 && bs[511] == 0xAA;
}

int check_exFAT(disk_record *disk, part_record *partition)
{
  uint8_t *bs = read_part_bytes(disk, partition, 512, 0);
  int result = 1;
  if (bs == NULL)
    return 1;
  if (exfat_signed(bs) && test_exFAT(bs, partition) == 0) {
    set_exFAT_info(partition);
    result = 0;
  }
  free(bs);
  return result;
}

/* On entry part_offset must be the place where the sector was found, because comparing it with the
   start stored in the sector is what tells a backup boot sector from the main one. */
int recover_exFAT(disk_record *disk, const void *sector, part_record *partition)
{
  const uint8_t *bs = (const uint8_t *)sector;
  uint64_t boot_region;
  uint64_t volume_start;
  /* The volume length (at 72) and the volume start (at 64) are 64-bit sector counts from the disk.
     Dividing UINT64_MAX by the sector size refuses values whose product would wrap, and the zero
     test has to precede these divisions. */
  if (!exfat_signed(bs) || disk->sector_size == 0 ||
      le64(bs + 72) > UINT64_MAX / disk->sector_size || le64(bs + 64) > UINT64_MAX / disk->sector_size)
    return 1;
  if (test_exFAT(bs, partition) != 0)
    return 1;
  /* A boot region is 12 sectors of the volume's own sector size: 6,144 bytes for shift 9 and
     49,152 for shift 12, so the narrowing to 32 bits below loses nothing. */
  boot_region = (uint64_t)12 << bs[108];
  partition->first_superblock_offset = 0;
  partition->superblock_size = (uint32_t)boot_region;
  memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
  partition->mbr_type_id = 0x07;
  partition->part_size = le64(bs + 72) * disk->sector_size;
  volume_start = le64(bs + 64) * disk->sector_size;
  /* The backup region directly follows the main one. For a volume starting at sector 2,048 with
     512-byte sectors, the start is 1,048,576 and the backup lies at 1,054,720; a sector found
     there moves part_offset back to 1,048,576 and stores 6,144 as the backup's distance. */
  if (volume_start + boot_region == partition->part_offset) {
    partition->second_superblock_offset = boot_region;
    partition->part_offset = volume_start;
  }
  set_exFAT_info(partition);
  return 0;
}

/* Byte offset of a cluster from the start of the volume, not of the disk. Cluster numbers begin at
   2, so smaller ones give UINT64_MAX, as do shifts out of range. With 512-byte sectors, 8 sectors
   per cluster and the heap at sector 4,096, cluster 5 is at sector 3 * 8 + 4,096 = 4,120, byte
   2,109,440. */
uint64_t exFAT_cluster_offset(const void *boot_sector, uint32_t cluster)
{
  const uint8_t *bs = (const uint8_t *)boot_sector;
  if (!exfat_shifts_ok(bs) || cluster < 2)
    return UINT64_MAX;
  /* 64-bit throughout: heaps past 2^32 sectors must not wrap. */
  return ((((uint64_t)cluster - 2) << bs[109]) + le32(bs + 88)) << bs[108];
}

int exFAT_read_cluster(disk_record *disk, const part_record *partition, const void *boot_sector,
                       void *buffer, uint32_t cluster)
{
  /* The buffer must hold a whole cluster, which can be 32 MiB. A short read is not turned into -1
     here: the result of pread is passed on, and the caller has to compare it with the cluster
     size. */
  const uint8_t *bs = (const uint8_t *)boot_sector;
  const uint64_t offset = exFAT_cluster_offset(bs, cluster);
  /* This test also covers the shifts used below, since exFAT_cluster_offset returns UINT64_MAX
     when they are out of range. */
  if (offset == UINT64_MAX)
    return -1;
  return disk->pread(disk, buffer, (uint32_t)1 << (bs[108] + bs[109]),
                     partition->part_offset + offset);
}

/* ---- BSD disklabel ---- */

int test_BSD_label(unsigned int sector_size, const void *label, part_record *partition,
                   int verbose, int dump, unsigned int max_entries)
{
  /* The label must be a buffer of at least 512 bytes. sector_size serves only to print the offset
     in sectors, and a zero there is replaced by 1 to keep the division defined. */
  const uint8_t *l = (const uint8_t *)label;
  const unsigned int entries = le16(l + 138);
  unsigned int i;
  unsigned int crc = 0;
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "\nBSD offset %lu, nbr_part %u, CHS=(%u,%u,%u) ",
              (unsigned long)(partition->part_offset / (sector_size != 0 ? sector_size : 1)),
              entries, (unsigned int)le32(l + 52), (unsigned int)le32(l + 48),
              (unsigned int)le32(l + 44));
  /* The entry table must also fit in the one sector the label came in. */
  if (entries > max_entries || BSD_ENTRIES_AT + 16u * entries > BSD_LABEL_SECTOR)
    return 1;
  /* The checksum word is part of the range, so an intact label XORs to 0. The range covers the
     header and the used entries: 8 entries give 148 + 128 = 276 bytes, or 138 words. A non-zero
     remainder is the value the stored checksum would have to be XORed with to make the label pass. */
  for (i = 0; i < BSD_ENTRIES_AT + 16u * entries; i += 2)
    crc ^= le16(l + i);
  if (crc != 0)
    write_log(LOG_LEVEL_ERROR, "Bad CRC! CRC must be xor'd by %04X\n", crc);
  else if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "CRC Ok\n");
  /* The entries are listed even after a checksum mismatch, which is why the refusal comes only
     after this block. */
  if (verbose > 0) {
    for (i = 0; i < entries; i++) {
      const uint8_t *e = l + BSD_ENTRIES_AT + 16u * i;
      if (e[12] == 0)
        continue;
      /* The letter follows the position in the table, so skipped entries leave gaps: if entry 1 is
         unused, a is followed by c. */
      write_log(LOG_LEVEL_INFO, "BSD %c: ", 'a' + i);
      switch (e[12]) {
      case 7:
        write_log(LOG_LEVEL_INFO, "4.2BSD fast filesystem");
        break;
      case 9:
        write_log(LOG_LEVEL_INFO, "4.4BSD log-structured filesystem");
        break;
      case 1:
        write_log(LOG_LEVEL_INFO, "swap");
        break;
      default:
        write_log(LOG_LEVEL_INFO, "type %02X", (unsigned int)e[12]);
        break;
      }
      write_log(LOG_LEVEL_INFO, ", offset %9u, size %9u ", (unsigned int)le32(e + 4),
                (unsigned int)le32(e));
      write_log(LOG_LEVEL_INFO, " -> ");
      write_log(LOG_LEVEL_INFO, "\n");
    }
  }
  if (crc != 0)
    return 1;
  /* The flavour follows from the limit the caller passed, not from the number of entries: a label
     with 5 entries tested with a limit of 16 is marked UP_OPENBSD. */
  partition->upart_type = max_entries == 8 ? UP_FREEBSD : UP_OPENBSD;
  if (dump != 0)
    log_dump_bytes(l, 512);
  return 0;
}

/* The magic must appear twice, at the start and at byte 132, before the entry count at 138 is
   relied on. */
static int bsd_magic(const uint8_t *l)
{
  return le32(l) == BSD_DISKMAGIC && le32(l + 132) == BSD_DISKMAGIC;
}

/* The label is expected 512 bytes into the partition whatever the disk's sector size. max_entries
   should be 8 or 16, as it also decides the type that test_BSD_label sets. */
int check_BSD(disk_record *disk, part_record *partition, int verbose, unsigned int max_entries)
{
  uint8_t *l = read_part_bytes(disk, partition, 512, BSD_LABEL_SECTOR);
  int result = 1;
  if (l == NULL)
    return 1;
  if (bsd_magic(l) &&
      test_BSD_label(disk->sector_size, l, partition, verbose, 0, max_entries) == 0) {
    copy_name_field(partition->volume_name, (const char *)l + 24, 16);
    result = 0;
  }
  free(l);
  return result;
}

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
  /* The smaller limit has to be tried first, because a label with 8 entries or fewer would pass
     the limit of 16 as well. One with 9 to 16 entries fails the first call on its count and is
     accepted by the second. */
  if (test_BSD_label(ss, l, partition, verbose, dump, 8) == 0)
    partition->mbr_type_id = 0xA5;
  else if (test_BSD_label(ss, l, partition, verbose, dump, 16) == 0)
    partition->mbr_type_id = 0xA6;
  else
    return 1;
  /* The label's entries count sectors from the disk start; the volume
   * reaches to the end of the furthest one. */
  entries = le16(l + 138);
  /* The count was bounded by test_BSD_label, so every entry read here lies inside the 512-byte
     label. */
  for (i = 0; i < entries; i++) {
    const uint8_t *e = l + BSD_ENTRIES_AT + 16u * i;
    /* Widened before adding and multiplying, as both fields are 32 bits. An entry at sector 63
       with 1,000 sectors ends at 1,063 * 512 = 544,256. */
    const uint64_t e_end = ((uint64_t)le32(e + 4) + le32(e)) * ss;
    if (e[12] != 0 && e_end > end)
      end = e_end;
  }
  /* When no used entry ends beyond part_offset, the subtraction would wrap, so part_size keeps its
     former value. */
  if (end > partition->part_offset)
    partition->part_size = end - partition->part_offset;
  copy_name_field(partition->volume_name, (const char *)l + 24, 16);
  partition->description_text[0] = '\0';
  return 0;
}

/* ---- HPFS ---- */

static int hpfs_magic(const uint8_t *bs)
{
  return bs[510] == 0x55 && bs[511] == 0xAA && memcmp(bs + 3, "IBM", 3) == 0;
}

static void hpfs_set(disk_record *disk, const uint8_t *bs, part_record *partition, int verbose)
{
  /* The 16-bit sector count is used unless it is 0; larger volumes store theirs in the 32-bit
     field at 32. The 64-bit type keeps the multiplication by the bytes per sector from wrapping. */
  const uint64_t sectors = le16(bs + 19) != 0 ? le16(bs + 19) : le32(bs + 32);
  if (verbose > 0)
    log_start_chs(disk, partition, "\nHPFS maybe at %u/%u/%u\n");
  partition->upart_type = UP_HPFS;
  partition->part_size = sectors * le16(bs + 11);
}

int check_HPFS(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk->sector_size;
  /* never smaller than the 512 bytes the signature test looks at */
  uint8_t *bs = (uint8_t *)alloc_zeroed_or_exit(ss < 512 ? 512 : ss);
  int result = 1;
  /* Reads one disk sector rather than a fixed 512 bytes, and logs a failed read, where the checks
     built on read_part_bytes just return 1. */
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
  /* MBR type 0x07 is shared with exFAT, so upart_type is what tells the two apart. */
  partition->mbr_type_id = 0x07;
  return 0;
}

/* ---- ISO9660 ---- */

static int iso_magic(const uint8_t *d)
{
  return d[0] == 0x01 && memcmp(d + 1, "CD001", 5) == 0;
}

static int iso_both_endian_agree(const uint8_t *d)
{
  /* ISO9660 stores these numbers twice, little-endian and then big-endian. Agreement of both the
     block count (80 and 84) and the block size (128 and 130) is the evidence that they can be used
     for a size. */
  return le32(d + 80) == be32(d + 84) && le16(d + 128) == be16(d + 130);
}

static void iso_set(const uint8_t *d, part_record *partition)
{
  partition->upart_type = UP_ISO;
  copy_name_field_trimmed(partition->volume_name, (const char *)d + 40, 32);
  strcpy(partition->description_text, iso_both_endian_agree(d) ? "ISO9660" : "ISO");
}

int check_ISO(disk_record *disk, part_record *partition)
{
  /* The first volume descriptor is in sector 16 of 2,048 bytes, which is byte 32,768. */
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
  /* Without agreement the volume still counts as found, but block_size and part_size keep their
     former values. With it, 350,000 blocks of 2,048 bytes give 716,800,000 bytes. */
  if (iso_both_endian_agree(d)) {
    partition->block_size = le16(d + 128);
    partition->part_size = (uint64_t)le32(d + 80) * partition->block_size;
  }
  return 0;
}

/* ---- NetWare ---- */

static int netware_magic(const uint8_t *bs)
{
  return memcmp(bs + 1, "Nw_PaRtItIoN", 12) == 0;
}

int check_Netware(disk_record *disk, part_record *partition)
{
  uint8_t *bs = read_part_bytes(disk, partition, 512, 0);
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
  /* The cast comes before the multiplication, so sizes of 4 GiB and more do not wrap at 32 bits. */
  partition->part_size = (uint64_t)le32(bs + 20) * disk->sector_size;
  partition->mbr_type_id = 0x65;
  partition->volume_name[0] = '\0';
  partition->description_text[0] = '\0';
  return 0;
}

/* ---- System V ---- */

/* 1 little-endian file system, 2 big-endian, 0 none */
static int sysv4_order(const uint8_t *sb)
{
  /* The magic is read as little-endian in both cases; the second constant is the first with its
     bytes reversed, which shows that the other fields are big-endian. */
  const uint32_t magic = le32(sb + 504);
  if (magic == 0xFD187E20u)
    return 1;
  if (magic == 0x207E18FDu)
    return 2;
  return 0;
}

static void sysv4_set(disk_record *disk, const uint8_t *sb, part_record *partition, int verbose)
{
  if (verbose > 0)
    log_start_chs(disk, partition, "\nSYSV4 Marker at %u/%u/%u\n");
  partition->upart_type = UP_SYSV4;
  copy_name_field(partition->volume_name, (const char *)sb + 438, 6);
  strcpy(partition->description_text, "SysV4");
}

int check_sysv4(disk_record *disk, part_record *partition, int verbose)
{
  uint8_t *sb = read_part_bytes(disk, partition, 512, 512);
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
  const int order = sysv4_order(sb);
  uint32_t blocks;
  uint32_t type;
  if (order == 0)
    return 1;
  blocks = le32(sb + 4);
  type = le32(sb + 508);
  /* Both fields were read as little-endian, so a big-endian superblock needs them swapped before
     the range test on the type. */
  if (order == 2) {
    blocks = swap32(blocks);
    type = swap32(type);
  }
  /* block sizes 512, 1,024 and 2,048 bytes */
  if (type < 1 || type > 3)
    return 1;
  sysv4_set(disk, sb, partition, verbose);
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "\nrecover_sysv4\n");
  if (dump != 0)
    log_dump_bytes(sb, 512);
  /* The type is 1 to 3 at this point, so the shift is 0 to 2: type 3 gives 512 << 2 = 2,048 bytes
     per block. */
  partition->part_size = (uint64_t)blocks * ((uint64_t)512 << (type - 1));
  partition->mbr_type_id = 0x63;
  return 0;
}

/* ---- BeFS ---- */

static int befs_magic(const uint8_t *sb)
{
  /* All three magic words must match, in little-endian order; a big-endian BeFS volume is not
     recognised. */
  return le32(sb + 32) == 0x42465331u && le32(sb + 68) == 0xDD121031u &&
         le32(sb + 112) == 0x15B6830Eu;
}

static void befs_set(const uint8_t *sb, part_record *partition)
{
  partition->upart_type = UP_BEOS;
  copy_name_field(partition->volume_name, (const char *)sb, 32);
  partition->description_text[0] = '\0';
}

int check_BeFS(disk_record *disk, part_record *partition)
{
  uint8_t *sb = read_part_bytes(disk, partition, 512, 512);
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
  /* Taken before the magic test but used only after it, so the sector must be a readable
     superblock-sized buffer even when it is refused. */
  const uint32_t shift = le32(sb + 44);
  const uint64_t blocks = le64(sb + 48);
  if (!befs_magic(sb))
    return 1;
  /* BeFS blocks are 1,024 to 8,192 bytes; the size must not overflow */
  if (shift < 10 || shift > 13 || blocks > (UINT64_MAX >> shift))
    return 1;
  befs_set(sb, partition);
  if (dump != 0) {
    log_start_chs(disk, partition, "\nBeFS magic value at %u/%u/%u\n");
    log_dump_bytes(sb, 512);
  }
  /* The range test above keeps this shift exact: shift 11 with 500,000 blocks gives 1,024,000,000
     bytes. */
  partition->part_size = blocks << shift;
  partition->mbr_type_id = 0xEB;
  return 0;
}

/* ---- btrfs ---- */

static int btrfs_magic(const uint8_t *sb)
{
  /* The word at 233 is the sector size that recover_btrfs stores as block_size, so a zero there is
     refused along with a wrong magic. */
  return memcmp(sb + 64, "_BHRfS_M", 8) == 0 && le32(sb + 233) != 0;
}

static void btrfs_set(const uint8_t *sb, part_record *partition)
{
  partition->upart_type = UP_BTRFS;
  copy_name_field(partition->volume_name, (const char *)sb + 299, 79);
  /* This copy has to come first, because the backup note below is appended to it. */
  strcpy(partition->description_text, "btrfs");
  /* A superblock records its own position on the device it belongs to: the
   * primary says 65,536 whatever the partition's place on the disk. */
  if (le64(sb + 48) != BTRFS_SUPER_OFFSET)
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
    log_dump_bytes(sb, 512);
  }
  /* This is the size in the superblock's device item, so it covers this one device and not the
     total of a file system spread over several. */
  partition->part_size = le64(sb + 209);
  partition->block_size = le32(sb + 233);
  memcpy(partition->partition_guid, sb + 32, 16);
  partition->first_superblock_offset = BTRFS_SUPER_OFFSET;
  partition->superblock_size = BTRFS_SUPER_SIZE;
  partition->mbr_type_id = 0x83;
  memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "recover_btrfs: part_size %lu\n",
              (unsigned long)partition->part_size);
  return 0;
}

/* ---- cramfs ---- */

static int cramfs_magic(const uint8_t *sb)
{
  return le32(sb) == 0x28CD3D45u;
}

static void cramfs_set(disk_record *disk, const uint8_t *sb, part_record *partition,
                       int verbose)
{
  if (verbose > 0)
    log_start_chs(disk, partition, "\ncramfs Marker at %u/%u/%u\n");
  partition->upart_type = UP_CRAMFS;
  copy_name_field(partition->volume_name, (const char *)sb + 48, 16);
  strcpy(partition->description_text, "cramfs");
}

int check_cramfs(disk_record *disk, part_record *partition, int verbose)
{
  /* Looks for the superblock only at byte 512 of the partition, the place behind a boot sector. */
  uint8_t *sb = read_part_bytes(disk, partition, 512, 512);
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
    log_dump_bytes(sb, 512);
  /* The cramfs size field counts bytes, so unlike the block-based formats it needs no
     multiplication. */
  partition->part_size = le32(sb + 4);
  partition->mbr_type_id = 0x83;
  memcpy(partition->gpt_type_guid, GPT_GUID_MS_BASIC_DATA, 16);
  return 0;
}

/* ---- GFS2 ---- */

static int gfs2_magic(const uint8_t *sb)
{
  /* GFS2 metadata is big-endian, so both fields are compared as raw bytes and need no conversion. */
  static const uint8_t magic[4] = {0x01, 0x16, 0x19, 0x70};
  static const uint8_t format[4] = {0x00, 0x00, 0x00, 0x64};
  return memcmp(sb, magic, 4) == 0 && memcmp(sb + 16, format, 4) == 0;
}

static void gfs2_set(part_record *partition)
{
  partition->upart_type = UP_GFS2;
  /* Only the type and the description are set; volume_name keeps whatever the record held. */
  partition->description_text[0] = '\0';
}

int check_gfs2(disk_record *disk, part_record *partition)
{
  uint8_t *sb = read_part_bytes(disk, partition, 512, GFS2_SUPER_OFFSET);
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
    log_dump_bytes(sb, 512);
  }
  partition->part_size = disk->sector_size;
  partition->mbr_type_id = 0x83;
  return 0;
}

/* The first match wins and ends the search, so a later format cannot overwrite its type. A failed
   probe writes nothing to the record, so each one starts from the caller's values. A result of 1
   covers read errors as well as unknown contents. */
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
