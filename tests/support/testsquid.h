#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velxtest {

// A real squid on 127.0.0.1 as an HTTP proxy with basic authentication for one user,
// started by the test with a configuration and password file made in a temporary
// directory, and stopped by its process id when the object goes. It caches nothing
// and asks no name server outside (names come from /etc/hosts: see PrivateNet).
class TestSquid
{
public:
    TestSquid();
    ~TestSquid();
    TestSquid(TestSquid const&) = delete;
    TestSquid& operator=(TestSquid const&) = delete;

    // Listens on a port below 10000, which the proxy dialog can take.
    bool start(QString const& user, QString const& password);
    // Before start(): squid refuses a tunnel (CONNECT) to this port with this status,
    // before it asks for a login.
    void refuseTunnelsTo(quint16 port, int status = 403);
    void stop();
    bool isRunning() const;

    quint16 port() const { return proxyPort; }
    QString errorText() const { return error; }
    // The requests so far, one line each: time, ..., method, URL, user name, ...
    QByteArray accessLog() const;
    QByteArray cacheLog() const;

    // Whether squid, its password helper and htpasswd are installed; why not otherwise.
    static bool available(QString* why);

private:
    bool prepareDirectory(QString const& user, QString const& password);
    bool writeConfig();
    QString tunnelRules() const;
    bool waitUntilListening(int timeoutMs);
    static quint16 freeLowPort(quint16 from);

    struct TunnelRefusal {
        quint16 port;
        int status;
    };

    QTemporaryDir dir;
    QList<TunnelRefusal> refusals;
    QProcess process;
    quint16 proxyPort = 0;
    QString error;
};

} // namespace velxtest
