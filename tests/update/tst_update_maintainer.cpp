/*
 * Tests the maintainer side of CUpdateData: building an update bundle from a description file,
 * refusing bad descriptions and names a bundle cannot carry, releasing held updates, removing the
 * newest update, writing the summary file and inspecting bundle headers. Every test works in its
 * own numbered folder from freshDir, under one temporary directory. Helpers write raw bytes or a
 * prebuilt list through CUpdateData::writeUpdates, so each case starts from a known updates.xml.
 * StdoutCapture collects what the operations print so progress lines can be compared byte for
 * byte. Failure cases compare the list bytes and the folder contents before and after, to show a
 * refusal writes nothing.
 */
#include "update/update_data.h"
#include "support/stdout_capture.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

// Creates the parent folders first, then reports true only if open, the full write and the flush
// all succeed; an empty array still yields an existing empty file, since write returns 0, which
// equals the size.
bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// A missing or unreadable file gives an empty array, so comparisons against expected contents fail
// instead of aborting the test.
QByteArray readBytes(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Upper-case hex MD5 of the file's bytes, the form the tests compare with CUpdateItem::checksum.
QString md5Of(QString const& path)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(readBytes(path), QCryptographicHash::Md5).toHex().toUpper());
}

// One update for writeList; each field is copied into a CUpdateItem of the same name.
struct ItemSpec {
    QString id;
    bool onhold;
    QString date;
    QString description;
    int fullsize;
};

// Writes an update list file with the given updates.
void writeList(QString const& dir, QList<ItemSpec> const& specs)
{
    // The list is built in memory and written with writeUpdates. A failing QCOMPARE here returns
    // only from this helper, but the calling test is still marked failed.
    CUpdateData list(nullptr);
    for (ItemSpec const& s : specs) {
        auto* item = new CUpdateItem;
        item->id = s.id;
        item->onhold = s.onhold;
        item->date = s.date;
        item->description = s.description;
        item->fullsize = s.fullsize;
        // Every prebuilt item gets the same size of 10.
        item->size = 10;
        list.items.append(item);
    }
    // Made first so writeUpdates can create updates.xml even when the folder is new.
    QDir().mkpath(dir);
    QCOMPARE(list.writeUpdates(dir + QStringLiteral("/updates.xml")), QString());
}

// QDir cannot remove a name that the file-name encoding cannot give back.
struct RawTreeRemover {
    QString dir;
    // Runs rm -rf on the folder when the object leaves scope, so names made from raw bytes through
    // fopen are removed too, on every exit path including a failed QVERIFY.
    ~RawTreeRemover() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir}); }
};

} // namespace

class TestUpdateMaintainer : public QObject
{
    Q_OBJECT

private:
    // One temporary directory for the whole test object, removed with it; every freshDir folder
    // lives inside it.
    QTemporaryDir m_tmp;
    // Only freshDir increments it, so folder names never repeat within a run.
    int m_count = 0;

    // Returns <tmp>/d1, <tmp>/d2 and so on; the third call gives <tmp>/d3, so each test and each
    // data row starts in an empty folder.
    QString freshDir()
    {
        const QString dir = m_tmp.filePath(QStringLiteral("d%1").arg(++m_count));
        QDir().mkpath(dir);
        return dir;
    }

private slots:
    void makeBundleFirstUpdate();
    void makeBundleRefusals_data();
    void makeBundleRefusals();
    void namesABundleCannotCarry_data();
    void namesABundleCannotCarry();
    void release();
    void releaseReadError();
    void removeLastUpdate();
    void summary();
    void summaryErrors();
    void inspectKnownBundle();
    void inspectDamaged_data();
    void inspectDamaged();
};

