#pragma once

// Shared by the libFuzzer targets and the seed generator: the application object,
// a scratch directory, the installation that applying is tried on, and sanitizer
// defaults so that a target run by hand stops at the first report as under CTest.

#include "update/tree_snapshot.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1";
}

namespace velxfuzz {

inline void quietMessages(QtMsgType type, QMessageLogContext const&, QString const& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qFatal: %s\n", text.toLocal8Bit().constData());
        std::abort();
    }
}

// One application object for the whole run; Qt's warnings about bad input are noise.
inline void startApplication(int* argc, char*** argv)
{
    static int count = 1;
    static char* args[] = {(*argc > 0) ? (*argv)[0] : const_cast<char*>("fuzz"), nullptr};
    (void)argc;
    qInstallMessageHandler(quietMessages);
    new QCoreApplication(count, args);
}

// A target that writes files runs as nobody when started as root, so that a path that
// escapes its installation cannot reach anything of the machine's.
inline void dropRoot()
{
    if (::geteuid() != 0)
        return;
    const gid_t nobodyGroup = 65534;
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGroup) != 0 || ::setuid(nobody) != 0) {
        std::perror("cannot switch to nobody");
        std::abort();
    }
}

// In memory where the machine offers it: every input is written to a file.
inline QString scratchDir()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    static QTemporaryDir dir(base + QStringLiteral("/velx-fuzz-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no scratch directory in %s\n", qPrintable(QDir::tempPath()));
        std::abort();
    }
    return dir.path();
}

inline bool writeBytes(QString const& path, uint8_t const* data, size_t size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 n = f.write(reinterpret_cast<char const*>(data), qint64(size));
    f.close();
    return n == qint64(size) && f.error() == QFileDevice::NoError;
}

[[noreturn]] inline void fault(QString const& what)
{
    std::fprintf(stderr, "FUZZ FAULT: %s\n", what.toLocal8Bit().constData());
    std::fflush(stderr);
    std::abort();
}

// Identifier of the update that the apply target reads from its input.
inline QString applyId()
{
    return QStringLiteral("7.1-001");
}

// The installation that applying is tried on, with the names the apply seeds use:
// files of several modes (one hidden), a directory link and a retargetable "current" link, a
// dangling link, a link leading out of the installation, and beside it a sibling
// folder whose name begins with the installation's own.
inline bool buildInstallation(QString const& root)
{
    using treesnap::symlink;
    using treesnap::writeFile;
    const QString inst = root + QStringLiteral("/velx-7.1");
    const QString in = inst + QLatin1Char('/');
    bool ok = QDir().mkpath(in + QStringLiteral("restore"));
    ok = ok && writeFile(in + "bin/tool", "old tool", 0755);
    ok = ok && writeFile(in + "bin/gone", "to be removed", 0700);
    ok = ok && writeFile(in + "share/a.txt", "a", 0644);
    ok = ok && writeFile(in + "share/sub/b.txt", "b", 0604);
    ok = ok && writeFile(in + "share/.hidden", "hidden", 0640);
    ok = ok && symlink(QStringLiteral("../a.txt"), in + "share/sub/link");
    ok = ok && ::chmod(QFile::encodeName(in + "share/sub").constData(), 0750) == 0;
    ok = ok && writeFile(in + "old/x.dat", "x", 0600);
    ok = ok && writeFile(in + "old/deep/y.dat", "y", 0664);
    ok = ok && symlink(QStringLiteral("x.dat"), in + "old/l");
    ok = ok && writeFile(in + "lib/v1/x.so", "v1", 0755);
    ok = ok && symlink(QStringLiteral("v1"), in + "lib/current");
    ok = ok && symlink(QStringLiteral("share"), in + "dirlink");
    ok = ok && symlink(QStringLiteral("nowhere/file"), in + "bin/dangle");
    ok = ok && writeFile(in + "doc/readme", "read me", 0644);
    ok = ok && symlink(QStringLiteral("../../outside"), in + "doc/out");
    ok = ok && writeFile(root + "/velx-7.1-old/keep.txt", "sibling", 0644);
    ok = ok && writeFile(root + "/outside/o.txt", "outside", 0644);
    return ok;
}

} // namespace velxfuzz
