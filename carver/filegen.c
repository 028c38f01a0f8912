/* Signature registry, carve records and the checks formats share. */
#include "carver/filegen.h"

#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "carver/rvfile.h"
#include "disklayer/image/engine_log.h"

rv_list_t file_check_plist = {&file_check_plist, &file_check_plist};
rv_list_t file_check_index = {&file_check_index, &file_check_index};

#define CHECK_OF(link) rv_list_entry((link), file_check_t, list)
#define NODE_OF(link) rv_list_entry((link), file_check_index_t, list)

int compare_file_check(const file_check_t *a, const file_check_t *b)
{
  if (a->length == 0 && b->length != 0)
    return -1;
  if (a->length != 0 && b->length == 0)
    return 1;
  if (a->offset != b->offset)
    return a->offset < b->offset ? -1 : 1;
  const uint32_t common = a->length < b->length ? a->length : b->length;
  if (common > 0) {
    const int c = memcmp(a->signature, b->signature, common);
    if (c != 0)
      return c;
  }
  if (a->length != b->length)
    return b->length > a->length ? 1 : -1;
  return 0;
}

/* Flat copy of the index for the per-block lookup, made on the first lookup
 * after the index changed: per node a table from the block's byte to its
 * bucket, each bucket's members in one array, and the bytes at the node's
 * offset + 1 that some member of the bucket allows, so that most blocks are
 * answered by two table reads per node whatever the number of formats. */
typedef struct lookup_bucket {
  uint64_t second[4]; /* bit b set: a member allows byte b after the node's byte */
  uint32_t first;     /* index of its first member in lookup.checks */
  uint32_t count;
} lookup_bucket_t;

typedef struct lookup_node {
  uint32_t offset;
  uint32_t bucket[256]; /* 0 = empty bucket, else index + 1 into lookup.buckets */
} lookup_node_t;

/* The same two reads folded into one per node for the first pass over a
 * block: one bit per pair of the byte at the node's offset and the byte
 * after it, set where the byte's bucket allows that next byte. 8 KiB a
 * node, it turns most blocks away with one load and one bit test per node. */
typedef struct lookup_pairs {
  uint64_t bits[1024];
} lookup_pairs_t;

#define NO_SINGLE_PAIR UINT32_MAX

static struct {
  int valid;
  size_t node_count;
  uint64_t pairs_need; /* the pairs apply to blocks of more readable bytes */
  lookup_node_t *nodes;
  lookup_pairs_t *node_pairs; /* one per node */
  uint32_t *node_single;      /* per node: its one allowed pair, or NO_SINGLE_PAIR */
  lookup_bucket_t *buckets;
  const file_check_t **checks;
} lookup;

static void free_lookup(void)
{
  free(lookup.nodes);
  free(lookup.node_pairs);
  free(lookup.node_single);
  free(lookup.buckets);
  free((void *)lookup.checks);
  memset(&lookup, 0, sizeof(lookup));
}

/* Marks the second bytes check allows at node offset + 1: only its own
 * byte when its signature reaches that far, its next bytes when that is
 * the byte right after it, else any. */
static void allow_second_bytes(lookup_bucket_t *bucket, const file_check_t *check,
                               uint32_t node_offset)
{
  const uint64_t next = (uint64_t)node_offset + 1;
  if (check->length != 0 && check->offset <= node_offset && check->next_bytes != NULL &&
      next - check->offset == check->length) {
    for (uint32_t i = 0; i < check->next_count; i++) {
      const unsigned int b = check->next_bytes[i];
      bucket->second[b >> 6] |= (uint64_t)1 << (b & 63);
    }
    return;
  }
  if (check->length == 0 || check->offset > node_offset ||
      next - check->offset >= check->length) {
    memset(bucket->second, 0xFF, sizeof(bucket->second));
    return;
  }
  const unsigned int b = check->signature[next - check->offset];
  bucket->second[b >> 6] |= (uint64_t)1 << (b & 63);
}

