/*
 * Tests how CCompList reads a composition page and a server listing into components, packages and
 * chunks, and how CDataChunk::differ checks a downloaded file. Most tests build the page from an
 * XML fragment with pageOf and pass it, with listing text, to CCompList::readComponents. They then
 * check the CCompData objects it appends, together with their CPackage and CDataChunk children.
 * Output goes through StdoutCapture, so messages from a CSetupPage reporter can be searched. Other
 * tests call CCompList::parseLine and CCompList::choosePackage directly, and call differ against
 * files written into a QTemporaryDir.
 */
#include "pages/setup_compdata.h"
#include "pages/setup_complist.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_icondata.h"
#include "pages/setup_package.h"
#include "shell/setup_page.h"
#include "support/stdout_capture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps body in a page element with template "composition" and returns that element. If the text
// does not parse, a null element comes back, which callers check with QVERIFY(!page.isNull()). The
// element belongs to doc, so doc must outlive it.
QDomElement pageOf(QDomDocument& doc, QString const& body)
{
    QString const text = QStringLiteral("<page template=\"composition\">%1</page>").arg(body);
    if (!doc.setContent(text))
        return QDomElement();
    return doc.documentElement();
}

// Owns the components that readComponents appends, so a test that returns early on a failed
// QCOMPARE still frees them when this goes out of scope. What each component holds is left to
// CCompData's own destructor.
struct ComponentList {
    QList<CCompData*> list;
    ~ComponentList() { qDeleteAll(list); }
};

// Returns true only when the open succeeds and every byte is written. Truncate makes a second
// write to the same path replace the old content rather than overlay it.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Gives the lower-case hex form. The "md5 upper case" row upper-cases it to show that differ
// ignores case.
QString md5Of(QByteArray const& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestSetupCompData : public QObject
{
    Q_OBJECT

private slots:
    void listingLine_data();
    void listingLine();
    void chunkNames_data();
    void chunkNames();
    void skippedNameIsReportedOnce();
    void packagesFromListing();
    void missingPatternReported();
    void listingTotals_data();
    void listingTotals();
    void componentFields_data();
    void componentFields();
    void nestedItems();
    void ownershipDeletesEverything();
    void packageChoice_data();
    void packageChoice();
    void differ_data();
    void differ();
    void differWithoutMd5NeedsPrivateFolder_data();
    void differWithoutMd5NeedsPrivateFolder();
};

// Covers the two listing forms: three fields ("md5 size name") and nine fields as in a long
// directory listing, where md5 stays empty. A size that is not a plain non-negative number of at
// most 18 digits gives size 0, but the line still counts as a file. For example,
// 999999999999999999 (18 digits) is kept, while 1000000000000000000 (19 digits) becomes 0.
void TestSetupCompData::listingLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isFile");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<qint64>("size");

    // The sum mixes cases, and the rows expect md5 to come back exactly as written.
    QString const sum = QStringLiteral("0123456789abcdef0123456789ABCDEF");
    QTest::newRow("3 fields") << sum + " 5000 pkg-a.tar.gz" << true << "pkg-a.tar.gz" << sum
                              << qint64(5000);
    QTest::newRow("3 fields, blanks around") << "   " + sum + "    12   a.tgz  " << true
                                             << "a.tgz" << sum << qint64(12);
    QTest::newRow("9 fields")
        << "-rw-r--r-- 1 velx velx 123456 Mar 13 2019 pkg-b.tar.gz" << true << "pkg-b.tar.gz"
        << QString() << qint64(123456);
    QTest::newRow("3 fields past 2 GiB") << sum + " 3000000000 big.tgz" << true << "big.tgz"
                                         << sum << qint64(3000000000LL);
    QTest::newRow("9 fields past 4 GiB")
        << "-rw-r--r-- 1 velx velx 5000000000 Mar 13 2019 huge.tgz" << true << "huge.tgz"
        << QString() << qint64(5000000000LL);
    // Twenty digits go past the qint64 range; the line stays a file with size 0 rather than
    // failing.
    QTest::newRow("size beyond 64 bits") << sum + " 99999999999999999999 x.tgz" << true
                                         << "x.tgz" << sum << qint64(0);
    QTest::newRow("largest size") << sum + " 999999999999999999 x.tgz" << true << "x.tgz" << sum
                                  << qint64(999999999999999999LL);
    QTest::newRow("19 digits") << sum + " 1000000000000000000 x.tgz" << true << "x.tgz" << sum
                               << qint64(0);
    QTest::newRow("size with letters") << sum + " 12k x.tgz" << true << "x.tgz" << sum
                                       << qint64(0);
    QTest::newRow("negative size") << sum + " -5 x.tgz" << true << "x.tgz" << sum << qint64(0);
    // The line is not trimmed, so a listing with CRLF line ends yields names ending in "\r".
    // chunkNames shows that such names are refused as chunks.
    QTest::newRow("carriage return stays in the name") << sum + " 7 x.tgz\r" << true
                                                       << "x.tgz\r" << sum << qint64(7);
    // Only a space separates fields, so this line splits into "sum\t7" and "x.tgz". Two fields are
    // neither three nor nine, so it is not a file.
    QTest::newRow("tab is no separator") << sum + "\t7 x.tgz" << false << QString() << QString()
                                         << qint64(0);
    QTest::newRow("4 fields") << sum + " 7 x.tgz extra" << false << QString() << QString()
                              << qint64(0);
    // The blank inside the name makes ten fields, so names with spaces cannot come from the
    // nine-field form.
    QTest::newRow("10 fields")
        << "-rw-r--r-- 1 velx velx 1 Mar 13 2019 name with.tgz" << false << QString() << QString()
        << qint64(0);
    // Two fields, so a listing's summary line is skipped.
    QTest::newRow("total line") << "total 48" << false << QString() << QString() << qint64(0);
    QTest::newRow("empty") << "" << false << QString() << QString() << qint64(0);
}

