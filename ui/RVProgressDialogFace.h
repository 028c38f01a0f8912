// The widget kit's frameless progress dialog: a label above a progress bar.
#ifndef RV_PROGRESS_DIALOG_FACE_H
#define RV_PROGRESS_DIALOG_FACE_H

#include <QPixmap>

#include "ui/RVDialog.h"

// Splits the dialog into a content widget, which holds the bar, the label and the background, and
// a shell that holds that widget. The pointers are protected, so a dialog subclass reaches the
// widget but not the bar inside it.
class QLabel;
class QProgressBar;

class RVProgressWidget : public QWidget
{
    Q_OBJECT

public:
    explicit RVProgressWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

    QProgressBar *progressBar = nullptr;
    QLabel *label = nullptr;
    QPixmap background;
};

class RVProgressDialogFace : public RVDialog
{
    Q_OBJECT

public:
    explicit RVProgressDialogFace(QWidget *parent = nullptr);

protected:
    RVProgressWidget *widget = nullptr;
};

#endif