static void build_lookup(void)
{
  free_lookup();
  size_t nodes = 0, buckets = 0, checks = 0;
  for (const rv_list_t *pos = file_check_index.next; pos != &file_check_index; pos = pos->next) {
    const file_check_index_t *node = NODE_OF(pos);
    nodes++;
    for (unsigned int b = 0; b < 256; b++) {
      if (!rv_list_empty(&node->buckets[b]))
        buckets++;
      for (const rv_list_t *m = node->buckets[b].next; m != &node->buckets[b]; m = m->next)
        checks++;
    }
  }
  lookup.valid = 1;
  if (nodes == 0)
    return;
  lookup.nodes = (lookup_node_t *)alloc_zeroed_or_exit(nodes * sizeof(*lookup.nodes));
  lookup.buckets = (lookup_bucket_t *)alloc_zeroed_or_exit((buckets + 1) * sizeof(*lookup.buckets));
  lookup.checks = (const file_check_t **)alloc_zeroed_or_exit((checks + 1) * sizeof(*lookup.checks));
  size_t n = 0, k = 0, c = 0;
  for (const rv_list_t *pos = file_check_index.next; pos != &file_check_index; pos = pos->next) {
    const file_check_index_t *node = NODE_OF(pos);
    lookup_node_t *flat = &lookup.nodes[n++];
    flat->offset = node->offset;
    for (unsigned int b = 0; b < 256; b++) {
      if (rv_list_empty(&node->buckets[b]))
        continue;
      lookup_bucket_t *bucket = &lookup.buckets[k];
      flat->bucket[b] = (uint32_t)++k;
      bucket->first = (uint32_t)c;
      for (const rv_list_t *m = node->buckets[b].next; m != &node->buckets[b]; m = m->next) {
        const file_check_t *check = CHECK_OF(m);
        lookup.checks[c++] = check;
        allow_second_bytes(bucket, check, node->offset);
      }
      bucket->count = (uint32_t)(c - bucket->first);
    }
  }
  lookup.node_count = nodes;
  lookup.node_pairs = (lookup_pairs_t *)alloc_zeroed_or_exit(nodes * sizeof(*lookup.node_pairs));
  lookup.node_single = (uint32_t *)alloc_zeroed_or_exit(nodes * sizeof(*lookup.node_single));
  for (n = 0; n < nodes; n++) {
    const lookup_node_t *flat = &lookup.nodes[n];
    uint64_t *bits = lookup.node_pairs[n].bits;
    size_t pairs = 0;
    for (unsigned int b = 0; b < 256; b++) {
      if (flat->bucket[b] == 0)
        continue;
      const uint64_t *second = lookup.buckets[flat->bucket[b] - 1].second;
      for (unsigned int next = 0; next < 256; next++) {
        if ((second[next >> 6] >> (next & 63) & 1) != 0) {
          const unsigned int pair = b | next << 8;
          bits[pair >> 6] |= (uint64_t)1 << (pair & 63);
          lookup.node_single[n] = pair;
          pairs++;
        }
      }
    }
    if (pairs != 1)
      lookup.node_single[n] = NO_SINGLE_PAIR;
    if ((uint64_t)flat->offset + 1 > lookup.pairs_need)
      lookup.pairs_need = (uint64_t)flat->offset + 1;
  }
}

/* Links check before the first member of list that compares greater, else
 * at the end; equal records keep their filing order. */
static void insert_sorted(file_check_t *check, rv_list_t *list)
{
  lookup.valid = 0;
  rv_list_t *pos;
  for (pos = list->next; pos != list; pos = pos->next) {
    if (compare_file_check(check, CHECK_OF(pos)) < 0)
      break;
  }
  rv_list_add_before(&check->list, pos);
}

void add_file_check(uint32_t offset, const unsigned char *signature, uint32_t length,
                    header_check_t header_check, file_type_stats_t *stats)
{
  add_file_check_next(offset, signature, length, NULL, 0, header_check, stats);
}

void add_file_check_next(uint32_t offset, const unsigned char *signature, uint32_t length,
                         const unsigned char *next_bytes, uint32_t next_count,
                         header_check_t header_check, file_type_stats_t *stats)
{
  file_check_t *check = (file_check_t *)alloc_zeroed_or_exit(sizeof(*check));
  check->next_bytes = next_bytes;
  check->next_count = next_count;
  check->signature = signature;
  check->length = length;
  check->offset = offset;
  check->header_check = header_check;
  check->stats = stats;
  insert_sorted(check, &file_check_plist);
}

