// Copies what a scan found out of the fuzzed disk, every file ticked, into a
// sandbox, and checks that every copy landed inside its folder and that no
// file the copy called whole holds bytes of a sector the disk failed.
#ifndef RV_FUZZ_COPY_H
#define RV_FUZZ_COPY_H

#include <string>

#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"

namespace rvfuzz {

class NoWriteDisk;

// Trees that would copy more than this are not copied (a fuzzed size can
// name gigabytes of holes).
const uint64_t kMaxCopyBytes = 8ULL << 20;

void copy_out_and_check(RVDirTreeList &results, const NoWriteDisk &disk);

// A file of the copied trees that the counts do not tell as incomplete or
// failed although its bytes (up to its size) lie on a sector that fails on
// disk: its folder and name, empty when there is none. Files of one name in
// one folder are told apart by number: more such files than reports of them
// is a finding.
std::string whole_file_on_failed_sector(const RVDirTreeList &copied, const RVCopyCounts &counts,
                                        const NoWriteDisk &disk);

} // namespace rvfuzz

#endif
