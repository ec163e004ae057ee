/*
 * Tests for CUpdateData's update-suggestion code: each test builds old and new file trees in its
 * own numbered folder under one temporary directory, then has CUpdateData list items, diff trees,
 * suggest a description (.dsc) file, make bundles or apply all updates, and checks the returned
 * errors, the captured stdout and the resulting files. Because the suggestion writes its .dsc file
 * into the working directory, tests switch the working directory before suggesting, and
 * cleanupTestCase puts the first one back. Results of applying updates are checked by comparing
 * lstat-based snapshots of the built tree and the expected tree. The helpers write files with
 * exact modes, copy trees with cp -a, and write bundles field by field when the normal bundle
 * writer would refuse their names.
 */
#include "update/update_data.h"
#include "update/update_suggest.h"
#include "support/stdout_capture.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Creates parent folders, writes the bytes and then sets the mode with chmod, so the mode is exact
// and not reduced by the umask. Returns false on a failed open, a short write or a failed chmod; a
// failed mkpath shows up as a failed open.
bool writeFile(QString const& path, QByteArray const& bytes, mode_t mode = 0664)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A missing or unreadable file reads as empty, the same as an empty file.
QByteArray readFile(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Regular files and links of a tree as lstat sees them; directories play no part.
using Tree = QMap<QString, QString>;

// Walks root/rel recursively and keys each entry by its path relative to root; an entry that lstat
// cannot read is skipped. Directories are walked but never recorded, so empty folders left over in
// one tree make no difference when two snapshots are compared.
void snapInto(QString const& root, QString const& rel, Tree& out)
{
    const QString dir = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (QString const& name : names) {
        const QString r = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        const QString full = root + QLatin1Char('/') + r;
        struct stat st;
        if (::lstat(QFile::encodeName(full).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            snapInto(root, r, out);
        } else if (S_ISREG(st.st_mode)) {
            // Permission bits as four octal digits plus the MD5 of the content; for example mode
            // 0100755 masked with 07777 gives "f 0755 " followed by 32 hex digits.
            out.insert(r, QStringLiteral("f %1 ").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
                              + QString::fromLatin1(QCryptographicHash::hash(readFile(full),
                                                                             QCryptographicHash::Md5)
                                                        .toHex()));
        } else if (S_ISLNK(st.st_mode)) {
            // A link is compared by its target as QFile::symLinkTarget reports it, never by what
            // it points to.
            out.insert(r, QStringLiteral("l ") + QFile::symLinkTarget(full));
        } else {
            // Fifos, sockets and devices compare only by their kind.
            out.insert(r, QStringLiteral("o"));
        }
    }
}

Tree snapshot(QString const& root)
{
    Tree t;
    snapInto(root, QString(), t);
    return t;
}

bool copyTree(QString const& from, QString const& to)
{
    // Copying "from/." copies the folder's contents, hidden entries included, and -a keeps modes
    // and links; true only when cp exits with 0.
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), to}) == 0;
}

// A bundle written field by field, for names the bundle writer would not take.
bool writeRawBundle(QString const& path, QStringList const& copyNames,
                    QList<QByteArray> const& contents)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The stream version is fixed so the bytes do not depend on the Qt version in use.
    QDataStream s(&f);
    s.setVersion(QDataStream::Qt_4_6);
    // A leading qint32, an id, a date and a description, then an empty string and string lists
    // that are all empty except copyNames.
    s << qint32(2) << QStringLiteral("raw") << QStringLiteral("1.1.27") << QStringLiteral("d")
      << QString() << QStringList() << QStringList() << QStringList() << QStringList()
      << QStringList() << QStringList() << copyNames << QStringList();
    // One compressed content per copy name, in the same order.
    for (QByteArray const& c : contents)
        s << qCompress(c, 9);
    return s.status() == QDataStream::Ok;
}

QString md5Of(QString const& path)
{
    // Upper-case hex MD5 of the file; an unreadable file gives the hash of no bytes.
    return QString::fromLatin1(
        QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex().toUpper());
}

// QDir cannot remove a name that the file-name encoding cannot give back.
struct RawTreeRemover {
    QString dir;
    // Runs at scope exit, so raw-named trees go away even when a check returns early.
    ~RawTreeRemover() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir}); }
};

} // namespace

// Each private slot is run by QtTest in declaration order; all share one temporary directory and a
// counter for fresh folders.
class TestUpdateSuggest : public QObject
{
    Q_OBJECT

private:
    // Deleted with everything below it when the test object is destroyed.
    QTemporaryDir m_tmp;
    QString m_oldCwd;
    // Only grows, so each call to freshDir gets a new folder name.
    int m_count = 0;

    QString freshDir()
    {
        // For example the third call gives "d3" in the temporary directory.
        const QString dir = m_tmp.filePath(QStringLiteral("d%1").arg(++m_count));
        QDir().mkpath(dir);
        return dir;
    }

