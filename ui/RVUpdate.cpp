/*
 * Carries an update from version check to updater start, one network reply at a time: version.txt,
 * then the package into a temporary file, then its ".sig". The member reply is the running
 * transfer, null when there is none, and each finished() slot decides on the next step. Slots that
 * abort a transfer first set failed, and timedOut for a deadline, because abort() leads to
 * finished(), where those flags are read. A failed version check ends silently, whereas a failed
 * download shows a warning. After the signature verifies, the package waits on disk until no scan
 * or copy runs.
 */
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
// Qt stops reading the socket while this much is waiting unread, so no reply
// is ever buffered whole.
static const qint64 kReadBufferBytes = 64 * 1024;
static const int kTransferTimeoutMs = 30000;
static const char kCapProperty[] = "rvCap";

static bool isWebUrl(const QUrl &url)
{
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

static bool isOkAnswer(QNetworkReply *reply)
{
    // Answers such as 204 or 206 count as no error for Qt but are still refused; a reply without a
    // status reads as 0.
    return reply->error() == QNetworkReply::NoError &&
           reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

RVUpdate::RVUpdate(QObject *parent)
    : QObject(parent), networkManager(new QNetworkAccessManager(this)),
      progressDialog(new QProgressDialog(tr("正在下载"), QString(), 0, 1, appStatus.mainWindow)),
      idleTimer(new QTimer(this)), deadline(new QTimer(this))
{
    // Only the configured server is contacted: no proxy discovery, which
    // would look up hosts nobody named (and can stall the first request).
    networkManager->setProxy(QNetworkProxy::NoProxy);
    // Shown and hidden by the download alone, never by a progress value;
    // reset also stops the dialog's own timer that would show it.
    progressDialog->setAutoClose(false);
    progressDialog->setAutoReset(false);
    progressDialog->hide();
    progressDialog->reset();
    // The button, Escape and closing the window all cancel.
    connect(progressDialog.data(), SIGNAL(canceled()), this, SLOT(CancelDownload()));
    connect(progressDialog.data(), SIGNAL(rejected()), this, SLOT(CancelDownload()));
    idleTimer->setInterval(kIdleCheckMs);
    connect(idleTimer, SIGNAL(timeout()), this, SLOT(LaunchWhenIdle()));
    deadline->setSingleShot(true);
    connect(deadline, SIGNAL(timeout()), this, SLOT(DeadlinePassed()));
}

RVUpdate::~RVUpdate()
{
    if (reply) {
        // Disconnecting comes first, as abort() emits finished() and would otherwise call slots of
        // an object being destroyed.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    // The main window deletes a dialog it owns; one without it is ours.
    delete progressDialog.data();
    // Deleting the temporary file object also deletes the file, unless LaunchWhenIdle turned
    // auto-removal off for the updater.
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

QNetworkReply *RVUpdate::get(const QString &address, qint64 cap)
{
    QNetworkRequest request{QUrl(address)};
    // A redirect could lead off the http(s) addresses accepted here.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // This limits a stall without any bytes moving; a slow but steady transfer is ended by the
    // deadline timer instead.
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply *r = networkManager->get(request);
    r->setReadBufferSize(kReadBufferBytes);
    // The cap travels with the reply, so CheckHeaders can serve the version file, the package and
    // the signature alike.
    r->setProperty(kCapProperty, cap);
    connect(r, SIGNAL(metaDataChanged()), this, SLOT(CheckHeaders()));
    return r;
}

// Ends a reply as soon as its headers show it is not one to take: not a 200
// answer (a redirect's body is no version file) or a declared length over
// the cap.
void RVUpdate::CheckHeaders()
{
    QNetworkReply *r = qobject_cast<QNetworkReply *>(sender());
    if (r == nullptr || r != reply || !r->isRunning())
        return;
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    // A reply without a declared length passes here, which is why the reading slots count the
    // bytes as well.
    if ((status.isValid() && status.toInt() != 200) ||
        (length.isValid() && length.toLongLong() > r->property(kCapProperty).toLongLong())) {
        failed = true;
        r->abort();
    }
}

void RVUpdate::startDeadline(int ms)
{
    timedOut = false;
    // Zero or a negative time becomes 1 ms.
    deadline->start(qMax(1, ms));
}

void RVUpdate::DeadlinePassed()
{
    if (reply == nullptr)
        return;
    // Both flags must be set before abort(), so that the finished() slot sees them and can tell a
    // timeout from other failures.
    timedOut = true;
    failed = true;
    reply->abort();
}

void RVUpdate::checkForUpdate()
{
    const QString address = versionFileUrl();
    // One transfer at a time: a check asked for during another check or a download is dropped.
    if (address.isEmpty() || reply != nullptr)
        return;
    versionBytes.clear();
    versionText.clear();
    failed = false;
    reply = get(address, kVersionFileMax);
    connect(reply, SIGNAL(finished()), this, SLOT(ParseUpdate()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(ReadReady()));
    startDeadline(appSettings().updateCheckMs);
}

void RVUpdate::ReadReady()
{
    if (reply == nullptr || failed)
        return;
    const QByteArray bytes = reply->readAll();
    // Tested before appending, so versionBytes stays within the cap: 65536 bytes in total are
    // taken, one more ends the check.
    if (versionBytes.size() + bytes.size() > kVersionFileMax) {
        failed = true;
        reply->abort();
        return;
    }
    versionBytes += bytes;
}

// A strict decimal part: ASCII digits only (no sign, blank or byte-order
// mark) that fit an int.
static bool versionPart(const QString &text, int *value)
{
    // Nine digits reach at most 999999999, which an int holds, so the sum below cannot overflow.
    if (text.isEmpty() || text.size() > 9)
        return false;
    int v = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        v = v * 10 + (c.unicode() - '0');
    }
    *value = v;
    return true;
}

// Compares the parts as numbers from the left, the first difference deciding: against 2.9.5, an
// offered 2.10.0 is newer because 10 exceeds 9. A different number of parts, as in 2.10, or an
// equal version gives false.
bool RVUpdate::isNewerVersion(const QString &text)
{
    const QStringList offered = text.split('.');
    const QStringList ours = RVVersionText.split('.');
    if (offered.size() != ours.size())
        return false;
    // All parts are parsed before any comparison, so "3.x.0" is refused even where the leading 3
    // alone would win.
    std::vector<int> a(ours.size()), b(offered.size());
    for (int i = 0; i < offered.size(); i++)
        if (!versionPart(ours.at(i), &a[i]) || !versionPart(offered.at(i), &b[i]))
            return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] < b[i])
            return true;
        if (b[i] < a[i])
            return false;
    }
    return false;
}

void RVUpdate::ParseUpdate()
{
    QNetworkReply *done = reply;
    if (done == nullptr)
        return;
    deadline->stop();
    const bool ok = !failed && isOkAnswer(done);
    // Fetches what is still buffered, which needs reply to be set. It can set failed when the cap
    // is passed, hence the second test of failed below.
    if (ok)
        ReadReady();
    done->deleteLater();
    // Cleared before the question is asked and before startDownload, which stores the package's
    // reply in the same member.
    reply = nullptr;
    if (!ok || failed)
        return;
    const int zero = versionBytes.indexOf('\0');
    if (zero >= 0)
        versionBytes.truncate(zero);
    // The version is judged on the bytes as sent: a byte-order mark or any
    // other byte in front is no digit.
    const QString rawVersion = QString::fromLatin1(versionBytes.left(versionBytes.indexOf('\n')));
    versionText = QString::fromUtf8(versionBytes);
    versionBytes.clear();
    const QStringList lines = versionText.split('\n');
    // The file needs three lines: version, package address and a flag. Fewer lines, or a version
    // that is not newer, end the check.
    if (lines.size() < 3 || !isNewerVersion(rawVersion))
        return;
    // With "n" or "N" the user may decline; any other third line goes straight to the download.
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
    progressDialog->setCancelButtonText(tr("取消"));
    // A range of 0 to 0 shows a busy bar until DProgress learns the total size.
    progressDialog->setRange(0, 0);
    progressDialog->show();
    // Frees the file of an earlier download, which endDownload removes from disk while keeping its
    // object.
    delete updateFile;
    updateFile = new QTemporaryFile(
        QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/update-XXXXXX.zip");
    written = 0;
    failed = false;
    signature.clear();
    downloading = true;
    if (!updateFile->open()) {
        failDownload(updateFile->errorString());
        return;
    }
    startDeadline(appSettings().updateDownloadMs);
    reply = get(address, appSettings().updateMaxBytes);
    connect(reply, SIGNAL(finished()), this, SLOT(RunUpdate()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(WriteUpdateFile()));
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(DProgress(qlonglong, qlonglong)));
}

void RVUpdate::WriteUpdateFile()
{
    if (failed || reply == nullptr || updateFile == nullptr)
        return;
    const QByteArray bytes = reply->readAll();
    // Needed for servers that declare no length. The check comes before the write, so the file
    // never grows beyond the cap.
    if (written + bytes.size() > appSettings().updateMaxBytes) {
        failed = true;
        reply->abort();
        return;
    }
    // A short count or -1, as on a full disk, ends the download; RunUpdate then reports it through
    // failed.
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
        // Multiplying before dividing keeps the fraction: 64 MiB of 256 MiB gives 250 of 1000
        // steps. The product needs 64 bits, as bytes times 1000 soon exceeds an int.
        progressDialog->setValue(static_cast<int>(qBound<qlonglong>(0, received, total) * kProgressSteps / total));
    }
    if (progressDialog->isHidden())
        progressDialog->show();
}

// Drops the reply and the package and hides the dialog: the download is
// over, whatever ended it.
void RVUpdate::endDownload()
{
    downloading = false;
    deadline->stop();
    progressDialog->hide();
    if (updateFile) {
        updateFile->close();
        updateFile->remove();
    }
    if (reply) {
        // Without this, the finished() caused by abort() would reach RunUpdate or SignatureDone.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
}

void RVUpdate::failDownload(const QString &text)
{
    // Everything is torn down before the warning, because the box runs its own event loop in which
    // timers and replies could still call the slots here.
    endDownload();
    showWarning(nullptr, tr(" "), text);
}

// The user ended the download: nothing to report.
void RVUpdate::CancelDownload()
{
    // Both canceled() and rejected() lead here, so a second signal for the same cancel finds
    // downloading false and does nothing.
    if (downloading)
        endDownload();
}

void RVUpdate::RunUpdate()
{
    if (!downloading || reply == nullptr)
        return;
    // Takes the last buffered bytes before the file is closed. It may still set failed, so the
    // tests come after it.
    WriteUpdateFile();
    if (updateFile) {
        updateFile->flush();
        updateFile->close();
    }
    // Asked first, since a passed deadline sets failed too and would otherwise get the more
    // general message.
    if (timedOut) {
        failDownload(tr("下载更新包超时"));
        return;
    }
    if (failed) {
        failDownload(tr("更新包超过允许的大小、服务器的回答无效或无法写入"));
        return;
    }
    if (!isOkAnswer(reply)) {
        failDownload(reply->error() != QNetworkReply::NoError ? reply->errorString() : tr("服务器的回答无效"));
        return;
    }
    // The finished package reply is cut off before reply is replaced, so nothing it still emits is
    // taken for the signature's. The deadline is not restarted and goes on counting over both
    // transfers.
    reply->disconnect(this);
    reply->deleteLater();
    // The signature is expected as raw bytes, crypto_sign_BYTES of them; a hex text would be twice
    // as long and exceed the cap.
    reply = get(packageUrl + ".sig", crypto_sign_BYTES);
    connect(reply, SIGNAL(finished()), this, SLOT(SignatureDone()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(SignatureRead()));
}

void RVUpdate::SignatureRead()
{
    if (failed || reply == nullptr)
        return;
    signature += reply->readAll();
    if (signature.size() > static_cast<int>(crypto_sign_BYTES)) {
        failed = true;
        reply->abort();
    }
}

bool RVUpdate::signatureValid(const QByteArray &data, const QByteArray &signature, const QString &publicKeyHex)
{
    // fromHex skips characters that are no hex digits, so the length of the text is checked along
    // with the decoded size: 64 digits with a blank among them decode to 32 bytes but are refused.
    const QByteArray key = QByteArray::fromHex(publicKeyHex.toLatin1());
    // sodium_init may be called repeatedly; it returns 1 when already initialised and a negative
    // value only on failure.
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
    if (!downloading || reply == nullptr)
        return;
    SignatureRead();
    if (timedOut) {
        failDownload(tr("下载更新包超时"));
        return;
    }
    if (failed || !isOkAnswer(reply)) {
        failDownload(tr("更新包没有有效的签名：") +
                     (reply->error() != QNetworkReply::NoError ? reply->errorString() : tr("服务器的回答无效")));
        return;
    }
    QByteArray package;
    // Reopens the same temporary file and reads it whole into memory, so the signature is checked
    // against what is on disk. A failed open or short read shows as a size different from written.
    if (updateFile->open())
        package = updateFile->readAll();
    updateFile->close();
    if (package.size() != written || !signatureValid(package, signature, appSettings().updatePublicKey)) {
        failDownload(tr("更新包的签名无效，已放弃更新"));
        return;
    }
    // Repeats parts of endDownload instead of calling it, because that would remove the package
    // the updater needs.
    downloading = false;
    deadline->stop();
    reply->disconnect(this);
    reply->deleteLater();
    reply = nullptr;
    progressDialog->hide();
    LaunchWhenIdle();
}

// The updater replaces the program: it starts only once no scan or copy
// runs, and the program quits right after it.
void RVUpdate::LaunchWhenIdle()
{
    // Both the status flags and the threads are asked, since a thread may still be running when
    // its flag already says finished.
    const bool busy = (appStatus.startScan() && !appStatus.finishScan()) ||
                      (appStatus.startRecover() && !appStatus.finishRecover()) ||
                      appStatus.scanThread.isRunning() || appStatus.recoverThread.isRunning();
    if (busy) {
        // Tries again every second through this same slot until nothing is busy.
        idleTimer->start();
        return;
    }
    idleTimer->stop();
    // These byte arrays own the text argv points into, so they must live until the spawn call
    // returns. The null pointer ends the argument list.
    const QByteArray program = updaterPath().toLocal8Bit();
    const QByteArray package = updateFile->fileName().toLocal8Bit();
    std::vector<char *> argv = {const_cast<char *>(program.constData()), const_cast<char *>(package.constData()),
                                nullptr};
    // The updater reads the package after this process is gone, so the file has to outlive
    // updateFile. If the spawn fails, auto-removal is restored and the file deleted.
    updateFile->setAutoRemove(false);
    if (rv_platform_spawn(program.constData(), argv.data()) != 0) {
        updateFile->setAutoRemove(true);
        updateFile->remove();
        showWarning(nullptr, tr(" "), tr("无法启动更新程序：%1").arg(updaterPath()));
        return;
    }
    emit runUpdate();
}
