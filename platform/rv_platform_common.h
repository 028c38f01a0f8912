/* Shared by the parts of the platform layer; not for its users. */
#ifndef RV_PLATFORM_COMMON_H
#define RV_PLATFORM_COMMON_H

#include "platform/rv_platform.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The sysfs root and the mount tables, or the test overrides of them. */
const char *rvp_sysfs(void);
const char *rvp_mounts(void);
const char *rvp_mountinfo(void);

/* Copies text into out (nothing when out is NULL); -1 with ENAMETOOLONG
 * when it does not fit. */
int rvp_copy_out(const char *text, char *out, size_t size);
/* Reads a small text file, without its line end. Length, or -1. */
int rvp_read_text(const char *path, char *out, size_t size);
/* out := a + b + c; -1 when it does not fit. */
int rvp_join(char *out, size_t size, const char *a, const char *b, const char *c);
int rvp_path_exists(const char *path);
/* A plain decimal number, the whole text; -1 otherwise. */
int rvp_parse_decimal(const char *text, unsigned long long *value);

#ifdef __cplusplus
}
#endif

#endif