    // Runs the suggestion in dir (the file lands in the working directory) and makes
    // the bundle from it; returns the description file's path.
    QString suggestAndMake(CUpdateData& data, QString const& updDir, QString const& newTree,
                           QString const& oldTree, QString const& work)
    {
        // The suggestion writes its .dsc file into the working directory, so that has to be work.
        QDir::setCurrent(work);
        QString error;
        // "scratch" only selects the call that rebuilds the old tree from the bundles already
        // listed, inside work; any other value, empty included, is passed on as the old tree.
        if (oldTree == QLatin1String("scratch"))
            error = data.suggestDescFile(updDir, newTree, work, QString(), false);
        else
            error = data.suggestDescFileTR(updDir, newTree, oldTree, QString(), false);
        if (!error.isEmpty()) {
            qWarning("suggestion: %s", qPrintable(error));
            return QString();
        }
        const QString desc = work + QLatin1Char('/') + data.get_suggested_update_id() + QStringLiteral(".dsc");
        // Released at once, so the next update is counted on it.
        QString text = QString::fromLatin1(readFile(desc));
        // The match needs the two spaces the suggestion writes; with any other spacing nothing is
        // replaced and the update stays on hold.
        text.replace(QStringLiteral("!ON_HOLD:  YES"), QStringLiteral("!ON_HOLD:  NO"));
        writeFile(desc, text.toLatin1());
        // A separate object makes the bundle from the edited description; data keeps its state for
        // the next suggestion.
        CUpdateData maker(nullptr);
        error = maker.makeUpdateBundle(updDir, desc, true, false);
        if (!error.isEmpty()) {
            qWarning("bundle: %s", qPrintable(error));
            return QString();
        }
        // On either failure a warning has already been printed and the empty string is returned,
        // which callers check.
        return desc;
    }

private slots:
    // Saved before any test changes the working directory.
    void initTestCase() { m_oldCwd = QDir::currentPath(); }
    void cleanupTestCase() { QDir::setCurrent(m_oldCwd); }
    void nextId_data();
    void nextId();
    void itemsWithoutOldTree();
    void diffCases();
    void suggestedFile();
    void roundTrip();
    void threeBundlesRebuilt();
    void specialFilesSkipped();
    void linkCycles();
    void namesTheFormatCannotCarry();
    void namesOutsideTheEncoding_data();
    void namesOutsideTheEncoding();
    void scratchIsNeverFollowed_data();
    void scratchIsNeverFollowed();
    void rebuildFailureLeavesNothing();
    void rebuildStaysInsideScratch();
};

void TestUpdateSuggest::nextId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("next");
    // The last run of digits is increased and the rest kept: "009" becomes "010", keeping the
    // width.
    QTest::newRow("start") << "7.1-000" << "7.1-001";
    QTest::newRow("carry") << "7.1-009" << "7.1-010";
    QTest::newRow("two carries") << "7.1-099" << "7.1-100";
    // "999" becomes "1000", which takes the place of the dash, so the id keeps its length of 7.
    QTest::newRow("longer number eats the dash") << "7.1-999" << "7.11000";
    // Without digits, or with a number too large, "_1" is appended.
    QTest::newRow("no digits") << "first" << "first_1";
    // Text after the digits is kept as it is.
    QTest::newRow("letter after the digits") << "7.1-001a" << "7.1-002a";
    QTest::newRow("digits then words") << "7.1-019-beta" << "7.1-020-beta";
    QTest::newRow("empty") << "" << "_1";
    QTest::newRow("only digits") << "9" << "10";
    QTest::newRow("too large for a number") << "7.1-99999999999" << "7.1-99999999999_1";
    // One past the largest 32-bit int must still come out right rather than wrap.
    QTest::newRow("largest number") << "x2147483647" << "x2147483648";
}

void TestUpdateSuggest::nextId()
{
    QFETCH(QString, id);
    QFETCH(QString, next);
    // nextUpdateId is a free function, tested without any update list.
    QCOMPARE(nextUpdateId(id), next);
}

void TestUpdateSuggest::itemsWithoutOldTree()
{
    const QString tree = freshDir();
    QVERIFY(writeFile(tree + QStringLiteral("/bin/tool"), "tool", 0755));
    QVERIFY(writeFile(tree + QStringLiteral("/doc/readme"), "readme", 0644));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/empty/dir")));
    CUpdateData data(nullptr);
    // targets starts with an entry so that the check below proves the lists are replaced, not
    // appended to.
    QStringList targets{QStringLiteral("stale")}, sources;
    StdoutCapture out;
    // The trailing slash on the tree must not show up in the relative names; the empty folders
    // give no item.
    data.getUpdateItems(tree + QStringLiteral("/"), targets, sources, true);
    // Executable files get ":exe", all others ":dat", and each addition is printed in the order
    // bin, then doc.
    QCOMPARE(out.finish(), QByteArray(" ... added:    'bin/tool:exe'\n ... added:    'doc/readme:dat'\n"));
    QCOMPARE(targets, QStringList({"*:exe", "*:dat"}));
    QCOMPARE(sources, QStringList({"bin/tool", "doc/readme"}));
}

