/*
 * Keeps one settings object for the whole process, starting from built-in defaults that an INI
 * file can then override. settingsFilePath picks the file, loadSettings reads it into the object
 * that appSettings returns, and openSettingsUrl hands an address to the desktop. Everyone who
 * calls appSettings holds a reference to the same object, so a later load shows through references
 * taken earlier.
 */
#include "ui/RVSettings.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

static const char kDefaultPublicKey[] = "ab7f568520b4d4d90141c7c1557ed1012c885b19d385b2093690202fdc697837";
static const qint64 kDefaultMaxPackage = 256LL * 1024 * 1024;
static const int kDefaultCheckMs = 60 * 1000;
static const int kDefaultDownloadMs = 30 * 60 * 1000;
static const char kFileName[] = "datarecovery.conf";

RVSettings::RVSettings()
    : updatePublicKey(kDefaultPublicKey), updateMaxBytes(kDefaultMaxPackage), updateCheckMs(kDefaultCheckMs),
      updateDownloadMs(kDefaultDownloadMs)
{
}

RVSettings &appSettings()
{
    static RVSettings settings;
    return settings;
}

QString settingsFilePath()
{
    QStringList places;
    // applicationDirPath needs a live application object; before one exists, the user's config
    // folder is the sole candidate.
    if (QCoreApplication::instance() != nullptr)
        places << QCoreApplication::applicationDirPath() + "/" + kFileName;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty())
        places << config + "/datarecovery/" + kFileName;
    for (const QString &place : places)
        if (QFileInfo(place).isFile())
            return place;
    return QString();
}

void loadSettings(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    QSettings file(path, QSettings::IniFormat);
    RVSettings &s = appSettings();
    // The current value serves as the fallback, so a missing key changes nothing, while a key
    // present with an empty value does replace the default.
    s.updateServer = file.value("update/server", s.updateServer).toString();
    s.updatePublicKey = file.value("update/publicKey", s.updatePublicKey).toString();
    bool ok = false;
    // Text that is no number clears ok, so "abc", "0" and "-5" all leave the earlier cap standing,
    // while 1048576 sets it to 1 MiB.
    const qint64 cap = file.value("update/maxBytes", s.updateMaxBytes).toLongLong(&ok);
    if (ok && cap > 0)
        s.updateMaxBytes = cap;
    s.servicePhone = file.value("service/phone", s.servicePhone).toString();
    s.serviceQQ = file.value("service/qq", s.serviceQQ).toString();
    s.serviceUrl = file.value("service/url", s.serviceUrl).toString();
    s.helpUrl = file.value("links/help", s.helpUrl).toString();
    s.reviewUrl = file.value("links/review", s.reviewUrl).toString();
}

void openSettingsUrl(const QString &address)
{
    if (!address.isEmpty())
        QDesktopServices::openUrl(QUrl(address, QUrl::TolerantMode));
}
