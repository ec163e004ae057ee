/*
 * Builds update bundles through CUpdateData in temporary folders and checks the bytes and list
 * records against expectations assembled independently. The helpers in the anonymous namespace
 * spell out the stream format by hand, and writeFile creates source files with exact Unix modes.
 * makeBundle fills every makeUpdateBundle argument except the target folder, id, copy lists and
 * force flag. Later tests cover permission suffixes and codes, how source lists are expanded, id
 * ordering, and input that is refused before anything is written. Further tests check write
 * failures that must leave the output folder as it was. Some tests change process-wide state
 * (working folder, HOME, a tmpfs mount) and put it back at their end.
 */
#include "update/update_data.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hand-written pieces of the format: big-endian counts, UTF-16BE text.
QByteArray be32(quint32 v)
{
    // Four bytes, most significant first: be32(0x01020304) gives 01 02 03 04.
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// A null string is the length 0xFFFFFFFF with no data. Any other string is its byte count followed
// by each UTF-16 unit, high byte first, so "hi" becomes 00000004 0068 0069.
QByteArray str(QString const& s)
{
    if (s.isNull())
        return be32(0xFFFFFFFFu);
    // size() counts UTF-16 units, so a character outside the basic plane adds four bytes, not two.
    QByteArray b = be32(quint32(s.size() * 2));
    for (QChar c : s) {
        b.append(char(c.unicode() >> 8));
        b.append(char(c.unicode() & 0xFF));
    }
    return b;
}

// A list is its entry count followed by each entry in str form, so an empty list is just four zero
// bytes.
QByteArray list(QStringList const& l)
{
    QByteArray b = be32(quint32(l.size()));
    for (QString const& s : l)
        b += str(s);
    return b;
}

QByteArray readAll(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates any missing parent folders. The mode is set with chmod after closing, so the process
// umask does not affect it. Returns false if any step fails.
bool writeFile(QString const& path, QByteArray const& data, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Only the target folder, id, copy lists and force flag vary. Every bundle made here has date "d",
// is neither on hold nor blocking, and carries the removal list {"x"}.
QString makeBundle(CUpdateData& data, QString const& dir, QString const& id,
                   QStringList const& copyTargets = {}, QStringList const& copySources = {},
                   bool force = false)
{
    return data.makeUpdateBundle(dir, id, false, false, "d", "desc", copyTargets, copySources, {},
                                 {}, {"x"}, {}, {}, {}, {}, {}, QString(), force, false);
}

} // namespace

class TestUpdateBundle : public QObject
{
    Q_OBJECT

private slots:
    void formatIsByteExact();
    void listRecordDescribesBundle();
    void permissionSuffix_data();
    void permissionSuffix();
    void permissionCodes_data();
    void permissionCodes();
    void newFilePermissions_data();
    void newFilePermissions();
    void fileList();
    void sourceVariables();
    void identifierOrder();
    void blankDateIsRefused_data();
    void blankDateIsRefused();
    void textNameOutsideTheEncoding_data();
    void textNameOutsideTheEncoding();
    void failedBundleLeavesOldOne();
    void parallelPackingGivesSerialBytes();
    void tooLargeFileIsRefused();
    void bundleThatCannotBeWritten_data();
    void bundleThatCannotBeWritten();
};

// Builds the expected bundle from the format helpers and compares hex dumps, so a mismatch shows
// as readable text.
void TestUpdateBundle::formatIsByteExact()
{
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QVERIFY(writeFile(src + "/hi", "hi"));
    QVERIFY(writeFile(src + "/empty", ""));
    QVERIFY(writeFile(src + "/r", "hi"));
    QVERIFY(QDir().mkpath(dir.filePath("out")));
    CUpdateData data;
    // The two non-ASCII characters make the description exercise UTF-16 beyond plain ASCII.
    const QString description = QString::fromUtf8("d\u00e9\u20ac");
    // The arguments after the copy sources are: replace names, replace sources, removals, backups,
    // permission entries, link names, link targets, one further list, the message, force, and a
    // final false. The first true marks the bundle as on hold.
    const QString error = data.makeUpdateBundle(
        dir.filePath("out"), "7.1-001", true, false, "14.12.26", description,
        {"bin/h:dat", "e:644"}, {src + "/hi", src + "/empty"}, {"r:exe"}, {src + "/r"},
        {"old"}, {"c", ":", "p"}, {"bin:exe"}, {"bin/l"}, {"x"}, {"cmd"}, QString(), false, false);
    QCOMPARE(error, QString());

    // These are the fixed bytes expected for a packed two-byte file. Both files holding "hi" use
    // them.
    const QByteArray zhi = QByteArray::fromHex("78dacbc80400013b00d2");
    QByteArray expected;
    // A leading value of 2 comes first. Then follow the id, the date, the description and the null
    // message, which str writes as 0xFFFFFFFF.
    expected += be32(2);
    expected += str("7.1-001") + str("14.12.26") + str(description) + str(QString());
    // The six lists appear in call order: removals, backups, permissions, link names, link
    // targets, then the final list. The backup entry ":" is stored as an ordinary name.
    expected += list({"old"}) + list({"c", ":", "p"}) + list({"bin:exe"}) + list({"bin/l"})
                + list({"x"}) + list({"cmd"});
    // Copy and replace target names are stored with their permission suffixes exactly as given.
    expected += list({"bin/h:dat", "e:644"}) + list({"r:exe"});
    // Each content record starts with a count of the bytes that follow, then the original length,
    // then the packed data. For "hi" the count is 4 + 10 = 14.
    expected += be32(4 + zhi.size()) + be32(2) + zhi;  // "hi"
    expected += be32(4) + be32(0);                     // the empty file: its length alone
    expected += be32(4 + zhi.size()) + be32(2) + zhi;  // replace contents
    const QByteArray actual = readAll(dir.filePath("out/7.1-001.pck"));
    QCOMPARE(actual.toHex(), expected.toHex());
}

void TestUpdateBundle::listRecordDescribesBundle()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("src/a"), QByteArray(1000, 'a')));
    QVERIFY(writeFile(dir.filePath("src/b"), "bbb"));
    CUpdateData data;
    // Both flags are true, so the record must say on hold and blocking. "msg" is the message.
    QCOMPARE(data.makeUpdateBundle(dir.path(), "001", true, true, "date", "text", {"a", "b"},
                                   {dir.filePath("src/a"), dir.filePath("src/b")}, {}, {}, {}, {},
                                   {}, {}, {}, {}, "msg", false, false),
             QString());
    const QByteArray bytes = readAll(dir.filePath("001.pck"));
    CUpdateData back;
    // A fresh object reads the list file written beside the bundle, so the record is checked as
    // stored rather than as held in memory.
    QCOMPARE(back.readUpdates(dir.filePath("updates.xml"), false), QString());
    QCOMPARE(back.n_updates(), 1);
    CUpdateItem const* item = back.items.first();
    // The checksum is the upper-case hex MD5 of the whole bundle file and size is its byte count.
    // fullsize is the unpacked total: 1000 + 3 = 1003.
    QCOMPARE(item->checksum,
             QString(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper()));
    QCOMPARE(item->size, bytes.size());
    QCOMPARE(item->fullsize, 1003);
    QVERIFY(item->onhold && item->blocking);
    QCOMPARE(item->message, QString("msg"));
    // The restore fields stay empty and zero for a bundle built here.
    QVERIFY(item->rchecksum.isEmpty() && item->rsize == 0 && item->rfullsize == 0);

    // A bundle without files: empty name lists, no contents, fullsize 0.
    QCOMPARE(makeBundle(data, dir.path(), "002"), QString());
    QCOMPARE(data.items.last()->fullsize, 0);
    const QByteArray empty = readAll(dir.filePath("002.pck"));
    // With no files, the body ends with the two empty name lists (copy, then replace), and no
    // content records follow.
    QVERIFY(empty.endsWith(be32(0) + be32(0)));
    // Update bundles are readable; nothing is left beside them.
    QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    QCOMPARE(names, QStringList({"001.pck", "002.pck", "updates.xml"}));
}

