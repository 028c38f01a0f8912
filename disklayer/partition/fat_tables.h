/* The copies of a FAT volume's allocation table, read as one table: what
 * the first copy cannot give is taken from the next copy that gives it, a
 * disk sector at a time, so that one bad sector of the first FAT costs no
 * entry while another copy holds it. Reads the disk only through its pread. */
#ifndef RV_FAT_TABLES_H
#define RV_FAT_TABLES_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"
#include "disklayer/partition/fat_bpb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fat_tables {
  disk_record *disk;
  uint64_t first;      /* disk byte offset of the first copy */
  uint64_t length;     /* bytes of one copy; the copies lie one after the other */
  unsigned int copies; /* 1 or more */
} fat_tables;

/* The tables of a volume of part_size bytes at part_offset whose first
 * table starts fat_start bytes in and is length bytes long, of which there
 * are count (0 is taken as 1). A further copy that does not lie whole
 * inside the volume is not read: its bytes are another file system's or
 * none. */
void fat_tables_init(fat_tables *tables, disk_record *disk, uint64_t part_offset,
                     uint64_t part_size, uint64_t fat_start, uint64_t length, unsigned int count);
/* The same from a boot sector's layout. */
void fat_tables_of_layout(fat_tables *tables, disk_record *disk, uint64_t part_offset,
                          uint64_t part_size, const fat_layout *l);

/* Reads size bytes of the table from byte at on into buffer. A byte that
 * no copy gives (unreadable in each, or past the table's length) reads as
 * 0 and has its flag set to 1 in unread (size flags, every one set to 0 or
 * 1; may be NULL). The number of such bytes, 0 when every byte came. */
uint64_t fat_tables_read(const fat_tables *tables, uint64_t at, uint32_t size, uint8_t *buffer,
                         uint8_t *unread);

#ifdef __cplusplus
}
#endif

#endif
