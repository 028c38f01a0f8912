// The standard message boxes the pages ask and warn with, behind one call
// that tests can answer instead of the user.
#ifndef RV_STANDARD_BOX_H
#define RV_STANDARD_BOX_H

#include <functional>

#include <QMessageBox>
#include <QString>

struct RVBoxRequest {
    QMessageBox::Icon icon;
    QWidget *parent;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};

// Answers every box in place of the user while set; an empty hook restores
// the real boxes.
using RVBoxHook = std::function<QMessageBox::StandardButton(const RVBoxRequest &)>;
void setStandardBoxHook(RVBoxHook hook);

QMessageBox::StandardButton showStandardBox(const RVBoxRequest &request);
// The box showStandardBox runs for request, not yet shown. It is wide enough
// for the title the window manager draws (the title, " — " and the
// application's display name) beside the frame's buttons: a box sized to a
// short text would show its title as "…".
QMessageBox *makeStandardBox(const RVBoxRequest &request);
// The title the window manager is given for a window titled title.
QString managedWindowTitle(const QString &title);
// Yes and No; defaultButton No unless given.
QMessageBox::StandardButton askQuestion(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::No);
void showWarning(QWidget *parent, const QString &title, const QString &text);

#endif
