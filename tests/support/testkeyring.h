#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velxtest {

// A secret store of the test's own: a session bus at a socket in a temporary folder and
// a real gnome-keyring-daemon on it with a login keyring unlocked by an empty password.
// start() points DBUS_SESSION_BUS_ADDRESS of this process at that bus, so call it before
// anything in the process talks to a session bus. Both daemons are stopped by their
// process ids when the object goes.
class TestKeyring
{
public:
    TestKeyring();
    ~TestKeyring();
    TestKeyring(TestKeyring const&) = delete;
    TestKeyring& operator=(TestKeyring const&) = delete;

    bool start();
    void stop();
    QString errorText() const { return error; }
    QString busAddress() const { return address; }

    // Whether dbus-daemon, gnome-keyring-daemon, dbus-send and secret-tool are there.
    static bool available(QString* why);

private:
    bool startBus();
    bool startKeyring();
    bool ownsSecretService() const;
    bool takesPassword() const;
    static void stopProcess(QProcess& p);

    QTemporaryDir dir;
    QProcess bus;
    QProcess keyring;
    QString address;
    QString error;
};

} // namespace velxtest