void TestUpdateSuggest::diffCases()
{
    const QString oldT = freshDir();
    const QString newT = freshDir();
    // same bytes, old mode already normalised: nothing
    QVERIFY(writeFile(oldT + QStringLiteral("/same"), "s", 0775));
    QVERIFY(writeFile(newT + QStringLiteral("/same"), "s", 0755));
    // same bytes, old mode not normalised: a permission change
    QVERIFY(writeFile(oldT + QStringLiteral("/perm"), "p", 0755));
    QVERIFY(writeFile(newT + QStringLiteral("/perm"), "p", 0755));
    // Files "len" and "content" differ in length and in one byte of equal length; both must be
    // found.
    QVERIFY(writeFile(oldT + QStringLiteral("/len"), "abc"));
    QVERIFY(writeFile(newT + QStringLiteral("/len"), "abcd"));
    QVERIFY(writeFile(oldT + QStringLiteral("/content"), "abc"));
    QVERIFY(writeFile(newT + QStringLiteral("/content"), "abd"));
    // A new file with mode 0600 is still ":dat".
    QVERIFY(writeFile(newT + QStringLiteral("/added"), "n", 0600));
    QVERIFY(writeFile(oldT + QStringLiteral("/olddir/a"), "1"));
    QVERIFY(writeFile(oldT + QStringLiteral("/olddir/sub/b"), "2"));
    // Empty folders, old or new, appear in no list.
    QVERIFY(QDir().mkpath(oldT + QStringLiteral("/emptyold")));
    QVERIFY(QDir().mkpath(newT + QStringLiteral("/emptynew")));
    // a file that becomes a directory, and a directory that becomes a file
    QVERIFY(writeFile(oldT + QStringLiteral("/f2d"), "file"));
    QVERIFY(writeFile(newT + QStringLiteral("/f2d/inner"), "inner"));
    QVERIFY(writeFile(oldT + QStringLiteral("/d2f/x"), "x"));
    QVERIFY(writeFile(oldT + QStringLiteral("/d2f/y/z"), "z"));
    QVERIFY(writeFile(newT + QStringLiteral("/d2f"), "now a file"));

    CUpdateData data(nullptr);
    QStringList targets, sources, removals, perms;
    StdoutCapture out;
    data.getDiff(oldT, newT, targets, sources, removals, perms, true);
    const QByteArray printed = out.finish();
    // Sources are in name order; "d2f" is copied as a file and "f2d/inner" as a file inside the
    // new folder.
    QCOMPARE(sources, QStringList({"added", "content", "d2f", "f2d/inner", "len"}));
    QCOMPARE(targets, QStringList({"*:dat", "*:dat", "*:dat", "*:dat", "*:dat"}));
    QCOMPARE(perms, QStringList({"perm:exe"}));
    // A vanished folder is removed file by file, while a path whose kind changed is removed once
    // under its own name.
    QCOMPARE(removals, QStringList({"d2f", "f2d", "olddir/a", "olddir/sub/b"}));
    QVERIFY(printed.contains(" ... new:    'added:dat'\n"));
    QVERIFY(printed.contains(" ... differ: 'content:dat'\n"));
    QVERIFY(printed.contains(" ... differ: 'len:dat'\n"));
    QVERIFY(printed.contains(" ... permissions: 'perm:exe'\n"));
    QVERIFY(printed.contains(" ... remove:   'olddir/sub/b'\n"));
    // An unchanged file is never printed.
    QVERIFY(!printed.contains("same"));
}

