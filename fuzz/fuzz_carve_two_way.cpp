// The carving loop over the input as a disk, once with its shortcuts and
// once as the plain block-by-block walk, every format enabled: the two must
// give the same files, blocks, counts, search space and, when asked, the
// same log lines. Any difference aborts with both outcomes on stderr.
// The input: a byte whose two low bits pick the block size (512, 1024,
// 4096 or 2048) and whose top bit asks for the debug log, a byte whose low
// three bits give the holes cut into the search space, then the disk.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "carver/file_formats.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/carved_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint32_t kBlockSizes[] = {512, 1024, 4096, 2048};
    rvfuzz::quiet_engine();
    if (size < 2 || size > (1u << 20) + 2)
        return 0;
    const uint32_t block_size = kBlockSizes[data[0] & 3];
    const bool logs = (data[0] & 0x80) != 0;
    const unsigned holes = data[1] & 7;
    const uint64_t disk_size = size - 2;
    if (disk_size < block_size)
        return 0;
    rvfuzz::NoWriteDisk disk(rvfuzz::Bytes(data + 2, data + size));

    // The space between the holes, each hole a block or more wide at evenly
    // spread block starts, so that the loop jumps between extents.
    const uint64_t blocks = disk_size / block_size;
    carvetest::SpaceRanges space;
    uint64_t from = 0;
    for (unsigned i = 1; i <= holes; i++) {
        const uint64_t hole = blocks * i / (holes + 1) * block_size;
        const uint64_t width = (1 + (data[1] >> 3) % 4) * static_cast<uint64_t>(block_size);
        if (hole > from)
            space.push_back({from, hole - 1});
        from = std::max(from, hole + width);
    }
    if (from < disk_size)
        space.push_back({from, disk_size - 1});

    enable_all_file_types();
    const std::string fast = carvetest::carve_outcome(disk.disk(), block_size, space, false, logs);
    const std::string plain = carvetest::carve_outcome(disk.disk(), block_size, space, true, logs);
    disable_all_file_types();
    if (fast != plain) {
        fprintf(stderr, "the carving loop's shortcuts differ from the plain walk\n--- shortcuts\n%s--- plain\n%s",
                fast.c_str(), plain.c_str());
        abort();
    }
    return 0;
}
