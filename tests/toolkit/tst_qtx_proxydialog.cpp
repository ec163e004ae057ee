/*
 * Tests the qtx::ProxyDialog form, which edits the application-wide QNetworkProxy. Each test
 * builds a fresh dialog, drives its public child widgets directly (combo, host edit, port spin
 * box, login box) and checks either widget state or what QNetworkProxy::applicationProxy() holds
 * after apply or cancel. The dialog reads the application proxy on construction, so tests set that
 * proxy first when they need a given starting state.
 */
#include "toolkit/qtx_proxydialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

class TestProxyDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void form();
    void startsFromApplicationProxy_data();
    void startsFromApplicationProxy();
    void applyEnabled_data();
    void applyEnabled();
    void directConnectionHidesFields();
    void authentication();
    void applyWithoutAuthentication();
    void applyDirectConnection();
    void cancelLeavesProxy();
};

// Runs before every test function, so a proxy applied by one test never becomes the starting state
// of the next dialog.
void TestProxyDialog::init()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestProxyDialog::form()
{
    qtx::ProxyDialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Proxy settings"));
    QCOMPARE(dialog.minimumWidth(), 400);
    QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(dialog.typeCombo->count(), 4);
    const QStringList texts{"No proxy (direct connection)", "HTTP proxy", "HTTP caching proxy",
                            "SOCKS5 proxy"};
    // The item data equals the QNetworkProxy::ProxyType value of each entry, so the dialog can
    // hand the chosen data straight to QNetworkProxy.
    const QList<int> types{2, 3, 4, 1};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(dialog.typeCombo->itemText(i), texts.at(i));
        QCOMPARE(dialog.typeCombo->itemData(i).toInt(), types.at(i));
    }
    QCOMPARE(dialog.portSpin->maximum(), 9999);
    QCOMPARE(dialog.passwordEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.authBox->text(), QString("requires user autentification"));
    QCOMPARE(dialog.applyButton->text(), QString("apply"));
    QCOMPARE(dialog.cancelButton->text(), QString("cancel"));
    QCOMPARE(int(dialog.schemeLabel->alignment()), 134);
}

void TestProxyDialog::startsFromApplicationProxy_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("shownType");
    QTest::addColumn<int>("shownPort");
    // An application proxy of type NoProxy still preselects "HTTP proxy" and keeps its port, so
    // reopening the dialog offers the last values for editing.
    QTest::newRow("no proxy") << int(QNetworkProxy::NoProxy) << 8080 << "HTTP proxy" << 8080;
    // Qt keeps no host for a default proxy: the application proxy becomes "no proxy".
    QTest::newRow("default") << int(QNetworkProxy::DefaultProxy) << 3128 << "HTTP proxy" << 0;
    QTest::newRow("socks") << int(QNetworkProxy::Socks5Proxy) << 1080 << "SOCKS5 proxy" << 1080;
    QTest::newRow("caching") << int(QNetworkProxy::HttpCachingProxy) << 80
                             << "HTTP caching proxy" << 80;
    // The spin box clamps 12345 to its maximum of 9999 before the value is shown.
    QTest::newRow("port above range") << int(QNetworkProxy::HttpProxy) << 12345 << "HTTP proxy"
                                      << 9999;
}

void TestProxyDialog::startsFromApplicationProxy()
{
    QFETCH(int, type);
    QFETCH(int, port);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::ProxyType(type),
                                                     "proxy.example", quint16(port), "u", "p"));
    qtx::ProxyDialog dialog;
    QTEST(dialog.typeCombo->currentText(), "shownType");
    QTEST(dialog.portSpin->value(), "shownPort");
    QCOMPARE(dialog.hostEdit->text(), QNetworkProxy::applicationProxy().hostName());
    QVERIFY(!dialog.authBox->isChecked());
    // The construction-time enable state follows the port alone here, since every row uses the
    // same long host; the "default" row with port 0 starts disabled.
    QCOMPARE(dialog.applyButton->isEnabled(), dialog.portSpin->value() > 0);
}

void TestProxyDialog::applyEnabled_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("enabled");
    // Apply needs a trimmed host of at least three characters and a port of at least 1: "  ab  "
    // trims to two and fails, "abc" with port 1 passes.
    QTest::newRow("two letters") << "ab" << 8080 << false;
    QTest::newRow("three blanks") << "   " << 8080 << false;
    QTest::newRow("blanks around two letters") << "  ab  " << 8080 << false;
    QTest::newRow("three letters port 0") << "abc" << 0 << false;
    QTest::newRow("three letters port 1") << "abc" << 1 << true;
}

void TestProxyDialog::applyEnabled()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    qtx::ProxyDialog dialog;
    dialog.portSpin->setValue(port);
    dialog.hostEdit->setText(host);
    QTEST(dialog.applyButton->isEnabled(), "enabled");
    // The type plays no part.
    dialog.typeCombo->setCurrentIndex(3);
    QTEST(dialog.applyButton->isEnabled(), "enabled");
}

