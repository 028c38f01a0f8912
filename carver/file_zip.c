/* ZIP carving: the first local header names the format (OpenDocument by its
 * stored "mimetype", Office Open XML by "[Content_Types].xml", ...), the
 * end-of-central-directory record ends the file, and the file check walks
 * every record of the archive. */
#include "carver/file_zip.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "carver/byte_search.h"
#include "carver/rvfile.h"
#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"

/* Picks an extension from the first local header, looks for the archive's end as blocks arrive,
   then re-reads the carved file record by record. The header check installs the callbacks that do
   the later stages. File check and rename share a reader whose offset is the next unread byte: a
   signature is read, its type selects a record reader, and that reader must leave the offset where
   the next signature starts. A descriptor search also hands the measured data length to the
   descriptor record read after it. */
static const unsigned char zip_local_signature[4] = {'P', 'K', 3, 4};
static const unsigned char zip_spanned_signature[8] = {'P', 'K', '0', '0', 'P', 'K', 3, 4};
static const unsigned char zip_eocd_signature[4] = {'P', 'K', 5, 6};
static const unsigned char zip_descriptor_signature[4] = {'P', 'K', 7, 8};

/* Local file header, offsets from its signature. */
enum {
  ZIP_LOCAL_FLAGS = 6,
  ZIP_LOCAL_METHOD = 8,
  ZIP_LOCAL_COMPRESSED = 18, /* u32; FFFFFFFF: in the ZIP64 extra field */
  ZIP_LOCAL_NAME_LENGTH = 26,
  ZIP_LOCAL_EXTRA_LENGTH = 28,
  ZIP_LOCAL_NAME = 30
};
/* Record fields are read after the 4-byte signature: their index in what was
 * read is the field offset less it, computed before it touches a pointer. */
enum { ZIP_SIGNATURE_SIZE = 4 };
/* End of central directory: 22 bytes, the comment length in its last two. */
enum { ZIP_EOCD_SIZE = 22, ZIP_EOCD_COMMENT_LENGTH = 20 };
/* Central directory entry after its signature: 42 fixed bytes. */
enum {
  ZIP_CENTRAL_FIXED = 42,
  ZIP_CENTRAL_NAME_LENGTH = 24,
  ZIP_CENTRAL_EXTRA_LENGTH = 26,
  ZIP_CENTRAL_COMMENT_LENGTH = 28
};
/* ZIP64 end of central directory: its record size counts the bytes after
 * the size field, at least 44. */
enum { ZIP64_END_SIZE_FIELD = 8, ZIP64_END_MIN_SIZE = 44, ZIP64_LOCATOR_SIZE = 16 };
enum { ZIP_FLAG_DESCRIPTOR = 0x08, ZIP_METHOD_DEFLATE = 8, ZIP_METHOD_DEFLATE64 = 9 };
enum { ZIP64_EXTRA_ID = 1 };

#define ZIP_MIN_SIZE 21u
#define ZIP_SEARCH_PIECE 4096u
/* Bytes of "mimetype" content compared. */
#define ZIP_MIMETYPE_MAX 128u
/* Bytes of a first-entry name used in a file name. */
#define ZIP_NAME_PART_MAX 32u

void zip_register(file_type_stats_t *stats)
{
  add_file_check(0, zip_local_signature, sizeof(zip_local_signature), zip_header_check, stats);
  add_file_check(0, zip_spanned_signature, sizeof(zip_spanned_signature), zip_header_check,
                 stats);
}

/* Tests each pointer on the way, so a null current record simply fails to match; callers
   dereference the record only after this has returned true. */
static int record_format_is(const carve_record_t *record, const char *extension)
{
  return record != NULL && record->stats != NULL && record->stats->format != NULL &&
         record->stats->format->extension != NULL &&
         strcmp(record->stats->format->extension, extension) == 0;
}

/* The length is compared first, so memcmp never reads past the given bytes and a mere prefix does
   not match. */
