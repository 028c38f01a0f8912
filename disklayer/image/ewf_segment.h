/* The layout of an EWF segment file as the image back end checks it before
 * libewf reads it: the chain of sections, and the chunk tables, whose
 * offsets size the buffer libewf allocates for each chunk it reads. */
#ifndef RV_EWF_SEGMENT_H
#define RV_EWF_SEGMENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A segment file starts with a 13-byte file header:
 *    0  signature "EVF" 09 0D 0A FF 00 (8 bytes)
 *    8  u8  fields start, 1
 *    9  u16 segment number, from 1
 *   11  u16 fields end, 0
 * then a chain of sections, each behind a 76-byte descriptor:
 *    0  type, NUL-padded (16 bytes): "header", "volume", "sectors",
 *       "table", "table2", "data", "next", "done", ...
 *   16  u64 file offset of the next section's descriptor
 *   24  u64 size of the section, its descriptor included
 *   32  padding (40 bytes)
 *   72  u32 Adler-32 of bytes 0 to 71
 * The chain ends at a "next" section (more segment files follow) or "done". */
enum {
  EWF_FILE_HEADER_SIZE = 13,
  EWF_SECTION_DESCRIPTOR_SIZE = 76,
  EWF_SECTION_TYPE_SIZE = 16
};

typedef struct ewf_section {
  char type[EWF_SECTION_TYPE_SIZE + 1]; /* NUL-terminated */
  uint64_t at;     /* file offset of the descriptor */
  uint64_t next;   /* the next section's offset, as stored */
  uint64_t size;   /* as stored, descriptor included */
  uint64_t behind; /* bytes of the file behind the descriptor */
} ewf_section;

/* Whether the section is of the given type. */
int ewf_section_is(const ewf_section *section, const char *type);

/* Called for each section of the chain; a non-zero result ends the walk
 * with that result. */
typedef int (*ewf_section_visit)(int fd, const ewf_section *section, void *context);

/* Walks the sections of the segment file open as fd (file_size bytes) from
 * the first behind the file header: 0 when the chain ends at a "next" or
 * "done" section, -1 when a descriptor cannot be read, its checksum fails or
 * a next offset does not move forward (the walk always ends), else what
 * visit returned. */
int ewf_walk_sections(int fd, uint64_t file_size, ewf_section_visit visit, void *context);

/* A "table" (or its copy "table2") section's data:
 *    0  u32 number of entries
 *    4  padding (4 bytes)
 *    8  u64 base offset, to which the entries are relative
 *   16  padding (4 bytes)
 *   20  u32 Adler-32 of bytes 0 to 19
 *   24  the entries, u32 each: bit 31 set for a compressed chunk, bits 0 to
 *       30 the chunk's offset from the base; in segment files beyond
 *       2 GiB (EnCase 6.7), from the first chunk past 2 GiB on, the whole
 *       32 bits are the offset of an uncompressed chunk; behind them the
 *       u32 Adler-32 of the entries
 * A chunk's stored size runs to the next entry's offset; the last chunk's
 * to the start of the table when a "sectors" section in front holds the
 * chunks (EnCase 2 and later), else to the end of the table section, which
 * then holds the chunks behind its entries (EnCase 1, SMART). */
enum {
  EWF_TABLE_HEADER_SIZE = 24,
  EWF_TABLE_ENTRY_SIZE = 4
};

/* Whether the count entries of a table section read whole from the file
 * and match the Adler-32 stored behind them: libewf takes the chunks of a
 * table that fails this from its "table2" copy. */
int ewf_table_entries_sound(int fd, const ewf_section *table, uint32_t count);

/* What libewf makes of a "table" or "table2" section. */
typedef enum ewf_table_verdict {
  EWF_TABLE_HELD = 0,       /* its chunks are read */
  EWF_TABLE_CUT,            /* it runs past the file's end: the file was cut there */
  EWF_TABLE_OVERFULL,       /* it lists more entries than its section has room for */
  EWF_TABLE_CHECKSUM_FAILS  /* its entries fail their checksum: its copy decides */
} ewf_table_verdict;

typedef struct ewf_table {
  uint32_t count; /* entries, as stored */
  uint64_t base;  /* the offset the entries are relative to */
  ewf_table_verdict verdict;
} ewf_table;

/* Reads and judges the table section of the segment file open as fd, the
 * one judgement of a sound table for every reader of the layout; its
 * entries carry a checksum when checksummed (its chunks lie in a "sectors"
 * section in front). The verdict, also kept in table. */
ewf_table_verdict ewf_judge_table(int fd, const ewf_section *section, int checksummed, ewf_table *table);

/* Why a chunk table is refused. */
typedef enum ewf_table_fault_kind {
  EWF_TABLE_SOUND = 0,
  EWF_TABLE_TOO_MANY,    /* more entries than the section has room for */
  EWF_TABLE_FALLING,     /* a chunk ends at or before its start */
  EWF_TABLE_CHUNK_TOO_BIG /* a chunk stores more than a chunk can take */
} ewf_table_fault_kind;

typedef struct ewf_table_fault {
  ewf_table_fault_kind kind;
  uint64_t table_at; /* file offset of the table section */
  uint32_t entry;    /* the chunk's entry, from 0; EWF_TABLE_TOO_MANY: the count */
  uint64_t stored;   /* EWF_TABLE_CHUNK_TOO_BIG: the bytes it stores */
  uint64_t limit;    /* EWF_TABLE_CHUNK_TOO_BIG: the most a chunk may store */
} ewf_table_fault;

/* The most bytes one chunk of chunk_bytes may store: the chunk and its
 * checksum, or zlib's bound of its compressed form, whichever is more. */
uint64_t ewf_stored_chunk_limit(uint32_t chunk_bytes);

/* Checks every chunk table of the segment file at path: its entries fit in
 * the section, chunk offsets rise, and no chunk stores more than
 * ewf_stored_chunk_limit(chunk_bytes). 1 when sound, 0 with fault filled in
 * when a table breaks that, -1 when the file cannot be opened or its chain
 * of sections followed to its end, a table running past the file's end
 * included (tables met before are checked). */
int ewf_check_chunk_tables(const char *path, uint32_t chunk_bytes, ewf_table_fault *fault);

#ifdef __cplusplus
}
#endif

#endif