void TestProxyDialog::directConnectionHidesFields()
{
    qtx::ProxyDialog dialog;
    // isVisible() is false for every child until the top-level window is shown, so the visibility
    // checks below need show().
    dialog.show();
    dialog.authBox->click();
    QVERIFY(dialog.userEdit->isVisible());
    dialog.hostEdit->setText("ab");
    dialog.portSpin->setValue(80);
    dialog.typeCombo->setCurrentIndex(0);
    const QList<QWidget*> hidden{dialog.hostLabel, dialog.portLabel,    dialog.schemeLabel,
                                 dialog.hostEdit,  dialog.portSpin,     dialog.authBox,
                                 dialog.userLabel, dialog.passwordLabel, dialog.userEdit,
                                 dialog.passwordEdit};
    for (QWidget* w : hidden)
        QVERIFY(!w->isVisible());
    QVERIFY(dialog.typeCombo->isVisible());
    // The host and port rule still applies while those fields are hidden: "ab" is too short, so
    // even a direct connection cannot be applied.
    QVERIFY(!dialog.applyButton->isEnabled());
    // Back to a proxy type: the login fields follow the box again.
    dialog.typeCombo->setCurrentIndex(1);
    QVERIFY(dialog.hostEdit->isVisible());
    QVERIFY(dialog.userEdit->isVisible());
}

void TestProxyDialog::authentication()
{
    qtx::ProxyDialog dialog;
    dialog.show();
    QVERIFY(!dialog.userEdit->isVisible());
    QVERIFY(!dialog.passwordEdit->isVisible());
    dialog.authBox->click();
    QVERIFY(dialog.userLabel->isVisible() && dialog.userEdit->isVisible());
    QVERIFY(dialog.passwordLabel->isVisible() && dialog.passwordEdit->isVisible());

    dialog.hostEdit->setText(" proxy.example");
    // 12345 is clamped to 9999, which is the port that reaches the proxy.
    dialog.portSpin->setValue(12345);  // shown as 9999
    dialog.userEdit->setText("alice");
    dialog.passwordEdit->setText("secret");
    dialog.applyButton->click();
    // Clicking apply accepts the dialog, which sets result() without any event loop running.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    // No type was chosen, so the HTTP proxy entry preselected for a NoProxy start is applied.
    QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
    // The host is stored untrimmed, even though apply's enable rule trims it.
    QCOMPARE(proxy.hostName(), QString(" proxy.example"));  // as typed
    QCOMPARE(proxy.port(), quint16(9999));
    QCOMPARE(proxy.user(), QString("alice"));
    QCOMPARE(proxy.password(), QString("secret"));
}

void TestProxyDialog::applyWithoutAuthentication()
{
    qtx::ProxyDialog dialog;
    dialog.hostEdit->setText("proxy.example");
    dialog.portSpin->setValue(3128);
    dialog.typeCombo->setCurrentIndex(3);
    // Checking and then unchecking the box leaves typed credentials in the edits, and apply must
    // drop them while the box is unchecked.
    dialog.authBox->click();
    dialog.userEdit->setText("alice");
    dialog.passwordEdit->setText("secret");
    dialog.authBox->click();
    dialog.applyButton->click();
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::Socks5Proxy);
    QCOMPARE(proxy.port(), quint16(3128));
    QCOMPARE(proxy.user(), QString());
    QCOMPARE(proxy.password(), QString());
}

void TestProxyDialog::applyDirectConnection()
{
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128, "u", "p"));
    qtx::ProxyDialog dialog;
    // The host and port loaded from the application proxy satisfy the apply rule, so apply is
    // enabled despite the fields being hidden.
    dialog.typeCombo->setCurrentIndex(0);
    QVERIFY(dialog.applyButton->isEnabled());
    dialog.applyButton->click();
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::NoProxy);
    // Applying a direct connection clears host, port and user rather than carrying over the loaded
    // values.
    QCOMPARE(proxy.hostName(), QString());
    QCOMPARE(proxy.port(), quint16(0));
    QCOMPARE(proxy.user(), QString());
}

void TestProxyDialog::cancelLeavesProxy()
{
    const QNetworkProxy before(QNetworkProxy::HttpProxy, "proxy.example", 3128, "u", "p");
    QNetworkProxy::setApplicationProxy(before);
    qtx::ProxyDialog dialog;
    // A zero-delay timer fires only once exec() has started its event loop, so the edit and cancel
    // happen while the modal dialog is running; called directly, exec() would block.
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.hostEdit->setText("other.example");
        dialog.cancelButton->click();
    });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    // The host typed before cancelling must not reach the application proxy.
    QCOMPARE(QNetworkProxy::applicationProxy(), before);
}

QTEST_MAIN(TestProxyDialog)
#include "tst_qtx_proxydialog.moc"
