/* exFAT directory reader and copier over a partition's boot sector. */
#include "disklayer/fs/exfat_dir.h"

#include <errno.h>
#include <iconv.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/exfat_format.h"
#include "disklayer/fs/fat_dir.h"
#include "disklayer/partition/fs_signatures.h"

/* A name is at most 255 UTF-16 units. */
#define EXFAT_NAME_UNITS_MAX 255

/* What a listing learnt of one stream: how a later listing or copy of the
 * same first cluster finds its clusters and its whole length. */
typedef struct exfat_stream {
  uint32_t first_cluster;
  int contiguous; /* the no-FAT-chain flag */
  uint64_t length;
} exfat_stream;

/* Reader state kept in the listing's private_data: built by dir_partition_exfat_init, released by
   exfat_dir_close. The streams table grows as directories are parsed and is what lets
   exfat_get_dir and exfat_copy treat a first cluster as its own entry described it. */
typedef struct exfat_listing {
  unsigned char *boot_sector; /* the partition's first 512 bytes */
  iconv_t to_utf8;            /* (iconv_t)-1 when it could not be opened */
  exfat_layout layout;
  exfat_stream *streams;
  size_t stream_count;
  size_t stream_capacity;
} exfat_listing;

/* The low 16 bits are the time of day and the high 16 the date, packed as in FAT: 0x50210000 is
   passed on as time 0 and date 0x5021, 2020-01-01. */
static int32_t exfat_time_to_unix(uint32_t stamp)
{
  return fat_date_to_unix((uint16_t)(stamp & 0xFFFFu), (uint16_t)(stamp >> 16));
}

/* Clusters are numbered from 2, so a volume of 100 clusters has 2 to 101. The 64-bit parameter
   lets walk_next test cluster + 1 without wrapping to 0. */
static int cluster_is_valid(const exfat_layout *layout, uint64_t cluster)
{
  return cluster >= EXFAT_FIRST_CLUSTER && cluster <= (uint64_t)layout->cluster_count + 1;
}

/* Keeps one record per first cluster; a later entry with the same first cluster, such as a deleted
   file whose space was reused, replaces the earlier one. */
static void remember_stream(exfat_listing *ex, uint32_t first_cluster, int contiguous,
                            uint64_t length)
{
  size_t i;
  for (i = 0; i < ex->stream_count; i++)
    if (ex->streams[i].first_cluster == first_cluster)
      break;
  if (i == ex->stream_count) {
    if (ex->stream_count == ex->stream_capacity) {
      const size_t capacity = ex->stream_capacity != 0 ? 2 * ex->stream_capacity : 64;
      /* Growing moves the table, so a pointer from find_stream must not be used after the next
         remember_stream. exfat_get_dir therefore takes what it needs from its record before it
         parses entries. */
      exfat_stream *bigger =
          (exfat_stream *)alloc_zeroed_or_exit(capacity * sizeof(exfat_stream));
      if (ex->stream_count != 0)
        memcpy(bigger, ex->streams, ex->stream_count * sizeof(exfat_stream));
      free(ex->streams);
      ex->streams = bigger;
      ex->stream_capacity = capacity;
    }
    ex->stream_count++;
  }
  ex->streams[i].first_cluster = first_cluster;
  ex->streams[i].contiguous = contiguous;
  ex->streams[i].length = length;
}

static const exfat_stream *find_stream(const exfat_listing *ex, uint32_t first_cluster)
{
  size_t i;
  for (i = 0; i < ex->stream_count; i++)
    if (ex->streams[i].first_cluster == first_cluster)
      return &ex->streams[i];
  return NULL;
}

/* ---- cluster walks ---- */

/* The clusters a walk has taken from the FAT (open addressing; 0 marks a
 * free slot, as no cluster is numbered 0). */
typedef struct cluster_set {
  uint32_t *slots;
  size_t capacity; /* a power of two */
  size_t count;
} cluster_set;

/* Gives the slot that holds cluster or the free one where it belongs, probing upwards from the
   hash. With 64 slots, clusters 2 and 66 both hash to 34, so the second one goes to 35. The search
   ends only because set_add keeps free slots in the table. */
static size_t set_slot(const cluster_set *set, uint32_t cluster)
{
  size_t i = (size_t)((cluster * 2654435761u) & (set->capacity - 1));
  while (set->slots[i] != 0 && set->slots[i] != cluster)
    i = (i + 1) & (set->capacity - 1);
  return i;
}

