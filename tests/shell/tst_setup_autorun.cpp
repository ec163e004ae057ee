#include "pages/setup_dnlpage.h"
#include "pages/setup_ulistpage.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_functions.h"
#include "shell/setup_window.h"
#include "support/faultserver.h"
#include "support/modal_answerer.h"
#include "support/stdout_capture.h"
#include "toolkit/qtx_table.h"
#include "update/tree_snapshot.h"
#include "update/update_data.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using treesnap::readFile;
using treesnap::writeFile;

// The check and auto runs and the update road of the window, in process, over the real
// pages: an installation "velx-7.1" and a server directory whose bundles the engine
// makes (local restore mode):
//   001: bin/tool "tool 1", new share/new1
//   002: bin/tool "tool 2", a description with mark-up

namespace {

QString const allPages = QStringLiteral(
    "<page template=\"update_list\"><title>Updates</title><next>1</next><cancel>1</cancel>"
    "</page>"
    "<page template=\"downloads\"><title>Downloads</title><cancel>1</cancel></page>"
    "<page template=\"update\"><title>Applying</title><cancel>1</cancel></page>");

// The download page starts and moves on by itself; the update page waits for Apply.
QString const applyPages = QStringLiteral(
    "<page template=\"update_list\"><title>Updates</title><next>1</next><cancel>1</cancel>"
    "</page>"
    "<page template=\"downloads\"><title>Downloads</title><cancel>1</cancel></page>"
    "<page template=\"update\"><title>Applying</title><update>1</update><cancel>1</cancel>"
    "</page>");

// The download page waits for Download, the update page for Apply.
QString const waitingPages = QStringLiteral(
    "<page template=\"update_list\"><title>Updates</title><next>1</next><cancel>1</cancel>"
    "</page>"
    "<page template=\"downloads\"><title>Downloads</title><download>1</download><back>1</back>"
    "<cancel>1</cancel></page>"
    "<page template=\"update\"><title>Applying</title><update>1</update><cancel>1</cancel>"
    "</page>");

struct Road {
    QTemporaryDir tmp;
    QString inst, restore, server, src;

    Road()
    {
        inst = tmp.filePath("velx-7.1");
        restore = inst + "/restore";
        server = tmp.filePath("server");
        src = tmp.filePath("src");
        QDir().mkpath(inst + "/bin");
        QDir().mkpath(restore);
        QDir().mkpath(server);
    }

    // pages: the task's page elements.
    QString build(QString const& pages = allPages)
    {
        if (!writeFile(inst + "/bin/tool", "tool 0", 0755)
            || !writeFile(src + "/tool1", "tool 1", 0755) || !writeFile(src + "/new1", "new 1")
            || !writeFile(src + "/tool2", "tool 2", 0755))
            return "cannot write the trees";
        CUpdateData list;
        QString error = list.makeUpdateBundle(server + "/", "001", false, false, "1.12.26",
                                              "first one", {"bin/tool", "share/new1"},
                                              {src + "/tool1", src + "/new1"}, {}, {}, {}, {},
                                              {}, {}, {}, {}, QString(), true, false);
        if (error.isEmpty())
            error = list.makeUpdateBundle(server + "/", "002", false, false, "2.12.26",
                                          "{b}Mind{/b} the\tgap{br}twice", {"bin/tool"},
                                          {src + "/tool2"}, {}, {}, {}, {}, {}, {}, {}, {},
                                          QString(), true, false);
        if (error.isEmpty()) {
            CUpdateData restoreList;
            restoreList.listFileName = "restores.xml";
            restoreList.bundleExt = ".rst";
            error = restoreList.initUpdateDir("v1.02", restore, false);
        }
        if (error.isEmpty()
            && !writeFile(server + "/sm_task.xml",
                          ("<task><fetch type=\"updates_list\">updates.xml</fetch>" + pages
                           + "</task>")
                              .toLatin1()))
            error = "cannot write the task";
        setAppDirOverride(inst + "/bin");
        return error;
    }

    // An installation task over the same server directory: one component of one
    // package file, a directories page, a download page that waits for Download.
    QString buildSetupRoad()
    {
        QByteArray const package = "package a";
        QByteArray const md5 = QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex();
        QString const task = QStringLiteral(
            "<task><fetch type=\"directory\">listing.txt</fetch>"
            "<page template=\"composition\"><title>Pick</title><next>1</next>"
            "<item select=\"must\"><name>A</name><ref>a</ref><desc>d</desc><size>1</size>"
            "<subdir>a</subdir><name_pattern>pkg-a</name_pattern></item></page>"
            "<page template=\"directories\"><title>Where</title><next>1</next><back>1</back>"
            "<directory name=\"destination\" default=\"%1\">D</directory>"
            "<directory name=\"tmp\" default=\"%2\">T</directory></page>"
            "<page template=\"downloads\"><title>Get</title><download>1</download><back>1</back>"
            "</page>"
            "<page template=\"install\"><title>Go</title><back>1</back></page></task>")
                                 .arg(tmp.filePath("dest"), tmp.filePath("downloads"));
        if (!writeFile(server + "/pkg-a.tgz", package)
            || !writeFile(server + "/listing.txt",
                          md5 + " " + QByteArray::number(package.size()) + " pkg-a.tgz\n")
            || !writeFile(server + "/sm_task.xml", task.toLatin1()))
            return "cannot write the installation task";
        QSettings().remove("directories"); // folders another test's run kept
        return QString();
    }

