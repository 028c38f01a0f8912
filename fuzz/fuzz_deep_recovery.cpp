// Deep recovery of the input as a whole disk: the carving pass over every
// byte, the result tree and the copy-out of what was carved. The input is
// the disk's bytes, or a sparse input (fuzz_support.h) whose marked sectors
// fail to read, behind the read cache.
#include <cstdint>
#include <memory>

#include "base/task_progress_c.h"
#include "fuzz/fuzz_copy.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVPartition.h"
#include "librv_src/librv/fs/ScanDeepRecovery.h"
#include "librv_src/librv/fs/ScanDriver.h"

namespace {

const uint64_t kMaxDiskBytes = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    if (size == 0 || size > kMaxDiskBytes)
        return 0;
    std::unique_ptr<rvfuzz::NoWriteDisk> disk;
    if (rvfuzz::is_sparse(data, size))
        disk = rvfuzz::sparse_disk(data, size, 512, kMaxDiskBytes);
    else
        disk.reset(new rvfuzz::NoWriteDisk(rvfuzz::Bytes(data, data + size)));
    if (!disk)
        return 0;
    disk->cache();
    RVDirTreeList results;
    RVPartition none;
    // Under a watch of the sectors it fails, as the deep mode runs it.
    RVReadFailureWatch watch;
    watch.Watch(disk->disk());
    ScanDeepRecovery(results, none, disk->disk(), true);
    watch.Report(0);
    rvfuzz::copy_out_and_check(results, *disk);
    task_set_stop(0);
    return 0;
}
