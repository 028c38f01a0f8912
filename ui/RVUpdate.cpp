#include "ui/RVUpdate.h"

#include <sodium.h>

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressDialog>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <vector>

#include "platform/rv_platform.h"
#include "ui/RVAppStatus.h"
#include "ui/RVSettings.h"
#include "ui/RVStandardBox.h"

static const char kUpdaterName[] = "zq_update.exe";
static const int kIdleCheckMs = 1000;
static const int kProgressSteps = 1000;
static const qint64 kVersionFileMax = 64 * 1024;
static const int kTransferTimeoutMs = 30000;

static bool isWebUrl(const QUrl &url)
{
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

RVUpdate::RVUpdate(QObject *parent)
    : QObject(parent), networkManager(new QNetworkAccessManager(this)),
      progressDialog(new QProgressDialog(tr("正在下载"), QString(), 0, 1, appStatus.mainWindow)),
      idleTimer(new QTimer(this))
{
    // Only the configured server is contacted: no proxy discovery, which
    // would look up hosts nobody named (and can stall the first request).
    networkManager->setProxy(QNetworkProxy::NoProxy);
    progressDialog->hide();
    progressDialog->reset();
    idleTimer->setInterval(kIdleCheckMs);
    connect(idleTimer, SIGNAL(timeout()), this, SLOT(LaunchWhenIdle()));
}

RVUpdate::~RVUpdate()
{
    // The main window deletes a dialog it owns; one without it is ours.
    delete progressDialog.data();
    delete updateFile;
}

QString RVUpdate::versionFileUrl()
{
    QString server = appSettings().updateServer.trimmed();
    while (server.endsWith('/'))
        server.chop(1);
    if (server.isEmpty() || !isWebUrl(QUrl(server)))
        return QString();
    return server + "/version.txt";
}

QString RVUpdate::updaterPath()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(kUpdaterName);
}

QNetworkReply *RVUpdate::get(const QString &address)
{
    QNetworkRequest request{QUrl(address)};
    // A redirect could lead off the http(s) addresses accepted here.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    return networkManager->get(request);
}

