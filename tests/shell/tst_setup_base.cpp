/*
 * Qt Test suite for CSetupBase and its helper functions, covering the scramble/descramble
 * encoding, window geometry and proxy values kept in QSettings, setup directory discovery, the run
 * timeout, auto-mode questions, the close filter, download-manager connections and the saved
 * update task. initTestCase points XDG_CONFIG_HOME and the QSettings user path at a temporary
 * directory, so settings written during the tests land in a throwaway velxpm.conf. Before each
 * test, init deletes that file and resets the application-wide proxy, and after each test, cleanup
 * clears the app-dir override. Tests that need the event loop use loopEndsWithin, and
 * StdoutCapture records console output so it can be compared.
 */
#include "support/stdout_capture.h"
#include "shell/setup_base.h"
#include "shell/setup_functions.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {


// Runs the application's event loop until the code under test ends it or ms pass; true
// when the code ended it. (A QEventLoop would not do: after QCoreApplication::exit()
// every later QEventLoop::exec() returns at once until the application loop runs.)
bool loopEndsWithin(int ms)
{
    // An exit code only the guard timer uses, so any other value returned from exec means the code
    // under test ended the loop first.
    const int guardCode = 77;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(guardCode); });
    guard.start(ms);
    return QCoreApplication::exec() != guardCode;
}

// Its close filter follows refuse. closeRefusedByFilter shows that returning true makes
// QWidget::close() fail and false lets the close through.
class RefusingBase : public CSetupBase
{
public:
    using CSetupBase::CSetupBase;
    bool closeEvent(QEvent*) override { return refuse; }
    bool refuse = true;
};

// Counts downloadProgress calls, so tests can see whether a progress signal from the manager
// reached the base.
class CountingBase : public CSetupBase
{
public:
    using CSetupBase::CSetupBase;
    int records = 0;

protected:
    void downloadProgress(qtx::DownloadData) override { ++records; }
};

} // namespace

class TestSetupBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scrambleRoundTrip_data();
    void scrambleRoundTrip();
    void scrambleFixedForm();
    void descrambleOddInput_data();
    void descrambleOddInput();

    void constructorDefaults();
    void standardErrorKeepsNames();
    void geometrySurvivesRuns();
    void geometryDefaults();
    void storedProxy_data();
    void storedProxy();
    void proxyWrittenWithoutPassword();
    void oldPasswordKeptWithoutStore();

    void setupDirectory_data();
    void setupDirectory();
    void setupDirectoryHtmlEscaped();

    void timeoutEndsConsoleRun();
    void timeoutNotArmed_data();
    void timeoutNotArmed();
    void timeoutAfterPageCreation();
    void timeoutClosesWindow();

    void autoQuestionSwitchesMode();
    void closeRefusedByFilter();
    void downloadManagerRouting();
    void updateTaskRoundTrip();
    void updateTaskFailures();

private:
    // Uses the same organization and application pair that constructorDefaults checks on
    // base.settings, so values written here are what the next CSetupBase reads.
    QSettings store() { return QSettings("VELX", "velxpm"); }
    QString settingsFile() const { return config.path() + "/VELX/velxpm.conf"; }
    QString makeInstallation(bool withRestore);

    QTemporaryDir config;
    QTemporaryDir tree;
};

