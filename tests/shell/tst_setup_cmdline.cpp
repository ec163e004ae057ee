/*
 * Drives parseCommandLine with argument lists built the way main() receives them, and checks each
 * CSetupOptions field it returns. It then checks the exit code and the file text that
 * checkExitCode, checkFileText and writeCheckFile give for each update-check outcome. It also
 * checks the plugin directory that libraryPathFor derives from the program path, the working
 * directory and VELX. The last two test pairs start the built program named by VELXPM_BIN and
 * compare its output for -version and for arguments that must print usage. Both skip when that
 * variable is empty. Each data function fills rows that the matching test function reads through
 * QFETCH and QTEST.
 */
#include "shell/setup_cmdline.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

// The Action enum must be a registered metatype before QTest can use it as a data column type.
Q_DECLARE_METATYPE(CSetupOptions::Action)

namespace {

// Printed in place of a null char pointer, so rows can expect an option that was not given as
// ordinary text.
const QString none = "<none>";

// Null becomes the none marker; any other pointer is decoded with the local 8-bit codec, the same
// way the arguments were encoded.
QString text(const char* value)
{
    return value ? QString::fromLocal8Bit(value) : none;
}

// argv as main() gets it, kept alive for the parse.
struct Argv
{
    // Storage is filled completely before any data() pointer is taken, so every pointer refers to
    // a QByteArray that no longer moves. argv[0] is a fixed program name, and the list ends with a
    // null pointer as main() gets it.
    explicit Argv(QStringList const& args)
    {
        storage.push_back(QByteArray("velxpm"));
        for (QString const& a : args)
            storage.push_back(a.toLocal8Bit());
        for (QByteArray& b : storage)
            pointers.push_back(b.data());
        pointers.push_back(nullptr);
    }
    // The trailing null pointer is left out, so three arguments give argc 4, counting the program
    // name.
    int argc() const { return int(pointers.size()) - 1; }
    char** argv() { return pointers.data(); }

    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
};

// Reads the expected usage text from the source tree named by VELX_SOURCE_DIR and replaces each %s
// with the program path. An unreadable file yields an empty string, which executableUsage reports
// as missing.
QString usageFor(QString const& program)
{
    QFile file(QString(qgetenv("VELX_SOURCE_DIR")) + "/tests/shell/data/usage.txt");
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll()).replace("%s", program);
}

} // namespace

class TestSetupCmdline : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void longStamp();
    void exitCodeAndCheckFile_data();
    void exitCodeAndCheckFile();
    void checkFileUnwritable_data();
    void checkFileUnwritable();
    void libraryPath_data();
    void libraryPath();
    void executableVersion_data();
    void executableVersion();
    void executableUsage_data();
    void executableUsage();
};

