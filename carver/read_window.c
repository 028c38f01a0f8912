#include "carver/read_window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disklayer/image/disk_cache.h"
#include "disklayer/image/engine_log.h"

/* The kernel copies page-cache bytes fastest into a destination at the same
 * offset in a page as their source: the buffer moves within a page of slack
 * so that each read lands so. */
#define WINDOW_PAGE_SIZE 4096u

uint32_t carve_header_window(uint32_t block_size)
{
  return block_size > CARVE_MIN_HEADER_WINDOW ? block_size : CARVE_MIN_HEADER_WINDOW;
}

uint32_t carve_read_area(uint32_t block_size)
{
  const uint32_t window = carve_header_window(block_size);
  return window > CARVE_READ_SIZE ? window : CARVE_READ_SIZE;
}

/* A zeroed buffer for the reads, page aligned. */
static unsigned char *alloc_read_buffer(size_t size)
{
  const size_t rounded = (size + WINDOW_PAGE_SIZE - 1) / WINDOW_PAGE_SIZE * WINDOW_PAGE_SIZE;
  void *buffer = aligned_alloc(WINDOW_PAGE_SIZE, rounded);
  if (buffer == NULL)
    return (unsigned char *)alloc_zeroed_or_exit(size);
  memset(buffer, 0, rounded);
  return (unsigned char *)buffer;
}

void read_window_init(read_window_t *w, disk_record *disk, uint32_t block_size, uint32_t need,
                      int plain)
{
  memset(w, 0, sizeof(*w));
  w->disk = disk;
  w->block_size = block_size;
  w->header_window = carve_header_window(block_size);
  w->read_area = carve_read_area(block_size);
  w->need = need;
  w->plain = plain;
  /* Room for a carry: the previous block, less than a header window kept,
   * and a read area behind it. */
  w->base_size = (size_t)WINDOW_PAGE_SIZE + block_size + w->header_window + w->read_area;
  w->base = alloc_read_buffer(w->base_size);
  w->side = (unsigned char *)alloc_zeroed_or_exit(block_size);
  w->buffer = w->base;
  w->block = w->buffer + block_size;
  w->end = w->block;
}

void read_window_free(read_window_t *w)
{
  free(w->base);
  free(w->side);
  w->base = NULL;
  w->side = NULL;
}

#ifndef NDEBUG
static void window_fault(const char *rule)
{
  fprintf(stderr, "read window: %s\n", rule);
  abort();
}
#endif

void read_window_check(const read_window_t *w, uint64_t offset)
{
#ifndef NDEBUG
  const unsigned char *front = w->buffer + w->block_size;
  if (w->buffer < w->base || w->block < front)
    window_fault("the previous block lies before the buffer's front");
  if (w->end > w->base + w->base_size)
    window_fault("the bytes read pass the allocation");
  if (w->area_offset > w->true_from || w->true_from > w->block_offset ||
      w->block_offset > w->area_end)
    window_fault("disk offsets out of order");
  if (w->block != front + (w->block_offset - w->area_offset) ||
      w->end != front + (w->area_end - w->area_offset))
    window_fault("buffer positions and disk offsets disagree");
  if ((size_t)(w->end - w->block) < w->need)
    window_fault("the block under test lacks the bytes a test reads");
  if (offset != UINT64_MAX && offset != w->block_offset)
    window_fault("the block under test is not the cursor's");
#else
  (void)w;
  (void)offset;
#endif
}

/* Moves the buffer so that its first byte after the previous-block slot sits
 * at the page offset of the disk offset it is to hold. The bytes the buffer
 * covers are left as they were. */
static void align_front(read_window_t *w, uint64_t offset)
{
  if (w->plain) {
    w->buffer = w->base;
    return;
  }
  const uintptr_t from = (uintptr_t)w->base;
  w->buffer = w->base + (((uintptr_t)offset - w->block_size - from) & (WINDOW_PAGE_SIZE - 1));
}

