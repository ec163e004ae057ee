#include "update/update_safefile.h"

#include "update/update_entrymode.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(QString const& path)
{
    return QFile::encodeName(path);
}

} // namespace

CSafeFile::CSafeFile(QString const& target)
    : m_target(target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    m_dir = slash < 0 ? QStringLiteral(".") : (slash == 0 ? QStringLiteral("/") : target.left(slash));
}

CSafeFile::~CSafeFile()
{
    discard();
}

QString CSafeFile::errorString() const
{
    return m_error;
}

QString CSafeFile::reason() const
{
    return m_reason;
}

int CSafeFile::errorNumber() const
{
    return m_errno;
}

int CSafeFile::handle() const
{
    return m_fd;
}

bool CSafeFile::fail(QString const& what, int error)
{
    m_errno = error;
    m_reason = QString::fromLocal8Bit(strerror(error));
    m_error = what + QStringLiteral(": ") + m_reason;
    return false;
}

// One fixed hidden name per target: a write killed between naming and renaming leaves
// at most this file, which the next write or removal of the target takes away.
QString CSafeFile::tempNameFor(QString const& target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    return target.left(slash + 1) + QLatin1Char('.') + target.mid(slash + 1)
           + QStringLiteral(".velxtmp");
}

namespace {

// Removes an entry of any kind, a directory with everything below it; links are
// removed, never followed.
void removeEntry(QByteArray const& path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.constData());
        return;
    }
    int error = 0;
    CEntryMode::set(path, S_IRWXU, error);  // a read-only leftover is still ours to clear
    if (DIR* dir = ::opendir(path.constData())) {
        QList<QByteArray> names;
        while (dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(dir);
        for (QByteArray const& name : qAsConst(names))
            removeEntry(path + '/' + name);
    }
    ::rmdir(path.constData());
}

} // namespace

// Whatever has the temporary's name can only be left over from an earlier write, and
// would make every later write of the target fail.
void CSafeFile::removeLeftover(QString const& target)
{
    removeEntry(native(tempNameFor(target)));
}

// An unnamed file is given its name through /proc; without /proc a named one is used.
bool CSafeFile::openUnnamed(QString const& dir, mode_t mode, int& error)
{
#ifdef O_TMPFILE
    static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (haveProc) {
        m_fd = ::open(native(dir).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (m_fd >= 0) {
            m_unnamed = true;
            return true;
        }
        error = errno;
        return false;
    }
#else
    Q_UNUSED(dir);
    Q_UNUSED(mode);
#endif
    error = EOPNOTSUPP;
    return false;
}

// The file at the target's name, not a link there, passes its access bits on to what
// replaces it. A set-id or sticky bit is not passed on: whoever could write the folder
// could have set it, and the new file may be another user's.
bool CSafeFile::keepReplacedMode()
{
    struct stat st;
    if (::lstat(native(m_target).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (setMode(st.st_mode & 0777))
        return true;
    discard();
    return false;
}

bool CSafeFile::open(mode_t mode)
{
    discard();
    m_error.clear();
    m_reason.clear();
    m_errno = 0;
    removeLeftover(m_target);
    int error = 0;
    if (openUnnamed(m_dir, mode, error))
        return keepReplacedMode();
    m_tempName = tempNameFor(m_target);
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_fd = ::open(native(m_tempName).constData(),
                      O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode);
        if (m_fd >= 0)
            return keepReplacedMode();
        error = errno;
        if (error != EEXIST)
            break;
        removeLeftover(m_target);
    }
    m_tempName.clear();
    return fail(QStringLiteral("cannot create a file in '") + m_dir + QStringLiteral("'"), error);
}

bool CSafeFile::openUnnamedIn(QString const& dir, mode_t mode)
{
    discard();
    m_error.clear();
    m_reason.clear();
    m_errno = 0;
    int error = 0;
    if (openUnnamed(dir, mode, error))
        return keepReplacedMode();
    return fail(QStringLiteral("cannot create a file in '") + dir + QStringLiteral("'"), error);
}

bool CSafeFile::write(char const* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            return fail(QStringLiteral("write failed"), error);
        }
        data += n;
        size -= n;
    }
    return true;
}

