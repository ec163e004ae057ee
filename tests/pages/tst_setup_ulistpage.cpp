/*
 * Checks CSetupUListPage, which lines up the update list a server sends against the restore list
 * of installed updates, shows the result as a table of check boxes, and builds download and
 * restore lists from the ticks. Fixtures come from short spec strings: parseSpec turns them into
 * Tokens, fillServerRecord makes update records from those, serverListText gives the server's XML,
 * and writeRestoreList writes restores.xml. makePage builds a page the way the window does and
 * feeds it a task; each test then calls setupUpdates and compares rowsOf, actionsOf, counts,
 * buttons and error texts. A timer closes every modal message box and keeps its title in
 * boxTitles.
 */
#include "pages/setup_ulistpage.h"
#include "toolkit/qtx_table.h"
#include "update/update_data.h"
#include "update/update_lock.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// One update of a list spec such as "001 002h 003b 004x": h on hold, b blocking,
// x republished (the server's bundle differs from the installed one), d "deemed"
// (restore records), r offered with a restore bundle in a local restore mode list,
// "009=002" an identifier 009 carrying 002's bundle.
struct Token
{
    // The update's identifier: the text before "=" when there is one, otherwise the same as
    // bundleOf.
    QString id;
    // The leading digits after any "=". Date, checksum and size come from them, so "009=002" gives
    // 009 the same bundle as 002.
    QString bundleOf;
    bool onhold = false;
    bool blocking = false;
    bool republished = false;
    bool deemed = false;
    // Set by "r": the record names a restore bundle even outside server mode.
    bool serverRestore = false;
};

QList<Token> parseSpec(QString const& spec)
{
    QList<Token> tokens;
    // Words are split on blanks, and empty parts are skipped, so an empty spec gives no tokens and
    // an empty list.
    for (QString const& word : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        Token t;
        QString rest = word;
        const int eq = rest.indexOf(QLatin1Char('='));
        // "=" is an identifier separator only after at least one character; a leading "=" stays
        // part of rest.
        if (eq > 0) {
            t.id = rest.left(eq);
            rest = rest.mid(eq + 1);
        }
        int digits = 0;
        while (digits < rest.size() && rest.at(digits).isDigit())
            ++digits;
        t.bundleOf = rest.left(digits);
        if (t.id.isEmpty())
            t.id = t.bundleOf;
        // Every character after the digits is a flag letter, in any order. "003rb" sets
        // serverRestore and blocking, and "009=002h" gives id "009", bundleOf "002" and onhold.
        const QString flags = rest.mid(digits);
        t.onhold = flags.contains(QLatin1Char('h'));
        t.blocking = flags.contains(QLatin1Char('b'));
        t.republished = flags.contains(QLatin1Char('x'));
        t.deemed = flags.contains(QLatin1Char('d'));
        t.serverRestore = flags.contains(QLatin1Char('r'));
        tokens.append(t);
    }
    return tokens;
}

QString md5Of(QString const& text)
{
    // Upper-case hex MD5 of the Latin-1 bytes, so each distinct text gives a distinct checksum for
    // a bundle.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

// The server's record of an update; the restore list of server restore mode copies it.
void fillServerRecord(CUpdateItem* item, Token const& t, bool serverMode)
{
    item->id = t.id;
    // The date ends with the bundle digits. The "nodate" row of restoreDirectory finds 002's date
    // element by this exact text.
    item->date = QStringLiteral("2026-03-") + t.bundleOf;
    // The "{b}" markup appears as "<b>" in the window's description label, and raw in a console
    // run's getUpdateDesc.
    item->description = QStringLiteral("Update {b}") + t.id + QStringLiteral("{/b}");
    item->onhold = t.onhold;
    item->blocking = t.blocking;
    // "x" changes the checksum, so a republished update no longer matches the installed record of
    // the same identifier.
    item->checksum = md5Of(QStringLiteral("pck") + t.bundleOf + (t.republished ? "x" : ""));
    // 1000 plus the bundle number, for example 1003 for "003".
    item->size = 1000 + t.bundleOf.toInt();
    item->fullsize = 4000;
    // Restore bundle fields are filled only in server mode or for "r" tokens. clicks checks the
    // size 500 on ".rst" download entries.
    if (serverMode || t.serverRestore) {
        item->rchecksum = md5Of(QStringLiteral("rst") + t.bundleOf);
        item->rsize = 500;
        item->rfullsize = 900;
    }
}

QString serverListText(QString const& spec, bool serverMode)
{
    CUpdateData list;
    for (Token const& t : parseSpec(spec)) {
        auto* item = new CUpdateItem;
        fillServerRecord(item, t, serverMode);
        list.items.append(item);
    }
    // The list serialised as XML, as a server would send it to setupUpdates.
    return list.getXML();
}

bool writeRestoreList(QString const& dir, QString const& spec, bool serverMode)
{
    // dir must end in "/", because the file name is joined to it without a separator.
    if (!QDir().mkpath(dir))
        return false;
    CUpdateData list;
    list.listFileName = QStringLiteral("restores.xml");
    for (Token const& t : parseSpec(spec)) {
        auto* item = new CUpdateItem;
        fillServerRecord(item, t, serverMode);
        if (!serverMode) {
            // Local restore mode: the record describes the restore bundle made here.
            item->checksum = md5Of(QStringLiteral("local") + t.bundleOf);
            item->size = 300;
            item->fullsize = 600;
            item->rchecksum.clear();
            item->rsize = 0;
            item->rfullsize = 0;
        }
        // A "d" token's record gets the description "deemed"; preInstalledCannotBeClicked uses
        // such a record for a pre-installed update.
        if (t.deemed)
            item->description = QStringLiteral("deemed");
        list.items.append(item);
    }
    // writeUpdates returns an empty string when it succeeds, so true means restores.xml was
    // written.
    return list.writeUpdates(dir + QStringLiteral("restores.xml")).isEmpty();
}

QString actionsOf(CUpdateData const* list, bool nonZeroOnly)
{
    QStringList parts;
    // Entries come out in list order as "id:action", for example "004:1 005:1". With nonZeroOnly,
    // records whose action is 0 are dropped.
    for (CUpdateItem const* item : list->items)
        if (!nonZeroOnly || item->action != 0)
            parts << item->id + QLatin1Char(':') + QString::number(item->action);
    return parts.join(QLatin1Char(' '));
}

// Rows newest first: "id" new and unticked, "id+" new and ticked, "id*" installed and
// ticked, "id-" installed and unticked.
QString rowsOf(qtx::Table const* table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QTableWidgetItem const* cell = table->item(r, 0);
        // An installed update has an icon in column 1, so a non-null DecorationRole marks the row
        // as installed.
        const bool installed = !table->item(r, 1)->data(Qt::DecorationRole).isNull();
        const bool ticked = cell->checkState() == Qt::Checked;
        QString text = cell->text();
        if (installed)
            text += ticked ? QLatin1Char('*') : QLatin1Char('-');
        else if (ticked)
            text += QLatin1Char('+');
        rows << text;
    }
    return rows.join(QLatin1Char(' '));
}

QString plain(QString html)
{
    // Only the italic tags are removed; summaries are compared after that, and other markup stays.
    html.remove(QStringLiteral("<i>"));
    html.remove(QStringLiteral("</i>"));
    return html;
}

// A task giving the page its template, Next and Cancel, and a title whose "{b}" markup
// descriptions expects as "<b>updates</b>".
const char* const defaultTask = "<page template=\"update_list\"><next>1</next><cancel>1</cancel>"
                                "<title>Pick {b}updates{/b}</title></page>";

} // namespace