void TestUpdateMaintainer::makeBundleFirstUpdate()
{
    const QString dir = freshDir();
    const QString src = dir + QStringLiteral("/src");
    const QString upd = dir + QStringLiteral("/updates");
    QVERIFY(writeBytes(src + QStringLiteral("/bin/tool"), "#!/bin/sh\necho tool\n"));
    QVERIFY(writeBytes(src + QStringLiteral("/share/doc/readme"), "read me\n"));
    QVERIFY(writeBytes(src + QStringLiteral("/share/doc/empty"), QByteArray()));
    // The test expects the copy lines to install bin/tool with Qt flags 0x7775 and the files under
    // share with 0x6664, and the remove line to delete old/thing.
    const QString desc = dir + QStringLiteral("/7.1-001.dsc");
    QVERIFY(writeBytes(desc, "!UPDATE_ID:  7.1-001\n!UPDATE_DATE:  14.12.26\n!ON_HOLD: yes\n"
                             "!UPDATE_DESCRIPTION\nFirst update\n!END\n"
                             "!SOURCE_BASE: " + src.toLatin1() + "\n"
                             "!UPDATE_COPY\n*:exe < bin/tool\nshare:dat < share\n!END\n"
                             "!UPDATE_REMOVE\nold/thing\n!END\n"
                             "!UPDATE_MESSAGE\nDone.\n"));
    QVERIFY(QDir().mkpath(upd));
    const QString listPath = QDir(upd).absoluteFilePath(QStringLiteral("updates.xml"));

    CUpdateData data(nullptr);
    {
        StdoutCapture out;
        // With the third argument false and no updates.xml yet, the call is refused with the
        // absolute list path in the message, prints nothing and makes no bundle.
        QCOMPARE(data.makeUpdateBundle(upd, desc, false, true),
                 QStringLiteral("Cannot open file\n     ") + listPath
                     + QStringLiteral("\n     to read. For first update in series, use '-f' option."));
        QCOMPARE(out.finish(), QByteArray());
    }
    QVERIFY(!QFile::exists(upd + QStringLiteral("/7.1-001.pck")));

    StdoutCapture out;
    // A trailing slash on the folder still puts the bundle at updates/7.1-001.pck; with the third
    // argument true the list is initialised rather than read.
    QCOMPARE(data.makeUpdateBundle(upd + QStringLiteral("/"), desc, true, true), QString());
    const QByteArray printed = out.finish();
    QVERIFY2(printed.startsWith(" --- xml updates file initialised\n"
                                " --- description file read and understood\n"),
             printed.constData());

    const QString bundle = upd + QStringLiteral("/7.1-001.pck");
    CUpdateData list(nullptr);
    QCOMPARE(list.readUpdates(listPath, false), QString());
    QCOMPARE(list.n_updates(), 1);
    CUpdateItem const* item = list.items.first();
    QCOMPARE(item->id, QStringLiteral("7.1-001"));
    QCOMPARE(item->date, QStringLiteral("14.12.26"));
    QCOMPARE(item->description, QStringLiteral("First update"));
    QCOMPARE(item->message, QStringLiteral("Done."));
    QVERIFY(item->onhold);
    QVERIFY(!item->blocking);
    QCOMPARE(item->checksum, md5Of(bundle));
    // size is the bundle's size on disk, while fullsize counts the carried contents.
    QCOMPARE(item->size, int(QFileInfo(bundle).size()));
    // fullsize sums the carried files: "#!/bin/sh\n" plus "echo tool\n" is 20 bytes, "read me\n"
    // is 8 and the empty file adds 0, giving 28.
    QCOMPARE(item->fullsize, 20 + 8);

    // The bundle carries what the description asked for.
    const QString inst = dir + QStringLiteral("/inst/");
    // Planted so the remove section of the description can be seen to act.
    QVERIFY(writeBytes(inst + QStringLiteral("old/thing"), "gone soon"));
    CUpdateData server(nullptr);
    QCOMPARE(server.applyUpdate(QStringLiteral("7.1-001"), item->checksum, upd, inst, nullptr,
                                QString(), false, false),
             QString());
    QCOMPARE(readBytes(inst + QStringLiteral("bin/tool")), QByteArray("#!/bin/sh\necho tool\n"));
    // Qt permission flags 0x7775 are read, write and execute for owner, user and group plus read
    // and execute for others, that is mode 0775; 0x6664 below is mode 0664.
    QCOMPARE(int(QFileInfo(inst + QStringLiteral("bin/tool")).permissions()), 0x7775);
    QCOMPARE(readBytes(inst + QStringLiteral("share/doc/readme")), QByteArray("read me\n"));
    QCOMPARE(int(QFileInfo(inst + QStringLiteral("share/doc/readme")).permissions()), 0x6664);
    QVERIFY(QFileInfo(inst + QStringLiteral("share/doc/empty")).isFile());
    QVERIFY(!QFileInfo::exists(inst + QStringLiteral("old/thing")));

    // A second update is counted on the existing list; a repeat is refused.
    const QString desc2 = dir + QStringLiteral("/7.1-002.dsc");
    // The sections have no !END lines, and a remove section alone is enough action for a bundle.
    QVERIFY(writeBytes(desc2, "!UPDATE_ID: 7.1-002\n!UPDATE_DATE: 15.12.26\n"
                              "!UPDATE_DESCRIPTION\nSecond\n!UPDATE_REMOVE\nbin/tool\n"));
    StdoutCapture out2;
    // The same object reads the list again and counts the one existing update before adding
    // 7.1-002, leaving two.
    QCOMPARE(data.makeUpdateBundle(upd, desc2, false, true), QString());
    QVERIFY(out2.finish().startsWith(" --- xml updates file read, total 1 updates\n"
                                     " --- description file read and understood\n"));
    QCOMPARE(data.n_updates(), 2);
    // Building the same id again is refused with an error that names the '-f' option.
    QCOMPARE(data.makeUpdateBundle(upd, desc2, false, false),
             QStringLiteral("Repeat update id (consider running with '-f' option)"));
}

