#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_icondata.h"
#include "pages/setup_instpage.h"
#include "pages/setup_logecho.h"
#include "pages/setup_package.h"
#include "shell/setup_sudodialog.h"

#include "support/inst_comps.h"
#include "support/pkexec_standin.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegExp>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeFile(QString const& path, QByteArray const& bytes, QFile::Permissions perms = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return perms == QFile::Permissions() || file.setPermissions(perms);
}

QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeExec(QString const& path, QByteArray const& text)
{
    return writeFile(path, text,
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                         | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

// Answers every message box, keeping its text.
class BoxCloser : public QObject
{
public:
    BoxCloser()
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.append(box->text());
                box->accept();
            }
        });
        timer.start();
    }
    QStringList texts;

private:
    QTimer timer;
};

// Plays the user of the password dialog: each step types a password and presses
// Continue (twice at once for "<word>*2"), or presses Cancel ("<cancel>"), one step
// every 400 ms while it is open.
class SudoUser : public QObject
{
public:
    explicit SudoUser(QStringList const& plan) : steps(plan)
    {
        timer.setInterval(400);
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<SudoDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = true;
            if (steps.isEmpty())
                return;
            QString step = steps.takeFirst();
            int const presses = step.endsWith("*2") ? 2 : 1;
            step.remove("*2");
            QString const button = step == "<cancel>" ? "Cancel" : "Continue";
            for (int i = 0; i < presses; ++i) {
                if (step != "<cancel>")
                    dialog->passwordEdit->setText(step);
                for (QPushButton* b : dialog->findChildren<QPushButton*>())
                    if (b->text() == button)
                        b->click();
            }
        });
        timer.start();
    }
    QStringList steps;
    bool seen = false;

private:
    QTimer timer;
};

// The tests' own stand-ins. `which` finds only what the test put into its folder, so a
// pkexec or sudo of the machine never takes part.
QByteArray whichScript(QString const& bin)
{
    return "#!/bin/sh\n[ -x '" + bin.toUtf8() + "/'\"$1\" ] && { echo '" + bin.toUtf8()
           + "/'\"$1\"; exit 0; }\nexit 1\n";
}

using velxtest::PkexecStandIn;

// The pkexec stand-in, its arguments kept beside it.
QByteArray pkexecScript(QString const& bin, QString const& home,
                        PkexecStandIn kind = PkexecStandIn::Authorised)
{
    return velxtest::pkexecStandIn(bin + "/pkexec.args", home, kind);
}

// sudo: "-k" alone answers okMinusK; otherwise prints the prompt given with -p and
// reads a password, three tries; the right one is "secret". The command runs as a
// child that gets SIGTERM passed on, as sudo does. Without prompting it runs at once.
QByteArray sudoScript(QString const& bin, bool okMinusK, bool prompting)
{
    QByteArray const b = bin.toUtf8();
    QByteArray text = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + b + "/sudo.args'\necho --- >> '"
                      + b + "/sudo.args'\n";
    text += "if [ $# -eq 1 ] && [ \"$1\" = -k ]; then exit " + QByteArray(okMinusK ? "0" : "1")
            + "; fi\n";
    text += "[ \"$1\" = -k ] && [ \"$2\" = -S ] && [ \"$3\" = -p ] || { echo 'sudo: usage' >&2; "
            "exit 2; }\nprompt=$4\nshift 4\n";
    // A background job's standard input is /dev/null unless taken from another fd.
    text += "run() { exec 3<&0; \"$@\" <&3 3<&- & child=$!; trap 'kill -TERM $child' TERM\n"
            "  while :; do wait $child; r=$?; kill -0 $child 2>/dev/null || break; done\n"
            "  exit $r; }\n";
    if (!prompting)
        return text + "run \"$@\"\n";
    text += "n=0\nwhile [ $n -lt 3 ]; do\n  printf '%s' \"$prompt\" >&2\n"
            "  IFS= read -r pw || exit 1\n  [ \"$pw\" = secret ] && run \"$@\"\n"
            "  echo 'Sorry, try again.' >&2\n  n=$((n+1))\ndone\n"
            "echo 'sudo: 3 incorrect password attempts' >&2\nexit 1\n";
    return text;
}

// A driver script: reads its parameters in its working directory, as the suite's does,
// writes the start marker when asked to,
// keeps whatever reaches its standard input, then runs body.
QByteArray driverScript(QByteArray const& body)
{
    return "#!/bin/bash\n. ./\"$1\" || exit 8\n"
           "printf '%s\\n' \"$*\" > ran.args\n"
           "if [ -n \"$startMsg\" ]; then printf '%s\\n' \"$startMsg\" >&2; fi\n"
           + body + "\n";
}

// The page in a window, with its folders, stand-ins first on PATH and a component
// list of its own.
struct Rig {
    QTemporaryDir root;
    QString dest, tmp, bin, home;   // home: where pkexec starts its command
    int mode = SetupMode;
    QWidget window;
    QLabel status;
    std::unique_ptr<CSetupInstPage> page;
    QList<CCompData*> comps;
    QMap<QString, QByteArray> data;
    QMap<QString, QString> names;
    QByteArray oldPath;

    Rig()
    {
        dest = root.filePath("dest");
        tmp = root.filePath("tmp");
        bin = root.filePath("bin");
        home = root.filePath("root-home");
        QDir().mkpath(home);
        QDir().mkpath(dest);
        QDir().mkpath(tmp);
        QDir().mkpath(bin);
        ::chmod(QFile::encodeName(tmp).constData(), 0700);
        oldPath = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ":" + oldPath);
        writeExec(bin + "/which", whichScript(bin));
        page.reset(new CSetupInstPage(&mode));
        page->makePageFrame(&window);
        page->setupPage();
        QDomDocument doc;
        doc.setContent(QStringLiteral("<page><title>Install</title><back>1</back>"
                                      "<cancel>1</cancel></page>"));
        page->readSetupTask(doc.documentElement());
    }

    ~Rig()
    {
        page.reset();
        qDeleteAll(comps);
        qputenv("PATH", oldPath);
        ::chmod(QFile::encodeName(dest).constData(), 0755);
    }

    // The user has every right on the destination; as root it must not be root's.
    void destDirect()
    {
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(dest).constData(), 65534, 65534) == 0);
    }

    static void ownByNobody(QString const& path)
    {
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }

    // The destination needs elevation: not writable, or root's. As root the page plays
    // an ordinary user, who has to ask for the rights.
    void destElevated()
    {
        ::chmod(QFile::encodeName(dest).constData(), 0555);
        page->runsAsRoot = false;
    }

    CCompData* addComponent(QString const& name, QString const& ref, QString const& subdir,
                            QStringList const& chunks)
    {
        comps.append(velxtest::newChosenComponent(name, ref, subdir, chunks));
        return comps.last();
    }

    void setDriver(QByteArray const& body, QString const& name = "unpack.sh")
    {
        data["unpack_script"] = driverScript(body);
        names["unpack_script"] = name;
    }

    void enter(QUrl const& origin = QUrl())
    {
        page->setModGlobEnv(false);
        page->setComponents(comps);
        page->setTmpDirectory(tmp);
        page->setDestDirectory(dest);
        page->setDirLists();
        page->setScriptOrigin(origin.isEmpty() ? QUrl::fromLocalFile(root.path()) : origin);
        page->setSetupData(data, names);
    }

    void install() { page->startInstallation(&status, false, false); }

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

    // A temporary folder of this name instead, before the page is entered.
    void useTmp(QString const& name)
    {
        tmp = root.filePath(name);
        QDir().mkpath(tmp);
        ::chmod(QFile::encodeName(tmp).constData(), 0700);
    }

    QString log() const { return page->logView->toPlainText(); }
    QString tmpFile(QString const& name) const { return tmp + "/" + name; }
};

} // namespace

class TestSetupInstPage : public QObject
{
    Q_OBJECT

private slots:
    void sudoRefusalInOneLine_data();
    void sudoRefusalInOneLine();
    void parametersNormalChoice();
    void parametersValues_data();
    void parametersValues();
    void dirDelTmpLine_data();
    void dirDelTmpLine();
    void parametersOnDisk();
    void refusedValueStartsNothing();
    void oldDirectories_data();
    void oldDirectories();
    void permissionEntries();
    void refusedOrigins_data();
    void refusedOrigins();
    void freshFilesInTmp();
    void unwritableScriptNeverRuns();
    void runEnds_data();
    void runEnds();
    void stopDuringRun_data();
    void stopDuringRun();
    void stopKillsAfterGrace();
    void pkexecStopEndsScript_data();
    void pkexecStopEndsScript();
    void sessionShellReadsAsShell();
    void stopEndsAllItStarted_data();
    void stopEndsAllItStarted();
    void pkexecStopNotReached_data();
    void pkexecStopNotReached();
    void stopAtAnyMoment();
    void pkexecRuns_data();
    void pkexecRuns();
    void sudoRuns_data();
    void sudoRuns();
    void elevatedNeedsOwnTmp_data();
    void elevatedNeedsOwnTmp();
    void rootRunsDirectly();
    void logEchoWhileRunning();
    void talkativeScript();
    void logEchoChunks_data();
    void logEchoChunks();
    void logEchoCannotCreate();
    void logViewShowsLines_data();
    void logViewShowsLines();
    void componentUrls();
};