// Qt Test object for the update list page. makePage builds each page, and the members keep its
// directories, window and message box log.
class TestSetupUListPage : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> root;
    // The shown window for graphical pages. It owns the page frame through its layout, so cleanup
    // resets it before the folders go.
    std::unique_ptr<QWidget> window;
    // The page keeps a pointer to this member, so it has to outlive every page; makePage sets it
    // before each construction.
    int mode = UpdateMode;
    // Titles of the modal message boxes that boxCloser closed during the current row.
    QStringList boxTitles;
    // Fires every 5 ms for the whole run; boxes opened by the page are closed from it.
    QTimer boxCloser;

    // Ends in "/", because restoreDir, restores.xml and writeRestoreList's file name are joined by
    // plain concatenation.
    QString setupDir() const { return root->path() + QStringLiteral("/velx-7.1/"); }
    QString restoreDir() const { return setupDir() + QStringLiteral("restore/"); }

    // A page as the window builds it; graphical pages sit in a shown window so that
    // their check boxes take real clicks.
    std::unique_ptr<CSetupUListPage> makePage(bool graphical, bool expert,
                                              QString const& task = QString::fromLatin1(defaultTask))
    {
        // A graphical page runs in UpdateMode, a console page in AutoMode, where no frame is
        // built.
        mode = graphical ? UpdateMode : AutoMode;
        auto page = std::make_unique<CSetupUListPage>(&mode);
        page->expert = expert;
        if (graphical) {
            window = std::make_unique<QWidget>();
            auto* layout = new QVBoxLayout(window.get());
            // The frame is built and laid into the window before setupPage, and the window then
            // owns it through the usual Qt parent rules.
            layout->addWidget(page->makePageFrame(window.get()));
            page->setupPage();
            window->resize(900, 700);
            window->show();
        }
        // The directories must be set before readSetupTask and setupUpdates; restoreDirectory
        // calls this again to point elsewhere.
        page->setClientDirs(setupDir(), restoreDir());
        QDomDocument doc;
        // The result of setContent is not checked, so a task that does not parse gives a null
        // element.
        doc.setContent(task);
        page->readSetupTask(doc.documentElement());
        return page;
    }

    void clickCheckBox(qtx::Table* table, QString const& id)
    {
        // Takes the first row whose column 0 text equals id; when none matches, the check fails
        // with "no row" and the id.
        QTableWidgetItem* cell = nullptr;
        for (int r = 0; r < table->rowCount() && !cell; ++r)
            if (table->item(r, 0)->text() == id)
                cell = table->item(r, 0);
        QVERIFY2(cell, qPrintable(QStringLiteral("no row ") + id));
        // Scrolling first keeps the cell inside the viewport, which matters for the 60-row table.
        table->scrollToItem(cell);
        QStyleOptionViewItem option;
        option.initFrom(table->viewport());
        option.rect = table->visualItemRect(cell);
        option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        option.text = cell->text();
        option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        // The style computes where it draws the check indicator, from an option that describes the
        // cell. Clicking its centre goes through the table's own mouse handling, as a user's click
        // would.
        const QRect check =
            table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, check.center());
    }

private slots:
    void initTestCase()
    {
        // Loads the velx resources built into the library the page comes from.
        Q_INIT_RESOURCE(velx);
        // A fixed style keeps table and check box geometry the same on every machine.
        QApplication::setStyle(QStringLiteral("Fusion"));
        // Message boxes of the page are modal; note their titles and close them.
        connect(&boxCloser, &QTimer::timeout, this, [this] {
            // Each timeout closes only the active modal QMessageBox, keeping its title. The nested
            // loop that runs the box returns, and the page continues.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxTitles << box->windowTitle();
                box->done(QMessageBox::Ok);
            }
        });
        boxCloser.start(5);
    }

    void init()
    {
        // A new root folder for each row, holding the set-up directory every test expects to
        // exist.
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(setupDir()));
        boxTitles.clear();
    }

    void cleanup()
    {
        // The window goes first, so no widget outlives the page or the folders it points to.
        window.reset();
        root.reset();
        // listing may switch to Cleanlooks, so the next row starts from Fusion again.
        QApplication::setStyle(QStringLiteral("Fusion"));
    }

    void listing_data();
    void listing();
    void clicks_data();
    void clicks();
    void changedTicksBetweenDataMissingCalls();
    void signFlipRedrawsNextCaption();
    void rebuildDuringClickWaits();
    void refusedLists_data();
    void refusedLists();
    void corruptServerListInWindow_data();
    void corruptServerListInWindow();
    void restoreDirectory_data();
    void restoreDirectory();
    void descriptions();
    void longWordKeepsWindowWidth_data();
    void longWordKeepsWindowWidth();
    void preInstalledCannotBeClicked();
    void packagesAndConditionalText();
    void linksOpenOnlySafeSchemes_data();
    void linksOpenOnlySafeSchemes();
    void consoleRun_data();
    void consoleRun();
    void restoreModeAsRead_data();
    void restoreModeAsRead();
    void unreadableServerListKeepsInstalledMode_data();
    void unreadableServerListKeepsInstalledMode();
    void lockedBeforeRestoreListIsRead_data();
    void lockedBeforeRestoreListIsRead();
    void hideSetting();
};

// ---------------------------------------------------------------------------
// What the table shows for a pair of lists

void TestSetupUListPage::listing_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<bool>("hide");
    QTest::addColumn<QString>("server");   // "#" for an empty text
    QTest::addColumn<QString>("restore");  // "-" for no restore directory
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<int>("newCount");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("style");  // the program's own is Cleanlooks

    // Summary shown while new updates are offered; %1 is the count, for example 3.
    const QString available = QStringLiteral("Total %1 new update(s) available for installation");
    const QString upToDate = QStringLiteral("Your VELX setup is up to date");

    // Rows are listed newest first. Installed updates appear ticked ("*"), new ones unticked.
    QTest::newRow("local, 3 of 6 installed")
        << false << false << false << "001 002 003 004 005 006" << "001 002 003"
        << "006 005 004 003* 002* 001*" << available.arg(3) << 3 << 6 << "Fusion";
    QTest::newRow("local, 3 of 6 installed, Cleanlooks")
        << false << false << false << "001 002 003 004 005 006" << "001 002 003"
        << "006 005 004 003* 002* 001*" << available.arg(3) << 3 << 6 << "Cleanlooks";
    // Sixty updates with only 001 installed: prepend builds the newest-first rows "060 ... 002
    // 001*", and 59 of 60 are new.
    QStringList many, manyRows;
    for (int i = 1; i <= 60; ++i) {
        many << QString::asprintf("%03d", i);
        manyRows.prepend(many.last() + (i == 1 ? "*" : ""));
    }
    QTest::newRow("60 updates: scroll bar shown, Cleanlooks")
        << false << false << false << many.join(' ') << "001" << manyRows.join(' ')
        << available.arg(59) << 59 << 60 << "Cleanlooks";
    QTest::newRow("first update, no restore directory")
        << false << false << false << "001 002" << "-" << "002 001" << available.arg(2) << 2 << 2 << "Fusion";
    QTest::newRow("everything installed")
        << false << false << false << "001 002" << "001 002" << "002* 001*" << upToDate << 0 << 2 << "Fusion";
    // An installed 003 that the server no longer lists is not shown, and nothing counts as new.
    QTest::newRow("restore list longer than server list: counts stay at 0")
        << false << false << false << "001 002" << "001 002 003" << "002* 001*" << upToDate << 0
        << 2 << "Fusion";
    // An on-hold update and everything after it are cut, leaving 001 and 002; -expert keeps them
    // all.
    QTest::newRow("on hold cut")
        << false << false << false << "001 002 003h 004" << "001" << "002 001*" << available.arg(1)
        << 1 << 2 << "Fusion";
    QTest::newRow("on hold with -expert")
        << false << true << false << "001 002 003h 004" << "001" << "004 003 002 001*"
        << available.arg(3) << 3 << 4 << "Fusion";
    // A blocking update is offered but everything after it is cut; -expert does not lift that cut.
    QTest::newRow("blocking cut")
        << false << false << false << "001 002 003b 004 005" << "001" << "003 002 001*"
        << available.arg(2) << 2 << 3 << "Fusion";
    QTest::newRow("blocking cut with -expert")
        << false << true << false << "001 002 003b 004 005" << "001" << "003 002 001*"
        << available.arg(2) << 2 << 3 << "Fusion";
    // Once the blocking 003 is installed, the updates after it are offered.
    QTest::newRow("blocking update installed")
        << false << false << false << "001 002 003b 004 005" << "001 002 003"
        << "005 004 003* 002* 001*" << available.arg(2) << 2 << 5 << "Fusion";
    // An update installed here stays listed in server mode even though the server has put it on
    // hold again.
    QTest::newRow("server mode, on hold again on the server but released here")
        << true << false << false << "001 002h 003" << "001 002" << "003 002* 001*"
        << available.arg(1) << 1 << 3 << "Fusion";
    QTest::newRow("server mode, on hold cut")
        << true << false << false << "001 002 003h" << "001" << "002 001*" << available.arg(1)
        << 1 << 2 << "Fusion";
    // 003x changes the bundle, so the installed 003 no longer matches and is offered as new next
    // to 004.
    QTest::newRow("server mode, republished update offered as new")
        << true << false << false << "001 002 003x 004" << "001 002 003" << "004 003 002* 001*"
        << available.arg(2) << 2 << 4 << "Fusion";
    // Hiding changes only the rows; both counts still include the installed updates.
    QTest::newRow("hide installed")
        << false << false << true << "001 002 003 004" << "001 002" << "004 003"
        << available.arg(2) << 2 << 4 << "Fusion";
    QTest::newRow("hide installed, all installed")
        << false << false << true << "001 002" << "001 002" << "" << upToDate << 0 << 2 << "Fusion";
    // "#" gives a null server text: the installed updates are shown, and no message box appears.
    QTest::newRow("empty server text: installed updates only")
        << false << false << false << "#" << "001 002" << "002* 001*" << upToDate << 0 << 2 << "Fusion";
    // An empty server list and an empty restore list give no rows, a summary of one blank, and
    // counts of 0.
    QTest::newRow("empty server list")
        << true << false << false << "" << "" << "" << " " << 0 << 0 << "Fusion";
}

