/* The carving loop: walks a search space block by block, finds file headers
 * through the signature index and collects each file's blocks as in-memory
 * extents. The passes that prepare a search space and run the loop live
 * above the carver, beside the carving driver. */
#ifndef RV_CARVE_LOOP_H
#define RV_CARVE_LOOP_H

#include <stdint.h>

#include "carver/file_finish.h"
#include "carver/search_space.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stop status of the carving loop. */
enum {
  CARVE_STATUS_DONE = 0,
  CARVE_STATUS_CREATE_FAILED = 2,
  CARVE_STATUS_WRITE_FAILED = 3
};

/* Bytes read from the disk at a time into the loop's one buffer, after the
 * block-size bytes that keep the previous block; block sizes above 64 KiB
 * widen it to one header window (the block size). */
#define CARVE_READ_SIZE 0x80000u
/* Smallest header window: the bytes a header test may read from its block. */
#define CARVE_MIN_HEADER_WINDOW 65536u

/* Header window for block_size: the block size, at least
 * CARVE_MIN_HEADER_WINDOW. */
uint32_t carve_header_window(uint32_t block_size);
/* Bytes read after the previous block: CARVE_READ_SIZE, or the header
 * window when that is larger. */
uint32_t carve_read_area(uint32_t block_size);
/* Whether a header is searched at block while file is open: not inside the
 * quiet head of its format, nor on the data block that follows a tar
 * member's header (block must have block_size readable bytes before it). */
int carve_header_search_allowed(const carve_record_t *file, const unsigned char *block,
                                uint32_t block_size);

/* Options every pass of this system uses (paranoid given). */
void carve_default_options(carve_options *options, int paranoid);

/* The carving loop over list with params->block_size; carved files go to the
 * in-memory file table (a model must be attached, rvfile_attach_model) and, unless
 * finished is null, to that list. Returns the
 * stop status. A stop request ends it early, is cleared, and leaves the open
 * file as far as it got. */
int CarveSearchSpace(carve_pass_params *params, const carve_options *options,
                     search_extent_t *list, carved_file_node_t *finished);

#ifdef __cplusplus
}
#endif

#endif
