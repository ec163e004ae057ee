/*
 * Exercises CUpdateData's list handling: reading the updates XML from text or from a file, writing
 * it back, and the calls that prune, copy, remove and rewrite items. Helpers build list XML from a
 * fixed set of required elements, compare items as maps of their stored fields, and append heap
 * items that the CUpdateData then owns. Read tests check what is accepted, what each malformed
 * input reports, and which items survive an error. Write tests check that anything accepted reads
 * back the same and that failures leave files as they were. The last tests cover platform blocks
 * in descriptions and how printMessage shows text in a widget and on the console.
 */
#include "update/update_data.h"
#include "support/stdout_capture.h"

#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QApplication>
#include <QtTest>

namespace {

// An update element with all required children. Extra children go after fullsize, and size can be
// replaced to test number parsing.
QString updateXml(QString const& id, QString const& extra = QString(), QString const& size = "10")
{
    return "<update><id>" + id + "</id><date>01.01.26</date><description>d</description>"
           "<size>" + size + "</size><fullsize>20</fullsize>" + extra + "</update>";
}

// Wraps the items in the list root with version v9. The empty separator puts the elements back to
// back.
QString listXml(QStringList const& updates)
{
    return "<updates><version>v9</version>" + updates.join(QString()) + "</updates>";
}

// The required elements, with the element of `tag` replaced by (or added as) `element`.
QString itemWith(QString const& tag, QString const& element)
{
    // For example, itemWith("date", X) swaps the date element for X, while itemWith("message", X)
    // keeps all five required elements and appends X before the closing tag.
    const QList<QPair<QString, QString>> required = {
        {"id", "<id>001</id>"}, {"date", "<date>01.01.26</date>"},
        {"description", "<description>d</description>"}, {"size", "<size>10</size>"},
        {"fullsize", "<fullsize>20</fullsize>"}};
    QString out = "<update>";
    bool placed = false;
    for (auto const& r : required) {
        // Remembers whether tag was one of the required five, so an optional element is appended
        // only once.
        placed = placed || r.first == tag;
        out += r.first == tag ? element : r.second;
    }
    return out + (placed ? QString() : element) + "</update>";
}

// Every stored member by its element name.
QMap<QString, QString> fields(CUpdateItem const* item)
{
    // Booleans become "yes" or "no" and numbers decimal text, so whole items compare in one QMap
    // comparison. action and checked are left out because they are not stored.
    auto flag = [](bool b) { return QString(b ? "yes" : "no"); };
    return {{"id", item->id}, {"onhold", flag(item->onhold)}, {"blocking", flag(item->blocking)},
            {"date", item->date}, {"description", item->description}, {"message", item->message},
            {"checksum", item->checksum}, {"size", QString::number(item->size)},
            {"fullsize", QString::number(item->fullsize)}, {"rchecksum", item->rchecksum},
            {"rsize", QString::number(item->rsize)}, {"rfullsize", QString::number(item->rfullsize)}};
}

QStringList ids(CUpdateData const& data)
{
    QStringList out;
    for (CUpdateItem const* item : data.items)
        out << item->id;
    return out;
}

void addItem(CUpdateData& data, QString const& id, bool onhold = false, bool blocking = false)
{
    // The item is appended to data.items, and the list deletes it along with itself.
    auto* item = new CUpdateItem;
    item->id = id;
    item->date = "d";
    item->onhold = onhold;
    item->blocking = blocking;
    data.items.append(item);
}

bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestUpdateData : public QObject
{
    Q_OBJECT

private slots:
    void readsElementsAsTheTableSays();
    void readErrors_data();
    void readErrors();
    void roundTripKeepsEveryField();
    void acceptedItemReadsBackTheSame_data();
    void acceptedItemReadsBackTheSame();
    void nonAsciiSurvivesAsPlainAscii();
    void rawLatin1ListIsRead();
    void readUpdatesMissingAndUnreadable();
    void restoreMode_data();
    void restoreMode();
    void leaveToBlocking_data();
    void leaveToBlocking();
    void copyAndFind();
    void removeUpdateRewritesListFirst();
    void removeUpdateOfUnknownId();
    void initUpdateDirWritesEmptyList();
    void writeUpdatesFailureLeavesFile();
    void trimDescriptions_data();
    void trimDescriptions();
    void trimKeepsLongerNamesApart();
    void printMessageIsPlainText();
};

void TestUpdateData::readsElementsAsTheTableSays()
{
    CUpdateData data;
    const QString xml = listXml({updateXml("001", "<onhold>Yes</onhold><blocking>yes</blocking>"
                                                  "<message/><checksum>AB</checksum>"
                                                  "<rchecksum>CD</rchecksum><rsize> 7 </rsize>"
                                                  "<rfullsize>+8</rfullsize>",
                                           " 12 ")});
    // size " 12 ", rsize " 7 " and rfullsize "+8" show that blanks and a plus sign are accepted
    // around numbers, while "Yes" does not count as yes.
    QCOMPARE(data.getUpdates(xml), QString());
    QCOMPARE(data.version, QString("v9"));
    QCOMPARE(data.n_updates(), 1);
    CUpdateItem const* item = data.items.first();
    QCOMPARE(item->size, 12);
    QVERIFY(!item->onhold);       // only the exact text "yes"
    QVERIFY(item->blocking);
    // An empty message element reads as an empty string.
    QCOMPARE(item->message, QString());
    QCOMPARE(item->checksum, QString("AB"));
    QCOMPARE(item->rsize, 7);
    QCOMPARE(item->rfullsize, 8);

    // An empty server list is no error, and no version element keeps the version.
    QCOMPARE(data.getUpdates(QString()), QString());
    QCOMPARE(data.n_updates(), 0);
    // haveNoR is false when there are no items at all.
    QVERIFY(!data.haveNoR());
    QCOMPARE(data.getHighestID(), QString());
    // Items are still found under another root element. Without a version element, the earlier
    // version stays.
    QCOMPARE(data.getUpdates("<other>" + updateXml("002") + "</other>"), QString());
    QCOMPARE(data.version, QString("v9"));
    QCOMPARE(ids(data), QStringList{"002"});
}

void TestUpdateData::readErrors_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("kept");

