// The preview of one found file whose bytes are the input; built once per
// handler, the extension (RV_FUZZ_EXTENSION) picking it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>

#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    if (size == 0 || size > (1u << 20))
        return 0;
    unsigned char *copy = static_cast<unsigned char *>(malloc(size));
    memcpy(copy, data, size);
    RVFileDescriptor file;
    file.Name = std::string("found.") + RV_FUZZ_EXTENSION;
    file.DataBlocks.push_back(boost::make_shared<RVNTFSResidentDataBlock>(copy, static_cast<int64_t>(size)));
    file.Size = static_cast<int64_t>(size);
    RVPreview preview;
    std::string out;
    for (unsigned max : {1u, 64u, 1024u})
        preview.GeneratePreviewString(file, max, out);
    return 0;
}
