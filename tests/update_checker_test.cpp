// The update checker against an HTTP server of the test on 127.0.0.1: the
// version comparison, the ask flag, failed requests, the size cap, the
// package signature (a bad one starts nothing, a good one starts the updater
// beside the program and asks to quit) and the wait for a running scan.
#include <gtest/gtest.h>

#include <sodium.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QPushButton>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/platform_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVSettings.h"
#include "ui/RVStandardBox.h"
#include "ui/RVUpdate.h"

namespace {

// The bound on a wait for something that must come: a guard against a hang,
// never the condition of a check, however busy the machine.
const int kHangGuardMs = 120000;

// How the server answers one path, when a plain 200 with the body of files
// is not what the test wants.
struct Answer {
    // Goes straight after "HTTP/1.1 " in the reply, so it holds both the code and the reason
    // phrase.
    QByteArray status = "200 OK";
    QByteArray body;
    // Extra header lines, each ending in "\r\n".
    QByteArray headers;
    // Bytes sent after body, without a Content-Length, as fast as the client
    // takes them.
    qint64 endless = 0;
    // Sends body one byte at a time at this pace instead.
    int trickleMs = 0;
};

// Lets a row of a case table build an Answer in one expression. With the defaults the body goes
// out in a single write with its Content-Length.
Answer answerOf(const QByteArray &status, const QByteArray &body, const QByteArray &headers = QByteArray(),
               qint64 endless = 0, int trickleMs = 0)
{
    Answer a;
    a.status = status;
    a.body = body;
    a.headers = headers;
    a.endless = endless;
    a.trickleMs = trickleMs;
    return a;
}

// Answers GET requests from a table of paths; everything else is a 404.
class HttpServer : public QObject
{
public:
    // Port 0 lets the system pick a free port, which base() reads back, so test programs running
    // side by side do not collide.
    HttpServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this]() {
            // One newConnection signal may stand for several waiting connections, hence the loop
            // until none is left.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // A request may arrive in pieces, so serve() can run more than once for one
                // socket.
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket]() { serve(socket); });
                // The socket is still emitting its own signal here, so it is deleted later from
                // the event loop and not on the spot.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Has no trailing slash: the tests append paths such as "/pkg.zip".
    QString base() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }
    std::map<QByteArray, QByteArray> files;
    // Looked up before files: an entry here hides the one of the same path there.
    std::map<QByteArray, Answer> answers;
    // Paths in order of arrival, repeats included. The tests compare the whole list, so one
    // request too many fails them as surely as a missing one.
    QList<QByteArray> requested;
    // Paths whose answer the client cut off before the server had sent it
    // all.
    QList<QByteArray> cutOff;

