/*
 * Puts the calling process into its own mount and network namespaces and prepares them for the
 * proxy tests. enter() unshares both, makes every mount private, binds a written copy of
 * /etc/hosts with the test names over the system file, brings loopback up, then reads /etc/hosts
 * back to confirm each name maps to 127.0.0.1. Each step runs only when the one before succeeded,
 * and the first failure's text, with the errno message, is what enter() returns. That text lives
 * in one function-local static, so error() and ready() report the latest enter() call.
 */
#include "privatenet.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velxtest {

namespace {

// Shared by enter() and error(); it holds "not entered" until enter() first runs, so ready() is
// false before then.
QString& lastError()
{
    static QString text = QStringLiteral("not entered");
    return text;
}

// Reads errno when called, so it has to follow the failing system call directly, before anything
// else can change errno.
QString failed(QString const& what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Loops because write() may take only part of the buffer; a call interrupted by a signal is
// retried, while any other error or a zero-byte write gives false.
bool writeAll(int fd, QByteArray const& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The system's lines with the test names added; the file stays readable by squid,
// which drops to its own user.
QString bindHostsCopy(QStringList const& hostNames)
{
    // When /etc/hosts cannot be read, the copy holds only the test names.
    QFile system(QStringLiteral("/etc/hosts"));
    QByteArray content;
    if (system.open(QIODevice::ReadOnly))
        content = system.readAll();
    // Without this, a last line lacking its newline would run into the first added entry on one
    // line.
    if (!content.isEmpty() && !content.endsWith('\n'))
        content += '\n';
    for (QString const& name : hostNames)
        content += "127.0.0.1 " + name.toLatin1() + '\n';

    // mkstemp replaces the X's in place, so path names the created file afterwards.
    char path[] = "/tmp/velx-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return failed(QStringLiteral("cannot make a hosts file"));
    // mkstemp creates the file as 0600, so it is widened to 0644 before it is bound.
    const bool written = writeAll(fd, content) && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    QString error;
    if (!written)
        error = failed(QStringLiteral("cannot write the hosts file"));
    else if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        error = failed(QStringLiteral("cannot bind the hosts file over /etc/hosts"));
    // The bound file lives on without its name.
    ::unlink(path);
    return error;
}

QString bringLoopbackUp()
{
    // The socket serves only as a handle for the interface ioctls; no data passes through it.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return failed(QStringLiteral("socket"));
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // Copying at most IFNAMSIZ-1 bytes into the zeroed struct keeps the name terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    QString error;
    // The flags are read and then OR'd so the set call keeps every flag lo already has.
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        error = failed(QStringLiteral("cannot read the flags of lo"));
    } else {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            error = failed(QStringLiteral("cannot bring lo up"));
    }
    ::close(s);
    return error;
}

bool hostsFileNames(QStringList const& hostNames)
{
    QFile hosts(QStringLiteral("/etc/hosts"));
    if (!hosts.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = hosts.readAll().split('\n');
    for (QString const& name : hostNames) {
        bool found = false;
        for (QByteArray const& line : lines) {
            const QList<QByteArray> words = line.simplified().split(' ');
            found = found || (words.first() == "127.0.0.1" && words.contains(name.toLatin1()));
        }
        if (!found)
            return false;
    }
    return true;
}

} // namespace

// Order matters: mount propagation is made private before the bind, and the names are checked last
// through the same path the children read.
QString PrivateNet::enter(QStringList const& hostNames)
{
    QString& error = lastError();
    // Both namespaces come from one call; on failure the process stays on the machine's own
    // network and mounts.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        error = failed(QStringLiteral("unshare of the mount and network namespaces"));
        return error;
    }
    // The bind mount below must not reach the machine's own mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = failed(QStringLiteral("cannot make the mounts private"));
        return error;
    }
    error = bindHostsCopy(hostNames);
    if (error.isEmpty())
        error = bringLoopbackUp();
    if (error.isEmpty() && !hostsFileNames(hostNames))
        error = QStringLiteral("the private /etc/hosts does not name the test hosts");
    return error;
}

QString PrivateNet::error()
{
    return lastError();
}

} // namespace velxtest
