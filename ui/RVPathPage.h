// The path page: proposes a drive, shows what is ticked, and accepts only a
// target off the scanned partition or disk with room for the ticked files.
#ifndef RV_PATH_PAGE_H
#define RV_PATH_PAGE_H

#include <functional>
#include <vector>

#include <QString>

#include "ui/RVWizardPage.h"

class QLabel;
class QLineEdit;
class RVPushButton;

// The volume queries of the page; tests put their own in.
struct RVTargetVolumes {
    // Roots of the drives C: to Y:, in letter order.
    std::function<std::vector<QString>()> driveRoots;
    // Bytes available on the file system of path; 0 on failure.
    std::function<quint64(const QString &path)> availableSpace;
    // True when a copy below path would write to the scanned partition or
    // disk (or cannot be shown not to).
    std::function<bool(const QString &path)> onScannedDevice;
};
// An empty member falls back to the machine's own query.
void setTargetVolumes(const RVTargetVolumes &volumes);

// The folder the copy writes to: path, a separator, then "数据恢复结果".
QString resultFolderFor(const QString &path);

class RVPathPage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVPathPage(QWidget *parent = nullptr);

    int enterPage() override;
    void updatePathInfo();
    bool isOutsideScannedPartition(const QString &root);

    QLabel *titleLabel;
    QLabel *hintLabel;
    QLineEdit *pathEdit;
    RVPushButton *browseButton;
    QLabel *infoLabel;
    RVPushButton *preButton;
    RVPushButton *nextButton;

public slots:
    void next();
    void pre();
    void selectPath();
};

#endif
