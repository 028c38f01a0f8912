#include "fuzz/fuzz_copy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "fuzz/fuzz_support.h"

namespace rvfuzz {

namespace {

bool reads_failed_sector(const RVFileDescriptor &file, const NoWriteDisk &disk)
{
    int64_t left = file.Size;
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
        if (left <= 0)
            break;
        if (!block)
            continue;
        const int64_t length = std::min<int64_t>(block->GetSize(), left);
        if (length <= 0)
            continue;
        left -= length;
        if (!block->IsNonResident())
            continue;
        const RVCommonDataBlock *common = static_cast<const RVCommonDataBlock *>(block.get());
        if (!common->mFlagA && common->mpDisk != nullptr && common->mOffset >= 0 &&
            disk.fails(static_cast<uint64_t>(common->mOffset), static_cast<uint64_t>(length)))
            return true;
    }
    return false;
}

} // namespace

std::string whole_file_on_failed_sector(const RVDirTreeList &copied, const RVCopyCounts &counts,
                                        const NoWriteDisk &disk)
{
    std::map<std::pair<std::string, std::string>, int64_t> unreported;
    for (const RVCopyProblem &problem : counts.problems)
        if (problem.incomplete || problem.failed)
            unreported[{problem.folder, problem.name}]--;
    for (const auto &tree : copied) {
        if (!tree)
            continue;
        for (const auto &entry : tree->mFilMap) {
            const RVFileDescriptor *file = entry.second.get();
            if (file != nullptr && file->Selected && !file->IsDirectory && reads_failed_sector(*file, disk))
                unreported[{file->TreePath.str(), file->Name}]++;
        }
    }
    for (const auto &[key, count] : unreported)
        if (count > 0)
            return key.first + key.second;
    return std::string();
}

void copy_out_and_check(RVDirTreeList &results, const NoWriteDisk &disk)
{
    RVDirTreeList small;
    for (const auto &tree : results) {
        if (!tree)
            continue;
        tree->SetAllSelected(true);
        if (tree->GetSelectedSize() <= kMaxCopyBytes)
            small.push_back(tree);
    }
    CopySandbox sandbox;
    RVCopyCounts counts;
    CopyTreesTo(small, sandbox.target(), counts);
    sandbox.check();
    const std::string whole = whole_file_on_failed_sector(small, counts, disk);
    if (!whole.empty()) {
        fprintf(stderr, "fuzz: %s was copied as whole, but some of its bytes lie on a sector the disk failed\n",
                whole.c_str());
        abort();
    }
}

} // namespace rvfuzz
