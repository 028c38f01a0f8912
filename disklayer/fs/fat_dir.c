/* FAT directory entries turned into listings, and the FAT directory reader
 * and copier over a partition's boot sector. */
#include "disklayer/fs/fat_dir.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fat_dirent.h"
#include "disklayer/partition/fat_tables.h"

#define LFN_CHARS_PER_SLOT FAT_LFN_CHARS_PER_SLOT
#define LFN_MAX_SLOTS FAT_LFN_MAX_SLOTS
#define LFN_MAX_CHARS (LFN_MAX_SLOTS * LFN_CHARS_PER_SLOT)
#define DIR_READ_CLUSTERS 30

/* Days from 1970-01-01 to the first of a month of the Gregorian calendar. */
static int64_t days_to_month_start(int64_t year, int month)
{
  int64_t era, year_of_era, day_of_year;
  if (month <= 2)
    year--;
  era = (year >= 0 ? year : year - 399) / 400;
  year_of_era = year - era * 400;
  day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  return era * 146097 + year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year -
         719468;
}

int64_t fat_date_to_utc_seconds(uint16_t fat_time, uint16_t fat_date)
{
  const int year = 1980 + fat_date / 512;
  const int month = (fat_date / 32) % 16;
  const int64_t seconds = 2 * (fat_time % 32) + 60 * ((fat_time / 32) % 64) +
                          3600 * (fat_time / 2048);
  const int64_t days =
      days_to_month_start(year, month >= 1 && month <= 12 ? month : 1) + fat_date % 32 - 1;
  return 86400 * days + seconds;
}

/* Seconds since 1970 of a local wall-clock time given as if it were UTC. */
static int32_t wall_clock_to_unix(int64_t wall)
{
  const time_t as_utc = (time_t)wall;
  struct tm fields;
  time_t seconds;
  if (gmtime_r(&as_utc, &fields) == NULL)
    return (int32_t)(uint32_t)(uint64_t)wall;
  fields.tm_isdst = -1;
  seconds = mktime(&fields);
  if (seconds == (time_t)-1)
    return (int32_t)(uint32_t)(uint64_t)wall;
  return (int32_t)(uint32_t)(uint64_t)seconds;
}

int32_t fat_date_to_unix(uint16_t fat_time, uint16_t fat_date)
{
  return wall_clock_to_unix(fat_date_to_utc_seconds(fat_time, fat_date));
}

static unsigned char short_name_checksum(const unsigned char *name11)
{
  unsigned char sum = 0;
  int i;
  for (i = 0; i < FAT_DIRENT_NAME11_SIZE; i++)
    sum = (unsigned char)(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

static uint32_t entry_first_cluster(const unsigned char *entry, unsigned int flags)
{
  const uint32_t low = fat_dirent_cluster_low(entry);
  if (flags & DIR_FLAG_FAT12)
    return low & FAT12_ENTRY_MASK;
  if (flags & DIR_FLAG_FAT16)
    return low;
  return (((uint32_t)fat_dirent_cluster_high(entry) << 16) | low) & FAT32_ENTRY_MASK;
}

/* A name being built: code points, zero-terminated. */
typedef struct name_chars {
  uint32_t c[LFN_MAX_CHARS + 1];
  unsigned int length;
} name_chars;

/* Characters of one long-name slot into chars [13 * slot, 13 * slot + 12]. */
static void put_slot_chars(uint16_t *units, unsigned int slot, const unsigned char *entry)
{
  unsigned int i;
  for (i = 0; i < LFN_CHARS_PER_SLOT; i++)
    units[slot * LFN_CHARS_PER_SLOT + i] = fat_lfn_char(entry, i);
}

/* UTF-16 units (up to count or a 0 unit) into code points. */
static void units_to_name(const uint16_t *units, unsigned int count, name_chars *name)
{
  unsigned int i = 0;
  name->length = 0;
  while (i < count && units[i] != 0 && name->length < LFN_MAX_CHARS) {
    uint32_t c = units[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < count && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i] - 0xDC00);
      i++;
    }
    name->c[name->length++] = c;
  }
  name->c[name->length] = 0;
}

