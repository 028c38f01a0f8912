/* FAT32 boot-sector menu, FAT boot-sector rebuild and FAT repair. */
#include "disklayer/fs/fat_boot_rebuild.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/fs/command_cursor.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/fs/fat_dir.h"
#include "disklayer/partition/fat_dirent.h"
#include "disklayer/image/io_redir.h"
#include "disklayer/image/le.h"

/* Partition sizes that decide the possible FAT types. */
#define FAT32_ONLY_ABOVE 0x80100000ull
/* A partition below this size is searched for FAT12 and FAT16. From this size up FAT16 and FAT32
   are the candidates, until FAT32_ONLY_ABOVE rules FAT16 out. The test is on bytes, not sectors. */
#define FAT16_FROM 16823296ull
/* Largest cluster counts of FAT12 and FAT16 the search sizes for. */
#define FAT12_SEARCH_CLUSTERS 4096u
/* Used to size the FAT search in largest_fat_bytes; the type itself is decided by
   fat_type_of_clusters with other limits. */
#define FAT16_SEARCH_CLUSTERS 65536u
/* Added to the largest possible FAT length, so that the scan still reaches the start of the second
   FAT when reserved sectors precede the first one. */
#define FAT_SEARCH_EXTRA_SECTORS 64u
/* Size of the candidate table in fat_find_type. Once it is full, add_candidate drops the entry
   with the fewest votes. */
#define FAT_CANDIDATES_MAX 1024u
/* Agreeing "next entry" values that make a sector look like a FAT. */
#define FAT_NEXT_VOTES_MIN 10u
/* Bounds both root-directory scans: 200 sectors of 512 bytes are 3200 entries. */
#define FAT_ROOT_SCAN_SECTORS 200u
#define FAT_DEFAULT_ROOT_ENTRIES 512u
#define FAT_MAX_ROOT_ENTRIES 4096u
/* Limits the folders collected by find_sectors_per_cluster and, squared, sizes the candidate table
   that compares them in pairs. */
#define DOT_RECORDS_MAX 10
#define FIRST_LEVEL_DIRS_MAX 10
#define FAT32_RESERVED 32u
/* The boot sector and the two sectors after it are read, compared and, for FAT32, written as one
   block, so each buffer holding them must have three sectors. */
#define FAT_BOOT_SECTORS 3u
/* The FAT32 backup boot sector, in sectors from the partition start. */
#define FAT32_BACKUP_SECTOR 6u
/* Bytes of the three boot sectors compared: the FSInfo counters (1000 to
 * 1007) may differ. */
#define FAT_COMPARE_FIRST 1000u
#define FAT_COMPARE_SECOND 1008u
/* Three sectors of 512 bytes. fat32_boot_sector refuses smaller sectors, so the comparison stays
   inside its buffers. */
#define FAT_COMPARE_END 1536u
#define FAT_DRIVE_NUMBER_HD 0x80u

/* ---- small helpers ---- */

static int valid_cluster_size(uint64_t spc)
{
  /* Accepts 1, 2, 4 and so on up to 128. A 0, as calcul_sectors_per_cluster returns on failure, is
     refused, which keeps later divisions by the cluster size defined. */
  return spc >= 1 && spc <= 128 && is_power_of_two(spc);
}

/* Sectors of the partition, in the disk's sector size. */
static uint64_t partition_sectors(const disk_record *disk, const part_record *partition)
{
  /* The division drops a partial sector at the end of the partition. */
  return partition->part_size / disk_sector_size(disk);
}

/* The sector number counts from the partition start. The result is 1 when pread delivers the full
   byte count; a short read counts as a failure, and the buffer must not be used then. */
static int read_sectors(disk_record *disk, const part_record *partition, unsigned char *buffer,
                        uint64_t sector, uint32_t count)
{
  const uint32_t ss = disk_sector_size(disk);
  /* This is a 32-bit product that is later compared as an int, so count times the sector size has
     to stay below 2 GiB. */
  const uint32_t bytes = count * ss;
  return disk->pread(disk, buffer, bytes, partition->part_offset + sector * ss) == (int)bytes;
}

/* "." at entry 0 and ".." at entry 1 of a directory's first sector. */
static int starts_with_dot_entries(const unsigned char *sector)
{
  /* Both names are compared over all 11 padded bytes and both entries must carry the directory
     attribute, so file data that merely begins with a dot does not pass. The sector must hold at
     least two entries. */
  return memcmp(sector, ".          ", FAT_DIRENT_NAME11_SIZE) == 0 &&
         (fat_dirent_attr(sector) & FAT_ATTR_DIRECTORY) != 0 &&
         memcmp(sector + FAT_DIRENT_SIZE, "..         ", FAT_DIRENT_NAME11_SIZE) == 0 &&
         (fat_dirent_attr(sector + FAT_DIRENT_SIZE) & FAT_ATTR_DIRECTORY) != 0;
}

/* Joins the two 16-bit halves: high 1 and low 5 give 65541. The mask removes the top four bits,
   which are not part of a FAT32 cluster number. */
static uint32_t dirent_cluster32(const unsigned char *entry)
{
  return (((uint32_t)fat_dirent_cluster_high(entry) << 16) | fat_dirent_cluster_low(entry)) &
         FAT32_ENTRY_MASK;
}

/* The type follows from the cluster count alone, and both limits still belong to the smaller type. */
static int fat_type_of_clusters(uint64_t clusters)
{
  if (clusters <= FAT12_MAX_CLUSTERS)
    return FAT_TYPE_12;
  if (clusters <= FAT16_MAX_CLUSTERS)
    return FAT_TYPE_16;
  return FAT_TYPE_32;
}

/* ---- values ---- */

unsigned int calcul_sectors_per_cluster(int fat_type, uint64_t data_sectors, uint64_t fat_length,
                                        unsigned int sector_size)
{
  uint64_t entries;
  /* Starts at one sector per cluster and doubles, so the result is a power of two. */
  uint64_t spc = 1;
  uint64_t needed;
  switch (fat_type) {
  /* Two FAT12 entries share three bytes, hence bytes times 2 / 3. */
  case FAT_TYPE_12: entries = fat_length * sector_size * 2 / 3; break;
  case FAT_TYPE_16: entries = fat_length * sector_size / 2; break;
  case FAT_TYPE_32: entries = fat_length * sector_size / 4; break;
  default:
    write_log(LOG_LEVEL_CRITICAL, "calcul_sectors_per_cluster: severe error\n");
    return 0;
  }
  /* An empty FAT, or one with a single entry, would make the divisor below zero or wrap it. The 0
     returned here is refused by the callers. */
  if (fat_length == 0 || entries < 2)
    return 0;
  /* Rounds data_sectors / (entries - 1) up. A FAT16 table of 256 sectors of 512 bytes has 65536
     entries; for 2000000 data sectors that gives 31, and the loop below raises it to 32. */
  needed = (data_sectors + entries - 2) / (entries - 1);
  /* For huge volumes spc can reach 2^32, which the cast turns into 0, the same value as the other
     failures. The second condition ends the doubling there. */
  while (spc < needed && spc <= 0x80000000u)
    spc *= 2;
  return (unsigned int)spc;
}

/* Returns 0 for an entry that is all zeros, 1 for a plausible one and 2 for bytes that cannot be a
   directory entry. The root-directory scans look for a run of 1s and take the first other value
   after it as the end. */
int classify_fat_dir_entry(const unsigned char *entry, unsigned int index)
{
  unsigned int i;
  /* The two highest attribute bits are ignored. Long-name entries are accepted before the name
     check because their bytes hold no 8.3 name. */
  if ((fat_dirent_attr(entry) & 0x3F) == FAT_ATTR_LONG_NAME)
    return 1;
  /* A zero first byte marks an unused entry, but it counts as empty only if the other bytes are
     zero too; otherwise the sector probably holds something else. */
  if (entry[0] == 0) {
    for (i = 0; i < FAT_DIRENT_SIZE; i++)
      if (entry[i] != 0)
        return 2;
    return 0;
  }
  if (entry[0] == ' ')
    return 2;
  /* Deleted entries are accepted whatever the rest of the name holds. An entry with the volume
     attribute skips the name check only among the first ten entries. */
  if (entry[0] == FAT_DIRENT_DELETED || (index < 10 && (fat_dirent_attr(entry) & FAT_ATTR_VOLUME)))
    return 1;
  for (i = 0; i < FAT_DIRENT_NAME11_SIZE; i++) {
    const unsigned char c = entry[i];
    /* These are characters an 8.3 name cannot hold, lower-case letters among them. 0x05 is left
       out of the control range because FAT uses it as the first byte of names that really start
       with 0xE5. */
    if ((c >= 0x01 && c <= 0x04) || (c >= 0x06 && c <= 0x1F) || c == 0x22 ||
        (c >= 0x2A && c <= 0x2C) || c == 0x2E || c == 0x2F || (c >= 0x3A && c <= 0x3F) ||
        (c >= 0x5B && c <= 0x5D) || (c >= 0x61 && c <= 0x7A) || c == 0x7C)
      return 2;
  }
  return 1;
}

static void log_pair_u(const char *label, unsigned int a, unsigned int b)
{
  write_log(LOG_LEVEL_INFO, "%s%u %u\n", label, a, b);
}

/* Prints one of two values on a line. The second call of a pair passes an empty label and sets
   last. FSINFO_UNKNOWN is shown as a word, since printing it as a number would look like a real
   count. */
static void log_counter(const char *label, uint32_t value, int last)
{
  if (value == FSINFO_UNKNOWN)
    write_log(LOG_LEVEL_INFO, "%s%s", label, last ? "uninitialised" : "uninitialised ");
  else
    write_log(LOG_LEVEL_INFO, last ? "%s%lu\n" : "%s%lu ", label, (unsigned long)value);
}

/* Prints each field as a pair, the first argument on the left. rebuild_FAT_BS passes the rebuilt
   and the current sectors, fat32_boot_sector the main and the backup copy. */
