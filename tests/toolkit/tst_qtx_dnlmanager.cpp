/*
 * Tests qtx::DownloadManager against real servers: the shared TestNginx with a TestCa certificate
 * over HTTP and HTTPS, FaultServer instances that misbehave in chosen ways, and local file URLs.
 * initTestCase() writes the served files and starts nginx once. init() gives each test a fresh
 * output folder and resets the application proxy, which cleanup() resets again. Recorder keeps
 * every progress signal, so a test can wait for DnlQueueDone and then compare the sequence of
 * statuses, or act from inside a receiver through onRecord. Tests that change environment
 * variables, resource limits or the global proxy change them back before they end.
 */
#include "toolkit/qtx_dnlmanager.h"
#include "support/faultserver.h"
#include "support/payload.h"
#include "support/testca.h"
#include "support/testnginx.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <functional>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace velxtest;
using qtx::DownloadData;
using qtx::DownloadManager;

// Lets FaultServer::Mode be a column type of the data tables.
Q_DECLARE_METATYPE(FaultServer::Mode)

// Keeps every record of a manager and lets a test act from inside a receiver.
class Recorder : public QObject
{
public:
    // The recorder is the context of both connections, so they end when it is destroyed.
    explicit Recorder(DownloadManager* m) : manager(m)
    {
        // Each record is appended before onRecord runs, so a handler already sees it in records.
        connect(m, &DownloadManager::progress, this, [this](DownloadData d) {
            records.append(d);
            if (onRecord)
                onRecord(d);
        });
        // finished is only counted and never enters records.
        connect(m, &DownloadManager::finished, this, [this] { ++finishedCount; });
    }
    QList<int> statuses() const
    {
        // A run of progress reports shrinks to one entry, e.g. Started, Progress, Progress,
        // Succeeded gives Started, Progress, Succeeded, because how many reports come depends on
        // the network.
        QList<int> s;
        for (DownloadData const& d : records)
            if (d.status != qtx::DnlProgress || s.isEmpty() || s.last() != qtx::DnlProgress)
                s.append(d.status);
        return s;
    }
    // The records without progress reports, which the network layer spaces out.
    QList<int> milestones() const
    {
        QList<int> s = statuses();
        s.removeAll(qtx::DnlProgress);
        return s;
    }
    bool waitFor(int status, int timeoutMs = 15000)
    {
        // qWaitFor turns the event loop while it waits, so queued signals arrive; false after the
        // time-out.
        return QTest::qWaitFor([&] { return has(status); }, timeoutMs);
    }
    bool has(int status) const
    {
        for (DownloadData const& d : records)
            if (d.status == status)
                return true;
        return false;
    }
    DownloadData last(int status) const
    {
        // Searches from the end to find the latest record of that status, and returns a
        // default-constructed DownloadData when there is none.
        for (int i = records.size() - 1; i >= 0; --i)
            if (records.at(i).status == status)
                return records.at(i);
        return DownloadData();
    }

    DownloadManager* manager;
    QList<DownloadData> records;
    int finishedCount = 0;
    // May call into the manager, e.g. to cancel or to queue another URL while a signal is being
    // delivered.
    std::function<void(DownloadData const&)> onRecord;
};

// QtTest calls initTestCase, init and cleanup by name; the other slots run in the order declared,
// so transfersThatEnd is the first test.
class TestDownloadManager : public QObject
{
    Q_OBJECT

private slots:
    void transfersThatEnd_data();
    void transfersThatEnd();
    void initTestCase();
    void init();
    void cleanup();

    void metatypeRegistered();
    void sources_data();
    void sources();
    void sequentialQueue();
    void failedThenGood();
    void untrustedCertificate();
    void faults_data();
    void faults();
    void bodiesInPieces_data();
    void bodiesInPieces();
    void httpsBodyEndingWithTheClose_data();
    void httpsBodyEndingWithTheClose();
    void serverLoginNotAnsweredWithProxyLogin();
    void proxyLogin_data();
    void proxyLogin();
    void outputNames();
    void plantedLinkNotFollowed();
    void fileErrorKeepsQueueAndRestarts();
    void cancelFromReceiver_data();
    void cancelFromReceiver();
    void cancelStalledTransfer();
    void cancelMemoryEmptiesBuffer();
    void failedWrite_data();
    void failedWrite();
    void emptyListFinishesLater();
    void progressString_data();
    void progressString();
    void detectProxy_data();
    void detectProxy();
    void errorMessages();
    void connectionProblemCodes_data();
    void connectionProblemCodes();
    void proxyInUseFollowsTheRoute_data();
    void proxyInUseFollowsTheRoute();

private:
    // A file URL to the served copy, read without nginx.
    QUrl fileUrl(QString const& name) const { return QUrl::fromLocalFile(www.filePath(name)); }

    QTemporaryDir www;
    QTemporaryDir out;
    // Recreated for each test in init(), which deletes the folder of the test before.
    QScopedPointer<QTemporaryDir> outDir;
    TestCa ca;
    TestNginx nginx;
    QByteArray small;
    QByteArray big;
};

void TestDownloadManager::initTestCase()
{
    QVERIFY(www.isValid());
    // 100000 bytes, kept so tests can compare downloads with it.
    small = patterned(100000, 1);
    // 5 MiB plus 123 bytes, i.e. 5243003, also served as big.pck.
    big = patterned(5 * 1024 * 1024 + 123, 2);
    QVERIFY(writeFile(www.filePath("small.bin"), small));
    QVERIFY(writeFile(www.filePath("big.pck"), big));
    QVERIFY(writeFile(www.filePath("second.bin"), patterned(777, 3)));
    QVERIFY(writeFile(www.filePath("name with space.bin"), patterned(10, 4)));
    // More than one turn's share, so the end of a local transfer waits for the rest.
    QVERIFY(writeFile(www.filePath("large.rst"), patterned(40 * 1024 * 1024 + 5, 5)));
    // The CA comes first because nginx needs its server certificate and key for the HTTPS block.
    QVERIFY2(ca.create(), qPrintable(ca.errorText()));
    QVERIFY2(nginx.start(www.path(), &ca), qPrintable(nginx.errorText()));
    // Makes this process trust the CA, so HTTPS to the shared nginx verifies;
    // untrustedCertificate() relies on a second CA not being trusted.
    QVERIFY(ca.trustInProcess());
}

