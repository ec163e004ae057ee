/*
 * Exercises the component selection page through a Rig that builds the page, puts it in a window
 * when graphical, and feeds it a composition page element plus a text server listing. Small
 * helpers write item XML and listings, so each test states only refs, attributes and rules. The
 * tests cover row building, server and title parsing, and the check_component rules in both
 * directions. They also cover hover help, detection of an existing installation, dependency and
 * selected-ref queries, package choice per operating system, and the single warning for unusable
 * listing lines.
 */
#include "pages/setup_compdata.h"
#include "pages/setup_package.h"
#include "pages/setup_selpage.h"
#include "shell/setup_base.h"
#include "shell/setup_functions.h"
#include "support/box_closer.h"
#include "support/page_window.h"
#include "support/stdout_capture.h"

#include <QApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// One component: ref x gets name "X-name", size 1 KB per letter position, package "pkg-x".
// attrs go on the item, inner inside it (check_component, verify, more name_pattern).
QString item(QString const& ref, QString const& attrs = QString(),
             QString const& inner = QString(), bool package = true)
{
    // The size field is the first letter's place in the alphabet, so "a" gives 1 and "c" gives 3,
    // which the page is expected to show as getSizeString(3000); package false leaves out the
    // default name_pattern so inner can bring its own.
    return QStringLiteral("<item %1><name>%2-name</name><ref>%2</ref><desc>About {b}%2{/b}</desc>"
                          "<size>%3</size><open_url/><subdir>%2</subdir>%4%5</item>")
        .arg(attrs, ref, QString::number(ref.at(0).unicode() - 'a' + 1),
             package ? QStringLiteral("<name_pattern>pkg-%1</name_pattern>").arg(ref) : QString(),
             inner);
}

// Wraps each ref in its own element of the given tag, in list order; names({"tar", "gzip"},
// "check_dependency") gives two check_dependency elements, and an empty list adds nothing.
QString names(QStringList const& refs, QString const& tag)
{
    QString text;
    for (QString const& ref : refs)
        text += QStringLiteral("<%1>%2</%1>").arg(tag, ref);
    return text;
}

// One line per pattern with the same first field, size 1000 and pattern plus ".tgz";
// skippedLinesOneWarning expects each such line to become one 1000-byte chunk of the matching
// package.
QString listingFor(QStringList const& patterns)
{
    QString text = QStringLiteral("total 12\n");
    for (QString const& p : patterns)
        text += QStringLiteral("0123456789abcdef0123456789abcdef 1000 %1.tgz\n").arg(p);
    return text;
}

// The page in a window of its own, created, added and read as the window does it.
struct Rig {
    // graphical picks SetupMode, otherwise AutoMode, and only a graphical rig gets a window;
    // setupPage runs before the first read, and that read's result is dropped, so tests that need
    // it call read again.
    explicit Rig(QString const& body, QString const& listing, bool graphical = true)
        : mode(graphical ? SetupMode : AutoMode), page(&mode)
    {
        if (graphical)
            window = velxtest::pageWindow(page);
        page.setupPage();
        read(body, listing);
    }

    bool read(QString const& body, QString const& listing)
    {
        // Every body is wrapped in a composition page element, so tests pass only the children;
        // reading again on the same rig replaces the earlier components and rows.
        doc.setContent(QStringLiteral("<page template=\"composition\">%1</page>").arg(body));
        return page.readSetupTask2(doc.documentElement(), listing);
    }

    // Returns the first component with that ref, or null if none has it, so with duplicate refs
    // the earlier one is found.
    CCompData* byRef(QString const& ref) const
    {
        for (CCompData* c : page.components)
            if (c->ref == ref)
                return c;
        return nullptr;
    }

    // "a:1 b:0 ..." with each component's select state, in list order.
    QString states() const
    {
        QStringList parts;
        for (CCompData const* c : page.components)
            parts << QStringLiteral("%1:%2").arg(c->ref).arg(c->select);
        return parts.join(QLatin1Char(' '));
    }

    // Same for the rows: 1 checked, 0 not.
    QString rows() const
    {
        QStringList parts;
        for (CCompData const* c : page.components)
            parts << QStringLiteral("%1:%2").arg(c->ref).arg(
                c->selRow->checkState(0) == Qt::Checked ? 1 : 0);
        return parts.join(QLatin1Char(' '));
    }

    // Tests expect this to hold exactly when at least one non-fixed component is selected.
    bool nextEnabled() const { return page.showNextButton() == ButtonEnabled; }

