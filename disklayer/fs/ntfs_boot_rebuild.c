/* NTFS boot-sector rebuild from the $MFT record, and the NTFS boot-sector
 * menu. */
#include "disklayer/fs/ntfs_boot_rebuild.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/fs/command_cursor.h"
#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/io_redir.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/partition/ntfs_format.h"

/* read_mft_info reads the $MFT record and the $MFTMirr record behind it. */
#define MFT_INFO_READ 4096u
/* Bytes of a candidate read while searching for $MFT. */
#define MFT_PROBE_READ 1024u
/* Sectors around the middle of the partition searched first. */
#define MFT_MIDDLE_WINDOW 20u
/* Records kept at most when their cluster size cannot be worked out; further ones are dropped. */
#define MFT_CANDIDATES 10
/* Used by root_index_size when the root directory's record is readable but gives no usable index
   size. */
#define NTFS_DEFAULT_INDEX_SIZE 4096u
/* The root directory's MFT record number. */
#define NTFS_ROOT_RECORD 5u
/* Byte offsets in an MFT record, read only for the log line in search_pass. */
#define NTFS_MFT_SEQUENCE 16
#define NTFS_MFT_BASE_RECORD 32
/* Compared with the whole flags word, so a record with any further flag set does not pass the
   first search pass. */
#define NTFS_MFT_IN_USE 1u

/* Logs the fields of two boot sectors side by side, first argument in the left column. The sector
   count is printed plus one because the stored count leaves out the partition's last sector, as
   build_boot_sector does when it writes the field. */
int log_ntfs_boot_sectors(const unsigned char *first, const unsigned char *second)
{
  write_log(LOG_LEVEL_INFO, "filesystem size           %" PRIu64 " %" PRIu64 "\n",
            ntfs_bs_number_of_sectors(first) + 1, ntfs_bs_number_of_sectors(second) + 1);
  write_log(LOG_LEVEL_INFO, "sectors_per_cluster       %u %u\n",
            ntfs_bs_sectors_per_cluster(first), ntfs_bs_sectors_per_cluster(second));
  write_log(LOG_LEVEL_INFO, "mft_lcn                   %" PRIu64 " %" PRIu64 "\n",
            ntfs_bs_mft_lcn(first), ntfs_bs_mft_lcn(second));
  write_log(LOG_LEVEL_INFO, "mftmirr_lcn               %" PRIu64 " %" PRIu64 "\n",
            ntfs_bs_mftmirr_lcn(first), ntfs_bs_mftmirr_lcn(second));
  /* These two fields are signed: a negative value -n means a record of 2^n bytes, so they are
     printed with %d. */
  write_log(LOG_LEVEL_INFO, "clusters_per_mft_record   %d %d\n",
            (int)ntfs_bs_clusters_per_mft_record(first),
            (int)ntfs_bs_clusters_per_mft_record(second));
  write_log(LOG_LEVEL_INFO, "clusters_per_index_record %d %d\n",
            (int)ntfs_bs_clusters_per_index_record(first),
            (int)ntfs_bs_clusters_per_index_record(second));
  return 0;
}

/* The partition's last sector, where the backup boot sector lies. */
static uint64_t last_sector_offset(const disk_record *disk, const part_record *partition)
{
  /* A partition smaller than one sector gives its own start, which keeps the subtraction from
     reaching below part_offset. */
  const uint32_t ss = disk_sector_size(disk);
  return partition->part_size >= ss ? partition->part_offset + partition->part_size - ss
                                    : partition->part_offset;
}

/* Fills buffer with one boot sector. A failed or short read leaves it all zero, so the menu can
   still compare and log both copies without using uninitialised bytes. */
static void read_or_zero(disk_record *disk, unsigned char *buffer, uint64_t offset)
{
  if (disk->pread(disk, buffer, NTFS_BOOT_SECTOR_SIZE, offset) != NTFS_BOOT_SECTOR_SIZE)
    memset(buffer, 0, NTFS_BOOT_SECTOR_SIZE);
}

static int valid_sectors_per_cluster(uint64_t spc)
{
  return spc >= 1 && spc <= NTFS_MAX_SECTORS_PER_CLUSTER && is_power_of_two(spc);
}

