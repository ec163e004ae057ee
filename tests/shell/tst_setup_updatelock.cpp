#include "update_demo.h"

#include "pages/setup_ulistpage.h"
#include "pages/setup_updatemark.h"
#include "shell/setup_functions.h"
#include "shell/setup_window.h"
#include "support/modal_answerer.h"
#include "update/update_lock.h"

#include "support/unprivileged.h"

#include <QApplication>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/stat.h>

// Only one run at a time may change an installation: a run that may (an auto run, the
// window an active check opens) takes the lock in the restore directory before it
// reads the restore list, and one that cannot get it at once changes nothing and says
// so. The real program against the demo in both restore modes; the window in process.
class TestSetupUpdateLock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void heldLock_data();
    void heldLock();
    void twoAutoRunsAtOnce_data();
    void twoAutoRunsAtOnce();
    void activeCheckWindow_data();
    void activeCheckWindow();
    void lockOfAnotherUser_data();
    void lockOfAnotherUser();
    void activeCheckWindowWithoutWriteAccess();

private:
    QString checkPath() const { return work.path() + "/check.txt"; }
    QString restoreDataProblem(QString const& mode, QStringList const& ids) const;
    QString rollBackEverything(QString const& mode);

    QTemporaryDir work;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
};

namespace {

const QStringList firstRun{"001", "002", "003"};  // the blocking 003 ends the first run

void addRestoreModeRows(char const* what)
{
    for (char const* mode : {"local", "server"})
        QTest::newRow(qPrintable(QString("%1, %2").arg(mode, what))) << QString(mode);
}

} // namespace

void TestSetupUpdateLock::initTestCase()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    const QString error = updatedemo::prepareDemoRuns(work, bin, demo, runner);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    updatedemo::withoutLeakCheck(runner.env);   // root runs over nobody's tree
}

void TestSetupUpdateLock::init()
{
    QFile::remove(checkPath());
    QVERIFY(demo.reset("local"));
    QVERIFY(demo.reset("server"));
}

void TestSetupUpdateLock::cleanup()
{
    setAppDirOverride(QString());
}

// Records, tree and restore bundles agree on the updates ids: in local restore mode
// every record's bundle is there and matches it; in server restore mode none is kept
// (nothing is on hold), and no step is left marked.
QString TestSetupUpdateLock::restoreDataProblem(QString const& mode, QStringList const& ids) const
{
    const QString dir = demo.restore(mode);
    CUpdateData records(nullptr);
    records.listFileName = "restores.xml";
    records.bundleExt = ".rst";
    const QString error = records.readUpdates(dir + "restores.xml", false);
    if (!error.isEmpty())
        return "restores.xml: " + error;
    if (updatedemo::restoreIds(dir) != ids)
        return "records " + updatedemo::restoreIds(dir).join(',');
    const QStringList d = treesnap::diff(demo.expected(mode, ids.last()),
                                         updatedemo::installedTree(demo.install(mode)));
    if (!d.isEmpty())
        return "tree:\n" + d.join('\n');
    if (QFile::exists(dir + "update.mark"))
        return "a step is left marked";
    const QStringList bundles = QDir(dir).entryList({"*.rst"}, QDir::Files);
    if (mode == "server")
        return bundles.isEmpty() ? QString() : "restore bundles kept: " + bundles.join(',');
    for (CUpdateItem const* record : qAsConst(records.items)) {
        const QByteArray bytes = treesnap::readFile(dir + record->id + ".rst");
        if (treesnap::md5Hex(bytes) != record->checksum.toUpper() || bytes.size() != record->size)
            return "restore bundle " + record->id + " does not match its record";
    }
    return treesnap::brokenRestoreBundle(dir, bundles);
}

// Rolls every recorded update back, newest first, the way the update page does, and
// says what stands between the tree and the one before any update.
QString TestSetupUpdateLock::rollBackEverything(QString const& mode)
{
    const QString dir = demo.restore(mode);
    CUpdateData records(nullptr);
    records.listFileName = "restores.xml";
    records.bundleExt = ".rst";
    QString error = records.readUpdates(dir + "restores.xml", false);
    while (error.isEmpty() && !records.items.isEmpty()) {
        CUpdateItem const* record = records.items.last();
        const QString id = record->id;
        if (mode == "local") {
            error = records.applyUpdate(id, QString(), dir, demo.install(mode), nullptr, QString(),
                                        false, true);
            if (error.isEmpty())
                error = records.removeUpdate(id, dir, false);
        } else {
            const QString md5 = record->rchecksum;
            if (!QFile::copy(demo.server(mode) + id + ".rst", dir + id + ".rst"))
                return "cannot fetch the restore bundle of " + id;
            error = records.applyUpdate(id, md5, dir, demo.install(mode), nullptr, QString(),
                                        false, true);
            delete records.items.takeLast();
            QFile::remove(dir + id + ".rst");
        }
        if (!error.isEmpty())
            return "rolling back " + id + ": " + error;
    }
    if (!error.isEmpty())
        return error;
    // A rollback leaves the folders an update made, empty.
    const QStringList d = treesnap::diff(demo.expected(mode, "base"),
                                         updatedemo::installedTree(demo.install(mode)), true);
    return d.isEmpty() ? QString() : "after rolling everything back:\n" + d.join('\n');
}