/* Appends up to max bytes (stopping at a 0 byte or a blank) of the
 * locale's multibyte text; when that cannot be decoded, each byte is taken
 * as a character. */
static void append_multibyte(name_chars *name, const unsigned char *bytes, unsigned int max)
{
  const unsigned int start = name->length;
  unsigned int n = 0;
  unsigned int i = 0;
  mbstate_t state;
  while (n < max && bytes[n] != ' ' && bytes[n] != 0)
    n++;
  memset(&state, 0, sizeof(state));
  while (i < n) {
    wchar_t wc;
    const size_t used = mbrtowc(&wc, (const char *)bytes + i, n - i, &state);
    if (used == (size_t)-1 || used == (size_t)-2 || used == 0) {
      name->length = start;
      for (i = 0; i < n; i++)
        name->c[name->length++] = bytes[i];
      name->c[name->length] = 0;
      return;
    }
    name->c[name->length++] = (uint32_t)wc;
    i += (unsigned int)used;
  }
  name->c[name->length] = 0;
}

/* 8.3 name of a short entry. */
static void short_entry_name(const unsigned char *entry, name_chars *name)
{
  name->length = 0;
  append_multibyte(name, fat_dirent_name(entry), FAT_DIRENT_NAME_SIZE);
  if (fat_dirent_ext(entry)[0] != ' ') {
    name->c[name->length++] = '.';
    append_multibyte(name, fat_dirent_ext(entry), FAT_DIRENT_EXT_SIZE);
  }
  name->c[name->length] = 0;
}

/* Code points into the locale's multibyte text, at most 1023 bytes: below
 * 0x80 as single bytes; from the first character the locale refuses on,
 * every character as its low byte. */
static void name_to_multibyte(const name_chars *name, char *out)
{
  unsigned int i;
  size_t n = 0;
  int low_bytes = 0;
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  for (i = 0; i < name->length && n < LISTED_NAME_SIZE - 1; i++) {
    const uint32_t c = name->c[i];
    char mb[16];
    size_t len;
    if (c < 0x80) {
      out[n++] = (char)c;
      continue;
    }
    if (!low_bytes && MB_CUR_MAX <= sizeof(mb)) {
      len = wcrtomb(mb, (wchar_t)c, &state);
      if (len != (size_t)-1) {
        if (n + len > LISTED_NAME_SIZE - 1)
          break;
        memcpy(out + n, mb, len);
        n += len;
        continue;
      }
      low_bytes = 1;
    }
    out[n++] = (char)(c & 0xFF);
  }
  out[n] = '\0';
}

/* The lost first byte of a deleted short entry, guessed from its long name;
 * -1 when no guess can be made. */
static int guess_first_byte(const name_chars *name)
{
  const uint32_t c = name->c[0];
  char mb[16];
  mbstate_t state;
  size_t len;
  if (name->length == 0)
    return -1;
  if (c < 0x100) {
    const wint_t upper = towupper((wint_t)c);
    return (int)(upper < 0x100 ? upper : c);
  }
  if (MB_CUR_MAX > sizeof(mb))
    return -1;
  memset(&state, 0, sizeof(state));
  len = wcrtomb(mb, (wchar_t)c, &state);
  if (len == (size_t)-1 || len == 0)
    return -1;
  return (unsigned char)mb[0];
}

typedef struct parse_list {
  listed_file *first;
  listed_file *last;
  unsigned int count;
} parse_list;

static void append_node(parse_list *list, const unsigned char *entry, const name_chars *name,
                        int deleted, unsigned int flags)
{
  listed_file *node = (listed_file *)alloc_zeroed_or_exit(sizeof(*node));
  const unsigned int attr = fat_dirent_attr(entry);
  const int32_t when =
      fat_date_to_unix((uint16_t)fat_dirent_time(entry), (uint16_t)fat_dirent_date(entry));
  name_to_multibyte(name, node->name);
  node->inode = entry_first_cluster(entry, flags);
  node->mode = (uint16_t)(((attr & FAT_ATTR_DIRECTORY) ? LISTED_MODE_DIRECTORY : LISTED_MODE_FILE) |
                          ((attr & FAT_ATTR_READ_ONLY) ? 0555 : 0755));
  node->size = (int32_t)fat_dirent_size(entry);
  node->access_time = when;
  node->modification_time = when;
  node->change_time = when;
  node->status = deleted ? LISTED_FILE_DELETED : 0;
  node->prev = list->last;
  if (list->last != NULL)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  list->count++;
}

