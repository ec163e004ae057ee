/*
 * Drives the update page and the update list page against a throwaway installation and a server
 * folder that each test builds. Site makes an old tree, three update bundles (optionally with
 * server restore bundles) and an empty restore list. PageRun sets up one visit of the update page
 * with both lists and waits for its finish signal. ListRun sets up the list page, which finishes
 * or counts a step left in update.mark. Tests then compare installed files, restore records and
 * bundles, the mark, the update log, the temporary folder and the page's buttons. A global flag
 * and an unlink override make the mark's removal fail on demand.
 */
#include "pages/setup_ulistpage.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_msgdialog.h"
#include "support/box_closer.h"
#include "support/stdout_capture.h"
#include "update/tree_snapshot.h"
#include "update/update_data.h"

#include <QApplication>
#include <QDomDocument>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using treesnap::readFile;
using treesnap::writeFile;

namespace {

// An installation "velx-7.1" with its restore directory, and a server directory whose
// bundles the engine makes from three new releases of the old tree:
//   001: bin/tool "tool 1", new share/new1
//   002: bin/tool "tool 2", new lib/two, share/readme removed, a notice
//   003: share/new1 "new 3"
// With serverRestore every update also gets a restore bundle on the server, captured
// by applying the updates in order to a scratch copy of the old tree.
struct Site {
    // Owns the whole layout; every folder below is removed with it.
    QTemporaryDir tmp;
    // inst is the installation, restore lies inside it and tmpDir inside restore (where downloads
    // land); server holds the bundles and updates.xml; src holds the files the bundles are made
    // from.
    QString inst, restore, tmpDir, server, src;

    // Makes only restore and server. tmpDir is left to fetch, so tests can check that a clean run
    // removes it again.
    Site()
    {
        inst = tmp.filePath("velx-7.1");
        restore = inst + "/restore";
        tmpDir = restore + "/tmp";
        server = tmp.filePath("server");
        src = tmp.filePath("src");
        QDir().mkpath(restore);
        QDir().mkpath(server);
    }

    // The old release every bundle is made against. It is written both to the installation and to
    // the scratch tree, so the restore bundles captured on scratch fit the installation.
    static bool writeOldTree(QString const& root)
    {
        return writeFile(root + "/bin/tool", "tool 0", 0755)
               && writeFile(root + "/share/readme", "readme 0", 0644);
    }

    // Returns the first error text, or an empty string on success. Each later step runs only while
    // no earlier one failed.
    QString build(bool serverRestore)
    {
        if (!writeOldTree(inst) || !writeFile(src + "/tool1", "tool 1", 0755)
            || !writeFile(src + "/new1", "new 1") || !writeFile(src + "/tool2", "tool 2", 0755)
            || !writeFile(src + "/two", "two") || !writeFile(src + "/new3", "new 3"))
            return "cannot write the source trees";
        CUpdateData list;
        // 001 carries bin/tool and share/new1 from the source files in the same order; the two
        // path lists pair up by position.
        QString error = list.makeUpdateBundle(server + "/", "001", false, false, "1.12.26",
                                              "first", {"bin/tool", "share/new1"},
                                              {src + "/tool1", src + "/new1"}, {}, {}, {}, {},
                                              {}, {}, {}, {}, QString(), true, false);
        if (error.isEmpty())
            error = list.makeUpdateBundle(server + "/", "002", false, false, "2.12.26", "second",
                                          {"bin/tool", "lib/two"}, {src + "/tool2", src + "/two"},
                                          {}, {}, {"share/readme"}, {}, {}, {}, {}, {},
                                          "{b}Mind{/b} the gap", true, false);
        if (error.isEmpty())
            error = list.makeUpdateBundle(server + "/", "003", false, false, "3.12.26", "third",
                                          {"share/new1"}, {src + "/new3"}, {}, {}, {}, {}, {}, {},
                                          {}, {}, QString(), true, false);
        if (error.isEmpty() && serverRestore)
            error = addServerRestoreBundles(list);
        if (error.isEmpty()) {
            // The installation's restore list starts empty. It uses the same list file name and
            // bundle extension that PageRun and ListRun later read it with.
            CUpdateData restoreList;
            restoreList.listFileName = "restores.xml";
            restoreList.bundleExt = ".rst";
            error = restoreList.initUpdateDir("v1.02", restore, false);
        }
        return error;
    }

    // Applies the updates in list order to a scratch copy of the old tree while a separate restore
    // list captures each step. The order matters: 002's restore bundle must be taken from the tree
    // that 001 left. Each update's r-fields are copied from its captured record, and the .rst is
    // copied to the server. The server list is then rewritten so it carries these fields.
    QString addServerRestoreBundles(CUpdateData& list)
    {
        QString const scratch = tmp.filePath("scratch");
        QString const scratchRestore = tmp.filePath("scratch-restore");
        if (!writeOldTree(scratch))
            return "cannot write the scratch tree";
        CUpdateData captured;
        captured.listFileName = "restores.xml";
        captured.bundleExt = ".rst";
        QString error = captured.initUpdateDir("v1.02", scratchRestore, false);
        for (CUpdateItem* item : qAsConst(list.items)) {
            // The first pass also stops here when initUpdateDir failed.
            if (error.isEmpty())
                error = list.applyUpdate(item->id, item->checksum, server + "/", scratch + "/",
                                         &captured, scratchRestore + "/", false, false);
            if (!error.isEmpty())
                return error;
            // Found only after a successful apply, which the check just above ensures.
            CUpdateItem const* record = captured.findUpdate(item->id);
            item->rchecksum = record->checksum;
            item->rsize = record->size;
            item->rfullsize = record->fullsize;
            if (!QFile::copy(scratchRestore + "/" + item->id + ".rst",
                             server + "/" + item->id + ".rst"))
                return "cannot copy a restore bundle";
        }
        return list.writeUpdates(server + "/updates.xml");
    }

    // What the download page leaves in the temporary folder.
    bool fetch(QString const& name) const
    {
        // QFile::copy never overwrites, so an older or damaged copy is removed first and always
        // replaced by the server's file.
        QDir().mkpath(tmpDir);
        QFile::remove(tmpDir + "/" + name);
        return QFile::copy(server + "/" + name, tmpDir + "/" + name);
    }

    treesnap::Tree tree() const
    {
        treesnap::Tree t = treesnap::snapshot(inst);
        for (auto it = t.begin(); it != t.end();)
            it = it.key() == "restore" || it.key().startsWith("restore/") ? t.erase(it) : it + 1;
        return t;
    }

    QMap<QString, QByteArray> files() const
    {
        QMap<QString, QByteArray> out;
        treesnap::Tree const t = tree();
        for (auto it = t.cbegin(); it != t.cend(); ++it)
            if (it.value().startsWith("f "))
                out.insert(it.key(), readFile(inst + "/" + it.key()));
        return out;
    }

    QStringList restoreBundles() const
    {
        // Restore bundles sorted by name, for example {"001.rst", "002.rst"} after two local
        // installs.
        return QDir(restore).entryList({"*.rst"}, QDir::Files, QDir::Name);
    }
};

// The returned element belongs to doc, which is why the caller passes a document that lives as
// long as the element is used.
QDomElement taskElement(QDomDocument& doc)
{
    doc.setContent(QStringLiteral("<page template=\"update\"><title>Applying {b}updates{/b}"
                                  "</title><update>1</update><back>1</back><cancel>1</cancel>"
                                  "</page>"));
    return doc.documentElement();
}

// One visit of the update page, as the window makes it: the lists as the update list
// page loads them, the page set up and read, the directories handed over.
struct PageRun {
    // The page keeps a pointer to this, so it must outlive the page. CheckActiveMode is used for
    // window runs and AutoMode for console runs.
    int mode;
    velxtest::BoxCloser boxes{5};  // an unexpected box must fail a test, not hang it
    // Hosts the page frame in window runs; status receives the page's status text.
    QWidget window;
    QLabel status{&window};
    // The page is handed pointers to these two lists, so both must live as long as the page.
    CUpdateData server;
    CUpdateData restore;
    std::unique_ptr<CSetupUpdatePage> page;

    // Mirrors the window's order: both lists are read, the frame is made only with a window, the
    // page is set up and reads its task, and then it gets the directories, the lists and the
    // temporary folder.
    PageRun(Site const& site, bool gui, bool downloadOnly = false)
        : mode(gui ? CheckActiveMode : AutoMode)
    {
        server.getUpdates(QString::fromLatin1(readFile(site.server + "/updates.xml")));
        restore.listFileName = "restores.xml";
        restore.bundleExt = ".rst";
        restore.readUpdates(site.restore + "/restores.xml", true);
        page.reset(new CSetupUpdatePage(&mode));
        if (gui)
            page->makePageFrame(&window);
        page->setupPage();
        QDomDocument doc;
        page->readSetupTask(taskElement(doc));
        page->setRestoreDirectory(site.restore);
        page->setSetupDirectory(site.inst);
        page->downloadOnly = downloadOnly;
        page->updateData = &server;
        page->restoreData = &restore;
        page->setTmpDirectory(site.tmpDir);
    }
    // Resets the page before any other member goes, whatever their declaration order.
    ~PageRun() { page.reset(); }

    // Actions above zero are looked up in the server list and all others in the restore list, so a
    // removal can only be chosen for a recorded update. An id that is not found changes nothing.
    void choose(QString const& id, int action)
    {
        if (CUpdateItem* item = (action > 0 ? server : restore).findUpdate(id))
            item->action = action;
    }

    // Starts a run and waits for its end; console runs have their output kept.
    bool run(int timeoutMs = 30000)
    {
        // Made before startUpdate, so a finish signalled inside startUpdate itself is still
        // counted.
        QSignalSpy done(page.get(), &CSetupUpdatePage::updateHasFinished);
        std::unique_ptr<StdoutCapture> capture;
        // Without a frame the page prints to stdout; the capture keeps that text for console and
        // shown().
        if (!page->frame)
            capture.reset(new StdoutCapture);
        page->startUpdate(page->frame ? &status : nullptr, server.haveNoR());
        // A run that already finished inside startUpdate is not waited for.
        bool const finished = done.count() > 0 || done.wait(timeoutMs);
        if (capture)
            console = QString::fromLatin1(capture->finish());
        // Exactly one finish is required: a second start inside a run must not finish it twice.
        return finished && done.count() == 1;
    }

    QString shown() const
    {
        return page->display ? page->display->toPlainText() : console;
    }