void TestSetupUpdateLock::heldLock_data()
{
    QTest::addColumn<QString>("mode");
    addRestoreModeRows("held by another process");
}

// While the lock is held (here by the test itself), an auto run refuses before it
// reads anything and changes nothing; a silent check takes no lock and still counts.
// Once the lock is free, the next auto run does the whole job.
void TestSetupUpdateLock::heldLock()
{
    QFETCH(QString, mode);
    const QStringList autoArgs{"-uri", demo.server(mode), "-auto"};
    auto held = std::make_unique<CUpdateLock>();
    QCOMPARE(held->acquire(demo.restore(mode)), CUpdateLock::Taken);
    const treesnap::Tree before = treesnap::snapshot(demo.install(mode));

    updatedemo::RunResult r = runner.run(demo.program(mode), autoArgs);
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 255);
    QVERIFY2(r.output.contains("Another update run is in progress on this installation"),
             r.output.constData());
    QVERIFY2(!r.output.contains("Downloading"), r.output.constData());
    QStringList d = treesnap::diff(before, treesnap::snapshot(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));

    r = runner.run(demo.program(mode), {"-uri", demo.server(mode), "-check-silent", checkPath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(updatedemo::readAll(checkPath()), QByteArray("2 3"));
    QCOMPARE(r.exitCode, 2);
    d = treesnap::diff(before, treesnap::snapshot(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));

    held.reset();
    r = runner.run(demo.program(mode), autoArgs);
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    const QString problem = restoreDataProblem(mode, firstRun);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The lock file stays for the next run.
    QVERIFY(QFileInfo(demo.restore(mode) + CUpdateLock::fileName()).isFile());
}

void TestSetupUpdateLock::twoAutoRunsAtOnce_data()
{
    QTest::addColumn<QString>("mode");
    addRestoreModeRows("two auto runs started together");
}

// Two auto runs started together: whichever takes the lock first does the work; the
// other refuses, or, when it came to the lock only after the first had ended, goes on
// from there (004, which the first run's 003 unblocked). Either way records, tree and
// restore bundles agree, and rolling everything back gives the files from before any
// update.
void TestSetupUpdateLock::twoAutoRunsAtOnce()
{
    QFETCH(QString, mode);
    const QStringList autoArgs{"-uri", demo.server(mode), "-auto"};
    QProcess runs[2];
    for (QProcess& p : runs) {
        p.setProcessEnvironment(runner.env);
        p.setWorkingDirectory(runner.workDir);
        p.setProcessChannelMode(QProcess::MergedChannels);
    }
    for (QProcess& p : runs)
        p.start(demo.program(mode), autoArgs);
    int refused = 0;
    for (QProcess& p : runs) {
        QVERIFY(p.waitForFinished(120000));
        const QByteArray output = p.readAll();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        if (p.exitCode() == 255) {
            QVERIFY2(output.contains("Another update run is in progress on this installation"),
                     output.constData());
            QVERIFY2(!output.contains("applying update"), output.constData());
            ++refused;
        } else {
            QVERIFY2(p.exitCode() == 0, output.constData());
        }
    }
    QVERIFY(refused <= 1);
    qInfo("%s", refused ? "the second run refused" : "the second run came after the first");
    const QStringList ids = refused ? firstRun : firstRun + QStringList{"004"};
    const QString problem = restoreDataProblem(mode, ids);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString back = rollBackEverything(mode);
    QVERIFY2(back.isEmpty(), qPrintable(back));
}

void TestSetupUpdateLock::activeCheckWindow_data()
{
    QTest::addColumn<bool>("heldElsewhere");
    QTest::newRow("lock free: the window opens holding it") << false;
    QTest::newRow("lock held: a box says so, nothing opens") << true;
}

// An active check counts without the lock; the window it opens is an update run and
// takes the lock first. When it cannot, a message box says why and the run ends.
void TestSetupUpdateLock::activeCheckWindow()
{
    QFETCH(bool, heldElsewhere);
    const QString mode = "local";
    CUpdateLock other;
    if (heldElsewhere)
        QCOMPARE(other.acquire(demo.restore(mode)), CUpdateLock::Taken);
    const treesnap::Tree before = treesnap::snapshot(demo.install(mode));
    setAppDirOverride(demo.install(mode) + "bin");
    velxtest::ModalAnswerer answerer(10);

    auto w = std::make_unique<CSetupWindow>(true, CheckActiveMode, false, QString());
    w->setBaseURL(QUrl::fromLocalFile(demo.server(mode)));
    // The run ends its loop itself when it refuses; an open window is waited for.
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        if (w->window->isVisible())
            QCoreApplication::exit(0);
    });
    watch.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);
    watch.stop();
    guard.stop();
    QVERIFY(w->pagesCreated());

    QCOMPARE(w->window->isVisible(), !heldElsewhere);
    if (heldElsewhere) {
        QCOMPARE(answerer.boxes,
                 QStringList{"Update in progress: Another update run is in progress on this "
                             "installation.<br><br>Nothing was changed. Start the update again "
                             "once that run has ended."});
        QVERIFY(!w->errorText.isEmpty());
        const QStringList d = treesnap::diff(before, treesnap::snapshot(demo.install(mode)));
        QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    } else {
        QVERIFY2(answerer.boxes.isEmpty(), qPrintable(answerer.boxes.join('\n')));
        QCOMPARE(w->getNofNewUpdates(), 2);
        QCOMPARE(other.acquire(demo.restore(mode)), CUpdateLock::Busy);
    }
    w->busy = 0;
    w.reset();
    // The lock goes with the run.
    if (!heldElsewhere)
        QCOMPARE(other.acquire(demo.restore(mode)), CUpdateLock::Taken);
}

