/* "Intel" table type: the MBR of sector 0, the extended boot record chain
 * behind it, the partition checks by MBR type id and the MBR writers. */
#include "disklayer/partition/part_i386.h"

#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/partition/gpt_format.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/mbr_format.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/partition/part_table_types.h"
#include "base/task_progress_c.h"

/* Orders of logical partitions run from 5; the chain stops at this one. */
#define I386_LOGICAL_ORDER_FIRST 5
/* The bound is tested after a whole EBR has been read, so with one logical partition per EBR the
   last order given is 29, which makes 25 logical partitions. */
#define I386_LOGICAL_ORDER_END 30
/* EBRs read at most in one chain: bounds chains whose links add no logical
 * partition, which the order bound alone never stops. */
#define I386_MAX_EBRS 128

/* Prints "No bootable partition" through the BIOS and halts. */
static const unsigned char i386_boot_code[] = {
    0xFA,             /* cli */
    0x31, 0xC0,       /* xor ax,ax */
    0x8E, 0xD8,       /* mov ds,ax */
    0x8E, 0xD0,       /* mov ss,ax */
    0xBC, 0x00, 0x7C, /* mov sp,0x7c00 */
    0xFB,             /* sti */
    0x31, 0xDB,       /* xor bx,bx */
    0xBE, 0x1E, 0x7C, /* mov si,message */
    0xAC,             /* next: lodsb */
    0x84, 0xC0,       /* test al,al */
    0x74, 0x06,       /* jz stop */
    0xB4, 0x0E,       /* mov ah,0x0e */
    0xCD, 0x10,       /* int 0x10 */
    0xEB, 0xF5,       /* jmp next */
    0xF4,             /* stop: hlt */
    0xEB, 0xFD,       /* jmp stop */
    'N', 'o', ' ', 'b', 'o', 'o', 't', 'a', 'b', 'l', 'e', ' ', 'p', 'a', 'r', 't', 'i', 't',
    'i', 'o', 'n', '\r', '\n', 0};

/* The mask makes 0x05 and 0x85 equal; the LBA type is compared without it, so its twin with the
   high bit set does not count as extended. Readers, writers and set_type_id_i386 all rely on this
   one test to tell containers and links from data partitions. */
int is_extended_id(unsigned int id)
{
  /* 0x85 is 0x05 with the high bit set */
  return (id & 0x7F) == MBR_TYPE_EXTENDED || id == MBR_TYPE_EXTENDED_LBA;
}

/* The sector sizes the MBR readers and writers work with. */
static int sector_size_usable(const disk_record *disk)
{
  /* Buffers are allocated with sector_size bytes while the entry table and signature sit at fixed
     offsets in the first MBR_SECTOR_SIZE bytes, so a smaller sector would be overrun. The upper
     bound keeps allocations small and the casts of sector_size to int exact. */
  return disk->sector_size >= MBR_SECTOR_SIZE && disk->sector_size <= 65536;
}

/* Guards the writers: write_sector calls disk->pwrite without testing it, so both the mode flag
   and the pointer must be there first. who only names the caller in the log. */
static int disk_is_writable(const disk_record *disk, const char *who)
{
  if ((disk->access_mode & DISK_MODE_READ_WRITE) != 0 && disk->pwrite != NULL)
    return 1;
  write_log(LOG_LEVEL_ERROR, "%s: disk not open read-write, nothing written\n", who);
  return 0;
}

/* Columns after the type are start cylinder, head and sector, end cylinder, head and sector, then
   first sector and sector count as stored, that is, relative to whatever base the table uses. A
   type without a name is shown by its hexadecimal id. */
void log_i386_entry(const unsigned char *entry)
{
  const unsigned int type = mbr_entry_type(entry);
  const char *name = mbr_type_name(type);
  const mbr_chs start = mbr_read_chs(entry + MBR_ENTRY_START_CHS);
  const mbr_chs end = mbr_read_chs(entry + MBR_ENTRY_END_CHS);
  char head[32];
  if (name != NULL)
    snprintf(head, sizeof(head), " %-20s ", name);
  else
    snprintf(head, sizeof(head), " Sys=%02X               ", type);
  write_log(LOG_LEVEL_INFO, "%s%4u %3u %2u %4u %3u %2u %10lu %10lu\n", head,
            start.cylinder, start.head, start.sector, end.cylinder, end.head, end.sector,
            (unsigned long)mbr_entry_first_sector(entry),
            (unsigned long)mbr_entry_sector_count(entry));
}

/* Grows *geometry to cover the end CHS of each used entry, so the caller must zero it first: old
   values act as minimums. Cylinders and heads count from 0 and need the +1, sectors count from 1
   and do not. An end of 1023/254/63 gives 1024 cylinders, 255 heads and 63 sectors. Returns 1 only
   when the signature is absent; a geometry that is not accepted comes back as zeros with 0. */
int get_geometry_from_i386mbr(const unsigned char *sector, int verbose, chs_geometry *geometry)
{
  int i;
  if (verbose > 1)
    write_log(LOG_LEVEL_TRACE, "get_geometry_from_i386mbr\n");
  if (!mbr_has_signature(sector))
    return 1;
  for (i = 0; i < MBR_ENTRY_COUNT; i++) {
    const unsigned char *e = mbr_entry(sector, i);
    mbr_chs end;
    if (mbr_entry_type(e) == MBR_TYPE_NONE)
      continue;
    end = mbr_read_chs(e + MBR_ENTRY_END_CHS);
    if (geometry->cylinders < end.cylinder + 1)
      geometry->cylinders = end.cylinder + 1;
    if (geometry->heads_per_cylinder < end.head + 1)
      geometry->heads_per_cylinder = end.head + 1;
    if (geometry->sectors_per_head < end.sector)
      geometry->sectors_per_head = end.sector;
  }
  {
    const uint32_t h = geometry->heads_per_cylinder;
    const uint32_t s = geometry->sectors_per_head;
    /* 32 sectors per head is accepted with any head count, 63 only with the head counts listed;
       other results are taken as no usable geometry. */
    if (s == 32 ||
        (s == 63 && (h == 16 || h == 32 || h == 64 || h == 128 || h == 240 || h == 255))) {
      write_log(LOG_LEVEL_INFO, "Geometry from i386 MBR: head=%u sector=%u\n", h, s);
      return 0;
    }
    /* Zero sectors means that no used entry supplied an end sector, which is not worth a warning. */
    if (s != 0)
      write_log(LOG_LEVEL_WARNING, "Geometry from i386 MBR: head=%u sector=%u\n", h, s);
    geometry->cylinders = 0;
    geometry->heads_per_cylinder = 0;
    geometry->sectors_per_head = 0;
  }
  return 0;
}

