/*
 * Finds a ZIP archive's end record by searching backwards from the end of the file, then walks the
 * central directory it points to and collects the entry names. FindEOCDHead yields an offset,
 * ParseEOCD turns it into the entry count and directory offset, and ParseCDArea reads that many
 * entries through RVZipPreview::ParseCD, so the calls are made in that order. The searches return
 * 0 for not found, while the parsing functions return 0 for success and -1 for failure. The
 * searches require the extension ZIP; the parsing functions do not look at it.
 */
#include "librv_src/librv/core/RVZipParse.h"

#include <algorithm>
#include <cstring>

#include "base/RVError.h"
#include "disklayer/image/le.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreviewSupport.h"

const std::vector<uint8_t> kZipEOCDSignature = {0x50, 0x4B, 0x05, 0x06};
const std::vector<uint8_t> kZipCDEntrySignature = {0x50, 0x4B, 0x01, 0x02};

namespace {

const uint64_t kEOCDSize = 22;
const uint64_t kCDEntrySize = 46;
const uint64_t kBackwardChunk = 1024;
// The end record is looked for no further than this before the end.
const uint64_t kMaxEOCDDistance = 2097152;
// The backward search never goes below this offset.
const uint64_t kLowestSearchOffset = 3;

enum EOCDField : size_t { EOCD_ENTRY_COUNT = 10, EOCD_CD_OFFSET = 16 };
enum CDEntryField : size_t { CD_NAME_LENGTH = 28, CD_EXTRA_LENGTH = 30, CD_COMMENT_LENGTH = 32 };

} // namespace

namespace {

// The backward byte search. It keeps the last chunk read, so that the
// end-record search, which resumes just before each failed candidate, reads
// every chunk once.
class BackwardScanner {
public:
    // Size and extension are taken once, so one scanner serves repeated Find calls. The empty
    // chunk range makes the first Load read.
    explicit BackwardScanner(RVFileDescriptor &file)
        : mFile(file), mSize(file.GetSize()), mIsZip(UpperCaseExtension(file) == "ZIP"), mChunkStart(0), mChunkEnd(0)
    {
    }

    uint64_t Find(uint8_t value, uint64_t start)
    {
        if (!mIsZip || start < kLowestSearchOffset || start >= mSize) {
            LogAtLevel4(">>> RVZipParsse::FindBitBackwards: not a zip file or invalid offset.");
            return 0;
        }
        // Each pass goes through one chunk and continues just below it. With nothing loaded and
        // start 2999, the chunks are [1976, 3000), [952, 1976) and [0, 952). mChunkStart - 1
        // cannot wrap, because a chunk starting at 0 ends in one of the returns below.
        for (uint64_t at = start;; at = mChunkStart - 1) {
            if (!Load(at))
                return 0;
            // i starts one past the index of at, because the test decrements it before the body
            // runs; this lets the unsigned index reach 0 and stop.
            for (uint64_t i = at - mChunkStart + 1; i-- > 0;) {
                if (mChunk[i] == value)
                    return mChunkStart + i;
                // Checked after the comparison, so a match at offset 2 is still returned and the
                // caller has to rule it out.
                if (mChunkStart + i < kLowestSearchOffset) {
                    LogAtLevel3(">>> RVZipParse::FindBitBackwards: max search length or file begin reached.");
                    return 0;
                }
            }
        }
    }

private:
    // Makes the chunk that ends just after offset current unless the one
    // held covers it.
    bool Load(uint64_t offset)
    {
        if (offset >= mChunkStart && offset < mChunkEnd)
            return true;
        mChunkEnd = offset + 1;
        mChunkStart = mChunkEnd > kBackwardChunk ? mChunkEnd - kBackwardChunk : 0;
        if (ReadExact(mFile, mChunkStart, mChunk, mChunkEnd - mChunkStart))
            return true;
        // A failed read may have overwritten the buffer, so the empty range keeps it from being
        // taken for a valid chunk.
        mChunkStart = mChunkEnd = 0;
        return false;
    }

    RVFileDescriptor &mFile;
    const uint64_t mSize;
    const bool mIsZip;
    unsigned char mChunk[kBackwardChunk];
    uint64_t mChunkStart;
    uint64_t mChunkEnd;
};

} // namespace

uint64_t RVZipParse::FindBitBackwards(RVFileDescriptor &file, uint8_t value, uint64_t start)
{
    return BackwardScanner(file).Find(value, start);
}

