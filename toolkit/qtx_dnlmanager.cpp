#include "qtx_dnlmanager.h"
#include "qtx_hashworker.h"

#include <QAuthenticator>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTime>
#include <QTimer>

#include <cmath>
#include <cstdio>

#include <sys/stat.h>

namespace qtx {

namespace {

// One read takes at most this much from the reply; a turn of the event loop at most
// drainPerTurn, so a large local file never blocks the loop or sits whole in memory.
constexpr qint64 chunkSize = 1024 * 1024;
constexpr qint64 drainPerTurn = 16 * chunkSize;
// Bytes the network layer may hold for a reply before it stops reading the socket.
constexpr qint64 replyBufferSize = chunkSize;
// Smaller amounts wait a moment for more, so that TLS records of 16 KiB do not
// each cost a write and a hand-over to the hash worker.
constexpr qint64 coalesceBytes = chunkSize / 4;
constexpr int coalesceMs = 20;

// Every proxy error counts: a wrong proxy setting or password is mended only by asking
// for the proxy again. Qt reports a refused tunnel (403 to CONNECT) and a proxy's
// unexpected answer as an unknown network error; without a proxy that error stays the
// server's.
bool isConnectionProblem(int code, bool proxyInUse)
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
        return true;
    case QNetworkReply::UnknownNetworkError:
        return proxyInUse;
    default:
        return code >= QNetworkReply::ProxyConnectionRefusedError
               && code <= QNetworkReply::UnknownProxyError;
    }
}

// Asks the same question the network layer asks for the request; the manager's own
// proxy is never set. Only network URLs go through a proxy, and Qt sends loopback
// hosts direct.
bool goesThroughProxy(QUrl const& url)
{
    QString const scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    QList<QNetworkProxy> const proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return !proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy
           && proxies.first().type() != QNetworkProxy::DefaultProxy;
}

} // namespace

// ---------------------------------------------------------------- DownloadData

void DownloadData::init()
{
    status = DnlIdle;
    filesDone = 0;
    filesTotal = 0;
    bytesReceived = 0;
    bytesTotal = 0;
    speed = 0.0;
    networkError = 0;
    connectionProblem = false;
    proxyInUse = false;
    httpStatus = 0;
    url.clear();
    fileName.clear();
    errorString.clear();
}

void DownloadData::setError(QNetworkReply* reply, bool force)
{
    if (reply && (force || networkError == 0))
        networkError = reply->error();
    if (reply)
        httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    connectionProblem = isConnectionProblem(networkError, proxyInUse);
}

QString DownloadData::errorMessage(QString const& who, QString const& error) const
{
    return who + QStringLiteral(" has encountered a network problem:<h3><i>") + error
           + QStringLiteral(" </i></h3>This is likely to be due to an intermittent<br>"
                            "unavailability of one of the web-servers.<br><br>"
                            "<i>Please try again later on.</i>");
}

QString DownloadData::makeErrorMessage(QString const& who) const
{
    // The error text carries the server's reason phrase: never let it add mark-up.
    return errorMessage(who, errorString.toHtmlEscaped());
}

void DownloadData::makeErrorMessage(QWidget* parent, QString const& who) const
{
    if (parent) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Connection error"),
                        makeErrorMessage(who), QMessageBox::Ok, parent);
        box.setTextFormat(Qt::RichText);
        box.exec();
        return;
    }
    QByteArray const line = errorMessage(who, errorString).toLatin1();
    std::printf(" +++ Connection error: %s\n", line.constData());
    std::fflush(stdout);
}

// ------------------------------------------------------------- DownloadManager

namespace {

int millisecondsFromEnvironment(char const* name, int fallback)
{
    bool ok = false;
    int const value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// A local file must be a plain one (a link may lead to it): anything else, a FIFO above
// all, would hold the transfer up. Empty when the file may be read.
QString notPlainLocalFile(QUrl const& url)
{
    if (!url.isLocalFile())
        return QString();
    struct stat st;
    QString const path = url.toLocalFile();
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)
        || S_ISDIR(st.st_mode))
        return QString();
    QString const kind = S_ISFIFO(st.st_mode) ? QStringLiteral("a FIFO")
                         : S_ISSOCK(st.st_mode) ? QStringLiteral("a socket")
                                                : QStringLiteral("a device");
    return QStringLiteral("Cannot use '") + path + QStringLiteral("': it is ") + kind
           + QStringLiteral(", not a plain file");
}

} // namespace