/* Does the entry's cylinder/head/sector triple denote offset? */
static int chs_matches(const disk_record *disk, uint64_t offset, mbr_chs chs, uint64_t *from_chs)
{
  /* The result in *from_chs is a sector number, not bytes: with 255 heads and 63 sectors, 0/1/1
     gives (0 * 255 + 1) * 63 + 1 - 1 = 63. The sector field must be at least 1, which
     entry_consistency checks before calling. */
  const uint32_t heads = disk->geometry.heads_per_cylinder;
  const uint32_t sectors = disk->geometry.sectors_per_head;
  const uint32_t offset_cylinder = offset_to_cylinder(disk, offset);
  *from_chs = (((uint64_t)chs.cylinder * heads + chs.head) * sectors + chs.sector - 1);
  /* Below the CHS cylinder limit the triple must give the exact offset. Beyond it the field cannot
     hold the cylinder, so only the cylinder is compared and two conventions pass: the saturated
     last cylinder, or the value wrapped. Cylinder 1500 may thus be stored as 1023 or as 476. */
  if (offset_cylinder < MBR_CHS_CYLINDERS)
    return *from_chs * disk->sector_size == offset;
  return chs.cylinder == MBR_CHS_CYLINDERS - 1 ||
         chs.cylinder == offset_cylinder % MBR_CHS_CYLINDERS;
}

/* Returns the first problem found, as a code that the caller stores in error_code; it does not
   reject the record. The range checks come first because chs_matches subtracts 1 from the sector
   and multiplies by the geometry. */
static uint32_t entry_consistency(const disk_record *disk, const part_record *part,
                                  const unsigned char *e)
{
  const chs_geometry *g = &disk->geometry;
  const mbr_chs start = mbr_read_chs(e + MBR_ENTRY_START_CHS);
  const mbr_chs end = mbr_read_chs(e + MBR_ENTRY_END_CHS);
  uint64_t from_chs;
  if (start.sector == 0 || start.sector > g->sectors_per_head)
    return I386_ENTRY_BAD_START_SECTOR;
  if (end.sector == 0 || end.sector > g->sectors_per_head)
    return I386_ENTRY_BAD_END_SECTOR;
  if (start.head >= g->heads_per_cylinder)
    return I386_ENTRY_BAD_START_HEAD;
  if (start.cylinder >= g->cylinders)
    return I386_ENTRY_BAD_START_CYLINDER;
  if (end.head >= g->heads_per_cylinder)
    return I386_ENTRY_BAD_END_HEAD;
  if (end.cylinder >= g->cylinders)
    return I386_ENTRY_BAD_END_CYLINDER;
  if (!chs_matches(disk, part->part_offset, start, &from_chs)) {
    write_log(LOG_LEVEL_ERROR, "BAD_RS LBA=%lu %lu\n", (unsigned long)mbr_entry_first_sector(e),
              (unsigned long)from_chs);
    return I386_ENTRY_START_CHS_MISMATCH;
  }
  /* The end triple names the last sector, not the one after it, hence the subtraction of one
     sector. The size test comes first: for an entry with a zero sector count the subtraction would
     point before the partition's start. */
  if (part->part_size < disk->sector_size ||
      !chs_matches(disk, part->part_offset + part->part_size - disk->sector_size, end,
                   &from_chs))
    return I386_ENTRY_END_CHS_MISMATCH;
  return I386_ENTRY_CONSISTENT;
}

/* base is what the entry's first sector counts from: 0 for the MBR, the EBR's own offset for a
   logical partition, the start of the extended partition for a link. With I386_KIND_MBR the status
   is derived from the type and boot flag; any other kind is itself the status to store. The
   file-system check's result is not passed on: the function returns 0 and the record is kept. */
int i386_entry_to_partition(disk_record *disk, uint64_t base, part_record *part,
                            const unsigned char *entry, int kind, unsigned int order,
                            int verbose, int save_header)
{
  const unsigned int type = mbr_entry_type(entry);
  reset_part_record(part, &part_table_i386);
  part->mbr_type_id = type;
  /* The product is formed in 64 bits: first sector 8388608 with 512-byte sectors is already
     4294967296 bytes, one more than 32 bits can hold. */
  part->part_offset = base + (uint64_t)mbr_entry_first_sector(entry) * disk->sector_size;
  part->order = order;
  part->part_size = (uint64_t)mbr_entry_sector_count(entry) * disk->sector_size;
  if (kind == I386_KIND_MBR) {
    if (is_extended_id(type)) {
      part->status = PART_STATUS_EXTENDED;
      part->upart_type = UP_EXTENDED;
    } else {
      part->status = mbr_entry_boot(entry) != 0 ? PART_STATUS_PRIMARY_BOOT : PART_STATUS_PRIMARY;
    }
  } else {
    part->status = (uint32_t)kind;
  }
  /* Needs part_offset and part_size, so it has to follow their assignment above. */
  part->error_code = entry_consistency(disk, part, entry);
  /* The file-system checks read the disk: a stopped job makes none. */
  if (part->table_type->check_part != NULL && !task_get_stop())
    part->table_type->check_part(disk, verbose, part, save_header);
  return 0;
}