void TestSetupUListPage::listing()
{
    QFETCH(bool, serverMode);
    QFETCH(bool, expert);
    QFETCH(bool, hide);
    QFETCH(QString, server);
    QFETCH(QString, restore);
    QFETCH(QString, rows);
    QFETCH(QString, summary);
    QFETCH(int, newCount);
    QFETCH(int, total);
    QFETCH(QString, style);

    // setStyle returns null when the named style cannot be loaded, and the row is skipped.
    if (!QApplication::setStyle(style))
        QSKIP("the style plug-in is not installed");
    // "-" leaves the restore directory unwritten, so the page meets no restore list at all.
    if (restore != QLatin1String("-"))
        QVERIFY(writeRestoreList(restoreDir(), restore, serverMode));
    auto page = makePage(true, expert);
    const QString text = server == QLatin1String("#") ? QString() : serverListText(server, serverMode);
    // 0 means the lists were taken in; other rows expect error results such as 5, 6, 7 or 9.
    QCOMPARE(page->setupUpdates(text, false), 0);
    // The hide setting arrives through readSettings after the table is filled, as a stored
    // preference would.
    if (hide) {
        QSettings settings(root->path() + QStringLiteral("/s.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("hide_installed"), true);
        page->readSettings(&settings);
    }

    QCOMPARE(rowsOf(page->table), rows);
    QCOMPARE(plain(page->summaryLabel->text()), summary);
    QCOMPARE(page->getNofNewUpdates(), newCount);
    QCOMPARE(page->getTotalNofUpdates(), total);
    QVERIFY(boxTitles.isEmpty());
    // Nothing chosen yet: Next hidden, Finish shown, caption "Next".
    QCOMPARE(page->showNextButton(), int(ButtonHidden));
    QCOMPARE(page->nextBtnName(), QStringLiteral("Next"));
    QCOMPARE(page->balance, 0);
    // Cancel and Finish are checked only when there are rows; the empty rows show neither
    // expectation.
    if (!rows.isEmpty()) {
        QCOMPARE(page->showCancelButton(), int(ButtonHidden));
        QCOMPARE(page->showFinishButton(), int(ButtonEnabled));
    }
    for (CUpdateItem const* item : page->updateData->items)
        QCOMPARE(item->action, 0);

    // Every column, header and cells, fits inside the fixed-width table as shown.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QAbstractItemView const* view = page->table;  // the table's own hint is protected
    QHeaderView const* header = page->table->horizontalHeader();
    const int viewport = page->table->viewport()->width();
    // The loop runs only when there are rows. Each column must be at least as wide as the larger
    // of its header and content hints, and must end inside the viewport.
    for (int c = 0; c < page->table->columnCount() && page->table->rowCount() > 0; ++c) {
        const int needed = qMax(header->sectionSizeHint(c), view->sizeHintForColumn(c));
        const int end = header->sectionViewportPosition(c) + header->sectionSize(c);
        QVERIFY2(header->sectionSize(c) >= needed && end <= viewport,
                 qPrintable(QStringLiteral("column %1: %2 px of %3 needed, ends at %4 in %5 px")
                                .arg(c)
                                .arg(header->sectionSize(c))
                                .arg(needed)
                                .arg(end)
                                .arg(viewport)));
    }
}

// ---------------------------------------------------------------------------
// Chains chosen by clicks, and what dataMissing makes of them

void TestSetupUListPage::clicks_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<QString>("clicks");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("actions");  // non-zero actions of the server list
    QTest::addColumn<QString>("summary");
    QTest::addColumn<int>("balance");
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QString>("downloads");
    QTest::addColumn<QString>("restoreActions");

    const QString six = QStringLiteral("001 002 003 004 005 006");
    // The local download list carries every server record under id + ".pck", here all with action
    // 0.
    const QString localAll0 = QStringLiteral("001.pck:0 002.pck:0 003.pck:0 004.pck:0 "
                                             "005.pck:0 006.pck:0");

    // Ticking 005 also ticks the older, uninstalled 004. The download list marks both with 1, and
    // balance 2 counts them.
    QTest::newRow("local: tick 005 ticks 004")
        << false << false << six << "001 002 003" << "005" << "006 005+ 004+ 003* 002* 001*"
        << "004:1 005:1" << "Total 3 new updates, 2 scheduled for installation" << 2 << true
        << "001.pck:0 002.pck:0 003.pck:0 004.pck:1 005.pck:1 006.pck:0"
        << "001:0 002:0 003:0";
    // Unticking the installed 002 also unticks the newer installed 003 and drops the 004 and 005
    // choices, giving balance -2.
    QTest::newRow("local: then untick 002 unticks everything newer")
        << false << false << six << "001 002 003" << "005 002" << "006 005 004 003- 002- 001*"
        << "002:-1 003:-1" << "Total 3 updates installed, 2 scheduled for removal" << -2
        << true << "001.pck:0 002.pck:-1 003.pck:-1 004.pck:0 005.pck:0 006.pck:0"
        << "001:0 002:-1 003:-1";
    // Two clicks on 003 restore the start state and balance 0. dataMissing still reports true and
    // lists every record with action 0.
    QTest::newRow("local: untick and tick again is no change")
        << false << false << six << "001 002 003" << "003 003" << "006 005 004 003* 002* 001*"
        << "" << "Total 3 new update(s) available for installation" << 0 << true << localAll0
        << "001:0 002:0 003:0";
    QTest::newRow("local: no change, nothing new")
        << false << false << "001 002" << "001 002" << "002 002" << "002* 001*" << ""
        << "Your VELX setup is up to date" << 0 << true << "001.pck:0 002.pck:0" << "001:0 002:0";
    // The on-hold 003 is cut from the rows, yet removing 002 also marks the installed 003 with -1
    // in the restore list.
    QTest::newRow("local: removal takes newer installed updates the list no longer offers")
        << false << false << "001 002 003h 004" << "001 002 003" << "002" << "002- 001*"
        << "002:-1" << "Total 3 updates installed, 2 scheduled for removal" << -2 << true
        << "001.pck:0 002.pck:-1" << "001:0 002:-1 003:-1";
    // Unticking the oldest installed update unticks every newer one, so all three are removed.
    QTest::newRow("local: removal of the oldest takes every newer one")
        << false << false << "001 002 003" << "001 002 003" << "001" << "003- 002- 001-"
        << "001:-1 002:-1 003:-1" << "Total 3 updates installed, 3 scheduled for removal" << -3
        << true << "001.pck:-1 002.pck:-1 003.pck:-1" << "001:-1 002:-1 003:-1";
    // Choosing the on-hold 003 with -expert downloads its restore bundle before its update bundle.
    QTest::newRow("server: on hold update chosen with -expert fetches its restore bundle first")
        << true << true << "001 002 003h" << "001 002" << "003" << "003+ 002* 001*" << "003:1"
        << "Total 1 new updates, 1 scheduled for installation" << 1 << true
        << "003.rst:1 003.pck:1" << "001:0 002:0";
    // Server mode removals fetch the restore bundles, and the restore records are marked -2, where
    // the local mode marks -1.
    QTest::newRow("server: released updates removed fetch their restore bundles")
        << true << false << "001 002 003" << "001 002 003" << "002" << "003- 002- 001*"
        << "002:-1 003:-1" << "Total 3 updates installed, 2 scheduled for removal" << -2 << true
        << "002.rst:1 003.rst:1" << "001:0 002:-2 003:-2";
    // The on-hold restore record keeps its restore bundle here. Removing it needs no download, and
    // its record is marked -1.
    QTest::newRow("server: on hold record removed with its kept restore bundle")
        << true << true << "001 002h" << "001 002h" << "002" << "002- 001*" << "002:-1"
        << "Total 2 updates installed, 1 scheduled for removal" << -1 << false << ""
        << "001:0 002:-1";
    // With no click at all, the republished 003 already marks its old record -1 for rollback,
    // while balance stays 0 and nothing is missing.
    QTest::newRow("server: republished update, old record rolled back")
        << true << false << "001 002 003x 004" << "001 002 003" << "" << "004 003 002* 001*" << ""
        << "Total 2 new update(s) available for installation" << 0 << false << ""
        << "001:0 002:0 003:-1";
    // Ticking 004 also ticks the republished 003, so 003 is rolled back and installed again.
    QTest::newRow("server: republished update installed again")
        << true << false << "001 002 003x 004" << "001 002 003" << "004"
        << "004+ 003+ 002* 001*" << "003:1 004:1"
        << "Total 2 new updates, 2 scheduled for installation" << 2 << true
        << "003.pck:1 004.pck:1" << "001:0 002:0 003:-1";
}

void TestSetupUListPage::clicks()
{
    QFETCH(bool, serverMode);
    QFETCH(bool, expert);
    QFETCH(QString, server);
    QFETCH(QString, restore);
    QFETCH(QString, clicks);
    QFETCH(QString, rows);
    QFETCH(QString, actions);
    QFETCH(QString, summary);
    QFETCH(int, balance);
    QFETCH(bool, missing);
    QFETCH(QString, downloads);
    QFETCH(QString, restoreActions);

    QVERIFY(writeRestoreList(restoreDir(), restore, serverMode));
    auto page = makePage(true, expert);
    QCOMPARE(page->setupUpdates(serverListText(server, serverMode), false), 0);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    for (QString const& id : clicks.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        clickCheckBox(page->table, id);
        // A failed QVERIFY2 inside clickCheckBox returns only from the helper, so the test stops
        // here.
        if (QTest::currentTestFailed())
            return;
    }

    QCOMPARE(rowsOf(page->table), rows);
    QCOMPARE(actionsOf(page->updateData, true), actions);
    QCOMPARE(plain(page->summaryLabel->text()), summary);
    QCOMPARE(page->balance, balance);
    // The buttons depend only on whether balance is non-zero: "Apply" with Next and Cancel enabled
    // and Finish hidden, otherwise the reverse.
    const bool chosen = balance != 0;
    QCOMPARE(page->nextBtnName(), chosen ? QStringLiteral("Apply") : QStringLiteral("Next"));
    QCOMPARE(page->showNextButton(), int(chosen ? ButtonEnabled : ButtonHidden));
    QCOMPARE(page->showCancelButton(), int(chosen ? ButtonEnabled : ButtonHidden));
    QCOMPARE(page->showFinishButton(), int(chosen ? ButtonHidden : ButtonEnabled));

    // Going back and pressing Next again gives the same result, and no record twice.
    for (int call = 1; call <= 2; ++call) {
        QCOMPARE(page->dataMissing(), missing);
        QCOMPARE(actionsOf(page->getDnloadData(), false), downloads);
        QCOMPARE(actionsOf(page->restoreData, false), restoreActions);
        // splitData is checked empty after each call, so a second call adds nothing to it.
        QCOMPARE(page->splitData->n_updates(), 0);
    }
    if (downloads.contains(QLatin1String(".rst"))) {
        // A restore bundle entry describes the restore bundle, not the update bundle.
        CUpdateItem const* entry = page->getDnloadData()->items.first();
        // Download entries are named like "003.rst"; the first three characters give the
        // identifier.
        const QString id = entry->id.left(3);
        // The entry's checksum and size are those of the restore bundle, 500 bytes as
        // fillServerRecord set it.
        QCOMPARE(entry->checksum, page->updateData->findUpdate(id)->rchecksum);
        QCOMPARE(entry->size, 500);
    }
}

void TestSetupUListPage::changedTicksBetweenDataMissingCalls()
{
    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002 003"), true));
    auto page = makePage(true, false);
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002 003"), true), false), 0);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // Unticking 002 also unticks 003. The first dataMissing marks both with -2 in server mode.
    clickCheckBox(page->table, QStringLiteral("002"));
    QVERIFY(page->dataMissing());
    QCOMPARE(actionsOf(page->restoreData, false), QStringLiteral("001:0 002:-2 003:-2"));

    // Back on the page, the removal is taken back: nothing may stay scheduled.
    clickCheckBox(page->table, QStringLiteral("003"));
    QCOMPARE(rowsOf(page->table), QStringLiteral("003* 002* 001*"));
    QCOMPARE(page->balance, 0);
    // The second call must clear the -2 marks of the first; it returns false because nothing is
    // left to fetch.
    QVERIFY(!page->dataMissing());
    QCOMPARE(actionsOf(page->restoreData, false), QStringLiteral("001:0 002:0 003:0"));
    QCOMPARE(actionsOf(page->updateData, true), QString());
}

void TestSetupUListPage::signFlipRedrawsNextCaption()
{
    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002"), false));
    auto page = makePage(true, false);
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002 003"), false), false), 0);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Ticking the new 003 gives balance 1.
    clickCheckBox(page->table, QStringLiteral("003"));
    QCOMPARE(page->balance, 1);

    // Next, Cancel and Finish keep their state; only the caption changes.
    QSignalSpy spy(page.get(), &CSetupPage::buttonsChanged);
    // One click on the installed 002 unticks 002 and the chosen 003, so balance goes from 1 to -1
    // and exactly one buttonsChanged follows.
    clickCheckBox(page->table, QStringLiteral("002"));
    QCOMPARE(page->balance, -1);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(page->nextBtnName(), QStringLiteral("Apply"));
}

// The click handler processes events; a hide toggle that runs then must not clear the
// table under it, and is carried out afterwards.
void TestSetupUListPage::rebuildDuringClickWaits()
{
    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002"), false));
    auto page = makePage(true, false);
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002 003"), false), false), 0);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QCheckBox* box = page->hideBox;
    // The queued single-shot runs while the click handler processes events, so the hide toggle
    // happens in the middle of the click.
    QTimer::singleShot(0, box, [box] { box->setChecked(true); });
    clickCheckBox(page->table, QStringLiteral("003"));
    // QTRY waits for the deferred rebuild, which hides the installed rows but keeps the tick on
    // 003.
    QTRY_COMPARE(rowsOf(page->table), QStringLiteral("003+"));
    QCOMPARE(page->balance, 1);
    QCOMPARE(actionsOf(page->updateData, true), QStringLiteral("003:1"));
}

// ---------------------------------------------------------------------------
// Lists that must not be lined up

void TestSetupUListPage::refusedLists_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<bool>("graphical");
    QTest::addColumn<QString>("server");  // "#" empty text, "!" not XML
    QTest::addColumn<QString>("restore");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("errorPart");

    const QString mismatch = QStringLiteral("Mismatched update data");
    // At the second position the restore list has 003 where the server has 002. The result is 7,
    // and a box names both identifiers.
    QTest::newRow("local: identifiers differ at one position")
        << false << true << "001 002 003" << "001 003" << 7 << mismatch
        << "Installed update '003' stands where the server lists '002'";
    // Silent runs show no box, but errorText still names '003'.
    QTest::newRow("local: same, silent")
        << false << false << "001 002 003" << "001 003" << 7 << "" << "'003'";
    // 009 carries 002's bundle under another identifier, so server mode refuses the pair as well.
    QTest::newRow("server: same bundle under another identifier")
        << true << true << "001 002 003" << "001 009=002" << 7 << mismatch
        << "Installed update '009' stands where the server lists '002'";
    // Check runs cannot go on without a usable server list and return 6.
    QTest::newRow("check run, server list not XML")
        << false << false << "!" << "001" << 6 << "" << "Wrong XML format";
    QTest::newRow("check run, empty server list text")
        << false << false << "#" << "001" << 6 << "" << "empty update list";
    // "?" means a two-update list with every size element removed, which counts as corrupt XML.
    QTest::newRow("check run, server list without sizes")
        << true << false << "?" << "001" << 6 << "" << "Corrupt XML";
}

