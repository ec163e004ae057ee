// Downloads one URL into a file through qtx::DownloadManager and prints the rate.
// Usage: bench_download <url> <output dir> [--ca <PEM file>]
// --ca adds a certificate authority to this process only (a loopback test server).

#include "toolkit/qtx_dnlmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList const args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_download <url> <output dir> [--ca <pem>]\n");
        return 2;
    }
    int const caAt = args.indexOf(QStringLiteral("--ca"));
    // Index 0 is the program name, so "--ca" counts only as a later argument that is followed by a
    // file path.
    if (caAt > 0 && caAt + 1 < args.size()) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // The CA is added to the process default configuration, so it must be set before the
        // manager makes any request.
        conf.addCaCertificates(QSslCertificate::fromPath(args.at(caAt + 1)));
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    qtx::DownloadManager manager;
    manager.setDestination(qtx::DnlToFile);
    manager.setOutputDir(args.at(2));
    QElapsedTimer clock;
    int rc = 1;
    // Timing starts at DnlStarted and ends at DnlQueueDone, so the rate excludes connection setup
    // before the first start event.
    QObject::connect(&manager, &qtx::DownloadManager::progress, &app, [&](qtx::DownloadData d) {
        if (d.status == qtx::DnlStarted)
            clock.start();
        if (d.status == qtx::DnlFileError) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(d.fileName), qPrintable(d.errorString));
            // rc is still 1 here, so main returns 1 after the loop ends.
            app.exit(1);
        }
        if (d.status != qtx::DnlQueueDone)
            return;
        double const secs = clock.nsecsElapsed() / 1e9;
        if (d.networkError != 0) {
            std::fprintf(stderr, "download failed (%d): %s\n", d.networkError, qPrintable(d.errorString));
        } else {
            rc = 0;
            // The rate is bytes received divided by elapsed seconds; 10485760 bytes in 2.000 s
            // prints 5242880.
            std::printf("bytes %lld seconds %.3f bytes/s %.0f md5 %s\n", d.bytesReceived, secs,
                        d.bytesReceived / secs, qPrintable(d.md5));
        }
        app.exit(rc);
    });
    // fromEncoded keeps percent-escapes in the argument as given.
    manager.download(QUrl::fromEncoded(args.at(1).toLocal8Bit()));
    app.exec();
    return rc;
}
