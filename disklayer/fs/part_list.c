/* Partition-list maintenance and writing. */
#include "disklayer/fs/part_list.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/fs/fat_boot_rebuild.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/mbr_format.h"
#include "disklayer/fs/ntfs_boot_rebuild.h"
#include "disklayer/partition/part_table_types.h"
#include "disklayer/partition/volume_serial.h"

#define MIB (1024u * 1024u)
#define PART_LINE_SIZE 200
/* Bytes read from the front of a disk or partition, whatever sector size the disk itself uses. */
#define PART_SECTOR_SIZE 512

/* ---- disks ---- */

static void update_geometry(disk_record *disk, int verbose)
{
  unsigned char sector[PART_SECTOR_SIZE];
  /* A failed or short read leaves the geometry as the enumeration set it. */
  if (disk->pread(disk, sector, sizeof(sector), 0) == (int)sizeof(sector))
    geometry_from_first_sector(disk, sector, verbose);
}

/* The enumeration never asks for write access: a disk that is to be written
 * must be opened read-write by whoever means to write it. */
disk_list_node *make_disk_list(disk_list_node *list, int verbose)
{
  disk_list_node *node;
  if (list != NULL) {
    puts("Need a NULL pointer as input");
    return list;
  }
  list = enumerate_disks(NULL, verbose, &part_table_i386, DISK_MODE_READ_AHEAD_8K);
  /* Each node's disk is replaced by a cache around it, so the geometry read in the next loop, and
     later reads through the node, go through the cache. */
  for (node = list; node != NULL; node = node->next)
    node->disk = new_disk_cache(node->disk, DISK_MODE_READ_AHEAD_8K);
  for (node = list; node != NULL; node = node->next)
    update_geometry(node->disk, verbose);
  return list;
}

disk_list_node *make_disk_list_whole(disk_list_node *list, int verbose)
{
  disk_list_node *node;
  if (list != NULL) {
    puts("Need a NULL pointer as input");
    return list;
  }
  list = enumerate_disks(NULL, verbose, &part_table_none, DISK_MODE_READ_AHEAD_32K);
  /* The order differs from make_disk_list: here the geometry is set on the bare disk, before the
     cache is put around it. */
  for (node = list; node != NULL; node = node->next) {
    update_geometry(node->disk, verbose);
    node->disk = new_disk_cache(node->disk, DISK_MODE_READ_AHEAD_32K);
  }
  return list;
}

void print_disk_list(disk_list_node *list, unsigned int current)
{
  unsigned int index = 1;
  /* Numbering starts at 1, so a current of 0 marks no disk. */
  for (; list != NULL; list = list->next, index++)
    printf(index == current ? ">%s\n" : " %s\n", list->disk->description(list->disk));
}

part_list_node *read_disk_part_table(disk_record *disk)
{
  /* The detection has to come first, since everything below depends on the table type it leaves in
     the disk. */
  autodetect_part_table_type(disk);
  if (disk->table_type == NULL || disk->table_type->read_part_table == NULL)
    return NULL;
  /* With one head and one sector per head a cylinder is a single sector, so cylinder, head and
     sector columns would say nothing more than a sector number. print_part_line follows the unit
     chosen here. */
  disk->display_unit = (strcmp(disk->table_type->name, "EFI GPT") == 0 ||
                        (disk->geometry.heads_per_cylinder == 1 &&
                         disk->geometry.sectors_per_head == 1))
                           ? DISK_UNIT_SECTORS
                           : DISK_UNIT_CHS;
  return disk->table_type->read_part_table(disk, 0, 0);
}

/* ---- partitions ---- */

