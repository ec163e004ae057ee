#pragma once

// Small text helpers that the update engine's files share.

#include "toolkit/qtx_console.h"

#include <QByteArray>
#include <QString>

namespace updatetext {

// Console lines are Latin-1 and must not be reordered against other printf output; a
// console run's log keeps them too.
inline void printLatin1(QString const& text)
{
    qtx::printConsole(text);
}

// Names inside a bundle reach the terminal in engine lines: control characters (but the
// line end and tab) are dropped, so a name cannot carry terminal escape sequences.
inline QString printable(QString const& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar const c : text) {
        ushort const u = c.unicode();
        bool const control = (u < 0x20 && u != '\n' && u != '\t') || (u >= 0x7F && u < 0xA0);
        if (!control)
            out.append(c);
    }
    return out;
}

// Directories handed between the engine's steps end with "/".
inline QString withSlash(QString const& dir)
{
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

// Every character above ASCII becomes a numeric character reference, so a file written
// as Latin-1 without a declaration reads the same as Latin-1 or UTF-8. The list files
// write one reference per UTF-16 unit, since the DOM reader that reads them back cuts
// references above U+FFFF to 16 bits; files for other XML readers write whole code points.
enum class CharRefs { PerUtf16Unit, PerCodePoint };

inline QString asciiOnly(QString const& text, CharRefs refs)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x80) {
            out.append(c);
            continue;
        }
        uint code = c.unicode();
        if (refs == CharRefs::PerCodePoint && c.isHighSurrogate() && i + 1 < text.size()
            && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
        }
        out.append(QStringLiteral("&#x") + QString::number(code, 16).toUpper() + QLatin1Char(';'));
    }
    return out;
}

} // namespace updatetext
