/*
 * Writes levelled messages to one process-wide log stream and supplies zeroed memory and small
 * string helpers. A message passes three gates: the calling thread is not in a quiet section, its
 * level is in the shared mask, and a stream is set. The hex dumps are built from many small
 * messages at info level and so pass the same gates. Running out of memory is logged and the log
 * closed before the process ends, so callers of the allocator need no check for NULL.
 */
#include "disklayer/image/engine_log.h"

#include <ctype.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

static FILE *log_file = NULL;
/* Read by every thread that logs: set it once, never around a call. */
static _Atomic unsigned int log_mask = LOG_MASK_DEFAULT;
static int log_error_mark = 0;
/* The calling thread's open quiet sections (log_quiet_begin). */
static _Thread_local unsigned int quiet_depth = 0;

/* Returns what vfprintf returns, or 0 for a suppressed message. A failed write sets
   log_error_mark, which nothing here clears again, so log_close still reports it at the end. */
int write_log(unsigned int level, const char *format, ...)
{
  int result = 0;
  if (quiet_depth == 0 && (level & atomic_load_explicit(&log_mask, memory_order_relaxed)) != 0 &&
      log_file != NULL) {
    va_list ap;
    va_start(ap, format);
    result = vfprintf(log_file, format, ap);
    va_end(ap);
    if (result < 0)
      log_error_mark = 1;
  }
  return result;
}

unsigned int log_set_mask(unsigned int mask)
{
  return atomic_exchange_explicit(&log_mask, mask, memory_order_relaxed);
}

void log_quiet_begin(void)
{
  quiet_depth++;
}

void log_quiet_end(void)
{
  /* Without this check an unmatched end would wrap the unsigned depth and silence the thread. */
  if (quiet_depth > 0)
    quiet_depth--;
}

int log_set_file(FILE *stream)
{
  log_file = stream;
  return 0;
}

/* Mode 1 starts the file afresh; other modes append. */
FILE *log_open(const char *path, int mode)
{
  if (mode != 1) {
    log_file = fopen(path, "a");
    if (log_file == NULL)
      return NULL;
    /* The newline sets this run apart and, flushed at once, proves that the file takes writes. If
       it does not, the file is reopened with "w", which truncates it. */
    if (fputs("\n", log_file) >= 0 && fflush(log_file) == 0)
      return log_file;
    fclose(log_file);
  }
  log_file = fopen(path, "w");
  return log_file;
}

FILE *log_open_home(const char *name, int mode)
{
  const char *home;
  char *path;
  /* A log that is already open is kept, whatever name is passed. */
  if (log_file != NULL)
    return log_file;
  home = getenv("USERPROFILE");
  if (home == NULL)
    home = getenv("HOMEPATH");
  /* The 2 stands for the slash and the terminating zero. With no home directory, or a path too
     long for the block, name is used as it stands. */
  if (home == NULL || strlen(home) + strlen(name) + 2 > 4096)
    return log_open(name, mode);
  path = (char *)alloc_zeroed_or_exit(4096);
  memcpy(path, home, strlen(home));
  path[strlen(home)] = '/';
  memcpy(path + strlen(home) + 1, name, strlen(name));
  log_open(path, mode);
  free(path);
  return log_file;
}

int log_flush(void)
{
  /* With no log open this is fflush(NULL), which flushes every open output stream. */
  return fflush(log_file);
}

int log_close(void)
{
  if (log_file != NULL) {
    if (fclose(log_file) != 0)
      log_error_mark = 1;
    log_file = NULL;
  }
  return log_error_mark;
}

int log_error_marked(void)
{
  return log_error_mark;
}

/* Prints 16 bytes a line behind their hex offset. For 20 bytes the second line starts with 0010,
   shows 4 values and pads the missing ones with two blanks each, so the text column stays in
   place. */
