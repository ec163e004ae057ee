#include "update/update_lock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

CUpdateLock::~CUpdateLock()
{
    release();
}

QString CUpdateLock::fileName()
{
    return QStringLiteral("update.lock");
}

QString CUpdateLock::busyText()
{
    return QStringLiteral("Another update run is in progress on this installation");
}

QString CUpdateLock::acquire(QString const& restoreDir)
{
    QString const path = QDir(restoreDir).filePath(fileName());
    if (held() && path == m_path)
        return QString();
    release();

    QByteArray const name = QFile::encodeName(path);
    // Read-only is enough for flock, so an installation whose lock file exists can be
    // locked by whoever may read it; a FIFO put there must not hold the run up.
    int const fd = ::open(name.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return QStringLiteral("Cannot open the lock file '") + path + QStringLiteral("': ")
               + QString::fromLocal8Bit(std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return QStringLiteral("Cannot use the lock file '") + path
               + QStringLiteral("': not a regular file");
    }
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        int const error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return busyText();
        return QStringLiteral("Cannot lock '") + path + QStringLiteral("': ")
               + QString::fromLocal8Bit(std::strerror(error));
    }
    m_fd = fd;
    m_path = path;
    return QString();
}

void CUpdateLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}
