// An NTFS partition object handed a volume that the engine's NTFS wrapper
// mounted (full mount or direct start), the way its Init mounts.
#ifndef RV_NTFS_MOUNT_SUPPORT_H
#define RV_NTFS_MOUNT_SUPPORT_H

#include "disklayer/fs/ntfs_device.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"

namespace ntfstest {

// Mounts the partition's volume with NTFSDeviceMount (full) or
// NTFSVolumeStartup over a device whose private record is data (which must
// outlive the partition) and gives volume and device to the partition, whose
// Init then has nothing left to do. False when the mount fails.
bool mount_with_wrapper(RVNTFSPartition &partition, ntfs_device_data &data, bool full);

} // namespace ntfstest

#endif
