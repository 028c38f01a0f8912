/*
 * Turns byte offsets into cylinder, head and sector and back, settles a disk's size against its
 * geometry, and fits requests of any alignment onto back ends that transfer whole sectors. A back
 * end passes its raw transfer functions to the aligned read and write, which go straight through
 * when the request already fits and otherwise use a bounce buffer kept in the record. Those
 * buffers are shared by all requests on one disk and carry no lock, so transfers on the same
 * record must not overlap. Geometry is expected to be filled in before fix_disk_size_from_chs
 * makes size and cylinder count agree.
 */
#include "disklayer/image/disk_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/open_failures.h"
#include "disklayer/image/part_table.h"

/* Moves to the next unit only from 10 of it upwards, so small values keep some precision.
   500107862016 bytes lie below 10 TiB and print as "500 GB / 465 GiB", both cut, not rounded. The
   text is not bounded here; the callers in the file back end give it 64 bytes. */
void size_to_text(uint64_t size, char *text)
{
  if (size < 10240)
    sprintf(text, "%u B", (unsigned int)size);
  else if (size < 10ULL * 1024 * 1024)
    sprintf(text, "%u KB / %u KiB", (unsigned int)(size / 1000), (unsigned int)(size / 1024));
  else if (size < 10ULL * 1024 * 1024 * 1024)
    sprintf(text, "%u MB / %u MiB", (unsigned int)(size / 1000000),
            (unsigned int)(size >> 20));
  else if (size < 10ULL * 1024 * 1024 * 1024 * 1024)
    sprintf(text, "%u GB / %u GiB", (unsigned int)(size / 1000000000),
            (unsigned int)(size >> 30));
  else
    sprintf(text, "%u TB / %u TiB", (unsigned int)(size / 1000000000000ULL),
            (unsigned int)(size >> 40));
}

/* Geometry values used as divisors; a damaged table can give zeros. */
static uint32_t nonzero(uint32_t v)
{
  return v != 0 ? v : 1;
}

/* Without a table type that can read a geometry, the heads and sectors already in the record
   stand. With one, its answer replaces them, or the defaults do when it reports zero heads or
   sectors. */
void geometry_from_first_sector(disk_record *disk, const unsigned char *sector, int verbose)
{
  uint32_t heads, sectors;
  if (disk->table_type != NULL && disk->table_type->get_geometry_from_table != NULL) {
    chs_geometry geometry;
    memset(&geometry, 0, sizeof(geometry));
    disk->table_type->get_geometry_from_table(sector, verbose, &geometry);
    /* Set even when the table gave nothing usable and the defaults are taken. */
    disk->geometry_from_table = 1;
    if (geometry.sectors_per_head != 0 && geometry.heads_per_cylinder != 0) {
      disk->geometry.heads_per_cylinder = geometry.heads_per_cylinder;
      disk->geometry.sectors_per_head = geometry.sectors_per_head;
      /* A boot sector's odd sector size is no image's. */
      if (sector_size_supported(geometry.bytes_per_sector)) {
        disk->geometry.bytes_per_sector = geometry.bytes_per_sector;
        disk->sector_size = geometry.bytes_per_sector;
      }
    } else {
      disk->geometry.heads_per_cylinder = DISK_DEFAULT_HEADS;
      disk->geometry.sectors_per_head = DISK_DEFAULT_SECTORS_PER_HEAD;
    }
  }
  heads = nonzero(disk->geometry.heads_per_cylinder);
  sectors = nonzero(disk->geometry.sectors_per_head);
  /* Rounds up, so a started cylinder counts. With 255 heads and 63 sectors, 2097152 sectors give
     131 here, while fix_disk_size_from_chs rounds down to 130 once the real size is known. */
  disk->geometry.cylinders =
      (uint32_t)(((disk->shown_size / nonzero(disk->sector_size)) + (uint64_t)heads * sectors - 1) /
                 sectors / heads);
}

/* The real size wins over the geometry when it is known, and only the cylinder count is adapted to
   it. Without a size, the geometry supplies one. */
