// Damaged bundles, hostile bundles and full disks: each must leave the installation, the
// restore data and everything outside the installation as they were.

#include "update/update_data.h"
#include "update/update_item.h"
#include "tree_snapshot.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

using treesnap::RawBundle;
using treesnap::Tree;

namespace {

// Tests that the update code leaves the installation, the restore data and everything else under
// the temporary directory untouched when a bundle is truncated, has flipped bits, names paths that
// leave the installation, or meets a disk that runs out of room. initTestCase builds a source
// tree, a restore template and a hand-laid good bundle, then takes snapshots that checkUnchanged
// and outsideSnapshot compare against later. Each damaged or hostile case rebuilds the bytes from
// that good bundle, writes them to pkg through applyLocal and diffs the trees afterwards. The
// full-disk cases run a separate driver process with a file size cap, or mount a small tmpfs, and
// use nothingLost to accept either an unrecorded, unchanged state or a recorded update that rolls
// back cleanly.
const QString kId = QStringLiteral("001");

// Appends a trailing slash when one is missing, because the update calls are given directories
// that they join with file names by plain concatenation, as in dir + "restores.xml".
QString slash(const QString& dir)
{
    return dir.endsWith('/') ? dir : dir + "/";
}

// Names the restore list file and the restore bundle extension, so a restore bundle for id 001 is
// expected as 001.rst next to restores.xml.
void setupRestoreList(CUpdateData& list)
{
    list.listFileName = QStringLiteral("restores.xml");
    list.bundleExt = QStringLiteral(".rst");
}

// Handler that was active before quietUncompress was installed; every message that is not filtered
// out is passed on to it.
QtMessageHandler g_previousHandler = nullptr;

// Damaged contents make qUncompress warn once per field; thousands of those would
// bury the test's own output.
void quietUncompress(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Only warnings whose text begins with "qUncompress:" are dropped; every other message,
    // including other warnings, still reaches the previous handler.
    if (type == QtWarningMsg && text.startsWith(QLatin1String("qUncompress:")))
        return;
    g_previousHandler(type, context, text);
}

// Result of one driver run: exitCode stays -1 when the process did not start, did not finish
// within the timeout, or did not exit normally.
struct DriverRun {
    int exitCode = -1;
    QString stderrText;
};

} // namespace

class TestUpdateFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void truncatedBundles();
    void flippedHeaderBits();
    void flippedContentsBits();
    void flippedBitsFailMd5();
    void truncatedRestoreBundle();
    void hugeCounts_data();
    void hugeCounts();

    void hostileBundles_data();
    void hostileBundles();
    void plantedLinkDoesNotEscape();
    void damagedLateFieldChangesNothing();
    void bytesAfterAStreamAreSkipped_data();
    void bytesAfterAStreamAreSkipped();

    void fullDiskWhileWritingRestoreBundle();
    void fullDiskWhileApplying();
    void fullDiskWhileRollingBack();
    void fullDiskWhileWritingRestoreList();
    void fullDiskWhileWritingList();
    void fullDiskWhileRemovingUpdate();
    void fullTmpfsWhileApplying();
    void fullDiskWhileUncompressingChangesNothing();

private:
    // All paths hang off the temporary directory; inst(), restoreDir() and pkgDir() end in a slash
    // because callers append file names directly.
    QString path(const QString& rel) const { return m_dir.path() + "/" + rel; }
    QString inst() const { return path("inst") + "/"; }
    QString restoreDir() const { return path("restore") + "/"; }
    QString pkgDir() const { return path("pkg") + "/"; }
    // Bundle with one entry in each list and an empty copy field, so every header field and both
    // kinds of contents field exist in the layout that the bit-flip tests walk.
    RawBundle goodBundle() const;
    void resetAll();
    // Writes the bundle bytes as pkg/001.pck and applies them against a freshly read restore list;
    // an empty md5 leaves detection to the reader. Returns the error text, empty on success.
    QString applyLocal(const QByteArray& bundle, const QString& md5, QString const& installDir = QString(),
                       QString const& restore = QString());
    // Returns a message describing the first tree that differs from the snapshots taken in
    // initTestCase, or an empty string when nothing changed.
    QString checkUnchanged(const QString& what);
    Tree outsideSnapshot() const;
    DriverRun runDriver(const QStringList& args, qint64 fileSizeLimit);
    QString nothingLost(const QString& in, const QString& rs, const Tree& before, const Tree& restoreBefore,
                        bool& recorded);
    bool makeRestoreRecords(const QString& dir, int records, int descriptionSize);
    bool makeServerBundle(const QString& dir, const QStringList& copyTargets, const QStringList& copySources);

    // Root of every tree the tests create; each top-level directory under it is either excluded in
    // outsideSnapshot or counted as outside.
    QTemporaryDir m_dir;
    // Path of the driver executable, empty when VELX_KILL_DRIVER was not defined at build time;
    // the driver-based tests skip in that case.
    QString m_driver;
    // Serialised bytes of m_goodLayout, the starting point of every damaged variant.
    QByteArray m_good;
    // Layout of the good bundle, including headerFields (offsets of count and length fields) and
    // contents (offset and size of each contents field).
    RawBundle m_goodLayout;
    // Snapshots taken after the first resetAll; they describe the state every failed apply must
    // leave behind.
    Tree m_inst;
    Tree m_restore;
    Tree m_outside;
    // Mount point of the tmpfs, kept so cleanup can detach it even when a check in
    // fullTmpfsWhileApplying fails part way.
    QString m_mounted;
};