/* First cluster of the $DATA of the record in [record, end); 0 when none. */
static uint64_t data_lcn(const unsigned char *record, const unsigned char *end)
{
  /* Zero and negative results both count as no cluster, so 0 can serve as "none" for the callers. */
  const int lcn = ntfs_get_attr(record, NTFS_ATTR_DATA, NULL, end, 0, NULL);
  return lcn > 0 ? (uint64_t)lcn : 0;
}

/* Works out the cluster size from where the record lies: its sector divided by the cluster number
   it states for itself must be a valid sectors-per-cluster value. For example, a record at sector
   6291456 with mft_lcn 786432 gives 8. The two cluster outputs are set only for results 0 and 3,
   and the record size for all but 1, so callers must look at the result first. */
int read_mft_info(disk_record *disk, const part_record *partition, uint64_t sector, int verbose,
                  unsigned int *sectors_per_cluster, uint64_t *mft_lcn, uint64_t *mftmirr_lcn,
                  unsigned int *mft_record_size)
{
  const uint32_t ss = disk_sector_size(disk);
  unsigned char *buffer = (unsigned char *)alloc_zeroed_or_exit(MFT_INFO_READ);
  uint32_t record_size;
  uint64_t candidates[2];
  int i;
  *sectors_per_cluster = 0;
  if (disk->pread(disk, buffer, MFT_INFO_READ, partition->part_offset + sector * ss) !=
      (int)MFT_INFO_READ) {
    free(buffer);
    return 1;
  }
  /* The record's own allocated size is used, as there is no boot sector to take it from. */
  record_size = ntfs_mft_bytes_allocated(buffer);
  *mft_record_size = record_size;
  if (record_size == 0) {
    if (verbose > 0)
      write_log(LOG_LEVEL_WARNING, "read_mft_info failed: mft_record_size=0\n");
    free(buffer);
    return 2;
  }
  /* The size places the second record and bounds both lookups. */
  if (!is_power_of_two(record_size) || record_size < NTFS_MIN_RECORD_SIZE ||
      2 * (uint64_t)record_size > MFT_INFO_READ) {
    write_log(LOG_LEVEL_WARNING, "read_mft_info failed: bad record.\n");
    free(buffer);
    return 2;
  }
  *mft_lcn = data_lcn(buffer, buffer + record_size);
  *mftmirr_lcn = data_lcn(buffer + record_size, buffer + 2 * record_size);
  free(buffer);
  /* The record at sector may be the one in $MFT or its copy in $MFTMirr, so both cluster numbers
     are tried, the smaller first. With sector 6291456 and clusters 2 and 786432, the first
     quotient 3145728 is no power of two and is refused; the second gives 8. */
  candidates[0] = *mft_lcn < *mftmirr_lcn ? *mft_lcn : *mftmirr_lcn;
  candidates[1] = *mft_lcn < *mftmirr_lcn ? *mftmirr_lcn : *mft_lcn;
  for (i = 0; i < 2; i++) {
    /* The test for 0 must come first, since a missing $DATA cluster would otherwise be a divisor. */
    if (candidates[i] != 0 && sector % candidates[i] == 0 &&
        valid_sectors_per_cluster(sector / candidates[i])) {
      *sectors_per_cluster = (unsigned int)(sector / candidates[i]);
      return 0;
    }
  }
  /* The cluster numbers stay in the outputs on this path; search_pass keeps them for comparison. */
  if (verbose > 0) {
    write_log(LOG_LEVEL_WARNING, "read_mft_info failed\n");
    write_log(LOG_LEVEL_WARNING, "ntfs_find_mft: sectors_per_cluster invalid\n");
    write_log(LOG_LEVEL_WARNING, "ntfs_find_mft: mft_lcn             %" PRIu64 "\n", *mft_lcn);
    write_log(LOG_LEVEL_WARNING, "ntfs_find_mft: mftmirr_lcn         %" PRIu64 "\n",
              *mftmirr_lcn);
    write_log(LOG_LEVEL_WARNING, "ntfs_find_mft: mft_record_size     %u\n", record_size);
  }
  return 3;
}

/* What the search for $MFT found. */
typedef struct mft_search {
  /* These four values belong together and come from one record; they mean something only when
     found is set. */
  unsigned int sectors_per_cluster;
  uint64_t mft_lcn;
  uint64_t mftmirr_lcn;
  unsigned int record_size;
  int found;
  /* Records that named $MFT but gave no valid cluster size (result 3), kept so that find_mft can
     look for pairs that agree. */
  struct {
    uint64_t sector, mft_lcn, mftmirr_lcn;
  } kept[MFT_CANDIDATES];
  unsigned int kept_count;
} mft_search;