static int text_is(const unsigned char *bytes, uint64_t length, const char *text)
{
  return length == strlen(text) && memcmp(bytes, text, length) == 0;
}

/* Extension of an archive whose first entry is "mimetype" with this content. */
static const char *mimetype_extension(const unsigned char *content, uint64_t length)
{
  static const char *const types[][2] = {
      {"image/openraster", "ora"},
      {"application/vnd.sun.xml.calc", "sxc"},
      {"application/vnd.sun.xml.draw", "sxd"},
      {"application/vnd.sun.xml.writer", "sxw"},
      {"application/vnd.sun.xml.impress", "sxi"},
      {"application/vnd.oasis.opendocument.text", "odt"},
      {"application/vnd.oasis.opendocument.graphics", "odg"},
      {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
      {"application/vnd.oasis.opendocument.presentation", "odp"},
  };
  for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
    if (text_is(content, length, types[i][0]))
      return types[i][1];
  }
  static const char krita[] = "application/x-krita";
  /* Unlike the table entries, this one needs only the prefix, so bytes after the type do not
     prevent a match. */
  if (length >= strlen(krita) && memcmp(content, krita, strlen(krita)) == 0)
    return "kra";
  /* Content that matches nothing above, empty content included, still gets an extension. */
  return "sxw";
}

/* The order of the searches decides when several names occur: "word/" anywhere in the buffer wins
   over the others. "xl/" counts only within the first 2000 bytes, and docx is the answer when
   nothing is found. */
static const char *office_extension(const unsigned char *buffer, uint32_t size)
{
  if (find_bytes(buffer, size, "word/", 5) != NULL)
    return "docx";
  if (find_bytes(buffer, size < 2000 ? size : 2000, "xl/", 3) != NULL)
    return "xlsx";
  if (find_bytes(buffer, size, "ppt/", 4) != NULL)
    return "pptx";
  return "docx";
}

/* Leaves *rename null where the first entry settles the extension by itself. For Office packages
   and unrecognised archives it is zip_rename, which looks at the carved file again. The caller
   must supply at least the 30 fixed header bytes, since the name length is read unchecked. */
static const char *zip_first_entry_extension(const unsigned char *buffer, uint32_t size,
                                             rename_fn_t *rename)
{
  const uint32_t n = le16(buffer + ZIP_LOCAL_NAME_LENGTH);
  const unsigned char *name = buffer + ZIP_LOCAL_NAME;
  *rename = NULL;
  /* Summed in 64 bits and checked before the name is compared: a name that runs past the buffer is
     treated as unknown and gives "zip". */
  if ((uint64_t)ZIP_LOCAL_NAME + n <= size) {
    if (text_is(name, n, "mimetype")) {
      uint64_t length = le32(buffer + ZIP_LOCAL_COMPRESSED);
      const uint64_t room = size - (ZIP_LOCAL_NAME + n);
      /* The stored size comes from the file, so it is cut to what the buffer holds. With 512 bytes
         and an 8-byte name, 474 remain after offset 38. */
      return mimetype_extension(name + n, length <= room ? length : room);
    }
    if (text_is(name, n, "Song.xml"))
      return "xrns";
    if (text_is(name, n, "Home"))
      return "sh3d";
    if (text_is(name, n, "[Content_Types].xml")) {
      *rename = zip_rename;
      return office_extension(buffer, size);
    }
  }
  *rename = zip_rename;
  return "zip";
}