void TestSetupUListPage::refusedLists()
{
    QFETCH(bool, serverMode);
    QFETCH(bool, graphical);
    QFETCH(QString, server);
    QFETCH(QString, restore);
    QFETCH(int, result);
    QFETCH(QString, title);
    QFETCH(QString, errorPart);

    QVERIFY(writeRestoreList(restoreDir(), restore, serverMode));
    auto page = makePage(graphical, false);
    QString text;
    // "!" is XML whose elements are never closed. "?" removes each size element with a regular
    // expression.
    if (server == QLatin1String("!"))
        text = QStringLiteral("<updates><update>");
    else if (server == QLatin1String("?"))
        text = serverListText(QStringLiteral("001 002"), serverMode)
                   .replace(QRegularExpression(QStringLiteral("<size>[^<]*</size>")), QString());
    else if (server != QLatin1String("#"))
        text = serverListText(server, serverMode);

    // Graphical rows run with silent false, console rows with silent true.
    QCOMPARE(page->setupUpdates(text, !graphical), result);
    QVERIFY2(page->errorText.contains(errorPart), qPrintable(page->errorText));
    QCOMPARE(boxTitles, title.isEmpty() ? QStringList() : QStringList{title});
    // A check run reports the failure ("-1"), never "0 new".
    QCOMPARE(page->getNofNewUpdates(), -1);
    QCOMPARE(page->getTotalNofUpdates(), -1);
    QVERIFY(page->getNewUpdateIDs().isEmpty());
    // selectAll also reports -1, and nothing can be scheduled.
    QCOMPARE(page->selectAll(), -1);
    QVERIFY(!page->dataMissing());
    if (graphical) {
        // In the window, Next stays disabled after a refused list.
        QCOMPARE(page->showNextButton(), int(ButtonDisabled));
    }
    if (result == 6) {
        QVERIFY(page->errorText.contains(QStringLiteral("href=\"mailto:")
                                         + CSetupUListPage::helpDeskAddress() + "\""));
        QVERIFY(!page->errorText.contains(QStringLiteral("mailto://")));
    }
}

