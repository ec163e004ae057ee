#pragma once

// The update demo for the tests that run the real program on the update road: the
// demo servers and installations are made by make_update_demo, kept as a pristine
// copy, and put back before each run. The program sits in each installation's "bin".

#include "update/tree_snapshot.h"
#include "update/update_data.h"
#include "update/update_item.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace updatedemo {

struct RunResult
{
    bool started = false;
    bool finished = false;  // ended by itself with a normal exit
    bool killed = false;
    int exitCode = -1;
    qint64 elapsed = 0;
    QByteArray output;      // standard output and standard error, merged
};

class Demo
{
public:
    // Makes the demo into dir/live and its pristine copy into dir/pristine; with
    // largeMb, update 002 also writes a file of that many megabytes.
    bool make(QString const& dir, QString const& program, int largeMb = 0)
    {
#ifdef VELX_DEMO_MAKER
        maker = QStringLiteral(VELX_DEMO_MAKER);
#endif
        if (maker.isEmpty() || program.isEmpty())
            return fail("make_update_demo or the program is not built");
        root = dir + "/live";
        pristine = dir + "/pristine";
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{root, program};
        if (largeMb > 0)
            args << QString::number(largeMb);
        p.start(maker, args);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return fail("make_update_demo: " + QString::fromLocal8Bit(p.readAll()));
        return treesnap::copyTree(root, pristine) || fail("cannot copy the demo");
    }

    QString server(QString const& mode) const { return root + '/' + mode + "/update/"; }
    QString install(QString const& mode) const { return root + '/' + mode + "/velx-7.1/"; }
    QString restore(QString const& mode) const { return install(mode) + "restore/"; }
    QString program(QString const& mode) const { return install(mode) + "bin/velxpm"; }
    // The installation's files as they must be once every update up to id is applied.
    treesnap::Tree expected(QString const& mode, QString const& id) const
    {
        return treesnap::snapshot(pristine + '/' + mode + "/trees/" + id);
    }

    // Puts the installation and the server of a mode back as they were made; local
    // restore bundles name absolute paths, so the place stays the same.
    bool reset(QString const& mode) const
    {
        return treesnap::copyTree(pristine + '/' + mode + "/velx-7.1", root + '/' + mode + "/velx-7.1")
               && treesnap::copyTree(pristine + '/' + mode + "/update", root + '/' + mode + "/update");
    }

    QString errorText;
    QString root;
    QString pristine;

private:
    bool fail(QString const& text)
    {
        errorText = text;
        return false;
    }
    QString maker;
};

// The installation's files without the restore directory and the program copy.
inline treesnap::Tree installedTree(QString const& install)
{
    treesnap::Tree t = treesnap::snapshot(install);
    for (auto it = t.begin(); it != t.end();) {
        if (it.key() == "restore" || it.key().startsWith("restore/") || it.key() == "bin/velxpm")
            it = t.erase(it);
        else
            ++it;
    }
    return t;
}

inline QStringList restoreIds(QString const& restoreDir, QString* error = nullptr)
{
    CUpdateData list(nullptr);
    list.listFileName = QStringLiteral("restores.xml");
    list.bundleExt = QStringLiteral(".rst");
    const QString e = list.readUpdates(restoreDir + list.listFileName, false);
    if (error)
        *error = e;
    QStringList ids;
    for (CUpdateItem const* item : qAsConst(list.items))
        ids << item->id;
    return ids;
}

inline QProcessEnvironment childEnvironment(QString const& configDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", configDir);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LC_ALL", "C.UTF-8");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.remove(name);
    return env;
}

// A child that trusts exactly the certificates in certDir: it runs in a mount
// namespace of its own in which that directory is bound over the system's
// certificate directory. Needs root and unshare; the machine's own store is untouched.
class TrustedChild
{
public:
    static bool available()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
            return false;
        return QProcess::execute("unshare", {"--mount", "--propagation", "private", "true"}) == 0;
    }

    // A directory with the CA certificate under its hash name, as OpenSSL looks it up.
    static bool makeCertDir(QString const& caCert, QString const& dir)
    {
        QProcess p;
        p.start("openssl", {"x509", "-hash", "-noout", "-in", caCert});
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return false;
        const QString hash = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
        return QDir().mkpath(dir) && QFile::copy(caCert, dir + '/' + hash + ".0");
    }

    static QStringList wrap(QString const& certDir, QString const& program, QStringList const& args)
    {
        return QStringList{"--mount", "--propagation", "private", "sh", "-c",
                           "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", certDir, program}
               + args;
    }
};