    // Declared before page because the page is built from its address and members are initialised
    // in declaration order.
    int mode;
    CSetupSelPage page;
    // Stays null for console rigs.
    std::unique_ptr<QWidget> window;
    QDomDocument doc;
};

QString const nextShown = QStringLiteral("<next>1</next><back>1</back>");

} // namespace

class TestSetupSelPage : public QObject
{
    Q_OBJECT

private slots:
    void readsRows();
    void serverAndTitle_data();
    void serverAndTitle();
    void firstRowRunsRulesUnconnected();
    void selectionRules_data();
    void selectionRules();
    void spaceKeyRunsRules();
    void hoverShowsDescriptionOrHelp();
    void existingInstallation();
    void newInstallationResets();
    void dependenciesAndSelectedRefs();
    void analyseSelections_data();
    void analyseSelections();
    void analyseMessageShowsNameAsWritten();
    void skippedLinesOneWarning_data();
    void skippedLinesOneWarning();
};

void TestSetupSelPage::readsRows()
{
    QString const body = nextShown + QStringLiteral("<title>Pick</title>")
                         + item("a", "select=\"yes\"") + item("b") + item("c", "select=\"must\"")
                         + item("d", "fixed=\"yes\"");
    Rig rig(body, listingFor({"pkg-a", "pkg-b", "pkg-c", "pkg-d"}));
    ComponentListWidget* tree = rig.page.tree;
    QVERIFY(tree);
    QCOMPARE(tree->columnCount(), 2);
    QCOMPARE(tree->headerItem()->text(0), QStringLiteral("Component"));
    QCOMPARE(tree->headerItem()->text(1), QStringLiteral("Full size"));
    QCOMPARE(tree->topLevelItemCount(), 4);
    QCOMPARE(tree->selectionMode(), QAbstractItemView::NoSelection);
    QCOMPARE(tree->indentation(), 0);

    QStringList const refs{"a", "b", "c", "d"};
    for (int i = 0; i < refs.size(); ++i) {
        CCompData* c = rig.page.components.at(i);
        QTreeWidgetItem* row = tree->topLevelItem(i);
        QCOMPARE(c->selRow, row);
        QCOMPARE(row->text(0), refs.at(i) + "-name");
        // Row i belongs to the (i + 1)th letter, so its size is (i + 1) * 1000; the UserRole value
        // is the index into components, which hovering reads back.
        QCOMPARE(row->text(1), getSizeString(qint64(i + 1) * 1000));
        QCOMPARE(row->textAlignment(1), int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(row->data(0, Qt::UserRole).toInt(), i);
        // Each component starts with its first package chosen, here its single pkg-x pattern.
        QCOMPARE(c->chosen, c->packages.value(0));
    }
    // Rows marked yes, must or fixed start checked; b has no select attribute and starts
    // unchecked.
    QCOMPARE(rig.rows(), QStringLiteral("a:1 b:0 c:1 d:1"));
    // The fixed row is checked but cannot be toggled or even enabled; a plain row can.
    QCOMPARE(tree->topLevelItem(3)->flags(), Qt::NoItemFlags);
    QCOMPARE(tree->topLevelItem(1)->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    QCOMPARE(tree->currentItem(), tree->topLevelItem(0));
    // The fixed component is never counted.
    QCOMPARE(rig.page.totalLabel->text(),
             "Total 2 component(s) selected for installation, " + getSizeString(4000));
    QVERIFY(rig.nextEnabled());

    // A second read replaces list and rows.
    rig.read(nextShown + item("e"), listingFor({"pkg-e"}));
    // e has no select attribute, so nothing is selected, the total is zero and next is off.
    QCOMPARE(rig.page.components.size(), 1);
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(rig.page.totalLabel->text(),
             "Total 0 component(s) selected for installation, " + getSizeString(0));
    QVERIFY(!rig.nextEnabled());
}

void TestSetupSelPage::serverAndTitle_data()
{
    QTest::addColumn<QString>("elements");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("ok");

    // With no server, or one that is only whitespace, the page falls back to the built-in base URL
    // with a slash added; a given server is trimmed.
    QString const builtIn = CSetupBase::setupBaseURL() + "/";
    // The title is trimmed, {b} becomes an HTML tag and the double space collapses to one.
    QTest::newRow("both") << "<server> https://h/p/ </server><title>{b}Choose{/b}  it</title>"
                          << "https://h/p/" << "<b>Choose</b> it" << true;
    QTest::newRow("no server") << "<title>T</title>" << builtIn << "T" << true;
    QTest::newRow("empty server") << "<server> </server><title>T</title>" << builtIn << "T" << true;
    // Without a title the read fails and the title label shows XML error, yet the server is still
    // taken.
    QTest::newRow("no title") << "<server>s</server>" << "s" << "XML error" << false;
}

void TestSetupSelPage::serverAndTitle()
{
    QFETCH(QString, elements);
    QFETCH(QString, server);
    QFETCH(QString, title);
    QFETCH(bool, ok);
    // The first, empty read is ignored; the read on the next line is the one whose result is
    // compared.
    Rig rig{QString(), QString()};
    QCOMPARE(rig.read(elements + item("a"), listingFor({"pkg-a"})), ok);
    QCOMPARE(rig.page.server, server);
    QCOMPARE(rig.page.titleLabel->text(), title);

    // The console page reads the same server and component but builds no tree.
    Rig console(elements + item("a"), listingFor({"pkg-a"}), false);
    QCOMPARE(console.page.server, server);
    QVERIFY(!console.page.tree);
    QCOMPARE(console.page.components.size(), 1);
}

// The build runs the rules for the first row before any connection exists: only the
// components that name it directly are deselected.
void TestSetupSelPage::firstRowRunsRulesUnconnected()
{
    // b and d name a, and c names b; with a unselected in row 0, b and d drop to 0 while c keeps
    // yes, because the chain through b is not followed without connections, leaving c alone at
    // 3000.
    QString const body = nextShown + item("a") + item("b", "select=\"yes\"", names({"a"}, "check_component"))
                         + item("c", "select=\"yes\"", names({"b"}, "check_component"))
                         + item("d", "select=\"must\"", names({"a"}, "check_component"));
    Rig rig(body, listingFor({"pkg-a", "pkg-b", "pkg-c", "pkg-d"}));
    QCOMPARE(rig.states(), QStringLiteral("a:0 b:0 c:1 d:0"));
    QCOMPARE(rig.rows(), QStringLiteral("a:0 b:0 c:1 d:0"));
    QCOMPARE(rig.page.totalLabel->text(),
             "Total 1 component(s) selected for installation, " + getSizeString(3000));
}

void TestSetupSelPage::selectionRules_data()
{
    QTest::addColumn<QStringList>("actions");   // "+x" checks, "-x" unchecks x's row
    QTest::addColumn<QString>("states");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<int>("count");

    // a names b, b names e; m is a must that names e; h names m; f is fixed, g names f;
    // k names f.
    QTest::newRow("initial") << QStringList() << "z:1 a:0 b:0 e:0 m:2 h:0 f:0 g:0"
                             << "z:1 a:0 b:0 e:0 m:1 h:0 f:1 g:0" << 2;
    // Checking a checks b, which a names, but not e, which b names; count 4 is z, a, b and the
    // must m.
    QTest::newRow("check selects companions one level deep")
        << QStringList{"+a"} << "z:1 a:1 b:1 e:0 m:2 h:0 f:0 g:0"
        << "z:1 a:1 b:1 e:0 m:1 h:0 f:1 g:0" << 4;
    // Unchecking e deselects b and m, which name it, and the unchecked b row in turn deselects a;
    // only z remains, count 1.
    QTest::newRow("uncheck deselects everything that names it")
        << QStringList{"+a", "+e", "-e"} << "z:1 a:0 b:0 e:0 m:0 h:0 f:0 g:0"
        << "z:1 a:0 b:0 e:0 m:0 h:0 f:1 g:0" << 1;
    // A must row the user unchecks is checked again and keeps select 2.
    QTest::newRow("must row stays checked")
        << QStringList{"-m"} << "z:1 a:0 b:0 e:0 m:2 h:0 f:0 g:0"
        << "z:1 a:0 b:0 e:0 m:1 h:0 f:1 g:0" << 2;
    // Checking h, which names m, lets m's row be unchecked: m becomes 0, and h, which names m, is
    // deselected as well.
    QTest::newRow("must becomes yes when named by a checked row")
        << QStringList{"+h", "-m"} << "z:1 a:0 b:0 e:0 m:0 h:0 f:0 g:0"
        << "z:1 a:0 b:0 e:0 m:0 h:0 f:1 g:0" << 1;
    // g names the fixed f; checking g leaves f's select at 0 and its row checked, so count 3 is z,
    // m and g.
    QTest::newRow("fixed companion untouched")
        << QStringList{"+g"} << "z:1 a:0 b:0 e:0 m:2 h:0 f:0 g:1"
        << "z:1 a:0 b:0 e:0 m:1 h:0 f:1 g:1" << 3;
    QTest::newRow("uncheck then check again")
        << QStringList{"-z", "+z"} << "z:1 a:0 b:0 e:0 m:2 h:0 f:0 g:0"
        << "z:1 a:0 b:0 e:0 m:1 h:0 f:1 g:0" << 2;
    // Unchecking e drops the must m that names it; with z also off only the fixed f row stays
    // checked and count is 0.
    QTest::newRow("nothing but fixed") << QStringList{"+e", "-e", "-z"}
                                       << "z:0 a:0 b:0 e:0 m:0 h:0 f:0 g:0"
                                       << "z:0 a:0 b:0 e:0 m:0 h:0 f:1 g:0" << 0;
}

void TestSetupSelPage::selectionRules()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, states);
    QFETCH(QString, rows);
    QFETCH(int, count);

    QString const cc = "check_component";
    QString const body = nextShown + item("z", "select=\"yes\"")
                         + item("a", QString(), names({"b"}, cc)) + item("b", QString(), names({"e"}, cc))
                         + item("e") + item("m", "select=\"must\"", names({"e"}, cc))
                         + item("h", QString(), names({"m"}, cc)) + item("f", "fixed=\"yes\"")
                         + item("g", QString(), names({"f"}, cc));
    Rig rig(body, listingFor({"pkg-z", "pkg-a", "pkg-b", "pkg-e", "pkg-m", "pkg-h", "pkg-f",
                              "pkg-g"}));
    for (QString const& action : actions) {
        CCompData* c = rig.byRef(action.mid(1));
        QVERIFY(c);
        // Setting a row's check state from code is expected to run the same rules as a click, as
        // the follow-on changes in the table show.
        c->selRow->setCheckState(0, action.startsWith('+') ? Qt::Checked : Qt::Unchecked);
    }
    QCOMPARE(rig.states(), states);
    QCOMPARE(rig.rows(), rows);
    qint64 size = 0;
    // The expected total skips fixed components, so f never adds to it.
    for (CCompData const* c : rig.page.components)
        size += !c->fixed && c->isSelected() ? c->size : 0;
    QCOMPARE(rig.page.totalLabel->text(),
             QStringLiteral("Total %1 component(s) selected for installation, ").arg(count)
                 + getSizeString(size));
    QCOMPARE(rig.nextEnabled(), count > 0);
}