    const QString noSize = "<update><id>003</id><date>x</date><description>d</description>"
                           "<fullsize>1</fullsize></update>";
    // Items read before the bad one are kept and replace the previous contents, so "keep" is gone.
    QTest::newRow("third lacks size") << listXml({updateXml("001"), updateXml("002"), noSize})
                                      << "Corrupt XML" << QStringList{"001", "002"};
    // A hex number is not accepted as decimal.
    QTest::newRow("size not decimal") << listXml({updateXml("001", QString(), "0x10")})
                                      << "Corrupt XML" << QStringList();
    QTest::newRow("empty id") << listXml({updateXml("001"), updateXml("")}) << "Empty update ID"
                              << QStringList{"001"};
    QTest::newRow("empty date")
        << listXml({"<update><id>1</id><date/><description>d</description><size>1</size>"
                    "<fullsize>1</fullsize></update>"})
        << "Empty update date" << QStringList();
    // A parse failure leaves the existing items untouched, hence "keep".
    QTest::newRow("not well-formed") << "<updates><update>" << "Wrong XML format"
                                     << QStringList{"keep"};
    // Ids that contain a slash, are dot names, or begin with a dot are refused.
    for (QString const& bad : {QString("a/b"), QString("."), QString(".."), QString(".hidden"),
                               QString("../../etc/x")})
        QTest::newRow(qPrintable("invalid id " + bad))
            << listXml({updateXml("001"), updateXml(bad)}) << "Invalid update ID"
            << QStringList{"001"};
    QTest::newRow("id with NUL reference")
        << listXml({updateXml("a&#x0;b")}) << "Invalid update ID" << QStringList();
    QTest::newRow("blank CDATA date")
        << listXml({updateXml("001"), itemWith("date", "<date><![CDATA[ \t ]]></date>")})
        << "Empty update date" << QStringList{"001"};
    QTest::newRow("blank CDATA id")
        << listXml({itemWith("id", "<id><![CDATA[  ]]></id>")}) << "Empty update ID" << QStringList();
    // refused before the parser sees them: it expands entities and recurses without limit
    QTest::newRow("entity declaration")
        << "<!DOCTYPE updates [<!ENTITY e \"001\">]>" + listXml({updateXml("&e;")})
        << "Wrong XML format" << QStringList{"keep"};
    // 400 levels of wrapping are refused like the entity declaration, leaving the items untouched.
    QTest::newRow("nested too deep")
        << QString("<a>").repeated(400) + listXml({updateXml("001")}) + QString("</a>").repeated(400)
        << "Wrong XML format" << QStringList{"keep"};
}

