#include "support/modal_answerer.h"
#include "support/privatenet.h"
#include "support/testca.h"
#include "support/testkeyring.h"
#include "support/testnginx.h"
#include "support/testsquid.h"
#include "update_demo.h"

#include "shell/setup_base.h"
#include "shell/setup_window.h"
#include "toolkit/qtx_proxydialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using velxtest::PrivateNet;

// The proxy road against a real squid with basic authentication: the window's proxy
// question after the proxy refused the login, with the password kept in a real
// gnome-keyring-daemon, and the update road's check and auto runs through http_proxy.
// Everything runs in a private network namespace where the test host is 127.0.0.1.
class TestSetupProxyRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void wrongStoredPasswordIsAskedAgain();
    void refusedTunnelAsksForTheProxy();
    void updateRunsThroughHttpProxy_data();
    void updateRunsThroughHttpProxy();

private:
    QString serverUrl(QString const& path) const
    {
        return QStringLiteral("http://%1:%2/%3")
            .arg(QLatin1String(PrivateNet::testHost))
            .arg(nginx.httpPort())
            .arg(path);
    }
    // squid refuses every tunnel to this server.
    QString tunnelledUrl(QString const& path) const
    {
        return QStringLiteral("https://%1:%2/%3")
            .arg(QLatin1String(PrivateNet::testHost))
            .arg(nginx.httpsPort())
            .arg(path);
    }
    QString settingsFile() const { return config.path() + "/VELX/velxpm.conf"; }
    QNetworkProxy squidProxy(QString const& password) const
    {
        return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", squid.port(), proxyUser, password);
    }

    QTemporaryDir config;
    QTemporaryDir www;
    QTemporaryDir work;
    velxtest::TestCa ca;
    velxtest::TestNginx nginx;
    velxtest::TestSquid squid;
    velxtest::TestKeyring keyring;
    updatedemo::Demo demo;
    updatedemo::Runner runner;
    QString demoError;  // empty once the demo is made

    // http_proxy takes the login as it stands: no ':' or '@' in it.
    const QString proxyUser = QStringLiteral("velx");
    const QString proxyPassword = QStringLiteral("right-proxy-pw");
};

namespace {

// Answers message boxes as ModalAnswerer does and the proxy dialog through fill.
class ProxyAnswerer : public velxtest::ModalAnswerer
{
public:
    explicit ProxyAnswerer(std::function<void(qtx::ProxyDialog*)> fill)
        : velxtest::ModalAnswerer(10), fill(std::move(fill))
    {
    }
    int dialogs = 0;

protected:
    bool answerOther(QWidget* modal) override
    {
        auto* dialog = qobject_cast<qtx::ProxyDialog*>(modal);
        if (!dialog)
            return false;
        ++dialogs;
        fill(dialog);
        return true;
    }

private:
    std::function<void(qtx::ProxyDialog*)> fill;
};

const QByteArray titleTask = "<task><page template=\"title\"><next>1</next></page></task>";

} // namespace

