#include "librv_src/librv/core/RVNameCodec.h"

#include <cerrno>
#include <iconv.h>
#include <string>

#include "librv_src/librv/services/RVError.h"

// The engine's local 8-bit code page.
static const char *const kLocalCodePage = "UTF-8";

namespace {

// One conversion descriptor per thread, so that no call touches process-wide
// state (the C locale in particular).
struct Utf16Converter {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    Utf16Converter() { cd = iconv_open(kLocalCodePage, "UTF-16LE"); }
    ~Utf16Converter()
    {
        if (valid())
            iconv_close(cd);
    }
    Utf16Converter(const Utf16Converter &) = delete;
    Utf16Converter &operator=(const Utf16Converter &) = delete;
    bool valid() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

const char *failure_text(int code)
{
    switch (code) {
    case ENOMEM:
        return "Not enough memory to allocate destination buffer.";
    case EINVAL:
        return "Invalid arguments (e.g. @ins or @outs is NULL).";
    case ENAMETOOLONG:
        return "Destination buffer is too small for input string.";
    case EILSEQ:
        return "The input string cannot be represented as a multibyte sequence according to the current locale.";
    default:
        return "ntfs_ucstpmsb unknown fault!";
    }
}

int fail(int code)
{
    RVError::Warning(std::string("无法完成转码，恢复出的文件名可能出现乱码! ntfs_ucstombs 报错：") + failure_text(code),
                     true, true, RV_REPORT_WARNING);
    errno = code;
    return -1;
}

} // namespace

int ConvertNTFSName(const uint16_t *ins, int count, char **outs, int capacity)
{
    if (ins == nullptr || outs == nullptr || *outs == nullptr || count < 0 || capacity < 0)
        return fail(EINVAL);
    if (capacity == 0)
        return fail(ENAMETOOLONG);

    // The characters are little-endian in memory; a zero character is two
    // zero bytes in either byte order.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(ins);
    size_t chars = 0;
    while (chars < static_cast<size_t>(count) && (bytes[2 * chars] != 0 || bytes[2 * chars + 1] != 0))
        ++chars;

    char *out = *outs;
    out[0] = '\0';
    thread_local Utf16Converter converter;
    if (!converter.valid())
        return fail(errno == ENOMEM ? ENOMEM : 0);
    iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);

    char *in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
    size_t inLeft = 2 * chars;
    char *cursor = out;
    size_t outLeft = static_cast<size_t>(capacity) - 1; // room for the terminator
    if (iconv(converter.cd, &in, &inLeft, &cursor, &outLeft) == static_cast<size_t>(-1)) {
        const int code = errno;
        out[0] = '\0';
        // EINVAL from iconv is a sequence cut short: a lone high surrogate.
        return fail(code == E2BIG ? ENAMETOOLONG : (code == EILSEQ || code == EINVAL) ? EILSEQ : code);
    }
    *cursor = '\0';
    return static_cast<int>(cursor - out);
}
