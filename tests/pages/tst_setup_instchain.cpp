#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_icondata.h"
#include "pages/setup_instpage.h"
#include "pages/setup_package.h"

#include "support/box_closer.h"
#include "support/inst_comps.h"
#include "support/payload.h"
#include "support/stdout_capture.h"

#include <QApplication>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

using velxtest::BoxCloser;
using velxtest::readFile;
using velxtest::writeFile;

// Placeholders of the expected lines: the destination and the temporary folder, each
// followed by "/". A NUL never occurs in a path, so no folder name can look like one.
QString const D = QStringLiteral("\0D");
QString const T = QStringLiteral("\0T");

// Every placeholder replaced in one pass: an inserted path is never read again.
QString expand(QString const& line, QString const& dest, QString const& tmp)
{
    // Example: "a\0Db" with dest "/x" gives "a/x/b". Any character after a NUL other than 'D'
    // selects the temporary folder. A NUL at the very end is copied unchanged.
    QString out;
    for (int i = 0; i < line.size(); ++i) {
        if (line.at(i) != QChar(0) || i + 1 == line.size()) {
            out += line.at(i);
            continue;
        }
        out += (line.at(++i) == QLatin1Char('D') ? dest : tmp) + QLatin1Char('/');
    }
    return out;
}

// The steps in the order the chain runs them for the rig's components.
QStringList const allSteps{"unpack", "unpack", "python2", "install-core", "install-docs",
                           "icon", "icon", "icon", "post"};

// The page with two components to install (Core with a ".py" install script and four
// icons, two of them usable; Docs with a shell install script and one icon), a phony
// and an unselected one that the chain passes over. Every script and the stand-in
// python2 write one line into the trace: their label and each argument in brackets.
struct ChainRig {
    // Declared first so it is destroyed last, removing the tree only after the page and window are
    // gone.
    QTemporaryDir root;
    QString dest, tmp, bin, trace;
    // The page keeps a pointer to this, so setting it after construction still reaches the page,
    // as refusalNamesReadAsWritten does.
    int mode = SetupMode;
    QWidget window;
    QLabel status;
    std::unique_ptr<CSetupInstPage> page;
    QList<CCompData*> comps;
    // Keyed by setup key, such as "install_script,core" or "icon,c1". data holds the bytes and
    // names holds the file name; setSetupData receives both.
    QMap<QString, QByteArray> data;
    QMap<QString, QString> names;
    QByteArray oldPath;
    // Both point into comps, which owns them until the destructor.
    CCompData* core = nullptr;
    CCompData* docs = nullptr;

    // bodies: what a label's script does after its trace line (default "exit 0");
    // without: of "install", "icon" and "post", the scripts the server does not give.
    explicit ChainRig(QMap<QString, QByteArray> const& bodies = {},
                      QStringList const& without = {}, QString const& coreSubdir = "VELX-7.1/")
    {
        // Folders whose names end like the placeholders of the expected lines, as a
        // random temporary folder's name may.
        dest = root.filePath("oldD/newT/dest");   // no "/" at its end
        tmp = root.filePath("oldD/newT/tmp");
        bin = root.filePath("bin");
        trace = root.filePath("trace");
        for (QString const& d : {dest, tmp, bin})
            QDir().mkpath(d);
        oldPath = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ":" + oldPath);
        QVERIFY(writeFile(bin + "/python2", script("python2", "exec /bin/sh \"$@\"")));
        QVERIFY(::chmod(QFile::encodeName(bin + "/python2").constData(), 0755) == 0);

        // Of Core's four icons, only c1 and c4 reach the icon script: c2 has no fetched file and
        // c3 has no text.
        core = addComponent("Core", "core", coreSubdir, {"core-a.tgz", "core-b.tgz"});
        addIcon(core, "c1", "VELX", "Start VELX", "icons/c1.png");
        addIcon(core, "c2", "Help", "Read me", "");            // not fetched
        addIcon(core, "c3", "Quiet", "", "c3.png");            // no text
        addIcon(core, "c4", "Shell", "VELX shell", "c4.png");
        docs = addComponent("Docs", "docs", "docs/", {"docs.tgz"});
        addIcon(docs, "d1", "Manual", "VELX manual", "d1.png");
        // The phony and unselected components still get install scripts below, so the trace shows
        // that the chain passes them over.
        CCompData* phony = addComponent("Meta", "meta", "meta/", {"meta.tgz"});
        phony->chosen->phony = true;
        addIcon(phony, "m1", "Meta", "Meta icon", "m1.png");
        addComponent("Extra", "extra", "extra/", {"extra.tgz"})->select = SelectNo;