// Columns after action are compared only for Run rows, so usage and version rows fill them with
// placeholders. Mode -1 and timeout -1 are what rows expect when no option set them.
void TestSetupCmdline::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<CSetupOptions::Action>("action");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<bool>("pre");
    QTest::addColumn<bool>("downloadOnly");
    QTest::addColumn<QString>("checkFile");
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<int>("timeout");

    const auto run = CSetupOptions::Run;
    const auto usage = CSetupOptions::PrintUsage;
    const auto version = CSetupOptions::PrintVersion;

    QTest::newRow("no arguments") << QStringList() << run << -1 << false << false << false
                                  << none << none << none << -1;
    QTest::newRow("version") << QStringList{"-version"} << version << -1 << false << false
                             << false << none << none << none << -1;
    // -version wins even after other options. The stamp column is filled, but parse stops
    // comparing at the action.
    QTest::newRow("version after options")
        << QStringList{"-expert", "-stamp", "x", "-version"} << version << -1 << true << false
        << false << none << none << "x" << -1;
    // An option that takes a value consumes the next argument whatever it looks like, so -version
    // here is a uri, not an action.
    QTest::newRow("version as uri value")
        << QStringList{"-uri", "-version"} << run << -1 << false << false << false << none
        << "-version" << none << -1;
    QTest::newRow("version as stamp value")
        << QStringList{"-stamp", "-version"} << run << -1 << false << false << false << none
        << none << "-version" << -1;
    QTest::newRow("unknown") << QStringList{"-help"} << usage << -1 << false << false << false
                             << none << none << none << -1;
    // Options match only whole and with exact case: -vers and -AUTO both end in usage.
    QTest::newRow("prefix is not an option")
        << QStringList{"-vers"} << usage << -1 << false << false << false << none << none
        << none << -1;
    QTest::newRow("case matters") << QStringList{"-AUTO"} << usage << -1 << false << false
                                  << false << none << none << none << -1;
    QTest::newRow("flags") << QStringList{"-expert", "-pre", "-download-only"} << run << -1
                           << true << true << true << none << none << none << -1;
    QTest::newRow("uri and stamp") << QStringList{"-uri", "/srv/x", "-stamp", "s1"} << run << -1
                                   << false << false << false << none << "/srv/x" << "s1" << -1;
    // A trailing -uri without a value is simply ignored, unlike a trailing -timeout in
    // check-active timeout last, which gives usage.
    QTest::newRow("uri last without value")
        << QStringList{"-uri"} << run << -1 << false << false << false << none << none << none
        << -1;
    // The rows take the argument after -check-silent as its file only when it has no leading dash.
    QTest::newRow("check-silent with file")
        << QStringList{"-check-silent", "out.txt"} << run << 2 << false << false << false
        << "out.txt" << none << none << -1;
    QTest::newRow("check-silent without file")
        << QStringList{"-check-silent"} << run << 2 << false << false << false << none << none
        << none << -1;
    // After a check option and its optional file, the next two arguments are read as a pair; here
    // the pair is -timeout with its value.
    QTest::newRow("check-silent then timeout")
        << QStringList{"-check-silent", "-timeout", "500"} << run << 2 << false << false << false
        << none << none << none << 500;
    QTest::newRow("check-silent file timeout")
        << QStringList{"-check-silent", "f", "-timeout", "500"} << run << 2 << false << false
        << false << "f" << none << none << 500;
    QTest::newRow("check-active timeout")
        << QStringList{"-check-active", "-timeout", "250"} << run << 3 << false << false
        << false << none << none << none << 250;
    QTest::newRow("check-active timeout last")
        << QStringList{"-check-active", "-timeout"} << usage << 3 << false << false << false
        << none << none << none << -1;
    // The pair is consumed even when it is not -timeout, so -expert and -pre are lost. Only an
    // argument after the pair, as in the next row, is parsed again.
    QTest::newRow("check-active eats a pair")
        << QStringList{"-check-active", "-expert", "-pre"} << run << 3 << false << false
        << false << none << none << none << -1;
    QTest::newRow("check-active pair then flag")
        << QStringList{"-check-active", "-expert", "-pre", "-download-only"} << run << 3 << false
        << false << true << none << none << none << -1;
    // Outside the pair, -timeout is accepted only where mode is 3 at that point. With no mode,
    // after -auto (mode 4) or after -check-silent (mode 2), it is unknown.
    QTest::newRow("auto timeout is unknown")
        << QStringList{"-auto", "-timeout", "100"} << usage << 4 << false << false << false
        << none << none << none << -1;
    QTest::newRow("timeout alone is unknown")
        << QStringList{"-timeout", "100"} << usage << -1 << false << false << false << none
        << none << none << -1;
    // Trace: there is no file since -uri starts with a dash, the pair -uri u is consumed, then
    // -timeout 70 is read in mode 2 and is unknown.
    QTest::newRow("check option eats the uri pair")
        << QStringList{"-check-silent", "-uri", "u", "-timeout", "70"} << usage << 2 << false
        << false << false << none << none << none << -1;
    // Trace: the pair gives timeout 5, -uri u is parsed normally, and the later -timeout 70, read
    // in mode 3, overwrites the 5.
    QTest::newRow("timeout behind uri after check")
        << QStringList{"-check-active", "-timeout", "5", "-uri", "u", "-timeout", "70"} << run
        << 3 << false << false << false << none << "u" << none << 70;
    QTest::newRow("timeout behind expert after check")
        << QStringList{"-check-active", "x", "y", "-expert", "-timeout", "9"} << run << 3 << true
        << false << false << none << none << none << 9;
    QTest::newRow("timeout behind stamp before check is unknown")
        << QStringList{"-stamp", "s", "-timeout", "9", "-check-silent"} << usage << -1 << false
        << false << false << none << none << "s" << -1;
    // The leading blank is skipped, the sign is kept and trailing letters are dropped. The next
    // rows expect 0 when there are no digits and INT_MAX for a value past the int range.
    QTest::newRow("timeout reads like atoi")
        << QStringList{"-check-active", "-timeout", " -12abc"} << run << 3 << false << false
        << false << none << none << none << -12;
    QTest::newRow("timeout without digits")
        << QStringList{"-check-active", "-timeout", "abc"} << run << 3 << false << false << false
        << none << none << none << 0;
    QTest::newRow("timeout clamped")
        << QStringList{"-check-active", "-timeout", "99999999999999"} << run << 3 << false
        << false << false << none << none << none << INT_MAX;
    // A later mode option replaces the mode but keeps the file from the earlier -check-silent.
    // With only one argument left, no pair is consumed, so -auto is parsed.
    QTest::newRow("last mode wins, file kept")
        << QStringList{"-check-silent", "f", "-auto"} << run << 4 << false << false << false
        << "f" << none << none << -1;
    QTest::newRow("check-active after check-silent file")
        << QStringList{"-check-silent", "f", "-check-active"} << run << 3 << false << false
        << false << "f" << none << none << -1;
    // The pair after f is -check-silent -expert, so both are consumed and neither the file nor
    // expert changes.
    QTest::newRow("check file eats a pair")
        << QStringList{"-check-silent", "f", "-check-silent", "-expert"} << run << 2 << false
        << false << false << "f" << none << none << -1;
    // Here the pair is -timeout 1. The second -check-silent finds no file and clears f. With a
    // single argument left, no pair is consumed, so -expert is set.
    QTest::newRow("second check-silent without file drops it")
        << QStringList{"-check-silent", "f", "-timeout", "1", "-check-silent", "-expert"} << run
        << 2 << true << false << false << none << none << none << 1;
    QTest::newRow("download-only alone")
        << QStringList{"-download-only"} << run << -1 << false << false << true << none << none
        << none << -1;
}

