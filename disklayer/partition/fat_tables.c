#include "disklayer/partition/fat_tables.h"

#include <inttypes.h>
#include <string.h>

#include "disklayer/image/engine_log.h"

void fat_tables_init(fat_tables *tables, disk_record *disk, uint64_t part_offset,
                     uint64_t part_size, uint64_t fat_start, uint64_t length, unsigned int count)
{
  unsigned int inside = 1;
  tables->disk = disk;
  tables->first = part_offset + fat_start;
  tables->length = length;
  while (inside < count && length != 0 && fat_start <= part_size &&
         (uint64_t)(inside + 1) <= (part_size - fat_start) / length)
    inside++;
  tables->copies = inside;
}

void fat_tables_of_layout(fat_tables *tables, disk_record *disk, uint64_t part_offset,
                          uint64_t part_size, const fat_layout *l)
{
  fat_tables_init(tables, disk, part_offset, part_size, l->fat1_start * l->bytes_per_sector,
                  l->fat_length * l->bytes_per_sector, l->fats);
}

/* Bytes [at, at + size) of the buffer that no copy gives. */
static void mark_missing(uint8_t *buffer, uint8_t *unread, uint64_t at, uint64_t size)
{
  memset(buffer + at, 0, (size_t)size);
  if (unread != NULL)
    memset(unread + at, 1, (size_t)size);
}

/* Reads piece bytes of the table at table_at (inside one disk sector) into
 * buffer from the first of the copies from copy on that gives them; 0 when
 * none does. */
static int read_sector_piece(const fat_tables *tables, uint64_t table_at, uint64_t piece,
                             unsigned int copy, uint8_t *buffer)
{
  disk_record *disk = tables->disk;
  const uint64_t at = tables->first + table_at;
  for (; copy < tables->copies; copy++) {
    if (disk->pread(disk, buffer, (uint32_t)piece, at + (uint64_t)copy * tables->length) == (int)piece) {
      if (copy != 0)
        write_log(LOG_LEVEL_WARNING, "FAT sector %" PRIu64 " unreadable, read from FAT%u\n",
                  at / disk_sector_size(disk), copy + 1);
      return 1;
    }
  }
  write_log(LOG_LEVEL_ERROR, "FAT sector %" PRIu64 " unreadable in every FAT\n",
            at / disk_sector_size(disk));
  return 0;
}

uint64_t fat_tables_read(const fat_tables *tables, uint64_t at, uint32_t size, uint8_t *buffer,
                         uint8_t *unread)
{
  disk_record *disk = tables->disk;
  const uint32_t ss = disk_sector_size(disk);
  uint64_t missing = 0;
  uint64_t done = 0;
  if (unread != NULL)
    memset(unread, 0, size);
  while (done < size) {
    uint64_t want;
    uint64_t piece;
    unsigned int copy;
    int got;
    if (at + done >= tables->length) {
      mark_missing(buffer, unread, done, size - done);
      missing += size - done;
      break;
    }
    want = size - done;
    if (want > tables->length - (at + done))
      want = tables->length - (at + done);
    /* Most reads come whole from the first copy. */
    got = disk->pread(disk, buffer + done, (uint32_t)want, tables->first + at + done);
    if (got > 0 && (uint64_t)got >= want) {
      done += want;
      continue;
    }
    /* A short read stops at a sector the first copy cannot give; a read that
     * failed whole may have failed for any one of its sectors, so its first
     * is asked of the first copy again, alone. */
    copy = 0;
    if (got > 0) {
      done += (uint64_t)got;
      want -= (uint64_t)got;
      copy = 1;
    }
    piece = ss - (tables->first + at + done) % ss;
    if (piece >= want) {
      piece = want;
      copy = 1;
    }
    if (!read_sector_piece(tables, at + done, piece, copy, buffer + done)) {
      mark_missing(buffer, unread, done, piece);
      missing += piece;
    }
    done += piece;
  }
  return missing;
}
