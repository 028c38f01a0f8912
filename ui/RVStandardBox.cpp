#include "ui/RVStandardBox.h"

static RVBoxHook &boxHook()
{
    static RVBoxHook hook;
    return hook;
}

void setStandardBoxHook(RVBoxHook hook)
{
    boxHook() = std::move(hook);
}

QMessageBox::StandardButton showStandardBox(const RVBoxRequest &request)
{
    if (boxHook())
        return boxHook()(request);
    QMessageBox box(request.icon, request.title, request.text, request.buttons, request.parent);
    box.setDefaultButton(request.defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton askQuestion(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButton defaultButton)
{
    return showStandardBox({QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                            defaultButton});
}

void showWarning(QWidget *parent, const QString &title, const QString &text)
{
    showStandardBox({QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::Ok});
}