static void print_part_line(disk_record *disk, const part_record *p, int is_current)
{
  const part_table_type *type = p->table_type;
  const uint32_t ss = disk_sector_size(disk);
  /* This is the last byte inside the partition, not the first one after it. With 512-byte sectors,
     an offset of 1048576 and a size of 1048576 print as sectors 2048 to 4095. An empty partition
     ends where it starts instead of one byte before. */
  const uint64_t last = p->part_offset + (p->part_size > 0 ? p->part_size - 1 : 0);
  const char *name = type->get_type_name != NULL ? type->get_type_name(p) : NULL;
  char line[PART_LINE_SIZE];
  size_t n = 0;
/* snprintf returns the length the full text would have had, so n can pass the end of line. The
   test then turns later calls into nothing and keeps the unsigned subtraction from wrapping; an
   overlong name is cut off. */
#define PUT(...)                                                               \
  do {                                                                         \
    if (n < sizeof(line))                                                      \
      n += (size_t)snprintf(line + n, sizeof(line) - n, __VA_ARGS__);          \
  } while (0)
  PUT("%s", is_current ? ">" : " ");
  /* Links of the extended chain and records without a number get blanks of the same width, so the
     columns stay in line. */
  if (p->status == PART_STATUS_EXTENDED_LINK || p->order == PART_ORDER_NONE)
    PUT("   ");
  else
    PUT("%2u ", p->order);
  PUT("%c", part_status_letter(p->status));
  if (name != NULL)
    PUT(" %-20s ", name);
  else if (type->get_type_id != NULL)
    PUT(" Sys=%02X               ", type->get_type_id(p));
  else
    PUT(" Unknown              ");
  if (disk->display_unit == DISK_UNIT_SECTORS) {
    PUT(" %10llu %10llu ", (unsigned long long)(p->part_offset / ss),
        (unsigned long long)(last / ss));
  } else {
    PUT("%5u %3u %2u %5u %3u %2u ", offset_to_cylinder(disk, p->part_offset),
        offset_to_head(disk, p->part_offset), offset_to_sector(disk, p->part_offset),
        offset_to_cylinder(disk, last), offset_to_head(disk, last), offset_to_sector(disk, last));
  }
  PUT("%10llu", (unsigned long long)(p->part_size / ss));
  if (p->partition_name[0] != '\0')
    PUT(" [%s]", p->partition_name);
  if (p->volume_name[0] != '\0')
    PUT(" [%s]", p->volume_name);
#undef PUT
  printf("%s\n", line);
}

int print_part_list(disk_record *disk, const part_list_node *list, unsigned int current)
{
  unsigned int index = 1;
  printf("\n%s", "     Partition\t\t\tStart        End    Size in sectors\n");
  for (; list != NULL; list = list->next, index++) {
    /* print_part_line uses the table type without a test, so a record lacking one ends the
       listing. The lines before it are already printed. */
    if (list->part->table_type == NULL)
      return -1;
    print_part_line(disk, list->part, index == current);
  }
  return 0;
}

/* The buffer returned belongs to the caller, who must free it. NULL covers missing arguments as
   well as a failed or short read. */
unsigned char *read_part_first_sector(disk_record *disk, const part_record *partition)
{
  unsigned char *sector;
  if (disk == NULL || partition == NULL || disk->pread == NULL)
    return NULL;
  sector = (unsigned char *)alloc_zeroed_or_exit(PART_SECTOR_SIZE);
  if (disk->pread(disk, sector, PART_SECTOR_SIZE, partition->part_offset) != PART_SECTOR_SIZE) {
    free(sector);
    return NULL;
  }
  return sector;
}

/* The file-system kind the description text names, as a upart type. */
static unsigned int serial_kind_of_text(const char *text)
{
  /* The match is case-sensitive and the first hit wins. A text naming none of these kinds, FAT12
     for instance, gives UP_UNK. */
  if (strstr(text, "NTFS") != NULL)
    return UP_NTFS;
  if (strstr(text, "FAT32") != NULL)
    return UP_FAT32;
  if (strstr(text, "FAT16") != NULL)
    return UP_FAT16;
  if (strstr(text, "exFAT") != NULL)
    return UP_EXFAT;
  return UP_UNK;
}

/* Despite the name nothing is compared: the result is the volume serial read from the partition's
   first sector, with the kind of file system taken from description_text. Bytes 78 56 34 12 give
   0x12345678. A missing partition or unreadable sector gives 0, so 0 cannot be taken as a real
   serial. */
