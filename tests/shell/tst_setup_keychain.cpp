/*
 * Checks that CSetupBase keeps the proxy password in the desktop secret store and not in the
 * settings file, that it moves an old settings password into the store, and that it stays within
 * its own time-out when the store is missing or silent. initTestCase points both the XDG config
 * folder and the QSettings user scope at a temporary folder. When the environment variable it
 * checks is unset, it also drops the session bus address, so only the case that runs the built
 * executable does anything. When the variable is set, it starts a private gnome-keyring-daemon and
 * waits until that daemon owns the secret service's bus name and accepts a probe password. The
 * namespace helpers run one keychain job each, synchronously with a time-out, and report through
 * StoreAnswer; each store case deletes the entries it made.
 */
#include "shell/setup_base.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <qt5keychain/keychain.h>

#include <csignal>
#include <sys/types.h>

// The proxy password in the desktop's secret store. Run plainly, only the cases without
// a session bus run; run as tst_setup_keychain_dbus (inside dbus-run-session) the test
// also starts a gnome-keyring-daemon of its own and works against it.
class TestSetupKeychain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void passwordStoredOutsideSettings();
    void oldPasswordMigrated();
    void oldPasswordKeptBesideOtherPassword();
    void replacedProxyLosesItsEntry();
    void storeNotAskedWithoutUser();
    void checkRunWithoutSessionBus_data();
    void checkRunWithoutSessionBus();
    void storeThatDoesNotAnswer();

private:
    // True only while the private daemon from initTestCase runs; a plain run never starts it, so
    // every case that needs the store skips.
    bool haveStore() const { return keyring.state() == QProcess::Running; }
    void storeProxy(QString const& host, int port, QString const& user);
    // The file QSettings writes for the organization and application names used below once
    // initTestCase has redirected the native user scope; init deletes it before each case.
    QString settingsFile() const { return config.path() + "/VELX/velxpm.conf"; }

    // Used both as XDG_CONFIG_HOME and as the QSettings user path, so the code under test and the
    // checks read and write the same file.
    QTemporaryDir config;
    // HOME, data and runtime folders of the private daemon, so it makes a fresh login keyring
    // there.
    QTemporaryDir keyringHome;
    // Its pid is compared with the bus name's owner and is signalled with SIGSTOP and SIGCONT by
    // storeThatDoesNotAnswer and cleanupTestCase.
    QProcess keyring;
};

namespace {

// Outcome of one job; when the time-out comes first, answered is false, error stays OtherError and
// text stays empty.
struct StoreAnswer
{
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs the job in a local event loop that quits on finished or after waitMs. Auto-delete is off
// while waiting so error and text can still be read after finished; the read job's text is copied
// out before deleteLater.
StoreAnswer runJob(QKeychain::Job* job, int waitMs = 5000)
{
    StoreAnswer answer;
    job->setAutoDelete(false);
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    bool done = false;
    // Tied to the loop: a job that answers after the time-out must not write to this frame.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&done] { done = true; });
    job->start();
    loop.exec();
    answer.answered = done;
    if (!done) {
        // The job may still finish after this frame is gone; nothing here holds it any more, so it
        // must delete itself then.
        job->setAutoDelete(true);
        return answer;
    }
    answer.error = job->error();
    // EntryNotFound is an expected answer in several cases, so only other errors are logged.
    if (answer.error != QKeychain::NoError && answer.error != QKeychain::EntryNotFound)
        qInfo("secret store: %s", qPrintable(job->errorString()));
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
        answer.text = read->textData();
    job->deleteLater();
    return answer;
}

StoreAnswer readStore(QString const& key)
{
    // Uses the service name CSetupBase uses, so the tests see exactly the entries the code under
    // test writes.
    auto* job = new QKeychain::ReadPasswordJob(CSetupBase::keychainService());
    job->setKey(key);
    return runJob(job);
}

StoreAnswer writeStore(QString const& key, QString const& password)
{
    auto* job = new QKeychain::WritePasswordJob(CSetupBase::keychainService());
    job->setKey(key);
    job->setTextData(password);
    return runJob(job);
}

void deleteStore(QString const& key)
{
    auto* job = new QKeychain::DeletePasswordJob(CSetupBase::keychainService());
    job->setKey(key);
    // The answer is ignored: deleting an entry that is not there is a normal clean-up step.
    runJob(job);
}

} // namespace

// The process that owns the secret service's bus name, asked without starting one.
static qint64 secretServicePid()
{
    // dbus-send asks the bus daemon itself, so it cannot activate a secret service the way a
    // keychain call could; a nonzero exit, such as when nobody owns the name yet, or a time-out
    // gives -1.
    QProcess ask;
    ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID",
                            "string:org.freedesktop.secrets"});
    if (!ask.waitForFinished(5000) || ask.exitCode() != 0)
        return -1;
    // The pid is the last word of the reply: a reply ending in "uint32 4242" yields 4242.
    const QList<QByteArray> words = ask.readAllStandardOutput().simplified().split(' ');
    return words.isEmpty() ? -1 : words.last().toLongLong();
}