void RVUpdate::checkForUpdate()
{
    const QString address = versionFileUrl();
    if (address.isEmpty())
        return;
    versionText.clear();
    reply = get(address);
    connect(reply, SIGNAL(finished()), this, SLOT(ParseUpdate()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(ReadReady()));
}

void RVUpdate::ReadReady()
{
    QByteArray bytes = reply->readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    if (versionText.size() + bytes.size() <= kVersionFileMax)
        versionText += QString::fromUtf8(bytes);
}

bool RVUpdate::isNewerVersion(const QString &text)
{
    const QStringList offered = text.split('.');
    const QStringList ours = RVVersionText.split('.');
    if (offered.size() != ours.size())
        return false;
    for (int i = 0; i < offered.size(); i++) {
        const int a = ours.at(i).toInt();
        const int b = offered.at(i).toInt();
        if (a < b)
            return true;
        if (b < a)
            return false;
    }
    return false;
}

void RVUpdate::ParseUpdate()
{
    QNetworkReply *done = reply;
    const bool ok = done->error() == QNetworkReply::NoError;
    if (ok)
        ReadReady();
    done->deleteLater();
    reply = nullptr;
    if (!ok)
        return;
    const QStringList lines = versionText.split('\n');
    if (lines.size() < 3 || !isNewerVersion(lines.at(0)))
        return;
    if (lines.at(2) == "n" || lines.at(2) == "N") {
        if (askQuestion(appStatus.mainWindow, QString(),
                        tr("检测到软件有更新，新版本的软件具备更强的数据恢复能力！是否立即更新?"),
                        QMessageBox::Yes) == QMessageBox::No)
            return;
    }
    startDownload(lines.at(0), lines.at(1));
}

void RVUpdate::startDownload(const QString &version, const QString &address)
{
    if (!isWebUrl(QUrl(address))) {
        failDownload(tr("更新包的地址无效"));
        return;
    }
    packageUrl = address;
    progressDialog->setLabelText(tr("正在下载新版本的软件。版本号：%1。").arg(version));
    progressDialog->setWindowModality(Qt::WindowModal);
    progressDialog->setCancelButton(nullptr);
    progressDialog->setRange(0, 0);
    progressDialog->show();
    delete updateFile;
    updateFile = new QTemporaryFile(
        QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/update-XXXXXX.zip");
    written = 0;
    failed = false;
    if (!updateFile->open()) {
        failDownload(updateFile->errorString());
        return;
    }
    reply = get(address);
    connect(reply, SIGNAL(finished()), this, SLOT(RunUpdate()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(WriteUpdateFile()));
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(DProgress(qlonglong, qlonglong)));
}

void RVUpdate::WriteUpdateFile()
{
    if (failed || reply == nullptr || updateFile == nullptr)
        return;
    const QByteArray bytes = reply->readAll();
    if (written + bytes.size() > appSettings().updateMaxBytes) {
        failed = true;
        reply->abort();
        return;
    }
    if (updateFile->write(bytes) != bytes.size()) {
        failed = true;
        reply->abort();
        return;
    }
    written += bytes.size();
}

void RVUpdate::DProgress(qlonglong received, qlonglong total)
{
    if (total > appSettings().updateMaxBytes && reply != nullptr) {
        failed = true;
        reply->abort();
        return;
    }
    if (total <= 0) {
        progressDialog->setRange(0, 0);
    } else {
        progressDialog->setRange(0, kProgressSteps);
        progressDialog->setValue(static_cast<int>(qBound<qlonglong>(0, received, total) * kProgressSteps / total));
    }
    if (progressDialog->isHidden())
        progressDialog->show();
}

void RVUpdate::failDownload(const QString &text)
{
    progressDialog->hide();
    if (updateFile) {
        updateFile->close();
        updateFile->remove();
    }
    if (reply) {
        reply->deleteLater();
        reply = nullptr;
    }
    showWarning(nullptr, tr(" "), text);
}

void RVUpdate::RunUpdate()
{
    WriteUpdateFile();
    if (updateFile) {
        updateFile->flush();
        updateFile->close();
    }
    if (failed) {
        failDownload(tr("更新包超过允许的大小或无法写入"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        failDownload(reply->errorString());
        return;
    }
    reply->deleteLater();
    reply = get(packageUrl + ".sig");
    connect(reply, SIGNAL(finished()), this, SLOT(SignatureDone()));
}

bool RVUpdate::signatureValid(const QByteArray &data, const QByteArray &signature, const QString &publicKeyHex)
{
    const QByteArray key = QByteArray::fromHex(publicKeyHex.toLatin1());
    if (key.size() != crypto_sign_PUBLICKEYBYTES || publicKeyHex.size() != 2 * crypto_sign_PUBLICKEYBYTES ||
        signature.size() != crypto_sign_BYTES || sodium_init() < 0)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(data.constData()),
                                       static_cast<unsigned long long>(data.size()),
                                       reinterpret_cast<const unsigned char *>(key.constData())) == 0;
}

void RVUpdate::SignatureDone()
{
    if (reply->error() != QNetworkReply::NoError) {
        failDownload(tr("更新包没有有效的签名：") + reply->errorString());
        return;
    }
    signature = reply->read(crypto_sign_BYTES + 1);
    QByteArray package;
    if (updateFile->open())
        package = updateFile->readAll();
    updateFile->close();
    if (package.size() != written || !signatureValid(package, signature, appSettings().updatePublicKey)) {
        failDownload(tr("更新包的签名无效，已放弃更新"));
        return;
    }
    reply->deleteLater();
    reply = nullptr;
    progressDialog->hide();
    LaunchWhenIdle();
}

// The updater replaces the program: it starts only once no scan or copy
// runs, and the program quits right after it.
void RVUpdate::LaunchWhenIdle()
{
    const bool busy = (appStatus.startScan() && !appStatus.finishScan()) ||
                      (appStatus.startRecover() && !appStatus.finishRecover()) ||
                      appStatus.scanThread.isRunning() || appStatus.recoverThread.isRunning();
    if (busy) {
        idleTimer->start();
        return;
    }
    idleTimer->stop();
    const QByteArray program = updaterPath().toLocal8Bit();
    const QByteArray package = updateFile->fileName().toLocal8Bit();
    std::vector<char *> argv = {const_cast<char *>(program.constData()), const_cast<char *>(package.constData()),
                                nullptr};
    updateFile->setAutoRemove(false);
    if (rv_platform_spawn(program.constData(), argv.data()) != 0) {
        updateFile->setAutoRemove(true);
        updateFile->remove();
        showWarning(nullptr, tr(" "), tr("无法启动更新程序：%1").arg(updaterPath()));
        return;
    }
    emit runUpdate();
}