void TestUpdateBundle::permissionSuffix_data()
{
    QTest::addColumn<int>("perms");
    QTest::addColumn<QString>("suffix");
    // The values are QFile::Permissions flags, one hex digit each for owner, user, group and
    // other. Only 0x7775 and 0x6664 have names. Any other set is written as its hex digits without
    // leading zeros, so 0x644 gives ":644".
    QTest::newRow("7755") << 0x7755 << ":7755";
    QTest::newRow("exe") << 0x7775 << ":exe";
    QTest::newRow("dat") << 0x6664 << ":dat";
    QTest::newRow("644") << 0x644 << ":644";
    QTest::newRow("0") << 0 << ":0";
}

void TestUpdateBundle::permissionSuffix()
{
    QFETCH(int, perms);
    QFETCH(QString, suffix);
    CUpdateData data;
    QCOMPARE(data.permissions_line(QFile::Permissions(perms)), suffix);
}

void TestUpdateBundle::permissionCodes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("expected");  // -1: format error, the computed set stays
    // Names match without regard to case, and the text after "exe" is ignored in this case.
    QTest::newRow("EXE") << "EXE" << 0x7775;
    QTest::newRow("Data") << "Data" << 0x6664;
    QTest::newRow("exe123") << "exe123" << 0x7775;
    // Digits are read as hex flag digits, not as an octal mode. "644" means 0x644, and a single
    // digit fills only the other slot.
    QTest::newRow("5555") << "5555" << 0x5555;
    QTest::newRow("644") << "644" << 0x644;
    QTest::newRow("7") << "7" << 0x7;
    // A digit above 7, more than four digits, a prefix or a sign is a format error.
    QTest::newRow("digit 8") << "6684" << -1;
    QTest::newRow("five digits") << "66444" << -1;
    QTest::newRow("hex prefix") << "0x64" << -1;
    QTest::newRow("sign") << "-644" << -1;
    QTest::newRow("letters") << "abc" << -1;
}