private:
    // Collects the bytes of a socket until the blank line that ends the request headers, then
    // answers from answers, from files or with a 404. The method is not looked at and a request
    // body is not expected.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = pending[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        // The second word of the request line: "GET /version.txt HTTP/1.1" gives "/version.txt".
        const QByteArray path = buffer.split(' ').value(1);
        // Ends the life of buffer, which refers into the map; path is a copy and stays valid.
        pending.erase(socket);
        requested << path;
        const auto special = answers.find(path);
        if (special != answers.end()) {
            answer(socket, path, special->second);
            return;
        }
        const auto found = files.find(path);
        const QByteArray status = found == files.end() ? "404 Not Found" : "200 OK";
        const QByteArray body = found == files.end() ? QByteArray("missing") : found->second;
        socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        // Closes only after the queued bytes are written, so the reply is not cut short. Each
        // request therefore comes on a connection of its own.
        socket->disconnectFromHost();
    }
    // Sends the head, then the body in one of three ways: a byte per timer tick, in one write, or
    // in one write followed by filler. The flag done is shared by the lambdas, which outlive this
    // call; a disconnect while it is still false is recorded as cut off by the client.
    void answer(QTcpSocket *socket, const QByteArray &path, const Answer &a)
    {
        QByteArray head = "HTTP/1.1 " + a.status + "\r\n" + a.headers + "Connection: close\r\n";
        // An endless answer declares no length, so the client learns the end of the body only from
        // the closing connection and cannot refuse it by its header.
        if (a.endless == 0)
            head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
        socket->write(head + "\r\n");
        auto done = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, path, done]() {
            if (!*done)
                cutOff << path;
        });
        if (a.trickleMs > 0) {
            auto sent = std::make_shared<int>(0);
            // A child of the socket, so the ticks stop when the client hangs up and the socket is
            // deleted.
            QTimer *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, a, sent, done]() {
                // The end comes one tick after the last byte: a body of 200 bytes at 50 ms takes
                // 201 ticks, about 10 seconds.
                if (*sent >= a.body.size()) {
                    *done = true;
                    timer->stop();
                    socket->disconnectFromHost();
                    return;
                }
                socket->write(a.body.mid((*sent)++, 1));
            });
            timer->start(a.trickleMs);
            return;
        }
        socket->write(a.body);
        // The whole body is queued at this point, which counts as sent even if the client has not
        // read it yet.
        if (a.endless == 0) {
            *done = true;
            socket->disconnectFromHost();
            return;
        }
        // The count lives on the heap because feed runs again on each bytesWritten, long after
        // this call has returned.
        auto left = std::make_shared<qint64>(a.endless);
        auto feed = [socket, left, done]() {
            // Tops up the socket's queue only while it is below 256 KiB, so at most about 320 KiB
            // wait in memory even when the answer is 512 MiB. A client that stops reading stalls
            // the sending, and left stays above zero.
            while (*left > 0 && socket->bytesToWrite() < 256 * 1024) {
                const qint64 n = qMin<qint64>(*left, 64 * 1024);
                socket->write(QByteArray(static_cast<int>(n), 'x'));
                *left -= n;
            }
            // bytesWritten keeps coming while the last queued bytes drain; the flag makes sure the
            // connection is closed just once.
            if (*left == 0 && !*done) {
                *done = true;
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
    }
    QTcpServer server;
    // Request bytes of each socket whose headers are not complete yet.
    std::map<QTcpSocket *, QByteArray> pending;
};

// A fresh random signing key pair per object. Two objects never match in practice, which is how a
// test gets a wrong key from a temporary KeyPair.
struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair()
    {
        // sodium_init() returns 1 when the library is already set up, so later objects pass too;
        // only -1 is a failure.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    // Lowercase hex, two digits per byte, the form in which the settings take the key.
    QString publicHex() const
    {
        return QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toHex();
    }
    // A detached signature: the raw signature bytes alone, without the data. Its length is fixed,
    // so no length is asked for.
    QByteArray sign(const QByteArray &data) const
    {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(data.constData()),
                             static_cast<unsigned long long>(data.size()), sk);
        return QByteArray(reinterpret_cast<const char *>(sig), sizeof sig);
    }
};

// The application must exist before the server: a socket made earlier has
// no event dispatcher and never accepts.
struct AppFirst {
    AppFirst() { rvtest::testApp(); }
};

