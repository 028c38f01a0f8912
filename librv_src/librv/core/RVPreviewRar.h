// Preview of RAR archives (format 1.5 to 4): their file names, one a line.
#ifndef RV_RVPREVIEWRAR_H
#define RV_RVPREVIEWRAR_H

#include "librv_src/librv/core/RVFilePreviewBase.h"

class RarFilePreview final : public RVFilePreviewBase {
public:
    bool SupportsExtension(const std::string &ext) override;
    int GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out) override;
};

#endif
