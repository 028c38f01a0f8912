/*
 * Shows the start of a file as it stands, markup included: an extension in the table selects the
 * handler, and the bytes are escaped without parsing or converting their encoding.
 */
#include "librv_src/librv/core/RVPreviewText.h"

#include <algorithm>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreviewSupport.h"

static const char *const kTextExtensions[] = {"TXT", "HTML", "LOG", "RTF", "XML", "XHTML", "MBOX", "IMM",
                                              "PM",  "RAM",  "REG", "SH",  "SLK", "STP",   "JAD",  "URL",
                                              "ASP", "BAT",  "C",   "JSP", "PERL", "PHP",  "PY",   "EMLX",
                                              "H",   "CPP",  "CXX", "HPP", "CSV", "HTM",   "MHT"};

bool TEXTFilePreview::SupportsExtension(const std::string &ext)
{
    // The comparison is exact, so ext must already be upper case.
    return std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) != std::end(kTextExtensions);
}

int TEXTFilePreview::GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out)
{
    const uint64_t count = std::min<uint64_t>(file.GetSize(), max);
    const std::unique_ptr<char[]> buffer =
        ReadFileStart(file, count, ">>> TXTPreview: unable to allocate buffer.", ">>> TXTPreview: read data error.");
    if (!buffer)
        return RV_PREVIEW_CANNOT;
    // The limit applies to bytes read, not to text produced: four "<" bytes grow to 16 characters
    // here.
    AppendEscaped(out, buffer.get(), count);
    return RV_PREVIEW_MADE;
}
