/* DOSEMU hard-disk image header: a geometry in front of the disk's bytes.
 *
 * offset size field
 *      0    6 "DOSEMU"
 *      7    4 heads
 *     11    4 sectors per track; 0 = not a DOSEMU image
 *     15    4 cylinders
 *     19    4 byte offset of the disk's first sector in the file
 *
 * The geometry is a claim: the disk holds no more than the bytes behind
 * the data offset. */
#ifndef RV_DOSEMU_FORMAT_H
#define RV_DOSEMU_FORMAT_H

#include <stdint.h>
#include <string.h>

#include "disklayer/image/le.h"

static inline int dosemu_has_magic(const unsigned char *h)
{
  return memcmp(h, "DOSEMU", 6) == 0;
}

static inline uint32_t dosemu_heads(const unsigned char *h)
{
  return le32(h + 7);
}

static inline uint32_t dosemu_sectors_per_track(const unsigned char *h)
{
  return le32(h + 11);
}

static inline uint32_t dosemu_cylinders(const unsigned char *h)
{
  return le32(h + 15);
}

static inline uint32_t dosemu_data_offset(const unsigned char *h)
{
  return le32(h + 19);
}

#endif
