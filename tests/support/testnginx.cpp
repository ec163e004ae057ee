/*
 * Runs a real nginx as a child process for tests. start() stops any earlier run, probes free
 * loopback ports, has writeConfig() put nginx.conf into the temporary prefix, launches nginx and
 * polls each port with waitForPort() until it accepts a connection. It retries up to five times
 * when a port was taken between the probe and nginx's bind. The ports chosen stay in plainPort and
 * tlsPort, which httpUrl() and httpsUrl() build on, and error keeps the last failure, made from
 * the process output and error.log.
 */
#include "testnginx.h"
#include "testca.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace velxtest {

namespace {
// A fixed path: when nothing runs there, start() fails at waitForStarted() with QProcess's error
// string and does not retry.
const char* const nginxBinary = "/usr/sbin/nginx";
}

TestNginx::TestNginx() = default;

TestNginx::~TestNginx()
{
    // Stopping here ends the child with the object, so a failed test leaves no nginx holding its
    // ports.
    stop();
}

quint16 TestNginx::freePort()
{
    // Port 0 lets the system choose a free port; the probe closes when it goes out of scope, so
    // the port is free again but not reserved.
    QTcpServer probe;
    // 0 stands for failure, and start() treats it as a failed attempt.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool TestNginx::writeConfig(QString const& docRoot, TestCa const* ca, QString const& extraConfig)
{
    // p ends in a slash, so each "%1name" below makes a path inside the prefix, e.g.
    // "<prefix>/nginx.pid".
    QString const p = prefix.path() + QLatin1Char('/');
    // Made absolute because nginx takes a relative root against its prefix, not against the test's
    // working directory.
    QString root = QDir(docRoot).absolutePath();
    QString conf;
    // One process in the foreground: it stays the test's child and needs no user switch.
    conf += QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\n");
    conf += QStringLiteral("pid %1nginx.pid;\nerror_log %1error.log warn;\n").arg(p);
    conf += QStringLiteral("events { worker_connections 256; }\nhttp {\n");
    conf += QStringLiteral("  access_log %1access.log;\n").arg(p);
    // Every temporary path is in the prefix, so nginx needs no write access to its default
    // directories.
    conf += QStringLiteral("  client_body_temp_path %1body;\n  proxy_temp_path %1proxy;\n"
                           "  fastcgi_temp_path %1fastcgi;\n  uwsgi_temp_path %1uwsgi;\n"
                           "  scgi_temp_path %1scgi;\n").arg(p);
    // .pck and .rst files go out as application/octet-stream, .xml as text/xml and .txt as
    // text/plain; any other name falls back to default_type.
    conf += QStringLiteral("  types { application/octet-stream pck rst; text/xml xml; text/plain txt; }\n"
                           "  default_type application/octet-stream;\n"
                           "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n");
    // One body for both server blocks, so HTTP and HTTPS serve the same root with the same
    // extraConfig; the root is quoted so that a path with spaces stays one argument.
    QString const body = QStringLiteral("    root \"%1\";\n%2\n").arg(root, extraConfig);
    conf += QStringLiteral("  server {\n    listen 127.0.0.1:%1;\n    server_name localhost;\n")
                .arg(plainPort) + body + QStringLiteral("  }\n");
    if (ca) {
        // .arg(tlsPort) fills %1 first; the two-string .arg() then fills the lowest markers left,
        // %2 with the certificate and %3 with the key.
        conf += QStringLiteral("  server {\n    listen 127.0.0.1:%1 ssl;\n    server_name localhost;\n"
                               "    ssl_certificate \"%2\";\n    ssl_certificate_key \"%3\";\n"
                               "    ssl_protocols TLSv1.2 TLSv1.3;\n")
                    .arg(tlsPort).arg(ca->serverCertPath(), ca->serverKeyPath())
                + body + QStringLiteral("  }\n");
    }
    conf += QStringLiteral("}\n");
    QFile f(p + QStringLiteral("nginx.conf"));
    // Truncate makes a retry replace the config of the attempt before, and flush() puts the bytes
    // on disk before nginx reads them.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(conf.toUtf8()) < 0 || !f.flush()) {
        error = f.errorString();
        return false;
    }
    return true;
}

bool TestNginx::waitForPort(quint16 port, int timeoutMs)
{
    // One deadline for the whole wait: each round takes at most 200 ms plus a 20 ms pause, so
    // 10000 ms allows about 45 tries.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // An nginx that has exited, for example after a failed bind, ends the wait at once instead
        // of running out the time.
        if (process.state() != QProcess::Running)
            return false;
        // A fresh socket each round; it closes when the round ends, so a probe holds no connection
        // open.
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
    return false;
}

bool TestNginx::start(QString const& docRoot, TestCa const* ca, QString const& extraConfig)
{
    // A second start() first ends the running nginx, and the prefix and its files are reused.
    stop();
    if (!prefix.isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    // A port taken between the probe and nginx's bind makes nginx exit: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        plainPort = freePort();
        // Two probes can return the same port because the first one is already closed; the check
        // below rejects that case.
        tlsPort = ca ? freePort() : 0;
        // Skipping sets no error, so five skipped attempts end in the generic message below.
        if (!plainPort || (ca && (!tlsPort || tlsPort == plainPort)))
            continue;
        if (!writeConfig(docRoot, ca, extraConfig))
            return false;
        // Merged channels let readAll() return standard output and standard error together.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // -e sends even messages written before the config is read to the prefix's error.log,
        // where errorLog() finds them.
        process.start(QString::fromLatin1(nginxBinary),
                      {"-p", prefix.path() + "/", "-c", prefix.path() + "/nginx.conf",
                       "-e", prefix.path() + "/error.log"});
        // Failing to start is final and not retried.
        if (!process.waitForStarted(10000)) {
            error = process.errorString();
            return false;
        }
        // The TLS port is polled only when a CA was given, and only after the plain port answered.
        if (waitForPort(plainPort, 10000) && (!ca || waitForPort(tlsPort, 10000)))
            return true;
        // Read before stop(), while the output is still there; each attempt overwrites error, so
        // the last attempt's reason remains.
        error = QString::fromLocal8Bit(process.readAll()) + errorLog();
        stop();
    }
    if (error.isEmpty())
        error = QStringLiteral("nginx did not start");
    return false;
}

void TestNginx::stop()
{
    // Also true when nginx was never started, so stop() can be called at any time.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // terminate() first; kill() only when nginx has not ended within five seconds.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool TestNginx::isRunning() const
{
    return process.state() == QProcess::Running;
}

QUrl TestNginx::httpUrl(QString const& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(plainPort).arg(path));
}

QUrl TestNginx::httpsUrl(QString const& path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/%2").arg(tlsPort).arg(path));
}

QString TestNginx::errorLog() const
{
    QFile f(prefix.filePath(QStringLiteral("error.log")));
    // An empty string when nginx has not written a log yet.
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(f.readAll());
}

} // namespace velxtest
