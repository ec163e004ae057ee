/*
 * Tests the qtx XML helpers: readers that turn a child element's text or an attribute into a
 * string, int, bool or real, with a default and an ok flag; file reading; parsing of untrusted
 * bytes or text; the element writers; and getHTMLString. Most tests are data-driven: root() wraps
 * each fixture in an <r> element, a reader is called on that element, and both the value and the
 * flag are compared. The rows show that a reader only ever clears ok and never sets it back, so
 * callers can chain many reads and check once. Numbers must parse the same whether or not a
 * comma-decimal C or Qt locale is in force.
 */
#include "toolkit/qtx_xmlutils.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <clocale>

using namespace qtx;

class TestXmlUtils : public QObject
{
    Q_OBJECT

private:
    // Wraps the fixture in <r>. A fixture that does not parse only warns, and the null element it
    // returns makes the row fail at its comparisons.
    static QDomElement root(QDomDocument& doc, QString const& inner)
    {
        const bool parsed = doc.setContent(QStringLiteral("<r>%1</r>").arg(inner));
        if (!parsed)
            qWarning("fixture not well-formed: %s", qPrintable(inner));
        return doc.documentElement();
    }

private slots:
    void flagIsOnlyCleared();
    void readString_data();
    void readString();
    void readInteger_data();
    void readInteger();
    void readBoolean_data();
    void readBoolean();
    void readReal_data();
    void readReal();
    void intAttr_data();
    void intAttr();
    void intAttrNames_data();
    void intAttrNames();
    void strAttr_data();
    void strAttr();
    void realAttr_data();
    void realAttr();
    void getRealText_data();
    void getRealText();
    void numbersIgnoreCommaLocale();
    void readFile_data();
    void readFile();
    void untrustedXml_data();
    void untrustedXml();
    void writersRoundTrip();
    void writerTexts();
    void htmlString_data();
    void htmlString();
};

// The successful read of "c" returns 3 but leaves ok false, cleared by the earlier missing "b".
void TestXmlUtils::flagIsOnlyCleared()
{
    QDomDocument doc;
    const QDomElement r = root(doc, "<a>one</a><c>3</c>");
    bool ok = true;
    QCOMPARE(readXMLString(r, "a", "x", ok), QString("one"));
    QVERIFY(ok);
    QCOMPARE(readXMLInteger(r, "b", 9, ok), 9);
    QVERIFY(!ok);
    QCOMPARE(readXMLInteger(r, "c", 9, ok), 3);
    QVERIFY(!ok);
}

// form "node" reads the child element itself, "tag" looks it up by name.
void TestXmlUtils::readString_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("expectedOk");

    // Blanks and newlines are kept verbatim. An empty <a/> gives "" with ok true when looked up by
    // name, but the default with ok false when the element is passed in, so the two forms differ
    // here.
    QTest::newRow("blanks kept") << "<a>  two words \n</a>" << "tag" << "  two words \n" << true;
    QTest::newRow("empty element, tag form") << "<a/>" << "tag" << "" << true;
    QTest::newRow("empty element, node form") << "<a/>" << "node" << "def" << false;
    QTest::newRow("text, node form") << "<a>t</a>" << "node" << "t" << true;
    QTest::newRow("missing") << "<b>t</b>" << "tag" << "def" << false;
    QTest::newRow("missing, node form") << "<b>t</b>" << "node" << "def" << false;
    // Names match with letter case. Only direct children of the root count, and the first of two
    // same-named children wins.
    QTest::newRow("letter case of the name") << "<A>t</A>" << "tag" << "def" << false;
    QTest::newRow("first of two") << "<a>1</a><a>2</a>" << "tag" << "1" << true;
    QTest::newRow("deeper not seen") << "<x><a>1</a></x>" << "tag" << "def" << false;
    // CDATA text is returned as text. A comment or element as the first child gives the default.
    // In "x<i/>y" only the first text node "x" is read.
    QTest::newRow("cdata") << "<a><![CDATA[<b>]]></a>" << "tag" << "<b>" << true;
    QTest::newRow("comment first") << "<a><!--c-->t</a>" << "tag" << "def" << false;
    QTest::newRow("element first") << "<a><i/>t</a>" << "tag" << "def" << false;
    QTest::newRow("only first text node") << "<a>x<i/>y</a>" << "tag" << "x" << true;
}

