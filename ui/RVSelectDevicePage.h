// The wizard's second page: the disks and partitions for the chosen mode;
// the chosen row becomes the selection the next page scans. The disks are
// read on a thread of their own: the page shows which disk is being read,
// fills its rows as each disk has been read and answers all the while.
#ifndef RV_SELECT_DEVICE_PAGE_H
#define RV_SELECT_DEVICE_PAGE_H

#include <QPointer>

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

    // Empties the table and starts listing the disks for the chosen mode.
    // When the listing finds nothing the page goes back to the mode page.
    int enterPage() override;
    // The listing still running is left to end by itself; its rows no
    // longer come.
    void leavePage() override;
    // The listing of this visit has not ended yet.
    bool listing() const { return mListingJob != 0; }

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
    void abandonListing();
    // Row 0 becomes the choice, unless the user has chosen a row.
    void chooseFirstRow();

    QPointer<RVDeviceListing> mListing;
    // The job number of the running listing of this visit, 0 when none.
    int mListingJob = 0;
    int mLastJob = 0;
    // The user has made a row current during this visit.
    bool mUserChose = false;
    // The page itself changes the table: its current cell moves with it.
    bool mFilling = false;
};

#endif