void log_two_fat_boot_sectors(const unsigned char *new_sectors, const unsigned char *current,
                              int fat_type, unsigned int sector_size)
{
  const unsigned char *a = new_sectors, *b = current;
  write_log(LOG_LEVEL_INFO, fat_type == FAT_TYPE_12   ? "\nFAT12\n"
                            : fat_type == FAT_TYPE_16 ? "\nFAT16\n"
                                                      : "\nFAT32\n");
  log_pair_u("sector_size  ", fat_bytes_per_sector(a), fat_bytes_per_sector(b));
  log_pair_u("cluster_size ", fat_sectors_per_cluster(a), fat_sectors_per_cluster(b));
  log_pair_u("reserved     ", fat_reserved_sectors(a), fat_reserved_sectors(b));
  log_pair_u("fats         ", fat_fat_count(a), fat_fat_count(b));
  log_pair_u("dir_entries  ", fat_root_entries(a), fat_root_entries(b));
  log_pair_u("sectors      ", fat_sectors16(a), fat_sectors16(b));
  write_log(LOG_LEVEL_INFO, "media        %02X %02X\n", fat_media(a), fat_media(b));
  log_pair_u("fat_length   ", fat_fat_length16(a), fat_fat_length16(b));
  log_pair_u("secs_track   ", fat_sectors_per_track(a), fat_sectors_per_track(b));
  log_pair_u("heads        ", fat_heads(a), fat_heads(b));
  log_pair_u("hidden       ", fat_hidden_sectors(a), fat_hidden_sectors(b));
  log_pair_u("total_sect   ", fat_sectors32(a), fat_sectors32(b));
  /* On FAT12 and FAT16 the bytes of the fields below have another meaning, so they are not
     printed. */
  if (fat_type != FAT_TYPE_32)
    return;
  log_pair_u("fat32_length ", fat32_fat_length(a), fat32_fat_length(b));
  write_log(LOG_LEVEL_INFO, "flags        %04X %04X\n", fat32_flags(a), fat32_flags(b));
  write_log(LOG_LEVEL_INFO, "version      %u.%u %u.%u\n", fat32_version_major(a),
            fat32_version_minor(a), fat32_version_major(b), fat32_version_minor(b));
  log_pair_u("root_cluster ", fat32_root_cluster(a), fat32_root_cluster(b));
  log_pair_u("info_sector  ", fat32_info_sector(a), fat32_info_sector(b));
  log_pair_u("backup_boot  ", fat32_backup_boot(a), fat32_backup_boot(b));
  log_counter("free_count   ", fsinfo_free_count(a, sector_size), 0);
  log_counter("", fsinfo_free_count(b, sector_size), 1);
  log_counter("\nnext_free    ", fsinfo_next_free(a, sector_size), 0);
  log_counter("", fsinfo_next_free(b, sector_size), 1);
}

/* ---- FAT32 chains ---- */

/* Reads the FAT sector by sector; visit returns 1 to stop. 0 when the walk
 * ended or was stopped, -1 on a read error. */
typedef int (*fat32_visit)(uint32_t cluster, uint32_t entry, void *data);

/* Calls visit once for each cluster from 2 to cluster_count + 1, in rising order, with the masked
   entry. Memory use stays at one sector however large the FAT is. A caller cannot tell an early
   stop from a full walk by the result, so visitors record what they found in data. */
static int walk_fat32(disk_record *disk, const part_record *partition, uint64_t fat_start,
                      uint32_t cluster_count, fat32_visit visit, void *data)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint32_t per_sector = ss / 4;
  /* Numbering starts at 2, so the last cluster is the count plus one. The 64-bit type keeps the
     sum from wrapping and the loop from running for ever at the top of the 32-bit range. */
  const uint64_t last = (uint64_t)cluster_count + 1;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(ss);
  uint64_t cluster = FAT_FIRST_CLUSTER;
  int result = 0;
  while (cluster <= last) {
    /* With 512-byte sectors there are 128 entries per sector: clusters 2 to 127 come from FAT
       sector 0, then cluster 128 moves to sector 1. */
    const uint64_t index = cluster / per_sector;
    uint64_t c;
    if (!read_sectors(disk, partition, sector, fat_start + index, 1)) {
      result = -1;
      break;
    }
    for (c = cluster; c <= last && c / per_sector == index; c++)
      if (visit((uint32_t)c, le32(sector + 4 * (c % per_sector)) & FAT32_ENTRY_MASK, data))
        break;
    /* c still inside this sector means that visit asked to stop; after a full pass c is past the
       sector or past the last cluster. The test tells the two ways out of the inner loop apart. */
    if (c <= last && c / per_sector == index)
      break;
    cluster = c;
  }
  free(sector);
  return result;
}

/* The answer of a backward link search: found stays 0 if no entry holds target, which works
   because cluster 0 does not exist. */
typedef struct prev_search {
  uint32_t target;
  uint32_t found;
} prev_search;

static int visit_prev(uint32_t cluster, uint32_t entry, void *data)
{
  prev_search *search = (prev_search *)data;
  /* If several entries point to the target, the lowest cluster wins, because the walk goes upwards
     and stops here. */
  if (entry != search->target)
    return 0;
  search->found = cluster;
  return 1;
}

/* A FAT links forwards only, so finding a predecessor means scanning the table from cluster 2 for
   each call. 0 stands for both "no predecessor" and "read error"; only the log tells them apart. */
uint32_t fat32_get_prev_cluster(disk_record *disk, const part_record *partition,
                                uint64_t fat_start, uint32_t cluster, uint32_t cluster_count)
{
  prev_search search;
  search.target = cluster;
  search.found = 0;
  if (walk_fat32(disk, partition, fat_start, cluster_count, visit_prev, &search) != 0) {
    write_log(LOG_LEVEL_ERROR, "fat32_get_prev_cluster error\n");
    return 0;
  }
  return search.found;
}

/* first has a meaning only while count is above 0. */
typedef struct free_count {
  uint32_t first;
  uint32_t count;
} free_count;

static int visit_free(uint32_t cluster, uint32_t entry, void *data)
{
  free_count *f = (free_count *)data;
  if (entry == 0) {
    /* Only the first free cluster is remembered; the walk then goes on to the end, since the count
       needs the whole table. */
    if (f->count == 0)
      f->first = cluster;
    f->count++;
  }
  return 0;
}

/* Counts the zero entries of the FAT at fat_start. On a read error both outputs become
   FSINFO_UNKNOWN, so no partial count is passed on and find_geometry can ignore the result. A full
   volume yields 0 for both. */
int fat32_free_info(disk_record *disk, const part_record *partition, uint64_t fat_start,
                    uint32_t cluster_count, uint32_t *next_free, uint32_t *free_count_out)
{
  free_count f = {0, 0};
  if (walk_fat32(disk, partition, fat_start, cluster_count, visit_free, &f) != 0) {
    write_log(LOG_LEVEL_ERROR, "fat32_free_info read error\n");
    *next_free = FSINFO_UNKNOWN;
    *free_count_out = FSINFO_UNKNOWN;
    return 1;
  }
  *next_free = f.first;
  *free_count_out = f.count;
  write_log(LOG_LEVEL_INFO, "next_free %u, free_count %u\n", *next_free, *free_count_out);
  return 0;
}

/* ---- cluster size from the directories ---- */

typedef struct dot_record {
  /* The sector counts from the partition start; the cluster is the number the folder's own "."
     entry gives for itself. Two such records fix a straight line from cluster numbers to sectors. */
  uint64_t sector;
  uint32_t cluster;
} dot_record;

/* Votes for a cluster size from the places of directories; 1 with the
 * winner, else 0. */
static int find_sectors_per_cluster_aux(const dot_record *records, unsigned int count,
                                        const part_record *partition, const disk_record *disk,
                                        int verbose, unsigned int *spc_out, uint64_t *cluster2_out)
{
  /* Ten records form at most 45 pairs and each pair adds at most one candidate, so the table
     cannot overflow while count stays within DOT_RECORDS_MAX. */
  struct {
    unsigned int spc;
    uint64_t cluster2;
    unsigned int votes;
  } candidates[DOT_RECORDS_MAX * DOT_RECORDS_MAX];
  unsigned int candidate_count = 0, i, j, k, best = 0;
  const uint64_t sectors = partition_sectors(disk, partition);
  /* One folder gives a single point, from which no cluster size can be derived. */
  if (count < 2)
    return 0;
  write_log(LOG_LEVEL_INFO, "find_sectors_per_cluster_aux\n");
  for (i = 0; i < count; i++) {
    for (j = i + 1; j < count; j++) {
      uint64_t spc, cluster2;
      unsigned int c;
      /* Sectors rise in scan order, so a later record has to carry a higher cluster number too.
         This also keeps the subtractions and the division below from wrapping or dividing by zero. */
      if (records[i].cluster < FAT_FIRST_CLUSTER || records[j].cluster <= records[i].cluster ||
          records[j].sector <= records[i].sector)
        continue;
      if ((records[j].sector - records[i].sector) % (records[j].cluster - records[i].cluster) != 0)
        continue;
      /* The distance in sectors divided by the distance in clusters. Cluster 5 at sector 1024 and
         cluster 9 at sector 1056 give 32 / 4 = 8 sectors per cluster. */
      spc = (records[j].sector - records[i].sector) / (records[j].cluster - records[i].cluster);
      /* The second test refuses a pair that would put cluster 2 at or before the partition's first
         sector, and so keeps the next subtraction positive. */
      if (!valid_cluster_size(spc) ||
          (uint64_t)(records[i].cluster - 2) * spc >= records[i].sector)
        continue;
      /* Goes back from the known folder to cluster 2. In the example above, 1024 - 3 * 8 = 1000. */
      cluster2 = records[i].sector - (uint64_t)(records[i].cluster - 2) * spc;
      /* Pairs that agree on both size and origin share one candidate, so their votes add up. */
      for (c = 0; c < candidate_count; c++)
        if (candidates[c].spc == spc && candidates[c].cluster2 == cluster2)
          break;
      if (c == candidate_count) {
        candidates[c].spc = (unsigned int)spc;
        candidates[c].cluster2 = cluster2;
        candidates[c].votes = 0;
        candidate_count++;
      }
      /* Record j lies on the line by construction, so each pair adds at least one vote. Three
         folders on one line give 2 + 1 + 1 = 4 votes, while a stray pair stays at 1. */
      for (k = j; k < count; k++)
        if (records[k].cluster >= 2 &&
            records[k].sector == cluster2 + (uint64_t)(records[k].cluster - 2) * spc)
          candidates[c].votes++;
      if (verbose > 0) {
        /* Avoids an underflow when the derived origin lies beyond the partition. */
        const uint64_t clusters = sectors > cluster2 ? (sectors - cluster2) / spc : 0;
        const int type = fat_type_of_clusters(clusters);
        write_log(LOG_LEVEL_DETAIL, "sectors_per_cluster=%u offset=%lu nbr=%u %s",
                  candidates[c].spc, (unsigned long)cluster2, candidates[c].votes,
                  type == FAT_TYPE_32 ? "FAT : 32\n" : type == FAT_TYPE_16 ? "FAT : 16\n"
                                                                            : "FAT : 12\n");
      }
    }
  }
  if (candidate_count == 0)
    return 0;
  /* The strict comparison keeps the earliest candidate on a tie. */
  for (i = 1; i < candidate_count; i++)
    if (candidates[i].votes > candidates[best].votes)
      best = i;
  *spc_out = candidates[best].spc;
  *cluster2_out = candidates[best].cluster2;
  write_log(LOG_LEVEL_INFO, "Selected: sectors_per_cluster=%u, cluster 2 at sector %lu, nbr=%u\n",
            *spc_out, (unsigned long)*cluster2_out, candidates[best].votes);
  return 1;
}

/* Finds the cluster size without a FAT: it scans for folder starts, notes sector and own cluster
   number of each, and lets find_sectors_per_cluster_aux vote. Returns 1 with both outputs set, or
   0 with them untouched. */
