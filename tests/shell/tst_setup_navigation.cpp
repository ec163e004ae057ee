/*
 * Drives CSetupWindow's page navigation, button row, close questions, dependency checks and window
 * placement. NavWindow overrides the hooks the window consults, such as leaving and entering
 * pages, the download list, the update balance, new updates, dependency names and closing, with
 * fields the cases set. makeWindow appends FakePage objects after the task file's own pages are
 * made. BoxAnswerer polls for modal message boxes and answers each by its title, recording title
 * and text. Later cases load real task files from temporary folders; InstallRoad builds one whose
 * installation page runs a bash script.
 */
#include "pages/setup_compdata.h"
#include "pages/setup_dirpage.h"
#include "pages/setup_dnlpage.h"
#include "pages/setup_instpage.h"
#include "pages/setup_selpage.h"
#include "shell/setup_startpage.h"
#include "shell/setup_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// Navigation of the window over stand-in pages: the fakes only have a kind and button
// flags; what the window asks of a page of a kind is answered by the harness.

namespace {

// Its pageID is the kind given to makeWindow; caption feeds the Next button, blocks makes
// NavWindow refuse to leave it, and entered counts completed entries.
class FakePage : public CSetupPage
{
    Q_OBJECT

public:
    FakePage(int* mode, int id)
        : CSetupPage(mode)
        , id(id)
    {
    }
    int pageID() override { return id; }
    QString nextBtnName() override { return caption; }

    int id;
    QString caption = QStringLiteral("Next");
    bool blocks = false; // e.g. a download page whose download has not succeeded
    int entered = 0;
};

class NavWindow : public CSetupWindow
{
    Q_OBJECT

public:
    // Built in SetupMode; makeWindow sets mode afterwards, before any fake is added.
    NavWindow()
        : CSetupWindow(true, SetupMode, false, QString())
    {
    }

    bool leavePage(CSetupPage* page) override
    {
        auto* fake = qobject_cast<FakePage*>(page);
        // The base check runs first, so its steps happen even when the fake then blocks.
        return CSetupWindow::leavePage(page) && !(fake && fake->blocks);
    }
    void enterPage(CSetupPage* page) override
    {
        CSetupWindow::enterPage(page);
        // Counted after the base entry steps, so a page entered counts once.
        if (auto* fake = qobject_cast<FakePage*>(page))
            ++fake->entered;
    }
    bool downloadListEmpty() override
    {
        // Counted so cases can tell whether a move asked for the download list.
        ++listQueries;
        return listEmpty;
    }
    int updateBalance() const override { return balance; }
    int getNofNewUpdates() const override { return newUpdates; }
    void pageClosing(CSetupPage* page) override
    {
        // Records which page was on display when the window closed, before the base handling runs.
        closedOn << page;
        CSetupWindow::pageClosing(page);
    }
    QStringList dependencyNames() override { return dependencies; }

    bool listEmpty = false;
    int listQueries = 0;
    int balance = 0;
    int newUpdates = 0;
    QStringList dependencies;
    QList<CSetupPage*> closedOn;
};

struct SeenBox
{
    QString title;
    QString text;
};

// Answers every modal box that comes up while it lives, with the button given for its
// title (No when none is given).
class BoxAnswerer
{
public:
    // Polls every 5 ms because a modal box runs its own event loop, and the timer still fires
    // inside it.
    BoxAnswerer()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(5);
    }
    QMap<QString, QMessageBox::StandardButton> answers;
    QList<SeenBox> boxes;

private:
    void tick()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The property marks a box already handled, so a box left open with NoButton is recorded
        // only once.
        if (!box || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        boxes << SeenBox{box->windowTitle(), box->text()};
        // NoButton: left open for the test to see what becomes of it.
        if (answers.contains(box->windowTitle()) && answers.value(box->windowTitle()) == QMessageBox::NoButton)
            return;
        // A title with no answer gets No; a box without that button is rejected.
        if (QAbstractButton* b = box->button(answers.value(box->windowTitle(), QMessageBox::No)))
            b->click();
        else
            box->reject();
    }
    QTimer timer;
};

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The process of that id runs and is not a zombie.
bool processRuns(QByteArray const& pid)
{
    if (pid.trimmed().isEmpty())
        return false;
    // Returns false for a missing or unreadable entry, since the stat text is then empty.
    QByteArray const stat = readAll("/proc/" + QString::fromLatin1(pid.trimmed()) + "/stat");
    // The state field comes after the last ')', because the command name may itself hold ')' or
    // spaces: in "12 (a) b) S 1" the state 'S' sits two places after the last ')'.
    int const end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat.at(end + 2) != 'Z';
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile f(path);
    // True only when the file opened, every byte was written and the flush succeeded.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// Shared start of the update run's cancel texts in closeQuestion_data.
QString const closeHead = QStringLiteral("The Update is about to be aborted. If you say yes, ");

} // namespace

class TestSetupNavigation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void forwardSkips_data();
    void forwardSkips();
    void backSkips_data();
    void backSkips();
    void blockingPages_data();
    void blockingPages();
    void buttonRow_data();
    void buttonRow();
    void buttonRowExtras();
    void closeQuestion_data();
    void closeQuestion();
    void closeAnswered_data();
    void closeAnswered();
    void missingDependencies_data();
    void missingDependencies();
    void noWhichProgram();
    void setupRoadHandsOver();
    void closeStopsInstallation();
    void questionGoesWhenTheRunEnds();
    void serverTextKeepsTheWindow();
    void installRunKeepsTheWindow();
    void windowStartsOnTheScreen_data();
    void windowStartsOnTheScreen();
    void closeAfterTheRun_data();
    void closeAfterTheRun();
    void finishClearsTemporaryFiles_data();
    void finishClearsTemporaryFiles();

