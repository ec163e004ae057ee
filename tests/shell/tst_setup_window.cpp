/*
 * Tests CSetupWindow in two ways: its static address builders are called directly, and whole runs
 * fetch a task document from a local folder, a FaultServer or a test nginx over HTTPS. A run test
 * builds a window, sets its base URL and then hands control to Runner. Runner spins the event
 * loop, answers each message box and proxy dialog, and stops on a condition the test chooses.
 * Results are read from the window's public members: pages, fetchedData and fetchedNames,
 * errorText, busy, mode and the start page's status label. cleanup clears shared state after each
 * test, and main moves the settings store into a temporary folder.
 */
#include "support/stdout_capture.h"
#include "shell/setup_functions.h"
#include "shell/setup_startpage.h"
#include "shell/setup_titlepage.h"
#include "shell/setup_window.h"
#include "support/faultserver.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "toolkit/qtx_proxydialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Status label text after a failed download; tests check that the label contains it, never that it
// equals it.
const char* const errorLine = "Error: cannot download data from server";

// Title and text of one message box that Runner answered, kept in the order the boxes came up.
struct SeenBox
{
    QString title;
    QString text;
};

// Runs the application's event loop like the program does, answering every modal
// widget that comes up, until `done` holds (checked while nothing modal is open), the
// program quits the loop itself, or the guard time runs out.
class Runner
{
public:
    // Checked only on poll ticks when no modal widget is open; if unset, a run ends only when the
    // program quits the loop or the guard fires.
    std::function<bool()> done;
    // Receives each proxy dialog. It must close the dialog itself, for example by clicking apply,
    // or the dialog stays modal and done is never checked again.
    std::function<void(qtx::ProxyDialog*)> onProxyDialog;
    QMap<QString, QMessageBox::StandardButton> answers; // by box title; default Ok
    // Appended before the box is answered, so a box opened while answering another still lands
    // after it.
    QList<SeenBox> boxes;
    int proxyDialogs = 0;
    // Set only by the guard timer, which also makes exec return 1.
    bool timedOut = false;

    // Both timers are locals, so they stop when run returns and a second Runner can drive a later
    // phase of the same test. The poll fires every 10 ms; the guard defaults to 20 s.
    void run(int guardMs = 20000)
    {
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [this] { tick(); });
        poll.start(10);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [this] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        guard.start(guardMs);
        // Blocks until tick, the guard or the program under test calls exit.
        QCoreApplication::exec();
    }

    // Box titles in the order seen, for comparison with an expected list.
    QStringList titles() const
    {
        QStringList list;
        for (SeenBox const& b : boxes)
            list << b.title;
        return list;
    }

private:
    // An open modal widget takes priority: done is not evaluated while one is up, so a condition
    // like "a box was seen" is only acted on once that box has closed. The "answered" property
    // makes sure a widget that stays open across ticks is answered once, not every 10 ms.
    void tick()
    {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (!modal->property("answered").toBool()) {
                modal->setProperty("answered", true);
                answer(modal);
            }
            return;
        }
        if (done && done())
            QCoreApplication::exit(0);
    }

    // Message boxes get the button listed for their title, or Ok by default. Proxy dialogs are
    // counted and passed to onProxyDialog or rejected. Any other modal widget is just closed.
    void answer(QWidget* modal)
    {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes << SeenBox{box->windowTitle(), box->text()};
            // For example, answers["Cancel Setup"] = No clicks No. A box without the chosen button
            // gives a null pointer, and the box is then rejected instead.
            QAbstractButton* b = box->button(answers.value(box->windowTitle(), QMessageBox::Ok));
            if (b)
                b->click();
            else
                box->reject();
            return;
        }
        if (auto* dialog = qobject_cast<qtx::ProxyDialog*>(modal)) {
            ++proxyDialogs;
            if (onProxyDialog)
                onProxyDialog(dialog);
            else
                dialog->reject();
            return;
        }
        modal->close();
    }
};


// Creates the parent folders first and ignores the result of mkpath; a failure there shows up as
// open failing. Returns true only if every byte was written.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A task with a directory fetch, an icon fetch whose ref and name carry blanks, an unpack_script
// fetch whose name is only a blank, and a title page. taskOverHttps shows the blanks trimmed (key
// "icon,a", name "icons/a.png") and the blank name never requested.
const QByteArray titleTask =
    "<task>"
    " <fetch type=\"directory\">listing.txt</fetch>"
    " <fetch type=\"icon\" ref=\" a \"> icons/a.png </fetch>"
    " <fetch type=\"unpack_script\"> </fetch>"
    " <page template=\"title\"><rhs>{b}Welcome{/b}</rhs><next>1</next><cancel>1</cancel></page>"
    "</task>";

// Empty when the window has no start page or the start page has no status label.
QString statusText(CSetupWindow const& w)
{
    return w.startPage && w.startPage->statusLabel ? w.startPage->statusLabel->text() : QString();
}

} // namespace