void fix_disk_size_from_chs(disk_record *disk)
{
  const uint32_t heads = nonzero(disk->geometry.heads_per_cylinder);
  const uint32_t sectors = nonzero(disk->geometry.sectors_per_head);
  const uint32_t sector_size = nonzero(disk->sector_size);
  if (disk->real_size != 0) {
    /* Dividing step by step gives the same result as dividing by the product, which could overflow
       32 bits. */
    const uint64_t c = disk->real_size / heads / sectors / sector_size;
    if (c != 0 && c != disk->geometry.cylinders) {
      write_log(LOG_LEVEL_DEBUG1,
                "Fix cylinder count for %s: number of cylinders %lu !=  %lu (calculated)\n",
                disk->device_name, (unsigned long)disk->geometry.cylinders, (unsigned long)c);
      disk->geometry.cylinders = (uint32_t)c;
    }
    /* A disk smaller than one cylinder still has one; a count that was already set is kept. */
    if (c == 0 && disk->geometry.cylinders == 0)
      disk->geometry.cylinders = 1;
    disk->shown_size = disk->real_size;
    return;
  }
  /* Neither size nor cylinders are known. real_size stays 0, which file_test_availability takes as
     a failed open. */
  if (disk->geometry.cylinders == 0) {
    disk->geometry.cylinders = 1;
    disk->shown_size = 0;
    return;
  }
  write_log(LOG_LEVEL_WARNING, "Fix disk size using CHS\n");
  /* The cast on the first factor makes the whole product 64 bits wide. */
  disk->real_size = (uint64_t)disk->geometry.cylinders * disk->geometry.heads_per_cylinder *
                    disk->geometry.sectors_per_head * disk->sector_size;
  disk->shown_size = disk->real_size;
}

/* Sectors count from 1, cylinders and heads from 0. With 512-byte sectors, 255 heads and 63
   sectors, offset 1048576 is sector number 2048: 2048 % 63 + 1 = 33, on head 32 of cylinder 0. */
uint32_t offset_to_sector(const disk_record *disk, uint64_t offset)
{
  const uint64_t n = offset / nonzero(disk->sector_size);
  return (uint32_t)(n % nonzero(disk->geometry.sectors_per_head) + 1);
}

uint32_t offset_to_head(const disk_record *disk, uint64_t offset)
{
  const uint64_t n = offset / nonzero(disk->sector_size);
  return (uint32_t)((n / nonzero(disk->geometry.sectors_per_head)) %
                    nonzero(disk->geometry.heads_per_cylinder));
}

uint32_t offset_to_cylinder(const disk_record *disk, uint64_t offset)
{
  const uint64_t n = offset / nonzero(disk->sector_size);
  return (uint32_t)(n / nonzero(disk->geometry.sectors_per_head) /
                    nonzero(disk->geometry.heads_per_cylinder));
}

void offset_to_chs(const disk_record *disk, uint64_t offset, chs_geometry *chs)
{
  chs->cylinders = offset_to_cylinder(disk, offset);
  chs->heads_per_cylinder = offset_to_head(disk, offset);
  chs->sectors_per_head = offset_to_sector(disk, offset);
}

/* Inverse of the offset_to functions, hence the 1 taken off: cylinder 0, head 32, sector 33 gives
   32 * 63 + 33 - 1 = 2048. */
uint32_t chs_to_sector_number(const disk_record *disk, uint32_t cylinder, uint32_t head,
                              uint32_t sector)
{
  return (cylinder * disk->geometry.heads_per_cylinder + head) * disk->geometry.sectors_per_head +
         sector - 1;
}

uint64_t chs_to_offset(const disk_record *disk, const chs_geometry *chs)
{
  return (uint64_t)chs_to_sector_number(disk, chs->cylinders, chs->heads_per_cylinder,
                                        chs->sectors_per_head) *
         disk->sector_size;
}

/* Grows a bounce buffer by doubling from 64 KiB until it holds needed bytes. */
static void *bounce_for(void **bounce, uint32_t *size, uint64_t needed)
{
  /* Old contents are dropped, not copied, because each request fills the buffer anew. Callers
     limit needed to 2 GiB, which keeps the doubled size within 32 bits. */
  if (*bounce == NULL || *size < needed) {
    uint64_t s = *size != 0 ? *size : 64 * 1024;
    while (s < needed)
      s *= 2;
    free(*bounce);
    *bounce = alloc_zeroed_or_exit((size_t)s);
    *size = (uint32_t)s;
  }
  return *bounce;
}

