#include "support/faultserver.h"
#include "support/stdout_capture.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "support/unprivileged.h"
#include "update_demo.h"

#include "shell/setup_functions.h"
#include "update/update_lock.h"
#include "toolkit/qtx_xmlutils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

// Check and auto runs of the real program on the update road, each a child process
// started from the demo installations, against the demo servers as local directories
// and over the test nginx (HTTP, and HTTPS with the test CA as the only trusted one).
class TestSetupUpdateRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void checkSilentCounts_data();
    void checkSilentCounts();
    void checkActive_data();
    void checkActive();
    void autoRunsInstallEveryNewUpdate_data();
    void autoRunsInstallEveryNewUpdate();
    void autoRunFailures_data();
    void autoRunFailures();
    void failedInstallCountsAsNew_data();
    void failedInstallCountsAsNew();
    void unfinishedStepSaysWhy_data();
    void unfinishedStepSaysWhy();
    void refusalsSayWhy_data();
    void refusalsSayWhy();
    void refusedAtFirstTarget_data();
    void refusedAtFirstTarget();
    void serverInstallStaysMarked_data();
    void serverInstallStaysMarked();
    void autoDownloadOnly_data();
    void autoDownloadOnly();
    void unrecordedRestoreBundlesGo_data();
    void unrecordedRestoreBundlesGo();
    void markIsSyncedBeforeItsStep();
    void unwritableRestoreListLeavesNoRecord();
    void timeoutEndsRunWhileListIsFetched_data();
    void timeoutEndsRunWhileListIsFetched();
    void timeoutSparesRunWithPages();
    void listThatIsNoListOrNeverComes_data();
    void listThatIsNoListOrNeverComes();

private:
    QString uriFor(QString const& mode, QString const& transport) const;
    bool setInstalled(QString const& mode, QStringList const& ids);
    void changeServer(QString const& mode, QString const& change);
    QByteArray checkFile() const { return updatedemo::readAll(checkPath()); }
    QString checkPath() const { return work.path() + "/check.txt"; }
    QByteArray expectedAutoText(QString const& mode, QStringList const& ids, bool expert);
    QByteArray engineText(QString const& mode, QStringList const& ids);
    bool reachBlockingUpdate(QString const& mode);
    QMap<QString, QByteArray> restoreFiles(QString const& mode) const;
    QMap<QString, QByteArray> neverFailedRestoreFiles(QString const& mode);
    updatedemo::RunResult runAs(bool nobody, QString const& mode, QStringList const& args);

    QString bin;
    QTemporaryDir work;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
    velxtest::TestCa ca;
    velxtest::TestNginx nginx;
    velxtest::FaultServer silent{velxtest::FaultServer::Silent};
    velxtest::FaultServer redirector{velxtest::FaultServer::Redirect};
    QString certDir;
    QMap<QString, QMap<QString, QByteArray>> neverFailed;  // restore files once 004 is in
};

namespace {

QByteArray info(QString const& text)
{
    return " ... " + html2plain(text, "     ", 72).toLatin1();
}

CUpdateData* serverList(QString const& dir)
{
    auto* list = new CUpdateData(nullptr);
    list->readUpdates(dir + "updates.xml", false);
    return list;
}

} // namespace

void TestSetupUpdateRuns::initTestCase()
{
    bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    const QString error = updatedemo::prepareDemoRuns(work, bin, demo, runner);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // "slow" serves the local demo's task, but its update list never comes.
    QVERIFY(silent.start());
    // "redirect" and "portal" serve it too; their update list is a redirection with a
    // small page, or a captive portal's well-formed XHTML page.
    redirector.setLocation("http://127.0.0.1/portal/login");
    QVERIFY(redirector.start());
    for (char const* server : {"slow", "redirect", "portal"}) {
        QVERIFY(QDir().mkpath(demo.root + "/" + server + "/update"));
        QVERIFY(QFile::copy(demo.server("local") + "sm_task.xml",
                            demo.root + "/" + server + "/update/sm_task.xml"));
    }
    // "paced" is the local demo's server at 1 MB/s, so its downloads take a while.
    const QString config = QString("location = /slow/update/updates.xml { proxy_pass "
                                   "http://127.0.0.1:%1; proxy_read_timeout 120s; }\n"
                                   "location /paced/ { alias %2; limit_rate 1m; }\n"
                                   "location = /redirect/update/updates.xml { proxy_pass "
                                   "http://127.0.0.1:%3; }\n"
                                   "location = /portal/update/updates.xml { default_type "
                                   "application/xhtml+xml; return 200 '<?xml version=\"1.0\"?>"
                                   "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>"
                                   "Welcome</title></head><body><p>Log in to use the network."
                                   "</p></body></html>'; }")
                               .arg(silent.port())
                               .arg(demo.server("local"))
                               .arg(redirector.port());
    QVERIFY2(ca.create(), qPrintable(ca.errorText()));
    QVERIFY2(nginx.start(demo.root, &ca, config), qPrintable(nginx.errorText()));
    if (updatedemo::TrustedChild::available()) {
        certDir = work.path() + "/certs";
        QVERIFY(updatedemo::TrustedChild::makeCertDir(ca.caCertPath(), certDir));
    }
}

void TestSetupUpdateRuns::init()
{
    QFile::remove(checkPath());
    QVERIFY(demo.reset("local"));
    QVERIFY(demo.reset("server"));
    runner.certDir.clear();
}

QString TestSetupUpdateRuns::uriFor(QString const& mode, QString const& transport) const
{
    if (transport == "http")
        return nginx.httpUrl(mode + "/update").toString();
    if (transport == "https" || transport == "untrusted")
        return nginx.httpsUrl(mode + "/update").toString();
    return demo.server(mode);
}

// Only the counts matter to a check run, so a restore list of server records serves
// in either restore mode.
bool TestSetupUpdateRuns::setInstalled(QString const& mode, QStringList const& ids)
{
    QScopedPointer<CUpdateData> server(serverList(demo.server(mode)));
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    for (QString const& id : ids) {
        auto* record = new CUpdateItem;
        record->Copy(server->findUpdate(id));
        restore.items.append(record);
    }
    return restore.writeUpdates(demo.restore(mode) + "restores.xml").isEmpty();
}

// Damages what the server offers, as the row names it.
void TestSetupUpdateRuns::changeServer(QString const& mode, QString const& change)
{
    const QString dir = demo.server(mode);
    if (change.isEmpty())
        return;
    if (change == "expired") {
        QByteArray task = updatedemo::readAll(dir + "sm_task.xml");
        QVERIFY(task.contains("<expired>no</expired>"));
        task.replace("<expired>no</expired>", "<expired>yes</expired>");
        QVERIFY(treesnap::writeFile(dir + "sm_task.xml", task));
    } else if (change == "garbled list") {
        QVERIFY(treesnap::writeFile(dir + "updates.xml", "<updates><update><id>002</id>"));
    } else if (change == "corrupt list") {
        QByteArray list = updatedemo::readAll(dir + "updates.xml");
        const int at = list.lastIndexOf("<size>");
        QVERIFY(at > 0);
        list.remove(at, list.indexOf("</size>", at) + 7 - at);  // a required element
        QVERIFY(treesnap::writeFile(dir + "updates.xml", list));
    } else if (change == "no list") {
        QVERIFY(QFile::remove(dir + "updates.xml"));
    } else if (change == "300 new") {
        CUpdateData list(nullptr);
        for (int i = 1; i <= 300; ++i) {
            auto* item = new CUpdateItem;
            item->id = QString("%1").arg(i, 4, 10, QLatin1Char('0'));
            item->date = "16/12/2026";
            item->description = "bulk update";
            item->checksum = QString(32, 'A');
            item->size = item->fullsize = 100;
            list.items.append(item);
        }
        QVERIFY(list.writeUpdates(dir + "updates.xml").isEmpty());
    } else if (change == "restore list cut") {
        const QString path = demo.restore(mode) + "restores.xml";
        const QByteArray list = updatedemo::readAll(path);
        QVERIFY(treesnap::writeFile(path, list.left(list.size() * 6 / 10)));
    } else if (change == "install of the last record marked") {
        const QStringList ids = updatedemo::restoreIds(demo.restore(mode));
        QVERIFY(treesnap::writeFile(demo.restore(mode) + "update.mark",
                                    ("install\n" + ids.last() + "\n" + mode + "\n").toLatin1()));
    } else {
        QFAIL(qPrintable("unknown change " + change));
    }
}