/* Last step of every entry: 0 to go on, 1 to end the walk. */
static int finish_entry(parse_list *list, const unsigned char *entry, const name_chars *name,
                        int deleted, unsigned int flags)
{
  if (fat_dirent_attr(entry) & FAT_ATTR_VOLUME)
    return 0;
  if (name->length == 0)
    return 1;
  append_node(list, entry, name, deleted, flags);
  return 0;
}

/* A short entry without a long name: 0 to go on, 1 to end the walk. */
static int handle_short_entry(parse_list *list, const unsigned char *entry, unsigned int flags)
{
  name_chars name;
  int deleted = 0;
  const int is_directory = (fat_dirent_attr(entry) & FAT_ATTR_DIRECTORY) != 0;
  if (fat_dirent_is_long_name(entry))
    return 0;
  short_entry_name(entry, &name);
  if (fat_dirent_marker(entry) == FAT_DIRENT_DELETED) {
    int i;
    if (!(flags & DIR_FLAG_DELETED) || entry_first_cluster(entry, flags) == 0)
      return 0;
    for (i = 1; i < FAT_DIRENT_NAME_SIZE; i++)
      if (fat_dirent_name(entry)[i] == 0)
        return 0;
    deleted = 1;
    if (is_directory && name.length == 1 && list->count == 0) {
      name.c[0] = '.';
    } else if (is_directory && name.length == 2 && name.c[1] == '.' &&
               list->count == 1) {
      name.c[0] = '.';
    } else if (name.length > 0) {
      name.c[0] = '_';
    }
  }
  return finish_entry(list, entry, &name, deleted, flags);
}

/* The walk over a buffer of directory entries: the entries, what has been
 * listed so far, the UTF-16 units of the long name being gathered, and the
 * entry under test. */
typedef struct dir_walk {
  const unsigned char *buffer;
  unsigned int entries;
  unsigned int flags;
  parse_list list;
  uint16_t units[LFN_MAX_CHARS];
  unsigned int at;
} dir_walk;

/* Where the slots of a long-name group ended: at the entry that follows
 * them, which is the group's short entry; at an entry that breaks the group,
 * from which the walk goes on; or at the end of the buffer. */
typedef enum group_end { GROUP_COMPLETE, GROUP_BROKEN, GROUP_PAST_BUFFER } group_end;

static const unsigned char *entry_at(const dir_walk *walk, unsigned int index)
{
  return walk->buffer + (size_t)index * FAT_DIRENT_SIZE;
}

/* Counts the slots of the deleted long-name group at the walk's entry: its
 * ordinals are gone, so slots count by position up to the first deleted
 * short entry. *next gets the index where the count stopped. */
static group_end count_deleted_slots(const dir_walk *walk, unsigned int checksum,
                                     unsigned int *next, unsigned int *slots)
{
  unsigned int j = walk->at + 1;
  *slots = 1;
  for (; j < walk->entries; j++) {
    const unsigned char *entry = entry_at(walk, j);
    if (fat_dirent_marker(entry) != FAT_DIRENT_DELETED)
      break;
    if (!fat_dirent_is_long_name(entry)) {
      *next = j;
      return GROUP_COMPLETE;
    }
    if (fat_lfn_checksum(entry) != checksum)
      break;
    (*slots)++;
  }
  *next = j;
  return j < walk->entries ? GROUP_BROKEN : GROUP_PAST_BUFFER;
}

/* Lists the short entry of a deleted group of slots entries from the walk's
 * entry: under the group's name when that name, its first byte guessed back
 * into the short name, gives the group's checksum; else as a short entry.
 * 0 to go on, 1 to end the walk. */