void TestUpdateData::readErrors()
{
    QFETCH(QString, xml);
    QFETCH(QString, error);
    QFETCH(QStringList, kept);
    CUpdateData data;
    addItem(data, "keep");
    const QString got = data.getUpdates(xml);
    // If the parser rejects the NUL reference itself, the row is skipped instead of failed.
    if (error == "Invalid update ID" && xml.contains("&#x0;") && got == "Wrong XML format")
        QSKIP("the XML parser refuses the NUL reference itself");
    QCOMPARE(got, error);
    QCOMPARE(ids(data), kept);
}

void TestUpdateData::roundTripKeepsEveryField()
{
    QTemporaryDir dir;
    CUpdateData data;
    data.version = "v1.07";
    auto* item = new CUpdateItem;
    item->id = "7.1-001";
    item->date = "14.12.26";
    // Markup-like text, an ampersand, quotes, an inner line break and trailing blanks must all
    // survive writing.
    item->description = "{b}bold{/b} & <raw> \"quoted\"\n second line  ";
    item->message = "note";
    item->onhold = true;
    item->blocking = true;
    // action and checked are set only to show they are not stored: they read back as 0 and false.
    item->action = ActionInstall;
    item->checksum = "0123456789ABCDEF0123456789ABCDEF";
    // The largest int as size and a negative fullsize are both kept as written.
    item->size = 2147483647;
    item->fullsize = -5;
    item->rchecksum = "FF";
    item->rsize = 3;
    item->rfullsize = 4;
    item->checked = true;
    data.items.append(item);
    addItem(data, "7.1-002");
    const QString path = dir.filePath("updates.xml");
    QCOMPARE(data.writeUpdates(path), QString());

    CUpdateData back;
    QCOMPARE(back.readUpdates(path, false), QString());
    QCOMPARE(back.version, QString("v1.07"));
    QCOMPARE(ids(back), QStringList({"7.1-001", "7.1-002"}));
    CUpdateItem const* r = back.items.first();
    QCOMPARE(r->date, item->date);
    QCOMPARE(r->description, item->description);
    QCOMPARE(r->message, item->message);
    QVERIFY(r->onhold && r->blocking);
    QCOMPARE(r->checksum, item->checksum);
    QCOMPARE(r->size, item->size);
    QCOMPARE(r->fullsize, item->fullsize);
    QCOMPARE(r->rchecksum, item->rchecksum);
    QCOMPARE(r->rsize, 3);
    QCOMPARE(r->rfullsize, 4);
    QCOMPARE(r->action, 0);
    QVERIFY(!r->checked && !r->treeItem && !r->progressBar);

    // Element order of the written file, and no XML declaration.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // No XML declaration precedes the root.
    QVERIFY(bytes.startsWith("<updates>"));
    const QStringList order = {"<id>", "<onhold>", "<blocking>", "<date>", "<description>",
                               "<message>", "<checksum>", "<size>", "<fullsize>",
                               "<rchecksum>", "<rsize>", "<rfullsize>"};
    // Each tag must first appear after the previous one. indexOf finds the first item's tags
    // because that item is written first.
    int last = -1;
    for (QString const& tag : order) {
        const int at = bytes.indexOf(tag.toLatin1());
        QVERIFY2(at > last, qPrintable(tag));
        last = at;
    }
    // The version element sits on its own line with one leading blank.
    QVERIFY(bytes.contains("\n <version>v1.07</version>"));
}