/* One search pass over sectors [first, last]; 1 when it may end. */
static int search_pass(disk_record *disk, const part_record *partition, uint64_t first,
                       uint64_t last, int need_in_use, int expert, mft_search *search)
{
  /* Probes each sector with a small read and calls read_mft_info only for records that name
     themselves $MFT. In expert mode the pass never ends early, so a later good record replaces an
     earlier one in search. */
  const uint32_t ss = disk_sector_size(disk);
  unsigned char *record = (unsigned char *)alloc_zeroed_or_exit(MFT_PROBE_READ);
  uint64_t sector;
  int done = 0;
  for (sector = first; sector <= last && !done; sector++) {
    unsigned int spc, record_size;
    uint64_t mft_lcn, mftmirr_lcn;
    int result;
    /* An unreadable sector is skipped rather than ending the search, since the partition may be
       damaged. */
    if (disk->pread(disk, record, MFT_PROBE_READ, partition->part_offset + sector * ss) !=
        (int)MFT_PROBE_READ)
      continue;
    /* The order matters: the signature and the attribute offset are checked before ntfs_get_attr
       walks the attributes from that offset. The walk is bounded by the bytes read, not by a size
       the record claims. */
    if (!ntfs_mft_is_file_record(record) ||
        ntfs_mft_attrs_offset(record) % NTFS_ATTR_ALIGNMENT != 0 ||
        ntfs_mft_attrs_offset(record) < NTFS_MFT_ATTRS_MIN ||
        (need_in_use && le16(record + NTFS_MFT_FLAGS) != NTFS_MFT_IN_USE) ||
        ntfs_get_attr(record, NTFS_ATTR_FILE_NAME, NULL, record + MFT_PROBE_READ, 0, "$MFT") != 1)
      continue;
    result = read_mft_info(disk, partition, sector, 0, &spc, &mft_lcn, &mftmirr_lcn,
                           &record_size);
    /* Logged for every result, but without the cluster numbers, which are not set when the result
       is 1 or 2. */
    write_log(LOG_LEVEL_INFO, "mft at %lu, seq=%u, main=%u res=%d\n", (unsigned long)sector,
              (unsigned int)le16(record + NTFS_MFT_SEQUENCE),
              (unsigned int)le32(record + NTFS_MFT_BASE_RECORD), result);
    if (result == 0) {
      write_log(LOG_LEVEL_INFO, "ntfs_find_mft: mft_lcn             %" PRIu64 "\n", mft_lcn);
      write_log(LOG_LEVEL_INFO, "ntfs_find_mft: mftmirr_lcn         %" PRIu64 "\n",
                mftmirr_lcn);
      search->sectors_per_cluster = spc;
      search->mft_lcn = mft_lcn;
      search->mftmirr_lcn = mftmirr_lcn;
      search->record_size = record_size;
      search->found = 1;
      if (!expert)
        done = 1;
    } else if (result == 3 && search->kept_count < MFT_CANDIDATES) {
      search->kept[search->kept_count].sector = sector;
      search->kept[search->kept_count].mft_lcn = mft_lcn;
      search->kept[search->kept_count].mftmirr_lcn = mftmirr_lcn;
      search->kept_count++;
    }
  }
  free(record);
  return done;
}

/* Searches a small window around the middle first, then the whole partition if that found nothing
   or expert is set. With 1000 sectors the window is 480 to 520; with 30 it is 1 to 29. Sector 0 is
   left out, being the boot sector's place. */
