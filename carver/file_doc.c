/* OLE2 compound documents. Sector s lies at file offset (s + 1) x sector
 * size; every count and sector number read from a document is checked
 * against the file before it sizes a buffer or a loop, so that a corrupt
 * document in free space is only rejected. */
#include "carver/file_doc.h"

#include <stdlib.h>
#include <string.h>

#include "carver/byte_search.h"
#include "carver/rvfile.h"
#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"

/* The eight bytes a document starts with: doc_register registers them at offset 0, and
   ole_header_valid compares them again together with the other header fields. */
static const unsigned char ole_signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

/* Agrees with the mini sector shift of 6 that ole_header_valid insists on, since 1 << 6 is 64. */
#define OLE_MINI_SECTOR_SIZE 64u
/* SummaryInformation streams outside this range are not read. */
#define OLE_PROPERTIES_MIN 48u
/* The upper bound also caps the root stream that ole_read_mini_stream loads whole. The lower one
   keeps the four bytes at PROPSET_SECTION_OFFSET inside the stream, as 44 + 4 is 48. */
#define OLE_PROPERTIES_MAX 1048576u
/* Seconds from 1601-01-01 to 1970-01-01. */
#define FILETIME_UNIX_EPOCH 11644473600ULL
/* Bytes of a document title kept in a file name. */
#define OLE_TITLE_MAX 256u

/* Property set stream: section offset at 44; a section is its size, its
 * property count, then (id, value offset) pairs. */
enum {
  PROPSET_SECTION_OFFSET = 44,
  PROPERTY_APPLICATION = 18,
  PROPERTY_TITLE = 2,
  PROPERTY_LAST_SAVED = 13,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_FILETIME = 64
};

void doc_register(file_type_stats_t *stats)
{
  add_file_check(0, ole_signature, sizeof(ole_signature), ole_header_check, stats);
}

static int contains(const unsigned char *buffer, size_t size, const char *text)
{
  return find_bytes(buffer, size, text, strlen(text)) != NULL;
}

/* ---- Header ------------------------------------------------------------ */

static uint32_t sector_shift_of(const unsigned char *h)
{
  return le16(h + OLE_SECTOR_SHIFT);
}

/* The header's FAT and DIFAT counts within what the sector size allows. */
static int ole_counts_valid(const unsigned char *h)
{
  const uint32_t fat_sectors = le32(h + OLE_FAT_SECTORS);
  const uint32_t difat_sectors = le32(h + OLE_DIFAT_SECTORS);
  const uint32_t shift = sector_shift_of(h);
  /* Tested before the shift is used below: 9 gives 512-byte sectors and 12 gives 4096-byte ones.
     The loaders size their sector buffers from this value. */
  if (shift != 9 && shift != 12)
    return 0;
  if (fat_sectors == 0 || difat_sectors > OLE_MAX_DIFAT_SECTORS)
    return 0;
  /* Computed in 64 bits so that the product cannot wrap. Without DIFAT sectors, the FAT may have
     no more sectors than the header itself can list. */
  return (uint64_t)fat_sectors <=
         (((uint64_t)1 << shift) - 1) * difat_sectors + OLE_DIFAT_IN_HEADER;
}

static int ole_header_valid(const unsigned char *h)
{
  const uint32_t version = le16(h + OLE_MAJOR_VERSION);
  if (memcmp(h, ole_signature, sizeof(ole_signature)) != 0 || le16(h + OLE_BYTE_ORDER) != 0xFFFE)
    return 0;
  if (le16(h + OLE_MINI_SECTOR_SHIFT) != 6 || le16(h + OLE_RESERVED16) != 0 ||
      le32(h + OLE_RESERVED32) != 0)
    return 0;
  /* The version fixes both the sector size and the directory sector count: version 3 has 512-byte
     sectors and a count of zero, version 4 has 4096-byte sectors and a nonzero count. */
  if (version == 3) {
    if (sector_shift_of(h) != 9 || le32(h + OLE_DIR_SECTORS) != 0)
      return 0;
  } else if (version == 4) {
    if (sector_shift_of(h) != 12 || le32(h + OLE_DIR_SECTORS) == 0)
      return 0;
  } else {
    return 0;
  }
  return ole_counts_valid(h);
}

/* ---- Directory name rules ---------------------------------------------- */

enum {
  RULE_HEADER = 1u,       /* decides in the header check */
  RULE_RENAME = 2u,       /* decides in the rename hook */
  RULE_ENTRY1 = 4u,       /* only for directory entry 1 */
  RULE_PENDING = 8u,      /* "Workbook": pending in the header, weak in the rename */
  /* The name does not replace a choice of sdd, which ole_rename may have taken from the file name. */
  RULE_NOT_AFTER_SDD = 16u,
  RULE_PROPERTIES = 32u   /* SummaryInformation: read its properties */
};

