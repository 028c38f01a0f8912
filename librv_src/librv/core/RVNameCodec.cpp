/*
 * Converts UTF-16LE names to UTF-8 through iconv, and masks characters that would disturb a shown
 * name. The conversion fills a buffer of the caller's, and its failures pass through one helper
 * that warns, sets errno and returns -1. The masking walks a UTF-8 string one sequence at a time,
 * tests each decoded code point and copies malformed bytes unchanged. The two jobs are separate: a
 * converted name is not masked until a caller asks for it.
 */
#include "librv_src/librv/core/RVNameCodec.h"

#include <cerrno>
#include <iconv.h>
#include <string>

#include "base/RVError.h"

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
    // A copy would close the same descriptor a second time.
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
    // Set last, because the work done for the warning may itself change errno.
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
    // count is only an upper limit: for 'a', 'b', 0 with count 8, chars ends as 2 and iconv is
    // given 4 bytes.
    while (chars < static_cast<size_t>(count) && (bytes[2 * chars] != 0 || bytes[2 * chars + 1] != 0))
        ++chars;

    char *out = *outs;
    out[0] = '\0';
    thread_local Utf16Converter converter;
    if (!converter.valid())
        return fail(errno == ENOMEM ? ENOMEM : 0);
    // Returns the descriptor to its initial state, since an earlier call on this thread may have
    // stopped midway.
    iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);

    char *in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
    size_t inLeft = 2 * chars;
    char *cursor = out;
    size_t outLeft = static_cast<size_t>(capacity) - 1; // room for the terminator
    if (iconv(converter.cd, &in, &inLeft, &cursor, &outLeft) == static_cast<size_t>(-1)) {
        const int code = errno;
        // iconv may have written part of the name before it stopped; the caller finds an empty
        // string rather than a fragment.
        out[0] = '\0';
        // EINVAL from iconv is a sequence cut short: a lone high surrogate.
        return fail(code == E2BIG ? ENAMETOOLONG : (code == EILSEQ || code == EINVAL) ? EILSEQ : code);
    }
    *cursor = '\0';
    return static_cast<int>(cursor - out);
}

bool IsHiddenNameChar(uint32_t c)
{
    if (c < 0xAD)
        return c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (c == 0x2028 || c == 0x2029)
        return true;
    // The table below has no entry between these bounds, so an entry added there would also need
    // this shortcut changed.
    if (c > 0x206F && c < 0xFEFF) // most scripts, CJK among them
        return false;
    // General category Cf, Unicode 15.
    static const struct {
        uint32_t first, last;
    } kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto &range : kFormat)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

// Length of the well-formed UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF) with its code point in *c; 0 when there is
// none.
static size_t Utf8SequenceAt(const std::string &text, size_t i, uint32_t *c)
{
    // i must be less than text.size().
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t value, least;
    if (lead < 0x80) {
        *c = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        // Continuation bytes (80 to BF), the leads C0 and C1, which could only begin overlong
        // forms, and F5 upwards end here.
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
        value = (value << 6) | (next & 0x3Fu);
    }
    // least catches overlong forms: E0 80 80 decodes to 0, below 0x800. The upper bound is still
    // needed for lead F4, as F4 90 80 80 gives 0x110000.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *c = value;
    return length;
}

std::string ReplaceHiddenNameChars(const std::string &name, std::vector<uint32_t> *hidden)
{
    std::string out;
    // Enough for the whole result, as a hidden character of one to four bytes shrinks to a single
    // one.
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        uint32_t c = 0;
        const size_t length = Utf8SequenceAt(name, i, &c);
        if (length == 0) {
            // Moves on by one byte only, so a well-formed sequence right behind a bad byte is
            // still recognised.
            out += name[i++];
            continue;
        }
        if (IsHiddenNameChar(c)) {
            out += '_';
            if (hidden != nullptr)
                hidden->push_back(c);
        } else {
            out.append(name, i, length);
        }
        i += length;
    }
    return out;
}
