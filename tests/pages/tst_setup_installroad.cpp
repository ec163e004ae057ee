// The installation road end to end: the real window, driven through its buttons in a
// child that runs as an ordinary user (nobody, when the tests run as root) with a home
// folder of its own, installs the demo suite from the demo installation server (made
// by demo/make_install_demo.sh) over HTTPS and from a local directory, and through
// pkexec into a folder that is not the user's.

#include "pages/setup_compdata.h"
#include "pages/setup_dirdata.h"
#include "pages/setup_dirdeldialog.h"
#include "pages/setup_dirpage.h"
#include "pages/setup_instpage.h"
#include "pages/setup_ospage.h"
#include "pages/setup_selpage.h"
#include "shell/setup_window.h"
#include "support/modal_answerer.h"
#include "support/pkexec_standin.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "support/unprivileged.h"
#include "toolkit/qtx_table.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Flag that makes this executable walk the road as a child instead of running the tests. main
// expects exactly six arguments: program, flag, base, CA copy, destination and scenario.
const char* const roadChild = "--install-road-child";

// Returns "<unreadable>" when the file cannot be opened, so comparisons fail visibly instead of
// matching an empty file.
QByteArray readFile(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile f(path);
    // True only when every byte was written and flushed.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// Relative paths of the files (not directories) below dir, sorted.
QStringList filesBelow(QString const& dir)
{
    QStringList list;
    // Hidden and system files count too, so the emptiness checks also catch dot files.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        list << QDir(dir).relativeFilePath(it.next());
    list.sort();
    return list;
}

// Gives path and everything below it to one id as both user and group, stopping at the first
// failure. Entries below use lchown, which changes symbolic links themselves instead of their
// targets.
bool chownTree(QString const& path, uint id)
{
    if (::chown(QFile::encodeName(path).constData(), id, id) != 0)
        return false;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (::lchown(QFile::encodeName(it.next()).constData(), id, id) != 0)
            return false;
    }
    return true;
}

// ---- the child: one walk along the road as the user ----