/* The disk layer leaves zeros wherever nothing could be read, and fills in
 * every good sector behind a bad one: whatever a failed or short read did
 * bring is kept, and which bytes the disk gave is asked of its read cache,
 * not read again. Past the disk's end nothing can be read: those bytes are
 * zeros without asking the disk sector by sector. */
static void read_at(read_window_t *w, unsigned char *buffer, uint32_t size, uint64_t offset)
{
  disk_record *disk = w->disk;
  uint32_t inside = size;
  if (disk->real_size > 0 && offset + size > disk->real_size)
    inside = offset < disk->real_size ? (uint32_t)(disk->real_size - offset) : 0;
  if (inside > 0 && disk->pread(disk, buffer, inside, offset) < (int)inside)
    w->short_end = offset + inside;
  if (inside < size)
    memset(buffer + inside, 0, size - inside);
}

uint64_t read_window_given(const read_window_t *w, uint64_t offset, uint64_t bytes)
{
  return offset < w->short_end ? disk_cache_given(w->disk, offset, bytes) : bytes;
}

void read_window_read(read_window_t *w, uint64_t offset, const unsigned char *previous)
{
  align_front(w, offset);
  if (previous == NULL)
    memset(w->buffer, 0, w->block_size);
  else
    memmove(w->buffer, previous, w->block_size);
  w->block = w->buffer + w->block_size;
  w->clear_to = NULL;
  read_at(w, w->block, w->read_area, offset);
  w->block_offset = offset;
  w->area_offset = offset;
  w->area_end = offset + w->read_area;
  w->end = w->block + w->read_area;
  w->true_from = offset;
  read_window_check(w, UINT64_MAX);
}

int read_window_carry(read_window_t *w, uint64_t offset, const unsigned char *previous)
{
  if (w->plain || offset < w->true_from || offset > w->area_end ||
      w->area_end - offset >= w->header_window)
    return 0;
  const size_t kept = (size_t)(w->area_end - offset);
  const unsigned char *at = w->buffer + w->block_size + (offset - w->area_offset);
  if (previous != NULL)
    memcpy(w->side, previous, w->block_size);
  align_front(w, offset);
  memmove(w->buffer + w->block_size, at, kept);
  if (previous == NULL)
    memset(w->buffer, 0, w->block_size);
  else
    memcpy(w->buffer, w->side, w->block_size);
  w->block = w->buffer + w->block_size;
  w->clear_to = NULL;
  read_at(w, w->block + kept, w->read_area, w->area_end);
  w->block_offset = offset;
  w->area_offset = offset;
  w->area_end += w->read_area;
  w->end = w->block + kept + w->read_area;
  w->true_from = offset;
  read_window_check(w, UINT64_MAX);
  return 1;
}

int read_window_move(read_window_t *w, uint64_t offset, int zero_previous)
{
  if (w->plain || offset < w->true_from || offset > w->area_end ||
      w->area_end - offset < w->header_window)
    return 0;
  unsigned char *block = w->buffer + w->block_size + (offset - w->area_offset);
  if (zero_previous)
    memset(block - w->block_size, 0, w->block_size);
  else
    memmove(block - w->block_size, w->block, w->block_size);
  w->block = block;
  w->clear_to = NULL;
  w->block_offset = offset;
  w->true_from = offset;
  read_window_check(w, UINT64_MAX);
  return 1;
}

void read_window_place(read_window_t *w, uint64_t offset)
{
  if (offset - w->block_size >= w->true_from && offset <= w->area_end &&
      w->area_end - offset >= w->header_window) {
    w->block = w->buffer + w->block_size + (offset - w->area_offset);
  } else {
    /* The next allowed block is often near: its header window is enough. */
    align_front(w, offset);
    read_at(w, w->buffer, w->block_size + w->header_window, offset - w->block_size);
    w->block = w->buffer + w->block_size;
    w->area_offset = offset;
    w->area_end = offset + w->header_window;
    w->end = w->block + w->header_window;
    w->true_from = offset;
  }
  w->clear_to = NULL;
  w->block_offset = offset;
  read_window_check(w, UINT64_MAX);
}
