#include "update/update_lock.h"

#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The test program itself, started with this first argument, takes the lock of the
// directory that follows and prints the result and the error text.
const char* const childOption = "--acquire-lock";

int acquireAndSay(char const* dir)
{
    CUpdateLock lock;
    const CUpdateLock::Result result = lock.acquire(QFile::decodeName(dir));
    std::printf("%d\n%s", int(result), lock.errorText().toLocal8Bit().constData());
    return 0;
}

const unsigned nobody = velxtest::Unprivileged::nobodyId;

} // namespace

class TestUpdateLock : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString restore() const { return tmp.filePath("restore"); }
    QString lockPath() const { return restore() + "/" + CUpdateLock::fileName(); }
    QString child() const { return tmp.filePath("lockchild"); }

private slots:
    void initTestCase();
    void init();
    void oneHolderAtATime();
    void anotherDirectoryLetsTheFirstGo();
    void refusedLockFiles_data();
    void refusedLockFiles();
    void whoMayHoldIt_data();
    void whoMayHoldIt();
    void childProcessesDoNotHoldIt();
};

void TestUpdateLock::initTestCase()
{
    // Reachable and runnable for nobody.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), child()));
    QVERIFY(::chmod(QFile::encodeName(child()).constData(), 0755) == 0);
}

void TestUpdateLock::init()
{
    QDir(restore()).removeRecursively();
    QFile::remove(tmp.filePath("target"));
    QDir(tmp.filePath("other")).removeRecursively();
    QVERIFY(QDir().mkpath(restore()));
}

// Two holders of the same file are two runs, even within one process.
void TestUpdateLock::oneHolderAtATime()
{
    CUpdateLock first;
    QCOMPARE(first.acquire(restore()), CUpdateLock::Taken);
    QVERIFY(first.held());
    QVERIFY(QFileInfo(lockPath()).isFile());
    QCOMPARE(first.acquire(restore() + "/"), CUpdateLock::Taken);  // already held

    CUpdateLock second;
    QCOMPARE(second.acquire(restore()), CUpdateLock::Busy);
    QCOMPARE(second.errorText(), CUpdateLock::busyText());
    QVERIFY(!second.held());
    QCOMPARE(CUpdateLock::busyText(),
             QStringLiteral("Another update run is in progress on this installation"));

    first.release();
    QVERIFY(QFileInfo(lockPath()).isFile());  // never deleted
    QCOMPARE(second.acquire(restore()), CUpdateLock::Taken);
    QCOMPARE(second.errorText(), QString());
    QCOMPARE(first.acquire(restore()), CUpdateLock::Busy);
}

// Holding the lock of one installation is no hold on another's, and taking another's
// lets the first go.
void TestUpdateLock::anotherDirectoryLetsTheFirstGo()
{
    const QString other = tmp.filePath("other");
    QVERIFY(QDir().mkpath(other));
    CUpdateLock lock;
    QCOMPARE(lock.acquire(restore()), CUpdateLock::Taken);
    CUpdateLock elsewhere;
    QCOMPARE(elsewhere.acquire(other), CUpdateLock::Taken);
    QCOMPARE(lock.acquire(other), CUpdateLock::Busy);
    QVERIFY(!lock.held());
    elsewhere.release();
    QCOMPARE(lock.acquire(other), CUpdateLock::Taken);

    CUpdateLock first;
    QCOMPARE(first.acquire(restore()), CUpdateLock::Taken);
    QVERIFY(first.held());
}

void TestUpdateLock::refusedLockFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file outside") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("directory") << "dir";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("no restore directory") << "missing";
}

// Nothing but a plain file of the restore directory is taken, and a link is never
// followed, so the lock cannot create or pin a file elsewhere; a FIFO does not hang.
void TestUpdateLock::refusedLockFiles()
{
    QFETCH(QString, kind);
    const QString target = tmp.filePath("target");
    const QByteArray name = QFile::encodeName(lockPath());
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("keep") == 4);
        file.close();
        QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
    } else if (kind == "dangling") {
        QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
    } else if (kind == "dir") {
        QVERIFY(QDir().mkpath(lockPath()));
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(name.constData(), 0644) == 0);
    } else {
        QVERIFY(QDir(restore()).removeRecursively());
    }

    CUpdateLock lock;
    QCOMPARE(lock.acquire(restore()), CUpdateLock::Failed);
    const QString error = lock.errorText();
    QVERIFY2(error.contains(lockPath()), qPrintable(error));
    QVERIFY(!lock.held());
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep"));
    } else {
        QVERIFY(!QFileInfo::exists(target));
    }
}

