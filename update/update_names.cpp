/*
 * Tests whether names survive Qt's file-name encoding in both directions and builds the error
 * texts for names that cannot be carried. unpackableName lists a folder as raw bytes and, using
 * survivesEncoding, escapedName and uncarriable, reports the first regular file or directory whose
 * bytes do not come back.
 */
#include "update/update_names.h"

#include <QFile>

#include <dirent.h>
#include <cerrno>
#include <sys/stat.h>

namespace bundlenames {

bool isAbsoluteName(QString const& name)
{
    return name.startsWith(QLatin1Char('/'));
}

bool survivesEncoding(QByteArray const& raw)
{
    return QFile::encodeName(QFile::decodeName(raw)) == raw;
}

bool textSurvivesEncoding(QString const& name)
{
    return QFile::decodeName(QFile::encodeName(name)) == name;
}

QString escapedName(QByteArray const& raw)
{
    QString shown;
    // A backslash is escaped as well, so escapes stay unambiguous: a newline byte becomes "\012"
    // and a backslash becomes "\134".
    for (char const c : raw) {
        const uchar u = uchar(c);
        if (u >= 0x20 && u < 0x7F && u != '\\')
            shown += QLatin1Char(c);
        else
            shown += QLatin1Char('\\') + QString::number(u, 8).rightJustified(3, QLatin1Char('0'));
    }
    return shown;
}

QString uncarriable(QString const& shown, bool colon)
{
    return QStringLiteral("The name '") + shown + QStringLiteral("' cannot be carried in a package: ")
           + (colon ? QStringLiteral("it holds ':'")
                    : QStringLiteral("it is not valid in the file-name encoding"));
}

QList<QByteArray> rawNames(QByteArray const& dir, int* failure)
{
    QList<QByteArray> names;
    DIR* d = ::opendir(dir.constData());
    // errno is read right after opendir, before any other call can change it. An error partway
    // through the read ends the list the same way as its end does.
    if (failure)
        *failure = d ? 0 : errno;
    if (d) {
        while (dirent* e = ::readdir(d)) {
            const QByteArray name(e->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(d);
    }
    return names;
}

QString unpackableName(QString const& dir)
{
    const QByteArray native = QFile::encodeName(dir);
    // A folder that cannot be opened gives no names, so it yields an empty result. stat follows
    // links, and entries that cannot be stat'ed or are of another kind are skipped. The error
    // shows the full escaped path.
    for (QByteArray const& raw : rawNames(native)) {
        if (survivesEncoding(raw))
            continue;
        const QByteArray full = native + '/' + raw;
        struct stat st;
        if (::stat(full.constData(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return uncarriable(escapedName(full), false);
    }
    return QString();
}

} // namespace bundlenames
