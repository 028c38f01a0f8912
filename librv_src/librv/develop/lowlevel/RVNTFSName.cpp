#include "librv_src/librv/develop/lowlevel/RVNTFSName.h"

namespace {

bool IsHighSurrogate(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool IsLowSurrogate(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

int NTFSNameToUTF8(const uint16_t *units, int count, char *out, int capacity)
{
    if (out == nullptr || capacity <= 0)
        return -1;
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    int n = 0;
    for (int i = 0; i < count && units[i] != 0; i++) {
        uint32_t c = units[i];
        // ASCII, most names, byte for byte.
        if (c < 0x80 && n < capacity - 1) {
            o[n++] = static_cast<unsigned char>(c);
            continue;
        }
        int bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (IsHighSurrogate(c) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
            bytes = 4;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            out[0] = '\0';
            return -1;
        }
        if (bytes > capacity - 1 - n) {
            out[0] = '\0';
            return -1;
        }
        switch (bytes) {
        case 1:
            o[n++] = static_cast<unsigned char>(c);
            break;
        case 2:
            o[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        case 3:
            o[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            o[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        default:
            o[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
            o[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            o[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        }
    }
    out[n] = '\0';
    return n;
}
