/*
 * Checks the helpers that other tests depend on: a temporary certificate authority, a local web
 * server serving a temporary directory over HTTP and HTTPS, FaultServer's misbehaving modes, and a
 * runner that starts a child process as an unprivileged user. initTestCase writes a 300000-byte
 * payload, creates the authority and starts the server once for all tests, then makes the
 * authority trusted inside this process. fetch() performs one blocking GET and returns its error,
 * HTTP status and body for the tests to compare.
 */
#include "support/faultserver.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velxtest;

// Checks that the test servers and helpers the other tests stand on work.
class TestSupport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nginxServesHttpAndHttps();
    void untrustedCertificateFails();
    void faultServer_data();
    void faultServer();
    void unprivilegedChild();

private:
    // error stays -1 only if never set. status is 0 when no HTTP status was received, as in the
    // "no reply" row.
    struct Fetched {
        int error = -1;
        int status = 0;
        QByteArray bytes;
    };
    Fetched fetch(QUrl const& url, int timeoutMs = 10000);

    QTemporaryDir root;
    TestCa ca;
    TestNginx nginx;
    QByteArray payload;
};

TestSupport::Fetched TestSupport::fetch(QUrl const& url, int timeoutMs)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(url);
    // The request's own transfer timeout ends a stalled transfer. The spy waits 2 seconds longer,
    // so the request times out before the spy gives up.
    req.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = nam.get(req);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        done.wait(timeoutMs + 2000);
    Fetched f;
    f.error = reply->error();
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The body is read only while the reply is still open.
    if (reply->isOpen())
        f.bytes = reply->readAll();
    delete reply;
    return f;
}

void TestSupport::initTestCase()
{
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath("www/sub"));
    // Filled from a formula of the index, so a body that is truncated, padded or shifted will not
    // equal the payload.
    payload = QByteArray(300000, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);
    QFile f(root.filePath("www/sub/data.bin"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(payload), qint64(payload.size()));
    f.close();
    QVERIFY2(ca.create(), qPrintable(ca.errorText()));
    QVERIFY2(nginx.start(root.filePath("www"), &ca), qPrintable(nginx.errorText()));
    // Trust is granted after the server starts with this authority, so HTTPS fetches in this
    // process accept its certificate.
    QVERIFY(ca.trustInProcess());
}

void TestSupport::nginxServesHttpAndHttps()
{
    Fetched plain = fetch(nginx.httpUrl("sub/data.bin"));
    QCOMPARE(plain.error, int(QNetworkReply::NoError));
    QCOMPARE(plain.bytes, payload);
    Fetched tls = fetch(nginx.httpsUrl("sub/data.bin"));
    QCOMPARE(tls.error, int(QNetworkReply::NoError));
    QCOMPARE(tls.bytes, payload);
    Fetched missing = fetch(nginx.httpUrl("sub/none.bin"));
    QCOMPARE(missing.error, int(QNetworkReply::ContentNotFoundError));
}

void TestSupport::untrustedCertificateFails()
{
    // This authority is never trusted, so the handshake with a server using its certificate must
    // fail and deliver no bytes.
    TestCa other;
    QVERIFY2(other.create("untrusted CA"), qPrintable(other.errorText()));
    TestNginx second;
    QVERIFY2(second.start(root.filePath("www"), &other), qPrintable(second.errorText()));
    Fetched f = fetch(second.httpsUrl("sub/data.bin"));
    QCOMPARE(f.error, int(QNetworkReply::SslHandshakeFailedError));
    QVERIFY(f.bytes.isEmpty());
}

void TestSupport::faultServer_data()
{
    // A byte count of -1 means the body size is not checked. A status of 0 means no HTTP status
    // was received.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("bytes");
    QTest::newRow("no reply") << int(FaultServer::CloseWithoutReply)
                              << int(QNetworkReply::RemoteHostClosedError) << 0 << 0;
    QTest::newRow("dropped mid-body") << int(FaultServer::DropMidBody)
                                      << int(QNetworkReply::RemoteHostClosedError) << 200 << -1;
    QTest::newRow("stall") << int(FaultServer::Stall)
                           << int(QNetworkReply::OperationCanceledError) << 200 << -1;
    QTest::newRow("401") << int(FaultServer::Unauthorized)
                         << int(QNetworkReply::AuthenticationRequiredError) << 401 << -1;
    QTest::newRow("no length") << int(FaultServer::NoContentLength)
                               << int(QNetworkReply::NoError) << 200 << 65536;
    QTest::newRow("302") << int(FaultServer::Redirect) << int(QNetworkReply::NoError) << 302 << -1;
    QTest::newRow("ok") << int(FaultServer::Ok) << int(QNetworkReply::NoError) << 200 << 65536;
}

void TestSupport::faultServer()
{
    QFETCH(int, mode);
    QFETCH(int, error);
    QFETCH(int, status);
    QFETCH(int, bytes);
    FaultServer server{FaultServer::Mode(mode)};
    server.setLocation("http://127.0.0.1:1/elsewhere");
    QVERIFY(server.start());
    // The stall is cut by the transfer time-out of the request.
    Fetched f = fetch(server.url(), mode == FaultServer::Stall ? 1000 : 10000);
    QCOMPARE(f.error, error);
    QCOMPARE(f.status, status);
    if (bytes >= 0)
        QCOMPARE(f.bytes.size(), bytes);
    // Qt sends a request once more when the line closes before any reply.
    QVERIFY(!server.requests().isEmpty());
    QVERIFY(server.requests().first().startsWith("GET /file.bin HTTP/1.1"));
    // On redirect the client does not follow the location; the body it gets is the server's own
    // redirect body.
    if (mode == FaultServer::Redirect)
        QCOMPARE(f.bytes, server.redirectBody());
}

void TestSupport::unprivilegedChild()
{
    // Skips when the runner is unavailable on this machine.
    if (!Unprivileged::available())
        QSKIP("needs root and setpriv to switch a child to nobody");
    Unprivileged::Result r = Unprivileged::run("/usr/bin/id", {"-u"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output.trimmed(), QString("65534"));
    QTemporaryDir locked;
    // Others may read and enter the directory but not write to it, so the unprivileged child
    // cannot create a file there and must exit with an error.
    QVERIFY(QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                     | QFile::ReadOther | QFile::ExeOther));
    r = Unprivileged::run("/usr/bin/touch", {locked.filePath("x")});
    QVERIFY(r.exitCode != 0);
    QVERIFY(!QFile::exists(locked.filePath("x")));
}

QTEST_GUILESS_MAIN(TestSupport)
#include "tst_testsupport.moc"
