/*
 * Turns the disks found on the machine into the sorted rows of the device table, and matches
 * partitions with mounted drives by disk and start. refresh does a whole listing in one call:
 * clear, enumerate, diskRows for each disk, then add; a caller with disks read elsewhere can use
 * clear and add itself. The rows, allDisks, allPartitions and the selection in appStatus share
 * ownership of the disks, so clear lets go of them together. The matching and naming helpers are
 * static and keep no state in the list.
 */
#include "ui/RVDeviceList.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QFileIconProvider>
#include <QFileInfo>

#include "base/RVError.h"
#include "disklayer/partition/volume_serial.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVDiskListing.h"
#include "librv_src/librv/core/RVPartition.h"
#include "platform/rv_platform.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDialog.h"
#include "ui/RVScanModes.h"
#include "ui/RVStandardBox.h"

std::list<boost::shared_ptr<RVDisk>> allDisks;
std::list<boost::shared_ptr<RVPartition>> allPartitions;

RVDeviceList::RVDeviceList(QObject *parent) : QObject(parent) {}

RVDeviceList::~RVDeviceList()
{
    clearRows();
}

void RVDeviceList::clearRows()
{
    // The rows are allocated in add and owned here, so pointers handed out by rows() or row() end
    // with this call.
    qDeleteAll(mRows);
    mRows.clear();
}

// Truncated toward zero to two decimals, in Qt's general format.
static QString twoDecimals(double value)
{
    // 1.999 gives "1.99" and 2.0 gives "2". Six significant digits are kept, so 12345.67 is shown
    // as "12345.7".
    return QString::number(std::trunc(value * 100) / 100, 'g', 6);
}

QString RVDeviceList::diskSizeText(uint64_t bytes)
{
    return QString::fromStdString(DiskSizeText(bytes));
}

QString RVDeviceList::partitionSizeText(uint64_t bytes)
{
    const double kb = static_cast<double>(bytes) / 1024;
    const double mb = kb / 1024;
    const double gb = mb / 1024;
    // The tests are strict, so a size of exactly one unit stays in the smaller one: 1073741824
    // bytes read "1024MB", while 1610612736 bytes read "1.5GB".
    if (gb > 1)
        return twoDecimals(gb) + "GB";
    if (mb > 1)
        return twoDecimals(mb) + "MB";
    return twoDecimals(kb) + "KB";
}

bool RVDeviceList::rowLessThan(const DeviceRow *a, const DeviceRow *b)
{
    // Comparing the kind first puts partitions above disks, and leaves only rows of one kind for
    // the tests below.
    if (a->kind != b->kind)
        return a->kind == DeviceRowPartition;
    if (a->kind == DeviceRowDisk)
        return a->device < b->device;
    const bool aMounted = !a->drivePath.isEmpty();
    const bool bMounted = !b->drivePath.isEmpty();
    if (aMounted != bMounted)
        return aMounted;
    // Both rows are mounted or both are not by now, so one field serves for the two. The order is
    // that of plain text: "/dev/sda10" comes before "/dev/sda2".
    return aMounted ? a->drivePath < b->drivePath : a->device < b->device;
}

// Where a disk record's device lies; false for images and unknown devices.
static bool diskIdentity(const disk_record *record, dev_t &disk, uint64_t &start)
{
    char path[RV_PLATFORM_PATH_MAX];
    dev_t device;
    // Each step needs the result of the one before, and the chain ends at the first failure. The
    // caller may read disk and start only after a true result.
    if (record == nullptr || record->device_name == nullptr ||
        rv_platform_resolve(record->device_name, path, sizeof(path)) < 0 ||
        rv_platform_block_device_number(path, &device) != 0)
        return false;
    return rv_platform_volume_identity(device, &disk, &start) == 0;
}