void TestSetupUpdateRuns::checkSilentCounts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("code");

    const QStringList first{"001"};
    const QStringList toBlocking{"001", "002", "003"};
    QTest::newRow("local dir, demo as made") << "local" << "dir" << first << QStringList() << ""
                                             << QByteArray("2 3") << 2;
    QTest::newRow("server over http") << "server" << "http" << first << QStringList() << ""
                                      << QByteArray("2 3") << 2;
    QTest::newRow("local over https") << "local" << "https" << first << QStringList() << ""
                                      << QByteArray("2 3") << 2;
    QTest::newRow("server over https") << "server" << "https" << first << QStringList() << ""
                                       << QByteArray("2 3") << 2;
    QTest::newRow("https, certificate not trusted") << "server" << "untrusted" << first
                                                    << QStringList() << "" << QByteArray("-1") << 255;
    QTest::newRow("nothing installed: cut at the blocking update")
        << "local" << "dir" << QStringList() << QStringList() << "" << QByteArray("3 3") << 3;
    QTest::newRow("blocking installed: on hold cut") << "local" << "dir" << toBlocking << QStringList()
                                                     << "" << QByteArray("1 4") << 1;
    QTest::newRow("blocking installed, expert") << "local" << "dir" << toBlocking
                                                << QStringList{"-expert"} << ""
                                                << QByteArray("2 5") << 2;
    QTest::newRow("up to date") << "server" << "dir" << QStringList{"001", "002", "003", "004"}
                                << QStringList() << "" << QByteArray("0 4") << 0;
    QTest::newRow("on-hold update installed: never below 0")
        << "server" << "dir" << QStringList{"001", "002", "003", "004", "005"} << QStringList() << ""
        << QByteArray("0 4") << 0;
    QTest::newRow("expired title") << "local" << "dir" << first << QStringList() << "expired"
                                   << QByteArray("254 3") << 254;
    QTest::newRow("expired title over http") << "server" << "http" << first << QStringList()
                                             << "expired" << QByteArray("254 3") << 254;
    QTest::newRow("list not well-formed") << "local" << "dir" << first << QStringList()
                                          << "garbled list" << QByteArray("-1") << 255;
    QTest::newRow("list lacks a required element") << "server" << "http" << first << QStringList()
                                                   << "corrupt list" << QByteArray("-1") << 255;
    QTest::newRow("list missing on the server") << "local" << "http" << first << QStringList()
                                                << "no list" << QByteArray("-1") << 255;
    QTest::newRow("restore list cut short") << "local" << "dir" << toBlocking << QStringList()
                                            << "restore list cut" << QByteArray("-1") << 255;
    QTest::newRow("restore list misaligned with the server's")
        << "local" << "dir" << QStringList{"001", "003"} << QStringList() << ""
        << QByteArray("-1") << 255;
    // Its next window or auto run rolls it back and installs it again.
    QTest::newRow("local install cut short: counted as new")
        << "local" << "dir" << QStringList{"001", "002"} << QStringList()
        << "install of the last record marked" << QByteArray("2 3") << 2;
    QTest::newRow("server install recorded: it stands")
        << "server" << "dir" << QStringList{"001", "002"} << QStringList()
        << "install of the last record marked" << QByteArray("1 3") << 1;
    QTest::newRow("300 new updates: exit code capped") << "local" << "dir" << QStringList()
                                                       << QStringList() << "300 new"
                                                       << QByteArray("300 300") << 253;
}

void TestSetupUpdateRuns::checkSilentCounts()
{
    QFETCH(QString, mode);
    QFETCH(QString, transport);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, extra);
    QFETCH(QString, change);
    QFETCH(QByteArray, expected);
    QFETCH(int, code);
    if (transport == "https") {
        if (certDir.isEmpty())
            QSKIP("needs root and unshare to let the child trust the test CA");
        runner.certDir = certDir;
    }
    QVERIFY(setInstalled(mode, installed));
    changeServer(mode, change);
    const QByteArray restores = updatedemo::readAll(demo.restore(mode) + "restores.xml");
    const treesnap::Tree before = treesnap::snapshot(demo.install(mode));

    const updatedemo::RunResult r = runner.run(
        demo.program(mode), QStringList{"-uri", uriFor(mode, transport)} + extra
                                + QStringList{"-check-silent", checkPath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(checkFile(), expected);
    QCOMPARE(r.exitCode, code);
    QCOMPARE(r.output, QByteArray());  // a silent check prints nothing
    // and changes nothing
    QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), restores);
    const QStringList d = treesnap::diff(before, treesnap::snapshot(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
}

void TestSetupUpdateRuns::checkActive_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("code");
    QTest::newRow("new updates: window stays") << "local" << QStringList{"001"} << "" << true
                                               << QByteArray() << -1;
    QTest::newRow("server mode, new updates") << "server" << QStringList{"001"} << "" << true
                                              << QByteArray() << -1;
    QTest::newRow("up to date: hidden run ends")
        << "server" << QStringList{"001", "002", "003", "004"} << "" << false << QByteArray("0 4") << 0;
    QTest::newRow("unreadable list: hidden run ends") << "local" << QStringList{"001"}
                                                      << "garbled list" << false
                                                      << QByteArray("-1") << 255;
}

// The window of an active check opens only when there are new updates; once it is
// open, the time-out no longer ends the run.
void TestSetupUpdateRuns::checkActive()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, installed);
    QFETCH(QString, change);
    QFETCH(bool, shown);
    QFETCH(QByteArray, expected);
    QFETCH(int, code);
    QVERIFY(setInstalled(mode, installed));
    changeServer(mode, change);
    // A hidden run ends by itself well before its time-out, however slow the build; a
    // shown window must outlast its time-out, which is kept short to keep the test short,
    // yet longer than a sanitized start on a busy core takes to show the window.
    const int timeout = shown ? 10000 : 60000;
    // The check file's look-ahead would eat "-check-active -timeout": it goes first.
    const QStringList args{"-uri", demo.server(mode), "-check-active", "-timeout",
                           QString::number(timeout), "-check-silent", checkPath(), "-check-active"};
    const updatedemo::RunResult r = runner.run(demo.program(mode), args, timeout + 3500);
    if (shown) {
        QVERIFY2(!r.finished, "a check run with new updates must stay open in its window");
        QVERIFY(!QFile::exists(checkPath()));
        return;
    }
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.elapsed < timeout, "the hidden run must end by itself");
    QCOMPARE(checkFile(), expected);
    QCOMPARE(r.exitCode, code);
}