void TestSetupCompData::listingLine()
{
    QFETCH(QString, line);
    QFETCH(bool, isFile);
    QFETCH(QString, name);
    QFETCH(QString, md5);
    QFETCH(qint64, size);

    CCompList::Line parsed;
    // The parsed fields are compared only when parseLine accepts the line; after a refusal their
    // content is not checked.
    QCOMPARE(CCompList::parseLine(line, parsed), isFile);
    if (!isFile)
        return;
    QCOMPARE(parsed.name, name);
    QCOMPARE(parsed.md5, md5);
    QCOMPARE(parsed.size, size);
}

// The rows expect a plain name to be kept whole. An http or https address (scheme in any case) is
// cut to its last segment. Any other slash, a bare "." or "..", shell or quote characters, a
// trailing "\r" or non-ASCII letters refuse the name. So does an address with nothing after the
// host.
void TestSetupCompData::chunkNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("fileName");

    QTest::newRow("plain") << "pkg-a_1.0+b.tar.gz" << true << "pkg-a_1.0+b.tar.gz";
    QTest::newRow("http address") << "http://mirror.example/x/pkg-a.tgz" << true << "pkg-a.tgz";
    QTest::newRow("HTTPS in capitals") << "HTTPS://mirror.example/pkg-a.tgz" << true
                                       << "pkg-a.tgz";
    QTest::newRow("relative path") << "pkg-a/../../etc/passwd" << false << QString();
    QTest::newRow("subfolder") << "pkg-a/x.tgz" << false << QString();
    QTest::newRow("absolute path") << "/etc/passwd" << false << QString();
    QTest::newRow("dot dot") << ".." << false << QString();
    QTest::newRow("dot") << "." << false << QString();
    QTest::newRow("shell characters") << "pkg-a;rm" << false << QString();
    QTest::newRow("quote") << "pkg-a'x" << false << QString();
    QTest::newRow("address ending in dot dot") << "http://mirror.example/x/.." << false
                                               << QString();
    QTest::newRow("address without a file") << "http://mirror.example/" << false << QString();
    QTest::newRow("address of the host alone") << "http://pkg-a.tgz" << false << QString();
    QTest::newRow("other scheme") << "ftp://mirror.example/pkg-a.tgz" << false << QString();
    QTest::newRow("file scheme") << "file:///etc/pkg-a.tgz" << false << QString();
    QTest::newRow("carriage return") << "pkg-a.tgz\r" << false << QString();
    QTest::newRow("beyond ASCII") << QString::fromUtf8("pkg-\xc3\xa4.tgz") << false << QString();
}

