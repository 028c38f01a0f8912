/* Lost-partition search. */
#include "disklayer/partition/part_search.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/partition/gpt_format.h"
#include "disklayer/partition/mbr_format.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/image/part_table.h"
#include "base/task_progress_c.h"

#define SEARCH_BUFFER_SIZE 8192
#define SEARCH_PRIMARY_READ 4096
#define MIB (1024ULL * 1024ULL)
/* 2^28 sectors of 512 bytes: where a disk addressed without LBA48 is cut. */
#define LBA28_LIMIT_BYTES (268435456ULL * 512ULL)

/* ---- probe list ------------------------------------------------------- */

unsigned int insert_probe_offset(uint64_t *array, uint64_t value, unsigned int count)
{
  unsigned int i = 0;
  if (count >= SEARCH_PROBE_MAX)
    return count;
  while (i < count && array[i] < value)
    i++;
  if (i < count && array[i] == value)
    return count;
  memmove(&array[i + 1], &array[i], (count - i) * sizeof array[0]);
  array[i] = value;
  return count + 1;
}

/* ---- location progressions ------------------------------------------- */

static int append_location(search_locations *table, uint64_t start, uint64_t step)
{
  if (table->count >= SEARCH_LOCATION_MAX)
    return -1;
  table->entry[table->count].start = start;
  table->entry[table->count].step = step;
  table->count++;
  return 0;
}

int add_search_location(search_locations *table, uint64_t start, uint64_t step)
{
  unsigned int i;
  if (step == 0 || table->count == 0)
    return append_location(table, start, step);
  for (i = 0; i < table->count; i++) {
    search_location *e = &table->entry[i];
    if (e->start != start && e->step == step) {
      if (e->start >= start && (e->start - start) % step == 0) {
        e->start = start;
        return 0;
      }
      if (e->start < start && (start - e->start) % step == 0)
        return 0;
    }
    if (e->start == start && e->step != 0) {
      if (e->step >= step && e->step % step == 0) {
        e->step = step;
        return 0;
      }
      if (e->step <= step && step % e->step == 0)
        return 0;
    }
  }
  return append_location(table, start, step);
}

/* Geometry as the search uses it: heads and sectors of at least 1, and a
 * cylinder whose byte size fits 64 bits; anything else counts as 1/1. */
typedef struct search_geometry {
  uint64_t sector_size;
  uint64_t heads;
  uint64_t sectors;
  uint64_t track;    /* sectors x sector_size */
  uint64_t cylinder; /* heads x track */
} search_geometry;

static search_geometry geometry_of(const disk_record *disk)
{
  search_geometry g;
  uint64_t track, cylinder;
  g.sector_size = disk->sector_size;
  g.heads = disk->geometry.heads_per_cylinder;
  g.sectors = disk->geometry.sectors_per_head;
  if (g.heads == 0 || g.sectors == 0 ||
      __builtin_mul_overflow(g.sectors, g.sector_size, &track) ||
      __builtin_mul_overflow(g.heads, track, &cylinder) || cylinder > (UINT64_MAX >> 2)) {
    g.heads = 1;
    g.sectors = 1;
  }
  g.track = g.sectors * g.sector_size;
  g.cylinder = g.heads * g.track;
  return g;
}

static int type_is(const disk_record *disk, const char *name)
{
  return disk->table_type != NULL && disk->table_type->name != NULL &&
         strcmp(disk->table_type->name, name) == 0;
}

void init_search_locations(search_locations *table, const disk_record *disk, uint64_t step,
                           int align)
{
  const search_geometry g = geometry_of(disk);
  table->count = 0;
  if (type_is(disk, "Intel")) {
    add_search_location(table, 0, g.track);
    if (align > 0)
      add_search_location(table, 0, MIB);
    add_search_location(table, g.cylinder - g.sector_size, g.cylinder);
  } else {
    add_search_location(table, 0, step);
    add_search_location(table, step - 512, step);
  }
  if (align > 0)
    add_search_location(table, MIB - 512, MIB);
}