// The user's key goes through the same rules as the program's row changes.
void TestSetupSelPage::spaceKeyRunsRules()
{
    // a names b, so space on a should check both and space on b should clear both.
    Rig rig(nextShown + item("a", QString(), names({"b"}, "check_component")) + item("b"),
            listingFor({"pkg-a", "pkg-b"}));
    // The tree needs a shown, exposed window and focus before keyClick reaches it.
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    ComponentListWidget* tree = rig.page.tree;
    tree->setFocus();

    tree->setCurrentItem(rig.byRef("a")->selRow);
    QTest::keyClick(tree, Qt::Key_Space);
    QCOMPARE(rig.states(), QStringLiteral("a:1 b:1"));
    QCOMPARE(rig.rows(), QStringLiteral("a:1 b:1"));
    QVERIFY(rig.nextEnabled());

    tree->setCurrentItem(rig.byRef("b")->selRow);
    QTest::keyClick(tree, Qt::Key_Space);
    QCOMPARE(rig.states(), QStringLiteral("a:0 b:0"));
    QVERIFY(!rig.nextEnabled());
}

void TestSetupSelPage::hoverShowsDescriptionOrHelp()
{
    Rig rig(nextShown + item("a") + item("b"), listingFor({"pkg-a", "pkg-b"}));
    // An empty install path means a new installation, which makes help text 0 the fallback.
    rig.page.setInstMode(QString());
    rig.window->resize(600, 400);
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    ComponentListWidget* tree = rig.page.tree;
    QTreeWidgetItem* current = tree->currentItem();

    // Sends a plain mouse move to the viewport, with no button pressed, which is where the tree
    // tracks hovering.
    auto const moveTo = [tree](QPoint const& pos) {
        QMouseEvent move(QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &move);
    };
    // Hovering a row shows its description with {b} turned into HTML and records the row as
    // hovered, but leaves the current item alone.
    moveTo(tree->visualItemRect(rig.byRef("b")->selRow).center());
    QCOMPARE(rig.page.infoLabel->text(), QStringLiteral("About <b>b</b>"));
    QCOMPARE(tree->hovered, rig.byRef("b")->selRow);
    QCOMPARE(tree->currentItem(), current);

    // A point near the bottom of the 400-pixel-high window lies below both rows, so the label
    // falls back to the help text.
    moveTo(QPoint(5, tree->viewport()->height() - 2));
    QCOMPARE(rig.page.infoLabel->text(), rig.page.helpTexts.at(0));
    QVERIFY(rig.page.helpTexts.at(0).startsWith("Select components you want to install.\n\n"));

    // A row whose index leads to no component.
    rig.byRef("a")->selRow->setData(0, Qt::UserRole, 7);
    // Index 7 is past the two components, so the label reports the bad index instead of reading
    // beyond the list.
    moveTo(tree->visualItemRect(rig.byRef("a")->selRow).center());
    QCOMPARE(rig.page.infoLabel->text(), QStringLiteral("Wrong index!"));
}