struct ole_name_rule {
  const char *name; /* ASCII text of the UTF-16 name */
  /* Static text, so a record or rename state can keep the pointer without owning it. Null for
     SummaryInformation, where the properties decide instead of the name. */
  const char *extension;
  unsigned int flags;
};

static const struct ole_name_rule ole_name_rules[] = {
    {"Scene", "max", RULE_HEADER | RULE_RENAME},
    {"Licom", "amb", RULE_HEADER | RULE_RENAME},
    {"doc.det", "psmodel", RULE_RENAME | RULE_ENTRY1},
    {"Version", "snt", RULE_RENAME | RULE_ENTRY1},
    {"Workbook", "xls", RULE_PENDING},
    {"CONTENTS", "wps", RULE_HEADER | RULE_RENAME},
    {"PageMaker", "p65", RULE_HEADER | RULE_RENAME},
    {"JNBVersion", "jnb", RULE_HEADER | RULE_RENAME},
    {"ImagesStore", "albm", RULE_HEADER | RULE_RENAME},
    {"WksSSWorkBook", "xlr", RULE_HEADER | RULE_RENAME},
    {"VisioDocument", "vsd", RULE_HEADER | RULE_RENAME},
    {"swXmlContents", "sldprt", RULE_HEADER | RULE_RENAME},
    {"manifest.camxml", "camrec", RULE_RENAME},
    {"StarCalcDocument", "sdc", RULE_HEADER | RULE_RENAME},
    {"StarDrawDocument3", "sda", RULE_HEADER | RULE_RENAME | RULE_NOT_AFTER_SDD},
    {"file_COMPANY_FILE", "qbb", RULE_RENAME},
    {"NativeContent_MAIN", "qpw", RULE_HEADER | RULE_RENAME},
    {"StarWriterDocument", "sdw", RULE_HEADER | RULE_RENAME},
    {"PowerPoint Document", "ppt", RULE_HEADER | RULE_RENAME},
    {"__nameid_version1.0", "msg", RULE_HEADER | RULE_RENAME},
    {"\005SummaryInformation", NULL, RULE_PROPERTIES},
    {"ISolidWorksInformation", "sldprt", RULE_HEADER | RULE_RENAME},
    {"\005WilcomDesignInformationDDD", "emb", RULE_HEADER | RULE_RENAME},
};

/* The first length bytes of the UTF-16 name equal the ASCII text (with its
 * terminating zero when the length covers it). */
static int utf16_name_is(const unsigned char *name, size_t length, const char *text)
{
  const size_t chars = strlen(text) + 1;
  for (size_t i = 0; i < length; i++) {
    const size_t c = i / 2;
    /* Even bytes hold the character and odd bytes the zero high half of little-endian UTF-16: for
       "Scene", byte 2 must be 'c' and byte 3 must be zero. */
    const unsigned char want = (c < chars && i % 2 == 0) ? (unsigned char)text[c] : 0;
    if (c >= chars || name[i] != want)
      return 0;
  }
  return 1;
}

/* The rule whose name the entry carries (name size and name), or null. */
static const struct ole_name_rule *ole_rule_of(const unsigned char *entry)
{
  const uint32_t name_size = le16(entry + OLE_DIR_NAME_SIZE);
  for (size_t r = 0; r < sizeof(ole_name_rules) / sizeof(ole_name_rules[0]); r++) {
    const struct ole_name_rule *rule = &ole_name_rules[r];
    /* The stored size includes the terminator, so "Scene" needs 2 x (5 + 1) = 12 bytes. Testing
       equality first also keeps a corrupt name size from making the comparison run past the length
       of a listed name. */
    if (name_size == 2 * (strlen(rule->name) + 1) &&
        utf16_name_is(entry + OLE_DIR_NAME, name_size, rule->name))
      return rule;
  }
  return NULL;
}

static int is_dgn_entry(const unsigned char *entry)
{
  /* A prefix test: the terminator is not compared, so longer names that begin with these three
     characters match too. */
  return memcmp(entry + OLE_DIR_NAME, "D\0g\0n\0", 6) == 0;
}

/* ---- Extension from the header block ------------------------------------ */

static const char *ole_string_search(const unsigned char *buffer, uint32_t size)
{
  /* The first text found wins, so the order matters: "StarCalc" has to come before "Calc", or such
     a document would be given xls instead of sdc. */
  static const struct {
    const char *text;
    const char *extension;
  } strings[] = {
      {"WordDocument", "doc"},
      {"StarDraw", "sda"},
      {"StarCalc", "sdc"},
      {"StarImpress", "sdd"},
      {"Worksheet", "xls"},
      {"Book", "xls"},
      {"Workbook", "xls"},
      {"Calc", "xls"},
      {"Power", "ppt"},
      {"AccessObjSiteData", "mdb"},
      {"Visio", "vsd"},
      {"SfxDocument", "sdw"},
      {"CPicPage", "fla"},
      {"Microsoft Publisher", "pub"},
      {"Microsoft Works Database", "wdb"},
      {"MSWorksDBDoc", "wdb"},
      {"MetaStock", "mws"},
  };
  for (size_t i = 0; i < sizeof(strings) / sizeof(strings[0]); i++) {
    if (contains(buffer, size, strings[i].text))
      return strings[i].extension;
  }
  /* A valid header with none of these texts still gets an extension, so ole_header_check can
     compare the result without a null test. */
  return "doc";
}