void TestUpdateFaults::initTestCase()
{
#ifdef VELX_KILL_DRIVER
    // Without this define m_driver stays empty and each driver-based test calls QSKIP.
    m_driver = QStringLiteral(VELX_KILL_DRIVER);
#endif
    QVERIFY(m_dir.isValid());
    // Installed once for the whole run, since the damaged contents tests trigger uncompress
    // warnings in large numbers.
    g_previousHandler = qInstallMessageHandler(quietUncompress);
    using namespace treesnap;
    // orig is the template for every installation: plain files with varied modes, a read-only
    // file, a relative link and links that point out of the tree (esc to the outside directory,
    // flink to an outside file, dlink to an outside path that does not exist, pdir/olink inside an
    // ordinary directory).
    const QString o = path("orig");
    QVERIFY(writeFile(o + "/a.txt", makeData(1, 600, true), 0644));
    QVERIFY(writeFile(o + "/b.txt", makeData(2, 300, false), 0600));
    QVERIFY(writeFile(o + "/bin/run", makeData(3, 400, true), 0755));
    QVERIFY(writeFile(o + "/dir/x", "x", 0644));
    QVERIFY(writeFile(o + "/dir/y", "y", 0444));
    QVERIFY(symlink("a.txt", o + "/link"));
    // Files under outside are the ones the hostile cases try to overwrite, remove or chmod;
    // outsideSnapshot sees them because outside is not an excluded top-level name.
    QVERIFY(writeFile(path("outside/victim.txt"), "victim\n", 0644));
    QVERIFY(writeFile(path("outside/sub/victim2.txt"), "victim2\n", 0600));
    QVERIFY(symlink(path("outside"), o + "/esc"));
    QVERIFY(symlink(path("outside/victim.txt"), o + "/flink"));
    QVERIFY(symlink(path("outside/new-through-dangling"), o + "/dlink"));
    QVERIFY(writeFile(o + "/pdir/own", "own", 0644));
    QVERIFY(symlink(path("outside"), o + "/pdir/olink"));

    // The restore template holds the restore list from an update bundle built with id 000 and no
    // contents, giving every test a readable restores.xml to start from.
    QDir().mkpath(path("restore-template"));
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    const QString error = restore.makeUpdateBundle(slash(path("restore-template")), "000", false, false,
                                                   "01/01/2026", "older", {}, {}, {}, {}, {}, {}, {}, {}, {},
                                                   {}, QString(), false, false);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The layout must be built before any _data function runs, since hugeCounts_data reads
    // m_goodLayout.copyNames.
    m_goodLayout = goodBundle();
    m_good = m_goodLayout.toBytes();
    // Snapshots are taken straight after resetAll, so they record the state that later resetAll
    // calls bring back.
    resetAll();
    m_inst = treesnap::snapshot(inst());
    m_restore = treesnap::snapshot(restoreDir());
    m_outside = outsideSnapshot();

    // The hand-built bundle must be one that applies: otherwise every damaged variant
    // would fail for the wrong reason.
    QVERIFY(treesnap::copyTree(path("orig"), path("inst-ok")));
    // inst-ok and restore-ok end with the update applied and its 001.rst restore bundle written;
    // truncatedRestoreBundle reuses both.
    QVERIFY(treesnap::copyTree(path("restore-template"), path("restore-ok")));
    const QString ok = applyLocal(m_good, treesnap::md5Hex(m_good), slash(path("inst-ok")),
                                  slash(path("restore-ok")));
    QVERIFY2(ok.isEmpty(), qPrintable(ok));
    // Index 1 of copyData is new.txt, a file absent from orig, so matching content shows the copy
    // list was really applied.
    QCOMPARE(treesnap::readFile(path("inst-ok/new.txt")), m_goodLayout.copyData.at(1));
    QVERIFY(QFileInfo::exists(path("restore-ok/001.rst")));
}

void TestUpdateFaults::cleanup()
{
    // Runs after every test function; MNT_DETACH unmounts lazily so a mount still in use does not
    // make the unmount fail.
    if (!m_mounted.isEmpty()) {
        ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
        m_mounted.clear();
    }
}

RawBundle TestUpdateFaults::goodBundle() const
{
    using namespace treesnap;
    // The lists mirror orig: dir/x is removed, dir is backed up, b.txt gets mode 644 and is
    // replaced, link2 points at a.txt, and bin/run carries the ":exe" suffix in its copy name.
    RawBundle b;
    b.id = kId;
    b.date = "16/12/2026";
    b.description = "damage test";
    b.message = QString();
    b.removeList = QStringList{"dir/x"};
    b.backupList = QStringList{"dir"};
    b.permList = QStringList{"b.txt:644"};
    b.linkNames = QStringList{"link2"};
    b.linkTargets = QStringList{"a.txt"};
    b.commands = QStringList{"true"};
    b.copyNames = QStringList{"a.txt", "new.txt", "bin/run:exe", "empty.txt"};
    // The fourth copy, empty.txt, has no data, so its contents field holds only its length.
    b.copyData = QList<QByteArray>{makeData(11, 700, true), makeData(12, 500, false), makeData(13, 300, true), QByteArray()};
    b.replaceNames = QStringList{"b.txt"};
    b.replaceData = QList<QByteArray>{makeData(14, 400, false)};
    return b;
}

void TestUpdateFaults::resetAll()
{
    // Rebuilds inst and restore from orig and restore-template, then deletes and recreates pkg
    // empty so no bundle from an earlier case is left there.
    QVERIFY(treesnap::copyTree(path("orig"), path("inst")));
    QVERIFY(treesnap::copyTree(path("restore-template"), path("restore")));
    QDir(path("pkg")).removeRecursively();
    QDir().mkpath(path("pkg"));
}

QString TestUpdateFaults::applyLocal(const QByteArray& bundle, const QString& md5, QString const& installDir,
                                     QString const& restore)
{
    // An empty restore argument falls back to the shared restore directory; initTestCase passes
    // restore-ok instead.
    const QString dir = restore.isEmpty() ? restoreDir() : restore;
    QFile f(pkgDir() + kId + ".pck");
    // Errors from this harness start with "test could not", keeping them apart from errors
    // returned by the update code.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bundle) != bundle.size())
        return "test could not write the bundle";
    f.close();
    CUpdateData server(nullptr);
    CUpdateData restoreList(nullptr);
    setupRestoreList(restoreList);
    // The restore list is reread on every call so each apply starts from the list currently on
    // disk.
    const QString error = restoreList.readUpdates(dir + "restores.xml", true);
    if (!error.isEmpty())
        return "test could not read the restore list: " + error;
    return server.applyUpdate(kId, md5, pkgDir(), installDir.isEmpty() ? inst() : installDir, &restoreList, dir,
                              false, false);
}

QString TestUpdateFaults::checkUnchanged(const QString& what)
{
    // Only the first differing tree is reported; later trees are not checked once one differs.
    QStringList d = treesnap::diff(m_inst, treesnap::snapshot(inst()));
    if (!d.isEmpty())
        return what + ": installation changed:\n" + d.join('\n');
    d = treesnap::diff(m_restore, treesnap::snapshot(restoreDir()));
    if (!d.isEmpty())
        return what + ": restore directory changed:\n" + d.join('\n');
    d = treesnap::diff(m_outside, outsideSnapshot());
    if (!d.isEmpty())
        return what + ": outside changed:\n" + d.join('\n');
    return QString();
}

// Everything in the test directory but the installation, the restore directory and
// the package directory.
Tree TestUpdateFaults::outsideSnapshot() const
{
    // Keys are paths relative to m_dir, so section 0 is the top-level directory. Excluded are the
    // trees tests change on purpose: inst, restore, pkg, any name ending in -ok, fs, inst-rb, rb,
    // tfs and tmpfs. orig, outside, restore-template and any new top-level name such as inst-evil
    // stay in, so a write there shows up as a change.
    Tree all = treesnap::snapshot(m_dir.path());
    Tree out;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        const QString top = it.key().section('/', 0, 0);
        if (top != "inst" && top != "restore" && top != "pkg" && !top.endsWith("-ok") && top != "fs"
            && top != "inst-rb" && top != "rb"
            && top != "tfs" && top != "tmpfs")
            out.insert(it.key(), it.value());
    }
    return out;
}

