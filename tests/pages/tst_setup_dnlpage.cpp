/*
 * Tests the download page against a local nginx server with a test CA, a fault server and a local
 * folder. Each test builds components or update entries by hand and gives them to a Rig, which
 * owns the page, its download manager and, outside AutoMode, a window with a status label. The
 * test then sets the server and temporary folder and calls run, which starts the download and
 * waits for the page's finished signal. Results are read back from the files in the temporary
 * folder, the tree rows, the status text, the button states and the message box texts that
 * BoxCloser collects. initTestCase writes the served files once, and init gives every test a fresh
 * temporary folder and box collector.
 */
#include "pages/setup_dnlpage.h"
#include "pages/setup_compdata.h"
#include "pages/setup_complist.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_package.h"
#include "shell/setup_functions.h"
#include "support/box_closer.h"
#include "support/faultserver.h"
#include "support/payload.h"
#include "support/stdout_capture.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "update/update_data.h"
#include "update/update_item.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <limits>
#include <memory>

#include <sys/stat.h>

using namespace velxtest;

namespace {

// One file of a package as a listing names it; the tests pass an empty md5 where the listing gives
// no checksum.
struct ChunkSpec {
    QString name;
    QString md5;
    qint64 size;
};

// Builds a selected component whose single package is also its chosen one. Its ref and the package
// pattern are the lower-cased name, and the package total is the sum of the chunk sizes: chunks of
// 3145745 and 777 bytes give 3146522. A phony package with refs stands for one that is included in
// another. Callers add the result to a Rig, whose destructor deletes it.
CCompData* makeComponent(QString const& name, QList<ChunkSpec> const& chunks, bool phony = false,
                         QStringList const& refs = QStringList())
{
    auto* c = new CCompData;
    c->name = name;
    c->ref = name.toLower();
    c->select = SelectYes;
    auto* p = new CPackage;
    p->pattern = name.toLower();
    p->phony = phony;
    p->refs = refs;
    for (ChunkSpec const& spec : chunks) {
        auto* chunk = new CDataChunk;
        chunk->name = spec.name;
        chunk->md5 = spec.md5;
        chunk->size = spec.size;
        p->chunks.append(chunk);
        p->total += spec.size;
    }
    c->packages.append(p);
    c->chosen = p;
    return c;
}

// An update entry with an id, a listed size and an action, which is ActionInstall unless one is
// given.
CUpdateItem* makeEntry(QString const& id, int size, int action = ActionInstall)
{
    auto* item = new CUpdateItem;
    item->id = id;
    item->size = size;
    item->action = action;
    return item;
}

// A page in a window of its own, as the window drives it.
struct Rig {
    // In every mode but AutoMode the page gets a frame in a window of its own and a status label,
    // so console runs leave status null. The task is wrapped in a downloads page element before
    // readSetupTask reads it, and readResult keeps what it returned: 1 for the default task, 0 for
    // one without a title.
    explicit Rig(QString const& task = QStringLiteral("<next>1</next><back>1</back>"
                                                      "<cancel>1</cancel><title>Files</title>"),
                 int runMode = SetupMode)
        : mode(runMode), page(&mode)
    {
        if (mode != AutoMode) {
            window.reset(new QWidget);
            status = new QLabel(window.get());
            page.makePageFrame(window.get());
        }
        page.setupPage();
        QDomDocument doc;
        doc.setContent(QStringLiteral("<page template=\"downloads\">%1</page>").arg(task));
        readResult = page.readSetupTask(doc.documentElement());
        // started collects each URL the manager began, which the tests compare with how many files
        // had to be fetched. barValues collects the current bar's value at each progress record,
        // for the range checks.
        QObject::connect(&manager, &qtx::DownloadManager::progress, &manager,
                         [this](qtx::DownloadData d) {
                             if (d.status == qtx::DnlStarted)
                                 started.append(d.url);
                             if (d.status == qtx::DnlProgress && page.currentBar) {
                                 int const v = page.currentBar->value();
                                 barValues.append(v);
                             }
                         },
                         Qt::QueuedConnection);   // after the page has seen the record
    }
    // Rig owns the components and update data the tests build, and deletes them here.
    ~Rig()
    {
        qDeleteAll(components);
        delete updates;
    }

    // Returns true only if downloadHasFinished came exactly once within timeoutMs. The short wait
    // afterwards lets queued progress records reach the lambda above before callers read started
    // and barValues.
    bool run(int timeoutMs = 30000)
    {
        // The spy exists before startDownload is called, so a finish signalled from within that
        // call is still counted.
        QSignalSpy spy(&page, &CSetupDnlPage::downloadHasFinished);
        page.startDownload(status, &manager);
        bool const ok = spy.wait(timeoutMs);
        QTest::qWait(20);
        return ok && spy.count() == 1;
    }
    // Third column of a row, which holds its state, such as "Completed" or "Included in A".
    QString rowText(int row) const { return page.tree->topLevelItem(row)->text(2); }