DownloadManager::DownloadManager(QObject* parent)
    : QObject(parent),
      hash(new QCryptographicHash(QCryptographicHash::Md5)),
      currentReply(nullptr),
      destination(DnlToFile),
      overwrite(true),
      doneCount(0),
      queuedCount(0),
      hasher(new HashWorker(hash)),
      idleTimeoutMs(millisecondsFromEnvironment("VELX_TRANSFER_TIMEOUT_MS", 30000)),
      lowSpeedWindowMs(millisecondsFromEnvironment("VELX_LOW_SPEED_WINDOW_MS", 60000))
{
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(idleTimeoutMs);
    connect(&idleTimer, &QTimer::timeout, this, &DownloadManager::transferIdle);
    speedTimer.setInterval(lowSpeedWindowMs);
    connect(&speedTimer, &QTimer::timeout, this, &DownloadManager::checkSpeed);
    qRegisterMetaType<qtx::DownloadData>("qtx::DownloadData");
    dnlData.init();
    lateRead.setSingleShot(true);
    lateRead.setInterval(coalesceMs);
    connect(&lateRead, &QTimer::timeout, this, &DownloadManager::drainReply);
    connect(&manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &DownloadManager::proxyAuthenticationRequired, Qt::DirectConnection);
    connect(&manager, &QNetworkAccessManager::authenticationRequired, this,
            &DownloadManager::authenticationRequired, Qt::DirectConnection);
}

DownloadManager::~DownloadManager()
{
    // A reply still running must not call back into a half-destroyed manager.
    manager.disconnect(this);
    if (currentReply) {
        currentReply->disconnect(this);
        currentReply->abort();
        delete currentReply;
        currentReply = nullptr;
    }
    if (output.isOpen())
        output.close();
    hasher.reset();
    delete hash;
}

void DownloadManager::setDestination(int dest)
{
    destination = dest == DnlToFile ? DnlToFile : DnlToMemory;
}

void DownloadManager::setOverwrite(bool value)
{
    overwrite = value;
}