    QByteArray tool() const { return readFile(inst + "/bin/tool"); }
    QByteArray restoreList() const { return readFile(restore + "/restores.xml"); }
};

// Runs the event loop until the run ends it, `done` holds, or the guard runs out.
// Message boxes are answered with Ok.
bool runLoop(std::function<bool()> done = nullptr, int guardMs = 30000)
{
    bool timedOut = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box->accept();
            return;
        }
        if (done && done())
            QCoreApplication::exit(0);
    });
    poll.start(10);
    // A timer of this frame: a guard left pending after an early end would write
    // to a frame that is gone.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(guardMs);
    QCoreApplication::exec();
    return !timedOut;
}

QStringList restoreIds(QString const& restoreDir)
{
    CUpdateData list;
    list.readUpdates(restoreDir + "/restores.xml", false);
    QStringList ids;
    for (CUpdateItem const* item : qAsConst(list.items))
        ids << item->id;
    return ids;
}

std::unique_ptr<CSetupWindow> startRun(Road const& road, int mode, bool downloadOnly = false)
{
    bool const gui = mode == CheckActiveMode || mode == SetupMode;
    auto w = std::make_unique<CSetupWindow>(gui, mode, downloadOnly, QString());
    w->setBaseURL(QUrl::fromLocalFile(road.server));
    return w;
}

// A whole auto run whose output stays off the test log: the installed state that a
// later run starts from.
bool autoRunQuietly(Road const& road)
{
    StdoutCapture quiet;
    auto const run = startRun(road, AutoMode);
    return runLoop();
}

} // namespace

class TestSetupAutorun : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { setAppDirOverride(QString()); }
    void listingText_data();
    void listingText();
    void autoRunAppliesEveryNewUpdate_data();
    void autoRunAppliesEveryNewUpdate();
    void autoRunWithoutNewUpdates();
    void autoRunStopsEarly_data();
    void autoRunStopsEarly();
    void checkSilentCounts_data();
    void checkSilentCounts();
    void markedInstallIsFinished_data();
    void markedInstallIsFinished();
    void leftDownloadsGo_data();
    void leftDownloadsGo();
    void unreadableRestoreListChangesNothing_data();
    void unreadableRestoreListChangesNothing();
    void checkActiveShowsWindow_data();
    void checkActiveShowsWindow();
    void autoRunRecordsWhatItPrinted_data();
    void autoRunRecordsWhatItPrinted();
    void windowRoad();
    void firstPageMoveOn_data();
    void firstPageMoveOn();
    void closeStopsUpdateRun();
    void closeAfterTheRun_data();
    void closeAfterTheRun();
    void closeAfterAStop_data();
    void closeAfterAStop();
    void closeQuestionHoldsTheRoad_data();
    void closeQuestionHoldsTheRoad();
    void statusLineOnEntry_data();
    void statusLineOnEntry();
};

void TestSetupAutorun::listingText_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("descriptions");
    QTest::addColumn<QString>("listing");

    QTest::newRow("one update, six characters underlined by seven")
        << QStringList{"000123"} << QStringList{"plain"}
        << "1 new update(s) detected:<br><br>000123:<br>~~~~~~~<br>plain<br>";
    QTest::newRow("brace mark-up becomes mark-up, never reaches the terminal")
        << QStringList{"7"} << QStringList{"{b}bold{/b}{br}next"}
        << "1 new update(s) detected:<br><br>7:<br>~~<br><b>bold</b><br>next<br>";
    QTest::newRow("control characters dropped, blanks and line ends kept")
        << QStringList{"a\x1b", "b"} << QStringList{"x\x1b[31my\x07z", "t\tu\r\nv\x7f\xc2\x9b"}
        << QString::fromUtf8("2 new update(s) detected:<br><br>a:<br>~~<br>x[31myz"
                             "<br>b:<br>~~<br>t\tu\r\nv<br>");
}

void TestSetupAutorun::listingText()
{
    QFETCH(QStringList, ids);
    QFETCH(QStringList, descriptions);
    QFETCH(QString, listing);
    QCOMPARE(CSetupBase::autoUpdateListing(ids.size(), ids, descriptions), listing);
}

void TestSetupAutorun::autoRunAppliesEveryNewUpdate_data()
{
    QTest::addColumn<QString>("pages");
    QTest::newRow("update road") << allPages;
    // Its temporary folder is empty in a console run: the bundles stay where the update
    // list page puts them, and are applied from there.
    QTest::newRow("with a directories page")
        << "<page template=\"directories\"><title>Dirs</title></page>" + allPages;
}