void TestSetupUListPage::corruptServerListInWindow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("titles");
    // Text that is not XML shows a box; empty text shows none.
    QTest::newRow("not XML") << "<updates><update>" << QStringList{"Corrupt update data"};
    QTest::newRow("empty text") << "" << QStringList();
}

// The window run goes on with the installed updates, of which only removals can be chosen.
void TestSetupUListPage::corruptServerListInWindow()
{
    QFETCH(QString, text);
    QFETCH(QStringList, titles);

    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002"), false));
    auto page = makePage(true, false);
    // The window run returns 0 and lists only the installed updates.
    QCOMPARE(page->setupUpdates(text, false), 0);
    QCOMPARE(boxTitles, titles);
    QCOMPARE(rowsOf(page->table), QStringLiteral("002* 001*"));
    QCOMPARE(page->getNofNewUpdates(), 0);
    QCOMPARE(page->getTotalNofUpdates(), 2);
    // The copy is a server list again, not a second restore list.
    QCOMPARE(page->updateData->listFileName, QStringLiteral("updates.xml"));
    QCOMPARE(page->updateData->bundleExt, QStringLiteral(".pck"));

    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // In local mode, unticking 002 marks its restore record -1.
    clickCheckBox(page->table, QStringLiteral("002"));
    QCOMPARE(page->balance, -1);
    QVERIFY(page->dataMissing());
    QCOMPARE(actionsOf(page->restoreData, false), QStringLiteral("001:0 002:-1"));
}

// ---------------------------------------------------------------------------
// The restore directory

void TestSetupUListPage::restoreDirectory_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("title");

    // With no restore directory, the page makes it, a tmp subfolder and an empty restores.xml.
    QTest::newRow("missing: created with tmp and an empty list") << "none" << false << 0 << "";
    // A directory without a list file gets a written, empty restores.xml, also in a silent run.
    QTest::newRow("list file missing: written") << "dir" << true << 0 << "";
    // A list that is not well formed returns 5, with a "Corrupt restore data" box.
    QTest::newRow("not well-formed") << "garbage" << false << 5 << "Corrupt restore data";
    // A restores.xml link to a missing file is treated as corrupt (5), not as an absent list.
    QTest::newRow("a dangling link: never an empty list") << "dangling" << false << 5
                                                          << "Corrupt restore data";
    // A record whose date element is empty makes the whole list corrupt (5); the silent run shows
    // no box.
    QTest::newRow("record without a date, silent") << "nodate" << true << 5 << "";
    // A directory that cannot be created returns 4.
    QTest::newRow("cannot be created") << "blocked" << false << 4
                                       << "Cannot initialise restore directory";
}

