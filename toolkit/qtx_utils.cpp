#include "toolkit/qtx_utils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace qtx {

namespace {

// True when both names reach the same file, through links or not.
bool isSameFile(QString const& a, QString const& b)
{
    struct stat sa;
    struct stat sb;
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0
        || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool copyData(QFile& in, QFile& out)
{
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (out.write(buffer.constData(), got) != got)
            return false;
    }
}

// Replaces an existing file: the copy goes to a temporary file beside it and
// takes the target's name only when complete, so a failure leaves the old file.
bool replaceFile(QString const& source, QString const& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QFileInfo info(target);
    QTemporaryFile out(info.absolutePath() + QLatin1String("/.") + info.fileName()
                       + QLatin1String(".XXXXXX"));
    if (!out.open() || !copyData(in, out) || !out.flush())
        return false;
    if (::fsync(out.handle()) != 0)
        return false;
    out.setPermissions(in.permissions());
    out.close();
    if (out.error() != QFileDevice::NoError)
        return false;
    if (::rename(QFile::encodeName(out.fileName()).constData(),
                 QFile::encodeName(target).constData()) != 0)
        return false;
    out.setAutoRemove(false);
    return true;
}

} // namespace

bool removeDir(QString const& path)
{
    // An empty name would walk the current directory; a link is not ours to empty.
    if (path.isEmpty() || QFileInfo(path).isSymLink())
        return false;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isDir() && !entry.isSymLink())
            removeDir(entry.absoluteFilePath());
        else
            QFile::remove(entry.absoluteFilePath());
    }
    return QDir().rmdir(path);
}

bool copyFile(QString const& source, QString const& target)
{
    const QFileInfo info(target);
    if (info.exists() && info.isDir())
        return QFile::copy(source, QDir(target).filePath(QFileInfo(source).fileName()));
    if (info.exists()) {
        if (isSameFile(source, target))
            return false;
        return replaceFile(source, target);
    }
    return QFile::copy(source, target);
}

} // namespace qtx
