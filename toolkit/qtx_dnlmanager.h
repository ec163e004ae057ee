#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

class QAuthenticator;
class QWidget;

namespace qtx {

class HashWorker;

// Status of a download record.
enum DnlStatus {
    DnlIdle = -1,
    DnlStarted = 0,
    DnlFileError = 1,
    DnlProgress = 2,
    DnlQueueDone = 3,
    DnlFailed = 4,
    DnlSucceeded = 5,
    DnlCancelled = 6,
    DnlNoReply = 7
};

// Where a download goes.
enum DnlDestination {
    DnlToFile = 0,
    DnlToMemory = 1
};

// The progress record that every progress() signal carries by value.
struct DownloadData
{
    int status;
    int filesDone;
    int filesTotal;
    qint64 bytesReceived;
    qint64 bytesTotal;
    double speed;
    int networkError;
    QString url;
    QString fileName;
    QString errorString;
    QString md5;
    // Refused, host not found, time-out, any proxy error (codes 101 to 199), or, while
    // a proxy is in use, an unknown network error (Qt's name for a tunnel the proxy
    // refused): the window then offers to revise the proxy.
    bool connectionProblem;
    // The current download goes through a proxy; set when it starts.
    bool proxyInUse;
    // The HTTP status of the last answer (0 for files and before any answer); a
    // redirection (3xx) is not followed, its body is what was fetched.
    int httpStatus;

    void init();
    void setError(QNetworkReply* reply, bool force);
    // Rich text for a message box; the error text in it is escaped.
    QString makeErrorMessage(QString const& who) const;
    // A "Connection error" box with a parent, otherwise a line on standard output.
    void makeErrorMessage(QWidget* parent, QString const& who) const;

private:
    QString errorMessage(QString const& who, QString const& error) const;
};

// Fetches URLs strictly one after another, into files of an output directory or
// into buffer, hashing every transfer with MD5 and reporting each change of state
// through progress(). Owned by the window base for the whole run.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    explicit DownloadManager(QObject* parent = nullptr);
    ~DownloadManager() override;

    void setDestination(int dest);
    void setOverwrite(bool value);
    void setOutputDir(QString dir);
    void download(QUrl const& url);
    void download(QStringList const& urls);
    // The size a list names for url: a transfer that delivers more ends as an error at
    // once. Without one (or 0) a bound far above any real file applies, and a download
    // into memory never holds more than maxInMemory.
    void expectSize(QUrl const& url, qint64 bytes);
    static constexpr qint64 maxInMemory = qint64(64) << 20;
    static constexpr qint64 maxToFile = qint64(16) << 30;
    // A transfer that receives nothing for idleTimeoutMs, or fewer than lowSpeedBytes in
    // a window of lowSpeedWindowMs, ends as a time-out (30 s and 60 s; the environment's
    // VELX_TRANSFER_TIMEOUT_MS and VELX_LOW_SPEED_WINDOW_MS set others).
    static constexpr qint64 lowSpeedBytes = 1024;
    // Drops the current transfer and a start on its way; URLs still queued stay.
    void cancelDownload();
    // Takes a URL that has not started yet off the queue (once), so a caller that
    // stops can withdraw what it queued.
    void removeQueued(QUrl const& url);

    // Also turns off Qt's system proxy lookup; called once at start-up.
    static void detectProxy();
    static QString getProgressString(double speed, qint64 remainingBytes);

    QByteArray buffer;

signals:
    void progress(qtx::DownloadData dnlData);
    void finished();

private slots:
    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();
    void proxyAuthenticationRequired(QNetworkProxy proxy, QAuthenticator* authenticator);
    void authenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);

private:
    QString getMD5();
    QString saveFileName(QUrl const& url);

    bool openOutput(QString const& name);
    QByteArray& freeChunk();
    bool writeChunk(QByteArray const& piece);
    bool readAvailable();
    void scheduleDrain();
    void drainReply();
    void failWrite();
    void failTransfer(int code, QString const& error);
    void transferIdle();
    void checkSpeed();
    bool withinSize(qint64 bytes);
    void failTooLarge(qint64 bytes);
    void stopWatching();
    void finishDownload();
    void dropReply();
    void scheduleStart();

    QNetworkAccessManager manager;
    QCryptographicHash* hash;
    QList<QUrl> queue;
    QNetworkReply* currentReply;
    QFile output;
    QElapsedTimer started;
    QString outputDir;
    int destination;
    DownloadData dnlData;
    bool overwrite;
    int doneCount;
    int queuedCount;

    std::unique_ptr<HashWorker> hasher; // feeds hash beside the transfer
    QList<QByteArray> chunks;           // read buffers, reused once hashed
    QTimer lateRead;                    // reads a small remainder that no more bytes follow
    quint64 epoch = 0;         // grows at every start and cancel, so a stale step can tell
    bool startPending = false; // a 0 ms start is on its way
    bool drainPending = false; // more bytes wait in the reply than one turn reads
    bool endSeen = false;      // the reply has finished while bytes were still unread
    QHash<QString, qint64> expectedSizes;  // by encoded URL, for downloads not yet started
    qint64 sizeLimit = 0;      // of the current transfer
    qint64 received = 0;       // bytes read from the current transfer
    qint64 windowBytes = 0;    // bytes read in the current low-speed window
    int idleTimeoutMs;
    int lowSpeedWindowMs;
    QTimer idleTimer;
    QTimer speedTimer;
};

} // namespace qtx

Q_DECLARE_METATYPE(qtx::DownloadData)