// Each row is a description text and the exact error makeUpdateBundle must return for it.
void TestUpdateMaintainer::makeBundleRefusals_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("nothing at all") << QByteArray("# empty\n") << "No update id specified";
    QTest::newRow("no date") << QByteArray("!UPDATE_ID: 7.1-003\n") << "No update date specified";
    QTest::newRow("no description")
        << QByteArray("!UPDATE_ID: 7.1-003\n!UPDATE_DATE: 1.1.27\n") << "No update description given";
    // Replace, links, permissions and commands sections are all present, yet only copy or remove
    // count as actions.
    QTest::newRow("replace alone is no action")
        << QByteArray("!UPDATE_ID: 7.1-003\n!UPDATE_DATE: 1.1.27\n!UPDATE_DESCRIPTION\nx\n"
                      "!UPDATE_REPLACE\na < /b\n!UPDATE_LINKS\nl < t\n!UPDATE_PERMISSIONS\np:exe\n"
                      "!UPDATE_COMMANDS\nls\n")
        << "No update actions (copy/remove) specified";
    QTest::newRow("reader error passes through")
        << QByteArray("!UPDATE_ID: 7.1-003\nstray line\n")
        << "Syntax error in update description file 'stray line'";
    // 7.1-000 sorts before the listed 7.1-001, so it falls inside the range already on the list.
    QTest::newRow("identifier in the existing range")
        << QByteArray("!UPDATE_ID: 7.1-000\n!UPDATE_DATE: 1.1.27\n!UPDATE_DESCRIPTION\nx\n"
                      "!UPDATE_REMOVE\na\n")
        << "Non-sequential update id (found in existing range)";
}

// Each row starts from a list holding only 7.1-001, so both the sequence check and the action
// checks have something to compare against.
void TestUpdateMaintainer::makeBundleRefusals()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const QString dir = freshDir();
    writeList(dir, {{QStringLiteral("7.1-001"), false, QStringLiteral("1.1.26"), QStringLiteral("d"), 1}});
    const QByteArray before = readBytes(dir + QStringLiteral("/updates.xml"));
    const QString desc = dir + QStringLiteral("/x.dsc");
    QVERIFY(writeBytes(desc, text));
    CUpdateData data(nullptr);
    QCOMPARE(data.makeUpdateBundle(dir, desc, false, false), error);
    // A refusal must leave the list byte for byte as it was.
    QCOMPARE(readBytes(dir + QStringLiteral("/updates.xml")), before);
    // entryList sorts by name by default, so exactly these two entries mean no bundle and no
    // leftover file were made.
    QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList({"updates.xml", "x.dsc"}));
    // A description that does not exist gives the open error with the full path.
    const QString missing = dir + QStringLiteral("/missing.dsc");
    QCOMPARE(data.makeUpdateBundle(dir, missing, false, false),
             QStringLiteral("Cannot open file ") + missing + QStringLiteral(" for reading"));
}

