/*
 * Holds a list of format handlers and asks them in order until one settles the request. The file's
 * data blocks and the requested size are checked before out is touched, and the extension is
 * upper-cased once for all handlers. A handler that cannot make a preview hands the file on to the
 * next, while a finished preview or a too-large answer ends the search.
 */
#include "librv_src/librv/core/RVPreview.h"

#include "base/RVError.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreviewPdf.h"
#include "librv_src/librv/core/RVPreviewRar.h"
#include "librv_src/librv/core/RVPreviewSupport.h"
#include "librv_src/librv/core/RVPreviewText.h"
#include "librv_src/librv/core/RVPreviewZip.h"

RVPreview::RVPreview()
{
    mHandlers.push_back(boost::shared_ptr<RVFilePreviewBase>(new PDFFilePreview()));
    mHandlers.push_back(boost::shared_ptr<RVFilePreviewBase>(new TEXTFilePreview()));
    mHandlers.push_back(boost::shared_ptr<RVFilePreviewBase>(new ZipFilePreview()));
    mHandlers.push_back(boost::shared_ptr<RVFilePreviewBase>(new RarFilePreview()));
}

int RVPreview::GeneratePreviewString(RVFileDescriptor &file, unsigned max, std::string &out)
{
    if (file.DataBlocks.empty()) {
        LogAtLevel4(">>> RVPreview::GeneratePreviewString: empty datablock list for file.");
        return RV_PREVIEW_STRING_NO_DATA;
    }
    // Unsigned wrap checks both limits at once: 0 becomes 4294967295 and is refused, while 1024
    // becomes 1023 and passes.
    if (max - 1 > kMaxPreviewCount - 1) {
        LogAtLevel4(">>> RVPreview::GeneratePreviewString: invalid preview count.");
        LogAtLevel4("Input: " + std::to_string(max) + "Max: " + std::to_string(kMaxPreviewCount));
        return RV_PREVIEW_STRING_BAD_COUNT;
    }
    out.clear();
    const std::string ext = UpperCaseExtension(file);
    for (const auto &handler : mHandlers) {
        if (!handler->SupportsExtension(ext))
            continue;
        const int rc = handler->GeneratePreview(file, max, out);
        if (rc == RV_PREVIEW_CANNOT)
            continue;
        if (rc == RV_PREVIEW_TOO_LARGE)
            return RV_PREVIEW_STRING_TOO_LARGE;
        return RV_PREVIEW_STRING_MADE;
    }
    return RV_PREVIEW_STRING_NONE;
}