int find_sectors_per_cluster(disk_record *disk, const part_record *partition, int verbose,
                             int dump, int interactive, unsigned int *sectors_per_cluster,
                             uint64_t *cluster2_sector)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t sectors = partition_sectors(disk, partition);
  /* Leaves out sectors at the front before looking for folders. For 1048608 sectors of 512 bytes
     this is 3 * 8192 / 512 = 48. Partitions of 32 sectors or fewer are scanned from the start,
     since the subtraction would wrap. */
  const uint64_t skip = sectors > 32 ? 3 * ((sectors - 32) / 128) / ss : 0;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(ss);
  dot_record records[DOT_RECORDS_MAX];
  unsigned int count = 0;
  uint64_t s;
  int found;
  if (verbose > 0)
    write_log(LOG_LEVEL_DETAIL, "find_sectors_per_cluster skip_sectors=%lu (skip_offset=%lu)\n",
              (unsigned long)skip, (unsigned long)(skip * ss));
  /* Ends at the tenth folder, so on most used volumes only a part of the partition is read. With
     fewer folders the scan runs to the end. */
  for (s = skip; s < sectors && count < DOT_RECORDS_MAX; s++) {
    /* Unreadable sectors are passed over, so a damaged disk still yields the folders that can be
       read. */
    if (!read_sectors(disk, partition, sector, s, 1) || !starts_with_dot_entries(sector))
      continue;
    records[count].sector = s;
    records[count].cluster = dirent_cluster32(sector);
    write_log(LOG_LEVEL_INFO, "sector %lu, cluster %lu\n", (unsigned long)s,
              (unsigned long)records[count].cluster);
    count++;
  }
  free(sector);
  found = find_sectors_per_cluster_aux(records, count, partition, disk, verbose,
                                       sectors_per_cluster, cluster2_sector);
  return found;
}

/* ---- the FATs ---- */

/* Votes of one sector for the place it has inside a FAT. */
typedef struct place_votes {
  /* A place is the sector's index within the FAT: 0 is the table's first sector. Slots up to count
     are valid, so setting count to 0 is enough to start. */
  uint64_t place[64];
  unsigned int votes[64];
  unsigned int count;
} place_votes;

static void vote_place(place_votes *v, uint64_t place)
{
  unsigned int i;
  for (i = 0; i < v->count; i++)
    if (v->place[i] == place) {
      v->votes[i]++;
      return;
    }
  /* When all 64 slots are taken, new places are ignored, but places already listed keep gaining
     votes. */
  if (v->count < sizeof(v->place) / sizeof(v->place[0])) {
    v->place[v->count] = place;
    v->votes[v->count++] = 1;
  }
}

static int best_place(const place_votes *v, uint64_t *place)
{
  unsigned int i, best = 0;
  if (v->count == 0)
    return 0;
  for (i = 1; i < v->count; i++)
    if (v->votes[i] > v->votes[best])
      best = i;
  /* The winner needs more than FAT_NEXT_VOTES_MIN votes, that is at least 11, so a few chance
     matches in ordinary data do not turn a sector into a FAT. */
  if (v->votes[best] <= FAT_NEXT_VOTES_MIN)
    return 0;
  *place = v->place[best];
  return 1;
}

/* FAT16/32: entry i of the sector holding value v (the next cluster) says
 * the sector's first entry is v - 1 - i. */
static int fat_place_wide(const unsigned char *sector, unsigned int sector_size,
                          unsigned int width, uint64_t *offset)
{
  const unsigned int per_sector = sector_size / width;
  place_votes v;
  unsigned int i;
  v.count = 0;
  for (i = 0; i < per_sector; i++) {
    const uint64_t value =
        width == 2 ? le16(sector + 2 * i) : (le32(sector + 4 * i) & FAT32_ENTRY_MASK);
    /* The smallest next-cluster value is 3, for cluster 2. The second test stops the subtraction
       from wrapping, and the third requires the sector's first entry to fall on a sector boundary
       of the table. */
    if (value < FAT_FIRST_CLUSTER + 1 || value - 1 < i || (value - 1 - i) % per_sector != 0)
      continue;
    /* With FAT16 and 512-byte sectors (256 entries), entry 10 holding 523 gives 523 - 1 - 10 =
       512, so the sector is number 2 of its FAT. Unfragmented files make many entries agree. */
    vote_place(&v, (value - 1 - i) / per_sector);
  }
  return best_place(&v, offset);
}

/* FAT12: the sector's bytes start at byte s * sector_size of the FAT, which
 * fixes where the 3-byte entry pairs fall (s mod 3). */
static int fat_place_12(const unsigned char *sector, unsigned int sector_size, uint64_t *offset)
{
  place_votes v;
  unsigned int phase;
  v.count = 0;
  /* The sector's place is not known yet, so each of the three possible alignments is tried and all
     vote into the same table. */
  for (phase = 0; phase < 3; phase++) {
    /* Offset of the first whole entry pair in the sector. With 512-byte sectors, phases 0, 1 and 2
       start at bytes 0, 1 and 2: for phase 1, 512 mod 3 is 2 and one more byte completes the split
       pair. */
    const unsigned int start = (3 - (unsigned int)((uint64_t)phase * sector_size % 3)) % 3;
    unsigned int o;
    /* A pair that runs over the end of the sector is skipped, since its other bytes are in the
       next one. */
    for (o = start; o + 3 <= sector_size; o += 3) {
      /* The first entry of a pair takes byte 0 and the low half of byte 1; the second takes the
         high half of byte 1 and byte 2. */
      const uint32_t even = sector[o] | ((uint32_t)(sector[o + 1] & 0x0F) << 8);
      const uint32_t odd = (sector[o + 1] >> 4) | ((uint32_t)sector[o + 2] << 4);
      const uint32_t values[2] = {even, odd};
      unsigned int k;
      for (k = 0; k < 2; k++) {
        /* entry g = value - 1 sits at pair g / 2 of the FAT */
        uint64_t g, pair_byte;
        /* Free entries, values too low to be a next cluster, and markers from 0xFF0 up say nothing
           about the place. */
        if (values[k] < FAT_FIRST_CLUSTER + 1 || values[k] >= 0xFF0)
          continue;
        g = values[k] - 1;
        /* An even cluster sits in the first half of a pair and an odd one in the second; a value
           in the wrong half cannot be a link to the following cluster. */
        if ((g & 1) != k)
          continue;
        /* Example for sector 1 of a table with 512-byte sectors: the pair at offset 1 holds 343,
           so g is 342 and its pair starts at byte 342 / 2 * 3 = 513. Then 513 - 1 = 512 gives
           place 1. */
        pair_byte = g / 2 * 3;
        if (pair_byte < o || (pair_byte - o) % sector_size != 0)
          continue;
        /* The place found has to agree with the alignment under which the bytes were read;
           otherwise the value was decoded from the wrong position. */
        if ((pair_byte - o) / sector_size % 3 != phase)
          continue;
        vote_place(&v, (pair_byte - o) / sector_size);
      }
    }
  }
  return best_place(&v, offset);
}

static int is_media_byte(unsigned int b)
{
  return b == FAT_MEDIA_REMOVABLE || b >= FAT_MEDIA_FIXED;
}

/* Returns 12, 16 or 32 (bits, not the FAT_TYPE values) or 0. offset receives how many sectors the
   given one lies behind its table's start. It may be unset when 0 is returned, so callers must
   test the result first. */
int fat_find_fat_start(const unsigned char *sector, unsigned int sector_size, int may_be_fat12,
                       int may_be_fat16, int may_be_fat32, uint64_t *offset)
{
  /* The first sector of a FAT is known by its two leading entries: a media byte followed by ones.
     If no allowed type fits the following bytes, the code falls through to the voting. */
  if (is_media_byte(sector[0]) && sector[1] == 0xFF && sector[2] == 0xFF) {
    *offset = 0;
    /* FAT32 is tested first. Its fourth byte is 0x0F, and entry 1 has to be an end-of-chain value. */
    if (may_be_fat32 && sector[3] == 0x0F && (le32(sector + 4) & FAT32_ENTRY_MASK) >= 0x0FFFFFF8)
      return 32;
    /* Two FAT16 entries fill four bytes, so the fourth is 0xFF as well; two FAT12 entries fill
       three, so for FAT12 the fourth byte is not examined. */
    if (may_be_fat16 && sector[3] == 0xFF)
      return 16;
    if (may_be_fat12)
      return 12;
  }
  if (may_be_fat32 && fat_place_wide(sector, sector_size, 4, offset))
    return 32;
  if (may_be_fat16 && fat_place_wide(sector, sector_size, 2, offset))
    return 16;
  if (may_be_fat12 && fat_place_12(sector, sector_size, offset))
    return 12;
  return 0;
}

/* One possible table start, relative to the partition. votes counts the scanned sectors that point
   back to this start with the same entry width. */
typedef struct fat_candidate {
  uint64_t start;
  int bits;
  unsigned int votes;
} fat_candidate;

/* Expects c to have FAT_CANDIDATES_MAX slots. A start seen with two entry widths makes two
   separate candidates. */
static void add_candidate(fat_candidate *c, unsigned int *count, uint64_t start, int bits)
{
  unsigned int i, weakest = 0;
  for (i = 0; i < *count; i++)
    if (c[i].start == start && c[i].bits == bits) {
      c[i].votes++;
      return;
    }
  if (*count < FAT_CANDIDATES_MAX) {
    c[*count].start = start;
    c[*count].bits = bits;
    c[*count].votes = 1;
    (*count)++;
    return;
  }
  /* The table is full: the newcomer replaces the weakest candidate and begins at one vote. Real
     tables gather votes sector after sector and so tend to survive. */
  for (i = 1; i < *count; i++)
    if (c[i].votes < c[weakest].votes)
      weakest = i;
  c[weakest].start = start;
  c[weakest].bits = bits;
  c[weakest].votes = 1;
}

/* The start of a FAT12 table can read like a FAT16 one (and the reverse):
 * the type whose cluster count fits the table's length wins. */
static int settle_fat1x_type(const disk_record *disk, const part_record *partition, int type,
                             unsigned int reserved, unsigned int fat_length, int may_be_fat12,
                             int may_be_fat16)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t sectors = partition_sectors(disk, partition);
  /* The root directory is not known at this point and is not subtracted; the cluster counts are
     therefore slightly high. */
  const uint64_t data_start = reserved + 2ull * fat_length;
  int other;
  /* Nothing to settle for FAT32 or for "not found", or if the partition size allows just one of
     the two types. */
  if ((type != FAT_TYPE_12 && type != FAT_TYPE_16) || !may_be_fat12 || !may_be_fat16 ||
      sectors <= data_start)
    return type;
  other = type == FAT_TYPE_12 ? FAT_TYPE_16 : FAT_TYPE_12;
  {
    /* Example: a 12-sector table of 512-byte sectors and 20000 data sectors. As FAT16 it has 3072
       entries, giving 8 sectors per cluster and 2500 clusters, a FAT12 count; as FAT12 it has 4096
       entries and the same 2500 clusters, which fits. FAT12 wins. */
    const unsigned int spc =
        calcul_sectors_per_cluster(type, sectors - data_start, fat_length, ss);
    const unsigned int other_spc =
        calcul_sectors_per_cluster(other, sectors - data_start, fat_length, ss);
    const int fits = spc != 0 && fat_type_of_clusters((sectors - data_start) / spc) == type;
    const int other_fits =
        other_spc != 0 && fat_type_of_clusters((sectors - data_start) / other_spc) == other;
    /* The type read from the table stands unless it misfits and the other one fits, so an
       undecided case changes nothing. */
    return !fits && other_fits ? other : type;
  }
}

