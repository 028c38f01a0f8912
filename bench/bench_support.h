// Small helpers shared by the benchmarks.
#ifndef RV_BENCH_SUPPORT_H
#define RV_BENCH_SUPPORT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"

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

// The NTFS volume of the walk and undelete benchmarks (their targets link
// rv_test_driver): files files in kWalkFolders folders, one in eight with a
// few clusters of data, a quarter of them deleted, in an image sized to hold
// them. Empty when made, else why not.
const uint32_t kWalkFolders = 97;

inline std::string walk_file_path(uint32_t i)
{
    return "/d" + std::to_string(i % kWalkFolders) + "/f" + std::to_string(i) + ".dat";
}

inline std::string make_walk_volume(const std::string &image, uint32_t files)
{
    const uint64_t kMiB = 1 << 20;
    const uint64_t size = (static_cast<uint64_t>(files) * 4096 + 64 * kMiB) & ~(kMiB - 1);
    if (!ntfstest::make_volume(image, size))
        return "mkntfs failed or is missing";
    {
        rvtest::NtfsEditor ed(image);
        if (!ed.ok())
            return "the image does not mount read-write";
        for (uint32_t d = 0; d < kWalkFolders; d++)
            if (ed.MakeFolder("/d" + std::to_string(d)) < 0)
                return "a folder cannot be made";
        const std::vector<uint8_t> small(200, 's'), large(3 * 4096 + 17, 'l');
        for (uint32_t i = 0; i < files; i++)
            if (ed.WriteFile(walk_file_path(i), i % 8 == 0 ? large : small) < 0)
                return "cannot write " + walk_file_path(i);
    }
    rvtest::NtfsEditor ed(image);
    for (uint32_t i = 0; i < files; i += 4)
        if (!ed.Delete(walk_file_path(i)))
            return "cannot delete " + walk_file_path(i) + ": " + strerror(errno);
    return std::string();
}

} // namespace rvbench

#endif
