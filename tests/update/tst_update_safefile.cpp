// A write that fails leaves the old file as it was and no temporary beside it.

#include "update/update_safefile.h"

#include "update/update_data.h"
#include "update/update_item.h"

#include "support/unprivileged.h"
#include "tree_snapshot.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

const char* const writeChild = "--write-as-child";

// Writes, names and puts target in place; the first failure's errorString() and
// reason(), one per line, or nothing when the file was written.
QStringList writeWhole(QString const& target, QByteArray const& contents)
{
    CSafeFile out(target);
    if (out.open(0644) && out.write(contents) && out.commit())
        return QStringList();
    return QStringList{out.errorString(), out.reason()};
}

QString reasonOf(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

} // namespace

class TestUpdateSafeFile : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void failedCommitLeavesNoTemporary_data();
    void failedCommitLeavesNoTemporary();
    void failureGivesTheSystemsReason_data();
    void failureGivesTheSystemsReason();
    void replacingKeepsTheMode_data();
    void replacingKeepsTheMode();

private:
    QTemporaryDir m_dir;
    QString m_mounted;
};

void TestUpdateSafeFile::cleanup()
{
    if (!m_mounted.isEmpty())
        ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
    m_mounted.clear();
}

void TestUpdateSafeFile::failedCommitLeavesNoTemporary_data()
{
    QTest::addColumn<bool>("fromOtherFileSystem");  // made on a tmpfs, named by a copy
    QTest::newRow("named just before the rename") << false;
    QTest::newRow("copied near the target from another file system") << true;
}

// The rename onto a folder fails once the new contents have their hidden name.
void TestUpdateSafeFile::failedCommitLeavesNoTemporary()
{
    QFETCH(bool, fromOtherFileSystem);
    const QString base = m_dir.path() + "/" + QTest::currentDataTag();
    const QString target = base + "/inst/target";
    QVERIFY(treesnap::writeFile(target + "/inside", "kept", 0644));
    const treesnap::Tree before = treesnap::snapshot(base + "/inst");
    CSafeFile out(target);
    if (fromOtherFileSystem) {
        const QString other = base + "/tmpfs";
        QVERIFY(QDir().mkpath(other));
        if (::mount("tmpfs", QFile::encodeName(other).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here");
        m_mounted = other;
        QVERIFY2(out.openUnnamedIn(other, 0644), qPrintable(out.errorString()));
    } else {
        QVERIFY2(out.open(0644), qPrintable(out.errorString()));
    }
    QVERIFY(out.write(QByteArray("new contents")));
    QVERIFY(!out.commit());
    QVERIFY(!out.errorString().isEmpty());
    const QStringList d = treesnap::diff(before, treesnap::snapshot(base + "/inst"));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));
    QVERIFY(!QFileInfo::exists(CSafeFile::tempNameFor(target)));
}

void TestUpdateSafeFile::failureGivesTheSystemsReason_data()
{
    QTest::addColumn<QString>("setup");   // what stands in the write's way
    QTest::addColumn<QString>("what");    // the step that fails, as errorString() begins
    QTest::addColumn<int>("error");       // the errno whose words reason() gives
    QTest::newRow("no folder") << "missing" << "cannot create a file in '%1'" << ENOENT;
    QTest::newRow("its folder is a file") << "file" << "cannot create a file in '%1'" << ENOTDIR;
    QTest::newRow("a folder in the file's place") << "folder" << "cannot replace '%2'" << EISDIR;
    QTest::newRow("full file system") << "full" << "write failed" << ENOSPC;
    QTest::newRow("folder not writable, as nobody") << "nobody" << "cannot create a file in '%1'"
                                                    << EACCES;
}