/* Lets each sector in the search range vote for the table start it implies, then takes the best
   early start as the first FAT and the nearest comparable one as the second. Their distance is the
   FAT length. Returns a FAT_TYPE value or 0. */
int fat_find_type(disk_record *disk, unsigned int *reserved, unsigned int *fat_length,
                  const part_record *partition, uint64_t search_limit, int may_be_fat12,
                  int may_be_fat16, int may_be_fat32, int verbose, int dump)
{
  const uint32_t ss = disk_sector_size(disk);
  uint64_t sectors = search_limit / ss;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(ss);
  fat_candidate *c = (fat_candidate *)alloc_zeroed_or_exit(FAT_CANDIDATES_MAX * sizeof(*c));
  unsigned int count = 0, i, first = 0, second;
  int found_first = 0, type = 0;
  uint64_t s;
  /* The limit comes from the largest possible FAT and can exceed a small partition. */
  if (sectors > partition_sectors(disk, partition))
    sectors = partition_sectors(disk, partition);
  for (s = 0; s < sectors; s++) {
    uint64_t offset;
    int bits;
    if (!read_sectors(disk, partition, sector, s, 1))
      continue;
    bits = fat_find_fat_start(sector, ss, may_be_fat12, may_be_fat16, may_be_fat32, &offset);
    /* An offset larger than the sector number would place the table's start before the partition. */
    if (bits == 0 || offset > s)
      continue;
    if (verbose > 1)
      write_log(LOG_LEVEL_INFO, "fat_find_fat_start FAT%u at %lu:%lu\n", (unsigned int)bits,
                (unsigned long)(s - offset), (unsigned long)offset);
    add_candidate(c, &count, s - offset, bits);
  }
  free(sector);
  for (i = 0; i < count; i++) {
    const uint64_t at = partition->part_offset + c[i].start * ss;
    write_log(LOG_LEVEL_INFO, "FAT%u at %lu(%u/%u/%u), nbr=%u\n", (unsigned int)c[i].bits,
              (unsigned long)c[i].start, offset_to_cylinder(disk, at), offset_to_head(disk, at),
              offset_to_sector(disk, at), c[i].votes);
    /* The first FAT has to be among the first three candidates found or start at sector 33 or
       lower. This keeps the second copy or old tables deep in the partition from being taken for
       it. On equal votes the earlier candidate stays. */
    if ((i < 3 || c[i].start <= 33) && (!found_first || c[i].votes > c[first].votes)) {
      first = i;
      found_first = 1;
    }
  }
  if (found_first) {
    /* Holds the index plus one, so that 0 can mean "none". */
    int found_second = 0;
    /* The second copy must have the same entry width, a later start and at least half the votes of
       the first: with 200 votes for the first, 100 suffice. Of several, the one closest to the
       first is taken. */
    for (second = 0; second < count; second++)
      if (second != first && c[second].bits == c[first].bits &&
          c[second].start > c[first].start && 2 * c[second].votes >= c[first].votes &&
          (!found_second || c[second].start < c[found_second - 1].start))
        found_second = (int)second + 1;
    if (found_second) {
      const fat_candidate *two = &c[found_second - 1];
      write_log(LOG_LEVEL_INFO, "first_fat %lu, second_fat %lu\n", (unsigned long)c[first].start,
                (unsigned long)two->start);
      /* The reserved count is a 16-bit field in the boot sector, so a larger start cannot be
         described. Example: starts at 32 and 1032 give 32 reserved sectors and a FAT of 1000. */
      if (c[first].start <= 0xFFFF && two->start - c[first].start <= 0xFFFFFFFFu) {
        *reserved = (unsigned int)c[first].start;
        *fat_length = (unsigned int)(two->start - c[first].start);
        switch (c[first].bits) {
        case 12: type = FAT_TYPE_12; break;
        case 16: type = FAT_TYPE_16; break;
        case 32: type = FAT_TYPE_32; break;
        default: write_log(LOG_LEVEL_CRITICAL, "fat_find_info: severe error\n"); break;
        }
        /* A FAT32 start other than 32 or 33 is kept only if comp_FAT returns 0. reserved and
           fat_length stay filled after a refusal, so the caller must go by the returned type;
           find_geometry then sets both again. */
        if (type == FAT_TYPE_32 && *reserved != 32 && *reserved != 33 &&
            comp_FAT(disk, partition, *fat_length, *reserved) != 0)
          type = 0;
        type = settle_fat1x_type(disk, partition, type, *reserved, *fat_length, may_be_fat12,
                                 may_be_fat16);
      }
    }
  }
  free(c);
  (void)dump;
  return type;
}

/* ---- the root directory of FAT12/16 ---- */

/* Entries of the directory that starts at sector first, judged entry by
 * entry from the start; 0 when none is plausible. */
static unsigned int count_root_entries(disk_record *disk, const part_record *partition,
                                       uint64_t first, int verbose)
{
  const uint32_t ss = disk_sector_size(disk);
  const unsigned int per_sector = ss / FAT_DIRENT_SIZE;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(ss);
  unsigned int s, e, index = 0, count = 0;
  int seen = 0, done = 0;
  /* Entries before the first plausible one are passed over. After it, the first empty or
     impossible entry ends the directory. The index runs on across sectors because the
     classification depends on it. */
  for (s = 0; s < FAT_ROOT_SCAN_SECTORS && !done; s++) {
    if (!read_sectors(disk, partition, sector, first + s, 1)) {
      write_log(LOG_LEVEL_ERROR, "dir_entries: read error, dir_entries>=%u (%u sectors)\n",
                count, s);
      /* The count reached so far is kept after a read error. */
      break;
    }
    for (e = 0; e < per_sector; e++, index++) {
      const int kind = classify_fat_dir_entry(sector + e * FAT_DIRENT_SIZE, index);
      if (kind == 1) {
        if (!seen && verbose > 1)
          write_log(LOG_LEVEL_DETAIL, "dir_entries 0->1 %u\n", index);
        seen = 1;
        count = index + 1;
      } else if (seen) {
        if (verbose > 1)
          write_log(LOG_LEVEL_DETAIL, "dir_entries 1->2 %u\n", index);
        done = 1;
        break;
      }
    }
  }
  free(sector);
  /* Rounds up to whole sectors: 20 entries become 32 with 512-byte sectors. 0 stays 0 and tells
     confirm_root_entries that there is no guess. */
  return (count + per_sector - 1) / per_sector * per_sector;
}

/* The root size whose data area puts the first listed folder's "." and ".."
 * entries where they belong; found (kept as guessed when nothing confirms
 * it). */
static unsigned int confirm_root_entries(disk_record *disk, const part_record *partition,
                                         int fat_type, unsigned int reserved,
                                         unsigned int fat_length, unsigned int found)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t sectors = partition_sectors(disk, partition);
  const uint64_t root_start = reserved + 2ull * fat_length;
  /* Without a guess, the largest root size the search tries is read instead. */
  const unsigned int listed = found != 0 ? found : FAT_MAX_ROOT_ENTRIES;
  const uint32_t bytes = (uint32_t)(listed * FAT_DIRENT_SIZE + ss - 1) / ss * ss;
  unsigned char *area = (unsigned char *)alloc_zeroed_or_exit(bytes);
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(ss);
  const listed_file *node;
  listed_file *list;
  unsigned int result = found;
  /* A failed read leaves nothing to check the guess against, so it is returned unchanged. */
  if (!read_sectors(disk, partition, area, root_start, bytes / ss)) {
    write_log(LOG_LEVEL_ERROR, "FAT 1x can't read root directory\n");
    free(area);
    free(sector);
    return found;
  }
  list = parse_fat_dir_entries(area, bytes, 0,
                               fat_type == FAT_TYPE_12 ? DIR_FLAG_FAT12 : DIR_FLAG_FAT16);
  /* Any folder with a valid first cluster will do: its position in the data area depends on the
     root size being tested. */
  for (node = list; node != NULL; node = node->next)
    if ((node->mode & LISTED_MODE_TYPE) == LISTED_MODE_DIRECTORY && node->inode >= 2)
      break;
  if (node == NULL) {
    write_log(LOG_LEVEL_WARNING, "No directory found\n");
  } else {
    unsigned int entries;
    write_log(LOG_LEVEL_DETAIL, "Directory %s used inode=%lu\n", node->name,
              (unsigned long)node->inode);
    /* Tries each root size that fills whole sectors, from one sector's worth up to
       FAT_MAX_ROOT_ENTRIES, and stops at the first that fits. */
    for (entries = ss / FAT_DIRENT_SIZE; entries <= FAT_MAX_ROOT_ENTRIES;
         entries += ss / FAT_DIRENT_SIZE) {
      const uint64_t data_start = root_start + (uint64_t)entries * FAT_DIRENT_SIZE / ss;
      unsigned int spc;
      uint64_t at;
      /* Larger roots only push the data area further back, so no later size can fit either. */
      if (data_start >= sectors)
        break;
      spc = calcul_sectors_per_cluster(fat_type, sectors - data_start, fat_length, ss);
      if (!valid_cluster_size(spc))
        continue;
      /* Where the folder has to start under this root size. With the root at sector 513, 512
         entries (32 sectors) put the data at 545; for cluster 5 and 4 sectors per cluster this is
         545 + 3 * 4 = 557. */
      at = data_start + (uint64_t)(node->inode - 2) * spc;
      /* The sector must be that very folder: its "." entry names the cluster, and its ".." entry
         holds 0, which stands for the root as parent. */
      if (at >= sectors || !read_sectors(disk, partition, sector, at, 1) ||
          !starts_with_dot_entries(sector) ||
          fat_dirent_cluster_low(sector) != node->inode ||
          fat_dirent_cluster_low(sector + FAT_DIRENT_SIZE) != 0)
        continue;
      write_log(LOG_LEVEL_DETAIL, "Cluster %lu, directory .. found link to %lu\n",
                (unsigned long)node->inode, 0ul);
      result = entries;
      break;
    }
  }
  /* The parsed list belongs to this function; node points into it and must not be used after this. */
  free_file_list(list);
  free(area);
  free(sector);
  write_log(LOG_LEVEL_INFO, "dir_entries %u\n", result);
  return result;
}

/* Walks back from the sector before cluster 2 to the start of the root
 * directory of a FAT12/16 volume whose FATs were not found. */
