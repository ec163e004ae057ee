// Applies one to three update bundles to a throw-away installation, oldest first, and
// rolls back every one that was applied, newest first, checking the whole scratch tree
// (server folder, the installation folder and its mode, the restore directory) at
// every step:
//   - a refused bundle changes nothing at all; a bundle that the tests' strict reader
//     finds damaged, or that names a path outside the installation, is refused; one
//     that the model foresees and knows no reason to refuse must be applied;
//   - an accepted bundle changes the installation exactly as its header says, as far as
//     the independent model in apply_model.h can foresee the bundle, and the restore
//     directory only by its restore bundle (whole, and described by its record) and the
//     restore list; nothing else changes;
//   - a bundle that the model sees refused at its first target reports no change;
//   - each rollback, through applyRestoreBundle as the update page rolls back, gives the
//     installation as it was before that update (directories the update made may stay,
//     empty), leaves the restore directory alone, and removeUpdate then takes away its
//     record and its restore bundle.
// Input: a bundle alone (local restore mode), or "VXSQ", a flags byte (bit 0: server
// restore mode, where the restore bundle of each update is made beforehand with
// makeRestoreBundle, as the maintainer does; bit 1, in local restore mode: each restore
// bundle is kept as an earlier version wrote it, with field 1 at 2, its record following;
// bit 2: each rollback first meets its restore bundle with one byte changed, and must
// refuse it before any change) and up to three bundles, each after its length as a
// 32-bit big-endian number.
// The tree is read with the owner's rights added for the moment of reading, so that
// shut directories and unreadable files are compared too.

#include "apply_model.h"
#include "fuzz_common.h"
#include "owner_snapshot.h"

#include "update/update_data.h"
#include "update/update_item.h"

#include <QDir>
#include <QStringList>
#include <QtEndian>

#include <algorithm>

namespace {

using treesnap::Tree;

QString g_root;
// VELX_FUZZ_VERBOSE=1 tells what applying said for each input, when replaying one.
bool g_verbose = false;
int g_dirMode = 0755;

const QString instKey = QStringLiteral("velx-7.1");
const QString restoreKey = QStringLiteral("velx-7.1/restore");

QString inst()
{
    return g_root + QLatin1Char('/') + instKey;
}

QString restoreDir()
{
    return inst() + QStringLiteral("/restore");
}

QString serverDir()
{
    return g_root + QStringLiteral("/server");
}

struct Step {
    QString id;
    QByteArray bytes;
    bool whole = false;
    treesnap::RawBundle header;
};

// A contents field that states the length 0 but holds more than that length: the
// strict reader takes it for an empty file, the engine for damage.
bool emptyFieldWithStream(QByteArray const& bytes)
{
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_4_6);
    qint32 version = 0;
    QString text;
    s >> version >> text >> text >> text >> text;
    int files = 0;
    // remove, backup, permission, link names, link targets, commands, copy, replace
    const int lists = version > 1 ? 8 : 7;
    for (int l = 0; l < lists; ++l) {
        QStringList list;
        s >> list;
        if (l >= 6)
            files += list.size();
    }
    for (int i = 0; i < files && s.status() == QDataStream::Ok; ++i) {
        quint32 size = 0;
        quint32 stated = 0;
        s >> size;
        if (size < 4 || size == 0xFFFFFFFFu)
            return false;
        s >> stated;
        if (stated == 0 && size != 4)
            return true;
        s.skipRawData(int(size - 4));
    }
    return false;
}

struct Flags {
    bool serverMode = false;
    bool earlierFormat = false;
    bool damagedFirst = false;
};

QList<Step> readInput(uint8_t const* data, size_t size, Flags& flags)
{
    QList<QByteArray> bundles;
    const QByteArray all(reinterpret_cast<char const*>(data), int(size));
    flags = Flags();
    if (all.startsWith("VXSQ") && all.size() >= 5) {
        flags.serverMode = all.at(4) & 1;
        flags.earlierFormat = !flags.serverMode && (all.at(4) & 2);
        flags.damagedFirst = all.at(4) & 4;
        int at = 5;
        while (bundles.size() < 3 && at + 4 <= all.size()) {
            const quint32 n = qFromBigEndian<quint32>(reinterpret_cast<uchar const*>(all.constData() + at));
            at += 4;
            const int length = int(qMin<quint32>(n, quint32(all.size() - at)));
            bundles << all.mid(at, length);
            at += length;
        }
    } else {
        bundles << all;
    }
    QList<Step> steps;
    for (int i = 0; i < bundles.size(); ++i) {
        Step s;
        s.id = QStringLiteral("7.1-%1").arg(i + 1, 3, 10, QLatin1Char('0'));
        s.bytes = bundles.at(i);
        s.whole = treesnap::bundleIsWhole(s.bytes, nullptr, &s.header);
        steps << s;
    }
    return steps;
}

