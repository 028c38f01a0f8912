// The byte searches at every level the processor runs against a plain walk:
// byte 0 gives the needle's length, byte 1 where the JPEG end-mark search
// starts, then the needle, then the buffer searched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "carver/byte_search.h"

namespace {

long walk_find(const std::vector<unsigned char> &buffer, const unsigned char *needle, size_t length)
{
    for (size_t i = 0; i + length <= buffer.size(); i++)
        if (memcmp(buffer.data() + i, needle, length) == 0)
            return static_cast<long>(i);
    return -1;
}

size_t walk_end_mark(const std::vector<unsigned char> &buffer, size_t from, size_t last)
{
    for (size_t i = from; i < last; i++) {
        const unsigned char next = buffer[i + 1];
        if (buffer[i] == 0xFF && next != 0x00 && (next < 0xD0 || next > 0xD7))
            return i;
    }
    return last;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const size_t length = data[0] % 80;
    if (size - 2 < length)
        return 0;
    const std::vector<unsigned char> needle(data + 2, data + 2 + length);
    // Each on a heap block of its own size, so that a read past it is seen.
    const std::vector<unsigned char> buffer(data + 2 + length, data + size);
    const long expected = length == 0 ? 0 : walk_find(buffer, needle.data(), length);
    const size_t last = buffer.empty() ? 0 : buffer.size() - 1;
    const size_t from = last * data[1] / 255;
    const size_t end_mark = buffer.empty() ? 0 : walk_end_mark(buffer, from, last);
    const byte_search_level_t best = byte_search_best_level();
    for (int level = BYTE_SEARCH_SCALAR; level <= best; level++) {
        if (byte_search_use_level(static_cast<byte_search_level_t>(level)) != 0)
            abort();
        const unsigned char *hit = find_bytes(buffer.data(), buffer.size(), needle.data(), length);
        const long found = hit == nullptr ? -1 : static_cast<long>(hit - buffer.data());
        // A match of nothing in an empty vector is its null data.
        if (found != expected && !(length == 0 && buffer.empty() && hit == buffer.data()))
            abort();
        if (!buffer.empty() && find_jpg_end_mark(buffer.data(), from, last) != end_mark)
            abort();
    }
    byte_search_use_level(best);
    return 0;
}
