// Writes the update demo with the update engine: two update servers, one in local
// restore mode and one in server restore mode, each beside an installation "velx-7.1"
// that already holds the first update, and the tree that each state of the
// installation must show.
//
//   make_update_demo <out-dir> [program [large-MB]]
//
//   <out-dir>/<mode>/update/     sm_task.xml, updates.xml and the bundles, served as
//                                they are (-uri <dir>, or any web server)
//   <out-dir>/<mode>/velx-7.1/   the installation: "restore" with "restores.xml", and
//                                the program folder "bin" (the program is copied
//                                there when given)
//   <out-dir>/<mode>/trees/<id>/ the installation's files once every update up to <id>
//                                is applied ("base" before any); "bin/velxpm" and
//                                "restore" are not part of them
// <mode> is "local" or "server". The lists hold five updates: 001 (installed; the only
// one with a restore bundle on the local server), 002, 003 (blocking, with a notice),
// 004 and 005 (on hold). So a first check counts 2 new updates of 3 offered, and 004 is
// offered once 003 is installed.
//
// With large-MB, update 002 also writes a file of that many megabytes
// ("share/velx/data/large.dat"), so that applying it takes a while, over an older one
// a quarter of that size, so that rolling it back takes a while too.
//
// The installations are not relocatable: local restore bundles name their absolute
// paths, so make the demo where it is used.

#include "update/update_data.h"
#include "update/update_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

const QString installName = QStringLiteral("velx-7.1");

// One path of the installation as the demo means it to be.
struct Entry
{
    bool link = false;
    QByteArray data;
    int mode = 0664;  // octal, as ls shows it
    QString target;
};
using Model = QMap<QString, Entry>;

struct Update
{
    QString id;
    QString date;
    QString description;
    QString message;
    bool onhold = false;
    bool blocking = false;
    bool serverRestore = false;  // offered with a restore bundle in local mode too
    QList<QPair<QString, Entry>> writes;
    QStringList removes;
    QList<QPair<QString, QString>> links;
    QList<QPair<QString, int>> modes;
};

// Pseudo-random bytes; compressible ones repeat words, as text and code do.
QByteArray makeData(quint32 seed, int size, bool compressible)
{
    static const char* const words[] = {"velx ", "update ", "library ", "table\n", "7.1 ", "data "};
    QByteArray out;
    out.reserve(size);
    quint32 x = seed * 2654435761u + 977u;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (compressible)
            out.append(words[x % 6]);
        else
            out.append(char(x & 0xff));
    }
    out.truncate(size);
    return out;
}

Entry file(QByteArray const& data, int mode = 0664)
{
    Entry e;
    e.data = data;
    e.mode = mode;
    return e;
}

Entry linkTo(QString const& target)
{
    Entry e;
    e.link = true;
    e.target = target;
    return e;
}

// The permission suffix of an octal mode, in the engine's hexadecimal form: the owner
// digit stands for both the owner and the user digit.
QString suffix(int mode)
{
    const int owner = (mode >> 6) & 7;
    const int value = (owner << 12) | (owner << 8) | (((mode >> 3) & 7) << 4) | (mode & 7);
    return QLatin1Char(':') + QString::number(value, 16);
}

Model baseTree(int largeMb)
{
    Model m;
    if (largeMb > 0)
        m.insert("share/velx/data/large.dat", file(makeData(24, (largeMb << 20) / 4, false)));
    m.insert("bin/velx", file("#!/bin/sh\necho 'VELX 7.1.0'\n", 0775));
    m.insert("lib/libvelx.so.7.1.0", file(makeData(1, 1200000, false), 0775));
    m.insert("lib/libvelx.so", linkTo("libvelx.so.7.1.0"));
    m.insert("etc/velx.conf", file("# VELX 7.1 configuration\nversion=7.1.0\nthreads=4\n"));
    m.insert("share/doc/velx/guide.txt", file(makeData(2, 40000, true)));
    m.insert("share/doc/velx/old-notes.txt", file(makeData(3, 9000, true)));
    for (int i = 0; i < 20; ++i)
        m.insert(QString("share/velx/data/table-%1.dat").arg(i, 2, 10, QLatin1Char('0')),
                 file(makeData(100 + i, 3000 + 211 * i, i % 3 != 0)));
    return m;
}