void TestXmlUtils::readString()
{
    QFETCH(QString, xml);
    QFETCH(QString, form);
    QFETCH(QString, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    const QDomElement r = root(doc, xml);
    bool ok = true;
    const QString value = form == "tag" ? readXMLString(r, "a", "def", ok)
                                        : readXMLString(r.firstChildElement("a"), "def", ok);
    QCOMPARE(value, expected);
    QCOMPARE(ok, expectedOk);
}

void TestXmlUtils::readInteger_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("expectedOk");

    // The trimmed text must be a whole decimal int. A sign and surrounding blanks are accepted,
    // and INT_MAX is read while one past it fails. Hex, group separators, decimals and inner
    // blanks fail with the default -1.
    QTest::newRow("between blanks") << "<a> 42 </a>" << 42 << true;
    QTest::newRow("negative") << "<a>-7</a>" << -7 << true;
    QTest::newRow("plus sign") << "<a>+7</a>" << 7 << true;
    QTest::newRow("int max") << "<a>2147483647</a>" << INT_MAX << true;
    QTest::newRow("beyond int") << "<a>2147483648</a>" << -1 << false;
    QTest::newRow("inner blank") << "<a>4 2</a>" << -1 << false;
    QTest::newRow("hex") << "<a>0x10</a>" << -1 << false;
    QTest::newRow("group separator") << "<a>1,000</a>" << -1 << false;
    QTest::newRow("decimal") << "<a>2.5</a>" << -1 << false;
    QTest::newRow("empty") << "<a></a>" << -1 << false;
    QTest::newRow("missing") << "<b>1</b>" << -1 << false;
    // Unlike the string reader, the integer reader reads a leading comment: the comment text " 5 "
    // gives 5 and the later "8" is ignored.
    QTest::newRow("comment first reads comment") << "<a><!-- 5 -->8</a>" << 5 << true;
    QTest::newRow("element first") << "<a><i>5</i></a>" << -1 << false;
    QTest::newRow("cdata") << "<a><![CDATA[12]]></a>" << 12 << true;
}

void TestXmlUtils::readInteger()
{
    QFETCH(QString, xml);
    QFETCH(int, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    bool ok = true;
    QCOMPARE(readXMLInteger(root(doc, xml), "a", -1, ok), expected);
    QCOMPARE(ok, expectedOk);
}

void TestXmlUtils::readBoolean_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("def");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("expectedOk");

    // Only exactly "yes" is true. Any other text present, including "YES", " yes", "true" and "1",
    // gives false with ok still true. That is why those rows use default true: the false they
    // expect cannot come from the default.
    QTest::newRow("yes") << "<a>yes</a>" << false << true << true;
    QTest::newRow("YES") << "<a>YES</a>" << true << false << true;
    QTest::newRow("Yes") << "<a>Yes</a>" << true << false << true;
    QTest::newRow("blank before") << "<a> yes</a>" << true << false << true;
    QTest::newRow("true") << "<a>true</a>" << true << false << true;
    QTest::newRow("1") << "<a>1</a>" << true << false << true;
    QTest::newRow("no") << "<a>no</a>" << true << false << true;
    // Missing, empty or comment-first elements give the default and clear ok.
    QTest::newRow("missing") << "<b>yes</b>" << true << true << false;
    QTest::newRow("empty") << "<a/>" << true << true << false;
    QTest::newRow("comment first") << "<a><!--x-->yes</a>" << true << true << false;
}

