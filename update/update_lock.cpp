#include "update/update_lock.h"

#include "update/update_recordfile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Which classes of users may make entries in the restore directory.
bool ownerWrites(struct stat const& dir)
{
    return (dir.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
}

bool groupWrites(struct stat const& dir)
{
    return (dir.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
}

bool othersWrite(struct stat const& dir)
{
    return (dir.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

// Read and write for each class that may write the restore directory, nothing else.
mode_t lockFileMode(struct stat const& dir)
{
    mode_t mode = 0;
    if (ownerWrites(dir))
        mode |= S_IRUSR | S_IWUSR;
    if (groupWrites(dir))
        mode |= S_IRGRP | S_IWGRP;
    if (othersWrite(dir))
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

// Whether no one but a user who may change the restore directory may open the file.
// A user other than root can give a file the directory's group only as its member.
bool onlyWritersMayOpen(struct stat const& file, struct stat const& dir)
{
    bool const groupOfWriters = file.st_gid == dir.st_gid && groupWrites(dir);
    bool const ownerMayWrite = file.st_uid == 0 || (file.st_uid == dir.st_uid && ownerWrites(dir))
                               || groupOfWriters || othersWrite(dir);
    if ((file.st_mode & (S_IRUSR | S_IWUSR)) && !ownerMayWrite)
        return false;
    if ((file.st_mode & (S_IRGRP | S_IWGRP)) && !groupOfWriters && !othersWrite(dir))
        return false;
    return !(file.st_mode & (S_IROTH | S_IWOTH)) || othersWrite(dir);
}

// What a root run gives a new file: the directory's owner and group may use it.
bool madeAsRootMakesIt(struct stat const& file, struct stat const& dir)
{
    return file.st_uid == dir.st_uid && file.st_gid == dir.st_gid
           && (file.st_mode & 07777) == lockFileMode(dir);
}

bool inGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    int const count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
    if (count <= 0 || ::getgroups(count, groups.data()) != count)
        return false;
    for (gid_t const group : groups)
        if (group == gid)
            return true;
    return false;
}

// The classes the permission bits let this user write as: another run must judge the
// file this one makes as a writer's.
bool bitsLetMeWrite(struct stat const& dir)
{
    uid_t const me = ::geteuid();
    return me == 0 || (me == dir.st_uid && ownerWrites(dir)) || (inGroup(dir.st_gid) && groupWrites(dir))
           || othersWrite(dir);
}

bool sameFile(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still names the file (another run may have replaced it).
bool stillNames(QByteArray const& name, struct stat const& file)
{
    struct stat now;
    return ::lstat(name.constData(), &now) == 0 && sameFile(now, file);
}

int lockNow(int fd)
{
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result;
}

QString ownerName(uid_t uid)
{
    if (struct passwd const* pw = ::getpwuid(uid))
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("user %1").arg(uid);
}

QByteArray stagedName(QByteArray const& name)
{
    return name + ".new";
}

void discard(int fd, QByteArray const& name)
{
    ::unlink(name.constData());
    ::close(fd);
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

QString CUpdateLock::cannotOpen(int error) const
{
    return QStringLiteral("Cannot open the lock file '") + m_path + QStringLiteral("': ")
           + reason(error);
}

CUpdateLock::Result CUpdateLock::acquire(QString const& restoreDir)
{
    QString const path = QDir(restoreDir).filePath(fileName());
    m_error.clear();
    if (held() && path == m_path)
        return Taken;
    release();
    m_path = path;
    m_name = QFile::encodeName(path);
    m_dirName = QFile::encodeName(restoreDir);

    int const found = ::stat(m_dirName.constData(), &m_dir);
    if (found != 0 || !S_ISDIR(m_dir.st_mode))
        return fail(Failed, cannotOpen(found != 0 ? errno : ENOTDIR));
    // Whoever may not change the directory may not hold up those who may.
    int refused = ::faccessat(AT_FDCWD, m_dirName.constData(), W_OK | X_OK, AT_EACCESS) != 0
                      ? errno
                      : 0;
    // One whom only an access list lets write it would make a file the others take for
    // one that users who may not change the installation may hold.
    if (refused == 0 && !bitsLetMeWrite(m_dir))
        refused = EACCES;
    if (refused != 0)
        return fail(NotPermitted, QStringLiteral("This user may not change the restore directory '")
                                      + restoreDir + QStringLiteral("': ") + reason(refused));
    for (int tries = 0; tries < 8; ++tries) {
        bool again = false;
        Result const result = attempt(again);
        if (!again)
            return result;
    }
    return fail(Failed, QStringLiteral("Cannot lock '") + path
                            + QStringLiteral("': the lock file is being replaced again and again"));
}

CUpdateLock::Result CUpdateLock::attempt(bool& again)
{
    struct stat found;
    if (::lstat(m_name.constData(), &found) != 0) {
        if (errno == ENOENT)
            return makeNew(again);
        return fail(Failed, cannotOpen(errno));
    }
    if (!S_ISREG(found.st_mode))
        return fail(Failed, QStringLiteral("Cannot use the lock file '") + m_path
                                + QStringLiteral("': it is ") + CRecordFile::kindOf(found.st_mode)
                                + QStringLiteral(", not a plain file. Remove it and start the "
                                                 "update again."));
    // Users who may not change the installation may hold such a file; no run holds one.
    if (!onlyWritersMayOpen(found, m_dir))
        return replace(found, again);
    return takeFound(found, again);
}

CUpdateLock::Result CUpdateLock::takeFound(struct stat const& found, bool& again)
{
    // Read-write, so that only those the file's rights let write it get it at all; a FIFO
    // swapped in must not hold the run up.
    int const fd = ::open(m_name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int const error = errno;
        again = error == ENOENT || error == ELOOP;
        if (error == EACCES || error == EPERM)
            return fail(Failed, cannotOpen(error) + QStringLiteral(". It belongs to ")
                                    + ownerName(found.st_uid)
                                    + QStringLiteral(". Once no update run is in progress on "
                                                     "this installation, remove it (the next "
                                                     "run makes it again) and start the "
                                                     "update again."));
        return fail(Failed, cannotOpen(error));
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !sameFile(opened, found)) {
        ::close(fd);
        again = true;
        return Failed;
    }
    if (lockNow(fd) != 0) {
        int const error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return fail(Busy, busyText());
        return fail(Failed, QStringLiteral("Cannot lock '") + m_path + QStringLiteral("': ")
                                + reason(error));
    }
    // The run that held it before may have put a new one in its place.
    if (!stillNames(m_name, opened)) {
        ::close(fd);
        again = true;
        return Failed;
    }
    // No one else holds it now: a file of other names, or one root made for itself in a
    // directory of another owner, gives way to one made for the directory.
    if (opened.st_nlink == 1 && (::geteuid() != 0 || madeAsRootMakesIt(opened, m_dir))) {
        m_fd = fd;
        return Taken;
    }
    Result const result = replace(opened, again);
    ::close(fd);
    return result;
}

int CUpdateLock::makeAside(QByteArray& name)
{
    name = m_name + ".XXXXXX";
    int const fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        int const error = errno;
        fail(Failed, QStringLiteral("Cannot make a lock file in '") + QFile::decodeName(m_dirName)
                         + QStringLiteral("': ") + reason(error));
        return -1;
    }
    // Held from the start: once it has its name, it is a run's.
    bool ok = lockNow(fd) == 0;
    mode_t mode = S_IRUSR | S_IWUSR;
    if (ok && ::geteuid() == 0) {
        ok = ::fchown(fd, m_dir.st_uid, m_dir.st_gid) == 0;
        mode = lockFileMode(m_dir);
    } else if (ok) {
        if (::getegid() != m_dir.st_gid)
            (void)::fchown(fd, uid_t(-1), m_dir.st_gid);  // refused unless a member
        struct stat made;
        ok = ::fstat(fd, &made) == 0;
        if (ok && made.st_gid == m_dir.st_gid && groupWrites(m_dir))
            mode |= S_IRGRP | S_IWGRP;
        if (othersWrite(m_dir))
            mode |= S_IROTH | S_IWOTH;
    }
    ok = ok && ::fchmod(fd, mode) == 0;
    if (!ok) {
        int const error = errno;
        discard(fd, name);
        fail(Failed, QStringLiteral("Cannot make a lock file in '") + QFile::decodeName(m_dirName)
                         + QStringLiteral("': ") + reason(error));
        return -1;
    }
    return fd;
}

CUpdateLock::Result CUpdateLock::makeNew(bool& again)
{
    QByteArray aside;
    int const fd = makeAside(aside);
    if (fd < 0)
        return Failed;
    // link(2) fails when another run put one there first: then that one is used.
    int const linked = ::link(aside.constData(), m_name.constData());
    int const error = errno;
    ::unlink(aside.constData());
    if (linked == 0) {
        m_fd = fd;
        return Taken;
    }
    ::close(fd);
    again = error == EEXIST;
    return fail(Failed, QStringLiteral("Cannot put the lock file '") + m_path
                            + QStringLiteral("' in place: ") + reason(error));
}

// The staged name is the replacing run's: made by link(2), so only one run has it, and
// one whose run ended before it had put it in place is taken away under its lock.
CUpdateLock::Result CUpdateLock::takeStagedName(QByteArray const& aside)
{
    QByteArray const staged = stagedName(m_name);
    for (int tries = 0; tries < 4; ++tries) {
        if (::link(aside.constData(), staged.constData()) == 0)
            return Taken;
        if (errno != EEXIST)
            break;
        int const left = ::open(staged.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (left < 0 && errno == ENOENT)
            continue;
        struct stat st;
        bool const looked = left >= 0 && ::fstat(left, &st) == 0;
        if (!looked || !S_ISREG(st.st_mode)) {
            int const error = errno;
            if (left >= 0)
                ::close(left);
            // Say what stands there, a FIFO or a link, rather than the system's word.
            QString const why = looked || ::lstat(staged.constData(), &st) == 0
                                    ? QStringLiteral("it is ") + CRecordFile::kindOf(st.st_mode)
                                          + QStringLiteral(", not a plain file")
                                    : reason(error);
            return fail(Failed, QStringLiteral("Cannot use '") + QFile::decodeName(staged)
                                    + QStringLiteral("': ") + why
                                    + QStringLiteral(". Remove it and start the update again."));
        }
        if (lockNow(left) != 0) {
            ::close(left);
            return fail(Busy, busyText());
        }
        if (stillNames(staged, st))
            ::unlink(staged.constData());
        ::close(left);
    }
    return fail(Failed, QStringLiteral("Cannot put the lock file '") + m_path
                            + QStringLiteral("' in place: ") + reason(errno));
}

CUpdateLock::Result CUpdateLock::replace(struct stat const& found, bool& again)
{
    QByteArray aside;
    int const fd = makeAside(aside);
    if (fd < 0)
        return Failed;
    Result const staged = takeStagedName(aside);
    ::unlink(aside.constData());
    if (staged != Taken) {
        ::close(fd);
        return staged;
    }
    QByteArray const stagedFile = stagedName(m_name);
    // Under the staged name no other run replaces it: the file found must still be there.
    if (!stillNames(m_name, found)) {
        discard(fd, stagedFile);
        again = true;
        return Failed;
    }
    if (::rename(stagedFile.constData(), m_name.constData()) != 0) {
        int const error = errno;
        discard(fd, stagedFile);
        return fail(Failed, QStringLiteral("Cannot put a new lock file in the place of '") + m_path
                                + QStringLiteral("': ") + reason(error));
    }
    m_fd = fd;
    return Taken;
}

void CUpdateLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}