// Gives each test its own server, key pair and temporary folder, and points the global settings at
// them. A shell script stands in for the updater and a hook for the message boxes, so a test reads
// the outcome from the server's request list, the marker file, boxes and the runUpdate() signal.
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rvtest::testApp();
        // Taken before the first change; TearDown puts the whole set back so that no test sees the
        // settings of another. Some tests also read single defaults from it.
        saved = appSettings();
        appSettings().updateServer = server.base();
        appSettings().updatePublicKey = keys.publicHex();
        // Qt takes its temporary folder from TMPDIR on Unix, so the downloaded package lands in
        // scratch, where packagesLeft() looks for it.
        tmp.reset(new rvtest::ScopedEnv("TMPDIR", scratch.path().c_str()));
        // Does not exist until the script that stands in for the updater has run; its content is
        // the first argument the script was given.
        marker = scratch.file("launched");
        markerEnv.reset(new rvtest::ScopedEnv("RV_UPDATE_MARKER", marker.c_str()));
        updater = QCoreApplication::applicationDirPath().toStdString() + "/zq_update.exe";
        // Writes under a temporary name and renames, so the marker never exists half written:
        // launched() tests only for existence and the content is read right after.
        const std::string script = "#!/bin/sh\nprintf '%s' \"$1\" > \"$RV_UPDATE_MARKER.tmp\"\n"
                                   "mv \"$RV_UPDATE_MARKER.tmp\" \"$RV_UPDATE_MARKER\"\n";
        // Test programs running side by side share it: replaced whole, never
        // removed.
        const std::string staged = updater + "." + std::to_string(getpid());
        rvtest::write_file(staged, std::vector<uint8_t>(script.begin(), script.end()));
        // Set before the rename, so the shared name never points to a file that cannot be run.
        std::filesystem::permissions(staged, std::filesystem::perms::owner_all);
        // A rename within one folder swaps the file in one step: another test program starts
        // either the old or the new script, both complete. The process id in the staged name keeps
        // two programs from writing the same file.
        std::filesystem::rename(staged, updater);
        // Takes the place of real message boxes, which would block the test. Questions get the
        // answer the test has chosen, other boxes Ok, and the texts are kept in order.
        setStandardBoxHook([this](const RVBoxRequest &r) {
            boxes << r.text;
            return r.icon == QMessageBox::Question ? answer : QMessageBox::Ok;
        });
    }
    void TearDown() override
    {
        appStatus.mainWindow = nullptr;
        setStandardBoxHook(nullptr);
        appSettings() = saved;
    }
    // Publishes an update that is valid in every respect: the version file with version, package
    // address, flag and a surplus fourth line, the package, and its signature. It overwrites all
    // three files, so a test that wants one spoiled must do so afterwards.
    void offer(const QByteArray &version, const QByteArray &flag, const QByteArray &package)
    {
        server.files["/version.txt"] = version + "\n" + server.base().toUtf8() + "/pkg.zip\n" + flag + "\nextra\n";
        server.files["/pkg.zip"] = package;
        server.files["/pkg.zip.sig"] = keys.sign(package);
    }
    // Runs the check until the server saw count requests, then a little more
    // (a request that should not come has a moment to show).
    void check(RVUpdate &update, int count)
    {
        // The spy stores the signal's argument as a QVariant, which needs the pointer type
        // registered.
        qRegisterMetaType<QNetworkReply *>();
        // Must be in place before the check starts, or an early reply would go uncounted. It
        // replaces the spy of the check before, so handled() speaks of the latest one only.
        replies.reset(new QSignalSpy(update.findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished));
        update.checkForUpdate();
        // At least count, not exactly: surplus requests pass here and show up when the test
        // compares the list.
        EXPECT_TRUE(QTest::qWaitFor([&]() { return server.requested.size() >= count; }, kHangGuardMs));
        QTest::qWait(150);
    }
    // Waits until the last check has handled count replies: whatever it
    // shows on them has been shown.
    bool handled(int count)
    {
        // Needs a check() before it, which creates the spy.
        return QTest::qWaitFor([&]() { return replies->count() >= count; }, kHangGuardMs);
    }
    // The requests of update still under way.
    static int inFlight(RVUpdate &update)
    {
        int running = 0;
        for (QNetworkReply *reply : update.findChildren<QNetworkReply *>())
            running += reply->isRunning() ? 1 : 0;
        return running;
    }
    // Used both ways: with the long default where the updater must start, and with a short time
    // where it must not, since that wait always runs to its end.
    bool launched(int ms = kHangGuardMs)
    {
        return QTest::qWaitFor([this]() { return std::filesystem::exists(marker); }, ms);
    }
    QStringList packagesLeft() const
    {
        return QDir(QString::fromStdString(scratch.path())).entryList({"update-*"}, QDir::Files);
    }

    // Members are built in the order they are declared, so app has to stay ahead of server.
    AppFirst app;
    HttpServer server;
    KeyPair keys;
    RVSettings saved;
    rvtest::TempDir scratch;
    std::unique_ptr<rvtest::ScopedEnv> tmp, markerEnv;
    std::string marker, updater;
    QStringList boxes;
    // Given to questions only; a test that wants a refusal sets No before the check.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // The replies the check's network manager has finished.
    std::unique_ptr<QSignalSpy> replies;
};

// Asks whether to update now; compared to the letter, so a change of the program's wording has to
// be made here as well.
const char kAskText[] = "检测到软件有更新，新版本的软件具备更强的数据恢复能力！是否立即更新?";

} // namespace

