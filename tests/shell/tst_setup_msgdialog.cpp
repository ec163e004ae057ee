/*
 * Checks CSetupMsgDialog, a non-modal window titled "Information" that collects notices. Each
 * added message becomes its own paragraph. Brace tags such as {b}, {i} and {br} are shown as
 * formatting even when the first tag comes after plain text. Closing only hides the window, so
 * later notices are appended to the earlier ones.
 */
#include "shell/setup_msgdialog.h"

#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

class TestSetupMsgDialog : public QObject
{
    Q_OBJECT

private slots:
    void noticesAreParagraphsBelowTheBlank_data();
    void noticesAreParagraphsBelowTheBlank();
    void closeHidesAndKeepsNotices();
};

void TestSetupMsgDialog::noticesAreParagraphsBelowTheBlank_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<bool>("bold");
    // getMessage starts with " \n" and separates notices with an empty line; {br} becomes a line
    // break, and in the next row a plain newline inside a notice reads as a space, so "l1\nl2"
    // gives "l1 l2".
    QTest::newRow("brace mark-up is shown formatted")
        << "{b}Update 004 notice:{/b}{br}restart" << "second"
        << " \nUpdate 004 notice:\nrestart\n\nsecond\n" << true;
    // The first tag comes late: guessing the format from it would show "<br>" as text.
    QTest::newRow("mark-up after plain text is still mark-up")
        << "l1\nl2, then {i}this{/i}" << "second" << " \nl1 l2, then this\n\nsecond\n" << false;
}

void TestSetupMsgDialog::noticesAreParagraphsBelowTheBlank()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, plain);
    QFETCH(bool, bold);
    QWidget parent;
    CSetupMsgDialog dialog(&parent);
    QVERIFY(!dialog.isModal());
    QCOMPARE(dialog.windowTitle(), QString("Information"));
    dialog.addMessage(first);
    dialog.addMessage(second);
    QCOMPARE(dialog.getMessage(), plain);
    QVERIFY(!dialog.textView->toPlainText().contains("<br>"));
    // toHtml marks bold text as font-weight:600, so this shows whether {b} took effect.
    QCOMPARE(dialog.textView->toHtml().contains("font-weight:600"), bold);
}

void TestSetupMsgDialog::closeHidesAndKeepsNotices()
{
    QWidget parent;
    CSetupMsgDialog dialog(&parent);
    dialog.addMessage("one");
    dialog.show();
    QVERIFY(dialog.isVisible());
    dialog.closeButton->click();
    QVERIFY(dialog.isHidden());
    dialog.addMessage("two");
    dialog.show();
    QCOMPARE(dialog.getMessage(), QString(" \none\n\ntwo\n"));
}

QTEST_MAIN(TestSetupMsgDialog)
#include "tst_setup_msgdialog.moc"
