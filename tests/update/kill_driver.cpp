// Child process of the crash and full-disk tests: applies or rolls back one update in
// local restore mode, the way the update page does, so the test can kill it or run it
// under a file size limit.
//
//   kill_driver apply    <packageDir> <installDir> <restoreDir> <id>
//   kill_driver apply-server <packageDir> <installDir> <id>   (no restore bundle made)
//   kill_driver rollback <installDir> <restoreDir> <id>
//   kill_driver writelist <listFile> <outFile>
//   kill_driver remove   <restoreDir> <id>
//
// A positive VELX_FSIZE_LIMIT (bytes) caps the size of every file written after the
// inputs were read; SIGXFSZ is ignored so writes fail with EFBIG as on a full disk. A
// positive VELX_NOFILE_LIMIT sets both descriptor limits then (a test cannot raise its
// own hard limit again without CAP_SYS_RESOURCE). With VELX_CONSOLE=1 the engine's lines
// go to standard output, and a last line tells whether the installation was touched:
// "TREE CHANGED" or "TREE UNCHANGED".
// "READY" is printed once the inputs are read. Exit code 0 on success, 1 with the
// error text on standard error, 2 for bad usage or inputs.

#include "update/update_data.h"
#include "update/update_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {

QString dirArg(const char* a)
{
    QString d = QDir(QString::fromLocal8Bit(a)).absolutePath();
    if (!d.endsWith('/'))
        d += '/';
    return d;
}

void ready()
{
    const long long limit = qEnvironmentVariableIntValue("VELX_FSIZE_LIMIT");
    if (limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rlim_t(limit);
        rl.rlim_max = rlim_t(limit);
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    const long long files = qEnvironmentVariableIntValue("VELX_NOFILE_LIMIT");
    if (files > 0) {
        struct rlimit rl;
        rl.rlim_cur = rlim_t(files);
        rl.rlim_max = rlim_t(files);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
}

int finish(const QString& error)
{
    if (error.isEmpty())
        return 0;
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    return 1;
}

bool consoleWanted()
{
    return qEnvironmentVariableIntValue("VELX_CONSOLE") == 1;
}

// Applies as the update page does, telling on request whether the tree was touched.
QString applyAndTell(CUpdateData& list, QString const& id, QString const& md5, QString const& packageDir,
                     QString const& installDir, CUpdateData* restoreData, QString const& restoreDir,
                     bool isRestore)
{
    bool changed = false;
    const QString error = list.applyUpdate(id, md5, packageDir, installDir, restoreData, restoreDir,
                                           consoleWanted(), isRestore, &changed);
    if (consoleWanted()) {
        std::fputs(changed ? "TREE CHANGED\n" : "TREE UNCHANGED\n", stdout);
        std::fflush(stdout);
    }
    return error;
}

void setupRestoreList(CUpdateData& list)
{
    list.listFileName = QStringLiteral("restores.xml");
    list.bundleExt = QStringLiteral(".rst");
}

int apply(const QString& packageDir, const QString& installDir, const QString& restoreDir,
          const QString& id)
{
    CUpdateData server(nullptr);
    QString error = server.readUpdates(packageDir + server.listFileName, false);
    CUpdateItem* item = server.findUpdate(id);
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    if (error.isEmpty())
        error = restore.readUpdates(restoreDir + restore.listFileName, true);
    if (!error.isEmpty() || !item) {
        std::fprintf(stderr, "inputs: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    ready();
    return finish(applyAndTell(server, id, item->checksum, packageDir, installDir, &restore,
                               restoreDir, false));
}

int applyServer(const QString& packageDir, const QString& installDir, const QString& id)
{
    CUpdateData server(nullptr);
    const QString error = server.readUpdates(packageDir + server.listFileName, false);
    CUpdateItem* item = server.findUpdate(id);
    if (!error.isEmpty() || !item) {
        std::fprintf(stderr, "inputs: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    ready();
    return finish(applyAndTell(server, id, item->checksum, packageDir, installDir, nullptr, QString(),
                               false));
}

int rollback(const QString& installDir, const QString& restoreDir, const QString& id)
{
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    const QString error = restore.readUpdates(restoreDir + restore.listFileName, false);
    if (!error.isEmpty() || !restore.findUpdate(id)) {
        std::fprintf(stderr, "inputs: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    ready();
    QString result = applyAndTell(restore, id, QString(), restoreDir, installDir, nullptr, QString(),
                                  true);
    if (result.isEmpty())
        result = restore.removeUpdate(id, restoreDir, false);
    return finish(result);
}

int writeList(const QString& listFile, const QString& outFile)
{
    CUpdateData list(nullptr);
    const QString error = list.readUpdates(listFile, false);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "inputs: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    ready();
    return finish(list.writeUpdates(outFile));
}

int remove(const QString& restoreDir, const QString& id)
{
    CUpdateData restore(nullptr);
    setupRestoreList(restore);
    const QString error = restore.readUpdates(restoreDir + restore.listFileName, false);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "inputs: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    ready();
    return finish(restore.removeUpdate(id, restoreDir, false));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == "apply" && argc == 6)
        return apply(dirArg(argv[2]), dirArg(argv[3]), dirArg(argv[4]), QString::fromLocal8Bit(argv[5]));
    if (mode == "apply-server" && argc == 5)
        return applyServer(dirArg(argv[2]), dirArg(argv[3]), QString::fromLocal8Bit(argv[4]));
    if (mode == "rollback" && argc == 5)
        return rollback(dirArg(argv[2]), dirArg(argv[3]), QString::fromLocal8Bit(argv[4]));
    if (mode == "writelist" && argc == 4)
        return writeList(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (mode == "remove" && argc == 4)
        return remove(dirArg(argv[2]), QString::fromLocal8Bit(argv[3]));
    std::fputs("usage: kill_driver apply|apply-server|rollback|writelist|remove ...\n", stderr);
    return 2;
}
