/*
 * Shows a proxy settings form whose fields start from the application-wide QNetworkProxy and, on
 * apply, writes a new application proxy built from them. setupDialog creates and lays out the
 * widgets and fills them from the current proxy before any signal is connected. It then wires the
 * checkbox, the buttons and the field signals, and runs the two visibility slots once so the first
 * view matches the loaded values. proxy_changed decides which fields show and whether apply is
 * enabled.
 */
#include "toolkit/qtx_proxydialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qtx {

ProxyDialog::ProxyDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setupDialog();
    setMinimumWidth(400);
    setWindowTitle("Proxy settings");
}

ProxyDialog::~ProxyDialog() = default;

void ProxyDialog::setupDialog()
{
    hostLabel = new QLabel("Proxy host");
    portLabel = new QLabel("Port");
    schemeLabel = new QLabel("<i>http://</i>");
    userLabel = new QLabel("User Id");
    passwordLabel = new QLabel("Password");
    typeCombo = new QComboBox;
    hostEdit = new QLineEdit;
    portSpin = new QSpinBox;
    userEdit = new QLineEdit;
    passwordEdit = new QLineEdit;
    passwordEdit->setEchoMode(QLineEdit::Password);
    authBox = new QCheckBox("requires user autentification");
    applyButton = new QPushButton("apply");
    cancelButton = new QPushButton("cancel");

    // Each item carries its QNetworkProxy type as int data, and currentType reads that data rather
    // than the index; fillFromApplicationProxy relies on NoProxy being at index 0.
    typeCombo->addItem("No proxy (direct connection)", int(QNetworkProxy::NoProxy));
    typeCombo->addItem("HTTP proxy", int(QNetworkProxy::HttpProxy));
    typeCombo->addItem("HTTP caching proxy", int(QNetworkProxy::HttpCachingProxy));
    typeCombo->addItem("SOCKS5 proxy", int(QNetworkProxy::Socks5Proxy));

    // The form's own value 134: the right, horizontal-centre and vertical-centre bits.
    schemeLabel->setAlignment(Qt::Alignment(134));
    // Ports above 9999 cannot be entered; fillFromApplicationProxy clamps a larger loaded port, so
    // 10080 becomes 9999.
    portSpin->setRange(0, 9999);
    portSpin->setAlignment(Qt::AlignRight);

    auto* proxyGrid = new QGridLayout;
    proxyGrid->setContentsMargins(0, 0, 0, 0);
    proxyGrid->setColumnStretch(0, 0);
    proxyGrid->setColumnStretch(1, 100);
    proxyGrid->setColumnStretch(2, 1);
    proxyGrid->addWidget(new QLabel("Proxy type"), 0, 0);
    proxyGrid->addWidget(typeCombo, 0, 1);
    proxyGrid->addWidget(new QLabel(" "), 0, 2);
    proxyGrid->addWidget(new QLabel, 1, 0);
    proxyGrid->addWidget(hostLabel, 1, 1);
    proxyGrid->addWidget(portLabel, 1, 2);
    proxyGrid->addWidget(schemeLabel, 2, 0);
    proxyGrid->addWidget(hostEdit, 2, 1);
    proxyGrid->addWidget(portSpin, 2, 2);

    auto* authGrid = new QGridLayout;
    authGrid->setContentsMargins(0, 0, 0, 0);
    authGrid->setColumnStretch(0, 1);
    authGrid->setColumnStretch(1, 10);
    authGrid->setColumnStretch(2, 100);
    authGrid->addWidget(authBox, 0, 0, 1, 2);
    authGrid->addWidget(new QLabel, 0, 2);
    authGrid->addWidget(userLabel, 1, 0);
    authGrid->addWidget(userEdit, 1, 1);
    authGrid->addWidget(new QLabel, 1, 2);
    authGrid->addWidget(passwordLabel, 2, 0);
    authGrid->addWidget(passwordEdit, 2, 1);
    authGrid->addWidget(new QLabel, 2, 2);

    auto* frame = new QFrame;
    frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    frame->setLineWidth(2);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->addLayout(proxyGrid);
    frameLayout->addSpacing(20);
    frameLayout->addLayout(authGrid);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QLabel, 100);
    buttons->addWidget(applyButton, 1);
    buttons->addWidget(cancelButton, 1);
    buttons->addWidget(new QLabel, 100);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);

    // Filling runs before the connects below, so setting the combo and the spin box here fires no
    // slot; the explicit calls at the end then bring the view in line once.
    fillFromApplicationProxy();

    connect(authBox, &QCheckBox::clicked, this, &ProxyDialog::show_authentification);
    connect(applyButton, &QPushButton::clicked, this, &ProxyDialog::apply);
    connect(cancelButton, &QPushButton::clicked, this, &ProxyDialog::reject);
    // The cast picks the no-argument overload, since textChanged carries a QString that neither
    // overload takes.
    connect(hostEdit, &QLineEdit::textChanged, this,
            static_cast<void (ProxyDialog::*)()>(&ProxyDialog::proxy_changed));
    connect(portSpin, QOverload<int>::of(&QSpinBox::valueChanged), this,
            QOverload<int>::of(&ProxyDialog::proxy_changed));
    connect(typeCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            QOverload<int>::of(&ProxyDialog::proxy_changed));
    show_authentification();
    proxy_changed(0);
}

