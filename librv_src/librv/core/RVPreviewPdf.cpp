#include "librv_src/librv/core/RVPreviewPdf.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <zlib.h>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreviewSupport.h"

namespace {

// Inflated bytes handled at a time, whatever the stream's size.
const size_t kInflateChunk = 65536;

// The operator matching reads window[N-5] and below.
const int kSmallestWindow = 5;

bool IsLineSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// Follows the text objects (BT .. ET) of one content stream, keeping the
// last N bytes seen, and turns their strings and moves into rich text.
class ContentTextExtractor {
public:
    ContentTextExtractor(int windowSize, size_t keep)
        : mWindow(static_cast<size_t>(std::max(windowSize, kSmallestWindow)), ' '), mKeep(keep), mInText(false),
          mDepth(0), mEscaped(false)
    {
    }

    void Feed(const unsigned char *bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            Handle(static_cast<char>(bytes[i]));
    }

    const std::string &Text() const { return mText; }

private:
    int N() const { return static_cast<int>(mWindow.size()); }

    // The operator X Y stands at the end of the window between white space.
    bool PairSeen(char x, char y) const
    {
        const int n = N();
        return mWindow[n - 3] == x && mWindow[n - 2] == y && IsLineSpace(mWindow[n - 1]) &&
               IsLineSpace(mWindow[n - 4]);
    }

    // The unsigned number whose text ends at window[k] (blanks after it
    // allowed); -1 when there is none.
    float NumberEndingAt(int k) const
    {
        int i = k;
        while (i > 0 && mWindow[i] == ' ')
            --i;
        while (i > 0 && ((mWindow[i] >= '0' && mWindow[i] <= '9') || mWindow[i] == '.'))
            --i;
        const char *first = mWindow.data() + i + 1;
        const char *last = mWindow.data() + k + 1;
        float value = -1;
        if (first == last || std::from_chars(first, last, value).ec != std::errc())
            return -1;
        return value;
    }

    void Emit(const char *text, size_t count)
    {
        if (mText.size() >= mKeep)
            return;
        AppendEscaped(mText, text, count);
        if (mText.size() > mKeep)
            mText.resize(mKeep);
    }
    void EmitMarkup(const char *markup)
    {
        if (mText.size() < mKeep)
            mText.append(markup, std::min(std::char_traits<char>::length(markup), mKeep - mText.size()));
    }

    void HandleInText(char c)
    {
        if (mDepth == 0) {
            if (PairSeen('T', 'D')) {
                const float v = NumberEndingAt(N() - 5);
                if (v > 1)
                    EmitMarkup("<br>");
                else if (v < 1)
                    EmitMarkup("\t");
            }
            if (PairSeen('E', 'T')) {
                EmitMarkup("<br>");
                mInText = false;
            } else if (c == '(' && !mEscaped) {
                const float v = NumberEndingAt(N() - 1);
                const long whole = v >= 2147483647.0f ? 2147483647L : static_cast<long>(v);
                if (whole > 1000)
                    EmitMarkup("\t");
                else if (whole > 100)
                    EmitMarkup(" ");
                mDepth = 1;
            }
        } else if (c == ')' && !mEscaped) {
            mDepth = 0;
        } else if (c == '\\' && !mEscaped) {
            mEscaped = true;
        } else {
            mEscaped = false;
            if (c >= 0x20 && c <= 0x7E)
                Emit(&c, 1);
        }
    }

    void Handle(char c)
    {
        if (mInText)
            HandleInText(c);
        mWindow.erase(mWindow.begin());
        mWindow.push_back(c);
        if (!mInText && PairSeen('B', 'T'))
            mInText = true;
    }

    std::string mWindow;
    std::string mText;
    size_t mKeep;
    bool mInText;
    int mDepth;
    bool mEscaped;
};

} // namespace

PDFFilePreview::PDFFilePreview() : mWindowSize(15) {}

bool PDFFilePreview::SupportsExtension(const std::string &ext)
{
    return ext == "PDF";
}

void PDFFilePreview::AppendStreamText(const char *data, uint64_t length, uint64_t outLimit, size_t keep,
                                      std::string &out)
{
    z_stream zs = {};
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    zs.avail_in = static_cast<uInt>(length);
    if (inflateInit(&zs) != Z_OK) {
        inflateEnd(&zs);
        return;
    }
    // Output goes through one small chunk: the stream's text is all that is
    // kept, so memory does not follow the inflated size. The outcome is that
    // of a single inflate into outLimit bytes.
    std::vector<unsigned char> chunk(kInflateChunk);
    ContentTextExtractor extractor(mWindowSize, keep);
    uint64_t produced = 0;
    bool accepted = false;
    for (;;) {
        const uInt room = static_cast<uInt>(std::min<uint64_t>(chunk.size(), outLimit - produced));
        zs.next_out = chunk.data();
        zs.avail_out = room;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const uInt got = room - zs.avail_out;
        extractor.Feed(chunk.data(), got);
        produced += got;
        if (rc == Z_STREAM_END || rc == Z_NEED_DICT) {
            accepted = true;
            break;
        }
        if (rc != Z_OK)
            break;
    }
    inflateEnd(&zs);
    if (accepted)
        out += extractor.Text();
}

int PDFFilePreview::GeneratePreview(RVFileDescriptor &file, unsigned max, std::string &out)
{
    const uint64_t size = file.GetSize();
    if (size == 0)
        return RV_PREVIEW_CANNOT;
    if (size > kMaxPdfPreviewSize)
        return RV_PREVIEW_TOO_LARGE;
    const std::unique_ptr<char[]> buffer = ReadFileStart(file, size, ">>> PDFPreview: unable to allocate buffer!",
                                                         ">>> PDFPreview: read data error!");
    if (!buffer)
        return RV_PREVIEW_CANNOT;
    const char *window = buffer.get();
    uint64_t windowLength = size;
    for (;;) {
        const unsigned length = static_cast<unsigned>(windowLength);
        const int s = FindPattern(window, "stream", length);
        const int e = FindPattern(window, "endstream", length);
        if (e == 0)
            return RV_PREVIEW_CANNOT;
        if (s <= 0)
            return RV_PREVIEW_MADE;
        if (e < 0)
            return RV_PREVIEW_CANNOT;
        if (e <= s)
            return RV_PREVIEW_MADE;
        // Both keywords lie in the window and 0 < s < e, so every index read
        // below lies within it.
        uint64_t start = static_cast<uint64_t>(s) + 6;
        if (window[start] == '\r' && window[start + 1] == '\n')
            start += 2;
        else if (window[start] == '\n')
            start += 1;
        uint64_t end = static_cast<uint64_t>(e);
        if (window[e - 2] == '\r' && window[e - 1] == '\n')
            end -= 2;
        else if (window[e - 1] == '\n')
            end -= 1;
        if (end < start || 10 * (end - start) > kMaxPdfStreamOutput)
            return RV_PREVIEW_CANNOT;
        const uint64_t dataLength = end - start;
        // zlib also gets the byte after the data (a line end or the "e").
        // One byte beyond max is enough to know that the text must be cut.
        const size_t keep = out.size() <= max ? static_cast<size_t>(max) + 1 - out.size() : 0;
        AppendStreamText(window + start, dataLength + 1, 10 * dataLength, keep, out);
        window += end + 7;
        windowLength -= end + 7;
        if (out.size() > max) {
            CutRichText(out, max);
            return RV_PREVIEW_MADE;
        }
    }
}
