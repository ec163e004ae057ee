/*
 * Builds a throw-away CA with the openssl command line in a temporary directory and lets this
 * process trust it. create() writes an extensions file for the server certificate, then runs three
 * openssl steps in order: a self-signed CA, a server key with its signing request, and the server
 * certificate signed by that CA with the extensions applied. Every step runs with the temporary
 * directory as working directory, so relative names such as ca.key and server.csr land there,
 * where the path accessors look. ready records whether all three steps succeeded, and
 * trustInProcess() refuses until it is true.
 */
#include "testca.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace velxtest {

TestCa::TestCa() = default;

QString TestCa::caCertPath() const { return dir.filePath(QStringLiteral("ca.crt")); }
QString TestCa::serverCertPath() const { return dir.filePath(QStringLiteral("server.crt")); }
QString TestCa::serverKeyPath() const { return dir.filePath(QStringLiteral("server.key")); }

// Standard output and error are merged so the message carries openssl's diagnostics whichever
// stream it used; a failed start, a 30 s timeout, a crash or a nonzero exit all count as failure,
// and the text names the subcommand from args[0].
bool TestCa::runOpenssl(QStringList const& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = QStringLiteral("openssl %1 failed: %2")
                    .arg(args.value(0), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool TestCa::create(QString const& commonName, QStringList const& hostNames)
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    QString names = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    for (QString const& host : hostNames)
        names += QStringLiteral(",DNS:") + host;
    QFile ext(dir.filePath(QStringLiteral("server.ext")));
    // The flush pushes the text to the file before the third openssl step reads it through
    // -extfile.
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write("basicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=" + names.toUtf8() + "\n") < 0
        || !ext.flush()) {
        error = ext.errorString();
        return false;
    }
    ext.close();
    // EC keys keep the set-up fast; the certificates live two days at most.
    ready = runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
                        "-subj", "/CN=" + commonName,
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
            && runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", "server.key", "-out", "server.csr",
                           "-subj", "/CN=localhost"})
            && runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                           "-CAcreateserial", "-out", "server.crt", "-days", "2",
                           "-extfile", "server.ext"});
    // True only when all three steps succeeded, since && stops at the first failure, whose message
    // stays in error.
    return ready;
}

bool TestCa::trustCertificateFile(QString const& path)
{
    // Reads every PEM certificate in the file; an unreadable or certificate-free file gives none,
    // and then the configuration is left as it was.
    QList<QSslCertificate> certs = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certs.isEmpty())
        return false;
    // The default configuration is copied, extended and set back, so it applies to SSL
    // configurations taken from the default after this call, in this process only.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(conf);
    return true;
}

bool TestCa::trustInProcess() const
{
    // Refuses before create() has succeeded, when the CA file may not exist.
    return ready && trustCertificateFile(caCertPath());
}

} // namespace velxtest
