/* Byte-order field readers for on-disk records. */
#ifndef RV_LE_H
#define RV_LE_H

#include <stddef.h>
#include <stdint.h>

/* Reads byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 34
   12 give 0x1234. */
static inline uint16_t le16(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return (uint16_t)(b[0] | (b[1] << 8));
}

static inline uint32_t le32(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  /* Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would
     overflow when shifted by 24. */
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
         ((uint32_t)b[3] << 24);
}

static inline uint64_t le64(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return (uint64_t)le32(b) | ((uint64_t)le32(b + 4) << 32);
}

/* Widened to 32 bits so that products of two fields cannot overflow int. */
static inline uint32_t be16(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 8) | b[1];
}

static inline uint32_t be32(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline uint64_t be64(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  /* The first four bytes are the high half, the reverse of le64. */
  return ((uint64_t)be32(b) << 32) | be32(b + 4);
}

static inline int is_power_of_two(uint64_t v)
{
  /* v & (v - 1) clears the lowest set bit: 4096 & 4095 is 0, while 6 & 5 leaves 4. Zero needs its
     own test, as it would pass. */
  return v != 0 && (v & (v - 1)) == 0;
}

/* Whether the n bytes at p are all 0. */
static inline int all_zero(const void *p, size_t n)
{
  const uint8_t *b = (const uint8_t *)p;
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0)
      return 0;
  /* Also the answer for n = 0. */
  return 1;
}

static inline void put_le16(void *p, uint16_t v)
{
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
}

static inline void put_le32(void *p, uint32_t v)
{
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
  b[2] = (uint8_t)(v >> 16);
  b[3] = (uint8_t)(v >> 24);
}

static inline void put_le64(void *p, uint64_t v)
{
  /* The low half goes first, so le64 reads the same value back. */
  put_le32(p, (uint32_t)v);
  put_le32((uint8_t *)p + 4, (uint32_t)(v >> 32));
}

#endif