uint64_t next_search_location(search_locations *table, uint64_t position)
{
  uint64_t best = SEARCH_LOCATION_NONE;
  unsigned int i;
  for (i = 0; i < table->count; i++) {
    search_location *e = &table->entry[i];
    if (e->start <= position) {
      if (e->step == 0)
        continue; /* a single position already passed */
      {
        const uint64_t k = (position - e->start) / e->step + 1;
        uint64_t advance;
        if (__builtin_mul_overflow(k, e->step, &advance) ||
            __builtin_add_overflow(e->start, advance, &e->start))
          e->start = SEARCH_LOCATION_NONE;
      }
    }
    if (e->start < best)
      best = e->start;
  }
  return best;
}

/* ---- notices ---------------------------------------------------------- */

static double size_in_gib(uint64_t size)
{
  float f = (float)size;
  f /= 1024.0f;
  f /= 1024.0f;
  f /= 1024.0f;
  return (double)f;
}

static void notice(const char *format, uint64_t size)
{
  char text[160];
  snprintf(text, sizeof text, format, size_in_gib(size));
  task_set_current_item(text);
}

/* ---- the tests -------------------------------------------------------- */

/* As search_type_0; an extended boot record whose logical partition is
 * confirmed sets *logical_start to that partition's start (else 0). */
static int search_type_0_at(const unsigned char *buffer, disk_record *disk, part_record *part,
                            int verbose, int dump, uint64_t *logical_start)
{
  if (verbose > 2)
    write_log(LOG_LEVEL_TRACE, "search_type_0 lba=%lu\n",
              (unsigned long)(disk->sector_size != 0 ? part->part_offset / disk->sector_size
                                                     : part->part_offset));
  if (!mbr_has_signature(buffer))
    return 0;
  if (recover_FAT(disk, buffer, part, verbose, dump, 0) == 0) {
    notice("搜索到一个FAT分区. 大小为 %f GB。", part->part_size);
    return 1;
  }
  if (ntfs_recognise(disk, buffer, part, verbose, dump, 0) == 0) {
    notice("搜索到一个NTFS分区. 大小为 %f GB。", part->part_size);
    return 1;
  }
  /* An EBR whose logical partition holds a FAT or NTFS volume that passes
   * its check is found again at that volume's own boot sector, which the
   * caller must then probe; the EBR is the only trace of a logical
   * partition whose boot sector is gone. */
  if (i386_ebr_to_partition(disk, buffer, part) == 0) {
    if (part->upart_type == UP_UNK)
      return 1;
    *logical_start = part->part_offset;
  }
  return 0;
}

int search_type_0(const unsigned char *buffer, disk_record *disk, part_record *part, int verbose,
                  int dump)
{
  uint64_t logical_start = 0;
  return search_type_0_at(buffer, disk, part, verbose, dump, &logical_start);
}

/* 512 bytes at the record's offset into buffer; NULL when unreadable. */
static const unsigned char *read_backup_sector(unsigned char *buffer, disk_record *disk,
                                               const part_record *part)
{
  const void *p = disk->pread_buffer(disk, buffer, 512, part->part_offset);
  if (p == NULL)
    return NULL;
  if (p != buffer)
    memcpy(buffer, p, 512);
  return buffer;
}

int search_ntfs_backup(unsigned char *buffer, disk_record *disk, part_record *part, int verbose,
                       int dump)
{
  if (read_backup_sector(buffer, disk, part) == NULL)
    return -1;
  if (mbr_has_signature(buffer) && ntfs_recognise(disk, buffer, part, verbose, dump, 1) == 0)
    return 1;
  return 0;
}

int search_exfat_backup(unsigned char *buffer, disk_record *disk, part_record *part)
{
  if (read_backup_sector(buffer, disk, part) == NULL)
    return -1;
  return recover_exFAT(disk, buffer, part) == 0 ? 1 : 0;
}

int search_fat_backup(unsigned char *buffer, disk_record *disk, part_record *part, int verbose,
                      int dump)
{
  if (read_backup_sector(buffer, disk, part) == NULL)
    return -1;
  if (mbr_has_signature(buffer) && recover_FAT(disk, buffer, part, verbose, dump, 1) == 0) {
    snprintf(part->description_text, sizeof part->description_text, "%s",
             "FAT found using backup sector!");
    return 1;
  }
  return 0;
}

