// Preview of PDF files: the strings shown by the text operators of their
// deflated content streams.
#ifndef RV_RVPREVIEWPDF_H
#define RV_RVPREVIEWPDF_H

#include <cstdint>

#include "librv_src/librv/core/RVFilePreviewBase.h"

// Largest PDF file the preview reads.
const uint64_t kMaxPdfPreviewSize = 104857600;
// Largest inflated size allowed for one content stream.
const uint64_t kMaxPdfStreamOutput = 20971520;

class PDFFilePreview final : public RVFilePreviewBase {
public:
    PDFFilePreview();
    bool SupportsExtension(const std::string &ext) override;
    int GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out) override;

private:
    // Inflates one stream of at most outLimit bytes and, when zlib accepts it,
    // appends its text to out, keeping at most keep bytes of that text.
    void AppendStreamText(const char *data, uint64_t length, uint64_t outLimit, size_t keep, std::string &out);

    int mWindowSize; // recent stream bytes the operator matching looks at
};

#endif