std::vector<RVDrive> RVDeviceList::mountedDrives()
{
    std::vector<RVDrive> drives;
    for (char letter = 'C'; letter <= 'Z'; letter++) {
        char device[RV_PLATFORM_PATH_MAX];
        char mountPoint[RV_PLATFORM_PATH_MAX];
        dev_t number;
        RVDrive drive;
        int removable = 0;
        // The first letter without a drive ends the search, whereas a drive that fails a later
        // test is only skipped.
        if (rv_platform_drive_letter(letter, device, sizeof(device), mountPoint, sizeof(mountPoint)) != 0)
            break;
        // Without a disk and a start the drive could not be matched with any partition.
        if (rv_platform_block_device_number(device, &number) != 0 ||
            rv_platform_volume_identity(number, &drive.disk, &drive.start) != 0)
            continue;
        drive.letter = QString(QChar(letter));
        drive.root = QString::fromLocal8Bit(mountPoint);
        if (!drive.root.endsWith('/'))
            drive.root += '/';
        // Zero stands for a full drive as well as for a failed query. A partition on such a drive
        // finds no match later and is named like an unmounted one.
        if (availableSpace(drive.root) == 0)
            continue;
        // When the query fails the drive counts as fixed.
        drive.removable = rv_platform_is_removable(number, &removable) == 0 && removable;
        drives.push_back(drive);
    }
    return drives;
}

const RVDrive *RVDeviceList::matchDrive(const std::vector<RVDrive> &drives, dev_t disk, uint64_t offset)
{
    // The result points into the caller's vector and is good only while that vector lives
    // unchanged.
    const RVDrive *found = nullptr;
    for (const RVDrive &drive : drives)
        if (drive.disk == disk && drive.start == offset)
            found = &drive;
    return found;
}

const RVDrive *RVDeviceList::partitionDrive(const std::vector<RVDrive> &drives, RVPartition *partition)
{
    dev_t disk;
    uint64_t start;
    // diskIdentity must succeed before start is read in the last test. That test keeps the sum
    // below from wrapping round to a small number that could match a wrong drive.
    if (partition == nullptr || partition->mpPart == nullptr || partition->mpDisk == nullptr ||
        !diskIdentity(partition->mpDisk->mpDiskRecord, disk, start) ||
        partition->mpPart->part_offset > UINT64_MAX - start)
        return nullptr;
    // Both places are counted from the start of the whole disk: with a start of 0 and a partition
    // offset of 1048576, the drive that starts at 1048576 matches.
    return matchDrive(drives, disk, start + partition->mpPart->part_offset);
}

QString RVDeviceList::unmountedPartitionName(RVPartition *partition)
{
    if (partition == nullptr || partition->mpPart == nullptr || partition->mpDisk == nullptr ||
        partition->mpDisk->mpDiskRecord == nullptr || partition->mpDisk->mpDiskRecord->device_name == nullptr)
        return QString();
    const disk_record *record = partition->mpDisk->mpDiskRecord;
    // A partition without a number in its table is told apart by its offset instead.
    const QString number = partition->mpPart->order == PART_ORDER_NONE
                               ? QString::number(partition->mpPart->part_offset)
                               : QString::number(partition->mpPart->order);
    char path[RV_PLATFORM_PATH_MAX];
    dev_t device;
    if (rv_platform_resolve(record->device_name, path, sizeof(path)) >= 0 &&
        rv_platform_block_device_number(path, &device) == 0 && partition->mpPart->order != PART_ORDER_NONE) {
        const QString base = QString::fromLocal8Bit(path);
        // A device name that ends in a digit needs a "p" before the number: "/dev/sda" and 2 give
        // "/dev/sda2", "/dev/nvme0n1" and 2 give "/dev/nvme0n1p2".
        return base + (base.at(base.size() - 1).isDigit() ? "p" : "") + number;
    }
    // Images come here, and so do partitions without a number: "disk.img #1".
    return QString::fromLocal8Bit(record->device_name) + " #" + number;
}

QString RVDeviceList::partitionDrivePath(RVPartition *partition)
{
    const std::vector<RVDrive> drives = mountedDrives();
    const RVDrive *drive = partitionDrive(drives, partition);
    return drive ? drive->root : QString();
}

QString RVDeviceList::partitionDriveName(RVPartition *partition)
{
    const std::vector<RVDrive> drives = mountedDrives();
    const RVDrive *drive = partitionDrive(drives, partition);
    // A drive D mounted on "/media/usb/" reads "/media/usb (D:)".
    return drive ? shellDisplayName(drive->root) + " (" + drive->letter + ":)" : QString();
}

quint64 RVDeviceList::availableSpace(const QString &path)
{
    uint64_t bytes = 0;
    if (path.isEmpty() || rv_platform_free_space(path.toLocal8Bit().constData(), &bytes) != 0)
        return 0;
    return bytes;
}