void say(QString const& text)
{
    // Each line is flushed at once, so the parent reading the merged output gets it even if the
    // child stops early.
    const QByteArray line = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// A user who presses Ok in every box and ticks every old folder in the folder dialog.
class Answerer : public velxtest::ModalAnswerer
{
public:
    Answerer() : ModalAnswerer(10) {}

protected:
    // Acts only on the folder deletion dialog and returns false for any other modal. It ticks
    // every checkable row, records the title and listed paths in boxes, and presses Continue. The
    // parent looks for "Delete Directories: " with the older folder in the printed boxes line.
    bool answerOther(QWidget* modal) override
    {
        auto* dialog = qobject_cast<CSetupDirDelDialog*>(modal);
        if (!dialog)
            return false;
        for (int row = 0; row < dialog->table->rowCount(); ++row) {
            QTableWidgetItem* item = dialog->table->item(row, 0);
            if (item->flags() & Qt::ItemIsUserCheckable)
                item->setCheckState(Qt::Checked);
        }
        boxes << dialog->windowTitle() + QStringLiteral(": ") + dialog->paths.join(QLatin1Char(','));
        dialog->continueButton->click();
        return true;
    }
};

// "new": a new installation into dest, the examples swapped for the manual. "add": the
// destination from the settings holds that installation; the examples are added to it.
class Road
{
public:
    // Any scenario other than "add" walks a new installation.
    Road(QString const& scenario, QString const& base, QString const& dest)
        : adding(scenario == QLatin1String("add")), base(base), dest(dest)
    {
    }

    // Checks that the expected page is current, acts on it and presses Next, page by page. The
    // first failing step ends the walk through failed with exit code 1. On success it prints the
    // dialogs it answered and "road: done", which the parent requires, and returns 0.
    int walk()
    {
        w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
        w->setBaseURL(base.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(base) : QUrl(base));
        w->show();

        // The window builds its pages only after reading the task from base, so nothing is looked
        // at before they exist.
        if (!waitFor("the task's pages", [&] { return w->pagesCreated(); }, 30000)
            || !onPage("title", PageTitle) || !next())
            return failed();

        if (!onPage("operating system", PageOS))
            return failed();
        // The chosen system is printed for the parent's log.
        say("os: " + w->osPage->getSelectedOS());
        if (!next())
            return failed();

        if (!onPage("directories", PageDirectories)
            || !(adding ? existingInstallation() : typeDestination()) || !next())
            return failed();

        if (!onPage("components", PageComposition)
            || !(adding ? addExamples() : chooseComponents()) || !next())
            return failed();

        // The download starts by itself; Next shows when every package is there.
        if (!onPage("downloads", PageDownloads)
            || !waitFor("the downloads", [&] { return pressable(w->nextButton); }, 60000)
            || !next())
            return failed();

        // Installation begins only on the Install button; Finish becomes pressable once it is
        // over.
        if (!onPage("installation", PageInstall) || !press(w->startInstButton, "Install")
            || !waitFor("the installation", [&] { return pressable(w->finishButton); }, 60000))
            return failed();
        say("log view:\n" + w->instPage->logView->toPlainText());
        // A new road installs the core and the manual, and an added one only the examples, so the
        // expected counts differ.
        const QString done = adding ? QStringLiteral("installed 1 component(s); done")
                                    : QStringLiteral("installed 2 component(s); done");
        if (!w->instPage->logView->toPlainText().contains(done))
            return failed("the driver script's log was not echoed");
        if (!w->clearTmpCheckBox->isVisible() || !w->clearTmpCheckBox->isChecked())
            return failed("\"clear temporary files\" is not offered ticked");
        // Finish must close the window; the walk waits until the window is hidden.
        if (!press(w->finishButton, "Finish")
            || !waitFor("the window to close", [&] { return !w->window->isVisible(); }, 10000))
            return failed();

        say("boxes: " + answerer.boxes.join(QStringLiteral(" | ")));
        if (!answerer.unexpected.isEmpty())
            return failed("unexpected dialogs: " + answerer.unexpected.join(QStringLiteral(", ")));
        w.reset();
        say("road: done");
        return 0;
    }

private:
    // Types dest the way a user would. After setting the text it emits textEdited and
    // editingFinished itself, because setText alone emits neither. The environment box must be
    // ticked by default.
    bool typeDestination()
    {
        CDirData* row = w->dirPage->destRow;
        if (!row || !row->edit || !w->dirPage->tmpRow)
            return fail("no destination or temporary folder row");
        say("tmp: " + w->dirPage->getTmpDirectory());
        row->edit->setFocus();
        row->edit->setText(dest);
        emit row->edit->textEdited(dest);
        emit row->edit->editingFinished();
        if (!w->dirPage->envCheckBox || !w->dirPage->envCheckBox->isChecked())
            return fail("\"modify command line environment\" is not ticked");
        return w->dirPage->getDestDirectory() == dest || fail("the destination was not taken");
    }

    // In the add road the page must have found dest from the stored settings, in ADD mode, with
    // its core under velx-7.1.
    bool existingInstallation()
    {
        if (w->dirPage->installMode != ADD || w->dirPage->getDestDirectory() != dest)
            return fail("the installation in " + dest + " was not recognised");
        return w->dirPage->getCoreDirectory() == dest + "/velx-7.1"
               || fail("core folder " + w->dirPage->getCoreDirectory());
    }

    // What is installed shows ticked and greyed; only the examples are offered.
    bool addExamples()
    {
        QTreeWidgetItem* examples = rowOf(QStringLiteral("examples"));
        if (!examples)
            return fail("the examples row is missing");
        for (CCompData const* c : qAsConst(w->selPage->components)) {
            const bool installed = c->ref != QLatin1String("examples");
            // An installed component must be fixed, unselected and checked; the examples must be
            // neither fixed nor checked.
            if (c->fixed != installed || c->select != SelectNo
                || c->selRow->checkState(0) != (installed ? Qt::Checked : Qt::Unchecked))
                return fail("component " + c->ref + " is not shown as the installation has it");
        }
        // Ticking the row must be enough to offer Next.
        examples->setCheckState(0, Qt::Checked);
        return pressable(w->nextButton) || fail("Next is not offered with the examples ticked");
    }

    // The default choice is the core and the examples; the user drops the examples and
    // takes the manual instead.
    bool chooseComponents()
    {
        QTreeWidgetItem* examples = rowOf(QStringLiteral("examples"));
        QTreeWidgetItem* manual = rowOf(QStringLiteral("docs"));
        QTreeWidgetItem* core = rowOf(QStringLiteral("core"));
        if (!examples || !manual || !core)
            return fail("a component row is missing");
        if (core->checkState(0) != Qt::Checked || examples->checkState(0) != Qt::Checked
            || manual->checkState(0) != Qt::Unchecked)
            return fail("the rows do not start with the task's choice");
        examples->setCheckState(0, Qt::Unchecked);
        manual->setCheckState(0, Qt::Checked);
        // Unticking the examples must not take the core with them.
        return core->checkState(0) == Qt::Checked || fail("the core was deselected");
    }

    // Tree row of the component with that ref, or null when none has it.
    QTreeWidgetItem* rowOf(QString const& ref) const
    {
        for (CCompData* c : qAsConst(w->selPage->components)) {
            if (c->ref == ref)
                return c->selRow;
        }
        return nullptr;
    }

    // Compares the current page's id and prints the page name, so the parent output traces the
    // walk.
    bool onPage(char const* name, int id)
    {
        CSetupPage* page = w->currentPage();
        if (!page || page->pageID() != id)
            return fail(QStringLiteral("not on the %1 page").arg(QLatin1String(name)));
        say(QStringLiteral("page: %1").arg(QLatin1String(name)));
        return true;
    }

    // A hidden or greyed button counts as not there.
    static bool pressable(QPushButton* b) { return b && b->isVisible() && b->isEnabled(); }

    bool press(QPushButton* b, char const* name)
    {
        if (!pressable(b))
            return fail(QStringLiteral("%1 cannot be pressed").arg(QLatin1String(name)));
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
    }

    // Waits up to 5 seconds for the stack to show another page, so a Next that the page refuses
    // fails here.
    bool next()
    {
        int const before = w->stack->currentIndex();
        return press(w->nextButton, "Next")
               && waitFor("the next page", [&] { return w->stack->currentIndex() != before; }, 5000);
    }

    // qWaitFor processes events while it polls done, so the window keeps working during the wait.
    bool waitFor(char const* what, std::function<bool()> const& done, int ms)
    {
        return QTest::qWaitFor(done, ms)
               || fail(QStringLiteral("timed out waiting for %1").arg(QLatin1String(what)));
    }

    // Keeps the reason and returns false, so checks chain as "ok || fail(...)".
    bool fail(QString const& why)
    {
        reason = why;
        return false;
    }

    // A given reason replaces the one kept by fail. Prints it with the boxes answered, the page
    // index, the status text and the installation log, then returns exit code 1.
    int failed(QString const& why = QString())
    {
        if (!why.isEmpty())
            reason = why;
        say("FAIL: " + reason);
        say("boxes: " + answerer.boxes.join(QStringLiteral(" | ")));
        if (w && w->stack)
            say(QStringLiteral("page index %1, status \"%2\"")
                    .arg(w->stack->currentIndex())
                    .arg(w->statusLabel ? w->statusLabel->text() : QString()));
        if (w && w->instPage && w->instPage->logView)
            say("log view:\n" + w->instPage->logView->toPlainText());
        return 1;
    }

    bool adding;
    QString base;
    QString dest;
    QString reason;
    Answerer answerer;
    std::unique_ptr<CSetupWindow> w;
};

int runRoadChild(int argc, char** argv)
{
    // The application is built from the program name only, so the road arguments never reach Qt.
    int one = 1;
    char* args[] = {argv[0], nullptr};
    QApplication app(one, args);
    const QString ca = QString::fromLocal8Bit(argv[3]);
    // The CA copy is empty for local runs, so trust is set up only for HTTPS.
    if (!ca.isEmpty() && !velxtest::TestCa::trustCertificateFile(ca)) {
        say("FAIL: cannot read the test CA " + ca);
        return 1;
    }
    Q_UNUSED(argc);
    return Road(QString::fromLocal8Bit(argv[5]), QString::fromLocal8Bit(argv[2]),
                QString::fromLocal8Bit(argv[4]))
        .walk();
}

} // namespace