void TestUpdateData::acceptedItemReadsBackTheSame_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("value");   // the member as read
    // optional elements present but empty or malformed read as the member's default
    QTest::newRow("rsize empty") << "rsize" << "<rsize></rsize>" << "0";
    QTest::newRow("rsize self-closed") << "rsize" << "<rsize/>" << "0";
    QTest::newRow("rfullsize blank") << "rfullsize" << "<rfullsize> </rfullsize>" << "0";
    QTest::newRow("rsize not decimal") << "rsize" << "<rsize>abc</rsize>" << "0";
    // Element content that does not begin with plain text reads as empty.
    QTest::newRow("message holds an element") << "message" << "<message><i/></message>" << "";
    QTest::newRow("checksum begins with an element") << "checksum" << "<checksum><x/>t</checksum>" << "";
    QTest::newRow("rchecksum comment first") << "rchecksum" << "<rchecksum><!--c-->AB</rchecksum>" << "";
    // text that must be written so that it reads the same
    QTest::newRow("description blank CDATA") << "description"
                                             << "<description><![CDATA[   ]]></description>" << "";
    QTest::newRow("message blank CDATA") << "message" << "<message><![CDATA[ \n\t ]]></message>" << "";
    // Characters that plain XML text would not keep unchanged (carriage return, controls,
    // non-characters, NUL) must still read back as they were.
    QTest::newRow("description carriage return") << "description" << "<description>a&#xD;b</description>"
                                                 << "a\rb";
    QTest::newRow("description control characters")
        << "description" << "<description>a&#x1;b&#x1F;c</description>" << "a\x01" "b\x1f" "c";
    QTest::newRow("description markup characters")
        << "description" << "<description>x]]&gt;y &lt;z&gt; &amp; \"q\" 'a'</description>"
        << "x]]>y <z> & \"q\" 'a'";
    QTest::newRow("description CDATA markup") << "description"
                                              << "<description><![CDATA[<b>&amp;]]></description>" << "<b>&amp;";
    QTest::newRow("description blanks around") << "description" << "<description>  t  \n</description>"
                                               << "  t  \n";
    // Only the text before the first child element is kept.
    QTest::newRow("description text then element") << "description" << "<description>t<i/>u</description>"
                                                   << "t";
    QTest::newRow("description non-characters") << "description" << "<description>&#xFFFE;&#xD800;</description>"
                                                << QString(QChar(0xFFFE)) + QChar(0xD800);
    QTest::newRow("message NUL") << "message" << "<message>a&#x0;b</message>"
                                 << QString("a") + QChar(0) + "b";
    QTest::newRow("id with a blank") << "id" << "<id>7.1 001</id>" << "7.1 001";
    QTest::newRow("date CDATA") << "date" << "<date><![CDATA[ 1.1.26 ]]></date>" << " 1.1.26 ";
    QTest::newRow("size with sign and blanks") << "size" << "<size> +12 </size>" << "12";
    // onhold is true only for the exact text yes, so a leading blank gives no.
    QTest::newRow("onhold not exactly yes") << "onhold" << "<onhold> yes</onhold>" << "no";
}

// Whatever a list reader accepts is written so that it reads back the same.
void TestUpdateData::acceptedItemReadsBackTheSame()
{
    QFETCH(QString, tag);
    QFETCH(QString, element);
    QFETCH(QString, value);
    CUpdateData data;
    // An ordinary second item follows, so a badly written first item would also show up as damage
    // to the next one.
    QCOMPARE(data.getUpdates(listXml({itemWith(tag, element), updateXml("002")})), QString());
    QCOMPARE(data.n_updates(), 2);
    QCOMPARE(fields(data.items.first()).value(tag), value);
    QTemporaryDir dir;
    QCOMPARE(data.writeUpdates(dir.filePath("restores.xml")), QString());
    CUpdateData back;
    QCOMPARE(back.readUpdates(dir.filePath("restores.xml"), false), QString());
    QCOMPARE(back.n_updates(), 2);
    // Every stored field of both items must match after the write and the read.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(fields(back.items.at(i)), fields(data.items.at(i)));
}