TEST(UpdateVersions, NewerOnlyWithAsManyPartsAndABiggerNumber)
{
    struct Case {
        const char *offered;
        bool newer;
    } cases[] = {
        {"4.2.01.000441", true}, {"4.2.1.440", false},  {"4.3", false},         {"4.2.01.000440", false},
        {"5.0.0.0", true},       {"4.1.99.999", false}, {"4.2.01.x", false},    {"4.2.02.000000", true},
        {"4.2.01.000440.1", false}, {"", false},        {"99999999999.0.0.0", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RVUpdate::isNewerVersion(c.offered), c.newer) << c.offered;
}

TEST(UpdateSettings, OnlyAConfiguredHttpServerIsAsked)
{
    // There is no fixture here to restore the settings, so the test does it itself at the end.
    const RVSettings saved = appSettings();
    struct Case {
        const char *server;
        const char *url;
    } cases[] = {
        {"", ""},
        {"ftp://updates.test", ""},
        {"file:///etc", ""},
        {"http://updates.test/", "http://updates.test/version.txt"},
        {"https://updates.test/app", "https://updates.test/app/version.txt"},
    };
    for (const Case &c : cases) {
        appSettings().updateServer = c.server;
        EXPECT_EQ(RVUpdate::versionFileUrl().toStdString(), c.url) << c.server;
    }
    appSettings() = saved;
}

TEST_F(UpdateTest, NoServerConfiguredMeansNoRequest)
{
    appSettings().updateServer.clear();
    // A complete offer stands ready, so the silence comes from the empty setting and not from a
    // lack of something to fetch.
    offer("4.2.01.000441", "y", "PK");
    RVUpdate update;
    update.checkForUpdate();
    QTest::qWait(300);
    EXPECT_TRUE(server.requested.isEmpty());
}

// Rows one to three end without a box: an older version, an equal one written differently, and a
// 404. The last two ask, since the flag is n in either case, and end with the answer No.
TEST_F(UpdateTest, OlderVersionsMissingFilesAndNoStopTheCheckSilently)
{
    struct Case {
        const char *version;
        const char *flag;
        bool serveVersion;
        QMessageBox::StandardButton answer;
        QStringList boxes;
    } cases[] = {
        {"4.2.01.000439", "y", true, QMessageBox::Yes, {}},
        {"4.2.1.440", "y", true, QMessageBox::Yes, {}},
        {"4.2.01.000441", "y", false, QMessageBox::Yes, {}},
        {"4.2.01.000441", "n", true, QMessageBox::No, {kAskText}},
        {"4.2.01.000441", "N", true, QMessageBox::No, {kAskText}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.flag);
        server.requested.clear();
        boxes.clear();
        answer = c.answer;
        offer(c.version, c.flag, "PK");
        if (!c.serveVersion)
            server.files.erase("/version.txt");
        // A new object for each row, so nothing carries over from the check before.
        RVUpdate update;
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, 1);
        ASSERT_TRUE(handled(1));
        EXPECT_EQ(inFlight(update), 0) << "nothing asked after the version file";
        EXPECT_EQ(server.requested, QList<QByteArray>{"/version.txt"});
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(quit.count(), 0);
        EXPECT_FALSE(launched(100));
    }
    // Two lines are not enough to act on.
    server.requested.clear();
    // Version and address of a newer package, but no line for the flag.
    server.files["/version.txt"] = "4.2.01.000441\n" + server.base().toUtf8() + "/pkg.zip";
    RVUpdate update;
    check(update, 1);
    ASSERT_TRUE(handled(1));
    EXPECT_EQ(inFlight(update), 0);
    EXPECT_EQ(server.requested.size(), 1);
}

// Only a flag of exactly one letter n brings up the question; "n\r", "no" and an empty line go
// ahead without asking. The default answer Yes lets the last row continue as well.
TEST_F(UpdateTest, GoodSignatureStartsTheUpdaterWithThePackageAndQuits)
{
    const QByteArray package = "PK\x03\x04 the new version";
    struct Case {
        const char *flag;
        QStringList boxes;
    } cases[] = {{"n\r", {}}, {"", {}}, {"y", {}}, {"no", {}}, {"n", {kAskText}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        // A marker left by the row before would make launched() true at once.
        std::filesystem::remove(marker);
        server.requested.clear();
        boxes.clear();
        offer("4.2.01.000441", c.flag, package);
        RVUpdate update;
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, 3);
        ASSERT_TRUE(launched());
        EXPECT_TRUE(QTest::qWaitFor([&]() { return quit.count() == 1; }, kHangGuardMs));
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(server.requested, (QList<QByteArray>{"/version.txt", "/pkg.zip", "/pkg.zip.sig"}));
        const std::vector<uint8_t> arg = rvtest::read_file(marker);
        const std::string path(arg.begin(), arg.end());
        // rfind with position 0 matches only at the start, so this is a test for the prefix.
        EXPECT_EQ(path.rfind(scratch.path() + "/update-", 0), 0u) << path << ": the package lies in the temporary folder";
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), package);
        // The package has to outlive the start of the updater, which reads it, so the test removes
        // it.
        file.remove();
    }
}