bool inInst(QString const& key)
{
    return key.startsWith(instKey + QLatin1Char('/'));
}

bool inRestore(QString const& key)
{
    return key == restoreKey || key.startsWith(restoreKey + QLatin1Char('/'));
}

// The installation less its restore directory, keys relative to it.
Tree installed(Tree const& all)
{
    Tree out;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        if (inInst(it.key()) && !inRestore(it.key()))
            out.insert(it.key().mid(instKey.size() + 1), it.value());
    return out;
}

// The tree with its installation (restore directory aside) replaced.
Tree withInstalled(Tree const& all, Tree const& inside)
{
    Tree out;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        if (!inInst(it.key()) || inRestore(it.key()))
            out.insert(it.key(), it.value());
    for (auto it = inside.cbegin(); it != inside.cend(); ++it)
        if (!it.key().startsWith(QLatin1String("restore/")) && it.key() != QLatin1String("restore"))
            out.insert(instKey + QLatin1Char('/') + it.key(), it.value());
    return out;
}

Tree withRestore(Tree const& all, Tree const& from)
{
    Tree out;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        if (!inRestore(it.key()))
            out.insert(it.key(), it.value());
    for (auto it = from.cbegin(); it != from.cend(); ++it)
        if (inRestore(it.key()))
            out.insert(it.key(), it.value());
    return out;
}

Tree snap()
{
    return ownersnap::snapshot(g_root);
}

void expectSame(Tree const& expected, Tree const& actual, bool allowExtraEmptyDirs,
                QString const& what, QString const& said)
{
    const QStringList d = treesnap::diff(expected, actual, allowExtraEmptyDirs);
    if (!d.isEmpty())
        velxfuzz::fault(what + QStringLiteral(" (the engine said: \"") + said + QStringLiteral("\")\n  ")
                        + d.join(QStringLiteral("\n  ")));
}

void setupRestoreList(CUpdateData& list)
{
    list.listFileName = QStringLiteral("restores.xml");
    list.bundleExt = QStringLiteral(".rst");
}

bool sameRecord(CUpdateItem const& a, CUpdateItem const& b)
{
    return a.id == b.id && a.date == b.date && a.description == b.description
           && a.message == b.message && a.checksum == b.checksum && a.size == b.size
           && a.fullsize == b.fullsize && a.onhold == b.onhold && a.blocking == b.blocking
           && a.rchecksum == b.rchecksum && a.rsize == b.rsize && a.rfullsize == b.rfullsize;
}

QStringList idsOf(CUpdateData const& list)
{
    QStringList ids;
    for (CUpdateItem const* item : list.items)
        ids << item->id;
    return ids;
}

// The restore list file must hold exactly the records of `list`.
void checkListFile(CUpdateData const& list, QString const& when)
{
    CUpdateData read;
    setupRestoreList(read);
    const QString error = read.readUpdates(restoreDir() + QStringLiteral("/restores.xml"), false);
    if (!error.isEmpty())
        velxfuzz::fault(when + QStringLiteral(": the restore list does not read back: ") + error);
    bool same = read.n_updates() == list.n_updates();
    for (int i = 0; same && i < list.n_updates(); ++i)
        same = sameRecord(*read.items.at(i), *list.items.at(i));
    if (!same)
        velxfuzz::fault(when + QStringLiteral(": the restore list file holds ")
                        + idsOf(read).join(QLatin1Char(' ')) + QStringLiteral(", not ")
                        + idsOf(list).join(QLatin1Char(' ')) + QStringLiteral(" as recorded"));
}

