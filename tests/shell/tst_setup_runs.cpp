/*
 * Runs the built program as a child process against local server directories, a test nginx, fault
 * servers and, where root and setpriv allow, as the user nobody, then checks its exit code, its
 * console output and the check file it writes. initTestCase must come first: it copies the program
 * into a "velx-7.1/bin" tree, writes the expired and plain task documents into server directories
 * under the work folder and starts nginx, which later tests use by name. Each run goes through
 * run(), which deletes the check file, builds the child's environment from childEnvironment() plus
 * any extra values, and gathers everything into a Result.
 */
#include "support/faultserver.h"
#include "support/testca.h"
#include "support/testnginx.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Check and auto runs of the real program, each as a child process. The program must
// sit in "velx-7.1/bin" of an installation, so it is copied there.
class TestSetupRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void noInstallation_data();
    void noInstallation();
    void missingTaskDocument_data();
    void missingTaskDocument();
    void expiredTitlePage_data();
    void expiredTitlePage();
    void notExpiredWithoutUpdateList();
    void timeoutEndsRun_data();
    void timeoutEndsRun();
    void autoRunUnreachableServer();
    void checkRunUnreachableServer();
    void proxyEnvironment_data();
    void proxyEnvironment();
    void noWritePrivileges_data();
    void noWritePrivileges();
    void geometryKeptAcrossRuns();
    void qtSeesOnlyProgramName();

private:
    // What one child run left behind; exitCode stays -1 and finished stays false when the program
    // does not start or is killed at its deadline.
    struct Result
    {
        int exitCode = -1;
        bool finished = false;
        qint64 elapsed = 0;
        QByteArray output;
        QByteArray checkFile;
        bool checkFileExists = false;
    };
    // waitMs bounds the whole run, not only the start; values in extraEnv override those of
    // childEnvironment().
    Result run(QString const& program, QStringList const& args, int waitMs = 20000,
               QProcessEnvironment const& extraEnv = QProcessEnvironment());
    QString installedBinary() const { return install.path() + "/velx-7.1/bin/velxpm"; }
    QString checkFilePath() const { return work.path() + "/check.txt"; }
    // Creates dir and writes task as its "sm_task.xml", the document a run asks the server for.
    void writeServer(QString const& dir, QString const& task);
    // The environment every child gets, before extra values are added.
    QProcessEnvironment childEnvironment() const;

    QString bin;
    QTemporaryDir install;
    QTemporaryDir work;
    QTemporaryDir config;
    // Server directories under the work folder: one with no task document, one with an expired
    // title page, one with a title page the tests expect not to be taken as expired.
    QString emptyDir;
    QString expiredDir;
    QString plainDir;
    // Made by ca.create(); when that fails nginx starts without HTTPS and httpsPort() is 0.
    velxtest::TestCa ca;
    velxtest::TestNginx nginx;
};

namespace {

// An expired title page; runs against it end with exit code 254.
const char* const expiredTask =
    "<?xml version=\"1.0\"?>\n"
    "<task>\n"
    "  <page template=\"title\">\n"
    "    <expired>yes</expired>\n"
    "    <rhs>{b}This release has expired{/b}</rhs>\n"
    "    <next>1</next><cancel>1</cancel>\n"
    "  </page>\n"
    "</task>\n";

// Differs from expiredTask in the case of its expired value and in its text;
// notExpiredWithoutUpdateList expects runs against it to end with 255, not 254.
const char* const plainTask =
    "<?xml version=\"1.0\"?>\n"
    "<task>\n"
    "  <page template=\"title\">\n"
    "    <expired>Yes</expired>\n"
    "    <rhs>Welcome</rhs>\n"
    "  </page>\n"
    "</task>\n";

} // namespace