class TestSetupWindow : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this after every test function, so a proxy, app dir override or stored setting
    // from one test cannot reach the next. The proxy tests read the same "VELX"/"velxpm" store.
    void cleanup()
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        setAppDirOverride(QString());
        QSettings("VELX", "velxpm").clear();
    }

    // Rows fix the address shape: in SetupMode the stamp goes between "sm_task" and ".xml"; in the
    // other modes "sm_task.xml?" is followed by the stamp, and the "?" stays even when the stamp
    // is empty.
    void addresses_data()
    {
        QTest::addColumn<QUrl>("base");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<QString>("expected");
        QUrl const https("https://h.example/setup/");
        QTest::newRow("setup, stamp before the suffix")
            << https << int(SetupMode) << "-20240101" << "https://h.example/setup/sm_task-20240101.xml";
        QTest::newRow("setup, no stamp") << https << int(SetupMode) << "" << "https://h.example/setup/sm_task.xml";
        QTest::newRow("update, question mark and stamp")
            << QUrl("https://h.example/update/linux-/") << int(CheckSilentMode) << "s1"
            << "https://h.example/update/linux-/sm_task.xml?s1";
        QTest::newRow("update, bare question mark")
            << QUrl("http://127.0.0.1:8/u/") << int(AutoMode) << "" << "http://127.0.0.1:8/u/sm_task.xml?";
        // In a file URL the "#" belongs to the folder name, so it is encoded as %23. The stamp "x"
        // gives sm_taskx.xml.
        QTest::newRow("local directory with # in its name")
            << QUrl::fromLocalFile("/srv/a#b/") << int(SetupMode) << "x"
            << "file:///srv/a%23b/sm_taskx.xml";
        // Over HTTP(S) the stamp is URL text: escapes stay escapes, "#" starts a fragment.
        QTest::newRow("stamp is URL text")
            << https << int(SetupMode) << "a#b" << "https://h.example/setup/sm_taska#b.xml";
        // After "?" the escape %41 is decoded to "A" while %20 stays escaped, so "%41%20x" arrives
        // as "A%20x".
        QTest::newRow("update, escapes in the stamp")
            << QUrl("https://h.example/u/") << int(AutoMode) << "%41%20x" << "https://h.example/u/sm_task.xml?A%20x";
        // The base path's %20 and the stamp's %20 both stay escapes and are not encoded a second
        // time.
        QTest::newRow("setup, escaped base path")
            << QUrl("http://127.0.0.1:8/a%20b/") << int(SetupMode) << "%20" << "http://127.0.0.1:8/a%20b/sm_task%20.xml";
    }

    // The encoded form is compared as Latin-1 so that every escape is checked exactly as it would
    // be sent.
    void addresses()
    {
        QFETCH(QUrl, base);
        QFETCH(int, mode);
        QFETCH(QString, stamp);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromLatin1(CSetupWindow::taskDocumentUrl(base, mode, stamp).toEncoded()),
                 expected);
    }

    void uriArgument()
    {
        // A local path keeps "#" as part of the path and does not start a fragment.
        QCOMPARE(CSetupWindow::urlFromArgument("/srv/a#b"), QUrl::fromLocalFile("/srv/a#b"));
        // A relative argument is resolved against the current directory.
        QCOMPARE(CSetupWindow::urlFromArgument("rel/dir"),
                 QUrl::fromLocalFile(QDir::current().absoluteFilePath("rel/dir")));
        QCOMPARE(CSetupWindow::urlFromArgument("https://h.example/x"), QUrl("https://h.example/x"));
        QCOMPARE(CSetupWindow::urlFromArgument("c:/dir").scheme(), QString("file"));
        // A one-letter scheme is a drive letter, not part of a relative path.
        QCOMPARE(CSetupWindow::urlFromArgument("x:/some/dir"), QUrl::fromLocalFile("/some/dir"));
        // The drive letter is dropped, and the "#" after it stays part of the path.
        QCOMPARE(CSetupWindow::urlFromArgument("x:/a#b"), QUrl::fromLocalFile("/a#b"));

        // setBaseURL applies the same rule: a scheme-less URL becomes a file URL, and a URL with a
        // scheme is kept.
        CSetupWindow w(false, SetupMode, false, QString());
        w.setBaseURL(QUrl("dir/sub"));
        QCOMPARE(w.baseURL.scheme(), QString("file"));
        w.setBaseURL(QUrl("http://h.example/"));
        QCOMPARE(w.baseURL.scheme(), QString("http"));
    }

    // An empty expected value means fetchUrl refused the name and returned a URL whose encoded
    // form is empty. Names that climb above the base or are absolute are refused, whether written
    // plainly or escaped. A ".." after "?" belongs to the query and is allowed.
    void fetchAddresses_data()
    {
        QTest::addColumn<QUrl>("base");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QUrl const web("https://h.example/b/");
        QUrl const local = QUrl::fromLocalFile("/srv/a#b/");
        QTest::newRow("plain") << web << "listing.txt" << "https://h.example/b/listing.txt";
        QTest::newRow("sub folder") << web << "lists/x.txt" << "https://h.example/b/lists/x.txt";
        QTest::newRow("climbing out") << web << "../x" << "";
        QTest::newRow("climbing out later") << web << "a/../../x" << "";
        QTest::newRow("absolute") << web << "/etc/passwd" << "";
        QTest::newRow("dots inside a name are fine") << web << "a..b" << "https://h.example/b/a..b";
        QTest::newRow("escape kept") << web << "a%20b.txt" << "https://h.example/b/a%20b.txt";
        QTest::newRow("query kept") << web << "q.txt?v=1" << "https://h.example/b/q.txt?v=1";
        QTest::newRow("dots after a query are fine") << web << "q.txt?up=../x" << "https://h.example/b/q.txt?up=../x";
        QTest::newRow("escaped climb") << web << "%2e%2e/x" << "";
        QTest::newRow("escaped slash climb") << web << "a/..%2F..%2Fx" << "";
        QTest::newRow("escaped absolute") << web << "%2Fetc/passwd" << "";
        QTest::newRow("local, # in the folder") << local << "c d.txt" << "file:///srv/a%23b/c%20d.txt";
        // On a local base the name is a literal file name, so "%" becomes %25 and "?" becomes %3F.
        QTest::newRow("local, name taken literally") << local << "a%20b?.txt" << "file:///srv/a%23b/a%2520b%3F.txt";
        QTest::newRow("local, climbing out") << local << "x/../../y" << "";
    }

    void fetchAddresses()
    {
        QFETCH(QUrl, base);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QUrl const url = CSetupWindow::fetchUrl(base, name);
        QCOMPARE(QString::fromLatin1(url.toEncoded()), expected);
    }

    // What reaches the server, read off the request lines.
    void requestLines_data()
    {
        // Each row gives the first part of the expected request line for the task document and for
        // the single fetched file.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<QString>("fetchName");
        QTest::addColumn<QByteArray>("taskLine");
        QTest::addColumn<QByteArray>("fetchLine");
        // In SetupMode both the stamp's escape and the fetch name's escape reach the server
        // unchanged.
        QTest::newRow("setup, escapes as written")
            << int(SetupMode) << "%20s" << "a%20b.txt" << QByteArray("GET /base/sm_task%20s.xml ")
            << QByteArray("GET /base/a%20b.txt ");
        // In CheckSilentMode the stamp "%41" arrives decoded as "A", and the query in the fetch
        // name is sent as written.
        QTest::newRow("update, stamp and a query in the name")
            << int(CheckSilentMode) << "%41" << "q.txt?v=1" << QByteArray("GET /base/sm_task.xml?A ")
            << QByteArray("GET /base/q.txt?v=1 ");
    }

    // FaultServer returns the same body for every request, so the task document and the directory
    // fetch both receive it. The run stops once two request lines are recorded.
    void requestLines()
    {
        QFETCH(int, mode);
        QFETCH(QString, stamp);
        QFETCH(QString, fetchName);
        QFETCH(QByteArray, taskLine);
        QFETCH(QByteArray, fetchLine);
        velxtest::FaultServer server(velxtest::FaultServer::Ok);
        server.setBody("<task><fetch type=\"directory\">" + fetchName.toUtf8()
                       + "</fetch><page template=\"title\"/></task>");
        QVERIFY(server.start());
        QTemporaryDir install;
        // Modes other than SetupMode need an installation folder with bin and restore; without one
        // the run is refused before fetching, as refusedAtStart shows with /usr/bin.
        if (mode != SetupMode) {
            QVERIFY(QDir().mkpath(install.filePath("velx-7.1/bin")));
            QVERIFY(QDir().mkpath(install.filePath("velx-7.1/restore")));
            setAppDirOverride(install.filePath("velx-7.1/bin"));
        }
        // There is no explicit start call: requests appear once the event loop runs after the base
        // URL is set.
        auto w = std::make_unique<CSetupWindow>(false, mode, false, stamp);
        w->setBaseURL(server.url("base"));
        Runner run;
        // Without this stop, a run in an update mode could wait for the guard.
        run.done = [&] { return server.requests().size() >= 2; };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(server.requests().size(), 2);
        QVERIFY2(server.requests().at(0).startsWith(taskLine), server.requests().at(0).constData());
        QVERIFY2(server.requests().at(1).startsWith(fetchLine), server.requests().at(1).constData());
    }

    void windowAtStart()
    {
        // A true first argument builds a window whose stack holds only the start page.
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        QVERIFY(w->window);
        QCOMPARE(w->pages.size(), 1);
        QCOMPARE(w->pages.first(), static_cast<CSetupPage*>(w->startPage));
        QCOMPARE(w->stack->count(), 1);
        QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->startPage));
        // The start page shows only Cancel.
        QVERIFY(!w->cancelButton->isHidden());
        for (QWidget* b : {static_cast<QWidget*>(w->backButton), static_cast<QWidget*>(w->nextButton),
                           static_cast<QWidget*>(w->finishButton),
                           static_cast<QWidget*>(w->startDnlButton),
                           static_cast<QWidget*>(w->clearTmpCheckBox),
                           static_cast<QWidget*>(w->verboseCheckBox)})
            QVERIFY(b->isHidden());
        // The clear-temp box starts checked even though it is hidden.
        QVERIFY(w->clearTmpCheckBox->isChecked());
        QVERIFY(w->statusLabel->text().isEmpty());

        // With false there is no window, stack or frame, and the start page reports its Cancel
        // button as hidden.
        CSetupWindow console(false, SetupMode, false, QString());
        QVERIFY(!console.window);
        QVERIFY(!console.stack);
        QCOMPARE(console.pages.size(), 1);
        QVERIFY(!console.startPage->frame);
        QCOMPARE(console.startPage->showCancelButton(), int(ButtonHidden));
    }

    // The test CA is trusted only inside this process. nginx serves the temporary root over HTTPS,
    // and the stamp "-7" selects sm_task-7.xml. The test is skipped when the CA or nginx cannot be
    // set up.
    void taskOverHttps()
    {
        velxtest::TestCa ca;
        if (!ca.create())
            QSKIP(qPrintable("no test CA: " + ca.errorText()));
        QVERIFY(ca.trustInProcess());
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("setup/sm_task-7.xml"), titleTask));
        QVERIFY(writeFile(root.filePath("setup/listing.txt"), "file list\n"));
        // Six bytes with an embedded NUL, so the length is passed explicitly.
        QVERIFY(writeFile(root.filePath("setup/icons/a.png"), QByteArray("\x89PNG\0x", 6)));
        velxtest::TestNginx nginx;
        if (!nginx.start(root.path(), &ca))
            QSKIP(qPrintable("no test nginx: " + nginx.errorText()));

        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, "-7");
        w->setBaseURL(nginx.httpsUrl("setup"));
        w->show();
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(run.boxes.size(), 0);
        QCOMPARE(w->errorText, QString());
        // The base "setup" is stored with a trailing slash, "setup/".
        QCOMPARE(w->baseURL.toString(), nginx.httpsUrl("setup/").toString());
        QCOMPARE(w->fetchedData.value("directory"), QByteArray("file list\n"));
        QCOMPARE(w->fetchedNames.value("directory"), QString("listing.txt"));
        QCOMPARE(w->fetchedData.value("icon,a"), QByteArray("\x89PNG\0x", 6));
        QCOMPARE(w->fetchedNames.value("icon,a"), QString("icons/a.png"));
        QVERIFY(!w->fetchedData.contains("unpack_script")); // empty name: never requested
        QCOMPARE(w->pages.size(), 2);
        QVERIFY(w->titlePage);
        QCOMPARE(w->stack->currentIndex(), 1);
        QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->titlePage));
        QVERIFY(!w->nextButton->isHidden());
        QVERIFY(w->backButton->isHidden());
        // The document's {b}...{/b} markup is shown as HTML bold.
        QCOMPARE(w->titlePage->rhsLabel->text(), QString("<b>Welcome</b>"));
        QVERIFY(!w->isExpired());
        // A task without an expired element gives isExpired false and timeout -1.
        QCOMPARE(w->timeout, -1);
    }

    // A run's quit ends that run only: a window gone before its quit came must not
    // end the next run before its fetched files are in.
    void quitOfAGoneWindowEndsNoLaterRun()
    {
        // /usr/bin is not an installation, so in CheckSilentMode this window is refused in its
        // constructor. It is destroyed before the loop runs.
        setAppDirOverride("/usr/bin");
        {
            CSetupWindow gone(false, CheckSilentMode, false, QString());
            QCOMPARE(gone.busy, 0); // refused at start: its quit is on its way
        }
        setAppDirOverride(QString());
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"), titleTask));
        QVERIFY(writeFile(root.filePath("listing.txt"), "file list\n"));
        QVERIFY(writeFile(root.filePath("icons/a.png"), "icon"));
        // If the quit queued by the gone window reached this run, exec would return before the
        // pages exist, and the checks of pagesCreated and fetchedData would fail.
        auto w = std::make_unique<CSetupWindow>(false, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QVERIFY(w->pagesCreated());
        QCOMPARE(w->fetchedData.value("directory"), QByteArray("file list\n"));
    }

    // This CA is never trusted in process, so the TLS handshake fails. Exactly one "Connection
    // error" box is expected, answered with the default Ok.
    void httpsWithUnknownAuthority()
    {
        velxtest::TestCa untrusted;
        if (!untrusted.create("velx untrusted CA"))
            QSKIP(qPrintable("no test CA: " + untrusted.errorText()));
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"), titleTask));
        velxtest::TestNginx nginx;
        if (!nginx.start(root.path(), &untrusted))
            QSKIP(qPrintable("no test nginx: " + nginx.errorText()));

        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(nginx.httpsUrl());
        w->show();
        Runner run;
        run.done = [&] { return !run.boxes.isEmpty(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(run.titles(), QStringList({"Connection error"}));
        QVERIFY(!w->pagesCreated());
        QVERIFY(statusText(*w).contains(errorLine));
    }

    // visible chooses between a shown window and a hidden one. The corrupt text covers documents
    // that cannot be parsed or are refused; noPages covers documents without a page element, such
    // as an HTML login page.
    void brokenDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("error");
        QString const corrupt = "Download data is corrupt, try again.";
        QString const noPages =
            "Connection problems: apparent request redirection. Check your network/proxy settings.";
        QTest::newRow("not well-formed, window") << QByteArray("<task><page") << true << corrupt;
        QTest::newRow("not well-formed, hidden") << QByteArray("<task><page") << false << corrupt;
        QTest::newRow("empty file, hidden") << QByteArray() << false << corrupt;
        // Refused before the parser sees them, which would take minutes or overflow the stack.
        QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE task [<!ENTITY l0 \"lol\">";
        // l0 is "lol", and each of l1 to l9 holds ten references to the level below, so l9 expands
        // to 10^9 copies of "lol", about 3×10^9 characters.
        for (int i = 1; i < 10; ++i)
            laughs += "<!ENTITY l" + QByteArray::number(i) + " \""
                      + ("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
        laughs += "]><task><page template=\"title\"><rhs>&l9;</rhs></page></task>";
        QTest::newRow("entity list, window") << laughs << true << corrupt;
        QTest::newRow("entity list, hidden") << laughs << false << corrupt;
        // Documents nested 20000 and 50000 elements deep, each row named after its depth.
        for (int depth : {20000, 50000}) {
            QByteArray const deep = "<task><page template=\"title\"/>"
                                    + QByteArray("<x>").repeated(depth)
                                    + QByteArray("</x>").repeated(depth) + "</task>";
            QTest::newRow(qPrintable(QString("%1 deep, hidden").arg(depth))) << deep << false << corrupt;
        }
        QTest::newRow("no page element, window")
            << QByteArray("<html><body>login</body></html>") << true << noPages;
        QTest::newRow("no page element, hidden")
            << QByteArray("<task><fetch type=\"a\">x</fetch></task>") << false << noPages;
    }

    // With a shown window, a "Download error" box carries errorText and the window stays open and
    // busy. With a hidden one, no box comes up, done never holds, and the program must quit the
    // loop itself with busy back at 0.
    void brokenDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, visible);
        QFETCH(QString, error);
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"), document));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        if (visible)
            w->show();
        Runner run;
        run.done = [&] { return !run.boxes.isEmpty(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(w->errorText, error);
        QVERIFY(!w->pagesCreated());
        QVERIFY(statusText(*w).contains(errorLine));
        if (visible) {
            QCOMPARE(run.titles(), QStringList({"Download error"}));
            QCOMPARE(run.boxes.first().text, error);
            QVERIFY(w->window->isVisible()); // stays open until the user cancels
            // busy 1 means the window still waits for the user, which closeAsksWhileBusy shows as
            // a question on close.
            QCOMPARE(w->busy, 1);
        } else {
            QCOMPARE(run.boxes.size(), 0); // the run ended by itself
            QCOMPARE(w->busy, 0);
        }
    }

    void redirectedTaskDocument()
    {
        // The server answers with a redirect to a port where nothing listens. The window does not
        // follow it: only one request is recorded, and errorText gives the redirection message.
        velxtest::FaultServer server(velxtest::FaultServer::Redirect);
        server.setLocation("http://127.0.0.1:1/elsewhere");
        QVERIFY(server.start());
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, "s");
        w->setBaseURL(server.url("base"));
        Runner run;
        // No done condition: the hidden window's failed run must end the loop by itself.
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(w->errorText, QString("Connection problems: apparent request redirection. "
                                       "Check your network/proxy settings."));
        QCOMPARE(server.requests().size(), 1);
        // The stamp "s" gives sm_tasks.xml.
        QVERIFY(server.requests().first().startsWith("GET /base/sm_tasks.xml HTTP/1.1"));
    }

    void failedFetchedFile_data()
    {
        QTest::addColumn<bool>("visible");
        QTest::newRow("window") << true;
        QTest::newRow("hidden") << false;
    }

    // here.txt exists and missing.txt does not. The first fetch is kept and the second fails, so
    // no page is created. Shown and hidden windows differ in the same way as in brokenDocuments.
    void failedFetchedFile()
    {
        QFETCH(bool, visible);
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          "<task><fetch type=\"directory\">here.txt</fetch>"
                          "<fetch type=\"updates_list\">missing.txt</fetch>"
                          "<page template=\"title\"/></task>"));
        QVERIFY(writeFile(root.filePath("here.txt"), "x"));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        if (visible)
            w->show();
        Runner run;
        run.done = [&] { return !run.boxes.isEmpty(); };
        run.run();
        QVERIFY(!run.timedOut);
        QVERIFY(!w->pagesCreated());
        QVERIFY(!w->titlePage);
        QCOMPARE(w->fetchedData.value("directory"), QByteArray("x"));
        QVERIFY(!w->fetchedData.contains("updates_list"));
        if (visible) {
            QCOMPARE(run.titles(), QStringList({"Connection error"}));
            QVERIFY(statusText(*w).contains(errorLine));
            QCOMPARE(w->busy, 1);
        } else {
            QCOMPARE(run.boxes.size(), 0);
            // A hidden window reports the network failure only through errorText.
            QVERIFY2(w->errorText.startsWith("Setup has encountered a network problem"),
                     qPrintable(w->errorText));
            QCOMPARE(w->busy, 0);
        }
    }

    // secret.txt exists one level above the base, yet "../secret.txt" is refused before any fetch.
    // The result is a "Setup error" box, a data-structure error and nothing fetched.
    void fetchNameLeavingTheBase()
    {
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("base/sm_task.xml"),
                          "<task><fetch type=\"directory\">../secret.txt</fetch>"
                          "<page template=\"title\"/></task>"));
        QVERIFY(writeFile(root.filePath("secret.txt"), "secret"));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.filePath("base")));
        w->show();
        Runner run;
        run.done = [&] { return !run.boxes.isEmpty(); };
        run.run();
        QCOMPARE(run.titles(), QStringList({"Setup error"}));
        QCOMPARE(w->errorText, QString("Error in data structure"));
        QVERIFY(w->fetchedData.isEmpty());
        QVERIFY(!w->pagesCreated());
    }

    void proxyQuestionAnsweredNo()
    {
        // Starting and then closing the server yields a local address where nothing listens, so
        // the connection is refused.
        velxtest::FaultServer server(velxtest::FaultServer::Ok);
        QVERIFY(server.start());
        QUrl const base = server.url("base");
        server.close(); // nothing listens there now: connection refused

        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(base);
        w->show();
        Runner run;
        // Answering No to the proxy question must open no proxy dialog and store nothing.
        run.answers["Connection error"] = QMessageBox::No;
        run.done = [&] { return !run.boxes.isEmpty(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(run.titles(), QStringList({"Connection error"}));
        QVERIFY(run.boxes.first().text.contains("may relate to proxy settings"));
        QVERIFY(run.boxes.first().text.startsWith("Setup has encountered"));
        QCOMPARE(run.proxyDialogs, 0);
        QVERIFY(statusText(*w).contains(errorLine));
        QVERIFY(!w->pagesCreated());
        QVERIFY(!QSettings("VELX", "velxpm").contains("proxy"));
    }

    // The proxy dialog gets HTTP proxy settings. While the dialog is still open, the server
    // listens again on the same port, so the retry after apply can succeed.
    void proxyQuestionAnsweredYes()
    {
        velxtest::FaultServer server(velxtest::FaultServer::Ok);
        QVERIFY(server.start());
        quint16 const port = server.port();
        QUrl const base = server.url("base");
        server.close();
        // titleTask.left(titleTask.indexOf(" <fetch")) is "<task>", so the body is a title page
        // with no fetches, and one successful request is enough to create the pages.
        server.setBody(titleTask.left(titleTask.indexOf(" <fetch")) + "<page template=\"title\"/></task>");

        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(base);
        w->show();
        Runner run;
        run.answers["Connection error"] = QMessageBox::Yes;
        run.onProxyDialog = [&](qtx::ProxyDialog* dialog) {
            dialog->typeCombo->setCurrentIndex(dialog->typeCombo->findText("HTTP proxy"));
            dialog->hostEdit->setText("proxy.velx.test");
            dialog->portSpin->setValue(3128);
            // The server comes back while the user revises the proxy.
            QVERIFY(server.listen(QHostAddress::LocalHost, port));
            dialog->applyButton->click();
        };
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(run.titles(), QStringList({"Connection error"}));
        QCOMPARE(run.proxyDialogs, 1);
        QVERIFY(w->titlePage);
        // The first attempt found nothing listening, so the only recorded request is the retry.
        QCOMPARE(server.requests().size(), 1); // the retry
        QSettings stored("VELX", "velxpm");
        QCOMPARE(stored.value("proxy").toString(), QString("proxy.velx.test"));
        QCOMPARE(stored.value("port").toInt(), 3128);
        QCOMPARE(stored.value("ptype").toInt(), int(QNetworkProxy::HttpProxy));
        // Only host, port and type are stored; no pxw key is written.
        QVERIFY(!stored.contains("pxw"));
    }

    void proxyDialogRejected()
    {
        velxtest::FaultServer server(velxtest::FaultServer::Ok);
        QVERIFY(server.start());
        QUrl const base = server.url("base");
        server.close();
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(base);
        w->show();
        Runner run;
        run.answers["Connection error"] = QMessageBox::Yes;
        // With no onProxyDialog, Runner rejects the dialog. The run stops as soon as one dialog
        // has been counted.
        run.done = [&] { return run.proxyDialogs > 0; };
        run.run();
        QVERIFY(!run.timedOut);
        // Lets events from the rejection be handled before checking that no second dialog opened
        // and nothing was stored.
        QTest::qWait(50);
        QCOMPARE(run.proxyDialogs, 1);
        QVERIFY(statusText(*w).contains(errorLine));
        QVERIFY(!QSettings("VELX", "velxpm").contains("proxy"));
    }

    void autoRunEndsByItself_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("unreachable server") << false;
        QTest::newRow("document without pages") << true;
    }

    // An auto run has no window: its first question turns the live mode into UpdateMode,
    // but it must still end by itself with an error text.
    void autoRunEndsByItself()
    {
        // Either nothing listens at the base, or the server returns "<task/>", a document without
        // pages.
        QFETCH(bool, reachable);
        QTemporaryDir install;
        QVERIFY(QDir(install.path()).mkpath("velx-7.1/bin"));
        QVERIFY(QDir(install.path()).mkpath("velx-7.1/restore"));
        setAppDirOverride(install.filePath("velx-7.1/bin"));
        velxtest::FaultServer server(velxtest::FaultServer::Ok);
        // Answers the task request with a document that has no page element.
        server.setBody("<task/>");
        QVERIFY(server.start());
        QUrl const base = server.url("u");
        if (!reachable)
            server.close();

        StdoutCapture out;
        auto w = std::make_unique<CSetupWindow>(false, AutoMode, false, "st");
        w->setBaseURL(base);
        Runner run;
        // No done condition: in both rows the auto run must end the loop by itself.
        run.run();
        QByteArray const printed = out.finish();
        QVERIFY(!run.timedOut);
        QVERIFY(!w->errorText.isEmpty());
        QCOMPARE(w->busy, 0);
        QVERIFY(!w->pagesCreated());
        // The setup folder is the parent of the app dir with a trailing slash: ".../velx-7.1/bin"
        // gives ".../velx-7.1/".
        QCOMPARE(w->setupDir, install.filePath("velx-7.1") + "/");
        if (reachable) {
            QCOMPARE(server.requests().size(), 1);
            QVERIFY(server.requests().first().startsWith("GET /u/sm_task.xml?st HTTP/1.1"));
            QCOMPARE(w->mode, int(AutoMode));
        } else {
            QVERIFY2(printed.contains(" ??? Setup has encountered a network problem"), printed);
            QCOMPARE(w->mode, int(UpdateMode));
            QVERIFY(w->errorText.startsWith("Setup has encountered a network problem"));
        }
    }

    // Only the exact text "yes" counts as expired: a capital letter or a leading blank gives
    // false.
    void titlePageExpired_data()
    {
        QTest::addColumn<QString>("expired");
        QTest::addColumn<bool>("result");
        QTest::newRow("yes") << "<expired>yes</expired>" << true;
        QTest::newRow("Yes") << "<expired>Yes</expired>" << false;
        QTest::newRow("blank before yes") << "<expired> yes</expired>" << false;
        QTest::newRow("missing") << "" << false;
    }

    void titlePageExpired()
    {
        QFETCH(QString, expired);
        QFETCH(bool, result);
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          ("<task><page template=\"title\">" + expired + "</page></task>").toUtf8()));
        auto w = std::make_unique<CSetupWindow>(false, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QVERIFY(w->titlePage);
        QCOMPARE(w->isExpired(), result);
    }

    // Of the six page elements, only the two plain title pages survive, the one inside a group
    // among them. The page with ignore="yes", the unknown template, the ifset="?expert" page and
    // the ignore="?lin64" page are all left out, so the stack holds the start page plus two.
    void pageCreation()
    {
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          "<task>"
                          "<page template=\"title\" ignore=\"yes\"><rhs>ignored</rhs></page>"
                          "<group><page template=\"title\"><rhs>first</rhs><next>1</next></page></group>"
                          "<page template=\"bogus\"/>"
                          "<page template=\"title\" ifset=\"?expert\"><rhs>expert only</rhs></page>"
                          "<page template=\"title\" ignore=\"?lin64\"><rhs>conditionally ignored</rhs></page>"
                          "<page template=\"title\"><rhs>second</rhs></page>"
                          "</task>"));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        w->show();
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(w->pages.size(), 3);
        QCOMPARE(w->stack->count(), 3);
        auto* first = qobject_cast<CSetupTitlePage*>(w->pages.at(1));
        auto* second = qobject_cast<CSetupTitlePage*>(w->pages.at(2));
        QVERIFY(first && second);
        QCOMPARE(first->rhsLabel->text(), QString("first"));
        QCOMPARE(second->rhsLabel->text(), QString("second"));
        QCOMPARE(w->titlePage, second); // the later page of a kind wins
        QCOMPARE(w->stack->currentIndex(), 1);

        // Next moves on; the button row follows the page; Next on the last page stays.
        QVERIFY(!w->nextButton->isHidden());
        // Next moves from index 1 to the last page, where Next is hidden. moveForward there
        // changes nothing, and three moveBack calls stop at index 0.
        w->nextButton->click();
        QCOMPARE(w->stack->currentIndex(), 2);
        QVERIFY(w->nextButton->isHidden());
        w->moveForward();
        QCOMPARE(w->stack->currentIndex(), 2);
        w->moveBack();
        w->moveBack();
        w->moveBack();
        QCOMPARE(w->stack->currentIndex(), 0);

        // A page that changes its buttons redraws the row.
        w->moveForward();
        // first is the current page again, so its button calls redraw the row at once.
        first->activateFinishButton(true);
        QVERIFY(!w->finishButton->isHidden());
        first->enableFinishButton(false);
        QVERIFY(!w->finishButton->isEnabled());
    }

    // An unknown template and a page with ignore="x" both leave no page, yet this is not an error:
    // the start page stays current and errorText stays empty.
    void noUsablePages()
    {
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          "<task><page template=\"nothing-known\"/><page template=\"title\" ignore=\"x\"/></task>"));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        w->show();
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(w->pages.size(), 1);
        QCOMPARE(w->stack->currentIndex(), 0);
        QCOMPARE(w->currentPage(), static_cast<CSetupPage*>(w->startPage));
        QVERIFY(w->errorText.isEmpty());
    }

    // Once the pages exist, the window's own handler must not act on the manager's
    // records any more: a stray "queue done" would create every page a second time.
    void strayRecordsAfterPageCreation()
    {
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"), "<task><page template=\"title\"/></task>"));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        w->show();
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QCOMPARE(w->pages.size(), 2);

        // A record claiming the queue is done, followed by a record with a connection problem:
        // each of these would create pages or open a box if the window still acted on records.
        qtx::DownloadData d;
        d.init();
        d.status = qtx::DnlQueueDone;
        // Qt signals are public, so the test can emit the manager's progress signal directly.
        emit w->manager.progress(d);
        d.networkError = 1;
        d.connectionProblem = true;
        d.errorString = "refused";
        emit w->manager.progress(d);
        Runner after;
        after.done = [&] { return true; };
        // Delivers anything queued by the two records; then the second Runner quits on its first
        // idle tick, or after 2 s if a modal widget stays open.
        QTest::qWait(100);
        after.run(2000);
        QCOMPARE(after.boxes.size(), 0);
        QCOMPARE(w->pages.size(), 2);
        QCOMPARE(w->errorText, QString());
    }

    void refusedAtStart_data()
    {
        QTest::addColumn<bool>("gui");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("badHost");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QByteArray>("printed");
        // With a window the refusal is a box with the given title; without one, AutoMode prints a
        // " *** " line and CheckSilentMode prints nothing.
        QTest::newRow("32-bit host, setup") << true << int(SetupMode) << true << "Wrong host"
                                            << QByteArray();
        QTest::newRow("32-bit host, active check")
            << true << int(CheckActiveMode) << true << "Wrong host" << QByteArray();
        QTest::newRow("32-bit host, auto") << false << int(AutoMode) << true << ""
                                           << QByteArray("\n *** This Setup application is intended for 64-bit");
        QTest::newRow("32-bit host, silent") << false << int(CheckSilentMode) << true << ""
                                             << QByteArray();
        QTest::newRow("no installation, active check")
            << true << int(CheckActiveMode) << false << "No VELX setup" << QByteArray();
        QTest::newRow("no installation, auto")
            << false << int(AutoMode) << false << "" << QByteArray("\n *** Path to VELX installation");
    }

    // Refusals end the run by themselves, before anything is fetched and without an
    // error text.
    void refusedAtStart()
    {
        QFETCH(bool, gui);
        QFETCH(int, mode);
        QFETCH(bool, badHost);
        QFETCH(QString, box);
        QFETCH(QByteArray, printed);
        // The issue path override points at a file that does not exist, and the rows for this case
        // are named as 32-bit hosts.
        if (badHost)
            setIssuePathOverride("/nonexistent-velx/issue");
        setAppDirOverride("/usr/bin");
        velxtest::FaultServer server(velxtest::FaultServer::Ok);
        QVERIFY(server.start());
        std::unique_ptr<CSetupWindow> w;
        Runner run;
        StdoutCapture out;
        // The window is built inside the running loop, so any box it raises while starting is seen
        // and answered by Runner.
        QTimer::singleShot(0, [&] {
            w = std::make_unique<CSetupWindow>(gui, mode, false, QString());
            w->setBaseURL(server.url("base"));
        });
        run.run(5000);
        QByteArray const output = out.finish();
        setIssuePathOverride(QString());
        QVERIFY(!run.timedOut);
        QVERIFY(w);
        QCOMPARE(run.titles(), box.isEmpty() ? QStringList() : QStringList({box}));
        if (printed.isEmpty())
            QVERIFY2(!output.contains(" *** "), output);
        else
            QVERIFY2(output.contains(printed), output);
        QCOMPARE(w->busy, 0);
        // A refusal leaves errorText empty and sends no request.
        QCOMPARE(w->errorText, QString());
        QCOMPARE(server.requests().size(), 0);
        // Both update counts stay at -1 when the run is refused.
        QCOMPARE(w->getNofNewUpdates(), -1);
        QCOMPARE(w->getTotalNofUpdates(), -1);
    }

    // The first title page has no Next, so the window leaves it by itself; QTRY waits up to 5 s
    // for index 2. The second page shows Finish.
    void firstPageWithoutNextIsLeft()
    {
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          "<task><page template=\"title\"><cancel>1</cancel></page>"
                          "<page template=\"title\"><finish>1</finish></page></task>"));
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        w->show();
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QCOMPARE(w->stack->currentIndex(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(w->stack->currentIndex(), 2, 5000);
        QVERIFY(!w->finishButton->isHidden());
        // Finish ends the busy state, so the close asks nothing.
        Runner finish;
        // Clicked from within the loop so that any question raised by the close would be answered
        // by Runner.
        QTimer::singleShot(0, w->finishButton, &QPushButton::click);
        finish.run(5000);
        QVERIFY(!finish.timedOut);
        QCOMPARE(finish.boxes.size(), 0);
        QCOMPARE(w->busy, 0);
        QVERIFY(!w->window->isVisible());
    }

    // The fetch inside the page replaces the earlier one of the same type. The fetch whose content
    // holds an element is never fetched. The blank-padded type with an empty ref gives the plain
    // key "icon".
    void fetchKeys()
    {
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          "<task><fetch type=\"directory\">one.txt</fetch>"
                          "<page template=\"title\"><fetch type=\"directory\"> two.txt </fetch></page>"
                          "<fetch type=\"skipped\"><b/>three.txt</fetch>"
                          "<fetch type=\" icon \" ref=\"\">four.txt</fetch></task>"));
        QVERIFY(writeFile(root.filePath("one.txt"), "1"));
        QVERIFY(writeFile(root.filePath("two.txt"), "2"));
        QVERIFY(writeFile(root.filePath("four.txt"), "4"));
        auto w = std::make_unique<CSetupWindow>(false, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        Runner run;
        run.done = [&] { return w->pagesCreated(); };
        run.run();
        QVERIFY(!run.timedOut);
        QCOMPARE(w->fetchedData.keys(), QStringList({"directory", "icon"}));
        QCOMPARE(w->fetchedData.value("directory"), QByteArray("2")); // the later one wins
        QCOMPARE(w->fetchedNames.value("directory"), QString("two.txt"));
        QCOMPARE(w->fetchedData.value("icon"), QByteArray("4"));
    }

    void preprocessedInSetupModeOnly_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("pages");
        QTest::newRow("setup: ifset no removes the page") << int(SetupMode) << 1;
        QTest::newRow("auto: the document is read as it is") << int(AutoMode) << 2;
    }

    // An installation folder is set because AutoMode is refused without one.
    void preprocessedInSetupModeOnly()
    {
        QFETCH(int, mode);
        QFETCH(int, pages);
        QTemporaryDir install;
        QVERIFY(QDir(install.path()).mkpath("velx-7.1/bin"));
        QVERIFY(QDir(install.path()).mkpath("velx-7.1/restore"));
        setAppDirOverride(install.filePath("velx-7.1/bin"));
        QTemporaryDir root;
        QVERIFY(writeFile(root.filePath("sm_task.xml"),
                          "<task><page template=\"title\" ifset=\"no\"/></task>"));
        StdoutCapture out;
        auto w = std::make_unique<CSetupWindow>(false, mode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile(root.path()));
        Runner run;
        // In AutoMode done never holds, so that run must end the loop by itself.
        run.done = [&] { return w->pagesCreated() && mode == SetupMode; };
        run.run();
        QVERIFY(!run.timedOut);
        QVERIFY(w->pagesCreated());
        QCOMPARE(w->pages.size(), pages);
    }

    // The base folder does not exist, so the fetch fails and its "Connection error" box is
    // answered Ok. Closing while busy asks "Cancel Setup", and No keeps the window open.
    void closeAsksWhileBusy()
    {
        auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(QUrl::fromLocalFile("/nonexistent-velx-dir"));
        w->show();
        QTimer::singleShot(0, w.get(), [&] { w->window->close(); });
        Runner run;
        run.answers["Cancel Setup"] = QMessageBox::No;
        run.answers["Connection error"] = QMessageBox::Ok;
        run.done = [&] { return run.titles().contains("Cancel Setup"); };
        run.run();
        QVERIFY(run.titles().contains("Cancel Setup"));
        QVERIFY(w->window->isVisible());
        // Clearing busy lets close go through without asking; close then returns true.
        w->busy = 0;
        QVERIFY(w->window->close());
    }
};

int main(int argc, char** argv)
{
    // The settings store of the runs goes to a throw-away configuration folder.
    QTemporaryDir config;
    // Set before QApplication exists, so QSettings writes under the temporary folder, which is
    // removed when main returns.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Registers the compiled velx resources used by the window.
    Q_INIT_RESOURCE(velx);
    QApplication app(argc, argv);
    TestSetupWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_window.moc"