void TestSetupCmdline::parse()
{
    QFETCH(QStringList, args);
    Argv argv(args);
    const CSetupOptions o = parseCommandLine(argv.argc(), argv.argv());
    QTEST(o.action, "action");
    if (o.action != CSetupOptions::Run)
        return;  // the rest is never used
    QTEST(o.mode, "mode");
    QTEST(o.expert, "expert");
    QTEST(o.prerelease, "pre");
    QTEST(o.downloadOnly, "downloadOnly");
    QTEST(text(o.checkFile), "checkFile");
    QTEST(text(o.uri), "uri");
    QTEST(text(o.stamp), "stamp");
    QTEST(o.timeout, "timeout");
}

void TestSetupCmdline::longStamp()
{
    // A stamp of 100000 characters must come back whole, not cut to some buffer size.
    const QString stamp(100000, 'x');
    Argv argv({"-stamp", stamp});
    const CSetupOptions o = parseCommandLine(argv.argc(), argv.argv());
    QCOMPARE(o.action, CSetupOptions::Run);
    QCOMPARE(text(o.stamp), stamp);
}

// Rows expect the exit code to be the number of new entries capped at 253, 254 when expired and
// 255 on failure, with failure winning. The file holds the new and total counts, with 254 in place
// of the new count when expired, and only -1 on failure. The first row passes -1 counts through
// unchanged.
void TestSetupCmdline::exitCodeAndCheckFile_data()
{
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<int>("nNew");
    QTest::addColumn<int>("nTotal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("no update list page") << false << false << -1 << -1 << -1 << QByteArray("-1 -1");
    QTest::newRow("counts") << false << false << 3 << 10 << 3 << QByteArray("3 10");
    QTest::newRow("none new") << false << false << 0 << 10 << 0 << QByteArray("0 10");
    QTest::newRow("253") << false << false << 253 << 300 << 253 << QByteArray("253 300");
    QTest::newRow("254 capped") << false << false << 254 << 300 << 253 << QByteArray("254 300");
    QTest::newRow("300 capped") << false << false << 300 << 400 << 253 << QByteArray("300 400");
    QTest::newRow("expired") << false << true << 5 << 12 << 254 << QByteArray("254 12");
    QTest::newRow("error wins over expired")
        << true << true << 5 << 12 << 255 << QByteArray("-1");
    QTest::newRow("error") << true << false << -1 << -1 << 255 << QByteArray("-1");
}

void TestSetupCmdline::exitCodeAndCheckFile()
{
    QFETCH(bool, failed);
    QFETCH(bool, expired);
    QFETCH(int, nNew);
    QFETCH(int, nTotal);
    QTEST(checkExitCode(failed, expired, nNew), "exitCode");
    QTEST(checkFileText(failed, expired, nNew, nTotal), "file");

    // An older, longer file is written first, so the final read shows that writeCheckFile replaces
    // the whole content rather than overwriting only its start.
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.filePath("check.txt"));
    {
        QFile old(dir.filePath("check.txt"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("a much longer old content\n");
    }
    QVERIFY(writeCheckFile(name.constData(), checkFileText(failed, expired, nNew, nTotal)));
    QFile file(dir.filePath("check.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QTEST(file.readAll(), "file");
}

namespace {
// Filled by catchMessage while it is installed, so checkFileUnwritable can show that
// writeCheckFile logged nothing.
QStringList caughtMessages;
void catchMessage(QtMsgType, QMessageLogContext const&, QString const& text)
{
    caughtMessages << text;
}
} // namespace

void TestSetupCmdline::checkFileUnwritable_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing folder") << "missing/check.txt";
    // An empty name becomes an empty QByteArray path instead of a file inside the scratch
    // directory.
    QTest::newRow("empty name") << "";
}

// Not written, and nothing is said about it.
void TestSetupCmdline::checkFileUnwritable()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QByteArray path = name.isEmpty() ? QByteArray() : QFile::encodeName(dir.filePath(name));
    caughtMessages.clear();
    // The previous handler is put back before the checks, so a failing QVERIFY does not leave
    // later messages swallowed.
    QtMessageHandler const previous = qInstallMessageHandler(catchMessage);
    const bool written = writeCheckFile(path.constData(), "1 2");
    qInstallMessageHandler(previous);
    QVERIFY(!written);
    QCOMPARE(caughtMessages, QStringList());
}

// A program path with a slash gives its directory plus /../QtPlugins, joined unnormalised onto cwd
// when relative. A bare name uses VELX plus /QtPlugins, or an empty result without VELX. A
// relative path with an empty cwd falls back to VELX as well. The absolute row ignores its cwd.
void TestSetupCmdline::libraryPath_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QByteArray>("velx");
    QTest::addColumn<QString>("expected");

    QTest::newRow("absolute") << "/opt/velx-7.1/bin/velxpm" << "/x" << QByteArray()
                              << "/opt/velx-7.1/bin/../QtPlugins";
    QTest::newRow("dot slash") << "./velxpm" << "/home/u/bin" << QByteArray()
                               << "/home/u/bin/../QtPlugins";
    QTest::newRow("dot dot") << "../bin/velxpm" << "/home/u/x" << QByteArray()
                             << "/home/u/x/../bin/../QtPlugins";
    QTest::newRow("bare name with VELX") << "velxpm" << "/x" << QByteArray("/opt/velx")
                                         << "/opt/velx/QtPlugins";
    QTest::newRow("bare name without VELX") << "velxpm" << "/x" << QByteArray() << QString();
    QTest::newRow("relative without cwd") << "./velxpm" << QString() << QByteArray("/v")
                                          << "/v/QtPlugins";
}

void TestSetupCmdline::libraryPath()
{
    QFETCH(QString, program);
    QFETCH(QString, cwd);
    QFETCH(QByteArray, velx);
    // Both the value and whether VELX was set are saved, so a variable that was unset is unset
    // again rather than left empty.
    const QByteArray saved = qgetenv("VELX");
    const bool had = qEnvironmentVariableIsSet("VELX");
    if (velx.isNull())
        qunsetenv("VELX");
    else
        qputenv("VELX", velx);
    const QString result = libraryPathFor(program, cwd);
    // VELX is restored before QTEST, which returns on failure and would otherwise leave this row's
    // value for later tests.
    if (had)
        qputenv("VELX", saved);
    else
        qunsetenv("VELX");
    QTEST(result, "expected");
}

void TestSetupCmdline::executableVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("alone") << QStringList{"-version"};
    QTest::newRow("after options") << QStringList{"-expert", "-check-silent", "-version"};
    QTest::newRow("after auto") << QStringList{"-auto", "-version"};
}