// A restore bundle on disk is whole and is the one its record describes.
void checkRestoreBundle(QString const& path, CUpdateItem const& record, bool ownFields)
{
    const QByteArray bytes = treesnap::readFile(path);
    QString why;
    if (!treesnap::bundleIsWhole(bytes, &why))
        velxfuzz::fault(QStringLiteral("the restore bundle ") + path + QStringLiteral(" is not whole: ") + why);
    const QString sum = ownFields ? record.checksum : record.rchecksum;
    const int size = ownFields ? record.size : record.rsize;
    if (treesnap::md5Hex(bytes) != sum.toUpper() || bytes.size() != size)
        velxfuzz::fault(QStringLiteral("the record of ") + record.id
                        + QStringLiteral(" does not describe its restore bundle"));
}

// Keeps the file's mode.
void writeOver(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        velxfuzz::fault(QStringLiteral("cannot rewrite ") + path);
    file.close();
}

// Permission entries may have taken the owner's rights away from a directory.
void giveDirsBack(QByteArray const& dir)
{
    struct stat st;
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    ::chmod(dir.constData(), (st.st_mode & 07777) | S_IRWXU);
    DIR* d = ::opendir(dir.constData());
    if (!d)
        return;
    QList<QByteArray> names;
    while (dirent* e = ::readdir(d))
        if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
            names << QByteArray(e->d_name);
    ::closedir(d);
    for (QByteArray const& name : names)
        giveDirsBack(dir + '/' + name);
}

// Directories a rollback left, empty, where the older tree had none: taken away, so
// that the next rollback starts from exactly the tree its update made.
void dropLeftDirs(Tree const& expected, Tree const& actual)
{
    QStringList extra;
    for (auto it = actual.cbegin(); it != actual.cend(); ++it)
        if (!expected.contains(it.key()) && it.value().startsWith(QLatin1String("d ")))
            extra << it.key();
    std::sort(extra.begin(), extra.end(), [](QString const& a, QString const& b) { return a > b; });
    for (QString const& key : qAsConst(extra))
        ::rmdir(QFile::encodeName(g_root + QLatin1Char('/') + key).constData());
}

class Run
{
public:
    Run(QList<Step> steps, Flags flags)
        : m_steps(std::move(steps)), m_server(flags.serverMode), m_earlierFormat(flags.earlierFormat),
          m_damagedFirst(flags.damagedFirst)
    {
        setupRestoreList(m_restores);
        m_offered.listFileName = QStringLiteral("rupdates.xml");
        m_offered.bundleExt = QStringLiteral(".rst");
    }

