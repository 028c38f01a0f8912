// Helpers shared by the preview handlers and the archive parsers.
#ifndef RV_RVPREVIEWSUPPORT_H
#define RV_RVPREVIEWSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

class RVFileDescriptor;

// The file's extension, upper-cased byte by byte.
std::string UpperCaseExtension(const RVFileDescriptor &file);

// True when count bytes from offset lie within a file of size bytes; an
// offset past the end never passes.
inline bool RangeInFile(uint64_t offset, uint64_t count, uint64_t size)
{
    return offset <= size && count <= size - offset;
}

// Reads count bytes at offset of the file; true when all of them arrived.
bool ReadExact(RVFileDescriptor &file, uint64_t offset, void *buffer, uint64_t count);

// The first count bytes of the file in a new buffer; null, after logging
// allocFailed or readFailed, when it cannot be had.
std::unique_ptr<char[]> ReadFileStart(RVFileDescriptor &file, uint64_t count, const char *allocFailed,
                                      const char *readFailed);

// Appends the bytes to rich text with &, < and > written as entities, so
// that bytes of a found file cannot add markup.
void AppendEscaped(std::string &out, const char *bytes, size_t count);

// Cuts rich text to at most max bytes without leaving part of an entity or
// a tag at its end. The text's own "&" and "<" must all start such units.
void CutRichText(std::string &text, size_t max);

// Appends each name and "<br>", stopping after the name with which the sum of
// the name lengths reaches max.
void AppendNameLines(const std::list<std::string> &names, unsigned max, std::string &out);

#endif
