// The wizard's second page: the disks and partitions for the chosen mode;
// the chosen row becomes the selection the next page scans.
#ifndef RV_SELECT_DEVICE_PAGE_H
#define RV_SELECT_DEVICE_PAGE_H

#include "ui/RVWizardPage.h"

class QLabel;
class QTableWidget;
class RVDeviceList;
class RVPushButton;

class RVSelectDevicePage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVSelectDevicePage(QWidget *parent = nullptr);

    // Fills the table; -1 (after going back to the mode page) when there is
    // nothing to list.
    int enterPage() override;

public slots:
    void selectChanged(int currentRow, int currentColumn, int previousRow, int previousColumn);
    void next();
    void pre();

protected:
    QTableWidget *table = nullptr;
    QLabel *heading = nullptr;
    // The images that could not be opened, and why; hidden when none.
    QLabel *unreadable = nullptr;
    RVPushButton *nextButton = nullptr;
    RVPushButton *preButton = nullptr;
    RVDeviceList *deviceList = nullptr;
};

#endif