// Two components, one with an icon; the file byte for byte.
void TestSetupInstPage::parametersNormalChoice()
{
    Rig rig;
    CCompData* core = rig.addComponent("Core", "core", "velx-7.1", {"core-lin64.tar.gz"});
    auto* icon = new CIconData;
    icon->ref = "ic";
    icon->name = "VELX";
    icon->text = "Start VELX";
    core->icons.append(icon);
    auto* unfetched = new CIconData;
    unfetched->ref = "none";
    unfetched->name = "Help";
    unfetched->text = "Read me";
    core->icons.append(unfetched);
    rig.addComponent("Docs", "docs", "", {"docs-a.tar.gz", "docs-b.tar.gz"});
    CCompData* unselected = rig.addComponent("Extra", "extra", "extra", {"extra.tgz"});
    unselected->select = SelectNo;
    rig.names["icon,ic"] = "icons/velx.png";
    rig.data["icon,ic"] = "PNG";
    rig.enter();

    QString const d = rig.dest;
    QString const expected = "\n"
                             "sep1='~'\n"
                             "sep2='^'\n"
                             "stdOut=no\n"
                             "sysKey=lin64\n"
                             "velxDir='" + d + "/velx-7.1'\n"
                             "logPath='" + d + "/install.log'\n"
                             "expert=no\n"
                             "verbose=no\n"
                             "\n"
                             "packages='''\n"
                             "Core\n"
                             "^" + d + "/velx-7.1^\n"
                             "core-lin64.tar.gz\n"
                             "^core\n"
                             "~\n"
                             "Docs\n"
                             "^" + d + "^\n"
                             "docs-a.tar.gz\n"
                             "docs-b.tar.gz\n"
                             "^docs\n"
                             "'''\n"
                             "\n"
                             "icons='''\n"
                             + d + "/velx-7.1\n"
                             "VELX\n"
                             "velx.png\n"
                             "Start VELX\n"
                             "~\n"
                             + d + "/velx-7.1\n"
                             "Help\n"
                             "\n"
                             "Read me\n"
                             "'''\n"
                             "\n";
    QString error;
    QCOMPARE(QString::fromUtf8(rig.page->parametersText({}, false, &error)), expected);
    QVERIFY(error.isEmpty());
    // The icon went in by its last path component only.
    QCOMPARE(readFile(rig.tmpFile("velx.png")), QByteArray("PNG"));

    QString elevated = expected;
    elevated.replace("verbose=no\n", "verbose=no\nstartMsg=__STARTED__\n");
    QCOMPARE(QString::fromUtf8(rig.page->parametersText({}, true, &error)), elevated);

    // An expert run with the installed files shown.
    rig.page->expertRun = true;
    rig.page->verbose = true;
    QString expert = expected;
    expert.replace("expert=no\nverbose=no\n", "expert=yes\nverbose=yes\n");
    QCOMPARE(QString::fromUtf8(rig.page->parametersText({}, false, &error)), expert);
    rig.page->expertRun = false;
    rig.page->verbose = false;

    // Nothing selected: the file ends with the empty line.
    for (CCompData* c : rig.comps)
        c->select = SelectNo;
    rig.enter();
    QVERIFY(QString::fromUtf8(rig.page->parametersText({}, false, &error))
                .endsWith("verbose=no\n\n"));
}

// Awkward values are quoted so the shell reads them back unchanged and runs nothing;
// a value with a line end or a NUL is refused.
void TestSetupInstPage::parametersValues_data()
{
    QTest::addColumn<QString>("destName");
    QTest::addColumn<QString>("compName");
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QString>("velxLine");   // expected line, DEST for the root folder
    QTest::addColumn<QString>("shownName");  // the name as the shell reads it; empty: refused
    QTest::addColumn<QString>("subdir");
    QTest::addColumn<QString>("refusal");    // part of the error; empty: accepted

    QTest::newRow("quote") << "it's" << "Bob's" << "a'b.tgz"
                           << "velxDir='DEST/it'\\''s/velx-7.1'" << "Bob's" << "sub" << "";
    QTest::newRow("blanks") << "a  b" << " two  blanks " << "c d.tgz"
                            << "velxDir='DEST/a  b/velx-7.1'" << " two  blanks " << "sub" << "";
    QTest::newRow("command") << "$(touch pwned)" << "`touch pwned`" << "$(id).tgz"
                             << "velxDir='DEST/$(touch pwned)/velx-7.1'" << "`touch pwned`"
                             << "sub" << "";
    QTest::newRow("separators") << "x~y^z" << "a~b^c" << "f.tgz"
                                << "velxDir='DEST/x~y^z/velx-7.1'" << "a b c" << "sub" << "";
    QTest::newRow("line end in a name") << "plain" << "evil\nrm -rf /" << "f.tgz" << "" << ""
                                        << "sub" << "line end";
    QTest::newRow("carriage return") << "plain" << "name\r" << "f.tgz" << "" << "" << "sub"
                                     << "line end";
    QTest::newRow("NUL in a file name") << "plain" << "n" << QString("f") + QChar(0) + "x"
                                        << "" << "" << "sub" << "line end";
    // The driver script gets the folder as the task names it: an absolute one stands for
    // itself, a relative one is cleaned inside the destination.
    QTest::newRow("absolute subdir") << "plain" << "n" << "f.tgz"
                                     << "velxDir='DEST/plain/velx-7.1'" << "n" << "/opt/x/" << "";
    QTest::newRow("subdir with ..") << "plain" << "n" << "f.tgz"
                                    << "velxDir='DEST/plain/velx-7.1'" << "n" << "a/../b/" << "";
    QTest::newRow("dots in a folder name") << "plain" << "n" << "f.tgz"
                                           << "velxDir='DEST/plain/velx-7.1'" << "n"
                                           << "a..b/" << "";
    QTest::newRow("separators in the subdir") << "plain" << "n" << "f.tgz"
                                              << "velxDir='DEST/plain/velx-7.1'" << "n"
                                              << "a~b^c/" << "";
}