/* Looks at entries 0 to 3 of one directory sector; the decided extension
 * or null. */
static const char *ole_header_sector_extension(const unsigned char *sector)
{
  /* A "Workbook" entry is held back here, because a later entry among the four may carry a name
     that decides at once. */
  const char *pending = NULL;
  unsigned int thumbnails = 0;
  for (unsigned int e = 0; e < 4; e++) {
    const unsigned char *entry = sector + e * OLE_DIR_ENTRY_SIZE;
    if (entry[OLE_DIR_TYPE] == 0)
      break;
    /* Four bytes take in the terminator, so "1" matches but "10" does not. Together with "2" or a
       name starting with "Catalog" at entry 2, this brings the count to the 2 that gives db. */
    if (e == 1 && memcmp(entry + OLE_DIR_NAME, "1\0\0\0", 4) == 0)
      thumbnails++;
    if (e == 2 && (memcmp(entry + OLE_DIR_NAME, "2\0\0\0", 4) == 0 ||
                   memcmp(entry + OLE_DIR_NAME, "C\0a\0t\0a\0l\0o\0g\0", 14) == 0))
      thumbnails++;
    const struct ole_name_rule *rule = ole_rule_of(entry);
    /* Dropping the rule, rather than skipping the entry, leaves the entry open to the tests for
       names without a rule. */
    if (rule != NULL && (rule->flags & RULE_ENTRY1) != 0 && e != 1)
      rule = NULL;
    if (rule != NULL && (rule->flags & RULE_PENDING) != 0)
      pending = rule->extension;
    else if (rule != NULL && (rule->flags & RULE_HEADER) != 0)
      return rule->extension;
    else if (rule == NULL && e == 1 && is_dgn_entry(entry))
      return "dgn";
  }
  if (pending != NULL)
    return pending;
  if (thumbnails == 2)
    return "db";
  return NULL;
}

/* Follows the directory chain as far as the buffer holds it and takes the first extension a sector
   yields. Wherever the FAT or the directory is out of reach, or no name decides, the plain text
   search gives the answer. */
static const char *ole_header_extension(const unsigned char *buffer, uint32_t size)
{
  if (size < OLE_HEADER_SIZE)
    return ole_string_search(buffer, size);
  const uint32_t sector_size = 1u << sector_shift_of(buffer);
  /* Sector numbers count from the one after the header, hence the + 1: a first FAT sector of 0
     with 512-byte sectors lies at offset 512. */
  const uint64_t fat_offset = ((uint64_t)le32(buffer + OLE_DIFAT) + 1) * sector_size;
  if (size < fat_offset)
    return ole_string_search(buffer, size);
  /* The number of FAT entries that can be looked up: what the header claims, cut to what the
     buffer still holds after fat_offset. Each sector number is compared with it before it indexes
     the FAT. */
  uint64_t fat_limit = (uint64_t)le32(buffer + OLE_FAT_SECTORS) * sector_size / 4;
  if (fat_limit > (size - fat_offset) / 4)
    fat_limit = (size - fat_offset) / 4;
  const unsigned char *fat = buffer + fat_offset;
  uint32_t s = le32(buffer + OLE_FIRST_DIR_SECTOR);
  if (s == OLE_END_OF_CHAIN || s >= fat_limit || fat_limit == 0)
    return ole_string_search(buffer, size);
  /* A chain that loops back on itself would never reach its end mark; counting steps up to the
     number of entries ends the walk anyway. */
  for (uint64_t walked = 0; walked < fat_limit; walked++) {
    const uint64_t at = ((uint64_t)s + 1) * sector_size;
    /* Only the first entries of the sector are looked at, so OLE_HEADER_SIZE bytes are required
       here, not a whole sector, which may be 4096 bytes. */
    if (at + OLE_HEADER_SIZE > size)
      break;
    const char *extension = ole_header_sector_extension(buffer + at);
    if (extension != NULL)
      return extension;
    s = le32(fat + (uint64_t)s * 4);
    if (s == OLE_END_OF_CHAIN || s >= fat_limit)
      break;
  }
  return ole_string_search(buffer, size);
}