void TestSetupAutorun::autoRunAppliesEveryNewUpdate()
{
    QFETCH(QString, pages);
    Road road;
    QCOMPARE(road.build(pages), QString());
    StdoutCapture out;
    auto w = startRun(road, AutoMode);
    QVERIFY(runLoop());
    QString const printed = QString::fromLatin1(out.finish());

    QCOMPARE(road.tool(), QByteArray("tool 2"));
    QCOMPARE(readFile(road.inst + "/share/new1"), QByteArray("new 1"));
    QVERIFY(!QFileInfo::exists(road.inst + "/bin/tmp"));
    CUpdateData restored;
    QCOMPARE(restored.readUpdates(road.restore + "/restores.xml", false), QString());
    QCOMPARE(restored.n_updates(), 2);
    QCOMPARE(restored.items.at(1)->id, QString("002"));
    QCOMPARE(w->errorText, QString());
    QCOMPARE(w->getNofNewUpdates(), 0); // the exit code
    QCOMPARE(w->getTotalNofUpdates(), 2);

    QString const head = "\n VELX 7.1 AutoUpdate v2.01\n\n"
                         " ... Checking for updates\n"
                         " ... 2 new update(s) detected:\n"
                         "     \n"
                         "     001:\n"
                         "     ~~~~\n"
                         "     first one\n"
                         "     002:\n"
                         "     ~~~~\n"
                         "     Mind the gap\n"
                         "     twice\n"
                         "\n"
                         " ... Downloading updates\n";
    QVERIFY2(printed.startsWith(head), qPrintable(printed));
    // Then the bundles, the download's end, the installing and the end, in this order.
    int at = head.size();
    for (char const* step : {"     001.pck: ", "     002.pck: ", " ... Download finished",
                             " ... Installing", " ... Finished\n"}) {
        int const next = printed.indexOf(QLatin1String(step), at);
        QVERIFY2(next >= 0, qPrintable(QLatin1String(step) + " missing in\n" + printed));
        at = next;
    }
    QVERIFY(printed.endsWith(" ... Finished\n"));
}

void TestSetupAutorun::autoRunRecordsWhatItPrinted_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("every update applied") << false;
    QTest::newRow("the first install fails") << true;
}

// The auto run's record in the update log is the text that it printed while it applied
// the updates, as a window run's record is its log view.
void TestSetupAutorun::autoRunRecordsWhatItPrinted()
{
    QFETCH(bool, fails);
    Road road;
    QCOMPARE(road.build(), QString());
    // A folder where 001 writes a file.
    if (fails)
        QVERIFY(writeFile(road.inst + "/share/new1/in-the-way", "x"));
    StdoutCapture out;
    auto w = startRun(road, AutoMode);
    QVERIFY(runLoop());
    QString const printed = QString::fromLatin1(out.finish());
    QCOMPARE(w->updatePage->errors, fails);

    QString const log = QString::fromLatin1(readFile(road.restore + "/update.log"));
    QRegularExpressionMatch const stamp =
        QRegularExpression("^\\[[^\\]\\n]+\\]\\n").match(log);
    QVERIFY2(stamp.hasMatch(), qPrintable(log));
    // The message ends with a line break of its own.
    QString const installing = " ... Installing\n\n";
    int const from = printed.indexOf(installing) + installing.size();
    int const to = printed.lastIndexOf(" ... Finished\n");
    QVERIFY2(from >= installing.size() && to > from, qPrintable(printed));
    QString const applying = printed.mid(from, to - from);
    QCOMPARE(log.mid(stamp.capturedLength()), applying + "\n");
    QVERIFY2(applying.contains(" --- applying update 001\n"), qPrintable(applying));
    if (!fails) {
        QVERIFY(applying.contains("\n --- DONE.\n"));
        return;
    }
    int const error = applying.indexOf(" *** Update encountered the following error:");
    QVERIFY2(error >= 0 && error < applying.indexOf("\n === THERE WERE ERRORS.\n"),
             qPrintable(applying));
}

void TestSetupAutorun::autoRunWithoutNewUpdates()
{
    Road road;
    QCOMPARE(road.build(), QString());
    QVERIFY(autoRunQuietly(road));
    QByteArray const restores = road.restoreList();
    StdoutCapture out;
    auto w = startRun(road, AutoMode);
    QVERIFY(runLoop());
    QCOMPARE(out.finish(), QByteArray("\n VELX 7.1 AutoUpdate v2.01\n\n"
                                      " ... Checking for updates\n"
                                      " ... No new updates detected. Your system is up-to-date.\n"
                                      "     Nothing to do.\n"));
    QCOMPARE(w->busy, 0);
    QCOMPARE(w->getNofNewUpdates(), 0);
    QCOMPARE(road.restoreList(), restores);
}

void TestSetupAutorun::autoRunStopsEarly_data()
{
    QTest::addColumn<QString>("pages");
    QTest::addColumn<bool>("bundleMissing");
    QTest::addColumn<QString>("lastStep");     // printed
    QTest::addColumn<QString>("notReached");   // not printed

    QString const list = "<page template=\"update_list\"><next>1</next></page>";
    QString const dnl = "<page template=\"downloads\"/>";
    QString const upd = "<page template=\"update\"/>";
    QTest::newRow("no update list page") << dnl + upd << false << QString() << "AutoUpdate";
    QTest::newRow("no download page") << list + upd << false << "2 new update(s) detected"
                                      << "Downloading";
    QTest::newRow("no update page") << list + dnl << false << "Download finished"
                                    << "Installing";
    QTest::newRow("a bundle missing on the server") << allPages << true << "Unsuccessful download"
                                                    << "Installing";
}

// A run that cannot go on ends busy (a failure), with nothing applied.
void TestSetupAutorun::autoRunStopsEarly()
{
    QFETCH(QString, pages);
    QFETCH(bool, bundleMissing);
    QFETCH(QString, lastStep);
    QFETCH(QString, notReached);
    Road road;
    QCOMPARE(road.build(pages), QString());
    if (bundleMissing)
        QVERIFY(QFile::remove(road.server + "/002.pck"));
    QByteArray const restores = road.restoreList();
    StdoutCapture out;
    auto w = startRun(road, AutoMode);
    QVERIFY(runLoop());
    QString const printed = QString::fromLatin1(out.finish());
    QVERIFY(w->busy != 0);
    if (!lastStep.isEmpty())
        QVERIFY2(printed.contains(lastStep), qPrintable(printed));
    QVERIFY2(!printed.contains(notReached), qPrintable(printed));
    QCOMPARE(road.tool(), QByteArray("tool 0"));
    QCOMPARE(road.restoreList(), restores);
    QCOMPARE(w->getNofNewUpdates(), pages.contains("update_list") ? 2 : -1);
}

