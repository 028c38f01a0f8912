// Stands in for a page that is not built yet (result, path and copy pages):
// it shows its name and a button back to the mode page.
#ifndef RV_PLACEHOLDER_PAGE_H
#define RV_PLACEHOLDER_PAGE_H

#include "ui/RVWizardPage.h"

class QLabel;
class QPushButton;

class RVPlaceholderPage : public RVWizardPage
{
    Q_OBJECT

public:
    RVPlaceholderPage(const QString &name, QWidget *parent = nullptr);

    // Shows how many trees the last scan found.
    int enterPage() override;

public slots:
    void backToModes();

private:
    QString mName;
    QLabel *mLabel;
    QPushButton *mBack;
};

#endif