int ole_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  (void)current;
  if (buffer_size < OLE_HEADER_SIZE || !ole_header_valid(buffer))
    return 0;
  reset_carve_record(candidate);
  /* The two hooks work at different times from the header check: ole_size_check reads the record's
     in-memory file, while ole_rename opens the file by its name and can look at all its directory
     sectors. */
  candidate->file_check_fn = ole_size_check;
  candidate->rename_fn = ole_rename;
  const char *extension = ole_header_extension(buffer, buffer_size);
  /* These two extensions are ambiguous by directory name alone, so text elsewhere in the buffer
     settles them: wps becomes pub, and sda becomes sdd. */
  if (strcmp(extension, "wps") == 0 && contains(buffer, buffer_size, "Microsoft Publisher"))
    extension = "pub";
  else if (strcmp(extension, "sda") == 0 && contains(buffer, buffer_size, "StarImpress"))
    extension = "sdd";
  candidate->extension = extension;
  return 1;
}

/* ---- Reading the file ---------------------------------------------------- */

/* length bytes at offset; 1 when all were read. */
static int ole_read_at(rvfile_t *file, uint64_t offset, void *buffer, uint32_t length)
{
  /* rvfseek takes a signed 32-bit offset, so positions past INT32_MAX count as failed reads here
     instead of being cast to a negative number. */
  if (offset > INT32_MAX || rvfseek(file, (int32_t)offset, SEEK_SET) != 0)
    return 0;
  /* Asking for one item of length bytes makes a short read return 0, so a partly filled buffer is
     reported as a failure. */
  return rvfread(buffer, length, 1, file) == 1;
}

static int ole_read_sector(rvfile_t *file, uint32_t sector, uint32_t shift, void *buffer)
{
  /* The shift is done in 64 bits: a large sector number read from a corrupt document gives a large
     offset, which ole_read_at refuses, and does not wrap to a small one. */
  return ole_read_at(file, ((uint64_t)sector + 1) << shift, buffer, 1u << shift);
}

/* Gathers the FAT's sector numbers from the header and the DIFAT chain, then reads those sectors
   in order into one block, so that entry n of the FAT is simply the four bytes at 4 x n. The
   caller frees the block; null means that the counts, the chain or a read failed. */
unsigned char *ole_load_fat(rvfile_t *file, const unsigned char *header)
{
  const uint32_t shift = sector_shift_of(header);
  const uint32_t sector_size = 1u << shift;
  const uint32_t per_sector = sector_size / 4;
  const uint32_t fat_sectors = le32(header + OLE_FAT_SECTORS);
  const uint32_t difat_sectors = le32(header + OLE_DIFAT_SECTORS);
  const uint64_t file_size = rvfile_size(file);
  /* Every FAT and DIFAT sector must lie in the file. */
  if (!ole_counts_valid(header) || difat_sectors > OLE_MAX_DIFAT_SECTORS ||
      ((uint64_t)fat_sectors + difat_sectors + 1) * sector_size > file_size)
    return NULL;
  /* Room for each DIFAT sector in full. The loop below stores per_sector values but advances by
     one less, so even the last sector's pointer stays inside the array. */
  uint32_t *difat = (uint32_t *)alloc_zeroed_or_exit(
      ((size_t)OLE_DIFAT_IN_HEADER + (size_t)difat_sectors * per_sector) * sizeof(uint32_t));
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(sector_size);
  for (uint32_t i = 0; i < OLE_DIFAT_IN_HEADER; i++)
    difat[i] = le32(header + OLE_DIFAT + 4 * i);
  /* Each DIFAT sector's last entry points to the next one; the next sector's
   * entries overwrite it, so the array holds only FAT sector numbers. */
  uint64_t held = OLE_DIFAT_IN_HEADER;
  uint32_t next = le32(header + OLE_FIRST_DIFAT);
  for (uint32_t read = 0; read < difat_sectors && next < OLE_END_OF_CHAIN; read++) {
    if (!ole_read_sector(file, next, shift, sector))
      goto fail;
    for (uint32_t k = 0; k < per_sector; k++)
      difat[held + k] = le32(sector + 4 * k);
    /* Taken out before the next round overwrites that slot. With 512-byte sectors, each DIFAT
       sector adds 127 FAT sector numbers and one pointer. */
    next = difat[held + per_sector - 1];
    held += per_sector - 1;
  }
  /* The chain ended before it had listed as many FAT sectors as the header claims; going on would
     use zeroed or pointer slots as sector numbers. */
  if (fat_sectors > held)
    goto fail;
  unsigned char *fat = (unsigned char *)alloc_zeroed_or_exit((size_t)fat_sectors * sector_size);
  for (uint32_t i = 0; i < fat_sectors; i++) {
    if (!ole_read_sector(file, difat[i], shift, fat + (size_t)i * sector_size)) {
      free(fat);
      goto fail;
    }
  }
  free(sector);
  free(difat);
  return fat;
fail:
  free(sector);
  free(difat);
  return NULL;
}

static uint32_t fat_entry(const unsigned char *fat, uint32_t index)
{
  return le32(fat + (size_t)index * 4);
}