// The demo server, a home folder of the user's own with a start-up file, and the child
// that walks the road in it.
class Scene
{
public:
    // elevated: the destination lies in a folder of root's that everyone may write, so
    // the page asks for the rights, and the pkexec stand-in (as the user) installs.
    bool make(bool https, bool elevated = false)
    {
        // Under root the child runs as nobody, and only then is the elevated case possible.
        root = velxtest::Unprivileged::isRoot();
        source = qEnvironmentVariable("VELX_SOURCE_DIR");
        server = scratch.filePath("server");
        home = scratch.filePath("home");
        dest = home + "/my velx";  // a folder of the user's choice, not the default
        tmp = home + "/velx-demo-tmp";
        if (!scratch.isValid() || !QFile::setPermissions(scratch.path(), QFile::Permissions(0x7755))
            || !QDir().mkpath(server) || !QDir().mkpath(home + "/.run")
            || !QFile::setPermissions(home + "/.run", QFile::Permissions(0x7700)))
            return fail("cannot make the scratch folders");
        // The elevated run moves dest into a folder of root's before the demo is built.
        if (elevated && !makeElevated())
            return false;
        // A local run uses the server folder itself as base; HTTPS replaces it with nginx's URL.
        base = server;
        if (https) {
            if (!ca.create())
                return skip("no test CA: " + ca.errorText());
            if (!nginx.start(server, &ca))
                return skip("no test nginx: " + nginx.errorText());
            base = nginx.httpsUrl().toString();
            // The CA certificate is copied into the scratch folder so the child can read it there.
            caCopy = scratch.filePath("ca.pem");
            if (!QFile::copy(ca.caCertPath(), caCopy)
                || !QFile::setPermissions(caCopy, QFile::Permissions(0x6444)))
                return fail("cannot copy the CA certificate");
        }
        QProcess make;
        make.setProcessChannelMode(QProcess::MergedChannels);
        // The demo script fills server; for HTTPS it is also given the base URL.
        QStringList args{source + "/demo/make_install_demo.sh", server};
        if (https)
            args << base;
        make.start(QStringLiteral("sh"), args);
        if (!make.waitForFinished(60000) || make.exitCode() != 0)
            return fail("make_install_demo.sh: " + QString::fromLocal8Bit(make.readAll()));
        // Plants the start-up file that the install is expected to rewrite.
        if (!writeFile(home + "/.bashrc", oldBashrc))
            return fail("cannot write .bashrc");
        return true;
    }