void TestSetupKeychain::initTestCase()
{
    QVERIFY(config.isValid() && keyringHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    if (!qEnvironmentVariableIsSet("VELX_KEYCHAIN_SESSION")) {
        // Never touch the secret store of whoever runs the tests.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        return;
    }
    // With the variable set the test expects its own session bus, so a missing address fails the
    // run instead of skipping.
    QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "no private session bus");
    if (QStandardPaths::findExecutable("dbus-send").isEmpty())
        QSKIP("dbus-send is missing: cannot tell when the keyring daemon is ready");

    // A keyring of its own, unlocked with an empty password: one empty line on standard
    // input (without the line end no login keyring is made).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = keyringHome.path();
    QDir().mkpath(home + "/data");
    QDir().mkpath(home + "/run");
    // Owner-only access, as the XDG base directory rules require for a runtime directory.
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    keyring.setProcessEnvironment(env);
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString daemon = qEnvironmentVariable("VELX_GNOME_KEYRING", "gnome-keyring-daemon");
    // --foreground keeps the daemon in this QProcess, so processId, state and the signals all
    // reach the daemon itself.
    keyring.start(daemon, {"--foreground", "--unlock", "--components=secrets"});
    QVERIFY2(keyring.waitForStarted(10000), qPrintable(keyring.errorString()));
    keyring.write("\n");
    keyring.closeWriteChannel();

    // Nothing may call the secret service before this daemon owns its bus name: the call
    // would have the bus start another daemon, one without the unlocked login keyring.
    QElapsedTimer clock;
    clock.start();
    bool owner = false;
    // Polls every 100 ms for up to 15 s and stops early if the daemon exits.
    while (!owner && clock.elapsed() < 15000 && keyring.state() == QProcess::Running) {
        owner = secretServicePid() == keyring.processId();
        if (!owner)
            QTest::qWait(100);
    }
    QVERIFY2(owner, "gnome-keyring-daemon did not take the secret service's bus name");

    // Ready once a probe entry can be written.
    bool ready = false;
    // Shares the 15 s clock with the bus-name wait, so both waits together stay within 15 s.
    while (!ready && clock.elapsed() < 15000) {
        ready = writeStore("probe", "x").error == QKeychain::NoError;
        if (!ready)
            QTest::qWait(200);
    }
    QVERIFY2(ready, "gnome-keyring-daemon did not take a password");
    // The probe entry must not be seen by the cases.
    deleteStore("probe");
}

void TestSetupKeychain::cleanupTestCase()
{
    if (keyring.state() != QProcess::NotRunning) {
        ::kill(pid_t(keyring.processId()), SIGCONT);
        keyring.terminate();
        if (!keyring.waitForFinished(5000))
            keyring.kill();
        // Reaps the process after a kill as well.
        keyring.waitForFinished(5000);
    }
}

