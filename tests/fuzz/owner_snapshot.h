#pragma once

// A snapshot of a tree that the caller owns, in the form of treesnap::snapshot, that
// sees everything in it: a directory the owner cannot list or enter, or a file the
// owner cannot read, gets the owner's read (and search) right for the moment it is
// read and its own mode back at once. The modes recorded are the ones found, so a wrong
// content below a shut directory or in an unreadable file shows like any other.

#include "update/tree_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ownersnap {

using treesnap::Tree;

// Gives the owner `wanted` on path for as long as it lives; the mode found comes back.
class OwnerAccess
{
public:
    OwnerAccess(QByteArray path, mode_t found, mode_t wanted)
        : m_path(std::move(path)), m_mode(found & 07777)
    {
        m_changed = (m_mode & wanted) != wanted && ::chmod(m_path.constData(), m_mode | wanted) == 0;
    }
    ~OwnerAccess()
    {
        if (m_changed)
            ::chmod(m_path.constData(), m_mode);
    }
    OwnerAccess(OwnerAccess const&) = delete;
    OwnerAccess& operator=(OwnerAccess const&) = delete;

private:
    QByteArray m_path;
    mode_t m_mode;
    bool m_changed = false;
};

inline QString modeText(mode_t mode)
{
    return QString::number(mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
}

inline QString fileValue(QByteArray const& full, struct stat const& st)
{
    OwnerAccess open(full, st.st_mode, S_IRUSR);
    QFile f(QFile::decodeName(full));
    QByteArray digest = "unreadable";
    if (f.open(QIODevice::ReadOnly)) {
        QCryptographicHash h(QCryptographicHash::Md5);
        h.addData(&f);
        digest = h.result().toHex() + " " + QByteArray::number(qint64(st.st_size));
    }
    return QStringLiteral("f ") + modeText(st.st_mode) + QLatin1Char(' ') + QString::fromLatin1(digest);
}

// dir has been opened for the owner by the caller (or needs nothing).
inline void snapDir(QByteArray const& root, QByteArray const& rel, Tree& out)
{
    const QByteArray dirPath = rel.isEmpty() ? root : root + "/" + rel;
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(dirPath.constData())) {
        while (dirent* ent = ::readdir(dir))
            if (qstrcmp(ent->d_name, ".") != 0 && qstrcmp(ent->d_name, "..") != 0)
                names << QByteArray(ent->d_name);
        ::closedir(dir);
    }
    for (QByteArray const& name : qAsConst(names)) {
        const QByteArray relPath = rel.isEmpty() ? name : rel + "/" + name;
        const QByteArray full = root + "/" + relPath;
        struct stat st;
        if (::lstat(full.constData(), &st) != 0)
            continue;
        const QString key = QString::fromLocal8Bit(relPath);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(full.constData(), buf, sizeof(buf));
            out.insert(key, QStringLiteral("l ") + QString::fromLocal8Bit(buf, n < 0 ? 0 : int(n)));
        } else if (S_ISDIR(st.st_mode)) {
            out.insert(key, QStringLiteral("d ") + modeText(st.st_mode));
            OwnerAccess open(full, st.st_mode, S_IRUSR | S_IXUSR);
            snapDir(root, relPath, out);
        } else if (S_ISREG(st.st_mode)) {
            out.insert(key, fileValue(full, st));
        } else {
            out.insert(key, QStringLiteral("o ") + modeText(st.st_mode));
        }
    }
}

inline Tree snapshot(QString const& root)
{
    Tree t;
    QString r = root;
    while (r.size() > 1 && r.endsWith(QLatin1Char('/')))
        r.chop(1);
    const QByteArray native = QFile::encodeName(r);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return t;
    OwnerAccess open(native, st.st_mode, S_IRUSR | S_IXUSR);
    snapDir(native, QByteArray(), t);
    return t;
}

} // namespace ownersnap