        // A single unpack script, run once per installed component: first for Core, then for Docs.
        fetch("unpack_script", "unpack.sh", script("unpack", bodies.value("unpack")));
        if (!without.contains("install")) {
            fetch("install_script,core", "setup_core.py",
                  script("install-core", bodies.value("install-core")));
            fetch("install_script,docs", "scripts/setup_docs.sh",
                  script("install-docs", bodies.value("install-docs")));
            fetch("install_script,meta", "setup_meta.sh", script("install-meta", ""));
            fetch("install_script,extra", "setup_extra.sh", script("install-extra", ""));
        }
        if (!without.contains("icon"))
            fetch("icon_script", "icons.sh", script("icon", bodies.value("icon")));
        if (!without.contains("post"))
            fetch("post_install_script", "post.sh", script("post", bodies.value("post")));

        // The page is built, framed and set up, then given a minimal task element with a title and
        // both back and cancel enabled.
        page.reset(new CSetupInstPage(&mode));
        page->makePageFrame(&window);
        page->setupPage();
        QDomDocument doc;
        doc.setContent(QStringLiteral("<page><title>Install</title><back>1</back>"
                                      "<cancel>1</cancel></page>"));
        page->readSetupTask(doc.documentElement());
    }

    ~ChainRig()
    {
        // The page is destroyed before the components it was given are deleted and before PATH is
        // restored.
        page.reset();
        qDeleteAll(comps);
        qputenv("PATH", oldPath);
    }

    QByteArray script(QByteArray const& label, QByteArray const& body) const
    {
        QByteArray const t = QFile::encodeName(trace);
        // For example, "post" called with arguments a and b appends "post [a] [b]". The optional
        // body runs after the trace line is written.
        return "#!/bin/sh\nprintf '%s' '" + label + "' >> '" + t + "'\n"
               "for a; do printf ' [%s]' \"$a\" >> '" + t + "'; done\necho >> '" + t + "'\n"
               + (body.isEmpty() ? QByteArray("exit 0") : body) + "\n";
    }

    void fetch(QString const& key, QString const& name, QByteArray const& bytes)
    {
        names[key] = name;
        data[key] = bytes;
    }

    CCompData* addComponent(QString const& name, QString const& ref, QString const& subdir,
                            QStringList const& chunks)
    {
        comps.append(velxtest::newChosenComponent(name, ref, subdir, chunks));
        return comps.last();
    }

    void addIcon(CCompData* c, QString const& ref, QString const& name, QString const& text,
                 QString const& fetched)
    {
        // The page takes ownership only as far as comps does: qDeleteAll on the components in the
        // destructor is the only cleanup here.
        auto* icon = new CIconData;
        icon->ref = ref;
        icon->name = name;
        icon->text = text;
        c->icons.append(icon);
        // An empty fetched name gives the icon no data, which keeps c2 out of the trace.
        if (!fetched.isEmpty())
            fetch("icon," + ref, fetched, "PNG");
    }

    void enter(QUrl const& origin = QUrl())
    {
        // Every test passes through here, so components, folders, directory lists, origin and data
        // are set in this fixed order. The default origin is a local file URL, which the page
        // accepts. An http origin is refused, as the refused test shows.
        page->setModGlobEnv(false);
        page->setComponents(comps);
        page->setTmpDirectory(tmp);
        page->setDestDirectory(dest);
        page->setDirLists();
        page->setScriptOrigin(origin.isEmpty() ? QUrl::fromLocalFile(root.path()) : origin);
        page->setSetupData(data, names);
        page->statusLabel = &status;
    }

    // Polls every 10 ms for up to ms. It returns true on success with Finish enabled, on failure,
    // or when the page is idle with stopped set. It returns false only on timeout.
    bool ended(int ms = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            int const s = page->runState();
            if (s == CSetupInstPage::RunFinished && page->showFinishButton() == ButtonEnabled)
                return true;
            if (s == CSetupInstPage::RunFailed
                || (s == CSetupInstPage::RunIdle && page->stopped))
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    QStringList traced() const
    {
        QString const text = QString::fromUtf8(readFile(trace));
        // Splitting an empty text would yield one empty line, hence the check. trimmed() drops the
        // final newline so the last line is not empty.
        return text.isEmpty() ? QStringList() : text.trimmed().split('\n');
    }

    QStringList steps() const
    {
        QStringList labels;
        // The label is the first word, such as "python2" or "icon".
        for (QString const& line : traced())
            labels << line.section(' ', 0, 0);
        return labels;
    }

    QString log() const { return page->logView->toPlainText(); }

    void expectStopped()
    {
        // The state that Stop and every "ends like Stop" fault must leave behind: idle,
        // "interrupted" status, Start offered again, Stop hidden and no process running.
        QCOMPARE(page->runState(), int(CSetupInstPage::RunIdle));
        QCOMPARE(status.text(), QString("Installation interrupted."));
        QCOMPARE(page->showStartInstButton(), int(ButtonEnabled));
        QCOMPARE(page->showStopInstButton(), int(ButtonHidden));
        QCOMPARE(page->process->state(), QProcess::NotRunning);
    }
};

} // namespace