void TestSetupAutorun::checkSilentCounts_data()
{
    QTest::addColumn<QByteArray>("serverList"); // replaces updates.xml when not empty
    QTest::addColumn<QByteArray>("restoreList"); // replaces restores.xml when not empty
    QTest::addColumn<bool>("failed");
    QTest::addColumn<int>("newUpdates");
    QTest::addColumn<int>("total");

    QTest::newRow("two new") << QByteArray() << QByteArray() << false << 2 << 2;
    QTest::newRow("server list not an update list")
        << QByteArray("<updates><update>") << QByteArray() << true << -1 << -1;
    QTest::newRow("server list not XML") << QByteArray("\x01\x02 garbage") << QByteArray() << true
                                         << -1 << -1;
    // Every installed update would count as new: an error too.
    QTest::newRow("restore list corrupt") << QByteArray() << QByteArray("<restores><update>")
                                          << true << -1 << -1;
}

// "-check-silent": an unreadable server list is an error (-1), never "0 new".
void TestSetupAutorun::checkSilentCounts()
{
    QFETCH(QByteArray, serverList);
    QFETCH(QByteArray, restoreList);
    QFETCH(bool, failed);
    QFETCH(int, newUpdates);
    QFETCH(int, total);
    Road road;
    QCOMPARE(road.build(), QString());
    if (!serverList.isEmpty())
        QVERIFY(writeFile(road.server + "/updates.xml", serverList));
    if (!restoreList.isEmpty())
        QVERIFY(writeFile(road.restore + "/restores.xml", restoreList));
    StdoutCapture out;
    auto w = startRun(road, CheckSilentMode);
    QVERIFY(runLoop());
    QCOMPARE(out.finish(), QByteArray());
    QVERIFY(w->pagesCreated());
    QCOMPARE(!w->errorText.isEmpty(), failed);
    QCOMPARE(w->busy, 0);
    if (newUpdates >= 0) {
        QCOMPARE(w->getNofNewUpdates(), newUpdates);
        QCOMPARE(w->getTotalNofUpdates(), total);
    }
}

void TestSetupAutorun::markedInstallIsFinished_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("downloadOnly");
    QTest::addColumn<QByteArray>("tool");     // bin/tool afterwards
    QTest::addColumn<QStringList>("records"); // restores.xml afterwards
    QTest::addColumn<bool>("marked");         // the mark stays
    QTest::addColumn<int>("newUpdates");
    QTest::newRow("silent check: counts 002 as new, changes nothing")
        << int(CheckSilentMode) << false << QByteArray("cut") << QStringList{"001", "002"} << true
        << 1;
    QTest::newRow("active check: its window sees 002 rolled back")
        << int(CheckActiveMode) << false << QByteArray("tool 1") << QStringList{"001"} << false
        << 1;
    // The process on the other side of the hand-over finishes what is marked.
    QTest::newRow("download-only window: the mark and the tree stay")
        << int(CheckActiveMode) << true << QByteArray("cut") << QStringList{"001", "002"} << true
        << 1;
    QTest::newRow("auto run: 002 rolled back and installed whole")
        << int(AutoMode) << false << QByteArray("tool 2") << QStringList{"001", "002"} << false
        << 0;
}

// An auto run was killed while 002 wrote its files: 002 is recorded, with its restore
// bundle, and marked in the restore directory; bin/tool is neither old nor new.
void TestSetupAutorun::markedInstallIsFinished()
{
    QFETCH(int, mode);
    QFETCH(bool, downloadOnly);
    QFETCH(QByteArray, tool);
    QFETCH(QStringList, records);
    QFETCH(bool, marked);
    QFETCH(int, newUpdates);
    Road road;
    QCOMPARE(road.build(), QString());
    QVERIFY(autoRunQuietly(road));
    QVERIFY(writeFile(road.inst + "/bin/tool", "cut", 0755));
    QVERIFY(writeFile(road.restore + "/update.mark", "install\n002\nlocal\n"));

    StdoutCapture out;
    auto w = startRun(road, mode, downloadOnly);
    QVERIFY(runLoop([&] { return mode == CheckActiveMode && w->pagesCreated()
                                 && w->window->isVisible(); }));
    out.finish();
    QCOMPARE(w->errorText, QString());
    QCOMPARE(road.tool(), tool);
    QCOMPARE(restoreIds(road.restore), records);
    QCOMPARE(QFileInfo::exists(road.restore + "/update.mark"), marked);
    QCOMPARE(w->getNofNewUpdates(), newUpdates);
    if (mode == CheckActiveMode)
        QCOMPARE(w->ulistPage->selectAll(), 1);
    w->busy = 0;
}

