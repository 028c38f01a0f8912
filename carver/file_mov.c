/* QuickTime, MP4, 3GPP and JPEG 2000 files: a chain of atoms, each a
 * big-endian 32-bit size (1: a 64-bit size follows the type) and a type. */
#include "carver/file_mov.h"

#include <inttypes.h>
#include <string.h>

#include "carver/file_common.h"
#include "carver/file_formats.h"
#include "carver/rvfile.h"
#include "disklayer/image/engine_log.h"

/* Atom header: size (4), type (4), the 64-bit size (8) when size is 1. */
#define ATOM_TYPE_AT 4u
#define ATOM_HEADER 8u
#define ATOM_LARGE_SIZE_AT 8u
#define ATOM_LARGE_HEADER 16u
/* Largest preview and movie-header atoms a block may start with. */
#define MOV_MAX_PREVIEW_ATOM 256u
#define MOV_MAX_MOOV_ATOM 16777216u
/* Bytes of the file mov_rename reads. */
#define MOV_RENAME_HEAD 512u

/* Types that can open a file. The jP atom of JPEG 2000 stands only here and uuid only among the
   known atoms, since mov_header_check passes over jP itself and hands on after a later atom. */
static const char *const first_atoms[] = {"cmov", "cmvd", "dcom", "free", "ftyp", "jp2h",
                                          "mdat", "mdia", "moov", "PICT", "pnot", "skip",
                                          "stbl", "trak", "wide", "jP  "};
/* Atoms the data check follows. */
static const char *const known_atoms[] = {"cmov", "cmvd", "dcom", "free", "ftyp", "jp2h",
                                          "mdat", "mdia", "moov", "PICT", "pnot", "skip",
                                          "stbl", "trak", "uuid", "wide"};

void mov_register(file_type_stats_t *stats)
{
  for (size_t i = 0; i < sizeof(first_atoms) / sizeof(first_atoms[0]); i++)
    add_file_check(ATOM_TYPE_AT, (const unsigned char *)first_atoms[i], 4, mov_header_check,
                   stats);
}

/* Size of the atom at p with avail bytes readable: 0 when it is invalid,
 * 1 when the 64-bit size is not readable. */
static uint64_t atom_size(const unsigned char *p, uint64_t avail)
{
  const uint64_t s = be32(p);
  /* 1 can double as the answer for an unreadable size because no valid atom is that short: a
     32-bit size below 8 or a 64-bit one below 16 could not cover its own header and gives 0.
     Callers make sure that the 8 header bytes are readable. */
  if (s == 1) {
    if (avail < ATOM_LARGE_HEADER)
      return 1;
    const uint64_t large = be64(p + ATOM_LARGE_SIZE_AT);
    return large < ATOM_LARGE_HEADER ? 0 : large;
  }
  return s < ATOM_HEADER ? 0 : s;
}

static int is_type(const unsigned char *p, const char *type)
{
  return memcmp(p + ATOM_TYPE_AT, type, 4) == 0;
}

static int contains(const unsigned char *area, uint64_t length, const char *text)
{
  const size_t n = strlen(text);
  for (uint64_t i = 0; i + n <= length; i++)
    if (memcmp(area + i, text, n) == 0)
      return 1;
  return 0;
}

/* Extension from the brands of an ftyp atom; null when none is known. */
static const char *ftyp_extension(const unsigned char *area, uint64_t length, int *rename)
{
  static const struct {
    const char *brand;
    const char *extension;
  } brands[] = {{"isom", "mp4"}, {"mp41", "mp4"}, {"mp42", "mp4"}, {"mmp4", "mp4"},
                {"M4B", "mp4"},  {"M4P", "mp4"},  {"M4A", "acc"},  {"3gp", "3gp"},
                {"3g2", "3g2"},  {"jp2", "jp2"},  {"qt", "mov"}};
  /* Table order decides, not the order in the atom: an ftyp listing both qt and isom gives mp4, as
     isom is tried first. */
  for (size_t b = 0; b < sizeof(brands) / sizeof(brands[0]); b++) {
    if (contains(area, length, brands[b].brand)) {
      *rename = strcmp(brands[b].brand, "qt") == 0;
      return brands[b].extension;
    }
  }
  return NULL;
}