    // Replaced by every console run; stays empty for window runs.
    QString console;
};

// In server restore mode a record must equal the server's item for its id. The expected list is
// built from those items in the given order and serialized the same way as the list file.
QByteArray expectedServerRestoreList(Site const& site, QStringList const& ids)
{
    CUpdateData server;
    server.getUpdates(QString::fromLatin1(readFile(site.server + "/updates.xml")));
    CUpdateData expected;
    for (QString const& id : ids) {
        auto* item = new CUpdateItem;
        item->Copy(server.findUpdate(id));
        expected.items.append(item);
    }
    return expected.getXML().toLatin1();
}

// The restore list holds exactly `ids`, each record describing what a rollback needs.
void verifyRestoreList(Site const& site, bool serverRestore, QStringList const& ids,
                       QStringList const& kept = QStringList())
{
    QByteArray const bytes = readFile(site.restore + "/restores.xml");
    // Server restore mode compares the whole list file byte for byte. The only restore bundles
    // allowed are the kept ones the caller names, such as {"003.rst"} for an update on hold.
    if (serverRestore) {
        QCOMPARE(QString::fromLatin1(bytes),
                 QString::fromLatin1(expectedServerRestoreList(site, ids)));
        QCOMPARE(site.restoreBundles(), kept);
        return;
    }
    CUpdateData list;
    QCOMPARE(list.getUpdates(QString::fromLatin1(bytes)), QString());
    QStringList found, bundles;
    for (CUpdateItem const* record : qAsConst(list.items)) {
        found << record->id;
        bundles << record->id + ".rst";
        // Each local record's bundle must be whole: its MD5, in upper case, equals the record's
        // checksum.
        QCOMPARE(treesnap::md5Hex(readFile(site.restore + "/" + record->id + ".rst")).toUpper(),
                 record->checksum);
        // Local records carry no server restore checksum.
        QVERIFY(record->rchecksum.isEmpty());
    }
    QCOMPARE(found, ids);
    // Exactly one .rst per record and no stray bundle, in the same order as the records.
    QCOMPARE(site.restoreBundles(), bundles);
}

void verifyCleanEnd(Site const& site, PageRun const& run)
{
    // An empty list of shown texts means that no message box appeared.
    QCOMPARE(run.boxes.texts, QStringList());
    QVERIFY(!run.page->errors);
    QVERIFY(!QFileInfo::exists(site.tmpDir));
    // Tests write task.bean before a run; a clean run removes it.
    QVERIFY(!QFileInfo::exists(site.restore + "/task.bean"));
    // Either one or two final line ends are accepted.
    QVERIFY2(run.shown().endsWith("\n --- DONE.\n") || run.shown().endsWith("\n --- DONE.\n\n"),
             qPrintable(run.shown().right(200)));
}

// Sets the on-hold flag of one update in the server's list file.
bool putOnHold(Site const& site, QString const& id, bool onhold)
{
    // Returns false when the list cannot be parsed or written. The id must be in the list.
    CUpdateData server;
    if (!server.getUpdates(QString::fromLatin1(readFile(site.server + "/updates.xml"))).isEmpty())
        return false;
    server.findUpdate(id)->onhold = onhold;
    return server.writeUpdates(site.server + "/updates.xml").isEmpty();
}

bool damage(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // XOR with a constant always changes the middle byte and keeps the size, so only the content
    // check can notice. For "tool 1", bytes.size() / 2 == 3, so the fourth byte changes.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
    // The rewrite has the same length, so no truncation is needed.
    return file.seek(0) && file.write(bytes) == bytes.size();
}

// The installation's expected files. For example, state("tool 2", false, "new 1", true) is the
// tree after 001 and 002: 002 removed the readme and added lib/two.
QMap<QString, QByteArray> state(QByteArray const& tool, bool readme, QByteArray const& new1,
                                bool two)
{
    QMap<QString, QByteArray> m{{"bin/tool", tool}};
    if (readme)
        m.insert("share/readme", "readme 0");
    if (!new1.isEmpty())
        m.insert("share/new1", new1);
    if (two)
        m.insert("lib/two", "two");
    return m;
}

// The update list page as the next run sets it up: it finishes what an earlier run left
// marked, or, in a check run, only counts it.
struct ListRun {
    // Passed to the page by pointer, so it must outlive the page.
    int mode;
    CSetupUListPage page;

    explicit ListRun(bool check)
        : mode(check ? CheckSilentMode : AutoMode), page(&mode)
    {
        // A check run only counts an interrupted step and leaves it as it is; other runs finish it
        // during set-up.
        page.leaveInterruptedStep = check;
    }

    // Returns the list page's result: the tests expect 0 on success and 8 when the page refuses.
    int setUp(Site const& site)
    {
        page.setClientDirs(site.inst + "/", site.restore + "/");
        QDomDocument doc;
        doc.setContent(QStringLiteral("<page template=\"update_list\"/>"));
        page.readSetupTask(doc.documentElement());
        // Keeps set-up's printing out of the test log while still making it available in output.
        StdoutCapture quiet;
        int const result =
            page.setupUpdates(QString::fromLatin1(readFile(site.server + "/updates.xml")), true);
        output = QString::fromLatin1(quiet.finish());
        return result;
    }

    QString output;  // what set-up printed

    // Records as the page holds them in memory after set-up, which may differ from the list file
    // on disk.
    QStringList records() const
    {
        QStringList ids;
        for (CUpdateItem const* item : qAsConst(page.restoreData->items))
            ids << item->id;
        return ids;
    }
};

// Reads the list file from disk, unlike ListRun::records, which reads the page's memory.
QStringList recordedIds(Site const& site)
{
    CUpdateData list;
    list.readUpdates(site.restore + "/restores.xml", false);
    QStringList ids;
    for (CUpdateItem const* item : qAsConst(list.items))
        ids << item->id;
    return ids;
}

// The installation with its restore directory, but for the update log, which a run
// that refuses writes to.
treesnap::Tree withoutLog(Site const& site)
{
    treesnap::Tree t = treesnap::snapshot(site.inst);
    // The update log is left out because a refused run still writes to it.
    t.remove("restore/update.log");
    return t;
}

// Damages a restore bundle of the site as the name says.
bool damageBundle(Site const& site, QString const& path, QString const& how)
{
    QByteArray bytes = readFile(path);
    if (how == "missing")
        return QFile::remove(path);
    if (how == "damaged")
        return damage(path);
    // Renames the path so the bundle's content no longer fits its record.
    if (how == "renamed") {  // bin/tool -> bin/toom in the header, as the format stores it
        // Sixteen bytes hold eight two-byte characters, each with a zero byte first, so at + 15 is
        // the last 'l'.
        QByteArray const name("\0b\0i\0n\0/\0t\0o\0o\0l", 16);
        int const at = bytes.indexOf(name);
        if (at < 0)
            return false;
        bytes[at + 15] = 'm';
    } else if (how == "truncated") {
        // Drops the last 16 bytes.
        bytes.chop(16);
    } else if (how == "longer") {
        // Appends 16 zero bytes.
        bytes.append(QByteArray(16, '\0'));
    } else if (how == "other") {  // a whole restore bundle, of another update
        bytes = readFile(site.restore + "/001.rst");
        // In server restore mode no 001.rst may be kept locally, so the server's copy is used.
        if (bytes.isEmpty())
            bytes = readFile(site.server + "/001.rst");
    } else {
        // An unknown name returns false, so the calling QVERIFY fails.
        return false;
    }
    return writeFile(path, bytes);
}

// Stands in for the other process: it polls every 0.02 s for U_DONE, giving up with exit 3 after
// about 1000 tries, and exits 4 unless the handed restores.xml holds a list. It appends lines to
// the update log, the second with markup the display must show as it is. With "ok" it writes
// peer-applied into the installation ($r/..) and removes the hand-over folder; otherwise it makes
// A_TERM. Both paths exit 0.
QString peerScript(QString const& dir)
{
    // The separate update process of a download-only run, reduced to the hand-over.
    QString const path = dir + "/peer.sh";
    // Written executable; the write's result is not checked, so a failed write shows only as the
    // peer failing to start.
    writeFile(path, R"SH(#!/bin/sh
t="$1"; r="$2"; i=0
while [ ! -f "$t/U_DONE" ]; do
  sleep 0.02; i=$((i+1)); [ $i -gt 1000 ] && exit 3
done
grep -q '<updates>' "$t/restores.xml" || exit 4
printf 'peer: %s to install\n' "$(cat "$t/U_DONE")" >> "$r/update.log"
printf 'peer: <b>not bold</b>\n' >> "$r/update.log"
if [ "$3" = ok ]; then
  echo applied > "$r/../peer-applied"
  printf 'peer: done\n' >> "$r/update.log"
  rm -rf "$t"
else
  printf 'peer: failed\n' >> "$r/update.log"
  mkdir "$t/A_TERM"
fi
)SH", 0755);
    return path;
}

// 001 and 002 installed by a clean local run of the page, where many cases start.
bool installOneAndTwo(Site& site, QString& console)
{
    // False on any failed fetch, any unfinished run or any error; console carries the run's text
    // for the failure message.
    if (!site.fetch("001.pck") || !site.fetch("002.pck"))
        return false;
    PageRun run(site, false);
    run.choose("001", ActionInstall);
    run.choose("002", ActionInstall);
    bool const ok = run.run() && !run.page->errors;
    console = run.console;
    return ok;
}

// Read only by the unlink override below. Tests set it just around one run.
bool refuseMarkRemoval = false;

} // namespace

// The C library's unlink, which refuses to remove a step's mark on request, as a folder
// whose entries may no longer be removed would. The definition here stands for the C
// library's in the pages linked into this test.
extern "C" int unlink(char const* path) noexcept
{
    const QByteArray name(path);
    // Only paths ending in the mark's name are refused; bundles, lists and downloads are still
    // removed as usual.
    if (refuseMarkRemoval && name.endsWith("/update.mark")) {
        errno = EACCES;
        return -1;
    }
    // Goes straight to the system call, so the real C library unlink, which this definition
    // shadows, is never needed.
    return int(::syscall(SYS_unlink, path));
}

class TestSetupUpdatePage : public QObject
{
    Q_OBJECT

private slots:
    void installRollBackInstall_data();
    void installRollBackInstall();
    void stopEndsAfterCurrentUpdate();
    void runningGuard_data();
    void runningGuard();
    void badBundleChangesNothing_data();
    void badBundleChangesNothing();
    void onHoldKeepsRestoreBundle_data();
    void onHoldKeepsRestoreBundle();
    void partWayFailureKeepsMark_data();
    void partWayFailureKeepsMark();
    void markThatCannotGoIsAnError_data();
    void markThatCannotGoIsAnError();
    void chosenRollbackChecksRestoreBundle_data();
    void chosenRollbackChecksRestoreBundle();
    void earlierVersionsRestoreBundleSetsEachPath();
    void rollbackIsMarkedBeforeItChanges_data();
    void rollbackIsMarkedBeforeItChanges();
    void interruptedStepIsFinished_data();
    void interruptedStepIsFinished();
    void serverMarkWaitsForItsInstall();
    void recoveryLogFailureIsTold();
    void badMarkIsRefused_data();
    void badMarkIsRefused();
    void runEndRemovesLeftDownloads_data();
    void runEndRemovesLeftDownloads();
    void stoppedRollbackKeepsWhatIsLeft_data();
    void stoppedRollbackKeepsWhatIsLeft();
    void serverFinishChecksKeptRestoreBundle_data();
    void serverFinishChecksKeptRestoreBundle();
    void releaseKeepsBundleOfOtherBuild_data();
    void releaseKeepsBundleOfOtherBuild();
    void refusesWithoutDirectories_data();
    void refusesWithoutDirectories();
    void updateLog_data();
    void updateLog();
    void failedInstallIsLogged_data();
    void failedInstallIsLogged();
    void handOverWithPeer_data();
    void handOverWithPeer();
    void handOverPeerNeverComes();
    void handOverCount_data();
    void handOverCount();
    void handOverFolder_data();
    void handOverFolder();
};