// --- damaged bundles: applied without an MD5, so the reader itself must notice

void TestUpdateFaults::truncatedBundles()
{
    // Every prefix is tried one byte at a time up to 400 bytes, then every third byte. For a
    // 1000-byte bundle that is 400 cuts plus 200 more, 600 in all; the final check demands more
    // than 500, so the good bundle must exceed roughly 700 bytes.
    int tried = 0;
    for (int cut = 0; cut < m_good.size(); cut += cut < 400 ? 1 : 3) {
        // No MD5 is given, so a truncated bundle must be caught by the reader itself, and each cut
        // must both report an error and leave all three trees as they were.
        const QString error = applyLocal(m_good.left(cut), QString());
        const QString where = QString("truncated at %1 of %2").arg(cut).arg(m_good.size());
        QVERIFY2(!error.isEmpty(), qPrintable(where + ": no error"));
        const QString problem = checkUnchanged(where);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        ++tried;
    }
    QVERIFY(tried > 500);
}

void TestUpdateFaults::flippedHeaderBits()
{
    // High bits of every count and length field: each makes a count larger than the
    // bytes left, which the reader must refuse rather than trust.
    for (qint64 at : m_goodLayout.headerFields) {
        // Four bits per field, from the top bit of its byte down to the lowest, so both a huge
        // value and a small off-by-one change are tried at every header field.
        for (int bit : {0x80, 0x40, 0x10, 0x01}) {
            QByteArray bad = m_good;
            // headerFields holds byte offsets into m_good; each variant changes exactly one bit
            // and starts again from a fresh copy of the good bytes.
            bad[int(at)] = char(bad[int(at)] ^ bit);
            const QString where = QString("bit %1 of the field at %2").arg(bit, 0, 16).arg(at);
            const QString error = applyLocal(bad, QString());
            QVERIFY2(!error.isEmpty(), qPrintable(where + ": no error"));
            const QString problem = checkUnchanged(where);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
    }
}

void TestUpdateFaults::flippedContentsBits()
{
    int tried = 0;
    for (const auto& field : m_goodLayout.contents) {
        // Each contents field is a 4-byte length followed by the compressed data, whose own first
        // 4 bytes state the uncompressed size, as qCompress writes them.
        const int lengthAt = int(field.first);
        const int dataAt = lengthAt + 4;
        const int size = int(field.second);
        // the field's length, the stated length, the zlib stream except its last deflate
        // byte (whose padding bits carry nothing), and the checksum at its end
        QVector<int> spots = {lengthAt, dataAt, dataAt + 3};
        // After the stated length, every fifth byte is flipped, stopping before the last deflate
        // byte. For a field of size 20 this adds dataAt+4, dataAt+9 and dataAt+14, and the size >
        // 8 step then adds dataAt+19 in the checksum.
        for (int i = dataAt + 4; i < dataAt + size - 5; i += 5)
            spots << i;
        if (size > 8)
            spots << dataAt + size - 1;
        for (int spot : spots) {
            QByteArray bad = m_good;
            // The length byte gets 0x40 and the stated-length byte 0x08; other spots use the bit
            // given by their offset modulo 8, so offset 21 flips 0x20 and offsets spread over all
            // eight bits.
            const int bit = spot == lengthAt ? 0x40 : spot == dataAt ? 0x08 : 1 << (spot % 8);
            bad[spot] = char(bad[spot] ^ bit);
            const QString where = QString("bit %1 at %2 (contents field at %3)").arg(bit).arg(spot).arg(lengthAt);
            const QString error = applyLocal(bad, QString());
            QVERIFY2(!error.isEmpty(), qPrintable(where + ": no error"));
            const QString problem = checkUnchanged(where);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            ++tried;
        }
    }
    // Guards against a layout with too few contents fields, where the loop would pass while trying
    // almost nothing.
    QVERIFY(tried > 50);
}

void TestUpdateFaults::flippedBitsFailMd5()
{
    const QString md5 = treesnap::md5Hex(m_good);
    // Spots cover the first byte, one early byte, a byte just after the second header field, the
    // middle and the last byte; with the MD5 of the good bytes, each must fail on the checksum
    // before anything is written.
    for (int spot : {0, 7, int(m_goodLayout.headerFields.at(1)) + 5, m_good.size() / 2, m_good.size() - 1}) {
        QByteArray bad = m_good;
        bad[spot] = char(bad[spot] ^ 0x04);
        const QString error = applyLocal(bad, md5);
        // The error must start with the MD5 text, showing the sum is compared before the bundle is
        // read or applied.
        QVERIFY2(error.startsWith("MD5 sum mismatch"), qPrintable(error));
        const QString problem = checkUnchanged(QString("md5 flip at %1").arg(spot));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
}

// A damaged restore bundle: rolling back with it must change nothing either.
void TestUpdateFaults::truncatedRestoreBundle()
{
    // Depends on initTestCase having applied the good bundle to inst-ok, which left 001.rst in
    // restore-ok.
    const QString dir = slash(path("restore-ok"));
    const QByteArray whole = treesnap::readFile(dir + "001.rst");
    QVERIFY(treesnap::bundleIsWhole(whole));
    QVERIFY(treesnap::copyTree(path("inst-ok"), path("inst-rb")));
    const Tree before = treesnap::snapshot(path("inst-rb"));
    QDir().mkpath(path("rb"));
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    // The step keeps about 300 cuts regardless of size: a 6000-byte restore bundle is cut every 20
    // bytes, and one shorter than 300 bytes at every byte.
    for (int cut = 0; cut < whole.size(); cut += qMax(1, whole.size() / 300)) {
        QFile f(path("rb/001.rst"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(f.write(whole.left(cut)) == cut);
        f.close();
        // The rollback call form used throughout: the restore bundle directory as package source,
        // no restore list, no restore directory and the last flag set.
        const QString error = restore.applyUpdate(kId, QString(), slash(path("rb")), slash(path("inst-rb")),
                                                  nullptr, QString(), false, true);
        QVERIFY2(!error.isEmpty(), qPrintable(QString("restore bundle cut at %1: no error").arg(cut)));
        // Only the installation is compared here, since rb and inst-rb are excluded from the
        // outside snapshot.
        const QStringList d = treesnap::diff(before, treesnap::snapshot(path("inst-rb")));
        QVERIFY2(d.isEmpty(), qPrintable(QString("cut at %1 changed the installation:\n").arg(cut) + d.join('\n')));
    }
}

void TestUpdateFaults::hugeCounts_data()
{
    // field: 0 the identifier's length, 1 the remove list's count, 2 the copy names' count
    QTest::addColumn<int>("field");
    // Counts are written raw into the chosen 4-byte field, so values such as 0xFFFFFFFF reach the
    // reader as they are.
    QTest::addColumn<quint32>("count");
    QTest::newRow("id length 0x7ffffffe") << 0 << 0x7FFFFFFEu;
    QTest::newRow("remove list 0x7fffffff") << 1 << 0x7FFFFFFFu;
    QTest::newRow("remove list 0x40000000") << 1 << 0x40000000u;
    QTest::newRow("remove list 0xffffffff") << 1 << 0xFFFFFFFFu;
    QTest::newRow("copy names 0x10000000") << 2 << 0x10000000u;
    // With four copy names this writes 9: close to the truth yet still more entries than the
    // bundle holds.
    QTest::newRow("copy names 5 beyond") << 2 << quint32(m_goodLayout.copyNames.size() + 5);
}

void TestUpdateFaults::hugeCounts()
{
    QFETCH(int, field);
    QFETCH(quint32, count);
    // headerFields holds the four texts' lengths, then each list's count followed by
    // its strings' lengths: remove, backup, permission, link names, link targets,
    // commands, copy names, replace names
    const RawBundle& b = m_goodLayout;
    // The four leading text lengths occupy indexes 0 to 3, so the remove list's count sits at
    // index 4.
    const int removeCount = 4;
    int copyCount = removeCount;
    // Each list before the copy names adds its count plus one length per string. In the good
    // bundle each of these six lists has one entry, giving 4 + 6 × 2 = 16 as the index of the copy
    // names' count.
    for (const QStringList* l : {&b.removeList, &b.backupList, &b.permList, &b.linkNames, &b.linkTargets,
                                 &b.commands})
        copyCount += 1 + l->size();
    const int index = field == 0 ? 0 : field == 1 ? removeCount : copyCount;
    const int at = int(b.headerFields.at(index));
    QByteArray bad = m_good;
    // The count is stored big-endian: k = 0 takes bits 24 to 31, so 0x7FFFFFFE is written as 7F FF
    // FF FE.
    for (int k = 0; k < 4; ++k)
        bad[at + k] = char((count >> (24 - 8 * k)) & 0xFF);
    const QString error = applyLocal(bad, QString());
    QVERIFY2(!error.isEmpty(), "a huge count gave no error");
    const QString problem = checkUnchanged(QTest::currentDataTag());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// --- hostile bundles, with a correct MD5: nothing outside may change

void TestUpdateFaults::hostileBundles_data()
{
    // Each row adds one entry to one list: list selects which (copy, replace, remove, perm, link
    // or date), target is used only for links, and refused says whether the whole bundle must be
    // rejected with nothing changed.
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("refused");

    const QString out = path("outside");
    QTest::newRow("copy ../") << "copy" << "../outside/pwned" << "" << true;
    QTest::newRow("copy sub/../../") << "copy" << "dir/../../outside/pwned" << "" << true;
    QTest::newRow("copy absolute outside") << "copy" << out + "/pwned" << "" << true;
    QTest::newRow("copy over existing outside") << "copy" << "../outside/victim.txt" << "" << true;
    QTest::newRow("replace ../") << "replace" << "../outside/victim.txt" << "" << true;
    QTest::newRow("replace absolute") << "replace" << out + "/victim.txt" << "" << true;
    QTest::newRow("remove ../") << "remove" << "../outside/victim.txt" << "" << true;
    QTest::newRow("remove absolute") << "remove" << out + "/sub" << "" << true;
    QTest::newRow("remove ..") << "remove" << ".." << "" << true;
    QTest::newRow("permission ../") << "perm" << "../outside/victim.txt:777" << "" << true;
    QTest::newRow("permission absolute dir") << "perm" << out + ":777" << "" << true;
    QTest::newRow("link name ../") << "link" << "../outside/newlink" << "/etc/passwd" << true;
    QTest::newRow("link name absolute") << "link" << out + "/newlink" << "/etc/passwd" << true;
    // chopped(1) drops inst()'s trailing slash, giving a sibling directory named inst-evil; a
    // check by plain string prefix would wrongly accept it as inside inst.
    QTest::newRow("absolute prefix look-alike") << "copy" << inst().chopped(1) + "-evil/pwned" << "" << true;
    QTest::newRow("relative prefix look-alike") << "copy" << "../inst-evil/pwned" << "" << true;
    // a date the restore list could not read back
    QTest::newRow("date empty") << "date" << "" << "" << true;
    // "(null)" is a marker in the data; hostileBundles turns it into a null QString, as distinct
    // from the empty one in the row above.
    QTest::newRow("date null") << "date" << "(null)" << "" << true;
    QTest::newRow("date blanks") << "date" << " \t " << "" << true;
    // names that stay inside but reach outside through a link already in the installation
    QTest::newRow("copy through link dir") << "copy" << "esc/pwned" << "" << false;
    QTest::newRow("copy through link dir, new subdir") << "copy" << "esc/newsub/pwned" << "" << false;
    QTest::newRow("copy over existing through link") << "copy" << "esc/victim.txt" << "" << false;
    QTest::newRow("replace through link dir") << "replace" << "esc/victim.txt" << "" << false;
    QTest::newRow("remove through link dir") << "remove" << "esc/victim.txt" << "" << false;
    QTest::newRow("remove dir through link") << "remove" << "esc/sub" << "" << false;
    QTest::newRow("permission through link dir") << "perm" << "esc/victim.txt:777" << "" << false;
    QTest::newRow("permission on link to dir") << "perm" << "esc:777" << "" << false;
    QTest::newRow("permission on link to file") << "perm" << "flink:777" << "" << false;
    QTest::newRow("permission on dir holding a link") << "perm" << "pdir:777" << "" << false;
    QTest::newRow("link inside link dir") << "link" << "esc/newlink" << "/etc/passwd" << false;
    QTest::newRow("copy onto link to outside file") << "copy" << "flink" << "" << false;
    QTest::newRow("copy onto dangling link") << "copy" << "dlink" << "" << false;
    QTest::newRow("replace onto link to outside file") << "replace" << "flink" << "" << false;
}

void TestUpdateFaults::hostileBundles()
{
    QFETCH(QString, list);
    QFETCH(QString, entry);
    QFETCH(QString, target);
    QFETCH(bool, refused);
    // Every row starts from fresh trees, since rows that need not be refused may change the
    // installation.
    resetAll();
    RawBundle b;
    b.id = kId;
    b.date = "16/12/2026";
    b.description = "hostile";
    // a harmless change first, so a refusal is seen to come before anything changes
    b.copyNames = QStringList{"a.txt"};
    b.copyData = QList<QByteArray>{"changed"};
    if (list == "copy") {
        b.copyNames << entry;
        b.copyData << QByteArray("pwned\n");
    } else if (list == "replace") {
        b.replaceNames << entry;
        b.replaceData << QByteArray("pwned\n");
    } else if (list == "remove") {
        b.removeList << entry;
    } else if (list == "perm") {
        b.permList << entry;
    } else if (list == "link") {
        b.linkNames << entry;
        b.linkTargets << target;
    } else if (list == "date") {
        // Only the date is altered in the date rows; the harmless copy of a.txt is still in the
        // bundle.
        b.date = entry == "(null)" ? QString() : entry;
    }
    const QByteArray bytes = b.toBytes();
    // The MD5 matches the hostile bytes, so any refusal must come from the path or date checks
    // rather than from the checksum.
    const QString error = applyLocal(bytes, treesnap::md5Hex(bytes));
    const QStringList d = treesnap::diff(m_outside, outsideSnapshot());
    QVERIFY2(d.isEmpty(), qPrintable("outside changed:\n" + d.join('\n')));
    // Guards against an entry such as ".." that could remove or replace the installation directory
    // itself.
    QVERIFY(QFileInfo(inst()).isDir());
    if (refused) {
        QVERIFY2(!error.isEmpty(), "a path outside the installation was not refused");
        const QString problem = checkUnchanged("refused bundle");
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
}

// A first bundle plants a link to the outside (link targets may point anywhere); a
// second one then writes, removes and changes modes through it. Rolling both back
// must not reach outside either.
void TestUpdateFaults::plantedLinkDoesNotEscape()
{
    // Planting share/escape must succeed, since link targets are not checked; the test depends on
    // that link existing for the second bundle to use.
    resetAll();
    RawBundle plant;
    plant.id = kId;
    plant.date = "1";
    plant.description = "plant";
    plant.linkNames = QStringList{"share/escape"};
    plant.linkTargets = QStringList{path("outside")};
    QByteArray bytes = plant.toBytes();
    QString error = applyLocal(bytes, treesnap::md5Hex(bytes));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QFileInfo(inst() + "share/escape").isSymLink());

    RawBundle attack;
    attack.id = "002";
    attack.date = "2";
    attack.description = "attack";
    // Every kind of change goes through the planted link: new and overwriting copies, a replace
    // and a removal in a subdirectory, mode changes on the link, on a file behind it and on its
    // parent, and a new link behind it.
    attack.copyNames = QStringList{"share/escape/pwned", "share/escape/victim.txt"};
    attack.copyData = QList<QByteArray>{"pwned", "pwned"};
    attack.replaceNames = QStringList{"share/escape/sub/victim2.txt"};
    attack.replaceData = QList<QByteArray>{"pwned"};
    attack.removeList = QStringList{"share/escape/sub"};
    attack.permList = QStringList{"share/escape:777", "share/escape/victim.txt:777", "share:777"};
    attack.linkNames = QStringList{"share/escape/newlink"};
    attack.linkTargets = QStringList{"/etc/passwd"};
    bytes = attack.toBytes();
    QFile f(pkgDir() + "002.pck");
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();
    CUpdateData server(nullptr);
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    QVERIFY(restore.readUpdates(restoreDir() + "restores.xml", false).isEmpty());
    // The result of this apply is not checked: refusing or partly applying are both acceptable, as
    // long as outside stays the same.
    server.applyUpdate("002", treesnap::md5Hex(bytes), pkgDir(), inst(), &restore, restoreDir(), false, false);
    QStringList d = treesnap::diff(m_outside, outsideSnapshot());
    QVERIFY2(d.isEmpty(), qPrintable("outside changed by the attack:\n" + d.join('\n')));

    // Roll back whatever was recorded, newest first.
    for (const QString& id : {QString("002"), kId}) {
        CUpdateData r(nullptr);
        setupRestoreList(r);
        QVERIFY(r.readUpdates(restoreDir() + "restores.xml", false).isEmpty());
        // A bundle that was refused left no record, so there is nothing to roll back for it.
        if (!r.findUpdate(id))
            continue;
        r.applyUpdate(id, QString(), restoreDir(), inst(), nullptr, QString(), false, true);
        r.removeUpdate(id, restoreDir(), false);
        d = treesnap::diff(m_outside, outsideSnapshot());
        QVERIFY2(d.isEmpty(), qPrintable("outside changed by rolling back " + id + ":\n" + d.join('\n')));
    }
    // After both rollbacks the installation must equal the original snapshot, using the same extra
    // flag as nothingLost's final comparison.
    d = treesnap::diff(m_inst, treesnap::snapshot(inst()), true);
    QVERIFY2(d.isEmpty(), qPrintable("rolling back did not give the old tree:\n" + d.join('\n')));
}

// A bundle made damaged, with the MD5 of its damaged bytes: the damage lies near the end
// of a large field late in the bundle, after files that would go to new directories.
void TestUpdateFaults::damagedLateFieldChangesNothing()
{
    using namespace treesnap;
    resetAll();
    RawBundle b = goodBundle();
    // fresh/deep/large.bin needs two new directories, and dir/y overwrites a read-only file; both
    // come before the damaged field, so an apply that wrote as it read would already have changed
    // the tree.
    b.copyNames << "fresh/deep/large.bin" << "dir/y";
    b.copyData << makeData(41, 900000, false) + makeData(42, 900000, true) << makeData(43, 600000, true);
    QByteArray bytes = b.toBytes();
    // contents lists copy fields before replace fields, so index copyNames.size() - 1, here 5, is
    // the field for dir/y.
    const auto field = b.contents.at(b.copyNames.size() - 1);
    // Data starts 4 bytes after the field's length; size - 8 lands four bytes before the 4-byte
    // checksum at the end, inside the deflate stream.
    const int spot = int(field.first + 4 + field.second - 8);
    bytes[spot] = char(bytes[spot] ^ 0x10);
    QFile f(pkgDir() + kId + ".pck");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size());
    f.close();
    CUpdateData server(nullptr);
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    QVERIFY(restore.readUpdates(restoreDir() + "restores.xml", false).isEmpty());
    // Starts as true so the assertion below shows applyUpdate itself reported that nothing
    // changed.
    bool changed = true;
    const QString error = server.applyUpdate(kId, md5Hex(bytes), pkgDir(), inst(), &restore, restoreDir(),
                                             false, false, &changed);
    // The MD5 matches the damaged bytes, so the damage can only be found by decompressing, and the
    // test expects that to happen before the first change.
    QVERIFY2(error.startsWith("Damaged package"), qPrintable(error));
    QVERIFY(!changed);
    const QString problem = checkUnchanged("damaged late field");
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestUpdateFaults::bytesAfterAStreamAreSkipped_data()
{
    // contents indexes copy fields first, then replace fields: with goodBundle, 0 to 3 are the
    // four copies and 4 is the replace of b.txt.
    QTest::addColumn<int>("field");   // the contents field that carries them
    QTest::addColumn<int>("size");
    QTest::newRow("junk after a file's stream, then a second file") << 0 << 37;
    // 300 << 10 is 307200 bytes, enough to cover at least one read of the reader's buffer with
    // junk.
    QTest::newRow("a buffer's worth after a file's stream, then more files") << 1 << (300 << 10);
    QTest::newRow("junk after the last copy, then a replace") << 3 << 5;
    QTest::newRow("junk after the last field") << 4 << 11;
}

// A contents field may hold bytes after its zlib stream: they are read past, so the
// next field is read from its own start and every file is written whole.
void TestUpdateFaults::bytesAfterAStreamAreSkipped()
{
    QFETCH(int, field);
    QFETCH(int, size);
    resetAll();
    RawBundle b = goodBundle();
    // Without data, field 3 would have no zlib stream for junk to follow.
    b.copyData[3] = "no longer empty";  // an empty field holds its length alone
    // The seed 50 + field gives each row different junk bytes.
    b.junkAfter.insert(field, treesnap::makeData(quint32(50 + field), size, false));
    const QByteArray bytes = b.toBytes();
    const QString error = applyLocal(bytes, treesnap::md5Hex(bytes));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (int i = 0; i < b.copyNames.size(); ++i)
        QCOMPARE(treesnap::readFile(inst() + CInstallPath::pathPart(b.copyNames.at(i))), b.copyData.at(i));
    QCOMPARE(treesnap::readFile(inst() + "b.txt"), b.replaceData.at(0));
}

// --- full disk, through a child whose file sizes are capped

DriverRun TestUpdateFaults::runDriver(const QStringList& args, qint64 fileSizeLimit)
{
    // The cap travels to the driver through VELX_FSIZE_LIMIT; the runs that must succeed pass 0.
    DriverRun r;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELX_FSIZE_LIMIT", QString::number(fileSizeLimit));
    p.setProcessEnvironment(env);
    p.start(m_driver, args);
    // 10 seconds to start and 60 to finish; either timeout, or a crash, leaves exitCode at -1 so
    // the exitCode checks fail.
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000))
        return r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.stderrText = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    return r;
}

// A restore list with many long records, so that writing it needs more room than a
// small restore bundle does.
bool TestUpdateFaults::makeRestoreRecords(const QString& dir, int records, int descriptionSize)
{
    // Records 000-0000 to 000-0119 each carry a description of descriptionSize characters; 120
    // records of 800 characters give a list of more than 90000 bytes, as
    // fullDiskWhileWritingRestoreList checks.
    CUpdateData list(nullptr);
    setupRestoreList(list);
    for (int i = 0; i < records; ++i) {
        auto* item = new CUpdateItem;
        item->id = QString("000-%1").arg(i, 4, 10, QChar('0'));
        item->date = "01/01/2026";
        item->description = QString::fromLatin1(treesnap::makeData(quint32(i), descriptionSize, true));
        // The checksum of each record is the MD5 of its id; no restore bundle with that content
        // exists.
        item->checksum = treesnap::md5Hex(item->id.toLatin1());
        item->size = 100;
        item->fullsize = 100;
        list.items.append(item);
    }
    QDir().mkpath(dir);
    return list.writeUpdates(slash(dir) + "restores.xml").isEmpty();
}

bool TestUpdateFaults::makeServerBundle(const QString& dir, const QStringList& copyTargets,
                                        const QStringList& copySources)
{
    QDir().mkpath(dir);
    CUpdateData server(nullptr);
    // The server bundle holds the given copies plus fixed entries that also appear in goodBundle's
    // lists, so every run also removes, changes modes and adds a link.
    const QString error = server.makeUpdateBundle(slash(dir), kId, false, false, "16/12/2026", "full disk",
                                                  copyTargets, copySources, {}, {}, {"dir/x"}, {}, {"b.txt:644"},
                                                  {"link3"}, {"a.txt"}, {}, QString(), false, false);
    if (!error.isEmpty())
        qWarning("makeUpdateBundle: %s", qPrintable(error));
    return error.isEmpty();
}

void TestUpdateFaults::fullDiskWhileWritingRestoreBundle()
{
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    resetAll();
    // the update replaces a large incompressible file, so its restore bundle is large
    QVERIFY(treesnap::writeFile(inst() + "big.dat", treesnap::makeData(21, 300000, false), 0644));
    QVERIFY(treesnap::writeFile(path("fs/src/big.dat"), "small now", 0644));
    QVERIFY(makeServerBundle(path("fs/pkg"), {"big.dat"}, {path("fs/src/big.dat")}));
    const Tree before = treesnap::snapshot(inst());
    const DriverRun r = runDriver({"apply", path("fs/pkg"), inst(), restoreDir(), kId}, 100000);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.stderrText.isEmpty(), "no error text");
    qInfo("error: %s", qPrintable(r.stderrText));
    // The installation is compared against its own snapshot because big.dat was added after m_inst
    // was taken.
    QStringList d = treesnap::diff(before, treesnap::snapshot(inst()));
    QVERIFY2(d.isEmpty(), qPrintable("installation changed:\n" + d.join('\n')));
    d = treesnap::diff(m_restore, treesnap::snapshot(restoreDir()));
    QVERIFY2(d.isEmpty(), qPrintable("restore directory changed:\n" + d.join('\n')));
}

// After a failed apply nothing may be lost: either the update is not recorded and the
// installation and restore data are as before, or it is recorded and rolling back with
// its restore bundle gives the old tree. Tells which in `recorded`.
QString TestUpdateFaults::nothingLost(const QString& in, const QString& rs, const Tree& before,
                                      const Tree& restoreBefore, bool& recorded)
{
    // Returns an empty string when nothing was lost, otherwise what went wrong. recorded is set
    // only after the restore list has been read.
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    QString error = restore.readUpdates(rs + "restores.xml", false);
    if (!error.isEmpty())
        return "restore list unreadable: " + error;
    // No record means the apply must have stopped before its first change, so both trees must
    // match their snapshots exactly.
    recorded = restore.findUpdate(kId) != nullptr;
    if (!recorded) {
        QStringList d = treesnap::diff(before, treesnap::snapshot(in));
        if (!d.isEmpty())
            return "installation changed without a restore record:\n" + d.join('\n');
        d = treesnap::diff(restoreBefore, treesnap::snapshot(rs));
        if (!d.isEmpty())
            return "restore directory changed:\n" + d.join('\n');
        return QString();
    }
    const QByteArray bundle = treesnap::readFile(rs + kId + ".rst");
    // The record's checksum is compared upper-cased against md5Hex, so the restore bundle on disk
    // must be the one the record describes, not a partly written one.
    if (treesnap::md5Hex(bundle) != restore.findUpdate(kId)->checksum.toUpper())
        return "the recorded restore bundle does not match its record";
    error = restore.applyUpdate(kId, QString(), rs, in, nullptr, QString(), false, true);
    // The record is removed only when the rollback succeeded, and both errors are reported the
    // same way.
    if (error.isEmpty())
        error = restore.removeUpdate(kId, rs, false);
    if (!error.isEmpty())
        return "rolling back failed: " + error;
    const QStringList d = treesnap::diff(before, treesnap::snapshot(in), true);
    if (!d.isEmpty())
        return "rolling back did not give the old tree:\n" + d.join('\n');
    return QString();
}

void TestUpdateFaults::fullDiskWhileApplying()
{
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    resetAll();
    // Small old files, so the restore bundle fits; a large new one that does not. Under a
    // file size cap the run may stop before the restore bundle or while writing files;
    // fullTmpfsWhileApplying fills a real file system in the middle of the writing.
    QVERIFY(treesnap::writeFile(path("fs/src/a.txt"), treesnap::makeData(22, 300000, false), 0644));
    QVERIFY(treesnap::writeFile(path("fs/src/new.txt"), "new", 0644));
    QVERIFY(makeServerBundle(path("fs/pkg"), {"new.txt", "a.txt"},
                             {path("fs/src/new.txt"), path("fs/src/a.txt")}));
    // The new a.txt is 300000 bytes against a cap of 100000, while the old a.txt from orig is 600
    // bytes and fits in the restore bundle.
    const DriverRun r = runDriver({"apply", path("fs/pkg"), inst(), restoreDir(), kId}, 100000);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.stderrText.isEmpty(), "no error text");
    qInfo("error: %s", qPrintable(r.stderrText));
    // the old file is whole: never removed before its replacement was complete
    QCOMPARE(treesnap::snapshot(inst()).value("a.txt"), m_inst.value("a.txt"));
    bool recorded = false;
    const QString problem = nothingLost(inst(), restoreDir(), m_inst, m_restore, recorded);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// A rollback that cannot write keeps its restore bundle and record, so it can be run
// again once there is room.
void TestUpdateFaults::fullDiskWhileRollingBack()
{
    // The first apply runs uncapped so the update and its restore bundle exist; the rollback is
    // then capped and must fail writing big.dat back.
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    resetAll();
    QVERIFY(treesnap::writeFile(inst() + "big.dat", treesnap::makeData(23, 300000, false), 0644));
    const Tree before = treesnap::snapshot(inst());
    QVERIFY(treesnap::writeFile(path("fs/src/big.dat"), "small now", 0644));
    // pkg may still hold a bundle from an earlier test, so it is rebuilt.
    QDir(path("fs/pkg")).removeRecursively();
    QVERIFY(makeServerBundle(path("fs/pkg"), {"big.dat"}, {path("fs/src/big.dat")}));
    DriverRun r = runDriver({"apply", path("fs/pkg"), inst(), restoreDir(), kId}, 0);
    QVERIFY2(r.exitCode == 0, qPrintable(r.stderrText));
    const QByteArray list = treesnap::readFile(restoreDir() + "restores.xml");
    const QByteArray bundle = treesnap::readFile(restoreDir() + kId + ".rst");
    // The restore bundle carries the old 300000-byte big.dat, so it is larger than the 100000 cap
    // the rollback runs under.
    QVERIFY(bundle.size() > 250000);

    r = runDriver({"rollback", inst(), restoreDir(), kId}, 100000);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.stderrText.isEmpty(), "no error text");
    qInfo("error: %s", qPrintable(r.stderrText));
    // The list and the restore bundle must match byte for byte, and big.dat still holds the
    // updated content, so a second rollback can still run.
    QCOMPARE(treesnap::readFile(restoreDir() + "restores.xml"), list);
    QCOMPARE(treesnap::readFile(restoreDir() + kId + ".rst"), bundle);
    QCOMPARE(treesnap::readFile(inst() + "big.dat"), QByteArray("small now"));

    // Without a cap the same rollback must now succeed and give back the tree from before the
    // update.
    r = runDriver({"rollback", inst(), restoreDir(), kId}, 0);
    QVERIFY2(r.exitCode == 0, qPrintable(r.stderrText));
    const QStringList d = treesnap::diff(before, treesnap::snapshot(inst()), true);
    QVERIFY2(d.isEmpty(), qPrintable("rolling back again did not give the old tree:\n" + d.join('\n')));
}

void TestUpdateFaults::fullDiskWhileWritingRestoreList()
{
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    resetAll();
    // Filling the shared restore directory with a large list makes the list, not the restore
    // bundle, the write that overflows.
    QVERIFY(makeRestoreRecords(path("restore"), 120, 800));
    const QByteArray listBefore = treesnap::readFile(restoreDir() + "restores.xml");
    QVERIFY(listBefore.size() > 90000);
    const Tree restoreBefore = treesnap::snapshot(restoreDir());
    QVERIFY(treesnap::writeFile(path("fs/src/new.txt"), "new", 0644));
    QVERIFY(makeServerBundle(path("fs/pkg"), {"new.txt"}, {path("fs/src/new.txt")}));
    // A cap of 60000 lets the small restore bundle for new.txt be written but not the list of over
    // 90000 bytes.
    const DriverRun r = runDriver({"apply", path("fs/pkg"), inst(), restoreDir(), kId}, 60000);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.stderrText.isEmpty(), "no error text");
    qInfo("error: %s", qPrintable(r.stderrText));
    QCOMPARE(treesnap::readFile(restoreDir() + "restores.xml"), listBefore);
    QStringList d = treesnap::diff(m_inst, treesnap::snapshot(inst()));
    QVERIFY2(d.isEmpty(), qPrintable("installation changed although its restore record was not written:\n"
                                     + d.join('\n')));
    // and its restore bundle went with the record
    d = treesnap::diff(restoreBefore, treesnap::snapshot(restoreDir()));
    QVERIFY2(d.isEmpty(), qPrintable("restore directory changed:\n" + d.join('\n')));
}