void log_dump_bytes(const void *buffer, unsigned int length)
{
  const unsigned char *p = (const unsigned char *)buffer;
  unsigned int line;
  for (line = 0; line < length; line += 16) {
    unsigned int i;
    write_log(LOG_LEVEL_INFO, "%04X ", line);
    for (i = 0; i < 16; i++) {
      if (line + i < length)
        write_log(LOG_LEVEL_INFO, "%02x", p[line + i]);
      else
        write_log(LOG_LEVEL_INFO, "  ");
      if (i % 4 == 3)
        write_log(LOG_LEVEL_INFO, " ");
    }
    write_log(LOG_LEVEL_INFO, "  ");
    for (i = 0; i < 16; i++) {
      if (line + i < length) {
        unsigned char c = p[line + i];
        write_log(LOG_LEVEL_INFO, "%c", (c >= 32 && c <= 126) ? c : '.');
      } else {
        write_log(LOG_LEVEL_INFO, "  ");
      }
    }
    write_log(LOG_LEVEL_INFO, "\n");
  }
}

/* One half of a log_dump_two line: 8 bytes from start as hex, then as text, with blanks past
   length so that both halves line up. */
static void dump_group(const unsigned char *p, unsigned int start, unsigned int length)
{
  unsigned int i;
  for (i = 0; i < 8; i++) {
    if (start + i < length)
      write_log(LOG_LEVEL_INFO, "%02x", p[start + i]);
    else
      write_log(LOG_LEVEL_INFO, "  ");
    if (i == 3 || i == 7)
      write_log(LOG_LEVEL_INFO, " ");
  }
  write_log(LOG_LEVEL_INFO, "  ");
  for (i = 0; i < 8; i++) {
    if (start + i < length) {
      unsigned char c = p[start + i];
      write_log(LOG_LEVEL_INFO, "%c", (c >= 32 && c <= 126) ? c : '.');
    } else {
      write_log(LOG_LEVEL_INFO, " ");
    }
  }
}

void log_dump_two(const void *first, const void *second, unsigned int length)
{
  unsigned int start;
  for (start = 0; start < length; start += 8) {
    write_log(LOG_LEVEL_INFO, "%04X ", start);
    dump_group((const unsigned char *)first, start, length);
    write_log(LOG_LEVEL_INFO, "  ");
    dump_group((const unsigned char *)second, start, length);
    write_log(LOG_LEVEL_INFO, "\n");
  }
}

void *alloc_zeroed_or_exit(size_t size)
{
  void *block;
  /* calloc may answer a zero size with NULL or with a pointer, so the case is stopped here. */
  if (size == 0) {
    write_log(LOG_LEVEL_CRITICAL, "Try to allocate 0 byte of memory\n");
    log_close();
    exit(EXIT_FAILURE);
  }
  block = calloc(1, size);
  if (block == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "\nCan't allocate %lu bytes of memory.\n",
              (unsigned long)size);
    log_close();
    exit(EXIT_FAILURE);
  }
  return block;
}

char *copy_text(const char *text)
{
  const size_t len = strlen(text);
  /* The extra zeroed byte is the terminator. */
  char *copy = (char *)alloc_zeroed_or_exit(len + 1);
  memcpy(copy, text, len);
  return copy;
}

/* dest needs room for n + 1 bytes, as the terminator follows a field that fills all n. An n of 0
   or less gives an empty string. */
void copy_name_field(char *dest, const char *src, int n)
{
  int i = 0;
  if (n > 0) {
    for (; i < n && src[i] != '\0'; i++)
      dest[i] = src[i];
  }
  dest[i] = '\0';
}

void copy_name_field_trimmed(char *dest, const char *src, int n)
{
  int end;
  copy_name_field(dest, src, n);
  end = (int)strlen(dest);
  while (end > 0 && dest[end - 1] == ' ')
    dest[--end] = '\0';
}

/* Cuts trailing blanks in the caller's own text, then returns a separate copy for the caller to
   free. */
char *dup_trimmed(char *text)
{
  size_t len;
  while (*text != '\0' && isspace((unsigned char)*text))
    text++;
  len = strlen(text);
  while (len > 0 && isspace((unsigned char)text[len - 1]))
    text[--len] = '\0';
  /* A single remaining character is dropped like an empty text: " A " gives NULL, " AB " gives
     "AB". */
  if (len <= 1)
    return NULL;
  return strdup(text);
}
