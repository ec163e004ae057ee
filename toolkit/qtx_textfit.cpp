#include "toolkit/qtx_textfit.h"

#include <QLabel>
#include <QSizePolicy>

namespace qtx {

void TextFit::keepWithin(QLabel* label)
{
    label->setWordWrap(true);
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
}

namespace {

// The length of the entity ("&amp;", "&#233;") at `at`, or 0 when the '&' there is text.
int entityLength(QString const& text, int at)
{
    int const longest = 12;
    for (int i = at + 1; i < text.size() && i - at <= longest; ++i) {
        QChar const c = text.at(i);
        if (c == QLatin1Char(';'))
            return i > at + 1 ? i - at + 1 : 0;
        if (!c.isLetterOrNumber() && c != QLatin1Char('#'))
            return 0;
    }
    return 0;
}

bool mayBreakAt(QChar c)
{
    return c.isSpace() || c == QLatin1Char('-') || c == QChar(0x200B);
}

} // namespace

QString TextFit::breakable(QString const& text)
{
    QString out;
    out.reserve(text.size() + text.size() / longestUnbroken);
    int run = 0;   // characters shown since the last place a line may break
    for (int i = 0; i < text.size();) {
        QChar const c = text.at(i);
        if (c == QLatin1Char('<')) {   // a tag is copied whole and shows nothing
            int const end = text.indexOf(QLatin1Char('>'), i);
            int const length = end < 0 ? text.size() - i : end - i + 1;
            out += text.midRef(i, length);
            i += length;
            continue;
        }
        if (mayBreakAt(c)) {
            out += c;
            run = 0;
            ++i;
            continue;
        }
        // One shown character: an entity, a pair of code units, with its marks.
        int length = c == QLatin1Char('&') ? entityLength(text, i) : 0;
        if (length == 0)
            length = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        while (i + length < text.size() && text.at(i + length).isMark())
            ++length;
        if (run == longestUnbroken) {
            out += QChar(0x200B);
            run = 0;
        }
        out += text.midRef(i, length);
        ++run;
        i += length;
    }
    return out;
}

} // namespace qtx