void TestUpdateBundle::permissionCodes()
{
    QFETCH(QString, code);
    QFETCH(int, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("share/f");
    // The file exists with mode 0755. When a code is refused, the set computed from the file
    // itself (exe, 0x7775) remains.
    QVERIFY(writeFile(path, "x", 0755));
    CUpdateData data;
    QFile file(path);
    QString name = "share/f";
    QDir install(dir.path());
    QStringList parts = {name, code};
    const int perms = int(data.getPermissions(file, name, install, parts, false));
    QCOMPARE(perms, expected < 0 ? 0x7775 : expected);
}

void TestUpdateBundle::newFilePermissions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("perms");
    // A path component "bin" anywhere before the last makes a new file exe. "bin" as the file name
    // itself, or as the start of a longer folder name, does not.
    QTest::newRow("bin/run") << "bin/run" << 0x7775;
    QTest::newRow("tools/bin/run") << "tools/bin/run" << 0x7775;
    QTest::newRow("tools/bin/sub/run") << "tools/bin/sub/run" << 0x7775;
    QTest::newRow("doc/readme") << "doc/readme" << 0x6664;
    QTest::newRow("bin at the end") << "doc/bin" << 0x6664;
    QTest::newRow("binx") << "binx/run" << 0x6664;
}

void TestUpdateBundle::newFilePermissions()
{
    QFETCH(QString, name);
    QFETCH(int, perms);
    QTemporaryDir dir;
    CUpdateData data;
    // The file does not exist yet, so its permissions come from the name alone.
    QFile file(dir.filePath(name));
    QDir install(dir.path());
    QStringList parts = {name};
    QCOMPARE(int(data.getPermissions(file, name, install, parts, false)), perms);
    // The file's directory is made for it.
    QVERIFY(QFileInfo(QFileInfo(dir.filePath(name)).path()).isDir());

    // An existing file keeps exe when it has any execute flag, dat otherwise.
    QVERIFY(writeFile(dir.filePath(name), "x", 0604));
    // 0604 has read and write bits but no execute bit, so even "bin/run" now gets dat: for an
    // existing file the name no longer counts.
    QCOMPARE(int(data.getPermissions(file, name, install, parts, false)), 0x6664);
    QVERIFY(writeFile(dir.filePath(name), "x", 0601));
    // 0601 sets only the other execute bit, which is enough for exe.
    QCOMPARE(int(data.getPermissions(file, name, install, parts, false)), 0x7775);
}