    void go()
    {
        for (Step const& step : qAsConst(m_steps))
            if (!install(step))
                break;
        if (m_applied.isEmpty())
            return;
        CUpdateData list;  // as the next run of the page reads it
        setupRestoreList(list);
        const QString error = list.readUpdates(restoreDir() + QStringLiteral("/restores.xml"), false);
        if (!error.isEmpty())
            velxfuzz::fault(QStringLiteral("the restore list does not read back: ") + error);
        checkListFile(m_restores, QStringLiteral("after installing"));
        for (int j = m_applied.size() - 1; j >= 0; --j)
            rollBack(list, j);
    }

private:
    // False when the sequence stops here: the bundle was refused, or failed.
    bool install(Step const& step)
    {
        Tree before = snap();
        applymodel::ApplyModel model(installed(before), inst(), g_dirMode, m_excluded, m_excludedKnown);
        if (step.whole && emptyFieldWithStream(step.bytes))
            model.refuse(QStringLiteral("a contents field of length 0 holds a stream"));
        if (step.whole)
            model.apply(step.header, !m_server);
        if (m_server && step.whole && !model.refused()) {
            treesnap::RawBundle const& h = step.header;
            const QString error = m_offered.makeRestoreBundle(
                step.id, serverDir(), inst() + QLatin1Char('/'), h.date, h.description, h.copyNames,
                h.replaceNames, h.removeList, h.backupList, h.permList, h.linkNames, h.commands,
                h.message, true, false);
            if (!error.isEmpty())
                return false;  // not offered
            before = snap();
        }
        const QString md5 = treesnap::md5Hex(step.bytes);
        const bool recordedBefore = m_restores.findUpdate(step.id) != nullptr;
        bool changed = false;
        const QString said = m_updates.applyUpdate(
            step.id, md5, serverDir(), inst() + QLatin1Char('/'), m_server ? nullptr : &m_restores,
            m_server ? QString() : restoreDir(), g_verbose, false, &changed);
        const Tree after = snap();
        if (g_verbose)
            std::fprintf(stderr, "apply %s: \"%s\"; model: %s%s\n", qPrintable(step.id), qPrintable(said),
                         !step.whole ? "the strict reader finds it damaged"
                         : model.refused() ? qPrintable("refuse: " + model.refusal())
                         : model.clear() ? (model.failed() ? "a write fails" : "exact")
                                         : qPrintable("cannot tell: " + model.why()),
                         model.mayRefuse() ? qPrintable("; may refuse: " + model.mayRefuseWhy()) : "");
        // A step counts as changed from its first change: one refused at its first target
        // leaves no mark, record or restore bundle behind.
        const bool fails = model.failed() || model.missed();
        const bool refusedAtFirstTarget = fails && !model.touched();
        if (changed && !said.isEmpty() && step.whole && !model.refused() && model.clear() && refusedAtFirstTarget)
            velxfuzz::fault(QStringLiteral("a bundle refused at its first target reports a change, or made one: ")
                            + said);
        if (!changed) {
            if (said.isEmpty())
                velxfuzz::fault(QStringLiteral("applying said nothing and did nothing"));
            if (!m_server && !recordedBefore && m_restores.findUpdate(step.id)) {
                // Refused at its first target after its restore bundle was made: the
                // update page takes the record and the bundle away again.
                const QString dropped = m_restores.removeUpdate(step.id, restoreDir(), false);
                if (!dropped.isEmpty())
                    velxfuzz::fault(QStringLiteral("cannot drop the record of a refused bundle: ") + dropped);
                const Tree now = snap();
                const QString listKey = restoreKey + QStringLiteral("/restores.xml");
                Tree expected = before;
                expected.insert(listKey, now.value(listKey));
                expectSame(expected, now, false,
                           QStringLiteral("a bundle refused at its first target changed the tree"), said);
            } else {
                expectSame(before, after, false, QStringLiteral("a refused bundle changed the tree"), said);
            }
            if (step.whole && !model.refused() && model.clear() && !model.mayRefuse() && !refusedAtFirstTarget)
                velxfuzz::fault(QStringLiteral("a bundle that the model applies cleanly was refused: ") + said);
            return false;
        }
        if (!step.whole)
            velxfuzz::fault(QStringLiteral("a bundle the strict reader finds damaged was applied: ") + said);
        if (model.refused())
            velxfuzz::fault(QStringLiteral("a bundle that must be refused was applied (") + model.refusal()
                            + QStringLiteral("): ") + said);

        Tree expected = before;
        if (!m_server)
            expectRestoreOutput(step.id, expected, after);
        const bool exact = model.clear();
        expected = withInstalled(expected, exact ? model.tree() : installed(after));
        expectSame(expected, after, false,
                   exact ? QStringLiteral("applying did not do what the header names")
                         : QStringLiteral("applying changed what it may not change"),
                   said);
        if (exact && fails == said.isEmpty())
            velxfuzz::fault(QStringLiteral("applying ") + (said.isEmpty() ? QStringLiteral("succeeded") : said)
                            + QStringLiteral(", where a file cannot be written or a change made: ")
                            + (fails ? QStringLiteral("one cannot") : QStringLiteral("all can")));
        m_excludedKnown = model.excludedKnown();
        m_excluded = model.excluded();

        if (m_server)
            recordServerUpdate(step);
        else if (!m_restores.findUpdate(step.id))
            velxfuzz::fault(QStringLiteral("applied without a restore record"));
        else if (m_earlierFormat)
            keepAsEarlierVersion(step.id);
        m_states << before;
        m_applied << step;
        return said.isEmpty();
    }