static int finish_deleted_group(dir_walk *walk, const unsigned char *short_entry,
                                unsigned int slots, unsigned int checksum)
{
  name_chars name;
  unsigned char name11[FAT_DIRENT_NAME11_SIZE];
  unsigned int g;
  int guess;
  /* A group longer than any name can be is no name at all. */
  if ((fat_dirent_attr(short_entry) & FAT_ATTR_VOLUME) || slots > LFN_MAX_SLOTS)
    return handle_short_entry(&walk->list, short_entry, walk->flags);
  for (g = 0; g < slots; g++)
    put_slot_chars(walk->units, slots - 1 - g, entry_at(walk, walk->at + g));
  units_to_name(walk->units, slots * LFN_CHARS_PER_SLOT, &name);
  guess = guess_first_byte(&name);
  memcpy(name11, short_entry, FAT_DIRENT_NAME11_SIZE);
  if (guess >= 0)
    name11[0] = (unsigned char)guess;
  if (guess >= 0 && short_name_checksum(name11) == checksum)
    return finish_entry(&walk->list, short_entry, &name, 1, walk->flags);
  return handle_short_entry(&walk->list, short_entry, walk->flags);
}

/* The deleted long-name group at the walk's entry with its short entry:
 * 0 to go on, 1 to end the walk. */
static int walk_deleted_group(dir_walk *walk)
{
  const unsigned int checksum = fat_lfn_checksum(entry_at(walk, walk->at));
  unsigned int next;
  unsigned int slots;
  const group_end end = count_deleted_slots(walk, checksum, &next, &slots);
  if (end == GROUP_PAST_BUFFER)
    return 1;
  if (end == GROUP_BROKEN) {
    walk->at = next;
    return 0;
  }
  if (finish_deleted_group(walk, entry_at(walk, next), slots, checksum))
    return 1;
  walk->at = next + 1;
  return 0;
}

/* Gathers the slots of the long name whose last slot (ordinal) is the
 * walk's entry into the walk's units: each slot below has the next lower
 * ordinal and the same checksum. *next gets the index after the slots
 * gathered. */
static group_end gather_long_name(dir_walk *walk, unsigned int ordinal, unsigned int checksum,
                                  unsigned int *next)
{
  unsigned int k = ordinal;
  unsigned int j = walk->at + 1;
  put_slot_chars(walk->units, ordinal - 1, entry_at(walk, walk->at));
  for (; k > 1; k--, j++) {
    const unsigned char *entry;
    if (j >= walk->entries)
      break;
    entry = entry_at(walk, j);
    if (!fat_dirent_is_long_name(entry) || fat_dirent_marker(entry) != k - 1 ||
        fat_lfn_checksum(entry) != checksum) {
      *next = j;
      return GROUP_BROKEN;
    }
    put_slot_chars(walk->units, k - 2, entry);
  }
  *next = j;
  return j < walk->entries ? GROUP_COMPLETE : GROUP_PAST_BUFFER;
}

/* Whether entry can be the short entry that ends a long name. */
static int ends_long_name(const unsigned char *entry)
{
  return !fat_dirent_is_long_name(entry) && fat_dirent_marker(entry) != FAT_DIRENT_DELETED &&
         fat_dirent_marker(entry) != FAT_DIRENT_END && !(fat_dirent_attr(entry) & FAT_ATTR_VOLUME);
}

/* The long-name group at the walk's entry with its short entry, listed
 * under the long name when the checksums agree: 0 to go on, 1 to end the
 * walk. */