void TestUpdateSuggest::suggestedFile()
{
    const QString dir = freshDir();
    const QString upd = dir + QStringLiteral("/upd");
    CUpdateData init(nullptr);
    // Makes an empty update list in upd; the first suggestion against it is "7.1-001".
    QCOMPARE(init.initUpdateDir(QStringLiteral("v1.02"), upd, false), QString());
    const QString tree = dir + QStringLiteral("/new");
    QVERIFY(writeFile(tree + QStringLiteral("/bin/tool"), "tool", 0755));
    QDir::setCurrent(dir);

    CUpdateData data(nullptr);
    // A description text file that does not exist still succeeds, with the default description
    // checked below.
    QCOMPARE(data.suggestDescFileTR(upd, tree, QString(), dir + QStringLiteral("/none.txt"), false), QString());
    QCOMPARE(data.get_suggested_update_id(), QStringLiteral("7.1-001"));
    const QString text = QString::fromLatin1(readFile(dir + QStringLiteral("/7.1-001.dsc")));
    QVERIFY(text.contains(QStringLiteral("\n!UPDATE_ID:  7.1-001\n")));
    QVERIFY(text.contains(QStringLiteral("\n!ON_HOLD:  YES\n")));
    QVERIFY(text.contains(QStringLiteral("\n!BLOCKING:  NO\n")));
    // The source base is written as an absolute path even when the tree is given relative.
    QVERIFY(text.contains(QStringLiteral("\n!SOURCE_BASE: ") + QDir(tree).absolutePath() + QLatin1Char('\n')));
    QVERIFY(text.contains(QStringLiteral("\n!UPDATE_COPY\n*:exe < bin/tool\n!END\n")));
    QVERIFY(text.contains(QStringLiteral(
        "\n!UPDATE_DESCRIPTION\n{table}\n{tr}{td align=\"right\"}{b}VELX program{/b}{/td}\n"
        "    {td}description of VELX program update{/td}\n{/tr}\n$IF_ADDON\n"
        "{tr}{td align=\"right\"}{b}addon{/b}{/td}\n    {td}addon update description{/td}\n"
        "{/tr}\n$ENDIF_ADDON\n{/table}\n!END\n")));
    QVERIFY(text.endsWith(QStringLiteral("\n!UPDATE_MESSAGE\n!END\n")));
    // Sections with nothing in them are left out entirely.
    for (const char* absent : {"!UPDATE_REPLACE", "!UPDATE_LINKS", "!UPDATE_BACKUP",
                               "!UPDATE_COMMANDS", "!UPDATE_REMOVE", "!UPDATE_PERMISSIONS"})
        QVERIFY2(!text.contains(QLatin1String(absent)), absent);

    // A description text file is taken up to its first NUL; an empty one gives the default.
    QVERIFY(writeFile(dir + QStringLiteral("/text.txt"), QByteArray("My {b}own{/b} text\0rest", 23)));
    // Nothing is bundled here, so each suggestion again gets "7.1-001" and overwrites the same
    // file.
    QCOMPARE(data.suggestDescFileTR(upd, tree, QString(), dir + QStringLiteral("/text.txt"), false), QString());
    QVERIFY(readFile(dir + QStringLiteral("/7.1-001.dsc")).contains("\n!UPDATE_DESCRIPTION\nMy {b}own{/b} text\n!END\n"));
    QVERIFY(writeFile(dir + QStringLiteral("/empty.txt"), QByteArray()));
    QCOMPARE(data.suggestDescFileTR(upd, tree, QString(), dir + QStringLiteral("/empty.txt"), false), QString());
    QVERIFY(readFile(dir + QStringLiteral("/7.1-001.dsc")).contains("$IF_ADDON"));

    // The working directory cannot take the file.
    const QString ro = dir + QStringLiteral("/blocked");
    // A folder with the file's own name makes the open fail; the error carries the system's
    // reason.
    QVERIFY(QDir().mkpath(ro + QStringLiteral("/7.1-001.dsc")));   // a directory in the way
    QDir::setCurrent(ro);
    QCOMPARE(data.suggestDescFileTR(upd, tree, QString(), QString(), false),
             QStringLiteral(" *** cannot open file '7.1-001.dsc' for writing: Is a directory"));

    // A missing list is the reader's error.
    QVERIFY(data.suggestDescFileTR(dir + QStringLiteral("/nolist"), tree, QString(), QString(), false)
                .startsWith(QStringLiteral("Cannot open file\n")));
}

void TestUpdateSuggest::roundTrip()
{
    const QString dir = freshDir();
    const QString oldT = dir + QStringLiteral("/old");
    const QString newT = dir + QStringLiteral("/new");
    // The cases: unchanged, mode changed only, content changed, a folder removed, a large file, a
    // hidden file, an empty file, a file turned into a folder, a folder turned into a file, and a
    // non-ASCII name.
    QVERIFY(writeFile(oldT + QStringLiteral("/bin/keep"), "keep", 0775));
    QVERIFY(writeFile(newT + QStringLiteral("/bin/keep"), "keep", 0775));
    QVERIFY(writeFile(oldT + QStringLiteral("/bin/chmod"), "same bytes", 0664));
    QVERIFY(writeFile(newT + QStringLiteral("/bin/chmod"), "same bytes", 0775));
    QVERIFY(writeFile(oldT + QStringLiteral("/share/changed.txt"), "old text"));
    QVERIFY(writeFile(newT + QStringLiteral("/share/changed.txt"), "new text, longer"));
    QVERIFY(writeFile(oldT + QStringLiteral("/share/gone/a"), "a"));
    QVERIFY(writeFile(oldT + QStringLiteral("/share/gone/b/c"), "c"));
    QVERIFY(writeFile(newT + QStringLiteral("/lib/new.so"), QByteArray(300000, 'x'), 0775));
    QVERIFY(writeFile(newT + QStringLiteral("/lib/.hidden"), "h"));
    QVERIFY(writeFile(newT + QStringLiteral("/share/empty"), QByteArray()));
    QVERIFY(writeFile(oldT + QStringLiteral("/switch1"), "file"));
    QVERIFY(writeFile(newT + QStringLiteral("/switch1/now/deep"), "deep"));
    QVERIFY(writeFile(oldT + QStringLiteral("/switch2/x"), "x"));
    QVERIFY(writeFile(newT + QStringLiteral("/switch2"), "file now", 0775));
    QVERIFY(writeFile(newT + QStringLiteral("/caf\u00e9"), "latin-1 name"));

    const QString upd = dir + QStringLiteral("/upd");
    CUpdateData list(nullptr);
    QCOMPARE(list.initUpdateDir(QStringLiteral("v1.02"), upd, false), QString());
    const QString desc = suggestAndMake(list, upd, newT, oldT, dir);
    QVERIFY(!desc.isEmpty());

    // The install starts as an exact copy of the old tree, as a deployed system would be.
    const QString inst = dir + QStringLiteral("/inst");
    QVERIFY(QDir().mkpath(inst));
    QVERIFY(copyTree(oldT, inst));
    CUpdateData server(nullptr);
    QCOMPARE(server.applyAllUpdates(upd, inst, nullptr, QString(), false, false), QString());
    // Snapshots leave folders out, so a leftover empty folder in inst would not fail this check.
    QCOMPARE(snapshot(inst), snapshot(newT));
}