void TestSetupInstPage::parametersValues()
{
    QFETCH(QString, destName);
    QFETCH(QString, compName);
    QFETCH(QString, chunk);
    QFETCH(QString, velxLine);
    QFETCH(QString, shownName);
    QFETCH(QString, subdir);
    QFETCH(QString, refusal);

    Rig rig;
    QString const dest = rig.root.filePath(destName);
    QVERIFY(QDir().mkpath(dest));
    rig.dest = dest;
    CCompData* component = rig.addComponent(compName, "ref", subdir, {chunk});
    auto* icon = new CIconData;
    icon->ref = "ic";
    icon->name = "Icon";
    icon->text = "Start it";
    component->icons.append(icon);
    rig.enter();
    QString error;
    QByteArray const text = rig.page->parametersText({dest + "/old'one"}, false, &error);
    if (!refusal.isEmpty()) {
        QVERIFY(text.isEmpty());
        QVERIFY2(error.contains(refusal), qPrintable(error));
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    velxLine.replace("DEST", rig.root.path());
    QVERIFY(QString::fromUtf8(text).split('\n').contains(velxLine));

    // The shell's reading of the file.
    QString const file = rig.root.filePath("params.sh");
    QVERIFY(writeFile(file, text));
    QProcess sh;
    sh.setWorkingDirectory(rig.root.path());
    sh.start("/bin/sh", {"-c", ". \"$1\"; printf '%s\\0' \"$velxDir\" \"$packages\" "
                               "\"$dirDelList\" \"$dirDelTmp\" \"$icons\"", "sh", file});
    QVERIFY(sh.waitForFinished(5000));
    QCOMPARE(sh.exitCode(), 0);
    QList<QByteArray> const values = sh.readAllStandardOutput().split('\0');
    QCOMPARE(values.size(), 6);
    QCOMPARE(QString::fromUtf8(values.at(0)), dest + "/velx-7.1");
    QString path = QDir::cleanPath(QDir(dest).absoluteFilePath(subdir));
    path.replace('~', ' ').replace('^', ' ');
    QCOMPARE(QString::fromUtf8(values.at(1)),
             "\n" + shownName + "\n^" + path + "^\n" + chunk + "\n^ref\n");
    QCOMPARE(QString::fromUtf8(values.at(2)), "\n" + dest + "/old'one\n");
    QVERIFY(QString::fromUtf8(values.at(3)).startsWith(dest + "/sm"));
    // The icons block names the component's folder as the packages block does.
    QCOMPARE(QString::fromUtf8(values.at(4)), "\n" + path + "\nIcon\n\nStart it\n");
    QVERIFY(!QFile::exists(rig.root.filePath("pwned")));
}

// The folder the script may use for deleted directories stands bare while the shell reads
// it as itself; any other sign gets it quoted. Either way the shell reads the path back
// and runs nothing.
void TestSetupInstPage::dirDelTmpLine_data()
{
    QTest::addColumn<QString>("destName");
    QTest::addColumn<bool>("bare");

    QTest::newRow("letters and digits") << "Dest2" << true;
    QTest::newRow("every plain sign") << "a_b.c:d+e,f@g%h-i" << true;
    QTest::newRow("blank") << "a b" << false;
    QTest::newRow("quote") << "it's" << false;
    QTest::newRow("command") << "$(touch pwned)" << false;
    QTest::newRow("backquotes") << "`touch pwned`" << false;
    QTest::newRow("glob") << "a*b" << false;
    QTest::newRow("tilde") << "~x" << false;
    QTest::newRow("caret") << "x^y" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("equals and semicolon") << "a=b;touch pwned" << false;
    QTest::newRow("hash") << "#x" << false;
    QTest::newRow("non-ASCII") << "caf\u00e9" << false;
}

void TestSetupInstPage::dirDelTmpLine()
{
    QFETCH(QString, destName);
    QFETCH(bool, bare);
    Rig rig;
    if (bare && !QRegExp("[A-Za-z0-9_./:+,@%-]+").exactMatch(rig.root.path()))
        QSKIP("the temporary folder's own path is not a plain word here");
    QString const dest = rig.root.filePath(destName);
    QVERIFY(QDir().mkpath(dest));
    rig.dest = dest;
    rig.enter();
    QString error;
    QByteArray const text = rig.page->parametersText({dest + "/old"}, false, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList const lines = QString::fromUtf8(text).split('\n').filter(QRegExp("^dirDelTmp="));
    QCOMPARE(lines.size(), 1);
    QString const prefix = bare ? "dirDelTmp=" + dest + "/sm"
                                : "dirDelTmp='" + QString(dest).replace("'", "'\\''") + "/sm";
    QVERIFY2(QRegExp(QRegExp::escape(prefix) + "[0-9]+" + (bare ? "" : "'"))
                 .exactMatch(lines.at(0)),
             qPrintable(lines.at(0)));

    QString const file = rig.root.filePath("params.sh");
    QVERIFY(writeFile(file, text));
    QProcess sh;
    sh.setWorkingDirectory(rig.root.path());
    sh.start("/bin/sh", {"-c", ". \"$1\"; printf '%s' \"$dirDelTmp\"", "sh", file});
    QVERIFY(sh.waitForFinished(5000));
    QCOMPARE(sh.exitCode(), 0);
    QVERIFY(QRegExp(QRegExp::escape(dest) + "/sm[0-9]+")
                .exactMatch(QString::fromUtf8(sh.readAllStandardOutput())));
    QVERIFY(!QFile::exists(rig.root.filePath("pwned")));
}

// The run writes the same file into the temporary folder, fresh, and starts the
// script with it as "./" + name.
void TestSetupInstPage::parametersOnDisk()
{
    Rig rig;
    rig.destDirect();
    rig.addComponent("Core", "core", "velx-7.1", {"core.tgz"});
    rig.setDriver("exit 0");
    rig.enter();
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QString error;
    QCOMPARE(readFile(rig.tmpFile("sm_parameters.sh")),
             rig.page->parametersText({}, false, &error));
    QCOMPARE(readFile(rig.tmpFile("ran.args")), QByteArray("sm_parameters.sh\n"));
    QVERIFY(QFileInfo(rig.tmpFile("unpack.sh")).permission(QFile::ExeOwner));
    QCOMPARE(rig.status.text(), QString("Installation finished successfully"));
    QVERIFY(boxes.texts.isEmpty());
    QVERIFY(!QFile::exists(rig.bin + "/sudo.args"));
}

void TestSetupInstPage::refusedValueStartsNothing()
{
    Rig rig;
    rig.destDirect();
    rig.addComponent("bad\nname", "core", "velx-7.1", {"core.tgz"});
    rig.setDriver("touch started");
    rig.enter();
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunIdle));
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts.at(0).contains("line end"));
    QVERIFY(rig.log().contains("line end"));
    QVERIFY(!QFile::exists(rig.tmpFile("sm_parameters.sh")));
    QVERIFY(!QFile::exists(rig.tmpFile("started")));
    QCOMPARE(rig.status.text(), QString("Installation interrupted."));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonEnabled));
}

// Replaced and older directories: Continue writes the ticked ones, Cancel stops.
void TestSetupInstPage::oldDirectories_data()
{
    QTest::addColumn<bool>("cont");
    QTest::newRow("continue") << true;
    QTest::newRow("cancel") << false;
}

void TestSetupInstPage::oldDirectories()
{
    QFETCH(bool, cont);
    Rig rig;
    rig.destDirect();
    CCompData* core = rig.addComponent("Core", "core", "velx-7.1/", {"core.tgz"});
    core->erase = QStringList{"velx-[0-9.]+"};
    for (char const* d : {"velx-7.1", "velx-6.0", "other"}) {
        QVERIFY(QDir().mkpath(rig.dest + "/" + d));
        Rig::ownByNobody(rig.dest + "/" + d);
    }
    rig.setDriver("exit 0");
    rig.enter();
    QCOMPARE(rig.page->replaceDirs, QStringList{rig.dest + "/velx-7.1"});
    QCOMPARE(rig.page->oldDirs, QStringList{rig.dest + "/velx-6.0"});

    QTimer answer;
    bool shown = false;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || dialog->windowTitle() != "Delete Directories")
            return;
        shown = true;
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == (cont ? "Continue" : "Cancel"))
                b->click();
    });
    answer.start(20);
    rig.install();
    QVERIFY(rig.ended());
    QVERIFY(shown);
    QByteArray const params = readFile(rig.tmpFile("sm_parameters.sh"));
    if (!cont) {
        QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunIdle));
        QCOMPARE(params, QByteArray("<missing>"));
        return;
    }
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QVERIFY(params.contains("\n\ndirDelList='''\n" + QFile::encodeName(rig.dest)
                            + "/velx-7.1\n'''\n\n"));
    QVERIFY(QRegExp(".*\ndirDelTmp=" + QRegExp::escape(rig.dest) + "/sm[0-9]+\n.*")
                .exactMatch(QString::fromUtf8(params)));
}

// An existing installation in the destination adds itself, its folders (links
// excepted) and the suite's script folders, present or not; one elsewhere adds nothing.
void TestSetupInstPage::permissionEntries()
{
    Rig rig;
    QString const core = rig.dest + "/velx-7.1";
    QString const velxi = core + "/share/velxi";
    QVERIFY(QDir().mkpath(core + "/bin"));
    QVERIFY(QDir().mkpath(velxi + "/scripts"));
    QVERIFY(QFile::link(core + "/bin", core + "/binlink"));
    for (QString const& d : {core, core + "/bin", core + "/share", velxi, velxi + "/scripts"})
        Rig::ownByNobody(d);
    rig.destDirect();
    rig.page->setCoreDirectory(core);
    rig.setDriver("exit 0");
    rig.enter();
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QString const log = rig.log();
    QString const head = "directories:\n";
    QStringList got = log.mid(log.indexOf(head) + head.size()).split('\n').mid(0, 9);
    std::sort(got.begin() + 2, got.begin() + 4);   // the folders come in any order
    QCOMPARE(got, (QStringList{rig.dest, core, core + "/bin", core + "/share", velxi,
                               velxi + "/scripts", velxi + "/tasks", velxi + "/templates",
                               ""}));

    Rig other;
    QVERIFY(QDir().mkpath(other.root.filePath("elsewhere/velx-7.1/bin")));
    other.page->setCoreDirectory(other.root.filePath("elsewhere/velx-7.1"));
    other.destDirect();
    other.setDriver("exit 0");
    other.enter();
    other.install();
    QVERIFY(other.ended());
    QVERIFY(other.log().contains(head + other.dest + "\n\n"));
}

// Only a local directory or HTTPS may give scripts; others write and start nothing.
void TestSetupInstPage::refusedOrigins_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("runs");
    QTest::newRow("http") << "http://127.0.0.1:1/setup/" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1/setup/" << false;
    QTest::newRow("https") << "https://127.0.0.1:1/setup/" << true;
    QTest::newRow("file") << "file:///srv/setup/" << true;
}

void TestSetupInstPage::refusedOrigins()
{
    QFETCH(QString, origin);
    QFETCH(bool, runs);
    Rig rig;
    rig.destDirect();
    rig.setDriver("exit 0");
    rig.enter(QUrl(origin));
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(),
             int(runs ? CSetupInstPage::RunFinished : CSetupInstPage::RunIdle));
    QCOMPARE(QFile::exists(rig.tmpFile("sm_parameters.sh")), runs);
    QCOMPARE(QFile::exists(rig.tmpFile("ran.args")), runs);
    QCOMPARE(boxes.texts.size(), runs ? 0 : 1);
    if (!runs)
        QVERIFY(boxes.texts.at(0).contains("unprotected"));
}