void TestXmlUtils::readBoolean()
{
    QFETCH(QString, xml);
    QFETCH(bool, def);
    QFETCH(bool, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    bool ok = true;
    QCOMPARE(readXMLBoolean(root(doc, xml), "a", def, ok), expected);
    QCOMPARE(ok, expectedOk);
}

void TestXmlUtils::readReal_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<double>("expected");
    QTest::addColumn<bool>("expectedOk");

    // The text is read as a leading number: blanks and newlines before it are skipped, and
    // anything after it is ignored. So "2.5abc" gives 2.5, and in "2,5" the comma ends the number
    // at 2.
    QTest::newRow("plain") << "<a>2.5</a>" << 2.5 << true;
    QTest::newRow("blanks") << "<a>\n -0.25 \n</a>" << -0.25 << true;
    QTest::newRow("trailing text") << "<a>2.5abc</a>" << 2.5 << true;
    QTest::newRow("exponent") << "<a>1e3</a>" << 1000.0 << true;
    QTest::newRow("comma stops") << "<a>2,5</a>" << 2.0 << true;
    // Text with no leading number, an empty element, a missing element or a leading comment all
    // give the default 7.0 with ok false.
    QTest::newRow("no number") << "<a>abc</a>" << 7.0 << false;
    QTest::newRow("empty") << "<a/>" << 7.0 << false;
    QTest::newRow("missing") << "<b>1</b>" << 7.0 << false;
    QTest::newRow("comment first") << "<a><!--1-->2</a>" << 7.0 << false;
}

void TestXmlUtils::readReal()
{
    QFETCH(QString, xml);
    QFETCH(double, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    bool ok = true;
    QCOMPARE(readXMLReal(root(doc, xml), "a", 7.0, ok), expected);
    QCOMPARE(ok, expectedOk);
}

// The value is the attribute v of <a>; the tag form looks <a> up inside the root.
void TestXmlUtils::intAttr_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("expectedOk");

    // The attribute is read as a number and then made an int. These rows pin the exact results:
    // 2.5 gives 2, 2.50001 and 2.7 give 3, and -2.7 gives -2. Trailing text such as "px" and a
    // leading blank are accepted.
    QTest::newRow("2.5 truncates") << "<a v='2.5'/>" << 2 << true;
    QTest::newRow("2.50001") << "<a v='2.50001'/>" << 3 << true;
    QTest::newRow("2.7") << "<a v='2.7'/>" << 3 << true;
    QTest::newRow("300abc") << "<a v='300abc'/>" << 300 << true;
    QTest::newRow("-2.7 towards zero") << "<a v='-2.7'/>" << -2 << true;
    QTest::newRow("12px") << "<a v='12px'/>" << 12 << true;
    QTest::newRow("leading blank") << "<a v=' 5'/>" << 5 << true;
    QTest::newRow("2^24+1 single precision") << "<a v='16777217'/>" << 16777218 << true;
    // Out-of-range values, including infinity, clamp to INT_MAX or INT_MIN, and NaN gives 0, all
    // with ok true.
    QTest::newRow("beyond int") << "<a v='1e10'/>" << INT_MAX << true;
    QTest::newRow("below int") << "<a v='-1e10'/>" << INT_MIN << true;
    QTest::newRow("beyond float") << "<a v='1e300'/>" << INT_MAX << true;
    QTest::newRow("infinity") << "<a v='inf'/>" << INT_MAX << true;
    QTest::newRow("nan") << "<a v='nan'/>" << 0 << true;
    // Only a value with no leading number, an empty value, or a missing attribute or element gives
    // the default with ok false.
    QTest::newRow("px12") << "<a v='px12'/>" << -1 << false;
    QTest::newRow("empty") << "<a v=''/>" << -1 << false;
    QTest::newRow("missing attribute") << "<a w='1'/>" << -1 << false;
    QTest::newRow("missing element") << "<b v='1'/>" << -1 << false;
}