// Each row adds description lines, optionally a raw file under the source base, and the expected
// error.
void TestUpdateMaintainer::namesABundleCannotCarry_data()
{
    QTest::addColumn<QByteArray>("section");  // description lines
    QTest::addColumn<QByteArray>("file");     // a file made below the source base
    QTest::addColumn<QString>("error");       // "@" the source base; empty: the bundle is made
    // Both error tails follow the quoted name, which is the name as written in the description or,
    // for a folder walk, the full path found.
    const QString colon = "' cannot be carried in a package: it holds ':'";
    const QString encoding = "' cannot be carried in a package: it is not valid in the file-name encoding";
    QTest::newRow("copy, the suggested line of a file holding ':'")
        << QByteArray("!UPDATE_COPY\n*:dat < share/x:y.txt\n") << QByteArray("share/x:y.txt")
        << "The name 'share/x:y.txt" + colon;
    QTest::newRow("copy, a file named like a code")
        << QByteArray("!UPDATE_COPY\n*:dat < share/x:exe\n") << QByteArray("share/x:exe")
        << "The name 'share/x:exe" + colon;
    QTest::newRow("copy, asterisk without a code")
        << QByteArray("!UPDATE_COPY\n* < share/x:exe\n") << QByteArray("share/x:exe")
        << "The name 'share/x:exe" + colon;
    QTest::newRow("copy, target holding ':' before its code")
        << QByteArray("!UPDATE_COPY\nshare/x:y.txt:dat < share/plain\n") << QByteArray()
        << "The name 'share/x:y.txt:dat" + colon;
    QTest::newRow("copy, folder target holding ':'")
        << QByteArray("!UPDATE_COPY\nshare/a:b:dat < share\n") << QByteArray()
        << "The name 'share/a:b:dat" + colon;
    QTest::newRow("copy, folder walk meets ':'")
        << QByteArray("!UPDATE_COPY\nshare < share\n") << QByteArray("share/x:y.txt")
        << "The name '@/share/x:y.txt" + colon;
    // Byte \377 cannot round-trip through the file-name encoding; the error shows it spelled as a
    // backslash and three octal digits.
    QTest::newRow("copy, folder walk meets a name not in the encoding")
        << QByteArray("!UPDATE_COPY\nshare < share\n") << QByteArray("share/bad\377.txt")
        << "The name '@/share/bad\\377.txt" + encoding;
    QTest::newRow("replace, the suggested line of a file holding ':'")
        << QByteArray("!UPDATE_REPLACE\n*:dat < share/x:y.txt\n") << QByteArray("share/x:y.txt")
        << "The name 'share/x:y.txt" + colon;
    QTest::newRow("replace, target holding ':' before its code")
        << QByteArray("!UPDATE_REPLACE\nshare/x:y.txt:dat < share/plain\n") << QByteArray()
        << "The name 'share/x:y.txt:dat" + colon;
    QTest::newRow("replace, folder walk meets ':'")
        << QByteArray("!UPDATE_REPLACE\nshare < share\n") << QByteArray("share/x:y.txt")
        << "The name '@/share/x:y.txt" + colon;
    QTest::newRow("link name holding ':' before its code")
        << QByteArray("!UPDATE_LINKS\nshare/l:n:exe < share/plain\n") << QByteArray()
        << "The name 'share/l:n:exe" + colon;
    QTest::newRow("permission entry holding ':' before its code")
        << QByteArray("!UPDATE_PERMISSIONS\nshare/x:y.txt:dat\n") << QByteArray()
        << "The name 'share/x:y.txt:dat" + colon;
    QTest::newRow("removal holding ':'")
        << QByteArray("!UPDATE_REMOVE\nshare/x:y.txt\n") << QByteArray() << "The name 'share/x:y.txt" + colon;
    QTest::newRow("backup holding ':'")
        << QByteArray("!UPDATE_BACKUP\nshare/x:y.txt\n") << QByteArray() << "The name 'share/x:y.txt" + colon;
    // what every field may hold; an absolute name is read against the installation's own
    // path when applied, which may hold ':' itself
    QTest::newRow("codes, separators, absolute names and a link target holding ':'")
        << QByteArray("!UPDATE_COPY\n*:exe < share/plain\nshare/p::dat < share/plain\n"
                      "share/q:7755 < share/plain\nshare: < share\nsub:dat < share\n"
                      "!UPDATE_REPLACE\nshare/plain:DATA < share/plain\n"
                      "!UPDATE_LINKS\nshare/l:exe < share/x:y.txt\nshare/m < /opt/a:b\n"
                      "/opt/p:exe/q:/velx-7.1/lib/abs < ../share\n"
                      "!UPDATE_PERMISSIONS\nshare/plain:644\n"
                      "!UPDATE_BACKUP\nlib/a\n:\nlib/a/\n:\n"
                      "!UPDATE_REMOVE\n/opt/a:b/velx-7.1/old\n")
        << QByteArray() << QString();
}

