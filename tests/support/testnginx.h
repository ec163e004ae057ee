#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace velxtest {

class TestCa;

// A real nginx on 127.0.0.1 serving one directory, started by the test in its own
// prefix (config, pid, logs and temporary paths in a temporary directory) and
// stopped when the object goes. HTTPS runs on a second port with a certificate
// of a TestCa.
class TestNginx
{
public:
    TestNginx();
    ~TestNginx();
    TestNginx(TestNginx const&) = delete;
    TestNginx& operator=(TestNginx const&) = delete;

    // Serves docRoot over HTTP, and over HTTPS too when ca is given (its server
    // certificate). extraConfig goes into the server blocks as it is.
    bool start(QString const& docRoot, TestCa const* ca = nullptr,
               QString const& extraConfig = QString());
    void stop();
    bool isRunning() const;

    quint16 httpPort() const { return plainPort; }
    quint16 httpsPort() const { return tlsPort; }
    // path is relative to the served directory, e.g. "files/a.pck".
    QUrl httpUrl(QString const& path = QString()) const;
    QUrl httpsUrl(QString const& path = QString()) const;
    QString errorText() const { return error; }
    QString errorLog() const;

    static quint16 freePort();

private:
    bool writeConfig(QString const& docRoot, TestCa const* ca, QString const& extraConfig);
    bool waitForPort(quint16 port, int timeoutMs);

    QTemporaryDir prefix;
    QProcess process;
    quint16 plainPort = 0;
    quint16 tlsPort = 0;
    QString error;
};

} // namespace velxtest
