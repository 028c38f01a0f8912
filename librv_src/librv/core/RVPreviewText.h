// Preview of text files: their first bytes.
#ifndef RV_RVPREVIEWTEXT_H
#define RV_RVPREVIEWTEXT_H

#include "librv_src/librv/core/RVFilePreviewBase.h"

class TEXTFilePreview final : public RVFilePreviewBase {
public:
    bool SupportsExtension(const std::string &ext) override;
    // The first max bytes of the file, escaped for rich text.
    int GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out) override;
};

#endif
