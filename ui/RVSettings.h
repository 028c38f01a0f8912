// The settings of the machine's install: the update server, the package
// signing key and the customer-service contacts and links. Read once at
// start from "datarecovery.conf" beside the program or, when there is none,
// under the user's config folder. Empty texts switch their feature off: no
// server means no update check, an empty link does nothing.
#ifndef RV_SETTINGS_H
#define RV_SETTINGS_H

#include <QString>
#include <QtGlobal>

struct RVSettings {
    // Base address of the update server ("http://host[:port][/path]").
    QString updateServer;
    // Ed25519 public key (64 hex digits) that update packages are signed with.
    QString updatePublicKey;
    // Largest update package accepted, in bytes.
    qint64 updateMaxBytes;
    // Deadlines for the whole version check and for the whole download
    // (package and signature), in milliseconds.
    int updateCheckMs;
    int updateDownloadMs;
    QString servicePhone;
    QString serviceQQ;
    QString serviceUrl;
    QString helpUrl;
    QString reviewUrl;

    RVSettings();
};

// The settings in use; defaults until loadSettings has run.
RVSettings &appSettings();
// The first existing of the two places, or "" when there is none.
QString settingsFilePath();
// Reads an INI file into appSettings(); keys it lacks keep their values.
// An empty path or a missing file changes nothing.
void loadSettings(const QString &path);

// Opens a web page of the settings; an empty address does nothing.
void openSettingsUrl(const QString &address);

#endif