// Names reach the temporary folder's paths, so only safe ones become chunks, and
// those by their last segment.
void TestSetupCompData::chunkNames()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QFETCH(QString, fileName);

    // Every name gets one line of size 10, so an accepted name must give the package a total of
    // exactly 10.
    QString const listing = QStringLiteral("0123456789abcdef0123456789abcdef 10 %1\n").arg(name);
    // Drops the last two characters but keeps at least one, so the pattern still matches the name.
    // For example, "pkg-a.tgz" gives "pkg-a.t", and ".." gives qMax(1, 0) = 1 character, ".". The
    // result is escaped because it is pasted into XML.
    QString const pattern = name.left(qMax(1, name.size() - 2)).toHtmlEscaped();
    QDomDocument doc;
    QDomElement const page = pageOf(doc, QStringLiteral("<item><name>A</name><ref>a</ref>"
                                                        "<desc>d</desc><size>1</size>"
                                                        "<subdir>a</subdir><name_pattern>%1"
                                                        "</name_pattern></item>")
                                             .arg(pattern));
    QVERIFY(!page.isNull());
    ComponentList components;
    StdoutCapture capture;
    // No reporter is passed, so only the chunks show whether a name was refused.
    CCompList::readComponents(page, listing, components.list, nullptr);
    capture.finish();
    QCOMPARE(components.list.size(), 1);
    QCOMPARE(components.list.first()->packages.size(), 1);
    CPackage* package = components.list.first()->packages.first();
    // A refused name still leaves the package in place, just with no chunk and a total of 0.
    QCOMPARE(package->chunks.size(), accepted ? 1 : 0);
    QCOMPARE(package->total, accepted ? qint64(10) : qint64(0));
    if (accepted)
        QCOMPARE(package->chunks.first()->fileName(), fileName);
}

// Both patterns, "pkg" and "pkg-a", match the unsafe line. The test expects the name to appear
// exactly once in all output rather than once per package. Each package keeps only pkg-a.tgz.
void TestSetupCompData::skippedNameIsReportedOnce()
{
    // The test expects this reporter's messages on standard output, where StdoutCapture catches
    // them.
    int mode = AutoMode;
    CSetupPage reporter(&mode);
    QDomDocument doc;
    QDomElement const page = pageOf(
        doc, QStringLiteral("<item><name>A</name><ref>a</ref><desc>d</desc><size>1</size>"
                            "<subdir>a</subdir><name_pattern>pkg</name_pattern>"
                            "<name_pattern>pkg-a</name_pattern></item>"));
    QString const listing = QStringLiteral(
        "0123456789abcdef0123456789abcdef 10 pkg-a/../../x\n"
        "0123456789abcdef0123456789abcdef 20 pkg-a.tgz\n");
    ComponentList components;
    StdoutCapture capture;
    CCompList::readComponents(page, listing, components.list, &reporter);
    QString const printed = QString::fromLatin1(capture.finish());
    QCOMPARE(printed.count(QStringLiteral("pkg-a/../../x")), 1);
    QVERIFY(printed.contains(QStringLiteral("Skipped")));
    for (CPackage* package : components.list.first()->packages) {
        QCOMPARE(package->chunks.size(), 1);
        QCOMPARE(package->chunks.first()->name, QStringLiteral("pkg-a.tgz"));
    }
}