static void find_mft(disk_record *disk, const part_record *partition, uint64_t sectors,
                     int expert, mft_search *search)
{
  const uint64_t middle = sectors / 2;
  uint64_t first = middle > MFT_MIDDLE_WINDOW ? middle - MFT_MIDDLE_WINDOW : 1;
  uint64_t last = middle + MFT_MIDDLE_WINDOW;
  unsigned int i, j;
  memset(search, 0, sizeof(*search));
  /* The search is already cleared here, so the caller sees found as 0. Going on with 0 sectors
     would make sectors - 1 wrap around. */
  if (sectors < 2)
    return;
  if (first < 1)
    first = 1;
  if (last > sectors - 1)
    last = sectors - 1;
  /* Only records flagged as in use count in this pass; the full pass below drops that condition. */
  search_pass(disk, partition, first, last, 1, expert, search);
  if (!search->found || expert)
    search_pass(disk, partition, 1, sectors - 1, 0, expert, search);
  /* Two records at different places that state the same $MFT and $MFTMirr clusters support each
     other. The sector comparison is needed because the second pass covers the window again and can
     keep the same record twice. */
  for (i = 0; i < search->kept_count; i++)
    for (j = i + 1; j < search->kept_count; j++)
      if (search->kept[i].mft_lcn == search->kept[j].mft_lcn &&
          search->kept[i].mftmirr_lcn == search->kept[j].mftmirr_lcn &&
          search->kept[i].sector != search->kept[j].sector)
        write_log(LOG_LEVEL_INFO, "Potential partition:\n");
}

/* Clusters per record in the boot sector's signed form. */
static int8_t clusters_per_record(uint32_t size, uint32_t cluster_size)
{
  /* A record of at least one cluster is given as a cluster count, a smaller one as minus the power
     of two of its bytes. With 4096-byte clusters, 4096 gives 1 and 1024 gives -10. Size must be a
     power of two, or the result is rounded up; cluster_size must not be 0. */
  int shift = 0;
  if (size >= cluster_size)
    return (int8_t)(size / cluster_size);
  while ((1u << shift) < size)
    shift++;
  return (int8_t)-shift;
}

static void build_boot_sector(const disk_record *disk, const part_record *partition,
                              const mft_search *search, uint32_t index_size,
                              unsigned char *bs)
{
  /* Sets only the fields that can be derived and leaves the other bytes of bs alone, so the caller
     must fill bs beforehand. */
  const uint32_t ss = disk_sector_size(disk);
  const uint32_t cluster_size = search->sectors_per_cluster * ss;
  ntfs_bs_set_oem_id(bs);
  ntfs_bs_set_cluster(bs, (uint16_t)ss, (uint8_t)search->sectors_per_cluster);
  ntfs_bs_set_geometry(bs, (uint16_t)disk->geometry.sectors_per_head,
                       (uint16_t)disk->geometry.heads_per_cylinder,
                       (uint32_t)(partition->part_offset / ss));
  /* One less than the partition's sectors: the last one holds the backup boot sector and is not
     counted. */
  ntfs_bs_set_number_of_sectors(bs, partition->part_size / ss - 1);
  ntfs_bs_set_mft_lcns(bs, search->mft_lcn, search->mftmirr_lcn);
  ntfs_bs_set_record_sizes(bs, clusters_per_record(search->record_size, cluster_size),
                           clusters_per_record(index_size, cluster_size));
  ntfs_bs_set_signature(bs);
}

/* Index record size from the root directory's $INDEX_ROOT; 0 when the
 * record cannot be read. */
static uint32_t root_index_size(disk_record *disk, const part_record *partition,
                                const mft_search *search, int *unreadable)
{
  /* Needs a non-zero sectors_per_cluster, which rebuild_NTFS_BS checks before the call, because
     the next test divides by this size. */
  const uint64_t cluster_size = (uint64_t)search->sectors_per_cluster * disk_sector_size(disk);
  unsigned char *record;
  uint64_t offset;
  int size;
  *unreadable = 0;
  /* Comparing by division keeps a wild cluster number from overflowing the multiplication below. */
  if (search->mft_lcn > partition->part_size / cluster_size) {
    *unreadable = 1;
    return 0;
  }
  /* Records follow one another from the first $MFT cluster. With mft_lcn 786432, 4096-byte
     clusters and 1024-byte records, the root directory lies 3221225472 + 5120 bytes into the
     partition. */
  offset = partition->part_offset + search->mft_lcn * cluster_size +
           (uint64_t)NTFS_ROOT_RECORD * search->record_size;
  record = (unsigned char *)alloc_zeroed_or_exit(search->record_size);
  if (disk->pread(disk, record, search->record_size, offset) != (int)search->record_size) {
    free(record);
    *unreadable = 1;
    return 0;
  }
  size = ntfs_get_attr(record, NTFS_ATTR_INDEX_ROOT, NULL, record + search->record_size, 0,
                       NULL);
  free(record);
  /* A missing or implausible size is no failure: the default is returned and unreadable stays 0. */
  if (size <= 0 || size % 512 != 0 || !is_power_of_two((uint64_t)size) ||
      size > NTFS_MAX_RECORD_SIZE)
    return NTFS_DEFAULT_INDEX_SIZE;
  return (uint32_t)size;
}

