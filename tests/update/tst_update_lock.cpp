#include "update/update_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

class TestUpdateLock : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString restore() const { return tmp.filePath("restore"); }
    QString lockPath() const { return restore() + "/" + CUpdateLock::fileName(); }

private slots:
    void init();
    void oneHolderAtATime();
    void refusedLockFiles_data();
    void refusedLockFiles();
    void childProcessesDoNotHoldIt();
};

void TestUpdateLock::init()
{
    QDir(restore()).removeRecursively();
    QFile::remove(tmp.filePath("target"));
    QVERIFY(QDir().mkpath(restore()));
}

// Two holders of the same file are two runs, even within one process.
void TestUpdateLock::oneHolderAtATime()
{
    CUpdateLock first;
    QCOMPARE(first.acquire(restore()), QString());
    QVERIFY(first.held());
    QVERIFY(QFileInfo(lockPath()).isFile());
    QCOMPARE(first.acquire(restore() + "/"), QString());  // already held

    CUpdateLock second;
    QCOMPARE(second.acquire(restore()), CUpdateLock::busyText());
    QVERIFY(!second.held());
    QCOMPARE(CUpdateLock::busyText(),
             QStringLiteral("Another update run is in progress on this installation"));

    first.release();
    QVERIFY(QFileInfo(lockPath()).isFile());  // never deleted
    QCOMPARE(second.acquire(restore()), QString());
    QCOMPARE(first.acquire(restore()), CUpdateLock::busyText());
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
    const QString error = lock.acquire(restore());
    QVERIFY2(!error.isEmpty() && error != CUpdateLock::busyText(), qPrintable(error));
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

// A child (sudo, pkexec, a script) started while the lock is held must not keep it
// once the run lets go of it.
void TestUpdateLock::childProcessesDoNotHoldIt()
{
    auto lock = std::make_unique<CUpdateLock>();
    QCOMPARE(lock->acquire(restore()), QString());
    QProcess child;
    child.start("sleep", {"30"});
    QVERIFY(child.waitForStarted(10000));
    lock.reset();

    CUpdateLock next;
    const QString error = next.acquire(restore());
    child.kill();
    child.waitForFinished(10000);
    QCOMPARE(error, QString());
}

QTEST_GUILESS_MAIN(TestUpdateLock)
#include "tst_update_lock.moc"
