// Checks once per start whether the configured update server offers a newer
// version; downloads the package and its detached Ed25519 signature into the
// temporary folder, verifies it, starts the updater beside the program and
// asks the application to quit, once no scan or copy runs.
//
// Every reply is bounded while it streams: only a 200 answer is taken, each
// body has its cap (the version file and the signature small ones, the
// package the configured one), and the check and the download each have one
// deadline for the whole transfer. The user may cancel the download.
#ifndef RV_UPDATE_H
#define RV_UPDATE_H

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;
class QTimer;

class RVUpdate : public QObject
{
    Q_OBJECT

public:
    explicit RVUpdate(QObject *parent = nullptr);
    ~RVUpdate() override;

    // Does nothing when no update server is set.
    void checkForUpdate();
    // True when text is strictly "."-separated decimal parts (ASCII digits
    // only, each fitting an int), as many as the program's version has, and
    // the first differing part is larger.
    static bool isNewerVersion(const QString &text);
    // "/version.txt" under the server's address, or empty when the address
    // is not http(s).
    static QString versionFileUrl();
    // True when the detached signature (64 bytes) signs data with the key
    // (64 hex digits).
    static bool signatureValid(const QByteArray &data, const QByteArray &signature, const QString &publicKeyHex);

    // The updater, by absolute path beside the program.
    static QString updaterPath();

signals:
    void runUpdate();

public slots:
    void ParseUpdate();
    void ReadReady();
    void DProgress(qlonglong received, qlonglong total);
    void RunUpdate();
    void WriteUpdateFile();
    void SignatureDone();
    void LaunchWhenIdle();
    void SignatureRead();
    void CancelDownload();
    void DeadlinePassed();
    void CheckHeaders();

private:
    void startDownload(const QString &version, const QString &address);
    // Ends the download as a failed one: closes the dialog, removes the
    // package and shows text.
    void failDownload(const QString &text);
    // A GET whose body may hold at most cap bytes.
    QNetworkReply *get(const QString &address, qint64 cap);
    void startDeadline(int ms);
    void endDownload();

    QNetworkAccessManager *networkManager;
    QNetworkReply *reply = nullptr;
    QByteArray versionBytes;
    QString versionText;
    QPointer<QProgressDialog> progressDialog;
    QTemporaryFile *updateFile = nullptr;
    QString packageUrl;
    QByteArray signature;
    qint64 written = 0;
    QTimer *idleTimer;
    QTimer *deadline;
    // Set when a reply was cut short on our side: over its cap, not a 200
    // answer or past its deadline.
    bool failed = false;
    bool timedOut = false;
    bool downloading = false;
};

#endif