// The ref attribute "b,,c, d" is split on commas with empty parts dropped but blanks kept. The
// nine-field line adds 3000000000 with no md5 to the 5000 of the three-field line, giving
// 3000005000. The four-field line is not a file and joins no package.
void TestSetupCompData::packagesFromListing()
{
    QDomDocument doc;
    QDomElement const page = pageOf(
        doc, QStringLiteral(
                 "<item><name>A</name><ref>a</ref><desc>d</desc><size>1</size><subdir>a</subdir>"
                 "<open_url/><name_pattern ref=\"b,,c, d\" os=\"ubuntu * 64\">pkg-a</name_pattern>"
                 "<name_pattern phony=\"YES\">nothing</name_pattern>"
                 "<name_pattern>  </name_pattern>"
                 "<name_pattern>pkg</name_pattern></item>"));
    QString const sum = QStringLiteral("0123456789abcdef0123456789abcdef");
    QString const listing =
        sum + " 5000 pkg-a.tar.gz\n"
        + "-rw-r--r-- 1 velx velx 3000000000 Mar 13 2019 pkg-a.part2\n"
        + sum + " 7 other.tgz\n"
        + sum + " 1 2 pkg-a.four-fields\n";
    ComponentList components;
    QVERIFY(CCompList::readComponents(page, listing, components.list, nullptr));
    CCompData* a = components.list.first();
    // Four patterns give three packages, because the blank pattern adds nothing.
    QCOMPARE(a->packages.size(), 3);   // the blank pattern gives none
    // After reading, chosen points at the first package, since no other package scores higher
    // here.
    QCOMPARE(a->chosen, a->packages.first());

    CPackage* first = a->packages.at(0);
    QCOMPARE(first->pattern, QStringLiteral("pkg-a"));
    QCOMPARE(first->refs, (QStringList{"b", "c", " d"}));
    QCOMPARE(first->os, QStringLiteral("ubuntu * 64"));
    QCOMPARE(first->chunks.size(), 2);
    QCOMPARE(first->chunks.at(0)->md5, sum);
    QCOMPARE(first->chunks.at(1)->md5, QString());
    QCOMPARE(first->total, qint64(3000005000LL));

    QVERIFY(a->packages.at(1)->phony);
    QVERIFY(a->packages.at(1)->chunks.isEmpty());
    // One file may belong to several packages.
    QCOMPARE(a->packages.at(2)->chunks.size(), 2);
    // "pkg" matches the same two files as "pkg-a", so both totals are 3000005000.
    QCOMPARE(a->packages.at(2)->total, first->total);
}

// The rows expect a pattern whose files total 0 to be reported just like one that matches nothing.
// A phony pattern is never reported. The only listing line has size 0.
void TestSetupCompData::missingPatternReported()
{
    int mode = AutoMode;
    CSetupPage reporter(&mode);
    QDomDocument doc;
    QDomElement const page = pageOf(
        doc, QStringLiteral("<item><name>A</name><ref>a</ref><desc>d</desc><size>1</size>"
                            "<subdir>a</subdir><name_pattern>zero</name_pattern>"
                            "<name_pattern phony=\"yes\">phony</name_pattern>"
                            "<name_pattern>absent</name_pattern></item>"));
    ComponentList components;
    StdoutCapture capture;
    CCompList::readComponents(page, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e 0 zero.tgz\n"),
                              components.list, &reporter);
    QString const printed = QString::fromLatin1(capture.finish());
    QVERIFY(printed.contains(QStringLiteral("Error: pattern \"zero\" not found on server.")));
    QVERIFY(printed.contains(QStringLiteral("Error: pattern \"absent\" not found on server.")));
    QVERIFY(!printed.contains(QStringLiteral("phony")));
    // Reported patterns still give packages, so all three remain.
    QCOMPARE(components.list.first()->packages.size(), 3);
}

// A package's total is the sum of its files' sizes; a sum beyond what a qint64 holds
// stops at its largest value, so a package of huge files is never "not found".
void TestSetupCompData::listingTotals_data()
{
    QTest::addColumn<QStringList>("sizes");   // one listing line "big-<i>.tgz" each
    QTest::addColumn<qint64>("total");

    // Nine times 999999999999999999 is 8999999999999999991, which fits. Ten of them would be
    // 9999999999999999990, which is above the qint64 largest value of 9223372036854775807, so the
    // total stops at that largest value.
    qint64 const largest = std::numeric_limits<qint64>::max();
    auto const big = [](int n) {
        QStringList sizes;
        for (int i = 0; i < n; ++i)
            sizes << QStringLiteral("999999999999999999");
        return sizes;
    };
    QTest::newRow("sizes add up") << QStringList{"5000", "3000000000", "0"} << qint64(3000005000LL);
    QTest::newRow("ten of the largest size") << big(10) << largest;
    QTest::newRow("nine of the largest size") << big(9)
                                              << qint64(8999999999999999991LL);
    // Once the total has stopped at the largest value, adding 1 keeps it there instead of wrapping
    // to a negative number.
    QTest::newRow("largest size after a sum that stops")
        << (big(10) << "1") << largest;
    // Both sizes are out of range and parse as 0, so the total is 0 and "not found" is expected.
    QTest::newRow("only sizes beyond the range")
        << QStringList{"1000000000000000000", "99999999999999999999"} << qint64(0);
}