void TestDownloadManager::init()
{
    outDir.reset(new QTemporaryDir);
    QVERIFY(outDir->isValid());
    // No proxy, so a proxy set by an earlier test cannot reach this one.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestDownloadManager::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestDownloadManager::metatypeRegistered()
{
    DownloadManager m;
    // The type must be registered by this name for DownloadData to pass through queued signal
    // connections.
    QVERIFY(QMetaType::type("qtx::DownloadData") != QMetaType::UnknownType);
    QSignalSpy spy(&m, &DownloadManager::progress);
    QVERIFY(spy.isValid());
}

void TestDownloadManager::sources_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("destination");
    // Two rows per scheme: big.pck to a file and small.bin to memory.
    for (QString scheme : {"http", "https", "file"}) {
        QTest::addRow("%s to file", qPrintable(scheme)) << scheme << "big.pck" << int(qtx::DnlToFile);
        QTest::addRow("%s to memory", qPrintable(scheme)) << scheme << "small.bin" << int(qtx::DnlToMemory);
    }
    QTest::newRow("file large to file") << "file" << "large.rst" << int(qtx::DnlToFile);
    QTest::newRow("http escaped name") << "http" << "name with space.bin" << int(qtx::DnlToFile);
}

void TestDownloadManager::sources()
{
    QFETCH(QString, scheme);
    QFETCH(QString, name);
    QFETCH(int, destination);
    QByteArray const expected = readFile(www.filePath(name));
    QUrl url = scheme == "file"    ? fileUrl(name)
               : scheme == "http" ? nginx.httpUrl(name)
                                  : nginx.httpsUrl(name);
    DownloadManager m;
    m.setDestination(destination);
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    m.download(url);
    // No record comes during download(): the start is queued for a later turn of the event loop.
    QVERIFY(r.records.isEmpty()); // the start comes on a later turn
    QVERIFY(r.waitFor(qtx::DnlQueueDone, 30000));
    // Progress runs are collapsed, so exactly one DnlProgress stands between start and success.
    QCOMPARE(r.statuses(), (QList<int>{qtx::DnlStarted, qtx::DnlProgress, qtx::DnlSucceeded,
                                       qtx::DnlQueueDone}));
    DownloadData const done = r.last(qtx::DnlQueueDone);
    QCOMPARE(done.networkError, 0);
    QCOMPARE(done.md5, md5Of(expected));
    QCOMPARE(done.filesDone, 1);
    QCOMPARE(done.filesTotal, 1);
    // The URL is reported in encoded form, e.g. "name with space.bin" with each space as %20.
    QCOMPARE(done.url, QString::fromLatin1(url.toEncoded()));
    QCOMPARE(done.bytesReceived, qint64(expected.size()));
    QCOMPARE(done.bytesTotal, qint64(expected.size()));
    QCOMPARE(r.finishedCount, 1);
    // The hash is empty at the start and filled only at the end.
    QVERIFY(r.last(qtx::DnlStarted).md5.isEmpty());
    for (DownloadData const& d : r.records)
        QVERIFY(qIsFinite(d.speed) && d.speed >= 0.0);
    if (destination == qtx::DnlToFile) {
        // To a file the buffer stays empty; to memory no file is written.
        QVERIFY(m.buffer.isEmpty());
        QCOMPARE(readFile(outDir->filePath(name)), expected);
    } else {
        QCOMPARE(m.buffer, expected);
        QVERIFY(QDir(outDir->path()).isEmpty());
    }
}

