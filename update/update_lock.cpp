#include "update/update_lock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Read and write for each class that may write the restore directory, nothing else.
mode_t lockFileMode(struct stat const& dir)
{
    mode_t mode = 0;
    if (dir.st_mode & S_IWUSR)
        mode |= S_IRUSR | S_IWUSR;
    if (dir.st_mode & S_IWGRP)
        mode |= S_IRGRP | S_IWGRP;
    if (dir.st_mode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

QString ownerName(uid_t uid)
{
    if (struct passwd const* pw = ::getpwuid(uid))
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("user %1").arg(uid);
}

// While the lock is held: the file gets the directory's owner and group and the rights
// that follow the directory, as far as this user may give them. An earlier version
// left 0644 files, and root's umask can leave one its owner cannot open.
void tidy(int fd, struct stat const& file, struct stat const& dir)
{
    uid_t const me = ::geteuid();
    if (me == 0 && (file.st_uid != dir.st_uid || file.st_gid != dir.st_gid))
        (void)::fchown(fd, dir.st_uid, dir.st_gid);
    else if (me == file.st_uid && file.st_gid != dir.st_gid)
        (void)::fchown(fd, uid_t(-1), dir.st_gid);  // refused unless a member: harmless
    if ((me == 0 || me == file.st_uid) && (file.st_mode & 07777) != lockFileMode(dir))
        (void)::fchmod(fd, lockFileMode(dir));
}

} // namespace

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

CUpdateLock::Result CUpdateLock::fail(Result result, QString const& text)
{
    m_error = text;
    return result;
}

CUpdateLock::Result CUpdateLock::acquire(QString const& restoreDir)
{
    QString const path = QDir(restoreDir).filePath(fileName());
    m_error.clear();
    if (held() && path == m_path)
        return Taken;
    release();

    QByteArray const dirName = QFile::encodeName(restoreDir);
    QByteArray const name = QFile::encodeName(path);
    struct stat dir;
    int const found = ::stat(dirName.constData(), &dir);
    if (found != 0 || !S_ISDIR(dir.st_mode)) {
        int const error = found != 0 ? errno : ENOTDIR;
        return fail(Failed, QStringLiteral("Cannot open the lock file '") + path
                                + QStringLiteral("': ") + reason(error));
    }
    // Whoever may not change the directory may not hold up those who may.
    if (::faccessat(AT_FDCWD, dirName.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return fail(NotPermitted, QStringLiteral("This user may not change the restore directory '")
                                      + restoreDir + QStringLiteral("': ") + reason(errno));

    // Read-write, so that only those the file's rights let write it get it at all; a FIFO
    // put there must not hold the run up.
    int const flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 4; ++attempt) {
        fd = ::open(name.constData(), flags);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != ENOENT && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        int const error = errno;
        struct stat file;
        if ((error == EACCES || error == EPERM) && ::lstat(name.constData(), &file) == 0)
            return fail(Failed, QStringLiteral("Cannot open the lock file '") + path
                                    + QStringLiteral("': ") + reason(error)
                                    + QStringLiteral(". It belongs to ") + ownerName(file.st_uid)
                                    + QStringLiteral(". Once no update run is in progress on "
                                                     "this installation, remove it (the next "
                                                     "run makes it again) and start the "
                                                     "update again."));
        return fail(Failed, QStringLiteral("Cannot open the lock file '") + path
                                + QStringLiteral("': ") + reason(error));
    }
    struct stat file;
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        ::close(fd);
        return fail(Failed, QStringLiteral("Cannot use the lock file '") + path
                                + QStringLiteral("': not a regular file"));
    }
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        int const error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return fail(Busy, busyText());
        return fail(Failed, QStringLiteral("Cannot lock '") + path + QStringLiteral("': ")
                                + reason(error));
    }
    tidy(fd, file, dir);
    m_fd = fd;
    m_path = path;
    return Taken;
}

void CUpdateLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}