// Every way a name enters a bundle refuses one that the bundle would carry as another
// name, and says which; nothing is written then.
void TestUpdateMaintainer::namesABundleCannotCarry()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    const QString dir = freshDir();
    const RawTreeRemover remover{dir};
    const QString src = dir + QStringLiteral("/src");
    QVERIFY(writeBytes(src + QStringLiteral("/share/plain"), "plain"));
    if (!file.isEmpty()) {
        // The file is made with fopen on raw bytes because a name like bad\377.txt has no QString
        // form that encodes back to the same bytes.
        const QByteArray raw = QFile::encodeName(src) + '/' + file;
        // Only the parent part is decoded, and it holds plain characters, so mkpath makes the
        // right folder.
        QVERIFY(QDir().mkpath(QFile::decodeName(raw.left(raw.lastIndexOf('/')))));
        FILE* out = ::fopen(raw.constData(), "w");
        QVERIFY(out && ::fputs("odd", out) >= 0 && ::fclose(out) == 0);
    }
    writeList(dir, {{QStringLiteral("7.1-001"), false, QStringLiteral("1.1.26"), QStringLiteral("d"), 1}});
    const QByteArray before = readBytes(dir + QStringLiteral("/updates.xml"));
    const QString desc = dir + QStringLiteral("/7.1-002.dsc");
    // The description always has one harmless copy first, so a refusal comes from the row's
    // section and the accepted row has something to carry.
    QVERIFY(writeBytes(desc, "!UPDATE_ID: 7.1-002\n!UPDATE_DATE: 1.1.27\n!UPDATE_DESCRIPTION\nx\n"
                             "!SOURCE_BASE: " + QFile::encodeName(src) + "\n"
                             "!UPDATE_COPY\nshare/first < share/plain\n"
                             + section));
    CUpdateData data(nullptr);
    // The expected text is copied before '@' is replaced by the source base, as folder walks
    // report full paths.
    QCOMPARE(data.makeUpdateBundle(dir, desc, false, false), QString(error).replace("@", src));
    if (error.isEmpty()) {
        QVERIFY(QFile::exists(dir + QStringLiteral("/7.1-002.pck")));
        return;
    }
    QVERIFY(!QFile::exists(dir + QStringLiteral("/7.1-002.pck")));
    QCOMPARE(readBytes(dir + QStringLiteral("/updates.xml")), before);
    // Hidden entries are listed too, so a leftover hidden temporary file would show up here.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList({"7.1-002.dsc", "updates.xml"}));
}