void TestUpdateSuggest::threeBundlesRebuilt()
{
    const QString dir = freshDir();
    const QString upd = dir + QStringLiteral("/upd");
    CUpdateData list(nullptr);
    QCOMPARE(list.initUpdateDir(QStringLiteral("v1.02"), upd, false), QString());

    // From t1 to t2: a changes, c is removed, d is added; from t2 to t3: b only changes mode, c
    // comes back, d goes again.
    const QString t1 = dir + QStringLiteral("/t1");
    const QString t2 = dir + QStringLiteral("/t2");
    const QString t3 = dir + QStringLiteral("/t3");
    QVERIFY(writeFile(t1 + QStringLiteral("/bin/a"), "a1", 0775));
    QVERIFY(writeFile(t1 + QStringLiteral("/doc/b"), "b1"));
    QVERIFY(writeFile(t1 + QStringLiteral("/doc/c"), "c1"));
    QVERIFY(QDir().mkpath(t2));
    QVERIFY(copyTree(t1, t2));
    QVERIFY(writeFile(t2 + QStringLiteral("/bin/a"), "a2 changed", 0775));
    QVERIFY(QFile::remove(t2 + QStringLiteral("/doc/c")));
    QVERIFY(writeFile(t2 + QStringLiteral("/lib/d"), "d2"));
    QVERIFY(QDir().mkpath(t3));
    QVERIFY(copyTree(t2, t3));
    QVERIFY(::chmod(QFile::encodeName(t3 + QStringLiteral("/doc/b")).constData(), 0775) == 0);
    QVERIFY(writeFile(t3 + QStringLiteral("/doc/c"), "c3 back"));
    QVERIFY(QFile::remove(t3 + QStringLiteral("/lib/d")));

    // First update without an old tree, then each against the rebuilt one.
    QVERIFY(!suggestAndMake(list, upd, t1, QString(), dir).isEmpty());
    QCOMPARE(list.get_suggested_update_id(), QStringLiteral("7.1-001"));
    // The old tree for each later update is rebuilt from the bundles already in upd, each released
    // by suggestAndMake.
    QVERIFY(!suggestAndMake(list, upd, t2, QStringLiteral("scratch"), dir).isEmpty());
    QCOMPARE(list.get_suggested_update_id(), QStringLiteral("7.1-002"));
    QVERIFY(!suggestAndMake(list, upd, t3, QStringLiteral("scratch"), dir).isEmpty());
    QCOMPARE(list.get_suggested_update_id(), QStringLiteral("7.1-003"));
    // The rebuild folder is removed once the suggestion is done.
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/scratch")));

    const QString rebuilt = dir + QStringLiteral("/rebuilt");
    QVERIFY(QDir().mkpath(rebuilt));
    CUpdateData server(nullptr);
    // Applied in order to an empty folder, the three bundles must give t3 exactly.
    QCOMPARE(server.applyAllUpdates(upd, rebuilt, nullptr, QString(), false, false), QString());
    QCOMPARE(server.n_updates(), 3);
    QCOMPARE(snapshot(rebuilt), snapshot(t3));

    // Against its own rebuilt tree the newest tree needs nothing.
    QDir::setCurrent(dir);
    QCOMPARE(list.suggestDescFile(upd, t3, dir, QString(), false), QString());
    const QByteArray text = readFile(dir + QStringLiteral("/7.1-004.dsc"));
    QVERIFY(!text.contains("!UPDATE_COPY"));
    QVERIFY(!text.contains("!UPDATE_REMOVE"));
    QVERIFY(!text.contains("!UPDATE_PERMISSIONS"));
}