    bool makeElevated()
    {
        if (!root)
            return skip("needs root for a folder of root's");
        QString const opt = scratch.filePath("opt");
        bin = scratch.filePath("bin");
        pkexecHome = scratch.filePath("root-home");
        dest = opt + "/my velx";
        QByteArray const script =
            velxtest::pkexecStandIn(bin + "/pkexec.args", pkexecHome);
        if (!QDir().mkpath(opt) || !QFile::setPermissions(opt, QFile::Permissions(0x7777))
            || !QDir().mkpath(bin) || !QDir().mkpath(pkexecHome)
            || !writeFile(bin + "/pkexec", script)
            || !QFile::setPermissions(bin + "/pkexec", QFile::Permissions(0x7755))
            || !chownTree(bin, velxtest::Unprivileged::nobodyId)
            || !chownTree(pkexecHome, velxtest::Unprivileged::nobodyId))
            return fail("cannot make the folders of the elevated run");
        return true;
    }

    // Runs the child as nobody (as the current user when that is not root).
    bool walk(QString const& scenario, QString* output)
    {
        // Root hands the home folder to nobody so the child can write its settings and start-up
        // files there.
        if (root && !chownTree(home, velxtest::Unprivileged::nobodyId))
            return fail("cannot give the home folder to nobody");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!bin.isEmpty())
            env.insert("PATH", bin + ":" + env.value("PATH"));
        // HOME, the XDG folders and the user point into the scratch home, so settings and start-up
        // files stay there.
        env.insert("HOME", home);
        env.insert("USER", root ? QStringLiteral("nobody") : qEnvironmentVariable("USER"));
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_RUNTIME_DIR", home + "/.run");
        // The offscreen platform lets the window run with no display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Dropping the session bus and every proxy variable keeps the child away from a desktop
        // session and sends it straight to the local nginx.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.remove(name);
        const QStringList args{roadChild, base, caCopy, dest, scenario};
        const QString self = QCoreApplication::applicationFilePath();
        velxtest::Unprivileged::Result r;
        if (root) {
            // As root the child runs through Unprivileged as nobody; otherwise it runs as a plain
            // child process with the same environment and a 3-minute limit.
            r = velxtest::Unprivileged::run(self, args, home, 180000, env);
        } else {
            QProcess child;
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.setProcessEnvironment(env);
            child.setWorkingDirectory(home);
            child.start(self, args);
            r.timedOut = !child.waitForFinished(180000);
            r.output = QString::fromLocal8Bit(child.readAll());
            // A crash counts as exit code -1.
            r.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        }
        *output = r.output;
        // A zero exit is not enough: the "road: done" line must also be in the output.
        return !r.timedOut && r.exitCode == 0 && r.output.contains("road: done");
    }

    QByteArray setupLine() const
    {
        // The line the install adds to .bashrc, sourcing the set-up script from the installation
        // path in single quotes, since that path holds a space.
        return ". '" + QFile::encodeName(dest) + "/velx-7.1/bin/velx.setup-sh'\n";
    }

    bool fail(QString const& text)
    {
        error = text;
        return false;
    }
    bool skip(QString const& text)
    {
        // Marks the failure as a skip, used when root, the CA or nginx is missing.
        skipped = true;
        return fail(text);
    }

    // A start-up file with a set-up line of an older release and no line end at its end.
    const QByteArray oldBashrc = "export EDITOR=vi\n. /opt/velx-7.0/bin/velx.setup-sh\nalias ll='ls -l'";
    bool root = false;
    bool skipped = false;
    QString error;
    QString source, server, home, dest, tmp, base, caCopy;
    QString bin, pkexecHome;   // the elevated run's
    QTemporaryDir scratch;
    velxtest::TestCa ca;
    velxtest::TestNginx nginx;
};