// Links planted at the names of the scripts, the parameters and the log are replaced,
// never written through.
void TestSetupInstPage::freshFilesInTmp()
{
    Rig rig;
    rig.destDirect();
    rig.setDriver("echo logged >> install.log; exit 0");
    QString const victim = rig.root.filePath("victim");
    QVERIFY(writeFile(victim, "keep"));
    for (char const* name : {"unpack.sh", "sm_parameters.sh", "install.log"})
        QVERIFY(QFile::link(victim, rig.tmpFile(name)));
    rig.enter();
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QCOMPARE(readFile(victim), QByteArray("keep"));
    for (char const* name : {"unpack.sh", "sm_parameters.sh", "install.log"}) {
        QFileInfo const info(rig.tmpFile(name));
        QVERIFY2(info.isFile() && !info.isSymLink(), qPrintable(name));
    }
    QVERIFY(rig.log().contains("logged"));
}

// A script that cannot be written is never run, not even an older copy.
void TestSetupInstPage::unwritableScriptNeverRuns()
{
    Rig rig;
    rig.destDirect();
    rig.setDriver("touch started");
    QVERIFY(QDir().mkpath(rig.tmpFile("unpack.sh")));   // a directory has the name
    rig.enter();
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunIdle));
    QVERIFY(rig.log().contains("could not be written"));
    QVERIFY(!QFile::exists(rig.tmpFile("started")));
}

// How a direct run ends: success needs a normal exit with code 0.
void TestSetupInstPage::runEnds_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("logged");

    QTest::newRow("exit 0") << driverScript("echo note >&2; exit 0")
                            << int(CSetupInstPage::RunFinished) << "ERRORS:\nnote";
    QTest::newRow("exit 3") << driverScript("echo broken >&2; exit 3")
                            << int(CSetupInstPage::RunFailed) << "ERRORS:\nbroken";
    QTest::newRow("killed by a signal") << driverScript("kill -KILL $$")
                                        << int(CSetupInstPage::RunFailed) << "";
    // Our shell starts; the script it cannot start fails the run, saying why.
    QTest::newRow("cannot start") << QByteArray("#!/nonexistent/interpreter\nexit 0\n")
                                  << int(CSetupInstPage::RunFailed)
                                  << "ERRORS:\nsetsid: failed to execute ./unpack.sh: No such "
                                     "file or directory";
}

void TestSetupInstPage::runEnds()
{
    QFETCH(QByteArray, script);
    QFETCH(int, state);
    QFETCH(QString, logged);
    Rig rig;
    rig.destDirect();
    rig.data["unpack_script"] = script;
    rig.names["unpack_script"] = "unpack.sh";
    rig.enter();
    QSignalSpy vb(rig.page.get(), &CSetupInstPage::activateVbCheckBox);
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), state);
    if (!logged.isEmpty())
        QVERIFY2(rig.log().contains(logged), qPrintable(rig.log()));
    QVERIFY(rig.log().contains("Process starting"));
    if (state == CSetupInstPage::RunFailed) {
        QVERIFY(rig.status.text().contains("Installation was unsuccessful"));
        QCOMPARE(rig.page->showStartInstButton(), int(ButtonHidden));
        QCOMPARE(rig.page->showStopInstButton(), int(ButtonHidden));
        QCOMPARE(rig.page->showBackButton(), int(ButtonDisabled));
        QCOMPARE(rig.page->showCancelButton(), int(ButtonEnabled));
        // No second run from the failed state.
        rig.install();
        QCOMPARE(rig.page->runState(), state);
    } else {
        QCOMPARE(rig.page->showFinishButton(), int(ButtonEnabled));
        QCOMPARE(rig.page->showCancelButton(), int(ButtonHidden));
    }
    QVERIFY(!vb.isEmpty());
    QCOMPARE(vb.last().at(0).toBool(), false);
}

namespace {

// The process runs and is not a zombie.
// Shell text that writes the pid of the shell running it, as we see it (in a PID
// namespace of its own, $$ and $! are that namespace's numbers).
QByteArray pidInto(QByteArray const& file)
{
    return "read -r me _ </proc/self/stat; echo \"$me\" > " + file;
}

bool running(QByteArray const& pid)
{
    QByteArray const stat = readFile("/proc/" + pid.trimmed() + "/stat");
    int const end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat.at(end + 2) != 'Z';
}

// Lets a script that waits for the file go on, whatever way the test ends.
struct GoOn {
    QString path;
    ~GoOn() { writeFile(path, ""); }
};

} // namespace

// Stop while the script runs: the page waits in the stopping state, Install disabled,
// until the child has ended; our shell around the script sends SIGTERM to its session
// when it gets TERM (from the page, or passed on by sudo) or its standard input closes.
void TestSetupInstPage::stopDuringRun_data()
{
    QTest::addColumn<QString>("via");
    QTest::newRow("direct") << "";
    QTest::newRow("sudo") << "sudo";
    QTest::newRow("pkexec") << "pkexec";
}

void TestSetupInstPage::stopDuringRun()
{
    QFETCH(QString, via);
    bool const elevated = !via.isEmpty();
    Rig rig;
    if (elevated)
        rig.destElevated();
    else
        rig.destDirect();
    if (via == "sudo")
        QVERIFY(writeExec(rig.bin + "/sudo", sudoScript(rig.bin, true, true)));
    if (via == "pkexec")
        QVERIFY(writeExec(rig.bin + "/pkexec", pkexecScript(rig.bin, rig.home)));
    rig.setDriver("trap 'kill $s 2>/dev/null; sleep 0.5; echo term > term.txt; exit 5' TERM\n"
                  "echo running >> install.log\nsleep 10 & s=$!\nwait $s\nexit 0");
    rig.enter();
    SudoUser user({"secret"});
    rig.install();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("running"), 10000);
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunRunning));
    QSignalSpy vb(rig.page.get(), &CSetupInstPage::activateVbCheckBox);
    rig.page->stopInstallation();
    if (elevated) {
        QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
        QCOMPARE(rig.page->showStartInstButton(), int(ButtonDisabled));
        QVERIFY(vb.isEmpty());
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunIdle), 10000);
    QCOMPARE(rig.page->process->state(), QProcess::NotRunning);
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonEnabled));
    QCOMPARE(rig.page->showStopInstButton(), int(ButtonHidden));
    QCOMPARE(rig.status.text(), QString("Installation interrupted."));
    QCOMPARE(vb.size(), 1);
    QCOMPARE(vb.at(0).at(0).toBool(), true);
    if (elevated)
        QCOMPARE(readFile(rig.tmpFile("term.txt")), QByteArray("term\n"));
    QVERIFY(!rig.status.text().contains("unsuccessful"));

    // Install starts a new run.
    rig.setDriver("exit 0");
    rig.enter();
    user.steps = QStringList{"secret"};
    rig.install();
    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunFinished), 10000);
}

// A stopped sudo script that ignores SIGTERM: after the grace time it is killed, and only
// then does the page end as stopped; until then Install is not offered, so no second
// run starts beside the first. The event loop runs all the while.
void TestSetupInstPage::stopKillsAfterGrace()
{
    int mode = SetupMode;
    QCOMPARE(CSetupInstPage(&mode).stopGraceMs, 5000);

    Rig rig;
    GoOn goOn{rig.tmpFile("stop")};
    rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/sudo", sudoScript(rig.bin, true, false)));
    rig.setDriver("trap '' TERM\n" + pidInto("script.pid") + "\necho running >> install.log\n"
                  "for i in $(seq 600); do [ -e stop ] && break; sleep 0.1; done\n"
                  "echo out > ended.txt\nexit 0");
    rig.enter();
    rig.page->stopGraceMs = 1000;
    SudoUser user({"secret"});
    // Install pressed the moment the run ends as stopped: the script is gone by then,
    // and the press starts one new run.
    bool pressed = false;
    bool scriptRan = false;
    QByteArray script;
    QMetaObject::Connection const press = QObject::connect(
        rig.page.get(), &CSetupInstPage::activateVbCheckBox, rig.page.get(), [&](bool on) {
            if (!on || pressed)
                return;
            pressed = true;
            scriptRan = running(script);
            rig.install();
        });
    rig.install();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("running"), 10000);
    script = readFile(rig.tmpFile("script.pid"));
    QVERIFY(running(script));
    user.steps = QStringList{"secret"};   // for the run the press starts
    rig.page->stopInstallation();
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
    QTest::qWait(100);
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
    QCOMPARE(rig.status.text(), QString("Stopping installation ..."));
    rig.install();   // disabled while the stop is under way: no second run
    QCOMPARE(rig.log().count("# Checking permissions"), 1);

    QTRY_VERIFY_WITH_TIMEOUT(pressed, 10000);
    QObject::disconnect(press);
    QVERIFY(!scriptRan);
    QVERIFY2(!rig.log().contains("may still be running"), qPrintable(rig.log()));
    QVERIFY2(!rig.log().contains("did not end"), qPrintable(rig.log()));
    QVERIFY(!rig.status.text().contains("unsuccessful"));
    QVERIFY(!QFile::exists(rig.tmpFile("ended.txt")));
    // The press after the end started the one new run.
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().count("\nrunning") == 2, 10000);
    QCOMPARE(rig.log().count("# Checking permissions"), 2);
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunRunning));
    QVERIFY(writeFile(goOn.path, ""));
    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunFinished), 10000);
    QCOMPARE(readFile(rig.tmpFile("ended.txt")), QByteArray("out\n"));
}