void DownloadManager::setOutputDir(QString dir)
{
    if (!dir.isEmpty() && !dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    outputDir = dir;
}

void DownloadManager::scheduleStart()
{
    if (currentReply || startPending)
        return;
    startPending = true;
    // A cancel before the start comes clears the flag: nothing starts then.
    QTimer::singleShot(0, this, [this] {
        if (startPending)
            startNextDownload();
    });
}

void DownloadManager::download(QUrl const& url)
{
    queue.append(url);
    ++queuedCount;
    // Any idle manager without a start on its way gets one, so URLs left queued
    // by a file error or a cancel never stall the queue.
    scheduleStart();
}

void DownloadManager::expectSize(QUrl const& url, qint64 bytes)
{
    expectedSizes.insert(QString::fromLatin1(url.toEncoded()), bytes);
}

void DownloadManager::removeQueued(QUrl const& url)
{
    queue.removeOne(url);
}

void DownloadManager::download(QStringList const& urls)
{
    for (QString const& text : urls)
        download(QUrl::fromEncoded(text.toLocal8Bit()));
    if (queue.isEmpty())
        QTimer::singleShot(0, this, &DownloadManager::finished);
}

QString DownloadManager::getMD5()
{
    hasher->sync();
    return QString::fromLatin1(hash->result().toHex().toUpper());
}

QString DownloadManager::saveFileName(QUrl const& url)
{
    QString base = QFileInfo(url.path()).fileName();
    if (base.isEmpty())
        base = QStringLiteral("download");
    QString name = outputDir + base;
    auto taken = [](QString const& n) {
        QFileInfo info(n);
        return info.isSymLink() || info.exists();
    };
    if (!overwrite && taken(name)) {
        int i = 0;
        while (taken(name + QLatin1Char('.') + QString::number(i)))
            ++i;
        name += QLatin1Char('.') + QString::number(i);
    }
    return name;
}

bool DownloadManager::openOutput(QString const& name)
{
    // Remove whatever entry has the name (a planted link goes, not its target), then
    // create the file exclusively, so the download cannot land on another file.
    QFileInfo const info(name);
    if (overwrite && (info.isSymLink() || (info.exists() && !info.isDir())))
        QFile::remove(name);
    output.setFileName(name);
    return output.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
}

void DownloadManager::startNextDownload()
{
    startPending = false;
    if (currentReply)
        return;
    quint64 const myEpoch = ++epoch;
    if (queue.isEmpty()) {
        dnlData.status = DnlQueueDone;
        dnlData.filesDone = doneCount;
        dnlData.filesTotal = queuedCount;
        dnlData.setError(currentReply, false);
        emit progress(dnlData);
        if (epoch == myEpoch)
            emit finished();
        return;
    }
    QUrl const url = queue.takeFirst();
    hasher->sync();
    hash->reset();
    dnlData.md5.clear();
    endSeen = false;
    if (destination == DnlToFile) {
        QString const name = saveFileName(url);
        if (!openOutput(name)) {
            dnlData.status = DnlFileError;
            dnlData.fileName = name;
            dnlData.url = QString::fromLatin1(url.toEncoded());
            dnlData.setError(currentReply, true);
            dnlData.errorString = output.errorString();
            emit progress(dnlData);
            return;
        }
    }
    buffer.clear();
    qint64 const expected = expectedSizes.take(QString::fromLatin1(url.toEncoded()));
    sizeLimit = destination == DnlToFile ? maxToFile : maxInMemory;
    if (expected > 0)
        sizeLimit = qMin(sizeLimit, expected);
    received = 0;
    windowBytes = 0;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Qt would inflate a compressed answer whole, before a byte of it is counted: the
    // bytes come as the server has them, and a bound holds for what is on the wire.
    request.setRawHeader("Accept-Encoding", "identity");
    currentReply = manager.get(request);
    currentReply->setReadBufferSize(replyBufferSize);
    connect(currentReply, &QNetworkReply::downloadProgress, this, &DownloadManager::downloadProgress);
    connect(currentReply, &QNetworkReply::finished, this, &DownloadManager::downloadFinished);
    connect(currentReply, &QNetworkReply::readyRead, this, &DownloadManager::downloadReadyRead);
    dnlData.status = DnlStarted;
    dnlData.url = QString::fromLatin1(url.toEncoded());
    dnlData.proxyInUse = goesThroughProxy(url);
    dnlData.setError(currentReply, true);
    QString const refused = notPlainLocalFile(url);
    emit progress(dnlData);
    if (epoch != myEpoch)
        return;
    started.start();
    if (!refused.isEmpty()) {
        failTransfer(QNetworkReply::ContentOperationNotPermittedError, refused);
        return;
    }
    idleTimer.start();
    speedTimer.start();
}

QByteArray& DownloadManager::freeChunk()
{
    // A chunk the hash worker has let go of is reused: fresh megabyte buffers
    // for every read would cost a page fault per page.
    for (QByteArray& c : chunks) {
        if (c.isDetached()) {
            c.resize(int(chunkSize));
            return c;
        }
    }
    chunks.append(QByteArray(int(chunkSize), Qt::Uninitialized));
    return chunks.last();
}

bool DownloadManager::writeChunk(QByteArray const& piece)
{
    // A short write is tried once more for the rest, which then fails with the
    // file system's own reason (file too large, no space left).
    qint64 written = output.write(piece);
    if (written >= 0 && written < piece.size()) {
        qint64 const more = output.write(piece.constData() + written, piece.size() - written);
        if (more > 0)
            written += more;
    }
    return written == piece.size();
}

bool DownloadManager::readAvailable()
{
    // Reads at most one turn's share; true when the reply still holds bytes.
    qint64 taken = 0;
    while (currentReply && taken < drainPerTurn && currentReply->bytesAvailable() > 0) {
        QByteArray& piece = freeChunk();
        qint64 const n = currentReply->read(piece.data(), chunkSize);
        if (n <= 0)
            break;
        piece.resize(int(n));
        taken += n;
        if (!withinSize(n))
            return false;
        hasher->add(piece);
        if (destination != DnlToFile) {
            buffer.append(piece);
        } else if (output.isOpen() && !writeChunk(piece)) {
            failWrite();
            return false;
        }
    }
    return currentReply && currentReply->bytesAvailable() > 0;
}

void DownloadManager::scheduleDrain()
{
    if (drainPending)
        return;
    drainPending = true;
    QTimer::singleShot(0, this, &DownloadManager::drainReply);
}

void DownloadManager::drainReply()
{
    drainPending = false;
    if (!currentReply)
        return;
    quint64 const myEpoch = epoch;
    if (readAvailable())
        scheduleDrain();
    else if (epoch == myEpoch && endSeen)
        finishDownload();
}

void DownloadManager::downloadReadyRead()
{
    if (sender() != currentReply || !currentReply)
        return;
    idleTimer.start();
    if (currentReply->bytesAvailable() < coalesceBytes && !currentReply->isFinished()) {
        if (!lateRead.isActive())
            lateRead.start();
        return;
    }
    if (readAvailable())
        scheduleDrain();
}

void DownloadManager::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (sender() != currentReply || !currentReply)
        return;
    idleTimer.start();
    // A server that announces more than may come is not waited for.
    if (bytesTotal > sizeLimit) {
        failTooLarge(bytesTotal);
        return;
    }
    dnlData.bytesTotal = bytesTotal;
    dnlData.status = DnlProgress;
    dnlData.bytesReceived = bytesReceived;
    // At least 1 ms, so a report right after the request gives a finite speed.
    qint64 const ms = started.isValid() ? qMax<qint64>(1, started.elapsed()) : 1;
    dnlData.speed = double(bytesReceived) * 1000.0 / double(ms);
    dnlData.setError(currentReply, false);
    emit progress(dnlData);
}

