/*
 * Tests CSetupDirDelDialog, a modal dialog that lists directories in a one-column qtx::Table with
 * a hidden header. Paths to replace come first, as rows that cannot be changed and are ticked on
 * Continue and unticked on cancel. Old paths follow as rows the user may tick. lookup fills the
 * rows. Continue, Cancel, Escape or closing the window end the dialog and set cancelled.
 * getDirDelList then returns the ticked paths. rowsOf turns the table into marked strings for
 * comparison.
 */
#include "pages/setup_dirdeldialog.h"
#include "toolkit/qtx_table.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableWidgetItem>
#include <QTimer>
#include <QtTest>

namespace {

// Rows as "path" (unticked), "path+" (ticked, changeable), "path*" (ticked, fixed),
// "path!" (unticked, fixed).
QStringList rowsOf(qtx::Table const* table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QTableWidgetItem const* item = table->item(r, 0);
        QString text = item->text();
        // Flags matching neither expected set give "?", so any other flag mix makes the comparison
        // fail.
        if (item->flags() == Qt::NoItemFlags)
            text += item->checkState() == Qt::Checked ? QStringLiteral("*") : QStringLiteral("!");
        else if (item->flags() == (Qt::ItemIsUserCheckable | Qt::ItemIsEnabled))
            text += item->checkState() == Qt::Checked ? QStringLiteral("+") : QString();
        else
            text += QStringLiteral("?");
        rows << text;
    }
    return rows;
}

} // namespace

class TestSetupDirDelDialog : public QObject
{
    Q_OBJECT

private slots:
    void rowsAndResults_data();
    void rowsAndResults();
    void closedWithoutButton_data();
    void closedWithoutButton();
    void continueFollowsTicks();
};

// The lists, which old rows the user ticks, the button; the rows and the results.
void TestSetupDirDelDialog::rowsAndResults_data()
{
    QTest::addColumn<QStringList>("replace");
    QTest::addColumn<QStringList>("old");
    QTest::addColumn<QList<int>>("ticks");
    QTest::addColumn<bool>("pressContinue");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("result");

    const QStringList replace{"/opt/velx-7.1", "/opt/velx-doc"};
    const QStringList old{"/opt/velx-6.0", "/opt/velx-6.5", "/opt/velx-7.0"};
    QTest::newRow("only replaced, continue")
        << replace << QStringList() << QList<int>() << true
        << QStringList{"/opt/velx-7.1*", "/opt/velx-doc*"} << replace;
    // Cancel leaves even the fixed rows unticked, so nothing is returned.
    QTest::newRow("only replaced, cancel")
        << replace << QStringList() << QList<int>() << false
        << QStringList{"/opt/velx-7.1!", "/opt/velx-doc!"} << QStringList();
    QTest::newRow("only old, none ticked")
        << QStringList() << old << QList<int>() << true << old << QStringList();
    // Ticks count over the whole table, so rows 2 and 4 are the first and third old paths.
    QTest::newRow("both, two old ticked")
        << replace << old << QList<int>{2, 4} << true
        << QStringList{"/opt/velx-7.1*", "/opt/velx-doc*", "/opt/velx-6.0+", "/opt/velx-6.5",
                       "/opt/velx-7.0+"}
        << QStringList{"/opt/velx-7.1", "/opt/velx-doc", "/opt/velx-6.0", "/opt/velx-7.0"};
    QTest::newRow("both, ticks then cancel")
        << replace << old << QList<int>{3} << false
        << QStringList{"/opt/velx-7.1!", "/opt/velx-doc!", "/opt/velx-6.0", "/opt/velx-6.5",
                       "/opt/velx-7.0"}
        << QStringList();
    // The rows expect the text to be kept as written rather than read as markup.
    QTest::newRow("names as data") << QStringList{"/opt/<b>x</b> &amp;"} << QStringList()
                                   << QList<int>() << true << QStringList{"/opt/<b>x</b> &amp;*"}
                                   << QStringList{"/opt/<b>x</b> &amp;"};
    QTest::newRow("nothing") << QStringList() << QStringList() << QList<int>() << true
                             << QStringList() << QStringList();
}

void TestSetupDirDelDialog::rowsAndResults()
{
    QFETCH(QStringList, replace);
    QFETCH(QStringList, old);
    QFETCH(QList<int>, ticks);
    QFETCH(bool, pressContinue);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, result);

    QWidget parent;
    CSetupDirDelDialog dialog(&parent);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Delete Directories"));
    QVERIFY(dialog.isModal());
    // cancelled starts set and is cleared only by Continue.
    QVERIFY(dialog.cancelled);
    // lookup takes pointers; other tests pass nullptr for a missing list.
    dialog.lookup(&replace, &old);
    QCOMPARE(dialog.paths, replace + old);
    QVERIFY(dialog.table->horizontalHeader()->isHidden());
    QCOMPARE(dialog.table->columnCount(), 1);
    QCOMPARE(dialog.table->rowCount(), replace.size() + old.size());

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Ticks are set on the items directly, as a user's click would set them.
    for (int row : ticks)
        dialog.table->item(row, 0)->setCheckState(Qt::Checked);
    // A fixed row cannot be unticked by the user: the view offers no way to it.
    for (int row = 0; row < replace.size(); ++row)
        QVERIFY(!(dialog.table->item(row, 0)->flags() & Qt::ItemIsUserCheckable));
    (pressContinue ? dialog.continueButton : dialog.cancelButton)->click();

    QVERIFY(dialog.isHidden());
    QCOMPARE(dialog.cancelled, !pressContinue);
    QCOMPARE(rowsOf(dialog.table), rows);
    QCOMPARE(dialog.getDirDelList(), result);
}

// Closing by the title bar or Escape leaves `cancelled` set, as the page reads it.
void TestSetupDirDelDialog::closedWithoutButton_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("escape key") << true;
    QTest::newRow("close") << false;
}

void TestSetupDirDelDialog::closedWithoutButton()
{
    QFETCH(bool, escape);
    QWidget parent;
    CSetupDirDelDialog dialog(&parent);
    QStringList replace{"/opt/velx-7.1"};
    dialog.lookup(&replace, nullptr);
    // The timer fires once exec's event loop is running, so Escape or close ends a real modal run.
    QTimer::singleShot(50, &dialog, [&dialog, escape] {
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
    });
    dialog.exec();
    QVERIFY(dialog.cancelled);
    QVERIFY(dialog.isHidden());
}

void TestSetupDirDelDialog::continueFollowsTicks()
{
    QWidget parent;
    CSetupDirDelDialog dialog(&parent);
    QStringList old{"/a", "/b"};
    dialog.lookup(nullptr, &old);
    QTableWidgetItem* first = dialog.table->item(0, 0);
    // itemHasChanged is called by hand. With no old row ticked Continue is disabled, and ticking
    // row 1 enables it, whichever item is passed.
    dialog.itemHasChanged(first);
    QVERIFY(!dialog.continueButton->isEnabled());
    dialog.table->item(1, 0)->setCheckState(Qt::Checked);
    dialog.itemHasChanged(first);
    QVERIFY(dialog.continueButton->isEnabled());

    // Continue during a modal run ends it with the choice kept.
    QTimer::singleShot(50, dialog.continueButton, &QPushButton::click);
    dialog.exec();
    QVERIFY(!dialog.cancelled);
    QCOMPARE(dialog.getDirDelList(), QStringList{"/b"});
}

QTEST_MAIN(TestSetupDirDelDialog)

#include "tst_setup_dirdeldialog.moc"