void TestSetupUpdatePage::installRollBackInstall_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::addColumn<bool>("gui");
    QTest::newRow("local restore mode, window") << false << true;
    QTest::newRow("local restore mode, auto run") << false << false;
    QTest::newRow("server restore mode, window") << true << true;
    QTest::newRow("server restore mode, auto run") << true << false;
}

void TestSetupUpdatePage::installRollBackInstall()
{
    QFETCH(bool, serverRestore);
    QFETCH(bool, gui);
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    treesnap::Tree const original = site.tree();
    // Server restore mode fetches each restore bundle from the server, while local mode rolls back
    // from the bundles kept in the restore folder.
    int const removal = serverRestore ? ActionRemoveFetchRestore : ActionRemove;

    // Install 001 and 002.
    treesnap::Tree afterBoth;
    {
        QVERIFY(site.fetch("001.pck") && site.fetch("002.pck"));
        // The marker exists only so verifyCleanEnd can see that the run removed it.
        QVERIFY(writeFile(site.restore + "/task.bean", "task"));
        PageRun run(site, gui);
        // The server list has restore fields only when build made server restore bundles.
        QCOMPARE(run.page->updateData->haveNoR(), !serverRestore);
        run.choose("001", ActionInstall);
        run.choose("002", ActionInstall);
        QVERIFY(run.run());
        verifyCleanEnd(site, run);
        QCOMPARE(run.page->installedCount, 2);
        QCOMPARE(run.page->removedCount, 0);
        QCOMPARE(site.files(), state("tool 2", false, "new 1", true));
        verifyRestoreList(site, serverRestore, {"001", "002"});
        afterBoth = site.tree();
        // Notices are collected in the window only.
        QCOMPARE(run.page->msgDialog != nullptr, gui);
        if (gui)
            QVERIFY(run.page->msgDialog->getMessage().contains("Update 002 notice:\nMind the gap"));
        else
            QVERIFY(!run.console.contains("Mind"));
    }

    // Roll 002 back; in server restore mode over a leftover at the rename target.
    {
        if (serverRestore) {
            // The good bundle goes to the temporary folder, and junk sits in the restore folder
            // where the run moves the bundle.
            QVERIFY(site.fetch("002.rst"));
            QVERIFY(writeFile(site.restore + "/002.rst", "leftover of a killed run"));
        }
        QVERIFY(writeFile(site.restore + "/task.bean", "task"));
        PageRun run(site, gui);
        run.choose("002", removal);
        QVERIFY(run.run());
        verifyCleanEnd(site, run);
        QCOMPARE(run.page->installedCount, 0);
        QCOMPARE(run.page->removedCount, 1);
        // The rollback of 002 puts back tool 1 and the readme and removes lib/two.
        QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
        verifyRestoreList(site, serverRestore, {"001"});
    }

    // Install 002 again: the same tree as the first time.
    {
        QVERIFY(site.fetch("002.pck"));
        PageRun run(site, gui);
        run.choose("002", ActionInstall);
        QVERIFY(run.run());
        verifyCleanEnd(site, run);
        // An empty diff shows that a reinstall yields the same tree as the first install.
        QCOMPARE(treesnap::diff(afterBoth, site.tree()), QStringList());
        verifyRestoreList(site, serverRestore, {"001", "002"});
    }

    // Both rolled back, newest first: the old tree (directories made by updates stay).
    {
        if (serverRestore)
            QVERIFY(site.fetch("001.rst") && site.fetch("002.rst"));
        PageRun run(site, gui);
        run.choose("001", removal);
        run.choose("002", removal);
        QVERIFY(run.run());
        verifyCleanEnd(site, run);
        QCOMPARE(run.page->removedCount, 2);
        QCOMPARE(treesnap::diff(original, site.tree(), true), QStringList());
        verifyRestoreList(site, serverRestore, {});
    }
}

void TestSetupUpdatePage::stopEndsAfterCurrentUpdate()
{
    Site site;
    QCOMPARE(site.build(false), QString());
    QVERIFY(site.fetch("001.pck") && site.fetch("002.pck") && site.fetch("003.pck"));
    PageRun run(site, true);
    for (QString id : {"001", "002", "003"})
        run.choose(id, ActionInstall);

    // Stop pressed while 002 is being applied, and Apply pressed right after it.
    bool stopped = false;
    int apply = -1, back = -1, cancel = -1, finish = -1;
    // Fires on every display change; the lambda acts only once, at the first text that announces
    // 002.
    QObject::connect(run.page->display, &QTextEdit::textChanged, [&] {
        if (stopped || !run.page->display->toPlainText().contains(" --- applying update 002"))
            return;
        stopped = true;
        // Stops, reads the buttons, then presses Apply again while the run is still going; that
        // start must be ignored, or 003 would be applied in this run.
        run.page->stopUpdate();
        apply = run.page->showStartUpdateButton();
        back = run.page->showBackButton();
        cancel = run.page->showCancelButton();
        finish = run.page->showFinishButton();
        run.page->startUpdate(&run.status, run.server.haveNoR());
    });
    QVERIFY(run.run());
    QVERIFY(stopped);
    QCOMPARE(apply, int(ButtonDisabled));
    QCOMPARE(back, int(ButtonDisabled));
    QCOMPARE(cancel, int(ButtonDisabled));
    QCOMPARE(finish, int(ButtonHidden));

    // The count is per run: 001 and 002 finished, and the stop kept 003 from starting.
    QCOMPARE(run.page->installedCount, 2);
    QVERIFY(!run.page->errors);
    QVERIFY(run.page->display->toPlainText().endsWith("\n --- DONE.\n"));
    QCOMPARE(site.files(), state("tool 2", false, "new 1", true));
    verifyRestoreList(site, false, {"001", "002"});
    // 003's download stays for the next Apply.
    QVERIFY(QFileInfo::exists(site.tmpDir + "/003.pck"));
    // 003 was chosen and is not applied: the run did not finish, and offers to go on.
    QCOMPARE(run.status.text(), QString("Update interrupted."));
    QCOMPARE(run.page->showFinishButton(), int(ButtonHidden));
    QCOMPARE(run.page->showStopInstButton(), int(ButtonHidden));
    for (int shown : {run.page->showStartUpdateButton(), run.page->showBackButton(),
                      run.page->showCancelButton()})
        QCOMPARE(shown, int(ButtonEnabled));

    // Apply again: what is left, and nothing twice.
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.shown()));
    QCOMPARE(run.page->installedCount, 1);
    // The display keeps both runs' text, so one line each for 001 and 003 means neither was
    // applied twice.
    QCOMPARE(run.page->display->toPlainText().count(" --- applying update 001"), 1);
    QCOMPARE(run.page->display->toPlainText().count(" --- applying update 003"), 1);
    // Each run has its own record in the update log.
    QByteArray const log = readFile(site.restore + "/update.log");
    QCOMPARE(log.count(" --- applying update 001"), 1);
    QCOMPARE(log.count(" --- applying update 003"), 1);
    // One DONE line for each run's record in the log.
    QCOMPARE(log.count("\n --- DONE.\n"), 2);
    QCOMPARE(site.files(), state("tool 2", false, "new 3", true));
    verifyRestoreList(site, false, {"001", "002", "003"});
    QCOMPARE(run.status.text(), QString("Update finished successfully"));
    QCOMPARE(run.page->showFinishButton(), int(ButtonEnabled));
    QCOMPARE(run.page->showStartUpdateButton(), int(ButtonHidden));
    QCOMPARE(run.page->showBackButton(), int(ButtonHidden));
}

void TestSetupUpdatePage::runningGuard_data()
{
    QTest::addColumn<bool>("insideRun");
    QTest::newRow("second start before the run begins") << false;
    QTest::newRow("Apply pressed inside the run") << true;
}

void TestSetupUpdatePage::runningGuard()
{
    QFETCH(bool, insideRun);
    Site site;
    QCOMPARE(site.build(false), QString());
    QVERIFY(site.fetch("001.pck") && site.fetch("002.pck"));
    PageRun run(site, true);
    run.choose("001", ActionInstall);
    run.choose("002", ActionInstall);
    // A separate spy that is still counting after run() returns, so any second finish is seen.
    QSignalSpy done(run.page.get(), &CSetupUpdatePage::updateHasFinished);

    int pressed = 0;
    if (insideRun)
        QObject::connect(run.page->display, &QTextEdit::textChanged, [&] {
            // At most three presses, each made while 001 is being applied.
            if (pressed < 3 && run.page->display->toPlainText().contains("applying update 001")) {
                ++pressed;
                // Apply is hidden while a run is going.
                QCOMPARE(run.page->showStartUpdateButton(), int(ButtonHidden));
                run.page->startUpdate(&run.status, run.server.haveNoR());
            }
        });
    else
        run.page->startUpdate(&run.status, run.server.haveNoR());
    QVERIFY(run.run());
    // Gives a wrongly started second run time to finish, so the count below would catch it.
    QTest::qWait(50);
    QCOMPARE(done.count(), 1);
    QVERIFY(!insideRun || pressed > 0);
    QVERIFY(!run.page->errors);
    QCOMPARE(run.page->installedCount, 2);
    QCOMPARE(run.page->display->toPlainText().count(" --- applying update 001"), 1);
    verifyRestoreList(site, false, {"001", "002"});
}

void TestSetupUpdatePage::badBundleChangesNothing_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QString>("error");
    QTest::newRow("local, damaged update bundle") << false << "002.pck" << true << "MD5 sum mismatch";
    QTest::newRow("local, missing update bundle") << false << "002.pck" << false << "Cannot open";
    QTest::newRow("server, damaged update bundle") << true << "002.pck" << true << "MD5 sum mismatch";
    QTest::newRow("server, missing update bundle") << true << "002.pck" << false << "Cannot open";
    QTest::newRow("server, damaged restore bundle") << true << "001.rst" << true << "MD5 sum mismatch";
}