void TestSetupAutorun::leftDownloadsGo_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("left");  // in restore/tmp before the run
    QTest::addColumn<QStringList>("kept");  // there after it; nothing: the folder is gone
    QTest::newRow("nothing new: bundles of installed updates go, and the folder")
        << int(AutoMode) << QStringList{"001.pck", "002.pck", "002.rst"} << QStringList();
    QTest::newRow("a bundle of an update that is not installed stays")
        << int(AutoMode) << QStringList{"001.pck", "003.pck"} << QStringList{"003.pck"};
    QTest::newRow("a hand-over's folder is left alone")
        << int(AutoMode) << QStringList{"001.pck", "U_DONE"} << QStringList{"001.pck", "U_DONE"};
    QTest::newRow("a silent check changes nothing")
        << int(CheckSilentMode) << QStringList{"001.pck"} << QStringList{"001.pck"};
}

// Bundles that a kill or a failure left in the temporary folder, of updates that are
// installed by now, are taken away by the next run that may change the installation,
// also when it has nothing new to apply.
void TestSetupAutorun::leftDownloadsGo()
{
    QFETCH(int, mode);
    QFETCH(QStringList, left);
    QFETCH(QStringList, kept);
    Road road;
    QCOMPARE(road.build(), QString());
    QVERIFY(autoRunQuietly(road));
    QString const tmp = road.restore + "/tmp";
    QVERIFY(!QFileInfo::exists(tmp));
    for (QString const& name : left)
        QVERIFY(writeFile(tmp + "/" + name, "left by an earlier run"));
    StdoutCapture out;
    auto w = startRun(road, mode);
    QVERIFY(runLoop());
    out.finish();
    QCOMPARE(w->errorText, QString());
    if (kept.isEmpty())
        QVERIFY2(!QFileInfo::exists(tmp), qPrintable(QDir(tmp).entryList().join(' ')));
    else
        QCOMPARE(QDir(tmp).entryList(QDir::Files, QDir::Name), kept);
    w->busy = 0;
}

void TestSetupAutorun::unreadableRestoreListChangesNothing_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("silent check") << int(CheckSilentMode);
    QTest::newRow("active check") << int(CheckActiveMode);
    QTest::newRow("auto run") << int(AutoMode);
}

// A restore list cut short would count every installed update as new: each run stops
// with an error that names the file, and changes nothing.
void TestSetupAutorun::unreadableRestoreListChangesNothing()
{
    QFETCH(int, mode);
    Road road;
    QCOMPARE(road.build(), QString());
    QVERIFY(autoRunQuietly(road));
    QByteArray const list = road.restoreList();
    QVERIFY(writeFile(road.restore + "/restores.xml", list.left(list.size() * 6 / 10)));
    treesnap::Tree const before = treesnap::snapshot(road.inst);
    StdoutCapture out;
    auto w = startRun(road, mode);
    QVERIFY(runLoop());
    out.finish();
    QVERIFY2(w->errorText.contains(road.restore + "/restores.xml"), qPrintable(w->errorText));
    QCOMPARE(w->getNofNewUpdates(), -1);
    QCOMPARE(treesnap::diff(before, treesnap::snapshot(road.inst)), QStringList());
    if (w->window)
        QVERIFY(!w->window->isVisible());
    w->busy = 0;
}

void TestSetupAutorun::checkActiveShowsWindow_data()
{
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("new updates: the window opens") << false << false;
    QTest::newRow("nothing new: the run ends hidden") << true << false;
    QTest::newRow("server list unreadable: hidden, with an error") << false << true;
}

void TestSetupAutorun::checkActiveShowsWindow()
{
    QFETCH(bool, installedBefore);
    QFETCH(bool, unreadable);
    Road road;
    QCOMPARE(road.build(), QString());
    if (unreadable)
        QVERIFY(writeFile(road.server + "/updates.xml", "<updates"));
    if (installedBefore)
        QVERIFY(autoRunQuietly(road));
    auto w = startRun(road, CheckActiveMode);
    bool const ended = runLoop([&] { return w->pagesCreated() && w->window->isVisible(); });
    QVERIFY(ended);
    QVERIFY(w->pagesCreated());
    bool const shown = !installedBefore && !unreadable;
    QCOMPARE(w->window->isVisible(), shown);
    QCOMPARE(w->errorText.isEmpty(), !unreadable);
    if (!unreadable)
        QCOMPARE(w->getNofNewUpdates(), installedBefore ? 0 : 2);
    if (shown)
        QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->ulistPage));
    w->busy = 0;
}

// The attended road through the real pages: every new update chosen, Next enters the
// download page, which starts and moves on by itself (the task shows neither Download
// nor Next there); the update page applies from the folder the download page used.
void TestSetupAutorun::windowRoad()
{
    Road road;
    QCOMPARE(road.build(), QString());
    auto w = startRun(road, CheckActiveMode);
    QVERIFY(runLoop([&] { return w->pagesCreated() && w->window->isVisible(); }));
    QVERIFY(w->window->isVisible());
    QCOMPARE(w->ulistPage->selectAll(), 2);
    QCOMPARE(w->ulistPage->balance, 2);
    QCOMPARE(w->nextButton->text(), QString("Apply"));

    w->nextButton->click();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->dnlPage));
    QVERIFY(runLoop([&] {
        return w->currentPage() == w->updatePage && !w->updatePage->isRunning()
               && w->updatePage->installedCount == 2;
    }));
    QCOMPARE(road.tool(), QByteArray("tool 2"));
    QCOMPARE(w->updatePage->tmpDir, w->dnlPage->downloadDirectory());
    int installed = 0, removed = 0;
    bool failed = true;
    w->getUpdateStatus(installed, removed, failed);
    QCOMPARE(installed, 2);
    QCOMPARE(removed, 0);
    QCOMPARE(failed, false);

    // Back steps over the download page.
    w->moveBack();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->ulistPage));
    w->busy = 0;
}

