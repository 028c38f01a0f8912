// Small helpers shared by the benchmarks.
#ifndef RV_BENCH_SUPPORT_H
#define RV_BENCH_SUPPORT_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/ntfs_edit_support.h"
#include "tests/support/ntfs_scan_support.h"

namespace rvbench {

typedef std::vector<std::pair<uint64_t, uint64_t>> Ranges; // offset, size

// Reads every range through the disk (the program's own read path, without
// any of its logic) with one 1 MiB buffer; bytes read. A range ends at its
// first failed read.
inline uint64_t read_ranges(RVDisk &disk, const Ranges &ranges)
{
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (const auto &r : ranges)
        for (uint64_t done = 0; done < r.second;) {
            const int n = static_cast<int>(std::min<uint64_t>(buffer.size(), r.second - done));
            const int got = disk.Read(buffer.data(), static_cast<int64_t>(r.first + done), n);
            if (got <= 0)
                break;
            done += static_cast<uint64_t>(got);
            total += static_cast<uint64_t>(got);
        }
    return total;
}

// Flushes the bytes of the file at path in ranges (offset, size) out of the
// processor's caches; they stay in the page cache. A read of them then comes
// from memory, as a scan of a page-cached disk does, and not from a cache
// where the run before left them (tens of MiB fit in this machine's last
// level). False when the file cannot be mapped.
inline bool evict_from_cpu_caches(const std::string &path, const Ranges &ranges)
{
#if defined(__x86_64__) || defined(__i386__)
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    bool ok = true;
    for (const auto &r : ranges) {
        if (r.second == 0)
            continue;
        const uint64_t start = r.first & ~(page - 1);
        const size_t length = static_cast<size_t>(r.first + r.second - start);
        void *mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
        if (mapped == MAP_FAILED) {
            ok = false;
            continue;
        }
        const char *bytes = static_cast<const char *>(mapped);
        for (size_t at = 0; at < length; at += 64)
            _mm_clflush(bytes + at);
        _mm_mfence();
        munmap(mapped, length);
    }
    close(fd);
    return ok;
#else
    (void)path;
    (void)ranges;
    return false;
#endif
}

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
