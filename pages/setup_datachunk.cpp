/*
 * Decides whether a file already in the download folder can stand for a listed chunk. It checks by
 * MD5 when the listing gives one, and otherwise by size, but only inside a folder the current user
 * owns and others cannot write to.
 */
#include "pages/setup_datachunk.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Without an MD5 a present file is trusted by its size alone, so only where nobody
// else could have put it there.
bool ownPrivateFolder(QString const& dir)
{
    struct stat st;
    QByteArray const path = QFile::encodeName(dir.isEmpty() ? QStringLiteral(".") : dir);
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

QString fileMd5(QFile& file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Reads in blocks of one million bytes, so a large file never has to fit in memory at once.
    constexpr qint64 blockSize = 1000000;
    while (!file.atEnd()) {
        QByteArray const block = file.read(blockSize);
        if (block.isEmpty())
            return QString();   // read error: never equal to a listed sum
        hash.addData(block);
    }
    // Upper-case hex; differ upper-cases the listed sum too, so the case used in the listing does
    // not matter.
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

} // namespace

QString CDataChunk::fileName() const
{
    int const slash = name.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? name : name.mid(slash + 1);
}

bool CDataChunk::differ(QString dir) const
{
    QString const local = fileName();
    if (local.isEmpty() || local == QLatin1String(".") || local == QLatin1String(".."))
        return true;
    QString const path = dir + local;
    QFileInfo const info(path);
    if (info.isSymLink() || !info.isFile())
        return true;
    if (md5.isEmpty()) {
        if (!ownPrivateFolder(dir))
            return true;
        // Sizes within 3 bytes count as the same file: 1000 listed and 1003 on disk is reused,
        // 1004 is fetched again.
        return qAbs(info.size() - size) > 3;
    }
    QFile file(path);
    if (!info.isReadable() || !file.open(QIODevice::ReadOnly))
        return true;
    QString const sum = fileMd5(file);
    return sum.isEmpty() || sum != md5.toUpper();
}