static int walk_long_name(dir_walk *walk)
{
  const unsigned char *entry = entry_at(walk, walk->at);
  const unsigned int ordinal = fat_lfn_ordinal(entry);
  const unsigned int checksum = fat_lfn_checksum(entry);
  const unsigned char *short_entry;
  unsigned int next;
  group_end end;
  if (!fat_lfn_is_last(entry) || ordinal == 0 || ordinal > LFN_MAX_SLOTS) {
    walk->at++;
    return 0;
  }
  end = gather_long_name(walk, ordinal, checksum, &next);
  if (end == GROUP_PAST_BUFFER)
    return 1;
  short_entry = entry_at(walk, next);
  if (end == GROUP_BROKEN || !ends_long_name(short_entry)) {
    walk->at = next;
    return 0;
  }
  if (short_name_checksum(short_entry) == checksum) {
    name_chars name;
    units_to_name(walk->units, ordinal * LFN_CHARS_PER_SLOT, &name);
    if (finish_entry(&walk->list, short_entry, &name, 0, walk->flags))
      return 1;
  } else if (handle_short_entry(&walk->list, short_entry, walk->flags)) {
    return 1;
  }
  walk->at = next + 1;
  return 0;
}

listed_file *parse_fat_dir_entries(const unsigned char *buffer, unsigned int size,
                                   unsigned int cluster_size, unsigned int flags)
{
  dir_walk walk;
  if (buffer == NULL)
    return NULL;
  walk.buffer = buffer;
  walk.entries = size / FAT_DIRENT_SIZE;
  walk.flags = flags;
  walk.list.first = NULL;
  walk.list.last = NULL;
  walk.list.count = 0;
  walk.at = 0;
  while (walk.at < walk.entries) {
    const unsigned char *entry = entry_at(&walk, walk.at);
    int end;
    if (fat_dirent_marker(entry) == FAT_DIRENT_END)
      break;
    if (fat_dirent_is_long_name(entry) && fat_dirent_marker(entry) == FAT_DIRENT_DELETED &&
        (flags & DIR_FLAG_DELETED)) {
      end = walk_deleted_group(&walk);
    } else if (fat_dirent_is_long_name(entry)) {
      end = walk_long_name(&walk);
    } else {
      end = handle_short_entry(&walk.list, entry, flags);
      walk.at++;
    }
    if (end)
      break;
  }
  return walk.list.first;
}

/* ---- the reader ---- */

typedef struct fat_listing {
  unsigned char *boot_sector; /* the partition's first 512 bytes */
} fat_listing;

/* 0 when the boot sector describes clusters that can be read, with a
 * logged reason otherwise. */
static int read_layout(const unsigned char *boot, fat_layout *layout)
{
  const unsigned int problems = fat_decode_layout(boot, layout);
  if (problems & FAT_LAYOUT_BAD_CLUSTER_SIZE) {
    write_log(LOG_LEVEL_ERROR, "FAT: Can't list files, bad cluster size.\n");
    return -1;
  }
  if (problems & FAT_LAYOUT_BAD_SECTOR_SIZE) {
    write_log(LOG_LEVEL_ERROR, "FAT: Can't list files, bad sector size.\n");
    return -1;
  }
  return 0;
}

static int fat_type_of(unsigned int flags)
{
  if (flags & DIR_FLAG_FAT12)
    return FAT_TYPE_12;
  if (flags & DIR_FLAG_FAT16)
    return FAT_TYPE_16;
  return FAT_TYPE_32;
}

static int is_end_of_chain(int fat_type, uint32_t c)
{
  switch (fat_type) {
  case FAT_TYPE_12: return (c & FAT12_END_OF_CHAIN) == FAT12_END_OF_CHAIN;
  case FAT_TYPE_16: return (c & FAT16_END_OF_CHAIN) == FAT16_END_OF_CHAIN;
  default: return (c & FAT32_END_OF_CHAIN) == FAT32_END_OF_CHAIN;
  }
}

static int cluster_is_valid(const fat_layout *layout, uint32_t cluster)
{
  return cluster >= FAT_FIRST_CLUSTER && (uint64_t)cluster <= (uint64_t)layout->cluster_count + 1;
}

/* The FAT entry of cluster, from the first FAT copy that gives it (the
 * table reader); *unread set to 1 when no copy does, else 0. */