void TestSetupKeychain::init()
{
    // CSetupBase reads both the settings file and the application proxy, so each case starts from
    // no file and NoProxy.
    QFile::remove(settingsFile());
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestSetupKeychain::storeProxy(QString const& host, int port, QString const& user)
{
    // Writes the settings an earlier run would leave for an HTTP proxy: type, host, port and the
    // user as scramble gives it, with no password.
    QSettings s("VELX", "velxpm");
    s.setValue("ptype", int(QNetworkProxy::HttpProxy));
    s.setValue("proxy", host);
    s.setValue("port", port);
    s.setValue("pxu", scramble(user));
}

void TestSetupKeychain::passwordStoredOutsideSettings()
{
    if (!haveStore())
        QSKIP("needs the private session bus of tst_setup_keychain_dbus");
    const QString password = "s3cret-proxy-pw";
    {
        // Scoped so this object is destroyed before the store and the file are inspected.
        CSetupBase base(SetupMode, false, QString());
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128, "alice", password));
        base.writeProxyAuthentication();
    }
    const StoreAnswer stored = readStore(CSetupBase::keychainKey("proxy.example", "alice"));
    QVERIFY(stored.answered);
    QCOMPARE(stored.error, QKeychain::NoError);
    QCOMPARE(stored.text, password);

    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // Neither the password, nor its scramble form, nor a pxw key may appear anywhere in the file.
    QVERIFY(!content.contains(password.toUtf8()));
    QVERIFY(!content.contains(scramble(password).toUtf8()));
    QVERIFY(!content.contains("pxw"));

    // The next run finds it again.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Constructing in CheckSilentMode loads the proxy from the settings and must read the password
    // back from the store.
    CSetupBase next(CheckSilentMode, false, QString());
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.hostName(), QString("proxy.example"));
    QCOMPARE(proxy.port(), quint16(3128));
    QCOMPARE(proxy.user(), QString("alice"));
    QCOMPARE(proxy.password(), password);
    deleteStore(CSetupBase::keychainKey("proxy.example", "alice"));
}

void TestSetupKeychain::oldPasswordMigrated()
{
    if (!haveStore())
        QSKIP("needs the private session bus of tst_setup_keychain_dbus");
    const QString key = CSetupBase::keychainKey("old.example", "bob");
    // Starts from an empty store entry, so the pxw value in the settings is the only source of the
    // password.
    deleteStore(key);
    storeProxy("old.example", 8080, "bob");
    QSettings("VELX", "velxpm").setValue("pxw", scramble("from-old-release"));

    // Loading finds no store entry, takes pxw, writes it to the store and removes pxw from the
    // settings.
    CSetupBase base(CheckSilentMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().password(), QString("from-old-release"));
    QCOMPARE(readStore(key).text, QString("from-old-release"));
    QVERIFY(!QSettings("VELX", "velxpm").contains("pxw"));
    deleteStore(key);
}

void TestSetupKeychain::oldPasswordKeptBesideOtherPassword()
{
    if (!haveStore())
        QSKIP("needs the private session bus of tst_setup_keychain_dbus");
    const QString key = CSetupBase::keychainKey("both.example", "carol");
    QCOMPARE(writeStore(key, "newer").error, QKeychain::NoError);
    storeProxy("both.example", 8080, "carol");
    QSettings("VELX", "velxpm").setValue("pxw", scramble("older"));

    CSetupBase base(CheckSilentMode, false, QString());
    // The store wins; the old value is not its copy, so it is left alone.
    QCOMPARE(QNetworkProxy::applicationProxy().password(), QString("newer"));
    QCOMPARE(readStore(key).text, QString("newer"));
    QVERIFY(QSettings("VELX", "velxpm").contains("pxw"));
    deleteStore(key);
}

void TestSetupKeychain::replacedProxyLosesItsEntry()
{
    if (!haveStore())
        QSKIP("needs the private session bus of tst_setup_keychain_dbus");
    CSetupBase base(SetupMode, false, QString());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "first.example", 3128, "dave", "one"));
    base.writeProxyAuthentication();
    QCOMPARE(readStore(CSetupBase::keychainKey("first.example", "dave")).text, QString("one"));

    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "second.example", 3128, "erin", "two"));
    base.writeProxyAuthentication();
    // Writing a second host and user puts the password under the new key and deletes the entry
    // under the old key.
    QCOMPARE(readStore(CSetupBase::keychainKey("second.example", "erin")).text, QString("two"));
    QCOMPARE(readStore(CSetupBase::keychainKey("first.example", "dave")).error,
             QKeychain::EntryNotFound);

    // A proxy without login keeps no password at all.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "third.example", 80));
    // After a proxy without a user, no entry is left under the key of the last one.
    base.writeProxyAuthentication();
    QCOMPARE(readStore(CSetupBase::keychainKey("second.example", "erin")).error,
             QKeychain::EntryNotFound);
}