private:
    // A window whose pages are the start page followed by fakes of the given kinds,
    // showing page `index`, in run mode `mode`.
    std::unique_ptr<NavWindow> makeWindow(QList<int> const& kinds, int index,
                                          int mode = UpdateMode);
    FakePage* fake(NavWindow& w, int index)
    {
        // Null for index 0 (the start page) and for indices past the end, since value gives null
        // there.
        return qobject_cast<FakePage*>(w.pages.value(index));
    }

    // Holds the task file makeWindow loads.
    QTemporaryDir taskDir;
    // Holds the which script that initTestCase puts first on PATH.
    QTemporaryDir whichDir;
    // PATH as it was before, so noWhichProgram can restore it.
    QByteArray savedPath;
};

void TestSetupNavigation::initTestCase()
{
    // A task whose only page is of no known kind: the window makes no page of its own.
    QVERIFY(writeFile(taskDir.filePath("sm_task.xml"), "<task><page template=\"fake\"/></task>"));
    // Stand-in for `which`: one argument only; "hangs" never answers in time.
    QVERIFY(writeFile(whichDir.filePath("which"),
                      "#!/bin/sh\n"
                      "[ $# -eq 1 ] || exit 2\n"
                      "case \"$1\" in\n"
                      "  present|'two words') exit 0 ;;\n"
                      "  hangs) exec sleep 10 ;;\n"
                      "  *) exit 1 ;;\n"
                      "esac\n"));
    QVERIFY(QFile::setPermissions(whichDir.filePath("which"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    savedPath = qgetenv("PATH");
    // Prepended so this which is found before the system's own.
    qputenv("PATH", whichDir.path().toLocal8Bit() + ":" + savedPath);
}

std::unique_ptr<NavWindow> TestSetupNavigation::makeWindow(QList<int> const& kinds, int index,
                                                           int mode)
{
    auto w = std::make_unique<NavWindow>();
    w->setBaseURL(QUrl::fromLocalFile(taskDir.path()));
    QElapsedTimer clock;
    clock.start();
    // The task's pages appear after setBaseURL; waits up to 10 s and returns null on time-out, so
    // cases fail at QVERIFY(w).
    while (!w->pagesCreated() && clock.elapsed() < 10000)
        QTest::qWait(5);
    if (!w->pagesCreated())
        return nullptr;
    // Set before the fakes are made, since each FakePage keeps a pointer to this field.
    w->mode = mode;
    for (int kind : kinds) {
        auto* page = new FakePage(&w->mode, kind);
        page->activateNextButton(true);
        // Lets a change of flags on a fake redraw the buttons at once, which buttonRowExtras
        // relies on.
        connect(page, &CSetupPage::buttonsChanged, w.get(), &CSetupWindow::displayButtons);
        w->addPage(page);
    }
    // The task makes no page of its own, so no move-on from a first page is armed: only
    // the test moves the window.
    w->stack->setCurrentIndex(index);
    w->displayButtons();
    return w;
}

void TestSetupNavigation::forwardSkips_data()
{
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<int>("from");
    QTest::addColumn<bool>("listEmpty");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("listQueries");

    // Columns: pages after the start page at index 0, the start index, whether the list is empty,
    // the expected index and the expected list queries. With this road, a move from 1 with an
    // empty list passes over the download page at 2 and lands on 3.
    QList<int> const road{PageUpdateList, PageDownloads, PageUpdate};
    QTest::newRow("empty download list: straight to the update page")
        << road << 1 << true << 3 << 1;
    QTest::newRow("something to download: the download page") << road << 1 << false << 2 << 1;
    // Each download page passed over asks for the list once, hence 2 queries for a move from 1 to
    // 4.
    QTest::newRow("two download pages in a row are both passed over")
        << QList<int>{PageUpdateList, PageDownloads, PageDownloads, PageUpdate} << 1 << true << 4
        << 2;
    QTest::newRow("download page last with an empty list: stays on it")
        << QList<int>{PageUpdateList, PageDownloads} << 1 << true << 2 << 1;
    QTest::newRow("other pages are never passed over")
        << QList<int>{PageTitle, PageUpdateList, PageUpdate} << 1 << true << 2 << 0;
    QTest::newRow("last page: the index stays, its entry steps run again")
        << QList<int>{PageTitle, PageUpdate} << 2 << true << 2 << 0;
    QTest::newRow("from the start page") << QList<int>{PageTitle} << 0 << true << 1 << 0;
}

void TestSetupNavigation::forwardSkips()
{
    QFETCH(QList<int>, kinds);
    QFETCH(int, from);
    QFETCH(bool, listEmpty);
    QFETCH(int, to);
    QFETCH(int, listQueries);
    auto w = makeWindow(kinds, from);
    QVERIFY(w);
    w->listEmpty = listEmpty;
    w->moveForward();
    QCOMPARE(w->stack->currentIndex(), to);
    QCOMPARE(w->listQueries, listQueries);
    // Only the page arrived at is entered, once; pages passed over are not.
    for (int i = 1; i < w->pages.size(); ++i)
        QCOMPARE(fake(*w, i)->entered, i == to ? 1 : 0);
}

void TestSetupNavigation::backSkips_data()
{
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");

    QTest::newRow("update page back to the update list page")
        << QList<int>{PageUpdateList, PageDownloads, PageUpdate} << int(UpdateMode) << 3 << 1;
    // Pages 1 to 4 are composition, directories, downloads and install; Back from 4 passes over
    // the download page at 3 and stops at 2.
    QTest::newRow("installation page back to the page before the download page")
        << QList<int>{PageComposition, PageDirectories, PageDownloads, PageInstall}
        << int(SetupMode) << 4 << 2;
    // Back from the title page at 3 passes over both download pages and ends on the start page at
    // 0.
    QTest::newRow("download pages right after the start page: back to the start page")
        << QList<int>{PageDownloads, PageDownloads, PageTitle} << int(SetupMode) << 3 << 0;
    QTest::newRow("from the download page itself")
        << QList<int>{PageTitle, PageDownloads} << int(UpdateMode) << 2 << 1;
    QTest::newRow("the start page stays") << QList<int>{PageTitle} << int(UpdateMode) << 0 << 0;
}

void TestSetupNavigation::backSkips()
{
    QFETCH(QList<int>, kinds);
    QFETCH(int, mode);
    QFETCH(int, from);
    QFETCH(int, to);
    auto w = makeWindow(kinds, from, mode);
    QVERIFY(w);
    w->moveBack();
    QCOMPARE(w->stack->currentIndex(), to);
    // Back tells no page anything and never asks for the download list.
    QCOMPARE(w->listQueries, 0);
    for (int i = 1; i < w->pages.size(); ++i)
        QCOMPARE(fake(*w, i)->entered, 0);
}

void TestSetupNavigation::blockingPages_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("blocks");
    QTest::addColumn<QStringList>("dependencies");
    QTest::addColumn<bool>("moves");
    QTest::addColumn<QString>("box");

    QTest::newRow("download not finished") << int(PageDownloads) << true << QStringList() << false
                                           << QString();
    QTest::newRow("download finished") << int(PageDownloads) << false << QStringList() << true
                                       << QString();
    QTest::newRow("selection: dependencies found")
        << int(PageComposition) << false << QStringList{"present", "two words"} << true
        << QString();
    // The which script exits 1 for "absent" and sleeps 10 s for "hangs", so both are listed in
    // order in the box text, each followed by a space, while "present" is not.
    QTest::newRow("selection: dependencies missing")
        << int(PageComposition) << false << QStringList{"absent", "present", "hangs"} << false
        << QString("The following component(s) are not found on your system:<p><b>absent hangs "
                   "</b><p>Setup cannot proceed further until these components are not "
                   "installed. Please cancel setup, install listed components and restart "
                   "setup.");
    QTest::newRow("selection: no dependencies") << int(PageComposition) << false << QStringList()
                                                << true << QString();
    // Two names that time out: a check that outlasts the move-on wait of a first page,
    // with due steps run while the box is open.
    QTest::newRow("selection: a check longer than the start page's wait")
        << int(PageComposition) << false << QStringList{"hangs", "hangs"} << false
        << QString("The following component(s) are not found on your system:<p><b>hangs hangs "
                   "</b><p>Setup cannot proceed further until these components are not "
                   "installed. Please cancel setup, install listed components and restart "
                   "setup.");
}

void TestSetupNavigation::blockingPages()
{
    QFETCH(int, kind);
    QFETCH(bool, blocks);
    QFETCH(QStringList, dependencies);
    QFETCH(bool, moves);
    QFETCH(QString, box);
    // Page 1 is the kind under test; page 2 is a title page for the move to reach.
    auto w = makeWindow({kind, PageTitle}, 1, SetupMode);
    QVERIFY(w);
    fake(*w, 1)->blocks = blocks;
    w->dependencies = dependencies;
    BoxAnswerer answerer;
    answerer.answers["Missing dependencies"] = QMessageBox::Ok;
    w->moveForward();
    // A step that came due meanwhile runs now: one press of Next still leaves one trace.
    QCoreApplication::processEvents();
    QCOMPARE(w->stack->currentIndex(), moves ? 2 : 1);
    QCOMPARE(fake(*w, 2)->entered, moves ? 1 : 0);
    QCOMPARE(fake(*w, 1)->entered, 0);
    if (box.isEmpty()) {
        QCOMPARE(answerer.boxes.size(), 0);
    } else {
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.first().title, QString("Missing dependencies"));
        QCOMPARE(answerer.boxes.first().text, box);
    }
}

void TestSetupNavigation::buttonRow_data()
{
    // The flag one bit above shownBit is taken as that button's disabled flag, as the cases below
    // build it.
    QTest::addColumn<int>("shownBit");
    QTest::addColumn<QString>("caption");

    QTest::newRow("Back") << int(BackShown) << "Back";
    QTest::newRow("Next") << int(NextShown) << "Next";
    QTest::newRow("Cancel") << int(CancelShown) << "Cancel";
    QTest::newRow("Download") << int(StartDnlShown) << "Download";
    QTest::newRow("Stop download") << int(StopDnlShown) << "Stop download";
    QTest::newRow("Install") << int(StartInstShown) << "Install";
    QTest::newRow("Apply") << int(StartUpdateShown) << "Apply";
    QTest::newRow("Stop installation") << int(StopInstShown) << "Stop installation";
    QTest::newRow("Finish") << int(FinishShown) << "Finish";
}

// Each flag pair drives its own button, and only that one: shown, shown disabled,
// and hidden with its disabled bit kept.
void TestSetupNavigation::buttonRow()
{
    QFETCH(int, shownBit);
    QFETCH(QString, caption);
    auto w = makeWindow({PageTitle}, 1);
    QVERIFY(w);
    QList<QPushButton*> const row{w->backButton,     w->nextButton,        w->cancelButton,
                                  w->startDnlButton, w->stopDnlButton,     w->startInstButton,
                                  w->startUpdateButton, w->stopInstButton, w->finishButton};
    FakePage* const page = fake(*w, 1);
    struct Case
    {
        int flags;
        bool visible;
        bool enabled;
    };
    // If shownBit were 1, the flags would be 1 (shown), 3 (shown and disabled), 2 (disabled only,
    // so hidden) and 1 again, which must enable the button once more.
    for (Case const c : {Case{shownBit, true, true}, Case{shownBit | shownBit << 1, true, false},
                         Case{shownBit << 1, false, false}, Case{shownBit, true, true}}) {
        page->buttonFlags = c.flags;
        w->displayButtons();
        for (QPushButton* b : row) {
            // Buttons are told apart by caption, so every caption in the row must differ.
            bool const mine = b->text() == caption;
            QCOMPARE(!b->isHidden(), mine && c.visible);
            if (mine && c.visible)
                QCOMPARE(b->isEnabled(), c.enabled);
        }
    }
}

void TestSetupNavigation::buttonRowExtras()
{
    auto w = makeWindow({PageUpdateList, PageInstall}, 1);
    QVERIFY(w);
    w->show();
    // Focus checks need the window to be active.
    QVERIFY(QTest::qWaitForWindowActive(w->window));
    FakePage* const list = fake(*w, 1);
    FakePage* const install = fake(*w, 2);

    // The caption of Next is the page's; a change of flags redraws at once.
    list->caption = "Apply";
    list->buttonFlags = 0;
    list->activateNextButton(true);
    QCOMPARE(w->nextButton->text(), QString("Apply"));
    // Focus: the last of Next, Install and Finish that is shown and enabled.
    list->activateStartInstButton(true);
    QTRY_VERIFY(w->startInstButton->hasFocus());
    list->enableStartInstButton(false);
    QTRY_VERIFY(w->nextButton->hasFocus());
    list->activateFinishButton(true);
    QTRY_VERIFY(w->finishButton->hasFocus());
    // Without an installation page "clear temporary files" never shows.
    QVERIFY(w->clearTmpCheckBox->isHidden());
    QVERIFY(w->verboseCheckBox->isHidden());

    // "show installed files": on the installation page while Finish is not enabled.
    w->stack->setCurrentIndex(2);
    install->buttonFlags = StartInstShown;
    w->displayButtons();
    QVERIFY(!w->verboseCheckBox->isHidden());
    install->buttonFlags = FinishShown | FinishDisabled;
    w->displayButtons();
    QVERIFY(!w->verboseCheckBox->isHidden());
    install->buttonFlags = FinishShown;
    w->displayButtons();
    QVERIFY(w->verboseCheckBox->isHidden());
    // The "not busy" rows of closeQuestion show that no question comes when busy is 0, so the
    // window closes at the end without one.
    w->busy = 0;
}

void TestSetupNavigation::closeQuestion_data()
{
    // balance and newUpdates feed the NavWindow overrides; title is checked only when text is not
    // empty.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("busy");
    QTest::addColumn<int>("balance");
    QTest::addColumn<int>("newUpdates");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QString const setupText("The Setup is about to be aborted. If you say yes, the software will "
                            "not be installed. Cancel Setup?");
    QString const notInstalled = closeHead + "selected updates will not be installed. Cancel Update?";
    QTest::newRow("setup road, any page") << int(SetupMode) << int(PageTitle) << 1 << 0 << 0
                                          << "Cancel Setup" << setupText;
    // On the setup road the text does not depend on the page or the balance.
    QTest::newRow("setup road, update list page") << int(SetupMode) << int(PageUpdateList) << 1
                                                  << -1 << 0 << "Cancel Setup" << setupText;
    QTest::newRow("not busy") << int(SetupMode) << int(PageTitle) << 0 << 0 << 0 << QString()
                              << QString();
    QTest::newRow("not busy, update page") << int(UpdateMode) << int(PageUpdate) << 0 << 0 << 0
                                           << QString() << QString();
    // A negative balance reads as removals chosen and a positive one, as in the next row, as
    // installs chosen.
    QTest::newRow("removals chosen")
        << int(UpdateMode) << int(PageUpdateList) << 1 << -2 << 3 << "Cancel Update"
        << closeHead + "unselected updates will not be rolled back. Cancel Update?";
    QTest::newRow("installs chosen") << int(UpdateMode) << int(PageUpdateList) << 1 << 1 << 3
                                     << "Cancel Update" << notInstalled;
    QTest::newRow("nothing chosen, nothing new") << int(UpdateMode) << int(PageUpdateList) << 1
                                                 << 0 << 0 << QString() << QString();
    QTest::newRow("nothing chosen, new updates")
        << int(CheckActiveMode) << int(PageUpdateList) << 1 << 0 << 2 << "Cancel Update"
        << closeHead + "no updates will be installed or removed. Cancel Update?";
    QTest::newRow("download page") << int(UpdateMode) << int(PageDownloads) << 1 << 0 << 0
                                   << "Cancel Update" << notInstalled;
    QTest::newRow("update page")
        << int(UpdateMode) << int(PageUpdate) << 1 << 0 << 0 << "Cancel Update"
        << closeHead + "requested changes will not be applied. Cancel Update?";
    QTest::newRow("title page of an update run") << int(UpdateMode) << int(PageTitle) << 1 << 0
                                                 << 0 << QString() << QString();
    QTest::newRow("start page of an update run") << int(UpdateMode) << int(PageStart) << 1 << 0
                                                 << 0 << QString() << QString();
    QTest::newRow("auto run, even busy") << int(AutoMode) << int(PageUpdate) << 1 << 0 << 0
                                         << QString() << QString();
}

void TestSetupNavigation::closeQuestion()
{
    QFETCH(int, mode);
    QFETCH(int, kind);
    QFETCH(int, busy);
    QFETCH(int, balance);
    QFETCH(int, newUpdates);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // A PageStart row shows the window's own start page at index 0; any other kind is shown at
    // index 1.
    auto w = makeWindow({kind}, kind == PageStart ? 0 : 1, mode);
    QVERIFY(w);
    // Only the AutoMode row sets the command mode as well.
    if (mode == AutoMode)
        w->commandMode = AutoMode;
    w->busy = busy;
    w->balance = balance;
    w->newUpdates = newUpdates;
    QString seenTitle;
    QCOMPARE(w->closeQuestion(&seenTitle), text);
    if (!text.isEmpty())
        QCOMPARE(seenTitle, title);
    w->busy = 0;
}

void TestSetupNavigation::closeAnswered_data()
{
    QTest::addColumn<bool>("cancel"); // through the Cancel button, else the window's close
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closed");

    QTest::newRow("close, yes") << false << int(QMessageBox::Yes) << true;
    QTest::newRow("close, no") << false << int(QMessageBox::No) << false;
    QTest::newRow("cancel, yes") << true << int(QMessageBox::Yes) << true;
    // Escape names a button the box may lack; BoxAnswerer then rejects the box, which must count
    // as a refusal.
    QTest::newRow("cancel, box dismissed") << true << int(QMessageBox::Escape) << false;
}

// A refused close leaves everything as it was; an accepted one closes and tells the page
// on display, so a running update can be asked to stop.
void TestSetupNavigation::closeAnswered()
{
    QFETCH(bool, cancel);
    QFETCH(int, answer);
    QFETCH(bool, closed);
    // Shown on the update page at index 2.
    auto w = makeWindow({PageUpdateList, PageUpdate}, 2);
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w->window));
    BoxAnswerer answerer;
    answerer.answers["Cancel Update"] = QMessageBox::StandardButton(answer);
    if (cancel)
        w->cancelButton->click();
    else
        w->window->close();
    // Waits until BoxAnswerer has seen the one question.
    QTRY_COMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QString("Cancel Update"));
    QTRY_COMPARE(w->window->isVisible(), !closed);
    QCOMPARE(w->busy, 1); // Cancel leaves the run busy
    QCOMPARE(w->stack->currentIndex(), 2);
    if (closed)
        QVERIFY(w->closedOn.size() == 1 && w->closedOn.first() == w->pages.at(2));
    else
        QVERIFY(w->closedOn.isEmpty());

    // Finish never asks.
    if (!closed) {
        w->finishSetup();
        QTRY_VERIFY(!w->window->isVisible());
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(w->busy, 0);
    }
    w->busy = 0;
}

