#pragma once

// Small text helpers that the update engine's files share.

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace updatetext {

// Console lines are Latin-1 and must not be reordered against other printf output.
inline void printLatin1(QString const& text)
{
    const QByteArray bytes = text.toLatin1();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

// Directories handed between the engine's steps end with "/".
inline QString withSlash(QString const& dir)
{
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

} // namespace updatetext