static uint32_t fat_entry_of(disk_record *disk, const part_record *partition,
                             const fat_layout *layout, int fat_type, uint32_t cluster, int *unread)
{
  const unsigned int bits = fat_entry_bits(fat_type);
  uint8_t bytes[4] = {0, 0, 0, 0};
  fat_tables tables;
  fat_tables_of_layout(&tables, disk, partition->part_offset, partition->part_size, layout);
  *unread = fat_tables_read(&tables, fat_entry_offset(bits, cluster), bits == 32 ? 4 : 2, bytes, NULL) != 0;
  return *unread ? 0 : fat_entry_value(bytes, bits, cluster);
}

static uint64_t cluster_offset(const part_record *partition, const fat_layout *layout,
                               uint32_t cluster)
{
  return partition->part_offset +
         (layout->data_start +
          (uint64_t)layout->sectors_per_cluster * (cluster - FAT_FIRST_CLUSTER)) *
             layout->bytes_per_sector;
}

int fat_dir_init(disk_record *disk, part_record *partition, dir_listing *listing, int verbose)
{
  fat_listing *fat;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(512);
  if (disk->pread(disk, sector, 512, partition->part_offset) != 512) {
    write_log(LOG_LEVEL_ERROR, "Can't read FAT boot sector.\n");
    free(sector);
    return -1;
  }
  fat = (fat_listing *)alloc_zeroed_or_exit(sizeof(*fat));
  fat->boot_sector = sector;
  strcpy(listing->current_directory, "/");
  listing->current_inode = 0;
  switch (partition->upart_type) {
  case UP_FAT12: listing->flags = DIR_FLAG_DELETED | DIR_FLAG_FAT12; break;
  case UP_FAT16: listing->flags = DIR_FLAG_DELETED | DIR_FLAG_FAT16; break;
  default: listing->flags = DIR_FLAG_DELETED; break;
  }
  listing->capabilities = DIR_CAN_LIST_DELETED;
  listing->verbose = verbose;
  listing->get_dir = fat_get_dir;
  listing->copy_file = fat_copy;
  listing->close = fat_dir_close;
  listing->local_dir = NULL;
  listing->private_data = fat;
  return 0;
}

static listed_file *list_fat1x_root(disk_record *disk, part_record *partition,
                                    dir_listing *listing, const unsigned char *boot)
{
  const unsigned int sector_size = disk->sector_size;
  uint32_t root_size;
  unsigned char *buffer;
  listed_file *list;
  uint64_t offset;
  if (sector_size == 0)
    return NULL;
  root_size = (FAT_DIRENT_SIZE * fat_root_entries(boot) + sector_size - 1) / sector_size;
  if (root_size == 0)
    return NULL;
  if (listing->verbose > 1)
    write_log(LOG_LEVEL_TRACE, "fat1x_rootdir root_size=%u sectors\n", root_size);
  root_size *= sector_size;
  offset = partition->part_offset +
           ((uint64_t)fat_reserved_sectors(boot) +
            (uint64_t)fat_fat_count(boot) * fat_fat_length16(boot)) *
               sector_size;
  buffer = (unsigned char *)alloc_zeroed_or_exit(root_size);
  if (disk->pread(disk, buffer, root_size, offset) != (int)root_size)
    write_log(LOG_LEVEL_ERROR, "FAT 1x: Can't read root directory.\n");
  list = parse_fat_dir_entries(buffer, root_size, 0, listing->flags);
  free(buffer);
  return list;
}

/* A FAT12/16 sub-directory starts with its "." and ".." entries. */
static int starts_with_dot_entries(const unsigned char *cluster)
{
  const unsigned char *dotdot = cluster + FAT_DIRENT_SIZE;
  return cluster[0] == '.' && dotdot[0] == '.' && dotdot[1] == '.';
}

