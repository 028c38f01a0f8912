// The user interface's reader of the engine's progress record: the fraction
// for a progress bar, the stage text with its percentage and the current item.
#ifndef RV_RVQTASKSTATUS_H
#define RV_RVQTASKSTATUS_H

#include <QObject>
#include <QString>

class TaskProgress;

class RVQTaskStatus : public QObject {
    Q_OBJECT
public:
    // Sets the record's stage text to "正在分解任务...".
    explicit RVQTaskStatus(QObject *parent = nullptr);

    // done / total, truncated as TaskProgress::GetFraction does; 1.0 while
    // total is 0.
    double progressFraction() const;
    // The stage text followed by "(", the percentage (%g) and "%)".
    QString stageText() const;
    // The current item; characters that would hide, reorder or cut the
    // found names in it show as "_" (IsHiddenNameChar).
    QString currentItemText() const;

private:
    TaskProgress *const mProgress;
};

#endif