void TestSetupCompData::listingTotals()
{
    QFETCH(QStringList, sizes);
    QFETCH(qint64, total);

    QString listing;
    // Each size gets its own name, big-0, big-1 and so on, so every line matches the one pattern
    // "big-" as a separate chunk.
    for (int i = 0; i < sizes.size(); ++i)
        listing += QStringLiteral("0123456789abcdef0123456789abcdef %1 big-%2.tgz\n")
                       .arg(sizes.at(i))
                       .arg(i);
    int mode = AutoMode;
    CSetupPage reporter(&mode);
    QDomDocument doc;
    QDomElement const page = pageOf(
        doc, QStringLiteral("<item><name>A</name><ref>a</ref><desc>d</desc><size>1</size>"
                            "<subdir>a</subdir><name_pattern>big-</name_pattern></item>"));
    ComponentList components;
    StdoutCapture capture;
    CCompList::readComponents(page, listing, components.list, &reporter);
    QString const printed = QString::fromLatin1(capture.finish());
    CPackage const* package = components.list.first()->packages.first();
    QCOMPARE(package->chunks.size(), sizes.size());
    QCOMPARE(package->total, total);
    // The error is expected exactly when the total is below 1, which here means 0.
    QCOMPARE(printed.contains(QStringLiteral("Error: pattern \"big-\" not found on server.")),
             total < 1);
}

// The rows show the following. The size is read in thousands (12 gives 12000), with surrounding
// blanks allowed. The subdir gains a trailing "/" unless it already has one or is empty. The
// select attribute is case-sensitive: "Yes" falls back to SelectNo. A bad size or a missing subdir
// fails the read, but the component is still kept. Any prerelease attribute, even "No" or empty,
// drops the item without failing the read.
void TestSetupCompData::componentFields_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("select");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("subdir");

    QString const rest = QStringLiteral("<name>N</name><ref>r</ref><desc>d</desc><open_url/>");
    QTest::newRow("defaults") << "<item>" + rest + "<size>12</size><subdir>bin</subdir></item>"
                              << true << true << int(SelectNo) << qint64(12000) << "bin/";
    QTest::newRow("must, size with blanks")
        << "<item select=\"must\">" + rest + "<size> 12 </size><subdir>bin/</subdir></item>"
        << true << true << int(SelectMust) << qint64(12000) << "bin/";
    QTest::newRow("Yes in capitals, empty subdir")
        << "<item select=\"Yes\">" + rest + "<size>1</size><subdir/></item>" << true << true
        << int(SelectNo) << qint64(1000) << "";
    QTest::newRow("size not a number")
        << "<item select=\"yes\">" + rest + "<size>12k</size><subdir>x</subdir></item>" << true
        << false << int(SelectYes) << qint64(0) << "x/";
    QTest::newRow("no subdir") << "<item>" + rest + "<size>1</size></item>" << true << false
                               << int(SelectNo) << qint64(1000) << "XML Error/";
    QTest::newRow("prerelease yes") << "<item prerelease=\"yes\">" + rest + "</item>" << false
                                    << true << 0 << qint64(0) << "";
    QTest::newRow("prerelease No") << "<item prerelease=\"No\">" + rest + "</item>" << false
                                   << true << 0 << qint64(0) << "";
    QTest::newRow("prerelease empty") << "<item prerelease=\"\">" + rest + "</item>" << false
                                      << true << 0 << qint64(0) << "";
}

void TestSetupCompData::componentFields()
{
    QFETCH(QString, item);
    QFETCH(bool, read);
    QFETCH(bool, ok);
    QFETCH(int, select);
    QFETCH(qint64, size);
    QFETCH(QString, subdir);

    QDomDocument doc;
    QDomElement const page = pageOf(doc, item);
    QVERIFY(!page.isNull());
    ComponentList components;
    // The listing is empty, so no package is built and chosen stays null.
    QCOMPARE(CCompList::readComponents(page, QString(), components.list, nullptr), ok);
    QCOMPARE(components.list.size(), read ? 1 : 0);
    if (!read)
        return;
    CCompData* c = components.list.first();
    QCOMPARE(c->select, select);
    QCOMPARE(c->initialSelect, select);
    QCOMPARE(c->size, size);
    QCOMPARE(c->subdir, subdir);
    QVERIFY(!c->prerelease);
    QVERIFY(!c->fixed);
    QCOMPARE(c->chosen, nullptr);
}