listed_file *fat_get_dir(disk_record *disk, part_record *partition, dir_listing *listing,
                         uint32_t first_cluster)
{
  const fat_listing *fat = (const fat_listing *)listing->private_data;
  const unsigned char *boot = fat->boot_sector;
  const int fat_type = fat_type_of(listing->flags);
  fat_layout layout;
  unsigned char *buffer;
  listed_file *list;
  uint32_t cluster = first_cluster;
  unsigned int read_count = 0;
  int consecutive = 0;
  if (read_layout(boot, &layout) != 0)
    return NULL;
  if (cluster == 0) {
    if (fat_type != FAT_TYPE_32)
      return list_fat1x_root(disk, partition, listing, boot);
    cluster = fat32_root_cluster(boot);
    if (cluster < FAT_FIRST_CLUSTER) {
      write_log(LOG_LEVEL_ERROR, "FAT32: Can't list files, bad root cluster.\n");
      return NULL;
    }
  }
  buffer = (unsigned char *)alloc_zeroed_or_exit((size_t)DIR_READ_CLUSTERS * layout.cluster_size);
  while (read_count < DIR_READ_CLUSTERS && cluster_is_valid(&layout, cluster) &&
         !is_end_of_chain(fat_type, cluster)) {
    unsigned char *slot = buffer + (size_t)read_count * layout.cluster_size;
    const uint64_t offset = cluster_offset(partition, &layout, cluster);
    uint32_t next;
    int unread;
    write_log(LOG_LEVEL_INFO, "FAT: cluster=%u(0x%x), pos=%lu\n", cluster, cluster,
              (unsigned long)(offset / disk_sector_size(disk)));
    if (disk->pread(disk, slot, layout.cluster_size, offset) != (int)layout.cluster_size) {
      write_log(LOG_LEVEL_ERROR, "FAT: Can't read directory cluster.\n");
      break;
    }
    if (read_count == 0 && fat_type != FAT_TYPE_32 && !starts_with_dot_entries(slot))
      break;
    read_count++;
    if (consecutive) {
      cluster++;
      continue;
    }
    next = fat_entry_of(disk, partition, &layout, fat_type, cluster, &unread);
    if (unread) {
      write_log(LOG_LEVEL_ERROR, "FAT: Can't read the FAT entry of directory cluster %u.\n", cluster);
      break;
    }
    if (!is_end_of_chain(fat_type, next) && next != 0 && !cluster_is_valid(&layout, next)) {
      consecutive = 1;
      next = cluster + 1;
    }
    cluster = next;
  }
  list = parse_fat_dir_entries(buffer, read_count * layout.cluster_size, layout.cluster_size,
                               listing->flags);
  free(buffer);
  return list;
}

/* How a copy moves on from a cluster: along the FAT; through the free
 * clusters after the first one (a deleted file, whose chain is cleared); or
 * through the clusters that follow (a damaged entry). */
typedef enum { FOLLOW_CHAIN, FREE_CLUSTERS, CONSECUTIVE } copy_mode;

/* One copy's walk: the clusters taken from the chain, so that a chain that
 * loops is noticed. */
typedef struct copy_walk {
  disk_record *disk;
  const part_record *partition;
  const fat_layout *layout;
  int fat_type;
  copy_mode mode;
  uint8_t *chain_seen; /* one bit per cluster number */
} copy_walk;

/* The cluster after cluster; 0 when the copy ends there (end of chain),
 * COPY_LOOPS when the chain comes back to a cluster it holds, or
 * COPY_UNREAD when no FAT copy gives an entry the way on needs. */
#define COPY_LOOPS UINT32_MAX
#define COPY_UNREAD (UINT32_MAX - 1)

static int seen_before(copy_walk *walk, uint32_t cluster)
{
  const uint8_t bit = (uint8_t)(1u << (cluster % 8));
  if (walk->chain_seen[cluster / 8] & bit)
    return 1;
  walk->chain_seen[cluster / 8] |= bit;
  return 0;
}

static uint32_t next_copy_cluster(copy_walk *walk, uint32_t cluster, uint32_t first)
{
  uint32_t next;
  int unread;
  if (walk->mode == FOLLOW_CHAIN) {
    next = fat_entry_of(walk->disk, walk->partition, walk->layout, walk->fat_type, cluster, &unread);
    if (unread)
      return COPY_UNREAD;
    if (cluster_is_valid(walk->layout, next))
      return seen_before(walk, next) ? COPY_LOOPS : next;
    if (is_end_of_chain(walk->fat_type, next))
      return 0;
    walk->mode = next == 0 && cluster == first ? FREE_CLUSTERS : CONSECUTIVE;
  }
  next = cluster + 1;
  if (walk->mode == FREE_CLUSTERS) {
    while (cluster_is_valid(walk->layout, next)) {
      /* A cluster whose entry no copy gives may be another file's. */
      if (fat_entry_of(walk->disk, walk->partition, walk->layout, walk->fat_type, next, &unread) == 0 &&
          !unread)
        break;
      if (unread)
        return COPY_UNREAD;
      next++;
    }
  }
  return next;
}