/* Adds cluster; 1 when it was there already. */
static int set_add(cluster_set *set, uint32_t cluster)
{
  size_t i;
  /* At most half the slots are in use: with 64 slots the 33rd cluster gives 2 * 33 = 66 and
     doubles the table first. A zeroed set starts here with 64 slots. */
  if (2 * (set->count + 1) > set->capacity) {
    cluster_set bigger;
    size_t j;
    bigger.capacity = set->capacity != 0 ? 2 * set->capacity : 64;
    bigger.count = set->count;
    bigger.slots = (uint32_t *)alloc_zeroed_or_exit(bigger.capacity * sizeof(uint32_t));
    /* Slots depend on the capacity, so each cluster has to be placed anew instead of copying the
       array. */
    for (j = 0; j < set->capacity; j++)
      if (set->slots[j] != 0)
        bigger.slots[set_slot(&bigger, set->slots[j])] = set->slots[j];
    free(set->slots);
    *set = bigger;
  }
  i = set_slot(set, cluster);
  if (set->slots[i] == cluster)
    return 1;
  set->slots[i] = cluster;
  set->count++;
  return 0;
}

/* How a walk moves on from a cluster: along the FAT; through the clusters
 * that follow (a contiguous stream, or a copy whose chain is damaged); or,
 * for a copy whose first FAT entry is 0 (a deleted file), through the next
 * clusters whose FAT entries are 0. */
typedef enum { WALK_CHAIN, WALK_CONSECUTIVE, WALK_FREE } walk_mode;

typedef struct cluster_walk {
  disk_record *disk;
  const part_record *partition;
  const exfat_layout *layout;
  walk_mode mode;
  int for_copy; /* a broken chain goes on as the copy rules say, else ends */
  uint32_t first;
  cluster_set seen;
  int failed; /* a FAT entry could not be read, or the chain loops */
} cluster_walk;

/* The first cluster goes into the seen set at once, so a chain that leads back to it counts as a
   loop. An invalid one is left out, as 0 would be taken for a free slot. Pair with walk_end, which
   frees the set. */
static void walk_start(cluster_walk *walk, disk_record *disk, const part_record *partition,
                       const exfat_layout *layout, uint32_t first, int contiguous, int for_copy)
{
  memset(walk, 0, sizeof(*walk));
  walk->disk = disk;
  walk->partition = partition;
  walk->layout = layout;
  walk->mode = contiguous ? WALK_CONSECUTIVE : WALK_CHAIN;
  walk->for_copy = for_copy;
  walk->first = first;
  if (cluster_is_valid(layout, first))
    set_add(&walk->seen, first);
}

static void walk_end(cluster_walk *walk)
{
  free(walk->seen.slots);
  walk->seen.slots = NULL;
}

/* An entry lies at the partition start, plus the FAT's sector offset in bytes, plus the cluster
   number times the entry size. With a FAT offset of 128, 512-byte sectors and 4-byte entries,
   cluster 5 is at 65536 + 20 = 65556. */
static int read_fat_entry(cluster_walk *walk, uint32_t cluster, uint32_t *value)
{
  unsigned char entry[EXFAT_FAT_ENTRY_SIZE];
  const uint64_t offset = walk->partition->part_offset +
                          ((uint64_t)walk->layout->fat_offset << walk->layout->sector_shift) +
                          (uint64_t)cluster * EXFAT_FAT_ENTRY_SIZE;
  if (walk->disk->pread(walk->disk, entry, sizeof(entry), offset) != (int)sizeof(entry)) {
    write_log(LOG_LEVEL_ERROR, "exFAT: Can't read the FAT entry of cluster %u.\n", cluster);
    walk->failed = 1;
    return -1;
  }
  *value = le32(entry);
  return 0;
}