// An inner item is a component of its own, and its list values count for the outer
// one too; single values come from direct children.
void TestSetupCompData::nestedItems()
{
    // The prerelease item is dropped, but the item nested in it is still read as its own
    // component. The outer desc turns {b} markers into tags. erase values are trimmed, and an
    // empty element gives "". The icon name is trimmed, and its ref defaults to the component's
    // ref "o". The inner icon, which has no text, is named "Error Icon".
    QDomDocument doc;
    QDomElement const page = pageOf(
        doc, QStringLiteral(
                 "<group><item fixed=\"yes\"><name>Outer</name><ref>o</ref><desc>{b}D{/b}</desc>"
                 "<size>1</size><subdir>o</subdir><erase> old* </erase><erase/>"
                 "<icon name=\" Icon \">Text</icon>"
                 "<item prerelease=\"yes\"><name>Skipped</name>"
                 "<item><name>Inner</name><ref>i</ref><desc>d</desc><size>2</size>"
                 "<subdir>i</subdir><check_component> o</check_component>"
                 "<icon ref=\"x\"/><verify>bin/x</verify></item></item>"
                 "</item></group>"));
    ComponentList components;
    // The inner icon has no text, which is a failed read.
    QVERIFY(!CCompList::readComponents(page, QString(), components.list, nullptr));
    // The list holds Outer then Inner; the skipped item adds nothing.
    QCOMPARE(components.list.size(), 2);
    CCompData* outer = components.list.at(0);
    CCompData* inner = components.list.at(1);
    QCOMPARE(outer->name, QStringLiteral("Outer"));
    QCOMPARE(outer->desc, QStringLiteral("<b>D</b>"));
    QVERIFY(outer->fixed);
    QCOMPARE(outer->erase, (QStringList{"old*", ""}));
    QCOMPARE(outer->icons.size(), 2);
    QCOMPARE(outer->icons.at(0)->name, QStringLiteral("Icon"));
    QCOMPARE(outer->icons.at(0)->ref, QStringLiteral("o"));
    QCOMPARE(outer->icons.at(1)->name, QStringLiteral("Error Icon"));
    QCOMPARE(outer->icons.at(1)->ref, QStringLiteral("x"));
    QCOMPARE(outer->checkComponent, QStringList{" o"});
    QCOMPARE(outer->verify, QStringList{"bin/x"});
    QCOMPARE(inner->name, QStringLiteral("Inner"));
    QCOMPARE(inner->size, qint64(2000));
    QCOMPARE(inner->icons.size(), 1);
}

void TestSetupCompData::ownershipDeletesEverything()
{
    // Run under the sanitizer build, a leak or double delete shows here.
    auto* c = new CCompData;
    auto* p = new CPackage;
    p->chunks.append(new CDataChunk);
    c->packages.append(p);
    // chosen points at a package already held in packages. The test expects one delete of c to
    // free p, its chunk and the icon exactly once.
    c->chosen = p;
    c->icons.append(new CIconData);
    // A freshly made component starts unselected with size 0.
    QCOMPARE(c->select, int(SelectNo));
    QCOMPARE(c->size, qint64(0));
    delete c;
}

// Lets QList<QStringList> serve as a test data column.
Q_DECLARE_METATYPE(QList<QStringList>)