void TestUpdateBundle::fileList()
{
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    // 0644 maps to 0x6644 (owner and user rw, group and other r), which has no name and is written
    // ":6644". The 0775 of .hidden maps to 0x7775, written ":exe".
    QVERIFY(writeFile(src + "/a/b.txt", "b", 0644));
    QVERIFY(writeFile(src + "/.hidden", "h", 0775));
    // An empty folder adds no entry, which is why every case expects exactly two sources.
    QVERIFY(QDir().mkpath(src + "/emptydir"));
    CUpdateData data;
    struct Case {
        QString target;
        QStringList names;
        QString source;  // relative ones are taken from inside the source directory
    };
    // A suffix on the target applies to every file found. Without one, each file takes its own
    // mode. An empty or "/" target puts files at the top with no prefix. Relative or unnormalised
    // sources must all resolve to src itself.
    const QList<Case> cases = {
        {"share", {"share/.hidden:exe", "share/a/b.txt:6644"}, src},
        {"share:dat", {"share/.hidden:dat", "share/a/b.txt:dat"}, src},
        {"", {".hidden:exe", "a/b.txt:6644"}, src},
        {"/", {".hidden:exe", "a/b.txt:6644"}, src},
        {"t", {"t/.hidden:exe", "t/a/b.txt:6644"}, "."},
        {"t", {"t/.hidden:exe", "t/a/b.txt:6644"}, "./"},
        {"t", {"t/.hidden:exe", "t/a/b.txt:6644"}, "a/.."},
        {"t", {"t/.hidden:exe", "t/a/b.txt:6644"}, "../src"},
        {"t", {"t/.hidden:exe", "t/a/b.txt:6644"}, src + "/./a/../"},
    };
    const QString cwd = QDir::currentPath();
    // Relative sources are resolved against the working folder, so it is moved into src for the
    // loop. "../src" then names src again.
    QVERIFY(QDir::setCurrent(src));
    for (Case const& c : cases) {
        QStringList sources, names;
        QString error;
        data.makeFileList({c.target}, {c.source}, sources, names, false, error);
        QCOMPARE(error, QString());
        // The test does not rely on walk order, so names are sorted before comparing.
        names.sort();
        QCOMPARE(names, c.names);
        QCOMPARE(sources.size(), 2);
    }
    QVERIFY(QDir::setCurrent(cwd));
    // A file or a missing path goes through unchanged.
    QStringList sources, names;
    QString error;
    // A file source, or one that does not exist, is not expanded. Names and sources come back
    // exactly as given, suffix included.
    data.makeFileList({"x:exe", "y"}, {src + "/a/b.txt", src + "/missing"}, sources, names, false,
                      error);
    QCOMPARE(names, QStringList({"x:exe", "y"}));
    QCOMPARE(sources, QStringList({src + "/a/b.txt", src + "/missing"}));
    // ... and the missing one fails when packed, leaving no bundle behind.
    QCOMPARE(makeBundle(data, dir.path(), "001", {"y"}, {src + "/missing"}),
             "Cannot open source file " + src + "/missing for reading");
    // Only files are listed, so the src folder is ignored. Neither a bundle nor a list file may
    // remain.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestUpdateBundle::sourceVariables()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("x"), "x"));
    const QByteArray oldHome = qgetenv("HOME");
    // HOME points at the temporary folder so the expansion is predictable. The old value is
    // restored at the end.
    qputenv("HOME", QFile::encodeName(dir.path()));
    QString path;
    QCOMPARE(getSrcFileName(path, "$HOME/x"), QString());
    QCOMPARE(path, dir.path() + "/x");
    // A variable later in the path is left as written.
    QCOMPARE(getSrcFileName(path, "plain/$HOME"), QString());
    QCOMPARE(path, QString("plain/$HOME"));
    CUpdateData data;
    // makeUpdateBundle expands source variables the same way when packing.
    QCOMPARE(makeBundle(data, dir.path(), "001", {"x"}, {"$HOME/x"}), QString());
    qunsetenv("HOME");
    // With the variable unset, expansion reports it by name instead of producing a path.
    QCOMPARE(getSrcFileName(path, "$HOME/x"), QString("Environmental variable $HOME not found"));
    QCOMPARE(makeBundle(data, dir.path(), "002", {"x"}, {"$HOME/x"}),
             QString("Environmental variable $HOME not found"));
    // The failed bundle writes nothing and adds no item, so only the item for 001 is counted.
    QVERIFY(!QFile::exists(dir.filePath("002.pck")));
    QCOMPARE(data.n_updates(), 1);
    qputenv("HOME", oldHome);
}