void TestSetupNavigation::missingDependencies_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("missing");

    QTest::newRow("none asked") << QStringList() << QStringList();
    QTest::newRow("found") << QStringList{"present"} << QStringList();
    QTest::newRow("not found") << QStringList{"absent"} << QStringList{"absent"};
    // The which script takes exactly one argument, so "two words" is found only if it arrives as
    // one; names holding ";" or "$()" are reported missing and never run through a shell.
    QTest::newRow("a name with a blank is one argument, no shell")
        << QStringList{"two words", "present;exit 0", "$(true)"}
        << QStringList{"present;exit 0", "$(true)"};
    // "hangs" counts as missing, and the names after it are still checked one by one.
    QTest::newRow("one that hangs does not spoil the next")
        << QStringList{"hangs", "present", "absent", "present"}
        << QStringList{"hangs", "absent"};
}

void TestSetupNavigation::missingDependencies()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, missing);
    QCOMPARE(CSetupWindow::missingDependencies(names), missing);
}

void TestSetupNavigation::noWhichProgram()
{
    QTemporaryDir empty;
    // PATH names an empty folder, so which cannot be started and every name counts as missing,
    // even sh.
    qputenv("PATH", empty.path().toLocal8Bit());
    QStringList const missing = CSetupWindow::missingDependencies({"present", "sh"});
    // Restored before the compare, so a failed compare still leaves PATH set for later cases.
    qputenv("PATH", whichDir.path().toLocal8Bit() + ":" + savedPath);
    QCOMPARE(missing, QStringList({"present", "sh"}));
}