void TestUpdateSuggest::specialFilesSkipped()
{
    const QString oldT = freshDir();
    const QString newT = freshDir();
    QVERIFY(writeFile(newT + QStringLiteral("/plain"), "p"));
    // A fifo in each tree: neither may be copied, nor counted as a removal.
    QVERIFY(::mkfifo(QFile::encodeName(newT + QStringLiteral("/pipe")).constData(), 0664) == 0);
    QVERIFY(::mkfifo(QFile::encodeName(oldT + QStringLiteral("/oldpipe")).constData(), 0664) == 0);
    // A link to the fifo is followed and still found not to be a regular file; the dangling link
    // cannot be opened.
    QVERIFY(QFile::link(QStringLiteral("pipe"), newT + QStringLiteral("/linked-pipe")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), newT + QStringLiteral("/dangling")));
    CUpdateData data(nullptr);
    QStringList targets, sources, removals, perms;
    StdoutCapture out;
    data.getDiff(oldT, newT, targets, sources, removals, perms, true);
    const QByteArray printed = out.finish();
    QCOMPARE(sources, QStringList({"plain"}));
    QVERIFY(removals.isEmpty());
    QVERIFY(printed.contains(" !!! not a regular file, skipped: '" + QFile::encodeName(newT) + "/pipe'\n"));
    QVERIFY(printed.contains(" !!! not a regular file, skipped: '" + QFile::encodeName(newT) + "/linked-pipe'\n"));
    QVERIFY(printed.contains(" !!! not a regular file, skipped: '" + QFile::encodeName(oldT) + "/oldpipe'\n"));
    QVERIFY(printed.contains(" !!! can't open '" + QFile::encodeName(newT) + "/dangling'\n"));
    QStringList t2, s2;
    // Without printing, the item listing finds the same single file.
    data.getUpdateItems(newT, t2, s2, false);
    QCOMPARE(s2, QStringList({"plain"}));

    // A tree that is not there is said so, not taken for an empty one silently.
    StdoutCapture none;
    // s2 still holds "plain" from before, so the empty check proves the lists are cleared even
    // when the tree is missing.
    data.getUpdateItems(newT + QStringLiteral("/no-such"), t2, s2, true);
    QCOMPARE(none.finish(), QByteArray(" !!! can't open '") + QFile::encodeName(newT) + "/no-such'\n");
    QVERIFY(s2.isEmpty());
}

void TestUpdateSuggest::linkCycles()
{
    const QString tree = freshDir();
    QVERIFY(writeFile(tree + QStringLiteral("/a/file"), "f"));
    // "up" points back to the tree and "self" to a itself, so following either would never end.
    QVERIFY(QFile::link(QStringLiteral(".."), tree + QStringLiteral("/a/up")));
    QVERIFY(QFile::link(QStringLiteral("."), tree + QStringLiteral("/a/self")));
    QVERIFY(QFile::link(tree + QStringLiteral("/a"), tree + QStringLiteral("/b")));   // a sibling, walked in full
    CUpdateData data(nullptr);
    QStringList targets, sources;
    StdoutCapture out;
    // b is an absolute link to a folder that is not its own ancestor, so it is followed; the loop
    // links below it and below a are not.
    data.getUpdateItems(tree, targets, sources, true);
    const QByteArray printed = out.finish();
    QCOMPARE(sources, QStringList({"a/file", "b/file"}));
    QVERIFY(printed.contains(" !!! link loop, not followed: '"));
}

void TestUpdateSuggest::namesTheFormatCannotCarry()
{
    const QString oldT = freshDir();
    const QString newT = freshDir();
    // Leading or trailing spaces, "<", a line break and ":" cannot be written in a copy line.
    QVERIFY(writeFile(newT + QStringLiteral("/ lead"), "1"));
    QVERIFY(writeFile(newT + QStringLiteral("/trail "), "2"));
    QVERIFY(writeFile(newT + QStringLiteral("/a<b"), "3"));
    QVERIFY(writeFile(newT + QStringLiteral("/line\nend"), "4"));
    QVERIFY(writeFile(newT + QStringLiteral("/co:lon"), "5"));
    // A leading "#" is allowed for a copied file but not in a removal line, nor is a leading "!".
    QVERIFY(writeFile(newT + QStringLiteral("/#fine-in-copy"), "6"));
    QVERIFY(writeFile(oldT + QStringLiteral("/#hash"), "7"));
    QVERIFY(writeFile(oldT + QStringLiteral("/!bang"), "8"));
    QVERIFY(writeFile(oldT + QStringLiteral("/plain"), "9"));
    CUpdateData data(nullptr);
    QStringList targets, sources, removals, perms;
    StdoutCapture out;
    data.getDiff(oldT, newT, targets, sources, removals, perms, true);
    const QByteArray printed = out.finish();
    // Nothing is dropped: each still has its entry, with a warning beside it.
    QCOMPARE(sources.size(), 6);
    QCOMPARE(removals.size(), 3);
    const QByteArray warn = " !!! name cannot be written to a description file: '";
    for (const char* name : {" lead", "trail ", "a<b", "line\nend", "co:lon", "#hash", "!bang"})
        QVERIFY2(printed.contains(warn + name + "'\n"), name);
    QVERIFY(!printed.contains(warn + "#fine-in-copy"));
    QVERIFY(!printed.contains(warn + "plain"));
}

