/* libntfs device operations over a disk_record at a partition's offset, and
 * attribute lookups through libntfs search contexts. The device is for
 * reading only: whatever the disk record's mode, nothing written through
 * libntfs may reach the scanned disk. */
#include "disklayer/fs/ntfs_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/task_progress_c.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_format.h"

/* Largest transfer handed to the disk at once; the disk's reads count in
 * 32 bits and libntfs loops over partial transfers. */
#define NTFS_DEVICE_CHUNK (8u << 20)

static ntfs_device_data *data_of(struct ntfs_device *dev)
{
  return (ntfs_device_data *)dev->d_private;
}

static int scoutell_open(struct ntfs_device *dev, int flags)
{
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  NDevSetOpen(dev);
  if ((flags & O_ACCMODE) != O_RDWR)
    NDevSetReadOnly(dev);
  return 0;
}

static int scoutell_close(struct ntfs_device *dev)
{
  if (!NDevOpen(dev)) {
    errno = EBADF;
    return -1;
  }
  NDevClearOpen(dev);
  return 0;
}

static s64 scoutell_seek(struct ntfs_device *dev, s64 offset, int whence)
{
  ntfs_device_data *data = data_of(dev);
  switch (whence) {
  case SEEK_SET:
    data->position = (uint64_t)offset;
    break;
  case SEEK_CUR:
    data->position += (uint64_t)offset;
    break;
  case SEEK_END:
    data->position = data->part->part_size + (uint64_t)offset;
    break;
  default:
    break;
  }
  return (s64)data->position;
}

/* Reads count bytes at offset (bytes from the partition start) in pieces the
 * disk can take. Bytes read, or the disk's -1 when the first piece failed.
 * Once the job's stop is asked no piece is read (-1 with ECANCELED when
 * none was; libntfs would retry EINTR): libntfs gives up the mount or walk
 * in the read it is in, rather than go on through a slow disk. */
static s64 read_at(ntfs_device_data *data, void *buffer, s64 count, uint64_t offset)
{
  s64 done = 0;
  while (done < count) {
    if (task_get_stop()) {
      if (done > 0)
        return done;
      errno = ECANCELED;
      return -1;
    }
    const s64 left = count - done;
    const uint32_t piece = left > (s64)NTFS_DEVICE_CHUNK ? NTFS_DEVICE_CHUNK : (uint32_t)left;
    const int got = data->disk->pread(data->disk, (unsigned char *)buffer + done, piece,
                                      data->part->part_offset + offset + (uint64_t)done);
    if (got <= 0)
      return done > 0 ? done : got;
    done += got;
    if ((uint32_t)got < piece)
      break;
  }
  return done;
}

/* Record n of the mirrored ones, whole into record: from $MFT, else from
 * $MFTMirr. 0, or -1 with errno when neither copy reads (ECANCELED once the
 * job's stop is asked). */
static int read_mirrored_record(ntfs_device_data *data, unsigned char *record, uint32_t n)
{
  const ntfs_mft_mirror *m = &data->mirror;
  const s64 size = (s64)m->record_size;
  const uint64_t in = (uint64_t)n * m->record_size;
  if (read_at(data, record, size, m->mft + in) == size)
    return 0;
  if (task_get_stop() || read_at(data, record, size, m->mirror + in) != size) {
    errno = task_get_stop() ? ECANCELED : EIO;
    return -1;
  }
  if ((data->mirror.told & (1u << n)) == 0) {
    data->mirror.told |= 1u << n;
    write_log(LOG_LEVEL_WARNING, "$MFT record %u unreadable: taken from $MFTMirr\n", n);
  }
  return 0;
}

/* read_at, where the first records of $MFT are read whole, from $MFTMirr
 * when $MFT's cannot be: a record is never put together from both. */
static s64 read_through_mirror(ntfs_device_data *data, void *buffer, s64 count, uint64_t offset)
{
  const ntfs_mft_mirror *m = &data->mirror;
  const uint64_t first = m->mft;
  const uint64_t end = first + (uint64_t)m->records * m->record_size;
  unsigned char *out = (unsigned char *)buffer;
  unsigned char *record;
  s64 done = 0;
  if (m->records == 0 || count <= 0 || offset >= end || offset + (uint64_t)count <= first)
    return read_at(data, buffer, count, offset);
  if (offset < first) {
    done = read_at(data, out, (s64)(first - offset), offset);
    if (done != (s64)(first - offset))
      return done;
  }
  record = (unsigned char *)malloc(m->record_size);
  if (record == NULL) {
    errno = ENOMEM;
    return done > 0 ? done : -1;
  }
  while (done < count && offset + (uint64_t)done < end) {
    const uint64_t at = offset + (uint64_t)done;
    const uint32_t n = (uint32_t)((at - first) / m->record_size);
    const uint64_t within = at - first - (uint64_t)n * m->record_size;
    uint64_t piece = m->record_size - within;
    if (piece > (uint64_t)(count - done))
      piece = (uint64_t)(count - done);
    if (read_mirrored_record(data, record, n) != 0) {
      free(record);
      return done > 0 ? done : -1;
    }
    memcpy(out + done, record + within, (size_t)piece);
    done += (s64)piece;
  }
  free(record);
  if (done < count) {
    const s64 rest = read_at(data, out + done, count - done, offset + (uint64_t)done);
    if (rest > 0)
      done += rest;
  }
  return done;
}

static s64 scoutell_read(struct ntfs_device *dev, void *buf, s64 count)
{
  ntfs_device_data *data = data_of(dev);
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (read_through_mirror(data, buf, count, data->position) != count)
    return 0;
  data->position += (uint64_t)count;
  return count;
}