uint32_t compare_part_serial(disk_record *disk, const part_record *partition)
{
  unsigned char *sector;
  unsigned char serial[VOLUME_SERIAL_SIZE] = {0, 0, 0, 0};
  unsigned int kind;
  const unsigned char *found;
  if (partition == NULL) {
    puts("From compare_part_serial: invalid pointer.");
    return 0;
  }
  sector = read_part_first_sector(disk, partition);
  if (sector == NULL)
    return 0;
  kind = serial_kind_of_text(partition->description_text);
  found = volume_serial_in(sector, kind);
  if (kind == UP_EXFAT) {
    size_t i;
    for (i = 0; i < VOLUME_SERIAL_SIZE && found[i] != 0; i++)
      serial[i] = found[i];
  } else if (found != NULL) {
    /* The serial is copied out before the sector buffer it was looked up in is freed. */
    memcpy(serial, found, VOLUME_SERIAL_SIZE);
  }
  free(sector);
  return le32(serial);
}

/* Indexes start at 1, matching the printed lists. Asking for 3 in a list of two steps past the end
   and gives -2, with *out left unset. The record handed out is the list's own, so changes to it
   show in the list and it must not be freed. */
int get_part_at_index(const part_list_node *list, part_record **out, unsigned int index)
{
  unsigned int i;
  if (list == NULL || out == NULL || index == 0)
    return -1;
  for (i = 1; i < index && list != NULL; i++)
    list = list->next;
  if (list == NULL) {
    puts("Maximum index exceeded.");
    return -2;
  }
  *out = list->part;
  return 0;
}

int change_part_status(const disk_record *disk, part_record *partition, int direction)
{
  const part_table_type *type;
  if (disk == NULL || partition == NULL)
    return -1;
  if (direction != 0 && direction != 1) {
    puts("Unknown option.");
    return -1;
  }
  type = disk->table_type;
  /* A record made for another table type is refused, because its status would be changed by rules
     that are not its own. A record with no type yet is let through. */
  if (type == NULL || (partition->table_type != NULL && partition->table_type != type))
    return -1;
  /* A table type without the matching callback changes nothing and still gives 0. */
  if (direction == 0 && type->status_forward != NULL)
    type->status_forward(disk, partition);
  else if (direction == 1 && type->status_back != NULL)
    type->status_back(disk, partition);
  return 0;
}

/* Call this after the partition has been given its new status; for any status other than primary
   boot it does nothing. The partition is recognised by address, so it must be the list's own
   record, as a copy would cause the original to lose its boot status too. */
void make_bootable_unique(part_list_node *list, const part_record *partition)
{
  if (partition == NULL || partition->status != PART_STATUS_PRIMARY_BOOT)
    return;
  for (; list != NULL; list = list->next)
    if (list->part != partition && list->part->status == PART_STATUS_PRIMARY_BOOT)
      list->part->status = PART_STATUS_PRIMARY;
}

/* out must have room for PART_TYPE_CHOICES entries. Accepted types are packed at the front and the
   rest stay zeroed, and set_part_type relies on those NULL names to refuse an unused place. */
int get_available_types(const part_record *partition, part_type_choice *out)
{
  const part_table_type *type;
  unsigned int id;
  int count = 0;
  if (partition == NULL || out == NULL || partition->table_type == NULL) {
    puts("From get_available_types:Invalid partiton or part name struct");
    return -1;
  }
  type = partition->table_type;
  memset(out, 0, PART_TYPE_CHOICES * sizeof(*out));
  if (type->set_type_id == NULL || type->get_type_name == NULL)
    return 0;
  for (id = 0; id < PART_TYPE_CHOICES; id++) {
    /* Each number is tried on a fresh copy, so the partition keeps its type and one trial cannot
       affect the next. */
    part_record trial = *partition;
    const char *name;
    if (type->set_type_id(&trial, id) != 0)
      continue;
    name = type->get_type_name(&trial);
    if (name == NULL)
      continue;
    out[count].id = id;
    out[count].name = name;
    count++;
  }
  return count;
}