QList<Update> demoUpdates(int largeMb)
{
    QList<Update> list;
    Update u;
    u.id = "001";
    u.date = "02/11/2026";
    u.description = "{b}Core library 7.1.1{/b}{br}Starts the {i}velx{/i} command faster.";
    u.serverRestore = true;
    u.writes = {{"lib/libvelx.so.7.1.0", file(makeData(11, 1200000, false), 0775)},
                {"bin/velx", file("#!/bin/sh\necho 'VELX 7.1.1'\n", 0775)},
                {"share/velx/changes/001.txt", file("Core library 7.1.1: faster start-up.\n")}};
    list << u;

    u = Update();
    u.id = "002";
    u.date = "20/11/2026";
    u.description = "{b}Documentation refresh{/b}{br}A new guide and a list of frequent "
                    "questions; the old release notes are gone.";
    u.writes = {{"share/doc/velx/guide.txt", file(makeData(21, 52000, true))},
                {"share/doc/velx/faq.txt", file(makeData(22, 14000, true))}};
    u.removes = QStringList{"share/doc/velx/old-notes.txt"};
    if (largeMb > 0)
        u.writes.append({"share/velx/data/large.dat", file(makeData(23, largeMb << 20, false))});
    list << u;

    u = Update();
    u.id = "003";
    u.date = "01/12/2026";
    u.blocking = true;
    u.description = "{b}Core library 7.1.3{/b} (required before any later update){br}"
                    "New library file and configuration format.";
    u.message = "The configuration file {tt}etc/velx.conf{/tt} has a new format: "
                "check your own settings.";
    u.writes = {{"lib/libvelx.so.7.1.3", file(makeData(31, 1300000, false), 0775)},
                {"etc/velx.conf",
                 file("# VELX 7.1 configuration, format 2\n[core]\nversion = 7.1.3\nthreads = 4\n")}};
    u.removes = QStringList{"lib/libvelx.so.7.1.0"};
    u.links = {{"lib/libvelx.so", "libvelx.so.7.1.3"}};
    list << u;

    u = Update();
    u.id = "004";
    u.date = "09/12/2026";
    u.description = "{b}Command-line tools{/b}{br}Adds {tt}velx-tool{/tt}; data tables "
                    "recomputed; the configuration file is readable by its group only.";
    u.writes = {{"bin/velx-tool", file("#!/bin/sh\necho 'velx-tool 7.1'\n", 0775)}};
    for (int i = 0; i < 20; i += 2)
        u.writes.append({QString("share/velx/data/table-%1.dat").arg(i, 2, 10, QLatin1Char('0')),
                         file(makeData(400 + i, 3500 + 97 * i, i % 4 != 0))});
    u.modes = {{"etc/velx.conf", 0640}};
    list << u;

    u = Update();
    u.id = "005";
    u.date = "15/12/2026";
    u.onhold = true;
    u.description = "{b}Preview of 7.2 features{/b} (on hold: offered to experts only)";
    // It changes a file too: a restore bundle that only deletes has no unpacked size,
    // and one such update puts the whole server list in local restore mode.
    u.writes = {{"share/velx/preview/readme.txt", file("A preview of VELX 7.2.\n")},
                {"share/velx/data/table-01.dat", file(makeData(501, 4100, true))}};
    list << u;
    return list;
}

bool fail(QString const& what)
{
    std::fprintf(stderr, "make_update_demo: %s\n", what.toLocal8Bit().constData());
    return false;
}

bool writeBytes(QString const& path, QByteArray const& data)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail("cannot create the directory of " + path);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit())
        return fail("cannot write " + path);
    return true;
}

QFile::Permissions permissionsOf(int mode)
{
    return QFile::Permissions(suffix(mode).mid(1).toInt(nullptr, 16));
}

// Writes a model as a directory tree (links with their relative targets).
bool writeTree(Model const& model, QString const& root)
{
    for (auto it = model.cbegin(); it != model.cend(); ++it) {
        const QString path = root + '/' + it.key();
        if (it->link) {
            if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !QFile::link(it->target, path))
                return fail("cannot link " + path);
            continue;
        }
        if (!writeBytes(path, it->data) || !QFile::setPermissions(path, permissionsOf(it->mode)))
            return fail("cannot write " + path);
    }
    return true;
}