int zip_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  if (buffer_size >= sizeof(zip_spanned_signature) &&
      memcmp(buffer, zip_spanned_signature, sizeof(zip_spanned_signature)) == 0) {
    reset_carve_record(candidate);
    candidate->extension = "zip";
    candidate->data_check_fn = stop_on_zero_data;
    candidate->file_check_fn = zip_file_check;
    return 1;
  }
  /* The 30 fixed bytes must be present because the name length at offset 26 is read next. */
  if (buffer_size < ZIP_LOCAL_NAME ||
      memcmp(buffer, zip_local_signature, sizeof(zip_local_signature)) != 0)
    return 0;
  const uint32_t n = le16(buffer + ZIP_LOCAL_NAME_LENGTH);
  static const char macro_log[] = "macrolog_1.mac";
  /* An archive starting with this entry inside a document being carved belongs to that document,
     so it must not start a new file. Only the prefix of the entry name is compared. */
  if (record_format_is(current, "doc") && current->extension != NULL &&
      (strcmp(current->extension, "doc") == 0 || strcmp(current->extension, "psmodel") == 0) &&
      n >= strlen(macro_log) && (uint64_t)ZIP_LOCAL_NAME + strlen(macro_log) <= buffer_size &&
      memcmp(buffer + ZIP_LOCAL_NAME, macro_log, strlen(macro_log)) == 0)
    return 0;
  /* Inside a ZIP being carved, a local header is normally just the next entry. Accepting it would
     split the archive, so it counts as a new file only when safe_header_only is set. */
  if (record_format_is(current, "zip") && safe_header_only == 0)
    return 0;
  rename_fn_t rename;
  const char *extension = zip_first_entry_extension(buffer, buffer_size, &rename);
  reset_carve_record(candidate);
  candidate->min_size = ZIP_MIN_SIZE;
  candidate->file_check_fn = zip_file_check;
  candidate->extension = extension;
  candidate->rename_fn = rename;
  candidate->data_check_fn = zip_eocd_data_check;
  return 1;
}

/* Works on a window whose second half is the new block; record->size counts the file's bytes
   before that half. A hit fixes calculated_size as the end of the record plus its comment. */
int zip_eocd_data_check(const unsigned char *buffer, uint32_t buffer_size,
                        carve_record_t *record)
{
  const uint64_t half = buffer_size / 2;
  /* Records wholly inside the previous block were looked for then; one that
   * began in its last bytes is looked for now. Bytes before the file's start
   * may end another archive. */
  const uint64_t file_start = record->size < half ? half - record->size : 0;
  /* With a 1024-byte window, half is 512 and the search starts at 491. A record at 490 ends at 512
     and was complete in the previous block, while one at 491 needs a byte of the new block. */
  const uint64_t seen = half >= ZIP_EOCD_SIZE - 1 ? half - (ZIP_EOCD_SIZE - 1) : 0;
  const uint64_t from = file_start > seen ? file_start : seen;
  /* Also keeps the subtraction below from wrapping when fewer than 22 bytes are left. */
  if (from + ZIP_EOCD_SIZE > buffer_size)
    return DC_CONTINUE;
  /* The record's signature, with the rest of its fixed part in the window. */
  const size_t starts = (size_t)(buffer_size - from) - (ZIP_EOCD_SIZE - sizeof(zip_eocd_signature));
  const unsigned char *hit =
      find_bytes(buffer + from, starts, zip_eocd_signature, sizeof(zip_eocd_signature));
  if (hit != NULL) {
    const uint64_t i = (uint64_t)(hit - buffer);
    /* Turns a window index into a file offset. With size 2048, half 512, a hit at 600 and a
       10-byte comment, the end is 2048 + 88 + 22 + 10 = 2168, within the 2560 bytes seen so far. A
       500-byte comment gives 2658, so carving goes on. */
    const uint64_t end = record->size + i - half + ZIP_EOCD_SIZE +
                         le16(buffer + i + ZIP_EOCD_COMMENT_LENGTH);
    record->calculated_size = end;
    if (end <= record->size + half)
      return DC_STOP;
    /* The comment goes on into later blocks. */
    record->data_check_fn = stop_at_calculated_size;
    return DC_CONTINUE;
  }
  return DC_CONTINUE;
}

/* ---- Record readers ------------------------------------------------------ */