static void write_new_boot(disk_record *disk, part_record *partition, const unsigned char *bs)
{
  /* Writes the same sector to the partition's start and to its last sector. */
  const uint64_t backup = last_sector_offset(disk, partition);
  if (!disk_open_read_write(disk)) {
    write_log(LOG_LEVEL_ERROR,
              "rebuild_NTFS_BS: disk not open read-write, nothing written\n");
    return;
  }
  write_log(LOG_LEVEL_INFO, "Write new boot!\n");
  /* The main sector goes first. If that write fails the backup is not touched; if only the second
     fails, the main sector has already been replaced. */
  if (disk->pwrite(disk, bs, NTFS_BOOT_SECTOR_SIZE, partition->part_offset) !=
          NTFS_BOOT_SECTOR_SIZE ||
      disk->pwrite(disk, bs, NTFS_BOOT_SECTOR_SIZE, backup) != NTFS_BOOT_SECTOR_SIZE) {
    write_log(LOG_LEVEL_ERROR, "rebuild_NTFS_BS: write error, boot sector not rebuilt\n");
    return;
  }
  partition->second_superblock_offset = 0;
  if (disk->sync != NULL)
    disk->sync(disk);
}

static void list_with_new_boot(disk_record *disk, part_record *partition,
                               const unsigned char *bs, int verbose, char **commands)
{
  /* Lets the listing read bs in place of the boot sector on disk, so a rebuilt sector can be tried
     before anything is written. */
  if (io_redir_add_redir(disk, partition->part_offset, NTFS_BOOT_SECTOR_SIZE, 0, bs) != 0)
    return;
  dir_partition(disk, partition, verbose, commands);
  /* The redirection must not outlive this call: bs is a local array of rebuild_NTFS_BS, and later
     reads are to see the disk again. */
  io_redir_del_redir(disk, partition->part_offset);
}

/* Finds $MFT, derives the boot sector from it, compares it with the current one and then follows
   the commands. Writing takes write_allowed and the words "noconfirm" and then "write". */