void TestSetupBase::initTestCase()
{
    QVERIFY(config.isValid());
    // Both redirections are needed: the environment variable for code that looks up the config
    // directory, and setPath for native-format user-scope QSettings.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    // No session bus: the secret store cannot be reached here (its own test has one).
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void TestSetupBase::init()
{
    // Each test starts from an empty store. geometryDefaults and the storedProxy rows rely on no
    // earlier values being left behind.
    QFile::remove(settingsFile());
    // The application proxy is process-wide, so a proxy left by an earlier test would otherwise
    // satisfy or spoil the NoProxy checks.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestSetupBase::cleanup()
{
    setAppDirOverride(QString());
}

void TestSetupBase::scrambleRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << "proxyuser";
    QTest::newRow("one char") << "a";
    QTest::newRow("latin-1") << QString::fromUtf8("J\xc3\xbcrgen M\xc3\xbcller");
    // The four-byte UTF-8 character becomes a UTF-16 surrogate pair, so this row holds four units
    // and expects four separators.
    QTest::newRow("surrogates") << QString::fromUtf8("u\xf0\x9f\x98\x80x");
    QTest::newRow("control and separators") << QString("a;b\n-1;;\t");
    QTest::newRow("extremes") << QString(QChar(0)) + QChar(0xffff) + QChar(1);
    QTest::newRow("long") << QString(5000, 'q');
}

void TestSetupBase::scrambleRoundTrip()
{
    QFETCH(QString, text);
    const QString s = scramble(text);
    QCOMPARE(descramble(s), text);
    // The scrambled form must never contain the clear text itself.
    if (!text.isEmpty())
        QVERIFY(!s.contains(text));
    // Exactly one ';' per UTF-16 unit, so the output length follows the input: "abc" gives three
    // separators.
    QCOMPARE(s.count(';'), text.size());
}

void TestSetupBase::scrambleFixedForm()
{
    // One decimal number and ";" per unit; negative values carry a sign.
    const QString s = scramble(QString(QChar(0)) + "bc");
    // SkipEmptyParts drops the empty piece after the trailing ';', leaving one piece per input
    // unit.
    const QStringList pieces = s.split(';', Qt::SkipEmptyParts);
    QCOMPARE(pieces.size(), 3);
    // The QChar(0) unit is the one expected to scramble to a negative number.
    QVERIFY(pieces.at(0).startsWith('-'));
    for (QString const& p : pieces) {
        bool ok = false;
        p.toInt(&ok);
        QVERIFY2(ok, qPrintable(p));
    }
    QVERIFY(s.endsWith(';'));
    // Scrambling is deterministic and depends on character order, not only on the set of
    // characters.
    QCOMPARE(scramble("abc"), scramble("abc"));
    QVERIFY(scramble("ab") != scramble("ba"));
}

void TestSetupBase::descrambleOddInput_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("only separator") << ";" << 0;
    QTest::newRow("separators") << ";;;" << 0;
    QTest::newRow("no number counts as 0") << "x;y;" << 2;
    // A final piece without its separator still counts as a unit.
    QTest::newRow("missing last separator") << "100;100" << 2;
    // Numbers out of int range must still produce one unit each, without failing.
    QTest::newRow("huge numbers") << "99999999999999999999;-99999999;" << 2;
}

void TestSetupBase::descrambleOddInput()
{
    QFETCH(QString, stored);
    QTEST(int(descramble(stored).size()), "length");
    const QString text = descramble(stored);
    if (stored == "x;y;")
        QCOMPARE(text, descramble("0;0;"));
}

void TestSetupBase::constructorDefaults()
{
    // A mode of -1 falls back to SetupMode for both mode and commandMode, as the next two checks
    // show.
    CSetupBase base(-1, true, "s1");
    QCOMPARE(base.mode, int(SetupMode));
    QCOMPARE(base.commandMode, int(SetupMode));
    QCOMPARE(base.timeout, -1);
    QCOMPARE(base.busy, 1);
    QCOMPARE(base.appName, QString("Setup"));
    QCOMPARE(base.stamp, QString("s1"));
    QCOMPARE(base.version, QString("7.1"));
    QVERIFY(base.downloadOnly);
    QVERIFY(!base.window);
    QVERIFY(!base.currentPage());
    QVERIFY(base.settings);
    QCOMPARE(base.settings->organizationName(), QString("VELX"));
    QCOMPARE(base.settings->applicationName(), QString("velxpm"));
    QVERIFY(!base.osName.isEmpty());

    // isAutoRun is true only for the base constructed in AutoMode.
    CSetupBase autoRun(AutoMode, false, QString());
    QVERIFY(autoRun.isAutoRun());
    QVERIFY(!base.isAutoRun());
}

void TestSetupBase::geometrySurvivesRuns()
{
    {
        // The inner scope destroys the base, and its destructor is what writes size and pos, as
        // the following file check shows.
        CSetupBase first(SetupMode, false, QString());
        QWidget* w = first.makeWindow(nullptr);
        QCOMPARE(w->windowTitle(), QString("VELX Setup Manager"));
        QVERIFY(!w->windowIcon().isNull());
        w->resize(640, 480);
        w->move(123, 77);
    }
    QVERIFY(QFile::exists(settingsFile()));
    {
        QSettings s = store();
        QCOMPARE(s.value("size").toSize(), QSize(640, 480));
        QCOMPARE(s.value("pos").toPoint(), QPoint(123, 77));
    }
    CSetupBase second(SetupMode, false, QString());
    QWidget* w = second.makeWindow(nullptr);
    // makeWindow creates the window once and returns the same widget on later calls.
    QCOMPARE(second.makeWindow(nullptr), w);
    QCOMPARE(w->size(), QSize(640, 480));
    QCOMPARE(w->pos(), QPoint(123, 77));
}