/* The cluster after cluster, or 0 when the walk ends there. */
static uint32_t walk_next(cluster_walk *walk, uint32_t cluster)
{
  uint64_t next;
  uint32_t entry;
  if (walk->mode == WALK_CHAIN) {
    if (read_fat_entry(walk, cluster, &entry) != 0)
      return 0;
    if (cluster_is_valid(walk->layout, entry)) {
      /* Without this check a damaged chain such as 5, 6, 5 would be followed again and again until
         the caller's size limit. */
      if (set_add(&walk->seen, entry)) {
        write_log(LOG_LEVEL_ERROR, "exFAT: the cluster chain of cluster %u loops.\n",
                  walk->first);
        walk->failed = 1;
        return 0;
      }
      return entry;
    }
    /* In a listing, any entry that is no valid cluster (end mark, 0, bad cluster) ends the
       directory quietly, without setting failed. */
    if (!walk->for_copy)
      return 0;
    /* Reached by a copy that still needs data. If first cluster 10 has entry 0, the walk turns to
       free clusters: with 11 in use and 12 free, 12 comes next. If the chain breaks later, as in
       10, 11, then 0, it goes on with 12 whatever its entry says. The mode never returns to
       WALK_CHAIN. */
    walk->mode = entry == 0 && cluster == walk->first ? WALK_FREE : WALK_CONSECUTIVE;
  }
  next = (uint64_t)cluster + 1;
  if (walk->mode == WALK_FREE) {
    while (cluster_is_valid(walk->layout, next)) {
      if (read_fat_entry(walk, (uint32_t)next, &entry) != 0)
        return 0;
      if (entry == 0)
        break;
      next++;
    }
  }
  return cluster_is_valid(walk->layout, next) ? (uint32_t)next : 0;
}

/* ---- directory entries ---- */

typedef struct dir_parse {
  /* State of one directory parse. It outlives a single cluster, so a file entry at the end of one
     cluster still gets its secondaries from the next. */
  exfat_listing *ex;
  unsigned int flags;
  listed_file *first;
  listed_file *last;
  listed_file *current;          /* node of the file entry being read */
  unsigned int secondaries_left; /* of current */
  uint16_t units[EXFAT_NAME_UNITS_MAX];
  unsigned int unit_count;
  unsigned int name_length; /* from the stream entry; 0 until then */
} dir_parse;

/* UTF-16 units into UTF-8, at most LISTED_NAME_SIZE - 1 bytes; a unit that
 * is no character (a lone surrogate) becomes "_". */
static void units_to_utf8(iconv_t to_utf8, const uint16_t *units, unsigned int count, char *out)
{
  /* Holds the units as little-endian bytes whatever the host order, matching the "UTF-16LE" of
     iconv_open. count must not exceed EXFAT_NAME_UNITS_MAX. */
  unsigned char in_bytes[2 * EXFAT_NAME_UNITS_MAX];
  char *in = (char *)in_bytes;
  size_t in_left = 2 * (size_t)count;
  char *put = out;
  size_t out_left = LISTED_NAME_SIZE - 1;
  unsigned int i;
  for (i = 0; i < count; i++) {
    in_bytes[2 * i] = (unsigned char)(units[i] & 0xFF);
    in_bytes[2 * i + 1] = (unsigned char)(units[i] >> 8);
  }
  /* Without a converter, ASCII units are kept and each other unit becomes "_". */
  if (to_utf8 == (iconv_t)-1) {
    for (i = 0; i < count && out_left > 0; i++, out_left--)
      *put++ = units[i] < 0x80 ? (char)units[i] : '_';
    *put = '\0';
    return;
  }
  /* The descriptor is shared by all names, so it is reset to keep a failed conversion from
     affecting the next name. */
  iconv(to_utf8, NULL, NULL, NULL, NULL);
  while (in_left > 0 && out_left > 0) {
    /* On a bad unit iconv has already advanced in and put past the good text before it, so only
       that unit is replaced and the rest is retried: "A", 0xD800, "B" gives "A_B". */
    if (iconv(to_utf8, &in, &in_left, &put, &out_left) != (size_t)-1)
      break;
    if (errno == E2BIG)
      break;
    *put++ = '_';
    out_left--;
    in += 2;
    in_left = in_left >= 2 ? in_left - 2 : 0;
  }
  *put = '\0';
}

/* Runs after every name entry and rebuilds the name from all units so far, cut at a zero unit or
   at the stream entry's length. For a 20-unit name at 15 units per entry, the first pass gives 15
   and the second cuts 30 to 20. */
static void name_current(dir_parse *parse)
{
  unsigned int count = 0;
  while (count < parse->unit_count && parse->units[count] != 0)
    count++;
  if (parse->name_length != 0 && parse->name_length < count)
    count = parse->name_length;
  units_to_utf8(parse->ex->to_utf8, parse->units, count, parse->current->name);
}

