// Small helpers shared by the benchmarks.
#ifndef RV_BENCH_SUPPORT_H
#define RV_BENCH_SUPPORT_H

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace rvbench {

// Writes all n bytes, retrying short and interrupted writes.
inline bool write_all(int fd, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

} // namespace rvbench

#endif