void TestSetupRuns::initTestCase()
{
    bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    QVERIFY(install.isValid() && work.isValid() && config.isValid());
    const QString root = install.path() + "/velx-7.1";
    QVERIFY(QDir().mkpath(root + "/bin"));
    QVERIFY(QDir().mkpath(root + "/restore"));
    // The program finds its installation from where it sits, so only this copy has one; the built
    // binary at bin has none, which noInstallation relies on.
    QVERIFY(QFile::copy(bin, installedBinary()));
    // Mode 0755, so that nobody can run this copy and the copies made from it in
    // noWritePrivileges.
    QVERIFY(QFile::setPermissions(installedBinary(), QFile::ReadOwner | QFile::WriteOwner
                                                         | QFile::ExeOwner | QFile::ReadGroup
                                                         | QFile::ExeGroup | QFile::ReadOther
                                                         | QFile::ExeOther));
    emptyDir = work.path() + "/empty";
    expiredDir = work.path() + "/expired";
    plainDir = work.path() + "/plain";
    QVERIFY(QDir().mkpath(emptyDir));
    writeServer(expiredDir, expiredTask);
    writeServer(plainDir, plainTask);
    // HTTPS only where openssl can make the test CA.
    QVERIFY2(nginx.start(work.path(), ca.create() ? &ca : nullptr), qPrintable(nginx.errorText()));
}

void TestSetupRuns::writeServer(QString const& dir, QString const& task)
{
    QVERIFY(QDir().mkpath(dir));
    // Update runs ask for "sm_task.xml" and a "?stamp" that a directory ignores.
    QFile file(dir + "/sm_task.xml");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(task.toUtf8()) > 0);
}

QProcessEnvironment TestSetupRuns::childEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the program's settings in the test's own config folder; geometryKeptAcrossRuns reads
    // "VELX/velxpm.conf" from there.
    env.insert("XDG_CONFIG_HOME", config.path());
    // Graphical runs such as -check-active need no display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    // Without this a proxy from the test's own environment would reach the child; proxyEnvironment
    // sets http_proxy only through extraEnv.
    env.remove("http_proxy");
    return env;
}

TestSetupRuns::Result TestSetupRuns::run(QString const& program, QStringList const& args,
                                         int waitMs, QProcessEnvironment const& extraEnv)
{
    // A check file from an earlier run would otherwise pass for this run's output.
    QFile::remove(checkFilePath());
    Result r;
    QProcess p;
    QProcessEnvironment env = childEnvironment();
    for (QString const& key : extraEnv.keys())
        env.insert(key, extraEnv.value(key));
    p.setProcessEnvironment(env);
    // Standard error and standard output end up together in Result::output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(work.path());
    QElapsedTimer clock;
    clock.start();
    p.start(program, args);
    // A program that does not start gives a Result with finished false and exitCode -1.
    if (!p.waitForStarted(10000))
        return r;
    // Keep this event loop running: the fault servers answer from it.
    QDeadlineTimer deadline(waitMs);
    // Polling with qWait rather than waitForFinished keeps this process's event loop turning,
    // which the in-process FaultServer needs to accept and answer the child's requests.
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    r.elapsed = clock.elapsed();
    // Deadline passed: the child is killed and only its output is kept; the check file is not
    // read, so checkFile stays empty.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        r.output = p.readAll();
        return r;
    }
    // A crash or kill counts as unfinished even though exitCode is still read.
    r.finished = p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.output = p.readAll();
    QFile check(checkFilePath());
    // Kept apart from checkFile so an empty file and no file can be told apart.
    r.checkFileExists = check.exists();
    if (check.open(QIODevice::ReadOnly))
        r.checkFile = check.readAll();
    return r;
}

void TestSetupRuns::noInstallation_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QByteArray>("checkFile");
    // Even without an installation a named check file gets "-1 -1"; the relative name "check.txt"
    // lands in the work folder, the child's working directory.
    QTest::newRow("check-silent") << QStringList{"-check-silent", "check.txt"} << QByteArray()
                                  << QByteArray("-1 -1");
    QTest::newRow("auto with check file")
        << QStringList{"-check-silent", "check.txt", "-auto"}
        << QByteArray(" *** Path to VELX installation cannot be identified.") << QByteArray("-1 -1");
    // An empty check file name: nothing is written and nothing is printed.
    QTest::newRow("empty check file name") << QStringList{"-check-silent", ""} << QByteArray()
                                           << QByteArray();
}

void TestSetupRuns::noInstallation()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, printed);
    QFETCH(QByteArray, checkFile);
    // The built program does not sit in a "velx-7.1" directory.
    const Result r = run(bin, args);
    QVERIFY2(r.finished, r.output.constData());
    // The exit code is -1 kept to its low eight bits, 255.
    QCOMPARE(r.exitCode, 255);
    QCOMPARE(r.checkFile, checkFile);
    if (printed.isEmpty())
        QCOMPARE(r.output, QByteArray());
    else
        QVERIFY2(r.output.contains(printed), r.output.constData());
}