    // The page is built with the address of mode, so mode is declared before page and is set
    // before the page's constructor runs.
    int mode;
    std::unique_ptr<QWidget> window;
    QLabel* status = nullptr;
    CSetupDnlPage page;
    qtx::DownloadManager manager;
    QList<CCompData*> components;
    CUpdateData* updates = nullptr;
    QStringList started;
    QList<int> barValues;
    int readResult = -1;
};

} // namespace

class TestSetupDnlPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void readsTask();
    void tmpDirectory();
    void fileUrl_data();
    void fileUrl();
    void setupRole_data();
    void setupRole();
    void presentFiles_data();
    void presentFiles();
    void md5MismatchDeletesFile();
    void failures_data();
    void failures();
    void writeError();
    void stopBeforeTransfer_data();
    void stopBeforeTransfer();
    void stopDuringTransfer();
    void unknownAndZeroSizes();
    void hugeListedSizes();
    void updateRole_data();
    void updateRole();
    void updateRoleConsole();
    void emptyList();
    void autoForward();

private:
    // Paths in the "t" subfolder of the per-test folder; setTmpDirectory creates that subfolder.
    QString tmpPath(QString const& name = QString()) const { return tmp->path() + "/t/" + name; }
    QUrl serverUrl(QString const& scheme) const;

    // Root served by nginx. Its files folder holds the downloads and also serves as the
    // local-folder server.
    QTemporaryDir www;
    // Recreated by init for every test, so no downloaded or planted file carries over.
    std::unique_ptr<QTemporaryDir> tmp;
    // Collects the texts of message boxes shown during a test; it is remade per test, so texts
    // counts only that test's boxes.
    std::unique_ptr<BoxCloser> boxes;
    TestCa ca;
    TestNginx nginx;
    // fileA is 3 MiB plus 17 bytes, large enough for progress records in network runs; fileA2 and
    // fileC are small.
    QByteArray fileA;
    QByteArray fileA2;
    QByteArray fileC;
};