void TestSetupUpdatePage::badBundleChangesNothing()
{
    QFETCH(bool, serverRestore);
    QFETCH(QString, bundle);
    QFETCH(bool, damaged);
    QFETCH(QString, error);
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    {
        QVERIFY(site.fetch("001.pck"));
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        QVERIFY(run.run());
        QVERIFY(!run.page->errors);
    }
    treesnap::Tree const before = site.tree();
    QByteArray const listBefore = readFile(site.restore + "/restores.xml");
    QStringList const bundlesBefore = site.restoreBundles();

    // The folder exists, so the "missing" rows find an empty temporary folder and fail to open the
    // bundle.
    QDir().mkpath(site.tmpDir);
    if (damaged)
        QVERIFY(site.fetch(bundle) && damage(site.tmpDir + "/" + bundle));
    QVERIFY(writeFile(site.restore + "/task.bean", "task"));
    PageRun run(site, true);
    // The restore-bundle row rolls 001 back from the fetched bundle; every other row installs 002.
    if (bundle.endsWith(".rst"))
        run.choose("001", ActionRemoveFetchRestore);
    else
        run.choose("002", ActionInstall);
    QVERIFY(run.run());

    // The refusal comes before any change: tree, list and bundles stay as they were. Only the bad
    // download goes, while the temporary folder and task.bean stay.
    QVERIFY(run.page->errors);
    QCOMPARE(treesnap::diff(before, site.tree()), QStringList());
    QCOMPARE(readFile(site.restore + "/restores.xml"), listBefore);
    QCOMPARE(site.restoreBundles(), bundlesBefore);
    QVERIFY(!QFileInfo::exists(site.tmpDir + "/" + bundle));
    QVERIFY(QFileInfo::exists(site.tmpDir));
    QVERIFY(QFileInfo::exists(site.restore + "/task.bean"));
    QCOMPARE(run.boxes.titles, QStringList{"Errors"});
    QVERIFY2(run.boxes.texts.first().contains(error), qPrintable(run.boxes.texts.first()));
    QVERIFY(run.page->display->toPlainText().contains("=== THERE WERE ERRORS."));
    QCOMPARE(run.status.text(), QString("Update failed"));
    QCOMPARE(run.page->showFinishButton(), int(ButtonEnabled));
}

void TestSetupUpdatePage::onHoldKeepsRestoreBundle_data()
{
    QTest::addColumn<QString>("next");
    QTest::newRow("released later: bundle removed, record no longer on hold") << "release";
    QTest::newRow("rolled back while on hold, from the kept bundle") << "rollback";
    QTest::newRow("damaged restore bundle: refused before the install") << "damaged";
    QTest::newRow("a leftover bundle that no record holds: replaced") << "leftover";
}

void TestSetupUpdatePage::onHoldKeepsRestoreBundle()
{
    QFETCH(QString, next);
    Site site;
    QCOMPARE(site.build(true), QString());
    // 003 on hold is installed with ActionInstallKeepRestore, which keeps the server's restore
    // bundle in the restore folder.
    QVERIFY(putOnHold(site, "003", true));
    QVERIFY(site.fetch("001.pck") && site.fetch("002.pck") && site.fetch("003.pck")
            && site.fetch("003.rst"));
    // The kept bundle must be checked before 003 is applied, so this row stops after 002.
    if (next == "damaged")
        QVERIFY(damage(site.tmpDir + "/003.rst"));
    if (next == "leftover")  // as an install refused before any change left it once
        QVERIFY(writeFile(site.restore + "/003.rst", "an older download"));
    {
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        run.choose("002", ActionInstall);
        run.choose("003", ActionInstallKeepRestore);
        QVERIFY(run.run());
        if (next == "damaged") {
            QVERIFY(run.page->errors);
            QCOMPARE(run.page->installedCount, 2);
            QCOMPARE(site.files(), state("tool 2", false, "new 1", true));
            verifyRestoreList(site, true, {"001", "002"});
            // The bad restore bundle is dropped, while 003's update bundle stays for a retry.
            QVERIFY(!QFileInfo::exists(site.tmpDir + "/003.rst"));
            QVERIFY(QFileInfo::exists(site.tmpDir + "/003.pck"));
            return;
        }
        QVERIFY2(!run.page->errors, qPrintable(run.console));
        QCOMPARE(site.files(), state("tool 2", false, "new 3", true));
        // Only 003's restore bundle is kept locally, and it matches the server's copy byte for
        // byte.
        verifyRestoreList(site, true, {"001", "002", "003"}, {"003.rst"});
        QCOMPARE(readFile(site.restore + "/003.rst"), readFile(site.server + "/003.rst"));
    }
    // The leftover row is done once its junk has been replaced.
    if (next == "leftover")
        return;
    // With nothing chosen, the run itself ends the hold: the kept bundle goes and the record no
    // longer carries the hold.
    if (next == "release")
        QVERIFY(putOnHold(site, "003", false));
    PageRun run(site, false);
    // The rollback uses the kept bundle, so no restore bundle is fetched.
    if (next == "rollback")
        run.choose("003", ActionRemove);
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.console));
    if (next == "release") {
        QCOMPARE(site.files(), state("tool 2", false, "new 3", true));
        verifyRestoreList(site, true, {"001", "002", "003"});
    } else {
        QCOMPARE(site.files(), state("tool 2", false, "new 1", true));
        verifyRestoreList(site, true, {"001", "002"});
    }
}

void TestSetupUpdatePage::partWayFailureKeepsMark_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::addColumn<QString>("step");
    QTest::newRow("local restore mode, install") << false << "install";
    QTest::newRow("server restore mode, install") << true << "install";
    QTest::newRow("local restore mode, rollback") << false << "rollback";
    QTest::newRow("server restore mode, rollback") << true << "rollback";
}

// A step that fails after its first change is not done: its mark stays, the run counts
// the update as the next run will, and the next run undoes or redoes the step whole, so
// the installation ends as if nothing had failed.
void TestSetupUpdatePage::partWayFailureKeepsMark()
{
    QFETCH(bool, serverRestore);
    QFETCH(QString, step);
    bool const install = step == "install";
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    treesnap::Tree const original = site.tree();
    QString console;
    if (!install)
        QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    // 001 writes bin/tool, then share/new1; the rollback of 002 removes lib/two, then
    // writes share/readme. A folder in the way stops each after its first change.
    QString const obstacle = site.inst + (install ? "/share/new1" : "/share/readme");
    // A folder with an entry cannot be replaced by a file, so the step's write at that path fails.
    QVERIFY(writeFile(obstacle + "/in-the-way", "x"));
    QString const markPath = site.restore + "/update.mark";
    // The mark holds step, id and restore mode, one per line; for example,
    // "install\n001\nlocal\n".
    QByteArray const mark = (step + (install ? "\n001\n" : "\n002\n")
                             + (serverRestore ? "server\n" : "local\n")).toLatin1();
    {
        if (install)
            QVERIFY(site.fetch("001.pck"));
        else if (serverRestore)
            QVERIFY(site.fetch("002.rst"));
        PageRun run(site, false);
        if (install)
            run.choose("001", ActionInstall);
        else
            run.choose("002", serverRestore ? ActionRemoveFetchRestore : ActionRemove);
        QVERIFY(run.run());
        QVERIFY(run.page->errors);
        // The first change was made before the failure.
        if (install)
            QCOMPARE(readFile(site.inst + "/bin/tool"), QByteArray("tool 1"));
        else
            QVERIFY(!QFileInfo::exists(site.inst + "/lib/two"));
        QCOMPARE(readFile(markPath), mark);
        // Counted as the next run will leave it: not installed, or rolled back.
        QCOMPARE(run.restore.n_updates(), install ? 0 : 1);
        // On disk a local install has the record of its restore bundle; a rollback's
        // record stays until the rollback is done.
        QStringList const recorded = install ? (serverRestore ? QStringList() : QStringList{"001"})
                                             : QStringList{"001", "002"};
        QCOMPARE(recordedIds(site), recorded);
        QVERIFY(run.console.contains("THERE WERE ERRORS"));
    }
    // A rollback is finished once it can be; a cut local install is undone at once, which
    // puts back what was in its way. A cut server install is installed whole first: while
    // its obstacle stays, the run says why and the mark stays.
    if (!install)
        QVERIFY(QDir(obstacle).removeRecursively());
    bool const serverInstall = install && serverRestore;
    {
        ListRun next(false);
        // A server install whose obstacle remains cannot be finished, so set-up returns 8; every
        // other row finishes at once and returns 0.
        QCOMPARE(next.setUp(site), serverInstall ? 8 : 0);
        if (serverInstall) {
            // The error names the path that stands in the way.
            QVERIFY2(next.page.errorText.contains(obstacle), qPrintable(next.page.errorText));
            QCOMPARE(readFile(markPath), mark);
        } else {
            QCOMPARE(next.records(), install ? QStringList() : QStringList{"001"});
            QVERIFY(!QFileInfo::exists(markPath));
        }
    }
    if (!install) {
        QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
        verifyRestoreList(site, serverRestore, {"001"});
        return;
    }
    QVERIFY(QDir(obstacle).removeRecursively());
    if (serverInstall) {
        ListRun next(false);
        QCOMPARE(next.setUp(site), 0);
        QCOMPARE(next.records(), QStringList{"001"});
        QVERIFY(!QFileInfo::exists(markPath));
        QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
        verifyRestoreList(site, serverRestore, {"001"});
    } else {
        // The undone local install is simply installed again.
        QVERIFY(site.fetch("001.pck"));
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        QVERIFY(run.run());
        verifyCleanEnd(site, run);
        QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
        verifyRestoreList(site, serverRestore, {"001"});
    }
    {
        // Rolling 001 back to the original tree shows that the redone step left a whole restore
        // record.
        if (serverRestore)
            QVERIFY(site.fetch("001.rst"));
        PageRun run(site, false);
        run.choose("001", serverRestore ? ActionRemoveFetchRestore : ActionRemove);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
        QCOMPARE(treesnap::diff(original, site.tree(), true), QStringList());
        verifyRestoreList(site, serverRestore, {});
    }
}

void TestSetupUpdatePage::markThatCannotGoIsAnError_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::newRow("local restore mode") << false;
    QTest::newRow("server restore mode") << true;
}

// The last step's mark that cannot be removed leaves the run failed (never an exit 0
// under "THERE WERE ERRORS"), the mark in place; the next run finishes the step.
void TestSetupUpdatePage::markThatCannotGoIsAnError()
{
    QFETCH(bool, serverRestore);
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    QString const markPath = site.restore + "/update.mark";
    QVERIFY(site.fetch("001.pck"));
    {
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        // Set only for this run and cleared before any check, so a failing check cannot leave
        // unlink refusing in later tests.
        refuseMarkRemoval = true;
        const bool ran = run.run();
        refuseMarkRemoval = false;
        QVERIFY(ran);
        QVERIFY(run.page->errors);
        // The console wraps long lines.
        QVERIFY2(run.console.simplified().contains("cannot remove " + markPath),
                 qPrintable(run.console));
        QVERIFY(run.console.contains("THERE WERE ERRORS"));
        QVERIFY(QFileInfo::exists(markPath));
    }
    ListRun next(false);
    // Set-up finishes the step and removes the mark, since removal now works.
    QCOMPARE(next.setUp(site), 0);
    QVERIFY(!QFileInfo::exists(markPath));
}

void TestSetupUpdatePage::chosenRollbackChecksRestoreBundle_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("error");  // %1: the restore bundle
    // %1 is filled with the bundle's path when the row is checked.
    QString const mismatch = "mismatch for restorepackage '%1";
    QTest::newRow("a name in its header changed") << "renamed" << mismatch;
    QTest::newRow("cut short") << "truncated" << mismatch;
    QTest::newRow("longer") << "longer" << mismatch;
    QTest::newRow("another update's restore bundle") << "other" << mismatch;
    QTest::newRow("record without an MD5: applied unchecked") << "no md5" << QString();
}

