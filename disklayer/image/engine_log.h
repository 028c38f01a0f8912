/* Log file, memory allocator and small text helpers of the procedural engine. */
#ifndef RV_ENGINE_LOG_H
#define RV_ENGINE_LOG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message levels (single bits). */
enum {
  LOG_LEVEL_DEBUG1 = 1,
  LOG_LEVEL_TRACE = 2,
  LOG_LEVEL_INFO = 8,
  LOG_LEVEL_DETAIL = 16,
  LOG_LEVEL_WARNING = 64,
  LOG_LEVEL_ERROR = 128,
  LOG_LEVEL_CRITICAL = 512
};

/* The mask a log starts with: every level but LOG_LEVEL_DEBUG1. */
#define LOG_MASK_DEFAULT ((LOG_LEVEL_CRITICAL << 1) - 1 - LOG_LEVEL_DEBUG1)

int write_log(unsigned int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Replaces the mask of every thread; returns the old one. */
unsigned int log_set_mask(unsigned int mask);
/* Silence the calling thread's log lines between the two calls, as around a
 * probe whose failures are expected; other threads still log. Pairs nest. */
void log_quiet_begin(void);
void log_quiet_end(void);
int log_set_file(FILE *stream);
FILE *log_open(const char *path, int mode);
FILE *log_open_home(const char *name, int mode);
int log_flush(void);
int log_close(void);
int log_error_marked(void);
void log_dump_bytes(const void *buffer, unsigned int length);
void log_dump_two(const void *first, const void *second, unsigned int length);

/* Zero-filled block; ends the process on a 0-byte request or when memory
 * runs out. Sizes taken from disk data must be validated before the call. */
void *alloc_zeroed_or_exit(size_t size);
/* A copy of text in a block of alloc_zeroed_or_exit. */
char *copy_text(const char *text);

void copy_name_field(char *dest, const char *src, int n);
void copy_name_field_trimmed(char *dest, const char *src, int n);
char *dup_trimmed(char *text);

#ifdef __cplusplus
}
#endif

#endif
