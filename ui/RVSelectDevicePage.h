// The wizard's second page: the disks and partitions for the chosen mode;
// the chosen row becomes the selection the next page scans. The disks are
// read on a thread of their own: the page shows which disk is being read,
// fills its rows as each disk has been read and answers all the while. One
// listing runs at a time: a visit that comes while the listing of an earlier
// one still reads (a disk whose reads hang) takes that listing's rows, and
// opens no disk again.
#ifndef RV_SELECT_DEVICE_PAGE_H
#define RV_SELECT_DEVICE_PAGE_H

#include <QPointer>
#include <QString>

#include "ui/RVDeviceList.h"
#include "ui/RVWizardPage.h"

class QLabel;
class QTableWidget;
class RVColumnFit;
class RVDeviceListing;
class RVPushButton;

class RVSelectDevicePage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVSelectDevicePage(QWidget *parent = nullptr);
    // Stops the listings still running and waits for them.
    ~RVSelectDevicePage() override;

    // Empties the table and starts listing the disks for the chosen mode;
    // while a listing still runs, shows its rows instead, made for the chosen
    // mode, and those still to come. When the listing finds nothing the page
    // goes back to the mode page.
    int enterPage() override;
    // The listing still running reads on, for the next visit; Next stops it.
    void leavePage() override;
    // The listing of this visit has not ended yet.
    bool listing() const { return mVisit && mJob != 0; }

signals:
    // The listing of this visit has ended: every row is in the table.
    void devicesListed();

public slots:
    void selectChanged(int currentRow, int currentColumn, int previousRow, int previousColumn);
    void next();
    void pre();

private slots:
    void diskReading(int job, const QString &disk);
    void diskListed(int job, const RVListedDisk &disk);
    void listingFinished(int job, const QString &unreadable);

protected:
    QTableWidget *table = nullptr;
    RVColumnFit *columnFit = nullptr;
    QLabel *heading = nullptr;
    // The images that could not be opened, and why; hidden when none.
    QLabel *unreadable = nullptr;
    // Which disk is being read; hidden once every disk has been.
    QLabel *status = nullptr;
    RVPushButton *nextButton = nullptr;
    RVPushButton *preButton = nullptr;
    RVDeviceList *deviceList = nullptr;

private:
    void startListing();
    // No further disk is read; a visit waits for the listing's end and
    // lists afresh.
    void stopListing();
    void showReading();
    // The disk's rows for the chosen mode into the table.
    void showDisk(RVListedDisk disk);
    // Row 0 becomes the choice, unless the user has chosen a row; after a
    // failed scan, the row the user chose before it, once it is listed.
    void chooseFirstRow();
    // What a row stands for, whatever it shows (a listing that cannot read
    // a partition any more names its file system otherwise): a whole disk,
    // or the partition that starts at a place on a disk.
    struct RowIdentity {
        int kind = -1;
        QString disk;
        quint64 start = 0;
        bool operator==(const RowIdentity &other) const
        {
            return kind == other.kind && disk == other.disk && start == other.start;
        }
    };
    static RowIdentity rowIdentity(const DeviceRow &row);

    QPointer<RVDeviceListing> mListing;
    // The job number of the running listing, 0 when none runs.
    int mJob = 0;
    int mLastJob = 0;
    // The running listing was stopped: the disks it has not handed over are
    // dropped.
    bool mStopped = false;
    // What the running listing has handed over, and the disk it reads.
    QList<RVListedDisk> mListed;
    QString mReading;
    // The page is shown: the running listing's rows go into its table.
    bool mVisit = false;
    // The user has made a row current during this visit.
    bool mUserChose = false;
    // The row the user chose last, kept for the visit that a failed scan
    // brings back; kind -1 when the user chose none.
    RowIdentity mChosenRow;
    // The page itself changes the table: its current cell moves with it.
    bool mFilling = false;
};

#endif