// The setup road over the real pages: what the selection and directories pages hold
// reaches the download page when it is entered.
void TestSetupNavigation::setupRoadHandsOver()
{
    QTemporaryDir root;
    QString const tmp = root.filePath("downloads");
    // The listing's one line names pkg-a.tgz, matching the item's name_pattern.
    QVERIFY(writeFile(root.filePath("listing.txt"),
                      "total 12\n0123456789abcdef0123456789abcdef 1000 pkg-a.tgz\n"));
    QVERIFY(writeFile(
        root.filePath("sm_task.xml"),
        QStringLiteral(
            "<task><fetch type=\"directory\">listing.txt</fetch>"
            "<page template=\"composition\"><title>Pick</title><next>1</next><cancel>1</cancel>"
            "<item select=\"must\"><name>A-name</name><ref>a</ref><desc>d</desc><size>1</size>"
            "<subdir>a</subdir><name_pattern>pkg-a</name_pattern></item></page>"
            "<page template=\"directories\"><title>Where</title><next>1</next><back>1</back>"
            "<directory name=\"destination\" default=\"%1\">D</directory>"
            "<directory name=\"tmp\" default=\"%2\">T</directory></page>"
            "<page template=\"downloads\"><title>Get</title><download>1</download>"
            "<back>1</back></page>"
            "<page template=\"install\"><title>Go</title><back>1</back></page></task>")
            .arg(root.filePath("dest"), tmp)
            .toLatin1()));
    QSettings().remove("directories"); // folders another test's run kept
    auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
    w->setBaseURL(QUrl::fromLocalFile(root.path()));
    w->show();
    BoxAnswerer answerer;
    answerer.answers["Missing dependencies"] = QMessageBox::Ok;
    QTRY_VERIFY_WITH_TIMEOUT(w->pagesCreated(), 10000);
    QVERIFY(w->selPage && w->dirPage && w->dnlPage && w->instPage);
    // The selection page is the first page of the task.
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->selPage));

    w->moveForward();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->dirPage));
    QCOMPARE(w->selPage->os, w->osName);
    w->moveForward();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->dnlPage));
    QCOMPARE(w->dnlPage->components, w->selPage->components);
    QCOMPARE(w->dnlPage->components.size(), 1);
    // The tmp folder reaches the download page with a trailing slash.
    QCOMPARE(w->dnlPage->tmpDir, tmp + "/");
    QCOMPARE(w->dnlPage->server, w->baseURL);
    // Entering the download page does not start the download while the task shows a Download
    // button.
    QVERIFY(!w->startDnlButton->isHidden()); // the task shows Download: nothing starts
    QVERIFY(!w->dnlPage->isRunning());
    QCOMPARE(answerer.boxes.size(), 0);

    w->moveBack();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->dirPage));
    w->busy = 0;
}