void TestSetupUListPage::restoreDirectory()
{
    QFETCH(QString, setup);
    QFETCH(bool, silent);
    QFETCH(int, result);
    QFETCH(QString, title);

    const QString listPath = restoreDir() + QStringLiteral("restores.xml");
    if (setup == QLatin1String("dir"))
        QVERIFY(QDir().mkpath(restoreDir()));
    // A local writer for the setups below, with no truncate flag and no flush check.
    auto writeFile = [](QString const& path, QByteArray const& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    if (setup == QLatin1String("garbage")) {
        QVERIFY(QDir().mkpath(restoreDir()));
        QVERIFY(writeFile(listPath, "<updates><update><id>001"));
    }
    if (setup == QLatin1String("dangling")) {
        QVERIFY(QDir().mkpath(restoreDir()));
        QVERIFY(QFile::link(QStringLiteral("nowhere.xml"), listPath));
    }
    // Writes a good list, then empties the exact date element fillServerRecord wrote for 002.
    if (setup == QLatin1String("nodate")) {
        QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002"), false));
        QFile file(listPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        bytes.replace("<date>2026-03-002</date>", "<date></date>");
        QVERIFY(writeFile(listPath, bytes));
    }
    if (setup == QLatin1String("blocked"))  // a file where the directory's parent should be
        QVERIFY(writeFile(setupDir().chopped(1) + QStringLiteral("/blocker"), "x"));
    // In the "blocked" row the restore directory would lie under a regular file, so mkpath cannot
    // create it.
    const QString dir = setup == QLatin1String("blocked")
                            ? setupDir() + QStringLiteral("blocker/restore/")
                            : restoreDir();

    // Silent rows build a console page without widgets.
    auto page = makePage(!silent, false);
    // Replaces the restore directory that makePage set, so "blocked" points at its impossible
    // path.
    page->setClientDirs(setupDir(), dir);
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002 003"), false), silent),
             result);
    QCOMPARE(boxTitles, title.isEmpty() ? QStringList() : QStringList{title});
    // On success restores.xml reads back without error and holds no records. All three server
    // updates count as new, and the update tmp folder lies under the restore directory.
    if (result == 0) {
        QVERIFY(QFileInfo(restoreDir() + QStringLiteral("restores.xml")).isFile());
        CUpdateData check;
        QCOMPARE(check.readUpdates(listPath, false), QString());
        QCOMPARE(check.n_updates(), 0);
        if (setup == QLatin1String("none"))
            QVERIFY(QFileInfo(restoreDir() + QStringLiteral("tmp")).isDir());
        QCOMPARE(page->getNofNewUpdates(), 3);
        QCOMPARE(page->getNofNewUpdates(), page->getTotalNofUpdates());
        QCOMPARE(page->getUpdateTmpDir(), QDir(restoreDir()).absoluteFilePath("tmp"));
        return;
    }
    // Every failure names the directory in errorText and leaves no restore record; in the window,
    // Next is disabled.
    QVERIFY(page->errorText.contains(dir));
    QCOMPARE(page->restoreData->n_updates(), 0);
    if (!silent)
        QVERIFY(page->buttonFlags & NextDisabled);
    if (result == 5) {  // named, and never counted as an empty list
        QVERIFY2(page->errorText.contains(listPath), qPrintable(page->errorText));
        QCOMPARE(page->getNofNewUpdates(), -1);
        QVERIFY(!page->dataMissing());
    }
}

// ---------------------------------------------------------------------------
// The description area

void TestSetupUListPage::descriptions()
{
    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002"), false));
    auto page = makePage(true, false);
    // The task title's "{b}" markup appears as "<b>".
    QCOMPARE(page->titleLabel->text(), QStringLiteral("Pick <b>updates</b>"));
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002 003"), false), false), 0);

    // This hint is shown while no row is selected.
    const QString noSelection = QStringLiteral(
        "<br><b>Check</b> updates to be <i>installed</i>.<br><br><b>Uncheck</b> updates to be "
        "<i>removed</i>.<br><br><b>Select</b> update to see <i>update description</i>.");
    QCOMPARE(page->descLabel->text(), noSelection);

    // Row 0 is the newest update, 003, and its "{b}" markup appears as HTML.
    page->table->selectRow(0);
    QCOMPARE(page->descLabel->text(), QStringLiteral("Update <b>003</b>"));

    // Fewer rows than updates: the text points at the hide box.
    page->hideBox->setChecked(true);
    QCOMPARE(rowsOf(page->table), QStringLiteral("003"));
    QCOMPARE(page->descLabel->text(),
             QStringLiteral("<br><b>Check</b> updates to be <i>installed</i>.<br><br><b>Uncheck"
                            "</b> updates to be <i>removed</i> (uncheck the \"hide\" checkbox "
                            "below in order to see all installed updates).<br><br><b>Select</b> "
                            "update to see <i>update description</i>."));
    // Unticking the hide box brings back all three rows.
    page->hideBox->setChecked(false);
    QCOMPARE(rowsOf(page->table), QStringLiteral("003 002* 001*"));

    // No updates at all.
    QVERIFY(writeRestoreList(restoreDir(), QString(), false));
    QCOMPARE(page->setupUpdates(serverListText(QString(), false), false), 0);
    QCOMPARE(page->descLabel->text(), QStringLiteral("<br><b>No updates</b> nothing to do.<br><br>"));
}

void TestSetupUListPage::longWordKeepsWindowWidth_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("635 wide") << QSize(635, 480);
    QTest::newRow("800x600") << QSize(800, 600);
}

// A description word with no break in it is broken or scrolled, never shown by
// widening the window past the screen.
void TestSetupUListPage::longWordKeepsWindowWidth()
{
    QFETCH(QSize, size);
    // Eighty characters with no break in them.
    QString const word(80, QLatin1Char('w'));
    CUpdateData list;
    for (Token const& t : parseSpec(QStringLiteral("001 002"))) {
        auto* item = new CUpdateItem;
        fillServerRecord(item, t, false);
        list.items.append(item);
    }
    // The last item is 002, the newest, which is shown in row 0.
    list.items.last()->description = QStringLiteral("Fixes ") + word + QStringLiteral(" at last");
    auto page = makePage(true, false);
    QCOMPARE(page->setupUpdates(list.getXML(), false), 0);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Pending layout work is processed before the size is taken, so only the selection below can
    // change it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    window->resize(size);
    QSize const before = window->size();

    page->table->selectRow(0);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(page->descLabel->text().contains(word));
    // Selecting the long description must leave the window's size as it was.
    QCOMPARE(window->size(), before);
    // Not cut off either: the label keeps the width the word needs, to scroll through.
    QVERIFY(page->descLabel->width() >= page->descLabel->minimumSizeHint().width());
}

void TestSetupUListPage::preInstalledCannotBeClicked()
{
    // "d" makes 001 a pre-installed update.
    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001d 002"), false));
    auto page = makePage(true, false);
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002"), false), false), 0);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // A click on the pre-installed 001 is ignored; unticking it would otherwise remove the newer
    // 002 too.
    clickCheckBox(page->table, QStringLiteral("001"));
    QCOMPARE(rowsOf(page->table), QStringLiteral("002* 001*"));
    QCOMPARE(page->balance, 0);

    // Row 1 is 001, whose description starts with the pre-installed note.
    page->table->selectRow(1);
    QCOMPARE(page->descLabel->text(),
             QStringLiteral("<i>This update is pre-installed and cannot be removed.</i><p>"
                            "Update <b>001</b>"));
    page->table->selectRow(0);
    QCOMPARE(page->descLabel->text(), QStringLiteral("Update <b>002</b>"));
}