static int zip_read(zip_reader_t *zip, void *buffer, uint32_t length)
{
  if (length == 0)
    return 0;
  /* Seeks before each read, so zip->offset alone holds the position and callers may set it back to
     read bytes twice. It moves only on success. Offsets above INT32_MAX are refused because the
     seek takes a 32-bit value. */
  if (zip->offset > INT32_MAX || rvfseek(zip->file, (int32_t)zip->offset, SEEK_SET) != 0 ||
      rvfread(buffer, length, 1, zip->file) != 1)
    return -1;
  zip->offset += length;
  return 0;
}

/* Consumes length bytes that must lie in the file. */
static int zip_skip(zip_reader_t *zip, uint64_t length)
{
  /* Subtracting from the file size avoids a sum that could wrap on a huge stored length. In a
     1000-byte file at offset 900, a length of 100 passes and ends exactly at the end, while 101
     fails. */
  if (length > rvfile_size(zip->file) || zip->offset > rvfile_size(zip->file) - length)
    return -1;
  zip->offset += length;
  return 0;
}

/* The first decision stands; later calls change nothing. Extensions are string constants, so
   nothing is freed. */
static void zip_decide(zip_reader_t *zip, const char *extension)
{
  if (zip->extension == NULL)
    zip->extension = extension;
}

/* Decides the extension by the entry's name; -1 when the content of a
 * "mimetype" entry cannot be read. */
static int zip_entry_extension(zip_reader_t *zip, uint32_t entry, const char *name, uint32_t n,
                               uint32_t extra, uint64_t compressed)
{
  if (zip->extension != NULL)
    return 0;
  if (entry == 0) {
    zip->office_mark = 0;
    zip->home_mark = 0;
    /* The offset stands just after the name, so the content begins there only when there is no
       extra field. */
    if (n == 8 && extra == 0 && memcmp(name, "mimetype", 8) == 0) {
      unsigned char content[ZIP_MIMETYPE_MAX];
      const uint32_t length = compressed < sizeof(content) ? (uint32_t)compressed : sizeof(content);
      const uint64_t at = zip->offset;
      if (length > 0 && zip_read(zip, content, length) != 0) {
        write_log(LOG_LEVEL_INFO, "fseek failed\n");
        return -1;
      }
      /* Back to the start of the content: the caller skips the entry's whole data from here, and
         would otherwise count these bytes twice. */
      zip->offset = at;
      zip_decide(zip, mimetype_extension(content, length));
    } else if (n == 19 && memcmp(name, "[Content_Types].xml", 19) == 0) {
      zip->office_mark = 1;
    } else if (n == 4 && memcmp(name, "Home", 4) == 0) {
      zip->home_mark = 1;
    } else if (n == 7 && memcmp(name, "doc.kml", 7) == 0) {
      zip_decide(zip, "kmz");
    }
  } else if (entry == 1 && zip->home_mark && n == 1 && name[0] == '0') {
    /* "Home" alone is not enough here; the second entry must be named "0" as well. */
    zip_decide(zip, "sh3d");
  } else if (entry == 2 && zip->office_mark) {
    /* The third entry's folder tells the Office formats apart once the first was the content types
       part; any other folder gives docx. */
    if (n >= 5 && memcmp(name, "word/", 5) == 0)
      zip_decide(zip, "docx");
    else if (n >= 3 && memcmp(name, "xl/", 3) == 0)
      zip_decide(zip, "xlsx");
    else if (n >= 4 && memcmp(name, "ppt/", 4) == 0)
      zip_decide(zip, "pptx");
    else
      zip_decide(zip, "docx");
  }
  /* These names count at any position in the archive, as long as nothing has decided the extension
     before. */
  if (n == 15 && strncasecmp(name, "chrome.manifest", 15) == 0)
    zip_decide(zip, "xpi");
  else if (n == 30 && memcmp(name, "xsd/MindManagerApplication.xsd", 30) == 0)
    zip_decide(zip, "mmap");
  else if (n == 20 && strncasecmp(name, "META-INF/MANIFEST.MF", 20) == 0)
    zip_decide(zip, "jar");
  else if (n == 23 && memcmp(name, "QuickLook/Thumbnail.jpg", 23) == 0)
    zip_decide(zip, "pages");
  return 0;
}