void TestSetupCompData::packageChoice_data()
{
    // Each package: refs (comma list), then os.
    QTest::addColumn<QList<QStringList>>("packages");
    QTest::addColumn<QStringList>("selectedRefs");
    QTest::addColumn<QString>("os");
    QTest::addColumn<int>("chosen");

    // The system text that each package's os words are matched against.
    QString const ubuntu = QStringLiteral("Ubuntu 18.04 64-bit");
    using L = QList<QStringList>;
    // The rows expect the following. An empty os and no refs make a plain package. A package
    // naming another system is never eligible. More matching words score higher, and "*" words add
    // nothing. On a tie the earlier package wins. Refs that are all selected add 10. A package
    // with any unselected ref is never chosen.
    QTest::newRow("first plain package") << L{{"", ""}, {"", "debian"}} << QStringList() << ubuntu
                                         << 0;
    QTest::newRow("better system wins") << L{{"", "ubuntu"}, {"", "ubuntu 18 64"}}
                                        << QStringList() << ubuntu << 1;
    QTest::newRow("equal scores keep the first") << L{{"", "ubuntu"}, {"", "* 18"}}
                                                 << QStringList() << ubuntu << 0;
    QTest::newRow("plain first beaten by a match") << L{{"", ""}, {"", "ubuntu"}}
                                                   << QStringList() << ubuntu << 1;
    QTest::newRow("plain first kept against stars") << L{{"", ""}, {"", "* * *"}}
                                                    << QStringList() << ubuntu << 0;
    QTest::newRow("refs selected add 10") << L{{"", "ubuntu 18 64"}, {"b", "ubuntu"}}
                                          << QStringList{"b"} << ubuntu << 1;
    QTest::newRow("refs not all selected never chosen") << L{{"", "centos"}, {"b,c", ""}}
                                                        << QStringList{"b"} << ubuntu << -1;
    QTest::newRow("other system with refs not eligible") << L{{"", "ubuntu"}, {"b", "centos"}}
                                                         << QStringList{"b"} << ubuntu << 0;
    QTest::newRow("only another system") << L{{"", "centos"}} << QStringList() << ubuntu << -1;
    QTest::newRow("refs and stars") << L{{"", ""}, {"b", "* * *"}} << QStringList{"b"} << ubuntu
                                    << 1;
}

void TestSetupCompData::packageChoice()
{
    QFETCH(QList<QStringList>, packages);
    QFETCH(QStringList, selectedRefs);
    QFETCH(QString, os);
    QFETCH(int, chosen);

    ComponentList components;
    // k is the component whose package is chosen; it is itself selected.
    auto* k = new CCompData;
    k->ref = QStringLiteral("k");
    k->select = SelectYes;
    components.list.append(k);
    for (QStringList const& spec : packages) {
        auto* p = new CPackage;
        // Splitting with SkipEmptyParts makes "" give no refs and "b,c" give two.
        p->refs = spec.at(0).split(QLatin1Char(','), Qt::SkipEmptyParts);
        p->os = spec.at(1);
        k->packages.append(p);
    }
    // Components "b" and "c" stand for the refs a package may need. They are selected only when
    // listed in selectedRefs.
    for (QString const& ref : {QStringLiteral("b"), QStringLiteral("c")}) {
        auto* other = new CCompData;
        other->ref = ref;
        other->select = selectedRefs.contains(ref) ? SelectYes : SelectNo;
        components.list.append(other);
    }
    CPackage* result = CCompList::choosePackage(k, os, components.list);
    // A chosen value of -1 means no package is eligible.
    QCOMPARE(result, chosen < 0 ? nullptr : k->packages.at(chosen));
}

// The rows expect the following. With an md5, the file's hash decides, in any case, and the listed
// size is ignored. Without one, a size within 3 bytes counts as the same: a 1000-byte file matches
// 997 or 1003 but not 1004. Nothing at the path, or a directory there, always differs.
void TestSetupCompData::differ_data()
{
    QTest::addColumn<QByteArray>("present");   // empty: nothing at the path
    QTest::addColumn<bool>("asDirectory");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<qint64>("listedSize");
    QTest::addColumn<bool>("differs");

    QByteArray const data(1000, 'x');
    QTest::newRow("missing") << QByteArray() << false << QString() << qint64(1000) << true;
    QTest::newRow("directory") << QByteArray() << true << QString() << qint64(0) << true;
    QTest::newRow("no md5, same size") << data << false << QString() << qint64(1000) << false;
    QTest::newRow("no md5, 3 bytes smaller") << data << false << QString() << qint64(1003)
                                             << false;
    QTest::newRow("no md5, 3 bytes larger") << data << false << QString() << qint64(997) << false;
    QTest::newRow("no md5, 4 bytes off") << data << false << QString() << qint64(1004) << true;
    QTest::newRow("md5 lower case") << data << false << md5Of(data) << qint64(1) << false;
    QTest::newRow("md5 upper case") << data << false << md5Of(data).toUpper() << qint64(1)
                                    << false;
    QTest::newRow("md5 differs, size equal") << data << false << md5Of("other") << qint64(1000)
                                             << true;
    // QByteArray("") is empty but not null, so a zero-byte file is written, unlike the "missing"
    // row.
    QTest::newRow("empty file, md5 of nothing") << QByteArray("") << false << md5Of("")
                                                << qint64(0) << false;
    QByteArray const big(2500000, 'y');   // more than two read blocks
    QTest::newRow("md5 over several blocks") << big << false << md5Of(big) << qint64(0) << false;
}