/* Follows the chain from first and returns whole sectors, so the block may be longer than size:
   1000 bytes in 512-byte sectors give 1024. The caller frees it. An empty stream, one too large
   for the file or a broken chain gives null. */
unsigned char *ole_read_stream(rvfile_t *file, const unsigned char *fat, uint32_t fat_entries,
                               uint32_t sector_shift, uint32_t first, uint32_t size)
{
  const uint32_t sector_size = 1u << sector_shift;
  const uint64_t sectors = ((uint64_t)size + sector_size - 1) / sector_size;
  /* Bounds the allocation by the real file, with one sector added for the header, before a size
     from a corrupt entry is used. */
  if (size == 0 || (sectors + 1) * sector_size > rvfile_size(file))
    return NULL;
  unsigned char *data = (unsigned char *)alloc_zeroed_or_exit((size_t)(sectors * sector_size));
  uint32_t s = first;
  for (uint64_t slot = 0; slot < sectors; slot++) {
    /* The range test also catches an end mark that comes too early, since such marks lie above the
       FAT's entry numbers. The loop is bounded by the slots, so a cyclic chain cannot run on. */
    if (s >= fat_entries || !ole_read_sector(file, s, sector_shift, data + slot * sector_size)) {
      free(data);
      return NULL;
    }
    s = fat_entry(fat, s);
  }
  return data;
}

/* The header, its FAT and the FAT's entry count of an open file. */
struct ole_document {
  rvfile_t *file;
  unsigned char header[OLE_HEADER_SIZE];
  /* Owned by the document once ole_open_document succeeds; the hooks free it themselves. */
  unsigned char *fat;
  uint32_t entries;
  uint32_t shift;
};

static int ole_open_document(struct ole_document *doc, rvfile_t *file)
{
  /* Clears fat first, so that it is null after a failure at any step and can still be passed to
     free. */
  memset(doc, 0, sizeof(*doc));
  doc->file = file;
  if (file == NULL || !ole_read_at(file, 0, doc->header, OLE_HEADER_SIZE) ||
      !ole_counts_valid(doc->header))
    return 0;
  doc->fat = ole_load_fat(file, doc->header);
  if (doc->fat == NULL)
    return 0;
  doc->shift = sector_shift_of(doc->header);
  /* Four bytes per entry: one FAT sector of 512 bytes gives 128 entries. This is the bound that
     sector numbers are compared with before a FAT lookup. */
  doc->entries = (uint32_t)(((uint64_t)le32(doc->header + OLE_FAT_SECTORS) << doc->shift) / 4);
  return 1;
}

/* ---- Size check ------------------------------------------------------------ */

/* 1 when the directory's streams fit a file of computed bytes. */
static int ole_directory_fits(struct ole_document *doc, uint64_t computed)
{
  const uint32_t sector_size = 1u << doc->shift;
  const uint32_t cutoff = le32(doc->header + OLE_MINI_CUTOFF);
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(sector_size);
  uint32_t s = le32(doc->header + OLE_FIRST_DIR_SECTOR);
  int fits = 0;
  for (uint32_t walked = 0; walked < doc->entries; walked++) {
    /* A number outside the FAT, or a sector that cannot be read, makes the whole directory fail,
       unlike in ole_walk_directory, where a chain leaving the FAT just ends the walk. */
    if (s >= doc->entries || !ole_read_sector(doc->file, s, doc->shift, sector))
      goto done;
    for (uint32_t e = 0; e < sector_size / OLE_DIR_ENTRY_SIZE; e++) {
      const unsigned char *entry = sector + e * OLE_DIR_ENTRY_SIZE;
      if (entry[OLE_DIR_TYPE] == 0)
        break;
      const uint32_t start = le32(entry + OLE_DIR_START);
      const uint32_t size = le32(entry + OLE_DIR_SIZE);
      /* Entries without data, such as storages, have no stream whose extent could be compared. */
      if (start == 0 || size == 0)
        continue;
      /* Below the cutoff, start counts mini sectors and cannot be compared with the FAT, so for
         small streams just the size is tested against the file. */
      if ((size >= cutoff && start > doc->entries) || size > computed)
        goto done;
    }
    s = fat_entry(doc->fat, s);
    if (s == OLE_END_OF_CHAIN)
      break;
  }
  fits = 1;
done:
  free(sector);
  return fits;
}

/* Derives the length from the FAT: the entries up to the last one in use, plus the header. The
   size is set to 0 first and gets a value again only when the carved data reaches that length and
   the directory fits in it. */
