/* The byte searches with one body per level and the level chosen once. */
#include "carver/byte_search.h"

#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define RV_BYTE_SEARCH_X86 1
#include <immintrin.h>
#else
#define RV_BYTE_SEARCH_X86 0
#endif

#include "carver/jpg_markers.h"

/* ---- First occurrence of a byte string ----------------------------------- */

#define FIND_BYTES_MISSES 16u
#define FIND_BYTES_MISS_SPACING 32u

/* Gives up on the quick scan for memmem, which stays linear on bytes that
 * keep matching the needle's ends, after more false candidates than
 * FIND_BYTES_MISSES plus one per FIND_BYTES_MISS_SPACING bytes searched. */
static int too_many_misses(size_t *misses, size_t searched)
{
  return ++*misses > FIND_BYTES_MISSES + searched / FIND_BYTES_MISS_SPACING;
}

/* The bodies below take a needle of at least 2 bytes and a buffer at least
 * as long. */
static const unsigned char *find_bytes_scalar(const unsigned char *buffer, size_t size,
                                              const unsigned char *needle, size_t length)
{
  const unsigned char *const end = buffer + size;
  /* Where a match can begin: up to length bytes before the end. */
  size_t starts = size - length + 1;
  const unsigned char *at = buffer;
  size_t misses = 0;
  while ((at = (const unsigned char *)memchr(at, needle[0], starts)) != NULL) {
    if (at[length - 1] == needle[length - 1] && memcmp(at + 1, needle + 1, length - 1) == 0)
      return at;
    at++;
    starts = (size_t)(end - at) - (length - 1);
    if (starts == 0)
      return NULL;
    if (too_many_misses(&misses, (size_t)(at - buffer)))
      return (const unsigned char *)memmem(at, (size_t)(end - at), needle, length);
  }
  return NULL;
}

#if RV_BYTE_SEARCH_X86
/* The starts a wide scan leaves at the end (fewer than 64), one at a time. */
static const unsigned char *find_bytes_narrow(const unsigned char *buffer, size_t from,
                                              size_t starts, const unsigned char *needle,
                                              size_t length)
{
  for (size_t i = from; i < starts; i++) {
    if (buffer[i] == needle[0] && buffer[i + length - 1] == needle[length - 1] &&
        memcmp(buffer + i + 1, needle + 1, length - 2) == 0)
      return buffer + i;
  }
  return NULL;
}

/* Every start in mask (bit b: start at + b) compared in full. 1 when the
 * search is over, *result holding the match, or what memmem finds once the
 * misses call for it; 0 to go on. */
static int find_bytes_candidates(const unsigned char *buffer, size_t size, size_t at,
                                 uint64_t mask, const unsigned char *needle, size_t length,
                                 size_t *misses, const unsigned char **result)
{
  while (mask != 0) {
    const size_t start = at + (size_t)__builtin_ctzll(mask);
    if (memcmp(buffer + start + 1, needle + 1, length - 2) == 0) {
      *result = buffer + start;
      return 1;
    }
    if (too_many_misses(misses, start)) {
      *result = (const unsigned char *)memmem(buffer + start + 1, size - start - 1, needle, length);
      return 1;
    }
    mask &= mask - 1;
  }
  return 0;
}

/* 64 starts a round, from start i on: where the first and the last byte of
 * the needle both match, the rest is compared. */
__attribute__((target("avx2"))) static const unsigned char *
find_bytes_avx2_from(const unsigned char *buffer, size_t size, const unsigned char *needle,
                     size_t length, size_t i, size_t *misses)
{
  const __m256i first = _mm256_set1_epi8((char)needle[0]);
  const __m256i last = _mm256_set1_epi8((char)needle[length - 1]);
  const size_t starts = size - length + 1;
  const unsigned char *result;
  /* One branch for both halves of a round. */
  for (; i + 64 <= starts; i += 64) {
    const unsigned char *at = buffer + i;
    const __m256i low = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(const void *)at), first),
        _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(const void *)(at + length - 1)),
                          last));
    const __m256i high = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(const void *)(at + 32)), first),
        _mm256_cmpeq_epi8(
            _mm256_loadu_si256((const __m256i *)(const void *)(at + 32 + length - 1)), last));
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high)))
      continue;
    if (find_bytes_candidates(buffer, size, i, (uint32_t)_mm256_movemask_epi8(low), needle,
                              length, misses, &result) ||
        find_bytes_candidates(buffer, size, i + 32, (uint32_t)_mm256_movemask_epi8(high),
                              needle, length, misses, &result))
      return result;
  }
  return find_bytes_narrow(buffer, i, starts, needle, length);
}

