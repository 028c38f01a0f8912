// Reading the entry names of a ZIP archive from its end-of-central-directory
// record and central directory (32-bit fields only).
//
// End of central directory record (22 bytes, then the archive comment):
//   0  4  signature 50 4B 05 06
//   10 2  total number of entries
//   16 4  offset of the central directory from the archive's start
// Central directory entry (46 bytes, then name, extra field and comment):
//   28 2  name length
//   30 2  extra field length
//   32 2  comment length
//   46    name, stored bytes
#ifndef RV_RVZIPPARSE_H
#define RV_RVZIPPARSE_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class RVFileDescriptor;

struct ZipEOCDInfo {
    uint16_t EntryCount;
    uint32_t CDOffset;
};

struct ZipCDEntryInfo {
    uint16_t NameLength;
    uint16_t ExtraLength;
    uint16_t CommentLength;
    uint32_t EntryLength; // 46 + the three lengths
    std::string Name;
};

// End-record and central-entry signatures.
extern const std::vector<uint8_t> kZipEOCDSignature;
extern const std::vector<uint8_t> kZipCDEntrySignature;

namespace RVZipParse {

// Offset of the last byte equal to value at or before start, searching
// backwards; 0 when there is none past offset 2 or the file is no ZIP.
uint64_t FindBitBackwards(RVFileDescriptor &file, uint8_t value, uint64_t start);
// True when an end record's signature lies at offset (never at 0).
bool CheckEODCHead(RVFileDescriptor &file, uint64_t offset);
// Offset of the end record, 0 when none is found.
uint64_t FindEOCDHead(RVFileDescriptor &file);
int ParseEOCD(RVFileDescriptor &file, uint64_t offset, ZipEOCDInfo *info);
// Appends the names of the central directory's entries in their order. Only
// names until their lengths sum to keepChars are kept; the later entries are
// still read, so that a broken one fails the walk as before.
int ParseCDArea(RVFileDescriptor &file, const ZipEOCDInfo &info, std::list<std::string> &names,
                uint64_t keepChars = UINT64_MAX);

} // namespace RVZipParse

namespace RVZipPreview {

// One central-directory entry at offset; its signature is not compared.
int ParseCD(RVFileDescriptor &file, uint64_t offset, ZipCDEntryInfo *entry);

} // namespace RVZipPreview

#endif