void ProxyDialog::fillFromApplicationProxy()
{
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    hostEdit->setText(proxy.hostName());
    portSpin->setValue(qBound(portSpin->minimum(), int(proxy.port()), portSpin->maximum()));
    int index = typeCombo->findData(int(proxy.type()));
    // findData gives -1 for a type that is not in the combo, such as DefaultProxy, and 0 for
    // NoProxy, so both show HTTP proxy instead; a loaded direct connection therefore opens with
    // the proxy fields visible.
    if (index <= 0)
        index = typeCombo->findData(int(QNetworkProxy::HttpProxy));
    typeCombo->setCurrentIndex(index);
    authBox->setChecked(false);
}

int ProxyDialog::currentType() const
{
    return typeCombo->currentData().toInt();
}

void ProxyDialog::show_authentification()
{
    const bool on = authBox->isChecked();
    userLabel->setVisible(on);
    userEdit->setVisible(on);
    passwordLabel->setVisible(on);
    passwordEdit->setVisible(on);
}

void ProxyDialog::proxy_changed()
{
    // Apply needs a host of at least three characters after simplified() and a port above zero,
    // whatever the type; for example, host " ab " simplifies to "ab" and keeps apply disabled.
    applyButton->setEnabled(hostEdit->text().simplified().length() > 2 && portSpin->value() > 0);
    const QList<QWidget*> proxyFields{hostLabel, portLabel, schemeLabel,
                                      hostEdit,  portSpin,  authBox};
    const bool direct = currentType() == QNetworkProxy::NoProxy;
    for (QWidget* w : proxyFields)
        w->setVisible(!direct);
    // With a proxy, the user fields follow the checkbox; with a direct connection they are hidden
    // even if the checkbox stays checked.
    if (!direct) {
        show_authentification();
        return;
    }
    for (QWidget* w : QList<QWidget*>{userLabel, passwordLabel, userEdit, passwordEdit})
        w->hide();
}

void ProxyDialog::proxy_changed(int)
{
    proxy_changed();
}

void ProxyDialog::apply()
{
    const auto type = static_cast<QNetworkProxy::ProxyType>(currentType());
    // Starts with no host and port 0, so a direct connection carries none of the typed values;
    // user and password are set only when the checkbox is ticked.
    QNetworkProxy proxy(type, QString(), 0);
    if (proxy.type() != QNetworkProxy::NoProxy) {
        proxy.setHostName(hostEdit->text());
        proxy.setPort(quint16(portSpin->value()));
        if (authBox->isChecked()) {
            proxy.setUser(userEdit->text());
            proxy.setPassword(passwordEdit->text());
        }
    }
    // Replaces the proxy used by later network connections in the whole application, then closes
    // the dialog as accepted.
    QNetworkProxy::setApplicationProxy(proxy);
    accept();
}

} // namespace qtx
