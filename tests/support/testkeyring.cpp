/*
 * Runs a private session bus and a gnome-keyring-daemon under a temporary directory, so tests can
 * store secrets without touching the user's keyring. start() first stops whatever an earlier start
 * left, checks that the four programs are on PATH, then starts dbus-daemon on a socket in the
 * temporary directory, reads its address and exports it for this process and its children. The
 * keyring daemon then gets its own home, data and runtime directories, is unlocked with an empty
 * password, and start() waits until it owns the secret service name and a probe secret can be
 * stored and cleared. stop(), also run by the destructor, ends the keyring before the bus.
 */
#include "testkeyring.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace velxtest {

namespace {
// A sanitized test starts slowly, and so may the daemons on a busy machine.
constexpr int startMs = 30000;
} // namespace

TestKeyring::TestKeyring() = default;

// Stopping here means a test that returns early does not leave the daemons running.
TestKeyring::~TestKeyring()
{
    stop();
}

// Stops at the first missing program and names it in why when why is given; with a null why only
// the false comes back.
bool TestKeyring::available(QString* why)
{
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send", "secret-tool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            if (why)
                *why = QString::fromLatin1(program) + QStringLiteral(" is missing (scripts/deps.sh installs it)");
            return false;
        }
    }
    return true;
}

bool TestKeyring::startBus()
{
    const QString socket = dir.filePath(QStringLiteral("bus"));
    bus.setProcessChannelMode(QProcess::SeparateChannels);
    // --nofork keeps the daemon as this QProcess's child so stop() can end it; --print-address=1
    // writes the address to standard output, which is read below.
    bus.start(QStringLiteral("dbus-daemon"),
              {"--session", "--nofork", "--nopidfile", "--print-address=1",
               "--address=unix:path=" + socket});
    if (!bus.waitForStarted(startMs)) {
        error = QStringLiteral("dbus-daemon: ") + bus.errorString();
        return false;
    }
    // The address line comes once the bus listens.
    QDeadlineTimer deadline(startMs);
    // Waits in 200 ms slices until a whole line is there, the daemon exits, or 30 s pass.
    while (!bus.canReadLine() && bus.state() == QProcess::Running && !deadline.hasExpired())
        bus.waitForReadyRead(200);
    // trimmed() drops the line end; an empty address also covers a daemon that exited or timed
    // out, and its standard error goes into the message.
    address = QString::fromLocal8Bit(bus.readLine()).trimmed();
    if (address.isEmpty()) {
        error = QStringLiteral("dbus-daemon gave no address: ")
                + QString::fromLocal8Bit(bus.readAllStandardError());
        return false;
    }
    // Set in this process's environment, so later dbus-send and secret-tool calls and the code
    // under test reach this bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());
    return true;
}

// Asks the bus for the process holding org.freedesktop.secrets; the reply's last word is that pid,
// compared with the keyring daemon's. A nonzero exit, as while the name has no owner, gives false.
bool TestKeyring::ownsSecretService() const
{
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"),
              {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
    if (!ask.waitForFinished(10000) || ask.exitCode() != 0)
        return false;
    const QList<QByteArray> words = ask.readAllStandardOutput().simplified().split(' ');
    return !words.isEmpty() && words.last().toLongLong() == keyring.processId();
}

// Stores the one-byte secret "x" under velx-test=probe, which secret-tool reads from standard
// input; success shows the keyring is unlocked and writable, and the probe is cleared again.
bool TestKeyring::takesPassword() const
{
    QProcess store;
    store.start(QStringLiteral("secret-tool"),
                {"store", "--label=velx test probe", "velx-test", "probe"});
    store.write("x");
    store.closeWriteChannel();
    if (!store.waitForFinished(10000) || store.exitCode() != 0)
        return false;
    QProcess::execute(QStringLiteral("secret-tool"), {"clear", "velx-test", "probe"});
    return true;
}

bool TestKeyring::startKeyring()
{
    // The keyring's files go under the temporary directory, so nothing in the user's own home is
    // read or written.
    const QString home = dir.filePath(QStringLiteral("home"));
    QDir().mkpath(home + "/data");
    QDir().mkpath(home + "/run");
    // The runtime directory is made owner-only, 0700.
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    keyring.setProcessEnvironment(env);
    // The daemon's standard error goes to the test's, while its standard input stays with this
    // QProcess for the unlock line.
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
                  {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring.waitForStarted(startMs)) {
        error = QStringLiteral("gnome-keyring-daemon: ") + keyring.errorString();
        return false;
    }
    // One empty line unlocks a new login keyring; without the line end none is made.
    keyring.write("\n");
    keyring.waitForBytesWritten(startMs);  // no event loop runs here to send it
    keyring.closeWriteChannel();

    // Nothing may ask the secret service before this daemon owns its name: the bus would
    // start another one, without the unlocked keyring.
    QDeadlineTimer deadline(startMs);
    bool owner = false;
    // Also ends when the daemon exits, instead of waiting out the deadline.
    while (!owner && !deadline.hasExpired() && keyring.state() == QProcess::Running) {
        owner = ownsSecretService();
        if (!owner)
            QThread::msleep(100);
    }
    if (!owner) {
        error = QStringLiteral("gnome-keyring-daemon did not take the secret service's name");
        return false;
    }
    // This wait shares the deadline above, so both waits together last at most startMs.
    bool ready = false;
    while (!ready && !deadline.hasExpired()) {
        ready = takesPassword();
        if (!ready)
            QThread::msleep(200);
    }
    if (!ready)
        error = QStringLiteral("gnome-keyring-daemon did not take a password");
    return ready;
}

// A second start() first ends the earlier daemons; available() fills error when a program is
// missing.
bool TestKeyring::start()
{
    stop();
    if (!available(&error))
        return false;
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    return startBus() && startKeyring();
}

// SIGCONT comes first so a stopped process can act on SIGTERM; one still running after 10 s is
// killed.
void TestKeyring::stopProcess(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(p.processId()), SIGCONT);
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// The keyring goes first, while the bus it is connected to still runs.
void TestKeyring::stop()
{
    stopProcess(keyring);
    stopProcess(bus);
}

} // namespace velxtest
