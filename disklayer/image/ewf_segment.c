/* EWF segment file layout: the chain of sections and the chunk tables. */
#include "disklayer/image/ewf_segment.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "disklayer/image/le.h"

enum {
  DESCRIPTOR_NEXT_AT = 16,
  DESCRIPTOR_SIZE_AT = 24,
  DESCRIPTOR_CHECKSUM_AT = 72,
  TABLE_COUNT_AT = 0,
  TABLE_BASE_AT = 8,
  TABLE_OFFSET_MASK = 0x7FFFFFFF,
  ENTRIES_PER_READ = 4096 /* the entries are read a block at a time */
};

int ewf_section_is(const ewf_section *section, const char *type)
{
  return strcmp(section->type, type) == 0;
}

/* All n bytes at offset, or -1. */
static int read_exactly(int fd, void *buffer, size_t n, uint64_t offset)
{
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, (unsigned char *)buffer + done, n - done, (off_t)(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return -1;
    done += (size_t)got;
  }
  return 0;
}

int ewf_walk_sections(int fd, uint64_t file_size, ewf_section_visit visit, void *context)
{
  unsigned char descriptor[EWF_SECTION_DESCRIPTOR_SIZE];
  uint64_t offset = EWF_FILE_HEADER_SIZE;
  while (offset <= file_size && file_size - offset >= sizeof descriptor) {
    ewf_section section;
    int result;
    if (read_exactly(fd, descriptor, sizeof descriptor, offset) != 0)
      return -1;
    /* libewf reads no section behind a descriptor whose checksum fails. */
    if (adler32(1, descriptor, DESCRIPTOR_CHECKSUM_AT) != le32(descriptor + DESCRIPTOR_CHECKSUM_AT))
      return -1;
    memcpy(section.type, descriptor, EWF_SECTION_TYPE_SIZE);
    section.type[EWF_SECTION_TYPE_SIZE] = '\0';
    section.at = offset;
    section.next = le64(descriptor + DESCRIPTOR_NEXT_AT);
    section.size = le64(descriptor + DESCRIPTOR_SIZE_AT);
    section.behind = file_size - offset - sizeof descriptor;
    result = visit(fd, &section, context);
    if (result != 0)
      return result;
    if (ewf_section_is(&section, "done") || ewf_section_is(&section, "next"))
      return 0;
    if (section.next <= offset)
      return -1;
    offset = section.next;
  }
  return -1;
}

int ewf_table_entries_sound(int fd, const ewf_section *table, uint32_t count)
{
  unsigned char block[ENTRIES_PER_READ * EWF_TABLE_ENTRY_SIZE];
  const uint64_t entries_at = table->at + EWF_SECTION_DESCRIPTOR_SIZE + EWF_TABLE_HEADER_SIZE;
  const uint64_t bytes = (uint64_t)count * EWF_TABLE_ENTRY_SIZE;
  uLong sum = adler32(0, NULL, 0);
  uint64_t done;
  if (table->behind < EWF_TABLE_HEADER_SIZE || table->behind - EWF_TABLE_HEADER_SIZE < bytes + 4)
    return 0;
  for (done = 0; done < bytes; done += sizeof block) {
    const size_t n = bytes - done < sizeof block ? (size_t)(bytes - done) : sizeof block;
    if (read_exactly(fd, block, n, entries_at + done) != 0)
      return 0;
    sum = adler32(sum, block, (uInt)n);
  }
  if (read_exactly(fd, block, 4, entries_at + bytes) != 0)
    return 0;
  return (uint32_t)sum == le32(block);
}

ewf_table_verdict ewf_judge_table(int fd, const ewf_section *section, int checksummed, ewf_table *table)
{
  const uint64_t data_at = section->at + EWF_SECTION_DESCRIPTOR_SIZE;
  unsigned char header[EWF_TABLE_HEADER_SIZE];
  uint64_t room;
  memset(table, 0, sizeof *table);
  table->verdict = EWF_TABLE_CUT;
  if (section->behind < sizeof header || read_exactly(fd, header, sizeof header, data_at) != 0)
    return table->verdict;
  table->count = le32(header + TABLE_COUNT_AT);
  table->base = le64(header + TABLE_BASE_AT);
  room = section->size < EWF_SECTION_DESCRIPTOR_SIZE + sizeof header
             ? 0
             : (section->size - EWF_SECTION_DESCRIPTOR_SIZE - sizeof header) / EWF_TABLE_ENTRY_SIZE;
  if (table->count > room)
    table->verdict = EWF_TABLE_OVERFULL;
  else if (section->size - EWF_SECTION_DESCRIPTOR_SIZE > section->behind)
    table->verdict = EWF_TABLE_CUT; /* the section, its entries in it, runs past the file's end */
  else if (checksummed && !ewf_table_entries_sound(fd, section, table->count))
    table->verdict = EWF_TABLE_CHECKSUM_FAILS;
  else
    table->verdict = EWF_TABLE_HELD;
  return table->verdict;
}

uint64_t ewf_stored_chunk_limit(uint32_t chunk_bytes)
{
  const uint64_t plain = (uint64_t)chunk_bytes + 4;
  const uint64_t compressed = compressBound(chunk_bytes);
  return plain > compressed ? plain : compressed;
}