bool RVZipParse::CheckEODCHead(RVFileDescriptor &file, uint64_t offset)
{
    if (offset == 0 || !RangeInFile(offset, kEOCDSize, file.GetSize())) {
        LogAtLevel4(">>> RVZipParse::CheckEODCHead: invalid offset");
        return false;
    }
    uint8_t signature[4];
    return ReadExact(file, offset, signature, sizeof signature) &&
           std::equal(kZipEOCDSignature.begin(), kZipEOCDSignature.end(), signature);
}

uint64_t RVZipParse::FindEOCDHead(RVFileDescriptor &file)
{
    if (UpperCaseExtension(file) != "ZIP")
        return 0;
    const uint64_t size = file.GetSize();
    if (size == 0)
        return 0;
    BackwardScanner scanner(file);
    uint64_t pos = size - 1;
    for (;;) {
        // The search is for the signature's last byte, 06, so the record would begin 3 bytes
        // earlier: a hit at 1003 is tested as a signature at 1000.
        const uint64_t found = scanner.Find(kZipEOCDSignature[3], pos);
        if (found == 0)
            return 0;
        // found >= 3 except for a 06 byte at offset 2 or lower, which can
        // end no signature.
        if (found >= 3 && CheckEODCHead(file, found - 3))
            return found - 3;
        pos = found - 1;
        if (size - pos > kMaxEOCDDistance) {
            LogAtLevel3(">>> RVZipParse::FindEOCDHead: max EOCD length reached, search stopped.");
            return 0;
        }
    }
}

int RVZipParse::ParseEOCD(RVFileDescriptor &file, uint64_t offset, ZipEOCDInfo *info)
{
    uint8_t record[kEOCDSize];
    if (info == nullptr || !RangeInFile(offset, kEOCDSize, file.GetSize()) ||
        !ReadExact(file, offset, record, sizeof record)) {
        LogAtLevel4(">>> RVZipParse::ParseEOCD: invalid input.");
        return -1;
    }
    info->EntryCount = le16(record + EOCD_ENTRY_COUNT);
    info->CDOffset = le32(record + EOCD_CD_OFFSET);
    return 0;
}

int RVZipPreview::ParseCD(RVFileDescriptor &file, uint64_t offset, ZipCDEntryInfo *entry)
{
    const uint64_t size = file.GetSize();
    uint8_t header[kCDEntrySize];
    if (entry == nullptr || !RangeInFile(offset, kCDEntrySize, size) ||
        !ReadExact(file, offset, header, sizeof header)) {
        LogAtLevel4(">>> RVZipPreview::ParseCD: invalid input.");
        return -1;
    }
    entry->NameLength = le16(header + CD_NAME_LENGTH);
    entry->ExtraLength = le16(header + CD_EXTRA_LENGTH);
    entry->CommentLength = le16(header + CD_COMMENT_LENGTH);
    // At most 46 + 3 * 65535 = 196651, so the sum fits 32 bits.
    entry->EntryLength = static_cast<uint32_t>(kCDEntrySize) + entry->NameLength + entry->ExtraLength +
                         entry->CommentLength;
    // A name cut by the end of the file fails the entry.
    entry->Name.assign(entry->NameLength, '\0');
    if (!RangeInFile(offset + kCDEntrySize, entry->NameLength, size) ||
        !ReadExact(file, offset + kCDEntrySize, &entry->Name[0], entry->NameLength)) {
        LogAtLevel4(">>> RVZipPreview::ParseCD: name runs past the end of the file.");
        entry->Name.clear();
        return -1;
    }
    return 0;
}

int RVZipParse::ParseCDArea(RVFileDescriptor &file, const ZipEOCDInfo &info, std::list<std::string> &names,
                            uint64_t keepChars)
{
    // Zero in either field is treated as an unfilled record, so an archive with no entries also
    // returns -1.
    if (info.EntryCount == 0 || info.CDOffset == 0) {
        LogAtLevel4(">>> RVZipParse::ParseCDArea: EOCD struct not correctly initialized.");
        return -1;
    }
    uint64_t pos = info.CDOffset;
    uint64_t kept = 0;
    ZipCDEntryInfo entry;
    for (unsigned i = 0; i < info.EntryCount; ++i) {
        // On failure the names appended so far stay in the list.
        if (RVZipPreview::ParseCD(file, pos, &entry) != 0) {
            LogAtLevel4(">>> RVZipParse::ParseCDArea: parse cd item failed.");
            return -1;
        }
        // Tested before adding, so the name that crosses the limit is kept whole: with keepChars
        // 10 and names of 6, 7 and 5 bytes, the first two are kept.
        if (kept < keepChars) {
            kept += entry.Name.size();
            names.push_back(entry.Name);
        }
        pos += entry.EntryLength;
    }
    return 0;
}