static const unsigned char *find_bytes_avx2(const unsigned char *buffer, size_t size,
                                            const unsigned char *needle, size_t length)
{
  size_t misses = 0;
  return find_bytes_avx2_from(buffer, size, needle, length, 0, &misses);
}

/* Zero in each byte whose start has both ends of the needle. */
__attribute__((target("avx512bw"))) static inline __m512i
ends_differ(const unsigned char *at, size_t length, __m512i first, __m512i last)
{
  return _mm512_or_si512(
      _mm512_xor_si512(_mm512_loadu_si512((const void *)at), first),
      _mm512_xor_si512(_mm512_loadu_si512((const void *)(at + length - 1)), last));
}

/* 256 starts a round, with one test for the whole round; the starts left go
 * through the AVX2 rounds. */
__attribute__((target("avx512bw"))) static const unsigned char *
find_bytes_avx512(const unsigned char *buffer, size_t size, const unsigned char *needle,
                  size_t length)
{
  const __m512i first = _mm512_set1_epi8((char)needle[0]);
  const __m512i last = _mm512_set1_epi8((char)needle[length - 1]);
  const size_t starts = size - length + 1;
  size_t misses = 0;
  size_t i = 0;
  const unsigned char *result;
  for (; i + 256 <= starts; i += 256) {
    const unsigned char *at = buffer + i;
    const __m512i d0 = ends_differ(at, length, first, last);
    const __m512i d1 = ends_differ(at + 64, length, first, last);
    const __m512i d2 = ends_differ(at + 128, length, first, last);
    const __m512i d3 = ends_differ(at + 192, length, first, last);
    const __m512i low = _mm512_min_epu8(_mm512_min_epu8(d0, d1), _mm512_min_epu8(d2, d3));
    if (_mm512_test_epi8_mask(low, low) == ~(__mmask64)0)
      continue;
    if (find_bytes_candidates(buffer, size, i, _mm512_testn_epi8_mask(d0, d0), needle, length,
                              &misses, &result) ||
        find_bytes_candidates(buffer, size, i + 64, _mm512_testn_epi8_mask(d1, d1), needle,
                              length, &misses, &result) ||
        find_bytes_candidates(buffer, size, i + 128, _mm512_testn_epi8_mask(d2, d2), needle,
                              length, &misses, &result) ||
        find_bytes_candidates(buffer, size, i + 192, _mm512_testn_epi8_mask(d3, d3), needle,
                              length, &misses, &result))
      return result;
  }
  return find_bytes_avx2_from(buffer, size, needle, length, i, &misses);
}
#endif

/* ---- End of a JPEG scan's data ------------------------------------------- */

/* Whether the byte after a mark keeps the scan's data going: a stuffed zero
 * or a restart marker. */
static inline int inside_scan(unsigned char b)
{
  return b == 0x00 || (b >= JPG_RST0 && b <= JPG_RST7);
}

static size_t jpg_end_mark_scalar(const unsigned char *buffer, size_t from, size_t last)
{
  while (from < last) {
    const unsigned char *mark =
        (const unsigned char *)memchr(buffer + from, JPG_MARK, last - from);
    if (mark == NULL)
      break;
    const size_t i = (size_t)(mark - buffer);
    if (!inside_scan(buffer[i + 1]))
      return i;
    from = i + 1;
  }
  return last;
}

