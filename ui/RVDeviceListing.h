// One listing of the disks for the device page, on a thread of its own: a
// dying disk whose every read takes seconds leaves the window live. Each
// disk is handed over, with its partitions and rows, as soon as it has been
// read. The job owns its stop; a job that the page has left runs to its end,
// or to its stop, by itself, and the disks it made stay alive for as long as
// something holds them.
#ifndef RV_DEVICE_LISTING_H
#define RV_DEVICE_LISTING_H

#include <memory>

#include <QString>
#include <QThread>

#include "disklayer/image/disk_device.h"
#include "ui/RVDeviceList.h"

struct RVRecoveryModeRow;
struct RVStopToken;

// How a listing opens the disk records: RVDisk::OpenDisks unless a test has
// put in one of its own (one that holds the records' reads, say). Returns
// the one installed before; null restores RVDisk::OpenDisks.
typedef disk_list_node *(*RVDiskOpener)(disk_open_observer observer, void *context);
RVDiskOpener SetDiskOpener(RVDiskOpener opener);

class RVDeviceListing : public QThread
{
    Q_OBJECT

public:
    // Lists for mode (a row of the mode table); job names this listing in
    // its signals.
    RVDeviceListing(int job, const RVRecoveryModeRow &mode, QObject *parent = nullptr);

    // No further disk is read; a read that goes sector by sector ends at the
    // next sector.
    void requestStop();

signals:
    // The disk being opened or read, by the name its row shows.
    void reading(int job, const QString &disk);
    void listed(int job, const RVListedDisk &disk);
    // Every disk has been handed over; unreadable names the images that
    // could not be opened (unreadableImagesText).
    void finishedListing(int job, const QString &unreadable);

protected:
    void run() override;

private:
    static void opening(const char *path, void *listing);

    const int mJob;
    const RVRecoveryModeRow &mMode;
    const std::shared_ptr<RVStopToken> mStop;
};

#endif