// The window stops on an accepted close at any moment: before a run, between Install
// and the start, while a dialog of the run is open, after the end.
void TestSetupInstPage::stopAtAnyMoment()
{
    Rig rig;
    CCompData* core = rig.addComponent("Core", "core", "velx-7.1", {"core.tgz"});
    core->erase = QStringList{"velx-6.0"};
    QVERIFY(QDir().mkpath(rig.dest + "/velx-6.0"));
    rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/sudo", sudoScript(rig.bin, true, true)));
    rig.setDriver("touch started; exit 0");
    rig.enter();
    rig.page->stopInstallation();
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunIdle));

    rig.install();
    rig.page->stopInstallation();   // before the 10 ms start
    QTest::qWait(100);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!QFile::exists(rig.tmpFile("sm_parameters.sh")));

    // The window's close while a dialog of the run is open.
    for (QString const stopIn : {"Delete Directories", "Administrative Password"}) {
        QTimer closer;
        bool dialogSeen = false;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            if (dialog->windowTitle() == stopIn) {
                dialogSeen = true;
                rig.page->stopInstallation();
                return;
            }
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->text() == "Continue")
                    b->click();
        });
        closer.start(20);
        rig.install();
        QTRY_VERIFY_WITH_TIMEOUT(dialogSeen, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunIdle), 10000);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(rig.page->sudoDialog == nullptr);
        QCOMPARE(rig.status.text(), QString("Installation interrupted."));
        QCOMPARE(QFile::exists(rig.tmpFile("sm_parameters.sh")), stopIn != "Delete Directories");
    }
    QVERIFY(!QFile::exists(rig.tmpFile("started")));
}

// pkexec runs our shell, which starts the script by its absolute path in the temporary
// folder with the parameters file as its one argument, whatever pkexec did with the
// working directory and the environment. The folder is an argument, never shell text.
// No marker before a non-zero end means no authorisation: stopped, not failed.
void TestSetupInstPage::pkexecRuns_data()
{
    QTest::addColumn<bool>("agent");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("tmpName");
    QTest::addColumn<int>("state");

    QByteArray const where = "printf '%s\\n' \"$0\" \"$*\" \"$(pwd)\" > where.txt\n";
    QTest::newRow("authorised") << true << driverScript(where + "echo line >&2; exit 0")
                                << "tmp" << int(CSetupInstPage::RunFinished);
    QTest::newRow("a folder name the shell would read")
        << true << driverScript(where + "exit 0") << "tmp 'q' $(touch injected) `touch injected`"
        << int(CSetupInstPage::RunFinished);
    QTest::newRow("no agent") << false << driverScript("exit 0") << "tmp"
                              << int(CSetupInstPage::RunIdle);
    QTest::newRow("fails after the marker")
        << true << driverScript("echo broke >&2; exit 2") << "tmp" << int(CSetupInstPage::RunFailed);
    // Found although it comes in two reads; a second one is only text.
    QTest::newRow("marker in two pieces")
        << true
        << QByteArray("#!/bin/sh\nprintf '__STAR' >&2\nsleep 0.3\nprintf 'TED__\\n' >&2\n"
                      "sleep 0.3\necho 'again __STARTED__' >&2\nexit 0\n")
        << "tmp" << int(CSetupInstPage::RunFinished);
}

void TestSetupInstPage::pkexecRuns()
{
    QFETCH(bool, agent);
    QFETCH(QByteArray, script);
    QFETCH(QString, tmpName);
    QFETCH(int, state);
    Rig rig;
    rig.useTmp(tmpName);
    rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/pkexec",
                      pkexecScript(rig.bin, rig.home,
                                   agent ? PkexecStandIn::Authorised : PkexecStandIn::NoAgent)));
    QVERIFY(writeExec(rig.bin + "/sudo", sudoScript(rig.bin, true, true)));
    rig.data["unpack_script"] = script;
    rig.names["unpack_script"] = "unpack.sh";
    rig.enter();
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), state);

    QByteArray const args = readFile(rig.bin + "/pkexec.args");
    QByteArray const tmp = QFile::encodeName(rig.tmp);
    QByteArray const call = tmp + "/unpack.sh\nsm_parameters.sh\n";
    // Our shell's text, then the folder, the grace and the first process's text as
    // arguments, then the call.
    QByteArray const folderAndGrace = "\nsh\n" + tmp + "\n5000\n# The first process";
    int const shellEnd = args.indexOf(folderAndGrace);
    QVERIFY2(args.startsWith("/bin/sh\n-c\n") && shellEnd > 0 && args.endsWith("\n" + call),
             args.constData());
    QVERIFY(!args.left(shellEnd).contains(QFile::encodeName(rig.root.path())));
    QVERIFY(!QFile::exists(rig.bin + "/sudo.args"));
    QVERIFY(readFile(rig.tmpFile("sm_parameters.sh")).contains("\nstartMsg=__STARTED__\n"));
    if (QTest::currentDataTag() == QByteArray("authorised")
        || QByteArray(QTest::currentDataTag()).contains("folder name"))
        QCOMPARE(readFile(rig.tmpFile("where.txt")), call + tmp + "\n");
    for (QString const& dir : {rig.tmp, rig.home, rig.root.path()})
        QVERIFY(!QFile::exists(dir + "/injected"));
    // Nothing lands in the home pkexec starts in.
    QCOMPARE(QDir(rig.home).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                      | QDir::NoDotAndDotDot),
             QStringList());

    QString const log = rig.log();
    QVERIFY(log.contains("# No full permissions for the following directories:\n" + rig.dest));
    bool const split = QByteArray(QTest::currentDataTag()).contains("two pieces");
    QCOMPARE(log.count("__STARTED__"), split ? 1 : 0);
    if (split)
        QVERIFY(log.contains("\nagain __STARTED__"));
    if (state == CSetupInstPage::RunIdle)
        QCOMPARE(rig.status.text(), QString("Installation interrupted."));
    if (state == CSetupInstPage::RunFailed)
        QVERIFY(log.contains("broke"));
}


// Stop reaches a script that pkexec started although the page cannot signal it: our
// shell ends the script's session when the page closes its standard input, with TERM,
// and with KILL after the grace when the script ignores TERM. The run ends as stopped
// once the script and what it started have ended, so nothing of it goes on under
// "Installation interrupted.", and the unpacking never completes.
void TestSetupInstPage::pkexecStopEndsScript_data()
{
    QTest::addColumn<bool>("ignoresTerm");
    QTest::newRow("ends on TERM") << false;
    QTest::newRow("ignores TERM") << true;
}

void TestSetupInstPage::pkexecStopEndsScript()
{
    QFETCH(bool, ignoresTerm);
    Rig rig;
    rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/pkexec", pkexecScript(rig.bin, rig.home)));
    rig.setDriver(QByteArray(ignoresTerm ? "trap '' TERM\n" : "trap 'exit 5' TERM\n")
                  + pidInto("script.pid") + "\n(" + pidInto("child.pid")
                  + "; exec sleep 600) &\nmkdir -p unpacked\n"
                    "for i in $(seq 600); do echo \"step $i\" >> install.log; : > unpacked/$i; "
                    "sleep 0.1; done\n: > unpacked/done\nexit 0");
    rig.enter();
    rig.page->stopGraceMs = 1000;
    rig.install();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("step 3"), 10000);
    QByteArray const script = readFile(rig.tmpFile("script.pid"));
    QByteArray const child = readFile(rig.tmpFile("child.pid"));
    QVERIFY(running(script) && running(child));
    QSignalSpy vb(rig.page.get(), &CSetupInstPage::activateVbCheckBox);
    rig.page->stopInstallation();
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonDisabled));
    QCOMPARE(rig.page->showBackButton(), int(ButtonDisabled));

    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunIdle), 15000);
    QVERIFY(!running(script));
    QTRY_VERIFY_WITH_TIMEOUT(!running(child), 2000);
    QCOMPARE(rig.status.text(), QString("Installation interrupted."));
    QVERIFY2(!rig.log().contains("did not end"), qPrintable(rig.log()));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonEnabled));
    QCOMPARE(rig.page->showBackButton(), int(ButtonEnabled));
    QCOMPARE(vb.size(), 1);
    QCOMPARE(vb.at(0).at(0).toBool(), true);
    QVERIFY(!QFile::exists(rig.tmpFile("unpacked/done")));

    // Install starts a new run.
    rig.setDriver("exit 0");
    rig.enter();
    rig.install();
    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunFinished), 10000);
}

