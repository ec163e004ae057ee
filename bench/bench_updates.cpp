// Update road benchmark helper (bench/updates.sh):
//
//   bench_updates gen <dir> <count> [program]
//       an update server <dir>/update of <count> small updates made by the update
//       engine, in local restore mode, none on hold or blocking, with a task document
//       of the three update pages, and an installation <dir>/velx-7.1 with an empty
//       restore list (the program copied into its "bin" when given)
//   bench_updates cut <dir> <count> <out-dir>
//       a server <out-dir>/update holding the task document and the first <count>
//       updates of <dir>'s list (the check runs fetch nothing else)
//   bench_updates record <install-dir> <server-dir>
//       writes the installation's restore list as a copy of the server's list
//       (records only), or an empty one when <server-dir> is "-"
//   bench_updates apply <dir>
//       applies every update of <dir>/update to <dir>/velx-7.1 the way an auto run
//       does in local restore mode, and prints the summed time of the engine's
//       applyUpdate calls on standard error ("engine_ms <ms>"); the engine's own
//       report lines go to standard output

#include "update/update_data.h"
#include "update/update_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace {

const QString task = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<update_task>\n"
    "  <fetch type=\"updates_list\">updates.xml</fetch>\n"
    "  <page template=\"update_list\"><back>1</back><next>1</next><cancel>1</cancel></page>\n"
    "  <page template=\"downloads\"><back>1</back><cancel>1</cancel></page>\n"
    "  <page template=\"update\"><back>1</back><cancel>1</cancel></page>\n"
    "</update_task>\n");

int fail(QString const& what)
{
    std::fprintf(stderr, "bench_updates: %s\n", what.toLocal8Bit().constData());
    return 1;
}

bool writeBytes(QString const& path, QByteArray const& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(data) == data.size() && out.commit();
}

QByteArray text(int seed, int size)
{
    QByteArray out;
    while (out.size() < size)
        out += "update " + QByteArray::number(seed) + " line " + QByteArray::number(out.size()) + '\n';
    out.truncate(size);
    return out;
}

// Each update adds a file of its own and replaces one that all of them share. Every
// bundle is made into a scratch list of one, so making n bundles stays linear; the
// server list is written once at the end.
int generate(QString const& dir, int count, QString const& program)
{
    const QString server = dir + "/update/";
    const QString install = dir + "/velx-7.1/";
    const QString sources = dir + "/.sources/";
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(server) || !QDir().mkpath(install + "bin") || !QDir().mkpath(install + "restore"))
        return fail("cannot make " + dir);
    if (!writeBytes(install + "share/bench/common.txt", text(0, 2000)))
        return fail("cannot write the installation");
    CUpdateData list(nullptr);
    CUpdateData one(nullptr);
    one.listFileName = ".one.xml";
    for (int i = 1; i <= count; ++i) {
        const QString id = QString("%1").arg(i, 5, 10, QLatin1Char('0'));
        const QString own = sources + id + "/own.txt";
        const QString common = sources + id + "/common.txt";
        if (!writeBytes(own, text(i, 600 + i % 700)) || !writeBytes(common, text(-i, 2000)))
            return fail("cannot stage " + id);
        one.clear();
        const QString error = one.makeUpdateBundle(
            server, id, false, false, "16/12/2026", "Bench update " + id + ": {b}one file{/b}",
            {"share/bench/u" + id + ".txt:dat", "share/bench/common.txt:dat"}, {own, common}, {}, {},
            {}, {}, {}, {}, {}, {}, QString(), false, false);
        if (!error.isEmpty())
            return fail(id + ": " + error);
        auto* item = new CUpdateItem;
        item->Copy(one.items.first());
        list.items.append(item);
    }
    QFile::remove(server + one.listFileName);
    QDir(sources).removeRecursively();
    QString error = list.writeUpdates(server + "updates.xml");
    if (error.isEmpty() && !writeBytes(server + "sm_task.xml", task.toUtf8()))
        error = "cannot write the task document";
    CUpdateData restores(nullptr);
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    if (error.isEmpty())
        error = restores.writeUpdates(install + "restore/restores.xml");
    if (error.isEmpty() && !program.isEmpty()
        && (!QFile::copy(program, install + "bin/velxpm")
            || !QFile::setPermissions(install + "bin/velxpm", QFile::Permissions(0x7755))))
        error = "cannot copy the program";
    return error.isEmpty() ? 0 : fail(error);
}

int cut(QString const& dir, int count, QString const& out)
{
    CUpdateData list(nullptr);
    QString error = list.readUpdates(dir + "/update/updates.xml", false);
    while (error.isEmpty() && list.items.size() > count)
        delete list.items.takeLast();
    if (error.isEmpty() && !QDir().mkpath(out + "/update"))
        error = "cannot make " + out;
    if (error.isEmpty())
        error = list.writeUpdates(out + "/update/updates.xml");
    if (error.isEmpty() && !writeBytes(out + "/update/sm_task.xml", task.toUtf8()))
        error = "cannot write the task document";
    return error.isEmpty() ? 0 : fail(error);
}

int record(QString const& install, QString const& server)
{
    CUpdateData restores(nullptr);
    QString error;
    if (server != "-")
        error = restores.readUpdates(server + "/updates.xml", false);
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    if (error.isEmpty())
        error = restores.writeUpdates(install + "/restore/restores.xml");
    return error.isEmpty() ? 0 : fail(error);
}

int apply(QString const& dir)
{
    const QString server = dir + "/update/";
    const QString install = dir + "/velx-7.1/";
    const QString restoreDir = install + "restore/";
    CUpdateData list(nullptr);
    CUpdateData restores(nullptr);
    restores.listFileName = "restores.xml";
    restores.bundleExt = ".rst";
    QString error = list.readUpdates(server + "updates.xml", false);
    if (error.isEmpty())
        error = restores.readUpdates(restoreDir + "restores.xml", true);
    if (!error.isEmpty())
        return fail(error);
    qint64 ns = 0;
    QElapsedTimer t;
    for (CUpdateItem const* item : qAsConst(list.items)) {
        t.start();
        error = list.applyUpdate(item->id, item->checksum, server, install, &restores, restoreDir,
                                 true, false);
        ns += t.nsecsElapsed();
        if (!error.isEmpty())
            return fail(item->id + ": " + error);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "engine_ms %.1f\n", double(ns) / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args.at(1) == "gen")
        return generate(QDir(args.at(2)).absolutePath(), args.at(3).toInt(),
                        args.size() > 4 && !args.at(4).isEmpty() ? QFileInfo(args.at(4)).absoluteFilePath()
                                                                 : QString());
    if (args.size() == 5 && args.at(1) == "cut")
        return cut(QDir(args.at(2)).absolutePath(), args.at(3).toInt(), QDir(args.at(4)).absolutePath());
    if (args.size() == 4 && args.at(1) == "record")
        return record(args.at(2), args.at(3));
    if (args.size() == 3 && args.at(1) == "apply")
        return apply(QDir(args.at(2)).absolutePath());
    std::fputs("usage: bench_updates gen <dir> <count> [program] | cut <dir> <count> "
               "<out-dir> | record <install-dir> <server-dir>|- | apply <dir>\n",
               stderr);
    return 2;
}