// Local restore mode: the restore bundle of a chosen rollback must be the one its record
// describes, or the rollback is refused before any change, naming the file, and leaves
// no mark that would stop later runs.
void TestSetupUpdatePage::chosenRollbackChecksRestoreBundle()
{
    QFETCH(QString, damage);
    QFETCH(QString, error);
    Site site;
    QCOMPARE(site.build(false), QString());
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    QString const bundle = site.restore + "/002.rst";
    QString const list = site.restore + "/restores.xml";
    // The record loses its MD5, so the rollback has nothing to check the bundle against and runs
    // unchecked.
    if (damage == "no md5") {
        CUpdateData records;
        QCOMPARE(records.readUpdates(list, false), QString());
        records.findUpdate("002")->checksum.clear();
        QCOMPARE(records.writeUpdates(list), QString());
    } else {
        QVERIFY(damageBundle(site, bundle, damage));
    }
    treesnap::Tree const before = site.tree();
    QByteArray const records = readFile(list);
    // Kept so the test can show that a refusal leaves the bundle as it was.
    QByteArray const bundleBytes = readFile(bundle);

    PageRun run(site, true);
    run.choose("002", ActionRemove);
    QVERIFY(run.run());
    if (error.isEmpty()) {
        QVERIFY2(!run.page->errors, qPrintable(run.shown()));
        QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
        QCOMPARE(recordedIds(site), QStringList{"001"});
        return;
    }
    QVERIFY(run.page->errors);
    QCOMPARE(run.boxes.titles, QStringList{"Errors"});
    QVERIFY2(run.boxes.texts.first().contains(error.arg(bundle)), qPrintable(run.boxes.texts.first()));
    QCOMPARE(treesnap::diff(before, site.tree()), QStringList());
    QCOMPARE(readFile(list), records);
    QCOMPARE(readFile(bundle), bundleBytes);
    // Refused before the mark is written, so later runs are not blocked.
    QVERIFY(!QFileInfo::exists(site.restore + "/update.mark"));
}

// Local restore mode, a rollback of an update that the previous version installed: its
// restore bundle, of format 2, names the folder it captured by its absolute path. It
// sets that folder's mode only; a file made after the update keeps its own.
void TestSetupUpdatePage::earlierVersionsRestoreBundleSetsEachPath()
{
    Site site;
    QCOMPARE(site.build(false), QString());
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    // A hand-made bundle of format 2 restores tool 1 and the readme, removes lib/two and names the
    // bin folder by its absolute path.
    treesnap::RawBundle b;
    b.version = 2;
    b.id = "002";
    b.date = "2.12.26";
    b.description = "second";
    b.copyNames = QStringList{"bin/tool:7755", "share/readme:6644"};
    b.copyData = QList<QByteArray>{"tool 1", "readme 0"};
    b.removeList = QStringList{"lib/two"};
    b.permList = QStringList{site.inst + "/bin:7755"};
    QByteArray const bytes = b.toBytes();
    QString const list = site.restore + "/restores.xml";
    QVERIFY(writeFile(site.restore + "/002.rst", bytes));
    CUpdateData records;
    QCOMPARE(records.readUpdates(list, false), QString());
    // The record's checksum and size are set to the hand-made bundle's, so the check before the
    // rollback passes.
    records.findUpdate("002")->checksum = treesnap::md5Hex(bytes);
    records.findUpdate("002")->size = bytes.size();
    QCOMPARE(records.writeUpdates(list), QString());
    // A file added after the update, with mode 0600; setting the bin folder's mode must leave it
    // alone.
    QVERIFY(writeFile(site.inst + "/bin/later", "made later", 0600));

    PageRun run(site, true);
    run.choose("002", ActionRemove);
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.console));
    QCOMPARE(readFile(site.inst + "/bin/tool"), QByteArray("tool 1"));
    QCOMPARE(treesnap::modeOf(site.inst + "/bin/tool"), 0755);
    QCOMPARE(treesnap::modeOf(site.inst + "/bin"), 0755);
    QCOMPARE(treesnap::modeOf(site.inst + "/bin/later"), 0600);
    QCOMPARE(recordedIds(site), QStringList{"001"});
}

void TestSetupUpdatePage::rollbackIsMarkedBeforeItChanges_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::newRow("local restore mode") << false;
    QTest::newRow("server restore mode") << true;
}

// A rollback chosen in the window: its mark is in place when the engine announces the
// rollback, before the first change, and gone once it is done.
void TestSetupUpdatePage::rollbackIsMarkedBeforeItChanges()
{
    QFETCH(bool, serverRestore);
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    if (serverRestore)
        QVERIFY(site.fetch("002.rst"));
    QString const markPath = site.restore + "/update.mark";
    PageRun run(site, true);
    run.choose("002", serverRestore ? ActionRemoveFetchRestore : ActionRemove);
    bool seen = false;
    QByteArray mark;
    QMap<QString, QByteArray> files;
    // Samples the mark and the files once, at the first text announcing the rollback.
    QObject::connect(run.page->display, &QTextEdit::textChanged, [&] {
        if (seen || !run.page->display->toPlainText().contains(" --- removing update 002"))
            return;
        seen = true;
        mark = readFile(markPath);
        files = site.files();
    });
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.shown()));
    QVERIFY(seen);
    // Nothing had changed yet when the rollback was announced.
    QCOMPARE(files, state("tool 2", false, "new 1", true));
    QCOMPARE(mark, QByteArray("rollback\n002\n") + (serverRestore ? "server\n" : "local\n"));
    QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
    QVERIFY(!QFileInfo::exists(markPath));
}

void TestSetupUpdatePage::interruptedStepIsFinished_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::addColumn<QString>("step");       // the mark: "install" or "rollback" of 002
    QTest::addColumn<bool>("recorded");      // 002 is in the restore list
    QTest::addColumn<bool>("half");          // the tree is half-way through the step
    QTest::addColumn<QString>("bundle");     // 002.rst in the restore directory: "", "missing", "damaged"
    QTest::addColumn<bool>("check");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("records"); // the restore list the counts see
    const QStringList one{"001"};
    const QStringList two{"001", "002"};
    QTest::newRow("local, install cut after its record: rolled back")
        << false << "install" << true << true << "" << false << 0 << one;
    QTest::newRow("local, install cut before its record: nothing to undo")
        << false << "install" << false << false << "" << false << 0 << one;
    QTest::newRow("local, rollback cut: applied again")
        << false << "rollback" << true << true << "" << false << 0 << one;
    // Its download is still in the update temporary folder.
    QTest::newRow("server, install applied but not recorded: installed whole")
        << true << "install" << false << true << "" << false << 0 << two;
    QTest::newRow("server, install recorded: it stands")
        << true << "install" << true << false << "" << false << 0 << two;
    QTest::newRow("server, rollback cut: applied again")
        << true << "rollback" << true << true << "" << false << 0 << one;
    QTest::newRow("check run, local install cut: new, nothing changed")
        << false << "install" << true << true << "" << true << 0 << one;
    QTest::newRow("check run, server rollback cut: new, nothing changed")
        << true << "rollback" << true << true << "" << true << 0 << one;
    QTest::newRow("local, restore bundle missing: refused, mark kept")
        << false << "install" << true << true << "missing" << false << 8 << QStringList();
    QTest::newRow("server, restore bundle damaged: refused, mark kept")
        << true << "rollback" << true << true << "damaged" << false << 8 << QStringList();
    QTest::newRow("server, another update's restore bundle in its place: refused by its MD5")
        << true << "rollback" << true << true << "other" << false << 8 << QStringList();
    // Local restore bundles are checked against their records too.
    QTest::newRow("local, a name in the restore bundle's header changed: refused, mark kept")
        << false << "install" << true << true << "renamed" << false << 8 << QStringList();
    QTest::newRow("local, restore bundle cut short: refused, mark kept")
        << false << "install" << true << true << "truncated" << false << 8 << QStringList();
    QTest::newRow("local, restore bundle longer: refused, mark kept")
        << false << "rollback" << true << true << "longer" << false << 8 << QStringList();
    QTest::newRow("local, another update's restore bundle in its place: refused, mark kept")
        << false << "install" << true << true << "other" << false << 8 << QStringList();
}

// What a kill inside the step of 002 leaves, made by hand: the mark, the restore list
// as the step had written it, and the tree half-way. The next run's list page finishes
// the step before it counts; an update run then brings the tree of every update.
void TestSetupUpdatePage::interruptedStepIsFinished()
{
    QFETCH(bool, serverRestore);
    QFETCH(QString, step);
    QFETCH(bool, recorded);
    QFETCH(bool, half);
    QFETCH(QString, bundle);
    QFETCH(bool, check);
    QFETCH(int, result);
    QFETCH(QStringList, records);
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    {
        // 001 is always installed. 002 is installed too when the row has it recorded, so the
        // restore list matches what the step had written.
        QVERIFY(site.fetch("001.pck") && site.fetch("002.pck"));
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        if (recorded)
            run.choose("002", ActionInstall);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
    }
    if (half) {
        // 002 wrote bin/tool and nothing else yet, or its rollback wrote bin/tool back
        QVERIFY(writeFile(site.inst + "/bin/tool", step == "install" ? "tool 2" : "tool 1", 0755));
        // The readme is put back in both cases; lib/two is removed only for an install.
        QVERIFY(writeFile(site.inst + "/share/readme", "readme 0", 0644));
        QVERIFY(step == "rollback" || !QFile::exists(site.inst + "/lib/two")
                || QFile::remove(site.inst + "/lib/two"));
    }
    QString const rst = site.restore + "/002.rst";
    if (serverRestore && step == "rollback")  // moved in before the rollback began
        QVERIFY(QFile::copy(site.server + "/002.rst", rst));
    if (!bundle.isEmpty())
        QVERIFY(damageBundle(site, rst, bundle));
    QString const markPath = site.restore + "/update.mark";
    QByteArray const mark = (step + "\n002\n" + (serverRestore ? "server" : "local") + "\n").toLatin1();
    QVERIFY(writeFile(markPath, mark));
    // Snapshot without the log, because a refusal writes to the log.
    treesnap::Tree const before = withoutLog(site);

    ListRun next(check);
    QCOMPARE(next.setUp(site), result);
    CSetupUListPage const& list = next.page;
    // A refusal or a check run changes nothing: the mark, the tree and everything but the log
    // stay.
    if (result != 0 || check) {
        QVERIFY2(result == 0 || list.errorText.contains(markPath), qPrintable(list.errorText));
        QVERIFY2(bundle.isEmpty() || list.errorText.contains(rst), qPrintable(list.errorText));
        // Refusal gives -1. A check run counts the three updates minus the records, for example 3
        // - 1 = 2 with only 001 recorded.
        QCOMPARE(list.getNofNewUpdates(), result ? -1 : 3 - records.size());
        QCOMPARE(readFile(markPath), mark);
        QCOMPARE(treesnap::diff(before, withoutLog(site)), QStringList());
        // A refusal is told in the update log; a count writes nothing.
        QCOMPARE(readFile(site.restore + "/update.log").contains(markPath.toLatin1()), result != 0);
        return;
    }
    QCOMPARE(next.records(), records);
    QVERIFY(!QFileInfo::exists(markPath));
    // A finished step is logged as a failed one is.
    QByteArray const log = readFile(site.restore + "/update.log");
    QVERIFY2(log.contains((" --- finishing the interrupted " + step + " of update 002\n --- done\n").toLatin1()),
             log.constData());
    // The old tree after 001 is expected only where the finished step left 002 out; a server
    // install finished whole keeps 002's tree instead.
    if (records.size() == 1 && (step == "rollback" || !serverRestore))
        QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
    verifyRestoreList(site, serverRestore, records);

    QVERIFY(site.fetch("002.pck") && site.fetch("003.pck"));
    PageRun run(site, false);
    // 002 is installed again only where the finished step left it unrecorded.
    if (records.size() == 1)
        run.choose("002", ActionInstall);
    run.choose("003", ActionInstall);
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.console));
    QCOMPARE(site.files(), state("tool 2", false, "new 3", true));
    verifyRestoreList(site, serverRestore, {"001", "002", "003"});
    QVERIFY(!QFileInfo::exists(markPath));
}