// A setup road of a directories page and an installation page whose driver script
// runs `body`, entered up to the installation page, in a shown window.
struct InstallRoad {
    // dest and tmp are built from root's path, so root must stay declared before them.
    QTemporaryDir root;
    QString dest = root.filePath("dest");
    QString tmp = root.filePath("tmp");
    std::unique_ptr<CSetupWindow> w;
    BoxAnswerer answerer;

    bool enter(QByteArray const& body)
    {
        // Both folders exist before the task names them as defaults.
        if (!QDir().mkpath(dest) || !QDir().mkpath(tmp))
            return false;
        ::chmod(QFile::encodeName(tmp).constData(), 0700);
        // Run directly: the destination must be the user's, not root's.
        if (::geteuid() == 0 && ::chown(QFile::encodeName(dest).constData(), 65534, 65534) != 0)
            return false;
        // The script changes to its own folder, sources the file named by its first argument,
        // writes startMsg to standard error when it is set, and then runs body.
        if (!writeFile(root.filePath("unpack.sh"),
                       "#!/bin/bash\ncd \"$(dirname \"$0\")\" || exit 9\n. ./\"$1\" || exit 8\n"
                       "if [ -n \"$startMsg\" ]; then printf '%s\\n' \"$startMsg\" >&2; fi\n"
                       + body + "\n"))
            return false;
        if (!writeFile(root.filePath("sm_task.xml"),
                       QStringLiteral(
                           "<task><fetch type=\"unpack_script\">unpack.sh</fetch>"
                           "<page template=\"directories\"><title>Where</title><next>1</next>"
                           "<directory name=\"destination\" default=\"%1\">D</directory>"
                           "<directory name=\"tmp\" default=\"%2\">T</directory></page>"
                           "<page template=\"install\"><title>Go</title><back>1</back>"
                           "<cancel>1</cancel></page></task>")
                           .arg(dest, tmp)
                           .toLatin1()))
            return false;
        QSettings().remove("directories"); // folders another test's run kept
        w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        w->show();
        QElapsedTimer clock;
        clock.start();
        while (!w->pagesCreated() && clock.elapsed() < 10000)
            QTest::qWait(5);
        // False also when the pages did not appear within 10 s.
        if (!w->dirPage || !w->instPage)
            return false;
        w->moveForward();
        // Success means the window stands on the installation page with Install shown.
        return w->currentPage() == w->instPage && !w->startInstButton->isHidden();
    }
};