void TestDownloadManager::sequentialQueue()
{
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    Recorder r(&m);
    QByteArray const second = readFile(www.filePath("second.bin"));
    bool queuedThird = false;
    // Queues a third URL from inside the receiver on the first start, while big.pck is running.
    r.onRecord = [&](DownloadData const& d) {
        if (d.status == qtx::DnlStarted && !queuedThird) {
            queuedThird = true;
            m.download(nginx.httpUrl("small.bin"));
        }
    };
    m.download(nginx.httpUrl("big.pck"));
    m.download(nginx.httpUrl("second.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QList<QString> order;
    QList<QString> md5s;
    for (DownloadData const& d : r.records) {
        if (d.status == qtx::DnlStarted)
            order << QUrl(d.url).fileName();
        if (d.status == qtx::DnlSucceeded)
            md5s << d.md5;
    }
    // Starts follow the order of the download() calls, with the URL queued from the receiver last.
    QCOMPARE(order, (QList<QString>{"big.pck", "second.bin", "small.bin"}));
    QCOMPARE(md5s, (QList<QString>{md5Of(big), md5Of(second), md5Of(small)}));
    DownloadData const done = r.last(qtx::DnlQueueDone);
    QCOMPARE(done.filesTotal, 3);
    QCOMPARE(done.filesDone, 3);
    // In memory mode the buffer holds only the last transfer's bytes.
    QCOMPARE(m.buffer, small);
    QCOMPARE(r.records.last().status, int(qtx::DnlQueueDone));
    // The counts are never reset: a later run adds to them.
    r.records.clear();
    // The fourth URL fails, so the totals grow to 4 while the done count stays at 3.
    m.download(nginx.httpUrl("missing.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(r.last(qtx::DnlQueueDone).filesTotal, 4);
    QCOMPARE(r.last(qtx::DnlQueueDone).filesDone, 3);
}

void TestDownloadManager::failedThenGood()
{
    DownloadManager m;
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    m.download(QStringList{nginx.httpUrl("missing.bin").toString(), nginx.httpUrl("second.bin").toString()});
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    DownloadData const failed = r.last(qtx::DnlFailed);
    // nginx's 404 gives ContentNotFoundError, which is not a connection problem.
    QCOMPARE(failed.networkError, int(QNetworkReply::ContentNotFoundError));
    QVERIFY(failed.errorString.contains("Not Found"));
    QVERIFY(!failed.connectionProblem);
    DownloadData const done = r.last(qtx::DnlQueueDone);
    QCOMPARE(done.networkError, 0);
    QCOMPARE(done.md5, md5Of(readFile(www.filePath("second.bin"))));
    QCOMPARE(done.filesDone, 1);
    QCOMPARE(done.filesTotal, 2);
    // The final record keeps the failure's text although the second transfer succeeded.
    QCOMPARE(done.errorString, failed.errorString); // kept until the next error
}

void TestDownloadManager::untrustedCertificate()
{
    TestCa other;
    // A CA that this process was never told to trust.
    QVERIFY2(other.create("not trusted"), qPrintable(other.errorText()));
    TestNginx server;
    QVERIFY2(server.start(www.path(), &other), qPrintable(server.errorText()));
    DownloadManager m;
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    m.download(server.httpsUrl("small.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(r.milestones(), (QList<int>{qtx::DnlStarted, qtx::DnlFailed, qtx::DnlQueueDone}));
    // The error of the failed handshake is carried into the final record too.
    QCOMPARE(r.last(qtx::DnlQueueDone).networkError, int(QNetworkReply::SslHandshakeFailedError));
    // No byte of the body reaches the output file.
    QCOMPARE(QFileInfo(outDir->filePath("small.bin")).size(), qint64(0));
}

void TestDownloadManager::faults_data()
{
    QTest::addColumn<FaultServer::Mode>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("bytes"); // how many of the body the file holds, -1 the redirect page
    QTest::addColumn<qint64>("total");
    // 64 KiB, so the dropped-mid-body row expects 32768 bytes in the file.
    int const body = 64 * 1024;
    QTest::newRow("no reply") << FaultServer::CloseWithoutReply << int(qtx::DnlFailed)
                              << int(QNetworkReply::RemoteHostClosedError) << 0 << qint64(0);
    QTest::newRow("dropped mid-body") << FaultServer::DropMidBody << int(qtx::DnlFailed)
                                      << int(QNetworkReply::RemoteHostClosedError) << body / 2
                                      << qint64(body);
    // -2 in the total column stands for "do not check the first report's total".
    QTest::newRow("no content length") << FaultServer::NoContentLength << int(qtx::DnlSucceeded) << 0
                                       << body << qint64(-2);
    // The redirect page itself is saved and counts as a success.
    QTest::newRow("redirect not followed") << FaultServer::Redirect << int(qtx::DnlSucceeded) << 0 << -1
                                           << qint64(-2);
}

void TestDownloadManager::faults()
{
    QFETCH(FaultServer::Mode, mode);
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(int, bytes);
    QFETCH(qint64, total);
    FaultServer server(mode);
    // The location points at a real file, so a followed redirect would give the bytes of small.bin
    // and not redirectBody().
    server.setLocation(nginx.httpUrl("small.bin").toEncoded());
    QVERIFY(server.start());
    DownloadManager m;
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    m.download(server.url("file.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    // last() returns a default record when no record has the status, which the next comparison
    // catches.
    DownloadData const end = r.last(status);
    QCOMPARE(end.status, status);
    QCOMPARE(end.networkError, error);
    QByteArray const expected = bytes < 0 ? server.redirectBody() : server.payload().left(bytes);
    QCOMPARE(end.md5, md5Of(expected));
    // A failed transfer leaves its partial file for the caller to judge.
    QCOMPARE(readFile(outDir->filePath("file.bin")), expected);
    // The first report tells what the reply knew of the size.
    if (total != -2 && r.has(qtx::DnlProgress)) {
        auto first = std::find_if(r.records.cbegin(), r.records.cend(),
                                  [](DownloadData const& d) { return d.status == qtx::DnlProgress; });
        QCOMPARE(first->bytesTotal, total);
    }
    QCOMPARE(r.last(qtx::DnlQueueDone).networkError, error);
}

namespace {

// 256 MiB of zeros, gzip-compressed: about 260 KB on the wire.
QByteArray inflatingBody()
{
    QProcess p;
    // Produces 256 MiB of zeros through gzip; QProcess reads the pipe while it waits, so the
    // roughly 260 KB of output cannot block gzip.
    p.start("sh", {"-c", "head -c 268435456 /dev/zero | gzip -c"});
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

} // namespace

void TestDownloadManager::transfersThatEnd_data()
{
    QTest::addColumn<FaultServer::Mode>("mode");
    QTest::addColumn<bool>("toMemory");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("paceBytes");  // Paced: bytes every 100 ms
    QTest::addColumn<qint64>("expected"); // the size a list names, 0 none
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("said");
    // 2289 bytes against an expected size of 2292, so in the stall row the size is never reached
    // and only the idle time can end the transfer.
    const QByteArray bundle = patterned(2289, 7);
    const QByteArray list = "<?xml version=\"1.0\"?>\n<updates>\n<update><id>001</id>";
    // With the 400 ms idle time set in transfersThatEnd(), the message names 0.4 s.
    QTest::newRow("accepts and never answers") << FaultServer::Silent << false << bundle << 0 << qint64(0)
                                               << int(QNetworkReply::TimeoutError) << "No data arrived for 0.4 s";
    QTest::newRow("stops half-way through a bundle") << FaultServer::Stall << false << bundle << 0 << qint64(2292)
                                                     << int(QNetworkReply::TimeoutError) << "No data arrived";
    // 1 byte every 100 ms is 10 bytes a second, far below 1024 bytes in the 1 s window.
    QTest::newRow("a trickle") << FaultServer::Paced << true << patterned(3000, 8) << 1 << qint64(0)
                               << int(QNetworkReply::TimeoutError) << "Fewer than 1024 bytes arrived in 1 s";
    // 2048 bytes every 100 ms moves the 30000 bytes in about 1.5 s, and 30003 leaves room above
    // the body, so it succeeds.
    QTest::newRow("slow but moving") << FaultServer::Paced << false << patterned(30000, 9) << 2048
                                     << qint64(30003) << 0 << "";
    // No size is named, so the limit in the message is 67108864 bytes, i.e. 64 MiB.
    QTest::newRow("a list without end") << FaultServer::Endless << true << list << 0 << qint64(0)
                                        << int(QNetworkReply::UnknownContentError)
                                        << "more than the 67108864 bytes expected";
    QTest::newRow("a bundle past its size") << FaultServer::Endless << false << bundle << 0 << qint64(2292)
                                            << int(QNetworkReply::UnknownContentError)
                                            << "more than the 2292 bytes expected";
    // Compressed answers are never inflated: the bytes on the wire count.
    const QByteArray inflating = inflatingBody();
    // About 260 KB of gzip stays under the 64 MiB limit, and the buffer must equal the compressed
    // bytes as they came.
    QTest::newRow("gzip of 256 MiB, into memory as it came")
        << FaultServer::Encoded << true << inflating << 0 << qint64(0) << 0 << "";
    // The same gzip body passes the 2292 bytes named for the bundle and fails.
    QTest::newRow("gzip of 256 MiB, past the bundle's size")
        << FaultServer::Encoded << false << inflating << 0 << qint64(2292)
        << int(QNetworkReply::UnknownContentError) << "more than the 2292 bytes expected";
}

// A transfer that receives nothing for a while, or trickles, ends as the time-out it is;
// one that passes the size it may have ends at once; a slow one that keeps moving goes
// through. Whatever failed leaves no file. Short times set for the test.
void TestDownloadManager::transfersThatEnd()
{
    QFETCH(FaultServer::Mode, mode);
    QFETCH(bool, toMemory);
    QFETCH(QByteArray, body);
    QFETCH(int, paceBytes);
    QFETCH(qint64, expected);
    QFETCH(int, error);
    QFETCH(QString, said);
    // The idle time is short only where nothing comes: elsewhere a loaded machine that
    // holds the test's event loop for a moment must not cut a moving transfer.
    const bool silent = mode == FaultServer::Silent || mode == FaultServer::Stall;
    // Both variables are set only around the construction of m, so only this manager gets the
    // short times.
    qputenv("VELX_TRANSFER_TIMEOUT_MS", silent ? "400" : "5000");
    qputenv("VELX_LOW_SPEED_WINDOW_MS", "1000");
    FaultServer server(mode);
    server.setBody(body);
    // paceBytes every 100 ms.
    server.setPace(paceBytes, 100);
    QVERIFY(server.start());
    DownloadManager m;
    qunsetenv("VELX_TRANSFER_TIMEOUT_MS");
    qunsetenv("VELX_LOW_SPEED_WINDOW_MS");
    m.setOutputDir(outDir->path());
    m.setDestination(toMemory ? qtx::DnlToMemory : qtx::DnlToFile);
    Recorder r(&m);
    const QUrl url = server.url("file.bin");
    // Names the size before the download starts.
    m.expectSize(url, expected);
    m.download(url);
    QVERIFY(r.waitFor(qtx::DnlQueueDone, 60000));
    const DownloadData end = r.last(qtx::DnlQueueDone);
    QCOMPARE(end.networkError, error);
    if (error == 0) {
        // A success must hold the body byte for byte.
        QCOMPARE(toMemory ? m.buffer : readFile(outDir->filePath("file.bin")), body);
        return;
    }
    QVERIFY2(end.errorString.contains(said), qPrintable(end.errorString));
    // Only the time-outs count as connection problems; receiving too much does not.
    QCOMPARE(end.connectionProblem, error == int(QNetworkReply::TimeoutError));
    // Unlike the failures in faults(), these leave neither a file nor a buffer.
    QVERIFY(!QFile::exists(outDir->filePath("file.bin")));
    QVERIFY(m.buffer.isEmpty());
}

// Bodies that arrive in pieces, the last few bytes together with the close: a success
// holds every byte, and a body that stops short is a failure.
void TestDownloadManager::bodiesInPieces_data()
{
    QTest::addColumn<FaultServer::Mode>("mode");
    QTest::addColumn<int>("destination");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("error");
    // A chunked body that is cut short must end with RemoteHostClosedError.
    int const closed = int(QNetworkReply::RemoteHostClosedError);
    for (int destination : {int(qtx::DnlToMemory), int(qtx::DnlToFile)}) {
        char const* const to = destination == qtx::DnlToMemory ? "memory" : "file";
        // Both sizes: the network layer keeps small bodies with a length in one buffer.
        for (int size : {10, 300 * 1024}) {
            QTest::addRow("%s, %d bytes, length given", to, size)
                << FaultServer::Pieces << destination << size << 0;
            // Chunked bodies that end properly succeed like ones with a length; the cut and
            // unended ones fail.
            QTest::addRow("%s, %d bytes, chunked", to, size)
                << FaultServer::Chunked << destination << size << 0;
            QTest::addRow("%s, %d bytes, chunked, cut inside a chunk", to, size)
                << FaultServer::ChunkedCut << destination << size << closed;
            QTest::addRow("%s, %d bytes, chunked, no last chunk", to, size)
                << FaultServer::ChunkedUnended << destination << size << closed;
        }
    }
}

void TestDownloadManager::bodiesInPieces()
{
    QFETCH(FaultServer::Mode, mode);
    QFETCH(int, destination);
    QFETCH(int, size);
    QFETCH(int, error);
    FaultServer server(mode);
    server.setBody(patterned(size, 9));
    QVERIFY(server.start());
    DownloadManager m;
    m.setDestination(destination);
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    m.download(server.url("pieces.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    DownloadData const done = r.last(qtx::DnlQueueDone);
    QCOMPARE(done.networkError, error);
    QByteArray const got = destination == qtx::DnlToMemory ? m.buffer
                                                           : readFile(outDir->filePath("pieces.bin"));
    if (error == 0) {
        QVERIFY(r.has(qtx::DnlSucceeded));
        QCOMPARE(got.size(), size);
        QCOMPARE(got, server.payload());
        QCOMPARE(done.md5, md5Of(server.payload()));
    } else {
        QVERIFY(r.has(qtx::DnlFailed));
        QVERIFY(!r.has(qtx::DnlSucceeded));
        // The part received must be a prefix of the payload, at most the whole of it.
        QVERIFY(got.size() <= size); // an unended chunked body may hold all its data
        QVERIFY(server.payload().startsWith(got));
        // The hash covers exactly the bytes that were kept.
        QCOMPARE(done.md5, md5Of(got)); // what was received, hashed all the same
    }
}

void TestDownloadManager::httpsBodyEndingWithTheClose_data()
{
    QTest::addColumn<QString>("name");
    // tiny.txt is written by the test itself and is 10 bytes; small.bin is 100000.
    QTest::newRow("small, one buffer") << "tiny.txt";
    QTest::newRow("larger, streamed") << "small.bin";
}

// The server closes each connection after its answer, so the last bytes of the body
// come with the end of the TLS session; two downloads in a row, as the window makes.
void TestDownloadManager::httpsBodyEndingWithTheClose()
{
    QFETCH(QString, name);
    // Written into the served folder, so the second nginx serves it as well.
    QVERIFY(writeFile(www.filePath("tiny.txt"), "file list\n"));
    TestNginx closing;
    // The extra line goes into both server blocks, so nginx closes every connection after its
    // answer.
    QVERIFY2(closing.start(www.path(), &ca, "    keepalive_timeout 0;"), qPrintable(closing.errorText()));
    QByteArray const expected = readFile(www.filePath(name));
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    Recorder r(&m);
    // The same manager twice; records are cleared so last() looks only at this round.
    for (int round = 0; round < 2; ++round) {
        r.records.clear();
        m.download(closing.httpsUrl(name));
        QVERIFY(r.waitFor(qtx::DnlQueueDone));
        QCOMPARE(r.last(qtx::DnlQueueDone).networkError, 0);
        QCOMPARE(m.buffer, expected);
        QCOMPARE(r.last(qtx::DnlQueueDone).md5, md5Of(expected));
    }
}

void TestDownloadManager::serverLoginNotAnsweredWithProxyLogin()
{
    FaultServer server(FaultServer::Unauthorized);
    // The server asks for the same name and password that the proxy below carries.
    server.setCredentials("puser", "psecret");
    QVERIFY(server.start());
    // Loopback bypasses the proxy, but its login must still never reach the server.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.velx.invalid", 3128, "puser", "psecret"));
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    Recorder r(&m);
    m.download(server.url("file.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(r.milestones(), (QList<int>{qtx::DnlStarted, qtx::DnlFailed, qtx::DnlQueueDone}));
    // The server's 401 stays a server login error.
    QCOMPARE(r.last(qtx::DnlFailed).networkError, int(QNetworkReply::AuthenticationRequiredError));
    // At least one request must have arrived, otherwise the loop below would check nothing.
    QVERIFY(!server.requests().isEmpty());
    for (QByteArray const& head : server.requests())
        QVERIFY(FaultServer::header(head, "Authorization").isEmpty());
}

void TestDownloadManager::proxyLogin_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::newRow("right login") << "s3cret" << int(qtx::DnlSucceeded) << 0;
    QTest::newRow("wrong login") << "wrong" << int(qtx::DnlFailed)
                                 << int(QNetworkReply::ProxyAuthenticationRequiredError);
}

void TestDownloadManager::proxyLogin()
{
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(int, error);
    FaultServer proxy(FaultServer::ProxyAuth);
    proxy.setCredentials("velx", "s3cret");
    QVERIFY(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port(), "velx", password));
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    Recorder r(&m);
    // A name that is not loopback goes through the proxy; it is never resolved here.
    m.download(QUrl("http://update.velx.invalid/file.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    DownloadData const done = r.last(qtx::DnlQueueDone);
    QVERIFY(r.has(status));
    QCOMPARE(done.networkError, error);
    // An absolute URL in the request line shows the request went to the proxy and not to a server.
    QVERIFY(proxy.requests().first().startsWith("GET http://update.velx.invalid/file.bin "));
    if (status == qtx::DnlSucceeded) {
        QCOMPARE(m.buffer, proxy.payload());
        // The last request, sent after the proxy asked for a login, must carry the right Basic
        // credentials.
        QCOMPARE(FaultServer::header(proxy.requests().last(), "Proxy-Authorization"),
                 "Basic " + QByteArray("velx:s3cret").toBase64());
    }
}

void TestDownloadManager::outputNames()
{
    QString const dir = outDir->path();
    // With overwriting off, small.bin and small.bin.0 are taken, so the download must land in
    // small.bin.1.
    QVERIFY(writeFile(dir + "/small.bin", "old"));
    QVERIFY(writeFile(dir + "/small.bin.0", "old0"));
    FaultServer server(FaultServer::Ok);
    QVERIFY(server.start());
    DownloadManager m;
    m.setOutputDir(dir); // no trailing slash: one is added
    m.setOverwrite(false);
    Recorder r(&m);
    m.download(nginx.httpUrl("small.bin"));
    // A URL ending in a slash has no file name, so its body goes to "download".
    m.download(server.url("folder/"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(readFile(dir + "/small.bin"), QByteArray("old"));
    QCOMPARE(readFile(dir + "/small.bin.0"), QByteArray("old0"));
    QCOMPARE(readFile(dir + "/small.bin.1"), small);
    QCOMPARE(readFile(dir + "/download"), server.payload());
    // Overwriting replaces the content of an existing file.
    m.setOverwrite(true);
    r.records.clear();
    m.download(nginx.httpUrl("second.bin"));
    // Written after download() but before the queued start; 5000 bytes against 777 show the old
    // content is cut off, not only overwritten in front.
    QVERIFY(writeFile(dir + "/second.bin", QByteArray(5000, 'z')));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(readFile(dir + "/second.bin"), readFile(www.filePath("second.bin")));
}

void TestDownloadManager::plantedLinkNotFollowed()
{
    QString const dir = outDir->path();
    QTemporaryDir elsewhere;
    QString const victim = elsewhere.filePath("victim");
    QVERIFY(writeFile(victim, "precious"));
    // One link to an existing file and one dangling link, each under a name that a download will
    // use.
    QVERIFY(QFile::link(victim, dir + "/small.bin"));
    QVERIFY(QFile::link(elsewhere.filePath("nothing"), dir + "/second.bin")); // dangling
    DownloadManager m;
    m.setOutputDir(dir);
    Recorder r(&m);
    m.download(nginx.httpUrl("small.bin"));
    m.download(nginx.httpUrl("second.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(r.last(qtx::DnlQueueDone).filesDone, 2);
    // The link target keeps its content, the dangling target is never created, and both names end
    // as regular files.
    QCOMPARE(readFile(victim), QByteArray("precious"));
    QVERIFY(!QFile::exists(elsewhere.filePath("nothing")));
    QVERIFY(!QFileInfo(dir + "/small.bin").isSymLink());
    QCOMPARE(readFile(dir + "/small.bin"), small);
    QVERIFY(!QFileInfo(dir + "/second.bin").isSymLink());
    // Without overwriting, a dangling link still takes its name.
    QVERIFY(QFile::link(elsewhere.filePath("nothing"), dir + "/big.pck"));
    m.setOverwrite(false);
    r.records.clear();
    m.download(nginx.httpUrl("big.pck"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QVERIFY(!QFile::exists(elsewhere.filePath("nothing")));
    QCOMPARE(readFile(dir + "/big.pck.0"), big);
}

void TestDownloadManager::fileErrorKeepsQueueAndRestarts()
{
    DownloadManager m;
    // A folder that does not exist, so the output file cannot be opened.
    QString const missingDir = outDir->filePath("no/such/dir");
    m.setOutputDir(missingDir);
    Recorder r(&m);
    m.download(nginx.httpUrl("small.bin"));
    m.download(nginx.httpUrl("second.bin"));
    QVERIFY(r.waitFor(qtx::DnlFileError));
    // Waits a little so any record after the file error would show.
    QTest::qWait(200);
    // Neither a start nor an end follows the file error.
    QCOMPARE(r.statuses(), QList<int>{qtx::DnlFileError});
    DownloadData const err = r.records.first();
    QCOMPARE(err.fileName, missingDir + "/small.bin");
    QCOMPARE(err.url, QString::fromLatin1(nginx.httpUrl("small.bin").toEncoded()));
    QVERIFY(!err.errorString.isEmpty());
    // finished is not emitted for the stopped queue.
    QCOMPARE(r.finishedCount, 0);
    // A later download() starts the queue again with the URL left in it.
    m.setOutputDir(outDir->path());
    m.download(nginx.httpUrl("big.pck"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QStringList started;
    for (DownloadData const& d : r.records)
        if (d.status == qtx::DnlStarted)
            started << QUrl(d.url).fileName();
    // The URL that hit the file error is not retried: the queue goes on with second.bin, then
    // big.pck.
    QCOMPARE(started, (QStringList{"second.bin", "big.pck"}));
    // The total counts all three URLs ever queued.
    QCOMPARE(r.last(qtx::DnlQueueDone).filesTotal, 3);
    QCOMPARE(r.finishedCount, 1);
}

void TestDownloadManager::cancelFromReceiver_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<QString>("scheme");
    for (QString scheme : {"http", "file"}) {
        QTest::addRow("%s started", qPrintable(scheme)) << int(qtx::DnlStarted) << scheme;
        QTest::addRow("%s progress", qPrintable(scheme)) << int(qtx::DnlProgress) << scheme;
        QTest::addRow("%s succeeded", qPrintable(scheme)) << int(qtx::DnlSucceeded) << scheme;
    }
    QTest::newRow("http queue done") << int(qtx::DnlQueueDone) << "http";
    // DnlIdle stands for a cancel right after download(), before the first start.
    QTest::newRow("http, queued but not started yet") << int(qtx::DnlIdle) << "http";
}

void TestDownloadManager::cancelFromReceiver()
{
    QFETCH(int, at);
    QFETCH(QString, scheme);
    DownloadManager m;
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    bool cancelled = false;
    r.onRecord = [&](DownloadData const& d) {
        if (d.status == at && !cancelled) {
            cancelled = true;
            m.cancelDownload();
        }
    };
    QUrl const url = scheme == "file" ? fileUrl("big.pck") : nginx.httpUrl("big.pck");
    m.download(url);
    // The same URL twice, so one stays queued after the cancel.
    m.download(url);
    if (at == qtx::DnlIdle) {  // the start is still on its way
        cancelled = true;
        m.cancelDownload();
    }
    QVERIFY(r.waitFor(qtx::DnlCancelled));
    // Waits so that any record after the cancel would show.
    QTest::qWait(300);
    // Nothing follows a cancel, and the partial file is gone.
    QCOMPARE(r.records.last().status, int(qtx::DnlCancelled));
    QCOMPARE(r.finishedCount, 0);
    // Only a cancel before the first transfer succeeded is checked for a removed file.
    if (at != qtx::DnlSucceeded && at != qtx::DnlQueueDone)
        QVERIFY(!QFile::exists(outDir->filePath("big.pck")));
    // The URL left queued starts with the next download().
    r.onRecord = nullptr;
    r.records.clear();
    // A new download() restarts the queue, and the run ends with no error and one finished.
    m.download(nginx.httpUrl("second.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(r.last(qtx::DnlQueueDone).networkError, 0);
    QCOMPARE(r.finishedCount, 1);
}

void TestDownloadManager::cancelStalledTransfer()
{
    FaultServer server(FaultServer::Stall);
    QVERIFY(server.start());
    DownloadManager m;
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    m.download(server.url("stalled.bin"));
    // Waits until the stalled server's first 32768 bytes are on disk.
    QTRY_COMPARE(QFileInfo(outDir->filePath("stalled.bin")).size(), qint64(32 * 1024));
    m.cancelDownload();
    // The cancel record is already there when cancelDownload() returns, without an event loop
    // turn.
    QCOMPARE(r.records.last().status, int(qtx::DnlCancelled));
    // The hash covers the 32 KiB received before the cancel.
    QCOMPARE(r.records.last().md5, md5Of(server.payload().left(32 * 1024)));
    QVERIFY(!QFile::exists(outDir->filePath("stalled.bin")));
    QTest::qWait(200);
    // Nothing follows the cancel, even after the event loop has turned.
    QCOMPARE(r.records.last().status, int(qtx::DnlCancelled));
}

void TestDownloadManager::cancelMemoryEmptiesBuffer()
{
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    Recorder r(&m);
    m.download(nginx.httpUrl("small.bin"));
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    QCOMPARE(m.buffer, small);
    // A cancel after the queue ended still empties the buffer and reports DnlCancelled.
    m.cancelDownload();
    QVERIFY(m.buffer.isEmpty());
    QCOMPARE(r.records.last().status, int(qtx::DnlCancelled));
}

void TestDownloadManager::failedWrite_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("http") << "http";
    QTest::newRow("file") << "file";
}

void TestDownloadManager::failedWrite()
{
    QFETCH(QString, scheme);
    // A file-size limit makes writes past 1 MiB fail as on a full disk.
    struct rlimit saved;
    // The old limits are saved to be put back after the downloads.
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // 1 MiB: big.pck at about 5 MiB passes it, small.bin at 100000 bytes does not.
    limited.rlim_cur = 1024 * 1024;
    // The signal would end the process when a write passes the limit; ignored, the write fails
    // with EFBIG instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    DownloadManager m;
    m.setOutputDir(outDir->path());
    Recorder r(&m);
    // Lowered only just before the downloads, after the manager and the recorder exist.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    m.download(scheme == "file" ? fileUrl("big.pck") : nginx.httpUrl("big.pck"));
    m.download(nginx.httpUrl("small.bin"));
    // The result is kept so the limit and handler are put back before any check can end the test
    // early.
    bool const done = r.waitFor(qtx::DnlQueueDone);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(done);
    // big.pck fails and the queue goes on to small.bin, which succeeds.
    QCOMPARE(r.milestones(), (QList<int>{qtx::DnlStarted, qtx::DnlFailed, qtx::DnlStarted,
                                         qtx::DnlSucceeded, qtx::DnlQueueDone}));
    DownloadData const failed = r.last(qtx::DnlFailed);
    QVERIFY(failed.networkError != 0);
    QVERIFY(!failed.connectionProblem);
    // "too large" comes from the system's text for EFBIG, "File too large".
    QVERIFY2(failed.errorString.contains("too large", Qt::CaseInsensitive), qPrintable(failed.errorString));
    QVERIFY(failed.md5 != md5Of(big));
    // The failed file is removed, not left partial.
    QVERIFY(!QFile::exists(outDir->filePath("big.pck")));
    QCOMPARE(readFile(outDir->filePath("small.bin")), small);
    QCOMPARE(r.last(qtx::DnlQueueDone).filesDone, 1);
}

void TestDownloadManager::emptyListFinishesLater()
{
    DownloadManager m;
    Recorder r(&m);
    // An empty list gives finished on a later turn and no progress record at all.
    m.download(QStringList());
    QCOMPARE(r.finishedCount, 0);
    QTRY_COMPARE(r.finishedCount, 1);
    QVERIFY(r.records.isEmpty());
}

void TestDownloadManager::progressString_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<qint64>("remaining");
    QTest::addColumn<QString>("text");
    // 450000 bytes at 1500 bytes a second take 300 s, shown as 00:05:00.
    QTest::newRow("kB") << 1500.0 << qint64(450000) << "time remained: 00:05:00 at 1.5 kB/s";
    // A remaining size of -1 shows only the rate.
    QTest::newRow("bytes no total") << 512.0 << qint64(-1) << "512.0 bytes/sec";
    QTest::newRow("MB nothing left") << 1048576.0 << qint64(0) << "time remained: 00:00:00 at 1.0 MB/s";
    // A speed of 0 shows only the rate, even with bytes left.
    QTest::newRow("no speed") << 0.0 << qint64(100) << "0.0 bytes/sec";
    QTest::newRow("narrow value padded") << 5.0 << qint64(-1) << "5.0 bytes/sec";
    // 90061 s is 25 h 1 min 1 s; the whole day drops, giving 01:01:01.
    QTest::newRow("wraps past a day") << 1.0 << qint64(90061) << "time remained: 01:01:01 at 1.0 bytes/sec";
    // 10 bytes at 3 bytes a second is 3.33 s, cut to 3.
    QTest::newRow("truncated seconds") << 3.0 << qint64(10) << "time remained: 00:00:03 at 3.0 bytes/sec";
    // For the two extreme rows the exact time is not compared, only its form and the rate.
    QTest::newRow("tiny speed clamped") << 1e-300 << std::numeric_limits<qint64>::max()
                                        << "time remained: 00:00:00 at 0.0 bytes/sec";
    QTest::newRow("huge remaining") << 1.0 << std::numeric_limits<qint64>::max()
                                    << "time remained: 00:00:00 at 1.0 bytes/sec";
}

void TestDownloadManager::progressString()
{
    QFETCH(double, speed);
    QFETCH(qint64, remaining);
    QFETCH(QString, text);
    QString const got = DownloadManager::getProgressString(speed, remaining);
    if (QTest::currentDataTag() == QByteArray("tiny speed clamped")
        || QTest::currentDataTag() == QByteArray("huge remaining")) {
        // Only sane: a valid time and the rate.
        QVERIFY2(got.startsWith("time remained: ") && got.endsWith(text.mid(text.indexOf(" at "))),
                 qPrintable(got));
        // "time remained: " is 15 characters, so the next 8 must be a valid hh:mm:ss.
        QVERIFY(QTime::fromString(got.mid(15, 8)).isValid());
        return;
    }
    QCOMPARE(got, text);
}

// atStart: no proxy was applied before, as when nothing is stored; then the proxy that a
// request to a host off this machine gets is asked for (no name is looked up for it).
void TestDownloadManager::detectProxy_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("unset");
    QTest::addColumn<bool>("changes");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<QByteArray>("httpsProxy");
    // An unset variable and an empty one must both leave the proxy as it was.
    QTest::newRow("unset") << QByteArray() << true << false << "" << 0 << "" << "" << false << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << false << "" << 0 << "" << "" << false << QByteArray();
    QTest::newRow("no port") << QByteArray("http://proxy.example") << false << false << "" << 0 << "" << ""
                             << false << QByteArray();
    QTest::newRow("empty port") << QByteArray("proxy.example:") << false << false << "" << 0 << "" << ""
                                << false << QByteArray();
    QTest::newRow("pac in capitals") << QByteArray("http://proxy.example/CONF.PAC:8080") << false << false
                                     << "" << 0 << "" << "" << false << QByteArray();
    QTest::newRow("host and port") << QByteArray("proxy.example:3128") << false << true << "proxy.example"
                                   << 3128 << "" << "" << false << QByteArray();
    QTest::newRow("scheme and slash") << QByteArray("http://proxy.example:8080/") << false << true
                                      << "proxy.example" << 8080 << "" << "" << false << QByteArray();
    QTest::newRow("login") << QByteArray("http://anna:pw@proxy.example:3128") << false << true
                           << "proxy.example" << 3128 << "anna" << "pw" << false << QByteArray();
    QTest::newRow("user only") << QByteArray("http://anna@proxy.example:3128") << false << true
                               << "proxy.example" << 3128 << "anna" << "" << false << QByteArray();
    // 65537 wraps to port 1.
    QTest::newRow("port modulo") << QByteArray("proxy.example:65537") << false << true << "proxy.example"
                                 << 1 << "" << "" << false << QByteArray();
    // A loopback address without a port changes nothing, even at the start.
    QTest::newRow("at start, loopback without port") << QByteArray("127.0.0.1:") << false << false << ""
                                                     << 0 << "" << "" << true << QByteArray();
    QTest::newRow("at start, pac file") << QByteArray("http://wpad.velx.invalid/proxy.pac") << false
                                        << false << "" << 0 << "" << "" << true << QByteArray();
    // https_proxy alone is not taken up, and both queries still go without a proxy.
    QTest::newRow("at start, https_proxy alone") << QByteArray() << true << false << "" << 0 << "" << ""
                                                 << true << QByteArray("http://127.0.0.1:3128");
    // Beside http_proxy, https_proxy is ignored, and both queries get the http_proxy setting.
    QTest::newRow("at start, https_proxy beside http_proxy")
        << QByteArray("proxy.example:3128") << false << true << "proxy.example" << 3128 << "" << ""
        << true << QByteArray("http://other.example:8080");
}

void TestDownloadManager::detectProxy()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, unset);
    QFETCH(bool, changes);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, atStart);
    QFETCH(QByteArray, httpsProxy);
    // A SOCKS5 proxy before, so that "unchanged" can be told apart from "set to nothing".
    QNetworkProxy const before = atStart ? QNetworkProxy(QNetworkProxy::NoProxy)
                                         : QNetworkProxy(QNetworkProxy::Socks5Proxy, "before.example", 1080);
    QNetworkProxy::setApplicationProxy(before);
    // detectProxy() must turn the system configuration off, which is checked below.
    if (atStart)
        QNetworkProxyFactory::setUseSystemConfiguration(true); // Qt's default
    if (unset)
        qunsetenv("http_proxy");
    else
        qputenv("http_proxy", value);
    if (!httpsProxy.isEmpty())
        qputenv("https_proxy", httpsProxy);
    DownloadManager::detectProxy();
    QList<QNetworkProxy> const forHttp =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("http://update.velx.invalid/x")));
    QList<QNetworkProxy> const forHttps =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("https://update.velx.invalid/x")));
    // Unset before any check, so a failure cannot leave the variables for later tests.
    qunsetenv("http_proxy");
    qunsetenv("https_proxy");
    QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
    QCOMPARE(forHttp.size(), 1);
    QCOMPARE(forHttps.size(), 1);
    QNetworkProxy const p = QNetworkProxy::applicationProxy();
    if (!changes) {
        QCOMPARE(p, before);
        if (atStart) {
            QCOMPARE(forHttp.first().type(), QNetworkProxy::NoProxy);
            QCOMPARE(forHttps.first().type(), QNetworkProxy::NoProxy);
        }
        return;
    }
    QCOMPARE(p.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(p.hostName(), host);
    QCOMPARE(int(p.port()), port);
    QCOMPARE(p.user(), user);
    QCOMPARE(p.password(), password);
    // HTTP and HTTPS requests both get the detected proxy.
    QCOMPARE(forHttp.first(), p);
    QCOMPARE(forHttps.first(), p);
}

void TestDownloadManager::errorMessages()
{
    DownloadData d;
    d.init();
    QCOMPARE(d.status, int(qtx::DnlIdle));
    QVERIFY(d.md5.isEmpty());
    // Markup and printf-style characters, to see how each output handles them.
    d.errorString = "Error <b>x</b> & %s%n";
    // In the dialog text the HTML characters are escaped and the % sequences kept as they are.
    QCOMPARE(d.makeErrorMessage("Setup"),
             QString("Setup has encountered a network problem:<h3><i>Error &lt;b&gt;x&lt;/b&gt; &amp; %s%n"
                     " </i></h3>This is likely to be due to an intermittent<br>unavailability of one of "
                     "the web-servers.<br><br><i>Please try again later on.</i>"));
    // The console line prints the text as data, tags included.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    // stdout is flushed and its descriptor pointed at the file, so the console line can be read
    // back; it is flushed again before being put back.
    std::fflush(stdout);
    int const saved = dup(STDOUT_FILENO);
    QVERIFY(saved >= 0);
    QVERIFY(dup2(capture.handle(), STDOUT_FILENO) >= 0);
    d.makeErrorMessage(nullptr, "Update");
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    capture.seek(0);
    QByteArray const line = capture.readAll();
    // The console prints the text unescaped, and %s%n stand literally, not read as a format.
    QVERIFY2(line.startsWith(" +++ Connection error: Update has encountered a network problem:<h3><i>"
                             "Error <b>x</b> & %s%n </i></h3>"),
             line.constData());
    QVERIFY(line.endsWith("<i>Please try again later on.</i>\n"));
    // connectionProblem follows the code.
    d.networkError = 0;
    // A code of 0 is never a connection problem, whatever the second argument.
    d.setError(nullptr, true);
    QVERIFY(!d.connectionProblem);
    // Each of these codes marks a connection problem.
    for (int code : {1, 3, 4}) {
        d.networkError = code;
        d.setError(nullptr, false);
        QVERIFY(d.connectionProblem);
    }
}

void TestDownloadManager::connectionProblemCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("proxyInUse");
    QTest::addColumn<bool>("problem");
    QTest::newRow("no error") << 0 << false << false;
    // Refused connections, unknown hosts and time-outs are connection problems; a closed
    // connection, a cancel, a failed TLS handshake and an unknown error are not.
    QTest::newRow("connection refused") << int(QNetworkReply::ConnectionRefusedError) << false << true;
    QTest::newRow("remote host closed") << int(QNetworkReply::RemoteHostClosedError) << false << false;
    QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << false << true;
    QTest::newRow("time-out") << int(QNetworkReply::TimeoutError) << false << true;
    QTest::newRow("cancelled") << int(QNetworkReply::OperationCanceledError) << false << false;
    QTest::newRow("TLS handshake failed") << int(QNetworkReply::SslHandshakeFailedError) << false << false;
    QTest::newRow("unknown network error") << int(QNetworkReply::UnknownNetworkError) << false << false;
    // A wrong proxy setting or password is mended only by asking for the proxy again.
    QTest::newRow("proxy connection refused")
        << int(QNetworkReply::ProxyConnectionRefusedError) << false << true;
    QTest::newRow("proxy connection closed")
        << int(QNetworkReply::ProxyConnectionClosedError) << false << true;
    QTest::newRow("proxy not found") << int(QNetworkReply::ProxyNotFoundError) << false << true;
    QTest::newRow("proxy time-out") << int(QNetworkReply::ProxyTimeoutError) << false << true;
    QTest::newRow("proxy authentication required")
        << int(QNetworkReply::ProxyAuthenticationRequiredError) << false << true;
    QTest::newRow("unknown proxy error") << int(QNetworkReply::UnknownProxyError) << false << true;
    QTest::newRow("content not found") << int(QNetworkReply::ContentNotFoundError) << false << false;
    QTest::newRow("server login required")
        << int(QNetworkReply::AuthenticationRequiredError) << false << false;
    QTest::newRow("internal server error") << int(QNetworkReply::InternalServerError) << false << false;
    // Through a proxy, Qt reports a refused tunnel as an unknown network error; what the
    // server itself does wrong behind the tunnel stays the server's.
    QTest::newRow("unknown network error, proxy in use")
        << int(QNetworkReply::UnknownNetworkError) << true << true;
    QTest::newRow("unknown proxy error, proxy in use")
        << int(QNetworkReply::UnknownProxyError) << true << true;
    QTest::newRow("proxy authentication required, proxy in use")
        << int(QNetworkReply::ProxyAuthenticationRequiredError) << true << true;
    QTest::newRow("remote host closed, proxy in use")
        << int(QNetworkReply::RemoteHostClosedError) << true << false;
    QTest::newRow("TLS handshake failed, proxy in use")
        << int(QNetworkReply::SslHandshakeFailedError) << true << false;
    QTest::newRow("content not found, proxy in use")
        << int(QNetworkReply::ContentNotFoundError) << true << false;
}

void TestDownloadManager::connectionProblemCodes()
{
    QFETCH(int, code);
    QFETCH(bool, proxyInUse);
    QFETCH(bool, problem);
    DownloadData d;
    d.init();
    d.networkError = code;
    d.proxyInUse = proxyInUse;
    // setError() derives connectionProblem from networkError and proxyInUse.
    d.setError(nullptr, false);
    QCOMPARE(d.connectionProblem, problem);
}

void TestDownloadManager::proxyInUseFollowsTheRoute_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<QString>("url");  // "<nginx>" stands for the loopback server
    QTest::addColumn<bool>("proxyInUse");
    const int http = QNetworkProxy::HttpProxy;
    // Names that are not loopback go to the proxy and are never resolved here.
    QTest::newRow("no proxy") << int(QNetworkProxy::NoProxy) << "<nginx>" << false;
    QTest::newRow("http proxy, http") << http << "http://update.velx.invalid/a.bin" << true;
    QTest::newRow("http proxy, https") << http << "https://update.velx.invalid/a.bin" << true;
    QTest::newRow("socks5 proxy, https")
        << int(QNetworkProxy::Socks5Proxy) << "https://update.velx.invalid/a.bin" << true;
    QTest::newRow("http proxy, loopback server") << http << "<nginx>" << false;
    QTest::newRow("http proxy, local file") << http << "<file>" << false;
}

// Only a request that really goes to the proxy counts its failures as the proxy's.
void TestDownloadManager::proxyInUseFollowsTheRoute()
{
    QFETCH(int, proxyType);
    QFETCH(QString, url);
    QFETCH(bool, proxyInUse);
    // A free port with nothing listening, so any request sent to the proxy fails.
    const quint16 nowhere = TestNginx::freePort();
    QVERIFY(nowhere != 0);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::ProxyType(proxyType), "127.0.0.1", nowhere));
    // missing.bin in every case, so each row ends with an error.
    const QUrl target = url == "<nginx>" ? nginx.httpUrl("missing.bin")
                        : url == "<file>" ? fileUrl("missing.bin")
                                          : QUrl(url);
    DownloadManager m;
    m.setDestination(qtx::DnlToMemory);
    Recorder r(&m);
    m.download(target);
    QVERIFY(r.waitFor(qtx::DnlQueueDone));
    // proxyInUse is already right in the start record, before any reply.
    QCOMPARE(r.last(qtx::DnlStarted).proxyInUse, proxyInUse);
    DownloadData const done = r.last(qtx::DnlQueueDone);
    QCOMPARE(done.proxyInUse, proxyInUse);
    QVERIFY(done.networkError != 0);
}

QTEST_GUILESS_MAIN(TestDownloadManager)
#include "tst_qtx_dnlmanager.moc"