static unsigned int root_entries_before(disk_record *disk, const part_record *partition,
                                        uint64_t cluster2)
{
  const uint32_t ss = disk_sector_size(disk);
  const unsigned int per_sector = ss / FAT_DIRENT_SIZE;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(ss);
  unsigned int s, start = 0;
  int seen = 0, ended = 0;
  /* s counts sectors backwards, so sector cluster2 - s is read. The test against cluster2 keeps
     that from going below the partition start. */
  for (s = 1; s <= FAT_ROOT_SCAN_SECTORS && s <= cluster2 && !ended; s++) {
    int e;
    if (!read_sectors(disk, partition, sector, cluster2 - s, 1)) {
      write_log(LOG_LEVEL_ERROR, "dir_entries: read error, dir_entries>=%u (%u sectors)\n",
                (s - 1) * per_sector, s - 1);
      break;
    }
    /* Going backwards, the unused tail of the directory comes first and is skipped. Once a
       plausible entry has been seen, the first other one marks the end of the FAT in front. */
    for (e = (int)per_sector - 1; e >= 0; e--) {
      /* The constant index 10 turns off the volume-attribute shortcut, so such entries have to
         pass the name check. */
      const int kind = classify_fat_dir_entry(sector + e * FAT_DIRENT_SIZE, 10);
      if (kind == 1) {
        seen = 1;
        /* Remembers the farthest sector that held a plausible entry; the size is counted from
           there to cluster 2. */
        start = s;
      } else if (seen) {
        ended = 1;
        break;
      }
    }
  }
  free(sector);
  /* An empty root gives nothing to measure, so the usual size is assumed. */
  if (!seen) {
    write_log(LOG_LEVEL_WARNING, "dir_entries not found, should be 512\n");
    return FAT_DEFAULT_ROOT_ENTRIES;
  }
  if (start * per_sector == FAT_DEFAULT_ROOT_ENTRIES)
    write_log(LOG_LEVEL_INFO, "dir_entries: %u\n", start * per_sector);
  else
    write_log(LOG_LEVEL_WARNING, "dir_entries: %u (unusual value)\n", start * per_sector);
  /* Whole sectors are counted: 32 sectors of 16 entries make 512. */
  return start * per_sector;
}

/* ---- the FAT32 root cluster ---- */

typedef struct root_search {
  /* Stays 0 until a root has been found. */
  uint32_t root_cluster;
  listed_file *first_level; /* "DIR%05u" nodes */
} root_search;

/* Appends a node at the tail, so the folders stay in the order of their clusters. The nodes are
   owned by the search and are released by find_geometry with free_file_list. */
static void add_first_level(root_search *search, uint32_t cluster, unsigned int number)
{
  listed_file *node = (listed_file *)alloc_zeroed_or_exit(sizeof(*node));
  listed_file *last = search->first_level;
  snprintf(node->name, sizeof(node->name), "DIR%05u", number);
  node->inode = cluster;
  node->mode = LISTED_MODE_DIRECTORY | 0755;
  if (last == NULL) {
    search->first_level = node;
    return;
  }
  while (last->next != NULL)
    last = last->next;
  last->next = node;
  node->prev = last;
}

/* The cluster holding a directory entry of the folder at target, that is
 * not the folder's own "." entry; 0 when none. */
static uint32_t cluster_naming(disk_record *disk, const part_record *partition,
                               uint64_t data_start, unsigned int spc, uint32_t cluster_count,
                               uint32_t target, unsigned char *buffer)
{
  /* The buffer has to hold a whole cluster, because an entry may lie in any of its sectors. */
  const uint32_t ss = disk_sector_size(disk);
  const unsigned int entries = spc * ss / FAT_DIRENT_SIZE;
  uint64_t c;
  for (c = FAT_FIRST_CLUSTER; c <= (uint64_t)cluster_count + 1; c++) {
    unsigned int e;
    /* Clusters that begin with "." and ".." are the start of subfolders. The folder looked for
       lies directly below the root, and a root has no such entries, so these cannot be its parent. */
    if (c == target ||
        !read_sectors(disk, partition, buffer, data_start + (c - 2) * spc, spc) ||
        starts_with_dot_entries(buffer))
      continue;
    for (e = 0; e < entries; e++) {
      const unsigned char *entry = buffer + e * FAT_DIRENT_SIZE;
      /* A zero first byte ends a directory; what follows in the cluster is old data and could name
         the target wrongly. */
      if (entry[0] == FAT_DIRENT_END)
        break;
      if (entry[0] != FAT_DIRENT_DELETED && !fat_dirent_is_long_name(entry) &&
          (fat_dirent_attr(entry) & FAT_ATTR_DIRECTORY) && dirent_cluster32(entry) == target)
        return (uint32_t)c;
    }
  }
  return 0;
}

static void fat32_find_root_cluster(disk_record *disk, const part_record *partition,
                                    unsigned int spc, uint32_t cluster_count,
                                    unsigned int reserved, unsigned int fat_length, int expert,
                                    uint32_t first_free, root_search *search)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t data_start = reserved + 2ull * fat_length;
  /* Only one sector per cluster is read in this function, but cluster_naming fills the same buffer
     with whole clusters. */
  unsigned char *buffer = (unsigned char *)alloc_zeroed_or_exit((size_t)spc * ss);
  unsigned int found = 0;
  uint64_t c;
  write_log(LOG_LEVEL_TRACE,
            "fat32_find_root_cluster(sectors_per_cluster=%u,no_of_cluster=%lu,reserved=%u,"
            "fat_length=%u,expert=%u,first_free_cluster=%u)\n",
            spc, (unsigned long)cluster_count, reserved, fat_length, (unsigned int)expert,
            first_free);
  search->root_cluster = 0;
  for (c = FAT_FIRST_CLUSTER; c <= (uint64_t)cluster_count + 1 && found < FIRST_LEVEL_DIRS_MAX;
       c++) {
    /* The "." entry has to name the cluster the sector was computed from. This drops folders left
       from an older layout and clusters whose position does not match the assumed geometry. */
    if (!read_sectors(disk, partition, buffer, data_start + (c - 2) * spc, 1) ||
        !starts_with_dot_entries(buffer) || dirent_cluster32(buffer) != c)
      continue;
    write_log(LOG_LEVEL_DETAIL, "fat32_find_root_cluster test cluster=%lu\n", (unsigned long)c);
    /* A ".." entry of 0 means that the parent is the root; deeper folders hold their parent's
       cluster there. */
    if (dirent_cluster32(buffer + FAT_DIRENT_SIZE) != 0)
      continue;
    write_log(LOG_LEVEL_INFO, "First-level directory found at cluster %lu\n", (unsigned long)c);
    add_first_level(search, (uint32_t)c, ++found);
    /* One success is enough. If no parent turns up for this folder, the next first-level folder is
       tried. */
    if (search->root_cluster == 0) {
      /* Overwrites buffer, so the tests on the folder's own sector have to come before this call. */
      uint32_t root = cluster_naming(disk, partition, data_start, spc, cluster_count,
                                     (uint32_t)c, buffer);
      /* Limits the walk back to cluster_count links, since a damaged FAT can hold a loop that
         never reaches a head. */
      unsigned int steps = 0;
      /* The entry may lie in a later cluster of the root. With a root chain 2, 9, 14 and the entry
         in 14, the walk goes to 9, then to 2, finds no predecessor and stops at 2. A read error
         also ends it, at the cluster reached so far. */
      if (root != 0) {
        uint32_t prev;
        write_log(LOG_LEVEL_INFO, "Potential root_cluster %lu\n", (unsigned long)root);
        /* The chain's head: no FAT entry points to it. */
        while (steps++ < cluster_count &&
               (prev = fat32_get_prev_cluster(disk, partition, reserved, root, cluster_count)) !=
                   0) {
          write_log(LOG_LEVEL_INFO, "prev cluster(%lu)=>%lu\n", (unsigned long)root,
                    (unsigned long)prev);
          root = prev;
        }
        search->root_cluster = root;
        write_log(LOG_LEVEL_INFO, "root_cluster=%lu (new)\n", (unsigned long)root);
      }
    }
  }
  free(buffer);
  if (found == 0)
    write_log(LOG_LEVEL_WARNING, "No first-level directory found.\n");
  if (search->root_cluster == 0)
    write_log(LOG_LEVEL_ERROR, "Search root cluster failed\n");
}

/* ---- the new boot sector ---- */

/* A boot sector for a volume without one: a short jump over the parameter
 * block to code that prints a message and waits. */
static const unsigned char fat_boot_template[] = {
    0xEB, 0x3C, 0x90, 'm', 'k', 'd', 'o', 's', 'f', 's', 0x00};
/* create_fat_boot_sector overwrites the two bytes at offset 3 with the message's address and
   relies on the message starting at offset 29. A change to the bytes before it needs the same
   change there. */
static const unsigned char fat_boot_code[] = {
    0x0E, 0x1F, 0xBE, 0x5B, 0x7C, 0xAC, 0x22, 0xC0, 0x74, 0x0B, 0x56, 0xB4, 0x0E,
    0xBB, 0x07, 0x00, 0xCD, 0x10, 0x5E, 0xEB, 0xF0, 0x32, 0xE4, 0xCD, 0x16, 0xCD,
    0x19, 0xEB, 0xFE, 'N', 'o', 't', ' ', 'a', ' ', 'b', 'o', 'o', 't', 'a', 'b',
    'l', 'e', ' ', 'd', 'i', 's', 'k', '\r', '\n', 0x00};
/* Offset of the code in the sector, behind the parameter block of the type. FAT32 has the longer
   block and so needs the higher offset below. */
#define FAT12_16_BOOT_CODE 62
#define FAT32_BOOT_CODE 90

static int jump_is_valid(const unsigned char *bs)
{
  return (fat_jump_opcode(bs) == FAT_JUMP_SHORT && fat_jump_nop(bs) == FAT_JUMP_SHORT_NOP) ||
         fat_jump_opcode(bs) == FAT_JUMP_NEAR;
}

/* Compares the full eight bytes with the names that are left in place; any other name is replaced. */
static int oem_kept(const unsigned char *bs)
{
  return memcmp(fat_oem_name(bs), "MSDOS5.0", FAT_OEM_NAME_SIZE) == 0 ||
         memcmp(fat_oem_name(bs), "MSWIN4.0", FAT_OEM_NAME_SIZE) == 0 ||
         memcmp(fat_oem_name(bs), "MSWIN4.1", FAT_OEM_NAME_SIZE) == 0;
}

/* Fills out with three sectors built on the current ones, so that bytes not set here survive. Both
   buffers must have room for three sectors. Returns -1 for an unknown type, in which case out is
   untouched. */