void TestUpdateData::nonAsciiSurvivesAsPlainAscii()
{
    QTemporaryDir dir;
    CUpdateData data;
    addItem(data, "001");
    // Latin and currency characters and one CJK character, plus a surrogate pair for a character
    // outside the basic plane.
    const QString text = QString::fromUtf8("Caf\u00e9 \u00fcber \u20ac \u4e2d ") + QChar(0xD83D) + QChar(0xDE00);
    data.items.first()->description = text;
    data.items.first()->message = QString::fromUtf8("\u00c9t\u00e9");
    const QString path = dir.filePath("restores.xml");
    QCOMPARE(data.writeUpdates(path), QString());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Every byte must be below 0x80, yet the text must still read back exactly.
    for (char c : bytes)
        QVERIFY2(uchar(c) < 0x80, "the list file must stay ASCII");
    CUpdateData back;
    QCOMPARE(back.readUpdates(path, false), QString());
    QCOMPARE(back.items.first()->description, text);
    QCOMPARE(back.items.first()->message, data.items.first()->message);
}

void TestUpdateData::rawLatin1ListIsRead()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("updates.xml");
    QByteArray bytes = listXml({updateXml("001")}).toLatin1();
    // 0xE9 is written as a single raw byte, not as UTF-8, and there is no declaration naming an
    // encoding. It must read as Latin-1.
    bytes.replace("<description>d</description>", "<description>caf\xE9</description>");
    QVERIFY(writeBytes(path, bytes));
    CUpdateData data;
    QCOMPARE(data.readUpdates(path, false), QString());
    QCOMPARE(data.items.first()->description, QString::fromLatin1("caf\xE9"));
}

void TestUpdateData::readUpdatesMissingAndUnreadable()
{
    QTemporaryDir dir;
    CUpdateData data;
    addItem(data, "keep");
    const QString missing = dir.filePath("none.xml");
    // The message points to the -f option for the first update in a series.
    const QString expected = "Cannot open file\n     " + missing
                             + "\n     to read. For first update in series, use '-f' option.";
    // When a missing file is not allowed, the error is returned and the items stay.
    QCOMPARE(data.readUpdates(missing, false), expected);
    QCOMPARE(ids(data), QStringList{"keep"});
    // When a missing file is allowed, there is no error and the list becomes empty.
    QCOMPARE(data.readUpdates(missing, true), QString());
    QCOMPARE(data.n_updates(), 0);

    // An existing file that cannot be read is an error even when missing is allowed.
    addItem(data, "keep");
    const QString asDir = dir.filePath("dir.xml");
    QVERIFY(QDir().mkdir(asDir));
    // A folder exists under the name but cannot be read as a file, so even the allowing mode
    // reports an error and keeps the items.
    QVERIFY(!data.readUpdates(asDir, true).isEmpty());
    QCOMPARE(ids(data), QStringList{"keep"});

    const QString broken = dir.filePath("broken.xml");
    QVERIFY(writeBytes(broken, "x"));
    // Unparsable content also keeps the items.
    QCOMPARE(data.readUpdates(broken, true), QString("Wrong XML format"));
    QCOMPARE(ids(data), QStringList{"keep"});
}

void TestUpdateData::restoreMode_data()
{
    QTest::addColumn<QString>("rchecksum");
    QTest::addColumn<int>("rsize");
    QTest::addColumn<int>("rfullsize");
    QTest::addColumn<bool>("noR");
    // Item 001 always has full restore data, so the result depends on 002. An empty rchecksum, a
    // zero rsize or a negative rfullsize is each enough to make haveNoR true.
    QTest::newRow("all given") << "AA" << 1 << 1 << false;
    QTest::newRow("no checksum") << "" << 1 << 1 << true;
    QTest::newRow("zero rsize") << "AA" << 0 << 1 << true;
    QTest::newRow("negative rfullsize") << "AA" << 1 << -1 << true;
}