QString RVDeviceList::shellDisplayName(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QString clean = path;
    // The length test keeps the root folder "/" from becoming empty.
    while (clean.size() > 1 && clean.endsWith('/'))
        clean.chop(1);
    return clean;
}

QIcon RVDeviceList::rowIcon(const DeviceRow &row)
{
    static QFileIconProvider provider;
    if (row.kind == DeviceRowPartition)
        return provider.icon(QFileIconProvider::Drive);
    return QIcon(imagePrefix + "harddisk.png");
}

// An image the user named is offered as removable media too: it is what a
// card or stick is best recovered from.
bool RVDeviceList::onRemovableMedia(const RVDrive *drive, RVPartition *partition)
{
    // A mounted partition is judged by its drive alone; the tests below are for those without one.
    if (drive != nullptr)
        return drive->removable;
    if (partition == nullptr || partition->mpDisk == nullptr)
        return false;
    // Must come before diskIdentity, which fails for an image and would make the answer false.
    if (isImage(partition->mpDisk->mpDiskRecord))
        return true;
    dev_t disk;
    uint64_t start;
    if (!diskIdentity(partition->mpDisk->mpDiskRecord, disk, start))
        return false;
    int removable = 0;
    return rv_platform_is_removable(disk, &removable) == 0 && removable;
}

bool RVDeviceList::isImage(const disk_record *record)
{
    char path[RV_PLATFORM_PATH_MAX];
    return record != nullptr && record->device_name != nullptr &&
           rv_platform_resolve(record->device_name, path, sizeof(path)) >= 0 && rv_platform_is_regular_file(path);
}

QList<DeviceRow> RVDeviceList::diskRows(const RVRecoveryModeRow &mode, const boost::shared_ptr<RVDisk> &disk,
                                        const std::list<boost::shared_ptr<RVPartition>> &partitions,
                                        const std::vector<RVDrive> &drives)
{
    // Uses its arguments and the static helpers, not the list's members, so a listing thread can
    // call it. The rows come out unsorted; add finds their places.
    QList<DeviceRow> rows;
    if (mode.listsDisks) {
        const disk_record *record = disk->mpDiskRecord;
        DeviceRow row;
        row.name = QStringLiteral("硬盘");
        row.device = record->device_name ? QString::fromLocal8Bit(record->device_name) : QString();
        row.sizeText = diskSizeText(record->shown_size);
        row.description = record->model_text ? QString::fromLocal8Bit(record->model_text) : QString();
        row.disk = disk;
        row.kind = DeviceRowDisk;
        rows.append(row);
    }
    if (!mode.listsPartitions)
        return rows;
    for (const boost::shared_ptr<RVPartition> &partition : partitions) {
        const RVDrive *drive = partitionDrive(drives, partition.get());
        // The filter applies to partitions only; a disk row, where the mode lists disks, has been
        // added by now.
        if (mode.removableOnly && !onRemovableMedia(drive, partition.get()))
            continue;
        DeviceRow row;
        row.name = QStringLiteral("分区");
        // An empty path is what marks the row as unmounted for rowLessThan.
        row.drivePath = drive ? drive->root : QString();
        row.device = drive ? shellDisplayName(drive->root) + " (" + drive->letter + ":)"
                           : unmountedPartitionName(partition.get());
        row.sizeText = partitionSizeText(partition->mpPart->part_size);
        row.description = QString::fromLocal8Bit(partition->GetFileSystemName().c_str()) + QStringLiteral("分区");
        // Its table was written for a larger disk, or the image was cut
        // short: what lies past the end cannot be read.
        row.description += QString::fromStdString(partition->PastDiskEndMark());
        row.partition = partition;
        row.kind = DeviceRowPartition;
        rows.append(row);
    }
    return rows;
}

void RVDeviceList::clear()
{
    // Everything that shares ownership is let go here, since a single owner left behind would keep
    // its disk open into the next listing.
    clearRows();
    mSelectedRow = -1;
    appStatus.selectedDisk.reset();
    appStatus.selectedPartition.reset();
    allPartitions.clear();
    allDisks.clear();
}