/* ---- Hint ------------------------------------------------------------- */

int Hint(disk_record *disk, const part_list_node *limit_list)
{
  const part_list_node *n;
  uint64_t largest = disk->shown_size;
  unsigned int records = 0;
  char shown_text[64], end_text[64];
  if (limit_list == NULL)
    return 1;
  for (n = limit_list; n != NULL; n = n->next) {
    const uint64_t last = n->part->part_offset + n->part->part_size - 1;
    if (n->part->part_size > 0 && last > largest)
      largest = last;
    records++;
  }
  if (disk->description != NULL)
    write_log(LOG_LEVEL_WARNING, "%s\n", disk->description(disk));
  write_log(LOG_LEVEL_WARNING, "Check the harddisk size: HD jumpers settings, BIOS detection...\n");
  size_to_text(disk->shown_size, shown_text);
  size_to_text(largest, end_text);
  write_log(LOG_LEVEL_WARNING, "The harddisk (%s) seems too small! (< %s)\n", shown_text, end_text);
  if (disk->shown_size == LBA28_LIMIT_BYTES && largest >= LBA28_LIMIT_BYTES)
    write_log(LOG_LEVEL_WARNING,
              "Hint: update Windows to support LBA48 (minimum: W2K SP4 or XP SP1)\n");
  if (records > 1)
    write_log(LOG_LEVEL_WARNING, "The following partitions can't be recovered:\n");
  else
    write_log(LOG_LEVEL_WARNING, "The following partition can't be recovered:\n");
  return 0;
}

/* ---- the search ------------------------------------------------------- */

typedef struct search_state {
  disk_record *disk;
  const part_table_type *type;
  search_geometry g;
  int verbose;
  int dump;
  int interface;
  int align;
  uint64_t start;
  uint64_t search_end; /* the walk stops here */
  uint64_t disk_end;   /* a volume ending past this goes to the limit list */
  uint64_t *probes;
  unsigned int probe_count;
  search_locations *locations;
  part_list_node *result;
  part_list_node *limit; /* volumes that end past the disk */
  part_record *work;     /* the record each test fills */
  unsigned char *buffer;
  unsigned char *backup_buffer;
  int printed; /* a cylinder line was printed, last_printed its cylinder */
  uint64_t last_printed;
} search_state;

static void add_probe(search_state *s, uint64_t value)
{
  s->probe_count = insert_probe_offset(s->probes, value, s->probe_count);
}

static void drop_probes_upto(search_state *s, uint64_t position)
{
  unsigned int n = 0;
  while (n < s->probe_count && s->probes[n] <= position)
    n++;
  if (n > 0) {
    memmove(s->probes, s->probes + n, (s->probe_count - n) * sizeof s->probes[0]);
    s->probe_count -= n;
  }
}

static int type_known(const search_state *s, const part_record *part)
{
  if (s->type == NULL || s->type->is_type_known == NULL)
    return 1;
  return s->type->is_type_known(part);
}

/* A hit read from where a volume already found keeps its backup boot sector
 * (the last sector of an NTFS volume, six sectors into a FAT32 one) is that
 * volume's copy seen a second time, not a volume starting there. */
static int is_known_backup(const part_list_node *list, const part_record *hit,
                           uint64_t sector_size)
{
  const part_list_node *n;
  for (n = list; n != NULL; n = n->next) {
    const part_record *p = n->part;
    if (p->upart_type != hit->upart_type || p->part_size != hit->part_size)
      continue;
    if (p->upart_type == UP_NTFS && p->part_size >= sector_size &&
        p->part_offset + p->part_size - sector_size == hit->part_offset)
      return 1;
    if (p->upart_type == UP_FAT32 && p->part_offset + FAT32_BACKUP_BOOT_OFFSET == hit->part_offset)
      return 1;
  }
  return 0;
}

/* Where every sector is a backup candidate, a volume's own boot sector would
 * also read as the backup of a volume ending there. It is a primary when the
 * copy at its volume's last sector matches it. */