// A failed download, a bad or missing signature, a package over the cap or
// an address that is not http(s): a warning, nothing started, no quit and
// no package left behind.
TEST_F(UpdateTest, FailedChecksStartNothingAndLeaveNoPackage)
{
    // 20 bytes long, which is what puts it over the cap of 8 in one of the rows.
    const QByteArray package = "PK\x03\x04 the new version";
    struct Case {
        const char *name;
        // Run after offer(), and breaks one thing in an otherwise valid update.
        std::function<void()> spoil;
        // How far the update gets: a package that is missing or too large ends it before the
        // signature is asked for, an address that is not http(s) before the package.
        QList<QByteArray> requests;
    } cases[] = {
        {"package 404", [this]() { server.files.erase("/pkg.zip"); }, {"/version.txt", "/pkg.zip"}},
        {"no signature", [this]() { server.files.erase("/pkg.zip.sig"); }, {"/version.txt", "/pkg.zip", "/pkg.zip.sig"}},
        {"bad signature",
         [this, package]() { server.files["/pkg.zip.sig"] = keys.sign(package + "x"); },
         {"/version.txt", "/pkg.zip", "/pkg.zip.sig"}},
        {"changed package", [this]() { server.files["/pkg.zip"] = "PK\x03\x04 something else"; },
         {"/version.txt", "/pkg.zip", "/pkg.zip.sig"}},
        {"other key", []() { appSettings().updatePublicKey = KeyPair().publicHex(); },
         {"/version.txt", "/pkg.zip", "/pkg.zip.sig"}},
        {"over the cap", []() { appSettings().updateMaxBytes = 8; }, {"/version.txt", "/pkg.zip"}},
        {"file address",
         [this]() { server.files["/version.txt"] = "4.2.01.000441\nfile:///etc/passwd\ny\n"; },
         {"/version.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(marker);
        server.requested.clear();
        boxes.clear();
        // Undoes what the rows for the other key and the cap changed, so that each row fails for
        // its own reason.
        appSettings().updatePublicKey = keys.publicHex();
        appSettings().updateMaxBytes = saved.updateMaxBytes;
        offer("4.2.01.000441", "y", package);
        c.spoil();
        RVUpdate update;
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, c.requests.size());
        ASSERT_TRUE(handled(c.requests.size()));
        EXPECT_EQ(server.requested, c.requests);
        EXPECT_EQ(boxes.size(), 1) << boxes.join(" | ").toStdString();
        EXPECT_FALSE(launched(300));
        EXPECT_EQ(quit.count(), 0);
        EXPECT_TRUE(packagesLeft().isEmpty()) << packagesLeft().join(" ").toStdString();
    }
}

// The updater replaces the program: not while a scan runs.
TEST_F(UpdateTest, UpdaterWaitsForARunningScan)
{
    uitest::RecordingDrivers drivers;
    uitest::Gate gate;
    uitest::RecordingDrivers::gate = &gate;
    appStatus.scanThread.setDrivers(uitest::RecordingDrivers::table());
    rvtest::MemoryDisk disk(std::vector<uint8_t>(4096, 0));
    // The disk belongs to the MemoryDisk on the stack, hence a deleter that does nothing.
    appStatus.selectedDisk = boost::shared_ptr<RVDisk>(disk.disk(), [](RVDisk *) {});
    appStatus.recType = 3;
    appStatus.setStartScan(true);
    // The scan must be under way before the update starts, or there would be nothing to wait for.
    ASSERT_TRUE(gate.entered());

    offer("4.2.01.000441", "y", "PK package");
    RVUpdate update;
    QSignalSpy quit(&update, SIGNAL(runUpdate()));
    check(update, 3);
    // All three files have been served and the signature is good, so only the scan can be holding
    // the updater back.
    EXPECT_FALSE(launched(1500));
    EXPECT_EQ(quit.count(), 0);

    gate.open();
    // Opening the gate lets the scan run out; the updater is expected only after the scan has been
    // finished and its start flag cleared.
    ASSERT_TRUE(uitest::poll_until([] { return appStatus.finishScan(); }));
    appStatus.setStartScan(false);
    EXPECT_TRUE(launched());
    EXPECT_TRUE(QTest::qWaitFor([&]() { return quit.count() == 1; }, kHangGuardMs));
    // The gate and the disk are locals while these pointers are global, so they are cleared before
    // the test returns, and the usual drivers put back.
    uitest::RecordingDrivers::gate = nullptr;
    appStatus.selectedDisk.reset();
    appStatus.results.clear();
    appStatus.scanThread.setDrivers(DefaultScanDrivers());
}

// Totals beyond 32 bits and an unknown total (-1) keep a sensible dialog.
TEST_F(UpdateTest, DownloadProgressTakesLargeAndUnknownTotals)
{
    QWidget window;
    // Set only while update is built: the dialog becomes a child of this window, which is how the
    // test finds it. The window is declared first and so outlives update.
    appStatus.mainWindow = &window;
    RVUpdate update;
    appStatus.mainWindow = nullptr;
    QProgressDialog *dialog = window.findChild<QProgressDialog *>();
    ASSERT_NE(dialog, nullptr);
    struct Case {
        qlonglong received, total;
        // Known totals are scaled to thousandths: 3 of 4 gives 750, and 5000000000 of 10000000000
        // gives 500 although both exceed 32 bits. An unknown total gives maximum 0, Qt's busy
        // indicator; a value of -1 here means it is not compared.
        int maximum, value;
    } cases[] = {
        {5000000000LL, 10000000000LL, 1000, 500},
        {100, -1, 0, -1},
        {3, 4, 1000, 750},
    };
    // Above the largest total in the rows, so the size cap does not come into play.
    appSettings().updateMaxBytes = 20000000000LL;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        update.DProgress(c.received, c.total);
        EXPECT_EQ(dialog->maximum(), c.maximum);
        if (c.value >= 0) {
            EXPECT_EQ(dialog->value(), c.value);
        }
        EXPECT_TRUE(dialog->isVisible());
    }
}

