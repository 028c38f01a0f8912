// One NTFS FILE record, as the MFT walks and format recovery parse it, then
// taken into a found-file descriptor.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklayer/fs/ntfs3g.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/fs/RVNTFSMFTRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    if (size < 2 || size > 8192)
        return 0;
    // The first byte picks the cluster size (512 B to 64 KiB).
    const unsigned bits = 9 + data[0] % 8;
    // The record in a heap block of its own size, so that any read past it
    // is seen.
    const size_t length = size - 1;
    unsigned char *record = static_cast<unsigned char *>(malloc(length));
    memcpy(record, data + 1, length);
    ntfs_volume *volume = ntfs_volume_alloc();
    volume->cluster_size = 1u << bits;
    volume->cluster_size_bits = static_cast<uint8_t>(bits);
    volume->nr_clusters = 1 << 20;
    rvfuzz::NoWriteDisk disk(rvfuzz::Bytes(4096, 0));
    RVNTFSMFTRecord parsed;
    const int result = parsed.Parse(record, static_cast<uint32_t>(length), 1024 * 1024, disk.disk(), volume);
    if (result >= -1) {
        RVNTFSMFTRecord::IsSoundRecord(record, static_cast<uint32_t>(length));
        parsed.GetFileNames(record, static_cast<uint32_t>(length));
        TakeFileDescriptor(parsed);
    }
    free(volume);
    free(record);
    return 0;
}
