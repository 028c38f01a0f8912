// The contract between a frameless dialog and its title bar. A bar also has
// the signals signal_min(), signal_maxrestore() and signal_close(int), which
// the dialog connects by name.
#ifndef RV_TITLE_BAR_BASE_H
#define RV_TITLE_BAR_BASE_H

#include <QString>
#include <QWidget>

// Title-button mask bits.
enum RVTitleButton {
    RVTitleMaxRestore = 1,
    RVTitleMinimize = 2,
    RVTitleHelp = 4,
    RVTitleClose = 8,
};

// The mask a bar starts with: maximise, minimise and close.
const int kDefaultTitleButtons = RVTitleMaxRestore | RVTitleMinimize | RVTitleClose;

class RVTitleBarBase : public QWidget
{
public:
    using QWidget::QWidget;

    // The height the dialog gives the bar.
    virtual int fixedHeight() = 0;
    // Width of the top corners in which a press is left to the dialog.
    virtual void setCornerWidth(int width) = 0;
    // Shows each title button whose bit is set, hides the others.
    virtual void setButtons(int mask) = 0;
    virtual int buttons() = 0;
    virtual void setTitle(const QString &text) = 0;
};

#endif