void TestUpdateSuggest::namesOutsideTheEncoding_data()
{
    QTest::addColumn<QByteArray>("oldFile");  // below the old tree, as bytes; empty: none
    QTest::addColumn<QByteArray>("newFile");  // below the new tree
    QTest::addColumn<QString>("named");       // as the error spells it, "@" the test folder
    // The byte "\377" is not valid in the file-name encoding; the error spells it as a backslash
    // and three octal digits.
    const QByteArray bad("share/bad\377.txt");
    QTest::newRow("new") << QByteArray() << bad << "@/new/share/bad\\377.txt";
    QTest::newRow("changed") << bad << bad << "@/new/share/bad\\377.txt";
    QTest::newRow("removed") << bad << QByteArray() << "@/old/share/bad\\377.txt";
    // For a bad folder name the error names the folder, not the file below it.
    QTest::newRow("new, in a folder not in the encoding")
        << QByteArray() << QByteArray("share\351/f.txt") << "@/new/share\\351";
    QTest::newRow("removed, in a folder not in the encoding")
        << QByteArray("share\351/f.txt") << QByteArray() << "@/old/share\\351";
}

// No description line can name a file whose name the file-name encoding cannot give
// back: the suggestion fails naming it rather than leave it out, and writes nothing.
void TestUpdateSuggest::namesOutsideTheEncoding()
{
    QFETCH(QByteArray, oldFile);
    QFETCH(QByteArray, newFile);
    QFETCH(QString, named);
    const QString dir = freshDir();
    const QString oldT = dir + QStringLiteral("/old");
    const QString newT = dir + QStringLiteral("/new");
    // Declared before any file is made, so both trees are removed at scope exit even when a check
    // fails.
    const RawTreeRemover oldRemover{oldT}, newRemover{newT};
    QVERIFY(writeFile(oldT + QStringLiteral("/share/plain"), "p"));
    QVERIFY(writeFile(newT + QStringLiteral("/share/plain"), "p"));
    // Works on raw bytes so the name never passes through a QString. Only the direct parent folder
    // is made, and its failure when the folder already exists is ignored.
    auto make = [](QString const& root, QByteArray const& rel, const char* bytes) {
        const QByteArray raw = QFile::encodeName(root) + '/' + rel;
        ::mkdir(raw.left(raw.lastIndexOf('/')).constData(), 0755);
        FILE* f = ::fopen(raw.constData(), "w");
        return f && ::fputs(bytes, f) >= 0 && ::fclose(f) == 0;
    };
    if (!oldFile.isEmpty())
        QVERIFY(make(oldT, oldFile, "old bytes"));
    if (!newFile.isEmpty())
        QVERIFY(make(newT, newFile, "new bytes"));
    // replace changes named in place, putting the test folder where "@" stands.
    const QString error = QStringLiteral("The name '") + named.replace(QLatin1Char('@'), dir)
                          + QStringLiteral("' cannot be carried in a package: it is not valid in the "
                                           "file-name encoding");

    CUpdateData data(nullptr);
    QStringList targets, sources, removals, perms;
    // The diff itself returns the error, without printing.
    QCOMPARE(data.getDiff(oldT, newT, targets, sources, removals, perms, false), error);
    const QString upd = dir + QStringLiteral("/upd");
    QCOMPARE(CUpdateData(nullptr).initUpdateDir(QStringLiteral("v1.02"), upd, false), QString());
    QDir::setCurrent(dir);
    QCOMPARE(data.suggestDescFileTR(upd, newT, oldT, QString(), false), error);
    // Only without an old file does the new tree alone hold the bad name.
    if (oldFile.isEmpty()) {
        // without an old tree every file is new
        QCOMPARE(data.getUpdateItems(newT, targets, sources, false), error);
        QCOMPARE(data.suggestDescFileTR(upd, newT, QString(), QString(), false), error);
    }
    // None of the failed suggestions has written a description file.
    QVERIFY(!QFile::exists(dir + QStringLiteral("/7.1-001.dsc")));
}

void TestUpdateSuggest::scratchIsNeverFollowed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a directory") << "link";
    QTest::newRow("regular file") << "file";
    QTest::newRow("directory with a link inside") << "dir";
}