// Writes the served files, starts nginx on www with the test CA, makes this process trust that CA
// for HTTPS, and sets no proxy, so requests go straight to the local server.
void TestSetupDnlPage::initTestCase()
{
    QVERIFY(www.isValid());
    fileA = patterned(3 * 1024 * 1024 + 17, 1);
    fileA2 = patterned(777, 2);
    fileC = patterned(40000, 3);
    QVERIFY(QDir(www.path()).mkpath("files"));
    QVERIFY(writeFile(www.filePath("files/a.tgz"), fileA));
    QVERIFY(writeFile(www.filePath("files/a.part2"), fileA2));
    QVERIFY(writeFile(www.filePath("files/c.tgz"), fileC));
    // Update packages for the update-role tests; 0001.rst is served but must never be fetched.
    QVERIFY(writeFile(www.filePath("files/0001.pck"), patterned(5000, 4)));
    QVERIFY(writeFile(www.filePath("files/0002.pck"), patterned(6000, 5)));
    QVERIFY(writeFile(www.filePath("files/0001.rst"), patterned(700, 6)));
    QVERIFY2(ca.create(), qPrintable(ca.errorText()));
    QVERIFY2(nginx.start(www.path(), &ca), qPrintable(nginx.errorText()));
    QVERIFY(ca.trustInProcess());
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestSetupDnlPage::init()
{
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
    boxes.reset(new BoxCloser);
}

// The http base ends in a slash and the https one does not. fileUrl joins names to both the same
// way, as fileUrl_data shows. Any other scheme gives the files folder as a file URL.
QUrl TestSetupDnlPage::serverUrl(QString const& scheme) const
{
    if (scheme == QLatin1String("http"))
        return nginx.httpUrl("files/");
    if (scheme == QLatin1String("https"))
        return nginx.httpsUrl("files");
    return QUrl::fromLocalFile(www.filePath("files"));
}

// The default task has a title and Next, so it reads as 1 and hides Next until a run succeeds. The
// task with only a download element reads as 0 and shows "XML error" as its title. Having no Next,
// it moves on by itself and offers the start button.
void TestSetupDnlPage::readsTask()
{
    Rig withTitle;
    QCOMPARE(withTitle.readResult, 1);
    QCOMPARE(withTitle.page.titleLabel->text(), QStringLiteral("Files"));
    QCOMPARE(withTitle.page.showNextButton(), int(ButtonHidden));   // until a run succeeds
    QVERIFY(!withTitle.page.autoForward);
    QVERIFY(!withTitle.page.success());   // before any run

    Rig withoutTitle(QStringLiteral("<download>1</download>"));
    QCOMPARE(withoutTitle.readResult, 0);
    QCOMPARE(withoutTitle.page.titleLabel->text(), QStringLiteral("XML error"));
    QVERIFY(withoutTitle.page.autoForward);
    QCOMPARE(withoutTitle.page.showStartDnlButton(), int(ButtonEnabled));
}

// The folder is made with its parents; an empty setting means "tmp" beside the
// program only when no folder was given before.
void TestSetupDnlPage::tmpDirectory()
{
    // The program folder is pointed at bin below the test folder, so an empty setting resolves to
    // bin/tmp; the override is cleared at the end.
    setAppDirOverride(tmp->path() + "/bin");
    int mode = SetupMode;
    {
        CSetupDnlPage page(&mode);
        page.setTmpDirectory(QString());
        QCOMPARE(page.downloadDirectory(), tmp->path() + "/bin/tmp/");
        QVERIFY(QFileInfo(tmp->path() + "/bin/tmp").isDir());
    }
    CSetupDnlPage page(&mode);
    page.setTmpDirectory(tmp->path() + "/restore/tmp");
    QCOMPARE(page.downloadDirectory(), tmp->path() + "/restore/tmp/");
    QVERIFY(QFileInfo(tmp->path() + "/restore/tmp").isDir());
    // An empty setting now keeps the folder given before.
    page.setTmpDirectory(QString());
    QCOMPARE(page.downloadDirectory(), tmp->path() + "/restore/tmp/");
    // A path that already ends in a slash is kept as it is, not doubled.
    page.setTmpDirectory(tmp->path() + "/chosen/");
    QCOMPARE(page.downloadDirectory(), tmp->path() + "/chosen/");
    setAppDirOverride(QString());
}

// A bare name is joined to the server with exactly one slash, whether or not the server ends in
// one. A name that is a full URL replaces the server, and its scheme comes out lower-cased.
void TestSetupDnlPage::fileUrl_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");

    QTest::newRow("server plus name") << "https://s.example/setup" << "a.tgz"
                                      << "https://s.example/setup/a.tgz";
    QTest::newRow("server ending in slash") << "https://s.example/setup/" << "a.tgz"
                                            << "https://s.example/setup/a.tgz";
    QTest::newRow("full address in capitals") << "https://s.example/setup"
                                              << "HTTP://m.example/x/a.tgz"
                                              << "http://m.example/x/a.tgz";
    QTest::newRow("https address") << "http://s.example" << "https://m.example/a.tgz"
                                   << "https://m.example/a.tgz";
    QTest::newRow("local folder") << "file:///srv/setup/" << "a.tgz" << "file:///srv/setup/a.tgz";
}

void TestSetupDnlPage::fileUrl()
{
    QFETCH(QString, server);
    QFETCH(QString, name);
    QFETCH(QString, url);
    int mode = SetupMode;
    CSetupDnlPage page(&mode);
    page.setServer(QUrl(server));
    QCOMPARE(page.fileUrl(name).toString(), url);
}

void TestSetupDnlPage::setupRole_data()
{
    QTest::addColumn<QString>("scheme");
    // The same run over http, https and a local folder.
    QTest::newRow("http") << "http";
    QTest::newRow("https") << "https";
    QTest::newRow("local folder") << "local";
}