// Runs the lookup-by-name form, then, when <a> exists, the form that takes the element, expecting
// the same value and flag from both.
void TestXmlUtils::intAttr()
{
    QFETCH(QString, xml);
    QFETCH(int, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    const QDomElement r = root(doc, xml);
    bool ok = true;
    QCOMPARE(readXMLIntAttr(r, "a", "v", -1, ok), expected);
    QCOMPARE(ok, expectedOk);
    if (r.firstChildElement("a").isNull())
        return;
    ok = true;
    QCOMPARE(readXMLIntAttr(r.firstChildElement("a"), "v", -1, ok), expected);
    QCOMPARE(ok, expectedOk);
}

void TestXmlUtils::intAttrNames_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("expected");

    // The attribute is matched against the list and its index returned. "HIGH" gives 1, so the
    // match ignores letter case. Unknown text, text with blanks around it, or no attribute gives
    // the default 9. This overload has no ok flag.
    QTest::newRow("low") << "<a v='low'/>" << 0;
    QTest::newRow("HIGH") << "<a v='HIGH'/>" << 1;
    QTest::newRow("medium") << "<a v='medium'/>" << 9;
    QTest::newRow("blank around") << "<a v=' low'/>" << 9;
    QTest::newRow("missing") << "<a/>" << 9;
}

void TestXmlUtils::intAttrNames()
{
    QFETCH(QString, xml);
    QFETCH(int, expected);
    QDomDocument doc;
    const QDomElement a = root(doc, xml).firstChildElement("a");
    QCOMPARE(readXMLIntAttr(a, "v", QStringList{"low", "high"}, 9), expected);
}

void TestXmlUtils::strAttr_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("expectedOk");

    // The attribute is returned verbatim, blanks included. A missing attribute gives the default
    // with ok still true. A missing element instead gives an empty string, not the default, and
    // clears ok.
    QTest::newRow("present") << "<a v=' x '/>" << " x " << true;
    QTest::newRow("present, empty") << "<a v=''/>" << "" << true;
    QTest::newRow("missing attribute") << "<a/>" << "def" << true;
    QTest::newRow("missing element") << "<b v='x'/>" << "" << false;
    QTest::newRow("first of two") << "<a v='1'/><a v='2'/>" << "1" << true;
}

void TestXmlUtils::strAttr()
{
    QFETCH(QString, xml);
    QFETCH(QString, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    bool ok = true;
    const QString value = readXMLStrAttr(root(doc, xml), "a", "v", "def", ok);
    QCOMPARE(value, expected);
    QCOMPARE(ok, expectedOk);
}

void TestXmlUtils::realAttr_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<double>("expected");
    QTest::addColumn<bool>("expectedOk");

    // Same leading-number rule as readXMLReal, applied to the attribute v; like intAttr, both
    // forms are checked.
    QTest::newRow("plain") << "<a v='2.7'/>" << 2.7 << true;
    QTest::newRow("trailing text") << "<a v='1.5em'/>" << 1.5 << true;
    QTest::newRow("no number") << "<a v='x1'/>" << -1.0 << false;
    QTest::newRow("empty") << "<a v=''/>" << -1.0 << false;
    QTest::newRow("missing attribute") << "<a/>" << -1.0 << false;
    QTest::newRow("missing element") << "<b v='1'/>" << -1.0 << false;
}

void TestXmlUtils::realAttr()
{
    QFETCH(QString, xml);
    QFETCH(double, expected);
    QFETCH(bool, expectedOk);
    QDomDocument doc;
    const QDomElement r = root(doc, xml);
    bool ok = true;
    QCOMPARE(readXMLRealAttr(r, "a", "v", -1.0, ok), expected);
    QCOMPARE(ok, expectedOk);
    if (r.firstChildElement("a").isNull())
        return;
    ok = true;
    QCOMPARE(readXMLRealAttr(r.firstChildElement("a"), "v", -1.0, ok), expected);
    QCOMPARE(ok, expectedOk);
}

void TestXmlUtils::getRealText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::addColumn<bool>("expectedOk");

    // getReal applies the leading-number rule to a plain string: blanks before the number are
    // skipped, and "MB" after it is ignored. A digit outside Latin-1 is not taken as a number.
    QTest::newRow("blanks") << "  3.25  " << 3.25 << true;
    QTest::newRow("trailing text") << "3.25 MB" << 3.25 << true;
    QTest::newRow("empty") << "" << -1.0 << false;
    QTest::newRow("word") << "three" << -1.0 << false;
    QTest::newRow("not latin-1") << QString::fromUtf8("\u0663") << -1.0 << false;
}

void TestXmlUtils::getRealText()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QFETCH(bool, expectedOk);
    bool ok = true;
    QCOMPARE(getReal(text, -1.0, ok), expected);
    QCOMPARE(ok, expectedOk);
}

