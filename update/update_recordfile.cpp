/*
 * openDescriptor does the work: it opens without blocking, refuses a link when asked, checks the
 * type of what was actually opened and then restores blocking reads. open hands the descriptor to
 * a QFile, readAll adds a size bound, and kindOf and notPlainText phrase the refusals.
 */
#include "update/update_recordfile.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString cannotOpen(QString const& path, int error)
{
    return QStringLiteral("Cannot open '") + path + QStringLiteral("' for reading: ")
           + systemReason(error);
}

} // namespace

QString CRecordFile::kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("a special file");
}

QString CRecordFile::notPlainText(QString const& path, mode_t mode)
{
    return QStringLiteral("Cannot use '") + path + QStringLiteral("': it is ") + kindOf(mode)
           + QStringLiteral(", not a plain file");
}

int CRecordFile::openDescriptor(QString const& path, Links links, Result& result, QString& error)
{
    QByteArray const name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    int const flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY
                      | (links == NoLinks ? O_NOFOLLOW : 0);
    int const fd = ::open(name.constData(), flags);
    if (fd < 0) {
        int const reason = errno;
        // Only ENOENT counts as Missing; every other failure, ENOTDIR included, is Refused.
        result = reason == ENOENT ? Missing : Refused;
        // What stands at the name says more than the system's word for the refusal.
        struct stat st;
        // For these errors, lstat names what stands there. With NoLinks, a link fails with ELOOP
        // and is reported as "a symbolic link". A followed link keeps the system's reason, and so
        // does EACCES on a plain file.
        if ((reason == ELOOP || reason == ENXIO || reason == EACCES)
            && ::lstat(name.constData(), &st) == 0
            && (S_ISLNK(st.st_mode) ? links == NoLinks : !S_ISREG(st.st_mode)))
            error = notPlainText(path, st.st_mode);
        else
            error = cannotOpen(path, reason);
        return -1;
    }
    struct stat st;
    // The type is checked on the open descriptor, not on the name, so it applies to exactly what
    // was opened even if the name changes meanwhile.
    if (::fstat(fd, &st) != 0) {
        int const reason = errno;
        ::close(fd);
        result = Refused;
        error = cannotOpen(path, reason);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        result = Refused;
        error = notPlainText(path, st.st_mode);
        return -1;
    }
    // A plain file never blocks; reads go on as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    result = Opened;
    error.clear();
    return fd;
}

CRecordFile::Result CRecordFile::open(QFile& file, QString const& path, Links links,
                                      QString& error)
{
    Result result = Refused;
    int const fd = openDescriptor(path, links, result, error);
    if (fd < 0)
        return result;
    // The QFile owns the descriptor only once its open succeeds, so on failure the descriptor is
    // closed here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        error = QStringLiteral("Cannot open '") + path + QStringLiteral("' for reading: ")
                + file.errorString();
        return Refused;
    }
    return Opened;
}

CRecordFile::Result CRecordFile::readAll(QString const& path, Links links, qint64 maxSize,
                                         QByteArray& data, QString& error)
{
    data.clear();
    QFile file;
    Result const result = open(file, path, links, error);
    if (result != Opened)
        return result;
    // The size check comes before reading, and the read asks for one byte more than the bound.
    // With maxSize 1000, a file that grows to 1200 bytes in between yields 1001 bytes and is
    // refused, and data is cleared so no partial content reaches the caller.
    if (file.size() > maxSize) {
        error = QStringLiteral("Cannot use '") + path + QStringLiteral("': it holds ")
                + QString::number(file.size()) + QStringLiteral(" bytes, more than the ")
                + QString::number(maxSize) + QStringLiteral(" bytes such a file may have");
        return Refused;
    }
    data = file.read(maxSize + 1);
    if (file.error() != QFileDevice::NoError || data.size() > maxSize) {
        error = QStringLiteral("Cannot read '") + path + QStringLiteral("': ")
                + (data.size() > maxSize ? QStringLiteral("it grew past its bound")
                                         : file.errorString());
        data.clear();
        return Refused;
    }
    return Opened;
}
