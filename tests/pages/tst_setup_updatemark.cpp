// A step mark that cannot be written names its file and the system's reason, and no
// step starts without it.

#include "pages/setup_updatemark.h"

#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/mount.h>

namespace {

// Option that switches main into child mode. The permission row runs this same binary as another
// user with it and the restore path as the only other argument, which is why main checks argc ==
// 3.
const char* const writeChild = "--write-mark";

} // namespace

// Each row builds one obstacle under its own subfolder of m_dir. It then expects the write's whole
// error text, and a failed write must leave the mark at NoStep.
class TestSetupUpdateMark : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void markThatCannotBeWritten_data();
    void markThatCannotBeWritten();

private:
    // Shared by all rows. Every row works under a subfolder named after its setup, so rows never
    // see each other's folders.
    QTemporaryDir m_dir;
    // The tmpfs mount point of the "full" row; empty for every other row.
    QString m_mounted;
};

// Runs after every row, skipped or failed rows included, so the "full" row's tmpfs never outlives
// it.
void TestSetupUpdateMark::cleanup()
{
    if (!m_mounted.isEmpty())
        ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
    m_mounted.clear();
}

void TestSetupUpdateMark::markThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("setup");   // what stands in the write's way
    QTest::addColumn<int>("reason");      // the errno whose words end the error
    // Nothing is made for this row, so the restore folder does not exist when the mark is written.
    QTest::newRow("no restore folder") << "missing" << ENOENT;
    QTest::newRow("a folder in the mark's place") << "folder" << EISDIR;
    QTest::newRow("full file system") << "full" << ENOSPC;
    QTest::newRow("restore folder not writable, as nobody") << "nobody" << EACCES;
}

void TestSetupUpdateMark::markThatCannotBeWritten()
{
    QFETCH(QString, setup);
    QFETCH(int, reason);
    QString const base = m_dir.filePath(setup);
    QString const restore = base + "/restore";
    if (setup == "folder") {
        // A non-empty folder stands at the mark's own name, so opening it for writing fails.
        QVERIFY(QDir().mkpath(restore + "/" + CUpdateMark::fileName() + "/inside"));
    } else if (setup == "full") {
        QVERIFY(QDir().mkpath(restore));
        // Mounting needs privilege; without it the row is skipped rather than failed.
        if (::mount("tmpfs", QFile::encodeName(restore).constData(), "tmpfs", 0, "size=4k") != 0)
            QSKIP("cannot mount a tmpfs here");
        m_mounted = restore;
        QFile filler(restore + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QByteArray const block(1024, 'x');
        // Writes 1 KiB blocks, unbuffered so each one reaches the file system at once, until a
        // write comes up short; the 4 KiB tmpfs is then full.
        while (filler.write(block) == block.size()) {
        }
    } else if (setup == "nobody") {
        if (!velxtest::Unprivileged::available())
            QSKIP("no way to run a child as nobody here");
        QVERIFY(QDir().mkpath(restore));
        // Others need the execute bit on every parent folder to reach the restore folder at all.
        QVERIFY(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(base, QFile::permissions(base) | QFile::ExeOther));
        // The restore folder can be read and entered by others but written only by its owner, so
        // the child's write is denied.
        QVERIFY(QFile::setPermissions(restore, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                   | QFile::ReadOther | QFile::ExeOther));
    }
    CUpdateMark mark(restore);
    // Built from the mark's own path and the row's errno, so the comparison fails on any change to
    // the message's wording or to the path used.
    QString const expected = "Cannot write '" + mark.path() + "': " + QString::fromLocal8Bit(strerror(reason));
    if (setup == "nobody") {
        velxtest::Unprivileged::Result const r =
            velxtest::Unprivileged::run(QCoreApplication::applicationFilePath(), {writeChild, restore});
        // The child exits 1 whenever write returned any error text.
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.output.trimmed(), expected);
    } else {
        QCOMPARE(mark.write(CUpdateMark::Install, "001", true), expected);
        // A failed write must leave the mark without a step.
        QCOMPARE(mark.step, CUpdateMark::NoStep);
    }
}

// A hand-written main lets child mode run before any QCoreApplication or test set-up exists.
int main(int argc, char** argv)
{
    // Child mode for the permission case: one mark written as the current user.
    if (argc == 3 && qstrcmp(argv[1], writeChild) == 0) {
        CUpdateMark mark(QString::fromLocal8Bit(argv[2]));
        QString const error = mark.write(CUpdateMark::Install, "001", true);
        // Prints a line even on success, as an empty line, so the parent always reads exactly one
        // line.
        std::printf("%s\n", error.toLocal8Bit().constData());
        return error.isEmpty() ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestSetupUpdateMark test;
    // Sets the source path, as the QTEST_MAIN macro would.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_updatemark.moc"