// What an auto run in this demo must print: the run's own lines around the update
// engine's report of each update, which the engine gives for the same installation.
QByteArray TestSetupUpdateRuns::expectedAutoText(QString const& mode, QStringList const& ids, bool expert)
{
    QScopedPointer<CUpdateData> server(serverList(demo.server(mode)));
    QByteArray text = "\n VELX 7.1 AutoUpdate v2.01\n\n";
    text += info("Checking for updates");
    if (ids.isEmpty())
        return text + info("No new updates detected. Your system is up-to-date.<br>Nothing to do.");
    QString list = QString("%1 new update(s) detected:<br>").arg(ids.size());
    QStringList kept, files;  // restore bundles to keep come before the updates
    for (QString const& id : ids) {
        const CUpdateItem* item = server->findUpdate(id);
        list += "<br>" + id + ":<br>" + QString(id.size() + 1, '~') + "<br>"
                + qtx::getHTMLString(item->description);
        if (expert && item->onhold && mode == "server")
            kept << id + ".rst";
        files << id + ".pck";
    }
    files = kept + files;
    text += info(list + "<br>");
    text += info("Downloading updates<br>");
    for (QString const& file : files)
        text += "     " + file.toLatin1() + ": " + QByteArray(50, '|') + "\n";
    text += "\n" + info(" Download finished successfully");
    text += info("Installing<br>");
    text += engineText(mode, ids);
    text += "\n --- DONE.\n\n";
    text += info("Finished");
    return text;
}

// The engine's own lines for applying ids to the installation as it is now, the way the
// update page applies them; the installation is put back afterwards.
QByteArray TestSetupUpdateRuns::engineText(QString const& mode, QStringList const& ids)
{
    const QString tmp = demo.restore(mode) + "tmp/";
    CUpdateData server(nullptr);
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    if (!server.readUpdates(demo.server(mode) + "updates.xml", false).isEmpty()
        || !restore.readUpdates(demo.restore(mode) + "restores.xml", false).isEmpty()
        || !treesnap::copyTree(demo.install(mode), work.path() + "/saved"))
        return "cannot prepare the engine's run";
    QDir().mkpath(tmp);
    StdoutCapture capture;
    QString error;
    for (QString const& id : ids) {
        QFile::copy(demo.server(mode) + id + ".pck", tmp + id + ".pck");
        const CUpdateItem* item = server.findUpdate(id);
        error += mode == "local" ? server.applyUpdate(id, item->checksum, tmp, demo.install(mode),
                                                      &restore, demo.restore(mode), true, false)
                                 : server.applyUpdate(id, item->checksum, tmp, demo.install(mode),
                                                      nullptr, QString(), true, false);
    }
    QByteArray text = capture.finish();
    if (!error.isEmpty())
        text += "engine: " + error.toLatin1();
    if (!treesnap::copyTree(work.path() + "/saved", demo.install(mode)))
        text += "cannot put the installation back";
    return text;
}

void TestSetupUpdateRuns::autoRunsInstallEveryNewUpdate_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QStringList>("secondRun");
    QTest::addColumn<QStringList>("keptRestoreBundles");
    QTest::newRow("local restore mode") << "local" << "dir" << false << QStringList{"004"}
                                        << QStringList{"001.rst", "002.rst", "003.rst", "004.rst"};
    QTest::newRow("server restore mode, expert, https") << "server" << "https" << true
                                                        << QStringList{"004", "005"}
                                                        << QStringList{"005.rst"};
}

// Three auto runs one after the other: the blocking update stops the first at 003, the
// second installs what 003 unblocked, the third finds nothing to do. After each run
// the installation and its restore list are exactly what they must be.
void TestSetupUpdateRuns::autoRunsInstallEveryNewUpdate()
{
    QFETCH(QString, mode);
    QFETCH(QString, transport);
    QFETCH(bool, expert);
    QFETCH(QStringList, secondRun);
    QFETCH(QStringList, keptRestoreBundles);
    if (transport == "https") {
        if (certDir.isEmpty())
            QSKIP("needs root and unshare to let the child trust the test CA");
        runner.certDir = certDir;
    }
    const QStringList firstRun{"002", "003"};
    QStringList installed{"001"};
    const QStringList args = QStringList{"-uri", uriFor(mode, transport)}
                             + (expert ? QStringList{"-expert"} : QStringList()) + QStringList{"-auto"};
    int logSize = 0;
    for (QStringList const& ids : {firstRun, secondRun, QStringList()}) {
        const QString step = mode + " run installing " + (ids.isEmpty() ? "nothing" : ids.join(','));
        const QByteArray expected = expectedAutoText(mode, ids, expert);
        const QByteArray restores = updatedemo::readAll(demo.restore(mode) + "restores.xml");
        const updatedemo::RunResult r = runner.run(demo.program(mode), args);
        QVERIFY2(r.finished, qPrintable(step + ":\n" + r.output));
        QCOMPARE(r.output, expected);
        QCOMPARE(r.exitCode, 0);
        installed += ids;
        QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), installed);
        const QStringList d = treesnap::diff(demo.expected(mode, installed.last()),
                                             updatedemo::installedTree(demo.install(mode)));
        QVERIFY2(d.isEmpty(), qPrintable(step + ":\n" + d.join('\n')));
        if (ids.isEmpty()) {  // nothing to do: nothing written
            QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), restores);
            continue;
        }
        QVERIFY2(!QFile::exists(demo.restore(mode) + "tmp"), qPrintable(step));
        QVERIFY2(!QFile::exists(demo.restore(mode) + "task.bean"), qPrintable(step));
        const QByteArray log = updatedemo::readAll(demo.restore(mode) + "update.log");
        QVERIFY2(log.size() > logSize && log.contains("]\n"), qPrintable(step + ": update.log\n" + log));
        logSize = log.size();
    }
    QCOMPARE(QDir(demo.restore(mode)).entryList({"*.rst"}, QDir::Files), keptRestoreBundles);
}

void TestSetupUpdateRuns::autoRunFailures_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QStringList>("mended");  // installed after the next run
    const QStringList toBlocking{"001", "002", "003"};
    QTest::newRow("missing bundle: nothing applied") << "local" << "missing" << 2
                                                     << QStringList{"001"}
                                                     << QByteArray(" Unsuccessful download")
                                                     << toBlocking;
    QTest::newRow("server mode, missing bundle") << "server" << "missing" << 2 << QStringList{"001"}
                                                 << QByteArray(" Unsuccessful download")
                                                 << toBlocking;
    QTest::newRow("damaged bundle: stops at it") << "local" << "damaged" << 1
                                                 << QStringList{"001", "002"}
                                                 << QByteArray("MD5 sum mismatch") << toBlocking;
    QTest::newRow("server mode, damaged bundle") << "server" << "damaged" << 1
                                                 << QStringList{"001", "002"}
                                                 << QByteArray("MD5 sum mismatch") << toBlocking;
    // Cut, and listed with the cut file's checksum and size: only reading it whole finds
    // the damage, before anything changed, so nothing is recorded.
    QTest::newRow("bundle cut, listed as cut") << "local" << "cut" << 1 << QStringList{"001", "002"}
                                               << QByteArray("003.pck':\n     ends early") << toBlocking;
    QTest::newRow("server mode, bundle cut, listed as cut")
        << "server" << "cut" << 1 << QStringList{"001", "002"} << QByteArray("003.pck':\n     ends early")
        << toBlocking;
    // The installed 002 and 003 no longer match the server and must be rolled back
    // first, but the server has no restore bundle for the old records. Once mended,
    // the next run goes on past the blocking 003.
    QTest::newRow("server mode, installed update republished")
        << "server" << "republished" << 2 << toBlocking
        << QByteArray("/restore/tmp/003.rst\n     to\n") << (toBlocking + QStringList{"004"});
}

