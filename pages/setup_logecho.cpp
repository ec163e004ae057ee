/*
 * Creates the driver's log file afresh, then polls it with a 100 ms timer and passes on only whole
 * lines, decoded, through lines(). handleLogTimer, fed the process's state changes, starts the
 * timer on Running and clears running on NotRunning. readLogStream drains what is available and
 * keeps the bytes after the last line end in partialLine. It rearms the timer only while running
 * is still true, so after the end one more read follows and then polling stops. setLogFileName has
 * to come before the run, or the file is not open and every read finds nothing.
 */
#include "pages/setup_logecho.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextCodec>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A fresh, empty file at path: whatever is there (a planted link, an old log) is
// removed first, and the new file is created exclusively.
bool createFresh(QString const& path)
{
    QByteArray const name = QFile::encodeName(path);
    // A missing entry counts as removed; any other unlink failure returns false before anything is
    // created.
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return false;
    // O_EXCL with O_NOFOLLOW makes the open fail if anything, a link included, appears at path
    // between the unlink and here. The descriptor is closed at once because QFile opens the file
    // again for reading.
    int const fd = ::open(name.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    return ::close(fd) == 0;
}

// One line: UTF-8 when its bytes are valid UTF-8, else Latin-1.
QString lineText(QByteArray const& line)
{
    static QTextCodec* const utf8 = QTextCodec::codecForMib(106);
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    QString const text = utf8->toUnicode(line.constData(), line.size(), &state);
    // invalidChars counts bad sequences and remainingChars counts a sequence cut off at the line's
    // end. Either one sends the whole line to Latin-1, which maps each byte to exactly one
    // character.
    if (state.invalidChars == 0 && state.remainingChars == 0)
        return text;
    return QString::fromLatin1(line);
}

} // namespace

QString CSetupLogEcho::logText(QByteArray const& bytes)
{
    QString text;
    // Each line is decoded on its own, so one bad line does not turn the rest into Latin-1: "a\nb"
    // gives lineText("a"), "\n", lineText("b"). Empty bytes give empty text.
    for (int from = 0;;) {
        int const end = bytes.indexOf('\n', from);
        text += lineText(bytes.mid(from, end < 0 ? -1 : end - from));
        if (end < 0)
            return text;
        text += QLatin1Char('\n');
        from = end + 1;
    }
}

CSetupLogEcho::CSetupLogEcho()
    : file(new QFile), timer(new QTimer)
{
    // Only handleLogTimer starts the timer, on Running.
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, &CSetupLogEcho::readLogStream);
}

CSetupLogEcho::~CSetupLogEcho()
{
    file->close();
    delete file;
    delete timer;
}

void CSetupLogEcho::setLogFileName(QString path)
{
    file->close();
    file->setFileName(path);
    // On an empty path or a failed create the file stays closed, so readLogStream's loop never
    // runs.
    if (path.isEmpty() || !createFresh(path)) {
        emit lines(QStringLiteral("Failed to open log-file for writing."));
        return;
    }
    if (!file->open(QIODevice::ReadOnly | QIODevice::Text))
        emit lines(QStringLiteral("Failed to open log-file for reading."));
}

void CSetupLogEcho::handleLogTimer(QProcess::ProcessState newState)
{
    switch (newState) {
    case QProcess::Starting:
        emit lines(QStringLiteral("Process starting"));
        break;
    case QProcess::Running:
        // running decides whether readLogStream rearms the timer after each read.
        running = true;
        timer->start();
        break;
    case QProcess::NotRunning:
        // The timer stays armed, so one last read takes what was written at the end.
        running = false;
        break;
    }
}

void CSetupLogEcho::readLogStream()
{
    // Stopping the timer first keeps it from firing inside processEvents below, so reads never
    // nest.
    timer->stop();
    while (file->isOpen() && file->bytesAvailable() > 0) {
        QByteArray const chunk = file->readAll();
        if (chunk.isEmpty())
            break;
        // qstrnlen stops at the first NUL byte, so a chunk is kept only up to it: "ab\0cd\n" adds
        // just "ab".
        partialLine += chunk.left(int(qstrnlen(chunk.constData(), uint(chunk.size()))));
        // Only text up to the last line end is emitted; partialLine "x\ny" emits "x" and keeps "y"
        // until its line end arrives.
        int const end = partialLine.lastIndexOf('\n');
        if (end >= 0) {
            QString const text = logText(partialLine.left(end));
            partialLine.remove(0, end + 1);
            emit lines(text);
        }
        // Lets the display and the process's own signals run between chunks of a long log.
        QCoreApplication::processEvents();
    }
    if (running)
        timer->start();
}