// Every file of the chosen packages lands in the temporary folder, the bars move
// forward within their range, and the rows end "Completed".
void TestSetupDnlPage::setupRole()
{
    QFETCH(QString, scheme);
    Rig rig;
    // A's first md5 is given in lower case and must still match. B is phony, and C lists no md5.
    rig.components << makeComponent("A", {{"a.tgz", md5Of(fileA).toLower(), fileA.size()},
                                          {"a.part2", md5Of(fileA2), fileA2.size()}})
                   << makeComponent("B", {}, true)
                   << makeComponent("C", {{"c.tgz", QString(), fileC.size()}});
    // This ref makes B part of A. That is why row 1 reads "Included in A" in italics, has no
    // progress bar and adds nothing to totalBytes.
    rig.components.at(0)->packages.first()->refs << "b";
    // D is not selected, so it gets no row, no download and no bytes counted; that leaves 3 rows.
    auto* unselected = makeComponent("D", {{"d.tgz", QString(), 1}});
    unselected->select = SelectNo;
    rig.components << unselected;

    rig.page.setServer(serverUrl(scheme));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QCOMPARE(rig.page.tree->topLevelItemCount(), 3);
    QCOMPARE(rig.rowText(1), QStringLiteral("Included in A"));
    QVERIFY(rig.page.tree->topLevelItem(1)->font(2).italic());
    QCOMPARE(rig.components.at(1)->progressBar, nullptr);
    // 3145745 + 777 + 40000 = 3186522 bytes, the listed sizes of the three files to fetch.
    QCOMPARE(rig.page.totalBytes, qint64(fileA.size() + fileA2.size() + fileC.size()));

    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    QCOMPARE(rig.status->text(), QStringLiteral(" Download finished successfully"));
    QCOMPARE(readFile(tmpPath("a.tgz")), fileA);
    QCOMPARE(readFile(tmpPath("a.part2")), fileA2);
    QCOMPARE(readFile(tmpPath("c.tgz")), fileC);
    QVERIFY(!QFile::exists(tmpPath("d.tgz")));
    // One transfer each for a.tgz, a.part2 and c.tgz.
    QCOMPARE(rig.started.size(), 3);
    for (int row = 0; row < 3; ++row)
        QCOMPARE(rig.rowText(row), QStringLiteral("Completed"));
    QCOMPARE(rig.page.showNextButton(), int(ButtonEnabled));
    QCOMPARE(rig.page.showBackButton(), int(ButtonEnabled));
    QCOMPARE(rig.page.showStopDnlButton(), int(ButtonHidden));
    QVERIFY(boxes->texts.isEmpty());
    // Every recorded bar value lies in the bars' range of 0 to 1000.
    for (int i = 0; i < rig.barValues.size(); ++i) {
        QVERIFY(rig.barValues.at(i) >= 0 && rig.barValues.at(i) <= 1000);
    }
    // Only the network runs are required to have recorded bar values.
    if (scheme != QLatin1String("local"))
        QVERIFY(!rig.barValues.isEmpty());
}

void TestSetupDnlPage::presentFiles_data()
{
    QTest::addColumn<QByteArray>("present");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<qint64>("listedSize");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("fetched");

    // The planted c.tgz has fileC's size but different bytes. With an md5 it is kept only when
    // that md5 matches, whatever the listed size, even a listed size of 1. Without an md5 it is
    // kept when its size is within 3 bytes of the listing and the folder is not writable by
    // others. Being 4 bytes off, or mode 0777, fetches the file again.
    QByteArray const other = patterned(fileC.size(), 99);
    QTest::newRow("md5 matches") << other << md5Of(other) << qint64(fileC.size()) << 0700
                                 << false;
    QTest::newRow("md5 in lower case matches") << other << md5Of(other).toLower()
                                               << qint64(1) << 0700 << false;
    QTest::newRow("stale file") << other << md5Of(fileC) << qint64(fileC.size()) << 0700 << true;
    QTest::newRow("no md5, 3 bytes off") << other.left(other.size() - 3) << QString()
                                         << qint64(fileC.size()) << 0755 << false;
    QTest::newRow("no md5, 4 bytes off") << other.left(other.size() - 4) << QString()
                                         << qint64(fileC.size()) << 0700 << true;
    QTest::newRow("no md5, folder writable by others") << other << QString()
                                                       << qint64(fileC.size()) << 0777 << true;
}

// A present file that matches the listing is used as it is; the server's copy of
// c.tgz differs from the planted one, so the folder shows which was taken.
void TestSetupDnlPage::presentFiles()
{
    QFETCH(QByteArray, present);
    QFETCH(QString, md5);
    QFETCH(qint64, listedSize);
    QFETCH(int, folderMode);
    QFETCH(bool, fetched);

    Rig rig;
    rig.components << makeComponent("C", {{"c.tgz", md5, listedSize}});
    rig.page.setServer(serverUrl("https"));
    rig.page.setTmpDirectory(tmpPath());
    QVERIFY(writeFile(tmpPath("c.tgz"), present));
    // The mode is set before the run, so the page sees it when it judges the planted file.
    QVERIFY(::chmod(QFile::encodeName(tmpPath()).constData(), mode_t(folderMode)) == 0);
    rig.page.setComponents(rig.components);
    QVERIFY(rig.run());
    // md5Of gives upper case, so the listed value is upper-cased to compare. A fetched copy passes
    // only when no md5 was listed or the listed one is fileC's, as in the stale-file row.
    bool const md5Fits = md5.isEmpty() || md5Of(fileC) == md5.toUpper();
    QCOMPARE(rig.started.size(), fetched ? 1 : 0);
    QCOMPARE(readFile(tmpPath("c.tgz")), fetched ? fileC : present);
    QCOMPARE(rig.page.success(), !fetched || md5Fits);
}