int create_fat_boot_sector(disk_record *disk, const part_record *partition,
                                  const fat_rebuild_geometry *g, const unsigned char *current,
                                  unsigned char *out)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t sectors = partition_sectors(disk, partition);
  /* The on-disk sector count has 32 bits, so a larger partition is capped instead of being wrapped
     to a small number. */
  const uint32_t total = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)sectors;
  unsigned char *bs = out;
  if (g->fat_type != FAT_TYPE_12 && g->fat_type != FAT_TYPE_16 && g->fat_type != FAT_TYPE_32) {
    write_log(LOG_LEVEL_CRITICAL, "create_fat_boot_sector: severe error\n");
    return -1;
  }
  memcpy(out, current, (size_t)FAT_BOOT_SECTORS * ss);
  /* Without signature and a usable jump, the current sector is not taken as a boot sector and the
     first one is built afresh. The other two sectors keep their copied contents. */
  if (fat_signature(bs) != FAT_BOOT_SIGNATURE || !jump_is_valid(bs)) {
    const unsigned int code = g->fat_type == FAT_TYPE_32 ? FAT32_BOOT_CODE : FAT12_16_BOOT_CODE;
    memset(bs, 0, ss);
    memcpy(bs, fat_boot_template, sizeof(fat_boot_template));
    /* The distance counts from the end of the two-byte jump: 62 - 2 = 60 for FAT12/16 and 90 - 2 =
       88 for FAT32. */
    fat_set_jump_distance(bs, code - 2);
    /* The table is copied first and its address bytes are corrected afterwards; the other order
       would undo the correction. The results are 0x7C5B for FAT12/16 and 0x7C77 for FAT32. */
    memcpy(bs + code, fat_boot_code, sizeof(fat_boot_code));
    /* the message's place in memory: 0x7C00 + code + its offset */
    put_le16(bs + code + 3, (uint16_t)(0x7C00 + code + 29));
    memcpy(g->fat_type == FAT_TYPE_32 ? fat32_label_at(bs) : fat1x_label_at(bs), "NO NAME    ",
           FAT_LABEL_SIZE);
  }
  fat_set_bytes_per_sector(bs, ss);
  fat_set_sectors_per_cluster(bs, g->sectors_per_cluster);
  fat_set_reserved_sectors(bs, g->reserved);
  /* The geometry search counts two tables in its data start, so the boot sector has to say two as
     well. */
  fat_set_fat_count(bs, 2);
  fat_set_media(bs, FAT_MEDIA_FIXED);
  fat_set_sectors_per_track(bs, disk->geometry.sectors_per_head);
  fat_set_heads(bs, disk->geometry.heads_per_cylinder);
  fat_set_signature(bs);
  if (!jump_is_valid(bs))
    fat_set_jump_short(bs);
  /* This also replaces the name that came with the template above. */
  if (!oem_kept(bs))
    memcpy(fat_oem_name_at(bs), "MSWIN4.1", FAT_OEM_NAME_SIZE);
  /* The partition's distance from the start of the disk, in sectors: an offset of 1 MiB with
     512-byte sectors gives 2048. */
  fat_set_hidden_sectors(bs, (uint32_t)(partition->part_offset / ss));
  /* The size goes into exactly one of two fields and the other must be 0. FAT32 uses the 32-bit
     field whatever the size. */
  if (total < 65536 && g->fat_type != FAT_TYPE_32) {
    fat_set_sectors16(bs, total);
    fat_set_sectors32(bs, 0);
  } else {
    fat_set_sectors16(bs, 0);
    fat_set_sectors32(bs, total);
  }
  if (g->fat_type != FAT_TYPE_32) {
    if (fat1x_drive_number(bs) < FAT_DRIVE_NUMBER_HD)
      fat1x_set_drive_number(bs, FAT_DRIVE_NUMBER_HD);
    fat1x_set_extended_signature(bs);
    memcpy(fat1x_type_text_at(bs), g->fat_type == FAT_TYPE_12 ? "FAT12   " : "FAT16   ",
           FAT_TYPE_TEXT_SIZE);
    /* A type text left over from a FAT32 boot sector would contradict the new type, so it is
       blanked. */
    if (memcmp(fat32_type_text(bs), "FAT32", 5) == 0)
      memset(fat32_type_text_at(bs), ' ', FAT_TYPE_TEXT_SIZE);
    fat_set_root_entries(bs, g->root_entries);
    fat_set_fat_length16(bs, g->fat_length);
    /* A label that check_volume_name reports with a non-zero result is marked empty by clearing
       its first byte. */
    if (check_volume_name((const char *)fat1x_label(bs), FAT_LABEL_SIZE))
      fat1x_label_at(bs)[0] = 0;
  } else {
    unsigned char *info = out + ss;
    /* FAT32 keeps its root in a cluster chain and its table length in a 32-bit field; zeros in the
       two older fields are how readers recognise it. */
    fat_set_root_entries(bs, 0);
    fat_set_fat_length16(bs, 0);
    fat32_set_fat_length(bs, g->fat_length);
    fat32_set_flags(bs, 0);
    fat32_set_version(bs, 0);
    fat32_set_root_cluster(bs, g->root_cluster);
    /* Matches info above, which points to the second sector of the block. */
    fat32_set_info_sector(bs, 1);
    fat32_set_backup_boot(bs, FAT32_BACKUP_SECTOR);
    fat32_clear_reserved(bs);
    if (fat32_drive_number(bs) < FAT_DRIVE_NUMBER_HD)
      fat32_set_drive_number(bs, FAT_DRIVE_NUMBER_HD);
    fat32_set_extended_signature(bs);
    memcpy(fat32_type_text_at(bs), "FAT32   ", FAT_TYPE_TEXT_SIZE);
    if (check_volume_name((const char *)fat32_label(bs), FAT_LABEL_SIZE))
      fat32_label_at(bs)[0] = 0;
    /* The counters come from fat32_free_info and are FSINFO_UNKNOWN if the FAT could not be read. */
    fsinfo_set_signatures(info);
    fsinfo_set_free_count(info, g->free_count);
    fsinfo_set_next_free(info, g->next_free);
    fat_set_signature(out + 2 * ss);
  }
  return 0;
}

/* ---- the rebuild ---- */

/* The largest FAT, in bytes, a partition of the given sectors may have. */
static uint64_t largest_fat_bytes(uint64_t sectors, int p12, int p16, int p32)
{
  uint64_t largest = 0;
  /* The worst case for FAT32 is one cluster per sector with a 4-byte entry each. */
  if (p32)
    largest = 4 * sectors;
  if (p16 || p12) {
    uint64_t spc = 1;
    const uint64_t limit = p16 ? FAT16_SEARCH_CLUSTERS : FAT12_SEARCH_CLUSTERS;
    uint64_t bytes;
    /* Picks the smallest cluster size that stays within the limit. With FAT16 possible and 4000000
       sectors, 64 sectors per cluster give 62500 clusters and a table of 125000 bytes. */
    while (sectors / spc > limit)
      spc *= 2;
    bytes = p16 ? 2 * (sectors / spc) : 3 * (sectors / spc) / 2;
    /* If both FAT16 and FAT32 are possible, the larger table decides how far the scan goes. */
    if (bytes > largest)
      largest = bytes;
  }
  return largest;
}

/* Steps 1 to 6: the geometry of the lost boot sector; 0 when one results. */
static int find_geometry(disk_record *disk, const part_record *partition, int verbose, int dump,
                         int interactive, int expert, fat_rebuild_geometry *g)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint64_t sectors = partition_sectors(disk, partition);
  const int p32 = partition->part_size >= FAT16_FROM;
  const int p16 = partition->part_size <= FAT32_ONLY_ABOVE;
  const int p12 = partition->part_size < FAT16_FROM;
  unsigned int step3_spc = 0;
  uint64_t cluster2 = 0, data_start, root_sectors;
  /* fat_find_type leaves its outputs alone when it finds no pair of tables, so they have to start
     at 0. */
  memset(g, 0, sizeof(*g));
  if (verbose > 0) {
    write_log(LOG_LEVEL_INFO, "\n");
    write_log(LOG_LEVEL_INFO, "rebuild_FAT_BS p_fat12 %d, p_fat16 %d, p_fat32 %d\n", p12, p16,
              p32);
  }
  {
    const uint64_t limit = largest_fat_bytes(sectors, p12, p16, p32);
    if (verbose > 1)
      write_log(LOG_LEVEL_DETAIL, "fat_length_max %lu sectors\n",
                (unsigned long)(limit / ss + 1));
    g->fat_type = fat_find_type(disk, &g->reserved, &g->fat_length, partition,
                                limit + (uint64_t)FAT_SEARCH_EXTRA_SECTORS * ss, p12, p16, p32,
                                verbose, dump);
  }
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "%s, reserved=%u, fat_length=%u\n",
              g->fat_type == FAT_TYPE_12   ? "FAT : 12"
              : g->fat_type == FAT_TYPE_16 ? "FAT : 16"
              : g->fat_type == FAT_TYPE_32 ? "FAT : 32"
                                           : "No FAT found",
              g->reserved, g->fat_length);
  if (g->fat_type == 0) {
    /* Without tables, the folders are the remaining evidence. On success step3_spc is a valid,
       non-zero size, so the division below is defined. */
    if (!find_sectors_per_cluster(disk, partition, verbose, dump, interactive, &step3_spc,
                                  &cluster2))
      return -1;
    g->fat_type = fat_type_of_clusters(sectors > cluster2 ? (sectors - cluster2) / step3_spc : 0);
    write_log(LOG_LEVEL_INFO, g->fat_type == FAT_TYPE_12   ? "FAT : 12\n"
                              : g->fat_type == FAT_TYPE_16 ? "FAT : 16\n"
                                                           : "FAT : 32\n");
    if (g->fat_type == FAT_TYPE_32) {
      /* cluster2 is the reserved count plus twice the FAT length, so both have the same parity. An
         odd cluster2 such as 2033 needs 33 reserved sectors, leaving 2000 for two tables of 1000. */
      g->reserved = (cluster2 & 1) ? FAT32_RESERVED + 1 : FAT32_RESERVED;
      g->fat_length = cluster2 > g->reserved ? (unsigned int)((cluster2 - g->reserved) / 2) : 0;
    } else {
      uint64_t root_bytes;
      g->reserved = 1;
      /* The root directory ends right before cluster 2. With cluster 2 at sector 545 and 512
         entries (32 sectors), 545 - 1 - 32 = 512 sectors remain, 256 for each table. */
      g->root_entries = root_entries_before(disk, partition, cluster2);
      root_bytes = (uint64_t)g->root_entries * FAT_DIRENT_SIZE;
      root_sectors = (root_bytes + ss - 1) / ss;
      /* A result of 0 replaces an underflow when the root seems to reach back to the partition
         start. */
      g->fat_length = cluster2 > g->reserved + root_sectors
                          ? (unsigned int)((cluster2 - g->reserved - root_sectors) / 2)
                          : 0;
    }
    if (verbose > 0)
      write_log(LOG_LEVEL_INFO, "fat_length %u\n", g->fat_length);
  } else if (g->fat_type != FAT_TYPE_32) {
    /* The tables are known, so the root starts right behind the second one. First its size is
       guessed from the entries, then checked against the position of a folder. */
    const unsigned int found =
        count_root_entries(disk, partition, g->reserved + 2ull * g->fat_length, verbose);
    g->root_entries =
        confirm_root_entries(disk, partition, g->fat_type, g->reserved, g->fat_length, found);
    /* Without a root size the layout is unknown. A length of 0 makes calcul_sectors_per_cluster
       return 0, and as step3_spc is 0 on this path, the search ends with -1. */
    if (g->root_entries == 0)
      g->fat_length = 0;
  }
  /* On FAT32 root_entries is 0, so this adds nothing to the data start. */
  root_sectors = ((uint64_t)g->root_entries * FAT_DIRENT_SIZE + ss - 1) / ss;
  data_start = g->reserved + 2ull * g->fat_length + root_sectors;
  /* Without any data sector there is no volume to describe, and the subtraction below would wrap. */
  if (sectors <= data_start) {
    write_log(LOG_LEVEL_ERROR, "Error part_size=%lu <= start_data=%lu\n", (unsigned long)sectors,
              (unsigned long)data_start);
    return -1;
  }
  g->sectors_per_cluster =
      calcul_sectors_per_cluster(g->fat_type, sectors - data_start, g->fat_length, ss);
  if (verbose > 0)
    write_log(LOG_LEVEL_INFO, "sectors_per_cluster %u\n", g->sectors_per_cluster);
  /* The size computed from the table length is preferred; the one measured from the folders steps
     in only if it was needed earlier, that is when no tables were found. */
  if (!valid_cluster_size(g->sectors_per_cluster)) {
    if (step3_spc == 0)
      return -1;
    write_log(LOG_LEVEL_INFO, "Assumes previous cluster size was good\n");
    g->sectors_per_cluster = step3_spc;
  }
  if (expert && !valid_cluster_size(g->sectors_per_cluster))
    return -1;
  if (g->fat_type == FAT_TYPE_32) {
    const uint32_t count = (uint32_t)((sectors - data_start) / g->sectors_per_cluster);
    root_search search;
    /* add_first_level appends to this list and free_file_list releases it, so it must start as
       NULL. */
    memset(&search, 0, sizeof(search));
    /* The result can be ignored: after a read error both counters hold FSINFO_UNKNOWN. */
    fat32_free_info(disk, partition, g->reserved, count, &g->next_free, &g->free_count);
    fat32_find_root_cluster(disk, partition, g->sectors_per_cluster, count, g->reserved,
                            g->fat_length, expert, g->next_free, &search);
    free_file_list(search.first_level);
    /* Cluster 2, the usual place of a FAT32 root, is assumed if the search fails. */
    g->root_cluster = search.root_cluster != 0 ? search.root_cluster : FAT_FIRST_CLUSTER;
  }
  return 0;
}

