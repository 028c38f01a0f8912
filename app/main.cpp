// The program's entry point: identity, translation, the file-system classes
// of partitions, single instance, the wizard window and the update check.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QTranslator>

#include "base/RVError.h"
#include "librv_src/librv/fs/RVPartitionClasses.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVInstanceGuard.h"
#include "ui/RVProgramEnd.h"
#include "ui/RVSettings.h"
#include "ui/RVStandardBox.h"
#include "ui/RVUpdate.h"

// Qt's window-system plugin aborts without a display; say so instead.
static bool haveDisplay()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && platform[0] != '\0' && std::string(platform).rfind("xcb", 0) != 0 &&
        std::string(platform).rfind("wayland", 0) != 0)
        return true;
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

int main(int argc, char *argv[])
{
    if (!haveDisplay()) {
        std::fprintf(stderr, "datarecovery: no display (DISPLAY is not set); the wizard needs a desktop session\n");
        return 1;
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(RVApplicationName);
    QCoreApplication::setOrganizationName(RVOrganizationName);
    QCoreApplication::setOrganizationDomain(RVOrganizationDomain);
    QGuiApplication::setApplicationDisplayName(RVApplicationDisplayName);
    QApplication::setQuitOnLastWindowClosed(true);

    QTranslator translator;
    translator.load(":/qt_zh_CN.qm");
    app.installTranslator(&translator);

    log_level = 1;
    loadSettings(settingsFilePath());
    // Before any disk is listed: without them every partition is a plain one
    // that no file-system driver can read.
    RegisterPartitionClasses();

    if (!isFirstInstance()) {
        showWarning(nullptr, QObject::tr("!"), QObject::tr("软件目前正在运行..."));
        return 0;
    }

    // Closed while a read hangs, the window goes and the process ends soon
    // after: a worker still waiting for its disk is not waited for.
    SetHungWorkersAction(EndProcessNow);
    RVDataRecoveryWizardFace *wizard = new RVDataRecoveryWizardFace(nullptr);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->setAttribute(Qt::WA_QuitOnClose);
    appStatus.mainWindow = wizard;

    RVUpdate update;
    QObject::connect(&update, SIGNAL(runUpdate()), &app, SLOT(quit()));
    update.checkForUpdate();

    const int result = wizard->exec();
    appStatus.mainWindow = nullptr;
    return result;
}