/* index is a place in the array filled by get_available_types, not a type number: if choices[3]
   holds id 7, index 3 sets type 7. */
int set_part_type(part_record *partition, unsigned int index, const part_type_choice *choices)
{
  if (partition == NULL || choices == NULL || index == 0 || index >= PART_TYPE_CHOICES ||
      choices[index].name == NULL || partition->table_type == NULL ||
      partition->table_type->set_type_id == NULL) {
    puts("From set_part_type:Invalid partition, part_name or zero type_index.");
    return -1;
  }
  return partition->table_type->set_type_id(partition, choices[index].id);
}

int test_part_list(const disk_record *disk, const part_list_node *list)
{
  if (disk == NULL || list == NULL || disk->table_type == NULL ||
      disk->table_type->test_structure == NULL) {
    puts("From test_part_list: Invalid input pointers disk_car or list-part");
    return -1;
  }
  return disk->table_type->test_structure(list);
}

static int is_intel(const disk_record *disk)
{
  return disk->table_type == &part_table_i386;
}

/* Call this before writing: it moves partition ends up to the alignment the list appears to use,
   then lets the table type set up its structure. Starts are never moved. The result is the head
   count, or -1 for an empty list. */
int prepare_part_list(disk_record *disk, part_list_node *list, int *alignment)
{
  const uint32_t ss = disk_sector_size(disk);
  uint64_t unit = ss;
  uint32_t heads = disk->geometry.heads_per_cylinder;
  part_list_node *node;
  if (list == NULL) {
    puts("NO partitions found.");
    return -1;
  }
  if (alignment != NULL)
    *alignment = 2;
  if (is_intel(disk)) {
    unsigned int aligned = 0, count = 0;
    /* The head count suggested by the partitions is only reported and returned; the cylinder size
       below still comes from the disk's own geometry. */
    heads = get_geometry_from_list_part(disk, list, 0);
    if (heads != disk->geometry.heads_per_cylinder)
      puts("Headers per cylinder may be wrong.");
    /* A partition counts as aligned only when both its start and its end fall on a whole MiB. */
    for (node = list; node != NULL; node = node->next, count++)
      if (node->part->part_offset % MIB == 0 &&
          (node->part->part_offset + node->part->part_size) % MIB == 0)
        aligned++;
    if (aligned == count) {
      unit = MIB;
    } else if (aligned > 0) {
      /* In a mixed list no larger unit fits every partition, so ends are rounded to sectors only
         and the caller is told through an alignment of 0. */
      unit = ss;
      if (alignment != NULL)
        *alignment = 0;
    } else {
      /* With no aligned partition at all, a whole cylinder is taken as the unit, for example 255 *
         63 * 512 = 8225280 bytes. An unset geometry would give 0 and a division by zero below, so
         the sector size replaces it. */
      unit = (uint64_t)disk->geometry.heads_per_cylinder * disk->geometry.sectors_per_head * ss;
      if (unit == 0)
        unit = ss;
    }
  }
  for (node = list; node != NULL; node = node->next) {
    part_record *p = node->part;
    const uint64_t end = p->part_offset + p->part_size;
    /* Rounds the end up to the next multiple of unit. With a cylinder of 8225280 bytes, offset
       32256 and size 8000000 end at 8032256, which becomes 8225280, so the size grows to 8193024.
       If the sum wraps near the 64-bit limit, the test below leaves the size alone. */
    const uint64_t rounded = (end + unit - 1) / unit * unit;
    if (rounded >= end)
      p->part_size = rounded - p->part_offset;
  }
  if (disk->table_type != NULL && disk->table_type->init_structure != NULL)
    disk->table_type->init_structure(disk, list, 0);
  return (int)heads;
}

/* Unlinks node from the list headed by *head and frees it with its record. */
static void free_node(part_list_node **head, part_list_node *node)
{
  /* A node without a predecessor is the head, so the caller's head pointer has to move. The caller
     must have read node->next beforehand, as the node is gone afterwards. */
  if (node->prev != NULL)
    node->prev->next = node->next;
  else
    *head = node->next;
  if (node->next != NULL)
    node->next->prev = node->prev;
  free(node->part);
  free(node);
}