/* Adds rec to list; an absorbed record is freed (and *absorbed set). */
static part_list_node *insert_or_free(part_list_node *list, part_record *rec, int *absorbed)
{
  int merged = 0;
  list = insert_part_sorted(list, rec, 0, &merged);
  if (merged)
    free(rec);
  if (absorbed != NULL)
    *absorbed = merged;
  return list;
}

/* Builds the list from the four MBR slots, then hands it to read_extended_chain for the logical
   partitions. NULL can mean an unusable sector size, a failed read, a missing signature or simply
   a table without entries. Otherwise the caller receives the list. */
part_list_node *test_MBR_data(disk_record *disk, int verbose, int save_header)
{
  unsigned char *sector;
  chs_geometry scratch;
  part_list_node *list = NULL;
  const part_list_node *node;
  int i;
  if (!sector_size_usable(disk))
    return NULL;
  sector = (unsigned char *)alloc_zeroed_or_exit(disk->sector_size);
  if (disk->pread(disk, sector, disk->sector_size, 0) != (int)disk->sector_size) {
    free(sector);
    return NULL;
  }
  memset(&scratch, 0, sizeof(scratch));
  /* Serves here as the signature test and to log the geometry the table suggests; scratch is
     dropped afterwards and disk->geometry stays as it is. */
  if (get_geometry_from_i386mbr(sector, verbose, &scratch) != 0) {
    free(sector);
    return NULL;
  }
  for (i = 0; i < MBR_ENTRY_COUNT; i++) {
    const unsigned char *e = mbr_entry(sector, i);
    const unsigned int type = mbr_entry_type(e);
    part_record *rec;
    if (type == MBR_TYPE_NONE)
      continue;
    rec = new_part_record(&part_table_i386);
    /* The order is the slot number, not a running count: with slot 2 empty, the entry in slot 3
       still gets order 3. write_part_table_i386 uses the order to pick the slot again. */
    i386_entry_to_partition(disk, 0, rec, e,
                            is_extended_id(type) ? PART_STATUS_EXTENDED : I386_KIND_MBR,
                            (unsigned int)(i + 1), verbose, save_header);
    if (verbose > 1)
      log_i386_entry(e);
    list = insert_or_free(list, rec, NULL);
  }
  free(sector);
  /* A check on the finished list that only logs: a record with another status stays in it. */
  for (node = list; node != NULL; node = node->next) {
    const uint32_t s = node->part->status;
    if (s != PART_STATUS_PRIMARY && s != PART_STATUS_PRIMARY_BOOT && s != PART_STATUS_EXTENDED)
      write_log(LOG_LEVEL_CRITICAL, "test_MBR_data: severe error\n");
  }
  return read_extended_chain(disk, list, verbose, save_header);
}

/* Linear search, kept cheap because count is at most I386_MAX_EBRS. */
static int offset_seen(const uint64_t *seen, unsigned int count, uint64_t offset)
{
  unsigned int i;
  for (i = 0; i < count; i++)
    if (seen[i] == offset)
      return 1;
  return 0;
}

/* Follows the EBR links from the start of the extended partition, adding a record for each used
   entry, links included. Without an extended record the list is returned unchanged; with several,
   the last one in the list is walked. Any reason to stop, such as an unreadable sector, a missing
   signature, an outside link or a loop, ends the walk but keeps what was found so far. */
part_list_node *read_extended_chain(disk_record *disk, part_list_node *list, int verbose,
                                    int save_header)
{
  const part_list_node *node;
  const part_record *extended = NULL;
  uint64_t ext_offset, ext_end, current;
  uint64_t seen[I386_MAX_EBRS];
  unsigned int seen_count = 0;
  unsigned int next_order = I386_LOGICAL_ORDER_FIRST;
  unsigned char sector[MBR_SECTOR_SIZE];

  for (node = list; node != NULL; node = node->next)
    if (node->part->status == PART_STATUS_EXTENDED)
      extended = node->part;
  if (extended == NULL)
    return list;
  /* Copy what the walk needs: records may be absorbed and freed below. */
  ext_offset = extended->part_offset;
  ext_end = ext_offset + extended->part_size;
  /* An unsigned sum smaller than its first term has wrapped; the end is then set to the maximum so
     that the range test on links does not turn them all away. */
  if (ext_end < ext_offset)
    ext_end = UINT64_MAX;
  current = ext_offset;

  for (;;) {
    int i;
    int have_link = 0;
    uint64_t link_offset = 0;
    /* Must come before the store below, as seen has exactly I386_MAX_EBRS places. */
    if (seen_count >= I386_MAX_EBRS) {
      write_log(LOG_LEVEL_WARNING, "read_extended_chain: too many extended boot records\n");
      break;
    }
    /* Recorded before the sector is read, so the first EBR counts too and a link back to it, or of
       an EBR to itself, is found as a loop. */
    seen[seen_count++] = current;
    if (disk->pread(disk, sector, sizeof(sector), current) != (int)sizeof(sector) ||
        !mbr_has_signature(sector))
      break;
    for (i = 0; i < MBR_ENTRY_COUNT; i++) {
      const unsigned char *e = mbr_entry(sector, i);
      const unsigned int type = mbr_entry_type(e);
      part_record *rec;
      if (type == MBR_TYPE_NONE)
        continue;
      rec = new_part_record(&part_table_i386);
      if (verbose > 1)
        log_i386_entry(e);
      /* The two kinds of entry count from different bases. With the extended partition at sector
         2048, a link whose first sector is 20480 leads to the EBR at sector 22528; a logical entry
         there with first sector 2048 starts at sector 24576. A link borrows next_order without
         using it up, and if an EBR holds several links the last one is followed. */
      if (is_extended_id(type)) {
        i386_entry_to_partition(disk, ext_offset, rec, e, PART_STATUS_EXTENDED_LINK, next_order,
                                verbose, save_header);
        have_link = 1;
        link_offset = rec->part_offset;
      } else {
        i386_entry_to_partition(disk, current, rec, e, PART_STATUS_LOGICAL, next_order, verbose,
                                save_header);
        next_order++;
      }
      /* rec may be freed in this call, so link_offset had to be taken from it beforehand. */
      list = insert_or_free(list, rec, NULL);
    }
    if (next_order >= I386_LOGICAL_ORDER_END || !have_link)
      break;
    /* Every EBR must lie inside the extended partition; ext_end is the first byte after it and is
       already outside. */
    if (link_offset < ext_offset || link_offset >= ext_end) {
      write_log(LOG_LEVEL_WARNING,
                "read_extended_chain: link outside the extended partition ignored\n");
      break;
    }
    if (offset_seen(seen, seen_count, link_offset)) {
      write_log(LOG_LEVEL_WARNING, "read_extended_chain: loop in the extended chain\n");
      break;
    }
    current = link_offset;
  }
  return list;
}