void TestSetupUListPage::packagesAndConditionalText()
{
    // "extra" lies beside the installation folder, and "inner" lies inside it.
    QVERIFY(QDir().mkpath(root->path() + QStringLiteral("/extra")));
    QVERIFY(QDir().mkpath(root->path() + QStringLiteral("/velx-7.1/inner")));
    // Four packages: EXTRA, which exists; MISSING, which does not; UP, a two-level path; and one
    // without a key.
    const char* task = "<page template=\"update_list\"><packages>"
                       "<package key=\"EXTRA\">extra</package>"
                       "<package key=\"MISSING\">missing</package>"
                       "<package key=\"UP\">velx-7.1/inner</package>"
                       "<package>..</package></packages></page>";
    auto page = makePage(false, false, QString::fromLatin1(task));
    // The keyless package gets the key "**".
    QCOMPARE(page->components.size(), 4);
    QCOMPARE(page->components.at(3)->key, QStringLiteral("**"));
    // Only single names beside the installation count as package directories.
    QCOMPARE(page->getAllowedDirs(), QStringList{"extra"});

    CUpdateData list;
    auto* item = new CUpdateItem;
    item->id = QStringLiteral("001");
    item->date = QStringLiteral("today");
    // Text between $IF_KEY and $ENDIF_KEY is kept only when that condition holds; $IF_NOT_KEY
    // inverts it.
    item->description = QStringLiteral("A$IF_EXTRA B$ENDIF_EXTRA$IF_MISSING C$ENDIF_MISSING"
                                       "$IF_NOT_MISSING D$ENDIF_NOT_MISSING$IF_LIN64 E$ENDIF_LIN64"
                                       "$IF_WIN32 F$ENDIF_WIN32");
    list.items.append(item);
    QCOMPARE(page->setupUpdates(list.getXML(), true), 0);
    // EXTRA exists, so " B" stays. MISSING does not, so " C" goes and " D" stays. The LIN64 block
    // is kept and the WIN32 one dropped.
    QCOMPARE(page->getUpdateDesc(QStringLiteral("001")), QStringLiteral("A B D E"));
    // An identifier not in the list gives an empty description.
    QCOMPARE(page->getUpdateDesc(QStringLiteral("002")), QString());
}

// ---------------------------------------------------------------------------
// Links in server text

void TestSetupUListPage::linksOpenOnlySafeSchemes_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    QTest::newRow("http") << "http://www.velx.example/notes" << true;
    // Only http, https (in any case) and mailto without slashes may open.
    QTest::newRow("https, upper case") << "HTTPS://www.velx.example/" << true;
    QTest::newRow("mailto") << "mailto:helpdesk@velx.example" << true;
    QTest::newRow("mailto with slashes") << "mailto://helpdesk@velx.example" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("relative path") << "../../bin/sh" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("ftp") << "ftp://www.velx.example/" << false;
    QTest::newRow("http without host") << "http:///x" << false;
}

// Registered as the handler for the schemes under test, it records each URL that QDesktopServices
// hands over, so nothing is actually launched.
class LinkRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Its name matches the "open" given to setUrlHandler.
    void open(QUrl const& url) { urls << url; }
};

void TestSetupUListPage::linksOpenOnlySafeSchemes()
{
    QFETCH(QString, link);
    QFETCH(bool, opened);

    LinkRecorder recorder;
    const QStringList schemes{"http", "https", "mailto", "file", "javascript", "ftp"};
    // Refused schemes get the recorder too, so a link that was wrongly opened is recorded rather
    // than launched.
    for (QString const& scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    auto page = makePage(true, false);
    // Both labels are fed the same link, so an opened link is recorded twice.
    emit page->descLabel->linkActivated(link);
    emit page->titleLabel->linkActivated(link);
    // The handlers are removed before any comparison, so a failing QCOMPARE cannot leave the
    // destroyed recorder registered.
    for (QString const& scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
    QCOMPARE(recorder.urls.size(), opened ? 2 : 0);
    // The static check must agree with what the labels did.
    QCOMPARE(CSetupUListPage::isSafeLink(link), opened);
}

// ---------------------------------------------------------------------------
// Console runs (auto run): no widgets, every new update chosen

void TestSetupUListPage::consoleRun_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("downloads");
    QTest::addColumn<QString>("restoreActions");

    // In local mode, selectAll chooses 003 and 004, and the download list carries all four with
    // the chosen ones at 1.
    QTest::newRow("local") << false << "001 002 003 004" << "001 002" << 2 << "003 004"
                           << "001.pck:0 002.pck:0 003.pck:1 004.pck:1" << "001:0 002:0";
    // When nothing is new in server mode, no download list is built and dataMissing returns false.
    QTest::newRow("server, up to date") << true << "001 002" << "001 002" << 0 << "" << ""
                                        << "001:0 002:0";
    // The republished 002 counts as new again, and its installed record is marked -1 for rollback.
    QTest::newRow("server, republished") << true << "001 002x 003" << "001 002" << 2
                                         << "002 003" << "002.pck:1 003.pck:1"
                                         << "001:0 002:-1";
}

void TestSetupUListPage::consoleRun()
{
    QFETCH(bool, serverMode);
    QFETCH(QString, server);
    QFETCH(QString, restore);
    QFETCH(int, selected);
    QFETCH(QString, ids);
    QFETCH(QString, downloads);
    QFETCH(QString, restoreActions);

    QVERIFY(writeRestoreList(restoreDir(), restore, serverMode));
    auto page = makePage(false, false);
    // A console page has no frame at all.
    QVERIFY(!page->frame);
    QCOMPARE(page->setupUpdates(serverListText(server, serverMode), true), 0);
    // selectAll returns how many updates it chose.
    QCOMPARE(page->selectAll(), selected);
    QCOMPARE(page->getNewUpdateIDs().join(QLatin1Char(' ')), ids);
    for (QString const& id : page->getNewUpdateIDs())
        QCOMPARE(page->getUpdateDesc(id), QStringLiteral("Update {b}") + id + "{/b}");
    QCOMPARE(page->dataMissing(), !downloads.isEmpty());
    QCOMPARE(actionsOf(page->getDnloadData(), false), downloads);
    QCOMPARE(actionsOf(page->restoreData, false), restoreActions);
    // Records given back for rollback are not applied updates: the exit code still
    // counts every update that is new until the update page has applied it.
    QCOMPARE(page->getNofNewUpdates(), selected);
    QCOMPARE(page->getNewUpdateIDs().join(QLatin1Char(' ')), ids);
}

// The restore mode is the server list's as it came, before the on-hold and blocking
// cut: a cut list whose remaining updates all name a server restore bundle is still in
// local restore mode, so the installed records (which describe bundles made here)
// match by identifier, and nothing installed counts as new.
void TestSetupUListPage::restoreModeAsRead_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("restore");
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("ids");  // new after set-up
    QTest::addColumn<QString>("downloads");
    QTest::addColumn<QString>("restoreActions");

    // 002 is on hold, so only the installed 001 is left; nothing is new or downloaded.
    QTest::newRow("local, 002 on hold: cut to the installed 001")
        << false << false << "001r 002h 003" << "001" << true << 1 << "" << "001.pck:0"
        << "001:0";
    // 003 is on hold, so 001 and 002 remain, both naming a restore bundle; the mode is still
    // local.
    QTest::newRow("local, on hold third: both left name a restore bundle")
        << false << false << "001r 002r 003h 004" << "001" << true << 2 << "002"
        << "001.pck:0 002.pck:1" << "001:0";
    // The blocking 002 is kept and 003 is cut.
    QTest::newRow("local, blocking 002 with a restore bundle")
        << false << false << "001r 002rb 003" << "001" << true << 2 << "002"
        << "001.pck:0 002.pck:1" << "001:0";
    // With the blocking 002 installed, the on-hold 003 cuts the rest, leaving two installed
    // updates.
    QTest::newRow("local, blocking installed, on hold after it")
        << false << false << "001r 002rb 003rh 004" << "001 002" << true << 2 << ""
        << "001.pck:0 002.pck:0" << "001:0 002:0";
    // On hold at the first position leaves nothing, so all counts and lists are empty.
    QTest::newRow("local, on hold first: nothing left")
        << false << false << "001rh 002" << "" << true << 0 << "" << "" << "";
    // -expert cuts nothing, so 002 and 003 are new.
    QTest::newRow("local, -expert: nothing cut")
        << false << true << "001r 002h 003" << "001" << true << 3 << "002 003"
        << "001.pck:0 002.pck:1 003.pck:1" << "001:0";
    // In server mode the on-hold 002 cuts the list to 001, and nothing is downloaded.
    QTest::newRow("server, 002 on hold") << true << false << "001 002h 003" << "001" << false
                                         << 1 << "" << "" << "001:0";
    // In server mode only the chosen 002 is in the download list.
    QTest::newRow("server, blocking 002") << true << false << "001 002b 003" << "001" << false
                                          << 2 << "002" << "002.pck:1" << "001:0";
}