// The core package's files and those of the further packages, sorted.
QStringList installedFiles(QStringList const& further)
{
    // The five core files that every installation has, plus the further ones, sorted to compare
    // with filesBelow.
    QStringList list{"velx-7.1/BINARY.setup", "velx-7.1/bin/velx-hello",
                     "velx-7.1/bin/velx.setup-csh", "velx-7.1/bin/velx.setup-sh",
                     "velx-7.1/share/README"};
    list << further;
    list.sort();
    return list;
}

class TestSetupInstallRoad : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // As root the window can only run as nobody, so without setpriv every test is skipped.
        if (velxtest::Unprivileged::isRoot() && !velxtest::Unprivileged::available())
            QSKIP("needs setpriv to run the window as nobody");
    }
    void installsTheChosenComponents_data();
    void installsTheChosenComponents();
    void addsToTheExistingInstallation();
};

void TestSetupInstallRoad::installsTheChosenComponents_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("olderRelease");
    QTest::addColumn<bool>("elevated");
    // olderRelease plants a velx-7.0 folder in dest for the deletion dialog to offer; the elevated
    // row needs root.
    QTest::newRow("HTTPS server") << true << false << false;
    QTest::newRow("local directory") << false << false << false;
    QTest::newRow("an older release ticked for deletion") << false << true << false;
    QTest::newRow("through pkexec") << false << false << true;
}