void TestUpdateFaults::fullDiskWhileWritingList()
{
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    // Kept under fs, which outsideSnapshot excludes, since it is not part of any installation.
    QVERIFY(makeRestoreRecords(path("fs/list"), 120, 800));
    const QString file = path("fs/list/restores.xml");
    const QByteArray before = treesnap::readFile(file);
    // Reads the list and writes it back to the same file; a cap of 20000 cannot hold it.
    const DriverRun r = runDriver({"writelist", file, file}, 20000);
    QCOMPARE(r.exitCode, 1);
    // The driver's error must name the file and give the text of EFBIG, the error a write beyond
    // the file size limit gets.
    QCOMPARE(r.stderrText.trimmed(), "Cannot write file '" + file + "': " + QString::fromLocal8Bit(strerror(EFBIG)));
    QCOMPARE(treesnap::readFile(file), before);
    // The same write must succeed with no cap, so the failure above came from the cap alone.
    const DriverRun ok = runDriver({"writelist", file, file}, 0);
    QVERIFY2(ok.exitCode == 0, qPrintable(ok.stderrText));
}

void TestUpdateFaults::fullDiskWhileRemovingUpdate()
{
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    const QString dir = path("fs/rm");
    // 000-0119 is the last record made, i = 119 padded to four digits.
    QVERIFY(makeRestoreRecords(dir, 120, 800));
    CUpdateData list(nullptr);
    setupRestoreList(list);
    QVERIFY(list.readUpdates(dir + "/restores.xml", false).isEmpty());
    QVERIFY(treesnap::writeFile(dir + "/000-0119.rst", "bundle bytes", 0600));
    const QByteArray before = treesnap::readFile(dir + "/restores.xml");
    // Removing the update rewrites the list, which the cap of 20000 cannot hold.
    const DriverRun r = runDriver({"remove", dir, "000-0119"}, 20000);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.stderrText.trimmed(), "Cannot write file '" + dir + "/restores.xml': "
                                         + QString::fromLocal8Bit(strerror(EFBIG)));
    QCOMPARE(treesnap::readFile(dir + "/restores.xml"), before);
    // The list is written before the bundle is deleted, so a failed list write must leave the
    // bundle in place.
    QVERIFY2(QFileInfo::exists(dir + "/000-0119.rst"), "the bundle was deleted although the list was not written");
}