/* Picks the file-system test by type id alone. Returns 0 when the test passes or when there is
   none for the type, non-zero when it fails; i386_entry_to_partition ignores the result, so a
   failed test is logged but does not drop the partition. */
int check_part_i386(disk_record *disk, int verbose, part_record *part, int save_header)
{
  int ret = 0;
  switch (part->mbr_type_id) {
  case MBR_TYPE_FAT12: case MBR_TYPE_FAT16_SMALL: case MBR_TYPE_FAT16:
  case MBR_TYPE_FAT32: case MBR_TYPE_FAT32_LBA: case MBR_TYPE_FAT16_LBA:
  /* Hidden variants are the plain id plus MBR_TYPE_HIDDEN and get the same test as the plain type. */
  case MBR_TYPE_HIDDEN + MBR_TYPE_FAT12: case MBR_TYPE_HIDDEN + MBR_TYPE_FAT16_SMALL:
  case MBR_TYPE_HIDDEN + MBR_TYPE_FAT16: case MBR_TYPE_HIDDEN + MBR_TYPE_FAT32:
  case MBR_TYPE_HIDDEN + MBR_TYPE_FAT32_LBA: case MBR_TYPE_HIDDEN + MBR_TYPE_FAT16_LBA:
    ret = test_FAT(disk, part, verbose);
    break;
  case MBR_TYPE_NTFS: case MBR_TYPE_HIDDEN + MBR_TYPE_NTFS:
    ret = check_ntfs_partition(disk, part, verbose, 0);
    /* NTFS and exFAT share this type id, so exFAT is tried when the NTFS check fails, and its
       result replaces the first one. */
    if (ret != 0)
      ret = check_exFAT(disk, part);
    break;
  case MBR_TYPE_LINUX:
    ret = check_linux(disk, part, verbose);
    break;
  case MBR_TYPE_FREEBSD: case MBR_TYPE_NETBSD:
    ret = check_BSD(disk, part, verbose, 8);
    break;
  case MBR_TYPE_OPENBSD:
    ret = check_BSD(disk, part, verbose, 16);
    break;
  case MBR_TYPE_BEOS:
    ret = check_BeFS(disk, part);
    break;
  /* Listed so that they pass quietly with 0 instead of reaching the "no test" warning below. */
  case MBR_TYPE_EXTENDED: case MBR_TYPE_EXTENDED_LBA: case MBR_TYPE_NETWARE:
  case MBR_TYPE_EXTENDED_LINUX:
    break;
  default:
    if (verbose > 0)
      write_log(LOG_LEVEL_WARNING, "check_part_i386 %u type %02X: no test\n", part->order,
                part->mbr_type_id);
    break;
  }
  if (ret != 0)
    write_log(LOG_LEVEL_ERROR, "check_part_i386 failed for partition type %02X\n",
              part->mbr_type_id);
  return ret;
}

/* On entry part->part_offset must be where the EBR in sector was found; on success part is
   overwritten with the partition that EBR describes, marked deleted and without an order. Each
   return of 1 happens before the record is touched, so the caller's data survives a refusal. */
int i386_ebr_to_partition(disk_record *disk, const unsigned char *sector, part_record *part)
{
  const unsigned char *e;
  if (part->table_type == NULL || strcmp(part->table_type->name, part_table_i386.name) != 0)
    return 1;
  /* The data entry is normally in slot 0; when that slot holds a link, slot 1 is tried instead.
     Slots 2 and 3 are not looked at. */
  e = mbr_entry(sector, 0);
  if (is_extended_id(mbr_entry_type(e)))
    e = mbr_entry(sector, 1);
  /* Only plain FAT and NTFS ids are accepted; hidden variants, empty slots and a second link end
     in the default case. */
  switch (mbr_entry_type(e)) {
  case MBR_TYPE_FAT12: case MBR_TYPE_FAT16_SMALL: case MBR_TYPE_FAT16: case MBR_TYPE_NTFS:
  case MBR_TYPE_FAT32: case MBR_TYPE_FAT32_LBA: case MBR_TYPE_FAT16_LBA:
    break;
  default:
    return 1;
  }
  /* Offset 0 is the place of the MBR, which is no EBR. */
  if (part->part_offset == 0)
    return 1;
  /* part_offset is passed by value as the base, so it outlives the reset of the same record inside
     the call. */
  i386_entry_to_partition(disk, part->part_offset, part, e, PART_STATUS_DELETED, 0, 0, 0);
  part->order = PART_ORDER_NONE;
  return 0;
}

unsigned int get_type_id_i386(const part_record *part)
{
  return part->mbr_type_id;
}

/* Changes the id only, not the status. Extended ids are refused because they belong to a
   container: test_structure_i386 rejects a logical partition that carries one. On a return of 1
   the old id stays. */
int set_type_id_i386(part_record *part, unsigned int id)
{
  if (id < 1 || id > MBR_TYPE_MAX || is_extended_id(id))
    return 1;
  part->mbr_type_id = id;
  return 0;
}

const char *get_type_name_i386(const part_record *part)
{
  return mbr_type_name(part->mbr_type_id);
}

/* Excludes just the lowest and highest id; an id for which mbr_type_name has no name still counts
   as known. */