/* Appends the node before its name, size and first cluster are known; take_secondary fills them
   in. A file entry without secondaries therefore stays listed with an empty name and inode 0. */
static void start_file(dir_parse *parse, const unsigned char *entry)
{
  listed_file *node = (listed_file *)alloc_zeroed_or_exit(sizeof(*node));
  const unsigned int attributes = exfat_file_attributes(entry);
  node->mode =
      (uint16_t)(((attributes & EXFAT_ATTR_DIRECTORY) ? LISTED_MODE_DIRECTORY : LISTED_MODE_FILE) |
                 ((attributes & EXFAT_ATTR_READ_ONLY) ? 0555 : 0755));
  node->access_time = exfat_time_to_unix(exfat_file_time_stamp(entry, EXFAT_FILE_ACCESS_TIME));
  node->modification_time =
      exfat_time_to_unix(exfat_file_time_stamp(entry, EXFAT_FILE_MODIFICATION_TIME));
  node->change_time =
      exfat_time_to_unix(exfat_file_time_stamp(entry, EXFAT_FILE_CREATION_TIME));
  node->status = exfat_dirent_in_use(entry) ? 0 : LISTED_FILE_DELETED;
  node->prev = parse->last;
  if (parse->last != NULL)
    parse->last->next = node;
  else
    parse->first = node;
  parse->last = node;
  parse->current = node;
  parse->secondaries_left = exfat_file_secondary_count(entry);
  parse->unit_count = 0;
  parse->name_length = 0;
}

/* Call only with a current node and secondaries_left above 0, or the counter wraps. Entries of
   unknown kind use up a place too, so the count stays in step with the set. */
static void take_secondary(dir_parse *parse, const unsigned char *entry)
{
  listed_file *node = parse->current;
  parse->secondaries_left--;
  switch (exfat_dirent_code(entry)) {
  case EXFAT_CODE_STREAM: {
    const uint32_t first = exfat_stream_first_cluster(entry);
    const uint64_t length = exfat_stream_data_length(entry);
    node->inode = first;
    /* Keeps the low 32 bits: 5 GiB is stored as 1 GiB. The whole length goes to remember_stream,
       where exfat_copy finds it. */
    node->size = (int32_t)(uint32_t)length;
    parse->name_length = exfat_stream_name_length(entry);
    if (first >= EXFAT_FIRST_CLUSTER)
      remember_stream(parse->ex, first,
                      (exfat_stream_flags(entry) & EXFAT_STREAM_NO_FAT_CHAIN) != 0, length);
    /* Name entries came before the stream entry, so the name is cut again now that its length is
       known. */
    if (parse->unit_count != 0)
      name_current(parse);
    break;
  }
  case EXFAT_CODE_FILE_NAME: {
    unsigned int i;
    for (i = 0; i < EXFAT_NAME_CHARS_PER_ENTRY && parse->unit_count < EXFAT_NAME_UNITS_MAX; i++)
      parse->units[parse->unit_count++] = exfat_name_char(entry, i);
    name_current(parse);
    break;
  }
  default:
    break;
  }
}

/* Parses one cluster of entries; 1 at the end-of-directory entry. */
static int parse_entries(dir_parse *parse, const unsigned char *buffer, uint32_t size)
{
  uint32_t pos;
  for (pos = 0; pos + EXFAT_DIRENT_SIZE <= size; pos += EXFAT_DIRENT_SIZE) {
    const unsigned char *entry = buffer + pos;
    if (exfat_dirent_type(entry) == 0)
      return 1;
    /* Secondaries of a deleted file lack the in-use bit as well, so without DIR_FLAG_DELETED its
       whole set is passed over entry by entry. */
    if (!exfat_dirent_in_use(entry) && !(parse->flags & DIR_FLAG_DELETED))
      continue;
    if (exfat_dirent_code(entry) == EXFAT_CODE_FILE)
      start_file(parse, entry);
    else if (parse->current != NULL && parse->secondaries_left > 0)
      take_secondary(parse, entry);
  }
  return 0;
}

/* ---- the reader ---- */