typedef struct table_check {
  uint64_t limit;
  /* A "sectors" section met since the last table: the chunks of the next
   * table lie in it. */
  int sectors_pending;
  /* Where the last chunk of the current table and its copy ends; 0 before
   * the first table. */
  uint64_t chunks_end;
  ewf_table_fault *fault;
} table_check;

static int table_fault(table_check *check, const ewf_section *table, ewf_table_fault_kind kind,
                       uint32_t entry, uint64_t stored)
{
  check->fault->kind = kind;
  check->fault->table_at = table->at;
  check->fault->entry = entry;
  check->fault->stored = stored;
  check->fault->limit = check->limit;
  return 1;
}

/* Where the chunks of this table end. A copy ("table2") ends where the
 * table it follows does. */
static uint64_t chunks_end_of(table_check *check, const ewf_section *table)
{
  const uint64_t section_end = table->size > UINT64_MAX - table->at ? UINT64_MAX : table->at + table->size;
  if (ewf_section_is(table, "table2") && check->chunks_end != 0 && !check->sectors_pending)
    return check->chunks_end;
  if (check->sectors_pending)
    check->chunks_end = table->at;
  else /* the chunks are the section's own: its end, by either field */
    check->chunks_end = section_end > table->next ? section_end : table->next;
  check->sectors_pending = 0;
  return check->chunks_end;
}

/* One chunk of entry, starting at start, ending at end (the next chunk's
 * start or the end of the chunks). */
static int check_chunk(table_check *check, const ewf_section *table, uint32_t entry, uint64_t start,
                       uint64_t end)
{
  if (end <= start)
    return table_fault(check, table, EWF_TABLE_FALLING, entry, 0);
  if (end - start > check->limit)
    return table_fault(check, table, EWF_TABLE_CHUNK_TOO_BIG, entry, end - start);
  return 0;
}

static int check_table(int fd, const ewf_section *table, table_check *check)
{
  const uint64_t data_at = table->at + EWF_SECTION_DESCRIPTOR_SIZE;
  unsigned char entries[ENTRIES_PER_READ * EWF_TABLE_ENTRY_SIZE];
  ewf_table judged;
  uint64_t base, end, start = 0;
  uint32_t count, i, raw;
  int whole = 0; /* the entries are whole offsets */
  /* A table that runs past the file's end is where the segment file was cut
   * short: the walk ends there, its chunks are not read. A table whose
   * entries fail their checksum is checked all the same, so its checksum is
   * not asked for. */
  switch (ewf_judge_table(fd, table, 0, &judged)) {
  case EWF_TABLE_CUT:
    return -1;
  case EWF_TABLE_OVERFULL:
    return table_fault(check, table, EWF_TABLE_TOO_MANY, judged.count, 0);
  default:
    break;
  }
  count = judged.count;
  base = judged.base;
  /* Chunk offsets beyond 64 bits cannot be read. */
  if (base > UINT64_MAX - UINT32_MAX)
    return table_fault(check, table, EWF_TABLE_FALLING, 0, 0);
  end = chunks_end_of(check, table);
  for (i = 0; i < count; i++) {
    const uint32_t in_block = i % ENTRIES_PER_READ;
    uint64_t offset;
    if (in_block == 0) {
      const uint32_t n = count - i < ENTRIES_PER_READ ? count - i : ENTRIES_PER_READ;
      if (read_exactly(fd, entries, (size_t)n * EWF_TABLE_ENTRY_SIZE,
                       data_at + EWF_TABLE_HEADER_SIZE + (uint64_t)i * EWF_TABLE_ENTRY_SIZE) != 0)
        return -1;
    }
    raw = le32(entries + in_block * EWF_TABLE_ENTRY_SIZE);
    offset = whole ? raw : raw & TABLE_OFFSET_MASK;
    /* EnCase 6.7 writes segment files beyond 2 GiB: from the chunk past
     * 2 GiB on, the entries are whole 32-bit offsets of uncompressed chunks.
     * That reading is taken where the flagged one would fall and the whole
     * one gives the chunk in front a size a chunk can have. */
    if (!whole && i > 0 && base + offset <= start && base + raw > start &&
        base + raw - start <= check->limit) {
      whole = 1;
      offset = raw;
    }
    if (i > 0 && check_chunk(check, table, i - 1, start, base + offset) != 0)
      return 1;
    start = base + offset;
  }
  return count > 0 ? check_chunk(check, table, count - 1, start, end) : 0;
}

static int visit_section(int fd, const ewf_section *section, void *context)
{
  table_check *check = (table_check *)context;
  if (ewf_section_is(section, "sectors"))
    check->sectors_pending = 1;
  else if (ewf_section_is(section, "table") || ewf_section_is(section, "table2"))
    return check_table(fd, section, check);
  return 0;
}

int ewf_check_chunk_tables(const char *path, uint32_t chunk_bytes, ewf_table_fault *fault)
{
  table_check check;
  struct stat st;
  int result;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  memset(fault, 0, sizeof *fault);
  if (fd < 0)
    return -1;
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    close(fd);
    return -1;
  }
  memset(&check, 0, sizeof check);
  check.limit = ewf_stored_chunk_limit(chunk_bytes);
  check.fault = fault;
  result = ewf_walk_sections(fd, (uint64_t)st.st_size, visit_section, &check);
  close(fd);
  return result == 1 ? 0 : result == 0 ? 1 : -1;
}
