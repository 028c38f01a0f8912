/* The carving loop: walks a search space block by block, finds file headers
 * through the signature index and collects each file's blocks as in-memory
 * extents. The passes that prepare a search space and run the loop live
 * above the carver, beside the carving driver. */
#ifndef RV_CARVE_LOOP_H
#define RV_CARVE_LOOP_H

#include <stdint.h>

#include "carver/file_finish.h"
#include "carver/read_window.h"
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
