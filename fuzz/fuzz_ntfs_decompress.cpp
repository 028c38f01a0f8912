// The LZNT1 decoder of compressed NTFS attributes over hostile bytes: byte 0
// the size of the block to fill (1 to 16 chunks of 4096 bytes), the rest the
// stored compression block, exactly as long as the input (so that a read past
// it is seen). A block that decodes must fill the whole destination.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t destSize = (data[0] % 16 + 1) * 4096u;
    std::vector<uint8_t> packed(data + 1, data + size);
    std::vector<uint8_t> dest(destSize + 1, 0xAA);
    const int result = NTFSDecompress(dest.data(), destSize, packed.empty() ? nullptr : packed.data(),
                                      static_cast<uint32_t>(packed.size()));
    if (result != 0 && result != -1) {
        fprintf(stderr, "fuzz: the decoder returned %d\n", result);
        abort();
    }
    if (dest[destSize] != 0xAA) {
        fprintf(stderr, "fuzz: the decoder wrote past its destination\n");
        abort();
    }
    return 0;
}