static int is_ntfs_primary(disk_record *disk, part_record *work, uint64_t position,
                           unsigned char *scratch)
{
  unsigned char boot[512];
  const void *copy;
  int primary = 0;
  log_quiet_begin();
  reset_part_record(work, work->table_type);
  work->part_offset = position;
  work->part_size = 0;
  if (disk->pread(disk, boot, sizeof boot, position) == (int)sizeof boot &&
      mbr_has_signature(boot) && ntfs_recognise(disk, boot, work, 0, 0, 0) == 0 &&
      work->part_size >= sizeof boot && position + work->part_size - sizeof boot > position) {
    copy = disk->pread_buffer(disk, scratch, sizeof boot, position + work->part_size - sizeof boot);
    primary = copy != NULL && memcmp(copy, boot, sizeof boot) == 0;
  }
  log_quiet_end();
  return primary;
}

static part_list_node *insert_copy(part_list_node *list, const part_record *work)
{
  int merged = 0;
  part_record *copy = new_part_record(work->table_type);
  copy_part_record(copy, work);
  list = insert_part_sorted(list, copy, 0, &merged);
  if (merged)
    free(copy);
  return list;
}

/* Files a recognised record; the work record is reset afterwards either way.
 * A record that ends past the disk is logged; one that starts inside the
 * bytes the disk holds (a volume cut by the disk's end) is taken as any
 * other, unless within_disk (the thorough pass: only records that end inside
 * the disk); the others, and those whose end wraps, go to the limit list.
 * Returns 1 when the record went into the result list. */
static int take_hit(search_state *s, part_record *work, int within_disk)
{
  int taken = 0;
  work->status = PART_STATUS_DELETED;
  if (type_known(s, work) && work->part_size > 1 && work->part_offset >= s->start &&
      !is_known_backup(s->result, work, s->g.sector_size) &&
      !is_known_backup(s->limit, work, s->g.sector_size)) {
    const uint64_t end = work->part_offset + work->part_size;
    if (end < work->part_offset || end - 1 >= s->disk_end) {
      if (!within_disk) {
        if (end > work->part_offset && work->part_offset < s->disk->real_size) {
          s->result = insert_copy(s->result, work);
          taken = 1;
        } else {
          s->limit = insert_copy(s->limit, work);
        }
        notice("搜索到一个分区. 大小为 %f GB.", work->part_size);
        if (s->verbose > 0)
          write_log(LOG_LEVEL_WARNING,
                    "This partition ends after the disk limits. (start=%lu, size=%lu, end=%lu, "
                    "disk end=%lu)\n",
                    (unsigned long)(work->part_offset / s->g.sector_size),
                    (unsigned long)(work->part_size / s->g.sector_size),
                    (unsigned long)((end - 1) / s->g.sector_size),
                    (unsigned long)(s->disk_end / s->g.sector_size));
        else
          write_log(LOG_LEVEL_WARNING, "This partition ends after the disk limits.\n");
      }
    } else {
      s->result = insert_copy(s->result, work);
      taken = 1;
      add_probe(s, end);
      add_probe(s, end + s->g.track);
      if (end % s->g.track != 0) {
        const uint64_t above = end / s->g.track + 1;
        add_probe(s, above * s->g.track);
        add_probe(s, (above + 1) * s->g.track);
      }
    }
  }
  reset_part_record(work, s->type);
  return taken;
}

static void reset_work(search_state *s, part_record *work, uint64_t position)
{
  reset_part_record(work, s->type);
  work->part_offset = position;
  work->part_size = 0;
}

/* Looks for NTFS boot sectors in the 32 sectors before every volume that was
 * found through its backup boot sector. */
