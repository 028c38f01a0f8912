// The base of the wizard's pages: a light page the wizard shows as its
// content, with a hook for the work of each visit.
#ifndef RV_WIZARD_PAGE_H
#define RV_WIZARD_PAGE_H

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class RVDataRecoveryWizardFace;

class RVWizardPage : public QWidget
{
public:
    explicit RVWizardPage(QWidget *parent = nullptr);

    // Called by showPage before the page is shown; a negative result keeps
    // the page hidden and the old one shown.
    virtual int enterPage();
    // Called by showPage when another page takes this one's place.
    virtual void leavePage();

protected:
    // The wizard this page belongs to (its parent widget), or null.
    RVDataRecoveryWizardFace *wizard() const;
    // The Back and Next buttons at the right of a row.
    static QHBoxLayout *buttonRow(QWidget *pre, QWidget *next);
    // A progress panel: stage text above the bar, the current item below
    // (and, when given, another line under it), with a margin of 40 on
    // either side.
    static QHBoxLayout *progressPanel(QLabel *stage, QProgressBar *bar, QLabel *item, QLabel *below = nullptr);
};

#endif