file_check_index_t *new_file_check_index(file_check_t *check, rv_list_t *pos)
{
  lookup.valid = 0;
  file_check_index_t *node = (file_check_index_t *)alloc_zeroed_or_exit(sizeof(*node));
  for (unsigned int b = 0; b < 256; b++)
    rv_list_init(&node->buckets[b]);
  node->offset = check->offset;
  const unsigned int bucket = check->length > 0 ? check->signature[0] : 0;
  rv_list_add_tail(&check->list, &node->buckets[bucket]);
  rv_list_add_before(&node->list, pos);
  return node;
}

/* Files one record (already unlinked) into the index. */
static void index_file_check(file_check_t *check)
{
  if (check->length == 0) {
    new_file_check_index(check, &file_check_index);
    return;
  }
  for (rv_list_t *pos = file_check_index.next; pos != &file_check_index; pos = pos->next) {
    file_check_index_t *node = NODE_OF(pos);
    if (node->offset < check->offset)
      continue;
    if ((uint64_t)node->offset < (uint64_t)check->offset + check->length) {
      insert_sorted(check, &node->buckets[check->signature[node->offset - check->offset]]);
    } else {
      new_file_check_index(check, pos);
    }
    return;
  }
  new_file_check_index(check, &file_check_index);
}

file_type_stats_t *build_file_type_stats(const file_type_enable_t *table)
{
  size_t enabled = 0;
  for (const file_type_enable_t *row = table; row->format != NULL; row++) {
    if (row->enabled != 0)
      enabled++;
  }
  file_type_stats_t *stats =
      (file_type_stats_t *)alloc_zeroed_or_exit((enabled + 1) * sizeof(*stats));
  file_type_stats_t *next = stats;
  for (const file_type_enable_t *row = table; row->format != NULL; row++) {
    if (row->enabled == 0)
      continue;
    next->format = row->format;
    next->rejected = 0;
    next->recovered = 0;
    if (row->format->register_fn != NULL)
      row->format->register_fn(next);
    next++;
  }
  /* Greatest first, so records joining a bucket mostly land at its end. */
  unsigned int moved = 0;
  while (!rv_list_empty(&file_check_plist)) {
    file_check_t *check = CHECK_OF(file_check_plist.prev);
    rv_list_del(&check->list);
    index_file_check(check);
    moved++;
  }
  write_log(LOG_LEVEL_INFO, "%u first-level signatures enabled\n", moved);
  return stats;
}

static void free_check_list(rv_list_t *list)
{
  while (!rv_list_empty(list)) {
    rv_list_t *link = list->next;
    rv_list_del(link);
    free(CHECK_OF(link));
  }
}

void free_file_check_index(void)
{
  free_lookup();
  while (!rv_list_empty(&file_check_index)) {
    file_check_index_t *node = NODE_OF(file_check_index.next);
    for (unsigned int b = 0; b < 256; b++)
      free_check_list(&node->buckets[b]);
    rv_list_del(&node->list);
    free(node);
  }
}

void free_file_check_plist(void)
{
  free_check_list(&file_check_plist);
}

/* The byte at p and the byte after it as one pair index, p's byte low. */
static inline unsigned int pair_at(const unsigned char *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t pair;
  memcpy(&pair, p, sizeof(pair));
  return pair;
#else
  return (unsigned int)p[0] | (unsigned int)p[1] << 8;
#endif
}

static inline uint64_t pair_bit(const uint64_t *bits, unsigned int pair)
{
  return bits[pair >> 6] >> (pair & 63);
}

/* Whether some node's byte and next byte at block form an allowed pair;
 * every node's next byte must lie in the block. */
static inline int lookup_pairs_pass(const unsigned char *block)
{
  uint64_t any = 0;
  for (size_t n = 0; n < lookup.node_count; n++)
    any |= pair_bit(lookup.node_pairs[n].bits, pair_at(block + lookup.nodes[n].offset));
  return (int)(any & 1);
}

/* Up to this many nodes the first pass keeps offsets and tables at hand
 * and tests four blocks a round, fetching blocks this far ahead; the rest
 * go one at a time. */
#define FIRST_PASS_NODES 8
#define FIRST_PASS_AHEAD 8