// A bundle that does not come, or comes damaged, or an installed update that the
// server has republished: the installation and its restore list stay at the last
// update that went in whole, the run says why, its exit code counts what is still
// new, and once the server is mended the next run finishes the job.
void TestSetupUpdateRuns::autoRunFailures()
{
    QFETCH(QString, mode);
    QFETCH(QString, damage);
    QFETCH(int, code);
    QFETCH(QStringList, installed);
    QFETCH(QByteArray, printed);
    QFETCH(QStringList, mended);
    const QStringList args{"-uri", demo.server(mode), "-auto"};
    const QString bundle = demo.server(mode) + (damage == "republished" ? "updates.xml" : "003.pck");
    const QByteArray good = updatedemo::readAll(bundle);
    const QByteArray goodList = updatedemo::readAll(demo.server(mode) + "updates.xml");
    if (damage == "missing") {
        QVERIFY(QFile::remove(bundle));
    } else if (damage == "republished") {
        const updatedemo::RunResult first = runner.run(demo.program(mode), args);
        QVERIFY2(first.finished && first.exitCode == 0, first.output.constData());
        QScopedPointer<CUpdateData> list(serverList(demo.server(mode)));
        list->findUpdate("002")->checksum = QString(32, 'E');
        QVERIFY(list->writeUpdates(bundle).isEmpty());
    } else if (damage == "cut") {
        const QByteArray cut = good.left(good.size() * 6 / 10);
        QVERIFY(treesnap::writeFile(bundle, cut));
        QScopedPointer<CUpdateData> list(serverList(demo.server(mode)));
        CUpdateItem* item = list->findUpdate("003");
        item->checksum = treesnap::md5Hex(cut);
        item->size = item->fullsize = cut.size();
        QVERIFY(list->writeUpdates(demo.server(mode) + "updates.xml").isEmpty());
    } else {
        QByteArray bad = good;
        for (int i = bad.size() / 2; i < bad.size() / 2 + 64; ++i)
            bad[i] = char(bad[i] ^ 0x5a);
        QVERIFY(treesnap::writeFile(bundle, bad));
    }
    const QByteArray restores = updatedemo::readAll(demo.restore(mode) + "restores.xml");
    updatedemo::RunResult r = runner.run(demo.program(mode), args);
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.output.contains(printed), r.output.right(600).constData());
    QCOMPARE(r.exitCode, code);
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), installed);
    if (damage == "missing" || damage == "republished")
        QCOMPARE(updatedemo::readAll(demo.restore(mode) + "restores.xml"), restores);
    if (installed.size() > 1)
        QVERIFY2(r.output.contains("THERE WERE ERRORS"), r.output.constData());
    QStringList d = treesnap::diff(demo.expected(mode, installed.last()),
                                   updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    // A damaged bundle must not stay behind to be taken again as present.
    if (damage == "damaged")
        QVERIFY(!QFile::exists(demo.restore(mode) + "tmp/003.pck"));

    QVERIFY(treesnap::writeFile(bundle, good));
    if (damage == "cut")
        QVERIFY(treesnap::writeFile(demo.server(mode) + "updates.xml", goodList));
    r = runner.run(demo.program(mode), args);
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), mended);
    d = treesnap::diff(demo.expected(mode, mended.last()),
                       updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    if (damage != "cut")
        return;
    // and the one after goes on past the blocking update, with nothing left in its way
    r = runner.run(demo.program(mode), args);
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    QVERIFY2(!r.output.contains("cannot rename"), r.output.constData());
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), mended + QStringList{"004"});
    d = treesnap::diff(demo.expected(mode, "004"), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
}

namespace {

bool chattr(QString const& flag, QString const& path)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("chattr", {flag, path});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool giveToNobody(QString const& root)
{
    const unsigned id = velxtest::Unprivileged::nobodyId;
    bool ok = ::lchown(QFile::encodeName(root).constData(), id, id) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), id, id) == 0 && ok;
    return ok;
}

// A text as the bundle format stores it: UTF-16, big-endian.
QByteArray utf16(QString const& text)
{
    QByteArray bytes;
    for (QChar c : text)
        bytes.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
    return bytes;
}

// Undoes an obstacle when the test ends, also when it fails half-way.
struct Undo
{
    std::function<void()> step;
    ~Undo() { run(); }
    void run()
    {
        if (step)
            step();
        step = nullptr;
    }
};

} // namespace

// The demo as far as its blocking update, 003; kept after the first time, so later rows
// start from a copy.
bool TestSetupUpdateRuns::reachBlockingUpdate(QString const& mode)
{
    const QString saved = work.path() + "/at-003-" + mode;
    if (QFileInfo::exists(saved))
        return treesnap::copyTree(saved, demo.install(mode).chopped(1));
    const updatedemo::RunResult r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-auto"});
    if (!r.finished || r.exitCode != 0
        || updatedemo::restoreIds(demo.restore(mode)) != QStringList{"001", "002", "003"})
        return false;
    return treesnap::copyTree(demo.install(mode).chopped(1), saved);
}

// The restore list file and the restore bundles, by name.
QMap<QString, QByteArray> TestSetupUpdateRuns::restoreFiles(QString const& mode) const
{
    QMap<QString, QByteArray> files;
    const QDir dir(demo.restore(mode));
    for (QString const& name : dir.entryList({"restores.xml", "*.rst"}, QDir::Files))
        files.insert(name, updatedemo::readAll(dir.filePath(name)));
    return files;
}

// What the restore directory holds once 004 went in at the first try.
QMap<QString, QByteArray> TestSetupUpdateRuns::neverFailedRestoreFiles(QString const& mode)
{
    if (neverFailed.contains(mode))
        return neverFailed.value(mode);
    if (!reachBlockingUpdate(mode))
        return {};
    const updatedemo::RunResult r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-auto"});
    if (!r.finished || r.exitCode != 0
        || !treesnap::diff(demo.expected(mode, "004"), updatedemo::installedTree(demo.install(mode))).isEmpty())
        return {};
    neverFailed.insert(mode, restoreFiles(mode));
    return neverFailed.value(mode);
}

updatedemo::RunResult TestSetupUpdateRuns::runAs(bool nobody, QString const& mode,
                                                 QStringList const& args)
{
    if (!nobody)
        return runner.run(demo.program(mode), args);
    const velxtest::Unprivileged::Result u =
        velxtest::Unprivileged::run(demo.program(mode), args, work.path(), 60000, runner.env);
    updatedemo::RunResult r;
    r.started = r.finished = u.exitCode >= 0;
    r.exitCode = u.exitCode;
    r.output = u.output.toLatin1();
    return r;
}

void TestSetupUpdateRuns::failedInstallCountsAsNew_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("nobody");  // the folder is not writable for nobody; else immutable
    QTest::addColumn<QString>("path"); // what 004 cannot change, in the installation
    QTest::newRow("local, a later file's folder that the user cannot write")
        << "local" << true << "share/velx/data";
    QTest::newRow("server, a later file's folder that the user cannot write")
        << "server" << true << "share/velx/data";
    // Refused at its first target: nothing changes, nothing stays marked or recorded.
    QTest::newRow("local, the first file's folder that the user cannot write")
        << "local" << true << "bin";
    QTest::newRow("server, the first file's folder that the user cannot write")
        << "server" << true << "bin";
    QTest::newRow("local, an immutable file") << "local" << false << "share/velx/data/table-00.dat";
    QTest::newRow("server, an immutable folder") << "server" << false << "share/velx/data";
    // Every file written, the mode of etc/velx.conf refused: the step is not done.
    QTest::newRow("local, a mode that cannot be set") << "local" << false << "etc/velx.conf";
    QTest::newRow("server, a mode that cannot be set") << "server" << false << "etc/velx.conf";
}