// The application object takes the locale from the environment; a comma-decimal
// locale must not cut "2.7" down to 2.
void TestXmlUtils::numbersIgnoreCommaLocale()
{
    // The locales are switched for the process: LC_NUMERIC in the C library and Qt's default
    // QLocale. The results are collected first and checked only after both are reset, so a failing
    // check cannot leave the comma locale in force for later tests.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = "de_DE.UTF-8";
    const QByteArray oldPath = qgetenv("LOCPATH");
    if (!std::setlocale(LC_NUMERIC, name.toLatin1().constData())) {
        // No installed German locale: compile one for this test.
        QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", dir.filePath(name)});
        qputenv("LOCPATH", dir.path().toLocal8Bit());
        if (!std::setlocale(LC_NUMERIC, name.toLatin1().constData())) {
            qputenv("LOCPATH", oldPath);
            QSKIP("no comma-decimal locale can be made here (localedef missing)");
        }
    }
    // With the comma locale in force, the C library's strtod stops at the dot and gives 2.0.
    QCOMPARE(std::strtod("2.7", nullptr), 2.0); // the locale really is in force
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    QDomDocument doc;
    const QDomElement r = root(doc, "<a v='2.7'>2.7</a><n>1.000</n>");
    bool ok = true;
    const double real = readXMLReal(r, "a", -1.0, ok);
    const double realAttr = readXMLRealAttr(r, "a", "v", -1.0, ok);
    // Under the comma locale the attribute must still read as 2.7, which becomes 3 as in
    // intAttr_data.
    const int intAttr = readXMLIntAttr(r, "a", "v", -1, ok);
    const double text = getReal("2.7", -1.0, ok);
    // Taken before the integer read, which is expected to clear ok: "1.000" must not be read as
    // one thousand.
    const bool okBefore = ok;
    const int integer = readXMLInteger(r, "n", -1, ok);

    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_NUMERIC, "C");
    if (oldPath.isNull())
        qunsetenv("LOCPATH");
    else
        qputenv("LOCPATH", oldPath);

    QVERIFY(okBefore);
    QCOMPARE(real, 2.7);
    QCOMPARE(realAttr, 2.7);
    QCOMPARE(intAttr, 3);
    QCOMPARE(text, 2.7);
    QCOMPARE(integer, -1); // no group separators in integers either
    QVERIFY(!ok);
}

void TestXmlUtils::readFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("expected");

    // A null content means no file is created, while an empty content creates an empty file. Code
    // 1 means the path is missing or is a directory, and 2 means the file opened but did not
    // parse. Both a single letter and a truncated document give 2.
    QTest::newRow("missing") << QByteArray() << 1;
    QTest::newRow("directory") << QByteArray("dir") << 1;
    QTest::newRow("single letter") << QByteArray("a") << 2;
    QTest::newRow("empty file") << QByteArray("") << 2;
    QTest::newRow("truncated") << QByteArray("<r><a>1</a>") << 2;
    QTest::newRow("well-formed") << QByteArray("<?xml version='1.0'?>\n<r><a>1</a></r>\n") << 0;
}

void TestXmlUtils::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("f.xml");
    if (content == "dir") {
        QVERIFY(QDir().mkdir(path));
    } else if (!content.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), qint64(content.size()));
        f.close();
    }
    QDomDocument doc;
    QCOMPARE(readXMLFile(path, doc), expected);
    // On code 0 the document must be filled: <a> reads back as 1.
    if (expected == 0) {
        bool ok = true;
        QCOMPARE(readXMLInteger(doc.documentElement(), "a", 0, ok), 1);
        QVERIFY(ok);
    }
}