void applyToModel(Update const& u, Model& model)
{
    for (QString const& path : u.removes)
        model.remove(path);
    for (auto const& w : u.writes)
        model.insert(w.first, w.second);
    for (auto const& l : u.links)
        model.insert(l.first, linkTo(l.second));
    for (auto const& m : u.modes)
        model[m.first].mode = m.second;
}

// The lists a bundle is made of, with the contents staged as files.
struct BundleParts
{
    QStringList copyTargets, copySources, removes, modes, linkNames, linkTargets;
};

bool stage(QString const& dir, QString const& path, Entry const& e, BundleParts& parts)
{
    const QString source = dir + '/' + path;
    if (!writeBytes(source, e.data))
        return false;
    parts.copyTargets << path + suffix(e.mode);
    parts.copySources << source;
    return true;
}

bool forwardParts(Update const& u, QString const& stageDir, BundleParts& parts)
{
    for (auto const& w : u.writes)
        if (!stage(stageDir, w.first, w.second, parts))
            return false;
    parts.removes = u.removes;
    for (auto const& l : u.links) {
        parts.linkNames << l.first;
        parts.linkTargets << l.second;
    }
    for (auto const& m : u.modes)
        parts.modes << m.first + suffix(m.second);
    return true;
}

// What undoes an update on the tree it is applied to, as a maintainer writes it for
// the server: old contents back, new paths away, old link targets and modes back.
bool restoreParts(Update const& u, Model const& before, QString const& stageDir,
                  BundleParts& parts)
{
    auto putBack = [&](QString const& path) {
        const auto old = before.constFind(path);
        if (old == before.cend()) {
            parts.removes << path;
            return true;
        }
        if (old->link) {
            parts.linkNames << path;
            parts.linkTargets << old->target;
            return true;
        }
        return stage(stageDir, path, *old, parts);
    };
    for (auto const& w : u.writes)
        if (!putBack(w.first))
            return false;
    for (QString const& path : u.removes)
        if (!putBack(path))
            return false;
    for (auto const& l : u.links)
        if (!putBack(l.first))
            return false;
    for (auto const& m : u.modes)
        if (before.contains(m.first))
            parts.modes << m.first + suffix(before.value(m.first).mode);
    return true;
}

bool makeBundle(CUpdateData& list, QString const& dir, Update const& u, BundleParts const& p)
{
    const QString error = list.makeUpdateBundle(
        dir, u.id, u.onhold, u.blocking, u.date, u.description, p.copyTargets, p.copySources,
        {}, {}, p.removes, {}, p.modes, p.linkNames, p.linkTargets, {}, u.message, false, false);
    return error.isEmpty() || fail("bundle " + u.id + ": " + error);
}

QString taskDocument(QString const& mode)
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!-- Update demo task: made by make_update_demo. -->\n"
               "<update_task>\n"
               "  <fetch type=\"updates_list\">updates.xml</fetch>\n"
               "\n"
               "  <page template=\"title\">\n"
               "    <expired>no</expired>\n"
               "    <lhs>{h1}VELX 7.1{/h1}{p}{i}Demo update server, %1 restore mode{/i}{/p}</lhs>\n"
               "    <rhs>{h2}Updates{/h2}{p}This server offers five updates of the demo "
               "installation: one installed already, one blocking, one on hold (shown with "
               "{tt}-expert{/tt}).{/p}{p}Press {b}Next{/b} to choose.{/p}</rhs>\n"
               "    <next>1</next>\n"
               "    <cancel>1</cancel>\n"
               "  </page>\n"
               "\n"
               "  <page template=\"update_list\">\n"
               "    <title>{b}Choose updates to install or remove:{/b}</title>\n"
               "    <back>1</back>\n"
               "    <next>1</next>\n"
               "    <cancel>1</cancel>\n"
               "  </page>\n"
               "\n"
               "  <page template=\"downloads\">\n"
               "    <title>{b}Downloading the chosen updates{/b}</title>\n"
               "    <back>1</back>\n"
               "    <cancel>1</cancel>\n"
               "  </page>\n"
               "\n"
               "  <page template=\"update\">\n"
               "    <title>{b}Applying the chosen updates{/b}</title>\n"
               "    <back>1</back>\n"
               "    <cancel>1</cancel>\n"
               "  </page>\n"
               "</update_task>\n")
        .arg(mode);
}

struct Demo
{
    QString root;     // <out-dir>/<mode>
    bool serverMode;  // every update has its restore bundle on the server
    QString program;
    int largeMb = 0;  // the size of the large file that 002 writes; none when 0