// 004 cannot write all its files. The run says so, counts 004 as new in its exit code and
// check file, and so does a check after it; once the cause is gone the next run brings
// the tree and the restore data of a run that never failed.
void TestSetupUpdateRuns::failedInstallCountsAsNew()
{
    QFETCH(QString, mode);
    QFETCH(bool, nobody);
    QFETCH(QString, path);
    if (::geteuid() != 0)
        QSKIP("needs root: to run the program as nobody, or for chattr");
    if (nobody && !velxtest::Unprivileged::available())
        QSKIP("needs setpriv to run the program as nobody");
    const QMap<QString, QByteArray> wanted = neverFailedRestoreFiles(mode);
    QVERIFY2(!wanted.isEmpty(), "the run that never failed did not go through");
    QVERIFY(reachBlockingUpdate(mode));
    const QString restore = demo.restore(mode);
    const QString blocked = demo.install(mode) + path;
    const QByteArray nativeBlocked = QFile::encodeName(blocked);
    QString check = checkPath();
    Undo undo;
    if (nobody) {
        // nobody owns the installation and may write all of it but the obstacle
        const QString config = work.path() + "/config";
        QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
        QVERIFY(giveToNobody(demo.install(mode)) && giveToNobody(config));
        check = config + "/check.txt";
        QFile::remove(check);
        const mode_t old = mode_t(treesnap::modeOf(blocked));
        QVERIFY(::chmod(nativeBlocked.constData(), 0555) == 0);
        undo.step = [=] { ::chmod(nativeBlocked.constData(), old); };
    } else {
        if (!chattr("+i", blocked))
            QSKIP("chattr +i does not work on this file system");
        undo.step = [=] { chattr("-i", blocked); };
    }
    const QStringList uri{"-uri", demo.server(mode)};

    updatedemo::RunResult r = runAs(nobody, mode, uri + QStringList{"-check-silent", check, "-auto"});
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.output.contains("THERE WERE ERRORS") && r.output.contains(nativeBlocked),
             r.output.constData());
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(updatedemo::readAll(check), QByteArray("1 4"));
    // 004 stays marked once it changed the tree: local restore mode keeps the record of
    // its restore bundle, which the mark counts as new; server restore mode records
    // nothing. Refused at its first file it leaves neither mark nor record.
    const bool refusedAtFirst = path == "bin";
    if (refusedAtFirst)
        QVERIFY(!QFile::exists(restore + "update.mark"));
    else
        QCOMPARE(updatedemo::readAll(restore + "update.mark"), ("install\n004\n" + mode + "\n").toLatin1());
    const QStringList recorded = mode == "local" && !refusedAtFirst
                                     ? QStringList{"001", "002", "003", "004"}
                                     : QStringList{"001", "002", "003"};
    QCOMPARE(updatedemo::restoreIds(restore), recorded);
    const QByteArray log = updatedemo::readAll(restore + "update.log");
    const QByteArray record = log.mid(log.lastIndexOf("\n["));
    QVERIFY2(record.contains(nativeBlocked) && record.contains("THERE WERE ERRORS"), log.constData());

    QFile::remove(check);
    r = runAs(nobody, mode, uri + QStringList{"-check-silent", check});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(updatedemo::readAll(check), QByteArray("1 4"));

    undo.run();
    r = runAs(nobody, mode, uri + QStringList{"-auto"});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003", "004"}));
    const QStringList d = treesnap::diff(demo.expected(mode, "004"), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QCOMPARE(restoreFiles(mode), wanted);
    QVERIFY(!QFile::exists(restore + "update.mark"));
    QVERIFY2(!QFile::exists(restore + "tmp"), qPrintable(QDir(restore + "tmp").entryList().join(' ')));
}

void TestSetupUpdateRuns::unfinishedStepSaysWhy_data()
{
    QTest::addColumn<QString>("damage");  // of the marked update's restore bundle
    QTest::addColumn<QString>("reason");
    QTest::newRow("restore bundle gone") << "gone" << "Cannot open restorepackage '%1'";
    QTest::newRow("a name in its header changed") << "renamed" << "MD5 sum mismatch for restorepackage '%1";
}

// An auto run that cannot finish the step an earlier run left marked says why on the
// terminal and in the update log, and changes nothing.
void TestSetupUpdateRuns::unfinishedStepSaysWhy()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    const QString mode = "local";
    QVERIFY(reachBlockingUpdate(mode));
    const QString restore = demo.restore(mode);
    const QString bundle = restore + "003.rst";
    if (damage == "gone") {
        QVERIFY(QFile::remove(bundle));
    } else {
        QByteArray bytes = updatedemo::readAll(bundle);
        const int at = bytes.indexOf(utf16("etc/velx.conf"));
        QVERIFY2(at > 0, "the restore bundle of 003 does not capture etc/velx.conf");
        bytes[at + 25] = 'g';  // etc/velx.cong
        QVERIFY(treesnap::writeFile(bundle, bytes));
    }
    const QByteArray mark = "install\n003\nlocal\n";
    QVERIFY(treesnap::writeFile(restore + "update.mark", mark));
    const treesnap::Tree before = updatedemo::installedTree(demo.install(mode));
    const QMap<QString, QByteArray> restoreData = restoreFiles(mode);

    const updatedemo::RunResult r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-auto"});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 255);
    const QByteArray finishing = " --- finishing the interrupted install of update 003\n";
    const QByteArray why = " *** Cannot finish the interrupted install of update 003 marked in '"
                           + (restore + "update.mark': " + reason.arg(bundle)).toLatin1();
    QVERIFY2(r.output.contains(finishing + why), r.output.constData());
    const QByteArray log = updatedemo::readAll(restore + "update.log");
    QVERIFY2(log.mid(log.lastIndexOf("\n[")).contains(finishing + why), log.constData());
    QCOMPARE(updatedemo::readAll(restore + "update.mark"), mark);
    QCOMPARE(restoreFiles(mode), restoreData);
    const QStringList d = treesnap::diff(before, updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
}

void TestSetupUpdateRuns::refusalsSayWhy_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("said");  // on standard error, as it wraps
    QTest::newRow("lock file cannot be opened: a folder in its place")
        << "lock file a folder" << "Update cannot initialise restore directory in your VELX setup:";
    QTest::newRow("restore list cut") << "restore list cut"
                                      << "Restore data in your VELX setup appears to be corrupt.";
    QTest::newRow("damaged update.mark") << "damaged mark"
                                         << "An update step of an earlier run was cut short";
    QTest::newRow("server list garbled") << "garbled list"
                                         << "Update data on server appears to be corrupt.";
    QTest::newRow("installed ids differ from the server's")
        << "misaligned" << "does not match the update data on the server.";
    QTest::newRow("task document not XML") << "task not XML" << "Download data is corrupt, try again.";
    QTest::newRow("task document without pages") << "task without pages"
                                                  << "apparent request redirection.";
    QTest::newRow("fetched name leaving the base") << "fetch outside" << "Error in data structure";
    QTest::newRow("task without update list page") << "no update list page"
                                                   << "has no update list";
    QTest::newRow("lock held by another run") << "lock held"
                                              << "Another update run is in progress on this installation";
}

