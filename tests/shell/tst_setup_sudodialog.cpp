#include "shell/setup_sudodialog.h"

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// A sudo stand-in first on PATH: records its arguments and keeps all it reads.
struct StandIn {
    QTemporaryDir dir;
    QByteArray oldPath = qgetenv("PATH");

    StandIn()
    {
        QFile sudo(dir.filePath("sudo"));
        sudo.open(QIODevice::WriteOnly);
        sudo.write("#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" >> \"$d/args\"\n"
                   "cat > \"$d/stdin\"\n");
        sudo.close();
        sudo.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
    }
    ~StandIn() { qputenv("PATH", oldPath); }

    QByteArray read(char const* name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

void press(SudoDialog& dialog, QString const& caption)
{
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == caption)
            button->click();
}

void type(SudoDialog& dialog, QString const& password)
{
    dialog.passwordEdit->setText(password);
    press(dialog, "Continue");
}

// What sudo read once its standard input is closed.
QByteArray stdinOf(StandIn const& standIn, QProcess& process)
{
    process.closeWriteChannel();
    if (!process.waitForFinished(5000))
        return "<still running>";
    return standIn.read("stdin");
}

} // namespace

class TestSetupSudoDialog : public QObject
{
    Q_OBJECT

private slots:
    void userName_data();
    void userName();
    void passwordOnlyAfterPrompt();
    void promptBeforePassword();
    void fieldClearedAndFocused();
    void cancelEndsWithZero();
};

void TestSetupSudoDialog::userName_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("username");
    QTest::addColumn<QString>("shown");
    QTest::newRow("USER") << QByteArray("anna") << QByteArray("bert") << "anna";
    QTest::newRow("USERNAME when USER is empty") << QByteArray() << QByteArray("bert") << "bert";
    QTest::newRow("neither") << QByteArray() << QByteArray() << "";
}

void TestSetupSudoDialog::userName()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, username);
    QFETCH(QString, shown);
    QByteArray const oldUser = qgetenv("USER");
    QByteArray const oldUsername = qgetenv("USERNAME");
    qputenv("USER", user);
    qputenv("USERNAME", username);
    SudoDialog dialog;
    qputenv("USER", oldUser);
    qputenv("USERNAME", oldUsername);
    QCOMPARE(dialog.userEdit->text(), shown);
    QVERIFY(dialog.userEdit->isReadOnly());
    QCOMPARE(dialog.passwordEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.windowTitle(), QString("Administrative Password"));
}

// The first Continue starts sudo with our prompt and sends nothing; each prompt takes
// one password; a second Continue starts nothing.
void TestSetupSudoDialog::passwordOnlyAfterPrompt()
{
    StandIn standIn;
    QProcess process;
    SudoDialog dialog;
    dialog.setProcess(&process, {"/tmp/driver.sh", "sm_parameters.sh"});
    type(dialog, "first");
    QVERIFY(process.waitForStarted(5000));
    type(dialog, "second");   // no prompt yet: replaces the first
    QTest::qWait(100);
    dialog.promptSeen();
    dialog.promptSeen();      // asked again: nothing typed since, nothing sent
    type(dialog, "third");    // answers the pending prompt at once
    type(dialog, "fourth");   // no prompt left: kept, never sent
    QCOMPARE(stdinOf(standIn, process), QByteArray("second\nthird\n"));
    QCOMPARE(standIn.read("args"), "-k\n-S\n-p\n" + SudoDialog::prompt().toUtf8()
                                       + "\n/tmp/driver.sh\nsm_parameters.sh\n");
    QVERIFY(!SudoDialog::prompt().contains('%'));
}

void TestSetupSudoDialog::promptBeforePassword()
{
    StandIn standIn;
    QProcess process;
    SudoDialog dialog;
    dialog.setProcess(&process, {"x"});
    dialog.promptSeen();   // before sudo runs: nothing to answer with, nothing sent
    type(dialog, "pw");    // starts sudo; its own prompt has not come yet
    QVERIFY(process.waitForStarted(5000));
    dialog.promptSeen();
    QCOMPARE(stdinOf(standIn, process), QByteArray("pw\n"));
}

void TestSetupSudoDialog::fieldClearedAndFocused()
{
    StandIn standIn;
    QProcess process;
    SudoDialog dialog;
    dialog.setProcess(&process, {"x"});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QVERIFY(dialog.passwordEdit->hasFocus());
    dialog.passwordEdit->setText("pw");
    press(dialog, "Continue");
    QVERIFY(dialog.passwordEdit->text().isEmpty());
    QVERIFY(dialog.passwordEdit->hasFocus());
    QVERIFY(dialog.isVisible());   // it never closes itself
    process.kill();
    process.waitForFinished(5000);
}

void TestSetupSudoDialog::cancelEndsWithZero()
{
    SudoDialog dialog;
    QTimer::singleShot(50, &dialog, [&dialog] { press(dialog, "Cancel"); });
    QCOMPARE(dialog.exec(), 0);
}

QTEST_MAIN(TestSetupSudoDialog)
#include "tst_setup_sudodialog.moc"