void ole_size_check(carve_record_t *record)
{
  const uint64_t carved = record->size;
  record->size = 0;
  struct ole_document doc;
  if (!ole_open_document(&doc, record->rvfile))
    return;
  uint32_t free_tail = 0;
  /* Counts free entries from the end of the FAT, stopping at the first used one; free entries in
     the middle still occupy space in the file. Entry 0 is not looked at. */
  for (uint32_t i = doc.entries; i-- > 1;) {
    if (fat_entry(doc.fat, i) != OLE_FREE_SECTOR)
      break;
    free_tail++;
  }
  /* The + 1 is the header. With 128 entries of 512-byte sectors and 28 free at the end, this is
     (128 + 1 - 28) x 512 = 51712 bytes. */
  const uint64_t computed = ((uint64_t)doc.entries + 1 - free_tail) << doc.shift;
  const uint32_t first_dir = le32(doc.header + OLE_FIRST_DIR_SECTOR);
  if (carved >= computed) {
    if (first_dir == OLE_END_OF_CHAIN || doc.entries == 0)
      record->size = computed;
    else if (first_dir < doc.entries && ole_directory_fits(&doc, computed))
      record->size = computed;
  }
  free(doc.fat);
}

/* ---- Rename hook -------------------------------------------------------- */

struct ole_rename_state {
  /* The extension chosen so far, null for none. Directory entries are applied in order, so a later
     one can replace it. */
  const char *choice;
  char title[OLE_TITLE_MAX];
  int has_title;
  /* Last-saved time in seconds from 1970; 0 when none was found. */
  uint32_t date;
  /* Where the mini stream lies and how long it is, taken from the root entry; small streams cannot
     be assembled without it. */
  uint32_t root_start;
  uint32_t root_size;
};

static int text_starts(const unsigned char *text, uint32_t n, const char *prefix, uint32_t length)
{
  /* The length test comes first, so memcmp stays within the property's n bytes. */
  return n >= length && memcmp(text, prefix, length) == 0;
}

static void ole_application_name(struct ole_rename_state *st, const unsigned char *text,
                                  uint32_t n)
{
  if (text_starts(text, n, "MicroStation", 12))
    st->choice = "dgn";
  else if (text_starts(text, n, "Microsoft Word", 14))
    st->choice = "doc";
  else if (text_starts(text, n, "Microsoft Excel", 15)) {
    /* This application name does not override sldprt, so a document already recognised by its
       SolidWorks entry keeps that extension. */
    if (st->choice == NULL || strcmp(st->choice, "sldprt") != 0)
      st->choice = "xls";
  } else if (text_starts(text, n, "Microsoft PowerPoint", 20))
    st->choice = "ppt";
  else if (text_starts(text, n, "Microsoft Office Word", 21))
    st->choice = "doc";
  else if (n == 21 && memcmp(text, "TurboCAD for Windows", 21) == 0)
    st->choice = "tcw";
  else if (n == 22 && memcmp(text, "TurboCAD pour Windows", 22) == 0)
    st->choice = "tcw";
}

/* The title, as it appears in a file name: the text up to its first zero,
 * made one safe name component. */
static void ole_take_title(struct ole_rename_state *st, const unsigned char *text, uint32_t n)
{
  char raw[OLE_TITLE_MAX];
  /* Leaves one byte for the terminator: a title of 300 bytes is cut to 255. */
  const uint32_t length = n < sizeof(raw) - 1 ? n : (uint32_t)sizeof(raw) - 1;
  memcpy(raw, text, length);
  raw[length] = '\0';
  /* Set even for an empty title, so a later title property is not taken in its place. */
  st->has_title = 1;
  if (raw[0] == '\0')
    st->title[0] = '\0';
  else
    safe_name_component(st->title, sizeof(st->title), raw);
}

/* Reads the property set p of u bytes. Offsets are added in 64 bits and compared with u before
   each read. The first property that does not fit ends the reading, but what earlier ones supplied
   stays in st. */