// An auto run that refuses ends with 255 and says why on standard error, once; a silent
// check of the same installation does not.
void TestSetupUpdateRuns::refusalsSayWhy()
{
    QFETCH(QString, damage);
    QFETCH(QString, said);
    const QString mode = "local";
    const QString server = demo.server(mode);
    const QString restore = demo.restore(mode);
    const QString task = "<task><fetch type=\"updates_list\">updates.xml</fetch>%1</task>";
    CUpdateLock held;
    if (damage == "lock file a folder") {
        QVERIFY(QDir().mkpath(restore + CUpdateLock::fileName()));
    } else if (damage == "damaged mark") {
        QVERIFY(treesnap::writeFile(restore + "update.mark", "bogus\n"));
    } else if (damage == "misaligned") {
        CUpdateData list(nullptr);
        QCOMPARE(list.readUpdates(restore + "restores.xml", false), QString());
        list.items.first()->id = "000";
        QCOMPARE(list.writeUpdates(restore + "restores.xml"), QString());
    } else if (damage == "task not XML") {
        QVERIFY(treesnap::writeFile(server + "sm_task.xml", "<task"));
    } else if (damage == "task without pages") {
        QVERIFY(treesnap::writeFile(server + "sm_task.xml", "<task/>"));
    } else if (damage == "fetch outside") {
        QVERIFY(treesnap::writeFile(server + "sm_task.xml",
                                    task.arg("<fetch type=\"x\">../x</fetch><page template=\"update\"/>")
                                        .toLatin1()));
    } else if (damage == "no update list page") {
        QVERIFY(treesnap::writeFile(server + "sm_task.xml",
                                    task.arg("<page template=\"update\"/>").toLatin1()));
    } else if (damage == "lock held") {
        QCOMPARE(held.acquire(restore), CUpdateLock::Taken);
    } else {
        changeServer(mode, damage);
    }
    const treesnap::Tree before = updatedemo::installedTree(demo.install(mode));

    for (QString const& run : {QString("-auto"), QString("-check-silent")}) {
        QProcess p;
        p.setProcessEnvironment(runner.env);
        p.setWorkingDirectory(runner.workDir);
        p.start(demo.program(mode), {"-uri", server, run});
        QVERIFY(p.waitForFinished(60000));
        const QByteArray out = p.readAllStandardOutput();
        const QByteArray err = p.readAllStandardError();
        const QString step = run + ":\n" + out + "\n--- standard error:\n" + err;
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        if (run == "-check-silent") {
            // (The start page's console line for a task that did not come is its own.)
            QVERIFY2(err.isEmpty() && !out.simplified().contains(said.toLatin1()), qPrintable(step));
            continue;
        }
        QVERIFY2(p.exitCode() == 255, qPrintable(step));
        QVERIFY2(err.startsWith("\n *** "), qPrintable(step));
        QVERIFY2(err.simplified().contains(said.toLatin1()), qPrintable(step));
        QVERIFY2(err.count(" *** ") == 1, qPrintable(step));
        QVERIFY2(!out.simplified().contains(said.toLatin1()), qPrintable(step));
        QVERIFY2(!out.contains("Downloading"), qPrintable(step));
    }
    const QStringList d = treesnap::diff(before, updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
}

void TestSetupUpdateRuns::refusedAtFirstTarget_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("after");  // what the user leaves at the obstacle's place
    QTest::newRow("local, obstacle removed") << "local" << "nothing";
    QTest::newRow("local, a plain file put back") << "local" << "file";
    QTest::newRow("server, obstacle removed") << "server" << "nothing";
    QTest::newRow("server, a plain file put back") << "server" << "file";
}

// The user keeps a folder holding a file of their own where 004 writes its first file,
// bin/velx-tool. 004 is refused at that first target: the run fails, but the tree and the
// restore data are as before, nothing is marked, and a check counts 004 as new. With the
// folder gone, the next run installs 004 and brings nothing of the folder back.
void TestSetupUpdateRuns::refusedAtFirstTarget()
{
    QFETCH(QString, mode);
    QFETCH(QString, after);
    const QMap<QString, QByteArray> wanted = neverFailedRestoreFiles(mode);
    QVERIFY2(!wanted.isEmpty(), "the run that never failed did not go through");
    QVERIFY(reachBlockingUpdate(mode));
    const QString restore = demo.restore(mode);
    const QString obstacle = demo.install(mode) + "bin/velx-tool";
    QVERIFY(treesnap::writeFile(obstacle + "/user.txt", "the user's own notes\n"));
    const treesnap::Tree before = updatedemo::installedTree(demo.install(mode));
    const QMap<QString, QByteArray> restoreBefore = restoreFiles(mode);
    const QStringList uri{"-uri", demo.server(mode)};

    updatedemo::RunResult r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
    QVERIFY2(r.finished, r.output.constData());
    // The console wraps the error, which names the obstacle.
    QVERIFY2(r.output.contains((obstacle + "'").toLatin1()) && r.output.contains("THERE WERE ERRORS"),
             r.output.constData());
    QCOMPARE(r.exitCode, 1);
    QVERIFY(!QFile::exists(restore + "update.mark"));
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003"}));
    QCOMPARE(restoreFiles(mode), restoreBefore);
    QStringList d = treesnap::diff(before, updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));

    r = runner.run(demo.program(mode), uri + QStringList{"-check-silent", checkPath()});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(checkFile(), QByteArray("1 4"));

    QVERIFY(QDir(obstacle).removeRecursively());
    if (after == "file")
        QVERIFY(treesnap::writeFile(obstacle, "an older tool\n", 0600));
    r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    QVERIFY2(!r.output.contains("finishing the interrupted"), r.output.constData());
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003", "004"}));
    d = treesnap::diff(demo.expected(mode, "004"), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    // What 004 found in its way is what its restore bundle captured.
    if (after == "nothing")
        QCOMPARE(restoreFiles(mode), wanted);
    QVERIFY(!QFile::exists(restore + "update.mark"));
}

void TestSetupUpdateRuns::serverInstallStaysMarked_data()
{
    QTest::addColumn<QString>("left");    // in the update temporary folder
    QTest::addColumn<QString>("served");  // 004.pck on the server for the first auto run
    QTest::newRow("its download left: installed whole before anything else") << "004.pck" << "gone";
    QTest::newRow("its download gone and not to be had: marked until it comes") << "" << "gone";
    QTest::newRow("its download gone, the next one damaged: refused before any change, still marked")
        << "" << "damaged";
    QTest::newRow("only its restore bundle left: undone, then installed") << "004.rst" << "whole";
    QTest::newRow("only a damaged restore bundle left: fetched again, installed")
        << "004.rst with a byte changed" << "whole";
    QTest::newRow("only an empty restore bundle left: fetched again, installed")
        << "004.rst empty" << "whole";
}

