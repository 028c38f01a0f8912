// Helpers of the NTFS partition and MFT walk tests and benchmark: an mkntfs
// volume that fills an image file, and that volume opened as an
// RVNTFSPartition the way the program opens disks.
#ifndef RV_NTFS_SCAN_SUPPORT_H
#define RV_NTFS_SCAN_SUPPORT_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"

namespace ntfstest {

// An image of size bytes holding one mkntfs volume from byte 0, with
// clusters of cluster bytes; false when mkntfs is missing or fails.
bool make_volume(const std::string &path, uint64_t size, uint32_t cluster = 4096);

struct OpenedVolume {
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVNTFSPartition> partition; // over the whole image, not mounted yet
};

// Null members when the image does not open.
OpenedVolume open_volume(const std::string &path);

} // namespace ntfstest

#endif