void TestSetupProxyRoad::initTestCase()
{
    VELX_REQUIRE_PRIVATE_NET();
    QString why;
    if (!velxtest::TestSquid::available(&why) || !velxtest::TestKeyring::available(&why))
        VELX_SKIP_UNLESS_CI(why);
    QVERIFY(config.isValid() && www.isValid() && work.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QVERIFY2(keyring.start(), qPrintable(keyring.errorText()));

    QVERIFY(QDir().mkpath(www.filePath("setup")));
    QFile task(www.filePath("setup/sm_task.xml"));
    QVERIFY(task.open(QIODevice::WriteOnly) && task.write(titleTask) == titleTask.size());
    task.close();

    // The update demo needs the program; without it only the window's cases run.
    const QString bin = qEnvironmentVariable("VELXPM_BIN");
    demoError = bin.isEmpty() ? QStringLiteral("VELXPM_BIN is not set: the executable is not built")
                              : updatedemo::prepareDemoRuns(work, bin, demo, runner);
    const QString demoConfig = demoError.isEmpty()
                                   ? QStringLiteral("location /demo/ { alias %1/; }").arg(demo.root)
                                   : QString();
    QVERIFY2(ca.create(QStringLiteral("velx test CA"), {QLatin1String(PrivateNet::testHost)}),
             qPrintable(ca.errorText()));
    QVERIFY(ca.trustInProcess());
    QVERIFY2(nginx.start(www.path(), &ca, demoConfig), qPrintable(nginx.errorText()));
    squid.refuseTunnelsTo(nginx.httpsPort());
    QVERIFY2(squid.start(proxyUser, proxyPassword), qPrintable(squid.errorText()));
}

void TestSetupProxyRoad::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// The stored proxy's password is wrong, and so is the first one the user types: the
// question comes after each refusal until the right one is given; that one is kept in
// the secret store, never in the settings, and the next run applies it.
void TestSetupProxyRoad::wrongStoredPasswordIsAskedAgain()
{
    QFile::remove(settingsFile());
    {
        CSetupBase earlier(SetupMode, false, QString());
        QNetworkProxy::setApplicationProxy(squidProxy("password of last year"));
        earlier.writeProxyAuthentication();
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const int logStart = squid.accessLog().size();

    QStringList typed{"still-wrong", proxyPassword};
    QStringList shown;  // host and port each dialog started from
    ProxyAnswerer answerer([&](qtx::ProxyDialog* dialog) {
        shown << dialog->hostEdit->text() + ':' + QString::number(dialog->portSpin->value());
        dialog->authBox->setChecked(true);
        dialog->userEdit->setText(proxyUser);
        dialog->passwordEdit->setText(typed.isEmpty() ? QString() : typed.takeFirst());
        dialog->applyButton->click();
    });
    answerer.answers["Connection error"] = QMessageBox::Yes;

    auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().password(), QString("password of last year"));
    w->setBaseURL(QUrl(serverUrl("setup")));
    w->show();
    // Ends early on any box but the question, and on a question that keeps coming.
    const auto onlyQuestions = [&] {
        for (QString const& box : qAsConst(answerer.boxes))
            if (!box.contains("may relate to proxy settings"))
                return false;
        return answerer.boxes.size() <= 3;
    };
    const bool ended = QTest::qWaitFor([&] { return w->pagesCreated() || !onlyQuestions(); }, 60000);
    QVERIFY2(ended && w->pagesCreated(),
             qPrintable(answerer.boxes.join("\n") + "\n" + squid.accessLog().mid(logStart)));
    QCOMPARE(answerer.titles, QStringList({"Connection error", "Connection error"}));
    for (QString const& box : qAsConst(answerer.boxes)) {
        QVERIFY2(box.contains("may relate to proxy settings"), qPrintable(box));
        QVERIFY2(box.contains("Proxy requires authentication"), qPrintable(box));
    }
    QCOMPARE(answerer.dialogs, 2);
    // Each dialog starts from the proxy in force.
    const QString proxyText = "127.0.0.1:" + QString::number(squid.port());
    QCOMPARE(shown, QStringList({proxyText, proxyText}));
    QVERIFY(answerer.unexpected.isEmpty());
    QVERIFY(w->titlePage);
    w.reset();

    // squid refused the two wrong logins and let the right one through.
    const QByteArray log = squid.accessLog().mid(logStart);
    const QByteArray target = serverUrl("setup/sm_task.xml").toLatin1();
    QVERIFY2(log.count("TCP_DENIED/407") >= 2, log.constData());
    QVERIFY2(log.contains("/200 ") && log.contains(target + ' ' + proxyUser.toLatin1() + ' '),
             log.constData());

    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY(!stored.contains(proxyPassword.toUtf8()));
    QVERIFY(!stored.contains(scramble(proxyPassword).toUtf8()));
    QVERIFY(!stored.contains("pxw"));
    QSettings settings("VELX", "velxpm");
    QCOMPARE(settings.value("proxy").toString(), QString("127.0.0.1"));
    QCOMPARE(settings.value("port").toInt(), int(squid.port()));
    QCOMPARE(descramble(settings.value("pxu").toString()), proxyUser);

    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    CSetupBase next(CheckSilentMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().password(), proxyPassword);
    QCOMPARE(QNetworkProxy::applicationProxy().user(), proxyUser);
}

// The stored proxy refuses the tunnel to the https server: the window asks for the
// proxy, the user chooses a direct connection, the task arrives, and the next run
// applies no proxy.
void TestSetupProxyRoad::refusedTunnelAsksForTheProxy()
{
    QFile::remove(settingsFile());
    {
        CSetupBase earlier(SetupMode, false, QString());
        QNetworkProxy::setApplicationProxy(squidProxy(proxyPassword));
        earlier.writeProxyAuthentication();
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const int logStart = squid.accessLog().size();

    ProxyAnswerer answerer([](qtx::ProxyDialog* dialog) {
        dialog->typeCombo->setCurrentIndex(dialog->typeCombo->findText("No proxy (direct connection)"));
        dialog->applyButton->click();
    });
    answerer.answers["Connection error"] = QMessageBox::Yes;

    auto w = std::make_unique<CSetupWindow>(true, SetupMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().port(), squid.port());
    w->setBaseURL(QUrl(tunnelledUrl("setup")));
    w->show();
    // Ends early on any box but the one question.
    const auto onlyTheQuestion = [&] {
        return answerer.boxes.isEmpty()
               || (answerer.boxes.size() == 1 && answerer.boxes.first().contains("may relate to proxy settings"));
    };
    const bool ended = QTest::qWaitFor([&] { return w->pagesCreated() || !onlyTheQuestion(); }, 60000);
    QVERIFY2(ended && w->pagesCreated(),
             qPrintable(answerer.boxes.join("\n") + "\n" + squid.accessLog().mid(logStart)));
    QCOMPARE(answerer.titles, QStringList({"Connection error"}));
    const QString box = answerer.boxes.first();
    QVERIFY2(box.contains("may relate to proxy settings") && box.contains("Proxy denied connection"),
             qPrintable(box));
    QCOMPARE(answerer.dialogs, 1);
    QVERIFY(answerer.unexpected.isEmpty());
    QVERIFY(w->titlePage);
    w.reset();

    const QByteArray log = squid.accessLog().mid(logStart);
    const QByteArray tunnel = QByteArray(PrivateNet::testHost) + ':' + QByteArray::number(nginx.httpsPort());
    QVERIFY2(log.contains("TCP_DENIED/403 ") && log.contains(" CONNECT " + tunnel + ' '), log.constData());
    QCOMPARE(QSettings("VELX", "velxpm").value("ptype").toInt(), int(QNetworkProxy::NoProxy));
    CSetupBase next(CheckSilentMode, false, QString());
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
}

void TestSetupProxyRoad::updateRunsThroughHttpProxy_data()
{
    QTest::addColumn<QString>("run");       // "-check-silent" or "-auto"
    QTest::addColumn<QString>("login");     // before the "@" of http_proxy; empty: none
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("checkFile");
    QTest::addColumn<QStringList>("installed");  // restore list afterwards
    QTest::addColumn<bool>("tunnel");            // the https server, whose tunnel squid refuses
    QTest::addColumn<QString>("said");           // the proxy's error an auto run reports

    const QStringList asMade{"001"};
    const QString login = "velx:right-proxy-pw";
    const QString noAuth = "Proxy requires authentication";
    QTest::newRow("check, right password") << "-check-silent" << login << 2
                                           << QByteArray("2 3") << asMade << false << QString();
    QTest::newRow("check, wrong password") << "-check-silent" << "velx:wrong" << 255
                                           << QByteArray("-1") << asMade << false << noAuth;
    QTest::newRow("check, no login") << "-check-silent" << "" << 255 << QByteArray("-1") << asMade
                                     << false << noAuth;
    QTest::newRow("check, tunnel refused") << "-check-silent" << login << 255 << QByteArray("-1")
                                           << asMade << true << "Proxy denied connection";
    QTest::newRow("auto, right password") << "-auto" << login << 0 << QByteArray()
                                          << QStringList{"001", "002", "003"} << false << QString();
    QTest::newRow("auto, wrong password") << "-auto" << "velx:wrong" << 255 << QByteArray()
                                          << asMade << false << noAuth;
    QTest::newRow("auto, no login") << "-auto" << "" << 255 << QByteArray() << asMade << false << noAuth;
    QTest::newRow("auto, tunnel refused") << "-auto" << login << 255 << QByteArray() << asMade
                                          << true << "Proxy denied connection";
}

void TestSetupProxyRoad::updateRunsThroughHttpProxy()
{
    if (!demoError.isEmpty())
        QSKIP(qPrintable(demoError));
    QFETCH(QString, run);
    QFETCH(QString, login);
    QFETCH(int, code);
    QFETCH(QByteArray, checkFile);
    QFETCH(QStringList, installed);
    QFETCH(bool, tunnel);
    QFETCH(QString, said);
    const QString mode = "server";
    QVERIFY(demo.reset(mode));
    const QString check = work.filePath("check.txt");
    QFile::remove(check);

    updatedemo::Runner through = runner;
    const QString at = login.isEmpty() ? QString() : login + '@';
    through.env.insert("http_proxy", "http://" + at + "127.0.0.1:" + QString::number(squid.port()) + '/');
    const int logStart = squid.accessLog().size();
    const QString base = "demo/" + mode + "/update";
    const QStringList args{"-uri", tunnel ? tunnelledUrl(base) : serverUrl(base), run};
    const updatedemo::RunResult r = through.run(
        demo.program(mode), run == "-check-silent" ? args + QStringList{check} : args, 120000);
    QVERIFY2(r.finished, r.output.constData());
    QCOMPARE(r.exitCode, code);
    if (!checkFile.isEmpty())
        QCOMPARE(updatedemo::readAll(check), checkFile);
    QCOMPARE(updatedemo::restoreIds(demo.restore(mode)), installed);
    QVERIFY2(!r.output.contains("right-proxy-pw") && !r.output.contains("velx:wrong"),
             r.output.constData());

    const QStringList d = treesnap::diff(demo.expected(mode, installed.last()),
                                         updatedemo::installedTree(demo.install(mode)));
    QVERIFY2(d.isEmpty(), qPrintable(d.join('\n')));

    const QByteArray log = squid.accessLog().mid(logStart);
    const QByteArray asked = tunnel ? " CONNECT " + QByteArray(PrivateNet::testHost) + ':'
                                          + QByteArray::number(nginx.httpsPort()) + ' '
                                    : " GET " + serverUrl(base + "/sm_task.xml").toLatin1();
    QVERIFY2(log.contains(asked), (log + r.output).constData());
    const bool refused = code == 255;
    if (!refused) {
        // The first request of a connection goes without the login and gets 407 (the
        // network layer offers it only then); none with the login is refused.
        QVERIFY2(!log.contains(' ' + proxyUser.toLatin1() + " HIER_NONE"), log.constData());
        if (run == "-auto")  // the bundles came through the proxy too
            QVERIFY2(log.contains(".pck " + proxyUser.toLatin1() + ' '), log.constData());
    }
    if (run == "-check-silent") {
        QCOMPARE(r.output, QByteArray());  // silent, also when it fails
    } else if (refused) {
        // An auto run asks its question on the console, which answers it, and ends.
        QVERIFY2(r.output.contains(said.toLatin1()), r.output.constData());
        QVERIFY2(r.output.contains("may relate to proxy"), r.output.constData());
        QVERIFY2(!r.output.contains("try again later"), r.output.constData());
    }
}

// The namespaces belong to the thread that makes them: enter them before Qt starts any.
// Nothing may reach the session bus of whoever runs the tests: the test makes its own.
int main(int argc, char** argv)
{
    PrivateNet::enter({QLatin1String(PrivateNet::testHost)});
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    TestSetupProxyRoad test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_proxyroad.moc"