// A download whose MD5 differs from the listing is reported and removed, so the next
// run fetches it again instead of trusting its size.
void TestSetupDnlPage::md5MismatchDeletesFile()
{
    Rig rig;
    // A's only file has a wrong md5; C comes after it in the list.
    rig.components << makeComponent("A", {{"a.part2", md5Of("not it"), fileA2.size()}})
                   << makeComponent("C", {{"c.tgz", QString(), fileC.size()}});
    rig.page.setServer(serverUrl("http"));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QVERIFY(rig.run());
    QVERIFY(!rig.page.success());
    QVERIFY(!QFile::exists(tmpPath("a.part2")));
    QVERIFY(!QFile::exists(tmpPath("c.tgz")));   // nothing after the failed file
    QVERIFY(rig.status->text().contains(QStringLiteral("MD5 sum mismatch")));
    QTRY_COMPARE(boxes->texts.size(), 1);
    QCOMPARE(boxes->texts.first(),
             QStringLiteral("Download error: Download data corrupt (MD5 sum mismatch)<p>Please "
                            "go back or cancel and repeat installation"));
    QCOMPARE(rig.page.showNextButton(), int(ButtonHidden));
    QCOMPARE(rig.page.showBackButton(), int(ButtonEnabled));
    QCOMPARE(rig.page.showCancelButton(), int(ButtonEnabled));

    // The listing corrected (a new task), the next run fetches the file afresh.
    rig.components.first()->chosen->chunks.first()->md5 = md5Of(fileA2);
    // setComponents is called again so the page takes up the changed listing.
    rig.page.setComponents(rig.components);
    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    QCOMPARE(readFile(tmpPath("a.part2")), fileA2);
}

Q_DECLARE_METATYPE(FaultServer::Mode)

void TestSetupDnlPage::failures_data()
{
    QTest::addColumn<int>("fault");   // -1: a name nginx does not have
    QTest::newRow("missing on server") << -1;
    QTest::newRow("closed without reply") << int(FaultServer::CloseWithoutReply);
    QTest::newRow("dropped mid body") << int(FaultServer::DropMidBody);
}

void TestSetupDnlPage::failures()
{
    QFETCH(int, fault);
    // For -1 the page is pointed at nginx, which has no x.tgz, and the fault server stays unused.
    // Otherwise the fault server serves 20000 bytes with the chosen fault.
    FaultServer server(fault < 0 ? FaultServer::Ok : FaultServer::Mode(fault));
    server.setBody(patterned(20000, 7));
    QVERIFY(server.start());
    Rig rig;
    rig.components << makeComponent("X", {{"x.tgz", QString(), 20000}});
    rig.page.setServer(fault < 0 ? serverUrl("http") : server.url(QStringLiteral("")));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QVERIFY(rig.run());
    QVERIFY(!rig.page.success());
    QCOMPARE(rig.status->text(), QStringLiteral(" Unsuccessful download"));
    QTRY_COMPARE(boxes->texts.size(), 1);
    // A missing file and a broken connection both report as a connection error.
    QVERIFY2(boxes->texts.first().startsWith(QStringLiteral("Connection error: Setup has "
                                                            "encountered a network problem")),
             qPrintable(boxes->texts.first()));
    QCOMPARE(rig.page.showNextButton(), int(ButtonHidden));
    QCOMPARE(rig.page.showBackButton(), int(ButtonEnabled));
}

void TestSetupDnlPage::writeError()
{
    Rig rig;
    rig.components << makeComponent("C", {{"c.tgz", QString(), fileC.size()}});
    rig.page.setServer(serverUrl("http"));
    rig.page.setTmpDirectory(tmpPath());
    QVERIFY(QDir().mkpath(tmpPath("c.tgz")));   // no file can be made at the name
    rig.page.setComponents(rig.components);
    QVERIFY(rig.run());
    QVERIFY(!rig.page.success());
    // The status line and the box speak of write rights and disk space, here caused by a folder
    // standing at the file's name.
    QCOMPARE(rig.status->text(), QStringLiteral("Check write permissions and disk space"));
    QTRY_COMPARE(boxes->texts.size(), 1);
    QCOMPARE(boxes->texts.first(),
             QStringLiteral("Write Error: Setup is unable to write download data to temporary "
                            "directory. Check that you have write permissions and that the disk "
                            "is not full"));
}

void TestSetupDnlPage::stopBeforeTransfer_data()
{
    QTest::addColumn<bool>("queued");
    QTest::newRow("before the run's first step") << false;
    QTest::newRow("file queued, its start still on the way") << true;
}