void TestSetupSelPage::existingInstallation()
{
    // Sets up velx-7.1 holding bin/velx, a docs folder without index.html, and tools-dir with
    // nothing in it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString const base = dir.path();
    for (QString const& path : QStringList{"velx-7.1/bin", "docs", "tools-dir"})
        QVERIFY(QDir(base).mkpath(path));
    QFile file(base + "/velx-7.1/bin/velx");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // core: sub-folder and both verify paths; docs: lacks one; tools: no sub-folder;
    // root: empty sub-folder; bare: sub-folder, no verify list.
    QString const body =
        nextShown
        + QStringLiteral("<item select=\"must\"><name>core</name><ref>core</ref><desc>d</desc><size>1</size>"
                         "<subdir>velx-7.1</subdir><name_pattern>pkg-core</name_pattern>"
                         "<verify>bin/velx</verify><verify>bin</verify></item>"
                         "<item select=\"yes\"><name>docs</name><ref>docs</ref><desc>d</desc><size>2</size>"
                         "<subdir>docs</subdir><name_pattern>pkg-docs</name_pattern>"
                         "<verify>index.html</verify></item>"
                         "<item><name>tools</name><ref>tools</ref><desc>d</desc><size>3</size>"
                         "<subdir>tools</subdir><name_pattern>pkg-tools</name_pattern></item>"
                         "<item><name>root</name><ref>root</ref><desc>d</desc><size>4</size>"
                         "<subdir></subdir><name_pattern>pkg-root</name_pattern>"
                         "<verify>velx-7.1/bin/velx</verify></item>"
                         "<item><name>bare</name><ref>bare</ref><desc>d</desc><size>5</size>"
                         "<subdir>tools-dir</subdir><name_pattern>pkg-bare</name_pattern></item>");
    QStringList const patterns{"pkg-core", "pkg-docs", "pkg-tools", "pkg-root", "pkg-bare"};
    Rig rig(body, listingFor(patterns));
    // Subdirs and verify paths are resolved from the parent of this path, which is why root's
    // empty subdir finds velx-7.1/bin/velx.
    rig.page.setInstMode(base + "/velx-7.1");

    // core has its folder and both verify paths, root passes its verify path from the base and
    // bare has its folder and nothing to verify, so those three become fixed; every select, docs'
    // yes included, is cleared.
    QCOMPARE(rig.states(), QStringLiteral("core:0 docs:0 tools:0 root:0 bare:0"));
    QCOMPARE(rig.rows(), QStringLiteral("core:1 docs:0 tools:0 root:1 bare:1"));
    for (CCompData const* c : rig.page.components) {
        bool const installed = c->ref == "core" || c->ref == "root" || c->ref == "bare";
        QCOMPARE(c->fixed, installed);
        QCOMPARE(c->selRow->flags(), installed ? Qt::NoItemFlags
                                               : Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    QCOMPARE(rig.page.infoLabel->text(), rig.page.helpTexts.at(1));
    QVERIFY(rig.page.helpTexts.at(1).endsWith(
        "\n\nComponents that have been already installed are shown selected but will not be "
        "reinstalled."));
    // Fixed components count for nothing, so the total stays 0 and next is off until tools is
    // checked, giving 1 component at 3000.
    QCOMPARE(rig.page.totalLabel->text(),
             "Total 0 component(s) selected for installation, " + getSizeString(0));
    QVERIFY(!rig.nextEnabled());

    rig.byRef("tools")->selRow->setCheckState(0, Qt::Checked);
    QCOMPARE(rig.page.totalLabel->text(),
             "Total 1 component(s) selected for installation, " + getSizeString(3000));
    QVERIFY(rig.nextEnabled());

    // The console page knows the same, without rows.
    Rig console(body, listingFor(patterns), false);
    // The trailing slash gives the same result as the graphical rig.
    console.page.setInstMode(base + "/velx-7.1/");
    QCOMPARE(console.states(), QStringLiteral("core:0 docs:0 tools:0 root:0 bare:0"));
    QCOMPARE(console.byRef("root")->fixed, true);
    QCOMPARE(console.byRef("docs")->fixed, false);
}

// Back to a new installation: each row to its initial state in list order, so an
// unselected component deselects one that names it and comes earlier.
void TestSetupSelPage::newInstallationResets()
{
    QString const body = nextShown + item("a", "select=\"yes\"", names({"b"}, "check_component"))
                         + item("b") + item("c", "select=\"yes\"", names({"b"}, "check_component"))
                         + item("d", "select=\"must\"");
    Rig rig(body, listingFor({"pkg-a", "pkg-b", "pkg-c", "pkg-d"}));
    QTemporaryDir dir;
    // Only a folder named a exists, and a has no verify list, so a alone is found installed.
    QVERIFY(QDir(dir.path()).mkpath("a"));
    rig.page.setInstMode(dir.path() + "/velx-7.1");
    QVERIFY(rig.byRef("a")->fixed);

    // a ends at 0 because b, which a names, is restored to unselected after a; fixed flags and
    // disabled rows are undone for every component.
    rig.page.setInstMode(QString());
    QCOMPARE(rig.states(), QStringLiteral("a:0 b:0 c:1 d:2"));
    QCOMPARE(rig.rows(), QStringLiteral("a:0 b:0 c:1 d:1"));
    for (CCompData const* c : rig.page.components) {
        QVERIFY(!c->fixed);
        QCOMPARE(c->selRow->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    QCOMPARE(rig.page.infoLabel->text(), rig.page.helpTexts.at(0));
}

void TestSetupSelPage::dependenciesAndSelectedRefs()
{
    // Dependencies come from selected components in list order with duplicates kept: a gives tar
    // and gzip, c gives tar, and b's make is left out because b is unselected.
    QString const dep = "check_dependency";
    QString const body = nextShown + item("a", "select=\"yes\"", names({"tar", "gzip"}, dep))
                         + item("b", QString(), names({"make"}, dep))
                         + item("c", "select=\"must\"", names({"tar"}, dep))
                         + item("a", QString(), QString());
    Rig rig(body, listingFor({"pkg-a", "pkg-b", "pkg-c"}), false);
    QCOMPARE(rig.page.getDependencies(), (QStringList{"tar", "gzip", "tar"}));

    // The last component of a ref answers for it.
    QVERIFY(!rig.page.isSelected(QStringLiteral("a")));
    QVERIFY(rig.page.isSelected(QStringLiteral("c")));
    // An empty ref counts as selected, an unknown one does not.
    QVERIFY(rig.page.isSelected(QString()));
    QVERIFY(!rig.page.isSelected(QStringLiteral("nobody")));
    QVERIFY(rig.page.isSelected(QStringList{"x", "a"}));
    QVERIFY(!rig.page.isSelected(QStringList{"b", "A"}));
    QVERIFY(rig.page.isSelected(QStringList()));

    QVERIFY(!rig.page.hasDevel());
    // Marking the selected components as prerelease is what makes hasDevel true.
    for (CCompData* c : rig.page.components)
        c->prerelease = c->isSelected();
    QVERIFY(rig.page.hasDevel());
}

void TestSetupSelPage::analyseSelections_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("os");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("chosen");    // pattern per component, "-" for none
    QTest::addColumn<QString>("message");

    // Three os-tagged patterns: any Debian, Ubuntu 22, and any Ubuntu that applies only while b is
    // selected.
    QString const pkgs = "<name_pattern os=\"debian * *\">deb</name_pattern>"
                         "<name_pattern os=\"ubuntu 22 *\">ubu</name_pattern>"
                         "<name_pattern ref=\"b\" os=\"ubuntu * *\">ubu-b</name_pattern>";
    // On Ubuntu 22.04 with b selected, a is expected to take ubu-b over the Ubuntu 22 pattern, and
    // b keeps its own pkg-b.
    QTest::newRow("best system and refs")
        << item("a", "select=\"yes\"", pkgs, false) + item("b", "select=\"yes\"") << "Ubuntu 22.04 x86_64"
        << 0 << "ubu-b pkg-b" << QString();
    // With b unselected, ubu-b is out of the running and a takes ubu.
    QTest::newRow("refs not selected never chosen")
        << item("a", "select=\"yes\"", pkgs, false) + item("b") << "Ubuntu 22.04 x86_64" << 0
        << "ubu pkg-b" << QString();
    // a has no name_pattern at all, so the result is -1 and the message names a by its display
    // name; b shows deb.
    QTest::newRow("no packages")
        << item("a", "select=\"yes\"", QString(), false) + item("b", "select=\"yes\"", pkgs, false)
        << "Debian 12" << -1 << "- deb"
        << "No download packages are found for \"a-name\" (setup misconfiguration).";
    // a's only pattern is for suse, so on Fedora none fits: the result is -2 and c keeps its first
    // pattern deb, since the run stops at a.
    QTest::newRow("none eligible stops there")
        << item("b", "select=\"yes\"")
               + item("a", "select=\"yes\"", "<name_pattern os=\"suse\">s</name_pattern>", false)
               + item("c", "select=\"yes\"", pkgs, false)
        << "Fedora 39" << -2 << "pkg-b s deb"
        << "No download packages can be identified for \"a-name\" (setup misconfiguration).";
    // Unselected components are not analysed, so b keeps its first pattern deb even on Ubuntu.
    QTest::newRow("unselected keep their choice")
        << item("a", QString(), QString(), false) + item("b", QString(), pkgs, false) << "Ubuntu 22"
        << 0 << "- deb" << QString();
}

void TestSetupSelPage::analyseSelections()
{
    QFETCH(QString, body);
    QFETCH(QString, os);
    QFETCH(int, result);
    QFETCH(QString, chosen);
    QFETCH(QString, message);

    // The listing carries every pattern the rows use, so each one appears on the server.
    Rig rig(body, listingFor({"pkg-a", "pkg-b", "deb", "ubu", "ubu-b", "s"}), false);
    rig.page.os = os;
    // In console mode a problem is expected on standard output with a "*** " prefix; simplified
    // flattens the line breaks before comparing.
    StdoutCapture capture;
    QCOMPARE(rig.page.analyseSelections(), result);
    QString const printed = QString::fromLatin1(capture.finish()).simplified();

    QStringList got;
    for (CCompData const* c : rig.page.components)
        got << (c->chosen ? c->chosen->pattern : QStringLiteral("-"));
    QCOMPARE(got.join(' '), chosen);
    if (message.isEmpty())
        QCOMPARE(printed, QString());
    else
        QCOMPARE(printed, "*** " + message);
}

void TestSetupSelPage::analyseMessageShowsNameAsWritten()
{
    // The name holds escaped markup, so after parsing it reads a <b>bold</b>.
    QString const body = nextShown
                         + QStringLiteral("<item select=\"yes\"><name>a &lt;b&gt;bold&lt;/b&gt;</name>"
                                          "<ref>a</ref><desc>d</desc><size>1</size><subdir>a</subdir>"
                                          "</item>");
    // The graphical page is expected to show the error in a box whose text keeps the name as
    // written, tags and all.
    Rig rig(body, QString());
    velxtest::BoxCloser closer;
    QCOMPARE(rig.page.analyseSelections(), -1);
    QCOMPARE(closer.shown,
             QStringList{"Setup Error: No download packages are found for \"a <b>bold</b>\" "
                         "(setup misconfiguration)."});
}

// Every line a package would take but whose name is not plain is skipped; the user gets
// one warning for all of them, before the page can be used, naming the first few.
void TestSetupSelPage::skippedLinesOneWarning_data()
{
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QStringList>("shown");      // in the warning, as it shows them
    QTest::addColumn<QStringList>("printed");    // on standard error only
    QTest::addColumn<QStringList>("notFound");   // patterns reported as missing

    // Every listing line starts with this same first field.
    QString const sum = QStringLiteral("0123456789abcdef0123456789abcdef ");
    // Two plain lines give both packages a usable file; the lines that follow are the skipped
    // ones.
    QString hostile = sum + "1000 pkg-a.tgz\n" + sum + "1000 pkg-b.tgz\n";
    QStringList shown;
    QStringList printed;
    QStringList const forms{"pkg-a/../../etc/x%1", "pkg-b;touch%1", "pkg-a'%1",
                            QString("pkg-b\x1b]0;%1\x07"), "pkg-a%1.tgz\r", "pkg-b\\%1"};
    QStringList const escaped{"pkg-a/../../etc/x%1", "pkg-b;touch%1", "pkg-a'%1",
                              "pkg-b\\x1b]0;%1\\x07", "pkg-a%1.tgz\\r", "pkg-b\\\\%1"};
    // Each of the 24 rounds adds a name that starts with a package pattern and one prefixed zz;
    // the first five names are expected in the warning, the other 19 on standard error, written
    // with escapes as in escaped.
    for (int i = 0; i < 24; ++i) {
        hostile += sum + "10 " + forms.at(i % forms.size()).arg(i) + "\n";
        // Names no package takes are never reported.
        hostile += sum + "10 zz" + forms.at(i % forms.size()).arg(i) + "\n";
        (i < 5 ? shown : printed) << escaped.at(i % escaped.size()).arg(i);
    }
    QTest::newRow("24 hostile names") << hostile << shown << printed << QStringList();

    // Markup in a name is shown as written, never rendered.
    QStringList const markup{"pkg-a<b>bold</b>", "pkg-b&amp;x", "pkg-a&lt;i&gt;", "pkg-b<br>n",
                             "pkg-a<font_color=red>x"};
    // All five markup names fit in the warning, so nothing is expected on standard error.
    QString marked = sum + "1000 pkg-a.tgz\n" + sum + "1000 pkg-b.tgz\n";
    for (QString const& name : markup)
        marked += sum + "10 " + name + "\n";
    QTest::newRow("markup in names") << marked << markup << QStringList() << QStringList();

    // The carriage return stays part of the last field, so no name is plain.
    QString const crlf = "total 12\r\n" + sum + "1000 pkg-a.tgz\r\n"
                         + "-rw-r--r-- 1 velx velx 2000 Mar 13 2019 pkg-b.tgz\r\n";
    // With CRLF line ends the carriage return stays in each name, so both lines are skipped, shown
    // with \r, and both patterns are then reported missing.
    QTest::newRow("CRLF listing") << crlf << QStringList{"pkg-a.tgz\\r", "pkg-b.tgz\\r"}
                                  << QStringList() << QStringList{"pkg-a", "pkg-b"};
}

void TestSetupSelPage::skippedLinesOneWarning()
{
    QFETCH(QString, listing);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, printed);
    QFETCH(QStringList, notFound);

    // The closer and the capture must exist before the rig, because the warning comes while the
    // page is built and read.
    velxtest::BoxCloser closer;
    StdoutCapture errors(STDERR_FILENO);
    Rig rig(nextShown + item("a") + item("b"), listing);
    QString const stderrText = QString::fromLocal8Bit(errors.finish());

    // The warning reads as written: the names in quotes as printed, no entity, no markup.
    QStringList const warnings = closer.shown.filter("server listing");
    // Exactly one box mentions the listing, however many lines were skipped.
    QCOMPARE(warnings.size(), 1);
    QVERIFY(closer.shown.first().contains("of the server listing were skipped"));
    QStringList quoted;
    for (QString const& name : shown)
        quoted << '"' + name + '"';
    QString expected = QStringLiteral("Error: %1 line(s) of the server listing were skipped: a file "
                                      "name there may hold only letters, digits, \".\", \"_\", "
                                      "\"+\" and \"-\", or be an http or https address that ends "
                                      "in such a name.\nSkipped: ")
                           .arg(shown.size() + printed.size())
                       + quoted.join(", ");
    if (!printed.isEmpty())
        expected += QStringLiteral(" and %1 more (listed on standard error)").arg(printed.size());
    // The full text gives the count of all skipped lines, up to five quoted names, and the rest as
    // a number listed on standard error.
    QCOMPARE(warnings.first(), expected + '.');
    // Each remaining name appears on standard error once, quoted and on its own line; names
    // already in the warning never do.
    for (QString const& name : printed)
        QCOMPARE(stderrText.count("\"" + name + "\"\n"), 1);
    for (QString const& name : shown)
        QVERIFY2(!stderrText.contains("\"" + name + "\""), qPrintable(name));
    // zz lines match no package and are never mentioned.
    QVERIFY(!stderrText.contains("zzpkg"));

    QStringList missing;
    for (QString const& pattern : notFound)
        missing << QStringLiteral("Error: Error: pattern \"%1\" not found on server.").arg(pattern);
    // Each missing pattern gets its own box after the warning, hence texts.mid(1).
    QCOMPARE(closer.texts.mid(1), missing);
    // With no missing pattern each package has one 1000-byte chunk from its plain line; otherwise
    // it has none.
    for (CCompData const* c : rig.page.components) {
        QCOMPARE(c->chosen->chunks.size(), notFound.isEmpty() ? 1 : 0);
        QCOMPARE(c->chosen->total, notFound.isEmpty() ? qint64(1000) : qint64(0));
    }
}

QTEST_MAIN(TestSetupSelPage)

#include "tst_setup_selpage.moc"