void TestSetupInstallRoad::installsTheChosenComponents()
{
    QFETCH(bool, https);
    QFETCH(bool, olderRelease);
    QFETCH(bool, elevated);
    Scene scene;
    if (!scene.make(https, elevated)) {
        if (scene.skipped)
            QSKIP(qPrintable(scene.error));
        QFAIL(qPrintable(scene.error));
    }
    // The older release sits beside the folder that velx-7.1 will go to.
    const QString older = scene.dest + "/velx-7.0";
    if (olderRelease)
        QVERIFY(QDir().mkpath(older + "/bin") && writeFile(older + "/bin/velx-hello", "7.0\n"));
    QString output;
    QVERIFY2(scene.walk("new", &output), qPrintable(scene.error + output));
    // The deletion dialog appears only with the older folder, and the permission notice only in
    // the elevated run.
    QCOMPARE(output.contains("Delete Directories: " + older), olderRelease);
    QCOMPARE(output.contains("# No full permissions for the following directories:\n"
                             + scene.dest),
             elevated);
    if (elevated) {
        // The driver script ran through pkexec and wrote nothing into its home.
        QVERIFY(readFile(scene.bin + "/pkexec.args").endsWith("/velx-unpack.sh\nsm_parameters.sh\n"));
        QCOMPARE(filesBelow(scene.pkexecHome), QStringList());
    }

    // Exactly the chosen packages' files, in their components' folders; the set-up
    // files name the folder the suite went to.
    const QString velx = scene.dest + "/velx-7.1";
    QCOMPARE(filesBelow(scene.dest), installedFiles({"velx-7.1/doc/manual.txt"}));
    QCOMPARE(readFile(velx + "/doc/manual.txt"),
             readFile(scene.source + "/demo/install/packages/docs/manual.txt"));
    // The executable bit survives the install.
    QVERIFY(QFileInfo(velx + "/bin/velx-hello").isExecutable());
    // VELX_DIR names the chosen folder, space included.
    QVERIFY(readFile(velx + "/bin/velx.setup-sh")
                .contains("\nVELX_DIR='" + QFile::encodeName(velx) + "'\n"));

    // The start-up file: the older release's line commented out, the marker and the
    // set-up line after a line end of its own; ".back" holds the old contents.
    QCOMPARE(readFile(scene.home + "/.bashrc"),
             "export EDITOR=vi\n#. /opt/velx-7.0/bin/velx.setup-sh\nalias ll='ls -l'\n"
             "# Added by VELX package manager:\n" + scene.setupLine());
    QCOMPARE(readFile(scene.home + "/.bashrc.back"), scene.oldBashrc);
    // No other start-up file is created, and no temp file is left behind.
    for (char const* name : {".bashrc.temp", ".zprofile", ".zshrc", ".bash_profile", ".cshrc",
                             ".tcshrc"})
        QVERIFY2(!QFileInfo::exists(scene.home + '/' + name), name);

    // Finish with "clear temporary files" left the temporary folder itself, empty.
    QVERIFY2(QFileInfo(scene.tmp).isDir(), qPrintable(output));
    QCOMPARE(filesBelow(scene.tmp), QStringList());
}

// A second run finds the installation through the stored destination, offers only what
// is missing, and installs it beside the rest; the start-up file already has its line.
void TestSetupInstallRoad::addsToTheExistingInstallation()
{
    Scene scene;
    QVERIFY2(scene.make(false), qPrintable(scene.error));
    QString output;
    QVERIFY2(scene.walk("new", &output), qPrintable(scene.error + output));
    // Kept from the first run to show that the second one changes neither file.
    const QByteArray bashrc = readFile(scene.home + "/.bashrc");
    const QByteArray back = readFile(scene.home + "/.bashrc.back");

    QVERIFY2(scene.walk("add", &output), qPrintable(scene.error + output));
    // The examples join the core and manual from the first run.
    QCOMPARE(filesBelow(scene.dest),
             installedFiles({"velx-7.1/doc/manual.txt", "velx-7.1/examples/hello.txt",
                             "velx-7.1/examples/numbers.csv"}));
    QCOMPARE(readFile(scene.home + "/.bashrc"), bashrc);
    QCOMPARE(readFile(scene.home + "/.bashrc.back"), back);
    QCOMPARE(filesBelow(scene.tmp), QStringList());
}

int main(int argc, char** argv)
{
    // With the child flag and exactly six arguments the executable walks the road instead of
    // running the tests.
    if (argc == 6 && qstrcmp(argv[1], roadChild) == 0)
        return runRoadChild(argc, argv);
    QApplication app(argc, argv);
    TestSetupInstallRoad test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_installroad.moc"