static s64 scoutell_pread(struct ntfs_device *dev, void *buf, s64 count, s64 offset)
{
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return read_through_mirror(data_of(dev), buf, count, (uint64_t)offset);
}

/* The scanned disk is never written, whatever libntfs asks. */
static s64 scoutell_write(struct ntfs_device *dev, const void *buf, s64 count)
{
  errno = EROFS;
  return -1;
}

static s64 scoutell_pwrite(struct ntfs_device *dev, const void *buf, s64 count, s64 offset)
{
  errno = EROFS;
  return -1;
}

/* Nothing is ever written through this device, so there is nothing to
 * flush, and the disk's own sync is left alone: it could push out writes
 * that are not ours. libntfs syncs on every unmount, so this succeeds. */
static int scoutell_sync(struct ntfs_device *dev)
{
  return 0;
}

static int scoutell_stat(struct ntfs_device *dev, struct stat *buf)
{
  write_log(LOG_LEVEL_WARNING, "ntfs_device_scoutell_io_stat() unimplemented\n");
  errno = ENOTSUP;
  return -1;
}

static int scoutell_ioctl(struct ntfs_device *dev, unsigned long request, void *argp)
{
  write_log(LOG_LEVEL_WARNING, "ntfs_device_scoutell_io_ioctl() unimplemented\n");
  errno = ENOTSUP;
  return -1;
}

struct ntfs_device_operations ntfs_device_scoutell_io_ops = {
    .open = scoutell_open,
    .close = scoutell_close,
    .seek = scoutell_seek,
    .read = scoutell_read,
    .write = scoutell_write,
    .pread = scoutell_pread,
    .pwrite = scoutell_pwrite,
    .sync = scoutell_sync,
    .stat = scoutell_stat,
    .ioctl = scoutell_ioctl,
};

void ntfs_device_use_mft_mirror(struct ntfs_device *dev, uint64_t mft, uint64_t mirror,
                                uint32_t record_size)
{
  const uint64_t span = NTFS_MIRRORED_RECORDS * (uint64_t)record_size;
  ntfs_device_data *data;
  if (dev == NULL || dev->d_ops != &ntfs_device_scoutell_io_ops || dev->d_private == NULL)
    return;
  data = data_of(dev);
  data->mirror.mft = mft;
  data->mirror.mirror = mirror;
  data->mirror.record_size = record_size;
  /* A damaged boot sector may put either copy where byte offsets end: no
   * copy is used then. */
  data->mirror.records =
      record_size == 0 || mft > UINT64_MAX - span || mirror > UINT64_MAX - span ? 0 : NTFS_MIRRORED_RECORDS;
  data->mirror.told = 0;
}

ATTR_RECORD *find_attribute_in_ctx(ATTR_TYPES type, ntfs_attr_search_ctx *ctx)
{
  if (ctx == NULL) {
    errno = EINVAL;
    return NULL;
  }
  if (ntfs_attr_lookup(type, NULL, 0, CASE_SENSITIVE, 0, NULL, 0, ctx) != 0)
    return NULL;
  return ctx->attr;
}

int ntfs_record_walk_is_sound(const MFT_RECORD *record)
{
  const unsigned char *base = (const unsigned char *)record;
  const uint32_t allocated = le32_to_cpu(record->bytes_allocated);
  const uint32_t in_use = le32_to_cpu(record->bytes_in_use);
  uint32_t off = le16_to_cpu(record->attrs_offset);
  if (record->magic != magic_FILE)
    return 0;
  if (!is_power_of_two(allocated) || allocated < NTFS_MIN_RECORD_SIZE ||
      allocated > NTFS_MAX_RECORD_SIZE || in_use > allocated)
    return 0;
  if (off % NTFS_ATTR_ALIGNMENT != 0 || off < NTFS_MFT_ATTRS_MIN)
    return 0;
  for (;;) {
    const ATTR_RECORD *a = (const ATTR_RECORD *)(base + off);
    uint32_t len;
    if ((uint64_t)off + 4 > in_use)
      return 0;
    if (a->type == AT_END)
      return 1;
    if ((uint64_t)off + NTFS_ATTR_HEADER_MIN > in_use)
      return 0;
    len = le32_to_cpu(a->length);
    if (len < NTFS_ATTR_HEADER_MIN || len % NTFS_ATTR_ALIGNMENT != 0 ||
        (uint64_t)off + len > in_use)
      return 0;
    if (a->name_length != 0 &&
        (uint32_t)le16_to_cpu(a->name_offset) + 2u * a->name_length > len)
      return 0;
    if (a->non_resident == 0) {
      if ((uint64_t)le16_to_cpu(a->value_offset) + le32_to_cpu(a->value_length) > len)
        return 0;
    } else if (len < NTFS_ATTR_NON_RESIDENT_HEADER_MIN ||
               le16_to_cpu(a->mapping_pairs_offset) >= len) {
      return 0;
    }
    off += len;
  }
}

ATTR_RECORD *find_attribute_in_record(ATTR_TYPES type, MFT_RECORD *record)
{
  ntfs_attr_search_ctx *ctx;
  ATTR_RECORD *attr;
  if (record == NULL) {
    errno = EINVAL;
    return NULL;
  }
  if (!ntfs_record_walk_is_sound(record)) {
    errno = EIO;
    return NULL;
  }
  ctx = ntfs_attr_get_search_ctx(NULL, record);
  if (ctx == NULL) {
    write_log(LOG_LEVEL_ERROR, "Couldn't create a search context.\n");
    return NULL;
  }
  attr = find_attribute_in_ctx(type, ctx);
  ntfs_attr_put_search_ctx(ctx);
  return attr;
}