void TestSetupAutorun::firstPageMoveOn_data()
{
    QTest::addColumn<QString>("pages");
    QTest::addColumn<QStringList>("steps"); // done before the move-on is due
    QTest::addColumn<int>("page");          // on display after it

    QString const title = "<page template=\"title\"><back>1</back><cancel>1</cancel></page>";
    // The list hides Next while nothing is ticked; the task gives it one.
    QTest::newRow("update list first, nothing ticked: waits for the choice")
        << allPages << QStringList() << int(PageUpdateList);
    QTest::newRow("first page without Next in the task: left by itself")
        << title + allPages << QStringList() << int(PageUpdateList);
    QTest::newRow("the user went back and forth meanwhile: stays")
        << title + allPages << QStringList{"back", "next"} << int(PageTitle);
}

// The 1500 ms move-on leaves only a first page that the task gives no Next, and only
// while the user has not moved. Either way nothing is applied without a choice.
void TestSetupAutorun::firstPageMoveOn()
{
    QFETCH(QString, pages);
    QFETCH(QStringList, steps);
    QFETCH(int, page);
    Road road;
    QCOMPARE(road.build(pages), QString());
    QByteArray const restores = road.restoreList();
    auto w = startRun(road, CheckActiveMode);
    QVERIFY(runLoop([&] { return w->pagesCreated() && w->window->isVisible(); }));
    QVERIFY(w->window->isVisible());
    for (QString const& step : steps) {
        if (step == "back")
            w->moveBack();
        else
            w->moveForward();
    }
    // Due after the move-on, which was armed first, so it runs after it however slow
    // the machine is.
    bool passed = false;
    QTimer::singleShot(2000, Qt::PreciseTimer, this, [&] { passed = true; });
    QVERIFY(runLoop([&] { return passed; }));
    QCOMPARE(w->currentPage()->pageID(), page);
    QCOMPARE(w->updatePage->installedCount, -1);
    QCOMPARE(road.tool(), QByteArray("tool 0"));
    QCOMPARE(road.restoreList(), restores);
    w->busy = 0;
}

// Closing the window while updates are being applied, and saying yes: the run stops
// after the update in hand instead of going on behind the closed window.
void TestSetupAutorun::closeStopsUpdateRun()
{
    Road road;
    QCOMPARE(road.build(), QString());
    auto w = startRun(road, CheckActiveMode);
    QVERIFY(runLoop([&] { return w->pagesCreated() && w->window->isVisible(); }));
    QCOMPARE(w->ulistPage->selectAll(), 2);

    // Two timers: the close question runs a nested loop inside the closer's slot.
    QStringList asked;
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            asked << box->windowTitle();
            box->button(QMessageBox::Yes)->click();
        }
    });
    answerer.start(1);
    QTimer closer;
    bool closing = false;
    connect(&closer, &QTimer::timeout, [&] {
        if (!closing && w->updatePage->isRunning()
            && w->updatePage->display->toPlainText().contains("applying update 001")) {
            closing = true;
            w->window->close();
        }
    });
    closer.start(1);
    w->nextButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty() && !w->updatePage->isRunning(), 20000);
    closer.stop();
    answerer.stop();
    QCOMPARE(asked, QStringList{"Cancel Update"});
    QVERIFY(!w->window->isVisible());
    QCOMPARE(w->updatePage->installedCount, 1);
    QCOMPARE(road.tool(), QByteArray("tool 1"));
    CUpdateData restored;
    QCOMPARE(restored.readUpdates(road.restore + "/restores.xml", false), QString());
    QCOMPARE(restored.n_updates(), 1);
    w->busy = 0;
}

void TestSetupAutorun::closeAfterTheRun_data()
{
    QTest::addColumn<bool>("apply");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("asked");
    QTest::newRow("Apply not pressed: asked") << false << false << true;
    QTest::newRow("after the run: closes at once") << true << false << false;
    QTest::newRow("after a failed run: closes at once") << true << true << false;
}

// A run that has ended is no longer busy: closing the window then asks nothing.
void TestSetupAutorun::closeAfterTheRun()
{
    QFETCH(bool, apply);
    QFETCH(bool, fails);
    QFETCH(bool, asked);
    Road road;
    QCOMPARE(road.build(applyPages), QString());
    if (fails)
        QVERIFY(writeFile(road.inst + "/share/new1/in-the-way", "x"));
    auto w = startRun(road, CheckActiveMode);
    QVERIFY(runLoop([&] { return w->pagesCreated() && w->window->isVisible(); }));
    QCOMPARE(w->ulistPage->selectAll(), 2);
    w->moveForward();
    QTRY_COMPARE_WITH_TIMEOUT(w->currentPage(), static_cast<CSetupPage*>(w->updatePage), 10000);
    velxtest::ModalAnswerer answerer(5);
    answerer.answers["Cancel Update"] = QMessageBox::No;
    if (apply) {
        w->startUpdateButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->updatePage->showFinishButton(), int(ButtonEnabled), 20000);
        QCOMPARE(w->updatePage->errors, fails);
        // 001 failed after its first change: still new for the exit code and the check
        // file, and marked for the next run to undo.
        QCOMPARE(w->getNofNewUpdates(), fails ? 2 : 0);
        QCOMPARE(QFileInfo::exists(road.restore + "/update.mark"), fails);
    }
    bool const closed = w->window->close();
    QCOMPARE(answerer.titles.contains("Cancel Update"), asked);
    QCOMPARE(closed, !asked);
    QCOMPARE(w->window->isVisible(), asked);
    w->busy = 0;
}