int mov_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  const uint64_t size = buffer_size;
  if (size < ATOM_HEADER)
    return 0;
  /* An open mov file whose followed atoms end exactly here expects its next atom at this place, so
     that atom continues it. Only ftyp may begin a new file there. */
  if (carve_format_is(current, "mov") && current->calculated_size == current->size &&
      !is_type(buffer, "ftyp"))
    return 0;
  for (uint64_t i = 0; i < size - ATOM_HEADER;) {
    if (i > UINT32_MAX)
      return 0;
    const uint64_t s = atom_size(buffer + i, size - i);
    /* Accepted sizes are at least 8, so i moves on with every pass, and i + s cannot wrap. */
    if (s <= 1 || s > UINT64_MAX - i)
      return 0;
    const unsigned char *atom = buffer + i;
    const char *extension = NULL;
    int rename = 0;
    if (is_type(atom, "pnot") || is_type(atom, "wide")) {
      if (s > MOV_MAX_PREVIEW_ATOM)
        return 0;
      extension = "mov";
    } else if (is_type(atom, "moov")) {
      if (s > MOV_MAX_MOOV_ATOM)
        return 0;
      extension = "mov";
      rename = 1;
    } else if (is_type(atom, "mdat")) {
      extension = "mov";
    } else if (is_type(atom, "ftyp")) {
      /* The atom may run past the block, so the brand search is cut to what is present; both
         lengths are at least 8, which keeps the subtraction below from wrapping. */
      const uint64_t in_block = s < size - i ? s : size - i;
      extension = ftyp_extension(atom + ATOM_HEADER, in_block - ATOM_HEADER, &rename);
    }
    /* An ftyp without a known brand leaves extension null and the walk goes on: a following moov
       or mdat can still decide. */
    if (extension != NULL) {
      reset_carve_record(candidate);
      candidate->extension = extension;
      /* This is where mov_atom_data_check takes over. A 12-byte jP atom followed by a 20-byte ftyp
         with the jp2 brand gives 12 + 20 = 32. */
      candidate->calculated_size = i + s;
      candidate->data_check_fn = mov_atom_data_check;
      candidate->file_check_fn = fix_size_to_calculated;
      if (rename)
        candidate->rename_fn = mov_rename;
      return 1;
    }
    i += s;
  }
  return 0;
}

int mov_atom_data_check(const unsigned char *buffer, uint32_t buffer_size, carve_record_t *record)
{
  uint64_t p = record->calculated_size;
  while (window_has(record, buffer_size, p, ATOM_HEADER + 1)) {
    const uint64_t at = window_index(record, buffer_size, p);
    const uint64_t s = atom_size(buffer + at, buffer_size - at);
    /* calculated_size still points to this atom, so the next call reads its header again with more
       bytes. */
    if (s == 1)
      return DC_CONTINUE;
    if (s == 0)
      return DC_STOP;
    const unsigned char *type = buffer + at + ATOM_TYPE_AT;
    int known = 0;
    for (size_t k = 0; k < sizeof(known_atoms) / sizeof(known_atoms[0]) && !known; k++)
      known = memcmp(type, known_atoms[k], 4) == 0;
    if (!known) {
      if (type[0] != 0 || type[1] != 0 || type[2] != 0 || type[3] != 0)
        write_log(LOG_LEVEL_WARNING, "file_mov: unknown atom 0x%02x%02x%02x%02x at %" PRIu64 "\n",
                  type[0], type[1], type[2], type[3], p);
      return DC_STOP;
    }
    if (s > UINT64_MAX - p)
      return DC_STOP;
    p += s;
    /* Stored after every atom, so that a stop leaves it at the end of the last atom followed and
       the next block resumes there. */
    record->calculated_size = p;
  }
  return DC_CONTINUE;
}

void mov_rename(carve_record_t *record)
{
  unsigned char head[MOV_RENAME_HEAD];
  rvfile_t *file = rvfopen(record->name, "r");
  if (file == NULL || rvfread(head, sizeof(head), 1, file) != 1)
    return;
  /* Ends the text after the four type bytes at 4 to 7, where the name is taken from. */
  head[8] = 0;
  carved_file_rename(record->name, (const char *)head, sizeof(head), ATOM_TYPE_AT, NULL);
}
