/*
 * Tests qtx::removeDir and qtx::copyFile against real files, and checks that the application
 * object is a QApplication whose openFile signal carries its path unchanged. Each test makes its
 * own QTemporaryDir, builds files, directories and symbolic links with the helpers below, calls
 * the function and then checks both its return value and what is left on disk. The entries()
 * listings catch stray temporary files or missing removals. main builds a qtx::Application before
 * running the tests, so application() can find it through QCoreApplication::instance().
 */
#include "toolkit/qtx_application.h"
#include "toolkit/qtx_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// True only when the file opens and every byte is written. QFile's WriteOnly implies truncation,
// so writing again replaces earlier contents, as copyIntoDirectory relies on.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Returns the marker "<missing>" when the file cannot be opened, so a comparison with expected
// contents fails instead of matching an empty read.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Lists hidden and system entries too, but not "." and "..", sorted by name so two listings
// compare equal only when they hold the same names.
QStringList entries(QString const& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

} // namespace

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void application();
    void removeTree();
    void removeMissing();
    void removeKeepsLinkedDirectory();
    void removeRelativePath();
    void removeRefusesEmptyAndLink();
    void copyIntoDirectory();
    void copyReplacesFile();
    void copyToNewName();
    void copyOntoItselfRefused_data();
    void copyOntoItselfRefused();
    void copyFailureKeepsTarget();
};

// Relies on main having built a qtx::Application. The path contains a blank, and the spy must see
// it unchanged as the signal's first argument.
void TestUtils::application()
{
    auto app = qobject_cast<qtx::Application*>(QCoreApplication::instance());
    QVERIFY(app);
    QVERIFY(qobject_cast<QApplication*>(app));
    QSignalSpy spy(app, &qtx::Application::openFile);
    emit app->openFile(QStringLiteral("/tmp/some file.txt"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("/tmp/some file.txt"));
}

// The tree holds hidden files, a hidden directory, an empty directory and a dangling link. Success
// means the root is gone and the base directory is left empty.
void TestUtils::removeTree()
{
    QTemporaryDir base;
    const QString root = base.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(root + "/a/b/.hidden-dir"));
    QVERIFY(QDir().mkpath(root + "/empty"));
    QVERIFY(writeFile(root + "/.hidden", "h"));
    QVERIFY(writeFile(root + "/a/file", "f"));
    QVERIFY(writeFile(root + "/a/b/.hidden-dir/deep", "d"));
    // The link target "nowhere" is relative and does not exist, so the link dangles.
    QVERIFY(QFile::link(QStringLiteral("nowhere"), root + "/a/dangling"));
    QVERIFY(qtx::removeDir(root));
    QVERIFY(!QFileInfo(root).exists());
    QVERIFY(entries(base.path()).isEmpty());
}

// Both a missing path and a plain file make removeDir return false, and the file must survive.
void TestUtils::removeMissing()
{
    QTemporaryDir base;
    QVERIFY(!qtx::removeDir(base.filePath(QStringLiteral("missing"))));
    // A plain file is no directory: nothing is removed.
    QVERIFY(writeFile(base.filePath(QStringLiteral("plain")), "x"));
    QVERIFY(!qtx::removeDir(base.filePath(QStringLiteral("plain"))));
    QVERIFY(QFileInfo::exists(base.filePath(QStringLiteral("plain"))));
}

// The tree holds a link to a directory and a link to a file, both outside the tree. removeDir must
// remove the links themselves without following them, so both files outside keep their contents.
void TestUtils::removeKeepsLinkedDirectory()
{
    QTemporaryDir base;
    const QString outside = base.filePath(QStringLiteral("outside"));
    const QString root = base.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(outside + "/sub"));
    QVERIFY(writeFile(outside + "/keep", "k"));
    QVERIFY(writeFile(outside + "/sub/keep2", "k2"));
    QVERIFY(QDir().mkpath(root + "/in"));
    QVERIFY(QFile::link(outside, root + "/in/link"));
    QVERIFY(QFile::link(outside + "/keep", root + "/filelink"));
    QVERIFY(qtx::removeDir(root));
    QVERIFY(!QFileInfo(root).exists());
    QCOMPARE(readFile(outside + "/keep"), QByteArray("k"));
    QCOMPARE(readFile(outside + "/sub/keep2"), QByteArray("k2"));
}

// A relative path is taken against the current directory. The old directory is restored before any
// QVERIFY, because a failing QVERIFY returns at once and would leave the process elsewhere.
void TestUtils::removeRelativePath()
{
    QTemporaryDir base;
    QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("rel/x"))));
    QVERIFY(writeFile(base.filePath(QStringLiteral("rel/x/f")), "f"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(base.path()));
    const bool removed = qtx::removeDir(QStringLiteral("rel"));
    QDir::setCurrent(previous);
    QVERIFY(removed);
    QVERIFY(!QFileInfo::exists(base.filePath(QStringLiteral("rel"))));
}