static void thorough_pass(search_state *s)
{
  part_record *work = s->work;
  part_list_node *n;
  for (n = s->result; n != NULL; n = n->next) {
    const part_record *p = n->part;
    uint64_t k;
    if (p->upart_type != UP_NTFS || p->second_superblock_offset == 0)
      continue;
    for (k = 32; k >= 1; k--) {
      const uint64_t back = k * s->g.sector_size;
      const unsigned char *sector;
      if (task_get_stop())
        return;
      if (back > p->part_offset)
        continue;
      reset_work(s, work, p->part_offset - back);
      sector = read_backup_sector(s->buffer, s->disk, work);
      if (sector == NULL)
        continue;
      if (ntfs_recognise(s->disk, sector, work, s->verbose, s->dump, 0) != 0)
        continue;
      {
        const uint64_t size = work->part_size;
        if (take_hit(s, work, 1))
          notice("搜索到一个分区. 大小为 %f GB。", size);
      }
    }
  }
}

static void print_cylinder(uint64_t cylinder, uint32_t cylinders)
{
  const unsigned long last = cylinders > 0 ? (unsigned long)cylinders - 1 : 0;
  const unsigned int percent =
      cylinders > 0 ? (unsigned int)(cylinder * 100 / cylinders) : 0;
  printf("\rAnalyse cylinder %5lu/%lu: %02u%%\n", (unsigned long)cylinder, last, percent);
}

/* The walk ends at the disk rounded up to whole cylinders, or at its real
 * size when that is larger; a volume may end up to the cylinders the
 * geometry claims, or the shown size when that is larger, but never past the
 * bytes the disk holds: a disk smaller than one cylinder still counts one,
 * and nothing behind its end can be read. */
static void set_search_bounds(search_state *s)
{
  const disk_record *disk = s->disk;
  const uint64_t cylinders = disk->shown_size / s->g.cylinder + 1;
  uint64_t rounded, full;
  if (__builtin_mul_overflow(cylinders, s->g.cylinder, &rounded))
    rounded = UINT64_MAX;
  s->search_end = rounded > disk->real_size ? rounded : disk->real_size;
  if (__builtin_mul_overflow((uint64_t)disk->geometry.cylinders, s->g.cylinder, &full))
    full = UINT64_MAX;
  if (full > disk->real_size)
    full = disk->real_size;
  s->disk_end = full > disk->shown_size ? full : disk->shown_size;
}

/* The first position for the table type; on an MBR disk the usual first
 * partition starts become probes. */
static void set_start_and_probes(search_state *s)
{
  /* behind a protective MBR, the GPT header and the smallest entry array */
  const uint64_t after_gpt = 2 * s->g.sector_size + GPT_MIN_ARRAY_BYTES;
  if (type_is(s->disk, "EFI GPT")) {
    s->start = after_gpt;
  } else if (type_is(s->disk, "Intel")) {
    static const uint32_t sector_probes[] = {32, 63, 1008, 1071, 15120, 15183, 16065, 16128};
    static const uint32_t track_probes[] = {16, 17, 240, 241, 255, 256};
    const uint32_t ss32 = s->disk->sector_size;
    const uint32_t track32 = (uint32_t)s->g.track;
    unsigned int i;
    s->start = s->g.sector_size;
    add_probe(s, (uint32_t)after_gpt);
    add_probe(s, MIB);
    for (i = 0; i < sizeof sector_probes / sizeof sector_probes[0]; i++)
      add_probe(s, (uint32_t)(sector_probes[i] * ss32));
    for (i = 0; i < sizeof track_probes / sizeof track_probes[0]; i++)
      add_probe(s, (uint32_t)(track_probes[i] * track32));
  } else {
    s->start = 0;
  }
}

/* Progress, and the cylinder line of the text interface. */
static void report_position(search_state *s, uint64_t position)
{
  const uint64_t cylinder = position / s->g.sector_size / s->g.sectors / s->g.heads;
  task_set_done(position);
  if (s->interface && (!s->printed || cylinder != s->last_printed) &&
      (s->g.heads > 1 || cylinder % 32768 == 0)) {
    print_cylinder(cylinder, s->disk->geometry.cylinders);
    s->printed = 1;
    s->last_printed = cylinder;
  }
}

/* Where a volume ending there keeps its NTFS backup boot sector: on an MBR
 * disk the last sector of a cylinder (and, aligning, the last 512 bytes of
 * a MiB), elsewhere the last 512 bytes of any sector but the first. */