// Signs, spaces, control characters, empty parts and hex prefixes make the whole version invalid
// instead of being skipped. The length of a part counts, not its value: nine digits pass, while
// 0000000005 with its ten is refused.
TEST(UpdateVersions, OnlyPlainDecimalPartsCount)
{
    struct Case {
        QString offered;
        bool newer;
    } cases[] = {
        {"5.0.0.0", true},
        {"+5.0.0.0", false},
        {" 5.0.0.0", false},
        {"5.0.0.0 ", false},
        {QString(QChar(0xFEFF)) + "5.0.0.0", false},
        {"5.0.0.0\r", false},
        {"5.-1.0.0", false},
        {"5..0.0", false},
        {"0x5.0.0.0", false},
        {QString::fromUtf8("\xEF\xBC\x95.0.0.0"), false},
        {"5.0.0.0\t", false},
        {"4.2.01.000441", true},
        {"0000000005.0.0.0", false},
        {"999999999.0.0.0", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RVUpdate::isNewerVersion(c.offered), c.newer) << c.offered.toStdString();
}

// Answers that are not a plain 200 with a small body end the check at once
// and silently; a version file that never ends is cut off while it streams.
TEST_F(UpdateTest, VersionFileOnlyFromAPlainBoundedAnswer)
{
    // A valid offer of a newer version, so a row can be refused only for its status, its size or
    // the bytes in front.
    const QByteArray good = "4.2.01.000441\n" + server.base().toUtf8() + "/pkg.zip\ny\n";
    struct Case {
        const char *name;
        Answer answer;
        bool cutOff;
    } cases[] = {
        {"302 with a version body", answerOf("302 Found", good, "Location: /elsewhere\r\n"), false},
        {"304 with a version body", answerOf("304 Not Modified", good), false},
        {"endless version file", answerOf("200 OK", good, "", 64LL * 1024 * 1024), true},
        {"declared length over the cap", answerOf("200 OK", good, "", 0), false},
        {"byte-order mark", answerOf("200 OK", "\xEF\xBB\xBF" + good), false},
    };
    // Picks the row by its index, so it must follow if rows are added or moved. The padding is
    // inside the declared length, unlike in the endless row, where no length is sent.
    cases[3].answer.body = good + QByteArray(70 * 1024, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.requested.clear();
        server.cutOff.clear();
        boxes.clear();
        offer("4.2.01.000441", "y", "PK");
        // Hides the good version file that offer() has just put into files.
        server.answers["/version.txt"] = c.answer;
        RVUpdate update;
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, 1);
        // More time for a redirect that is followed, or for a package request, to show up in the
        // list.
        QTest::qWait(200);
        EXPECT_EQ(server.requested, QList<QByteArray>{"/version.txt"});
        EXPECT_TRUE(boxes.isEmpty());
        EXPECT_EQ(quit.count(), 0);
        if (c.cutOff) {
            EXPECT_TRUE(QTest::qWaitFor([&]() { return server.cutOff.size() == 1; }, kHangGuardMs))
                << "the client stops reading past the cap";
        }
    }
}

