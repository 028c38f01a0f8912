// A preview handler: produces a short rich text from a found file of the
// extensions it supports.
#ifndef RV_RVFILEPREVIEWBASE_H
#define RV_RVFILEPREVIEWBASE_H

#include <string>

class RVFileDescriptor;

// Results of GeneratePreview.
enum RVPreviewResult : int { RV_PREVIEW_MADE = 0, RV_PREVIEW_CANNOT = -1, RV_PREVIEW_TOO_LARGE = -2 };

// Handlers are held through boost::shared_ptr of their concrete class, whose
// deleter runs the concrete destructor; the protected destructor keeps anyone
// from deleting through the interface.
class RVFilePreviewBase {
public:
    // ext is upper case.
    virtual bool SupportsExtension(const std::string &ext) = 0;
    // Appends the preview of file to out; an RVPreviewResult. Text may have
    // been appended before a refusal.
    virtual int GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out) = 0;
    // Offset of the first occurrence of pattern (up to its terminating zero)
    // lying wholly within the first length bytes of buffer; -1 when there is
    // none; 0 for an empty pattern. Reads nothing past length bytes.
    virtual int FindPattern(const char *buffer, const char *pattern, unsigned length);

protected:
    RVFilePreviewBase() = default;
    RVFilePreviewBase(const RVFilePreviewBase &) = default;
    RVFilePreviewBase &operator=(const RVFilePreviewBase &) = default;
    ~RVFilePreviewBase() = default;
};

#endif