class TestSetupInstChain : public QObject
{
    Q_OBJECT

private slots:
    void wholeChain_data();
    void wholeChain();
    void endsEarly_data();
    void endsEarly();
    void endsLikeStop_data();
    void endsLikeStop();
    void scriptCannotStart();
    void refused_data();
    void refused();
    void refusalNamesReadAsWritten_data();
    void refusalNamesReadAsWritten();
};

// The steps in order with their arguments; the page ends as after a successful run.
void TestSetupInstChain::wholeChain_data()
{
    QTest::addColumn<QStringList>("without");
    QTest::addColumn<QString>("coreSubdir");
    QTest::addColumn<QStringList>("expected");   // D the destination, T the temporary folder

    // Docs' install script runs directly, while Core's goes through python2. Each icon line
    // carries the fetched file name, the component folder, the icon name and its text.
    QTest::newRow("every script") << QStringList() << "VELX-7.1/"
        << QStringList{
               "unpack [Core] [" + T + "] [" + D + "VELX-7.1/] [core-a.tgz,core-b.tgz]",
               "unpack [Docs] [" + T + "] [" + D + "docs/] [docs.tgz]",
               "python2 [" + T + "setup_core.py] [" + D + "] [VELX-7.1/] [" + T + "] [no]",
               "install-core [" + D + "] [VELX-7.1/] [" + T + "] [no]",
               "install-docs [" + D + "] [docs/] [" + T + "] [no]",
               "icon [c1.png] [" + T + "] [" + D + "VELX-7.1/] [VELX] [Start VELX]",
               "icon [c4.png] [" + T + "] [" + D + "VELX-7.1/] [Shell] [VELX shell]",
               "icon [d1.png] [" + T + "] [" + D + "docs/] [Manual] [VELX manual]",
               "post [" + D + "VELX-7.1/] [" + D + "] [" + T + "]"};
    // With only the unpack script fetched, the chain still finishes after unpacking both
    // components.
    QTest::newRow("driver script only") << QStringList{"install", "icon", "post"} << "VELX-7.1/"
        << QStringList{
               "unpack [Core] [" + T + "] [" + D + "VELX-7.1/] [core-a.tgz,core-b.tgz]",
               "unpack [Docs] [" + T + "] [" + D + "docs/] [docs.tgz]"};
    // Core's folder without a trailing slash changes the first argument of post to D followed by
    // "---.---/".
    QTest::newRow("no suite folder") << QStringList{"install", "icon"} << "core"
        << QStringList{"unpack [Core] [" + T + "] [" + D + "core] [core-a.tgz,core-b.tgz]",
                       "unpack [Docs] [" + T + "] [" + D + "docs/] [docs.tgz]",
                       "post [" + D + "---.---/] [" + D + "] [" + T + "]"};
}

void TestSetupInstChain::wholeChain()
{
    QFETCH(QStringList, without);
    QFETCH(QString, coreSubdir);
    QFETCH(QStringList, expected);
    ChainRig rig({}, without, coreSubdir);
    rig.enter();
    // Opened before the run so any message box the page shows is closed and recorded.
    BoxCloser boxes;
    rig.page->startUnpacking();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    // The real folders contain "D" and "T" in their names, which is why the placeholders are
    // NUL-led rather than plain letters.
    for (QString& line : expected)
        line = expand(line, rig.dest, rig.tmp);
    QCOMPARE(rig.traced(), expected);
    QCOMPARE(rig.status.text(), QString("Installation finished successfully"));
    QCOMPARE(rig.page->showFinishButton(), int(ButtonEnabled));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonHidden));
    QVERIFY(boxes.texts.isEmpty());
    QVERIFY(rig.log().contains("\n---------------------------------------------------------\n"
                               "Installation finished successfully.\n \n"));
    // The borrowed components are as the page was given them.
    QCOMPARE(rig.core->icons.at(0)->file, QString("c1.png"));
    QCOMPARE(rig.docs->icons.at(0)->file, QString("d1.png"));
}