/* n is the request widened to whole sectors, so it equals count only when both the start and the
   length are aligned. Direct access asks for an aligned memory address as well. */
static int is_aligned_request(const disk_record *disk, const void *buffer, uint32_t count,
                              uint64_t n)
{
  if (n != count)
    return 0;
  return (disk->access_mode & DISK_MODE_DIRECT) == 0 ||
         ((uintptr_t)buffer % disk->sector_size) == 0;
}

int disk_aligned_read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset,
                      disk_raw_io raw_read)
{
  const uint32_t ss = nonzero(disk->sector_size);
  /* Callers count from the start of the disk; start_offset skips an image header in front of it. */
  const uint64_t o = offset + disk->start_offset;
  const uint32_t r = (uint32_t)(o % ss);
  /* With 512-byte sectors, 100 bytes at offset 1000 start r = 488 into their sector, and n becomes
     1099 / 512 * 512 = 1024, read from offset 512. */
  const uint64_t n = ((uint64_t)r + count + ss - 1) / ss * ss;
  unsigned char *bounce;
  int got;
  if (is_aligned_request(disk, buffer, count, n))
    return raw_read(disk, buffer, count, o);
  if (n > 0x80000000ULL) {
    memset(buffer, 0, count);
    return -1;
  }
  bounce = (unsigned char *)bounce_for(&disk->read_bounce, &disk->read_bounce_size, n);
  got = raw_read(disk, bounce, (uint32_t)n, o - r);
  /* Copies all of count even after a short read, relying on raw_read to zero what it could not
     fill. */
  memcpy(buffer, bounce + r, count);
  /* Only the bytes that exist behind the requested start count as read. */
  if (got <= (int)r)
    return -1;
  /* Takes off the r leading bytes nobody asked for: if only 512 of the 1024 bytes above arrive,
     512 - 488 = 24 count as read. */
  return (uint32_t)(got - r) < count ? (int)(got - r) : (int)count;
}

/* An unaligned write reads the surrounding sectors first, lays the new bytes over them and writes
   whole sectors back, so that neighbouring bytes in the first and last sector keep their values. */
int disk_aligned_write(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset,
                       disk_raw_io raw_read, disk_raw_io raw_write)
{
  const uint32_t ss = nonzero(disk->sector_size);
  const uint64_t o = offset + disk->start_offset;
  const uint32_t r = (uint32_t)(o % ss);
  const uint64_t n = ((uint64_t)r + count + ss - 1) / ss * ss;
  unsigned char *bounce;
  int put;
  if (is_aligned_request(disk, buffer, count, n))
    return raw_write(disk, (void *)buffer, count, o);
  if (n > 0x80000000ULL)
    return -1;
  bounce = (unsigned char *)bounce_for(&disk->write_bounce, &disk->write_bounce_size, n);
  if (raw_read(disk, bounce, (uint32_t)n, o - r) < 0) {
    write_log(LOG_LEVEL_ERROR, "read failed but try to write anyway");
    memset(bounce, 0, (size_t)n);
  }
  memcpy(bounce + r, buffer, count);
  put = raw_write(disk, bounce, (uint32_t)n, o - r);
  /* The caller asked for count bytes, so the widened length must not leak out; anything but a full
     write is passed on as the back end reported it. */
  return put == (int)n ? (int)count : put;
}

void disk_free_bounce_buffers(disk_record *disk)
{
  free(disk->read_bounce);
  free(disk->write_bounce);
  disk->read_bounce = NULL;
  disk->write_bounce = NULL;
  disk->read_bounce_size = 0;
  disk->write_bounce_size = 0;
}

void disk_record_free(disk_record *disk)
{
  if (disk == NULL)
    return;
  /* clean needs the record and its backend_data, so it runs before anything is freed. */
  if (disk->clean != NULL)
    disk->clean(disk);
  free(disk->device_name);
  free(disk->model_text);
  free(disk);
}

/* A short read gives NULL even though buffer then holds the bytes that did arrive. */
const void *disk_pread_whole_buffer(disk_record *disk, void *buffer, uint32_t count,
                                    uint64_t offset)
{
  return disk->pread(disk, buffer, count, offset) == (int)count ? buffer : NULL;
}