// Runs a child to its end or until waitMs have passed (then it is killed). With
// killAfterLine, it is killed killDelayUs after that text first shows in its output.
// Whether a process has stopped on a signal ("T" in its stat line).
inline bool isStopped(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;  // gone: nothing runs on
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) == "T" || line.mid(end + 2, 1) == "t";
}

class Runner
{
public:
    QProcessEnvironment env;
    QString workDir;
    QString certDir;  // not empty: the child trusts only these certificates

    RunResult run(QString const& program, QStringList const& args, int waitMs = 60000,
                  QByteArray const& killAfterLine = QByteArray(), qint64 killDelayUs = 0) const
    {
        RunResult r;
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        if (!workDir.isEmpty())
            p.setWorkingDirectory(workDir);
        QElapsedTimer clock;
        clock.start();
        if (certDir.isEmpty())
            p.start(program, args);
        else
            p.start("unshare", TrustedChild::wrap(certDir, program, args));
        if (!p.waitForStarted(10000))
            return r;
        r.started = true;
        const QDeadlineTimer deadline(waitMs);
        bool armed = !killAfterLine.isEmpty();
        while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            if (armed) {
                p.waitForReadyRead(20);
                r.output += p.readAll();
                if (r.output.contains(killAfterLine)) {
                    armed = false;
                    if (killDelayUs > 0)
                        ::usleep(useconds_t(killDelayUs));
                    r.killed = ::kill(pid_t(p.processId()), SIGKILL) == 0;
                    p.waitForFinished(10000);
                }
            } else {
                // keeps this event loop running for servers living in the test
                QTest::qWait(10);
            }
        }
        r.elapsed = clock.elapsed();
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(10000);
            r.killed = true;
        }
        r.output += p.readAll();
        r.finished = p.exitStatus() == QProcess::NormalExit;
        r.killed = r.killed && !r.finished;
        r.exitCode = r.finished ? p.exitCode() : -1;
        return r;
    }
};

// Runs a child until `inside` holds, then kills it there. Once `near` holds (a cheap
// sign that the window is close, such as the step's mark) the child is stopped at each
// look and `inside` asked while it stands still, so it moves on in small slices and a
// short window is met even on a loaded machine; a kill counts as landed only where
// `inside` held. Without a landing the child runs to its end (or waitMs).
inline RunResult runKilledWhen(Runner const& runner, QString const& program,
                               QStringList const& args, std::function<bool()> const& near,
                               std::function<bool()> const& inside, bool& landed,
                               int waitMs = 60000)
{
    RunResult r;
    landed = false;
    QProcess p;
    p.setProcessEnvironment(runner.env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!runner.workDir.isEmpty())
        p.setWorkingDirectory(runner.workDir);
    QElapsedTimer clock;
    clock.start();
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return r;
    r.started = true;
    const pid_t pid = pid_t(p.processId());
    const QDeadlineTimer deadline(waitMs);
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        p.waitForReadyRead(1);
        r.output += p.readAll();
        if (!near())
            continue;
        ::kill(pid, SIGSTOP);
        const QDeadlineTimer stopping(5000);
        while (!stopping.hasExpired() && !isStopped(pid))
            QThread::usleep(200);
        if (inside()) {
            landed = true;
            ::kill(pid, SIGKILL);
            p.waitForFinished(10000);
            break;
        }
        ::kill(pid, SIGCONT);
    }
    r.elapsed = clock.elapsed();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(10000);
    }
    r.output += p.readAll();
    r.finished = p.exitStatus() == QProcess::NormalExit;
    r.killed = !r.finished;
    r.exitCode = r.finished ? p.exitCode() : -1;
    return r;
}

inline QByteArray readAll(QString const& path)
{
    return treesnap::readFile(path);
}

// For runs where root takes the installation owner's identity: LeakSanitizer cannot
// look at a process that changed its identity (it is no longer dumpable), so a
// sanitized build checks them for everything but leaks.
inline void withoutLeakCheck(QProcessEnvironment& env)
{
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
}

// Makes the demo below work and sets the runner up to start its children there, each
// with the settings folder work/config. Returns what went wrong, or nothing.
inline QString prepareDemoRuns(QTemporaryDir const& work, QString const& program, Demo& demo,
                               Runner& runner)
{
    if (!work.isValid())
        return QStringLiteral("no temporary directory");
    if (!demo.make(QFileInfo(work.path()).canonicalFilePath() + "/demo", program))
        return demo.errorText;
    if (!QDir().mkpath(work.path() + "/config"))
        return QStringLiteral("cannot make ") + work.path() + "/config";
    runner.env = childEnvironment(work.path() + "/config");
    runner.workDir = work.path();
    return QString();
}

} // namespace updatedemo
