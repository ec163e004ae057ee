/*
 * Checks the task preprocessing steps that rewrite a setup document in place. Most of them read
 * two shared globals, the condition word list `conditions` and `masterDirPath`, which
 * `setConditions` derives from the program directory. Tests set the globals either through
 * `setAppDirOverride` plus `setConditions` or directly, and `cleanup` resets them.
 * `translateAttributes` turns every attribute value that starts with "?" into "yes" or "no".
 * `filterElements` then drops elements whose `ifset` is not "yes". `taskPreProc` runs the chain on
 * a whole document, while `patchDefaultDirs`, `patchDelPaterns` and `patchComponentAttributes`
 * each rewrite one kind of element.
 */
#include "shell/setup_functions.h"
#include "shell/setup_taskpreproc.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A malformed fixture only logs a warning and yields an empty document, so the comparison after it
// fails instead of the run stopping.
QDomDocument parse(QString const& xml)
{
    QDomDocument doc;
    bool const ok = doc.setContent(xml);
    if (!ok)
        qWarning("fixture is not well-formed: %s", qPrintable(xml));
    return doc;
}

// Both sides re-serialised the same way, so only the content counts.
QString normalised(QString const& xml)
{
    // An indent of -1 makes Qt add no whitespace, so expected text and results compare only on
    // elements, attributes and text.
    return parse(xml).toString(-1);
}

// Sets the word list directly, skipping the directory search in `setConditions`, so each test
// picks exactly the words that hold.
void useConditions(QStringList const& words)
{
    conditions = words;
}

// <task><n>...<n><x c="?expert"/><y ifset="?!expert"/><legacy/></n>...</n><after c="?lin64"/></task>,
// built from the inside out so that building costs no walk up the chain.
QDomElement deepTask(QDomDocument& doc, int levels)
{
    QDomElement inner = doc.createElement("n");
    QDomElement x = doc.createElement("x");
    x.setAttribute("c", "?expert");
    QDomElement y = doc.createElement("y");
    y.setAttribute("ifset", "?!expert");
    inner.appendChild(x);
    inner.appendChild(y);
    inner.appendChild(doc.createElement("legacy"));
    // The loop adds `levels - 1` wrappers around the innermost `n`, so the chain holds `levels`
    // elements in all. Each append happens on a detached node, so no append walks a long ancestor
    // chain.
    for (int i = 1; i < levels; ++i) {
        QDomElement outer = doc.createElement("n");
        outer.appendChild(inner);
        inner = outer;
    }
    QDomElement task = doc.createElement("task");
    task.appendChild(inner);
    QDomElement after = doc.createElement("after");
    after.setAttribute("c", "?lin64");
    task.appendChild(after);
    // The task is attached to the document only at the end, after the whole chain is built.
    doc.appendChild(task);
    return x;
}

// Tears the chain down from the top: the DOM frees a subtree recursively, and each
// removal from a node that is still attached walks up to the document.
void dismantle(QDomElement top)
{
    // Detaching the top first means none of the later removals walks up to the document.
    QDomNode node = top.parentNode().removeChild(top);
    // Each pass keeps the single child and lets go of its parent once that parent is childless.
    // The chain is freed one level at a time instead of by a recursive free of 200,000 levels.
    while (!node.firstChild().isNull())
        node = node.removeChild(node.firstChild());
}

} // namespace

class TestSetupTaskPreProc : public QObject
{
    Q_OBJECT

private slots:
    // Qt runs this after every test function and after every data row, so the override and both
    // globals never leak from one row into the next.
    void cleanup()
    {
        setAppDirOverride(QString());
        conditions.clear();
        masterDirPath.clear();
    }

