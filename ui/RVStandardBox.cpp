#include "ui/RVStandardBox.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QSpacerItem>

#include <memory>

#include "ui/RVAppStatus.h"

// Room a window frame takes beside its title: the icon and the minimise,
// maximise and close buttons with their margins.
static const int kFrameButtonsWidth = 160;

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
    const std::unique_ptr<QMessageBox> box(makeStandardBox(request));
    return static_cast<QMessageBox::StandardButton>(box->exec());
}

QString managedWindowTitle(const QString &title)
{
    // As Qt's platform windows name themselves.
    const QString name = QGuiApplication::applicationDisplayName();
    if (title.isEmpty())
        return name;
    if (name.isEmpty() || title == name)
        return title;
    return title + QStringLiteral(" \u2014 ") + name;
}

QMessageBox *makeStandardBox(const RVBoxRequest &request)
{
    // A box asked for without a parent still opens over the wizard.
    QWidget *parent = request.parent != nullptr ? request.parent : appStatus.mainWindow;
    QMessageBox *box = new QMessageBox(request.icon, request.title, request.text, request.buttons, parent);
    box->setDefaultButton(request.defaultButton);
    // The box fixes its own size from its contents when shown; a spacer
    // across its grid is the content that widens it. Frame titles are bold
    // in most themes.
    QFont font = box->font();
    font.setBold(true);
    const int width = QFontMetrics(font).horizontalAdvance(managedWindowTitle(request.title)) + kFrameButtonsWidth;
    QGridLayout *grid = qobject_cast<QGridLayout *>(box->layout());
    if (grid != nullptr)
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    return box;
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