// Server restore mode: 003 was cut after its first change and its download is gone.
// The next run keeps the mark (nothing can finish it before 003 is fetched again) and
// counts 003 as new; a run that would roll 002 back over the part-way tree is refused
// before any change; the run that installs 003 finishes the step.
void TestSetupUpdatePage::serverMarkWaitsForItsInstall()
{
    Site site;
    QCOMPARE(site.build(true), QString());
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    // 003's first change, as a cut install would leave it.
    QVERIFY(writeFile(site.inst + "/share/new1", "new 3"));
    // No download of 003 remains for set-up to finish the step with.
    QVERIFY(!QFileInfo::exists(site.tmpDir) || QDir(site.tmpDir).removeRecursively());
    QString const markPath = site.restore + "/update.mark";
    QByteArray const mark = "install\n003\nserver\n";
    QVERIFY(writeFile(markPath, mark));
    treesnap::Tree const before = site.tree();
    {
        ListRun next(false);
        QCOMPARE(next.setUp(site), 0);
        QCOMPARE(next.records(), (QStringList{"001", "002"}));
        // 003 is counted as new while its mark waits.
        QCOMPARE(next.page.getNofNewUpdates(), 1);
        QCOMPARE(readFile(markPath), mark);
    }
    {
        QVERIFY(site.fetch("002.rst"));
        PageRun run(site, true);
        run.choose("002", ActionRemoveFetchRestore);
        QVERIFY(run.run());
        QVERIFY(run.page->errors);
        QCOMPARE(run.boxes.titles, QStringList{"Errors"});
        // The refusal names the mark that must be finished first.
        QVERIFY2(run.boxes.texts.first().contains("must be finished first")
                     && run.boxes.texts.first().contains(markPath),
                 qPrintable(run.boxes.texts.first()));
        QCOMPARE(treesnap::diff(before, site.tree()), QStringList());
        QCOMPARE(readFile(markPath), mark);
        QCOMPARE(recordedIds(site), (QStringList{"001", "002"}));
    }
    {
        QVERIFY(site.fetch("003.pck"));
        PageRun run(site, false);
        run.choose("003", ActionInstall);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
        QVERIFY(!QFileInfo::exists(markPath));
        QCOMPARE(site.files(), state("tool 2", false, "new 3", true));
        verifyRestoreList(site, true, {"001", "002", "003"});
    }
}

// The update log of a recovery that cannot be written is told where the run tells its
// other errors: a finished step as the update page tells its own record, a failed one in
// the error that ends the run.
void TestSetupUpdatePage::recoveryLogFailureIsTold()
{
    Site site;
    QCOMPARE(site.build(false), QString());
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    QString const markPath = site.restore + "/update.mark";
    QString const logPath = site.restore + "/update.log";
    // A folder with an entry at the log's path makes the log unwritable.
    QVERIFY(QFile::remove(logPath) && QDir().mkpath(logPath + "/in-the-way"));
    // An install of 002 is finished by rolling it back. The failed log write is only printed, so
    // set-up still succeeds.
    QVERIFY(writeFile(markPath, "install\n002\nlocal\n"));
    {
        ListRun next(false);
        QCOMPARE(next.setUp(site), 0);
        QVERIFY2(next.output.contains("Cannot write log file into restore directory"),
                 qPrintable(next.output));
        QCOMPARE(next.records(), QStringList{"001"});
    }
    // 001 is now the newest record; without its restore bundle the step cannot finish, and the
    // error must also name the log.
    QVERIFY(writeFile(markPath, "install\n001\nlocal\n"));
    QVERIFY(QFile::remove(site.restore + "/001.rst"));
    ListRun next(false);
    QCOMPARE(next.setUp(site), 8);
    QVERIFY2(next.page.errorText.contains(logPath), qPrintable(next.page.errorText));
}

void TestSetupUpdatePage::badMarkIsRefused_data()
{
    QTest::addColumn<QString>("kind");  // what stands at the mark's name
    QTest::addColumn<QByteArray>("mark");
    QTest::newRow("extra lines") << "file" << QByteArray("install\n002\nlocal\nagain\n");
    QTest::newRow("an empty fourth line followed by more")
        << "file" << QByteArray("install\n002\nlocal\n\nagain\n");
    QTest::newRow("an empty id") << "file" << QByteArray("install\n\nlocal\n");
    QTest::newRow("rubbish") << "file" << QByteArray("\x7f" "ELF\x02\x01\x01 not a mark\n");
    QTest::newRow("a step it does not know") << "file" << QByteArray("upgrade\n002\nlocal\n");
    QTest::newRow("a restore mode it does not know") << "file" << QByteArray("install\n002\nremote\n");
    QTest::newRow("a symbolic link to a good mark") << "link" << QByteArray("install\n002\nlocal\n");
    QTest::newRow("a dangling symbolic link") << "dangling" << QByteArray();
    QTest::newRow("a folder: cannot be read") << "folder" << QByteArray();
    // After installOneAndTwo the newest record is 002, so a step on 001 cannot be what the list
    // was left in.
    QTest::newRow("an install of an update that is not the newest record")
        << "file" << QByteArray("install\n001\nlocal\n");
    QTest::newRow("a rollback of an update that is not the newest record")
        << "file" << QByteArray("rollback\n001\nlocal\n");
}

// A mark that is not one this program writes, or that names a step the restore list
// cannot have been left in, is never guessed at: the list page of every run refuses it,
// naming it, and the mark, the records and the tree stay as they are.
void TestSetupUpdatePage::badMarkIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, mark);
    Site site;
    QCOMPARE(site.build(false), QString());
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    QString const markPath = site.restore + "/update.mark";
    if (kind == "file")
        QVERIFY(writeFile(markPath, mark));
    else if (kind == "link")
        QVERIFY(writeFile(site.restore + "/good.mark", mark) && treesnap::symlink("good.mark", markPath));
    else if (kind == "dangling")
        QVERIFY(treesnap::symlink("nowhere.mark", markPath));
    else
        QVERIFY(QDir().mkpath(markPath));
    treesnap::Tree const before = withoutLog(site);

    // Both a finishing run and a check run refuse the same way.
    for (bool check : {false, true}) {
        ListRun next(check);
        QCOMPARE(next.setUp(site), 8);
        QVERIFY2(next.page.errorText.contains(markPath), qPrintable(next.page.errorText));
        QCOMPARE(next.page.getNofNewUpdates(), -1);
        QCOMPARE(treesnap::diff(before, withoutLog(site)), QStringList());
    }
}

void TestSetupUpdatePage::runEndRemovesLeftDownloads_data()
{
    QTest::addColumn<bool>("handOver");
    QTest::newRow("bundles of installed updates go, and the folder") << false;
    QTest::newRow("a hand-over's folder stays as it is") << true;
}

// Downloads that earlier runs left in the temporary folder (a kill before their removal)
// go at the end of a run once their updates are installed; a download-only hand-over's
// files belong to the process on its other side.
void TestSetupUpdatePage::runEndRemovesLeftDownloads()
{
    QFETCH(bool, handOver);
    Site site;
    QCOMPARE(site.build(false), QString());
    {
        QVERIFY(site.fetch("001.pck"));
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
    }
    // A hand-over folder is recognised by U_DONE and restores.xml lying beside the downloads.
    QStringList left{"001.pck", "001.rst"};
    if (handOver)
        left << "U_DONE" << "restores.xml";
    for (QString const& name : left)
        QVERIFY(writeFile(site.tmpDir + "/" + name, "left by an earlier run"));
    QVERIFY(site.fetch("002.pck"));
    PageRun run(site, false);
    run.choose("002", ActionInstall);
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.console));
    if (!handOver) {
        // The whole folder goes, not only its files.
        QVERIFY2(!QFileInfo::exists(site.tmpDir), qPrintable(QDir(site.tmpDir).entryList().join(' ')));
        return;
    }
    left.sort();
    // Every leftover stays, and 002's own download is gone after its install.
    QCOMPARE(QDir(site.tmpDir).entryList(QDir::Files, QDir::Name), left);
}

void TestSetupUpdatePage::stoppedRollbackKeepsWhatIsLeft_data()
{
    QTest::addColumn<bool>("serverRestore");
    QTest::newRow("local restore mode") << false;
    QTest::newRow("server restore mode") << true;
}

// 001 to 003 installed, 003 and 002 chosen for removal, Stop pressed during the rollback
// of 003: the run ends after it and keeps what the rollback of 002 needs, so Apply rolls
// 002 back too.
void TestSetupUpdatePage::stoppedRollbackKeepsWhatIsLeft()
{
    QFETCH(bool, serverRestore);
    Site site;
    QCOMPARE(site.build(serverRestore), QString());
    {
        QVERIFY(site.fetch("001.pck") && site.fetch("002.pck") && site.fetch("003.pck"));
        PageRun run(site, false);
        for (QString id : {"001", "002", "003"})
            run.choose(id, ActionInstall);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
    }
    if (serverRestore)
        QVERIFY(site.fetch("003.rst") && site.fetch("002.rst"));
    PageRun run(site, true);
    // Rollbacks run newest first, so 003 is rolled back before 002.
    for (QString id : {"002", "003"})
        run.choose(id, serverRestore ? ActionRemoveFetchRestore : ActionRemove);
    bool stopped = false;
    QObject::connect(run.page->display, &QTextEdit::textChanged, [&] {
        if (stopped || !run.page->display->toPlainText().contains(" --- removing update 003"))
            return;
        stopped = true;
        run.page->stopUpdate();
    });
    QVERIFY(run.run());
    QVERIFY(stopped);
    QVERIFY2(!run.page->errors, qPrintable(run.shown()));
    // One rollback done. In server restore mode 002's fetched restore bundle stays in the
    // temporary folder for the next Apply.
    QCOMPARE(run.page->removedCount, 1);
    QCOMPARE(run.status.text(), QString("Update interrupted."));
    QCOMPARE(recordedIds(site), (QStringList{"001", "002"}));
    if (serverRestore)
        QCOMPARE(readFile(site.tmpDir + "/002.rst"), readFile(site.server + "/002.rst"));

    // Apply again on the same page rolls back what is left.
    QVERIFY(run.run());
    QVERIFY2(!run.page->errors, qPrintable(run.shown()));
    QCOMPARE(run.page->removedCount, 1);
    QCOMPARE(run.boxes.texts, QStringList());
    QCOMPARE(site.files(), state("tool 1", true, "new 1", false));
    verifyRestoreList(site, serverRestore, {"001"});
    QCOMPARE(run.status.text(), QString("Update finished successfully"));
    // The temporary folder goes once nothing chosen is left.
    QVERIFY(!QFileInfo::exists(site.tmpDir));
}