/* The first node may be among those freed, so the caller must go on with the returned head. */
part_list_node *drop_deleted_parts(part_list_node *list)
{
  part_list_node *node = list;
  while (node != NULL) {
    part_list_node *next = node->next;
    if (node->part->status == PART_STATUS_DELETED)
      free_node(&list, node);
    node = next;
  }
  return list;
}

/* Makes the extended container anew around the logical partitions, dropping any old one first. The
   list must be sorted by offset, because the first and last logical partitions and their
   neighbours are found by list order. With no logical partition the list comes back without a
   container. */
part_list_node *add_ext_part_i386(disk_record *disk, part_list_node *list, int largest,
                                  int verbose)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t cylinder_bytes =
      (uint64_t)disk->geometry.heads_per_cylinder * disk->geometry.sectors_per_head * ss;
  part_list_node *node, *first_logical = NULL, *last_logical = NULL;
  const part_record *before = NULL, *after = NULL;
  unsigned int order = PART_ORDER_NONE, others = 0;
  uint64_t start, end;
  part_record *ext;
  node = list;
  while (node != NULL) {
    part_list_node *next = node->next;
    /* The container and the links of its chain are made anew. */
    if (node->part->status == PART_STATUS_EXTENDED ||
        node->part->status == PART_STATUS_EXTENDED_LINK) {
      /* The old table number is kept for the new container, so rebuilding does not change its
         place in the table. */
      if (node->part->status == PART_STATUS_EXTENDED)
        order = node->part->order;
      free_node(&list, node);
    }
    node = next;
  }
  for (node = list; node != NULL; node = node->next) {
    if (node->part->status == PART_STATUS_LOGICAL) {
      if (first_logical == NULL)
        first_logical = node;
      last_logical = node;
    } else if (node->part->status != PART_STATUS_DELETED) {
      others++;
    }
  }
  if (first_logical == NULL)
    return list;
  /* The nearest live partitions on either side bound the container; deleted ones are passed over
     because their space is free. */
  for (node = first_logical->prev; node != NULL && before == NULL; node = node->prev)
    if (node->part->status != PART_STATUS_DELETED)
      before = node->part;
  for (node = last_logical->next; node != NULL && after == NULL; node = node->next)
    if (node->part->status != PART_STATUS_DELETED)
      after = node->part;
  /* The wide form fills the gap between the neighbours. With nothing in front it starts one track
     into the disk, 63 * 512 = 32256 bytes for 63 sectors per head, and with nothing behind it runs
     to the end of the disk. */
  if (largest || others >= 4) {
    if (verbose > 1)
      write_log(LOG_LEVEL_TRACE, "add_ext_part_i386: max\n");
    start = before != NULL ? before->part_offset + before->part_size
                           : (uint64_t)disk->geometry.sectors_per_head * ss;
    end = after != NULL ? after->part_offset : disk->shown_size;
  } else {
    if (verbose > 1)
      write_log(LOG_LEVEL_TRACE, "add_ext_part_i386: min\n");
    /* The tight form starts at the cylinder holding the first logical partition: with cylinders of
       8225280 bytes, an offset of 8257536 goes down to 8225280. Rounding down may reach into the
       partition in front, so the start is then moved up to that partition's end. */
    start = first_logical->part->part_offset;
    if (cylinder_bytes != 0)
      start -= start % cylinder_bytes;
    if (before != NULL && start < before->part_offset + before->part_size)
      start = before->part_offset + before->part_size;
    end = last_logical->part->part_offset + last_logical->part->part_size;
  }
  /* The first logical partition's boot record lies in front of it, inside
   * the container: never on the partition's own first sector. */
  if (first_logical->part->part_offset >= ss && start > first_logical->part->part_offset - ss)
    start = first_logical->part->part_offset - ss;
  /* A following partition that begins before the last logical one ends would cut the container
     short, so it is stretched to cover that logical partition whole. */
  if (end < last_logical->part->part_offset + last_logical->part->part_size)
    end = last_logical->part->part_offset + last_logical->part->part_size;
  ext = new_part_record(&part_table_i386);
  ext->part_offset = start;
  ext->part_size = end - start;
  ext->status = PART_STATUS_EXTENDED;
  ext->order = order;
  /* end is the first byte after the container, hence end - 1. If that last byte lies on a cylinder
     the MBR's CHS fields can express, the plain extended type is used, otherwise the LBA one. */
  ext->mbr_type_id = offset_to_cylinder(disk, end - 1) < MBR_CHS_CYLINDERS
                         ? MBR_TYPE_EXTENDED
                         : MBR_TYPE_EXTENDED_LBA;
  return insert_part_sorted(list, ext, 1, NULL);
}