// Stop ends all the script started, on every road: a child of the script (a slow
// unpack) is gone by the time Install is offered again, also when the script ignores
// TERM, so nothing of the stopped run goes on after it, nor beside a second run. sudo
// passes TERM to the script's own process only, and a killed shell leaves its children.
// The shell every script runs under is a script of its own: sh reads it, and
// shellcheck finds nothing in it.
void TestSetupInstPage::sessionShellReadsAsShell()
{
    QString const folder = qEnvironmentVariable("VELX_SOURCE_DIR") + "/resources/scripts/";
    QString const shellcheck = QStandardPaths::findExecutable("shellcheck");
    for (QString const name : {"session.sh", "session-init.sh"}) {
        QProcess sh;
        sh.start("sh", {"-n", folder + name});
        QVERIFY(sh.waitForFinished(10000));
        QVERIFY2(sh.exitCode() == 0, sh.readAllStandardError().constData());
        if (shellcheck.isEmpty())
            continue;
        QProcess check;
        check.start(shellcheck, {"-s", "sh", folder + name});
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardOutput().constData());
    }
    if (shellcheck.isEmpty())
        QSKIP("shellcheck is not installed; sh alone read the scripts");
}

void TestSetupInstPage::stopEndsAllItStarted_data()
{
    QTest::addColumn<QString>("via");
    QTest::addColumn<bool>("ignoresTerm");
    QTest::addColumn<QString>("childStart");   // how the script's child starts
    QTest::addColumn<bool>("namespaces");      // false: unshare refuses, as for a user
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<int>("reportMs");         // after the grace, before "did not end"
    for (QString const via : {"direct", "sudo", "pkexec"}) {
        QTest::newRow(qPrintable(via)) << via << false << "plain" << true << 1000 << 3000;
        QTest::newRow(qPrintable(via + ", script ignores TERM"))
            << via << true << "plain" << true << 1000 << 3000;
        QTest::newRow(qPrintable(via + ", child leaves the session (setsid)"))
            << via << true << "setsid" << true << 1000 << 3000;
        QTest::newRow(qPrintable(via + ", daemon (fork, fork, setsid)"))
            << via << true << "daemon" << true << 1000 << 3000;
    }
    QTest::newRow("direct, no namespace, child leaves the session (setsid)")
        << "direct" << true << "setsid" << false << 1000 << 3000;
    QTest::newRow("direct, no namespace, daemon (fork, fork, setsid)")
        << "direct" << false << "daemon" << false << 1000 << 3000;
    QTest::newRow("direct, no namespace, daemon that ignores TERM")
        << "direct" << true << "daemon" << false << 1000 << 3000;
    // The script's session ends after one grace, the daemon after a second one: the
    // script has ended by the time the page would say it did not.
    QTest::newRow("direct, no namespace, daemon that ignores TERM, short report time")
        << "direct" << true << "daemon" << false << 2000 << 1000;
}

void TestSetupInstPage::stopEndsAllItStarted()
{
    QFETCH(QString, via);
    QFETCH(bool, ignoresTerm);
    QFETCH(QString, childStart);
    QFETCH(bool, namespaces);
    QFETCH(int, graceMs);
    QFETCH(int, reportMs);
    Rig rig;
    if (via == "direct")
        rig.destDirect();
    else
        rig.destElevated();
    if (via == "sudo")
        QVERIFY(writeExec(rig.bin + "/sudo", sudoScript(rig.bin, true, true)));
    if (via == "pkexec")
        QVERIFY(writeExec(rig.bin + "/pkexec", pkexecScript(rig.bin, rig.home)));
    if (!namespaces)
        QVERIFY(writeExec(rig.bin + "/unshare",
                          "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' "
                          ">&2\nexit 1\n"));
    QByteArray const trap = ignoresTerm ? "trap '' TERM\n" : "trap 'exit 5' TERM\n";
    // The child goes on writing into the folder unless something ends it.
    QByteArray const childTrap = ignoresTerm ? "trap \"\" TERM; " : "trap \"exit 5\" TERM; ";
    QByteArray const childText = "sh -c '" + childTrap + pidInto("child.pid")
                                 + "; sleep 600; : > late'";
    QByteArray start = "(" + pidInto("child.pid") + "; sleep 600; : > late) &";
    if (childStart == "setsid")
        start = "setsid " + childText + " &";
    if (childStart == "daemon")
        start = "( (setsid " + childText + " &) & )";
    rig.setDriver(trap + pidInto("script.pid") + "\n" + start + "\n"
                  + "mkdir -p unpacked\nfor i in $(seq 600); do echo \"step $i\" >> install.log; "
                    ": > unpacked/$i; sleep 0.1; done\n: > unpacked/done\nexit 0");
    rig.enter();
    rig.page->stopGraceMs = graceMs;
    rig.page->stopReportMs = reportMs;
    SudoUser user({"secret"});
    rig.install();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("step 3"), 10000);
    QByteArray const script = readFile(rig.tmpFile("script.pid"));
    QByteArray const child = readFile(rig.tmpFile("child.pid"));
    QVERIFY(running(script) && running(child));
    // What still runs at the moment Install is offered again.
    QStringList leftAtOffer;
    int offers = 0;
    QObject::connect(rig.page.get(), &CSetupInstPage::activateVbCheckBox, rig.page.get(),
                     [&](bool on) {
                         if (!on)
                             return;
                         ++offers;
                         if (running(script))
                             leftAtOffer << "script";
                         if (running(child))
                             leftAtOffer << "child";
                     });
    rig.page->stopInstallation();
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonDisabled));

    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunIdle), 15000);
    QCOMPARE(offers, 1);
    QCOMPARE(leftAtOffer, QStringList());
    QCOMPARE(rig.status.text(), QString("Installation interrupted."));
    QVERIFY2(!rig.log().contains("did not end"), qPrintable(rig.log()));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonEnabled));
    QVERIFY(!QFile::exists(rig.tmpFile("unpacked/done")));
    QVERIFY(!QFile::exists(rig.tmpFile("late")));

    // Install starts a new run, alone.
    rig.setDriver("exit 0");
    rig.enter();
    user.steps = QStringList{"secret"};
    rig.install();
    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), int(CSetupInstPage::RunFinished), 10000);
    QVERIFY(!running(child));
}

// A stop that cannot reach the script (a pkexec whose command never sees its standard
// input close): after the grace and the time to report, the page says so and offers
// neither Install nor Back until the script has ended by itself; then it reports that
// end as that of a run that was not stopped.
void TestSetupInstPage::pkexecStopNotReached_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("state");
    QTest::newRow("ends with 0") << 0 << int(CSetupInstPage::RunFinished);
    QTest::newRow("ends with 3") << 3 << int(CSetupInstPage::RunFailed);
}

void TestSetupInstPage::pkexecStopNotReached()
{
    QFETCH(int, exitCode);
    QFETCH(int, state);
    Rig rig;
    GoOn goOn{rig.tmpFile("go-on")};
    rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/pkexec", pkexecScript(rig.bin, rig.home, PkexecStandIn::Deaf)));
    rig.setDriver("echo running >> install.log\nwhile [ ! -e go-on ]; do sleep 0.05; done\n"
                  "echo 'last line' >> install.log\necho 'script error' >&2\nexit "
                  + QByteArray::number(exitCode));
    rig.enter();
    rig.page->stopGraceMs = 500;
    rig.page->stopReportMs = 500;
    rig.install();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("running"), 10000);
    QSignalSpy vb(rig.page.get(), &CSetupInstPage::activateVbCheckBox);
    rig.page->stopInstallation();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("The installation script did not end when it "
                                                "was asked to stop."),
                             10000);
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
    QCOMPARE(rig.status.text(),
             QString("The installation could not be stopped; waiting for it to end ..."));
    QCOMPARE(rig.page->showStartInstButton(), int(ButtonDisabled));
    QCOMPARE(rig.page->showBackButton(), int(ButtonDisabled));
    QCOMPARE(rig.page->showStopInstButton(), int(ButtonDisabled));
    rig.page->stopInstallation();   // changes nothing
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunStopping));
    QCOMPARE(rig.page->process->state(), QProcess::Running);

    QVERIFY(writeFile(goOn.path, ""));
    QTRY_COMPARE_WITH_TIMEOUT(rig.page->runState(), state, 10000);
    if (state == CSetupInstPage::RunFinished) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.page->showFinishButton(), int(ButtonEnabled), 5000);
        QCOMPARE(rig.status.text(), QString("Installation finished successfully"));
        QCOMPARE(rig.page->showStartInstButton(), int(ButtonHidden));
        QCOMPARE(rig.page->showBackButton(), int(ButtonHidden));
    } else {
        QVERIFY(rig.status.text().contains("Installation was unsuccessful"));
        QCOMPARE(rig.page->showStartInstButton(), int(ButtonHidden));
        QCOMPARE(rig.page->showBackButton(), int(ButtonDisabled));
        QCOMPARE(rig.page->showCancelButton(), int(ButtonEnabled));
    }
    QCOMPARE(rig.page->showStopInstButton(), int(ButtonHidden));
    QVERIFY2(rig.log().contains("script error"), qPrintable(rig.log()));
    // The log echo's last read follows the end.
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("last line"), 5000);
    QVERIFY(!vb.isEmpty());
    for (QList<QVariant> const& args : qAsConst(vb))
        QCOMPARE(args.at(0).toBool(), false);   // never offered as stopped
}