void TestSetupBase::geometryDefaults()
{
    {
        // CheckSilentMode builds no window, so destroying it must leave no "size" key.
        CSetupBase console(CheckSilentMode, false, QString());
    }
    // A console run has no window and writes no geometry.
    QVERIFY(!store().contains("size"));
    CSetupBase base(SetupMode, false, QString());
    QWidget* w = base.makeWindow(nullptr);
    // With an empty store the window gets 400x400 at (200,200).
    QCOMPARE(w->size(), QSize(400, 400));
    QCOMPARE(w->pos(), QPoint(200, 200));
}

void TestSetupBase::storedProxy_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("applied");
    // Types are QNetworkProxy::ProxyType values: 3 is HttpProxy, 1 is Socks5Proxy and 2 is
    // NoProxy.
    QTest::newRow("complete") << 3 << "proxy.example" << 8080 << "bob" << true;
    QTest::newRow("socks") << 1 << "proxy.example" << 1080 << "bob" << true;
    // A proxy is applied only when user, host, a non-zero port and a real proxy type are all
    // present. Each of these rows drops one of them.
    QTest::newRow("no user") << 3 << "proxy.example" << 8080 << QString() << false;
    QTest::newRow("no host") << 3 << QString() << 8080 << "bob" << false;
    QTest::newRow("port 0") << 3 << "proxy.example" << 0 << "bob" << false;
    QTest::newRow("no proxy type") << 2 << "proxy.example" << 8080 << "bob" << false;
}

void TestSetupBase::storedProxy()
{
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(bool, applied);
    {
        QSettings s = store();
        s.setValue("ptype", type);
        s.setValue("proxy", host);
        s.setValue("port", port);
        s.setValue("pxu", scramble(user));
    }
    QElapsedTimer clock;
    clock.start();
    CSetupBase base(CheckSilentMode, false, QString());
    // With no session bus the secret-store lookup must give up, so the constructor takes less than
    // twice keychainTimeout.
    QVERIFY(clock.elapsed() < 2 * CSetupBase::keychainTimeout());
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (!applied) {
        QCOMPARE(proxy.type(), QNetworkProxy::NoProxy);
        return;
    }
    QCOMPARE(int(proxy.type()), type);
    QCOMPARE(proxy.hostName(), host);
    QCOMPARE(int(proxy.port()), port);
    QCOMPARE(proxy.user(), user);
    // The password is empty because the secret store cannot be reached and the settings hold no
    // pxw value.
    QCOMPARE(proxy.password(), QString());
}

void TestSetupBase::proxyWrittenWithoutPassword()
{
    const QString password = "Pa55-word_only_here";
    {
        CSetupBase base(SetupMode, false, QString());
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128, "alice", password));
        base.writeProxyAuthentication();
        QSettings s = store();
        QCOMPARE(s.value("ptype").toInt(), int(QNetworkProxy::HttpProxy));
        QCOMPARE(s.value("proxy").toString(), QString("proxy.example"));
        QCOMPARE(s.value("port").toInt(), 3128);
        QCOMPARE(descramble(s.value("pxu").toString()), QString("alice"));
        // The password goes only to the secret store, never to a pxw key.
        QVERIFY(!s.contains("pxw"));
    }
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // The raw file holds neither the password, its scrambled form, nor the clear user name,
    // because the user name is stored only scrambled.
    QVERIFY(!content.contains(password.toUtf8()));
    QVERIFY(!content.contains(scramble(password).toUtf8()));
    QVERIFY(!content.contains("alice"));

    // The next run applies what was stored.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // A new base applies the stored proxy during construction.
    CSetupBase next(CheckSilentMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString("proxy.example"));
    QCOMPARE(QNetworkProxy::applicationProxy().user(), QString("alice"));
}

void TestSetupBase::oldPasswordKeptWithoutStore()
{
    {
        QSettings s = store();
        s.setValue("ptype", 3);
        s.setValue("proxy", "proxy.example");
        s.setValue("port", 8080);
        s.setValue("pxu", scramble("bob"));
        s.setValue("pxw", scramble("old-secret"));
    }
    // A legacy scrambled pxw value is still decoded and applied as the password.
    CSetupBase base(CheckSilentMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().password(), QString("old-secret"));
    // The store could not take it, so the old value stays where it was.
    QCOMPARE(store().value("pxw").toString(), scramble("old-secret"));
}