void DownloadManager::downloadFinished()
{
    QObject* const from = sender();
    if (currentReply && from && from != currentReply)
        return;
    if (currentReply) {
        // The end can come while more than a turn's share of bytes is unread.
        quint64 const myEpoch = epoch;
        if (readAvailable()) {
            endSeen = true;
            scheduleDrain();
            return;
        }
        if (epoch != myEpoch)
            return; // a failed write has ended the download
    }
    finishDownload();
}

void DownloadManager::finishDownload()
{
    endSeen = false;
    stopWatching();
    lateRead.stop();
    if (destination == DnlToFile && output.isOpen())
        output.close();
    QNetworkReply* const reply = currentReply;
    if (reply) {
        if (reply->error() != QNetworkReply::NoError) {
            dnlData.status = DnlFailed;
            dnlData.errorString = reply->errorString();
        } else {
            ++doneCount;
            dnlData.status = DnlSucceeded;
        }
        dnlData.setError(reply, false);
    } else {
        dnlData.status = DnlNoReply;
    }
    dnlData.md5 = getMD5();
    quint64 const myEpoch = epoch;
    emit progress(dnlData);
    if (epoch != myEpoch)
        return; // a receiver cancelled: nothing follows
    if (reply) {
        reply->disconnect(this);
        reply->deleteLater();
    }
    currentReply = nullptr;
    startNextDownload();
}