namespace {

bool giveTo(QString const& root, unsigned id)
{
    bool ok = ::lchown(QFile::encodeName(root).constData(), id, id) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), id, id) == 0 && ok;
    return ok;
}

} // namespace

void TestSetupUpdateLock::lockOfAnotherUser_data()
{
    QTest::addColumn<QString>("installation");  // whose
    QTest::addColumn<QString>("before");        // what an earlier run left
    QTest::addColumn<QStringList>("args");      // of nobody's run
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QStringList>("installed"); // afterwards
    const QStringList all{"001", "002", "003", "004"};
    const QStringList downloadOnly{"-download-only", "-auto"};
    QTest::newRow("root's, download-only, nothing new: goes on")
        << "root" << "everything installed, no lock file" << downloadOnly << 0
        << "No new updates detected" << all;
    QTest::newRow("root's, download-only, new updates: says why")
        << "root" << "" << downloadOnly << 255 << "may not change the restore directory"
        << QStringList{"001"};
    QTest::newRow("nobody's, after root's run under umask 077")
        << "nobody" << "root's run under umask 077" << QStringList{"-auto"} << 0 << " --- DONE."
        << all;
    QTest::newRow("nobody's, root's 0600 lock file left: says what to do")
        << "nobody" << "root's 0600 lock file" << QStringList{"-auto"} << 255
        << "It belongs to root. Once no update run is in progress on this installation," << QStringList{"001"};
    // Finishing the marked step would roll 003 back in a tree nobody may write.
    QTest::newRow("nobody's tree, root's restore folder, a marked install: nothing changes")
        << "nobody's tree" << "a marked install of 003" << QStringList{"-auto"} << 255
        << "may not change the restore directory" << firstRun;
}

