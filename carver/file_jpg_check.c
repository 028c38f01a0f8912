/* JPEG validation by decoding. libjpeg reads the carved file block by block
 * from the in-memory file layer; its errors jump back to the test that
 * started the decode instead of ending the process. */
#include "carver/file_jpg_check.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

#include "carver/file_common.h"
#include "carver/file_jpg.h"
#include "carver/jpg_markers.h"
#include "carver/rvfile.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"

/* Bytes of the file the structure walk looks at. */
#define JPG_WALK_SIZE 327680u
/* Samples up to which the picture test keeps every decoded row. */
#define JPG_KEEP_ROWS_LIMIT 524288000ull
/* Rows the damage locator works on. */
#define JPG_LOCATE_ROWS (JPG_ROW_GROUPS * 8u)
/* Reads of the block-to-offset search. */
#define JPG_OFFSET_STEP 512u
/* Largest read of the block source (the largest cluster). */
#define JPG_LARGEST_BLOCK (32u << 20)
/* Grey value of a sample that was never decoded. */
#define JPG_NO_DATA 128


/* TIFF tags of the EXIF thumbnail. */
enum { TIFF_TAG_THUMB_OFFSET = 513, TIFF_TAG_THUMB_LENGTH = 514 };

/* State of the reader that feeds libjpeg. The struct and its buffer come from the decompressor's
   permanent pool, so they vanish with jpeg_destroy_decompress, and any position must be read from
   them before release_context. */
typedef struct jpg_block_source {
  /* Must stay the first member: cinfo->src points at it and source_of casts that pointer back to
     the whole struct. */
  struct jpeg_source_mgr pub;
  rvfile_t *file;
  unsigned char *buffer; /* buffer_size + 2 bytes */
  int start_of_file;
  /* File offset of the picture's first byte; delivered, limit and row_position all count from
     here. */
  uint32_t start;
  /* Bytes handed to libjpeg so far, including an end marker that fill_input_buffer made up. */
  uint32_t delivered;
  uint32_t limit; /* 0 = none */
  /* Source position noted before the latest row or skip; the picture test reports it as
     good_offset when decoding fails. */
  uint32_t row_position;
  uint32_t buffer_size;
} jpg_block_source_t;

/* Everything one decode needs, kept together because control may return through longjmp: values
   stored here stay readable afterwards, while ordinary locals changed since setjmp do not. */
typedef struct jpg_decode_context {
  struct jpeg_decompress_struct cinfo;
  struct jpeg_error_mgr jerr;
  jmp_buf jump;
  /* Set once cinfo needs destroying; the error branches also test it before they touch cinfo.src. */
  int created;
  int warnings_fail; /* a warning ends the decode */
  rvfile_t *file;
  uint64_t start;
  uint32_t block_size;
  uint32_t limit;
  /* Allocated with malloc, outside libjpeg's pools, so release_context frees it separately. Null
     until the header has been read, which tells the error branches that there are no samples to
     examine. */
  unsigned char *rows;
  size_t stride;
  uint32_t width, comps, height;
  /* Source position seen when row 8 * i was about to be decoded, counted from start; 0 means that
     row group was not reached. */
  uint32_t row_offset_table[JPG_ROW_GROUPS];
  int keep_all_rows;
  int locate; /* the thumbnail test locates damage */
  int in_use;
} jpg_decode_context;

/* The offset search runs from the error branch of a picture or thumbnail test, while that test's
   rows and table are still in use, so it needs a context of its own. Being static, the contexts
   start zeroed, which release_context relies on at its first call. */
static jpg_decode_context picture_ctx, thumbnail_ctx, offset_ctx;

/* ---- libjpeg hooks ----------------------------------------------------- */

static void quiet_output(j_common_ptr cinfo)
{
  (void)cinfo;
}

/* Replaces libjpeg's error_exit, which must not return to its caller. The jump lands in the setjmp
   of the running test, so that function must still be active. */
static void jump_on_error(j_common_ptr cinfo)
{
  jpg_decode_context *ctx = (jpg_decode_context *)cinfo->client_data;
  (*cinfo->err->output_message)(cinfo);
  longjmp(ctx->jump, 1);
}

/* A warning (corrupt data, premature end) counts as an error. */
static void warning_is_error(j_common_ptr cinfo, int msg_level)
{
  jpg_decode_context *ctx = (jpg_decode_context *)cinfo->client_data;
  struct jpeg_error_mgr *err = cinfo->err;
  /* libjpeg passes a negative level for warnings and zero or more for trace messages; only the
     former end the decode. */
  if (msg_level < 0) {
    if (err->num_warnings == 0 || err->trace_level > 2)
      (*err->output_message)(cinfo);
    err->num_warnings++;
    longjmp(ctx->jump, 1);
  }
  if (err->trace_level >= msg_level)
    (*err->output_message)(cinfo);
}