void TestSetupAutorun::closeAfterAStop_data()
{
    QTest::addColumn<QString>("after");  // what follows the stop
    QTest::addColumn<bool>("asked");
    QTest::newRow("stopped with 002 left: Cancel asks") << "cancel" << true;
    QTest::newRow("Apply again, closed while it runs: asks") << "close while applying" << true;
    QTest::newRow("Apply again to its end: closes at once") << "apply to the end" << false;
}

// While chosen changes are left to apply, closing the window asks first: after Stop,
// and during an Apply that goes on after it. Once everything chosen is applied it
// closes at once.
void TestSetupAutorun::closeAfterAStop()
{
    QFETCH(QString, after);
    QFETCH(bool, asked);
    Road road;
    QCOMPARE(road.build(applyPages), QString());
    auto w = startRun(road, CheckActiveMode);
    QVERIFY(runLoop([&] { return w->pagesCreated() && w->window->isVisible(); }));
    QCOMPARE(w->ulistPage->selectAll(), 2);
    w->moveForward();
    QTRY_COMPARE_WITH_TIMEOUT(w->currentPage(), static_cast<CSetupPage*>(w->updatePage), 10000);
    velxtest::ModalAnswerer answerer(5);
    answerer.answers["Cancel Update"] = QMessageBox::No;

    // Stop once 001 is being applied; the run ends after it, with 002 left.
    QTimer stopper;
    connect(&stopper, &QTimer::timeout, [&] {
        if (w->updatePage->isRunning()
            && w->updatePage->display->toPlainText().contains("applying update 001")) {
            stopper.stop();
            w->stopInstButton->click();
        }
    });
    stopper.start(1);
    w->startUpdateButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w->updatePage->isRunning(), 20000);
    stopper.stop();
    QCOMPARE(w->statusLabel->text(), QString("Update interrupted."));
    QCOMPARE(w->updatePage->installedCount, 1);
    QVERIFY(answerer.titles.isEmpty());

    bool closed = false;
    if (after == "cancel") {
        w->cancelButton->click();
        closed = !w->window->isVisible();
    } else {
        QTimer closer;
        bool tried = false;
        connect(&closer, &QTimer::timeout, [&] {
            if (!tried && w->updatePage->isRunning()
                && w->updatePage->display->toPlainText().contains("applying update 002")) {
                tried = true;
                closed = w->window->close();
            }
        });
        if (after == "close while applying")
            closer.start(1);
        w->startUpdateButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w->updatePage->isRunning(), 20000);
        closer.stop();
        QCOMPARE(w->statusLabel->text(), QString("Update finished successfully"));
        if (after == "apply to the end")
            closed = w->window->close();
        else
            QVERIFY(tried);
    }
    QCOMPARE(answerer.titles.contains("Cancel Update"), asked);
    QCOMPARE(closed, !asked);
    QCOMPARE(road.tool(), QByteArray(after == "cancel" ? "tool 1" : "tool 2"));
    w->busy = 0;
}

void TestSetupAutorun::closeQuestionHoldsTheRoad_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<int>("page"); // on display under the question
    QTest::newRow("slow download, Yes: nothing installed")
        << "slow download" << true << int(PageDownloads);
    QTest::newRow("slow download, No: moves on and installs")
        << "slow download" << false << int(PageDownloads);
    // 002 chosen for removal: nothing to download, the page moves on a second later.
    QTest::newRow("removal only, Yes: nothing removed")
        << "removal only" << true << int(PageDownloads);
    QTest::newRow("removal only, No: moves on and removes")
        << "removal only" << false << int(PageDownloads);
    QTest::newRow("closed right after Apply, Yes: nothing installed")
        << "apply" << true << int(PageUpdate);
    QTest::newRow("closed right after Apply, No: installs")
        << "apply" << false << int(PageUpdate);
}