// A failing script gives the failed state, Stop the stopped one; no later step runs.
void TestSetupInstChain::endsEarly_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("traced");

    // The number of trace lines up to and including the failing step's first line. For
    // install-core that is 4: unpack, unpack, python2, install-core. For icon it is 6, because the
    // first icon call fails.
    QMap<QString, int> const at{{"unpack", 1}, {"install-core", 4}, {"icon", 6}, {"post", 9}};
    for (auto it = at.cbegin(); it != at.cend(); ++it) {
        QTest::newRow(qPrintable(it.key() + " fails")) << it.key() << false << it.value();
        QTest::newRow(qPrintable("Stop in " + it.key())) << it.key() << true << it.value();
    }
}

void TestSetupInstChain::endsEarly()
{
    QFETCH(QString, step);
    QFETCH(bool, stop);
    QFETCH(int, traced);
    // exec keeps the script running after its trace line until Stop ends it. The failing body
    // writes to standard error, which the page logs, then exits with 3.
    QByteArray const body = stop ? QByteArray("exec sleep 10")
                                 : "echo '" + step.toUtf8() + " broke' >&2; exit 3";
    // The body applies to every run of that label, so an "unpack" body hits Core's unpack first.
    ChainRig rig({{step, body}});
    rig.enter();
    rig.page->startUnpacking();
    if (stop) {
        // Waiting for the step's own trace line ensures that Stop lands inside that step and not
        // before it.
        QTRY_COMPARE_WITH_TIMEOUT(rig.traced().size(), traced, 10000);
        QTest::qWait(100);
        QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunRunning));
        rig.page->stopInstallation();
    }
    QVERIFY(rig.ended());
    // A pause long enough for a wrongly started next step to write its trace line.
    QTest::qWait(200);   // nothing follows
    QCOMPARE(rig.steps(), allSteps.mid(0, traced));
    if (stop) {
        rig.expectStopped();
        return;
    }
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFailed));
    QVERIFY(rig.status.text().contains("Installation was unsuccessful"));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonHidden));
    // The failing script's standard error appears in the log under "ERRORS:".
    QVERIFY(rig.log().contains("ERRORS:\n" + step + " broke"));
}

// No files, an absent module, a script that cannot start or was not written: the chain
// says so in the log and ends as Stop does, never waiting for an exit that cannot come.
void TestSetupInstChain::endsLikeStop_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("traced");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("box");

    // With Docs' chunks removed, only Core's unpack runs before the chain gives up.
    QTest::newRow("package without files") << "no files" << 1
                                           << "The package of the component Docs has no files."
                                           << "";
    // Docs' script is deleted after enter() wrote it into the temporary folder. Four steps run and
    // a message box reports the absent module.
    QTest::newRow("absent module") << "absent" << 4 << "setup_docs.sh is absent."
                                   << "Absent module: Module ";
    // A directory blocks the file name, so every step runs except post.
    QTest::newRow("script not written") << "not written" << 8
                                        << "post.sh could not be written into the temporary "
                                           "folder." << "";
}

void TestSetupInstChain::endsLikeStop()
{
    QFETCH(QString, fault);
    QFETCH(int, traced);
    QFETCH(QString, logged);
    QFETCH(QString, box);
    ChainRig rig;
    if (fault == "no files") {
        // The chunk objects are deleted before the list is cleared, so nothing is leaked and
        // nothing dangles.
        qDeleteAll(rig.docs->chosen->chunks);
        rig.docs->chosen->chunks.clear();
    }
    if (fault == "not written")
        QVERIFY(QDir().mkpath(rig.tmp + "/post.sh"));   // a directory has the name
    rig.enter();
    if (fault == "absent")
        QVERIFY(QFile::remove(rig.tmp + "/setup_docs.sh"));
    BoxCloser boxes;
    rig.page->startUnpacking();
    QVERIFY(rig.ended());
    QTest::qWait(200);
    QCOMPARE(rig.steps(), allSteps.mid(0, traced));
    rig.expectStopped();
    QVERIFY2(rig.log().contains(logged + " The installation stops here."), qPrintable(rig.log()));
    if (box.isEmpty()) {
        QVERIFY(boxes.texts.isEmpty());
    } else {
        QCOMPARE(boxes.texts.size(), 1);
        // The box names the full path in the temporary folder.
        QVERIFY(boxes.texts.at(0).startsWith(box + rig.tmp + "/setup_docs.sh is absent."));
    }
}