void TestUpdateSuggest::scratchIsNeverFollowed()
{
    QFETCH(QString, kind);
    const QString dir = freshDir();
    const QString outside = dir + QStringLiteral("/outside");
    QVERIFY(writeFile(outside + QStringLiteral("/precious"), "keep me"));
    const QString work = dir + QStringLiteral("/work");
    const QString scratch = work + QStringLiteral("/scratch");
    QVERIFY(QDir().mkpath(work));
    // Three kinds of entry already named "scratch" in the working folder before a rebuild.
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(outside, scratch));
    } else if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(scratch, "a file"));
    } else {
        QVERIFY(writeFile(scratch + QStringLiteral("/old"), "old"));
        QVERIFY(QFile::link(outside, scratch + QStringLiteral("/out")));
    }
    const QString upd = dir + QStringLiteral("/upd");
    CUpdateData data(nullptr);
    QCOMPARE(data.initUpdateDir(QStringLiteral("v1.02"), upd, false), QString());
    const QString newT = dir + QStringLiteral("/new");
    QVERIFY(writeFile(newT + QStringLiteral("/x"), "x"));
    QDir::setCurrent(work);
    // The list is empty, so the rebuild has no bundles to apply.
    QCOMPARE(data.suggestDescFile(upd, newT, work, QString(), false), QString());
    // Nothing outside was changed, added or removed through a link.
    QCOMPARE(readFile(outside + QStringLiteral("/precious")), QByteArray("keep me"));
    QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList({"precious"}));
    QVERIFY(!QFileInfo(scratch).isSymLink());
    // Whatever was there, link, file or folder, is gone afterwards.
    QVERIFY(!QFileInfo::exists(scratch));
    // The old file inside the old scratch folder did not count as part of the old tree, so x is
    // still new.
    QVERIFY(readFile(work + QStringLiteral("/7.1-001.dsc")).contains("*:dat < x\n"));
}

void TestUpdateSuggest::rebuildFailureLeavesNothing()
{
    const QString dir = freshDir();
    const QString upd = dir + QStringLiteral("/upd");
    CUpdateData list(nullptr);
    QCOMPARE(list.initUpdateDir(QStringLiteral("v1.02"), upd, false), QString());
    const QString t1 = dir + QStringLiteral("/t1");
    const QString t2 = dir + QStringLiteral("/t2");
    QVERIFY(writeFile(t1 + QStringLiteral("/a"), "1"));
    QVERIFY(writeFile(t2 + QStringLiteral("/a"), "2"));
    QVERIFY(!suggestAndMake(list, upd, t1, QString(), dir).isEmpty());
    QVERIFY(!suggestAndMake(list, upd, t2, QStringLiteral("scratch"), dir).isEmpty());
    // The second bundle no longer matches its list entry.
    QFile bundle(upd + QStringLiteral("/7.1-002.pck"));
    QVERIFY(bundle.open(QIODevice::Append));
    QVERIFY(bundle.write("x") == 1);
    bundle.close();
    // Earlier descriptions are removed so the check below sees only what the failing call wrote.
    QVERIFY(QFile::remove(dir + QStringLiteral("/7.1-001.dsc")));
    QVERIFY(QFile::remove(dir + QStringLiteral("/7.1-002.dsc")));

    QDir::setCurrent(dir);
    // The rebuild for this suggestion has to read the damaged bundle.
    const QString error = list.suggestDescFile(upd, t2, dir, QString(), false);
    QVERIFY2(error.startsWith(QStringLiteral("MD5 sum mismatch for updatepackage '")), qPrintable(error));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/scratch")));
    // A failed rebuild leaves neither a scratch folder nor a description file.
    QCOMPARE(QDir(dir).entryList({QStringLiteral("*.dsc")}, QDir::Files), QStringList());
}

void TestUpdateSuggest::rebuildStaysInsideScratch()
{
    const QString dir = freshDir();
    const QString upd = dir + QStringLiteral("/upd");
    QVERIFY(QDir().mkpath(upd));
    const QString bundle = upd + QStringLiteral("/7.1-001.pck");
    // One copy name climbs out of the folder it is unpacked into, one stays inside.
    QVERIFY(writeRawBundle(bundle, {QStringLiteral("../escaped:dat"), QStringLiteral("inside:dat")},
                           {"out", "in"}));
    CUpdateData list(nullptr);
    // A list entry made by hand with the bundle's real checksum and size, so the bundle passes the
    // check that rebuildFailureLeavesNothing shows failing.
    auto* item = new CUpdateItem;
    item->id = QStringLiteral("7.1-001");
    item->date = QStringLiteral("1.1.27");
    item->description = QStringLiteral("d");
    item->checksum = md5Of(bundle);
    item->size = int(QFileInfo(bundle).size());
    list.items.append(item);
    QCOMPARE(list.writeUpdates(upd + QStringLiteral("/updates.xml")), QString());

    const QString work = dir + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(work));
    QDir::setCurrent(work);
    const QString newT = dir + QStringLiteral("/new");
    QVERIFY(writeFile(newT + QStringLiteral("/inside"), "in"));
    CUpdateData data(nullptr);
    // The result is not checked; only that nothing landed outside scratch.
    data.suggestDescFile(upd, newT, work, QString(), false);
    QVERIFY(!QFileInfo::exists(work + QStringLiteral("/escaped")));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/escaped")));
    QVERIFY(!QFileInfo::exists(work + QStringLiteral("/scratch")));
}

// Builds main without a GUI application; the moc include is needed because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestUpdateSuggest)
#include "tst_update_suggest.moc"
