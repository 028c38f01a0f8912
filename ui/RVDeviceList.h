// The disks and partitions the device page lists for the chosen mode, and
// the mounted drives they match. A partition belongs to the drive whose
// block device lies at the same place (same disk, same start): device
// identity, never a volume serial that several volumes may share.
#ifndef RV_DEVICE_LIST_H
#define RV_DEVICE_LIST_H

#include <cstdint>
#include <list>
#include <vector>

#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <boost/shared_ptr.hpp>
#include <sys/types.h>

class RVDisk;
class RVPartition;
struct RVRecoveryModeRow;
struct disk_record;
struct part_record;

// One line of the device table.
struct DeviceRow {
    QString name;
    QString device;
    QString drivePath;
    QString sizeText;
    QString description;
    boost::shared_ptr<RVDisk> disk;
    boost::shared_ptr<RVPartition> partition;
    int kind = 0;
};

enum { DeviceRowDisk = 0, DeviceRowPartition = 1 };

// A mounted drive: its letter ("C"), the folder it is mounted on (with a
// final "/"), and where its block device lies.
struct RVDrive {
    QString letter;
    QString root;
    dev_t disk = 0;
    uint64_t start = 0;
    bool removable = false;
};

// One disk as a listing read it: its partitions and the rows mode shows of
// them, matched with drives; another mode's rows are made again from these.
struct RVListedDisk {
    boost::shared_ptr<RVDisk> disk;
    std::list<boost::shared_ptr<RVPartition>> partitions;
    QList<DeviceRow> rows;
    const RVRecoveryModeRow *mode = nullptr;
    std::vector<RVDrive> drives;
};
Q_DECLARE_METATYPE(RVListedDisk)

extern std::list<boost::shared_ptr<RVDisk>> allDisks;
extern std::list<boost::shared_ptr<RVPartition>> allPartitions;

class RVDeviceList : public QObject
{
    Q_OBJECT

public:
    explicit RVDeviceList(QObject *parent = nullptr);
    ~RVDeviceList() override;

    // Lists the disks afresh. The disks of the last listing are let go:
    // each closes once nothing holds it any more (a running job, a preview,
    // the results of a scan keep theirs open).
    void refresh();
    // Refreshes, then returns the rows (still owned by the list).
    QList<DeviceRow *> rows();
    void select(int row);
    int selectedRow() const { return mSelectedRow; }

    // A listing begins: the rows, allDisks, allPartitions and the selection
    // are let go.
    void clear();
    // A disk of the listing: into allDisks and allPartitions, its rows each
    // into its sorted place. The index each row took, in turn.
    QList<int> add(const RVListedDisk &disk);
    int rowCount() const { return mRows.size(); }
    const DeviceRow *row(int index) const { return mRows.at(index); }
    // The rows a mode shows of one disk and its partitions, unsorted. Any
    // thread.
    static QList<DeviceRow> diskRows(const RVRecoveryModeRow &mode, const boost::shared_ptr<RVDisk> &disk,
                                     const std::list<boost::shared_ptr<RVPartition>> &partitions,
                                     const std::vector<RVDrive> &drives);
    // The removable-media mode found nothing: whether the user wants to look
    // again.
    static bool askToLookAgain();
    // The mounted partitions of fixed disks, enumerated afresh; each holds
    // an owner of its disk, which stays open while the partition lives.
    // Called on the scan thread: it leaves allDisks and allPartitions, which
    // the GUI reads, as they are.
    static std::list<boost::shared_ptr<RVPartition>> fixedPartitions();

    static QString partitionDriveName(RVPartition *partition);
    static QString partitionDrivePath(RVPartition *partition);
    static quint64 availableSpace(const QString &path);
    // "" for an empty path.
    static QString shellDisplayName(const QString &path);
    static QIcon rowIcon(const DeviceRow &row);

    // The drives C: to Z: that have space available.
    static std::vector<RVDrive> mountedDrives();
    // The drive that lies at offset on disk; the last match wins.
    static const RVDrive *matchDrive(const std::vector<RVDrive> &drives, dev_t disk, uint64_t offset);
    // The drive of a partition, or null (images and unmounted partitions).
    static const RVDrive *partitionDrive(const std::vector<RVDrive> &drives, RVPartition *partition);
    // A partition without a drive: the kernel's name of it on a block
    // device ("/dev/sda2"), else the disk's name and its number.
    static QString unmountedPartitionName(RVPartition *partition);

    static QString diskSizeText(uint64_t bytes);
    static QString partitionSizeText(uint64_t bytes);
    // Partitions with a drive by their drive's path, then those without one
    // by name, then the disks by name.
    static bool rowLessThan(const DeviceRow *a, const DeviceRow *b);

    // A partition for the removable-media mode: on a removable drive or
    // disk, or on an image file.
    static bool onRemovableMedia(const RVDrive *drive, RVPartition *partition);
    // The disk record names a regular file: an image.
    static bool isImage(const disk_record *record);

private:
    void clearRows();

    QList<DeviceRow *> mRows;
    int mSelectedRow = -1;
};

// 0 when the 4 serial bytes equal the partition boot sector's serial, another
// value when not, -2 for a file system it does not know, -1 for a null
// pointer.
int compare_part_serial(const uint8_t *serial, disk_record *disk, part_record *partition);

#endif
