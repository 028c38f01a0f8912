// Preview of ZIP archives: their entry names, one a line.
#ifndef RV_RVPREVIEWZIP_H
#define RV_RVPREVIEWZIP_H

#include "librv_src/librv/core/RVFilePreviewBase.h"

class ZipFilePreview final : public RVFilePreviewBase {
public:
    bool SupportsExtension(const std::string &ext) override;
    int GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out) override;
};

#endif