void TestSetupKeychain::storeNotAskedWithoutUser()
{
    if (!haveStore())
        QSKIP("needs the private session bus of tst_setup_keychain_dbus");
    // An entry under an empty user name must not be read for a proxy without a user.
    const QString key = CSetupBase::keychainKey("nouser.example", QString());
    QCOMPARE(writeStore(key, "stray").error, QKeychain::NoError);
    // The proxy is stored with no user and a pxw value beside it, so both the store and the
    // migration paths are on offer.
    storeProxy("nouser.example", 8080, QString());
    QSettings("VELX", "velxpm").setValue("pxw", scramble("old"));
    CSetupBase base(CheckSilentMode, false, QString());
    // With no user the stored proxy is not applied at all.
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    // Not asked, so nothing was migrated either.
    QVERIFY(QSettings("VELX", "velxpm").contains("pxw"));
    deleteStore(key);
}

void TestSetupKeychain::checkRunWithoutSessionBus_data()
{
    QTest::addColumn<QString>("busAddress");  // empty: none at all
    QTest::newRow("no session bus") << QString();
    // Rows: no address at all, and an address naming a socket path that does not exist.
    QTest::newRow("bus address that leads nowhere") << "unix:path=/nonexistent/velx-bus";
}

void TestSetupKeychain::checkRunWithoutSessionBus()
{
    // Runs the built executable instead of a CSetupBase, so this case needs no store and also runs
    // in plain runs.
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    if (bin.isEmpty())
        QSKIP("VELXPM_BIN is not set: the executable is not built");
    QFETCH(QString, busAddress);
    storeProxy("proxy.example", 8080, "frank");
    // Writes the settings to disk before the child process reads them.
    QSettings("VELX", "velxpm").sync();

    QTemporaryDir work;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    // Drops any inherited address first, then sets the row's address only when the row gives one.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    if (!busAddress.isEmpty())
        env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    // Outside an installation the run refuses at once, after reading its proxy.
    p.start(bin, {"-check-silent", work.filePath("check.txt")});
    QVERIFY(p.waitForFinished(30000));
    // Room for a sanitized start on a busy core; a wait for the bus's own 25 s time-out
    // still shows.
    QVERIFY2(clock.elapsed() < 2 * CSetupBase::keychainTimeout() + 15000,
             QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(p.exitCode(), 255);
    QFile check(work.filePath("check.txt"));
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("-1 -1"));
    const QByteArray output = p.readAll();
    // Standard output and error are merged, so the user name must appear in neither.
    QVERIFY2(!output.contains("frank"), output.constData());
}

void TestSetupKeychain::storeThatDoesNotAnswer()
{
    if (!haveStore())
        QSKIP("needs the private session bus of tst_setup_keychain_dbus");
    storeProxy("stopped.example", 8080, "grace");
    // A stopped daemon keeps its bus name but answers nothing.
    QCOMPARE(::kill(pid_t(keyring.processId()), SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    {
        // The keychain read must give up after its own time-out.
        CSetupBase base(CheckSilentMode, false, QString());
        const qint64 waited = clock.elapsed();
        // Room for a busy core, well short of the bus's own 25 s time-out.
        QVERIFY2(waited < CSetupBase::keychainTimeout() + 5000,
                 QByteArray::number(waited).constData());
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString("stopped.example"));
        // No password came back, yet the host from the settings is still applied.
        QCOMPARE(QNetworkProxy::applicationProxy().password(), QString());

        // Storing a new proxy waits once, not for every request it would make.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "later.example", 3128, "heidi", "pw"));
        clock.restart();
        base.writeProxyAuthentication();
        QVERIFY2(clock.elapsed() < CSetupBase::keychainTimeout() + 5000,
                 QByteArray::number(clock.elapsed()).constData());
        // The new proxy still reaches the settings although the store never answered.
        QCOMPARE(QSettings("VELX", "velxpm").value("proxy").toString(), QString("later.example"));
    }
    // Resumes the daemon so later cases and cleanupTestCase find it answering.
    QCOMPARE(::kill(pid_t(keyring.processId()), SIGCONT), 0);
}

QTEST_MAIN(TestSetupKeychain)
#include "tst_setup_keychain.moc"