// sudo runs with -k -S -p and our prompt; the password goes only in answer to that
// prompt, so it never reaches the script.
void TestSetupInstPage::sudoRuns_data()
{
    QTest::addColumn<bool>("okMinusK");
    QTest::addColumn<bool>("prompting");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("logged");

    QTest::newRow("right password, pressed twice")
        << true << true << QStringList{"secret*2"} << int(CSetupInstPage::RunFinished)
        << "";
    QTest::newRow("wrong, then right") << true << true << QStringList{"nope", "secret"}
                                       << int(CSetupInstPage::RunFinished) << "Sorry, try again.";
    QTest::newRow("three wrong") << true << true << QStringList{"a", "b", "c"}
                                 << int(CSetupInstPage::RunIdle)
                                 << "sudo: 3 incorrect password attempts";
    QTest::newRow("no prompt") << true << false << QStringList{"secret"}
                               << int(CSetupInstPage::RunFinished) << "";
    QTest::newRow("cancel") << true << true << QStringList{"<cancel>"}
                            << int(CSetupInstPage::RunIdle) << "";
    QTest::newRow("no sudo") << false << true << QStringList{} << int(CSetupInstPage::RunIdle)
                             << "";
}

void TestSetupInstPage::sudoRuns()
{
    QFETCH(bool, okMinusK);
    QFETCH(bool, prompting);
    QFETCH(QStringList, steps);
    QFETCH(int, state);
    QFETCH(QString, logged);
    Rig rig;
    rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/sudo", sudoScript(rig.bin, okMinusK, prompting)));
    rig.setDriver("if read -t 1 -r line; then printf '%s' \"$line\" > stdin.txt; fi\nexit 0");
    rig.enter();
    BoxCloser boxes;
    SudoUser user(steps);
    rig.install();
    QVERIFY(rig.ended(20000));
    QCOMPARE(rig.page->runState(), state);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!QFile::exists(rig.tmpFile("stdin.txt")));
    QByteArray const args = readFile(rig.bin + "/sudo.args");
    if (!okMinusK) {
        QCOMPARE(args, QByteArray("-k\n---\n"));
        QCOMPARE(boxes.texts, QStringList{"The command sudo is not installed. Rerun this "
                                          "installer from admin account."});
        QVERIFY(!user.seen);
        return;
    }
    QVERIFY(user.seen);
    QByteArray const script = QFile::encodeName(rig.tmp) + "/unpack.sh";
    if (steps.first() != "<cancel>") {
        // sudo runs our shell, which runs the script in a session of its own.
        QByteArray const head = "-k\n---\n-k\n-S\n-p\n" + SudoDialog::prompt().toUtf8()
                                + "\n/bin/sh\n-c\n";
        QByteArray const folderAndGrace = "\nsh\n" + QFile::encodeName(rig.tmp) + "\n5000\n";
        QByteArray const tail = "\n" + script + "\nsm_parameters.sh\n---\n";
        QVERIFY2(args.startsWith(head) && args.contains(folderAndGrace) && args.endsWith(tail),
                 args.constData());
    }
    QString const log = rig.log();
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged), qPrintable(log));
    QVERIFY(!log.contains(SudoDialog::prompt()));
    QVERIFY(!log.contains("secret"));
    if (state == CSetupInstPage::RunIdle)
        QCOMPARE(rig.status.text(), QString("Installation interrupted."));
}

// A script with administrator rights (elevated, or as root) reads the temporary folder:
// it must be the user's alone; neither the group nor others may write there.
void TestSetupInstPage::elevatedNeedsOwnTmp_data()
{
    QTest::addColumn<bool>("asRoot");      // the program runs as root; else elevated
    QTest::addColumn<int>("tmpMode");
    QTest::addColumn<bool>("othersTmp");   // the folder belongs to another user
    QTest::addColumn<bool>("runs");

    QTest::newRow("elevated, others may write") << false << 0777 << false << false;
    QTest::newRow("elevated, group may write") << false << 0770 << false << false;
    QTest::newRow("elevated, another user's") << false << 0700 << true << false;
    QTest::newRow("elevated, own") << false << 0700 << false << true;
    QTest::newRow("elevated, own, readable by all") << false << 0755 << false << true;
    QTest::newRow("root, group may write") << true << 0770 << false << false;
    QTest::newRow("root, another user's") << true << 0755 << true << false;
    QTest::newRow("root, own") << true << 0755 << false << true;
}

void TestSetupInstPage::elevatedNeedsOwnTmp()
{
    QFETCH(bool, asRoot);
    QFETCH(int, tmpMode);
    QFETCH(bool, othersTmp);
    QFETCH(bool, runs);
    if ((asRoot || othersTmp) && ::geteuid() != 0)
        QSKIP("needs root");
    Rig rig;
    if (!asRoot)
        rig.destElevated();
    QVERIFY(writeExec(rig.bin + "/pkexec", pkexecScript(rig.bin, rig.home)));
    rig.setDriver("touch started; exit 0");
    rig.enter();
    QByteArray const tmp = QFile::encodeName(rig.tmp);
    if (othersTmp)
        QVERIFY(::chown(tmp.constData(), 65534, 65534) == 0);
    QVERIFY(::chmod(tmp.constData(), mode_t(tmpMode)) == 0);
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(QFile::exists(rig.tmpFile("started")), runs);
    QCOMPARE(QFile::exists(rig.tmpFile("sm_parameters.sh")), runs);
    if (runs) {
        QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
        QVERIFY(boxes.texts.isEmpty());
    } else {
        QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunIdle));
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts.at(0).contains("must not be writable by others"));
        QVERIFY(!QFile::exists(rig.bin + "/pkexec.args"));
    }
    if (othersTmp)
        QVERIFY(::chown(tmp.constData(), 0, 0) == 0);
    ::chmod(tmp.constData(), 0700);
}

// As root nothing needs elevation: a root-owned destination is written by the script
// started directly, on a machine without sudo or pkexec.
void TestSetupInstPage::rootRunsDirectly()
{
    if (::geteuid() != 0)
        QSKIP("needs root");
    Rig rig;
    QVERIFY(QFile::remove(rig.bin + "/which"));
    QVERIFY(QFile::link(QStandardPaths::findExecutable("dirname"), rig.bin + "/dirname"));
    qputenv("PATH", rig.bin.toUtf8());
    QCOMPARE(QFileInfo(rig.dest).ownerId(), uint(0));
    rig.setDriver(": > started; exit 0");
    rig.enter();
    BoxCloser boxes;
    rig.install();
    QVERIFY(rig.ended());
    QVERIFY(boxes.texts.isEmpty());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QVERIFY(QFile::exists(rig.tmpFile("started")));
    // Our shell runs "./unpack.sh" in the temporary folder, in a session of its own.
    QCOMPARE(rig.page->process->program(), QString("/bin/sh"));
    QStringList const arguments = rig.page->process->arguments();
    QCOMPARE(arguments.mid(2, 3), (QStringList{"sh", QDir(rig.tmp).absolutePath(), "5000"}));
    QVERIFY(arguments.value(5).startsWith("# The first process"));
    QCOMPARE(arguments.mid(6), (QStringList{"./unpack.sh", "sm_parameters.sh"}));
    QVERIFY(!readFile(rig.tmpFile("sm_parameters.sh")).contains("startMsg"));
    QVERIFY(rig.log().contains("# Checking permissions for the following directories:\n"
                               + rig.dest));
    QVERIFY(!rig.log().contains("No full permissions"));
}