// With the current directory set to base, an empty path must be refused rather than treated as
// that directory; cwdfile proves nothing was removed.
void TestUtils::removeRefusesEmptyAndLink()
{
    QTemporaryDir base;
    QVERIFY(writeFile(base.filePath(QStringLiteral("cwdfile")), "c"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(base.path()));
    const bool removed = qtx::removeDir(QString());
    QDir::setCurrent(previous);
    QVERIFY(!removed);
    QCOMPARE(readFile(base.filePath(QStringLiteral("cwdfile"))), QByteArray("c"));

    const QString target = base.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(writeFile(target + "/inside", "i"));
    // A path that is itself a link to a directory is refused, and the directory it points to keeps
    // its contents.
    QVERIFY(QFile::link(target, base.filePath(QStringLiteral("link"))));
    QVERIFY(!qtx::removeDir(base.filePath(QStringLiteral("link"))));
    QCOMPARE(readFile(target + "/inside"), QByteArray("i"));
}

// A directory target receives the file under the source's name. A second copy does not overwrite
// the existing one, returns false and leaves only a.txt.
void TestUtils::copyIntoDirectory()
{
    QTemporaryDir base;
    const QString source = base.filePath(QStringLiteral("a.txt"));
    const QString dir = base.filePath(QStringLiteral("dir"));
    QVERIFY(writeFile(source, "first"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(qtx::copyFile(source, dir));
    QCOMPARE(readFile(dir + "/a.txt"), QByteArray("first"));
    // The same call again does not replace the copy.
    QVERIFY(writeFile(source, "second"));
    QVERIFY(!qtx::copyFile(source, dir));
    QCOMPARE(readFile(dir + "/a.txt"), QByteArray("first"));
    QCOMPARE(entries(dir), QStringList{QStringLiteral("a.txt")});
}

// An existing file target is replaced. The source stays as it was, owner-execute permission
// carries over, and no extra entries appear next to the two files.
void TestUtils::copyReplacesFile()
{
    QTemporaryDir base;
    const QString source = base.filePath(QStringLiteral("a.txt"));
    const QString target = base.filePath(QStringLiteral("b.txt"));
    QVERIFY(writeFile(source, "new contents"));
    QVERIFY(QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(writeFile(target, "old"));
    QVERIFY(qtx::copyFile(source, target));
    QCOMPARE(readFile(target), QByteArray("new contents"));
    QCOMPARE(readFile(source), QByteArray("new contents"));
    QVERIFY(QFileInfo(target).permissions() & QFile::ExeOwner);
    QCOMPARE(entries(base.path()), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
}

// A new file name works. A missing parent directory fails, and so does a missing source, which
// must not create the target.
void TestUtils::copyToNewName()
{
    QTemporaryDir base;
    const QString source = base.filePath(QStringLiteral("a.txt"));
    QVERIFY(writeFile(source, "data"));
    QVERIFY(qtx::copyFile(source, base.filePath(QStringLiteral("c.txt"))));
    QCOMPARE(readFile(base.filePath(QStringLiteral("c.txt"))), QByteArray("data"));
    QVERIFY(!qtx::copyFile(source, base.filePath(QStringLiteral("no/such/dir/c.txt"))));
    QVERIFY(!qtx::copyFile(base.filePath(QStringLiteral("missing")),
                           base.filePath(QStringLiteral("d.txt"))));
    QVERIFY(!QFileInfo::exists(base.filePath(QStringLiteral("d.txt"))));
}

// Four ways for source and target to name one file: the same name, a path through "./" and "..", a
// target that links to the source, and a source that links to the target.
void TestUtils::copyOntoItselfRefused_data()
{
    QTest::addColumn<QString>("sourceName");
    QTest::addColumn<QString>("targetName");
    QTest::newRow("same name") << "a.txt" << "a.txt";
    QTest::newRow("dotted path") << "a.txt" << "./sub/../a.txt";
    QTest::newRow("target links to source") << "a.txt" << "link-to-a";
    QTest::newRow("source links to target") << "link-to-a" << "a.txt";
}

// Every row must fail, leave a.txt's contents and the link as they were, and leave the directory
// listing unchanged.
void TestUtils::copyOntoItselfRefused()
{
    QFETCH(QString, sourceName);
    QFETCH(QString, targetName);
    QTemporaryDir base;
    QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("sub"))));
    QVERIFY(writeFile(base.filePath(QStringLiteral("a.txt")), "keep me"));
    QVERIFY(QFile::link(base.filePath(QStringLiteral("a.txt")), base.filePath(QStringLiteral("link-to-a"))));
    const QStringList before = entries(base.path());
    QVERIFY(!qtx::copyFile(base.filePath(sourceName), base.filePath(targetName)));
    QCOMPARE(readFile(base.filePath(QStringLiteral("a.txt"))), QByteArray("keep me"));
    QVERIFY(QFileInfo(base.filePath(QStringLiteral("link-to-a"))).isSymLink());
    QCOMPARE(entries(base.path()), before);
}

// The listing taken before the calls shows that no partial or temporary file is left behind by
// either failure.
void TestUtils::copyFailureKeepsTarget()
{
    QTemporaryDir base;
    const QString target = base.filePath(QStringLiteral("b.txt"));
    QVERIFY(writeFile(target, "precious"));
    QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("adir"))));
    const QStringList before = entries(base.path());
    // A missing source and an unreadable one (a directory) leave the target.
    QVERIFY(!qtx::copyFile(base.filePath(QStringLiteral("missing")), target));
    QVERIFY(!qtx::copyFile(base.filePath(QStringLiteral("adir")), target));
    QCOMPARE(readFile(target), QByteArray("precious"));
    QCOMPARE(entries(base.path()), before);
}

int main(int argc, char** argv)
{
    // Built before qExec so that application() finds it, and given argc/argv so that both it and
    // QTest see the command-line options.
    qtx::Application app(argc, argv);
    TestUtils test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qtx_utils.moc"
