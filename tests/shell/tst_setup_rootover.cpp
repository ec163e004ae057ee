#include "update_demo.h"

#include "pages/setup_updatemark.h"
#include "update/update_lock.h"

#include "support/unprivileged.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Root runs over an installation that belongs to another user (nobody). Whatever that
// user left in the restore directory is input: no link is followed, no FIFO waited on,
// no set-id bit or mode of it carried on, nothing of root's is left behind that the
// owner could not use. The real program against the demo.
class TestSetupRootOver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void foundInRestoreFolder_data();
    void foundInRestoreFolder();
    void ownerFinishesAfterRoot_data();
    void ownerFinishesAfterRoot();

private:
    QString checkPath() const { return work.path() + "/config/check.txt"; }
    QStringList uri(QString const& mode) const { return {"-uri", demo.server(mode)}; }

    QTemporaryDir work;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
};

namespace {

constexpr unsigned nobody = velxtest::Unprivileged::nobodyId;

bool giveTo(QString const& root, unsigned id)
{
    bool ok = ::lchown(QFile::encodeName(root).constData(), id, id) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), id, id) == 0 && ok;
    return ok;
}

struct stat lookAt(QString const& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// What in the installation is not nobody's, or carries a set-id bit.
QStringList notTheOwners(QString const& root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const struct stat st = lookAt(path);
        if (st.st_uid != nobody || st.st_gid != nobody)
            found << QString("%1 is %2:%3").arg(path).arg(st.st_uid).arg(st.st_gid);
        if (!S_ISLNK(st.st_mode) && (st.st_mode & 07000) && !path.endsWith("/bin/velxpm"))
            found << QString("%1 has mode %2").arg(path).arg(st.st_mode & 07777, 0, 8);
    }
    return found;
}

bool makeFifo(QString const& path)
{
    QFile::remove(path);
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

} // namespace

void TestSetupRootOver::initTestCase()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root, and setpriv for the owner's own runs");
    const QString error = updatedemo::prepareDemoRuns(work, bin, demo, runner);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    updatedemo::withoutLeakCheck(runner.env);   // root runs over nobody's tree
    QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
}

void TestSetupRootOver::init()
{
    QVERIFY(demo.reset("local"));
    QVERIFY(demo.reset("server"));
    QVERIFY(giveTo(demo.install("local"), nobody) && giveTo(demo.install("server"), nobody));
    QVERIFY(giveTo(work.path() + "/config", nobody));
    QFile::remove(checkPath());
}

void TestSetupRootOver::foundInRestoreFolder_data()
{
    QTest::addColumn<QString>("found");   // what the owner left, by name in the restore folder
    QTest::addColumn<bool>("check");      // a silent check run; else an auto run
    QTest::addColumn<int>("code");        // -2: the updates go in, whatever the log
    QTest::addColumn<QString>("said");
    QTest::newRow("update.log: a link to the shadow file")
        << "log link" << false << -2 << "update.log': it is a symbolic link, not a plain file";
    QTest::newRow("update.log: the owner's set-user-id program")
        << "log setuid" << false << 0 << " --- DONE.";
    QTest::newRow("update.log: another user's file")
        << "log daemon" << false << -2 << "update.log' for reading: Permission denied";
    QTest::newRow("update.log: a folder")
        << "log folder" << false << -2 << "update.log': it is a directory, not a plain file";
    QTest::newRow("restores.xml: set-user-id and set-group-id, 6777")
        << "list 6777" << false << 0 << " --- DONE.";
    QTest::newRow("restores.xml: a FIFO, auto run")
        << "list fifo" << false << 255 << "restores.xml': it is a FIFO, not a plain file";
    QTest::newRow("restores.xml: a FIFO, silent check")
        << "list fifo" << true << 255 << "";
    QTest::newRow("update.mark: a link to a file of root's")
        << "mark link" << false << 255 << "update.mark': it is a symbolic link, not a plain file";
    QTest::newRow("001.rst: a FIFO, its rollback marked")
        << "rst fifo" << false << 255 << "001.rst': it is a FIFO, not a plain file";
}