void TestUpdateMaintainer::release()
{
    const QString dir = freshDir();
    // The first update is already released; only the two held ones should produce output.
    writeList(dir, {{QStringLiteral("7.1-003"), false, QStringLiteral("1.12.26"), QStringLiteral("a"), 1},
                    {QStringLiteral("7.1-004"), true, QStringLiteral("2.12.26"), QStringLiteral("b"), 2},
                    {QStringLiteral("7.1-005"), true, QStringLiteral("3.12.26"), QStringLiteral("c"), 3}});
    CUpdateData data(nullptr);
    StdoutCapture out;
    QCOMPARE(data.release(dir, true), QString());
    // Held updates are released in list order, one line each; 7.1-003 prints nothing.
    QCOMPARE(out.finish(), QByteArray(" ... update 7.1-004 released\n ... update 7.1-005 released\n"));
    CUpdateData list(nullptr);
    QCOMPARE(list.readUpdates(dir + QStringLiteral("/updates.xml"), false), QString());
    QCOMPARE(list.n_updates(), 3);
    for (CUpdateItem const* item : qAsConst(list.items))
        QVERIFY(!item->onhold);

    // Nothing on hold: no lines, but the file is written anew.
    QVERIFY(writeBytes(dir + QStringLiteral("/updates.xml"), readBytes(dir + QStringLiteral("/updates.xml")) + "\n\n"));
    const QByteArray padded = readBytes(dir + QStringLiteral("/updates.xml"));
    StdoutCapture quiet;
    QCOMPARE(data.release(dir + QStringLiteral("/"), true), QString());
    QCOMPARE(quiet.finish(), QByteArray());
    QVERIFY(readBytes(dir + QStringLiteral("/updates.xml")) != padded);
    // The object keeps the three items it read from the list.
    QCOMPARE(data.n_updates(), 3);
}

void TestUpdateMaintainer::releaseReadError()
{
    const QString dir = freshDir();
    CUpdateData data(nullptr);
    // With no list the error names the list path and suggests '-f'; a truncated XML gives a format
    // error.
    QCOMPARE(data.release(dir, false),
             QStringLiteral("Cannot open file\n     ") + dir + QStringLiteral("/updates.xml")
                 + QStringLiteral("\n     to read. For first update in series, use '-f' option."));
    QVERIFY(writeBytes(dir + QStringLiteral("/updates.xml"), "<updates><update>"));
    QCOMPARE(data.release(dir, false), QStringLiteral("Wrong XML format"));
}

void TestUpdateMaintainer::removeLastUpdate()
{
    const QString dir = freshDir();
    CUpdateData data(nullptr);
    data.suggestedId = QStringLiteral("stale");
    // Fails because there is no list, yet the stale suggested id is still cleared.
    QVERIFY(!data.removeLastUpdate(dir, false, false).isEmpty());   // no list file
    QCOMPARE(data.get_suggested_update_id(), QString());

    writeList(dir, {});
    data.suggestedId = QStringLiteral("stale");
    // An empty list removes nothing and returns no error.
    QCOMPARE(data.removeLastUpdate(dir, false, true), QString());
    QCOMPARE(data.get_suggested_update_id(), QString());

    writeList(dir, {{QStringLiteral("7.1-001"), false, QStringLiteral("1.1.26"), QStringLiteral("a"), 1},
                    {QStringLiteral("7.1-002"), true, QStringLiteral("2.1.26"), QStringLiteral("b"), 1}});
    QVERIFY(writeBytes(dir + QStringLiteral("/7.1-001.pck"), "one"));
    QVERIFY(writeBytes(dir + QStringLiteral("/7.1-002.pck"), "two"));
    {
        StdoutCapture out;
        // The newest update is removed even though it is held, its bundle is deleted and one line
        // is printed.
        QCOMPARE(data.removeLastUpdate(dir, false, true), QString());
        QCOMPARE(out.finish(), QByteArray(" --- update 7.1-002 removed\n"));
    }
    // The suggested id becomes the id just removed, ready to be built again.
    QCOMPARE(data.get_suggested_update_id(), QStringLiteral("7.1-002"));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/7.1-002.pck")));

    // The newest is released now: kept without force, removed with it.
    const QByteArray before = readBytes(dir + QStringLiteral("/updates.xml"));
    // 7.1-001 is now newest and released; with the second argument false it is refused and the
    // list and bundle stay.
    QCOMPARE(data.removeLastUpdate(dir, false, false), QStringLiteral("update released"));
    QCOMPARE(readBytes(dir + QStringLiteral("/updates.xml")), before);
    QVERIFY(QFile::exists(dir + QStringLiteral("/7.1-001.pck")));
    // With the second argument true the released update goes too, and the list is left with none.
    QCOMPARE(data.removeLastUpdate(dir + QStringLiteral("/"), true, false), QString());
    QCOMPARE(data.get_suggested_update_id(), QStringLiteral("7.1-001"));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/7.1-001.pck")));
    CUpdateData list(nullptr);
    QCOMPARE(list.readUpdates(dir + QStringLiteral("/updates.xml"), false), QString());
    QCOMPARE(list.n_updates(), 0);
}

