/*
 * Runs a loopback HTTP server whose fixed mode decides how it misbehaves in each reply. Each new
 * connection is wired in acceptConnections, and every readyRead goes to readRequest, which cuts
 * complete request heads, logs them in heads and hands each to answer, which switches on mode. The
 * shared state is the default body, the per-path bodies, expectedLogin, and the held replies that
 * release frees. Call start before url, because the port exists only once listening.
 */
#include "faultserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace velxtest {

// The default body is 64 KiB of 'x'; bodyFor lets an entry in bodies replace it for a given path.
FaultServer::FaultServer(Mode m, QObject* parent)
    : QTcpServer(parent), mode(m), body(QByteArray(64 * 1024, 'x'))
{
    connect(this, &QTcpServer::newConnection, this, &FaultServer::acceptConnections);
}

FaultServer::~FaultServer() = default;

bool FaultServer::start()
{
    // Port 0 lets the system choose a free port, which url reads back through serverPort.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl FaultServer::url(QString const& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(serverPort()).arg(path));
}

void FaultServer::setCredentials(QByteArray const& user, QByteArray const& password)
{
    // Stores the Basic token, base64 of user:password; for example "a" and "b" give "a:b", which
    // becomes "YTpi".
    expectedLogin = (user + ':' + password).toBase64();
}

QByteArray FaultServer::redirectBody() const
{
    return QByteArrayLiteral("<html><body>moved</body></html>\n");
}