void TestSetupUListPage::restoreModeAsRead()
{
    QFETCH(bool, serverMode);
    QFETCH(bool, expert);
    QFETCH(QString, server);
    QFETCH(QString, restore);
    QFETCH(bool, local);
    QFETCH(int, total);
    QFETCH(QString, ids);
    QFETCH(QString, downloads);
    QFETCH(QString, restoreActions);

    QVERIFY(writeRestoreList(restoreDir(), restore, serverMode));
    auto page = makePage(false, expert);
    QCOMPARE(page->setupUpdates(serverListText(server, serverMode), true), 0);
    QCOMPARE(page->getTotalNofUpdates(), total);
    // The number of identifiers expected to be new after the lists are set up.
    const int fresh = ids.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    QCOMPARE(page->getNofNewUpdates(), fresh);
    QCOMPARE(page->getNewUpdateIDs().join(QLatin1Char(' ')), ids);
    QCOMPARE(page->selectAll(), fresh);
    QCOMPARE(page->dataMissing(), !downloads.isEmpty());
    QCOMPARE(actionsOf(page->getDnloadData(), false), downloads);
    QCOMPARE(actionsOf(page->restoreData, false), restoreActions);
    // The count stays the same after dataMissing, as consoleRun also checks.
    QCOMPARE(page->getNofNewUpdates(), fresh);
    // what the update page is told to apply in
    QCOMPARE(page->localRestoreMode(), local);
}

void TestSetupUListPage::unreadableServerListKeepsInstalledMode_data()
{
    QTest::addColumn<bool>("serverMode");
    QTest::addColumn<QString>("restoreActions");
    QTest::addColumn<QString>("downloads");
    // In local mode removing 002 marks it -1 in both lists. In server mode its restore bundle is
    // fetched and its record marked -2.
    QTest::newRow("local records") << false << "001:0 002:-1" << "001.pck:0 002.pck:-1";
    QTest::newRow("server records") << true << "001:0 002:-2" << "002.rst:1";
}

// Without a usable server list the page offers the installed updates for removal; how
// they are rolled back is the mode their records were made in.
void TestSetupUListPage::unreadableServerListKeepsInstalledMode()
{
    QFETCH(bool, serverMode);
    QFETCH(QString, restoreActions);
    QFETCH(QString, downloads);

    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001 002"), serverMode));
    auto page = makePage(true, false);
    // Text that is not XML shows "Corrupt update data", but the window run goes on.
    QCOMPARE(page->setupUpdates(QStringLiteral("<updates><update>"), false), 0);
    QCOMPARE(boxTitles, QStringList{"Corrupt update data"});
    // The mode follows the installed records: local when they were written in local mode.
    QCOMPARE(page->localRestoreMode(), !serverMode);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    clickCheckBox(page->table, QStringLiteral("002"));
    QCOMPARE(page->balance, -1);
    QVERIFY(page->dataMissing());
    QCOMPARE(actionsOf(page->restoreData, false), restoreActions);
    QCOMPARE(actionsOf(page->getDnloadData(), false), downloads);
}

void TestSetupUListPage::lockedBeforeRestoreListIsRead_data()
{
    QTest::addColumn<bool>("dirMade");  // the restore directory exists, without a list file
    QTest::addColumn<bool>("heldElsewhere");
    // Without a restore directory, the page makes it together with its tmp folder, and holds the
    // lock.
    QTest::newRow("no restore directory: made, then locked") << false << false;
    QTest::newRow("restore directory without a list") << true << false;
    // Another lock holds the restore directory before the page reads anything.
    QTest::newRow("held elsewhere: nothing written") << true << true;
}

// A run that may change the installation holds its lock from before the restore list
// is read, also when it has to make the restore directory, until the page goes.
void TestSetupUListPage::lockedBeforeRestoreListIsRead()
{
    QFETCH(bool, dirMade);
    QFETCH(bool, heldElsewhere);
    if (dirMade)
        QVERIFY(QDir().mkpath(restoreDir()));
    // A second lock on the same directory shows whether the page holds it.
    CUpdateLock other;
    if (heldElsewhere)
        QCOMPARE(other.acquire(restoreDir()), CUpdateLock::Taken);
    auto page = makePage(true, false);
    // Set before setupUpdates, so the lock is taken before the restore list is read.
    page->lockInstallation = true;
    const int result = page->setupUpdates(serverListText(QStringLiteral("001 002"), false), false);
    const QString listPath = restoreDir() + QStringLiteral("restores.xml");
    if (heldElsewhere) {
        // A held lock gives 9 and an "Update in progress" box. No restores.xml is written and no
        // counts are given.
        QCOMPARE(result, 9);
        QCOMPARE(boxTitles, QStringList{"Update in progress"});
        QVERIFY2(page->errorText.startsWith(CUpdateLock::busyText()), qPrintable(page->errorText));
        QVERIFY(!QFileInfo::exists(listPath));
        QCOMPARE(page->getNofNewUpdates(), -1);
        QVERIFY(!page->dataMissing());
        QCOMPARE(page->showNextButton(), int(ButtonDisabled));
        return;
    }
    QCOMPARE(result, 0);
    QVERIFY(boxTitles.isEmpty());
    QVERIFY(QFileInfo(listPath).isFile());
    // The tmp folder appears only when the page made the restore directory itself.
    QCOMPARE(QFileInfo(restoreDir() + QStringLiteral("tmp")).isDir(), !dirMade);
    QCOMPARE(page->getNofNewUpdates(), 2);
    // While the page lives, other locks on the directory report Busy.
    QCOMPARE(other.acquire(restoreDir()), CUpdateLock::Busy);
    // Reading the lists again keeps the lock it holds.
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002"), false), false), 0);
    // Destroying the page releases the lock, so the other lock can take it.
    page.reset();
    QCOMPARE(other.acquire(restoreDir()), CUpdateLock::Taken);
}

void TestSetupUListPage::hideSetting()
{
    QVERIFY(writeRestoreList(restoreDir(), QStringLiteral("001"), false));
    const QString path = root->path() + QStringLiteral("/settings.ini");
    {
        auto page = makePage(true, false);
        QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002"), false), false), 0);
        QSettings settings(path, QSettings::IniFormat);
        // The settings file is still empty, so hiding is off and both rows show.
        page->readSettings(&settings);
        QCOMPARE(rowsOf(page->table), QStringLiteral("002 001*"));
        page->hideBox->setChecked(true);
        // Stores hide_installed; the QSettings object writes the file when the scope ends.
        page->writeSettings(&settings);
    }
    auto page = makePage(true, false);
    QCOMPARE(page->setupUpdates(serverListText(QStringLiteral("001 002"), false), false), 0);
    QSettings settings(path, QSettings::IniFormat);
    // The stored value is true before the second page reads it.
    QCOMPARE(settings.value(QStringLiteral("hide_installed")).toBool(), true);
    page->readSettings(&settings);
    // The second page reads the stored setting and shows only the new 002.
    QCOMPARE(rowsOf(page->table), QStringLiteral("002"));
}

// Creates the QApplication, which the widget tests need, and runs every private slot.
QTEST_MAIN(TestSetupUListPage)
#include "tst_setup_ulistpage.moc"