void TestUpdateLock::whoMayHoldIt_data()
{
    QTest::addColumn<bool>("nobodysFolder");  // else root's
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("leftMode");        // of a lock file root left; -1: none
    QTest::addColumn<bool>("asNobody");       // who takes the lock; else root, umask 077
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("said");        // in the error text
    QTest::addColumn<int>("fileMode");        // afterwards; -1: no file
    QTest::addColumn<bool>("nobodysFile");
    QTest::addColumn<bool>("nobodyMayHold");  // with any tool, afterwards

    const QString none;
    QTest::newRow("root's folder, root makes it")
        << false << 0755 << -1 << false << int(CUpdateLock::Taken) << none << 0600 << false << false;
    QTest::newRow("root's folder, a 0644 file left: root shuts it")
        << false << 0755 << 0644 << false << int(CUpdateLock::Taken) << none << 0600 << false
        << false;
    QTest::newRow("root's folder, nobody may not take it")
        << false << 0755 << -1 << true << int(CUpdateLock::NotPermitted)
        << "may not change the restore directory" << -1 << false << false;
    QTest::newRow("root's folder, a 0644 file left: nobody still may not")
        << false << 0755 << 0644 << true << int(CUpdateLock::NotPermitted)
        << "may not change the restore directory" << 0644 << false << true;
    QTest::newRow("a folder its group may write: root makes it for the group")
        << false << 0775 << -1 << false << int(CUpdateLock::Taken) << none << 0660 << false << true;
    QTest::newRow("nobody's folder, nobody makes it")
        << true << 0755 << -1 << true << int(CUpdateLock::Taken) << none << 0600 << true << true;
    QTest::newRow("nobody's folder, root makes it for nobody")
        << true << 0755 << -1 << false << int(CUpdateLock::Taken) << none << 0600 << true << true;
    QTest::newRow("nobody's folder, root's 0600 file left: root gives it to nobody")
        << true << 0755 << 0600 << false << int(CUpdateLock::Taken) << none << 0600 << true << true;
    QTest::newRow("nobody's folder, root's 0600 file left: nobody is told what to do")
        << true << 0755 << 0600 << true << int(CUpdateLock::Failed)
        << "It belongs to root. Once no update run is in progress on this installation, "
           "remove it"
        << 0600 << false << false;
}

// Only those who may change the restore directory may hold its lock, whatever tool they
// use: the lock file's rights follow the folder's, whatever the umask of the run that
// made it, and a holder who may puts right a file left otherwise. As nobody via setpriv;
// root runs with umask 077.
void TestUpdateLock::whoMayHoldIt()
{
    QFETCH(bool, nobodysFolder);
    QFETCH(int, folderMode);
    QFETCH(int, leftMode);
    QFETCH(bool, asNobody);
    QFETCH(int, result);
    QFETCH(QString, said);
    QFETCH(int, fileMode);
    QFETCH(bool, nobodysFile);
    QFETCH(bool, nobodyMayHold);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to take the lock as nobody");
    const QByteArray dir = QFile::encodeName(restore());
    const QByteArray file = QFile::encodeName(lockPath());
    if (leftMode >= 0) {
        QFile left(lockPath());
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.close();
        QVERIFY(::chmod(file.constData(), mode_t(leftMode)) == 0);
    }
    const unsigned owner = nobodysFolder ? nobody : 0;
    const unsigned group = folderMode == 0775 ? nobody : owner;
    QVERIFY(::chown(dir.constData(), owner, group) == 0);
    QVERIFY(::chmod(dir.constData(), mode_t(folderMode)) == 0);

    int got = -1;
    QString error;
    if (asNobody) {
        const auto r = velxtest::Unprivileged::run(child(), {childOption, restore()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.output));
        got = r.output.section('\n', 0, 0).toInt();
        error = r.output.section('\n', 1);
    } else {
        const mode_t old = ::umask(077);
        CUpdateLock lock;
        got = int(lock.acquire(restore()));
        error = lock.errorText();
        ::umask(old);
    }
    QVERIFY2(got == result, qPrintable(QString("%1: %2").arg(got).arg(error)));
    QVERIFY2(error.contains(said), qPrintable(error));
    if (result == int(CUpdateLock::Failed))
        QVERIFY2(error.contains(lockPath()), qPrintable(error));

    struct stat st;
    if (fileMode < 0) {
        QVERIFY(::lstat(file.constData(), &st) != 0);
        return;
    }
    QVERIFY(::lstat(file.constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), fileMode);
    QCOMPARE(st.st_uid == nobody, nobodysFile);
    if (result == int(CUpdateLock::Taken))
        QCOMPARE(st.st_gid, gid_t(group));
    // flock needs no write access: whoever may open the file may hold it.
    const auto held = velxtest::Unprivileged::run("flock", {"-n", "-x", lockPath(), "true"});
    QVERIFY2((held.exitCode == 0) == nobodyMayHold, qPrintable(held.output));
}

// A child (sudo, pkexec, a script) started while the lock is held must not keep it
// once the run lets go of it.
void TestUpdateLock::childProcessesDoNotHoldIt()
{
    auto lock = std::make_unique<CUpdateLock>();
    QCOMPARE(lock->acquire(restore()), CUpdateLock::Taken);
    QProcess child;
    child.start("sleep", {"30"});
    QVERIFY(child.waitForStarted(10000));
    lock.reset();

    CUpdateLock next;
    const CUpdateLock::Result result = next.acquire(restore());
    child.kill();
    child.waitForFinished(10000);
    QCOMPARE(result, CUpdateLock::Taken);
}

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], childOption) == 0)
        return acquireAndSay(argv[2]);
    QCoreApplication app(argc, argv);
    TestUpdateLock test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_update_lock.moc"
