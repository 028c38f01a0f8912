/* The read window of a walk over a search space: one buffer holding the
 * block before the block under test and the bytes read from the disk after
 * it, the disk offsets those bytes came from, and the blocks known to start
 * no signature. The carving loop and the header survey walk through it. */
#ifndef RV_READ_WINDOW_H
#define RV_READ_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include "disklayer/image/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes read from the disk at a time into the window, after the block-size
 * bytes that keep the previous block; block sizes above 64 KiB widen it to
 * one header window (the block size). */
#define CARVE_READ_SIZE 0x80000u
/* Smallest header window: the bytes a header test may read from its block. */
#define CARVE_MIN_HEADER_WINDOW 65536u

/* Header window for block_size: the block size, at least
 * CARVE_MIN_HEADER_WINDOW. */
uint32_t carve_header_window(uint32_t block_size);
/* Bytes read after the previous block: CARVE_READ_SIZE, or the header
 * window when that is larger. */
uint32_t carve_read_area(uint32_t block_size);

/* Positions, in order: area_offset <= true_from <= block_offset <= area_end,
 * the block's bytes at front + (block_offset - area_offset), its previous
 * block inside the buffer, at least need bytes from the block to end. */
typedef struct read_window {
  disk_record *disk;
  uint32_t block_size;
  uint32_t header_window;
  uint32_t read_area;
  /* What the block under test always has in the buffer: itself and the
   * bytes a test of it reads at once. */
  uint32_t need;
  /* Reads land at the buffer's start and nothing moves inside what was
   * read: the plain walk. */
  int plain;
  unsigned char *base;      /* the allocation the buffer moves in */
  size_t base_size;
  unsigned char *buffer;    /* the previous block, then what was read */
  unsigned char *side;      /* a block's room while the buffer moves */
  unsigned char *block;     /* the block under test */
  const unsigned char *end; /* end of the bytes read */
  /* Blocks from the one under test on, block_size apart, before this are
   * known to start no signature; null after the block was placed anew. */
  const unsigned char *clear_to;
  /* The end of the last read that came back short: of the bytes in front,
   * which the disk gave is asked of its read cache; behind, all were. */
  uint64_t short_end;
  uint64_t block_offset; /* disk offset of block */
  /* Disk offset of the buffer's first byte after the previous-block slot,
   * where the bytes read end, and the first offset from which the buffer
   * still holds the disk's own bytes. */
  uint64_t area_offset;
  uint64_t area_end;
  uint64_t true_from;
} read_window_t;

/* A window for blocks of block_size over disk, its buffer zero-filled; need
 * is at least block_size and at most the header window. */
void read_window_init(read_window_t *w, disk_record *disk, uint32_t block_size, uint32_t need,
                      int plain);
void read_window_free(read_window_t *w);

/* Bytes from the block under test to the end of what was read. */
static inline size_t read_window_ahead(const read_window_t *w)
{
  return (size_t)(w->end - w->block);
}

/* Reads the read area at offset into the buffer after the previous-block
 * slot, which gets the block_size bytes at previous (they may lie in the
 * buffer) or zeros when previous is null. */
void read_window_read(read_window_t *w, uint64_t offset, const unsigned char *previous);
/* Brings the block at offset to the front when it lies in what was read
 * but its header window runs past it: the bytes read from offset on move
 * along and the read area that follows them is read behind them, so that
 * no byte is read twice. The previous-block slot gets previous, or zeros.
 * Whether it did; never in the plain walk. */
int read_window_carry(read_window_t *w, uint64_t offset, const unsigned char *previous);
/* Moves the block under test to offset inside what was read, when the block
 * and its header window lie there. The slot before it gets zeros when
 * zero_previous is set, else the block that was under test; those bytes no
 * longer mirror the disk. Whether it did; never in the plain walk. */
int read_window_move(read_window_t *w, uint64_t offset, int zero_previous);
/* Puts the block at offset under test after the blocks before it were
 * passed unread: its previous-block slot gets the disk's block before it,
 * from what was read when that still holds it, else from a read of the
 * block before and the header window. */
void read_window_place(read_window_t *w, uint64_t offset);

/* Aborts with the broken rule when the positions are out of order, or when
 * the block under test is not the one at offset (all ones: any); built in
 * where NDEBUG is not set, as in the sanitizer builds, where every move
 * runs it. */
void read_window_check(const read_window_t *w, uint64_t offset);

/* Of the bytes at offset (they lie in what was read), how many from the
 * first on come before the last one the disk gave, as the disk's read
 * cache holds it: bytes, or fewer when the sectors behind them failed, 0
 * when it gave none of them. */
uint64_t read_window_given(const read_window_t *w, uint64_t offset, uint64_t bytes);

/* Steps the block under test on by blocks blocks inside what was read. */
static inline void read_window_step(read_window_t *w, uint64_t blocks)
{
  w->block += blocks * w->block_size;
  w->block_offset += blocks * w->block_size;
#ifndef NDEBUG
  read_window_check(w, UINT64_MAX);
#endif
}

#ifdef __cplusplus
}
#endif

#endif