static jpg_block_source_t *source_of(j_decompress_ptr cinfo)
{
  return (jpg_block_source_t *)cinfo->src;
}

/* Position of the next unread byte relative to start. With 1024 bytes delivered and 100 still in
   the buffer it is 924. */
static uint32_t source_position(const jpg_block_source_t *src)
{
  return src->delivered >= src->pub.bytes_in_buffer ? src->delivered - (uint32_t)src->pub.bytes_in_buffer : 0;
}

/* Leaves limit alone: jpg_block_source sets that itself, after the header. */
static void init_source(j_decompress_ptr cinfo)
{
  jpg_block_source_t *src = source_of(cinfo);
  src->start_of_file = 1;
  src->delivered = 0;
  src->row_position = 0;
}

/* Reads up to the next block boundary counted from the file's start. */
static boolean fill_input_buffer(j_decompress_ptr cinfo)
{
  jpg_block_source_t *src = source_of(cinfo);
  /* Shortens the first read so that later ones begin on block boundaries. With start 700 and
     blocks of 512 the first read takes 512 - 188 = 324 bytes, up to offset 1024, and the next
     takes a full 512. */
  const uint32_t want = src->buffer_size - (uint32_t)(((uint64_t)src->delivered + src->start) % src->buffer_size);
  uint32_t got = 0;
  const uint64_t position = (uint64_t)src->start + src->delivered;
  const uint64_t file_size = rvfile_size(src->file);
  if (position < file_size) {
    uint64_t n = file_size - position < want ? file_size - position : want;
    /* Reads on from the file's current position, so nothing else may move it between
       jpg_block_source's seek and the end of the decode. */
    if (rvfread(src->buffer, (uint32_t)n, 1, src->file) == 1)
      got = (uint32_t)n;
  }
  /* Trims the read to the limit: with limit 1000, 800 delivered and 512 read, 200 bytes are kept. */
  if (src->limit != 0 && (uint64_t)src->delivered + got > src->limit)
    got = src->delivered >= src->limit ? 0 : src->limit - src->delivered;
  /* Running out of file is an error for an empty source and a warning otherwise. Under
     warning_is_error the warning jumps away; in the offset search it returns and the made-up end
     marker below ends the data. Reaching a set limit raises no message here. */
  if (got == 0 && src->limit == 0) {
    if (src->start_of_file)
      ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
  }
  uint32_t bytes = got;
  /* At the limit or at the end of data an EOI is appended so that the decoder finishes instead of
     asking for more. The two extra bytes of the buffer hold it even after a full block. */
  if (got == 0 || (src->limit != 0 && (uint64_t)src->delivered + got >= src->limit)) {
    src->buffer[bytes++] = JPG_MARK;
    src->buffer[bytes++] = JPG_EOI;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = bytes;
  src->delivered += bytes;
  src->start_of_file = 0;
  return TRUE;
}

static void skip_input_data(j_decompress_ptr cinfo, long num_bytes)
{
  jpg_block_source_t *src = source_of(cinfo);
  src->row_position = source_position(src);
  if (num_bytes <= 0)
    return;
  /* Skips by reading, as the skipped segment may span several blocks. fill_input_buffer always
     supplies at least the two marker bytes, so the loop moves on even past the end of the file. */
  while (num_bytes > (long)src->pub.bytes_in_buffer) {
    num_bytes -= (long)src->pub.bytes_in_buffer;
    (void)fill_input_buffer(cinfo);
  }
  src->pub.next_input_byte += num_bytes;
  src->pub.bytes_in_buffer -= (size_t)num_bytes;
}

/* Nothing to undo, but libjpeg calls this hook from jpeg_finish_decompress and it has to exist. */
static void term_source(j_decompress_ptr cinfo)
{
  (void)cinfo;
}

/* ---- Contexts ----------------------------------------------------------- */

static void release_context(jpg_decode_context *ctx)
{
  /* Destroying the decompressor also frees the block source and its buffer. Clearing created and
     rows makes a second call harmless. */
  if (ctx->created)
    jpeg_destroy_decompress(&ctx->cinfo);
  ctx->created = 0;
  free(ctx->rows);
  ctx->rows = NULL;
  ctx->in_use = 0;
}

/* Drops what an earlier decode left and installs the error hooks. Call it before setjmp, then
   jpg_block_source after setjmp. limit is reset here, so a caller sets it afterwards;
   row_offset_table, keep_all_rows and locate stay as they were and are the caller's to set. */
static void prepare_context(jpg_decode_context *ctx, rvfile_t *file, uint64_t start, uint32_t block_size,
                            int warnings_fail)
{
  release_context(ctx);
  ctx->file = file;
  ctx->start = start;
  ctx->block_size = block_size == 0 || block_size > JPG_LARGEST_BLOCK ? JPG_OFFSET_STEP : block_size;
  ctx->limit = 0;
  ctx->stride = 0;
  ctx->width = ctx->comps = ctx->height = 0;
  ctx->warnings_fail = warnings_fail;
  /* Restores all of libjpeg's default handlers, so the replacements must follow it. Without
     warnings_fail the default emit_message stays and a warning is merely counted. */
  ctx->cinfo.err = jpeg_std_error(&ctx->jerr);
  ctx->jerr.error_exit = jump_on_error;
  ctx->jerr.output_message = quiet_output;
  if (warnings_fail)
    ctx->jerr.emit_message = warning_is_error;
}

/* Creates the decompressor over the file from the context's start, reads the
 * header and starts decoding. Must run under the context's jump target. */
static void jpg_block_source(jpg_decode_context *ctx)
{
  (void)rvfseek(ctx->file, (int32_t)(uint32_t)ctx->start, SEEK_SET);
  /* Clears cinfo apart from err and client_data, so the source can be attached only after this
     call. */
  jpeg_create_decompress(&ctx->cinfo);
  ctx->created = 1;
  ctx->cinfo.client_data = ctx;
  jpg_block_source_t *src = (jpg_block_source_t *)(*ctx->cinfo.mem->alloc_small)(
      (j_common_ptr)&ctx->cinfo, JPOOL_PERMANENT, sizeof(jpg_block_source_t));
  memset(src, 0, sizeof(*src));
  src->buffer = (unsigned char *)(*ctx->cinfo.mem->alloc_large)((j_common_ptr)&ctx->cinfo, JPOOL_PERMANENT,
                                                                (size_t)ctx->block_size + 2);
  src->buffer_size = ctx->block_size;
  src->file = ctx->file;
  src->start = (uint32_t)ctx->start;
  src->pub.init_source = init_source;
  src->pub.fill_input_buffer = fill_input_buffer;
  src->pub.skip_input_data = skip_input_data;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = term_source;
  ctx->cinfo.src = &src->pub;
  (void)jpeg_read_header(&ctx->cinfo, TRUE);
  /* These settings trade accuracy for speed and turn off smoothing between blocks. They belong
     between the header read, which sets the defaults, and jpeg_start_decompress, which fixes them. */
  ctx->cinfo.dct_method = JDCT_IFAST;
  ctx->cinfo.do_fancy_upsampling = FALSE;
  ctx->cinfo.do_block_smoothing = FALSE;
  ctx->cinfo.dither_mode = JDITHER_NONE;
  ctx->cinfo.two_pass_quantize = FALSE;
  (void)jpeg_start_decompress(&ctx->cinfo);
  /* The limit starts to apply here, so the header is read without one. Data already in the buffer
     is not trimmed; the next refill is the first to observe it. */
  src->limit = ctx->limit;
  ctx->width = ctx->cinfo.output_width;
  ctx->height = ctx->cinfo.output_height;
  ctx->comps = (uint32_t)ctx->cinfo.output_components;
  ctx->stride = (size_t)ctx->width * ctx->comps;
}

/* Rows buffer of count rows, grey; null when it cannot be had. */
static unsigned char *grey_rows(size_t stride, uint64_t count)
{
  /* The extra stride leaves room for the spare row under a picture that is exactly at the limit,
     and lets a request for one row pass at any width. */
  if (stride == 0 || count == 0 || (uint64_t)stride * count > JPG_KEEP_ROWS_LIMIT + stride)
    return NULL;
  unsigned char *rows = (unsigned char *)malloc((size_t)(stride * count));
  if (rows != NULL)
    memset(rows, JPG_NO_DATA, (size_t)(stride * count));
  return rows;
}

/* Keeps the first position seen for each group of eight rows: row 16 fills entry 2.
   jpg_locate_damage later takes two neighbouring entries as the byte range of the damage. */
static void note_row_offset(jpg_decode_context *ctx, uint32_t row)
{
  if (row % 8 == 0 && row / 8 < JPG_ROW_GROUPS && ctx->row_offset_table[row / 8] == 0)
    ctx->row_offset_table[row / 8] = source_position(source_of(&ctx->cinfo));
}

/* Decodes every row, into its own place when all rows are kept. */
static void decode_rows(jpg_decode_context *ctx, int keep_all)
{
  jpg_block_source_t *src = source_of(&ctx->cinfo);
  while (ctx->cinfo.output_scanline < ctx->cinfo.output_height) {
    const uint32_t row = ctx->cinfo.output_scanline;
    JSAMPROW out = ctx->rows + (keep_all ? (size_t)row * ctx->stride : 0);
    note_row_offset(ctx, row);
    /* Noted before the row is read, so that after a failure it still tells where the failing row
       began. */
    src->row_position = source_position(src);
    /* The source does not suspend, so a call that yields no row is treated as a failure rather
       than retried. */
    if (jpeg_read_scanlines(&ctx->cinfo, &out, 1) != 1)
      ERREXIT(&ctx->cinfo, JERR_INPUT_EMPTY);
  }
}

/* ---- Structure walk ------------------------------------------------------ */

/* Markers of the EXIF thumbnail up to its SOS; 0 when they pass. */
static int thumbnail_markers_bad(carve_record_t *record, const unsigned char *buffer, uint64_t n, uint64_t thumb)
{
  /* The caller has checked that thumb + 1 lies inside the buffer. Each failure leaves its place in
     error_offset; running out of buffer before SOS counts as a pass. */
  if (buffer[thumb] != JPG_MARK) {
    record->error_offset = thumb;
    return 1;
  }
  if (buffer[thumb + 1] != JPG_SOI) {
    record->error_offset = thumb + 1;
    return 1;
  }
  int sos = 0;
  for (uint64_t q = thumb + 2; q + 4 < n && !sos;) {
    if (buffer[q] != JPG_MARK) {
      record->error_offset = q;
      return 1;
    }
    const unsigned char m = buffer[q + 1];
    if (m == JPG_MARK) {
      q++;
      continue;
    }
    const uint32_t length = be16(buffer + q + 2);
    if (m == JPG_SOS)
      sos = 1;
    if (m == JPG_DHT && (length + 2 <= 17 || jpg_dht_test(buffer, (uint32_t)n, (uint32_t)q, length + 2) != 0)) {
      record->error_offset = q + 2;
      return 1;
    }
    if (m == JPG_SOS || m == JPG_DHT || (m >= JPG_SOF0 && m <= JPG_SOF15) ||
        (m >= JPG_APP0 && m <= JPG_APP15) || m == JPG_DQT || m == JPG_DRI || m == JPG_COM) {
      record->good_offset = max_u64(record->good_offset, q);
      /* The length field counts its own two bytes but not the marker: length 16 moves q by 18. */
      q += 2 + (uint64_t)length;
    } else {
      write_log(LOG_LEVEL_INFO, "%s thumb unknown marker 0x%02x at 0x%x\n", record->name, m, (unsigned int)q);
      record->error_offset = q;
      return 1;
    }
  }
  return 0;
}

/* EXIF block of the APP1 at p: the thumbnail's offset, 0 when none or bad. */
static uint64_t exif_thumbnail(carve_record_t *record, const unsigned char *buffer, uint64_t n, uint64_t p,
                               uint32_t length, int *stop)
{
  uint64_t thumb = 0;
  /* The TIFF block begins 10 bytes into the segment, after the marker (2), the length (2) and the
     EXIF identifier (6). A segment of length 1000 thus leaves 992 bytes for it, cut to what the
     buffer holds. */
  if (p + 10 >= n || length + 2 <= 10)
    return 0;
  const unsigned char *tiff = buffer + p + 10;
  uint64_t tiff_size = length - 8;
  if (tiff_size > n - 10 - p)
    tiff_size = n - 10 - p;
  const unsigned char *bad = NULL;
  const unsigned char *t = tiff_find_tag(tiff, (uint32_t)tiff_size, TIFF_TAG_THUMB_OFFSET, &bad);
  const unsigned char *l = NULL;
  if (t != NULL) {
    /* The tag lookup yields a pointer, and its distance from the buffer's start is the thumbnail's
       file offset. It may lie beyond n, so it is checked before anything is read there. */
    thumb = (uint64_t)((uintptr_t)t - (uintptr_t)buffer);
    l = tiff_find_tag(tiff, (uint32_t)tiff_size, TIFF_TAG_THUMB_LENGTH, &bad);
  }
  if (bad != NULL) {
    record->error_offset = (uint64_t)(bad - buffer);
    *stop = 1;
    return 0;
  }
  record->good_offset = max_u64(record->good_offset, p);
  /* Markers are checked only if both tags exist and the thumbnail starts within the walked bytes;
     otherwise the offset is returned unchecked. */
  if (t != NULL && l != NULL && thumb + 1 < n && thumbnail_markers_bad(record, buffer, n, thumb)) {
    *stop = 1;
    return 0;
  }
  return thumb;
}

/* Walks the header segments up to SOS and returns the thumbnail's offset or 0. The verdict is in
   error_offset, where 0 means no damage seen, and good_offset moves up with the segments that
   pass. */
uint64_t jpg_structure_walk(carve_record_t *record)
{
  rvfile_t *file = record->rvfile;
  if (file == NULL)
    return 0;
  uint64_t n = rvfile_size(file);
  if (n > JPG_WALK_SIZE)
    n = JPG_WALK_SIZE;
  if (n == 0 || rvfseek(file, 0, SEEK_SET) != 0)
    return 0;
  unsigned char *buffer = (unsigned char *)alloc_zeroed_or_exit(JPG_WALK_SIZE);
  if (rvfread(buffer, (uint32_t)n, 1, file) != 1) {
    free(buffer);
    return 0;
  }
  record->error_offset = 0;
  const uint64_t block_size = record->block_size;
  /* Looks for another JPEG start on a block boundary, which marks where a different file may
     begin. With 4096-byte blocks it tries 4096, 8192 and so on; k starts at 1 because block 0
     holds this picture's own start. The walk below stops when it reaches that offset. */
  for (uint64_t k = 1; block_size != 0 && k * block_size + 3 < n; k++) {
    const unsigned char *b = buffer + k * block_size;
    if (b[0] == JPG_MARK && b[1] == JPG_SOI && b[2] == JPG_MARK && (b[3] == JPG_APP1 || b[3] == JPG_APP12)) {
      record->error_offset = k * block_size;
      break;
    }
  }
  uint64_t thumb = 0;
  uint64_t p = 2;
  while (p + 4 < n && !(record->error_offset != 0 && record->error_offset <= p)) {
    if (buffer[p] != JPG_MARK) {
      record->error_offset = p;
      break;
    }
    const unsigned char m = buffer[p + 1];
    if (m == JPG_MARK) {
      p++;
      continue;
    }
    const uint32_t length = be16(buffer + p + 2);
    const uint64_t next = p + 2 + length;
    /* What follows SOS is entropy-coded data without segment lengths, so the walk ends here and
       the decoder judges the rest. */
    if (m == JPG_SOS) {
      record->good_offset = p + 1;
      break;
    }
    if (m == JPG_APP1) {
      int stop = 0;
      const uint64_t found = exif_thumbnail(record, buffer, n, p, length, &stop);
      if (stop) {
        thumb = 0;
        break;
      }
      if (found != 0)
        thumb = found;
      p = next;
      continue;
    }
    if (m == JPG_DHT && (length + 2 <= 17 || jpg_dht_test(buffer, (uint32_t)n, (uint32_t)p, length + 2) != 0)) {
      record->error_offset = p + 2;
      break;
    }
    /* A DHT that passed the test above is accepted here too, because its code C4 lies between SOF0
       and SOF15. */
    if ((m >= JPG_SOF0 && m <= JPG_SOF15) || (m >= JPG_APP0 && m <= JPG_APP15) || m == JPG_DQT ||
        m == JPG_DRI || m == JPG_COM) {
      record->good_offset = max_u64(record->good_offset, p + 1);
      p = next;
      continue;
    }
    write_log(LOG_LEVEL_INFO, "%s unknown marker 0x%02x at 0x%x\n", record->name, m, (unsigned int)(p + 1));
    record->error_offset = p + 1;
    break;
  }
  /* The whole file was in the buffer and its last segment claims more than is there: with n =
     5000, a segment at 4000 of length 2000 puts p at 6002, so damage is placed at 5000. When the
     buffer holds just the first part of a file, such an overrun says nothing. */
  if (n < p && n < JPG_WALK_SIZE)
    record->error_offset = n;
  free(buffer);
  return thumb;
}

/* ---- Decoding tests ------------------------------------------------------ */

uint64_t jpg_thumbnail_decode_test(rvfile_t *file, uint64_t offset, uint32_t block_size, uint32_t flags)
{
  /* Returns 0 when the thumbnail decodes without a warning, otherwise the file offset of the
     damage. */
  jpg_decode_context *ctx = &thumbnail_ctx;
  prepare_context(ctx, file, offset, block_size, 1);
  ctx->locate = flags != 0;
  memset(ctx->row_offset_table, 0, sizeof(ctx->row_offset_table));
  if (setjmp(ctx->jump) != 0) {
    const jpg_block_source_t *src = ctx->created ? source_of(&ctx->cinfo) : NULL;
    /* Source positions count from the thumbnail's start, so start is added to get a file offset.
       This has to happen before release_context frees the source. */
    uint64_t reached = ctx->start + (src != NULL ? source_position(src) : 0);
    if (ctx->rows != NULL && ctx->keep_all_rows && ctx->locate) {
      const uint64_t d = jpg_locate_damage(ctx->file, ctx->cinfo.output_scanline, ctx->width, ctx->comps,
                                           ctx->rows, ctx->row_offset_table, ctx->start);
      /* The decoder often notices damage later than it occurs, so the locator's answer is taken
         only when it lies earlier. */
      if (d != 0 && d < reached)
        reached = d;
    }
    release_context(ctx);
    return reached;
  }
  jpg_block_source(ctx);
  /* Every row with one spare below for the damage locator's neighbours;
   * a picture too large for that is decoded into one row and not located. */
  ctx->rows = grey_rows(ctx->stride, (uint64_t)ctx->height + 1);
  ctx->keep_all_rows = ctx->rows != NULL;
  if (ctx->rows == NULL)
    ctx->rows = grey_rows(ctx->stride, 1);
  if (ctx->rows == NULL)
    ERREXIT(&ctx->cinfo, JERR_OUT_OF_MEMORY);
  decode_rows(ctx, ctx->keep_all_rows);
  jpeg_finish_decompress(&ctx->cinfo);
  release_context(ctx);
  return 0;
}

/* Decodes the whole picture. Success sets record->size; failure leaves size as it was and sets
   error_offset and good_offset. jpg_file_check zeroes size beforehand, so from there the limit
   below is 0 and the decode is unbounded. */
void jpg_picture_decode_test(carve_record_t *record)
{
  static const unsigned char eoi[2] = {JPG_MARK, JPG_EOI};
  jpg_decode_context *ctx = &picture_ctx;
  release_context(ctx);
  prepare_context(ctx, record->rvfile, 0, record->block_size, 1);
  ctx->keep_all_rows = (int)record->flags;
  ctx->in_use = 1;
  memset(ctx->row_offset_table, 0, sizeof(ctx->row_offset_table));
  ctx->limit = (uint32_t)record->size;
  if (setjmp(ctx->jump) != 0) {
    const jpg_block_source_t *src = ctx->created ? source_of(&ctx->cinfo) : NULL;
    if (src != NULL) {
      uint64_t position = src->delivered;
      /* With three or fewer unread bytes the full delivered count is reported; otherwise the
         unread part is taken off. */
      if (src->pub.bytes_in_buffer > 3)
        position -= src->pub.bytes_in_buffer;
      if (position != 0)
        record->error_offset = position;
      record->good_offset = max_u64(record->good_offset, src->row_position);
    }
    if (ctx->rows != NULL && ctx->keep_all_rows) {
      const uint64_t d = jpg_locate_damage(record->rvfile, ctx->cinfo.output_scanline, ctx->width, ctx->comps,
                                           ctx->rows, ctx->row_offset_table, 0);
      if (d != 0 && d < record->error_offset)
        record->error_offset = d;
    }
    release_context(ctx);
    return;
  }
  jpg_block_source(ctx);
  /* A picture over the limit is decoded row by row into a single buffer, which leaves the damage
     locator nothing to compare, so keep_all_rows is cleared. */
  if ((uint64_t)ctx->stride * ctx->height > JPG_KEEP_ROWS_LIMIT)
    ctx->keep_all_rows = 0;
  if (ctx->keep_all_rows) {
    ctx->rows = grey_rows(ctx->stride, (uint64_t)ctx->height + 1);
    if (ctx->rows == NULL)
      ctx->keep_all_rows = 0;
  }
  if (!ctx->keep_all_rows)
    ctx->rows = grey_rows(ctx->stride, 1);
  if (ctx->rows == NULL)
    ERREXIT(&ctx->cinfo, JERR_OUT_OF_MEMORY);
  decode_rows(ctx, ctx->keep_all_rows);
  /* Taken before finishing, which may read further, and before the source is freed. */
  const uint64_t end = source_position(source_of(&ctx->cinfo));
  jpeg_finish_decompress(&ctx->cinfo);
  release_context(ctx);
  if (end == 0)
    return;
  /* The size found by the data checks takes precedence; the decoder's position serves when there
     is none. */
  if (record->calculated_size != 0) {
    record->size = record->calculated_size;
  } else {
    record->size = end;
    cut_at_last_footer(record, eoi, sizeof(eoi), 0);
  }
}

/* Runs the cheap structure walk first, then the thumbnail, then the full picture, stopping at the
   first failure. size is zeroed at the start and set again only by a successful picture decode, so
   it stays 0 on each early return after that. */
void jpg_file_check(carve_record_t *record)
{
  if (record->rvfile == NULL)
    return;
  record->flags = 1;
  record->size = 0;
  if (record->calculated_size == 0)
    record->error_offset = 0;
  else if (record->error_offset != 0)
    return;
  const uint64_t thumb = jpg_structure_walk(record);
  /* A thumbnail pointer past the file's end names no data to decode. */
  if (thumb != 0 && thumb < rvfile_size(record->rvfile)) {
    /* Known damage at or before the thumbnail makes decoding it pointless. */
    if (record->error_offset != 0 && thumb >= record->error_offset)
      return;
    const uint64_t e = jpg_thumbnail_decode_test(record->rvfile, thumb, record->block_size, record->flags);
    if (e != 0) {
      if (record->error_offset == 0 || e < record->error_offset)
        record->error_offset = e;
      return;
    }
  }
  if (record->error_offset != 0)
    return;
  jpg_picture_decode_test(record);
}

/* ---- Damage location ----------------------------------------------------- */

static unsigned int abs_laplace(int centre, int before, int after)
{
  /* Zero on an even slope and large at a jump: 100 between 90 and 110 gives 0, 200 between 100 and
     100 gives 200. */
  const int v = 2 * centre - before - after;
  return (unsigned int)(v < 0 ? -v : v);
}

/* D(y, j): vertical second difference of sample j of row y. */
static unsigned int vertical_d(const unsigned char *frame, size_t stride, uint32_t y, size_t j)
{
  /* Reads rows y - 1 and y + 1, so y must be at least 1 and a row must exist below it; the spare
     row serves for the last one. */
  return abs_laplace(frame[(size_t)y * stride + j], frame[(size_t)(y - 1) * stride + j],
                     frame[(size_t)(y + 1) * stride + j]);
}

/* Sums the horizontal jumps over up to eight rows at the last column of each 8-pixel block and
   returns the strongest column's distance from the right border. With width 16 the columns are 7
   and 15, giving 8 or 0. A result of 0 means the strongest edge is the border itself. */
int jpg_vertical_edge_column(uint32_t rows, uint32_t width, uint32_t comps, const unsigned char *frame, uint32_t y)
{
  if (width < 8)
    return (int)width - 1;
  const size_t stride = (size_t)width * comps;
  uint32_t best_x = 7;
  uint64_t best = 0;
  for (uint32_t x = 7; x < width; x += 8) {
    uint64_t e = 0;
    for (uint32_t r = y; r < y + 8 && r < rows; r++) {
      const unsigned char *row = frame + (size_t)r * stride;
      for (uint32_t c = 0; c < comps; c++) {
        const int centre = row[(size_t)x * comps + c];
        const int left = row[(size_t)(x - 1) * comps + c];
        /* Past the row's end the next row's first pixel is the neighbour. */
        const int right = row[(size_t)(x + 1) * comps + c];
        e += abs_laplace(centre, left, right);
      }
    }
    /* Ties go to the right, so a band without any edge gives 0 when the width is a multiple of 8. */
    if (e >= best) {
      best = e;
      best_x = x;
    }
  }
  return (int)(width - 1 - best_x);
}

/* Row Y below which damage is looked for: where the vertical edges stop
 * lining up. */
static uint32_t damage_limit_row(uint32_t rows, uint32_t width, uint32_t comps, const unsigned char *frame)
{
  /* With other widths no block ends on the last column, so the result 0 that the loop looks for
     cannot arise from the border. */
  if (width % 8 != 0)
    return rows;
  int previous = 0;
  /* Climbs from the bottom in bands of eight rows. If the bands at 472 and 464 give 16 and the one
     at 456 gives 0, the answer is 464; if 456 gives 24 instead, it is 456. */
  for (int64_t y = (int64_t)rows - 8; y > 7; y -= 8) {
    const int c = jpg_vertical_edge_column(rows, width, comps, frame, (uint32_t)y);
    if (c == 0)
      return (uint32_t)y + 8;
    if (previous != 0 && c != previous)
      return (uint32_t)y;
    previous = c;
  }
  return rows;
}

/* Looks for an unusually strong horizontal seam on an 8-row boundary and turns its place into a
   file offset; 0 means none was found. frame needs one row more than rows, and the upper bound on
   rows keeps the index best_y / 8 + 1 inside the table. */
uint64_t jpg_locate_damage(rvfile_t *file, uint32_t rows, uint32_t width, uint32_t comps,
                           const unsigned char *frame, const uint32_t *table, uint64_t base)
{
  if (rows > JPG_LOCATE_ROWS - 1 || rows < 10 || frame == NULL || table == NULL || width == 0 || comps == 0)
    return 0;
  const size_t stride = (size_t)width * comps;
  const uint32_t limit_row = damage_limit_row(rows, width, comps, frame);
  int64_t best = 0;
  for (size_t j = 0; j < stride; j++)
    best += vertical_d(frame, stride, 8, j);
  uint32_t best_y = 8;
  uint32_t best_x = 0;
  /* s is a sum of D one row wide that slides along. At sample j it covers row y + 8 before j and
     row y from j on, so at the end of the pass it is the full sum of row y + 8, ready for the next
     y. */
  int64_t s = best;
  for (uint32_t y = 8; y + 8 < rows; y += 8) {
    for (size_t j = 0; j < stride; j++) {
      if (j % ((size_t)8 * comps) == 0) {
        const uint32_t x = (uint32_t)(j / comps);
        int test = 0;
        if (s > best) {
          best_x = x;
          /* Compared with the old maximum before that is replaced: a jump to more than double is
             suspicious at once. */
          test = s > 2 * best;
          best = s;
          best_y = y;
        } else {
          /* Otherwise a seam is suspected once s falls under half the maximum, provided the
             maximum exceeds 12 per sample, or once y has passed limit_row. With stride 300, best
             5000 and s 2400, both 4800 and 3600 are below 5000, so the test fires. */
          test = !((2 * s >= best || 12 * (int64_t)stride >= best) && limit_row >= y);
        }
        if (test && jpg_vertical_edge_column(rows, width, comps, frame, y) != 0) {
          /* The seam's row group spans the bytes between these two positions; the search narrows
             that down if the range is not empty. */
          const uint32_t a = table[best_y / 8];
          const uint32_t b = table[best_y / 8 + 1];
          if (a < b)
            return jpg_block_to_offset(file, best_x, best_y, a, b, base);
          return base + b;
        }
      }
      s += (int64_t)vertical_d(frame, stride, y + 8, j) - (int64_t)vertical_d(frame, stride, y, j);
    }
  }
  return 0;
}

/* Whether a sample of the row from pixel x on was decoded. */
static int decoded_from(const jpg_decode_context *ctx, uint32_t x)
{
  /* Rows start out as grey 128, so one differing sample is enough proof, and a stretch that is
     entirely 128 counts as not decoded. */
  for (size_t j = (size_t)x * ctx->comps; j < ctx->stride; j++)
    if (ctx->rows[j] != JPG_NO_DATA)
      return 1;
  return 0;
}

/* Finds how many bytes are needed before pixel x of row y appears, by decoding from base again and
   again with a limit that grows by 512. For base 0, a 1000 and b 3000 it tries 1024, 1536, 2048
   and 2560, then settles for 3000. */
uint64_t jpg_block_to_offset(rvfile_t *file, uint32_t x, uint32_t y, uint32_t a, uint32_t b, uint64_t base)
{
  jpg_decode_context *ctx = &offset_ctx;
  /* Volatile because it changes between setjmp calls and is read after a longjmp. */
  volatile uint64_t limit = ((uint64_t)a + JPG_OFFSET_STEP - 1 - base % JPG_OFFSET_STEP) / JPG_OFFSET_STEP * JPG_OFFSET_STEP;
  if (b <= limit)
    return base + b;
  for (;;) {
    /* Warnings are allowed here, since data cut at the limit is bound to cause them. */
    prepare_context(ctx, file, base, JPG_OFFSET_STEP, 0);
    ctx->limit = (uint32_t)limit;
    if (setjmp(ctx->jump) != 0) {
      /* Evaluated before the release, which frees the rows it looks at. */
      const int found = ctx->rows != NULL && ctx->created && ctx->cinfo.output_scanline >= y && decoded_from(ctx, x);
      release_context(ctx);
      if (found)
        return base + limit;
    } else {
      jpg_block_source(ctx);
      ctx->rows = grey_rows(ctx->stride, 1);
      if (ctx->rows == NULL) {
        release_context(ctx);
        return base + b;
      }
      JSAMPROW out = ctx->rows;
      while (ctx->cinfo.output_scanline < y && ctx->cinfo.output_scanline < ctx->cinfo.output_height)
        if (jpeg_read_scanlines(&ctx->cinfo, &out, 1) != 1)
          break;
      if (ctx->cinfo.output_scanline < ctx->cinfo.output_height) {
        /* Wipes the previous row's samples so that what differs from grey afterwards comes from
           row y. Once the entropy data runs out, libjpeg fills the remaining blocks with uniform
           grey, which decoded_from then recognises. */
        memset(ctx->rows, JPG_NO_DATA, ctx->stride);
        (void)jpeg_read_scanlines(&ctx->cinfo, &out, 1);
        if (decoded_from(ctx, x + 1)) {
          /* Rows are still unread at this point, so the decode is aborted rather than finished. */
          jpeg_abort_decompress(&ctx->cinfo);
          release_context(ctx);
          return base + limit;
        }
      }
      release_context(ctx);
    }
    limit += JPG_OFFSET_STEP;
    if (limit >= b)
      return base + b;
  }
}