// The package and the signature: a redirect or an answer over its cap fails
// the update while it streams; nothing starts and no package is left.
TEST_F(UpdateTest, PackageAndSignatureOnlyFromPlainBoundedAnswers)
{
    const QByteArray package = "PK\x03\x04 the new version";
    struct Case {
        const char *name;
        QByteArray path;
        Answer answer;
        QList<QByteArray> requests;
        bool cutOff;
    } cases[] = {
        {"package redirect", "/pkg.zip", answerOf("301 Moved Permanently", package, "Location: /x\r\n"),
         {"/version.txt", "/pkg.zip"}, false},
        {"endless package", "/pkg.zip", answerOf("200 OK", package, "", 512LL * 1024 * 1024), {"/version.txt", "/pkg.zip"}, true},
        {"signature redirect", "/pkg.zip.sig", answerOf("302 Found", QByteArray(), "Location: /x\r\n"),
         {"/version.txt", "/pkg.zip", "/pkg.zip.sig"}, false},
        {"endless signature", "/pkg.zip.sig", answerOf("200 OK", QByteArray(), "", 512LL * 1024 * 1024),
         {"/version.txt", "/pkg.zip", "/pkg.zip.sig"}, true},
    };
    // The endless and redirected answers carry the correct signature, so it is not a wrong
    // signature that fails them. Both rows are picked by index.
    cases[2].answer.body = keys.sign(package);
    cases[3].answer.body = keys.sign(package);
    // Far below the 512 MiB of the endless rows, so the limit is passed early in the stream, and
    // far above the real package, so the signature rows get past it.
    appSettings().updateMaxBytes = 1024 * 1024;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(marker);
        server.requested.clear();
        server.cutOff.clear();
        // The rows replace different paths; an answer left from the row before would spoil the
        // next one.
        server.answers.clear();
        boxes.clear();
        offer("4.2.01.000441", "y", package);
        server.answers[c.path] = c.answer;
        RVUpdate update;
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, c.requests.size());
        EXPECT_TRUE(QTest::qWaitFor([&]() { return boxes.size() == 1; }, kHangGuardMs)) << boxes.join(" | ").toStdString();
        EXPECT_EQ(server.requested, c.requests);
        EXPECT_FALSE(launched(200));
        EXPECT_EQ(quit.count(), 0);
        EXPECT_TRUE(packagesLeft().isEmpty()) << packagesLeft().join(" ").toStdString();
        if (c.cutOff) {
            EXPECT_TRUE(QTest::qWaitFor([&]() { return server.cutOff.size() == 1; }, kHangGuardMs))
                << "the client stops reading past the cap";
        }
    }
}