// A word longer than any line in what the server sends (a page title, a component's
// description) and the status beside the buttons never widen the window: the text
// breaks within the width the window has.
void TestSetupNavigation::serverTextKeepsTheWindow()
{
    QTemporaryDir root;
    QString const word(300, QLatin1Char('w'));
    QVERIFY(writeFile(root.filePath("listing.txt"),
                      "total 12\n0123456789abcdef0123456789abcdef 1000 pkg-a.tgz\n"));
    QVERIFY(writeFile(
        root.filePath("sm_task.xml"),
        QStringLiteral(
            "<task><fetch type=\"directory\">listing.txt</fetch>"
            "<page template=\"composition\"><title>Pick %3</title><next>1</next><cancel>1</cancel>"
            "<item select=\"must\"><name>A-name</name><ref>a</ref><desc>Fixes %3 at last</desc>"
            "<size>1</size><subdir>a</subdir><name_pattern>pkg-a</name_pattern></item></page>"
            "<page template=\"directories\"><title>Where %3</title><next>1</next><back>1</back>"
            "<directory name=\"destination\" default=\"%1\">D</directory>"
            "<directory name=\"tmp\" default=\"%2\">T</directory></page>"
            "<page template=\"downloads\"><title>Get</title><download>1</download>"
            "<back>1</back></page></task>")
            .arg(root.filePath("dest"), root.filePath("downloads"), word)
            .toLatin1()));
    QSettings().remove("directories");
    // A small stored size at the top-left corner leaves the window room to grow, so a widening
    // would show.
    QSettings().setValue("size", QSize(400, 400));
    QSettings().setValue("pos", QPoint(0, 0));   // room to grow, were it to
    auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
    w->setBaseURL(QUrl::fromLocalFile(root.path()));
    w->show();
    BoxAnswerer answerer;
    answerer.answers["Missing dependencies"] = QMessageBox::Ok;
    QTRY_VERIFY_WITH_TIMEOUT(w->pagesCreated(), 10000);
    QVERIFY(QTest::qWaitForWindowExposed(w->window));
    QRect const screen = w->window->screen()->availableGeometry();
    // Posted layout and resize events can take several rounds before the width settles.
    auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    };
    settle();
    int const width = w->window->width();
    QVERIFY2(screen.contains(w->window->frameGeometry()), "the window starts off the screen");

    QTreeWidget* tree = w->selPage->tree;
    // Clearing and then setting the current item makes the selection change, so the info label
    // shows the description.
    tree->setCurrentItem(nullptr);
    tree->setCurrentItem(tree->topLevelItem(0));
    settle();
    QVERIFY(w->selPage->infoLabel->text().contains("Fixes"));
    QCOMPARE(w->window->width(), width);
    w->moveForward();
    settle();
    QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->dirPage));
    QCOMPARE(w->window->width(), width);
    // The status label gets the long word too.
    w->statusLabel->setText("Installation in progress ... " + word);
    settle();
    QCOMPARE(w->window->width(), width);
    QVERIFY(screen.contains(w->window->frameGeometry()));
    w->busy = 0;
    QSettings().remove("size");
    QSettings().remove("pos");
}

