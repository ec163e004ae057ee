#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

namespace velxtest {

// An HTTP server on 127.0.0.1 inside the test for the replies nginx will not
// make: it answers every request the same way, as its mode says (with a body of the
// request's path where one is set), and keeps the head of every request it got.
class FaultServer : public QTcpServer
{
    Q_OBJECT
public:
    enum Mode {
        CloseWithoutReply, // reads the request and closes: no reply at all
        Silent,            // reads the request and never answers
        DropMidBody,       // announces the whole body, sends half, closes
        Stall,             // announces the whole body, sends half, keeps the line open
        Unauthorized,      // 401 with a Basic challenge unless the login matches
        ProxyAuth,         // acts as an HTTP proxy: 407 with a Basic challenge unless the login matches
        NoContentLength,   // 200, body, then close, without Content-Length
        Redirect,          // 302 to location() with a small body
        Ok,                // 200 with Content-Length
        Pieces,            // 200 with Content-Length, the body in pieces, the last one with the close
        Chunked,           // 200 with a chunked body in pieces, ended by the empty chunk
        ChunkedCut,        // a chunked body cut after the first byte of its last chunk, then closed
        ChunkedUnended,    // whole chunks, then closed without the empty chunk that ends them
        Held,              // announces the whole body, sends half, the rest at release();
                           // from then on as Ok
        Endless,           // 200 without a length: the body, then zeros until endlessLimit
        Paced,             // 200 with Content-Length, the body setPace() bytes at a time
        Encoded            // 200 with Content-Length and "Content-Encoding: gzip": the body
                           // as given, compressed by the test
    };
    // Far above every bound the program keeps; the server then closes by itself.
    static constexpr qint64 endlessLimit = qint64(512) << 20;

    explicit FaultServer(Mode mode = Ok, QObject* parent = nullptr);
    ~FaultServer() override;

    bool start(); // listens on a free 127.0.0.1 port
    quint16 port() const { return serverPort(); }
    QUrl url(QString const& path = QStringLiteral("file.bin")) const;

    void setMode(Mode m) { mode = m; }
    void setBody(QByteArray const& b) { body = b; }
    // The body of the requests for this path ("/name"), in the modes Ok and Held.
    void setBodyFor(QByteArray const& path, QByteArray const& b) { bodies.insert(path, b); }
    // Held: sends the rest of every held body and answers whole from now on.
    void release();
    QByteArray const& payload() const { return body; }
    void setCredentials(QByteArray const& user, QByteArray const& password);
    void setLocation(QByteArray const& target) { location = target; }
    // Paced: bytes every ms milliseconds.
    void setPace(int bytes, int ms)
    {
        paceBytes = bytes;
        paceMs = ms;
    }
    QByteArray redirectBody() const;

    // Heads of the requests received so far, each up to the empty line.
    QList<QByteArray> const& requests() const { return heads; }
    // Value of a header in a request head (case-insensitive name), empty when absent.
    static QByteArray header(QByteArray const& head, QByteArray const& name);

private:
    void acceptConnections();
    void readRequest(QTcpSocket* socket);
    void answer(QTcpSocket* socket, QByteArray const& head);
    void sendBody(QTcpSocket* socket, QByteArray const& status, QByteArray const& extra,
                  QByteArray const& content);
    QByteArray bodyFor(QByteArray const& head) const;
    void hold(QTcpSocket* socket, QByteArray const& content);
    void challenge(QTcpSocket* socket, QByteArray const& status, QByteArray const& field);
    bool loginMatches(QByteArray const& head, QByteArray const& field) const;
    // Writes the pieces one turn apart, so the client reads them one by one, then
    // closes at once after the last.
    void sendPieces(QTcpSocket* socket, QList<QByteArray> pieces);
    QList<QByteArray> bodyPieces() const;
    QList<QByteArray> chunkedPieces(bool ended) const;

    Mode mode;
    QByteArray body;
    QByteArray expectedLogin; // base64 of "user:password"
    QByteArray location;
    QList<QByteArray> heads;
    QMap<QByteArray, QByteArray> bodies;
    struct HeldReply {
        QPointer<QTcpSocket> socket;
        QByteArray rest;
    };
    QList<HeldReply> held;
    bool released = false;
    int paceBytes = 1024;
    int paceMs = 100;
    void sendEndless(QTcpSocket* socket);
    void sendPaced(QPointer<QTcpSocket> socket, QByteArray rest);
};

} // namespace velxtest