void TestUpdateMaintainer::summary()
{
    const QString dir = freshDir();
    // Descriptions use brace markup; the test expects tables flattened, for example
    // "{table}{tr}{td}{b}Prog{/b}{/td}{td}text{/td}{/tr}{/table}" becoming "{b}Prog{/b} text
    // {br}".
    writeList(dir, {{QStringLiteral("7.1-001"), false, QStringLiteral("1.1.26"),
                     QStringLiteral("{table}{tr}{td}{b}Prog{/b}{/td}{td}text{/td}{/tr}{/table}"), 100},
                    {QStringLiteral("7.1-002"), false, QStringLiteral("2.1.26"),
                     QStringLiteral("{TABLE}{Tr}{TD align=\"right\"}caf\u00e9 \u20ac{/Td}{tD align=\"center\"}"
                                    "$IF_ADDON {i}x{/i} $ENDIF_ADDON{/td}{/TR}{/table}"), 200},
                    {QStringLiteral("7.1-003"), true, QStringLiteral("3.1.26"), QStringLiteral("held"), 300}});
    const QString file = dir + QStringLiteral("/summary.xml");
    CUpdateData data(nullptr);
    QCOMPARE(data.outputSummary(dir, file), QString());

    const QByteArray bytes = readBytes(file);
    // No XML declaration, and every byte is ASCII, so é comes out as &#xE9; and € as &#x20AC;.
    QVERIFY(!bytes.startsWith("<?xml"));
    for (char c : bytes)
        QVERIFY2(uchar(c) < 0x80, bytes.constData());
    QVERIFY(bytes.contains("caf&#xE9; &#x20AC;"));
    QVERIFY(bytes.contains("\n <version>v1.02</version>\n"));   // one blank per level

    QDomDocument doc;
    // Latin-1 decoding is enough because the file is ASCII; character references are resolved by
    // the parser.
    QVERIFY(doc.setContent(QString::fromLatin1(bytes)));
    const QDomElement root = doc.documentElement();
    QCOMPARE(root.tagName(), QStringLiteral("summary"));
    QStringList order;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        order.append(e.tagName());
    // Released updates follow version and lastdate, newest first; lastdate is the newest released
    // date.
    QCOMPARE(order, QStringList({"version", "lastdate", "update", "update"}));
    QCOMPARE(root.firstChildElement(QStringLiteral("lastdate")).text(), QStringLiteral("2.1.26"));
    const QDomElement first = root.firstChildElement(QStringLiteral("update"));
    const QDomElement second = first.nextSiblingElement(QStringLiteral("update"));
    QCOMPARE(first.firstChildElement(QStringLiteral("id")).text(), QStringLiteral("7.1-002"));
    QCOMPARE(first.firstChildElement(QStringLiteral("date")).text(), QStringLiteral("2.1.26"));
    QCOMPARE(first.firstChildElement(QStringLiteral("description")).text(),
             QStringLiteral("caf\u00e9 \u20ac $IF_ADDON {i}x{/i} $ENDIF_ADDON {br}"));
    QCOMPARE(first.firstChildElement(QStringLiteral("fullsize")).text(), QStringLiteral("200"));
    QCOMPARE(second.firstChildElement(QStringLiteral("id")).text(), QStringLiteral("7.1-001"));
    QCOMPARE(second.firstChildElement(QStringLiteral("description")).text(),
             QStringLiteral("{b}Prog{/b} text {br}"));

    // Nothing released: no last date, no updates.
    writeList(dir, {{QStringLiteral("7.1-001"), true, QStringLiteral("1.1.26"), QStringLiteral("a"), 1}});
    QCOMPARE(data.outputSummary(dir + QStringLiteral("/"), file), QString());
    QVERIFY(doc.setContent(QString::fromLatin1(readBytes(file))));
    // With every update held, the summary keeps only its version element.
    QCOMPARE(doc.documentElement().childNodes().count(), 1);
}