int dir_partition_exfat_init(disk_record *disk, part_record *partition, dir_listing *listing,
                             int verbose)
{
  exfat_listing *ex;
  unsigned char *sector;
  exfat_layout layout;
  sector = (unsigned char *)alloc_zeroed_or_exit(EXFAT_BOOT_SECTOR_SIZE);
  if (disk->pread(disk, sector, EXFAT_BOOT_SECTOR_SIZE, partition->part_offset) !=
      EXFAT_BOOT_SECTOR_SIZE) {
    write_log(LOG_LEVEL_ERROR, "Can't read exFAT boot sector.\n");
    free(sector);
    return -1;
  }
  /* The shifts size every read below. */
  if (!exfat_bs_signed(sector) ||
      memcmp(sector + EXFAT_BS_NAME, EXFAT_NAME, EXFAT_BS_NAME_SIZE) != 0 ||
      exfat_decode_layout(sector, &layout) != 0) {
    write_log(LOG_LEVEL_ERROR, "Not an exFAT boot sector.\n");
    free(sector);
    return -1;
  }
  /* From here the listing state owns sector, and exfat_dir_close frees it. The failures above free
     it themselves and leave the listing untouched. */
  ex = (exfat_listing *)alloc_zeroed_or_exit(sizeof(*ex));
  ex->boot_sector = sector;
  ex->layout = layout;
  ex->to_utf8 = iconv_open("UTF-8", "UTF-16LE");
  if (ex->to_utf8 == (iconv_t)-1)
    write_log(LOG_LEVEL_ERROR, "dir_partition_exfat_init: iconv_open failed\n");
  strcpy(listing->current_directory, "/");
  listing->current_inode = 0;
  listing->flags = DIR_FLAG_DELETED;
  listing->capabilities = DIR_CAN_LIST_DELETED;
  listing->verbose = verbose;
  listing->get_dir = exfat_get_dir;
  listing->copy_file = exfat_copy;
  listing->close = exfat_dir_close;
  listing->local_dir = NULL;
  listing->private_data = ex;
  return 0;
}

/* Reads the directory cluster by cluster until the end entry, the end of the walk or the size
   limit. A first_cluster below 2 means the root. A read error keeps the entries found so far, and
   NULL can mean an empty directory as well as a failure. The caller owns the list. */
listed_file *exfat_get_dir(disk_record *disk, part_record *partition, dir_listing *listing,
                           uint32_t first_cluster)
{
  exfat_listing *ex = (exfat_listing *)listing->private_data;
  const exfat_layout *layout = &ex->layout;
  const uint32_t cluster_size = layout->cluster_size;
  const exfat_stream *known = NULL;
  uint32_t cluster = first_cluster;
  uint64_t max_clusters = EXFAT_MAX_DIRECTORY_BYTES / cluster_size;
  uint64_t read_count = 0;
  int contiguous = 0;
  unsigned char *buffer;
  cluster_walk walk;
  dir_parse parse;
  if (cluster < EXFAT_FIRST_CLUSTER)
    cluster = layout->root_cluster;
  else
    known = find_stream(ex, cluster);
  if (cluster < EXFAT_FIRST_CLUSTER)
    return NULL;
  if (max_clusters == 0)
    max_clusters = 1;
  if (known != NULL) {
    /* Rounds up to whole clusters: 100000 bytes in 32768-byte clusters need 4. This bound matters
       most for a contiguous directory, whose walk has no end mark in the FAT. */
    const uint64_t needed = (known->length + cluster_size - 1) / cluster_size;
    contiguous = known->contiguous;
    if (needed != 0 && needed < max_clusters)
      max_clusters = needed;
  }
  memset(&parse, 0, sizeof(parse));
  parse.ex = ex;
  parse.flags = listing->flags;
  walk_start(&walk, disk, partition, layout, cluster, contiguous, 0);
  buffer = (unsigned char *)alloc_zeroed_or_exit(cluster_size);
  while (cluster != 0 && read_count < max_clusters) {
    if (!cluster_is_valid(layout, cluster) ||
        exFAT_read_cluster(disk, partition, ex->boot_sector, buffer, cluster) !=
            (int)cluster_size) {
      write_log(LOG_LEVEL_ERROR, "exFAT: Can't read directory cluster.\n");
      break;
    }
    read_count++;
    if (parse_entries(&parse, buffer, cluster_size))
      break;
    cluster = walk_next(&walk, cluster);
  }
  walk_end(&walk);
  free(buffer);
  return parse.first;
}