QList<int> RVDeviceList::add(const RVListedDisk &disk)
{
    allDisks.push_back(disk.disk);
    // All partitions are recorded, including those the mode shows no row for.
    allPartitions.insert(allPartitions.end(), disk.partitions.begin(), disk.partitions.end());
    QList<int> places;
    for (const DeviceRow &row : disk.rows) {
        DeviceRow *added = new DeviceRow(row);
        // After the rows it ties with: the order they came in stays.
        const int place =
            static_cast<int>(std::upper_bound(mRows.begin(), mRows.end(), added, rowLessThan) - mRows.begin());
        mRows.insert(place, added);
        // Keeps the selection on the same row: with row 2 selected, an insertion at 1 or 2 moves
        // it to 3, one at 3 leaves it. The value -1 for no selection is below every place and
        // never moves.
        if (mSelectedRow >= place)
            mSelectedRow++;
        // An index is right at the moment of its insertion, and later ones can shift it. After
        // insertions at 3 and then 1 the first row stands at 4, so a caller must apply the places
        // in order.
        places << place;
    }
    return places;
}

bool RVDeviceList::askToLookAgain()
{
    return askQuestion(nullptr, QString(),
                       tr("电脑中未发现可用移动存储设备，请插好存储设备。<br>如果是内存卡，请连接读卡器后再连接电脑，"
                          "重新检测即可。<br>是否重新检测？")) != QMessageBox::No;
}

void RVDeviceList::refresh()
{
    const RVRecoveryModeRow &mode = RecoveryModeRow(appStatus.recType);
    do {
        // The old records go before the new ones are opened.
        clear();
        RVDiskListing listing;
        const std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks(listing);
        const std::vector<RVDrive> drives = mountedDrives();
        for (const boost::shared_ptr<RVDisk> &disk : disks) {
            RVListedDisk listed{disk, disk->GetPartitions(), {}, &mode, drives};
            listed.rows = diskRows(mode, disk, listed.partitions, drives);
            add(listed);
        }
        listing.End();
    } while (mode.removableOnly && mRows.isEmpty() && askToLookAgain());
}

QList<DeviceRow *> RVDeviceList::rows()
{
    refresh();
    return mRows;
}

void RVDeviceList::select(int row)
{
    // An index out of range changes nothing, so the earlier selection stays.
    if (row < 0 || row >= mRows.size())
        return;
    const DeviceRow *r = mRows.at(row);
    // Setting one pointer and resetting the other keeps at most one of the two selected.
    if (r->kind == DeviceRowDisk) {
        appStatus.selectedDisk = r->disk;
        appStatus.selectedPartition.reset();
    } else {
        appStatus.selectedPartition = r->partition;
        appStatus.selectedDisk.reset();
    }
    mSelectedRow = row;
}

RVPartitionList RVDeviceList::fixedPartitions()
{
    RVPartitionList fixed;
    const std::vector<RVDrive> drives = mountedDrives();
    RVDiskListing listing;
    for (const boost::shared_ptr<RVDisk> &disk : RVDisk::EnumerateDisks(listing)) {
        for (const boost::shared_ptr<RVPartition> &partition : disk->GetPartitions()) {
            const RVDrive *drive = partitionDrive(drives, partition.get());
            // A partition without a drive is left out, as nothing is mounted from it.
            if (drive != nullptr && !drive->removable)
                fixed.push_back(partition);
        }
    }
    return fixed;
}

int compare_part_serial(const uint8_t *serial, disk_record *disk, part_record *partition)
{
    if (serial == nullptr || partition == nullptr || disk == nullptr) {
        LogAtLevel1("From compare_part_serial: invalid pointer.\n");
        return -1;
    }
    uint8_t sector[512] = {};
    // Asked before the read: the file system type alone decides where in the sector the serial
    // lies, so an unknown type costs no disk access. The pointer leads into sector and sees the
    // bytes that Read puts there.
    const unsigned char *found = volume_serial_in(sector, partition->upart_type);
    if (found == nullptr)
        return -2;
    RVDisk reader(disk);
    // A failed or short read counts as a different serial, not as an error of its own.
    if (reader.Read(sector, static_cast<int64_t>(partition->part_offset), sizeof(sector)) !=
        static_cast<int>(sizeof(sector)))
        return 1;
    return std::memcmp(found, serial, VOLUME_SERIAL_SIZE) == 0 ? 0 : 1;
}