    QString server() const { return root + "/update/"; }
    QString install() const { return root + '/' + installName + '/'; }
    QString restore() const { return install() + "restore/"; }
    QString work() const { return root + "/.work/"; }
};

// Bundles, restore bundles and reference trees; the list file last, with the restore
// bundles' checksums and sizes recorded.
bool writeServer(Demo const& d, QList<Update> const& updates, CUpdateData& list)
{
    CUpdateData restores(nullptr);
    restores.listFileName = "restores-made.xml";
    restores.bundleExt = ".rst";
    Model model = baseTree(d.largeMb);
    if (!writeTree(model, d.root + "/trees/base"))
        return false;
    for (Update const& u : updates) {
        BundleParts forward, back;
        if (!forwardParts(u, d.work() + u.id + "/new", forward) || !makeBundle(list, d.server(), u, forward))
            return false;
        if (d.serverMode || u.serverRestore) {
            if (!restoreParts(u, model, d.work() + u.id + "/old", back)
                || !makeBundle(restores, d.work(), u, back))
                return false;
            const CUpdateItem* made = restores.findUpdate(u.id);
            CUpdateItem* item = list.findUpdate(u.id);
            item->rchecksum = made->checksum;
            item->rsize = made->size;
            item->rfullsize = made->fullsize;
            if (!QFile::rename(d.work() + u.id + ".rst", d.server() + u.id + ".rst"))
                return fail("cannot move the restore bundle of " + u.id);
        }
        applyToModel(u, model);
        if (!writeTree(model, d.root + "/trees/" + u.id))
            return false;
    }
    const QString error = list.writeUpdates(d.server() + list.listFileName);
    if (!error.isEmpty())
        return fail(error);
    return writeBytes(d.server() + "sm_task.xml",
                      taskDocument(d.serverMode ? "server" : "local").toUtf8());
}

// The base tree with update 001 applied the way the update page applies it.
bool writeInstallation(Demo const& d, CUpdateData& list)
{
    if (!writeTree(baseTree(d.largeMb), d.install()) || !QDir().mkpath(d.restore()))
        return fail("cannot make " + d.install());
    CUpdateData restores(nullptr);
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    CUpdateItem* first = list.findUpdate("001");
    QString error;
    if (d.serverMode) {
        error = list.applyUpdate(first->id, first->checksum, d.server(), d.install(), nullptr,
                                 QString(), false, false);
        if (error.isEmpty()) {
            auto* record = new CUpdateItem;
            record->Copy(first);
            record->action = ActionNone;
            restores.items.append(record);
            error = restores.writeUpdates(d.restore() + restores.listFileName);
        }
    } else {
        error = list.applyUpdate(first->id, first->checksum, d.server(), d.install(), &restores,
                                 d.restore(), false, false);
    }
    if (!error.isEmpty())
        return fail("applying 001: " + error);
    if (d.program.isEmpty())
        return true;
    const QString copy = d.install() + "bin/velxpm";
    QFile::remove(copy);
    if (!QFile::copy(d.program, copy)
        || !QFile::setPermissions(copy, QFile::Permissions(0x7755)))
        return fail("cannot copy the program to " + copy);
    return true;
}

bool writeDemo(Demo const& d)
{
    QDir(d.root).removeRecursively();
    if (!QDir().mkpath(d.server()) || !QDir().mkpath(d.work()))
        return fail("cannot make " + d.root);
    CUpdateData list(nullptr);
    if (!writeServer(d, demoUpdates(d.largeMb), list) || !writeInstallation(d, list))
        return false;
    QDir(d.work()).removeRecursively();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 4) {
        std::fputs("usage: make_update_demo <out-dir> [program [large-MB]]\n", stderr);
        return 2;
    }
    const int largeMb = argc > 3 ? std::atoi(argv[3]) : 0;
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const QString program = argc > 2 ? QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath()
                                     : QString();
    for (bool serverMode : {false, true}) {
        Demo d{out + (serverMode ? "/server" : "/local"), serverMode, program, largeMb};
        if (!writeDemo(d))
            return 1;
        std::printf("%s restore mode: server %s, installation %s\n",
                    serverMode ? "server" : "local", d.server().toLocal8Bit().constData(),
                    d.install().toLocal8Bit().constData());
    }
    return 0;
}