// Only a user who may change the restore directory takes the lock. One who may not goes
// on while there is nothing to do and otherwise ends saying why; a lock file that root
// made in another user's installation is that user's; one left that the owner cannot
// open is named with what to do. The program as nobody via setpriv, local restore mode.
void TestSetupUpdateLock::lockOfAnotherUser()
{
    QFETCH(QString, installation);
    QFETCH(QString, before);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, said);
    QFETCH(QStringList, installed);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run the program as nobody");
    const QString mode = "local";
    const QString lockFile = demo.restore(mode) + CUpdateLock::fileName();
    const QStringList uri{"-uri", demo.server(mode)};
    QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
    const unsigned nobody = velxtest::Unprivileged::nobodyId;
    QVERIFY(giveTo(work.path() + "/config", nobody));
    QVERIFY(giveTo(demo.install(mode), installation == "root" ? 0 : nobody));
    if (before == "everything installed, no lock file") {
        for (int i = 0; i < 2; ++i) {
            const updatedemo::RunResult r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
            QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
        }
        QVERIFY(QFile::remove(lockFile));
    } else if (before == "root's run under umask 077") {
        QProcess p;
        p.setProcessEnvironment(runner.env);
        p.setWorkingDirectory(runner.workDir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("sh", QStringList{"-c", "umask 077 && exec \"$0\" \"$@\"", demo.program(mode)} + uri
                          + QStringList{"-auto"});
        QVERIFY(p.waitForFinished(60000));
        QVERIFY2(p.exitCode() == 0, p.readAll().constData());
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(lockFile).constData(), &st) == 0);
        QCOMPARE(st.st_uid, uid_t(nobody));
        QCOMPARE(int(st.st_mode & 07777), 0600);
        // The restore list and bundles that run wrote are root's: given back, as by an
        // owner who mends them (the lock file is nobody's already).
        QVERIFY(giveTo(demo.install(mode), nobody));
    } else if (before == "a marked install of 003") {
        const updatedemo::RunResult r = runner.run(demo.program(mode), uri + QStringList{"-auto"});
        QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
        QCOMPARE(CUpdateMark(demo.restore(mode)).write(CUpdateMark::Install, "003", true), QString());
        QVERIFY(giveTo(demo.install(mode), nobody) && giveTo(demo.restore(mode), 0));
        // Its restore bundle readable: nothing but the lock keeps the step from running.
        for (QString const& id : firstRun)
            QVERIFY(::chmod(QFile::encodeName(demo.restore(mode) + id + ".rst").constData(), 0644) == 0);
    } else if (before == "root's 0600 lock file") {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(::chmod(QFile::encodeName(lockFile).constData(), 0600) == 0);
    }
    const treesnap::Tree tree = updatedemo::installedTree(demo.install(mode));
    const treesnap::Tree restoreFolder = treesnap::snapshot(demo.restore(mode));

    const auto r = velxtest::Unprivileged::run(demo.program(mode), uri + args, work.path(), 60000,
                                               runner.env);
    QVERIFY2(r.exitCode == code, qPrintable(r.output.right(1500)));
    QVERIFY2(r.output.simplified().contains(said), qPrintable(r.output.right(1500)));
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), installed);
    if (code != 0) {
        QStringList d = treesnap::diff(tree, updatedemo::installedTree(demo.install(mode)));
        QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
        d = treesnap::diff(restoreFolder, treesnap::snapshot(demo.restore(mode)));
        QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
        QVERIFY2(!r.output.contains("Downloading"), qPrintable(r.output));
    }
    if (before != "root's 0600 lock file")
        return;
    // Done as it says, the next run goes through.
    QVERIFY(QFile::remove(lockFile));
    const auto next = velxtest::Unprivileged::run(demo.program(mode), uri + args, work.path(),
                                                  60000, runner.env);
    QVERIFY2(next.exitCode == 0, qPrintable(next.output));
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), (QStringList{"001", "002", "003"}));
}

// The window an active check opens may change the installation: when this user may not
// change the restore directory (here root, the directory immutable), a box says why and
// the run ends with nothing changed.
void TestSetupUpdateLock::activeCheckWindowWithoutWriteAccess()
{
    const QString mode = "local";
    const QString restore = demo.restore(mode);
    auto chattr = [](QString const& flag, QString const& path) {
        QProcess p;
        p.start("chattr", {flag, path});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit
               && p.exitCode() == 0;
    };
    if (::geteuid() != 0 || !chattr("+i", restore))
        QSKIP("needs root and chattr +i on this file system");
    struct Undo {
        std::function<void()> step;
        ~Undo() { step(); }
    } undo{[&] { chattr("-i", restore); }};
    const treesnap::Tree before = treesnap::snapshot(demo.install(mode));
    setAppDirOverride(demo.install(mode) + "bin");
    velxtest::ModalAnswerer answerer(10);

    auto w = std::make_unique<CSetupWindow>(true, CheckActiveMode, false, QString());
    w->setBaseURL(QUrl::fromLocalFile(demo.server(mode)));
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);
    guard.stop();
    QVERIFY(w->pagesCreated());
    QVERIFY(!w->window->isVisible());
    QCOMPARE(answerer.titles, QStringList{"Cannot lock the installation"});
    QVERIFY2(answerer.boxes.first().contains("may not change the restore directory"),
             qPrintable(answerer.boxes.first()));
    QVERIFY(!w->errorText.isEmpty());
    const QStringList d = treesnap::diff(before, treesnap::snapshot(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    w->busy = 0;
}

QTEST_MAIN(TestSetupUpdateLock)
#include "tst_setup_updatelock.moc"