    // Local restore mode: the restore bundle and the restore list are new or changed in
    // the restore directory, and nothing else there.
    void expectRestoreOutput(QString const& id, Tree& expected, Tree const& after)
    {
        const QString bundleKey = restoreKey + QLatin1Char('/') + id + QStringLiteral(".rst");
        const QString listKey = restoreKey + QStringLiteral("/restores.xml");
        for (QString const& key : {bundleKey, listKey}) {
            const QString now = after.value(key);
            expected.insert(key, now.startsWith(QLatin1String("f ")) ? now : QStringLiteral("f (written)"));
        }
        CUpdateItem const* record = m_restores.findUpdate(id);
        if (record)
            checkRestoreBundle(restoreDir() + QLatin1Char('/') + id + QStringLiteral(".rst"), *record, true);
    }

    // A restore bundle of this program's making, as an earlier version wrote it: field 1
    // at 2 rather than 3, all else the same; its record gives the new MD5.
    void keepAsEarlierVersion(QString const& id)
    {
        const QString path = restoreDir() + QLatin1Char('/') + id + QStringLiteral(".rst");
        QByteArray bytes = treesnap::readFile(path);
        if (bytes.size() < 4 || qFromBigEndian<qint32>(reinterpret_cast<uchar const*>(bytes.constData())) != 3)
            velxfuzz::fault(QStringLiteral("the restore bundle of ") + id + QStringLiteral(" is not of format 3"));
        bytes[3] = 2;
        writeOver(path, bytes);
        m_restores.findUpdate(id)->checksum = treesnap::md5Hex(bytes);
        const QString error = m_restores.writeUpdates(restoreDir() + QStringLiteral("/restores.xml"));
        if (!error.isEmpty())
            velxfuzz::fault(QStringLiteral("cannot write the restore list: ") + error);
    }

    // Server restore mode: the page keeps a copy of the server's record, whose restore
    // fields name the restore bundle offered.
    void recordServerUpdate(Step const& step)
    {
        CUpdateItem const* offered = m_offered.findUpdate(step.id);
        if (!offered)
            velxfuzz::fault(QStringLiteral("makeRestoreBundle recorded no restore bundle"));
        auto* item = new CUpdateItem;
        item->id = step.id;
        // The server's list names a date of its own; the header's may be blank.
        item->date = step.header.date.trimmed().isEmpty() ? QStringLiteral("16.12.26") : step.header.date;
        item->description = step.header.description;
        item->message = step.header.message;
        item->checksum = treesnap::md5Hex(step.bytes);
        item->size = step.bytes.size();
        item->rchecksum = offered->checksum;
        item->rsize = offered->size;
        item->rfullsize = offered->fullsize;
        m_restores.items << item;
        const QString error = m_restores.writeUpdates(restoreDir() + QStringLiteral("/restores.xml"));
        if (!error.isEmpty())
            velxfuzz::fault(QStringLiteral("cannot write the restore list: ") + error);
        checkRestoreBundle(serverDir() + QLatin1Char('/') + step.id + QStringLiteral(".rst"), *item, false);
    }

    // A restore bundle with one byte changed is refused before its first change; the
    // bundle is then put back as it was.
    void refuseDamaged(CUpdateData& list, CUpdateItem const& record)
    {
        const QString path = restoreDir() + QLatin1Char('/') + record.id + QStringLiteral(".rst");
        const QByteArray good = treesnap::readFile(path);
        QByteArray bad = good;
        if (bad.isEmpty())
            velxfuzz::fault(QStringLiteral("no restore bundle for ") + record.id);
        bad[bad.size() / 2] = char(bad.at(bad.size() / 2) ^ 0x20);
        writeOver(path, bad);
        const Tree pre = snap();
        bool changed = true;
        const QString said = list.applyRestoreBundle(&record, !m_server, restoreDir() + QLatin1Char('/'),
                                                     inst() + QLatin1Char('/'), false, &changed);
        if (said.isEmpty() || changed)
            velxfuzz::fault(QStringLiteral("a damaged restore bundle of ") + record.id
                            + QStringLiteral(" was taken: ") + said);
        expectSame(pre, snap(), false, QStringLiteral("a damaged restore bundle changed the tree"), said);
        writeOver(path, good);
    }

