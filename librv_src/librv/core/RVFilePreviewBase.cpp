/*
 * Finds a zero-terminated pattern in a buffer of known length, letting memchr jump to each
 * possible first byte and memcmp check the whole pattern there.
 */
#include "librv_src/librv/core/RVFilePreviewBase.h"

#include <climits>
#include <cstring>

int RVFilePreviewBase::FindPattern(const char *buffer, const char *pattern, unsigned length)
{
    if (buffer == nullptr || pattern == nullptr)
        return -1;
    const size_t patternLength = std::strlen(pattern);
    if (patternLength == 0)
        return 0;
    if (patternLength > length)
        return -1;
    // Offsets must fit the int result.
    const size_t lastStart = length - patternLength;
    // The last offset where a match may start: length 10 and a 3-byte pattern give 7, so memcmp
    // stays within byte 9.
    const size_t lastAllowed = lastStart < static_cast<size_t>(INT_MAX) ? lastStart : static_cast<size_t>(INT_MAX);
    const char *p = buffer;
    const char *const end = buffer + lastAllowed + 1;
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, pattern[0], static_cast<size_t>(end - p)));
        if (p == nullptr)
            return -1;
        if (std::memcmp(p, pattern, patternLength) == 0)
            return static_cast<int>(p - buffer);
        ++p;
    }
    return -1;
}