// A script that cannot be started: our shell, which runs every script in a session of its
// own, ends with the reason on standard error, so the chain ends as failed, saying why,
// and no later step runs.
void TestSetupInstChain::scriptCannotStart()
{
    ChainRig rig;
    // Only the icon script is replaced, so unpack, python2 and both install steps run first: five
    // trace lines.
    rig.data["icon_script"] = "#!/nonexistent/interpreter\nexit 0\n";
    rig.enter();
    BoxCloser boxes;
    rig.page->startUnpacking();
    QVERIFY(rig.ended());
    QTest::qWait(200);
    QCOMPARE(rig.steps(), allSteps.mid(0, 5));
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFailed));
    QVERIFY(rig.status.text().contains("Installation was unsuccessful"));
    QVERIFY2(rig.log().contains("ERRORS:\nsetsid: failed to execute " + rig.tmp
                                + "/icons.sh: No such file or directory"),
             qPrintable(rig.log()));
    QVERIFY(boxes.texts.isEmpty());
}

// An unprotected origin or a component folder outside the destination: a message, and
// nothing runs.
void TestSetupInstChain::refused_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("subdir");
    QTest::addColumn<QString>("message");

    // The run is refused before any connection, so the unreachable port does not matter.
    QTest::newRow("http origin") << "http://127.0.0.1:1/setup/" << "docs/" << "unprotected";
    QTest::newRow("absolute subdir") << "" << "/usr/share/"
                                     << "folder /usr/share/ of the component Docs is absolute";
    QTest::newRow("subdir with ..") << "" << "docs/../../out/" << "leads out of the destination";
    // A bare ".." is refused just like a ".." inside a longer path.
    QTest::newRow("subdir ..") << "" << ".." << "leads out of the destination";
}

void TestSetupInstChain::refused()
{
    QFETCH(QString, origin);
    QFETCH(QString, subdir);
    QFETCH(QString, message);
    ChainRig rig;
    // Changed before enter(), so the page only ever sees the refused folder.
    rig.docs->subdir = subdir;
    rig.enter(QUrl(origin));
    BoxCloser boxes;
    rig.page->startUnpacking();
    QVERIFY(rig.ended());
    QTest::qWait(100);
    QVERIFY(rig.traced().isEmpty());
    rig.expectStopped();
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains(message), qPrintable(boxes.texts.at(0)));
}

// The refusal names the component as written, in the box and on an auto run's console.
void TestSetupInstChain::refusalNamesReadAsWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("console");
    // Each name holds characters that rich text would interpret. The test expects them printed
    // exactly as written.
    for (char const* name : {"R&D", "<b>x</b>", "&amp;"}) {
        QTest::addRow("%s box", name) << QString::fromLatin1(name) << false;
        QTest::addRow("%s console", name) << QString::fromLatin1(name) << true;
    }
}

void TestSetupInstChain::refusalNamesReadAsWritten()
{
    QFETCH(QString, name);
    QFETCH(bool, console);
    ChainRig rig;
    rig.docs->subdir = QStringLiteral("/usr/share/");
    rig.docs->name = name;
    rig.enter();
    // Set after enter(); the page reads the mode through its pointer, so the refusal goes to
    // standard output instead of a box.
    if (console)
        rig.mode = AutoMode;
    QString const words = QStringLiteral("The folder /usr/share/ of the component ") + name
                          + QStringLiteral(" is absolute");
    BoxCloser boxes;
    StdoutCapture out;
    rig.page->startUnpacking();
    QVERIFY(rig.ended());
    // simplified() collapses whitespace, so wrapping in the console output cannot break the
    // comparison.
    QString const printed = QString::fromLatin1(out.finish()).simplified();
    if (console) {
        QVERIFY(boxes.shown.isEmpty());
        QVERIFY2(printed.contains(words), qPrintable(printed));
    } else {
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY2(boxes.shown.at(0).contains(words), qPrintable(boxes.shown.at(0)));
    }
}

// Supplies main() and the application object that the widgets and message boxes need. The moc
// include below provides the meta-object code for the Q_OBJECT class in this file.
QTEST_MAIN(TestSetupInstChain)
#include "tst_setup_instchain.moc"