int is_type_known_i386(const part_record *part)
{
  return part->mbr_type_id != MBR_TYPE_NONE && part->mbr_type_id != MBR_TYPE_MAX;
}

/* ---- maintenance: orders, statuses and structure ---- */

part_list_node *init_part_order_i386(const disk_record *disk, part_list_node *list)
{
  part_list_node *node;
  unsigned int primary = 1, logical = I386_LOGICAL_ORDER_FIRST;
  /* Numbers follow the list sequence, with the extended partition sharing the count of the
     primaries. A list of primary, extended, logical, logical, primary gets 1, 2, 5, 6, 3. */
  for (node = list; node != NULL; node = node->next) {
    part_record *p = node->part;
    switch (p->status) {
    case PART_STATUS_PRIMARY:
    case PART_STATUS_PRIMARY_BOOT:
    case PART_STATUS_EXTENDED:
      p->order = primary++;
      break;
    case PART_STATUS_LOGICAL:
      p->order = logical++;
      break;
    /* Deleted partitions and chain links are not expected here; they are logged and keep the order
       they had. */
    default:
      write_log(LOG_LEVEL_CRITICAL, "init_part_order_i386: severe error\n");
      break;
    }
  }
  return list;
}

/* A logical partition needs the track before it for its EBR: a start at head
 * 0 of a cylinder, or the usual first-partition start, leaves none. */
static int can_be_logical(const disk_record *disk, const part_record *part)
{
  /* With 255 heads and 63 sectors, sector 2048 falls on head 32 and can be logical; sector 16065
     is head 0 of cylinder 1 and sector 63 is 0/1/1, so neither can. */
  const uint32_t c = offset_to_cylinder(disk, part->part_offset);
  const uint32_t h = offset_to_head(disk, part->part_offset);
  const uint32_t s = offset_to_sector(disk, part->part_offset);
  if (h == 0)
    return 0;
  return !(c == 0 && h == 1 && s == 1);
}

/* Steps through the ring deleted, primary, bootable primary, logical and back to deleted. Logical
   is left out where can_be_logical finds no room for an EBR. An extended partition, like any other
   status, stays as it is. */
void status_forward_i386(const disk_record *disk, part_record *part)
{
  switch (part->status) {
  case PART_STATUS_DELETED:
    part->status = PART_STATUS_PRIMARY;
    break;
  case PART_STATUS_PRIMARY:
    part->status = PART_STATUS_PRIMARY_BOOT;
    break;
  case PART_STATUS_PRIMARY_BOOT:
    part->status = can_be_logical(disk, part) ? PART_STATUS_LOGICAL : PART_STATUS_DELETED;
    break;
  case PART_STATUS_LOGICAL:
    part->status = PART_STATUS_DELETED;
    break;
  default:
    break;
  }
}

/* The ring of status_forward_i386 in reverse. Both must use the same can_be_logical test for one
   step back to undo one step forward. */
void status_back_i386(const disk_record *disk, part_record *part)
{
  switch (part->status) {
  case PART_STATUS_PRIMARY_BOOT:
    part->status = PART_STATUS_PRIMARY;
    break;
  case PART_STATUS_PRIMARY:
    part->status = PART_STATUS_DELETED;
    break;
  case PART_STATUS_DELETED:
    part->status = can_be_logical(disk, part) ? PART_STATUS_LOGICAL : PART_STATUS_PRIMARY_BOOT;
    break;
  case PART_STATUS_LOGICAL:
    part->status = PART_STATUS_PRIMARY_BOOT;
    break;
  default:
    break;
  }
}

/* Returns 0 when an MBR can hold the layout. The list has to be in disk order, since a logical
   block is a run of logical partitions not interrupted by a primary; deleted and extended records
   do not break it. Primary, logical, logical, primary makes 2 primaries and 1 block and passes the
   counts, while logical, primary, logical makes 2 blocks and fails. */
int test_structure_i386(const part_list_node *list)
{
  const part_list_node *node;
  unsigned int bootable = 0, primaries = 0, logical_blocks = 0;
  int in_logical_block = 0;
  int result;
  part_list_node *used;
  for (node = list; node != NULL; node = node->next) {
    const part_record *p = node->part;
    switch (p->status) {
    case PART_STATUS_DELETED:
      break;
    case PART_STATUS_PRIMARY_BOOT:
      if (++bootable > 1)
        return 1;
      /* fall through */
    case PART_STATUS_PRIMARY:
      primaries++;
      in_logical_block = 0;
      break;
    case PART_STATUS_LOGICAL:
      if (is_extended_id(p->mbr_type_id))
        return 1;
      if (!in_logical_block)
        logical_blocks++;
      in_logical_block = 1;
      break;
    case PART_STATUS_EXTENDED:
      /* the container of the logical block; not a partition of its own */
      break;
    default:
      write_log(LOG_LEVEL_CRITICAL, "test_structure_i386: severe error\n");
      break;
    }
  }
  /* All logical partitions must fit in a single extended partition, and that one takes one of the
     four MBR slots like a primary does. */
  if (logical_blocks > 1 || primaries + logical_blocks > 4)
    return 1;
  used = list_used_partitions(list);
  result = test_part_list_overlap(used);
  free_part_list_nodes(used);
  return result;
}

/* Used when statuses are assigned automatically, so that the boot flag goes to the first partition
   that could hold a system. */
static int may_be_bootable(const part_record *p)
{
  /* swap and LVM volumes are never booted */
  return p->upart_type != UP_LINSWAP && p->upart_type != UP_LVM && p->upart_type != UP_LVM2;
}

/* Marks the records init_structure_i386 may assign: of the disk's type and
 * overlapping no other record of the list. */
static void mark_eligible(const disk_record *disk, part_list_node *list)
{
  part_list_node *a, *b;
  for (a = list; a != NULL; a = a->next)
    a->mark = a->part->table_type == disk->table_type;
  for (a = list; a != NULL; a = a->next)
    for (b = a->next; b != NULL; b = b->next) {
      const part_record *p = a->part, *q = b->part;
      /* Ends are exclusive, so a partition starting exactly where another stops does not overlap
         it. Both records of a clashing pair lose their mark, even when one of them is of another
         table type. */
      if (q->part_offset < p->part_offset + p->part_size &&
          p->part_offset < q->part_offset + q->part_size) {
        a->mark = 0;
        b->mark = 0;
      }
    }
}