/* Finds the data descriptor after deflated data of unknown size; the
 * offset moves to its signature. */
static int zip_find_descriptor(zip_reader_t *zip)
{
  const uint64_t start = zip->offset;
  const uint64_t file_size = rvfile_size(zip->file);
  unsigned char piece[ZIP_SEARCH_PIECE];
  /* Pieces overlap by three bytes so that a signature across a boundary is still found. One at
     4094 from the start is cut by the first piece, but the second begins at 4093 and holds it at
     index 1. */
  for (uint64_t at = start; at < file_size; at += ZIP_SEARCH_PIECE - 3) {
    const uint32_t length =
        file_size - at < ZIP_SEARCH_PIECE ? (uint32_t)(file_size - at) : ZIP_SEARCH_PIECE;
    zip->offset = at;
    if (zip_read(zip, piece, length) != 0)
      return -1;
    const unsigned char *hit = find_bytes(piece, length, zip_descriptor_signature, 4);
    if (hit != NULL) {
      /* The distance from the start of the search to the signature is the data length that the
         descriptor must confirm. In the example above it is 4093 + 1 = 4094. */
      zip->expected_compressed = at + (uint64_t)(hit - piece) - start;
      zip->offset = start + zip->expected_compressed;
      return 0;
    }
    if (length < ZIP_SEARCH_PIECE)
      break;
  }
  return -1;
}

/* Reads the header after its signature, then name, extra field and data in file order. On success
   the offset is at the next record, or at the descriptor's signature when the size had to be
   searched for. */
int zip_read_local_entry(zip_reader_t *zip, uint32_t entry)
{
  unsigned char fixed[ZIP_LOCAL_NAME - ZIP_SIGNATURE_SIZE];
  if (zip_read(zip, fixed, sizeof(fixed)) != 0)
    return -1;
  const uint32_t flags = le16(fixed + (ZIP_LOCAL_FLAGS - ZIP_SIGNATURE_SIZE));
  const uint32_t method = le16(fixed + (ZIP_LOCAL_METHOD - ZIP_SIGNATURE_SIZE));
  uint64_t compressed = le32(fixed + (ZIP_LOCAL_COMPRESSED - ZIP_SIGNATURE_SIZE));
  const uint32_t n = le16(fixed + (ZIP_LOCAL_NAME_LENGTH - ZIP_SIGNATURE_SIZE));
  const uint32_t e = le16(fixed + (ZIP_LOCAL_EXTRA_LENGTH - ZIP_SIGNATURE_SIZE));
  /* One zeroed byte more than the length keeps the name terminated, and makes an empty name a
     valid allocation. It is freed on each path out. */
  char *name = (char *)alloc_zeroed_or_exit((size_t)n + 1);
  if (zip_read(zip, name, n) != 0) {
    free(name);
    return -1;
  }
  if (!zip->have_first_name) {
    /* Longer names are cut to leave room for the terminator. */
    const uint32_t keep = n < sizeof(zip->first_name) - 1 ? n : sizeof(zip->first_name) - 1;
    memcpy(zip->first_name, name, keep);
    zip->first_name[keep] = '\0';
    zip->have_first_name = 1;
  }
  /* Must run before the extra field is consumed, because a "mimetype" entry's content is read from
     the current offset. */
  const int named = zip_entry_extension(zip, entry, name, n, e, compressed);
  free(name);
  if (named != 0)
    return -1;
  if (e != 0) {
    unsigned char extra[32];
    const uint32_t head = e < sizeof(extra) ? e : sizeof(extra);
    const uint64_t at = zip->offset;
    if (zip_read(zip, extra, head) != 0)
      return -1;
    /* Only the head of the field was read, up to 32 bytes, so the offset returns to its start and
       the skip below covers all e bytes. */
    zip->offset = at;
    if (compressed == 0xFFFFFFFFu) {
      /* ZIP64 extra: id, length, uncompressed size, compressed size. */
      if (head < 20 || le16(extra) != ZIP64_EXTRA_ID)
        return -1;
      /* Two 2-byte fields and the 8-byte uncompressed size come first, so the compressed size is
         at 12 and ends at 20, hence the minimum head. The ZIP64 block must be the first in the
         extra field. */
      compressed = le64(extra + 12);
    }
    if (zip_skip(zip, e) != 0)
      return -1;
  } else if (compressed == 0xFFFFFFFFu) {
    /* The size is marked as being in an extra field that does not exist, so the end of the data is
       unknown. */
    return -1;
  }
  if (zip_skip(zip, compressed) != 0)
    return -1;
  if ((flags & ZIP_FLAG_DESCRIPTOR) != 0 &&
      (method == ZIP_METHOD_DEFLATE || method == ZIP_METHOD_DEFLATE64))
    return zip_find_descriptor(zip);
  return 0;
}

