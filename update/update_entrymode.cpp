/*
 * Changes an entry's mode through an O_PATH descriptor opened without following links, and refuses
 * a link with ELOOP.
 */
#include "update/update_entrymode.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

bool CEntryMode::set(QByteArray const& path, mode_t mode, int& error, struct stat* found)
{
    int const fd = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat st;
    bool done = ::fstat(fd, &st) == 0;
    error = done ? 0 : errno;
    // found is filled before the link test, so the caller also gets the stat of a refused link.
    if (done && found)
        *found = st;
    if (done && S_ISLNK(st.st_mode)) {
        error = ELOOP;
        done = false;
    }
    if (done) {
        // The descriptor names the entry; chmod through /proc reaches it and nothing else.
        QByteArray const self = "/proc/self/fd/" + QByteArray::number(fd);
        done = ::chmod(self.constData(), mode) == 0;
        if (!done)
            error = errno;
    }
    ::close(fd);
    return done;
}