int fat_copy(disk_record *disk, part_record *partition, dir_listing *listing,
             const listed_file *file)
{
  const fat_listing *fat = (const fat_listing *)listing->private_data;
  fat_layout layout;
  copy_walk walk;
  char *path = NULL;
  FILE *out;
  unsigned char *buffer;
  uint32_t cluster = file->inode;
  uint32_t remaining = (uint32_t)file->size;
  int failed = 0;
  if (read_layout(fat->boot_sector, &layout) != 0)
    return -1;
  out = open_listed_file(&path, listing, file);
  if (out == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "Can't create file %s: \n", listing->current_directory);
    return -1;
  }
  write_log(LOG_LEVEL_TRACE, "fat_copy dst=%s first_cluster=%u (%" PRIu64 ") size=%lu\n", path,
            cluster,
            cluster_is_valid(&layout, cluster)
                ? cluster_offset(partition, &layout, cluster) /
                      disk_sector_size(disk)
                : (uint64_t)0,
            (unsigned long)remaining);
  walk.disk = disk;
  walk.partition = partition;
  walk.layout = &layout;
  walk.fat_type = fat_type_of(listing->flags);
  walk.mode = FOLLOW_CHAIN;
  walk.chain_seen = (uint8_t *)alloc_zeroed_or_exit(((size_t)layout.cluster_count + 2) / 8 + 1);
  if (cluster_is_valid(&layout, cluster))
    seen_before(&walk, cluster);
  buffer = (unsigned char *)alloc_zeroed_or_exit(layout.cluster_size);
  while (cluster_is_valid(&layout, cluster) && remaining > 0) {
    const uint32_t piece = remaining < layout.cluster_size ? remaining : layout.cluster_size;
    if (disk->pread(disk, buffer, piece, cluster_offset(partition, &layout, cluster)) !=
        (int)piece) {
      write_log(LOG_LEVEL_ERROR, "fat_copy: Can't read cluster %u.\n", cluster);
      failed = 1;
      break;
    }
    if (fwrite(buffer, 1, piece, out) != piece) {
      write_log(LOG_LEVEL_ERROR, "fat_copy: failed to write data %s\n", strerror(errno));
      failed = 1;
      break;
    }
    remaining -= piece;
    if (remaining == 0)
      break;
    cluster = next_copy_cluster(&walk, cluster, file->inode);
    if (cluster == COPY_LOOPS) {
      write_log(LOG_LEVEL_ERROR, "fat_copy: the cluster chain loops.\n");
      failed = 1;
      break;
    }
    if (cluster == COPY_UNREAD) {
      write_log(LOG_LEVEL_ERROR, "fat_copy: no FAT copy gives the entries the file needs.\n");
      failed = 1;
      break;
    }
  }
  if (!failed && remaining > 0) {
    write_log(LOG_LEVEL_ERROR, "fat_copy: the cluster chain ends before the file's end.\n");
    failed = 1;
  }
  free(buffer);
  free(walk.chain_seen);
  if (fclose(out) != 0 && !failed) {
    write_log(LOG_LEVEL_ERROR, "fat_copy: failed to write data %s\n", strerror(errno));
    failed = 1;
  }
  finish_listed_copy(path, file, failed);
  return failed ? -1 : 0;
}

void fat_dir_close(dir_listing *listing)
{
  fat_listing *fat = (fat_listing *)listing->private_data;
  if (fat != NULL) {
    free(fat->boot_sector);
    free(fat);
  }
  listing->private_data = NULL;
}