namespace {

// Each "<d>" is 3 characters. In nested(257) the 257th opening tag therefore starts at column
// 3*256+1 = 769, the column the depth rows expect.
QByteArray nested(int levels, QByteArray const& innermost = QByteArray())
{
    return QByteArray("<d>").repeated(levels) + innermost + QByteArray("</d>").repeated(levels);
}

// Ten entities, each the previous one ten times: 10^9 letters once expanded.
QByteArray billionLaughs()
{
    QByteArray xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n <!ENTITY l0 \"lol\">\n";
    // Entities l1 to l9 each hold ten references to the one before; the root then references l9.
    for (int i = 1; i < 10; ++i) {
        xml += " <!ENTITY l" + QByteArray::number(i) + " \"";
        xml += ("&l" + QByteArray::number(i - 1) + ";").repeated(10);
        xml += "\">\n";
    }
    return xml + "]>\n<r>&l9;</r>\n";
}

} // namespace

// line 0: the place of a refusal is not checked; text: the root's text when it parses.
void TestXmlUtils::untrustedXml_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");

    // Declarations inside a comment or CDATA, and ">" or "/>" inside quoted attribute values, must
    // not be taken for markup.
    QTest::newRow("plain") << QByteArray("<?xml version='1.0'?>\n<r>t<a x='1'/></r>") << true << 0 << 0 << "t";
    QTest::newRow("declaration only in a comment")
        << QByteArray("<!-- <!DOCTYPE r [<!ENTITY a 'x'>]> --><r>t</r>") << true << 0 << 0 << "t";
    QTest::newRow("declaration only in CDATA")
        << QByteArray("<r><![CDATA[<!ENTITY a 'x'><d><d>]]></r>") << true << 0 << 0 << "<!ENTITY a 'x'><d><d>";
    QTest::newRow("quoted > and /> in attributes")
        << QByteArray("<r a='x/>' b=\">\">t<c d='/'/></r>") << true << 0 << 0 << "t";
    QTest::newRow("doctype without subset") << QByteArray("<!DOCTYPE r><r/>") << false << 1 << 1 << "";
    QTest::newRow("external entity")
        << QByteArray("<?xml version='1.0'?>\n  <!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><r>&x;</r>")
        << false << 2 << 3 << "";
    QTest::newRow("billion laughs") << billionLaughs() << false << 2 << 1 << "";
    // Column 4 is the first character after "<r>".
    QTest::newRow("entity declaration in the body")
        << QByteArray("<r><!ENTITY a 'x'></r>") << false << 1 << 4 << "";
    // Depth 256 is accepted. A 257th level is refused, whether it is an opening tag or an empty
    // element.
    QTest::newRow("256 deep") << nested(256, "t") << true << 0 << 0 << "";
    QTest::newRow("257 deep") << nested(257) << false << 1 << 3 * 256 + 1 << "";
    QTest::newRow("empty element at 257") << nested(256, "<e/>") << false << 1 << 3 * 256 + 1 << "";
    // The limit also refuses very deep input of hundreds of kilobytes. Its position is not
    // checked.
    QTest::newRow("20,000 deep, 140 KB") << nested(20000) << false << 0 << 0 << "";
    QTest::newRow("50,000 deep, 350 KB") << nested(50000) << false << 0 << 0 << "";
    // Three hundred sibling subtrees, each 200 deep, parse: the limit counts current depth, not
    // total elements.
    QTest::newRow("siblings 200 deep do not add up")
        << "<r>t" + nested(200).repeated(300) + "</r>" << true << 0 << 0 << "t";
    QTest::newRow("malformed, left to the parser") << QByteArray("<r><a></r>") << false << 0 << 0 << "";
    QTest::newRow("latin-1 declared")
        << QByteArray("<?xml version='1.0' encoding='ISO-8859-1'?><r>caf\xE9</r>") << true << 0 << 0
        << QString::fromLatin1("caf\xE9");
}