int zip_read_central_entry(zip_reader_t *zip)
{
  unsigned char fixed[ZIP_CENTRAL_FIXED];
  if (zip_read(zip, fixed, sizeof(fixed)) != 0)
    return -1;
  /* The three variable parts follow one another, so one skip over their 64-bit sum passes them
     all. Their contents are not examined. */
  return zip_skip(zip, (uint64_t)le16(fixed + ZIP_CENTRAL_NAME_LENGTH) +
                           le16(fixed + ZIP_CENTRAL_EXTRA_LENGTH) +
                           le16(fixed + ZIP_CENTRAL_COMMENT_LENGTH));
}

int zip_read_end_of_central_dir(zip_reader_t *zip)
{
  unsigned char fixed[ZIP_EOCD_SIZE - ZIP_SIGNATURE_SIZE];
  if (zip_read(zip, fixed, sizeof(fixed)) != 0)
    return -1;
  /* A comment that runs past the end of the file fails the record, and with it the whole file
     check. */
  return zip_skip(zip, le16(fixed + (ZIP_EOCD_COMMENT_LENGTH - ZIP_SIGNATURE_SIZE)));
}

int zip_read_zip64_end(zip_reader_t *zip)
{
  unsigned char size_field[ZIP64_END_SIZE_FIELD];
  if (zip_read(zip, size_field, sizeof(size_field)) != 0)
    return -1;
  const uint64_t size = le64(size_field);
  /* With the minimum of 44, the record takes 4 + 8 + 44 = 56 bytes in all. */
  if (size < ZIP64_END_MIN_SIZE)
    return -1;
  return zip_skip(zip, size);
}

int zip_read_signature_record(zip_reader_t *zip)
{
  unsigned char length[2];
  if (zip_read(zip, length, sizeof(length)) != 0)
    return -1;
  return zip_skip(zip, le16(length));
}

/* Reads checksum, compressed size and uncompressed size. The compressed size must equal the
   distance found by the search, which rejects signature bytes that merely occur within the data. */
int zip_read_data_descriptor(zip_reader_t *zip)
{
  unsigned char descriptor[12];
  if (zip_read(zip, descriptor, sizeof(descriptor)) != 0)
    return -1;
  return le32(descriptor + 4) == zip->expected_compressed ? 0 : -1;
}

/* ---- File check and rename ---------------------------------------------- */

enum {
  ZIP_RECORD_CENTRAL = 0x0201,
  ZIP_RECORD_LOCAL = 0x0403,
  ZIP_RECORD_SIGNATURE = 0x0505,
  ZIP_RECORD_EOCD = 0x0605,
  ZIP_RECORD_ZIP64_END = 0x0606,
  ZIP_RECORD_ZIP64_LOCATOR = 0x0706,
  ZIP_RECORD_DESCRIPTOR = 0x0807
};

/* The record after a "PK" signature of the given type bytes; -1 for an
 * unknown one or a failed read. */