QString TestSetupBase::makeInstallation(bool withRestore)
{
    const QString root = tree.path() + "/velx-7.1";
    QDir().mkpath(root + "/bin");
    // The tree is shared by all rows, so restore is removed first. Otherwise an earlier row's
    // directory would survive into a "no restore" row.
    QDir(root + "/restore").removeRecursively();
    if (withRestore)
        QDir().mkpath(root + "/restore");
    return root;
}

void TestSetupBase::setupDirectory_data()
{
    QTest::addColumn<QString>("appDir");  // relative to the tree, "velx-7.1/bin" style
    QTest::addColumn<bool>("restore");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("output");  // the message text, empty: nothing printed

    const QString noSetup = "Path to VELX installation cannot be identified.<br><br>Make sure "
                            "that Setup is started from within VELX directory named 'velx-7.1'.";
    const QString noBinary =
        "Update can be applied only to VELX binary (precompiled) distributions obtained "
        "directly from VELX web-site at<br><br><a href=\"https://www.velx.example/downloads\">"
        "https://www.velx.example/downloads</a><br><br>Please contact VELX if you think that "
        "this message is displayed in error.";
    QTest::newRow("good") << "velx-7.1/bin" << true << int(UpdateMode) << true << QString();
    // The directory name must match "velx-7.1" exactly, so "velx-7.10" is refused.
    QTest::newRow("wrong name") << "velx-7.10/bin" << true << int(UpdateMode) << false << noSetup;
    QTest::newRow("wrong case") << "VELX-7.1/bin" << true << int(AutoMode) << false << noSetup;
    QTest::newRow("no parent") << "bin" << true << int(AutoMode) << false << noSetup;
    QTest::newRow("no restore") << "velx-7.1/bin" << false << int(AutoMode) << false << noBinary;
    // Silent modes print nothing but return the same result as the interactive rows.
    QTest::newRow("silent wrong name") << "velx-7.10/bin" << true << int(CheckSilentMode)
                                       << false << QString();
    QTest::newRow("silent no restore") << "velx-7.1/bin" << false << int(CheckSilentMode)
                                       << false << QString();
    QTest::newRow("silent good") << "velx-7.1/bin" << true << int(CheckSilentMode) << true
                                 << QString();
}

void TestSetupBase::setupDirectory()
{
    QFETCH(QString, appDir);
    QFETCH(bool, restore);
    QFETCH(int, mode);
    QFETCH(bool, result);
    QFETCH(QString, output);
    makeInstallation(restore);
    QDir().mkpath(tree.path() + "/" + appDir);
    setAppDirOverride(tree.path() + "/" + appDir);

    CSetupBase base(mode, false, QString());
    StdoutCapture capture;
    const bool found = base.getSetupDirectory();
    const QByteArray printed = capture.finish();
    QCOMPARE(found, result);
    if (output.isEmpty())
        QCOMPARE(printed, QByteArray());
    else
        QCOMPARE(QString::fromLatin1(printed), "\n *** " + html2plain(output, "     ", 72));
    if (result) {
        // Both directories come back with a trailing slash.
        QCOMPARE(base.setupDir, tree.path() + "/velx-7.1/");
        QCOMPARE(base.restoreDir, tree.path() + "/velx-7.1/restore/");
    }
}

void TestSetupBase::setupDirectoryHtmlEscaped()
{
    // The path stands in rich text: mark-up in a directory name must stay text.
    QTemporaryDir odd(tree.path() + "/a<b>&c-XXXXXX");
    QVERIFY(odd.isValid());
    QDir().mkpath(odd.path() + "/velx-7.1/bin");
    setAppDirOverride(odd.path() + "/velx-7.1/bin");
    CSetupBase base(UpdateMode, false, QString());
    // getSetupDir returns the raw path. Escaping applies only to the message text.
    QCOMPARE(getSetupDir(), odd.path() + "/velx-7.1/");
    // Root may write anywhere, so only the restore refusal can be reached here.
    StdoutCapture capture;
    // The check fails because makeInstallation was not called here, so no restore directory
    // exists, yet setupDir is still set, as the last check shows.
    QVERIFY(!base.getSetupDirectory());
    capture.finish();
    QCOMPARE(base.setupDir, odd.path() + "/velx-7.1/");
}