void TestUpdateData::restoreMode()
{
    QFETCH(QString, rchecksum);
    QFETCH(int, rsize);
    QFETCH(int, rfullsize);
    QFETCH(bool, noR);
    CUpdateData data;
    addItem(data, "001");
    data.items.first()->rchecksum = "BB";
    data.items.first()->rsize = data.items.first()->rfullsize = 5;
    addItem(data, "002");
    data.items.last()->rchecksum = rchecksum;
    data.items.last()->rsize = rsize;
    data.items.last()->rfullsize = rfullsize;
    QCOMPARE(data.haveNoR(), noR);
}

void TestUpdateData::leaveToBlocking_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QStringList>("kept");
    const QStringList all = {"001", "002", "003", "004", "005", "006", "007", "008"};
    // 005 is blocking and 007 is on hold. With 003 installed, the list is cut after the blocking
    // 005. With 005 installed, it is cut before the held 007, keeping 006. Expert mode ignores the
    // hold but not the block.
    QTest::newRow("blocking 005 ahead") << "003" << false << QStringList(all.mid(0, 5));
    QTest::newRow("005 installed") << "005" << false << QStringList(all.mid(0, 6));
    QTest::newRow("expert, blocking ahead") << "003" << true << QStringList(all.mid(0, 5));
    QTest::newRow("expert, 005 installed") << "005" << true << all;
    // No installed id behaves like one before the block.
    QTest::newRow("nothing installed") << "" << false << QStringList(all.mid(0, 5));
}

void TestUpdateData::leaveToBlocking()
{
    QFETCH(QString, installed);
    QFETCH(bool, expert);
    QFETCH(QStringList, kept);
    CUpdateData data;
    for (int i = 1; i <= 8; ++i)
        addItem(data, QString("00%1").arg(i), i == 7, i == 5);
    data.leaveToBlocking(installed, expert);
    QCOMPARE(ids(data), kept);

    CUpdateData held;
    // A held first item leaves nothing.
    addItem(held, "001", true);
    addItem(held, "002");
    held.leaveToBlocking(QString(), false);
    QCOMPARE(held.n_updates(), 0);
    CUpdateData blocking;
    // A blocking first item is kept, and everything after it is dropped.
    addItem(blocking, "001", false, true);
    addItem(blocking, "002");
    blocking.leaveToBlocking(QString(), false);
    QCOMPARE(ids(blocking), QStringList{"001"});
}

void TestUpdateData::copyAndFind()
{
    auto* source = new CUpdateData;
    source->listFileName = "restores.xml";
    source->bundleExt = ".rst";
    addItem(*source, "001");
    addItem(*source, "002");
    CUpdateData copy;
    // Copy duplicates the items rather than sharing them, and also takes the list file name and
    // bundle extension.
    copy.Copy(source);
    QCOMPARE(copy.listFileName, QString("restores.xml"));
    QCOMPARE(copy.bundleExt, QString(".rst"));
    QCOMPARE(ids(copy), ids(*source));
    QVERIFY(copy.items.first() != source->items.first());
    QVERIFY(copy.findUpdate("002") == copy.items.last());
    addItem(*source, "abc");
    // findUpdate matches ids case-sensitively.
    QVERIFY(!source->findUpdate("ABC"));
    delete source;  // each list deletes its own items once (checked by ASan builds)
    QCOMPARE(copy.n_updates(), 2);

    CUpdateItem item;
    item.checksum = "A";
    item.size = 1;
    item.fullsize = 2;
    item.rchecksum = "B";
    item.rsize = 3;
    item.rfullsize = 4;
    // Inverse swaps each value with its restore counterpart: checksum becomes B, size takes rsize
    // 3, and rfullsize takes fullsize 2.
    item.Inverse();
    QCOMPARE(item.checksum, QString("B"));
    QCOMPARE(item.size, 3);
    QCOMPARE(item.rfullsize, 2);
}