// Both forms must agree: the byte form is what the task download parses.
void TestXmlUtils::untrustedXml()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, parses);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, text);

    QDomDocument doc;
    // Preloads a document, so that a refusal is seen to leave the document without its old root
    // element.
    QVERIFY(doc.setContent(QString("<old/>")));
    QString msg;
    int errLine = -1;
    int errColumn = -1;
    QCOMPARE(parseUntrustedXml(doc, xml, &msg, &errLine, &errColumn), parses);
    if (!parses) {
        QVERIFY(doc.documentElement().isNull());
        QVERIFY(!msg.isEmpty());
        // A refusal must give a message. Its line and column are checked only for rows that give
        // them.
        if (line > 0) {
            QCOMPARE(errLine, line);
            QCOMPARE(errColumn, column);
        }
    } else if (!text.isEmpty()) {
        QCOMPARE(doc.documentElement().firstChild().nodeValue(), text);
    }

    // The text form gets the same bytes decoded as UTF-8 and must agree on success or failure.
    if (xml.contains('\xE9'))
        return; // not UTF-8, the text form needs the decoded text
    QDomDocument fromText;
    QCOMPARE(parseUntrustedXml(fromText, QString::fromUtf8(xml)), parses);
}

void TestXmlUtils::writersRoundTrip()
{
    QDomDocument doc;
    // Writes one element of each kind, serializes the document and parses it again, then reads
    // every value back. Markup characters in text and a quote in an attribute must survive the
    // escaping.
    QDomElement top = addXMLElement(doc, "list");
    QCOMPARE(doc.documentElement().tagName(), QString("list"));
    QDomElement item = addXMLElement(doc, top, "item");
    addXMLString(doc, item, "name", " a <b> & c ");
    addXMLString(doc, item, "file", "type", "x\"y", "f.pck");
    addXMLString(doc, item, "empty", "");
    addXMLInteger(doc, item, "size", -5);
    addXMLInteger(doc, item, "max", INT_MAX);
    addXMLBoolean(doc, item, "hold", true);
    addXMLBoolean(doc, item, "done", false);

    QDomDocument back;
    QVERIFY(back.setContent(doc.toString()));
    const QDomElement it = back.documentElement().firstChildElement("item");
    bool ok = true;
    QCOMPARE(readXMLString(it, "name", "", ok), QString(" a <b> & c "));
    QCOMPARE(readXMLString(it, "file", "", ok), QString("f.pck"));
    QCOMPARE(readXMLStrAttr(it, "file", "type", "", ok), QString("x\"y"));
    // An empty element written by addXMLString reads back as "", not as the default.
    QCOMPARE(readXMLString(it, "empty", "def", ok), QString(""));
    QCOMPARE(readXMLInteger(it, "size", 0, ok), -5);
    QCOMPARE(readXMLInteger(it, "max", 0, ok), INT_MAX);
    QCOMPARE(readXMLBoolean(it, "hold", false, ok), true);
    QCOMPARE(readXMLBoolean(it, "done", true, ok), false);
    // Every read found its element, so ok is still true.
    QVERIFY(ok);
}

// Each writer adds exactly one child element, in call order. An integer is written as a single
// text node ("-5", "0"), and false is written as "no".
void TestXmlUtils::writerTexts()
{
    QDomDocument doc;
    QDomElement top = addXMLElement(doc, "r");
    addXMLInteger(doc, top, "i", -5);
    addXMLInteger(doc, top, "z", 0);
    addXMLBoolean(doc, top, "b", false);
    QCOMPARE(top.childNodes().count(), 3);
    QCOMPARE(top.firstChildElement("i").text(), QString("-5"));
    QCOMPARE(top.firstChildElement("z").text(), QString("0"));
    QCOMPARE(top.firstChildElement("b").text(), QString("no"));
    QCOMPARE(top.firstChildElement("i").childNodes().count(), 1);
    QVERIFY(top.firstChildElement("i").firstChild().isText());
    QCOMPARE(top.lastChild().toElement().tagName(), QString("b"));
}

void TestXmlUtils::htmlString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Each brace becomes the matching angle bracket, whether or not braces pair up. Text already
    // in angle brackets is left unchanged.
    QTest::newRow("bold") << "a {b}word{/b} c" << "a <b>word</b> c";
    QTest::newRow("no braces") << "plain <i>text</i>" << "plain <i>text</i>";
    QTest::newRow("unpaired") << "}{" << "><";
    QTest::newRow("empty") << "" << "";
}

void TestXmlUtils::htmlString()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(getHTMLString(text), expected);
}

QTEST_GUILESS_MAIN(TestXmlUtils)
#include "tst_qtx_xmlutils.moc"