// Each failed step keeps the reason of the call that failed, in reason() alone and
// after the step's words in errorString().
void TestUpdateSafeFile::failureGivesTheSystemsReason()
{
    QFETCH(QString, setup);
    QFETCH(QString, what);
    QFETCH(int, error);
    const QString base = m_dir.path() + "/reason-" + setup;
    QVERIFY(QDir().mkpath(base));
    QString dir = base + "/dir";
    QByteArray contents("new contents");
    if (setup == "missing") {
        dir = base + "/missing";
    } else if (setup == "file") {
        QVERIFY(treesnap::writeFile(base + "/plain", "a file", 0644));
        dir = base + "/plain";
    } else if (setup == "folder") {
        QVERIFY(QDir().mkpath(dir + "/target/inside"));
    } else if (setup == "full") {
        QVERIFY(QDir().mkpath(dir));
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here");
        m_mounted = dir;
        contents = QByteArray(1 << 20, 'x');
    } else {
        if (!velxtest::Unprivileged::available())
            QSKIP("no way to run a child as nobody here");
        // nobody may enter the folders above, not write into this one
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::setPermissions(base, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                               | QFile::ReadOther | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther));
    }
    const QString target = dir + "/target";
    what.replace("%1", dir).replace("%2", target);
    const QStringList expected{what + ": " + reasonOf(error), reasonOf(error)};
    if (setup == "nobody") {
        const velxtest::Unprivileged::Result r = velxtest::Unprivileged::run(
            QCoreApplication::applicationFilePath(), {writeChild, target});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.output.split('\n', Qt::SkipEmptyParts), expected);
    } else {
        QCOMPARE(writeWhole(target, contents), expected);
    }
    QVERIFY(!QFileInfo::exists(CSafeFile::tempNameFor(target)));
}

void TestUpdateSafeFile::replacingKeepsTheMode_data()
{
    QTest::addColumn<QString>("writer");  // "safe file", "summary file" or "list file"
    QTest::addColumn<QString>("before");  // what stands at the name: a mode, "link" or "none"
    QTest::addColumn<int>("mode");        // the new file's mode
    for (char const* writer : {"safe file", "summary file", "list file"})
        for (int mode : {0600, 0751})
            QTest::newRow(qPrintable(QString("%1, %2 kept").arg(writer).arg(mode, 0, 8)))
                << QString(writer) << QString::number(mode, 8) << mode;
    QTest::newRow("safe file, no file before") << "safe file" << "none" << 0644;
    QTest::newRow("safe file, a link in the file's place") << "safe file" << "link" << 0644;
}

// Whoever replaces a file through the safe file keeps the mode the file had; a new
// file, also one in a link's place, gets the mode the writer asks for.
void TestUpdateSafeFile::replacingKeepsTheMode()
{
    QFETCH(QString, writer);
    QFETCH(QString, before);
    QFETCH(int, mode);
    const QString dir = m_dir.path() + "/keep-" + QString(QTest::currentDataTag()).replace(' ', '-');
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(treesnap::writeFile(dir + "/other", "the link's target", 0600));
    const QString target = dir + "/target";
    if (before == "link") {
        QVERIFY(QFile::link("other", target));
    } else if (before != "none") {
        QVERIFY(treesnap::writeFile(target, "old contents", before.toInt(nullptr, 8)));
    }
    const mode_t mask = ::umask(022);
    QString error;
    CUpdateData data(nullptr);
    if (writer == "safe file") {
        error = writeWhole(target, "new contents").join('\n');
    } else {
        QCOMPARE(data.initUpdateDir("v1", dir, false), QString());
        if (writer == "summary file")
            error = data.outputSummary(dir, target);
        else
            error = data.writeUpdates(target);
    }
    ::umask(mask);
    QCOMPARE(error, QString());
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(target).constData(), &st) == 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_mode & 07777), mode);
    QVERIFY(::stat(QFile::encodeName(dir + "/other").constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
}

int main(int argc, char** argv)
{
    // Child mode for the permission case: one write as the current user.
    if (argc == 3 && qstrcmp(argv[1], writeChild) == 0) {
        const QStringList failure = writeWhole(QString::fromLocal8Bit(argv[2]), "as nobody");
        for (QString const& line : failure)
            std::printf("%s\n", line.toLocal8Bit().constData());
        return failure.isEmpty() ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestUpdateSafeFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_update_safefile.moc"