#if RV_BYTE_SEARCH_X86
/* 32 marks a round: scan data holds a mark every few hundred bytes, nearly
 * all of them stuffed. */
__attribute__((target("avx2"))) static size_t
jpg_end_mark_avx2(const unsigned char *buffer, size_t from, size_t last)
{
  const __m256i mark = _mm256_set1_epi8((char)JPG_MARK);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i restart_bits = _mm256_set1_epi8((char)0xF8);
  const __m256i restart = _mm256_set1_epi8((char)JPG_RST0);
  size_t i = from;
  for (; i + 32 <= last; i += 32) {
    const __m256i here = _mm256_loadu_si256((const __m256i *)(const void *)(buffer + i));
    const __m256i next = _mm256_loadu_si256((const __m256i *)(const void *)(buffer + i + 1));
    const __m256i inside =
        _mm256_or_si256(_mm256_cmpeq_epi8(next, zero),
                        _mm256_cmpeq_epi8(_mm256_and_si256(next, restart_bits), restart));
    const uint32_t found = (uint32_t)_mm256_movemask_epi8(
        _mm256_andnot_si256(inside, _mm256_cmpeq_epi8(here, mark)));
    if (found != 0)
      return i + (size_t)__builtin_ctz(found);
  }
  return jpg_end_mark_scalar(buffer, i, last);
}
#endif

/* ---- Dispatch ------------------------------------------------------------ */

typedef struct {
  const unsigned char *(*find)(const unsigned char *buffer, size_t size,
                               const unsigned char *needle, size_t length);
  size_t (*jpg_end_mark)(const unsigned char *buffer, size_t from, size_t last);
} byte_search_bodies_t;

/* The end-mark search has no AVX-512BW body: that level keeps the AVX2 one. */
static const byte_search_bodies_t level_bodies[BYTE_SEARCH_LEVELS] = {
    [BYTE_SEARCH_SCALAR] = {find_bytes_scalar, jpg_end_mark_scalar},
#if RV_BYTE_SEARCH_X86
    [BYTE_SEARCH_AVX2] = {find_bytes_avx2, jpg_end_mark_avx2},
    [BYTE_SEARCH_AVX512BW] = {find_bytes_avx512, jpg_end_mark_avx2},
#endif
};

/* -1 until the first search chooses. */
static atomic_int level_in_use = -1;

byte_search_level_t byte_search_best_level(void)
{
#if RV_BYTE_SEARCH_X86
  /* The AVX-512BW bodies end in the AVX2 ones. */
  if (__builtin_cpu_supports("avx2")) {
    if (__builtin_cpu_supports("avx512bw"))
      return BYTE_SEARCH_AVX512BW;
    return BYTE_SEARCH_AVX2;
  }
#endif
  return BYTE_SEARCH_SCALAR;
}

byte_search_level_t byte_search_level(void)
{
  int level = atomic_load_explicit(&level_in_use, memory_order_relaxed);
  if (level < 0) {
    /* A level forced meanwhile stays. */
    int unchosen = -1;
    atomic_compare_exchange_strong(&level_in_use, &unchosen, (int)byte_search_best_level());
    level = atomic_load(&level_in_use);
  }
  return (byte_search_level_t)level;
}

int byte_search_use_level(byte_search_level_t level)
{
  if ((int)level < 0 || level > byte_search_best_level())
    return -1;
  atomic_store(&level_in_use, (int)level);
  return 0;
}

const unsigned char *find_bytes(const unsigned char *buffer, size_t size,
                                const void *bytes, size_t length)
{
  if (length == 0)
    return buffer;
  if (buffer == NULL || size < length)
    return NULL;
  const unsigned char *needle = (const unsigned char *)bytes;
  if (length == 1)
    return (const unsigned char *)memchr(buffer, needle[0], size);
  return level_bodies[byte_search_level()].find(buffer, size, needle, length);
}

size_t find_jpg_end_mark(const unsigned char *buffer, size_t from, size_t last)
{
  return level_bodies[byte_search_level()].jpg_end_mark(buffer, from, last);
}