void TestUpdateData::removeUpdateRewritesListFirst()
{
    QTemporaryDir dir;
    CUpdateData data;
    data.listFileName = "restores.xml";
    data.bundleExt = ".rst";
    addItem(data, "001");
    addItem(data, "002");
    QVERIFY(writeBytes(dir.filePath("002.rst"), "bundle"));
    // Passing the item's own id: the text is copied before the item goes.
    QCOMPARE(data.removeUpdate(data.items.last()->id, dir.path(), false), QString());
    // The removed id becomes the suggested next id.
    QCOMPARE(data.get_suggested_update_id(), QString("002"));
    // The bundle is found by its id plus bundleExt and deleted.
    QVERIFY(!QFile::exists(dir.filePath("002.rst")));
    CUpdateData back;
    // The list is rewritten under listFileName without the removed item.
    QCOMPARE(back.readUpdates(dir.filePath("restores.xml"), false), QString());
    QCOMPARE(ids(back), QStringList{"001"});

    // When the list cannot be written, the bundle stays.
    QVERIFY(writeBytes(dir.filePath("001.rst"), "bundle"));
    QVERIFY(QDir().mkdir(dir.filePath("blocked")));
    QVERIFY(QFile::copy(dir.filePath("001.rst"), dir.filePath("blocked/001.rst")));
    // A folder in place of restores.xml makes the list write fail. The bundle must survive, which
    // requires the list to be written before the bundle is deleted.
    QVERIFY(QDir().mkdir(dir.filePath("blocked/restores.xml")));
    QVERIFY(!data.removeUpdate("001", dir.filePath("blocked"), false).isEmpty());
    QVERIFY(QFile::exists(dir.filePath("blocked/001.rst")));
}

void TestUpdateData::removeUpdateOfUnknownId()
{
    QTemporaryDir dir;
    CUpdateData data;
    data.suggestedId = "old";
    addItem(data, "001");
    // An unknown id is not an error, but it clears the suggested id. The items and the folder stay
    // as they were.
    QCOMPARE(data.removeUpdate("009", dir.path(), false), QString());
    QCOMPARE(data.get_suggested_update_id(), QString());
    QCOMPARE(data.n_updates(), 1);
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestUpdateData::initUpdateDirWritesEmptyList()
{
    QTemporaryDir dir;
    CUpdateData data;
    addItem(data, "001");
    const QString target = dir.filePath("a/b");
    // Missing parent folders are created, an empty list carrying the version is written, and the
    // items in memory are cleared.
    QCOMPARE(data.initUpdateDir("v2.00", target, false), QString());
    QCOMPARE(data.n_updates(), 0);
    CUpdateData back;
    QCOMPARE(back.readUpdates(target + "/updates.xml", false), QString());
    QCOMPARE(back.version, QString("v2.00"));
    QCOMPARE(back.n_updates(), 0);

    QVERIFY(writeBytes(dir.filePath("file"), "x"));
    // A regular file in the path makes the folder impossible to create.
    QCOMPARE(data.initUpdateDir("v", dir.filePath("file/sub"), false),
             "Cannot create directory '" + dir.filePath("file/sub") + "'");
}

void TestUpdateData::writeUpdatesFailureLeavesFile()
{
    QTemporaryDir dir;
    CUpdateData data;
    const QString path = dir.filePath("missing/updates.xml");
    // The error ends with the system text for the missing folder, and the folder is not created.
    QCOMPARE(data.writeUpdates(path), "Cannot open file '" + path + "' to write: No such file or directory");
    QVERIFY(!QFile::exists(dir.filePath("missing")));
}

void TestUpdateData::trimDescriptions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // For an absent name, the markers and the text between them go. From "one $IF_WIN32 two
    // $ENDIF_WIN32 three" only "one " and " three" stay, leaving two blanks.
    QTest::newRow("absent block dropped") << "one $IF_WIN32 two $ENDIF_WIN32 three" << "one  three";
    // For a present name, only the markers go and the content stays.
    QTest::newRow("present block kept") << "one $IF_LINUX two $ENDIF_LINUX three" << "one  two  three";
    // _NOT_ inverts the rule: the block is dropped for present names and kept for absent ones.
    QTest::newRow("present not-block dropped") << "one $IF_NOT_LINUX two $ENDIF_NOT_LINUX three"
                                               << "one  three";
    QTest::newRow("absent not-block kept") << "$IF_NOT_MAC two $ENDIF_NOT_MAC" << " two ";
    // Without an end marker, everything from the start marker on is dropped.
    QTest::newRow("no end marker") << "a $IF_WIN32 b c" << "a ";
    // An end marker that comes before any start is left in the text.
    QTest::newRow("end before start") << "a $ENDIF_WIN32 b $IF_WIN32 c" << "a $ENDIF_WIN32 b ";
    QTest::newRow("two blocks") << "a$IF_WIN32 x$ENDIF_WIN32 b $IF_WIN32 y $ENDIF_WIN32c" << "a b c";
    // Names in neither list are left alone, markers included.
    QTest::newRow("unknown name stays") << "a $IF_ADDON b $ENDIF_ADDON" << "a $IF_ADDON b $ENDIF_ADDON";
    QTest::newRow("no blanks needed") << "x$IF_LINUX{b}y{/b}$ENDIF_LINUXz" << "x{b}y{/b}z";
    // MAC must not match inside MAC64. Both are absent here, and each block goes on its own.
    QTest::newRow("longer name untouched by shorter")
        << "a $IF_MAC64 m $ENDIF_MAC64 b $IF_MAC n $ENDIF_MAC c" << "a  b  c";
    // The outer LINUX block keeps its content, and the absent WIN32 block is removed from inside
    // it.
    QTest::newRow("nested names")
        << "$IF_LINUX l $IF_WIN32 w $ENDIF_WIN32 $ENDIF_LINUX" << " l  ";

}

