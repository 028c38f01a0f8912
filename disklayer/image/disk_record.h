/* One open disk or image: geometry, sizes, texts and the back end's operations. */
#ifndef RV_DISK_RECORD_H
#define RV_DISK_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct chs_geometry {
  uint32_t cylinders;
  uint32_t heads_per_cylinder;
  uint32_t sectors_per_head; /* sectors inside a head count from 1 */
  uint32_t bytes_per_sector;
} chs_geometry;

typedef struct part_table_type part_table_type;
typedef struct disk_record disk_record;

/* access_mode flags */
enum {
  DISK_MODE_READ_WRITE = 2,
  DISK_MODE_READ_AHEAD_8K = 4,
  DISK_MODE_READ_AHEAD_32K = 8,
  DISK_MODE_NO_DUPLICATE_TEST = 0x10,
  DISK_MODE_DIRECT = 0x4000
};

/* display_unit values */
enum {
  DISK_UNIT_SECTORS = 1,
  DISK_UNIT_CHS = 2
};

/* The geometry of a disk whose first sector tells none. */
enum {
  DISK_DEFAULT_HEADS = 255,
  DISK_DEFAULT_SECTORS_PER_HEAD = 63
};

struct disk_record {
  char long_text[128];
  char short_text[128];
  chs_geometry geometry;
  uint64_t shown_size;
  char *device_name;
  char *model_text;
  const char *(*description)(disk_record *disk);
  const char *(*description_short)(disk_record *disk);
  /* Pointer to count bytes at offset (inside a cache slot when cached, else
   * buffer), or NULL when fewer could be read. */
  const void *(*pread_buffer)(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);
  /* Bytes read from the start of the request, or -1 when none. Bytes that
   * could not be read are zero (never stale); readable sectors behind a bad
   * one may still be filled in. */
  int (*pread)(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);
  int (*pwrite)(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset);
  int (*sync)(disk_record *disk);
  int (*clean)(disk_record *disk);
  const part_table_type *table_type;
  void *backend_data;
  uint64_t real_size;
  uint64_t start_offset;
  void *read_bounce;
  void *write_bounce;
  uint32_t read_bounce_size;
  uint32_t write_bounce_size;
  int written;
  int geometry_from_table;
  int access_mode;
  int display_unit; /* DISK_UNIT_* */
  uint32_t sector_size;
};

/* Raw transfer of a back end, used under the aligned read and write. */
/* The sector size, or 512 where the record has none. */
static inline uint32_t disk_sector_size(const disk_record *disk)
{
  return disk->sector_size != 0 ? disk->sector_size : 512;
}

/* The read contract: bytes read, or -1 when none. */
static inline int bytes_or_failure(uint64_t bytes)
{
  return bytes > 0 ? (int)bytes : -1;
}

/* Whether the disk was opened for writing and has a writer. */
static inline int disk_open_read_write(const disk_record *disk)
{
  return (disk->access_mode & DISK_MODE_READ_WRITE) != 0 && disk->pwrite != NULL;
}

typedef int (*disk_raw_io)(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);

disk_record *file_test_availability(const char *path, int verbose,
                                    const part_table_type *table_type, int mode);
void geometry_from_first_sector(disk_record *disk, const unsigned char *sector, int verbose);
void fix_disk_size_from_chs(disk_record *disk);
void size_to_text(uint64_t size, char *text);

uint32_t offset_to_cylinder(const disk_record *disk, uint64_t offset);
uint32_t offset_to_head(const disk_record *disk, uint64_t offset);
uint32_t offset_to_sector(const disk_record *disk, uint64_t offset);
void offset_to_chs(const disk_record *disk, uint64_t offset, chs_geometry *chs);
uint32_t chs_to_sector_number(const disk_record *disk, uint32_t cylinder, uint32_t head,
                              uint32_t sector);
uint64_t chs_to_offset(const disk_record *disk, const chs_geometry *chs);

/* Sector-aligned read and write over a back end's raw transfer. */
int disk_aligned_read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset,
                      disk_raw_io raw_read);
int disk_aligned_write(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset,
                       disk_raw_io raw_read, disk_raw_io raw_write);

/* Fast read of a back end without a cache of its own: buffer when its pread
 * returned all count bytes, else NULL. */
const void *disk_pread_whole_buffer(disk_record *disk, void *buffer, uint32_t count,
                                    uint64_t offset);

/* disk->pread, its start published to the calling thread's read watch
 * (read_watch.h) while it runs. */
int disk_watched_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);

/* Frees both bounce buffers; back ends call it from their clean. */
void disk_free_bounce_buffers(disk_record *disk);

/* Log arguments of a transfer: handle, count in sectors, sector number and
 * its cylinder/head/sector, for the "(%d,%u,buffer,%lu(%u/%u/%u))" texts. */
#define DISK_IO_LOG_ARGS(disk, handle, count, offset)                                         \
  (handle), (unsigned int)((count) / (disk)->sector_size),                                    \
      (unsigned long)((offset) / (disk)->sector_size), offset_to_cylinder((disk), (offset)), \
      offset_to_head((disk), (offset)), offset_to_sector((disk), (offset))

/* clean, then free the texts and the record. */
void disk_record_free(disk_record *disk);

#ifdef __cplusplus
}
#endif

#endif