static int zip_read_record(zip_reader_t *zip, uint32_t type, uint32_t *entries)
{
  switch (type) {
  case ZIP_RECORD_CENTRAL:
    return zip_read_central_entry(zip);
  case ZIP_RECORD_LOCAL:
    /* The entry number is taken before the increment, so the first local entry is 0, the one whose
       name is tested for "mimetype" and the other first-entry marks. */
    return zip_read_local_entry(zip, (*entries)++);
  case ZIP_RECORD_SIGNATURE:
    return zip_read_signature_record(zip);
  case ZIP_RECORD_EOCD:
    return zip_read_end_of_central_dir(zip);
  case ZIP_RECORD_ZIP64_END:
    return zip_read_zip64_end(zip);
  case ZIP_RECORD_ZIP64_LOCATOR:
    return zip_skip(zip, ZIP64_LOCATOR_SIZE);
  case ZIP_RECORD_DESCRIPTOR:
    return zip_read_data_descriptor(zip);
  default:
    return -1;
  }
}

/* The record type of a 4-byte signature, 0 when it is no "PK" record. */
static uint32_t zip_record_type(const unsigned char *signature)
{
  if (signature[0] != 'P' || signature[1] != 'K')
    return 0;
  /* The bytes are read little-endian: 'P', 'K', 3, 4 gives 0x0403. The 0 for anything else matches
     no record type and so ends the walk. */
  return le16(signature + 2);
}

/* Walks records from offset 0 until the end-of-central-directory record, whose end, comment
   included, becomes the size. Any unknown signature or failed read before it leaves size 0, with
   error_offset at the reader's position then. */
void zip_file_check(carve_record_t *record)
{
  zip_reader_t zip;
  memset(&zip, 0, sizeof(zip));
  zip.file = record->rvfile;
  record->size = 0;
  record->error_offset = 0;
  record->good_offset = 0;
  uint32_t entries = 0;
  for (;;) {
    unsigned char signature[4];
    if (zip.file == NULL || zip_read(&zip, signature, sizeof(signature)) != 0)
      break;
    const uint32_t type = zip_record_type(signature);
    if (zip_read_record(&zip, type, &entries) != 0)
      break;
    if (type == ZIP_RECORD_EOCD) {
      record->size = zip.offset;
      return;
    }
    /* Advances only after a record was read in full, so on failure it still marks the end of the
       last good one. */
    record->good_offset = zip.offset;
  }
  record->error_offset = zip.offset;
  record->size = 0;
}

void zip_rename(carve_record_t *record)
{
  zip_reader_t zip;
  memset(&zip, 0, sizeof(zip));
  zip.file = rvfopen(record->name, "rb");
  unsigned char signature[4];
  if (zip_read(&zip, signature, sizeof(signature)) != 0)
    return;
  const uint32_t type = zip_record_type(signature);
  uint32_t entries = 0;
  if (type == ZIP_RECORD_LOCAL) {
    /* The result is not needed: the name may have decided the extension even if the entry's data
       then runs past the end of the file. */
    zip_read_record(&zip, type, &entries);
    if (zip.extension != NULL)
      carved_file_rename(record->name, NULL, 0, 0, zip.extension);
  } else if (type == ZIP_RECORD_EOCD) {
    char part[ZIP_NAME_PART_MAX + 1];
    size_t n = 0;
    while (n < ZIP_NAME_PART_MAX && zip.first_name[n] != '\0' && zip.first_name[n] != '.' &&
           zip.first_name[n] != '/' && zip.first_name[n] != '\\') {
      part[n] = zip.first_name[n];
      n++;
    }
    part[n] = '\0';
    char safe[ZIP_NAME_PART_MAX + 3];
    if (n == 0)
      safe[0] = '\0';
    else
      safe_name_component(safe, sizeof(safe), part);
    carved_file_rename(record->name, safe, (uint32_t)strlen(safe), 0, "zip");
  }
}