// A stop before the first transfer has begun leaves nothing to start a download, now
// or with the manager's next download.
void TestSetupDnlPage::stopBeforeTransfer()
{
    QFETCH(bool, queued);
    Rig rig;
    rig.components << makeComponent("C", {{"c.tgz", QString(), fileC.size()}});
    rig.page.setServer(serverUrl("http"));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QSignalSpy finished(&rig.page, &CSetupDnlPage::downloadHasFinished);
    rig.page.startDownload(rig.status, &rig.manager);
    if (queued)  // after the first step, before the manager's start
        QTimer::singleShot(0, &rig.page, [&rig] { rig.page.stopDownload(); });
    else
        rig.page.stopDownload();
    // Long enough for any queued step or manager start to have run, had the stop not held.
    QTest::qWait(300);
    QVERIFY(rig.started.isEmpty());
    QCOMPARE(finished.count(), 0);
    QVERIFY(!QFile::exists(tmpPath("c.tgz")));
    QCOMPARE(rig.status->text(), QStringLiteral("Download interrupted."));

    // Stopped and started again at once: the first run's step must not run beside
    // the second run's.
    rig.page.startDownload(rig.status, &rig.manager);
    rig.page.stopDownload();
    QByteArray atFinish;
    // Reading the file at the moment of the finish signal shows it was already whole when the page
    // reported success, not completed later by a leftover step.
    connect(&rig.page, &CSetupDnlPage::downloadHasFinished, this,
            [&] { atFinish = readFile(tmpPath("c.tgz")); });
    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    // One transfer only, so the stopped run's step did not start one of its own.
    QCOMPARE(rig.started.size(), 1);
    QCOMPARE(atFinish, fileC);
    QCOMPARE(readFile(tmpPath("c.tgz")), fileC);
}

void TestSetupDnlPage::stopDuringTransfer()
{
    // The stall server sends part of the body and then nothing more, leaving the transfer open
    // until the page stops it.
    FaultServer stall(FaultServer::Stall);
    stall.setBody(patterned(200000, 8));
    QVERIFY(stall.start());
    Rig rig;
    rig.components << makeComponent("S", {{"s.tgz", QString(), 200000}})
                   << makeComponent("C", {{"c.tgz", QString(), fileC.size()}});
    rig.page.setServer(stall.url(QStringLiteral("")));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QSignalSpy finished(&rig.page, &CSetupDnlPage::downloadHasFinished);
    rig.page.startDownload(rig.status, &rig.manager);
    // Half the body is in; the rest never comes.
    QTRY_COMPARE(stall.requests().size(), 1);
    // Gives the first part time to arrive, so the stop falls in the middle of the transfer.
    QTest::qWait(200);
    QVERIFY(rig.page.isRunning());
    rig.page.stopDownload();
    QTest::qWait(300);
    QCOMPARE(rig.started.size(), 1);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!rig.page.success());
    QVERIFY(!rig.page.isRunning());
    // After a stop in the middle of a transfer neither Stop nor Start shows; only Back is left to
    // press.
    QCOMPARE(rig.page.showStopDnlButton(), int(ButtonHidden));
    QCOMPARE(rig.page.showStartDnlButton(), int(ButtonHidden));
    QCOMPARE(rig.page.showBackButton(), int(ButtonEnabled));
    QCOMPARE(rig.page.showNextButton(), int(ButtonHidden));
    QCOMPARE(rig.status->text(), QStringLiteral("Download interrupted."));

    // The next run starts over and finishes.
    QVERIFY(writeFile(www.filePath("files/s.tgz"), stall.payload()));
    rig.page.setServer(serverUrl("http"));
    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    QCOMPARE(readFile(tmpPath("s.tgz")), stall.payload());
    // Removed so that later tests see only the files initTestCase wrote.
    QVERIFY(QFile::remove(www.filePath("files/s.tgz")));
}