static int is_backup_position(const search_state *s, uint64_t position)
{
  if (type_is(s->disk, "Intel")) {
    const uint64_t lba = position / s->g.sector_size;
    const uint64_t head = (lba / s->g.sectors) % s->g.heads;
    const uint64_t sector = lba % s->g.sectors + 1;
    return (sector == s->g.sectors && head == s->g.heads - 1) ||
           (s->align > 0 && position % MIB == MIB - 512);
  }
  return position % s->g.sector_size == s->g.sector_size - 512 && position != 0;
}

/* Each test files what it recognises at position; 1 when the disk ended
 * there (a failed read at or past its real size). */
static int test_backup_at(search_state *s, uint64_t position)
{
  int result;
  const unsigned char *sector;
  if (!is_backup_position(s, position))
    return 0;
  /* Both tests below need the boot-sector signature. */
  sector = s->disk->pread_buffer(s->disk, s->backup_buffer, 512, position);
  if (sector == NULL)
    return position >= s->disk->real_size;
  if (!mbr_has_signature(sector) || is_ntfs_primary(s->disk, s->work, position, s->backup_buffer))
    return 0;
  reset_work(s, s->work, position);
  result = search_ntfs_backup(s->backup_buffer, s->disk, s->work, s->verbose, s->dump);
  if (result > 0) {
    notice("搜索到一个分区. 大小为 %f GB.", s->work->part_size);
    take_hit(s, s->work, 0);
  }
  return result < 0 && position >= s->disk->real_size;
}

/* A FAT32 volume at position whose boot sector cannot be read or is refused,
 * found by the copy at its sector 6; 1 when filed. The copy must not be a
 * volume's own boot sector, whose copy would then lie 6 sectors further on
 * with the same bytes. */
static int test_fat_backup_for(search_state *s, uint64_t position)
{
  const uint64_t at = position + FAT32_BACKUP_BOOT_OFFSET;
  const unsigned char *copy;
  const unsigned char *twin;
  int result;
  if (at < position || at + 512 > s->disk->real_size)
    return 0;
  copy = s->disk->pread_buffer(s->disk, s->backup_buffer, 512, at);
  if (copy == NULL || !mbr_has_signature(copy) || fat_fat_length16(copy) != 0 ||
      fat32_fat_length(copy) == 0 || fat32_backup_boot(copy) * 512u != FAT32_BACKUP_BOOT_OFFSET)
    return 0;
  if (copy != s->backup_buffer)
    memcpy(s->backup_buffer, copy, 512);
  twin = s->disk->pread_buffer(s->disk, s->buffer, 512, at + FAT32_BACKUP_BOOT_OFFSET);
  if (twin != NULL && memcmp(twin, s->backup_buffer, 512) == 0)
    return 0;
  reset_work(s, s->work, at);
  result = search_fat_backup(s->backup_buffer, s->disk, s->work, s->verbose, s->dump);
  if (result <= 0 || s->work->part_offset != position)
    return 0;
  notice("搜索到一个分区. 大小为 %f GB.", s->work->part_size);
  take_hit(s, s->work, 0);
  return 1;
}

/* SEARCH_PRIMARY_READ bytes at position into the buffer, whose first 512
 * bytes were read already: the sectors after an unreadable one read as
 * zeros, since the tests judge the boot sector and a volume whose first FAT
 * or $MFT sectors fail (they follow it closely) is still there. 0, or -1
 * when even the first 512 bytes no longer read. */
static int read_primary(search_state *s, uint64_t position)
{
  const int got = s->disk->pread(s->disk, s->buffer, SEARCH_PRIMARY_READ, position);
  const int kept = got < 512 ? 512 : got;
  if (got == SEARCH_PRIMARY_READ)
    return 0;
  if (got < 512 && s->disk->pread(s->disk, s->buffer, 512, position) != 512)
    return -1;
  memset(s->buffer + kept, 0, (size_t)(SEARCH_PRIMARY_READ - kept));
  return 0;
}

/* A primary hit at a backup position is refused by take_hit. The logical
 * volume behind a confirmed EBR becomes a probe: it may start where no
 * progression reaches. */