void TestSetupUpdatePage::serverFinishChecksKeptRestoreBundle_data()
{
    QTest::addColumn<QString>("left");  // tmp/003.rst, beside a whole 003.pck
    QTest::addColumn<int>("result");    // of the next run's list page
    QTest::newRow("another update's restore bundle: removed, the mark waits") << "other" << 0;
    QTest::newRow("a damaged restore bundle: removed, the mark waits") << "damaged" << 0;
    QTest::newRow("no restore bundle: the mark waits") << "missing" << 0;
    QTest::newRow("a folder where it goes: said, the mark stays") << "blocked" << 8;
}

// Server restore mode, 003 on hold was cut after its first change, its download left.
// The next run finishes it only with the restore bundle the server lists for it, which
// it keeps: another one is never recorded, and one that cannot be moved into the restore
// folder is said, not dropped. Once the right one is there, 003 is installed on hold.
void TestSetupUpdatePage::serverFinishChecksKeptRestoreBundle()
{
    QFETCH(QString, left);
    QFETCH(int, result);
    Site site;
    QCOMPARE(site.build(true), QString());
    QVERIFY(putOnHold(site, "003", true));
    QString console;
    QVERIFY2(installOneAndTwo(site, console), qPrintable(console));
    // 003's first change, as the cut install left it.
    QVERIFY(writeFile(site.inst + "/share/new1", "new 3"));
    QVERIFY(site.fetch("003.pck") && site.fetch("003.rst"));
    QString const kept = site.tmpDir + "/003.rst";
    if (left == "other")
        QVERIFY(writeFile(kept, readFile(site.server + "/002.rst")));
    else if (left == "damaged")
        QVERIFY(damage(kept));
    else if (left == "missing")
        QVERIFY(QFile::remove(kept));
    else
        QVERIFY(writeFile(site.restore + "/003.rst/in-the-way", "x"));
    QString const markPath = site.restore + "/update.mark";
    QByteArray const mark = "install\n003\nserver\n";
    QVERIFY(writeFile(markPath, mark));
    {
        ListRun next(false);
        next.page.expert = true;
        QCOMPARE(next.setUp(site), result);
        QCOMPARE(readFile(markPath), mark);
        QCOMPARE(recordedIds(site), (QStringList{"001", "002"}));
        if (result != 0) {
            QVERIFY2(next.page.errorText.contains("cannot rename " + kept),
                     qPrintable(next.page.errorText));
            QVERIFY(QDir(site.restore + "/003.rst").removeRecursively());
        } else {
            QCOMPARE(next.records(), (QStringList{"001", "002"}));
            QCOMPARE(next.page.getNofNewUpdates(), 1);
            // The wrong bundle is removed, and the right one is fetched again for the install run.
            QVERIFY(!QFileInfo::exists(kept));
            QVERIFY(site.fetch("003.rst"));
        }
    }
    if (result != 0) {
        ListRun next(false);
        next.page.expert = true;
        // With the folder gone, set-up finishes the step and records 003.
        QCOMPARE(next.setUp(site), 0);
        QCOMPARE(next.records(), (QStringList{"001", "002", "003"}));
    } else {
        PageRun run(site, false);
        run.choose("003", ActionInstallKeepRestore);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
    }
    QVERIFY(!QFileInfo::exists(markPath));
    QCOMPARE(site.files(), state("tool 2", false, "new 3", true));
    verifyRestoreList(site, true, {"001", "002", "003"}, {"003.rst"});
    QCOMPARE(readFile(site.restore + "/003.rst"), readFile(site.server + "/003.rst"));
}

void TestSetupUpdatePage::releaseKeepsBundleOfOtherBuild_data()
{
    QTest::addColumn<QString>("server");  // what the server lists where 003 stood
    QTest::addColumn<bool>("released");
    QTest::newRow("003 released: its bundle goes") << "released" << true;
    QTest::newRow("another update in its place: the bundle stays") << "other id" << false;
    QTest::newRow("003 republished: the bundle stays") << "other build" << false;
}

// 003 is installed on hold with its kept restore bundle; the server now lists a
// released update at its place. A record that does not match the server's there is to
// be rolled back from that bundle; a stop before the rollbacks must not release it.
void TestSetupUpdatePage::releaseKeepsBundleOfOtherBuild()
{
    QFETCH(QString, server);
    QFETCH(bool, released);
    Site site;
    QCOMPARE(site.build(true), QString());
    QVERIFY(putOnHold(site, "003", true));
    QVERIFY(site.fetch("001.pck") && site.fetch("002.pck") && site.fetch("003.pck")
            && site.fetch("003.rst"));
    {
        PageRun run(site, false);
        run.choose("001", ActionInstall);
        run.choose("002", ActionInstall);
        run.choose("003", ActionInstallKeepRestore);
        QVERIFY(run.run());
        QVERIFY2(!run.page->errors, qPrintable(run.console));
    }
    CUpdateData list;
    QCOMPARE(list.readUpdates(site.server + "/updates.xml", false), QString());
    CUpdateItem* item = list.findUpdate("003");
    item->onhold = false;
    // The server lists another update id in 003's place.
    if (server == "other id")
        item->id = "003b";
    if (server != "released")
        item->checksum = QString(32, 'E');
    QCOMPARE(list.writeUpdates(site.server + "/updates.xml"), QString());
    QByteArray const records = readFile(site.restore + "/restores.xml");

    PageRun run(site, false);
    if (!released)  // as the list page leaves a record that no longer matches
        run.choose("003", ActionRemove);
    QSignalSpy done(run.page.get(), &CSetupUpdatePage::updateHasFinished);
    {
        StdoutCapture quiet;
        // Started and stopped at once, so the run ends before any rollback; the console output is
        // kept out of the test log.
        run.page->startUpdate(nullptr, run.server.haveNoR());
        run.page->stopUpdate();
        QVERIFY(done.wait(10000));
    }
    QCOMPARE(run.page->removedCount, 0);
    // Releasing happens even in a stopped run. A record that no longer matches keeps both its
    // bundle and the list file untouched.
    QCOMPARE(site.restoreBundles(), released ? QStringList() : QStringList{"003.rst"});
    if (released)
        QVERIFY(!run.restore.findUpdate("003")->onhold);
    else
        QCOMPARE(readFile(site.restore + "/restores.xml"), records);
}

void TestSetupUpdatePage::refusesWithoutDirectories_data()
{
    QTest::addColumn<bool>("emptySetupDir");
    QTest::newRow("no installation directory") << true;
    QTest::newRow("no restore directory") << false;
}

void TestSetupUpdatePage::refusesWithoutDirectories()
{
    QFETCH(bool, emptySetupDir);
    Site site;
    QCOMPARE(site.build(false), QString());
    QVERIFY(site.fetch("001.pck"));
    treesnap::Tree const before = site.tree();
    PageRun run(site, false);
    run.choose("001", ActionInstall);
    // Cleared after PageRun has set both directories, so the run sees one of them empty.
    if (emptySetupDir)
        run.page->setSetupDirectory(QString());
    else
        run.page->setRestoreDirectory(QString());
    QVERIFY(run.run());
    QVERIFY(run.page->errors);
    QCOMPARE(run.page->installedCount, 0);
    QCOMPARE(treesnap::diff(before, site.tree()), QStringList());
    // The refused run leaves the download in place.
    QVERIFY(QFileInfo::exists(site.tmpDir + "/001.pck"));
    QVERIFY2(run.console.contains(" *** Update encountered the following error:"),
             qPrintable(run.console));
}

void TestSetupUpdatePage::updateLog_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<bool>("gui");
    QTest::newRow("missing log is created") << false << QByteArray() << true;
    // A 10-byte log is followed directly by the new record.
    QTest::newRow("10 bytes: no leading line end") << true << QByteArray("0123456789") << true;
    // An 11-byte log gets a line end before the new record.
    QTest::newRow("11 bytes: a leading line end") << true << QByteArray("0123456789a") << true;
    QTest::newRow("auto run: the text it printed") << true << QByteArray("earlier run\n") << false;
}

void TestSetupUpdatePage::updateLog()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, old);
    QFETCH(bool, gui);
    Site site;
    QCOMPARE(site.build(false), QString());
    QString const log = site.restore + "/update.log";
    if (exists)
        QVERIFY(writeFile(log, old));
    QVERIFY(site.fetch("001.pck"));
    PageRun run(site, gui);
    run.choose("001", ActionInstall);
    QVERIFY(run.run());
    QVERIFY(run.page->logSaved);

    QByteArray const bytes = readFile(log);
    QVERIFY(bytes.startsWith(old));
    QByteArray record = bytes.mid(old.size());
    // Per the rows, only logs longer than 10 bytes get the separating line end.
    if (old.size() > 10) {
        QVERIFY(record.startsWith('\n'));
        record.remove(0, 1);
    }
    // A header line of a bracketed stamp ending in hh:mm:ss, such as "[... 12:34:56]".
    QRegularExpression const stamp("^\\[[^\\]\\n]+ \\d\\d:\\d\\d:\\d\\d\\]\\n");
    QRegularExpressionMatch const m = stamp.match(QString::fromLatin1(record));
    QVERIFY2(m.hasMatch(), record.constData());
    QByteArray const body = record.mid(m.capturedLength());
    QByteArray const shown = run.shown().toLatin1();
    // The logged body is exactly the text the run showed, plus one line end.
    QCOMPARE(body, shown + "\n");
    if (gui)
        QVERIFY(body.startsWith("Ready to make changes\n"));
    else
        QVERIFY2(body.contains(" --- applying update 001\n"), body.constData());
}

void TestSetupUpdatePage::failedInstallIsLogged_data()
{
    QTest::addColumn<bool>("gui");
    QTest::newRow("window") << true;
    QTest::newRow("auto run") << false;
}

