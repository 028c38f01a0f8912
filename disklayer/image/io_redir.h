/* Sector redirection: reads of chosen byte ranges of a disk record come from
 * memory or from another place on the same disk. */
#ifndef RV_IO_REDIR_H
#define RV_IO_REDIR_H

#include <stdint.h>

#include "disklayer/image/disk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads of length bytes from source_offset on come from memory (which the
 * caller keeps alive until the redirection is deleted) or, when memory is
 * null, from new_offset on. The first call installs the redirection on the
 * record: pread, pread_buffer and clean are replaced, description and pwrite
 * stay. 0, or 1 (logged) when the range overlaps one already redirected. */
int io_redir_add_redir(disk_record *disk, uint64_t source_offset, uint32_t length,
                       uint64_t new_offset, const void *memory);

/* Removes the redirection that starts at source_offset; removing the last one
 * gives the record back its own operations. 0, or 1 (logged) when there is
 * none. */
int io_redir_del_redir(disk_record *disk, uint64_t source_offset);

#ifdef __cplusplus
}
#endif

#endif