void TestUpdateBundle::identifierOrder()
{
    QTemporaryDir dir;
    CUpdateData data;
    QCOMPARE(makeBundle(data, dir.path(), "003"), QString());
    QCOMPARE(makeBundle(data, dir.path(), "004"), QString());
    QCOMPARE(makeBundle(data, dir.path(), "005"), QString());
    // This pointer shows that a forced rebuild of the highest id reuses its item instead of adding
    // one.
    CUpdateItem* five = data.items.last();
    QCOMPARE(makeBundle(data, dir.path(), "005"),
             QString("Repeat update id (consider running with '-f' option)"));
    // force allows rebuilding the highest id, and the count stays at 3.
    QCOMPARE(makeBundle(data, dir.path(), "005", {}, {}, true), QString());
    QCOMPARE(data.n_updates(), 3);
    QVERIFY(data.items.last() == five);
    // Even with force, an id below the highest is refused.
    QCOMPARE(makeBundle(data, dir.path(), "004", {}, {}, true),
             QString("Non-sequential update id (found in existing range)"));
    // With items present, "../escape" is reported as out of order. A fresh list with nothing to
    // compare against reports the form of the id instead.
    QCOMPARE(makeBundle(data, dir.path(), "../escape"),
             QString("Non-sequential update id (found in existing range)"));
    CUpdateData fresh;
    QCOMPARE(makeBundle(fresh, dir.path() + "/sub", "../x"), QString("Invalid update ID"));
}

void TestUpdateBundle::blankDateIsRefused_data()
{
    QTest::addColumn<QString>("date");
    // Null, empty and whitespace-only dates are all refused with the same message.
    QTest::newRow("null") << QString();
    QTest::newRow("empty") << QString("");
    QTest::newRow("blanks") << QString("   ");
    QTest::newRow("tab and line end") << QString("\t\n");
}

