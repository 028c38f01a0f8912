// Copies what a scan found out of the fuzzed disk, every file ticked, into a
// sandbox, and checks that every copy landed inside its folder.
#ifndef RV_FUZZ_COPY_H
#define RV_FUZZ_COPY_H

#include "librv_src/librv/core/RVDirTree.h"

namespace rvfuzz {

// Trees that would copy more than this are not copied (a fuzzed size can
// name gigabytes of holes).
const uint64_t kMaxCopyBytes = 8ULL << 20;

void copy_out_and_check(RVDirTreeList &results);

} // namespace rvfuzz

#endif