// The close question is left open until the download page has asked to move on: under
// it the window stays where it was and nothing is applied. Yes then applies nothing;
// No goes on as the road would have gone.
void TestSetupAutorun::closeQuestionHoldsTheRoad()
{
    QFETCH(QString, road);
    QFETCH(bool, yes);
    QFETCH(int, page);
    bool const removal = road == "removal only";
    bool const slow = road == "slow download";
    Road updates;
    QCOMPARE(updates.build(road == "apply" ? applyPages : allPages), QString());
    if (removal)
        QVERIFY(autoRunQuietly(updates));
    QByteArray const tool = updates.tool();
    QStringList const installed = restoreIds(updates.restore);

    // The bundles come from a server that holds each reply half-way until released.
    velxtest::FaultServer server(velxtest::FaultServer::Held);
    QVERIFY(server.start());
    for (QString const& bundle : {QStringLiteral("001.pck"), QStringLiteral("002.pck")})
        server.setBodyFor("/" + bundle.toLatin1(), readFile(updates.server + "/" + bundle));

    auto w = std::make_unique<CSetupWindow>(true, UpdateMode, false, QString());
    w->setBaseURL(QUrl::fromLocalFile(updates.server));
    w->show();
    QVERIFY(runLoop([&] { return w->pagesCreated(); }));
    QVERIFY(w->pagesCreated());
    if (slow)
        w->dnlPage->setServer(server.url(QString()));
    if (removal)
        w->ulistPage->table->item(0, 0)->setCheckState(Qt::Unchecked);
    else
        QCOMPARE(w->ulistPage->selectAll(), 2);
    QSignalSpy finished(w->dnlPage, &CSetupDnlPage::downloadHasFinished);
    QSignalSpy movesOn(w->dnlPage, &CSetupPage::moveForward);

    QStringList asked;
    int shownPage = -1;
    bool runUnderQuestion = true;
    bool answered = false;
    bool settling = false;
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, [&] {
        QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (!box->property("seen").toBool()) {
            box->setProperty("seen", true);
            asked << box->windowTitle();
            server.release();
        }
        if (movesOn.isEmpty() || settling)
            return;
        // Long enough for what the move would start: that is armed before this.
        settling = true;
        QTimer::singleShot(200, [&, box] {
            shownPage = w->currentPage()->pageID();
            // A run that has begun counts from 0.
            runUnderQuestion = w->updatePage->installedCount >= 0 || updates.tool() != tool
                               || restoreIds(updates.restore) != installed;
            if (box)
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
            answered = true;
        });
    });
    answerer.start(5);

    if (road == "apply") {
        w->moveForward();
        QTRY_COMPARE_WITH_TIMEOUT(w->currentPage(), static_cast<CSetupPage*>(w->updatePage),
                                  10000);
        // The run is due 10 ms after Apply; the question comes first.
        w->startUpdateButton->click();
        w->window->close();
    } else {
        // Closed while the download runs, or once it has ended before the page moves on.
        QTimer closer;
        bool closing = false;
        connect(&closer, &QTimer::timeout, [&] {
            bool const due = removal ? !finished.isEmpty() : !server.requests().isEmpty();
            if (!closing && due && movesOn.isEmpty()) {
                closing = true;
                w->window->close();
            }
        });
        closer.start(1);
        w->moveForward();
        QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
    }
    QVERIFY(answered);
    QCOMPARE(asked, QStringList{"Cancel Update"});
    QCOMPARE(shownPage, page);
    QVERIFY(!runUnderQuestion);

    if (yes) {
        QVERIFY(!w->window->isVisible());
        QTest::qWait(300);
        QCOMPARE(w->currentPage()->pageID(), page);
        QVERIFY(!w->updatePage->isRunning());
        if (page == PageDownloads)
            QCOMPARE(w->updatePage->installedCount, -1);
        QCOMPARE(updates.tool(), tool);
        QCOMPARE(restoreIds(updates.restore), installed);
    } else {
        QVERIFY(w->window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(w->currentPage() == w->updatePage && !w->updatePage->isRunning()
                                     && w->updatePage->installedCount >= 0,
                                 20000);
        QVERIFY(!w->updatePage->errors);
        QCOMPARE(updates.tool(), QByteArray(removal ? "tool 1" : "tool 2"));
        QStringList const left = removal ? QStringList{"001"} : QStringList{"001", "002"};
        QCOMPARE(restoreIds(updates.restore), left);
    }
    answerer.stop();
    w->busy = 0;
}

void TestSetupAutorun::statusLineOnEntry_data()
{
    QTest::addColumn<bool>("setupRoad");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("page");

    QTest::newRow("update list page, back from a stopped download")
        << false << QStringList{"next", "download", "stop", "back"} << int(PageUpdateList);
    QTest::newRow("update page after the download, before Apply")
        << false << QStringList{"next", "download"} << int(PageUpdate);
    QTest::newRow("installation page after the download, before Install")
        << true << QStringList{"next", "next", "download"} << int(PageInstall);
}

// A page comes on display with an empty status line: the text of the page before it,
// such as the download's end, is not this page's state.
void TestSetupAutorun::statusLineOnEntry()
{
    QFETCH(bool, setupRoad);
    QFETCH(QStringList, steps);
    QFETCH(int, page);
    Road road;
    QCOMPARE(road.build(waitingPages), QString());
    if (setupRoad)
        QCOMPARE(road.buildSetupRoad(), QString());
    auto w = startRun(road, setupRoad ? SetupMode : CheckActiveMode);
    if (setupRoad)
        w->show();
    QVERIFY(runLoop([&] { return w->pagesCreated() && w->window->isVisible(); }));
    QVERIFY(w->pagesCreated());
    if (!setupRoad)
        QCOMPARE(w->ulistPage->selectAll(), 2);
    velxtest::ModalAnswerer answerer(5);
    for (QString const& step : steps) {
        if (step == "next") {
            w->moveForward();
        } else if (step == "download") {
            w->startDnlButton->click();
        } else if (step == "stop") {
            w->stopDnlButton->click();
            QTest::qWait(50);
            QCOMPARE(w->statusLabel->text(), QString("Download interrupted."));
        } else if (step == "back") {
            w->moveBack();
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(w->currentPage()->pageID(), page, 10000);
    QCOMPARE(w->statusLabel->text(), QString());
    QCOMPARE(answerer.boxes, QStringList());
    w->busy = 0;
}

int main(int argc, char** argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    Q_INIT_RESOURCE(velx);
    QApplication app(argc, argv);
    TestSetupAutorun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_autorun.moc"