// Every row expects exit code 0 and one exact version line on stdout, so -version must still take
// effect after -check-silent and after -auto.
void TestSetupCmdline::executableVersion()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    QFETCH(QStringList, args);
    QProcess p;
    p.start(bin, args);
    // The 20-second limit keeps a hanging program from stalling the whole suite.
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(),
             QByteArray("VELX 7.1 Package Manager v2.01 13/03/2019 64-bit\n"));
}

void TestSetupCmdline::executableUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown") << QStringList{"-help"};
    QTest::newRow("timeout after auto") << QStringList{"-auto", "-timeout", "100"};
    QTest::newRow("timeout last after check") << QStringList{"-check-active", "-timeout"};
    // -reverse is an option Qt's GUI application classes handle itself. The row expects usage, so
    // the program must reject it like any unknown option.
    QTest::newRow("qt option") << QStringList{"-reverse"};
}

void TestSetupCmdline::executableUsage()
{
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    QFETCH(QStringList, args);
    // The expected text uses the same path that is given to QProcess, since usage prints the
    // program name.
    const QString expected = usageFor(bin);
    QVERIFY2(!expected.isEmpty(), "tests/shell/data/usage.txt is missing");
    QProcess p;
    p.start(bin, args);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // Printing usage is a normal exit here: code 0, the text on stdout and nothing on stderr.
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromLatin1(p.readAllStandardOutput()), expected);
    QCOMPARE(p.readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(TestSetupCmdline)
#include "tst_setup_cmdline.moc"
