/*
 * Names are collected in a list before any text is written, so when the RAR walk fails partway the
 * preview is refused and out stays as it was.
 */
#include "librv_src/librv/core/RVPreviewRar.h"

#include <list>

#include "librv_src/librv/core/RVPreviewSupport.h"
#include "librv_src/librv/core/RVRarParse.h"

bool RarFilePreview::SupportsExtension(const std::string &ext)
{
    return ext == "RAR";
}

int RarFilePreview::GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out)
{
    std::list<std::string> names;
    if (RVRarParse::ExtractRarNames(file, names, max) != 0)
        return RV_PREVIEW_CANNOT;
    AppendNameLines(names, max, out);
    return RV_PREVIEW_MADE;
}
