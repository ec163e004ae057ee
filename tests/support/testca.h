#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velxtest {

// A throw-away certificate authority made with openssl at run time, with one
// server certificate for 127.0.0.1, localhost and the names asked for. Nothing of it
// is kept after the object goes.
class TestCa
{
public:
    TestCa();

    // Makes the CA and the server certificate; false (with errorText()) when openssl fails.
    // hostNames are further names the server certificate holds.
    bool create(QString const& commonName = QStringLiteral("velx test CA"),
                QStringList const& hostNames = QStringList());

    QString caCertPath() const;
    QString serverCertPath() const;
    QString serverKeyPath() const;
    QString errorText() const { return error; }

    // Adds the CA to this process's default SSL configuration only.
    bool trustInProcess() const;
    static bool trustCertificateFile(QString const& path);

private:
    bool runOpenssl(QStringList const& args);

    QTemporaryDir dir;
    QString error;
    bool ready = false;
};

} // namespace velxtest
