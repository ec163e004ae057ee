#include "toolkit/qtx_dnlmanager.h"
#include "support/payload.h"
#include "support/privatenet.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "support/testsquid.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velxtest;
using qtx::DownloadData;
using qtx::DownloadManager;

// The download manager through a real squid with basic authentication, on loopback
// inside a private network namespace where the test host name means 127.0.0.1.
class TestDownloadProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void proxyLogins_data();
    void proxyLogins();
    void wrongThenRightPassword();
    void refusedTunnel_data();
    void refusedTunnel();

private:
    QUrl proxied(QString const& path) const
    {
        return QUrl(QStringLiteral("http://%1:%2/%3")
                        .arg(QLatin1String(PrivateNet::testHost))
                        .arg(nginx.httpPort())
                        .arg(path));
    }
    struct Outcome {
        QList<DownloadData> ends;  // DnlSucceeded, DnlFailed
        DownloadData done;         // DnlQueueDone
        bool finished = false;
    };
    Outcome fetch(DownloadManager& m, QList<QUrl> const& urls);
    QByteArray logSince(int offset) const { return squid.accessLog().mid(offset); }
    QUrl tunnelled(quint16 port) const
    {
        return QUrl(QStringLiteral("https://%1:%2/second.bin")
                        .arg(QLatin1String(PrivateNet::testHost))
                        .arg(port));
    }

    QTemporaryDir www;
    QTemporaryDir out;
    QByteArray payload;
    TestCa ca;
    TestNginx nginx;
    TestSquid squid;
    // Tunnels squid refuses, by status: 403 is the https server's own port, the others
    // lead nowhere (squid refuses before it connects).
    QMap<int, quint16> refusedPorts;
};

namespace {
const QString proxyUser = QStringLiteral("velx");
const QString proxyPassword = QStringLiteral("s3cret proxy:pw");
} // namespace

void TestDownloadProxy::initTestCase()
{
    VELX_REQUIRE_PRIVATE_NET();
    QString why;
    if (!TestSquid::available(&why))
        VELX_SKIP_UNLESS_CI(why);
    QVERIFY(www.isValid() && out.isValid());
    QVERIFY2(ca.create(), qPrintable(ca.errorText()));
    // More than one read of the network layer, so the transfer comes in pieces.
    payload = patterned(3 * 1024 * 1024 + 17, 7);
    QVERIFY(writeFile(www.filePath("file.bin"), payload));
    QVERIFY(writeFile(www.filePath("second.bin"), patterned(1000, 8)));
    QVERIFY2(nginx.start(www.path(), &ca), qPrintable(nginx.errorText()));
    refusedPorts.insert(403, nginx.httpsPort());
    for (int status : {404, 500, 503}) {
        quint16 port = 0;
        while (port == 0 || std::find(refusedPorts.cbegin(), refusedPorts.cend(), port) != refusedPorts.cend())
            QVERIFY((port = TestNginx::freePort()) != 0);
        refusedPorts.insert(status, port);
    }
    for (auto it = refusedPorts.cbegin(); it != refusedPorts.cend(); ++it)
        squid.refuseTunnelsTo(it.value(), it.key());
    QVERIFY2(squid.start(proxyUser, proxyPassword), qPrintable(squid.errorText()));
}

void TestDownloadProxy::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

TestDownloadProxy::Outcome TestDownloadProxy::fetch(DownloadManager& m, QList<QUrl> const& urls)
{
    Outcome o;
    connect(&m, &DownloadManager::progress, this, [&o](DownloadData d) {
        if (d.status == qtx::DnlSucceeded || d.status == qtx::DnlFailed)
            o.ends << d;
        if (d.status == qtx::DnlQueueDone) {
            o.done = d;
            o.finished = true;
        }
    });
    for (QUrl const& url : urls)
        m.download(url);
    // Generous: a sanitized build starts and runs slowly.
    (void)QTest::qWaitFor([&o] { return o.finished; }, 60000);
    m.disconnect(this);
    return o;
}

void TestDownloadProxy::proxyLogins_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("logged");  // in squid's access log; empty: nothing reached it

    QTest::newRow("right password") << proxyUser << proxyPassword << true << 0
                                    << QByteArray("TCP_MISS/200");
    QTest::newRow("wrong password") << proxyUser << "not the password" << true
                                    << int(QNetworkReply::ProxyAuthenticationRequiredError)
                                    << QByteArray("TCP_DENIED/407");
    QTest::newRow("no login") << QString() << QString() << true
                              << int(QNetworkReply::ProxyAuthenticationRequiredError)
                              << QByteArray("TCP_DENIED/407");
    // Qt names a refused proxy connection as it names a refused server.
    QTest::newRow("proxy not listening") << proxyUser << proxyPassword << false
                                         << int(QNetworkReply::ConnectionRefusedError)
                                         << QByteArray();
}

