#include "unprivileged.h"

#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace velxtest {

namespace {
const char* const setprivBinary = "/usr/bin/setpriv";
}

bool Unprivileged::isRoot()
{
    return geteuid() == 0;
}

bool Unprivileged::available()
{
    return isRoot() && QFileInfo(QString::fromLatin1(setprivBinary)).isExecutable();
}

QStringList Unprivileged::wrap(QString const& program, QStringList const& args)
{
    QStringList cmd{QString::fromLatin1(setprivBinary), "--reuid=65534", "--regid=65534",
                    "--clear-groups", "--", program};
    return cmd + args;
}

Unprivileged::Result Unprivileged::run(QString const& program, QStringList const& args,
                                       QString const& workingDir, int timeoutMs,
                                       QProcessEnvironment const& env)
{
    Result result;
    QStringList const cmd = wrap(program, args);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(cmd.first(), cmd.mid(1));
    if (!p.waitForStarted(10000)) {
        result.output = p.errorString();
        return result;
    }
    if (!p.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        p.kill();
        p.waitForFinished(5000);
    }
    result.output = QString::fromLocal8Bit(p.readAll());
    if (!result.timedOut && p.exitStatus() == QProcess::NormalExit)
        result.exitCode = p.exitCode();
    return result;
}

} // namespace velxtest