// The list file could not read such a date back.
void TestUpdateBundle::blankDateIsRefused()
{
    QFETCH(QString, date);
    QTemporaryDir dir;
    CUpdateData data;
    QCOMPARE(data.makeUpdateBundle(dir.path(), "001", false, false, date, "desc", {}, {}, {}, {},
                                   {}, {}, {}, {}, {}, {}, QString(), false, false),
             QString("Empty update date"));
    // The refusal comes before any item is added or any file is written.
    QCOMPARE(data.n_updates(), 0);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestUpdateBundle::textNameOutsideTheEncoding_data()
{
    QTest::addColumn<QString>("field");
    // One row per field of makeUpdateBundle that carries a name.
    for (const char* field : {"copy", "replace", "link name", "link target", "permission", "remove", "backup"})
        QTest::newRow(field) << QString(field);
}

// A name given as text that the file system would spell otherwise (a lone surrogate
// has no file-name bytes) is refused by name in every field, before anything is written.
void TestUpdateBundle::textNameOutsideTheEncoding()
{
    QFETCH(QString, field);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("src/a"), "a"));
    const QString name = QString("share/b") + QChar(0xD800) + "d";
    // A valid copy entry is always present, so the refusal cannot come from an empty bundle.
    QStringList copyTargets{"share/a"}, copySources{dir.filePath("src/a")}, replaceTargets,
        replaceSources, removeList, backupList, permissionList, linkNames, linkTargets;
    if (field == "copy") {
        copyTargets << name;
        copySources << dir.filePath("src/a");
    } else if (field == "replace") {
        // The suffix is added where the field takes one, so only the name itself can be at fault.
        replaceTargets << name + ":dat";
        replaceSources << dir.filePath("src/a");
    } else if (field == "link name") {
        linkNames << name;
        linkTargets << "share/a";
    } else if (field == "link target") {
        linkNames << "share/l";
        linkTargets << name;
    } else if (field == "permission") {
        permissionList << name + ":exe";
    } else if (field == "remove") {
        removeList << name;
    } else {
        backupList << name;
    }
    CUpdateData data;
    const QString error = data.makeUpdateBundle(
        dir.path(), "001", false, false, "d", "desc", copyTargets, copySources, replaceTargets,
        replaceSources, removeList, backupList, permissionList, linkNames, linkTargets, {}, QString(),
        false, false);
    // The error quotes the offending name and gives the reason. QVERIFY2 prints the actual text if
    // the check fails.
    QVERIFY2(error.startsWith("The name '" + name)
                 && error.endsWith("' cannot be carried in a package: it is not valid in the file-name encoding"),
             qPrintable(error));
    QCOMPARE(data.n_updates(), 0);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestUpdateBundle::failedBundleLeavesOldOne()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("src/a"), "first"));
    CUpdateData data;
    QCOMPARE(makeBundle(data, dir.path(), "001", {"a"}, {dir.filePath("src/a")}), QString());
    const QByteArray before = readAll(dir.filePath("001.pck"));
    const QByteArray listBefore = readAll(dir.filePath("updates.xml"));
    // A forced rebuild of 001 with a missing second source must fail.
    QVERIFY(!makeBundle(data, dir.path(), "001", {"a", "b"},
                        {dir.filePath("src/a"), dir.filePath("src/none")}, true)
                 .isEmpty());
    // The old bundle and list must stay byte for byte, and no partial or temporary file may be
    // left.
    QCOMPARE(readAll(dir.filePath("001.pck")), before);
    QCOMPARE(readAll(dir.filePath("updates.xml")), listBefore);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"001.pck", "updates.xml"}));
}

void TestUpdateBundle::parallelPackingGivesSerialBytes()
{
    QTemporaryDir dir;
    QStringList sources;
    quint32 seed = 7;
    // Forty files of varied size and content: i = 7 gives 2 * 40000 + 7 = 80007 bytes, and i = 0
    // gives an empty file.
    for (int i = 0; i < 40; ++i) {
        QByteArray data;
        const int size = (i % 5) * 40000 + i;
        data.reserve(size);
        for (int k = 0; k < size; ++k) {
            // A fixed linear congruential sequence keeps the data the same on every run.
            seed = seed * 1103515245u + 12345u;
            // Odd files get pseudo-random bytes. Even files get runs of 50 equal letters cycling
            // through seven, so data that packs poorly and data that packs well are both covered.
            data.append(char(i % 2 ? (seed >> 16) : ('a' + (k / 50) % 7)));
        }
        sources << dir.filePath(QString("f%1").arg(i));
        QVERIFY(writeFile(sources.last(), data));
    }
    CUpdateData data;
    QByteArray serial, parallel;
    quint64 serialTotal = 0, parallelTotal = 0;
    {
        QBuffer buffer(&serial);
        buffer.open(QIODevice::WriteOnly);
        QDataStream stream(&buffer);
        // Both streams use the same version, so only the packing path differs.
        stream.setVersion(QDataStream::Qt_4_6);
        for (QString const& s : sources)
            QCOMPARE(packFile(s, stream, serialTotal, false), QString());
    }
    {
        QBuffer buffer(&parallel);
        buffer.open(QIODevice::WriteOnly);
        QDataStream stream(&buffer);
        stream.setVersion(QDataStream::Qt_4_6);
        QString error;
        // packFiles must write the records in source order, with the same running total as the
        // serial packFile calls.
        data.packFiles(sources, parallelTotal, stream, false, error);
        QCOMPARE(error, QString());
    }
    // Each buffer and stream went out of scope at the end of its block, before the totals and
    // bytes are compared.
    QCOMPARE(parallelTotal, serialTotal);
    QVERIFY(parallel == serial);
}