// Every proxy failure is a connection problem, so the window asks for the proxy again.
void TestDownloadProxy::proxyLogins()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, listening);
    QFETCH(int, error);
    QFETCH(QByteArray, logged);
    const quint16 port = listening ? squid.port() : TestNginx::freePort();
    QVERIFY(port != 0);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", port, user, password));
    const int logStart = squid.accessLog().size();

    DownloadManager m;
    m.setOutputDir(out.path());
    const Outcome o = fetch(m, {proxied("file.bin")});
    QVERIFY(o.finished);
    QCOMPARE(o.ends.size(), 1);
    QCOMPARE(o.done.networkError, error);
    QCOMPARE(o.done.connectionProblem, error != 0);
    if (error == 0) {
        QCOMPARE(o.ends.first().status, int(qtx::DnlSucceeded));
        QCOMPARE(o.done.md5, md5Of(payload));
        QCOMPARE(readFile(out.filePath("file.bin")), payload);
    } else {
        QCOMPARE(o.ends.first().status, int(qtx::DnlFailed));
    }
    const QByteArray log = logSince(logStart);
    if (logged.isEmpty()) {
        QCOMPARE(log, QByteArray());
        return;
    }
    // Each request reached squid under the proxied name, with the user name it gave.
    const QByteArray target = proxied("file.bin").toEncoded();
    QVERIFY2(log.contains(logged + ' ') && log.contains(" GET " + target + ' '), log.constData());
    if (error == 0)
        QVERIFY2(log.contains(target + ' ' + proxyUser.toLatin1() + " HIER_DIRECT/127.0.0.1"),
                 log.constData());
}

// The window retries with the same manager after the user mended the password: a
// wrong login tried before must not stick to the proxy.
void TestDownloadProxy::wrongThenRightPassword()
{
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", squid.port(), proxyUser, "wrong"));
    Outcome o = fetch(m, {proxied("second.bin")});
    QVERIFY(o.finished);
    QCOMPARE(o.done.networkError, int(QNetworkReply::ProxyAuthenticationRequiredError));
    QVERIFY(o.done.connectionProblem);

    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", squid.port(), proxyUser, proxyPassword));
    o = fetch(m, {proxied("second.bin")});
    QVERIFY(o.finished);
    QCOMPARE(o.done.networkError, 0);
    QVERIFY(!o.done.connectionProblem);
    QCOMPARE(m.buffer, patterned(1000, 8));
}

void TestDownloadProxy::refusedTunnel_data()
{
    QTest::addColumn<int>("status");  // squid's answer to CONNECT
    QTest::addColumn<int>("error");
    // Qt names a refused tunnel ("Proxy denied connection") and a proxy's unexpected
    // answer ("Error communicating with HTTP proxy") as it names an unknown network error.
    QTest::newRow("403 for the https server") << 403 << int(QNetworkReply::UnknownNetworkError);
    QTest::newRow("500") << 500 << int(QNetworkReply::UnknownNetworkError);
    QTest::newRow("404") << 404 << int(QNetworkReply::HostNotFoundError);
    QTest::newRow("503") << 503 << int(QNetworkReply::ConnectionRefusedError);
}

// Whatever the proxy answers to a tunnel it will not open, the window must ask for the
// proxy again: nothing else can mend it.
void TestDownloadProxy::refusedTunnel()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", squid.port(), proxyUser, proxyPassword));
    const int logStart = squid.accessLog().size();

    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    const Outcome o = fetch(m, {tunnelled(refusedPorts.value(status))});
    QVERIFY2(o.finished, logSince(logStart).constData());
    QCOMPARE(o.ends.size(), 1);
    QCOMPARE(o.ends.first().status, int(qtx::DnlFailed));
    QCOMPARE(o.done.networkError, error);
    QVERIFY(o.done.connectionProblem);
    const QByteArray log = logSince(logStart);
    const QByteArray target = QByteArray(PrivateNet::testHost) + ':'
                              + QByteArray::number(refusedPorts.value(status));
    QVERIFY2(log.contains(" CONNECT " + target + ' '), log.constData());
    QVERIFY2(log.contains("TCP_DENIED/" + QByteArray::number(status) + ' '), log.constData());
}

// The namespaces belong to the thread that makes them: enter them before Qt starts any.
int main(int argc, char** argv)
{
    PrivateNet::enter({QLatin1String(PrivateNet::testHost)});
    QCoreApplication app(argc, argv);
    TestDownloadProxy test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qtx_dnlproxy.moc"