// Server restore mode, what a kill inside 004 leaves, made by hand: the mark, 004 not
// recorded, its first file written, and what the row leaves of its downloads. The next
// run that may change the installation finishes 004 before anything else: installed
// whole from its download, or undone with its restore bundle and installed again. A
// left download that fails its check goes and is fetched again. A run that cannot
// (nothing left and the server's bundle missing or damaged) keeps the mark and the tree,
// and its exit code and a check count 004 as new, until a run can.
void TestSetupUpdateRuns::serverInstallStaysMarked()
{
    QFETCH(QString, left);
    QFETCH(QString, served);
    const QString mode = "server";
    QVERIFY(reachBlockingUpdate(mode));
    const QString restore = demo.restore(mode);
    const QString server = demo.server(mode);
    const QByteArray bundle = updatedemo::readAll(server + "004.pck");
    QVERIFY(!bundle.isEmpty());
    if (!left.isEmpty()) {
        const QString name = left.left(7);
        QByteArray bytes = updatedemo::readAll(server + name);
        QVERIFY(!bytes.isEmpty());
        if (left.endsWith("changed"))
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
        else if (left.endsWith("empty"))
            bytes.clear();
        QVERIFY(treesnap::writeFile(restore + "tmp/" + name, bytes));
    }
    const QString tool = "bin/velx-tool";
    QVERIFY(treesnap::writeFile(demo.install(mode) + tool,
                                updatedemo::readAll(demo.pristine + "/server/trees/004/" + tool), 0775));
    const QByteArray mark = "install\n004\nserver\n";
    QVERIFY(treesnap::writeFile(restore + "update.mark", mark));
    if (served == "gone") {
        QVERIFY(QFile::remove(server + "004.pck"));
    } else if (served == "damaged") {
        QByteArray bytes = bundle;
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
        QVERIFY(treesnap::writeFile(server + "004.pck", bytes));
    }
    const QStringList uri{"-uri", server};

    updatedemo::RunResult r = runner.run(demo.program(mode), uri + QStringList{"-check-silent", checkPath()});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(checkFile(), QByteArray("1 4"));
    r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.output.contains(" --- finishing the interrupted install of update 004\n"),
             r.output.constData());
    if (left.isEmpty()) {
        QVERIFY2(r.exitCode == 1, r.output.constData());
        QVERIFY2(served != "damaged" || r.output.contains("MD5 sum mismatch for updatepackage"),
                 r.output.constData());
        QCOMPARE(updatedemo::readAll(restore + "update.mark"), mark);
        QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003"}));
        QVERIFY(QFileInfo(demo.install(mode) + tool).isFile());
        r = runner.run(demo.program(mode), uri + QStringList{"-check-silent", checkPath()});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(checkFile(), QByteArray("1 4"));
        QCOMPARE(updatedemo::readAll(restore + "update.mark"), mark);
        QVERIFY(treesnap::writeFile(server + "004.pck", bundle));
        r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
        QVERIFY2(r.finished, r.output.constData());
    } else if (left == "004.pck") {  // installed before the list was counted: nothing is left to offer
        QVERIFY2(r.output.contains("No new updates detected"), r.output.constData());
    } else {  // undone with its restore bundle, or after its download: installed by the same run
        const int undone = r.output.indexOf(" --- removing update 004\n");
        const QByteArray removed = " --- left download removed: MD5 sum mismatch for restorepackage '"
                                   + (restore + "tmp/004.rst").toLatin1();
        if (left == "004.rst")
            QVERIFY2(undone >= 0, r.output.constData());
        else
            QVERIFY2(undone < 0 && r.output.contains(removed), r.output.constData());
        QVERIFY2(r.output.indexOf(" --- applying update 004\n") > undone, r.output.constData());
    }
    QVERIFY(treesnap::writeFile(server + "004.pck", bundle));
    QVERIFY2(r.exitCode == 0, r.output.constData());
    QVERIFY(!QFile::exists(restore + "update.mark"));
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003", "004"}));
    const QStringList d = treesnap::diff(demo.expected(mode, "004"), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QVERIFY2(!QFile::exists(restore + "tmp"), qPrintable(QDir(restore + "tmp").entryList().join(' ')));
    const QByteArray log = updatedemo::readAll(restore + "update.log");
    QVERIFY2(log.contains(" --- finishing the interrupted install of update 004\n"), log.constData());
}

void TestSetupUpdateRuns::autoDownloadOnly_data()
{
    QTest::addColumn<QString>("left");
    QTest::newRow("a left download of an installed update") << "download";
    QTest::newRow("an install of 002 cut part-way") << "marked install";
}

// An auto run with "-download-only" has no window to hand over to: it applies, and so it
// does what an auto run does first. A download of an installed update left behind goes;
// an install an earlier run left marked is rolled back before 002 goes in again, so its
// restore bundle is captured from the tree before 002, as in a run that never failed.
void TestSetupUpdateRuns::autoDownloadOnly()
{
    QFETCH(QString, left);
    const QString mode = "local";
    const QString restore = demo.restore(mode);
    const QStringList args{"-uri", demo.server(mode), "-auto", "-download-only"};
    updatedemo::RunResult r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-auto"});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    const QMap<QString, QByteArray> wanted = restoreFiles(mode);
    QVERIFY(demo.reset(mode));

    if (left == "download") {
        QVERIFY(treesnap::writeFile(restore + "tmp/001.pck",
                                    updatedemo::readAll(demo.server(mode) + "001.pck")));
    } else {
        // The engine applies 002 as the update page would, recording its restore bundle;
        // then the tree is put part-way back, as a kill after its first change leaves it.
        QScopedPointer<CUpdateData> server(serverList(demo.server(mode)));
        CUpdateData records(nullptr);
        records.listFileName = "restores.xml";
        records.bundleExt = ".rst";
        QCOMPARE(records.readUpdates(restore + "restores.xml", false), QString());
        QCOMPARE(server->applyUpdate("002", server->findUpdate("002")->checksum, demo.server(mode),
                                     demo.install(mode), &records, restore, false, false),
                 QString());
        const QString guide = "share/doc/velx/guide.txt";
        QVERIFY(treesnap::writeFile(demo.install(mode) + guide,
                                    updatedemo::readAll(demo.pristine + "/local/trees/001/" + guide)));
        QVERIFY(treesnap::writeFile(restore + "update.mark", "install\n002\nlocal\n"));
    }

    r = runner.run(demo.program(mode), args);
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output.contains(" --- finishing the interrupted install of update 002\n"),
             left != "download");
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003"}));
    const QStringList d = treesnap::diff(demo.expected(mode, "003"), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QCOMPARE(restoreFiles(mode), wanted);
    QVERIFY(!QFile::exists(restore + "update.mark"));
    QVERIFY2(!QFile::exists(restore + "tmp"), qPrintable(QDir(restore + "tmp").entryList().join(' ')));
}

void TestSetupUpdateRuns::unrecordedRestoreBundlesGo_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("local restore mode") << "local" << QStringList{"001.rst", "002.rst", "003.rst"};
    QTest::newRow("server restore mode") << "server" << QStringList();
}

// Restore bundles that no record keeps (one moved in for a rollback that was refused or
// cut, one of an update never recorded) stay through a check and go with a run that
// ends without errors; those that records keep stay.
void TestSetupUpdateRuns::unrecordedRestoreBundlesGo()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, kept);
    const QString restore = demo.restore(mode);
    const QByteArray bundle = updatedemo::readAll(demo.server("server") + "001.rst");
    QVERIFY(!bundle.isEmpty());
    QStringList planted{"007.rst"};
    if (mode == "server")
        planted << "001.rst";
    for (QString const& name : qAsConst(planted))
        QVERIFY(treesnap::writeFile(restore + name, bundle));
    const QStringList uri{"-uri", demo.server(mode)};
    updatedemo::RunResult r = runner.run(demo.program(mode), uri + QStringList{"-check-silent", checkPath()});
    QCOMPARE(r.exitCode, 2);
    for (QString const& name : qAsConst(planted))
        QVERIFY2(QFile::exists(restore + name), qPrintable(name));

    r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003"}));
    QCOMPARE(QDir(restore).entryList({"*.rst"}, QDir::Files, QDir::Name), kept);
}

