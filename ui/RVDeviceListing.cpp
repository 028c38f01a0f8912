/*
 * Opens the disk records on a worker thread, turns each into a disk with its partitions and rows,
 * and sends it off by signal before going on to the next. While the records are opened, opening
 * reports the names being tried; run then walks the record list and looks at the stop token
 * between the steps. Each signal carries the job number, so a receiver can tell one listing from
 * another.
 */
#include "ui/RVDeviceListing.h"

#include <atomic>
#include <vector>

#include <QFileInfo>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVDiskListing.h"
#include "platform/rv_platform.h"
#include "ui/RVScanModes.h"
#include "ui/RVUnreadableImages.h"

// Atomic because run loads it on the listing's thread while another thread may set it.
static std::atomic<RVDiskOpener> installedOpener(nullptr);

RVDiskOpener SetDiskOpener(RVDiskOpener opener)
{
    return installedOpener.exchange(opener);
}

RVDeviceListing::RVDeviceListing(int job, const RVRecoveryModeRow &mode, QObject *parent)
    : QThread(parent), mJob(job), mMode(mode), mStop(std::make_shared<RVStopToken>())
{
    // Qt must know the type by name before a queued signal can carry it between threads.
    qRegisterMetaType<RVListedDisk>("RVListedDisk");
}

void RVDeviceListing::requestStop()
{
    mStop->Request();
}

// Only the names that lead somewhere: the enumeration tries many that do not.
// An image is named by its path, as its row names it.
void RVDeviceListing::opening(const char *path, void *listing)
{
    char target[RV_PLATFORM_PATH_MAX];
    const int kind = rv_platform_resolve(path, target, sizeof(target));
    if (kind < 0 || !QFileInfo::exists(QString::fromLocal8Bit(target)))
        return;
    const bool image = kind == RV_NAME_MAPPED && rv_platform_is_regular_file(target);
    RVDeviceListing *self = static_cast<RVDeviceListing *>(listing);
    emit self->reading(self->mJob, QString::fromLocal8Bit(image ? target : path));
}

void RVDeviceListing::run()
{
    const RVStopScope stop(mStop);
    const RVDiskOpener opener = installedOpener.load();
    disk_list_node *list = (opener ? opener : RVDisk::OpenDisks)(&RVDeviceListing::opening, this);
    // Read once, so the rows of all disks are matched against the same mounts.
    const std::vector<RVDrive> drives = RVDeviceList::mountedDrives();
    for (disk_list_node *node = list; node != nullptr; node = node->next) {
        // After a stop the loop still visits the remaining nodes, since the records not yet taken
        // have to be freed.
        if (mStop->asked) {
            disk_record_free(node->disk);
            node->disk = nullptr;
            continue;
        }
        if (node->disk->device_name != nullptr)
            emit reading(mJob, QString::fromLocal8Bit(node->disk->device_name));
        RVListedDisk disk;
        RVDiskListing listing;
        disk.disk = RVDisk::TakeDisk(node, listing);
        // A disk whose reading the stop interrupted is dropped, not listed half read.
        if (!disk.disk || mStop->asked)
            continue;
        disk.partitions = disk.disk->GetPartitions();
        disk.rows = RVDeviceList::diskRows(mMode, disk.disk, disk.partitions, drives);
        disk.mode = &mMode;
        disk.drives = drives;
        listing.End();
        emit listed(mJob, disk);
    }
    free_disk_list_nodes(list);
    // Sent after a stop as well, so the receiver learns of the end either way.
    emit finishedListing(mJob, unreadableImagesText());
}