void TestSetupRuns::missingTaskDocument_data()
{
    QTest::addColumn<bool>("overHttp");
    QTest::newRow("local directory") << false;
    QTest::newRow("test nginx") << true;
}

void TestSetupRuns::missingTaskDocument()
{
    QFETCH(bool, overHttp);
    // The same empty directory served either from disk or through nginx; both must give the same
    // result.
    const QString uri = overHttp ? nginx.httpUrl("empty").toString() : emptyDir;
    const Result r = run(installedBinary(), {"-uri", uri, "-check-silent", checkFilePath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 255);
    // With no task document only one value is written, not the pair the other runs give.
    QCOMPARE(r.checkFile, QByteArray("-1"));
    QCOMPARE(r.output, QByteArray());  // a silent check prints nothing
}

void TestSetupRuns::expiredTitlePage_data()
{
    QTest::addColumn<bool>("overHttp");
    QTest::addColumn<QString>("mode");
    QTest::newRow("local, silent") << false << "-check-silent";
    QTest::newRow("nginx, silent") << true << "-check-silent";
    QTest::newRow("local, active") << false << "-check-active";
}

void TestSetupRuns::expiredTitlePage()
{
    QFETCH(bool, overHttp);
    QFETCH(QString, mode);
    const QString uri = overHttp ? nginx.httpUrl("expired").toString() : expiredDir;
    QStringList args{"-uri", uri, "-stamp", "s7"};
    if (mode == "-check-silent")
        args << mode << checkFilePath();
    else
        args << "-check-silent" << checkFilePath() << mode;
    const Result r = run(installedBinary(), args);
    QVERIFY2(r.finished, r.output.constData());
    // 254 marks the expired title page, and the check file starts with the same number.
    QCOMPARE(r.exitCode, 254);
    // No update list page yet, so the total is -1.
    QCOMPARE(r.checkFile, QByteArray("254 -1"));
}

void TestSetupRuns::notExpiredWithoutUpdateList()
{
    const Result r = run(installedBinary(), {"-uri", plainDir, "-check-silent", checkFilePath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 255);  // -1 new updates: no update list page
    QCOMPARE(r.checkFile, QByteArray("-1 -1"));
}

void TestSetupRuns::timeoutEndsRun_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("check-silent") << "-check-silent";
    QTest::newRow("check-active") << "-check-active";
}

void TestSetupRuns::timeoutEndsRun()
{
    QFETCH(QString, mode);
    velxtest::FaultServer server(velxtest::FaultServer::Silent);
    QVERIFY(server.start());
    QStringList args{"-uri", server.url("base").toString()};
    if (mode == "-check-silent")
        args << mode << checkFilePath() << "-timeout" << "400";
    else  // the check file first: its look-ahead would eat "-check-active -timeout"
        args << mode << "-timeout" << "400" << "-check-silent" << checkFilePath() << mode;
    const Result r = run(installedBinary(), args, 30000);
    QVERIFY2(r.finished, r.output.constData());
    QVERIFY(!server.requests().isEmpty());
    // The run must not end before its timeout; r.elapsed includes start-up, so it can only be
    // larger.
    QVERIFY2(r.elapsed >= 400, QByteArray::number(r.elapsed).constData());
    // The server never answered: no error text, no pages.
    QCOMPARE(r.exitCode, 255);
    QCOMPARE(r.checkFile, QByteArray("-1 -1"));
}

void TestSetupRuns::autoRunUnreachableServer()
{
    // A port with nothing listening on it, so the connection is refused.
    const quint16 port = velxtest::TestNginx::freePort();
    QVERIFY(port != 0);
    const QString uri = QString("http://127.0.0.1:%1/updates").arg(port);
    const Result r = run(installedBinary(), {"-uri", uri, "-auto"}, 30000);
    QVERIFY2(r.finished, "an auto run without a server must end by itself");
    QCOMPARE(r.exitCode, 255);
    // The proxy question is printed, answered Ok, and the run ends.
    QVERIFY2(r.output.contains(" ??? "), r.output.constData());
}

void TestSetupRuns::checkRunUnreachableServer()
{
    const quint16 port = velxtest::TestNginx::freePort();
    QVERIFY(port != 0);
    const QString uri = QString("http://127.0.0.1:%1/updates").arg(port);
    const Result r = run(installedBinary(), {"-uri", uri, "-check-silent", checkFilePath()});
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 255);
    QCOMPARE(r.checkFile, QByteArray("-1"));
    QCOMPARE(r.output, QByteArray());
}