// A traced auto run: each step's mark is synced before it is renamed into place, and
// the installation changes only while a mark is in place.
void TestSetupUpdateRuns::markIsSyncedBeforeItsStep()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    if (QProcess::execute(strace, {"-o", "/dev/null", "true"}) != 0)
        QSKIP("strace cannot trace here");
    const QString trace = work.path() + "/trace.txt";
    // The leak checker of a sanitized build cannot run under ptrace.
    updatedemo::Runner traced = runner;
    if (traced.env.contains("ASAN_OPTIONS"))
        traced.env.insert("ASAN_OPTIONS", traced.env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    const updatedemo::RunResult r = traced.run(
        strace, {"-f", "--seccomp-bpf", "-y", "-o", trace, "-e",
                 "trace=fsync,fdatasync,rename,renameat,renameat2,linkat,unlink,unlinkat",
                 demo.program("local"), "-uri", demo.server("local"), "-auto"});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());

    const QString install = demo.install("local");
    const QString restore = demo.restore("local");
    const QString markPath = restore + "update.mark";
    const QRegularExpression call("^\\d+\\s+(\\w+)\\((.*)$");
    const QRegularExpression quoted("\"((?:[^\"\\\\]|\\\\.)*)\"");
    QStringList lines = QString::fromLocal8Bit(updatedemo::readAll(trace)).split('\n');
    int marks = 0;
    bool marked = false;
    QString before;  // the last call that is not a link
    for (QString const& line : qAsConst(lines)) {
        const QRegularExpressionMatch m = call.match(line);
        if (!m.hasMatch())
            continue;
        const QString name = m.captured(1);
        QStringList paths;
        for (auto it = quoted.globalMatch(m.captured(2)); it.hasNext();)
            paths << it.next().captured(1);
        if (name.startsWith("fsync") || name.startsWith("fdatasync")) {
            before = line;
            continue;
        }
        if (paths.isEmpty())
            continue;
        const QString target = paths.last();
        if (name.startsWith("rename") && target == markPath) {
            const QRegularExpression synced("^\\d+\\s+f(data)?sync\\(\\d+<"
                                            + QRegularExpression::escape(restore));
            QVERIFY2(before.contains(synced),
                     qPrintable("the mark was renamed into place unsynced, after: " + before));
            ++marks;
            marked = true;
        } else if (name.startsWith("unlink") && target == markPath) {
            marked = false;
        } else if (target.startsWith(install) && !target.startsWith(restore)) {
            QVERIFY2(marked, qPrintable("the installation changed without a mark: " + line));
        }
        if (!name.startsWith("link"))
            before = line;
    }
    QCOMPARE(marks, 2);  // 002 and 003
    QCOMPARE(updatedemo::restoreIds(restore), (QStringList{"001", "002", "003"}));
}

// An ordinary owner's auto run cannot replace the restore list that root left in a
// restore folder where anyone may add files but only owners replace them: the first
// new update is refused with its restore bundle and record, nothing is installed, and
// the exit code and check file count what a check after it counts.
void TestSetupUpdateRuns::unwritableRestoreListLeavesNoRecord()
{
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run the program as nobody");
    const QString mode = "local";
    const QString restore = demo.restore(mode);
    const QString config = work.path() + "/config";
    QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
    QVERIFY(giveToNobody(demo.install(mode)) && giveToNobody(config));
    const QByteArray list = QFile::encodeName(restore + "restores.xml");
    const QByteArray folder = QFile::encodeName(restore);
    QVERIFY(::chown(list.constData(), 0, 0) == 0 && ::chmod(list.constData(), 0644) == 0);
    QVERIFY(::chown(folder.constData(), 0, 0) == 0 && ::chmod(folder.constData(), 01777) == 0);
    const QString check = config + "/check.txt";
    const QStringList uri{"-uri", demo.server(mode)};
    QFile::remove(check);
    updatedemo::RunResult r = runAs(true, mode, uri + QStringList{"-check-silent", check});
    QVERIFY2(r.finished, r.output.constData());
    const QByteArray counted = updatedemo::readAll(check);
    const int fresh = counted.split(' ').first().toInt();
    QVERIFY2(fresh > 0 && r.exitCode == fresh, counted.constData());
    const QMap<QString, QByteArray> restoreData = restoreFiles(mode);
    const treesnap::Tree before = updatedemo::installedTree(demo.install(mode));

    QFile::remove(check);
    r = runAs(true, mode, uri + QStringList{"-check-silent", check, "-auto"});
    QVERIFY2(r.finished, r.output.constData());
    // (the console wraps the error at the path)
    QVERIFY2(r.output.contains("Cannot write file") && r.output.contains(list + "':")
                 && r.output.contains("Operation not permitted"),
             r.output.right(1200).constData());
    QCOMPARE(r.exitCode, fresh);
    QCOMPARE(updatedemo::readAll(check), counted);
    QCOMPARE(restoreFiles(mode), restoreData);
    const QStringList d = treesnap::diff(before, updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QVERIFY(!QFile::exists(restore + "update.mark"));

    QFile::remove(check);
    r = runAs(true, mode, uri + QStringList{"-check-silent", check});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, fresh);
    QCOMPARE(updatedemo::readAll(check), counted);
}

void TestSetupUpdateRuns::timeoutEndsRunWhileListIsFetched_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("check-silent") << "-check-silent";
    QTest::newRow("check-active") << "-check-active";
}

// The task document has come, the update list never does: the time-out ends the run
// before any page exists.
void TestSetupUpdateRuns::timeoutEndsRunWhileListIsFetched()
{
    QFETCH(QString, mode);
    QStringList args{"-uri", nginx.httpUrl("slow/update").toString()};
    if (mode == "-check-silent")
        args << mode << checkPath() << "-timeout" << "700";
    else
        args << mode << "-timeout" << "700" << "-check-silent" << checkPath() << mode;
    const int before = silent.requests().size();
    const updatedemo::RunResult r = runner.run(demo.program("local"), args, 30000);
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(silent.requests().size() > before, "the update list was never asked for");
    QVERIFY2(r.elapsed >= 700 && r.elapsed < 20000, QByteArray::number(r.elapsed).constData());
    QCOMPARE(checkFile(), QByteArray("-1 -1"));
    QCOMPARE(r.exitCode, 255);
}

void TestSetupUpdateRuns::listThatIsNoListOrNeverComes_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("autoRun");   // else a silent check
    QTest::addColumn<QByteArray>("said"); // by the auto run
    for (bool autoRun : {false, true}) {
        const QString run = autoRun ? ", auto" : ", silent check";
        QTest::newRow(qPrintable("a redirection" + run)) << "redirect" << autoRun << QByteArray("with a redirection");
        QTest::newRow(qPrintable("a captive portal's page" + run)) << "portal" << autoRun << QByteArray("a web page");
        QTest::newRow(qPrintable("a list that never comes, no -timeout" + run))
            << "slow" << autoRun << QByteArray("No data arrived");
    }
}

// An update list answered with a redirection or a web page is no list, and one that
// never comes is a time-out even without "-timeout": the check file says -1, the run
// ends 255, and an auto run says why. A short transfer time-out is set for the test.
void TestSetupUpdateRuns::listThatIsNoListOrNeverComes()
{
    QFETCH(QString, server);
    QFETCH(bool, autoRun);
    QFETCH(QByteArray, said);
    updatedemo::Runner quick = runner;
    quick.env.insert("VELX_TRANSFER_TIMEOUT_MS", "600");
    QStringList args{"-uri", nginx.httpUrl(server + "/update").toString(), "-check-silent", checkPath()};
    if (autoRun)
        args << "-auto";
    const updatedemo::RunResult r = quick.run(demo.program("local"), args, 30000);
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.elapsed < 20000, QByteArray::number(r.elapsed).constData());
    QCOMPARE(checkFile(), QByteArray("-1"));
    QCOMPARE(r.exitCode, 255);
    if (autoRun)
        QVERIFY2(r.output.simplified().contains(said), r.output.constData());
    QCOMPARE(updatedemo::restoreIds(demo.restore("local")), QStringList{"001"});
}

// Once the pages exist the time-out is off: an auto run whose downloads outlast a
// short one still applies every update, and its check file counts them as done.
void TestSetupUpdateRuns::timeoutSparesRunWithPages()
{
    const updatedemo::RunResult r = runner.run(demo.program("local"),
                                               {"-uri", nginx.httpUrl("paced").toString(),
                                                "-check-silent", checkPath(), "-timeout", "400", "-auto"});
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(r.elapsed > 400, "the downloads must outlast the time-out");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(checkFile(), QByteArray("0 3"));
    QCOMPARE(updatedemo::restoreIds(demo.restore("local")), (QStringList{"001", "002", "003"}));
}

QTEST_GUILESS_MAIN(TestSetupUpdateRuns)
#include "tst_setup_updateruns.moc"