bool CSafeFile::write(QByteArray const& data)
{
    return write(data.constData(), data.size());
}

bool CSafeFile::setMode(mode_t mode)
{
    if (::fchmod(m_fd, mode) != 0) {
        const int error = errno;
        return fail(QStringLiteral("cannot set permissions"), error);
    }
    return true;
}

// An unnamed temporary gets a hidden name only for the instant before the rename.
bool CSafeFile::giveName()
{
    if (!m_unnamed)
        return true;
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(m_fd);
    const QString name = tempNameFor(m_target);
    int error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, native(name).constData(),
                     AT_SYMLINK_FOLLOW) == 0) {
            m_tempName = name;
            m_unnamed = false;
            return true;
        }
        error = errno;
        if (error == EXDEV)
            return copyNear();
        if (error != EEXIST)
            break;
        removeLeftover(m_target);
    }
    return fail(QStringLiteral("cannot name the new file in '") + m_dir + QStringLiteral("'"), error);
}

// A temporary made on another file system than the target's directory (a mount point
// or a link on the way) is copied beside the target, under the hidden name.
bool CSafeFile::copyNear()
{
    const QString name = tempNameFor(m_target);
    removeLeftover(m_target);
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        const int error = errno;
        return fail(QStringLiteral("cannot read the new file"), error);
    }
    const int to = ::open(native(name).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                          st.st_mode & 07777);
    if (to < 0) {
        const int error = errno;
        return fail(QStringLiteral("cannot name the new file in '") + m_dir + QStringLiteral("'"), error);
    }
    QByteArray buffer(256 << 10, Qt::Uninitialized);
    off_t at = 0;
    int error = 0;  // the first failure's reason
    while (!error) {
        const ssize_t n = ::pread(m_fd, buffer.data(), size_t(buffer.size()), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n == 0 ? 0 : errno;
            break;
        }
        for (ssize_t done = 0; !error && done < n;) {
            const ssize_t w = ::write(to, buffer.constData() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                error = errno;
            else if (w == 0)
                error = EIO;
            done += w > 0 ? w : 0;
        }
        at += n;
    }
    if (::fchmod(to, st.st_mode & 07777) != 0 && !error)
        error = errno;
    if (::close(to) != 0 && !error)
        error = errno;
    if (error) {
        fail(QStringLiteral("write failed"), error);
        ::unlink(native(name).constData());
        return false;
    }
    ::close(m_fd);
    m_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // commit closes it
    m_tempName = name;
    m_unnamed = false;
    return true;
}

bool CSafeFile::commit()
{
    if (m_fd < 0)
        return false;
    if (!giveName()) {
        discard();
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (m_durable && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(QStringLiteral("sync failed"), error);
        discard();
        return false;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        fail(QStringLiteral("close failed"), error);
        discard();
        return false;
    }
    if (::rename(native(m_tempName).constData(), native(m_target).constData()) != 0) {
        const int error = errno;
        fail(QStringLiteral("cannot replace '") + m_target + QStringLiteral("'"), error);
        discard();
        return false;
    }
    m_tempName.clear();
    return !m_durable || syncFolder();
}

// The rename is on disk only once its folder is.
bool CSafeFile::syncFolder()
{
    const int dir = ::open(native(m_dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        const int error = errno;
        if (dir >= 0)
            ::close(dir);
        return fail(QStringLiteral("cannot sync '") + m_dir + QStringLiteral("'"), error);
    }
    ::close(dir);
    return true;
}

void CSafeFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_tempName.isEmpty())
        ::unlink(native(m_tempName).constData());
    m_tempName.clear();
    m_unnamed = false;
}