static void write_rebuilt(disk_record *disk, part_record *partition, const fat_rebuild_geometry *g,
                          const unsigned char *sectors)
{
  const uint32_t ss = disk_sector_size(disk);
  /* FAT12 and FAT16 have a single boot sector; the two sectors behind it may already belong to the
     first FAT and must not be overwritten. */
  const uint32_t bytes = (g->fat_type == FAT_TYPE_32 ? FAT_BOOT_SECTORS : 1) * ss;
  int ok;
  if (!disk_open_read_write(disk)) {
    write_log(LOG_LEVEL_ERROR, "rebuild_FAT_BS: disk not open read-write, nothing written\n");
    return;
  }
  write_log(LOG_LEVEL_INFO, "Write new boot!\n");
  ok = disk->pwrite(disk, sectors, bytes, partition->part_offset) == (int)bytes;
  if (ok && g->fat_type == FAT_TYPE_32) {
    const uint64_t backup = fat32_backup_boot(sectors);
    /* The backup is written if all its sectors lie in the reserved area: with a backup at 6 the
       area must have at least 9 sectors, or the copy would run into the first FAT. */
    if (backup != 0 && backup + FAT_BOOT_SECTORS <= g->reserved)
      ok = disk->pwrite(disk, sectors, bytes, partition->part_offset + backup * ss) ==
           (int)bytes;
  }
  if (!ok) {
    write_log(LOG_LEVEL_ERROR, "rebuild_FAT_BS: write error, boot sector not rebuilt\n");
    return;
  }
  /* Cleared only after the writes succeeded, so a failed attempt leaves the partition record as it
     was. */
  partition->second_superblock_offset = 0;
  if (disk->sync != NULL)
    disk->sync(disk);
}

static void list_with_sectors(disk_record *disk, part_record *partition, int fat_type,
                              const unsigned char *sectors, int verbose, char **commands)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint32_t saved = partition->upart_type;
  /* For the listing, the partition's first three sectors are served from memory and nothing is
     written. The buffer has to stay valid until the redirection is removed. If it cannot be added,
     nothing has been changed yet and there is nothing to undo. */
  if (io_redir_add_redir(disk, partition->part_offset, FAT_BOOT_SECTORS * ss, 0, sectors) != 0)
    return;
  partition->upart_type = (uint32_t)fat_type;
  dir_partition(disk, partition, verbose, commands);
  partition->upart_type = saved;
  io_redir_del_redir(disk, partition->part_offset);
}

/* Works out a boot sector, logs it against the current one and, if the commands ask for it, writes
   it. The result is 0 on failure as well, so a caller learns the outcome from the log. */
int rebuild_FAT_BS(disk_record *disk, part_record *partition, int verbose, int dump,
                   int interactive, int expert, char **commands)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint32_t bytes = FAT_BOOT_SECTORS * ss;
  unsigned char *current, *rebuilt;
  fat_rebuild_geometry g;
  int differ, confirmed = 0;
  /* The fixed offsets used in the boot and FSInfo sectors need at least 512 bytes per sector, and
     three boot sectors plus some data need at least four sectors. */
  if (ss < 512 || ss > 4096 || partition->part_size / ss < 4)
    return 0;
  if (find_geometry(disk, partition, verbose, dump, interactive, expert, &g) != 0)
    return 0;
  current = (unsigned char *)alloc_zeroed_or_exit(bytes);
  rebuilt = (unsigned char *)alloc_zeroed_or_exit(bytes);
  if (disk->pread(disk, current, bytes, partition->part_offset) != (int)bytes) {
    write_log(LOG_LEVEL_ERROR, "create_fat_boot_sector: Can't read old boot sector\n");
    /* Zeros carry no signature, so create_fat_boot_sector then builds the first sector from its
       template. */
    memset(current, 0, bytes);
  }
  if (create_fat_boot_sector(disk, partition, &g, current, rebuilt) != 0) {
    free(current);
    free(rebuilt);
    return 0;
  }
  /* Only the first sector is compared. FSInfo counters that differ do not count as a difference
     and do not make "write" available. */
  differ = memcmp(rebuilt, current, ss) != 0;
  if (differ) {
    write_log(LOG_LEVEL_WARNING, "             New / Current boot sector");
    log_two_fat_boot_sectors(rebuilt, current, g.fat_type, ss);
    write_log(LOG_LEVEL_WARNING, "Extrapolated boot sector and current boot sector are different.\n");
  } else {
    write_log(LOG_LEVEL_INFO, "Extrapolated boot sector and current boot sector are identical.\n");
  }
  /* Without interactive the function stops at the log and writes nothing. */
  if (interactive) {
    if (differ && (g.fat_length == 0 || (g.fat_type != FAT_TYPE_32 && g.root_entries == 0)))
      write_log(LOG_LEVEL_ERROR, "Warning: Extrapolated boot sector have incorrect values.\n");
    /* Takes one command per round. "list", "dump" and "noconfirm" lead to another round; "write"
       or anything else ends the loop. */
    for (;;) {
      if (take_command(commands, "list")) {
        list_with_sectors(disk, partition, g.fat_type, rebuilt, verbose, commands);
      } else if (take_command(commands, "dump")) {
        write_log(LOG_LEVEL_INFO, "     Rebuild Boot sector           Boot sector\n");
        log_dump_two(rebuilt, current, g.fat_type == FAT_TYPE_32 ? bytes : ss);
      } else if (take_command(commands, "noconfirm")) {
        /* Must come before "write" in the commands: an unconfirmed "write" is not taken and ends
           in the branch that leaves the disk alone. */
        confirmed = 1;
      } else if (differ && confirmed && take_command(commands, "write")) {
        write_rebuilt(disk, partition, &g, rebuilt);
        break;
      } else {
        write_log(LOG_LEVEL_INFO, "Don't write new boot!\n");
        break;
      }
    }
  }
  free(current);
  free(rebuilt);
  return 0;
}

/* ---- the FAT32 boot-sector menu ---- */

static int copies_equal(const unsigned char *a, const unsigned char *b)
{
  /* The eight bytes from 1000 to 1007 are left out, since a mounted system updates these counters
     in one copy without touching the other. */
  return memcmp(a, b, FAT_COMPARE_FIRST) == 0 &&
         memcmp(a + FAT_COMPARE_SECOND, b + FAT_COMPARE_SECOND,
                FAT_COMPARE_END - FAT_COMPARE_SECOND) == 0;
}

static int copy_is_fat32(disk_record *disk, const unsigned char *sectors,
                         const part_record *partition)
{
  /* check_FAT gets a copy of the record, so that testing a boot sector cannot alter the caller's
     partition. */
  part_record probe = *partition;
  return check_FAT(disk, sectors, &probe, 0, 0) == 0 && probe.upart_type == UP_FAT32;
}

int fat32_boot_sector(disk_record *disk, part_record *partition, int verbose, int dump,
                      int expert, char **commands)
{
  const uint32_t ss = disk_sector_size(disk);
  const uint32_t bytes = FAT_BOOT_SECTORS * ss;
  unsigned char *first, *backup;
  if (ss < 512 || ss > 4096)
    return 0;
  first = (unsigned char *)alloc_zeroed_or_exit(bytes);
  backup = (unsigned char *)alloc_zeroed_or_exit(bytes);
  /* Both copies are read and judged again in each round, so a rebuild or repair done by the
     previous command shows in the next choice of actions. */
  for (;;) {
    const char *letters;
    int first_ok, backup_ok;
    write_log(LOG_LEVEL_INFO, "\nfat32_boot_sector\n");
    if (disk->pread(disk, first, bytes, partition->part_offset) != (int)bytes)
      memset(first, 0, bytes);
    if (disk->pread(disk, backup, bytes, partition->part_offset + FAT32_BACKUP_SECTOR * ss) !=
        (int)bytes)
      memset(backup, 0, bytes);
    first_ok = copy_is_fat32(disk, first, partition);
    backup_ok = copy_is_fat32(disk, backup, partition);
    /* The letters name the actions open in this state. If the copies agree there is nothing to
       choose between, and if both are bad neither can be offered. */
    if (copies_equal(first, backup) || (!first_ok && !backup_ok)) {
      letters = backup_ok ? "DRCL" : "DR";
    } else if (first_ok && backup_ok) {
      letters = "DOBRL";
    } else if (backup_ok) {
      letters = "DBRL";
      /* Only the backup is usable here, so its distance from the partition start is recorded in
         the partition. */
      partition->second_superblock_offset = (uint64_t)FAT32_BACKUP_SECTOR * ss;
    } else {
      letters = "DORL";
    }
    if (!commands_left(commands))
      break;
    if (take_command(commands, "rebuildbs")) {
      rebuild_FAT_BS(disk, partition, verbose, dump, 1, expert, commands);
    } else if (take_command(commands, "dump")) {
      write_log(LOG_LEVEL_INFO, "Boot sector                        Backup boot sector\n");
      log_dump_two(first, backup, bytes);
      log_two_fat_boot_sectors(first, backup, FAT_TYPE_32, ss);
    } else if (strchr(letters, 'L') != NULL && take_command(commands, "list")) {
      /* Backup offered but original not offered means that only the backup is good. The listing
         then has to read it in place of the main copy. */
      const int redirect = strchr(letters, 'B') != NULL && strchr(letters, 'O') == NULL;
      /* Maps the first sectors of the partition to the backup on the same disk for the time of the
         listing. If that fails, the command is already used up and the next round begins. */
      if (redirect && io_redir_add_redir(disk, partition->part_offset, bytes,
                                         partition->part_offset + FAT32_BACKUP_SECTOR * ss,
                                         NULL) != 0)
        continue;
      dir_partition(disk, partition, verbose, commands);
      if (redirect)
        io_redir_del_redir(disk, partition->part_offset);
    } else if (strchr(letters, 'C') != NULL && take_command(commands, "repairfat")) {
      /* Reached only if both copies agree and are valid, because only that state has the letter C;
         the repair relies on the layout they describe. */
      repair_FAT_table(disk, partition, verbose);
    } else if (strchr(letters, 'O') != NULL && take_command(commands, "originalfat")) {
      break;
    } else if (strchr(letters, 'B') != NULL && take_command(commands, "backupfat")) {
      partition->second_superblock_offset = 0;
      break;
    } else {
      /* A command that is unknown or not open in this state ends the menu. Going round again would
         meet the same command for ever. */
      break;
    }
  }
  free(first);
  free(backup);
  return 0;
}

