/*
 * Runs a real squid as an authenticating HTTP proxy for tests. start() checks the tools with
 * available(), has prepareDirectory() write a password file with htpasswd (handed to squid's user
 * under root), picks a port below 10000 with freeLowPort(), writes squid.conf through
 * writeConfig() and launches squid, then polls with waitUntilListening(). The tunnel refusals that
 * refuseTunnelsTo() collects beforehand become rules through tunnelRules() when the config is
 * written. There are up to five attempts, each search starting after the last port tried. error
 * keeps the reason of a failure, taken from squid's output and cache.log.
 */
#include "testsquid.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

namespace velxtest {

namespace {

// Fixed paths; available() requires each of the three to be executable.
const char* const squidBinary = "/usr/sbin/squid";
const char* const basicHelper = "/usr/lib/squid/basic_ncsa_auth";
const char* const htpasswdBinary = "/usr/bin/htpasswd";
// Run as root, squid drops to this user, which must own its folder.
const char* const squidUser = "proxy";

// Under root the folder sits in /tmp, so that squid's user can reach it whatever
// TMPDIR says.
QString dirTemplate()
{
    // Only the effective user id decides this; QTemporaryDir replaces the XXXXXX with random
    // characters.
    const QString base = ::geteuid() == 0 ? QStringLiteral("/tmp") : QDir::tempPath();
    return base + QStringLiteral("/velx-squid-XXXXXX");
}

bool giveToSquidUser(QString const& path)
{
    // Not root: squid keeps the caller's user, who already owns the files.
    if (::geteuid() != 0)
        return true;
    const struct passwd* pw = ::getpwnam(squidUser);
    // False when the user is missing or chown fails; encodeName() gives the path in the local
    // file-name encoding.
    return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

} // namespace

TestSquid::TestSquid()
    : dir(dirTemplate())
{
}

TestSquid::~TestSquid()
{
    stop();
}

bool TestSquid::available(QString* why)
{
    // Reports the first missing program only; why may be null when the reason is not wanted.
    for (const char* program : {squidBinary, basicHelper, htpasswdBinary}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
            if (why)
                *why = QString::fromLatin1(program) + QStringLiteral(" is missing (scripts/deps.sh installs it)");
            return false;
        }
    }
    // The proxy user is needed only under root, where squid switches to it.
    if (::geteuid() == 0 && !::getpwnam(squidUser)) {
        if (why)
            *why = QStringLiteral("no user \"proxy\" for squid to run as");
        return false;
    }
    return true;
}

bool TestSquid::prepareDirectory(QString const& user, QString const& password)
{
    // QTemporaryDir may have failed to create its folder in the constructor.
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    // The password goes on standard input, never on a command line.
    QProcess htpasswd;
    htpasswd.setProcessChannelMode(QProcess::MergedChannels);
    // -i reads the password from standard input and -c creates the file, replacing any earlier
    // one, so a restart leaves a single user.
    htpasswd.start(QString::fromLatin1(htpasswdBinary),
                   {"-i", "-c", dir.filePath(QStringLiteral("passwd")), user});
    htpasswd.write(password.toUtf8() + '\n');
    // Closing standard input lets htpasswd see the end of its input instead of waiting for more.
    htpasswd.closeWriteChannel();
    // A time-out, a crash and a nonzero exit code all fail; the merged output says why.
    if (!htpasswd.waitForFinished(30000) || htpasswd.exitStatus() != QProcess::NormalExit
        || htpasswd.exitCode() != 0) {
        error = QStringLiteral("htpasswd: ") + QString::fromLocal8Bit(htpasswd.readAll());
        return false;
    }
    // The folder too, because squid writes its logs there as well as reading passwd.
    for (QString const& path : {dir.path(), dir.filePath(QStringLiteral("passwd"))}) {
        if (!giveToSquidUser(path)) {
            error = QStringLiteral("cannot give ") + path + QStringLiteral(" to squid's user");
            return false;
        }
    }
    return true;
}

void TestSquid::refuseTunnelsTo(quint16 port, int status)
{
    // The list is read only when the config is written, so a refusal added after start() applies
    // from the next start().
    refusals.append({port, status});
}

// Each refusal names its port's ACL last on its deny line, so that its deny_info
// (the status) applies.
QString TestSquid::tunnelRules() const
{
    // Without refusals there is no CONNECT ACL at all, and every request goes straight to the
    // login rules.
    if (refusals.isEmpty())
        return QString();
    QString rules = QStringLiteral("acl tunnel method CONNECT\n");
    for (TunnelRefusal const& r : refusals) {
        // One ACL per refusal named after its port, e.g. port 443 gives "refused_port_443"; two
        // refusals of one port repeat the same name.
        const QString acl = QStringLiteral("refused_port_%1").arg(r.port);
        rules += QStringLiteral("acl %1 port %2\n").arg(acl).arg(r.port);
        // For port 443 with status 403 this gives "deny_info 403:ERR_ACCESS_DENIED
        // refused_port_443".
        rules += QStringLiteral("deny_info %1:ERR_ACCESS_DENIED %2\n").arg(r.status).arg(acl);
        rules += QStringLiteral("http_access deny tunnel %1\n").arg(acl);
    }
    return rules;
}

bool TestSquid::writeConfig()
{
    const QString p = dir.path() + QLatin1Char('/');
    QString conf;
    // Loopback only, on the port that freeLowPort() chose.
    conf += QStringLiteral("http_port 127.0.0.1:%1\n").arg(proxyPort);
    conf += QStringLiteral("visible_hostname velx-test-proxy\n");
    // basic_ncsa_auth checks logins against the passwd file that prepareDirectory() wrote.
    conf += QStringLiteral("auth_param basic program %1 %2passwd\n").arg(QLatin1String(basicHelper), p);
    // One helper process is enough for a single user.
    conf += QStringLiteral("auth_param basic children 1 startup=1 idle=1\n"
                           "auth_param basic realm velx test proxy\n"
                           "acl auth proxy_auth REQUIRED\n");
    // Placed before "allow auth": squid uses the first http_access line that matches, so these
    // tunnels are refused before a login is asked for.
    conf += tunnelRules();
    // Any authenticated request is let through, every other one is denied, and nothing is cached.
    conf += QStringLiteral("http_access allow auth\n"
                           "http_access deny all\n"
                           "cache deny all\n");
    // In its own folder, without a pid file, and quick to stop (it waits 30 s for open
    // connections otherwise).
    conf += QStringLiteral("pid_filename none\nshutdown_lifetime 1 seconds\n");
    // Both logs go into the folder, where accessLog() and cacheLog() read them.
    conf += QStringLiteral("access_log stdio:%1access.log\ncache_log %1cache.log\ncoredump_dir %1\n")
                .arg(p);
    // Names come from /etc/hosts; a name server is never asked outside loopback.
    conf += QStringLiteral("dns_nameservers 127.0.0.1\n"
                           "pinger_enable off\nnetdb_filename none\nicp_port 0\nhtcp_port 0\n");
    QFile f(p + QStringLiteral("squid.conf"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(conf.toUtf8()) < 0 || !f.flush()) {
        error = f.errorString();
        return false;
    }
    // Closed so the whole file is on disk before squid reads it.
    f.close();
    return true;
}

bool TestSquid::waitUntilListening(int timeoutMs)
{
    // The same polling as nginx's: each round waits at most 200 ms plus a 20 ms pause until the
    // deadline.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A squid that has exited, for example after a failed bind, ends the wait at once.
        if (process.state() != QProcess::Running)
            return false;
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, proxyPort);
        if (s.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// The proxy dialog takes ports up to 9999 only.
quint16 TestSquid::freeLowPort(quint16 from)
{
    // Counts up from from and returns the first port that binds, or 0 when none up to 9999 does;
    // the bounds also stop a start of 1024 or less from searching.
    for (quint16 port = from; port > 1024 && port < 10000; ++port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

bool TestSquid::start(QString const& user, QString const& password)
{
    stop();
    // available() writes its reason straight into error.
    if (!available(&error) || !prepareDirectory(user, password))
        return false;
    // A port taken between the probe and squid's bind makes squid exit: try again.
    quint16 from = 3128;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each search starts past the port tried last, so a retry does not probe it again: 3128
        // failing leads to 3129. After a 0, from becomes 1 and every later search returns 0 at
        // once.
        proxyPort = freeLowPort(from);
        from = proxyPort + 1;
        // A failed write also moves on to the next attempt, with its error kept.
        if (!proxyPort || !writeConfig())
            continue;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // -N keeps squid in the foreground as the test's child, and -f names the config in the
        // folder.
        process.start(QString::fromLatin1(squidBinary),
                      {"-N", "-f", dir.filePath(QStringLiteral("squid.conf"))});
        if (!process.waitForStarted(30000)) {
            error = process.errorString();
            return false;
        }
        if (waitUntilListening(60000))
            return true;
        // The output is read before stop(), and cache.log usually holds squid's own reason for
        // stopping.
        error = QString::fromLocal8Bit(process.readAll()) + QString::fromLocal8Bit(cacheLog());
        stop();
    }
    if (error.isEmpty())
        error = QStringLiteral("squid did not start");
    return false;
}

void TestSquid::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Up to 30 s for squid to end on its own before it is killed.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool TestSquid::isRunning() const
{
    return process.state() == QProcess::Running;
}

QByteArray TestSquid::accessLog() const
{
    QFile f(dir.filePath(QStringLiteral("access.log")));
    // An empty array when squid has not written the log yet.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray TestSquid::cacheLog() const
{
    QFile f(dir.filePath(QStringLiteral("cache.log")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace velxtest
