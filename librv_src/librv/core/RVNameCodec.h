// UTF-16LE file names to the engine's multibyte text, the characters a found
// name must not carry into a shown or copied name, and a sort predicate.
#ifndef RV_RVNAMECODEC_H
#define RV_RVNAMECODEC_H

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/shared_ptr.hpp>

// Converts up to count UTF-16LE characters (stopping at a zero character)
// into the buffer *outs of capacity bytes, zero-terminated. Returns the byte
// count without the terminator, or -1 with errno set (EINVAL, ENAMETOOLONG,
// EILSEQ) after a warning through RVError. The process locale is not touched.
int ConvertNTFSName(const uint16_t *ins, int count, char **outs, int capacity);

// True for characters that would hide, reorder or cut a name where it is
// shown: control characters (C0, DEL, C1), format characters (Unicode
// category Cf: direction marks, embeddings, overrides and isolates,
// zero-width characters, the byte order mark, ...) and the line and paragraph
// separators. A found name with U+202E shows "evil\u202Egpj.exe" as
// "evilexe.jpg".
bool IsHiddenNameChar(uint32_t codePoint);

// name (UTF-8) with each hidden character replaced by one '_'; the hidden
// characters are appended to *hidden when given. Bytes that are not
// well-formed UTF-8 stay as they are.
std::string ReplaceHiddenNameChars(const std::string &name, std::vector<uint32_t> *hidden = nullptr);

// Orders objects by their first member, a signed 64-bit value. Null pointers
// come first.
template <class T>
bool LessByFirstValue(const boost::shared_ptr<T> &a, const boost::shared_ptr<T> &b)
{
    static_assert(std::is_standard_layout<T>::value && sizeof(T) >= sizeof(int64_t),
                  "the first member must be a signed 64-bit value");
    if (!a || !b)
        return !a && b;
    int64_t va, vb;
    std::memcpy(&va, static_cast<const void *>(a.get()), sizeof va);
    std::memcpy(&vb, static_cast<const void *>(b.get()), sizeof vb);
    return va < vb;
}

#endif