void DownloadManager::dropReply()
{
    lateRead.stop();
    stopWatching();
    if (!currentReply)
        return;
    // Disconnected first: abort() emits finished() at once.
    QNetworkReply* const reply = currentReply;
    currentReply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void DownloadManager::failWrite()
{
    // Bytes that are not on disk must never pass as a good download.
    QString const error = output.error() != QFileDevice::NoError
                              ? output.errorString()
                              : QStringLiteral("Cannot write all of %1").arg(output.fileName());
    QNetworkReply* const reply = currentReply;
    int code = dnlData.networkError;
    if (code == 0 && reply && reply->error() != QNetworkReply::NoError)
        code = reply->error();
    failTransfer(code == 0 ? int(QNetworkReply::UnknownContentError) : code, error);
}

// Counts what the transfer delivered; past its bound it ends as an error at once.
bool DownloadManager::withinSize(qint64 bytes)
{
    received += bytes;
    windowBytes += bytes;
    if (received <= sizeLimit)
        return true;
    failTooLarge(received);
    return false;
}

void DownloadManager::failTooLarge(qint64 bytes)
{
    failTransfer(QNetworkReply::UnknownContentError,
                 QStringLiteral("The server sends more than the %1 bytes expected (at least %2 bytes)")
                     .arg(sizeLimit)
                     .arg(bytes));
}

void DownloadManager::transferIdle()
{
    if (currentReply)
        failTransfer(QNetworkReply::TimeoutError,
                     QStringLiteral("No data arrived for %1 s").arg(idleTimeoutMs / 1000.0));
}

// A trickle is no transfer (curl's low-speed limit is the model).
void DownloadManager::checkSpeed()
{
    if (!currentReply)
        return;
    if (windowBytes < lowSpeedBytes) {
        failTransfer(QNetworkReply::TimeoutError,
                     QStringLiteral("Fewer than %1 bytes arrived in %2 s")
                         .arg(lowSpeedBytes)
                         .arg(lowSpeedWindowMs / 1000.0));
        return;
    }
    windowBytes = 0;
}

void DownloadManager::stopWatching()
{
    idleTimer.stop();
    speedTimer.stop();
}

// Ends the current transfer as failed with code and error; what it wrote goes, so a
// file fetched half-way is never taken for a download.
void DownloadManager::failTransfer(int code, QString const& error)
{
    if (destination == DnlToFile && output.isOpen()) {
        output.close();
        QFile::remove(output.fileName());
    }
    buffer.clear();
    dnlData.status = DnlFailed;
    dnlData.errorString = error;
    dnlData.networkError = code;
    dnlData.connectionProblem = isConnectionProblem(dnlData.networkError, dnlData.proxyInUse);
    dropReply();
    dnlData.md5 = getMD5();
    quint64 const myEpoch = ++epoch;
    emit progress(dnlData);
    if (epoch == myEpoch && !currentReply)
        startNextDownload();
}

void DownloadManager::cancelDownload()
{
    ++epoch;
    startPending = false;
    dropReply();
    endSeen = false;
    if (destination == DnlToFile && output.isOpen()) {
        output.close();
        output.remove();
    }
    buffer.clear();
    dnlData.status = DnlCancelled;
    dnlData.md5 = getMD5();
    emit progress(dnlData);
}

void DownloadManager::proxyAuthenticationRequired(QNetworkProxy proxy, QAuthenticator* authenticator)
{
    authenticator->setUser(proxy.user());
    authenticator->setPassword(proxy.password());
}

void DownloadManager::authenticationRequired(QNetworkReply*, QAuthenticator*)
{
    // The proxy's login is never sent to a server: leaving the authenticator
    // untouched makes the reply fail with an authentication error.
}

void DownloadManager::detectProxy()
{
    // Qt's own lookup would read http_proxy, https_proxy and no_proxy by other rules
    // whenever no application proxy is set; the stored proxy and the rules below are
    // the only ones.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QString const value = QString::fromLocal8Bit(qgetenv("http_proxy"));
    static QRegularExpression const pattern(QStringLiteral("(http://)?(.*):(\\d*)/?"));
    QRegularExpressionMatch const m = pattern.match(value);
    if (!m.hasMatch())
        return;
    QString hostPart = m.captured(2);
    if (hostPart.endsWith(QLatin1String(".pac"), Qt::CaseInsensitive))
        return;
    bool ok = false;
    qulonglong const number = m.captured(3).toULongLong(&ok, 10);
    if (!ok)
        return;
    QString user;
    QString password;
    QStringList const parts = hostPart.split(QLatin1Char('@'));
    if (parts.size() >= 2) {
        hostPart = parts.at(1);
        QStringList const login = parts.at(0).split(QLatin1Char(':'));
        user = login.at(0);
        if (login.size() > 1)
            password = login.at(1);
    }
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, hostPart, quint16(number), user, password));
}

QString DownloadManager::getProgressString(double speed, qint64 remainingBytes)
{
    double value = speed;
    QString unit = QStringLiteral("bytes/sec");
    if (speed >= 1048576.0) {
        value = speed / 1048576.0;
        unit = QStringLiteral("MB/s");
    } else if (speed >= 1024.0) {
        value = speed / 1024.0;
        unit = QStringLiteral("kB/s");
    }
    QString const rate = QStringLiteral("%1 ").arg(value, 3, 'f', 1) + unit;
    if (remainingBytes < 0 || !(speed > 0.0))
        return rate;
    // Clamped before the conversion, so a tiny speed cannot overflow; the time of
    // day wraps after 24 hours.
    double const seconds = std::floor(double(remainingBytes) / speed);
    qint64 const whole = seconds < 9.0e18 ? qint64(seconds) : qint64(9000000000000000000LL);
    QTime const at = QTime(0, 0).addSecs(int(whole % 86400));
    return QStringLiteral("time remained: ") + at.toString() + QStringLiteral(" at ") + rate;
}

} // namespace qtx