/* Makes the first three marked partitions primary and the rest logical, so that three primaries
   and one extended partition fill the four slots. Five partitions become bootable, primary,
   primary, logical, logical; if the first is swap, the boot flag moves to the second. */
static void simple_assignment(part_list_node *list)
{
  part_list_node *node;
  unsigned int n = 0;
  int boot_given = 0;
  for (node = list; node != NULL; node = node->next) {
    if (!node->mark)
      continue;
    if (n < 3) {
      if (!boot_given && may_be_bootable(node->part)) {
        node->part->status = PART_STATUS_PRIMARY_BOOT;
        boot_given = 1;
      } else {
        node->part->status = PART_STATUS_PRIMARY;
      }
    } else {
      node->part->status = PART_STATUS_LOGICAL;
    }
    n++;
  }
}

/* Proposes a status for each marked partition. Without MiB alignment it first tries one run of
   logical partitions with primaries around it; when that fails test_structure_i386, or when a
   partition is MiB-aligned, simple_assignment decides. Partitions that mark_eligible left out keep
   their status but still count in the structure test. */
void init_structure_i386(const disk_record *disk, part_list_node *list, int verbose)
{
  part_list_node *node;
  part_list_node *run_first = NULL, *run_last = NULL;
  unsigned int eligible = 0, run_length = 0;
  int mib_aligned = 0;
  mark_eligible(disk, list);
  for (node = list; node != NULL; node = node->next) {
    const part_record *p = node->part;
    if (!node->mark)
      continue;
    eligible++;
    /* One partition with both start and size on whole MiB is enough to skip the track-based layout
       for the entire list. */
    if (p->part_offset % (1024 * 1024) == 0 && p->part_size % (1024 * 1024) == 0)
      mib_aligned = 1;
  }
  if (!mib_aligned) {
    /* the last run of consecutive partitions that may be logical */
    part_list_node *first = NULL;
    unsigned int length = 0;
    for (node = list; node != NULL; node = node->next) {
      if (!node->mark)
        continue;
      if (can_be_logical(disk, node->part)) {
        if (first == NULL)
          first = node;
        length++;
        /* The run_ variables are not cleared when a run breaks, so after the loop they describe
           the last run found, even if partitions that cannot be logical follow it. */
        run_first = first;
        run_last = node;
        run_length = length;
      } else {
        first = NULL;
        length = 0;
      }
    }
    {
      const unsigned int primaries = eligible - run_length;
      const unsigned int blocks = run_length > 0 ? 1 : 0;
      int boot_given = 0;
      int in_run = 0;
      /* If only the last of five partitions can be logical, there are 4 primaries and 1 block, 5
         slots in all. The run is then dropped and all five become primary, which the structure
         test below refuses, so simple_assignment takes over. */
      if (primaries + blocks > 4) {
        run_first = run_last = NULL;
        run_length = 0;
      }
      for (node = list; node != NULL; node = node->next) {
        /* With the run dropped, run_first is NULL and matches no node, so in_run stays 0 and no
           partition becomes logical. */
        if (node == run_first)
          in_run = 1;
        if (node->mark) {
          if (in_run) {
            node->part->status = PART_STATUS_LOGICAL;
          } else if (!boot_given && may_be_bootable(node->part)) {
            node->part->status = PART_STATUS_PRIMARY_BOOT;
            boot_given = 1;
          } else {
            node->part->status = PART_STATUS_PRIMARY;
          }
        }
        if (node == run_last)
          in_run = 0;
      }
      if (verbose > 1)
        write_log(LOG_LEVEL_INFO, "\nRes: nbr_prim %u, nbr_log_block %u, vista_partition=%u\n",
                  eligible - run_length, run_length > 0 ? 1u : 0u, 0u);
    }
    if (test_structure_i386(list) == 0)
      goto done;
  }
  simple_assignment(list);
  /* When the simple layout fails as well, no guess is kept: the marked partitions all go to
     deleted and the choice is left to the user. */
  if (test_structure_i386(list) != 0)
    for (node = list; node != NULL; node = node->next)
      if (node->mark)
        node->part->status = PART_STATUS_DELETED;
/* The marks are only working data of this function, so both paths clear them. */
done:
  for (node = list; node != NULL; node = node->next)
    node->mark = 0;
}

/* ---- writers ---- */

/* CHS triple of offset in entry form; cylinders past the last CHS one
 * saturate. */
static void put_chs(const disk_record *disk, unsigned char *out, uint64_t offset)
{
  uint32_t c = offset_to_cylinder(disk, offset);
  uint32_t h = offset_to_head(disk, offset);
  uint32_t s = offset_to_sector(disk, offset);
  /* With 255 heads and 63 sectors any offset beyond the limit is written as 1023/254/63, a
     cylinder value chs_matches accepts when the entry is read back. */
  if (c >= MBR_CHS_CYLINDERS) {
    c = MBR_CHS_CYLINDERS - 1;
    h = disk->geometry.heads_per_cylinder > 0 ? disk->geometry.heads_per_cylinder - 1 : 0;
    s = disk->geometry.sectors_per_head;
  }
  mbr_put_chs(out, c, h, s);
}

/* The sector fields of an entry are 32 bits wide. With 512-byte sectors a 3 TiB partition has
   6442450944 sectors; cutting off the high bits would record 1 TiB, clamping records the largest
   value instead. */
static uint32_t clamp32(uint64_t v)
{
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)v;
}