// Only http_proxy by the program's own rules chooses a proxy: values Qt would read its
// own way reach neither the logging proxy (whose port is "@") nor a proxy that is not
// there. Servers on loopback bypass an application proxy, so no name is ever looked up.
void TestSetupRuns::proxyEnvironment_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<bool>("https");
    QTest::newRow("http_proxy loopback without port") << QStringList{"http_proxy=127.0.0.1:"} << false;
    QTest::newRow("http_proxy a pac file")
        << QStringList{"http_proxy=http://wpad.velx.invalid/proxy.pac"} << false;
    QTest::newRow("https_proxy alone") << QStringList{"https_proxy=http://127.0.0.1:@"} << true;
    QTest::newRow("https_proxy and no_proxy")
        << QStringList{"https_proxy=127.0.0.1:@", "no_proxy=velx.invalid"} << true;
    QTest::newRow("http_proxy to the logging proxy")
        << QStringList{"http_proxy=127.0.0.1:@", "no_proxy=*"} << false;
}

void TestSetupRuns::proxyEnvironment()
{
    QFETCH(QStringList, env);
    QFETCH(bool, https);
    // HTTPS rows need the test CA; without it nginx has no HTTPS port.
    if (https && nginx.httpsPort() == 0)
        QSKIP("no test CA, so no HTTPS on the test nginx");
    velxtest::FaultServer proxy(velxtest::FaultServer::Ok);
    QVERIFY(proxy.start());
    QProcessEnvironment extra;
    for (QString const& pair : env) {
        const int eq = pair.indexOf('=');
        extra.insert(pair.left(eq), pair.mid(eq + 1).replace("@", QString::number(proxy.port())));
    }
    const QString uri = https ? nginx.httpsUrl("expired").toString() : nginx.httpUrl("expired").toString();
    const Result r = run(installedBinary(), {"-uri", uri, "-check-silent", checkFilePath()}, 20000,
                         extra);
    QVERIFY2(r.finished, r.output.constData());
    // Every row must leave the logging proxy untouched, whichever variable names it.
    QCOMPARE(proxy.requests().size(), 0);
    if (https) {
        // The child does not trust the test CA: the task request reached nginx and failed there.
        QCOMPARE(r.checkFile, QByteArray("-1"));
        return;
    }
    // Over HTTP the task document arrives directly from nginx, so the expired page is seen as in
    // expiredTitlePage.
    QCOMPARE(r.exitCode, 254);
    QCOMPARE(r.checkFile, QByteArray("254 -1"));
}

void TestSetupRuns::noWritePrivileges_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("folder"); // holds the installation; empty: the usual one
    QTest::newRow("auto refused") << QStringList{"-auto"} << true << QString();
    QTest::newRow("auto refused, & in the path") << QStringList{"-auto"} << true << "r&o";
    QTest::newRow("silent check accepted") << QStringList{"-check-silent", "@"} << false << QString();
    QTest::newRow("download-only accepted") << QStringList{"-download-only", "-auto"} << false
                                            << QString();
}

