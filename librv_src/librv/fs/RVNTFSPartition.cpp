#include "librv_src/librv/fs/RVNTFSPartition.h"

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"

namespace {

// Volume flag: the volume was not cleanly unmounted.
const uint16_t kVolumeIsDirty = 0x0001;

} // namespace

RVNTFSPartition::~RVNTFSPartition()
{
    // A read-only unmount over this device syncs once and writes nothing;
    // it frees the device too.
    if (mpVolume != nullptr)
        ntfs_umount(mpVolume, FALSE);
    else if (mpDevice != nullptr)
        ntfs_device_free(mpDevice);
    mpVolume = nullptr;
    mpDevice = nullptr;
    mRecordList.clear();
    if (mBorrowedRecord)
        mpPart = nullptr;
}

int RVNTFSPartition::Init()
{
    if (mpDevice != nullptr)
        return 0;
    if (mpPart == nullptr || mpDisk == nullptr || mpDisk->mpDiskRecord == nullptr)
        return -1;
    LogAtLevel1("分配ntfs_device");
    mDeviceData.disk = mpDisk->mpDiskRecord;
    mDeviceData.part = mpPart;
    mDeviceData.position = 0;
    mpDevice = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, &mDeviceData);
    if (mpDevice == nullptr) {
        LogAtLevel1("创建ntfs_device失败");
        return -1;
    }

    LogAtLevel1("尝试挂载NTFS分区！");
    mpVolume = NTFSDeviceMount(mpDevice, NTFS_WRAPPER_MOUNT_RDONLY);
    // A mount that the job's stop ended is no damage of the volume: no second
    // try, nothing reported.
    if (mpVolume == nullptr && !stop_requested) {
        // The failed mount has closed the device again.
        LogAtLevel1("挂载失败！\n尝试直接启动NTFS分区！");
        mpVolume = NTFSVolumeStartup(mpDevice, NTFS_WRAPPER_MOUNT_RDONLY);
        if (mpVolume != nullptr)
            LogAtLevel1("启动成功！");
        else if (!stop_requested)
            RVError::Error(mpDisk->UnreadableSectorsText().empty()
                               ? std::string("NTFS分区打开失败!")
                               : "NTFS分区打开失败!无法读取扇区(" + mpDisk->UnreadableSectorsText() + ")，已跳过该分区",
                           true, true, RV_REPORT_ERROR);
    }
    if (mpVolume == nullptr) {
        ntfs_device_free(mpDevice);
        mpDevice = nullptr;
        return -1;
    }
    LogAtLevel1("成功挂载NTFS分区！");
    if (le16_to_cpu(mpVolume->flags) & kVolumeIsDirty)
        RVError::Warning("NTFS分区卷被污染.\n", true, true, RV_REPORT_WARNING);
    return 0;
}

uint32_t RVNTFSPartition::GetClusterSize() const
{
    if (mpVolume == nullptr)
        return RVPartition::GetClusterSize();
    return mpVolume->cluster_size;
}
