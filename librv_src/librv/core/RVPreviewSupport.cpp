/*
 * Preview code gets its file bytes and its rich text through these routines. Reads count as
 * successful only when complete, so callers never work on a half-filled buffer. Bytes from a file
 * pass through the escaping before they join markup such as the line breaks after names.
 */
#include "librv_src/librv/core/RVPreviewSupport.h"

#include <cctype>
#include <new>

#include "base/RVError.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

std::string UpperCaseExtension(const RVFileDescriptor &file)
{
    std::string ext = file.GetExtension();
    for (char &c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

bool ReadExact(RVFileDescriptor &file, uint64_t offset, void *buffer, uint64_t count)
{
    return file.ReadData(static_cast<char *>(buffer), static_cast<int64_t>(offset), static_cast<int64_t>(count)) ==
           static_cast<int64_t>(count);
}

std::unique_ptr<char[]> ReadFileStart(RVFileDescriptor &file, uint64_t count, const char *allocFailed,
                                      const char *readFailed)
{
    // A zero count still allocates one byte, which leaves null to mean failure alone.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[count ? count : 1]);
    if (!buffer) {
        LogAtLevel4(allocFailed);
        return buffer;
    }
    if (!ReadExact(file, 0, buffer.get(), count)) {
        LogAtLevel4(readFailed);
        buffer.reset();
    }
    return buffer;
}

void AppendEscaped(std::string &out, const char *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        switch (bytes[i]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += bytes[i];
        }
    }
}

void CutRichText(std::string &text, size_t max)
{
    if (text.size() <= max)
        return;
    text.resize(max);
    // Only the last opener can be cut short, since earlier units are complete. With max 4,
    // "ab&lt;cd" becomes "ab&l"; no ";" follows the "&" at 2, so "ab" remains.
    const std::string::size_type open = text.find_last_of("&<");
    if (open == std::string::npos)
        return;
    const char close = text[open] == '&' ? ';' : '>';
    if (text.find(close, open) == std::string::npos)
        text.resize(open);
}

void AppendNameLines(const std::list<std::string> &names, unsigned max, std::string &out)
{
    uint64_t sum = 0;
    for (const std::string &name : names) {
        AppendEscaped(out, name.data(), name.size());
        out += "<br>";
        // The sum counts raw name bytes, not entities or breaks, and the name that crosses the
        // limit is written whole: with max 5, names of 3 and 4 bytes both appear.
        sum += name.size();
        if (sum >= max)
            break;
    }
}
