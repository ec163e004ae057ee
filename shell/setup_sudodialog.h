#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <QStringList>

class QLineEdit;
class QProcess;

// Asks for the administrator password of an elevated run through sudo. The first
// Continue starts sudo with a prompt of our own; a password goes to sudo's standard
// input only after that prompt has appeared on its standard error (the caller, which
// reads that channel, reports it with promptSeen()), so it can never reach the script.
// The caller closes the dialog once the script runs or sudo has ended.
class SudoDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SudoDialog(QWidget* parent = nullptr);
    ~SudoDialog() override;

    void setProcess(QProcess* process, QStringList arguments);

    // The prompt sudo is given with -p; it holds no '%', so sudo prints it unchanged.
    static QString prompt();
    // The full argument list for sudo: -k -S -p <prompt> and the caller's arguments.
    QStringList sudoArguments() const;

    // sudo has printed its prompt: the password typed last (if any) goes now;
    // otherwise the next Continue sends at once.
    void promptSeen();

    QLineEdit* userEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QProcess* process = nullptr;   // the caller's
    QStringList arguments;

private slots:
    // Not named accepted()/rejected(): those are QDialog's signals.
    void continuePressed();
    void cancelPressed();

private:
    void sendPassword();
    void wipePassword();

    QByteArray password;       // typed, not yet sent; wiped after use
    bool havePassword = false;
    int promptsPending = 0;    // prompts seen that no password has answered yet
};