void TestSetupRuns::noWritePrivileges()
{
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run the program as nobody");
    QFETCH(QStringList, args);
    QFETCH(bool, refused);
    QFETCH(QString, folder);
    // Everything on the way must be reachable for nobody; the installation is root's.
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // The temporary folders are created private; nobody must be able to pass through them to reach
    // the program and the empty server directory.
    for (QString const& dir : {install.path(), work.path(), emptyDir})
        QFile::setPermissions(dir, open);
    QString root = install.path();
    QString program = installedBinary();
    // A second installation under a folder whose name holds "&", to check that the refusal prints
    // the path unchanged.
    if (!folder.isEmpty()) {
        root += "/" + folder;
        program = root + "/velx-7.1/bin/velxpm";
        QVERIFY(QDir().mkpath(root + "/velx-7.1/bin") && QDir().mkpath(root + "/velx-7.1/restore"));
        QFile::remove(program);
        QVERIFY(QFile::copy(installedBinary(), program));
        QVERIFY(QFile::setPermissions(program, open));
        for (QString const& dir : {root, root + "/velx-7.1", root + "/velx-7.1/bin"})
            QFile::setPermissions(dir, open);
    }
    const QString outDir = work.path() + "/nobody";
    QDir().mkpath(outDir);
    // Writable by everyone, so nobody can create the check file and its own config folder here.
    QFile::setPermissions(outDir, open | QFile::WriteGroup | QFile::WriteOther);
    const QString checkFile = outDir + "/check.txt";
    QFile::remove(checkFile);
    // "@" in a row's arguments stands for the check file, whose path is known only now.
    args.replaceInStrings("@", checkFile);

    QProcessEnvironment env = childEnvironment();
    // Points nobody's settings at a folder it can write, not at the config folder owned by the
    // test's user.
    env.insert("XDG_CONFIG_HOME", outDir + "/config");
    const auto r = velxtest::Unprivileged::run(program,
                                               QStringList{"-uri", emptyDir} + args, work.path(),
                                               30000, env);
    // timedOut, not finished: the result comes from velxtest::Unprivileged, not from run().
    QVERIFY(!r.timedOut);
    QCOMPARE(r.exitCode, 255);
    // Refused runs print this; accepted runs must not.
    const bool said = r.output.contains("does not have write privileges for VELX setup at");
    QVERIFY2(said == refused, qPrintable(r.output));
    if (refused) {
        // The console line is plain text: the path as it is, not HTML-escaped.
        QVERIFY2(r.output.contains(root + "/velx-7.1/"), qPrintable(r.output));
        return;
    }
    // Accepted: the run went on to ask for the task document, which is missing.
    if (args.contains("-auto")) {
        // An auto run reports the missing task document by name.
        QVERIFY2(r.output.contains("sm_task.xml"), qPrintable(r.output));
        return;
    }
    QFile file(checkFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("-1"));
}

void TestSetupRuns::geometryKeptAcrossRuns()
{
    // The settings file under XDG_CONFIG_HOME that childEnvironment() sets.
    const QString file = config.path() + "/VELX/velxpm.conf";
    QFile::remove(file);
    const QStringList args{"-uri", plainDir, "-check-active", "-timeout", "5000"};
    // A hidden check-active run ends when its task has no update list page.
    Result r = run(installedBinary(), args);
    QVERIFY2(r.finished, r.output.constData());
    {
        QSettings s(file, QSettings::NativeFormat);
        // The values a first run with no settings file leaves: 400 by 400 at 200, 200.
        QCOMPARE(s.value("size").toSize(), QSize(400, 400));
        QCOMPARE(s.value("pos").toPoint(), QPoint(200, 200));
        // The inner scope ends this QSettings before the second run, so these values are on disk
        // when the program reads them.
        s.setValue("size", QSize(700, 500));
        s.setValue("pos", QPoint(31, 42));
    }
    r = run(installedBinary(), args);
    QVERIFY2(r.finished, r.output.constData());
    QSettings s(file, QSettings::NativeFormat);
    // The second run must write back what it read, not its starting values.
    QCOMPARE(s.value("size").toSize(), QSize(700, 500));
    QCOMPARE(s.value("pos").toPoint(), QPoint(31, 42));
}

void TestSetupRuns::qtSeesOnlyProgramName()
{
    // Were the whole command line handed to Qt, "-platform -check-active" would ask for a
    // platform plug-in of that name and the graphical run would abort.
    const Result r = run(installedBinary(), {"-uri", plainDir, "-stamp", "-platform",
                                             "-check-active", "-timeout", "5000"});
    // The argument list mixes option-like values; the run must end normally with 255, and no
    // complaint about a platform plug-in may appear.
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, 255);
    QVERIFY2(!r.output.contains("platform plugin"), r.output.constData());
}

QTEST_GUILESS_MAIN(TestSetupRuns)
#include "tst_setup_runs.moc"