static void ole_read_properties(struct ole_rename_state *st, const unsigned char *p, uint32_t u)
{
  if (p[0] != 0xFE || p[1] != 0xFF)
    return;
  const uint64_t o = le32(p + PROPSET_SECTION_OFFSET);
  if (o + 8 > u)
    return;
  const uint64_t count = le32(p + o + 4);
  /* The pair table must fit as a whole: 8 bytes of section header and 8 per property. This also
     limits the loop, as u is at most OLE_PROPERTIES_MAX. */
  if (count < 1 || o + 8 + 8 * count > u)
    return;
  for (uint64_t i = 0; i < count; i++) {
    const uint32_t id = le32(p + o + 8 + 8 * i);
    const uint64_t at = o + le32(p + o + 12 + 8 * i);
    if (at + 8 > u)
      return;
    const uint32_t type = le32(p + at);
    const uint32_t n = le32(p + at + 4);
    if (type == VT_LPSTR && (id == PROPERTY_APPLICATION || id == PROPERTY_TITLE)) {
      if (at + 8 + n > u)
        return;
      if (id == PROPERTY_APPLICATION)
        ole_application_name(st, p + at + 8, n);
      else if (!st->has_title)
        ole_take_title(st, p + at + 8, n);
    } else if (type == VT_LPWSTR && id == PROPERTY_APPLICATION) {
      /* The count is in UTF-16 units here, hence two bytes for each. */
      if (at + 8 + 2 * (uint64_t)n > u)
        return;
      /* A wide application name drops the choice made so far, even if it is not the one recognised
         below; later properties and directory entries may choose again. */
      st->choice = NULL;
      /* The text has 17 characters, so 34 bytes cover it without its terminator, and n > 16 makes
         sure that they are present. */
      if (n > 16 && utf16_name_is(p + at + 8, 34, "Delcam PowerSHAPE"))
        st->choice = "psmodel";
    } else if (type == VT_FILETIME && id == PROPERTY_LAST_SAVED) {
      /* The type takes four bytes and the time eight, so the value ends at at + 12, beyond what
         the general test above covers. */
      if (at + 12 > u)
        return;
      /* The value counts 100-nanosecond units, so 10000000 make a second. Midnight on 1970-01-02
         is 11644560000 seconds, which leaves 86400; times up to the start of 1970 leave date at 0. */
      const uint64_t seconds = le64(p + at + 4) / 10000000u;
      if (seconds > FILETIME_UNIX_EPOCH)
        st->date = (uint32_t)(seconds - FILETIME_UNIX_EPOCH);
    }
  }
}

/* The stream of a small entry, assembled from the mini stream; null when
 * a table or a chain does not hold. */
static unsigned char *ole_read_mini_stream(struct ole_document *doc,
                                           const struct ole_rename_state *st, uint32_t first,
                                           uint32_t u)
{
  const uint32_t sector_size = 1u << doc->shift;
  const uint32_t minifat_sectors = le32(doc->header + OLE_MINIFAT_SECTORS);
  if (minifat_sectors == 0 || st->root_size == 0 || st->root_size >= OLE_PROPERTIES_MAX)
    return NULL;
  /* The mini FAT cannot be larger than the file or the FAT's reach. */
  if (minifat_sectors > doc->entries ||
      ((uint64_t)minifat_sectors + 1) * sector_size > rvfile_size(doc->file))
    return NULL;
  unsigned char *minifat =
      (unsigned char *)alloc_zeroed_or_exit((size_t)minifat_sectors * sector_size);
  uint32_t read = 0;
  for (uint32_t s = le32(doc->header + OLE_FIRST_MINIFAT); read < minifat_sectors; read++) {
    /* A chain that ends early is accepted; mini_entries below then counts just the sectors really
       read, so the zeroed rest is not used as links. */
    if (s >= doc->entries)
      break;
    if (!ole_read_sector(doc->file, s, doc->shift, minifat + (size_t)read * sector_size)) {
      free(minifat);
      return NULL;
    }
    s = fat_entry(doc->fat, s);
  }
  const uint64_t mini_entries = (uint64_t)read * sector_size / 4;
  unsigned char *root =
      ole_read_stream(doc->file, doc->fat, doc->entries, doc->shift, st->root_start, st->root_size);
  if (root == NULL) {
    free(minifat);
    return NULL;
  }
  /* Rounds up to whole mini sectors: 100 bytes need 2 slots, or 128 bytes. */
  const uint32_t slots = (u + OLE_MINI_SECTOR_SIZE - 1) / OLE_MINI_SECTOR_SIZE;
  unsigned char *stream = (unsigned char *)alloc_zeroed_or_exit((size_t)slots * OLE_MINI_SECTOR_SIZE);
  uint32_t m = first;
  for (uint32_t slot = 0; slot < slots; slot++) {
    /* Catches end marks as well as corrupt numbers. The partly filled stream is dropped, and null
       goes back after root and minifat are freed. */
    if (m >= mini_entries) {
      free(stream);
      stream = NULL;
      break;
    }
    const uint64_t at = (uint64_t)m * OLE_MINI_SECTOR_SIZE;
    /* Mini sector 5 starts at 320 and needs a root stream of at least 384 bytes. One reaching past
       the end is not copied and leaves its slot zeroed. */
    if (at + OLE_MINI_SECTOR_SIZE <= st->root_size)
      memcpy(stream + (size_t)slot * OLE_MINI_SECTOR_SIZE, root + at, OLE_MINI_SECTOR_SIZE);
    m = fat_entry(minifat, m);
  }
  free(root);
  free(minifat);
  return stream;
}

static void ole_summary_information(struct ole_document *doc, struct ole_rename_state *st,
                                    const unsigned char *entry)
{
  const uint32_t u = le32(entry + OLE_DIR_SIZE);
  const uint32_t first = le32(entry + OLE_DIR_START);
  if (u < OLE_PROPERTIES_MIN || u > OLE_PROPERTIES_MAX)
    return;
  unsigned char *stream;
  /* The cutoff decides what first means: from it upwards a sector in the FAT, below it a mini
     sector inside the root stream. */
  if (u >= le32(doc->header + OLE_MINI_CUTOFF))
    stream = ole_read_stream(doc->file, doc->fat, doc->entries, doc->shift, first, u);
  else
    stream = ole_read_mini_stream(doc, st, first, u);
  if (stream == NULL)
    return;
  ole_read_properties(st, stream, u);
  free(stream);
}