static int has_extended(const part_list_node *list)
{
  for (; list != NULL; list = list->next)
    if (list->part->status == PART_STATUS_EXTENDED)
      return 1;
  return 0;
}

/* The passed list is used up: deleted records are freed and the others move into new nodes, so
   only the returned head may be used afterwards. */
part_list_node *sort_current_plist(disk_record *disk, part_list_node *list)
{
  part_list_node *sorted = NULL;
  part_list_node *node;
  if (disk == NULL || list == NULL) {
    puts("From sort_current_plist: Invalid input pointers disk_car or list-part");
    return NULL;
  }
  list = drop_deleted_parts(list);
  /* The same records are linked into new nodes in sorted order; only the old nodes are released
     after the loop. */
  for (node = list; node != NULL; node = node->next)
    sorted = insert_part_sorted(sorted, node->part, 1, NULL);
  free_part_list_nodes(list);
  list = sorted;
  if (is_intel(disk)) {
    /* The wide container is built first. If that produced one, the second call removes it, keeps
       its order number and builds the tight form, or the wide one again when four or more other
       partitions are present. */
    list = add_ext_part_i386(disk, list, 1, 0);
    if (has_extended(list))
      list = add_ext_part_i386(disk, list, 0, 0);
  }
  /* Numbering comes last, when the container is in place and the order of the list is final. */
  if (disk->table_type != NULL && disk->table_type->init_part_order != NULL)
    list = disk->table_type->init_part_order(disk, list);
  return list;
}

/* Gives -1 for missing arguments, -4 when the table type cannot be written and -3 when the write
   failed. Boot sectors are handled only after the table has been written. */
int write_part_list(disk_record *disk, part_list_node *list, int verbose)
{
  if (disk == NULL || list == NULL) {
    puts("From write_part_list: Invalid input pointers disk_car or list_part");
    return -1;
  }
  if (disk->table_type == NULL || disk->table_type->write_part_table == NULL)
    return -4;
  puts("正在写入分区表……");
  if (disk->table_type->write_part_table(disk, list, 0, verbose) != 0) {
    puts("写入失败！");
    return -3;
  }
  use_backup(disk, list, verbose, 0, 0, NULL);
  puts("写入成功，重启后生效！");
  return 0;
}

/* Goes through the partitions that have a backup boot sector and hands each to the routine for its
   file system. The result is 0 in every case, so it says nothing about how those routines fared. */
int use_backup(disk_record *disk, part_list_node *list, int verbose, int dump, int expert,
               char **commands)
{
  if (verbose > 1)
    write_log(LOG_LEVEL_TRACE, "use_backup\n");
  for (; list != NULL; list = list->next) {
    part_record *p = list->part;
    /* An offset of 0 means that no backup position is recorded, so there is nothing to work from. */
    if (p->second_superblock_offset == 0)
      continue;
    switch (p->upart_type) {
    case UP_FAT32:
      fat32_boot_sector(disk, p, verbose, dump, expert, commands);
      break;
    case UP_NTFS:
      ntfs_boot_sector(disk, p, verbose, expert, commands);
      break;
    default:
      write_log(LOG_LEVEL_WARNING, "Need to fix\n");
      break;
    }
  }
  return 0;
}