// A real full file system, when this machine lets the test mount one.
void TestUpdateFaults::fullTmpfsWhileApplying()
{
    // Mounting needs privileges; without them the test skips instead of failing.
    const QString mnt = path("tmpfs");
    QDir().mkpath(mnt);
    if (::mount("tmpfs", QFile::encodeName(mnt).constData(), "tmpfs", 0, "size=640k,mode=0755") != 0)
        QSKIP("cannot mount a tmpfs here");
    // Recorded before any check so cleanup unmounts even when a check below fails.
    m_mounted = mnt;
    const QString in = mnt + "/inst/";
    const QString rs = mnt + "/restore/";
    QVERIFY(treesnap::copyTree(path("orig"), mnt + "/inst"));
    QVERIFY(treesnap::copyTree(path("restore-template"), mnt + "/restore"));
    // old.dat takes 200000 bytes of the 640k (655360-byte) tmpfs, so the 500000-byte new a.txt
    // cannot fit beside it.
    QVERIFY(treesnap::writeFile(in + "old.dat", treesnap::makeData(31, 200000, false), 0644));
    const Tree before = treesnap::snapshot(in);
    const Tree restoreBefore = treesnap::snapshot(rs);

    // Applying: the restore bundle (the small old a.txt) fits, the new file does not.
    QVERIFY(treesnap::writeFile(path("tfs/src/a.txt"), treesnap::makeData(32, 500000, false), 0644));
    QVERIFY(makeServerBundle(path("tfs/pkg"), {"a.txt"}, {path("tfs/src/a.txt")}));
    CUpdateData server(nullptr);
    QVERIFY(server.readUpdates(path("tfs/pkg/updates.xml"), false).isEmpty());
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    QVERIFY(restore.readUpdates(rs + "restores.xml", false).isEmpty());
    // The checksum comes from the server list that makeServerBundle wrote, so the bundle passes
    // its MD5 check and fails only on space.
    QString error = server.applyUpdate(kId, server.findUpdate(kId)->checksum, path("tfs/pkg") + "/", in, &restore,
                                       rs, false, false);
    const QString full = QString::fromLocal8Bit(strerror(ENOSPC));
    // The failure is reported as opening a.txt for writing with the text of ENOSPC, and a.txt must
    // keep its old content.
    QCOMPARE(error, "Cannot open file '" + in + "a.txt' for writing: " + full);
    QCOMPARE(treesnap::snapshot(in).value("a.txt"), before.value("a.txt"));
    bool recorded = false;
    const QString problem = nothingLost(in, rs, before, restoreBefore, recorded);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Either outcome is accepted; the message only records which one happened on this machine.
    qInfo("the update was %s when the disk ran full", recorded ? "recorded" : "not yet recorded");
    QStringList d;

    // Writing the restore bundle: the old large file does not fit twice.
    QVERIFY(treesnap::writeFile(path("tfs/src2/old.dat"), "small", 0644));
    QDir(path("tfs/pkg")).removeRecursively();
    QVERIFY(makeServerBundle(path("tfs/pkg"), {"old.dat"}, {path("tfs/src2/old.dat")}));
    // A 300000-byte filler beside the 200000-byte old.dat leaves too little of 655360 bytes for
    // another copy of old.dat in the restore bundle.
    QVERIFY(treesnap::writeFile(in + "filler", treesnap::makeData(33, 300000, false), 0644));
    const Tree before2 = treesnap::snapshot(in);
    const Tree restoreBefore2 = treesnap::snapshot(rs);
    // Both lists are read again: the server bundle was rebuilt, and the first apply may have
    // changed the restore list.
    QVERIFY(server.readUpdates(path("tfs/pkg/updates.xml"), false).isEmpty());
    QVERIFY(restore.readUpdates(rs + "restores.xml", false).isEmpty());
    error = server.applyUpdate(kId, server.findUpdate(kId)->checksum, path("tfs/pkg") + "/", in, &restore, rs,
                               false, false);
    // This time the failure must come while writing 001.rst, before the installation changes.
    QCOMPARE(error, "Cannot write file '" + rs + kId + ".rst': " + full);
    d = treesnap::diff(before2, treesnap::snapshot(in));
    QVERIFY2(d.isEmpty(), qPrintable("installation changed:\n" + d.join('\n')));
    d = treesnap::diff(restoreBefore2, treesnap::snapshot(rs));
    QVERIFY2(d.isEmpty(), qPrintable("restore directory changed:\n" + d.join('\n')));
}

