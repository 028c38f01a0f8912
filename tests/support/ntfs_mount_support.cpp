/*
 * Mounts a partition's volume through one of the two wrapper calls and stores volume and device in
 * the partition only after both exist, so a failure leaves its members as they were.
 */
#include "tests/support/ntfs_mount_support.h"

#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace ntfstest {

bool mount_with_wrapper(RVNTFSPartition &partition, ntfs_device_data &data, bool full)
{
    data = ntfs_device_data{partition.mpDisk->mpDiskRecord, partition.mpPart, 0, {}};
    struct ntfs_device *device = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, &data);
    if (device == nullptr)
        return false;
    ntfs_volume *vol = full ? NTFSDeviceMount(device, NTFS_WRAPPER_MOUNT_RDONLY)
                            : NTFSVolumeStartup(device, NTFS_WRAPPER_MOUNT_RDONLY);
    if (vol == nullptr) {
        // Without a volume nothing else owns the device, so it is freed here.
        ntfs_device_free(device);
        return false;
    }
    partition.mpDevice = device;
    partition.mpVolume = vol;
    return true;
}

} // namespace ntfstest