void TestSetupNavigation::windowStartsOnTheScreen_data()
{
    QTest::addColumn<QVariant>("size");   // stored; invalid: none
    QTest::addColumn<QVariant>("pos");
    QTest::newRow("nothing stored: the default place") << QVariant() << QVariant();
    QTest::newRow("stored wider than the screen") << QVariant(QSize(2290, 500)) << QVariant(QPoint(200, 200));
    QTest::newRow("stored taller than the screen") << QVariant(QSize(640, 3000)) << QVariant(QPoint(0, 0));
    QTest::newRow("stored off the screen") << QVariant(QSize(640, 480)) << QVariant(QPoint(3000, -900));
}

// A stored or default size and place are used only as far as the screen holds them.
void TestSetupNavigation::windowStartsOnTheScreen()
{
    QFETCH(QVariant, size);
    QFETCH(QVariant, pos);
    // Clears any stored geometry; a row with a valid size stores both size and position.
    QSettings().remove("size");
    QSettings().remove("pos");
    if (size.isValid()) {
        QSettings().setValue("size", size);
        QSettings().setValue("pos", pos);
    }
    QTemporaryDir root;
    QVERIFY(writeFile(root.filePath("sm_task.xml"),
                      "<task><page template=\"title\"><rhs>Welcome</rhs><next>1</next>"
                      "<cancel>1</cancel></page></task>"));
    auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
    w->setBaseURL(QUrl::fromLocalFile(root.path()));
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(w->pagesCreated(), 10000);
    QVERIFY(QTest::qWaitForWindowExposed(w->window));
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QRect const screen = w->window->screen()->availableGeometry();
    QVERIFY2(screen.contains(w->window->frameGeometry()),
             qPrintable(QString("window at %1,%2 %3x%4 on a %5x%6 screen")
                            .arg(w->window->x()).arg(w->window->y())
                            .arg(w->window->width()).arg(w->window->height())
                            .arg(screen.width()).arg(screen.height())));
    w->busy = 0;
    QSettings().remove("size");
    QSettings().remove("pos");
}

// The run's buttons and status beside them fit the width the window had before.
void TestSetupNavigation::installRunKeepsTheWindow()
{
    InstallRoad road;
    QVERIFY(road.enter("echo running >> install.log\nsleep 1\nexit 0"));
    CSetupWindow* const w = road.w.get();
    // The width is taken after pending events settle and before the run starts.
    QCoreApplication::processEvents();
    int const width = w->window->width();
    w->startInstButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunRunning), 10000);
    QTRY_VERIFY(!w->stopInstButton->isHidden());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(w->window->width(), width);
    QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunFinished), 20000);
    w->busy = 0;
}

