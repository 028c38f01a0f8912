/*
 * Works from the archive's end record: its position is found, its fields fill info, and info then
 * guides the reading of names from the central directory. A failure at any stage leaves out
 * untouched.
 */
#include "librv_src/librv/core/RVPreviewZip.h"

#include <list>

#include "librv_src/librv/core/RVPreviewSupport.h"
#include "librv_src/librv/core/RVZipParse.h"

bool ZipFilePreview::SupportsExtension(const std::string &ext)
{
    return ext == "ZIP";
}

int ZipFilePreview::GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out)
{
    const uint64_t eocd = RVZipParse::FindEOCDHead(file);
    ZipEOCDInfo info = {};
    // Position 0 means no end record, so it is tested before parsing.
    if (eocd == 0 || RVZipParse::ParseEOCD(file, eocd, &info) != 0)
        return RV_PREVIEW_CANNOT;
    std::list<std::string> names;
    if (RVZipParse::ParseCDArea(file, info, names, max) != 0)
        return RV_PREVIEW_CANNOT;
    AppendNameLines(names, max, out);
    return RV_PREVIEW_MADE;
}
