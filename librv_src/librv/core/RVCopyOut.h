// Copy-out of the ticked files of result trees into a target folder.
#ifndef RV_RVCOPYOUT_H
#define RV_RVCOPYOUT_H

#include <cstdint>
#include <string>

#include "librv_src/librv/core/RVDirTree.h"

// Copies every tree in list order (RVDirTree::CopyTo) below target, one
// sub-folder per tree root, and returns the number of map entries visited.
// When failed is given it receives the number of ticked files that were not
// copied: refused (corrupt, target on the scanned device) or failed. Once
// stop_requested is set no further file or tree is started; the flag is clear
// on return.
uint64_t CopyTreesTo(RVDirTreeList &trees, const std::string &target, uint64_t *failed = nullptr);

#endif