uint64_t file_check_blocks_without_match(const unsigned char *block, uint32_t block_size,
                                         uint64_t count, uint32_t size)
{
  if (!lookup.valid)
    build_lookup();
  if (size <= lookup.pairs_need)
    return 0;
  const size_t nodes = lookup.node_count;
  uint64_t i = 0;
  if (nodes <= FIRST_PASS_NODES && count >= 4) {
    /* A node that allows one pair is compared with it, the others looked up. */
    uint32_t at[FIRST_PASS_NODES], single_at[FIRST_PASS_NODES];
    unsigned int single[FIRST_PASS_NODES];
    const uint64_t *bits[FIRST_PASS_NODES];
    size_t tables = 0, singles = 0;
    for (size_t n = 0; n < nodes; n++) {
      if (lookup.node_single[n] != NO_SINGLE_PAIR) {
        single_at[singles] = lookup.nodes[n].offset;
        single[singles++] = lookup.node_single[n];
      } else {
        at[tables] = lookup.nodes[n].offset;
        bits[tables++] = lookup.node_pairs[n].bits;
      }
    }
    const size_t last_byte = (size_t)lookup.pairs_need;
    for (; i + 4 <= count; i += 4) {
      const unsigned char *b0 = block + (size_t)i * block_size;
      const unsigned char *b1 = b0 + block_size;
      const unsigned char *b2 = b1 + block_size;
      const unsigned char *b3 = b2 + block_size;
      if (i + FIRST_PASS_AHEAD + 4 <= count) {
        const unsigned char *ahead = b0 + (size_t)FIRST_PASS_AHEAD * block_size;
        for (unsigned int k = 0; k < 4; k++, ahead += block_size) {
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + last_byte);
        }
      }
      uint64_t hit0 = 0, hit1 = 0, hit2 = 0, hit3 = 0;
      for (size_t n = 0; n < tables; n++) {
        hit0 |= pair_bit(bits[n], pair_at(b0 + at[n]));
        hit1 |= pair_bit(bits[n], pair_at(b1 + at[n]));
        hit2 |= pair_bit(bits[n], pair_at(b2 + at[n]));
        hit3 |= pair_bit(bits[n], pair_at(b3 + at[n]));
      }
      for (size_t n = 0; n < singles; n++) {
        hit0 |= pair_at(b0 + single_at[n]) == single[n];
        hit1 |= pair_at(b1 + single_at[n]) == single[n];
        hit2 |= pair_at(b2 + single_at[n]) == single[n];
        hit3 |= pair_at(b3 + single_at[n]) == single[n];
      }
      if (((hit0 | hit1 | hit2 | hit3) & 1) == 0)
        continue;
      if (hit0 & 1)
        return i;
      if (hit1 & 1)
        return i + 1;
      if (hit2 & 1)
        return i + 2;
      return i + 3;
    }
  }
  for (const unsigned char *b = block + (size_t)i * block_size; i < count; i++, b += block_size) {
    if (lookup_pairs_pass(b))
      return i;
  }
  return count;
}

uint64_t file_check_first_bytes_size(void)
{
  if (!lookup.valid)
    build_lookup();
  return lookup.pairs_need + 1;
}

/* The bucket of the node's byte at block when it allows the byte after it,
 * else NULL; the byte after is looked at only where it lies within size. */
static inline const lookup_bucket_t *node_bucket(const lookup_node_t *node,
                                                 const unsigned char *block, uint32_t size)
{
  const uint32_t index = node->bucket[block[node->offset]];
  if (index == 0)
    return NULL;
  const lookup_bucket_t *bucket = &lookup.buckets[index - 1];
  if (node->offset + 1 < size) {
    const unsigned int next = block[node->offset + 1];
    if ((bucket->second[next >> 6] >> (next & 63) & 1) == 0)
      return NULL;
  }
  return bucket;
}

int file_check_signatures_match(const unsigned char *block, uint32_t size, uint32_t readable)
{
  if (!lookup.valid)
    build_lookup();
  if (readable > size)
    readable = size;
  if (size > lookup.pairs_need && readable > lookup.pairs_need && !lookup_pairs_pass(block))
    return 0;
  const lookup_node_t *end = lookup.nodes + lookup.node_count;
  for (const lookup_node_t *node = lookup.nodes; node != end; node++) {
    if (node->offset >= size)
      continue;
    if (node->offset >= readable)
      return 1;
    /* An unread byte after the node's is taken as allowed. */
    const lookup_bucket_t *bucket = node_bucket(node, block, readable);
    if (bucket == NULL)
      continue;
    const file_check_t *const *member = lookup.checks + bucket->first;
    for (uint32_t i = 0; i < bucket->count; i++) {
      const file_check_t *check = member[i];
      if (check->header_check == NULL)
        continue;
      if (check->length == 0)
        return 1;
      const uint64_t reach = (uint64_t)check->offset + check->length;
      if (reach > size)
        continue;
      if (reach > readable || memcmp(block + check->offset, check->signature, check->length) == 0)
        return 1;
    }
  }
  return 0;
}