    void rollBack(CUpdateData& list, int j)
    {
        Step const& step = m_applied.at(j);
        Tree const& older = m_states.at(j);
        CUpdateItem const* record = list.findUpdate(step.id);
        if (!record || list.getHighestID() != step.id)
            velxfuzz::fault(QStringLiteral("the newest restore record is not ") + step.id);
        if (m_server) {
            // Fetched from the server into the restore directory, where the page moves
            // the download once its MD5 is the record's.
            if (!QFile::copy(serverDir() + QLatin1Char('/') + step.id + QStringLiteral(".rst"),
                             restoreDir() + QLatin1Char('/') + step.id + QStringLiteral(".rst")))
                velxfuzz::fault(QStringLiteral("cannot fetch the restore bundle of ") + step.id);
        }
        if (m_damagedFirst)
            refuseDamaged(list, *record);
        const Tree pre = snap();
        bool changed = false;
        const QString said = list.applyRestoreBundle(record, !m_server, restoreDir() + QLatin1Char('/'),
                                                     inst() + QLatin1Char('/'), false, &changed);
        if (!said.isEmpty())
            velxfuzz::fault(QStringLiteral("rolling back ") + step.id + QStringLiteral(" failed: ") + said);
        Tree now = snap();
        const Tree expected = withInstalled(pre, installed(older));
        expectSame(expected, now, true,
                   QStringLiteral("rolling back ") + step.id
                       + QStringLiteral(" did not give the tree before it, or changed the restore directory"),
                   said);
        dropLeftDirs(expected, now);

        const QString error = list.removeUpdate(step.id, restoreDir(), false);
        if (!error.isEmpty())
            velxfuzz::fault(QStringLiteral("removeUpdate after the rollback: ") + error);
        now = snap();
        Tree afterRemoval = withRestore(withInstalled(pre, installed(older)), older);
        const QString listKey = restoreKey + QStringLiteral("/restores.xml");
        afterRemoval.insert(listKey, now.value(listKey).startsWith(QLatin1String("f "))
                                         ? now.value(listKey)
                                         : QStringLiteral("f (the restore list)"));
        expectSame(afterRemoval, now, true,
                   QStringLiteral("after the rollback of ") + step.id
                       + QStringLiteral(", removeUpdate did not leave the restore directory as before it"),
                   said);
        QStringList want;
        for (int i = 0; i < j; ++i)
            want << m_applied.at(i).id;
        CUpdateData read;
        setupRestoreList(read);
        if (!read.readUpdates(restoreDir() + QStringLiteral("/restores.xml"), false).isEmpty()
            || idsOf(read) != want || idsOf(list) != want)
            velxfuzz::fault(QStringLiteral("after removing ") + step.id + QStringLiteral(" the restore list holds ")
                            + idsOf(read).join(QLatin1Char(' ')));
    }

    QList<Step> m_steps;
    bool m_server;
    bool m_earlierFormat;
    bool m_damagedFirst;
    CUpdateData m_updates;   // the server list: every install of a run goes through it
    CUpdateData m_restores;  // the restore list
    CUpdateData m_offered;   // the maintainer's restore bundles, in server restore mode
    QStringList m_excluded;  // what the server list excludes by now, as the model sees it
    bool m_excludedKnown = true;  // false once a bundle's exclusions could not be read
    QList<Tree> m_states;    // the tree before each applied update
    QList<Step> m_applied;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    g_verbose = qEnvironmentVariableIntValue("VELX_FUZZ_VERBOSE") != 0;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    g_dirMode = int(0777 & ~mask);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Switched to nobody only now: the inputs have been read, with root's rights.
    if (g_root.isEmpty()) {
        velxfuzz::dropRoot();
        g_root = velxfuzz::scratchDir() + QStringLiteral("/run");
    }
    giveDirsBack(QFile::encodeName(g_root));
    QDir(g_root).removeRecursively();
    Flags flags;
    QList<Step> steps = readInput(data, size, flags);
    bool ok = velxfuzz::buildInstallation(g_root) && QDir().mkpath(serverDir());
    for (Step const& s : qAsConst(steps))
        ok = ok && velxfuzz::writeBytes(serverDir() + QLatin1Char('/') + s.id + QStringLiteral(".pck"),
                                        reinterpret_cast<uint8_t const*>(s.bytes.constData()),
                                        size_t(s.bytes.size()));
    if (!ok)
        velxfuzz::fault(QStringLiteral("cannot lay out the installation under ") + g_root);
    Run(steps, flags).go();
    return 0;
}