    void conditionExpressions_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("word that holds") << "?expert" << "yes";
        QTest::newRow("word that does not hold") << "?addition" << "no";
        QTest::newRow("and of two") << "?!addition:expert" << "yes";
        QTest::newRow("or of two failing") << "?addition|!expert" << "no";
        QTest::newRow("or with one holding") << "?addition|expert" << "yes";
        QTest::newRow("always words") << "?lin64:!legacy" << "yes";
        QTest::newRow("never added word") << "?legacy" << "no";
        // A lone "?" has no term that can hold, so it becomes "no".
        QTest::newRow("nothing after ?") << "?" << "no";
        // Blanks around the whole value and around each term are trimmed before the words are
        // looked up.
        QTest::newRow("blanks around") << "  ?expert  " << "yes";
        QTest::newRow("blanks inside terms") << "? expert : lin64 " << "yes";
        QTest::newRow("letter case matters") << "?Expert" << "no";
        // "|" splits alternatives and ":" joins terms within one alternative. Here both
        // alternatives are empty, so the value becomes "no".
        QTest::newRow("empty alternative never holds") << "?|" << "no";
        // "expert" holds, but the empty term after ":" fails, and one failing term sinks its
        // alternative.
        QTest::newRow("empty term fails its alternative") << "?expert:" << "no";
        QTest::newRow("plain value unchanged") << "yes" << "yes";
        // Values without a leading "?" come back exactly as given, untrimmed blanks included.
        QTest::newRow("untrimmed plain value unchanged") << " maybe " << " maybe ";
        // The "?" must be the first character after trimming. One found later leaves the value
        // untouched.
        QTest::newRow("? not at the start") << "x?expert" << "x?expert";
    }

    void conditionExpressions()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        // An expert run outside any installation.
        useConditions({"!addition", "expert", "lin64", "!legacy"});
        QDomDocument doc = parse("<task><page/></task>");
        QDomElement page = doc.documentElement().firstChildElement();
        page.setAttribute("ignore", value);
        // The call gets the document element while the attribute sits on its child, so the row
        // also shows that translation goes down into children.
        translateAttributes(doc.documentElement());
        QCOMPARE(page.attribute("ignore"), expected);
    }

    void translateReachesEveryDepth()
    {
        useConditions({"expert"});
        QDomDocument doc = parse("<task a=\"?expert\"><p><q b=\"?x\" c=\"?expert\"/></p></task>");
        translateAttributes(doc.documentElement());
        QDomElement q = doc.documentElement().firstChildElement().firstChildElement();
        QCOMPARE(doc.documentElement().attribute("a"), QString("yes"));
        // "x" is not in the list, so "?x" becomes "no".
        QCOMPARE(q.attribute("b"), QString("no"));
        QCOMPARE(q.attribute("c"), QString("yes"));
    }

    void filter_data()
    {
        QTest::addColumn<bool>("expert");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ifset expert, expert run")
            << true << "<t><a ifset=\"?expert\"><b/></a></t>" << "<t><a><b/></a></t>";
        QTest::newRow("ifset expert, normal run")
            << false << "<t><a ifset=\"?expert\"><b/></a><c/></t>" << "<t><c/></t>";
        // Only the exact lowercase "yes" keeps an element. "no", "Yes" and an empty value all
        // remove it. An element with no `ifset`, like `d`, stays.
        QTest::newRow("ifset no, Yes, empty")
            << true << "<t><a ifset=\"no\"/><b ifset=\"Yes\"/><c ifset=\"\"/><d/></t>"
            << "<t><d/></t>";
        // An element named `legacy` is removed whatever its `ifset` says, together with its
        // children.
        QTest::newRow("legacy goes even when set")
            << true << "<t><legacy ifset=\"yes\"><x/></legacy><y/></t>" << "<t><y/></t>";
        // In a normal run `?expert` turns into "no" and `?!expert` into "yes". Only `c` survives,
        // and it loses its `ifset` attribute.
        QTest::newRow("nested failure inside a kept element")
            << false << "<t><a><b ifset=\"?expert\"/><c ifset=\"?!expert\"/></a></t>"
            << "<t><a><c/></a></t>";
        // Filtering starts below the element passed in, so the root keeps its `ifset` even when
        // that is "no".
        QTest::newRow("document element is never judged")
            << false << "<t ifset=\"no\"><a/></t>" << "<t ifset=\"no\"><a/></t>";
        // Three removals in a row must not make the walk skip `c`.
        QTest::newRow("adjacent removals")
            << false << "<t><a ifset=\"no\"/><b ifset=\"no\"/><legacy/><c/></t>"
            << "<t><c/></t>";
    }

    void filter()
    {
        QFETCH(bool, expert);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QDomDocument doc = parse(input);
        // The list mirrors a real run: the expert flag becomes "expert" or "!expert", next to the
        // fixed words.
        useConditions({"!addition", expert ? "expert" : "!expert", "lin64", "!legacy"});
        // The filter compares `ifset` with "yes", so "?" expressions have to be translated first.
        translateAttributes(doc.documentElement());
        filterElements(doc.documentElement());
        QCOMPARE(doc.toString(-1), normalised(expected));
    }

    void defaultDirs_data()
    {
        QTest::addColumn<QString>("master");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // The expected rows expand a leading tilde with `HOME`, read at data time.
        QString const home = QString::fromLocal8Bit(qgetenv("HOME"));
        // The `default` child becomes the `default` attribute, with "~" turned into `HOME`, and
        // the text of the `text` child becomes the element's own text.
        QTest::newRow("caption and tilde default")
            << "" << "<t><directory><text>Destination</text><default>~/soft</default></directory></t>"
            << QString("<t><directory default=\"%1/soft\">Destination</directory></t>").arg(home);
        QTest::newRow("tilde inside a path stays")
            << "" << "<t><directory><default>/opt/x~y</default></directory></t>"
            << "<t><directory default=\"/opt/x~y\"/></t>";
        QTest::newRow("only the leading tilde is home")
            << "" << "<t><directory><default>~/a~b</default></directory></t>"
            << QString("<t><directory default=\"%1/a~b\"/></t>").arg(home);
        // With no `default` child, the value of `masterDirPath` ("/srv" here) fills the attribute.
        QTest::newRow("no default gets masterDirPath")
            << "/srv" << "<t><directory><text>Core</text></directory></t>"
            << "<t><directory default=\"/srv\">Core</directory></t>";
        QTest::newRow("empty default element gets masterDirPath")
            << "/srv" << "<t><directory><default/></directory></t>"
            << "<t><directory default=\"/srv\"/></t>";
        QTest::newRow("default element overrides the attribute")
            << "" << "<t><directory default=\"/old\"><default>/new</default></directory></t>"
            << "<t><directory default=\"/new\"/></t>";
        // Children other than `text` and `default` are dropped. An existing attribute stays when
        // there is no `default` child and `masterDirPath` is empty.
        QTest::newRow("other children dropped, nested rows")
            << "" << "<t><p><directory default=\"/a\"><junk/><text>T</text></directory></p></t>"
            << "<t><p><directory default=\"/a\">T</directory></p></t>";
        QTest::newRow("empty text element moves nothing")
            << "" << "<t><directory default=\"/a\"><text/></directory></t>"
            << "<t><directory default=\"/a\"/></t>";
    }

    void defaultDirs()
    {
        QFETCH(QString, master);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        masterDirPath = master;
        QDomDocument doc = parse(input);
        patchDefaultDirs(doc.documentElement());
        QCOMPARE(doc.toString(-1), normalised(expected));
    }

    void masterDir_data()
    {
        QTest::addColumn<QString>("programDir");
        QTest::addColumn<QString>("master");
        QTest::addColumn<QString>("word");
        // The master directory is the parent of the nearest enclosing path part named exactly
        // "velx-7.1". Finding one adds "addition" and missing it adds "!addition". Example:
        // "/a/velx-7.1/b/c" gives "/a".
        QTest::newRow("deep inside") << "/a/velx-7.1/b/c" << "/a" << "addition";
        QTest::newRow("bin directory") << "/opt/velx-7.1/bin" << "/opt" << "addition";
        // The part found is the one closest to the program directory, so the master becomes
        // "/x/velx-7.1/y", not "/x".
        QTest::newRow("nearest enclosing counts")
            << "/x/velx-7.1/y/velx-7.1/bin" << "/x/velx-7.1/y" << "addition";
        // Names that differ in a suffix or in letter case do not match, and `masterDirPath` stays
        // empty.
        QTest::newRow("similar name") << "/a/velx-7.1x/bin" << "" << "!addition";
        QTest::newRow("letter case") << "/a/VELX-7.1/bin" << "" << "!addition";
        QTest::newRow("outside") << "/usr/bin" << "" << "!addition";
    }

    void masterDir()
    {
        QFETCH(QString, programDir);
        QFETCH(QString, master);
        QFETCH(QString, word);
        setAppDirOverride(programDir);
        setConditions(false);
        QCOMPARE(masterDirPath, master);
        // The list order is fixed: the addition word, the expert word (here "!expert" from
        // `false`), then "lin64" and "!legacy".
        QCOMPARE(conditions, QStringList({word, "!expert", "lin64", "!legacy"}));
    }

    void wholeRunIsStableWhenRepeated()
    {
        // "/usr/bin" lies outside any match, so the run gets "!addition".
        setAppDirOverride("/usr/bin");
        QString const xml = "<task><page template=\"title\" ignore=\"?addition\"/>"
                            "<page template=\"os\" ifset=\"?expert|lin64:addition\"/>"
                            "<page template=\"directories\"><directory><text>D</text>"
                            "<default>/opt</default></directory></page></task>";
        QDomDocument doc = parse(xml);
        taskPreProc(true, doc);
        QString const once = doc.toString(-1);
        // In the expected result `?addition` becomes "no". `?expert|lin64:addition` holds through
        // "expert", so that page stays and loses its `ifset`. The directory is folded.
        QCOMPARE(once, normalised("<task><page template=\"title\" ignore=\"no\"/>"
                                  "<page template=\"os\"/>"
                                  "<page template=\"directories\"><directory default=\"/opt\">D"
                                  "</directory></page></task>"));
        QDomDocument again = parse(xml);
        taskPreProc(true, again);
        QCOMPARE(again.toString(-1), once);
        // `conditions` is reset only after the test function ends, and after two runs it holds
        // "expert" twice.
        QCOMPARE(conditions.count("expert"), 2);
    }

    void deepTreeCostsNoStack_data()
    {
        QTest::addColumn<int>("levels");
        // These depths would exhaust a thread stack under one recursive call per level, so passing
        // them shows that the walk is not recursive.
        QTest::newRow("20,000 deep") << 20000;
        QTest::newRow("50,000 deep") << 50000;
        QTest::newRow("200,000 deep") << 200000;
    }

    void deepTreeCostsNoStack()
    {
        QFETCH(int, levels);
        setAppDirOverride("/usr/bin");
        QDomDocument doc;
        QDomElement x = deepTask(doc, levels);
        taskPreProc(true, doc);
        QCOMPARE(x.attribute("c"), QString("yes"));
        QDomElement const innermost = x.parentNode().toElement();
        // `y` translates to "no" and `legacy` is removed, leaving only `x` in the innermost
        // element.
        QCOMPARE(innermost.childNodes().count(), 1); // y and legacy cut out
        // The sibling after the chain is also translated, so the walk climbs back out of the full
        // depth.
        QCOMPARE(doc.documentElement().lastChildElement().attribute("c"), QString("yes"));
        // Tearing the chain down before `doc` goes out of scope keeps its destruction shallow.
        dismantle(doc.documentElement().firstChildElement());
    }

    void emptyDocument()
    {
        QDomDocument doc;
        // A document with no root element must pass through without a crash or any new element.
        taskPreProc(false, doc);
        QVERIFY(doc.documentElement().isNull());
    }

    void deletePatterns_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("pattern");
        // When an item holds exactly one `subdir` anywhere below it, `erase` gets the prefix "(?!"
        // plus the escaped subdir plus ")". Example: "lib/py2.7" with ".*\.pyc" gives
        // "(?!lib/py2\.7).*\.pyc". The C++ literals double each backslash.
        QTest::newRow("dot escaped") << "<c><item><subdir>lib/py2.7</subdir><erase>.*\\.pyc</erase></item></c>"
                                     << "(?!lib/py2\\.7).*\\.pyc";
        QTest::newRow("every special character escaped")
            << "<c><item><subdir>a+(b)[c]$^|?*{d}\\</subdir><erase>x</erase></item></c>"
            << "(?!a\\+\\(b\\)\\[c\\]\\$\\^\\|\\?\\*\\{d\\}\\\\)x";
        QTest::newRow("subdir deeper below the parent")
            << "<c><item><pkg><subdir>s</subdir></pkg><erase>x</erase></item></c>" << "(?!s)x";
        // With no `subdir`, or with two of them, the pattern stays as it was.
        QTest::newRow("no subdir") << "<c><item><erase>x</erase></item></c>" << "x";
        QTest::newRow("two subdirs") << "<c><item><subdir>a</subdir><subdir>b</subdir><erase>x</erase></item></c>"
                                     << "x";
    }

    void deletePatterns()
    {
        QFETCH(QString, input);
        QFETCH(QString, pattern);
        QDomDocument doc = parse(input);
        patchDelPaterns(doc.documentElement());
        QCOMPARE(doc.elementsByTagName("erase").at(0).toElement().text(), pattern);
        // Only a prefixed pattern is checked for validity, since it is the only one whose escaping
        // the code built.
        if (pattern.startsWith("(?!"))
            QVERIFY(QRegularExpression(pattern).isValid());
    }

    // Builds a master directory where "velx-7.1/bin/tool" exists, "velx-7.1/docs" is an empty
    // folder and "velx-7.1/none" is absent.
    void componentAttributes()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QVERIFY(QDir(tmp.path()).mkpath("velx-7.1/bin"));
        QVERIFY(QDir(tmp.path()).mkpath("velx-7.1/docs"));
        QFile marker(tmp.path() + "/velx-7.1/bin/tool");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        masterDirPath = tmp.path();

        QDomDocument doc = parse(
            "<task><page template=\"os\"><item><subdir>velx-7.1/bin</subdir></item></page>"
            "<page template=\"composition\">"
            "<item><subdir>velx-7.1/bin</subdir><verify>tool</verify><check_component>a</check_component></item>"
            "<item><subdir>velx-7.1/docs</subdir><verify>missing</verify></item>"
            "<item><subdir>velx-7.1/none</subdir></item>"
            "<item><subdir>velx-7.1/docs</subdir></item>"
            "<item/></page></task>");
        // Items on the `composition` page get `fixed="yes"` when their subdir exists under
        // `masterDirPath` and any `verify` file exists in it. Otherwise they get "no". `select` is
        // always "no".
        patchComponentAttributes(doc.documentElement());
        QDomNodeList items = doc.documentElement().lastChildElement().elementsByTagName("item");
        QStringList fixed, select;
        for (int i = 0; i < items.count(); ++i) {
            fixed << items.at(i).toElement().attribute("fixed");
            select << items.at(i).toElement().attribute("select");
        }
        QCOMPARE(fixed, QStringList({"yes", "no", "no", "yes", "no"}));
        QCOMPARE(select, QStringList({"no", "no", "no", "no", "no"}));
        QDomElement first = items.at(0).toElement();
        // Once applied, `verify` and `check_component` are removed from the item, and `subdir`
        // stays.
        QVERIFY(first.firstChildElement("verify").isNull());
        QVERIFY(first.firstChildElement("check_component").isNull());
        QVERIFY(!first.firstChildElement("subdir").isNull());
        // Only the composition page is touched.
        QVERIFY(!doc.documentElement().firstChildElement().firstChildElement().hasAttribute("fixed"));
    }
};

// No widgets are involved, so a core application is enough.
QTEST_GUILESS_MAIN(TestSetupTaskPreProc)
#include "tst_setup_taskpreproc.moc"
