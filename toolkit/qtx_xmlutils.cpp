/*
 * Reads and writes typed values on QDomDocument trees and parses XML from files or from a server.
 * Server XML goes through parseUntrustedXml: raw bytes are first decoded by decodeLikeParser, then
 * scanMarkup walks the text for declarations and nesting depth, and only accepted text reaches
 * setContent; a refusal clears the document and reports a place through placeOf. Numeric text is
 * read by leadingNumber under a C locale, and integer attributes are then rounded by
 * attrNumberToInt. The writers append new elements and text nodes under a given parent, and they
 * write booleans as the "yes"/"no" that readXMLBoolean accepts.
 */
#include "toolkit/qtx_xmlutils.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>

#include <cfloat>
#include <climits>
#include <cmath>

#include <locale.h>
#include <stdlib.h>

namespace qtx {

namespace {

// Numbers in task documents and list files always use a full stop, whatever locale
// the process runs under, so they are read with the C locale's strtod.
locale_t cLocale()
{
    // Created on the first call and kept for the life of the process, so every numeric read shares
    // one locale object.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return loc;
}

// strtod on the Latin-1 form; false when no leading number can be read.
bool leadingNumber(QString const& text, double& value)
{
    // strtod reads only a leading number and skips leading white space, so " 2.5mm" gives 2.5 and
    // the rest is ignored.
    const QByteArray bytes = text.toLatin1();
    const char* begin = bytes.constData();
    char* end = nullptr;
    const double x = strtod_l(begin, &end, cLocale());
    // end stays at begin when no digits were consumed, as with "abc" or an empty string.
    if (end == begin)
        return false;
    value = x;
    return true;
}

// Attribute integers are rounded through single precision, as stored files expect.
// Values beyond int saturate; NaN gives 0.
int attrNumberToInt(double x)
{
    // Adding 0.49999 and then truncating with int() rounds positive values: 3.7 becomes 4.19999
    // and then 4. Negative values truncate toward zero, so -1.2 becomes -0.70001 and then 0.
    double y = x + 0.49999;
    if (std::isnan(y))
        return 0;
    // The double is checked against float range first, because converting an out-of-range double
    // to float is undefined behaviour.
    if (y > double(FLT_MAX))
        return INT_MAX;
    if (y < -double(FLT_MAX))
        return INT_MIN;
    // Single precision keeps 24 bits of mantissa, so large values lose their low digits: 100000001
    // gives 100000000.
    const double f = double(float(y));
    // The bounds are tested on the rounded float, because rounding can carry a value across 2^31.
    if (f >= 2147483648.0)
        return INT_MAX;
    if (f <= -2147483649.0)
        return INT_MIN;
    return int(f);
}

// The first child of element tag when it is text; false otherwise.
bool firstTextOf(QDomNode const& node, QString const& tag, QString& text)
{
    // A missing tag gives a null element, and its null first child is not text.
    const QDomNode child = node.firstChildElement(tag).firstChild();
    if (!child.isText())
        return false;
    text = child.nodeValue();
    return true;
}

// An empty or non-numeric attribute gives defValue and clears ok. Otherwise the value goes through
// attrNumberToInt, so "3.7" reads as 4.
int intAttrOf(QDomElement const& element, QString const& attribute, int defValue, bool& ok)
{
    double x = 0;
    const QString text = element.attribute(attribute);
    if (text.isEmpty() || !leadingNumber(text, x)) {
        ok = false;
        return defValue;
    }
    return attrNumberToInt(x);
}

// This function does not trim, but strtod still skips leading white space. Text with only white
// space has no number, so it gives defValue.
double realOf(QString const& text, double defValue, bool& ok)
{
    double x = 0;
    if (!leadingNumber(text, x)) {
        ok = false;
        return defValue;
    }
    return x;
}

// Markup scan ahead of the parser for untrusted documents. It understands just enough
// (comments, CDATA, processing instructions, quoted attribute values) to find
// declarations and count element depth; anything malformed is left to the parser.
enum class MarkupVerdict { Accepted, Declaration, TooDeep };

// offset is the index of the offending '<' in the text; it stays -1 when the verdict is Accepted.
struct MarkupScan {
    MarkupVerdict verdict = MarkupVerdict::Accepted;
    int offset = -1;
};

// Compares UTF-16 code units against an ASCII literal. It fails, rather than reading past n, when
// the literal would run off the end.
bool literalAt(const ushort* p, int from, int n, const char* lit)
{
    for (int k = 0; lit[k]; ++k) {
        if (from + k >= n || p[from + k] != ushort(uchar(lit[k])))
            return false;
    }
    return true;
}

// Index of the first lit at or after from, -1 when there is none.
int literalFrom(const ushort* p, int from, int n, const char* lit)
{
    for (int i = from; i < n; ++i) {
        if (p[i] == ushort(uchar(lit[0])) && literalAt(p, i, n, lit))
            return i;
    }
    return -1;
}

// Index of the '>' closing a tag that starts before from; quoted values may hold '>'.
int tagEnd(const ushort* p, int from, int n)
{
    // quote holds the opening quote character until the matching one closes it. While quote is
    // set, '>' does not end the tag.
    ushort quote = 0;
    for (int i = from; i < n; ++i) {
        const ushort c = p[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return -1;
}

// Comments, CDATA sections and processing instructions are skipped to their terminators. Any other
// "<!" is refused, a closing tag lowers the depth, and an open tag raises it unless it is
// self-closing. An unterminated construct ends the scan as Accepted, which leaves the error to the
// parser.
MarkupScan scanMarkup(QString const& text, int maxDepth)
{
    const ushort* p = text.utf16();
    const int n = text.size();
    int depth = 0;
    int i = 0;
    while (i < n) {
        if (p[i] != '<') {
            ++i;
            continue;
        }
        int end = -1;
        int skip = 1;
        // "<!--" and "<![CDATA[" must be tested before the general "<!", or comments and CDATA
        // would be refused as declarations.
        if (literalAt(p, i, n, "<!--")) {
            end = literalFrom(p, i + 4, n, "-->");
            // skip is the length of the terminator that literalFrom found, so i lands just past
            // "-->".
            skip = 3;
        } else if (literalAt(p, i, n, "<![CDATA[")) {
            end = literalFrom(p, i + 9, n, "]]>");
            skip = 3;
        } else if (literalAt(p, i, n, "<!")) {
            return {MarkupVerdict::Declaration, i};
        } else if (literalAt(p, i, n, "<?")) {
            end = literalFrom(p, i + 2, n, "?>");
            skip = 2;
        } else if (literalAt(p, i, n, "</")) {
            // Stray closing tags can drive depth below zero. Only the upper bound is ever checked.
            --depth;
            end = tagEnd(p, i + 2, n);
        } else {
            end = tagEnd(p, i + 1, n);
            if (end < 0)
                break;
            // For "<a/>" the character before '>' is '/', so the element adds no level.
            const bool empty = p[end - 1] == '/';
            // This test comes before the self-closing check, so with maxDepth 256 even an empty
            // element inside 256 open levels is refused at its '<'.
            if (depth + 1 > maxDepth)
                return {MarkupVerdict::TooDeep, i};
            if (!empty)
                ++depth;
        }
        if (end < 0)
            break;
        i = end + skip;
    }
    return {};
}

// 1-based line and column of offset, as the parser counts them.
void placeOf(QString const& text, int offset, int* line, int* column)
{
    // Only '\n' starts a new line, so a '\r' counts as a column.
    int l = 1;
    int lineStart = 0;
    for (int i = 0; i < offset; ++i) {
        if (text.at(i) == QLatin1Char('\n')) {
            ++l;
            lineStart = i + 1;
        }
    }
    // Either out-pointer may be null; only the non-null ones are written.
    if (line)
        *line = l;
    if (column)
        *column = offset - lineStart + 1;
}

// The text as the parser decodes bytes: a byte order mark or the UTF-16 form of "<?",
// else the encoding declaration, else UTF-8. The parser then gets this same text, so
// the scan sees exactly what is parsed.
QString decodeLikeParser(QByteArray const& bytes)
{
    // This finds a codec only from a byte order mark, and gives null otherwise.
    QTextCodec* codec = QTextCodec::codecForUtfText(bytes, nullptr);
    if (!codec && bytes.startsWith(QByteArray("<\0?\0", 4)))
        codec = QTextCodec::codecForName("UTF-16LE");
    if (!codec && bytes.startsWith(QByteArray("\0<\0?", 4)))
        codec = QTextCodec::codecForName("UTF-16BE");
    if (!codec && bytes.startsWith("<?xml")) {
        static const QRegularExpression encodingDecl(
            QStringLiteral("^<\\?xml[^>]*\\sencoding\\s*=\\s*[\"']([A-Za-z0-9._:-]+)[\"']"));
        // When the bytes hold no '>', indexOf returns -1, the head is empty and nothing matches.
        const QString head = QString::fromLatin1(bytes.left(bytes.indexOf('>') + 1));
        const QRegularExpressionMatch m = encodingDecl.match(head);
        if (m.hasMatch())
            codec = QTextCodec::codecForName(m.captured(1).toLatin1());
    }
    // MIB 106 is the IANA number for UTF-8.
    if (!codec)
        codec = QTextCodec::codecForMib(106);
    return codec->toUnicode(bytes);
}

} // namespace

// Parses the file directly, without the markup scan, and with namespace processing off.
int readXMLFile(QString path, QDomDocument& doc)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    if (!doc.setContent(&file, false))
        return 2;
    return 0;
}

bool parseUntrustedXml(QDomDocument& doc, QString const& text, QString* errorMsg,
                       int* errorLine, int* errorColumn)
{
    // The scan runs first so that refused markup never reaches the parser.
    const MarkupScan scan = scanMarkup(text, untrustedXmlMaxDepth);
    if (scan.verdict == MarkupVerdict::Accepted) {
        if (doc.setContent(text, false, errorMsg, errorLine, errorColumn))
            return true;
        doc.clear(); // the parser keeps what it read before the error
        return false;
    }
    doc.clear();
    if (errorMsg) {
        *errorMsg = scan.verdict == MarkupVerdict::Declaration
            ? QStringLiteral("document type and entity declarations are not accepted")
            : QStringLiteral("elements nested deeper than %1 levels").arg(untrustedXmlMaxDepth);
    }
    // Only a refusal reaches this point, so offset is a real index into text.
    placeOf(text, scan.offset, errorLine, errorColumn);
    return false;
}

bool parseUntrustedXml(QDomDocument& doc, QByteArray const& bytes, QString* errorMsg,
                       int* errorLine, int* errorColumn)
{
    // The bytes are decoded once, so the scan and the parser work on the same characters.
    return parseUntrustedXml(doc, decodeLikeParser(bytes), errorMsg, errorLine, errorColumn);
}

// Reads the node's own first child, unlike the overloads that take a tag.
QString readXMLString(QDomNode const& node, QString defValue, bool& ok)
{
    const QDomNode child = node.firstChild();
    if (!child.isText()) {
        ok = false;
        return defValue;
    }
    return child.nodeValue();
}

QString readXMLString(QDomNode const& node, QString tag, QString defValue, bool& ok)
{
    const QDomElement element = node.firstChildElement(tag);
    if (element.isNull()) {
        ok = false;
        return defValue;
    }
    const QDomNode child = element.firstChild();
    // The check for an empty element comes before the text check, so ok stays untouched.
    if (child.isNull())
        return QString(""); // an empty element is an empty string, not a failure
    if (!child.isText()) {
        ok = false;
        return defValue;
    }
    return child.nodeValue();
}

int readXMLInteger(QDomNode const& node, QString tag, int defValue, bool& ok)
{
    // Any kind of first child is read by its value (an element has none).
    const QDomNode child = node.firstChildElement(tag).firstChild();
    bool parsed = false;
    // Text is trimmed and read in base 10, so " 12 " gives 12 and "12abc" fails. A missing tag
    // gives a null child and also fails.
    const int value = child.isNull() ? 0 : child.nodeValue().trimmed().toInt(&parsed, 10);
    if (!parsed) {
        ok = false;
        return defValue;
    }
    return value;
}

bool readXMLBoolean(QDomNode const& node, QString tag, bool defValue, bool& ok)
{
    QString text;
    if (!firstTextOf(node, tag, text)) {
        ok = false;
        return defValue;
    }
    // Only the exact text "yes" is true. "Yes" or "true" give false without clearing ok.
    return text == QLatin1String("yes");
}

double readXMLReal(QDomNode const& node, QString tag, double defValue, bool& ok)
{
    QString text;
    if (!firstTextOf(node, tag, text)) {
        ok = false;
        return defValue;
    }
    // Trailing text after the number is ignored, so "1.5 kg" reads as 1.5.
    return realOf(text.trimmed(), defValue, ok);
}

QString readXMLStrAttr(QDomElement const& element, QString tag, QString attribute,
                       QString defValue, bool& ok)
{
    const QDomElement child = element.firstChildElement(tag);
    if (child.isNull()) {
        ok = false;
        return QString();
    }
    if (!child.hasAttribute(attribute))
        return defValue;
    return child.attribute(attribute);
}

int readXMLIntAttr(QDomElement const& element, QString tag, QString attribute, int defValue,
                   bool& ok)
{
    const QDomElement child = element.firstChildElement(tag);
    if (child.isNull()) {
        ok = false;
        return defValue;
    }
    return intAttrOf(child, attribute, defValue, ok);
}

int readXMLIntAttr(QDomElement const& element, QString attribute, int defValue, bool& ok)
{
    return intAttrOf(element, attribute, defValue, ok);
}

int readXMLIntAttr(QDomElement const& element, QString attribute, QStringList const& names,
                   int defValue)
{
    // A missing attribute reads as empty text, which matches only if names holds an empty entry.
    const int index = names.indexOf(element.attribute(attribute).toLower());
    return index < 0 ? defValue : index;
}

double readXMLRealAttr(QDomElement const& element, QString tag, QString attribute,
                       double defValue, bool& ok)
{
    const QDomElement child = element.firstChildElement(tag);
    if (child.isNull()) {
        ok = false;
        return defValue;
    }
    return readXMLRealAttr(child, attribute, defValue, ok);
}

double readXMLRealAttr(QDomElement const& element, QString attribute, double defValue,
                       bool& ok)
{
    const QString text = element.attribute(attribute);
    // An empty attribute clears ok here. Text with only white space goes on to realOf, which fails
    // on it.
    if (text.isEmpty()) {
        ok = false;
        return defValue;
    }
    return realOf(text, defValue, ok);
}

double getReal(QString text, double defValue, bool& ok)
{
    return realOf(text.trimmed(), defValue, ok);
}

// Returns the new element so that callers can add children beneath it.
QDomElement addXMLElement(QDomDocument& doc, QDomElement& parent, QString name)
{
    QDomElement element = doc.createElement(name);
    parent.appendChild(element);
    return element;
}

QDomElement addXMLElement(QDomDocument& doc, QString name)
{
    QDomElement element = doc.createElement(name);
    doc.appendChild(element);
    return element;
}

void addXMLString(QDomDocument& doc, QDomElement& parent, QString name, QString text)
{
    QDomElement element = addXMLElement(doc, parent, name);
    element.appendChild(doc.createTextNode(text));
}

void addXMLString(QDomDocument& doc, QDomElement& parent, QString name, QString attribute,
                  QString value, QString text)
{
    QDomElement element = addXMLElement(doc, parent, name);
    element.setAttribute(attribute, value);
    element.appendChild(doc.createTextNode(text));
}

void addXMLInteger(QDomDocument& doc, QDomElement& parent, QString name, int value)
{
    addXMLString(doc, parent, name, QString::number(value));
}

void addXMLBoolean(QDomDocument& doc, QDomElement& parent, QString name, bool value)
{
    // Writes the same "yes"/"no" that readXMLBoolean reads back.
    addXMLString(doc, parent, name, value ? QStringLiteral("yes") : QStringLiteral("no"));
}

QString getHTMLString(QString text)
{
    // Every brace is replaced, including braces that were meant as literal text.
    text.replace(QLatin1Char('{'), QLatin1Char('<'));
    text.replace(QLatin1Char('}'), QLatin1Char('>'));
    return text;
}

} // namespace qtx