static void ole_rename_entry(struct ole_document *doc, struct ole_rename_state *st,
                             const unsigned char *entry, uint32_t index)
{
  const struct ole_name_rule *rule = ole_rule_of(entry);
  /* Some names are too common to decide anywhere but at index 1, so elsewhere the entry counts as
     having no rule. */
  if (rule != NULL && (rule->flags & RULE_ENTRY1) != 0 && index != 1)
    rule = NULL;
  if (rule != NULL) {
    if ((rule->flags & RULE_PROPERTIES) != 0)
      ole_summary_information(doc, st, entry);
    else if ((rule->flags & RULE_PENDING) != 0) {
      /* Fills an empty choice but replaces none, whereas an ordinary rename rule below overrides
         what came before it. */
      if (st->choice == NULL)
        st->choice = rule->extension;
    } else if ((rule->flags & RULE_NOT_AFTER_SDD) != 0) {
      /* Tested before RULE_RENAME, because the same rule carries both flags and would otherwise
         replace sdd. */
      if (st->choice == NULL || strcmp(st->choice, "sdd") != 0)
        st->choice = rule->extension;
    } else if ((rule->flags & RULE_RENAME) != 0) {
      st->choice = rule->extension;
    }
  }
  if (index == 1 && le16(entry + OLE_DIR_NAME_SIZE) > 5 && is_dgn_entry(entry))
    st->choice = "dgn";
}

/* Applies the rename rules to every directory entry; 0 when a read fails. */
static int ole_walk_directory(struct ole_document *doc, struct ole_rename_state *st)
{
  const uint32_t sector_size = 1u << doc->shift;
  unsigned char *sector = (unsigned char *)alloc_zeroed_or_exit(sector_size);
  uint32_t s = le32(doc->header + OLE_FIRST_DIR_SECTOR);
  int ok = 1;
  for (uint32_t walked = 0; walked < doc->entries; walked++) {
    /* The first sector number has been compared with the FAT by ole_rename and later ones at the
       end of this loop, so the lookup in fat_entry stays in range. */
    if (!ole_read_sector(doc->file, s, doc->shift, sector)) {
      ok = 0;
      break;
    }
    for (uint32_t e = 0; e < sector_size / OLE_DIR_ENTRY_SIZE; e++) {
      const unsigned char *entry = sector + e * OLE_DIR_ENTRY_SIZE;
      /* An unused entry ends this sector only; the walk goes on with the next one in the chain. */
      if (entry[OLE_DIR_TYPE] == 0)
        break;
      /* Stored before the entries that follow are handled, because a small SummaryInformation
         stream is cut out of the root's stream. */
      if (walked == 0 && e == 0) {
        st->root_start = le32(entry + OLE_DIR_START);
        st->root_size = le32(entry + OLE_DIR_SIZE);
      }
      ole_rename_entry(doc, st, entry, e);
    }
    s = fat_entry(doc->fat, s);
    if (s == OLE_END_OF_CHAIN || s >= doc->entries)
      break;
  }
  free(sector);
  return ok;
}

void ole_rename(carve_record_t *record)
{
  struct ole_rename_state st;
  memset(&st, 0, sizeof(st));
  /* The header check may have settled on sdd from text that the directory does not show, so the
     choice starts from the present file name. */
  if (strstr(record->name, ".sdd") != NULL)
    st.choice = "sdd";
  struct ole_document doc;
  if (!ole_open_document(&doc, rvfopen(record->name, "rb"))) {
    free(doc.fat);
    return;
  }
  const uint32_t first_dir = le32(doc.header + OLE_FIRST_DIR_SECTOR);
  int renamed = 1;
  /* An empty or out-of-range directory is not a failure: the file still goes to the rename, with
     no more than the sdd choice from its name. */
  if (first_dir != OLE_END_OF_CHAIN && first_dir < doc.entries && doc.entries != 0)
    renamed = ole_walk_directory(&doc, &st);
  free(doc.fat);
  rvfclose(doc.file);
  /* After a failed directory read the choice and title may be incomplete, so the file keeps its
     name. */
  if (!renamed)
    return;
  if (st.date != 0 && st.date != 0xFFFFFFFFu)
    rvfile_set_modify_time(doc.file, (int32_t)st.date);
  /* A null title means none was found, while an empty one is passed with length 0. The choice may
     be null too, when neither a name nor a property decided. */
  carved_file_rename(record->name, st.has_title ? st.title : NULL,
                     st.has_title ? (uint32_t)strlen(st.title) : 0, 0, st.choice);
}
