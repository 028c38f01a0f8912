#include "fuzz/fuzz_copy.h"

#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVCopyOut.h"

namespace rvfuzz {

void copy_out_and_check(RVDirTreeList &results)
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
    CopyTreesTo(small, sandbox.target());
    sandbox.check();
}

} // namespace rvfuzz