int rebuild_NTFS_BS(disk_record *disk, part_record *partition, int verbose, int write_allowed,
                    int expert, char **commands)
{
  const uint32_t ss = disk_sector_size(disk);
  unsigned char new_bs[NTFS_BOOT_SECTOR_SIZE];
  unsigned char current[NTFS_BOOT_SECTOR_SIZE];
  mft_search search;
  uint32_t index_size;
  int unreadable;
  int confirmed = 0;
  write_log(LOG_LEVEL_INFO, "rebuild_NTFS_BS\n");
  find_mft(disk, partition, partition->part_size / ss, expert, &search);
  /* Zero sizes are refused here because the steps below divide by the cluster size and read
     record_size bytes. */
  if (!search.found || search.sectors_per_cluster == 0 || search.record_size == 0) {
    write_log(LOG_LEVEL_ERROR, "Failed to rebuild NTFS boot sector.\n");
    return 0;
  }
  write_log(LOG_LEVEL_INFO, "ntfs_find_mft: sectors_per_cluster %u\n",
            search.sectors_per_cluster);
  write_log(LOG_LEVEL_INFO, "ntfs_find_mft: mft_lcn             %" PRIu64 "\n", search.mft_lcn);
  write_log(LOG_LEVEL_INFO, "ntfs_find_mft: mftmirr_lcn         %" PRIu64 "\n",
            search.mftmirr_lcn);
  write_log(LOG_LEVEL_INFO, "ntfs_find_mft: mft_record_size     %u\n", search.record_size);
  index_size = root_index_size(disk, partition, &search, &unreadable);
  if (unreadable)
    return 1;
  write_log(LOG_LEVEL_INFO, "ntfs_find_mft: index_block_size    %u\n", index_size);

  /* An unreadable boot sector is no obstacle: the new one is then built on zeros. */
  if (disk->pread(disk, current, sizeof(current), partition->part_offset) !=
      (int)sizeof(current)) {
    write_log(LOG_LEVEL_ERROR, "create_ntfs_boot_sector: Can't read boot sector.\n");
    memset(current, 0, sizeof(current));
  }
  /* Starting from the current sector keeps the bytes that build_boot_sector does not set, so the
     comparison shows differences in rebuilt fields only. */
  memcpy(new_bs, current, sizeof(new_bs));
  build_boot_sector(disk, partition, &search, index_size, new_bs);
  if (memcmp(new_bs, current, sizeof(new_bs)) != 0) {
    write_log(LOG_LEVEL_WARNING, "             New / Current boot sector\n");
    log_ntfs_boot_sectors(new_bs, current);
    write_log(LOG_LEVEL_WARNING, "Extrapolated boot sector and current boot sector are different.\n");
  } else {
    write_log(LOG_LEVEL_INFO, "Extrapolated boot sector and current boot sector are identical.\n");
  }
  /* Returns before any command is taken, leaving the words to the caller. */
  if (!write_allowed) {
    write_log(LOG_LEVEL_INFO, "Don't write new NTFS boot sector and backup boot sector!\n");
    return 0;
  }
  /* Stops at the first word that is none of these three. "dump,noconfirm,write" therefore writes,
     while "write,noconfirm" stops at once with confirmed still 0 and writes nothing. */
  while (commands_left(commands)) {
    log_ntfs_boot_sectors(new_bs, current);
    if (take_command(commands, "list")) {
      list_with_new_boot(disk, partition, new_bs, verbose, commands);
    } else if (take_command(commands, "dump")) {
      write_log(LOG_LEVEL_INFO, "     Rebuild Boot sector           Boot sector\n");
      log_dump_two(new_bs, current, NTFS_BOOT_SECTOR_SIZE);
    } else if (take_command(commands, "noconfirm")) {
      confirmed = 1;
    } else {
      break;
    }
  }
  /* The word is tested before confirmed, so "write" is taken from the commands even when it is not
     carried out. */
  if (take_command(commands, "write") && confirmed)
    write_new_boot(disk, partition, new_bs);
  else
    write_log(LOG_LEVEL_INFO, "Don't write new NTFS boot sector and backup boot sector!\n");
  return 0;
}

/* Runs one command per round and reads both sectors anew each time, so the log after "rebuildbs"
   shows what is on the disk then. Without commands it logs the sectors once and returns. */
int ntfs_boot_sector(disk_record *disk, part_record *partition, int verbose, int expert,
                     char **commands)
{
  for (;;) {
    unsigned char first[NTFS_BOOT_SECTOR_SIZE];
    unsigned char backup[NTFS_BOOT_SECTOR_SIZE];
    part_record probe;
    write_log(LOG_LEVEL_INFO, "\nntfs_boot_sector\n");
    read_or_zero(disk, first, partition->part_offset);
    read_or_zero(disk, backup, last_sector_offset(disk, partition));
    /* Each test gets a fresh copy of the record, so nothing it sets reaches the caller's partition
       or the test of the other sector. */
    probe = *partition;
    ntfs_boot_sector_test(disk, first, &probe, verbose, 0);
    probe = *partition;
    ntfs_boot_sector_test(disk, backup, &probe, verbose, 0);
    if (memcmp(first, backup, sizeof(first)) != 0)
      log_ntfs_boot_sectors(first, backup);
    else
      log_ntfs_boot_sector(first);
    if (!commands_left(commands))
      return 0;
    if (take_command(commands, "rebuildbs")) {
      /* The same command cursor is handed on, so the words after "rebuildbs" are taken by the
         rebuild first and the menu goes on with what it leaves. */
      rebuild_NTFS_BS(disk, partition, verbose, 1, expert, commands);
    } else if (take_command(commands, "dump")) {
      write_log(LOG_LEVEL_INFO, "Boot sector                        Backup boot sector\n");
      log_dump_two(first, backup, NTFS_BOOT_SECTOR_SIZE);
    } else if (take_command(commands, "list")) {
      dir_partition(disk, partition, verbose, commands);
    } else {
      if (!take_command(commands, "originalntfs") && !take_command(commands, "backupntfs"))
        take_command(commands, "repairmft");
      return 0;
    }
  }
}
