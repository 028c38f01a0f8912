// Deep recovery of the input as a whole disk: the carving pass over every
// byte, the result tree and the copy-out of what was carved.
#include <cstdint>

#include "base/task_progress_c.h"
#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    if (size == 0 || size > (1u << 20))
        return 0;
    rvfuzz::NoWriteDisk disk(rvfuzz::Bytes(data, data + size));
    RVDirTreeList results;
    RVPartition none;
    ScanDeepRecovery(results, none, disk.disk(), true);
    rvfuzz::copy_out_and_check(results);
    task_set_stop(0);
    return 0;
}