void TestUpdateData::trimDescriptions()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    CUpdateData data;
    addItem(data, "001");
    data.items.first()->description = text;
    // LINUX and LIN64 are present; every other name listed here is absent.
    const QStringList absent = {"LIN32", "WINDOWS", "WIN32", "WIN64", "MAC", "MAC32", "MAC64"};
    data.trimDescriptions(absent, {"LINUX", "LIN64"});
    QCOMPARE(data.items.first()->description, expected);
}

void TestUpdateData::trimKeepsLongerNamesApart()
{
    CUpdateData data;
    addItem(data, "001");
    data.items.first()->description = "$IF_MAC64 a $ENDIF_MAC64 $IF_MAC b $ENDIF_MAC$IF_NOT_MAC c $ENDIF_NOT_MAC";
    // MAC is absent and MAC64 present. " a " stays from the MAC64 block and the blank between
    // blocks stays. The MAC block goes, and the NOT_MAC block keeps " c ", giving " a   c ".
    data.trimDescriptions({"MAC"}, {"MAC64"});
    QCOMPARE(data.items.first()->description, QString(" a   c "));
}

void TestUpdateData::printMessageIsPlainText()
{
    QTextEdit edit;
    CUpdateData data;
    data.setDisplay(&edit);
    // Text goes into the widget literally: tags stay visible, <br> makes no line break, and each
    // message takes its own line.
    data.printMessage("<b>not bold</b>", false);
    data.printMessage("a < b<br>", false);
    QCOMPARE(edit.toPlainText(), QString("<b>not bold</b>\na < b<br>"));

    // On the console a name from a bundle cannot carry terminal escapes.
    StdoutCapture out;
    // ESC, BEL and the single byte 0x9B are dropped, while the tab is kept and a line end is
    // added. The "[2J" after ESC remains as plain text.
    data.printMessage(QString::fromLatin1("   ... file 'a\x1b[2Jb\x07\x9b\tc' written"), true);
    QCOMPARE(out.finish(), QByteArray("   ... file 'a[2Jb\tc' written\n"));
}

// QTextEdit needs a QApplication, which QTEST_MAIN creates.
QTEST_MAIN(TestUpdateData)
#include "tst_update_data.moc"
