// The small dialog that offers deep recovery when the user leaves the
// results of another scan. Its message is part of its background picture.
#ifndef RV_QUIT_DIALOG_H
#define RV_QUIT_DIALOG_H

#include "ui/RVDialog.h"

class RVPushButton;

class RVQuitWidget : public QWidget
{
    Q_OBJECT

public:
    explicit RVQuitWidget(QWidget *parent = nullptr);

public slots:
    // Records the choice in the quit dialog and closes it.
    void setDR();

protected:
    RVPushButton *drButton = nullptr;
};

class RVQuitDialog : public RVDialog
{
    Q_OBJECT

public:
    explicit RVQuitDialog(QWidget *parent = nullptr);

    // True when the dialog was closed through the deep-recovery button.
    bool deepRecoveryChosen() const;

private:
    friend class RVQuitWidget;
    bool m_deepRecoveryChosen = false;
};

#endif
