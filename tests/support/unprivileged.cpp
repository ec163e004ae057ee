/*
 * Builds setpriv command lines that run a child under another user and group, and runs them.
 * wrap() and run() use a default User, that is nobody's ids with no supplementary groups. wrapAs()
 * builds the list, and runAs() and run() hand it to runCommand(). runCommand() starts the command,
 * waits with a time-out and returns the merged output with the exit code.
 */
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
    // The effective user id, as used for permission checks.
    return geteuid() == 0;
}

bool Unprivileged::available()
{
    // Changing to another user needs root, so without root the answer is false even when setpriv
    // exists.
    return isRoot() && QFileInfo(QString::fromLatin1(setprivBinary)).isExecutable();
}

QStringList Unprivileged::wrap(QString const& program, QStringList const& args)
{
    return wrapAs(User(), program, args);
}

QStringList Unprivileged::wrapAs(User const& user, QString const& program, QStringList const& args)
{
    QStringList groups;
    // Groups {5, 20} become "--groups=5,20"; an empty list gives --clear-groups, so the caller's
    // own groups are not kept.
    for (unsigned const group : user.groups)
        groups << QString::number(group);
    // "--" ends setpriv's options, so a program or first argument that starts with "-" is not
    // taken as one.
    QStringList cmd{QString::fromLatin1(setprivBinary), QStringLiteral("--reuid=%1").arg(user.uid),
                    QStringLiteral("--regid=%1").arg(user.gid),
                    groups.isEmpty() ? QStringLiteral("--clear-groups")
                                     : QStringLiteral("--groups=") + groups.join(','),
                    "--", program};
    return cmd + args;
}

Unprivileged::Result Unprivileged::runAs(User const& user, QString const& program,
                                         QStringList const& args, int timeoutMs)
{
    // runAs() always uses the system environment and the caller's working directory.
    return runCommand(wrapAs(user, program, args), QString(), timeoutMs,
                      QProcessEnvironment::systemEnvironment());
}

Unprivileged::Result Unprivileged::run(QString const& program, QStringList const& args,
                                       QString const& workingDir, int timeoutMs,
                                       QProcessEnvironment const& env)
{
    return runCommand(wrap(program, args), workingDir, timeoutMs, env);
}

Unprivileged::Result Unprivileged::runCommand(QStringList const& cmd, QString const& workingDir,
                                              int timeoutMs, QProcessEnvironment const& env)
{
    Result result;
    QProcess p;
    // Merged channels let one readAll() return standard output and standard error together.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(cmd.first(), cmd.mid(1));
    // A child that does not start leaves exitCode at -1, and output holds QProcess's reason.
    if (!p.waitForStarted(10000)) {
        result.output = p.errorString();
        return result;
    }
    // On a time-out the child is killed, and whatever it wrote is still read below.
    if (!p.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        p.kill();
        p.waitForFinished(5000);
    }
    result.output = QString::fromLocal8Bit(p.readAll());
    // exitCode is set only for a normal exit in time, so a crash or time-out leaves -1.
    if (!result.timedOut && p.exitStatus() == QProcess::NormalExit)
        result.exitCode = p.exitCode();
    return result;
}

} // namespace velxtest