/* Entry for part relative to base, of the given type. */
static void put_entry(const disk_record *disk, unsigned char *e, const part_record *part,
                      uint64_t base, unsigned int type, int bootable)
{
  /* Last byte of the partition, from which put_chs derives the end triple; a size of 0 falls back
     to the start instead of going below it. */
  const uint64_t last = part->part_offset + (part->part_size > 0 ? part->part_size - 1 : 0);
  memset(e, 0, MBR_ENTRY_SIZE);
  e[MBR_ENTRY_BOOT] = bootable ? MBR_BOOTABLE : 0x00;
  put_chs(disk, e + MBR_ENTRY_START_CHS, part->part_offset);
  e[MBR_ENTRY_TYPE] = (unsigned char)type;
  put_chs(disk, e + MBR_ENTRY_END_CHS, last);
  /* The CHS fields are absolute but this one counts from base, so base must not lie after
     part_offset or the unsigned subtraction wraps. */
  put_le32(e + MBR_ENTRY_FIRST_SECTOR, clamp32((part->part_offset - base) / disk->sector_size));
  put_le32(e + MBR_ENTRY_SECTOR_COUNT, clamp32(part->part_size / disk->sector_size));
}

/* Sector at offset with its first keep bytes preserved (zeros when it cannot
 * be read), the entry table cleared and the signature set. */
static unsigned char *read_table_sector(disk_record *disk, uint64_t offset, size_t keep)
{
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(disk->sector_size);
  if (disk->pread(disk, sector, disk->sector_size, offset) != (int)disk->sector_size) {
    write_log(LOG_LEVEL_ERROR, "\nPartition: Read error\n");
    memset(sector, 0, disk->sector_size);
  }
  /* Clears everything from keep up to the signature, so keep must not exceed MBR_SIGNATURE_OFFSET.
     In sectors larger than an MBR the bytes after the signature stay as read. The caller frees the
     buffer. */
  memset(sector + keep, 0, MBR_SIGNATURE_OFFSET - keep);
  mbr_set_signature(sector);
  return sector;
}

/* Returns 0 on success and 1 on failure, a short write included. It relies on the caller having
   passed disk_is_writable. */
static int write_sector(disk_record *disk, const unsigned char *sector, uint64_t offset)
{
  return disk->pwrite(disk, sector, disk->sector_size, offset) == (int)disk->sector_size ? 0 : 1;
}

/* Writes one EBR per logical partition, with the partition in slot 0 and the link to the next EBR
   in slot 1, in the form read_extended_chain follows. Only logical records after the extended one
   in the list are written, so the list must be in that order. No extended partition is not an
   error and gives 0. */
static int write_all_log_i386(disk_record *disk, const part_list_node *list, int read_only,
                              int verbose)
{
  const part_list_node *node, *ext_node = NULL;
  const part_record *ext;
  uint64_t ebr_offset;
  int result = 0;
  for (node = list; node != NULL; node = node->next) {
    const part_record *p = node->part;
    if (p->status != PART_STATUS_EXTENDED)
      continue;
    if (!is_extended_id(p->mbr_type_id))
      write_log(LOG_LEVEL_CRITICAL, "write_all_log_i386: STATUS_EXT with bad part_type\n");
    else if (ext_node != NULL)
      write_log(LOG_LEVEL_CRITICAL, "write_all_log_i386: pos_ext already defined\n");
    else
      ext_node = node;
  }
  if (ext_node == NULL) {
    write_log(LOG_LEVEL_INFO, "No extended partition\n");
    return 0;
  }
  ext = ext_node->part;
  ebr_offset = ext->part_offset;
  node = ext_node->next;
  while (node != NULL && node->part->status != PART_STATUS_LOGICAL)
    node = node->next;
  if (node == NULL) {
    /* an empty extended partition: an EBR without entries */
    unsigned char *sector = read_table_sector(disk, ebr_offset, MBR_ENTRY_TABLE_OFFSET);
    if (!read_only)
      result |= write_sector(disk, sector, ebr_offset);
    free(sector);
    return result;
  }
  while (node != NULL) {
    const part_record *logical = node->part;
    const part_list_node *next = node->next;
    unsigned char *sector;
    uint64_t link_offset = 0;
    /* Other records may stand between two logical ones and are skipped. */
    while (next != NULL && next->part->status != PART_STATUS_LOGICAL)
      next = next->next;
    sector = read_table_sector(disk, ebr_offset, MBR_ENTRY_TABLE_OFFSET);
    put_entry(disk, mbr_entry_mut(sector, 0), logical, ebr_offset, logical->mbr_type_id, 0);
    if (next != NULL) {
      const part_record *n = next->part;
      const uint64_t ss = disk->sector_size;
      const uint32_t spt = disk->geometry.sectors_per_head;
      part_record link;
      /* The next EBR goes at least one sector before its partition, and at the start of that
         sector's track if the current partition ends by then. With 63 sectors per track and the
         next partition at sector 16128, the first choice is 16127 and its track starts at 16065.
         If the current partition reaches beyond 16065, the EBR stays at 16127. */
      link_offset = n->part_offset - ss;
      if (spt > 0) {
        const uint64_t lba = link_offset / ss;
        const uint64_t track_start = (lba - lba % spt) * ss;
        if (track_start >= logical->part_offset + logical->part_size)
          link_offset = track_start;
      }
      memset(&link, 0, sizeof(link));
      link.part_offset = link_offset;
      /* A link covers its EBR and the logical partition behind it, not the rest of the chain. */
      link.part_size = n->part_offset + n->part_size - link_offset;
      /* Links count from the start of the extended partition, whereas slot 0 counts from this EBR;
         mixing up the two bases would break the chain from the second EBR on. */
      put_entry(disk, mbr_entry_mut(sector, 1), &link, ext->part_offset, MBR_TYPE_EXTENDED, 0);
    }
    if (verbose > 0)
      write_log(LOG_LEVEL_INFO, "write_all_log_i386: CHS: %u/%u/%u,lba=%lu\n",
                offset_to_cylinder(disk, ebr_offset), offset_to_head(disk, ebr_offset),
                offset_to_sector(disk, ebr_offset),
                (unsigned long)(ebr_offset / disk->sector_size));
    if (!read_only)
      result |= write_sector(disk, sector, ebr_offset);
    free(sector);
    if (next == NULL)
      break;
    /* The next EBR has to be written exactly where the link just stored points. */
    ebr_offset = link_offset;
    node = next;
  }
  return result;
}