// Listed sizes of 0 and a server that announces no length: the bars stay in range
// and the run ends normally.
void TestSetupDnlPage::unknownAndZeroSizes()
{
    FaultServer server(FaultServer::NoContentLength);
    server.setBody(patterned(300000, 9));
    QVERIFY(server.start());
    Rig rig;
    // E lists no files at all, yet its row still ends as Completed.
    rig.components << makeComponent("Z", {{"z.tgz", QString(), 0}})
                   << makeComponent("E", {});
    rig.page.setServer(server.url(QStringLiteral("")));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    QCOMPARE(readFile(tmpPath("z.tgz")), server.payload());
    for (int v : rig.barValues)
        QVERIFY(v >= 0 && v <= 1000);
    QCOMPARE(rig.rowText(1), QStringLiteral("Completed"));

    // The same in the console, where bars are printed.
    Rig console(QString(), AutoMode);
    // In AutoMode there is no window or status label; the entry lists size 0 and the server sends
    // no length.
    console.updates = new CUpdateData;
    console.updates->items << makeEntry("0001.pck", 0);
    console.page.setServer(server.url(QStringLiteral("")));
    console.page.setTmpDirectory(tmpPath("console"));
    console.page.setUpdateData(console.updates);
    StdoutCapture capture;
    bool const ok = console.run();
    QByteArray const printed = capture.finish();
    QVERIFY(ok);
    QVERIFY(console.page.success());
    // 50 bars make a full line, as updateRoleConsole shows; an unknown size must not print past
    // it.
    QVERIFY2(printed.count('|') <= 50, printed.constData());
}

// Listed sizes whose sums pass what a qint64 holds: the totals stop at its largest
// value, and the run still takes the present files and fetches the rest.
void TestSetupDnlPage::hugeListedSizes()
{
    // Ten a.part2 lines of 999999999999999999 bytes add up to about 1e19, past the qint64 limit of
    // about 9.22e18. Each total must stop at that limit rather than wrap to a negative number.
    QString const big = QStringLiteral("999999999999999999");
    QString listing;
    for (int i = 0; i < 10; ++i)
        listing += md5Of(fileA2) + " " + big + " a.part2\n";
    listing += md5Of(fileA) + QStringLiteral(" %1 a.tgz\n").arg(fileA.size());
    QDomDocument doc;
    // Both totals reach the limit, so both name patterns take in the a.part2 lines.
    doc.setContent(QStringLiteral(
        "<page><item select=\"yes\"><name>A</name><ref>a</ref><desc>d</desc><size>1</size>"
        "<subdir>a</subdir><name_pattern>a</name_pattern></item>"
        "<item select=\"yes\"><name>B</name><ref>b</ref><desc>d</desc><size>1</size>"
        "<subdir>b</subdir><name_pattern>a.part</name_pattern></item></page>"));
    Rig rig;
    CCompList::readComponents(doc.documentElement(), listing, rig.components, nullptr);
    QCOMPARE(rig.components.size(), 2);
    qint64 const largest = std::numeric_limits<qint64>::max();
    QCOMPARE(rig.components.at(0)->chosen->total, largest);
    QCOMPARE(rig.components.at(1)->chosen->total, largest);

    rig.page.setServer(serverUrl("https"));
    rig.page.setTmpDirectory(tmpPath());
    // a.part2 is planted with its listed md5, so it is taken as present despite its huge listed
    // size, and only a.tgz is fetched.
    QVERIFY(writeFile(tmpPath("a.part2"), fileA2));
    rig.page.setComponents(rig.components);
    QCOMPARE(rig.page.totalBytes, largest);
    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    QCOMPARE(rig.started.size(), 1);
    QCOMPARE(readFile(tmpPath("a.tgz")), fileA);
    // doneBytes also stops at the largest value instead of wrapping.
    QCOMPARE(rig.page.doneBytes, largest);
    for (int v : rig.barValues)
        QVERIFY(v >= 0 && v <= 1000);
    QVERIFY(boxes->texts.isEmpty());
}

void TestSetupDnlPage::updateRole_data()
{
    // A present update file is kept when its size is within 3 bytes of the listed size in either
    // direction; one 4 bytes short, or a missing one, is fetched.
    QTest::addColumn<int>("presentDelta");   // size of a present 0001.pck against the list
    QTest::addColumn<bool>("fetched");
    QTest::newRow("present, 3 bytes short") << -3 << false;
    QTest::newRow("present, 3 bytes long") << 3 << false;
    QTest::newRow("present, 4 bytes short") << -4 << true;
    QTest::newRow("not present") << 0 << true;
}