// A server that keeps sending a byte now and then never times out for
// inactivity; the check and the download each end at their deadline.
TEST_F(UpdateTest, CheckAndDownloadEndAtTheirDeadlines)
{
    const QByteArray package = "PK\x03\x04 the new version";
    // Each part shortens only the deadline it tests: on a busy machine even
    // a quick answer may take longer than the short one.
    {
        SCOPED_TRACE("check");
        appSettings().updateCheckMs = 400;
        offer("4.2.01.000441", "y", package);
        // The 200 bytes of padding alone take 10 seconds at 50 ms each, against a deadline of 400
        // ms, so the file cannot be complete in time.
        server.answers["/version.txt"] = answerOf("200 OK", server.files["/version.txt"] + QByteArray(200, 'x'), "", 0, 50);
        RVUpdate update;
        check(update, 1);
        EXPECT_TRUE(QTest::qWaitFor([&]() { return server.cutOff.size() == 1; }, kHangGuardMs));
        EXPECT_EQ(server.requested, QList<QByteArray>{"/version.txt"});
        EXPECT_TRUE(boxes.isEmpty());
    }
    server.answers.clear();
    server.requested.clear();
    server.cutOff.clear();
    {
        SCOPED_TRACE("download");
        // Back to the normal limit, so the version file cannot run into the short one and only the
        // download is tested.
        appSettings().updateCheckMs = saved.updateCheckMs;
        appSettings().updateDownloadMs = 400;
        offer("4.2.01.000441", "y", package);
        server.answers["/pkg.zip"] = answerOf("200 OK", package + QByteArray(200, 'x'), "", 0, 50);
        RVUpdate update;
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, 2);
        EXPECT_TRUE(QTest::qWaitFor([&]() { return boxes.size() == 1; }, kHangGuardMs));
        // Unlike the check, which ends silently, a download that runs out of time tells the user
        // so.
        EXPECT_EQ(boxes, QStringList{"下载更新包超时"});
        EXPECT_TRUE(QTest::qWaitFor([&]() { return server.cutOff.size() == 1; }, kHangGuardMs));
        EXPECT_EQ(server.cutOff, QList<QByteArray>{"/pkg.zip"});
        EXPECT_EQ(server.requested, (QList<QByteArray>{"/version.txt", "/pkg.zip"}));
        EXPECT_FALSE(launched(200));
        EXPECT_EQ(quit.count(), 0);
        EXPECT_TRUE(packagesLeft().isEmpty());
    }
}

// The download dialog has a cancel button; it, Escape and closing the
// dialog end the download for good, without a message.
TEST_F(UpdateTest, TheUserCancelsTheDownload)
{
    const QByteArray package = "PK\x03\x04 the new version";
    struct Case {
        const char *name;
        // Acts on the open dialog the way a user would. An ASSERT in such a function leaves only
        // the function, not the test.
        std::function<void(QProgressDialog *)> cancel;
    } cases[] = {
        {"button",
         [](QProgressDialog *d) {
             QPushButton *button = d->findChild<QPushButton *>();
             ASSERT_NE(button, nullptr);
             EXPECT_EQ(button->text(), "取消");
             button->click();
         }},
        {"escape", [](QProgressDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"close", [](QProgressDialog *d) { d->close(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(marker);
        server.requested.clear();
        server.cutOff.clear();
        boxes.clear();
        offer("4.2.01.000441", "y", package);
        // 420 bytes at 20 ms each last over 8 seconds, so the cancel comes in the middle of the
        // download.
        server.answers["/pkg.zip"] = answerOf("200 OK", package + QByteArray(400, 'x'), "", 0, 20);
        QWidget window;
        window.show();
        appStatus.mainWindow = &window;
        RVUpdate update;
        appStatus.mainWindow = nullptr;
        QProgressDialog *dialog = window.findChild<QProgressDialog *>();
        ASSERT_NE(dialog, nullptr);
        QSignalSpy quit(&update, SIGNAL(runUpdate()));
        check(update, 2);
        // The dialog has to be up first, or there would be nothing to cancel.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog->isVisible(); }, kHangGuardMs));
        c.cancel(dialog);
        EXPECT_TRUE(QTest::qWaitFor([&]() { return server.cutOff.size() == 1; }, kHangGuardMs));
        // Time for a late progress report to bring the dialog back or for a warning to appear;
        // neither may happen.
        QTest::qWait(300);
        EXPECT_FALSE(dialog->isVisible()) << "it does not come back";
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join(" | ").toStdString();
        EXPECT_EQ(server.requested, (QList<QByteArray>{"/version.txt", "/pkg.zip"}));
        EXPECT_FALSE(launched(100));
        EXPECT_EQ(quit.count(), 0);
        EXPECT_TRUE(packagesLeft().isEmpty());
    }
}