void TestUpdateBundle::tooLargeFileIsRefused()
{
    QTemporaryDir dir;
    const QString big = dir.filePath("big");
    QFile f(big);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Resizing to 0x80000000 bytes (2 GiB) makes a sparse file without writing data. File systems
    // that cannot do this skip the test.
    if (!f.resize(qint64(0x80000000)))
        QSKIP("no sparse file of 2 GiB here");
    f.close();
    CUpdateData data;
    const QString error = makeBundle(data, dir.path(), "001", {"big"}, {big});
    // The oversized source is reported, and no bundle file is kept.
    QVERIFY(error.contains("too large"));
    QVERIFY(!QFile::exists(dir.filePath("001.pck")));
}

void TestUpdateBundle::bundleThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("setup");    // what stands in the write's way
    QTest::addColumn<QString>("file");     // the file the error names
    QTest::addColumn<int>("reason");       // the errno whose words end the error
    QTest::newRow("a folder in the bundle's place") << "bundle folder" << "001.pck" << EISDIR;
    QTest::newRow("a folder in the list's place") << "list folder" << "updates.xml" << EISDIR;
    // ENOSPC comes from a tiny tmpfs mounted over the output folder.
    QTest::newRow("full file system") << "full" << "001.pck" << ENOSPC;
}

// A bundle or list that cannot be written is named with the system's reason, and the
// folder keeps what it held.
void TestUpdateBundle::bundleThatCannotBeWritten()
{
    QFETCH(QString, setup);
    QFETCH(QString, file);
    QFETCH(int, reason);
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkpath(out));
    QByteArray contents("small");
    if (setup == "bundle folder") {
        // A folder sits where the bundle file must go, so opening that path for writing fails with
        // EISDIR.
        QVERIFY(QDir().mkpath(out + "/001.pck/inside"));
    } else if (setup == "list folder") {
        QVERIFY(QDir().mkpath(out + "/updates.xml/inside"));
    } else {
        // Mounting needs privileges; without them this case is skipped. The 64 KiB limit is far
        // below the 1 MiB source.
        if (::mount("tmpfs", QFile::encodeName(out).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here");
        quint32 seed = 11;
        // Pseudo-random bytes barely compress, so the packed bundle still outgrows 64 KiB and the
        // write fails with ENOSPC.
        contents.resize(1 << 20);
        for (char& c : contents) {
            seed = seed * 1103515245u + 12345u;
            c = char(seed >> 16);
        }
    }
    QVERIFY(writeFile(dir.filePath("src/a"), contents));
    // Entries are listed before and after the call to prove the folder keeps what it held.
    const QStringList before = QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    CUpdateData data;
    const QString error = makeBundle(data, out, "001", {"a"}, {dir.filePath("src/a")});
    const QStringList after = QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // The mount is detached before the compares, because a failed QCOMPARE returns at once and
    // would otherwise leave it mounted under the temporary folder.
    if (setup == "full")
        ::umount2(QFile::encodeName(out).constData(), MNT_DETACH);
    // The error names the file and ends with the system text for the expected errno.
    QCOMPARE(error, "Cannot write file '" + out + "/" + file + "': "
                        + QString::fromLocal8Bit(strerror(reason)));
    // When only the list fails, the new bundle stays and the folder still stands in the list's
    // place.
    if (setup == "list folder")
        QCOMPARE(after, QStringList({"001.pck", "updates.xml"}));
    else
        QCOMPARE(after, before);
}

// The test needs no GUI, so it runs without a display.
QTEST_GUILESS_MAIN(TestUpdateBundle)
#include "tst_update_bundle.moc"