// Lines appear while the script runs: the script waits until the test has seen its
// first line.
void TestSetupInstPage::logEchoWhileRunning()
{
    Rig rig;
    rig.destDirect();
    rig.setDriver("echo 'first <b>line</b>' >> install.log\n"
                  "for i in $(seq 100); do [ -e go ] && break; sleep 0.1; done\n"
                  "seq 200 >> install.log\n"
                  "printf 'second\\nthird\\nunfinished' >> install.log\nexit 0");
    rig.page->logView->parentWidget()->resize(600, 400);
    rig.window.resize(600, 400);
    rig.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.window));
    rig.enter();
    rig.install();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("first <b>line</b>"), 10000);
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunRunning));
    QVERIFY(writeFile(rig.tmpFile("go"), ""));
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QString const log = rig.log();
    QVERIFY(log.contains("Process starting\n"));
    QVERIFY(log.contains("\nsecond\nthird"));
    QVERIFY(!log.contains("unfinished"));
    QCOMPARE(rig.page->logEcho->partialLine, QByteArray("unfinished"));
    // The view follows the log to its last line, as a person watching it expects.
    QScrollBar const* bar = rig.page->logView->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

// A script that writes a great deal on standard output: read and dropped.
void TestSetupInstPage::talkativeScript()
{
    Rig rig;
    rig.destDirect();
    rig.setDriver("head -c 30000000 /dev/zero | tr '\\0' x\necho done >> install.log\nexit 0");
    rig.enter();
    rig.install();
    QVERIFY(rig.ended(60000));
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QCOMPARE(rig.page->process->bytesAvailable(), qint64(0));
    rig.page->process->setReadChannel(QProcess::StandardOutput);
    QCOMPARE(rig.page->process->bytesAvailable(), qint64(0));
    QVERIFY(rig.log().contains("done"));
}

// The echo by itself: what one read hands on.
void TestSetupInstPage::logEchoChunks_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("three lines at once") << QList<QByteArray>{"a\nb\nc\n"}
                                         << QStringList{"a\nb\nc"} << QByteArray();
    QTest::newRow("a line in two pieces") << QList<QByteArray>{"hal", "f\n"}
                                          << QStringList{"half"} << QByteArray();
    QTest::newRow("unfinished line waits") << QList<QByteArray>{"one\ntw", "o"}
                                           << QStringList{"one"} << QByteArray("two");
    QTest::newRow("NUL ends the chunk") << QList<QByteArray>{QByteArray("x\n\0gone\n", 8), "y\n"}
                                        << QStringList{"x", "y"} << QByteArray();
    QTest::newRow("Latin-1") << QList<QByteArray>{"caf\xe9\n"} << QStringList{"caf\u00e9"}
                             << QByteArray();
    // The driver writes UTF-8; a line that is not valid UTF-8 reads as Latin-1.
    QTest::newRow("UTF-8") << QList<QByteArray>{"velx-d\xc3\xa9mo-\xc3\xbc\n"}
                           << QStringList{QString::fromUtf8("velx-d\xc3\xa9mo-\xc3\xbc")}
                           << QByteArray();
    QTest::newRow("UTF-8 split between reads")
        << QList<QByteArray>{"d\xc3", "\xa9mo\n\xc3", "\xbc\n"}
        << QStringList{QString::fromUtf8("d\xc3\xa9mo"), QString::fromUtf8("\xc3\xbc")}
        << QByteArray();
    QTest::newRow("a Latin-1 line beside a UTF-8 line")
        << QList<QByteArray>{"caf\xe9\nd\xc3\xa9j\xc3\xa0\n"}
        << QStringList{QString::fromUtf8("caf\xc3\xa9\nd\xc3\xa9j\xc3\xa0")} << QByteArray();
}

void TestSetupInstPage::logEchoChunks()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QStringList, emitted);
    QFETCH(QByteArray, rest);
    QTemporaryDir dir;
    QString const path = dir.filePath("install.log");
    QVERIFY(writeFile(path, "old contents\n"));
    CSetupLogEcho echo;
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    echo.setLogFileName(path);
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    QFile log(path);
    QVERIFY(log.open(QIODevice::Append));
    for (QByteArray const& chunk : writes) {
        log.write(chunk);
        log.flush();
        echo.readLogStream();
    }
    QStringList got;
    for (QList<QVariant> const& args : spy)
        got << args.at(0).toString();
    QCOMPARE(got, emitted);
    QCOMPARE(echo.partialLine, rest);
    QVERIFY(!echo.timer->isActive());
}

void TestSetupInstPage::logEchoCannotCreate()
{
    QTemporaryDir dir;
    CSetupLogEcho echo;
    QSignalSpy spy(&echo, &CSetupLogEcho::lines);
    echo.setLogFileName(dir.filePath("missing/install.log"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QString("Failed to open log-file for writing."));
    echo.running = false;
    echo.readLogStream();
    QCOMPARE(spy.size(), 1);
}

// What the log view shows of the driver's lines, from its log and its standard error
// (at the end of a direct run, as they come under pkexec): names as the driver wrote them
// in UTF-8, and every line from its start, however long the last one is.
void TestSetupInstPage::logViewShowsLines_data()
{
    QTest::addColumn<QString>("via");
    QTest::newRow("direct") << "direct";
    QTest::newRow("pkexec") << "pkexec";
}

void TestSetupInstPage::logViewShowsLines()
{
    QFETCH(QString, via);
    Rig rig;
    if (via == "pkexec") {
        rig.destElevated();
        QVERIFY(writeExec(rig.bin + "/pkexec", pkexecScript(rig.bin, rig.home)));
    } else {
        rig.destDirect();
    }
    rig.setDriver("long=$(printf 'word %.0s' $(seq 150))\n"
                  "echo \"into velx-d\xc3\xa9mo-\xc3\xbc $long\" >> install.log\n"
                  "echo 'caf\xe9' >> install.log\n"
                  "echo \"velx-d\xc3\xa9mo-\xc3\xbc $long\" >&2\nexit 0");
    rig.window.resize(600, 400);
    rig.page->logView->parentWidget()->resize(600, 400);
    rig.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.window));
    rig.enter();
    rig.install();
    QVERIFY(rig.ended());
    QCOMPARE(rig.page->runState(), int(CSetupInstPage::RunFinished));
    QString const log = rig.log();
    QString const name = QString::fromUtf8("velx-d\xc3\xa9mo-\xc3\xbc ");
    QVERIFY2(log.contains("into " + name) && log.count(name) == 2, qPrintable(log));
    QVERIFY(log.contains(QString::fromUtf8("\ncaf\xc3\xa9")));
    QScrollBar const* bar = rig.page->logView->horizontalScrollBar();
    QVERIFY(bar->maximum() > 0);   // the long lines do not fit
    QCOMPARE(bar->value(), 0);
}

// At the end of the program only http and https pages are opened, none in expert runs.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(QUrl const& url) { urls << url; }
};

void TestSetupInstPage::componentUrls()
{
    Rig rig;
    rig.addComponent("A", "a", "a", {})->openUrl = "https://example.invalid/a";
    rig.addComponent("B", "b", "b", {})->openUrl = "file:///etc/passwd";
    rig.addComponent("C", "c", "c", {})->openUrl = "http://example.invalid/c";
    rig.addComponent("D", "d", "d", {})->openUrl = "javascript:alert(1)";
    rig.enter();
    UrlCatcher catcher;
    for (char const* scheme : {"http", "https", "file", "javascript"})
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    rig.page->openComponentUrl();
    QCOMPARE(catcher.urls, (QList<QUrl>{QUrl("https://example.invalid/a"),
                                        QUrl("http://example.invalid/c")}));
    catcher.urls.clear();
    rig.page->expertRun = true;
    rig.page->openComponentUrl();
    QVERIFY(catcher.urls.isEmpty());
    for (char const* scheme : {"http", "https", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(scheme);
}

void TestSetupInstPage::sudoRefusalInOneLine_data()
{
    QTest::addColumn<QByteArray>("read");   // what came on standard error so far
    QTest::addColumn<QByteArray>("shown");  // the whole lines to show
    QTest::addColumn<QByteArray>("left");   // what waits for more
    const QByteArray refusal = "Sorry, user bob is not allowed to execute '/bin/sh -c cd -- \"$1\" || exit 127\n"
                               "grace=$2\nshift 2\nexit $code\n sh /tmp/x 5.000 ./velx-unpack.sh' as root on host.\n";
    QTest::newRow("the whole refusal") << refusal << QByteArray("Sorry, user bob is not allowed to run the "
                                                                "installation as root through sudo.\n")
                                       << QByteArray();
    QTest::newRow("a line before it, the refusal cut")
        << "[sudo] password for bob: \n" + refusal.left(80) << QByteArray("[sudo] password for bob: \n")
        << refusal.left(80);
    QTest::newRow("other lines") << QByteArray("one\ntwo\nthr") << QByteArray("one\ntwo\n") << QByteArray("thr");
}

// sudo quotes the refused command whole, the wrapper's many lines with it: the log says
// it in one line.
void TestSetupInstPage::sudoRefusalInOneLine()
{
    QFETCH(QByteArray, read);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, left);
    QByteArray tail = read;
    const int whole = CSetupInstPage::condenseSudoRefusal(tail);
    QCOMPARE(tail.left(whole), shown);
    QCOMPARE(tail.mid(whole), left);
}

QTEST_MAIN(TestSetupInstPage)
#include "tst_setup_instpage.moc"