void TestUpdateMaintainer::summaryErrors()
{
    const QString dir = freshDir();
    CUpdateData data(nullptr);
    // A missing list fails before the summary file is created.
    QVERIFY(data.outputSummary(dir, dir + QStringLiteral("/s.xml")).startsWith(QStringLiteral("Cannot open file\n")));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/s.xml")));
    writeList(dir, {});
    const QString bad = dir + QStringLiteral("/no/such/dir/s.xml");
    // An output path in a missing folder gives the system's reason after the path.
    QCOMPARE(data.outputSummary(dir, bad),
             QStringLiteral("Cannot open file ") + bad + QStringLiteral(" for writing: No such file or directory"));
}

void TestUpdateMaintainer::inspectKnownBundle()
{
    // A bundle header written field by field, as the format lays it out.
    QByteArray bytes;
    {
        QDataStream s(&bytes, QIODevice::WriteOnly);
        // The stream version is fixed so the encoding of strings and lists is the one the reader
        // expects.
        s.setVersion(QDataStream::Qt_4_6);
        s << qint32(2) << QStringLiteral("7.1-001") << QStringLiteral("14.12.26")
          << QStringLiteral("desc") << QString() << QStringList() << QStringList()
          << QStringList() << QStringList() << QStringList() << QStringList() << QStringList()
          << QStringList();
    }
    // Big-endian 2, then the id's length in bytes: "7.1-001" is 7 UTF-16 characters, so 14.
    QCOMPARE(bytes.left(8), QByteArray("\0\0\0\2\0\0\0\x0e", 8));
    const QString path = freshDir() + QStringLiteral("/7.1-001.pck");
    QVERIFY(writeBytes(path, bytes));
    CUpdateData data(nullptr);
    StdoutCapture out;
    data.Inspect(path);
    // Only the version, id and date are printed, with id and date in quotes.
    QCOMPARE(out.finish(), QByteArray("\n Update Bundle Inspector\n ~~~~~~~~~~~~~~~~~~~~~~~\n\n"
                                      " Bundle format version:  2\n"
                                      " Bundle ID:              '7.1-001'\n"
                                      " Bundle Date:            '14.12.26'\n"));
}

void TestUpdateMaintainer::inspectDamaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("fields");
    // Holds just a version of 1 and nothing after it.
    QByteArray versionOnly;
    QByteArray hugeId;
    {
        QDataStream s(&versionOnly, QIODevice::WriteOnly);
        s << qint32(1);
    }
    {
        QDataStream s(&hugeId, QIODevice::WriteOnly);
        // Version 2, then a string length near 2 GB that the file cannot hold, then zero.
        s << qint32(2) << quint32(0x7FFFFFF0) << quint32(0);
    }
    QTest::newRow("empty file") << QByteArray() << QByteArray("0\n '' ''");
    QTest::newRow("version only") << versionOnly << QByteArray("1\n '' ''");
    QTest::newRow("identifier longer than the file") << hugeId << QByteArray("2\n '' ''");
    // "-" means no file is written at all, so the version reads as 0.
    QTest::newRow("missing file") << QByteArray("-") << QByteArray("0\n '' ''");
}

void TestUpdateMaintainer::inspectDamaged()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, fields);
    const QString path = freshDir() + QStringLiteral("/b.pck");
    if (bytes != "-")
        QVERIFY(writeBytes(path, bytes));
    CUpdateData data(nullptr);
    StdoutCapture out;
    data.Inspect(path);
    // fields holds the version on its first line and the quoted id and date, separated by a space,
    // on its second.
    const QList<QByteArray> parts = fields.split('\n');
    const QList<QByteArray> texts = parts.at(1).trimmed().split(' ');
    QCOMPARE(out.finish(), QByteArray("\n Update Bundle Inspector\n ~~~~~~~~~~~~~~~~~~~~~~~\n\n"
                                      " Bundle format version:  ") + parts.at(0)
                               + "\n Bundle ID:              " + texts.at(0)
                               + "\n Bundle Date:            " + texts.at(1) + "\n");
}

QTEST_GUILESS_MAIN(TestUpdateMaintainer)
#include "tst_update_maintainer.moc"