const file_check_t *file_check_lookup(const unsigned char *block, uint32_t size,
                                      uint32_t safe_header_only,
                                      const carve_record_t *current,
                                      carve_record_t *candidate)
{
  if (!lookup.valid)
    build_lookup();
  if (size > lookup.pairs_need && !lookup_pairs_pass(block))
    return NULL;
  const lookup_node_t *end = lookup.nodes + lookup.node_count;
  for (const lookup_node_t *node = lookup.nodes; node != end; node++) {
    if (node->offset >= size)
      continue;
    const lookup_bucket_t *bucket = node_bucket(node, block, size);
    if (bucket == NULL)
      continue;
    const file_check_t *const *member = lookup.checks + bucket->first;
    for (uint32_t i = 0; i < bucket->count; i++) {
      const file_check_t *check = member[i];
      if (check->length != 0) {
        if ((uint64_t)check->offset + check->length > size)
          continue;
        if (memcmp(block + check->offset, check->signature, check->length) != 0)
          continue;
      }
      if (check->header_check != NULL &&
          check->header_check(block, size, safe_header_only, current, candidate) != 0) {
        candidate->stats = check->stats;
        return check;
      }
    }
  }
  return NULL;
}

void reset_carve_record(carve_record_t *record)
{
  record->name[0] = '\0';
  rv_list_init(&record->extents.list);
  record->extents.first = 0;
  record->extents.last = 0;
  record->extents.data = 0;
  record->stats = NULL;
  record->rvfile = NULL;
  record->file_time = 0;
  record->size = 0;
  record->bytes_added = 0;
  record->extension = NULL;
  record->min_size = 0;
  record->good_offset = 0;
  record->error_offset = 0;
  record->extra_bytes = 0;
  record->calculated_size = 0;
  record->data_check_fn = NULL;
  record->file_check_fn = NULL;
  record->rename_fn = NULL;
  record->resume_offset = 0;
  record->resume_state = 0;
  record->flags = 0;
  record->joined = 0;
  record->readable = 0;
}

void copy_carve_record(carve_record_t *dst, const carve_record_t *src)
{
  if (dst == src)
    return;
  /* The name as text: most of its buffer is unused. */
  const size_t name = strnlen(src->name, sizeof(src->name) - 1);
  memcpy(dst->name, src->name, name);
  dst->name[name] = '\0';
  const size_t rest = offsetof(carve_record_t, extents);
  memcpy((char *)dst + rest, (const char *)src + rest, sizeof(*dst) - rest);
  rv_list_init(&dst->extents.list);
}

void free_carve_record_extents(carve_record_t *record)
{
  rv_list_t *head = &record->extents.list;
  while (!rv_list_empty(head)) {
    rv_list_t *link = head->next;
    rv_list_del(link);
    free(rv_list_entry(link, file_extent_t, list));
  }
}

void append_carve_extent(carve_record_t *record, uint64_t offset, uint64_t size)
{
  rv_list_t *head = &record->extents.list;
  file_extent_t *last =
      head->prev == head ? &record->extents : rv_list_entry(head->prev, file_extent_t, list);
  if (last->data == EXTENT_DATA && last->last == offset - 1) {
    last->last = offset + size - 1;
    return;
  }
  file_extent_t *extent = (file_extent_t *)alloc_zeroed_or_exit(sizeof(*extent));
  extent->first = offset;
  extent->last = offset + size - 1;
  extent->data = EXTENT_DATA;
  rv_list_add_tail(&extent->list, head);
}

int stop_at_calculated_size(const unsigned char *buffer, uint32_t buffer_size,
                            carve_record_t *record)
{
  (void)buffer;
  (void)buffer_size;
  if (record->size < record->calculated_size)
    return DC_CONTINUE;
  record->size = record->calculated_size;
  return DC_STOP;
}

int stop_on_zero_data(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  (void)record;
  for (uint32_t i = 0; i < buffer_size; i++) {
    if (buffer[i] != 0)
      return DC_CONTINUE;
  }
  return DC_STOP;
}