void TestSetupCompData::differ()
{
    QFETCH(QByteArray, present);
    QFETCH(bool, asDirectory);
    QFETCH(QString, md5);
    QFETCH(qint64, listedSize);
    QFETCH(bool, differs);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Rows without an md5 rely only on the size. differWithoutMd5NeedsPrivateFolder shows that
    // such a check fails in a folder others can write to, so this folder is made private first.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0700) == 0);
    QString const folder = dir.path() + QLatin1Char('/');
    CDataChunk chunk;
    chunk.name = QStringLiteral("pkg.tgz");
    chunk.md5 = md5;
    chunk.size = listedSize;
    // A directory with the chunk's name stands where the file should be.
    if (asDirectory)
        QVERIFY(QDir(folder).mkdir(chunk.name));
    else if (!present.isNull())
        QVERIFY(writeFile(folder + chunk.name, present));
    QCOMPARE(chunk.differ(folder), differs);

    // A full address is looked for under its last segment.
    chunk.name = QStringLiteral("https://mirror.example/a/pkg.tgz");
    QCOMPARE(chunk.differ(folder), differs);
}

// The rows expect 0700 and 0755 folders owned by the test to be accepted. A folder writable by
// others, with or without the sticky bit, is refused, and so is a 0755 folder owned by another
// user.
void TestSetupCompData::differWithoutMd5NeedsPrivateFolder_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<bool>("differs");

    QTest::newRow("own, 0700") << 0700 << false << false;
    QTest::newRow("own, 0755") << 0755 << false << false;
    QTest::newRow("own, writable by others") << 0777 << false << true;
    QTest::newRow("own, sticky and writable by others") << 01777 << false << true;
    QTest::newRow("someone else's") << 0755 << true << true;
}

// Without an MD5 only the size speaks for a present file, so a folder where another
// user could have planted it is never trusted; with an MD5 the folder does not matter.
void TestSetupCompData::differWithoutMd5NeedsPrivateFolder()
{
    QFETCH(int, folderMode);
    QFETCH(bool, otherOwner);
    QFETCH(bool, differs);

    // chown to another user needs root, so that row is skipped otherwise.
    if (otherOwner && ::geteuid() != 0)
        QSKIP("needs root to give the folder to another user");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A nested folder lets its mode and owner change without touching the QTemporaryDir root.
    QString const folder = dir.path() + QStringLiteral("/tmp/");
    QVERIFY(QDir().mkpath(folder));
    QByteArray const data(100, 'z');
    QVERIFY(writeFile(folder + "pkg.tgz", data));
    QByteArray const path = QFile::encodeName(folder);
    QVERIFY(::chmod(path.constData(), mode_t(folderMode)) == 0);
    if (otherOwner)
        QVERIFY(::chown(path.constData(), 65534, 65534) == 0);

    CDataChunk chunk;
    chunk.name = QStringLiteral("pkg.tgz");
    chunk.size = 100;
    QCOMPARE(chunk.differ(folder), differs);
    // With the md5 set, the same file matches whatever the folder's mode or owner.
    chunk.md5 = md5Of(data);
    QCOMPARE(chunk.differ(folder), false);
    // Returns the folder to 0700 before QTemporaryDir removes the tree.
    QVERIFY(::chmod(path.constData(), 0700) == 0);
}

// The tests need no widgets, so a GUI-less application runs them.
QTEST_GUILESS_MAIN(TestSetupCompData)
#include "tst_setup_compdata.moc"