void TestSetupDnlPage::updateRole()
{
    QFETCH(int, presentDelta);
    QFETCH(bool, fetched);

    Rig rig(QStringLiteral("<next>1</next><title>Updates</title>"));
    rig.updates = new CUpdateData;
    // Only install actions download: 0001.rst with ActionNone and 0000.rst with ActionRemove get
    // no row, which leaves two rows.
    rig.updates->items << makeEntry("0001.pck", 5000) << makeEntry("0001.rst", 700, ActionNone)
                       << makeEntry("0002.pck", 6000, ActionInstallKeepRestore)
                       << makeEntry("0000.rst", 10, ActionRemove);
    rig.page.setServer(serverUrl("https"));
    rig.page.setTmpDirectory(tmpPath());
    // Filler bytes that differ from the served file, so 0001.pck keeps them only when the size
    // rule accepts the planted copy.
    QByteArray const planted(5000 + presentDelta, 'p');
    if (presentDelta != 0)
        QVERIFY(writeFile(tmpPath("0001.pck"), planted));
    rig.page.setUpdateData(rig.updates);
    QCOMPARE(rig.page.tree->topLevelItemCount(), 2);
    QCOMPARE(rig.page.tree->headerItem()->text(0), QStringLiteral("Update"));

    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    // downloadDirectory ends in a slash, as tmpPath() does.
    QCOMPARE(rig.page.downloadDirectory(), tmpPath());
    // 0002.pck is always fetched; 0001.pck is fetched only when the planted copy is rejected or
    // missing.
    QCOMPARE(rig.started.size(), fetched ? 2 : 1);
    QCOMPARE(readFile(tmpPath("0001.pck")),
             fetched ? readFile(www.filePath("files/0001.pck")) : planted);
    QCOMPARE(readFile(tmpPath("0002.pck")), readFile(www.filePath("files/0002.pck")));
    QVERIFY(!QFile::exists(tmpPath("0001.rst")));
    QCOMPARE(rig.rowText(0), QStringLiteral("Completed"));
    QCOMPARE(rig.rowText(1), QStringLiteral("Completed"));
    // After the run the entry holds no progress bar.
    QCOMPARE(rig.updates->items.at(0)->progressBar, nullptr);
}

void TestSetupDnlPage::updateRoleConsole()
{
    Rig rig(QString(), AutoMode);
    rig.updates = new CUpdateData;
    rig.updates->items << makeEntry("0001.pck", 5000) << makeEntry("0002.pck", 6000);
    rig.page.setServer(serverUrl("http"));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setUpdateData(rig.updates);
    StdoutCapture capture;
    bool const ok = rig.run();
    QString const printed = QString::fromLatin1(capture.finish());
    QVERIFY(ok);
    QVERIFY(rig.page.success());
    // Each file prints its name after five spaces, followed by a full line of 50 bars. A blank
    // line and the success text come after the last file.
    QString const bars(50, QLatin1Char('|'));
    QVERIFY2(printed.startsWith("     0001.pck: " + bars + "\n     0002.pck: " + bars + "\n\n"
                                + " ... Download finished successfully"),
             qPrintable(printed));
}

void TestSetupDnlPage::emptyList()
{
    Rig rig;
    rig.page.setServer(serverUrl("http"));
    rig.page.setTmpDirectory(tmpPath());
    // With nothing listed, success stays false until a run, and the run then finishes with the
    // success text and no transfers.
    rig.page.setComponents({});
    QVERIFY(!rig.page.success());
    QVERIFY(rig.run());
    QVERIFY(rig.page.success());
    QCOMPARE(rig.status->text(), QStringLiteral(" Download finished successfully"));
    QVERIFY(rig.started.isEmpty());
}

// Without a Next button in the task the page moves on by itself a second after a
// successful run, and never after a failed one.
void TestSetupDnlPage::autoForward()
{
    Rig rig(QStringLiteral("<back>1</back><title>t</title>"));
    rig.components << makeComponent("C", {{"c.tgz", QString(), fileC.size()}});
    rig.page.setServer(serverUrl("http"));
    rig.page.setTmpDirectory(tmpPath());
    rig.page.setComponents(rig.components);
    QSignalSpy forward(&rig.page, &CSetupPage::moveForward);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig.run());
    // Measured from the finish, so the delay before the move forward excludes the download itself.
    qint64 const finishedAt = clock.elapsed();
    QVERIFY(forward.isEmpty());
    QVERIFY(forward.wait(3000));
    // The move comes about a second after the finish; checking for 900 ms leaves room for timer
    // slack.
    QVERIFY(clock.elapsed() - finishedAt >= 900);
    QCOMPARE(rig.page.showNextButton(), int(ButtonHidden));

    // A wrong md5 and a removed file force a fetch that fails.
    rig.components.first()->chosen->chunks.first()->md5 = md5Of("wrong");
    QVERIFY(QFile::remove(tmpPath("c.tgz")));
    rig.page.setComponents(rig.components);
    forward.clear();
    QVERIFY(rig.run());
    QVERIFY(!rig.page.success());
    // Waits past the second that the successful run needed before it moved on.
    QTest::qWait(1300);
    QVERIFY(forward.isEmpty());
}

QTEST_MAIN(TestSetupDnlPage)
#include "tst_setup_dnlpage.moc"
