// The preview dispatcher: picks a handler by the found file's extension.
#ifndef RV_RVPREVIEW_H
#define RV_RVPREVIEW_H

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVFilePreviewBase.h"

class RVFileDescriptor;

// Results of GeneratePreviewString.
enum RVPreviewStringResult : int {
    RV_PREVIEW_STRING_MADE = 0,
    RV_PREVIEW_STRING_BAD_COUNT = 1,
    RV_PREVIEW_STRING_NO_DATA = 2,
    RV_PREVIEW_STRING_TOO_LARGE = 4,
    RV_PREVIEW_STRING_NONE = 5
};

// Largest preview size a caller may ask for.
const unsigned kMaxPreviewCount = 1024;

class RVPreview {
public:
    // Handlers in the order they are asked: PDF, text, ZIP, RAR.
    RVPreview();

    // Fills out with the rich-text preview of file, at most about max bytes
    // (1..1024); an RVPreviewStringResult. out is meaningful only for
    // RV_PREVIEW_STRING_MADE.
    int GeneratePreviewString(RVFileDescriptor &file, unsigned max, std::string &out);

private:
    std::list<boost::shared_ptr<RVFilePreviewBase>> mHandlers;
};

#endif