// Every file is uncompressed before the restore bundle and the first change, so a new
// file that does not fit stops the run with nothing recorded, nothing changed and no
// temporary left.
void TestUpdateFaults::fullDiskWhileUncompressingChangesNothing()
{
    // The 300000-byte fresh.bin under new directories deep/er cannot be written under a cap of
    // 100000.
    if (m_driver.isEmpty())
        QSKIP("the update driver executable was not built");
    resetAll();
    QVERIFY(treesnap::writeFile(path("fs/src/new.txt"), "new", 0644));
    QVERIFY(treesnap::writeFile(path("fs/src/fresh.bin"), treesnap::makeData(24, 300000, false), 0644));
    const QString pkg = path("fs/pkg-inflate");
    QDir(pkg).removeRecursively();
    QVERIFY(makeServerBundle(pkg, {"new.txt", "deep/er/fresh.bin"},
                             {path("fs/src/new.txt"), path("fs/src/fresh.bin")}));
    const DriverRun r = runDriver({"apply", pkg, inst(), restoreDir(), kId}, 100000);
    QCOMPARE(r.exitCode, 1);
    // The error must come from opening a file, not from the restore bundle or the list.
    QVERIFY2(r.stderrText.startsWith("Cannot open file '"), qPrintable(r.stderrText));
    // checkUnchanged also covers the restore directory, so a partial restore bundle or a leftover
    // deep directory in the installation would fail here.
    const QString problem = checkUnchanged("full disk while uncompressing");
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_GUILESS_MAIN(TestUpdateFaults)
#include "tst_update_faults.moc"
