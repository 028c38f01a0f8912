// Copies what a scan found out of the fuzzed disk, every file ticked, into a
// sandbox, and checks that every copy landed inside its folder and that no
// file the copy called whole holds bytes of a sector the disk failed and
// never gave.
#ifndef RV_FUZZ_COPY_H
#define RV_FUZZ_COPY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "librv_src/librv/core/RVCopyOut.h"
#include "librv_src/librv/core/RVDirTree.h"

namespace rvfuzz {

class NoWriteDisk;

// Trees that would copy more than this are not copied (a fuzzed size can
// name gigabytes of holes).
const uint64_t kMaxCopyBytes = 8ULL << 20;

// A file one copy-out wrote: its name in the copy folder, its bytes, and
// whether the copy called it whole.
struct CopiedFile {
    std::string name;
    std::vector<uint8_t> bytes;
    bool whole;
};
using CopiedFiles = std::vector<CopiedFile>;

// copied, when given, receives every file written; one whose name a
// problem of the counts names (or was written as) is not whole.
void copy_out_and_check(RVDirTreeList &results, const NoWriteDisk &disk, CopiedFiles *copied = nullptr);

// Every plain file below folder, whole unless its name is in told.
CopiedFiles files_below(const std::string &folder, const std::set<std::string> &told = {});

// The two-way check of a scan of a disk with failing sectors against the
// same scan of it readable (readable_twin): a file the failing run calls
// whole must be a file of the readable run byte for byte, one of its name
// where the readable run has any, else any. The first that is not, empty
// when every one is; check_two_way aborts on it.
std::string two_way_difference(const CopiedFiles &failing, const CopiedFiles &readable);
void check_two_way(const CopiedFiles &failing, const CopiedFiles &readable);

// A target's two ways over a sparse input: run (a scan and copy-out that
// gives the files it copied) over the input's disk behind the read cache,
// and, when the input marks sectors, over its readable twin behind one too;
// then check_two_way. Nothing for an input sparse_disk refuses.
void run_both_ways(const uint8_t *data, size_t size, const std::function<void(NoWriteDisk &, CopiedFiles &)> &run);

// A file of the copied trees that the counts do not tell as incomplete or
// failed although its bytes (up to its size) lie on a sector the disk
// failed and never gave (NoWriteDisk::lost): its folder and name, empty when there is none. Files of one name in
// one folder are told apart by number: more such files than reports of them
// is a finding.
std::string whole_file_on_failed_sector(const RVDirTreeList &copied, const RVCopyCounts &counts,
                                        const NoWriteDisk &disk);

} // namespace rvfuzz

#endif
