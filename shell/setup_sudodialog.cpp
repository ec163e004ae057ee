/*
 * Collects the administrator password for a run through sudo and writes it to the caller's
 * process. Continue stores the typed password and starts sudo if it is not running; otherwise it
 * sends the password only when a prompt is pending. promptSeen counts prompts and sends a stored
 * password at once. A password is sent at most once, and it is wiped after sending, on Cancel and
 * in the destructor.
 */
#include "shell/setup_sudodialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <cstdlib>

namespace {

QString userName()
{
    // USER is tried first, then USERNAME; the result is empty when neither is set.
    QString name = QString::fromLocal8Bit(qgetenv("USER"));
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("USERNAME"));
    return name;
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        std::fill(bytes.data(), bytes.data() + bytes.size(), char(0));
    bytes.clear();
}

void wipe(QString& text)
{
    if (!text.isEmpty())
        text.fill(QChar(0));
    text.clear();
}

} // namespace

SudoDialog::SudoDialog(QWidget* parent)
    : QDialog(parent)
{
    setModal(true);
    setWindowTitle(QStringLiteral("Administrative Password"));

    auto* grid = new QGridLayout(this);
    userEdit = new QLineEdit(userName(), this);
    userEdit->setReadOnly(true);
    auto* userLabel = new QLabel(QStringLiteral("Username"), this);
    userLabel->setBuddy(userEdit);
    passwordEdit = new QLineEdit(this);
    passwordEdit->setEchoMode(QLineEdit::Password);
    auto* passwordLabel = new QLabel(QStringLiteral("Password"), this);
    passwordLabel->setBuddy(passwordEdit);
    grid->addWidget(userLabel, 0, 0);
    grid->addWidget(userEdit, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(passwordEdit, 1, 1);

    auto* row = new QHBoxLayout;
    auto* continueButton = new QPushButton(QStringLiteral("Continue"), this);
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    continueButton->setDefault(true);
    row->addStretch(100);
    row->addWidget(continueButton, 1);
    row->addWidget(cancelButton, 1);
    grid->addLayout(row, 2, 0, 1, 2);

    connect(continueButton, &QPushButton::clicked, this, &SudoDialog::continuePressed);
    connect(cancelButton, &QPushButton::clicked, this, &SudoDialog::cancelPressed);
    passwordEdit->setFocus();
}

SudoDialog::~SudoDialog()
{
    wipePassword();
}

void SudoDialog::setProcess(QProcess* p, QStringList args)
{
    process = p;
    arguments = args;
}

QString SudoDialog::prompt()
{
    return QStringLiteral("[velxpm] administrator password: ");
}

QStringList SudoDialog::sudoArguments() const
{
    // -k makes sudo ignore cached credentials, so it always prompts; -S reads the password from
    // standard input; -p sets the prompt text. For example, arguments {"sh", "x"} give -k -S -p
    // <prompt> sh x.
    return QStringList{QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("-p"),
                       prompt()}
           + arguments;
}

void SudoDialog::continuePressed()
{
    QString typed = passwordEdit->text();
    passwordEdit->clear();
    passwordEdit->setFocus();
    // An earlier password that was never sent is wiped, so only the latest typing can be sent.
    wipePassword();
    password = typed.toLocal8Bit();
    wipe(typed);
    havePassword = true;
    if (!process)
        return;
    if (process->state() == QProcess::NotRunning) {
        // A freshly started sudo has printed no prompt yet, so counts left over from an earlier
        // process must not trigger a send.
        promptsPending = 0;
        process->start(QStringLiteral("sudo"), sudoArguments(), QIODevice::ReadWrite);
        return;
    }
    // With no prompt pending, the password waits until promptSeen is called.
    if (promptsPending > 0)
        sendPassword();
}

void SudoDialog::cancelPressed()
{
    wipePassword();
    // Result 0 is QDialog::Rejected.
    done(0);
}

void SudoDialog::promptSeen()
{
    ++promptsPending;
    if (havePassword)
        sendPassword();
}

void SudoDialog::sendPassword()
{
    if (process && process->state() != QProcess::NotRunning) {
        password.append('\n');
        process->write(password);
    }
    // The prompt counts as answered even when the process has already ended and nothing was
    // written.
    --promptsPending;
    wipePassword();
}

void SudoDialog::wipePassword()
{
    wipe(password);
    havePassword = false;
}