// Closing the window while the driver script runs, and saying yes, stops the script as
// Stop installation does; it never goes on behind the closed window.
void TestSetupNavigation::closeStopsInstallation()
{
    InstallRoad road;
    // The background subshell writes its own pid, the first field of /proc/self/stat, to child.pid
    // and then execs sleep, so the file holds the sleep's pid.
    QVERIFY(road.enter("echo running >> install.log\n"
                       "(read -r me _ </proc/self/stat; echo \"$me\" > child.pid; exec sleep 20) &\n"
                       "wait $!\nexit 0"));
    CSetupWindow* const w = road.w.get();
    road.answerer.answers["Cancel Setup"] = QMessageBox::Yes;
    w->startInstButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunRunning), 10000);
    QCOMPARE(road.answerer.boxes.size(), 0);

    w->window->close();
    QTRY_COMPARE(road.answerer.boxes.size(), 1);
    QCOMPARE(road.answerer.boxes.first().title, QString("Cancel Setup"));
    QTRY_VERIFY(!w->window->isVisible());
    // The script ends after the stop's grace time; a busy machine adds to it.
    QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunIdle), 20000);
    // The page records that the run was stopped and did not simply end.
    QVERIFY(w->instPage->stopped);
    // Nothing the script started lives on behind the closed window.
    QVERIFY2(!processRuns(readAll(road.tmp + "/child.pid")), "the script's child lives on");
    w->busy = 0;
}

// Closing the window after the run: once the software is installed there is nothing to
// abort, so no question; after a stop or a failure the question still comes.
// The close question asked while the script runs goes once the run has ended beneath it:
// the software is installed, so the window stays and says so, and closes without a question.
void TestSetupNavigation::questionGoesWhenTheRunEnds()
{
    InstallRoad road;
    QVERIFY(road.enter("echo running >> install.log\nsleep 1\nexit 0"));
    CSetupWindow* const w = road.w.get();
    // NoButton leaves the question open, so the run ends while it is still showing.
    road.answerer.answers["Cancel Setup"] = QMessageBox::NoButton;
    w->startInstButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunRunning), 10000);
    // Queued because close opens a modal box whose loop would block this test until it is gone.
    QTimer::singleShot(0, [w] { w->window->close(); });
    QTRY_COMPARE(road.answerer.boxes.size(), 1);
    QCOMPARE(road.answerer.boxes.first().title, QString("Cancel Setup"));
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QString("Installation finished successfully"), 20000);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(w->window->isVisible());
    // The second close must succeed at once and ask nothing new.
    QVERIFY(w->window->close());
    QCOMPARE(road.answerer.boxes.size(), 1);
}

void TestSetupNavigation::closeAfterTheRun_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("asks");
    QTest::newRow("finished") << QByteArray("exit 0") << false << false;
    // The script sleeps in the background and waits, so Stop has a running script to end.
    QTest::newRow("stopped") << QByteArray("sleep 20 & wait $!") << true << true;
    QTest::newRow("failed") << QByteArray("exit 3") << false << true;
}

void TestSetupNavigation::closeAfterTheRun()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, stop);
    QFETCH(bool, asks);
    InstallRoad road;
    QVERIFY(road.enter("echo running >> install.log\n" + body));
    CSetupWindow* const w = road.w.get();
    // No keeps the window open whenever a question comes.
    road.answerer.answers["Cancel Setup"] = QMessageBox::No;
    w->startInstButton->click();
    if (stop) {
        QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunRunning),
                                  10000);
        w->stopInstButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunIdle), 20000);
    } else if (asks) {
        QTRY_COMPARE_WITH_TIMEOUT(w->instPage->runState(), int(CSetupInstPage::RunFailed), 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(w->instPage->showFinishButton(), int(ButtonEnabled), 10000);
        QCOMPARE(w->statusLabel->text(), QString("Installation finished successfully"));
    }
    QCOMPARE(road.answerer.boxes.size(), 0);
    w->window->close();
    // Gives a question time to appear before the count of none is checked.
    QTest::qWait(200);
    if (asks) {
        QTRY_COMPARE(road.answerer.boxes.size(), 1);
        QCOMPARE(road.answerer.boxes.first().title, QString("Cancel Setup"));
        QVERIFY(w->window->isVisible());
        w->busy = 0;
        return;
    }
    QCOMPARE(road.answerer.boxes.size(), 0);
    QVERIFY(!w->window->isVisible());
}

void TestSetupNavigation::finishClearsTemporaryFiles_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::newRow("clear temporary files ticked") << true;
    QTest::newRow("not ticked") << false;
}

// After an installation, Finish removes what the run wrote into the temporary folder
// only while "clear temporary files" is ticked; it never asks.
void TestSetupNavigation::finishClearsTemporaryFiles()
{
    QFETCH(bool, ticked);
    InstallRoad road;
    QVERIFY(road.enter("exit 0"));
    CSetupWindow* const w = road.w.get();
    w->startInstButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(w->instPage->showFinishButton(), int(ButtonEnabled), 10000);
    // The run puts unpack.sh into tmp; it is the file Finish then removes or keeps.
    QVERIFY(QFileInfo::exists(road.tmp + "/unpack.sh"));
    QVERIFY(!w->clearTmpCheckBox->isHidden());
    w->clearTmpCheckBox->setChecked(ticked);
    w->finishButton->click();
    QTRY_VERIFY(!w->window->isVisible());
    QCOMPARE(w->busy, 0);
    QCOMPARE(QFileInfo::exists(road.tmp + "/unpack.sh"), !ticked);
    // The folder itself stays either way.
    QVERIFY(QFileInfo::exists(road.tmp));
    QCOMPARE(road.answerer.boxes.size(), 0);
}

int main(int argc, char** argv)
{
    // Set before QApplication exists so every QSettings in the run uses this folder, which lives
    // until main returns.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    Q_INIT_RESOURCE(velx);
    QApplication app(argc, argv);
    // These names let the plain QSettings() used in the cases open the same file as the code under
    // test.
    app.setOrganizationName("VELX");
    app.setApplicationName("velxpm");
    TestSetupNavigation test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_navigation.moc"
