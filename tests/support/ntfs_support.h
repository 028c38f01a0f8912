// NTFS fixtures: mkntfs images placed at a sector offset inside a disk
// image, and a capture of the engine log.
#ifndef RV_NTFS_SUPPORT_H
#define RV_NTFS_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace rvtest {

struct NtfsImageLayout {
    uint64_t fs_bytes;      // size of the file system itself
    uint32_t cluster;       // mkntfs -c
    std::string label;      // mkntfs -L; empty for none
    uint64_t start_sector;  // 512-byte sectors before the file system
    uint32_t sector_size;   // mkntfs -s, 0 for the default
    uint64_t tail_bytes;    // zero bytes behind the file system
};

// Writes a sparse disk image at path holding an mkntfs volume; false when
// mkntfs is missing or fails.
bool make_ntfs_image(const std::string &path, const NtfsImageLayout &layout);

} // namespace rvtest

#endif