// 001 applies, 002's bundle is damaged: the error is told where the closing text sends
// the user, and only the applied update's notice is collected.
void TestSetupUpdatePage::failedInstallIsLogged()
{
    QFETCH(bool, gui);
    Site site;
    QCOMPARE(site.build(false), QString());
    QVERIFY(site.fetch("001.pck") && site.fetch("002.pck") && damage(site.tmpDir + "/002.pck"));
    PageRun run(site, gui);
    // Changed in the list the page points to, so the run sees the new notice.
    run.server.findUpdate("001")->message = "{i}Read{/i} me";
    // 002's notice comes from build; it must not be collected, since 002 fails.
    QVERIFY(!run.server.findUpdate("002")->message.isEmpty());
    run.choose("001", ActionInstall);
    run.choose("002", ActionInstall);
    QVERIFY(run.run());
    QVERIFY(run.page->errors);
    QCOMPARE(run.page->installedCount, 1);

    QString const error = "MD5 sum mismatch for updatepackage '" + site.tmpDir + "/002.pck";
    QString const closing = "=== THERE WERE ERRORS.";
    // The console wraps the message's lines.
    QString const shown = run.shown();
    QString const words = shown.simplified();
    // simplified() undoes the console's wrapping; the error must come before the closing line.
    QVERIFY2(words.indexOf(error) >= 0 && words.indexOf(error) < words.indexOf(closing),
             qPrintable(shown));
    QString const log = QString::fromLatin1(readFile(site.restore + "/update.log"));
    // The log ends with exactly what was shown.
    QVERIFY2(log.endsWith(shown + "\n"), qPrintable(log));
    if (!gui) {
        QVERIFY(!run.page->msgDialog);
        return;
    }
    QCOMPARE(run.boxes.titles, QStringList{"Errors"});
    QVERIFY(run.page->msgDialog);
    QString const notices = run.page->msgDialog->getMessage();
    QVERIFY2(notices.contains("Update 001 notice:\nRead me"), qPrintable(notices));
    QVERIFY2(!notices.contains("002"), qPrintable(notices));
}

void TestSetupUpdatePage::handOverWithPeer_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("peer applies and removes the folder") << true;
    QTest::newRow("peer fails with A_TERM") << false;
}

void TestSetupUpdatePage::handOverWithPeer()
{
    QFETCH(bool, succeeds);
    Site site;
    QCOMPARE(site.build(false), QString());
    QVERIFY(site.fetch("001.pck") && site.fetch("002.pck"));
    QVERIFY(writeFile(site.restore + "/update.log", "old log\n"));
    treesnap::Tree const before = site.tree();

    QProcess peer;
    // Started before the page, so it is already waiting when U_DONE appears.
    peer.start("/bin/sh", {peerScript(site.tmp.path()), site.tmpDir, site.restore,
                           succeeds ? "ok" : "fail"});
    QVERIFY(peer.waitForStarted());
    // The third argument makes this a download-only run, which hands the work over.
    PageRun run(site, true, true);
    run.choose("001", ActionInstall);
    run.choose("002", ActionInstall);
    QVERIFY(run.run());
    QVERIFY(peer.state() == QProcess::NotRunning || peer.waitForFinished());
    // The peer exits 0 on both paths; 3 or 4 would mean the hand-over never arrived or was
    // incomplete.
    QCOMPARE(peer.exitCode(), 0);

    // The page applies nothing itself and leaves the log to the other process.
    QCOMPARE(readFile(site.inst + "/bin/tool"), QByteArray("tool 0"));
    QCOMPARE(readFile(site.restore + "/update.log"),
             QByteArray("old log\npeer: 2 to install\npeer: <b>not bold</b>\n")
                 + (succeeds ? "peer: done\n" : "peer: failed\n"));
    QString const shown = run.page->display->toPlainText();
    // The peer's log lines appear in the display as plain text; the markup is not interpreted.
    QVERIFY2(shown.contains("peer: 2 to install\npeer: <b>not bold</b>\n"), qPrintable(shown));
    QCOMPARE(run.page->errors, !succeeds);
    QCOMPARE(run.page->showFinishButton(), int(ButtonEnabled));
    if (succeeds) {
        QCOMPARE(run.status.text(), QString("Update finished successfully"));
        QVERIFY(QFileInfo::exists(site.inst + "/peer-applied"));
        return;
    }
    QCOMPARE(treesnap::diff(before, site.tree()), QStringList());
    QCOMPARE(run.status.text(), QString("Update failed"));
    QVERIFY(shown.contains("\n\nUpdate failed\n\nTry to apply update from Terminal:\n"
                           + site.inst + "/bin/velxum -m 99\n"));
}

void TestSetupUpdatePage::handOverPeerNeverComes()
{
    Site site;
    QCOMPARE(site.build(false), QString());
    QVERIFY(site.fetch("001.pck"));
    // Signals of an earlier, failed hand-over must not end this one.
    QVERIFY(QDir().mkpath(site.tmpDir + "/A_TERM") && QDir().mkpath(site.tmpDir + "/U_TERM"));
    PageRun run(site, true, true);
    run.choose("001", ActionInstall);
    QSignalSpy done(run.page.get(), &CSetupUpdatePage::updateHasFinished);
    run.page->startUpdate(&run.status, run.server.haveNoR());
    // With no peer, the page must keep waiting and not finish.
    QTest::qWait(600);
    QCOMPARE(done.count(), 0);
    // The handed count for one chosen update.
    QCOMPARE(readFile(site.tmpDir + "/U_DONE"), QByteArray("1\n"));
    CUpdateData handed;
    QCOMPARE(handed.readUpdates(site.tmpDir + "/restores.xml", false), QString());
    QCOMPARE(handed.n_updates(), 3);
    // The stale U_TERM was cleared at the start, so it cannot end this hand-over.
    QVERIFY(!QFileInfo::exists(site.tmpDir + "/U_TERM"));

    run.page->stopUpdate();
    for (auto state : {run.page->showStopInstButton(), run.page->showStartUpdateButton(),
                       run.page->showBackButton(), run.page->showCancelButton(),
                       run.page->showFinishButton()})
        QCOMPARE(state, int(ButtonHidden));
    // The stop is signalled by a U_TERM folder in the hand-over folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(site.tmpDir + "/U_TERM").isDir(), 2000);
    QTRY_COMPARE(run.status.text(), QString("Stopping after the current update is installed"));
    QTest::qWait(300);
    QCOMPARE(done.count(), 0);

    // The other process, late, honours the stop and removes the folder.
    QVERIFY(QDir(site.tmpDir).removeRecursively());
    QVERIFY(done.wait(3000));
    QCOMPARE(run.page->showFinishButton(), int(ButtonEnabled));
    // The page wrote nothing to the log itself.
    QVERIFY(!QFileInfo::exists(site.restore + "/update.log")
            || readFile(site.restore + "/update.log").isEmpty());
}

void TestSetupUpdatePage::handOverCount_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("install");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<QByteArray>("count");
    QTest::newRow("one installed, 002 and 003 chosen") << QStringList{"001"}
                                                       << QStringList{"002", "003"}
                                                       << QStringList() << QByteArray("3\n");
    QTest::newRow("three installed, 002 and 003 removed") << QStringList{"001", "002", "003"}
                                                          << QStringList()
                                                          << QStringList{"002", "003"}
                                                          << QByteArray("1\n");
    QTest::newRow("nothing chosen") << QStringList{"001"} << QStringList() << QStringList()
                                    << QByteArray("0\n");
}

void TestSetupUpdatePage::handOverCount()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, install);
    QFETCH(QStringList, remove);
    QFETCH(QByteArray, count);
    Site site;
    QCOMPARE(site.build(false), QString());
    {
        for (QString const& id : installed)
            QVERIFY(site.fetch(id + ".pck"));
        PageRun run(site, false);
        for (QString const& id : installed)
            run.choose(id, ActionInstall);
        QVERIFY(run.run());
        QVERIFY(!run.page->errors);
    }
    QDir().mkpath(site.tmpDir);
    PageRun run(site, true, true);
    for (QString const& id : install)
        run.choose(id, ActionInstall);
    for (QString const& id : remove)
        run.choose(id, ActionRemove);
    QSignalSpy done(run.page.get(), &CSetupUpdatePage::updateHasFinished);
    run.page->startUpdate(&run.status, run.server.haveNoR());
    QTRY_VERIFY(QFileInfo::exists(site.tmpDir + "/U_DONE"));
    QCOMPARE(readFile(site.tmpDir + "/U_DONE"), count);
    // Removing the folder plays the part of the peer's success.
    QVERIFY(QDir(site.tmpDir).removeRecursively());
    QVERIFY(done.wait(3000));
    QVERIFY(!run.page->errors);
}

void TestSetupUpdatePage::handOverFolder_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("missing folder is made for the user only") << "missing" << QString();
    QTest::newRow("links at the signal names are replaced") << "links" << QString();
    QTest::newRow("folder of another user") << "foreign" << "does not belong to you";
    QTest::newRow("folder writable by others") << "open" << "is writable by others";
}

void TestSetupUpdatePage::handOverFolder()
{
    QFETCH(QString, setup);
    QFETCH(QString, refusal);
    Site site;
    QCOMPARE(site.build(false), QString());
    QString const outside = site.tmp.filePath("outside");
    QVERIFY(writeFile(outside, "keep me"));
    if (setup != "missing")
        QVERIFY(QDir().mkpath(site.tmpDir));
    if (setup == "links") {
        // Links at both signal names point outside; the page must replace them, not write through
        // them.
        QVERIFY(treesnap::symlink(outside, site.tmpDir + "/restores.xml"));
        QVERIFY(treesnap::symlink(outside, site.tmpDir + "/U_DONE"));
    } else if (setup == "foreign") {
        if (::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        QVERIFY(::chown(QFile::encodeName(site.tmpDir).constData(), 65534, 65534) == 0);
    } else if (setup == "open") {
        // A folder that others may write to is refused.
        QVERIFY(::chmod(QFile::encodeName(site.tmpDir).constData(), 0777) == 0);
    }

    PageRun run(site, true, true);
    run.choose("001", ActionInstall);
    QSignalSpy done(run.page.get(), &CSetupUpdatePage::updateHasFinished);
    run.page->startUpdate(&run.status, run.server.haveNoR());
    if (!refusal.isEmpty()) {
        QVERIFY(done.wait(3000));
        QVERIFY(run.page->errors);
        QVERIFY2(run.page->display->toPlainText().contains(refusal),
                 qPrintable(run.page->display->toPlainText()));
        QCOMPARE(run.status.text(), QString("Update failed"));
        // A refused hand-over writes neither signal file.
        QVERIFY(!QFileInfo::exists(site.tmpDir + "/U_DONE"));
        QVERIFY(!QFileInfo::exists(site.tmpDir + "/restores.xml"));
        return;
    }
    QTRY_VERIFY(readFile(site.tmpDir + "/U_DONE") == "1\n");
    // The linked file outside is unchanged.
    QCOMPARE(readFile(outside), QByteArray("keep me"));
    QVERIFY(!QFileInfo(site.tmpDir + "/restores.xml").isSymLink());
    QVERIFY(!QFileInfo(site.tmpDir + "/U_DONE").isSymLink());
    QCOMPARE(readFile(site.tmpDir + "/U_DONE"), QByteArray("1\n"));
    if (setup == "missing")
        QCOMPARE(treesnap::modeOf(site.tmpDir), 0700);
    QVERIFY(QDir(site.tmpDir).removeRecursively());
    QVERIFY(done.wait(3000));
    QVERIFY(!run.page->errors);
}

// With widgets linked, QTEST_MAIN makes a QApplication, which the page's widgets and message boxes
// need.
QTEST_MAIN(TestSetupUpdatePage)
#include "tst_setup_updatepage.moc"