QByteArray FaultServer::header(QByteArray const& head, QByteArray const& name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (QByteArray const& raw : lines) {
        QByteArray const line = raw.trimmed();
        int const colon = line.indexOf(':');
        // Field names are compared case-insensitively and the first matching line wins; an absent
        // field yields an empty array.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

void FaultServer::acceptConnections()
{
    // One newConnection signal can stand for several sockets, so all pending ones are taken.
    while (QTcpSocket* socket = nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FaultServer::readRequest(QTcpSocket* socket)
{
    // The requests are GETs without a body, so a head ends a request.
    QByteArray pending = socket->property("pending").toByteArray() + socket->readAll();
    // An unfinished head stays in the socket's "pending" property until more bytes arrive.
    int end;
    while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
        // The kept head ends with its last line's CRLF, while the blank line is removed with the
        // four separator bytes.
        QByteArray const head = pending.left(end + 2);
        pending.remove(0, end + 4);
        heads.append(head);
        answer(socket, head);
        // Once answer has closed the socket, the rest of the pending bytes is dropped.
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
    socket->setProperty("pending", pending);
}

void FaultServer::sendBody(QTcpSocket* socket, QByteArray const& status, QByteArray const& extra,
                           QByteArray const& content)
{
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" + extra
                  + "Content-Length: " + QByteArray::number(content.size()) + "\r\n\r\n");
    socket->write(content);
}

QByteArray FaultServer::bodyFor(QByteArray const& head) const
{
    // "GET /path HTTP/1.1"
    QList<QByteArray> const words = head.left(head.indexOf('\r')).split(' ');
    // The second word is the path, for example "/a" from "GET /a HTTP/1.1"; an unknown path falls
    // back to the default body.
    return bodies.value(words.value(1), body);
}

void FaultServer::hold(QTcpSocket* socket, QByteArray const& content)
{
    // With the 64 KiB body, 32768 bytes go out now and the rest waits for release.
    int const half = content.size() / 2;
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                  + QByteArray::number(content.size()) + "\r\n\r\n" + content.left(half));
    socket->flush();
    held.append({socket, content.mid(half)});
}

void FaultServer::release()
{
    // Set first, so that Held requests arriving later are answered in full at once.
    released = true;
    // Null sockets and sockets that are no longer connected are skipped.
    for (HeldReply const& reply : qAsConst(held))
        if (reply.socket && reply.socket->state() == QAbstractSocket::ConnectedState)
            reply.socket->write(reply.rest);
    held.clear();
}

void FaultServer::challenge(QTcpSocket* socket, QByteArray const& status, QByteArray const& field)
{
    QByteArray const text("login needed\n");
    socket->write("HTTP/1.1 " + status + "\r\n" + field + ": Basic realm=\"velx test\"\r\n"
                  + "Content-Type: text/plain\r\nContent-Length: "
                  + QByteArray::number(text.size()) + "\r\n\r\n" + text);
}

bool FaultServer::loginMatches(QByteArray const& head, QByteArray const& field) const
{
    QByteArray const value = header(head, field);
    // With an empty expectedLogin nothing matches, so without setCredentials every request is
    // challenged.
    return !expectedLogin.isEmpty() && value == "Basic " + expectedLogin;
}

QList<QByteArray> FaultServer::bodyPieces() const
{
    // Uneven cuts, the last one small, so the end of the body is a few bytes alone.
    int const n = body.size();
    // For n = 65536 the cuts are 0, 21845, 21846, 65534 and 65536, giving pieces of 21845, 1,
    // 43688 and 2 bytes; the check drops empty pieces from tiny bodies.
    QList<int> const cuts{0, n / 3, n / 3 + 1, n - 2, n};
    QList<QByteArray> pieces;
    for (int i = 0; i + 1 < cuts.size(); ++i)
        if (cuts.at(i + 1) > cuts.at(i))
            pieces.append(body.mid(cuts.at(i), cuts.at(i + 1) - cuts.at(i)));
    return pieces;
}

QList<QByteArray> FaultServer::chunkedPieces(bool ended) const
{
    QList<QByteArray> pieces{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"};
    for (QByteArray const& piece : bodyPieces())
        pieces.append(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    // Without the zero-size chunk the response never signals its end.
    if (ended)
        pieces.append("0\r\n\r\n");
    return pieces;
}

void FaultServer::sendPieces(QTcpSocket* socket, QList<QByteArray> pieces)
{
    // Once every piece is written, the server closes the connection, which ends the list.
    if (pieces.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(pieces.takeFirst());
    socket->flush();
    // The QPointer notices when the socket has been deleted during the pause.
    QPointer<QTcpSocket> const alive(socket);
    // A pause that lets the client read what came so far; the test judges only the
    // outcome, never the time.
    QTimer::singleShot(pieces.isEmpty() ? 0 : 20, this, [this, alive, pieces] {
        if (alive && alive->state() == QAbstractSocket::ConnectedState)
            sendPieces(alive, pieces);
    });
}

// Zeros after the body for as long as the client reads, up to the limit.
void FaultServer::sendEndless(QTcpSocket* socket)
{
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"
                  + body);
    // Counts body plus zeros; shared through a shared_ptr so every call of the lambda adds to one
    // total.
    auto sent = std::make_shared<qint64>(body.size());
    QByteArray const zeros(256 << 10, '\0');
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket, sent, zeros] {
        // Refills only when no more than 256 KiB is queued, so writing keeps pace with the
        // client's reading.
        if (socket->bytesToWrite() > zeros.size())
            return;
        // Once the total reaches endlessLimit, the server closes the connection.
        if (*sent >= endlessLimit) {
            socket->disconnectFromHost();
            return;
        }
        *sent += socket->write(zeros);
    });
}

void FaultServer::sendPaced(QPointer<QTcpSocket> socket, QByteArray rest)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Sends paceBytes every paceMs, so the body trickles out.
    socket->write(rest.left(paceBytes));
    socket->flush();
    rest.remove(0, paceBytes);
    if (rest.isEmpty())
        return;
    QTimer::singleShot(paceMs, this, [this, socket, rest] { sendPaced(socket, rest); });
}

void FaultServer::answer(QTcpSocket* socket, QByteArray const& head)
{
    QByteArray const half = body.left(body.size() / 2);
    QByteArray const announce = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    switch (mode) {
    // The connection closes without any reply.
    case CloseWithoutReply:
        socket->disconnectFromHost();
        break;
    case Silent:
        // The request is read and never answered.
        break;
    case DropMidBody:
        // The head promises the full length, but only half is sent before the close.
        socket->write(announce + half);
        socket->disconnectFromHost();
        break;
    case Stall:
        // The same half body, with the connection left open and idle.
        socket->write(announce + half);
        break;
    case Unauthorized:
        if (loginMatches(head, "Authorization"))
            sendBody(socket, "200 OK", QByteArray(), body);
        else
            challenge(socket, "401 Unauthorized", "WWW-Authenticate");
        break;
    case ProxyAuth:
        if (loginMatches(head, "Proxy-Authorization"))
            sendBody(socket, "200 OK", QByteArray(), body);
        else
            challenge(socket, "407 Proxy Authentication Required", "Proxy-Authenticate");
        break;
    case NoContentLength:
        // There is no length, so only the close marks where the body ends.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Connection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        break;
    case Redirect: {
        QByteArray const text = redirectBody();
        // The Location value comes from the location member, and a small HTML body comes along
        // with it.
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + location
                      + "\r\nContent-Type: text/html\r\nContent-Length: "
                      + QByteArray::number(text.size()) + "\r\n\r\n" + text);
        break;
    }
    case Ok:
        sendBody(socket, "200 OK", QByteArray(), bodyFor(head));
        break;
    case Held:
        if (released)
            sendBody(socket, "200 OK", QByteArray(), bodyFor(head));
        else
            hold(socket, bodyFor(head));
        break;
    case Pieces:
        // The head is sent as its own piece, then the body follows in the uneven cuts.
        sendPieces(socket, QList<QByteArray>{announce} + bodyPieces());
        break;
    case Chunked:
        sendPieces(socket, chunkedPieces(true));
        break;
    case ChunkedCut: {
        // The last chunk stops after its first byte.
        QList<QByteArray> pieces = chunkedPieces(false);
        // For 65536 bytes the last piece "2\r\nxx\r\n" becomes "2\r\nx".
        pieces.last() = pieces.last().left(pieces.last().indexOf("\r\n") + 3);
        sendPieces(socket, pieces);
        break;
    }
    case ChunkedUnended:
        sendPieces(socket, chunkedPieces(false));
        break;
    case Endless:
        sendEndless(socket);
        break;
    case Paced:
        // The head announces the full length up front, and the body then follows in paced slices.
        socket->write(announce);
        sendPaced(socket, body);
        break;
    case Encoded:
        // The body bytes are sent unchanged under a gzip Content-Encoding header.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Encoding: gzip\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        break;
    }
}

} // namespace velxtest
