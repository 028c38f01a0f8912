// The widget kit's own frameless message box: an icon, a text and up to
// two image buttons, opened through static helpers that return the result.
#ifndef RV_MESSAGE_BOX_H
#define RV_MESSAGE_BOX_H

#include <QPixmap>
#include <QString>

#include "ui/RVDialog.h"

class QLabel;
class RVPushButton;

// Folder of the message boxes' pictures; set by every box's construction.
extern QString messageBoxImageFolder;

class RVMessageBoxWidget : public QWidget
{
    Q_OBJECT

public:
    explicit RVMessageBoxWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

    QPixmap background;
};

class RVMessageBox : public RVDialog
{
    Q_OBJECT

public:
    // Bits of the box's button mask.
    enum Button { OkButton = 1, CancelButton = 2 };

    explicit RVMessageBox(QWidget *parent = nullptr);

    void setButtons(int mask);
    void setText(const QString &text);
    void setIcon(const QPixmap &icon);

    // Each returns QDialog::Accepted for OK, QDialog::Rejected for Cancel or
    // the close button. parent is not used: the box has none.
    static int showIcon(QWidget *parent, const QString &title, const QPixmap &icon, int buttons);
    static int showSuccess(QWidget *parent, const QString &title, const QString &text, int buttons);
    static int showWarning(QWidget *parent, const QString &title, const QString &text, int buttons);
    static int showWarning2(QWidget *parent, const QString &title, const QString &text, int buttons);

protected:
    RVMessageBoxWidget *content = nullptr;
    QLabel *textLabel = nullptr;
    QLabel *iconLabel = nullptr;
    RVPushButton *okButton = nullptr;
    RVPushButton *cancelButton = nullptr;

private:
    // icon, or else the picture iconFile in the message-box folder.
    static int run(const QString &title, const QString *text, const QPixmap *icon,
                   const char *iconFile, int buttons);
};

#endif