int exfat_copy(disk_record *disk, part_record *partition, dir_listing *listing,
               const listed_file *file)
{
  exfat_listing *ex = (exfat_listing *)listing->private_data;
  const exfat_layout *layout = &ex->layout;
  const exfat_stream *known = find_stream(ex, file->inode);
  uint32_t cluster = file->inode;
  /* The unsigned cast restores sizes of 2 GiB and more, which are negative in the int32_t field:
     -1294967296 becomes 3000000000. */
  uint64_t remaining = (uint32_t)file->size;
  int contiguous = 0;
  int failed = 0;
  char *path = NULL;
  unsigned char *buffer;
  cluster_walk walk;
  FILE *out = open_listed_file(&path, listing, file);
  if (out == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "Can't create file %s: \n", listing->current_directory);
    return -1;
  }
  /* The listing keeps the whole length of the stream it saw; the entry
   * itself holds only its low 32 bits. */
  if (known != NULL && (uint32_t)known->length == (uint32_t)file->size) {
    /* The matching low 32 bits show that the record fits this file and was not replaced by another
       entry with the same first cluster. Otherwise the copy uses the 32-bit size and starts along
       the FAT. */
    remaining = known->length;
    contiguous = known->contiguous;
  }
  write_log(LOG_LEVEL_TRACE, "exfat_copy dst=%s first_cluster=%u (%" PRIu64 ") size=%lu\n", path,
            cluster,
            cluster_is_valid(layout, cluster)
                ? (partition->part_offset + exFAT_cluster_offset(ex->boot_sector, cluster)) /
                      disk_sector_size(disk)
                : (uint64_t)0,
            (unsigned long)remaining);
  walk_start(&walk, disk, partition, layout, cluster, contiguous, 1);
  buffer = (unsigned char *)alloc_zeroed_or_exit(layout->cluster_size);
  /* A file of size 0 skips the loop and leaves an empty copy, even though its first cluster is not
     valid. */
  while (remaining > 0) {
    /* Whole clusters are read but only the file's bytes written: 70000 bytes in 32768-byte
       clusters go out as 32768, 32768 and 4464. */
    const uint32_t piece =
        remaining < layout->cluster_size ? (uint32_t)remaining : layout->cluster_size;
    if (!cluster_is_valid(layout, cluster)) {
      write_log(LOG_LEVEL_ERROR, "exfat_copy: no cluster left for the rest of %s.\n", path);
      failed = 1;
      break;
    }
    if (exFAT_read_cluster(disk, partition, ex->boot_sector, buffer, cluster) !=
        (int)layout->cluster_size) {
      write_log(LOG_LEVEL_ERROR, "exfat_copy: Can't read cluster %u.\n", cluster);
      failed = 1;
      break;
    }
    if (fwrite(buffer, 1, piece, out) != piece) {
      write_log(LOG_LEVEL_ERROR, "exfat_copy: no space left on destination.\n");
      failed = 1;
      break;
    }
    remaining -= piece;
    /* Stops before walk_next, so an unreadable or looping FAT entry after the last needed cluster
       can't fail a complete copy. */
    if (remaining == 0)
      break;
    cluster = walk_next(&walk, cluster);
    if (walk.failed) {
      failed = 1;
      break;
    }
  }
  walk_end(&walk);
  free(buffer);
  /* Buffered data may reach the disk only now, so a full target can first show here. Closing has
     to come before finish_listed_copy, which removes or dates the file and frees path. */
  if (fclose(out) != 0 && !failed) {
    write_log(LOG_LEVEL_ERROR, "exfat_copy: no space left on destination.\n");
    failed = 1;
  }
  finish_listed_copy(path, file, failed);
  return failed ? -1 : 0;
}

/* Frees the reader's state but not the listing itself. Clearing private_data makes a second call
   do nothing. */
void exfat_dir_close(dir_listing *listing)
{
  exfat_listing *ex = (exfat_listing *)listing->private_data;
  if (ex != NULL) {
    free(ex->boot_sector);
    if (ex->to_utf8 != (iconv_t)-1)
      iconv_close(ex->to_utf8);
    free(ex->streams);
    free(ex);
  }
  listing->private_data = NULL;
}