// Root's run meets what nobody left in the restore folder of nobody's installation:
// each ends at once, names the file and says what it is, leaves it as it was and never
// copies what it leads to; a file it replaces keeps no set-id bit, and all it makes is
// nobody's.
void TestSetupRootOver::foundInRestoreFolder()
{
    QFETCH(QString, found);
    QFETCH(bool, check);
    QFETCH(int, code);
    QFETCH(QString, said);
    const QString mode = "local";
    const QString restore = demo.restore(mode);
    const QString log = restore + "update.log";
    const QString list = restore + "restores.xml";
    const QByteArray shadow = updatedemo::readAll("/etc/shadow");
    QVERIFY(!shadow.isEmpty());
    const QByteArray shadowLine = shadow.left(shadow.indexOf('\n'));
    QByteArray keptBytes;
    if (found == "log link") {
        QVERIFY(QFile::link("/etc/shadow", log));
    } else if (found == "log setuid") {
        QVERIFY(QFile::copy("/usr/bin/id", log));
        QVERIFY(::chown(QFile::encodeName(log).constData(), nobody, nobody) == 0);
        QVERIFY(::chmod(QFile::encodeName(log).constData(), 04755) == 0);
    } else if (found == "log daemon") {
        keptBytes = "daemon's own words\n";
        QFile f(log);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(keptBytes) == keptBytes.size());
        f.close();
        QVERIFY(::chown(QFile::encodeName(log).constData(), 1, 1) == 0);
        QVERIFY(::chmod(QFile::encodeName(log).constData(), 0600) == 0);
    } else if (found == "log folder") {
        QVERIFY(QDir().mkpath(log));
    } else if (found == "list 6777") {
        QVERIFY(::chmod(QFile::encodeName(list).constData(), 06777) == 0);
    } else if (found == "list fifo") {
        QVERIFY(makeFifo(list));
    } else if (found == "mark link") {
        QVERIFY(QFile::link("/etc/shadow", restore + CUpdateMark::fileName()));
    } else if (found == "rst fifo") {
        QCOMPARE(CUpdateMark(restore).write(CUpdateMark::Rollback, "001", true), QString());
        QVERIFY(giveTo(restore, nobody));
        QVERIFY(makeFifo(restore + "001.rst"));
    }
    const struct stat before = lookAt(restore + (found.startsWith("log") ? "update.log"
                                                 : found.startsWith("list") ? "restores.xml"
                                                 : found == "mark link" ? "update.mark" : "001.rst"));
    const QStringList args = check ? QStringList{"-check-silent", checkPath()} : QStringList{"-auto"};
    QElapsedTimer clock;
    clock.start();
    const updatedemo::RunResult r = runner.run(demo.program(mode), uri(mode) + args, 30000);
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY2(clock.elapsed() < 25000, "the run waited");
    if (code != -2)
        QVERIFY2(r.exitCode == code, r.output.constData());
    QVERIFY2(r.output.simplified().contains(said.toLatin1()), r.output.constData());
    if (check)
        QCOMPARE(updatedemo::readAll(checkPath()), QByteArray("-1"));

    // Nothing of the shadow file reached the restore folder, and whatever was found
    // there and refused is as it was.
    QDirIterator it(restore, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const struct stat st = lookAt(path);
        if (S_ISREG(st.st_mode) && st.st_size < (64 << 20))
            QVERIFY2(!updatedemo::readAll(path).contains(shadowLine), qPrintable(path));
    }
    if (found == "log setuid" || found == "list 6777") {
        const struct stat st = lookAt(found == "log setuid" ? log : list);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(int(st.st_mode & 07777), found == "log setuid" ? 0755 : 0777);
    } else {
        const struct stat after = lookAt(restore + (found.startsWith("log") ? "update.log"
                                                    : found.startsWith("list") ? "restores.xml"
                                                    : found == "mark link" ? "update.mark" : "001.rst"));
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
    }
    if (!keptBytes.isEmpty())
        QCOMPARE(updatedemo::readAll(log), keptBytes);
    {
        // What the test planted as root aside, all is nobody's.
        QStringList wrong = notTheOwners(demo.install(mode));
        wrong = wrong.filter(QRegularExpression(QString("^(?!%1 )").arg(QRegularExpression::escape(
            restore + (found.startsWith("log") ? "update.log" : found.startsWith("list") ? "restores.xml"
                       : found == "mark link" ? "update.mark" : "001.rst")))));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    }
    // The lock was let go.
    CUpdateLock lock;
    QCOMPARE(lock.acquire(restore), CUpdateLock::Taken);
}

void TestSetupRootOver::ownerFinishesAfterRoot_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("cut");  // root's run killed inside 003
    for (char const* mode : {"local", "server"}) {
        QTest::newRow(qPrintable(QString("%1, root's run whole").arg(mode))) << QString(mode) << false;
        QTest::newRow(qPrintable(QString("%1, root's run killed inside 003").arg(mode))) << QString(mode) << true;
    }
}

// What root's run makes in nobody's installation is nobody's: nobody finishes the step
// root's run was killed in, and every record and restore bundle is nobody's to use.
void TestSetupRootOver::ownerFinishesAfterRoot()
{
    QFETCH(QString, mode);
    QFETCH(bool, cut);
    const QString restore = demo.restore(mode);
    const updatedemo::RunResult root =
        runner.run(demo.program(mode), uri(mode) + QStringList{"-auto"}, 60000,
                   cut ? QByteArray("libvelx.so.7.1.3") : QByteArray());
    QVERIFY2(cut ? root.killed : root.exitCode == 0, root.output.constData());
    if (cut)
        QCOMPARE(updatedemo::readAll(restore + "update.mark"), ("install\n003\n" + mode + "\n").toLatin1());
    QStringList wrong = notTheOwners(demo.install(mode));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));

    const auto owner = velxtest::Unprivileged::run(demo.program(mode), uri(mode) + QStringList{"-auto"},
                                                   work.path(), 60000, runner.env);
    QVERIFY2(owner.exitCode == 0, qPrintable(owner.output.right(2000)));
    // Past the blocking 003 once it is in: a cut local install is undone and done again
    // first, and that run ends at 003.
    const QStringList ids = cut && mode == "local" ? QStringList{"001", "002", "003"}
                                                   : QStringList{"001", "002", "003", "004"};
    QCOMPARE(updatedemo::restoreIds(restore), ids);
    const QStringList d = treesnap::diff(demo.expected(mode, ids.last()), updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QVERIFY(!QFile::exists(restore + "update.mark"));
    // In local restore mode nobody can read every restore bundle root made.
    if (mode == "local")
        for (char const* id : {"002", "003"}) {
            QFile rst(restore + id + ".rst");
            QCOMPARE(lookAt(rst.fileName()).st_uid, uid_t(nobody));
            QCOMPARE(int(lookAt(rst.fileName()).st_mode & 07777), 0600);
        }
    wrong = notTheOwners(demo.install(mode));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

QTEST_MAIN(TestSetupRootOver)
#include "tst_setup_rootover.moc"
