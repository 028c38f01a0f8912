/* The images that were found but could not be opened as disks, each with the
 * reason, kept from the start of the last disk enumeration so that the
 * device page can say which image failed and why. */
#ifndef RV_OPEN_FAILURES_H
#define RV_OPEN_FAILURES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every noted failure; the enumeration starts with it. */
void open_failures_clear(void);
/* Notes that path could not be opened; a second note of the same path
 * replaces the first reason. Safe from any thread. */
void open_failure_note(const char *path, const char *reason);
/* Why a path could not be opened, as the device page words it: the system's
 * text of the error, or, for ENOTBLK (a FIFO, character device or socket),
 * that it is neither a file nor a block device, and for EISDIR that it is a
 * folder. */
const char *open_failure_reason(int error);
/* The number of failures noted. */
size_t open_failure_count(void);
/* Copies the path and reason of failure index (texts cut to their buffers);
 * 0, or -1 when there is no such failure. */
int open_failure_get(size_t index, char *path, size_t path_size, char *reason, size_t reason_size);

/* Whether a sector size is one real media have: a power of two from 512 to
 * 4096. Every image reader takes no other. */
int sector_size_supported(uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