void TestSetupBase::timeoutEndsConsoleRun()
{
    CSetupBase base(CheckSilentMode, false, QString());
    base.setTimeout(50);
    QCOMPARE(base.timeout, 50);
    // The 50 ms timer ends the application loop well before the 5 s guard, and it also drops busy
    // to 0.
    QVERIFY(loopEndsWithin(5000));
    QCOMPARE(base.busy, 0);
}

void TestSetupBase::timeoutNotArmed_data()
{
    QTest::addColumn<int>("ms");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -5;
}

void TestSetupBase::timeoutNotArmed()
{
    QFETCH(int, ms);
    CSetupBase base(CheckSilentMode, false, QString());
    // Zero and negative values are stored as given but arm no timer, so the guard ends the loop
    // and busy stays 1.
    base.setTimeout(ms);
    QCOMPARE(base.timeout, ms);
    QVERIFY(!loopEndsWithin(200));
    QCOMPARE(base.busy, 1);
}

void TestSetupBase::timeoutAfterPageCreation()
{
    CSetupBase base(CheckSilentMode, false, QString());
    base.setTimeout(30);
    // The timer was already started, so it must look at timeout when it fires. Seeing -1, it does
    // nothing, and the loop runs until the guard ends it.
    base.timeout = -1;  // what page creation does
    QVERIFY(!loopEndsWithin(300));
    QCOMPARE(base.busy, 1);
}

void TestSetupBase::timeoutClosesWindow()
{
    RefusingBase base(CheckActiveMode, false, QString());
    // The filter must allow the close, or the timeout could not hide the window.
    base.refuse = false;
    QWidget* w = base.makeWindow(nullptr);
    base.show();
    QVERIFY(w->isVisible());
    base.setTimeout(30);
    // QTRY keeps running the event loop, so the 30 ms timer can fire and close the window.
    QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 5000);
    QCOMPARE(base.busy, 0);
}

void TestSetupBase::autoQuestionSwitchesMode()
{
    CSetupBase base(AutoMode, false, QString());
    StdoutCapture capture;
    QCOMPARE(base.message(nullptr, MSG_INFO, "t", "just info"), QMessageBox::Ok);
    QCOMPARE(base.mode, int(AutoMode));
    QCOMPARE(base.message(nullptr, MSG_QUESTION, "t", "go on?", QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Yes),
             QMessageBox::Ok);
    QCOMPARE(base.mode, int(UpdateMode));
    base.message(nullptr, MSG_INFO, "t", "after");
    const QByteArray printed = capture.finish();
    QVERIFY(printed.contains(" ... just info"));
    QVERIFY(printed.contains(" ??? go on?"));
    QVERIFY(printed.contains(" ... after"));
    QCOMPARE(base.mode, int(UpdateMode));
    // isAutoRun still reports an auto run after the question has changed mode.
    QVERIFY(base.isAutoRun());
}

void TestSetupBase::closeRefusedByFilter()
{
    RefusingBase base(SetupMode, false, QString());
    QWidget* w = base.makeWindow(nullptr);
    base.show();
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    base.refuse = false;
    QVERIFY(w->close());
    QVERIFY(!w->isVisible());
}

void TestSetupBase::downloadManagerRouting()
{
    CountingBase base(CheckSilentMode, false, QString());
    qtx::DownloadData d;
    d.init();
    // Before connectDownloadManager, progress signals do not reach downloadProgress.
    emit base.manager.progress(d);
    QCOMPARE(base.records, 0);
    base.connectDownloadManager(true);
    // A repeated connect with true does not add a second connection, so one signal still counts
    // once.
    base.connectDownloadManager(true);
    emit base.manager.progress(d);
    QCOMPARE(base.records, 1);
    // A page that borrowed the manager loses its connection when the window takes it back.
    int borrowed = 0;
    // Passing false detaches the base, so a page can take the progress signal for itself.
    base.connectDownloadManager(false);
    connect(&base.manager, &qtx::DownloadManager::progress, this, [&] { ++borrowed; });
    emit base.manager.progress(d);
    QCOMPARE(base.records, 1);
    QCOMPARE(borrowed, 1);
    // Reconnecting with true also drops the borrowed connection, so borrowed stays at 1.
    base.connectDownloadManager(true);
    emit base.manager.progress(d);
    QCOMPARE(base.records, 2);
    QCOMPARE(borrowed, 1);
}