/* Rewrites the entry table in sector 0 and then the EBR chain, keeping the boot code if the sector
   has a signature. Orders must be set beforehand, for example by init_part_order_i386, because
   they choose the slots. With read_only set, the sectors are built and logged but not written, and
   the disk need not be open for writing. Returns 0 when nothing failed. */
int write_part_table_i386(disk_record *disk, const part_list_node *list, int read_only,
                          int verbose)
{
  const part_list_node *node;
  unsigned char *sector;
  int result = 0;
  if (!read_only && !disk_is_writable(disk, "write_mbr_i386"))
    return 1;
  if (!sector_size_usable(disk))
    return 1;
  sector = (unsigned char *)alloc_zeroed_or_exit(disk->sector_size);
  if (disk->pread(disk, sector, disk->sector_size, 0) != (int)disk->sector_size) {
    write_log(LOG_LEVEL_ERROR, "\nPartition: Read error\n");
    memset(sector, 0, disk->sector_size);
  }
  /* A failed read left zeros, so that case also ends up here with new boot code. */
  if (!mbr_has_signature(sector)) {
    if (verbose > 0)
      write_log(LOG_LEVEL_INFO, "Store new MBR code\n");
    memset(sector, 0, MBR_ENTRY_TABLE_OFFSET);
    /* 30 bytes of instructions and 24 of text. They have to start at offset 0: the code loads its
       message from 0x7C1E, which is 30 bytes into a sector the BIOS places at 0x7C00. */
    memcpy(sector, i386_boot_code, sizeof(i386_boot_code));
  }
  /* the marks of an Apple map and a Sun label would still be seen */
  if (mbr_has_apple_map_mark(sector))
    sector[0] = 0;
  if (mbr_has_sun_magic(sector))
    sector[MBR_SUN_MAGIC_OFFSET] = 0;
  memset(sector + MBR_ENTRY_TABLE_OFFSET, 0, MBR_ENTRY_COUNT * MBR_ENTRY_SIZE);
  for (node = list; node != NULL; node = node->next) {
    const part_record *p = node->part;
    if (p->status == PART_STATUS_PRIMARY || p->status == PART_STATUS_PRIMARY_BOOT ||
        p->status == PART_STATUS_EXTENDED) {
      /* Order 1 to 4 maps to slot 0 to 3; a record with another order gets no entry. */
      if (p->order >= 1 && p->order <= MBR_ENTRY_COUNT)
        put_entry(disk, mbr_entry_mut(sector, (int)p->order - 1), p, 0, p->mbr_type_id,
                  p->status == PART_STATUS_PRIMARY_BOOT);
    } else if (p->status != PART_STATUS_LOGICAL) {
      write_log(LOG_LEVEL_CRITICAL, "write_mbr_i386: severe error\n");
    }
  }
  mbr_set_signature(sector);
  if (!read_only)
    result = write_sector(disk, sector, 0);
  free(sector);
  /* The chain is attempted even if the MBR write failed; adding the results keeps either failure
     visible. */
  result += write_all_log_i386(disk, list, read_only, verbose);
  if (!read_only && disk->sync != NULL)
    disk->sync(disk);
  return result;
}

/* Puts in the built-in boot code and leaves the bytes after the code area, the partition table
   among them, as they were read. */
int write_boot_code_i386(disk_record *disk)
{
  unsigned char *sector;
  int result;
  if (!disk_is_writable(disk, "write_boot_code_i386"))
    return 1;
  if (!sector_size_usable(disk))
    return 1;
  sector = (unsigned char *)alloc_zeroed_or_exit(disk->sector_size);
  if (disk->pread(disk, sector, disk->sector_size, 0) != (int)disk->sector_size) {
    write_log(LOG_LEVEL_ERROR, "\nPartition: Read error\n");
    memset(sector, 0, disk->sector_size);
  }
  /* The whole code area is cleared first because the new code is only 54 bytes long and would
     otherwise leave the tail of the old code behind it. */
  memset(sector, 0, MBR_BOOT_CODE_SIZE);
  memcpy(sector, i386_boot_code, sizeof(i386_boot_code));
  mbr_set_signature(sector);
  result = write_sector(disk, sector, 0);
  if (disk->sync != NULL)
    disk->sync(disk);
  free(sector);
  return result;
}

/* Empties the four MBR entries but keeps the boot code and signature, then wipes the signature of
   a GPT header, so that the disk is not still recognised as GPT. */
int erase_table_i386(disk_record *disk)
{
  unsigned char *sector;
  if (!disk_is_writable(disk, "erase_table_i386"))
    return 1;
  if (!sector_size_usable(disk))
    return 1;
  sector = (unsigned char *)alloc_zeroed_or_exit(disk->sector_size);
  if (disk->pread(disk, sector, disk->sector_size, 0) != (int)disk->sector_size)
    memset(sector, 0, disk->sector_size);
  memset(sector + MBR_ENTRY_TABLE_OFFSET, 0, MBR_ENTRY_COUNT * MBR_ENTRY_SIZE);
  /* If sector 0 cannot be written, the function stops here and the GPT header is left alone. */
  if (write_sector(disk, sector, 0) != 0) {
    free(sector);
    return 1;
  }
  /* The GPT header is in sector 1, whose byte offset equals the sector size. The buffer is reused,
     as the MBR has been written by now, and only the signature bytes change; a sector without that
     signature is not written. */
  if (disk->pread(disk, sector, disk->sector_size, disk->sector_size) ==
          (int)disk->sector_size &&
      gpt_header_has_signature(sector)) {
    memset(sector, 0, GPT_SIGNATURE_SIZE);
    write_sector(disk, sector, disk->sector_size);
  }
  if (disk->sync != NULL)
    disk->sync(disk);
  free(sector);
  return 0;
}