/* ---- FAT repair ---- */

static uint32_t end_of_chain(int fat_type)
{
  return fat_type == FAT_TYPE_12 ? FAT12_END_OF_CHAIN
         : fat_type == FAT_TYPE_16 ? FAT16_END_OF_CHAIN
                                   : FAT32_END_OF_CHAIN;
}

/* Reserved, bad and end-of-chain values: from 0x...FF0 up. */
static int is_marker(int fat_type, uint32_t value)
{
  return value >= (end_of_chain(fat_type) & ~0xFu);
}

/* Stores value as the entry of cluster index whose bytes start at p. */
static void put_entry(unsigned char *p, unsigned int bits, uint64_t index, uint32_t value)
{
  switch (bits) {
  case 12:
    /* Two FAT12 entries share a byte. An odd entry takes the upper 12 bits and keeps the low four
       of its neighbour; an even one does the reverse. Writing 0xFFF to an odd entry over 0x1235
       gives 0xFFF5. */
    if (index & 1)
      put_le16(p, (uint16_t)((le16(p) & 0x000F) | (value << 4)));
    else
      put_le16(p, (uint16_t)((le16(p) & 0xF000) | (value & 0x0FFF)));
    break;
  case 16: put_le16(p, (uint16_t)value); break;
  /* The top four bits of a FAT32 entry are reserved and are kept as found. */
  default: put_le32(p, (le32(p) & 0xF0000000u) | (value & FAT32_ENTRY_MASK)); break;
  }
}

/* Corrects the entries [first, end) of a chunk of chunk_bytes bytes that
 * starts at byte chunk_first_byte of its FAT; the number corrected. */
static unsigned int fix_chunk(unsigned char *chunk, uint32_t chunk_bytes, int fat_type,
                              uint64_t first, uint64_t end, uint64_t chunk_first_byte,
                              uint32_t last_cluster, uint32_t root_cluster)
{
  const unsigned int bits = fat_entry_bits(fat_type);
  /* A FAT12 entry is read and written through the 16-bit word that contains it. */
  const unsigned int width = bits == 32 ? 4 : 2;
  unsigned int fixed = 0;
  uint64_t n;
  /* Entries 0 and 1 hold the media byte and flags, not links, so they are left alone. */
  for (n = first < FAT_FIRST_CLUSTER ? FAT_FIRST_CLUSTER : first; n < end; n++) {
    const uint64_t at = fat_entry_offset(bits, n) - chunk_first_byte;
    uint32_t value;
    /* Stops before an entry that would reach past the end of the chunk. */
    if (at + width > chunk_bytes)
      break;
    value = fat_entry_value(chunk + at, bits, n);
    /* A link must point to a cluster from 2 to last_cluster; markers and free entries stay. With
       last_cluster 1000, a value of 5000 is replaced. The FAT32 root may not be free, so a 0 there
       is corrected as well. */
    if ((!is_marker(fat_type, value) && (value == 1 || value > last_cluster)) ||
        (fat_type == FAT_TYPE_32 && n == root_cluster && value == 0)) {
      /* The chain is cut here: the clusters before this point stay reachable, and no guess is made
         about the rest. */
      put_entry(chunk + at, bits, n, end_of_chain(fat_type));
      fixed++;
    }
  }
  return fixed;
}

/* Corrects each copy of the FAT in memory, chunk by chunk, then decides which version each copy on
   disk should get. Returns 1 if test_FAT refuses the partition and 0 otherwise, even after read or
   write errors, which are only logged. */
int repair_FAT_table(disk_record *disk, part_record *partition, int verbose)
{
  const uint32_t ss = disk_sector_size(disk);
  unsigned char *boot;
  fat_layout layout;
  unsigned int bits, chunk_sectors, fats, f;
  uint64_t chunk, chunks, per_chunk_entries;
  uint32_t last_cluster, root_cluster;
  int fat_type, writable;
  unsigned char *copies[2];
  unsigned char *fixed[2];
  if (test_FAT(disk, partition, verbose) != 0)
    return 1;
  fat_type = (int)partition->upart_type;
  boot = (unsigned char *)alloc_zeroed_or_exit(ss);
  /* More than two tables are refused because the buffers below exist for two. */
  if (!read_sectors(disk, partition, boot, 0, 1) || fat_decode_layout(boot, &layout) != 0 ||
      (layout.fats != 1 && layout.fats != 2)) {
    free(boot);
    return 0;
  }
  /* For FAT12 the length becomes the chunk size, and a 0 would be a divisor below. */
  if (layout.fat_length == 0) {
    free(boot);
    return 0;
  }
  bits = fat_entry_bits(fat_type);
  last_cluster = layout.cluster_count + 1;
  /* Read from boot before it is released. 0 on the other types, where fix_chunk does not use it. */
  root_cluster = fat_type == FAT_TYPE_32 ? fat32_root_cluster(boot) : 0;
  free(boot);
  write_log(LOG_LEVEL_INFO, "repair_FAT_table cluster=2..%lu\n", (unsigned long)last_cluster);
  fats = layout.fats;
  /* On a disk opened read-only the whole check still runs and logs what it would correct. */
  writable = disk_open_read_write(disk);
  if (!writable)
    write_log(LOG_LEVEL_ERROR, "repair_FAT_table: disk not open read-write, nothing written\n");
  /* FAT12 entries straddle sectors: its whole FAT (at most 256 sectors)
   * is one chunk. */
  chunk_sectors = fat_type == FAT_TYPE_12 ? (unsigned int)layout.fat_length : 1;
  chunks = layout.fat_length / chunk_sectors;
  /* With 512-byte sectors a chunk has 256 entries on FAT16 and 128 on FAT32; a FAT12 table of 9
     sectors has 4608 * 8 / 12 = 3072. */
  per_chunk_entries = (uint64_t)chunk_sectors * ss * 8 / bits;
  for (f = 0; f < fats; f++) {
    copies[f] = (unsigned char *)alloc_zeroed_or_exit((size_t)chunk_sectors * ss);
    fixed[f] = (unsigned char *)alloc_zeroed_or_exit((size_t)chunk_sectors * ss);
  }
  for (chunk = 0; chunk < chunks; chunk++) {
    const uint64_t first = chunk * per_chunk_entries;
    uint64_t end = first + per_chunk_entries;
    unsigned int unreadable = 0, corrupted = 0, ok = 0, good = 0, mismatch = 0;
    int readable[2] = {0, 0};
    unsigned int fixes[2] = {0, 0};
    /* A table is often longer than its clusters need; the sectors behind the last cluster are not
       examined. */
    if (first > last_cluster)
      break;
    if (end > (uint64_t)last_cluster + 1)
      end = (uint64_t)last_cluster + 1;
    for (f = 0; f < fats; f++) {
      const uint64_t sector = layout.reserved + f * layout.fat_length + chunk * chunk_sectors;
      if (verbose > 1)
        write_log(LOG_LEVEL_INFO, "repair_FAT_table: read sector %lu (FAT%u)\n",
                  (unsigned long)sector, f + 1);
      readable[f] = read_sectors(disk, partition, copies[f], sector, chunk_sectors);
      if (!readable[f]) {
        write_log(LOG_LEVEL_ERROR, "repair_FAT_table: read error sector %lu\n",
                  (unsigned long)sector);
        unreadable++;
        continue;
      }
      /* copies keeps what is on disk and fixed gets the corrections, so that the two can be
         compared before a write. */
      memcpy(fixed[f], copies[f], (size_t)chunk_sectors * ss);
      fixes[f] = fix_chunk(fixed[f], chunk_sectors * ss, fat_type, first, end,
                           chunk * chunk_sectors * ss, last_cluster, root_cluster);
      if (fixes[f] != 0)
        corrupted++;
      else
        ok++;
    }
    /* With no readable copy there is nothing to restore from, and writing would destroy what may
       still be recoverable. */
    if (unreadable == fats)
      continue;
    /* The first FAT is the source by default, the second if the first cannot be read. */
    good = readable[0] ? 0 : 1;
    if (fats == 2 && readable[0] && readable[1]) {
      mismatch = memcmp(fixed[0], fixed[1], (size_t)chunk_sectors * ss) != 0;
      /* When both are readable, the second is preferred only if it needed no correction and the
         first did. If both or neither needed one, the first wins. */
      if (fixes[0] != 0 && fixes[1] == 0)
        good = 1;
    }
    if (verbose > 1 || mismatch || corrupted || unreadable)
      write_log(LOG_LEVEL_INFO,
                "nbr_fat_unreadable %u, nbr_fat_corrupted %u, nbr_fat_ok %u, good_fat_nbr %u, "
                "fat_mismatch %u\n",
                unreadable, corrupted, ok, good + 1, mismatch);
    for (f = 0; f < fats; f++) {
      const uint64_t sector = layout.reserved + f * layout.fat_length + chunk * chunk_sectors;
      /* A copy gets its own corrected version unless the versions differ or it was unreadable;
         then it gets the good one. With three corrections in FAT1, none in FAT2 and different
         contents, FAT1 is overwritten from FAT2. */
      const unsigned char *source = f == good || !(mismatch || !readable[f]) ? fixed[f] : fixed[good];
      const int from_other = source != fixed[f];
      /* Skips the write if the disk already holds these bytes. A sector that could not be read is
         written in any case, which can restore it. */
      if (readable[f] && memcmp(source, copies[f], (size_t)chunk_sectors * ss) == 0)
        continue;
      if (!writable) {
        write_log(LOG_LEVEL_INFO,
                  from_other ? "repair_FAT_table: doesn't correct FAT%u (sector %lu) using FAT%u\n"
                             : "repair_FAT_table: doesn't correct FAT%u (sector %lu)\n",
                  f + 1, (unsigned long)sector, good + 1);
        continue;
      }
      write_log(LOG_LEVEL_INFO,
                from_other ? "repair_FAT_table: correcting FAT%u (sector %lu) using FAT%u\n"
                           : "repair_FAT_table: correcting FAT%u (sector %lu)\n",
                f + 1, (unsigned long)sector, good + 1);
      /* A failed write is logged and the loop goes on, so one bad sector does not stop the repair
         of the others. */
      if (disk->pwrite(disk, source, chunk_sectors * ss, partition->part_offset + sector * ss) !=
          (int)(chunk_sectors * ss))
        write_log(LOG_LEVEL_ERROR, "repair_FAT_table: write error sector %lu\n",
                  (unsigned long)sector);
    }
  }
  for (f = 0; f < fats; f++) {
    free(copies[f]);
    free(fixed[f]);
  }
  /* One sync after the last chunk covers all writes; sync is optional and may be NULL. */
  if (writable && disk->sync != NULL)
    disk->sync(disk);
  return 0;
}