void TestSetupBase::updateTaskRoundTrip()
{
    const QString root = makeInstallation(true);
    CSetupBase base(UpdateMode, false, QString());
    base.restoreDir = root + "/restore/";
    // The declaration names ISO-8859-1 and the text holds non-ASCII characters and brace tags, all
    // of which must survive the round trip.
    const QString xml = QString::fromUtf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                          "<task><page template=\"title\"><rhs>Gr\xc3\xbc\xc3\x9f"
                                          "e {b}x{/b}</rhs></page></task>");
    QVERIFY(base.task.setContent(xml));
    QVERIFY(base.writeUpdateTask());
    QFile file(base.restoreDir + "task.bean");
    QVERIFY(file.open(QIODevice::ReadOnly));
    // task.bean is stored in qCompress format and must decompress to something non-empty.
    QVERIFY(!qUncompress(file.readAll()).isEmpty());

    CSetupBase next(UpdateMode, false, QString());
    next.restoreDir = base.restoreDir;
    // A successful read clears fetched data and names left over from before.
    next.fetchedData.insert("updates_list", "x");
    next.fetchedNames.insert("updates_list", "updates.xml");
    QVERIFY(next.readUpdateTask());
    QVERIFY(next.fetchedData.isEmpty());
    QVERIFY(next.fetchedNames.isEmpty());
    QCOMPARE(next.task.toString(1), base.task.toString(1));
    QCOMPARE(next.task.documentElement().firstChildElement("page").text(),
             QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e {b}x{/b}"));
}

void TestSetupBase::updateTaskFailures()
{
    const QString root = makeInstallation(true);
    CSetupBase base(UpdateMode, false, QString());
    // restoreDir is still empty, so both writing and reading fail.
    QVERIFY(!base.writeUpdateTask());  // no restore directory yet
    QVERIFY(!base.readUpdateTask());

    base.restoreDir = root + "/restore/";
    QFile::remove(base.restoreDir + "task.bean");
    // A restore directory without task.bean also makes the read fail.
    QVERIFY(!base.readUpdateTask());

    // Whatever the damage, the old document goes, as with any failed parse.
    const QList<QByteArray> broken{
        QByteArray(), QByteArray("ab"), QByteArray("\x00\x00\x10\x00garbage", 11),
        qCompress("<task><page>"),
        qCompress("<!DOCTYPE t [<!ENTITY a \"aaaaaaaa\">]><task><page>&a;</page></task>"),
        qCompress("<task>" + QByteArray("<page>").repeated(20000)
                  + QByteArray("</page>").repeated(20000) + "</task>")};
    for (QByteArray const& bytes : broken) {
        QFile file(base.restoreDir + "task.bean");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        // Seeding a non-null document shows that a failed read clears it instead of keeping the
        // old one.
        QVERIFY(base.task.setContent(QString("<task><page/></task>")));
        // Fetched data is cleared even when the read fails.
        base.fetchedData.insert("updates_list", "x");
        QVERIFY(!base.readUpdateTask());
        QVERIFY2(base.task.documentElement().isNull(), bytes.left(20).toHex().constData());
        QVERIFY(base.fetchedData.isEmpty());
    }
    // Writing into a directory that does not exist fails.
    base.restoreDir = root + "/missing/";
    QVERIFY(!base.writeUpdateTask());
}

// What ended an auto run is rich text with its names escaped: standard error has them
// as written, tags and entities too.
void TestSetupBase::standardErrorKeepsNames()
{
    // Captures standard error instead of standard output.
    StdoutCapture errors(STDERR_FILENO);
    CSetupBase::sayOnStandardError(QStringLiteral("Cannot open R&amp;D:<br><br><i>&lt;b&gt;x&amp;amp;"
                                                  "</i>"),
                                   Qt::RichText);
    // Entities are decoded once: &amp; becomes &, &lt;b&gt; becomes <b>, and &amp;amp; becomes
    // &amp;. The <i> tags are dropped, and each <br> becomes a newline followed by the five-space
    // indent.
    QCOMPARE(errors.finish(), QByteArray("\n *** Cannot open R&D:\n     \n     <b>x&amp;\n"));
}

QTEST_MAIN(TestSetupBase)
#include "tst_setup_base.moc"