static int test_primary_at(search_state *s, uint64_t position)
{
  int result;
  uint64_t logical_start = 0;
  reset_work(s, s->work, position);
  /* Every test needs the boot-sector signature of the first 512 bytes: most
   * positions are refused without reading the rest. */
  if (s->disk->pread(s->disk, s->buffer, 512, position) != 512)
    result = -1;
  else if (!mbr_has_signature(s->buffer))
    result = 0;
  else if (read_primary(s, position) != 0)
    result = -1;
  else
    result = search_type_0_at(s->buffer, s->disk, s->work, s->verbose, s->dump, &logical_start);
  if (logical_start > position)
    add_probe(s, logical_start);
  if (result > 0) {
    notice("搜索到一个分区. 大小为 %f GB.", s->work->part_size);
    take_hit(s, s->work, 0);
  } else if (logical_start == 0 && position < s->disk->real_size) {
    test_fat_backup_for(s, position);
  }
  return result < 0 && position >= s->disk->real_size;
}

/* Moves to the nearest progression or probe past position, else to the next
 * sector; 0 when no position is left. */
static int advance_position(search_state *s, uint64_t *position)
{
  uint64_t next = next_search_location(s->locations, *position);
  if (s->probe_count > 0 && s->probes[0] < next)
    next = s->probes[0];
  if (next == SEARCH_LOCATION_NONE || next <= *position) {
    if (*position > UINT64_MAX - s->g.sector_size)
      return 0;
    *position += s->g.sector_size;
  } else {
    *position = next;
  }
  return 1;
}

static void free_search(search_state *s)
{
  free(s->work);
  if (s->limit != NULL)
    Hint(s->disk, s->limit);
  free_part_list(s->limit);
  free(s->buffer);
  free(s->backup_buffer);
  free(s->probes);
  free(s->locations);
}

part_list_node *search_part(disk_record *disk, const part_list_node *known, int verbose, int dump,
                            int thoroughness, int interface, int align)
{
  search_state s;
  uint64_t position;
  const part_list_node *n;

  task_set_stage_text("正在努力搜索分区痕迹");
  task_set_total(1);
  task_set_done(0);

  memset(&s, 0, sizeof s);
  s.disk = disk;
  s.type = disk->table_type;
  s.verbose = verbose;
  s.dump = dump;
  s.interface = interface;
  s.align = align;
  if (disk->sector_size == 0) { /* no position can be formed */
    task_set_done(1);
    return NULL;
  }
  s.g = geometry_of(disk);
  set_search_bounds(&s);

  s.work = new_part_record(s.type);
  s.buffer = alloc_zeroed_or_exit(SEARCH_BUFFER_SIZE);
  s.backup_buffer = alloc_zeroed_or_exit(SEARCH_BUFFER_SIZE);
  s.probes = alloc_zeroed_or_exit(SEARCH_PROBE_MAX * sizeof s.probes[0]);
  s.locations = alloc_zeroed_or_exit(sizeof *s.locations);
  for (n = known; n != NULL; n = n->next)
    add_probe(&s, n->part->part_offset);
  write_log(LOG_LEVEL_INFO, "\nsearch_part()\n");
  write_log(LOG_LEVEL_INFO, "%s\n", disk->description != NULL ? disk->description(disk) : "");

  set_start_and_probes(&s);
  init_search_locations(s.locations, disk, s.g.sector_size, align);
  task_set_total(s.search_end);
  position = s.start;

  /* A stop is tested before each read of a position's tests. */
  while (position < s.search_end && !task_get_stop()) {
    report_position(&s, position);
    drop_probes_upto(&s, position);
    if (test_backup_at(&s, position) || task_get_stop() || test_primary_at(&s, position))
      break;
    if (!advance_position(&s, &position))
      break;
  }
  task_set_done(s.search_end);

  if (thoroughness > 0 && !task_get_stop())
    thorough_pass(&s);
  free_search(&s);
  return s.result;
}

part_list_node *run_search_part(disk_record *disk, const part_list_node *known, int verbose,
                                int dump, int thoroughness, int interface, int align)
{
  return search_part(disk, known, verbose, dump, thoroughness, interface, align);
}
