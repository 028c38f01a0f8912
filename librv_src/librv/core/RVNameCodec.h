// UTF-16LE file names to the engine's multibyte text, and a sort predicate.
#ifndef RV_RVNAMECODEC_H
#define RV_RVNAMECODEC_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <boost/shared_ptr.hpp>

// Converts up to count UTF-16LE characters (stopping at a zero character)
// into the buffer *outs of capacity bytes, zero-terminated. Returns the byte
// count without the terminator, or -1 with errno set (EINVAL, ENAMETOOLONG,
// EILSEQ) after a warning through RVError. The process locale is not touched.
int ConvertNTFSName(const uint16_t *ins, int count, char **outs, int capacity);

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