void fix_size_to_calculated(carve_record_t *record)
{
  if (record->size >= record->calculated_size)
    record->size = record->calculated_size;
  else
    record->size = 0;
}

/* Pieces are read backwards, each aligned to this many bytes: a multiple of
 * 4096, large enough that a long file costs few reads. */
#define RFIND_PIECE 65536u

/* Reads length bytes at offset of the file; 1 when all were read. */
static int read_at(rvfile_t *file, uint64_t offset, void *buffer, uint32_t length)
{
  if (length == 0)
    return 1;
  if (offset > INT32_MAX)
    return 0;
  if (rvfseek(file, (int32_t)offset, SEEK_SET) != 0)
    return 0;
  return rvfread(buffer, length, 1, file) == 1;
}

/* Index of the last occurrence of footer that starts below starts in
 * window (which holds at least starts + length - 1 bytes); -1 when none. */
static long last_in_window(const unsigned char *window, size_t starts, const unsigned char *footer,
                           uint32_t length)
{
  while (starts > 0) {
    const unsigned char *hit = (const unsigned char *)memrchr(window, footer[0], starts);
    if (hit == NULL)
      return -1;
    const size_t i = (size_t)(hit - window);
    if (memcmp(hit, footer, length) == 0)
      return (long)i;
    starts = i;
  }
  return -1;
}

uint64_t rfind_in_file(rvfile_t *file, uint64_t position, const unsigned char *footer,
                       uint32_t length)
{
  if (file == NULL || footer == NULL || length == 0 || position == 0)
    return 0;
  const uint64_t file_size = rvfile_size(file);
  if (position > file_size)
    position = file_size;
  /* A footer that begins before position may end after it. */
  uint64_t end = position + length - 1;
  if (end > file_size)
    end = file_size;
  /* One piece plus the head of the later piece, so that an occurrence that
   * straddles two pieces is seen. */
  const size_t carry_max = length - 1;
  unsigned char *window = (unsigned char *)alloc_zeroed_or_exit(RFIND_PIECE + carry_max + 1);
  size_t carry = 0;
  uint64_t found = 0;
  while (end > 0) {
    uint64_t start = (end - 1) & ~(uint64_t)(RFIND_PIECE - 1);
    const uint32_t piece = (uint32_t)(end - start);
    if (carry > 0)
      memmove(window + piece, window, carry);
    if (!read_at(file, start, window, piece))
      break;
    const size_t have = piece + carry;
    if (have >= length && start < position) {
      size_t starts = have - length + 1;
      if (position - start < starts)
        starts = (size_t)(position - start);
      const long at = last_in_window(window, starts, footer, length);
      if (at >= 0) {
        found = start + (uint64_t)at;
        break;
      }
    }
    carry = have < carry_max ? have : carry_max;
    end = start;
  }
  free(window);
  return found;
}

uint64_t cut_at_last_footer(carve_record_t *record, const unsigned char *footer,
                            uint32_t length, uint32_t extra)
{
  if (length == 0)
    return 0;
  if (record->size > extra) {
    const uint64_t at = rfind_in_file(record->rvfile, record->size - extra, footer, length);
    record->size = at != 0 ? at + length + extra : 0;
  }
  return record->size;
}

/* extend_size_over_newline looks only where this much of the file follows. */
#define NEWLINE_MIN_FOLLOWING 4096u

void extend_size_over_newline(carve_record_t *record, uint32_t flags)
{
  rvfile_t *file = record->rvfile;
  if (file == NULL)
    return;
  const uint64_t file_size = rvfile_size(file);
  if (record->size >= file_size || file_size - record->size < NEWLINE_MIN_FOLLOWING)
    return;
  unsigned char head[2];
  if (!read_at(file, record->size, head, sizeof(head)))
    return;
  if (head[0] == '\n' && (flags & CARVE_FLAG_LF) != 0)
    record->size += 1;
  else if (head[0] == '\r' && head[1] == '\n' && (flags & CARVE_FLAG_CRLF) != 0)
    record->size += 2;
  else if (head[0] == '\r' && (flags & CARVE_FLAG_CR) != 0)
    record->size += 1;
}

void carved_file_rename(const char *name, const char *suffix, uint32_t size, uint32_t offset,
                        const char *new_extension)
{
  rvrename(name, suffix, size, offset, new_extension);
}
