/*
 * Tests qtx::Table with Qt Test. Cells and headers are set through setTableItem, setHorzHeader and
 * setVertHeader, then read back through the QTableWidget calls the class exposes. The clipboard
 * cases fix the exact tab-separated text that clipboardText builds and that the copy key leaves on
 * the system clipboard. The size cases work out setFullSize's fixed width and height from known
 * column widths, header width and row heights, under the Fusion style set in initTestCase. The
 * copy and equality cases check copy and isEqual against each other.
 */
#include "toolkit/qtx_table.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QtTest>

#include <memory>

using namespace qtx;

namespace {

// Placed on the clipboard before each copy key press, so finding it afterwards shows that the
// press wrote nothing, which an empty clipboard could not show.
const QString untouched = QStringLiteral("left alone");

// rows x columns of cells "r<row>c<column>" under headers "H<column>".
void fill(Table& table, int rows, int columns)
{
    // Counts come first so every (r, c) set below lies inside the grid. For example, fill(t, 2, 3)
    // gives cells r0c0 to r1c2 and headers H0 to H2. It sets no vertical header items, which
    // copyTable relies on.
    table.setRowCount(rows);
    table.setColumnCount(columns);
    for (int c = 0; c < columns; ++c)
        table.setHorzHeader(c, QStringLiteral("H%1").arg(c));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c)
            table.setTableItem(r, c, QStringLiteral("r%1c%2").arg(r).arg(c), Qt::AlignLeft);
    }
}

// Presses the copy key and returns what the clipboard holds afterwards.
QString pressCopy(QWidget& widget)
{
    QApplication::clipboard()->setText(untouched);
    // QTest::keySequence sends the platform's Copy shortcut to the widget, so this goes through
    // the table's own key handling rather than calling copyToClipboard.
    QTest::keySequence(&widget, QKeySequence(QKeySequence::Copy));
    return QApplication::clipboard()->text();
}

} // namespace

class TestTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void construction_data();
    void construction();
    void textItems();
    void intItems_data();
    void intItems();
    void doubleItems_data();
    void doubleItems();
    void checkItems();
    void headers();
    void alignmentAndFont();
    void hidingLeavesTableShown();
    void clipboard_data();
    void clipboard();
    void copyKeyWithoutSelectionLeavesClipboard();
    void otherKeysReachTheView();
    void selectionSignal();
    void fullSize();
    void fullSizeLimited();
    void fullSizeUnderWiderFrame();
    void copyTable();
    void copyHiddenHeaders();
    void copyOntoItself();
    void equality();
};

void TestTable::initTestCase()
{
    // Fusion gives every case the same style metrics, so the frame and header sizes used in the
    // size arithmetic do not depend on the platform's default style.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    // Stops the run early where no clipboard object exists, since the copy cases both write and
    // read it.
    QVERIFY(QApplication::clipboard());
}

void TestTable::construction_data()
{
    QTest::addColumn<int>("fontSize");
    QTest::addColumn<QString>("styleSheet");
    // Zero and negative sizes leave the style sheet empty. A positive size becomes a font-size
    // rule in points, e.g. 9 gives "font-size: 9pt;".
    QTest::newRow("no size") << 0 << QString();
    QTest::newRow("negative") << -3 << QString();
    QTest::newRow("nine") << 9 << QStringLiteral("font-size: 9pt;");
    QTest::newRow("fourteen") << 14 << QStringLiteral("font-size: 14pt;");
}

void TestTable::construction()
{
    QFETCH(int, fontSize);
    QFETCH(QString, styleSheet);
    QWidget parent;
    Table table(&parent, fontSize);
    QCOMPARE(table.parentWidget(), &parent);
    QCOMPARE(table.styleSheet(), styleSheet);
    // Whole-row selection is what makes selectRow in the clipboard cases select every cell of a
    // row.
    QCOMPARE(table.selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!table.hasSelection());
}

void TestTable::textItems()
{
    Table table(nullptr, 0);
    table.setRowCount(2);
    table.setColumnCount(2);
    QTableWidgetItem* item = table.setTableItem(1, 0, "path", Qt::AlignLeft | Qt::AlignVCenter);
    QVERIFY(item);
    QCOMPARE(table.item(1, 0), item);
    QCOMPARE(item->text(), QStringLiteral("path"));
    // Text items are selectable and enabled but carry no ItemIsEditable, so the user cannot edit a
    // cell in place.
    QCOMPARE(item->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QCOMPARE(item->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));
    // Only the addressed cell gets an item; the other cells of the 2×2 grid stay null.
    QVERIFY(!table.item(0, 0));
}

void TestTable::intItems_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<QString>("text");
    // A trailing space is added only when the alignment is exactly Qt::AlignRight. So 42 becomes
    // "42 ", while AlignRight|AlignVCenter, AlignLeft and AlignCenter keep the bare number.
    QTest::newRow("right alone") << 42 << int(Qt::AlignRight) << QStringLiteral("42 ");
    QTest::newRow("negative right") << -7 << int(Qt::AlignRight) << QStringLiteral("-7 ");
    QTest::newRow("right and vcenter")
        << 42 << int(Qt::AlignRight | Qt::AlignVCenter) << QStringLiteral("42");
    QTest::newRow("left") << 42 << int(Qt::AlignLeft) << QStringLiteral("42");
    QTest::newRow("center") << 0 << int(Qt::AlignCenter) << QStringLiteral("0");
}

void TestTable::intItems()
{
    QFETCH(int, value);
    QFETCH(int, alignment);
    QFETCH(QString, text);
    Table table(nullptr, 0);
    table.setRowCount(1);
    table.setColumnCount(1);
    QTableWidgetItem* item = table.setTableItem(0, 0, value, Qt::Alignment(alignment));
    QCOMPARE(item->text(), text);
    QCOMPARE(item->data(Qt::TextAlignmentRole).toInt(), alignment);
    QCOMPARE(item->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

void TestTable::doubleItems_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("text");
    // The format is a printf-style pattern applied to the double. Text around one conversion, %%
    // and Latin-1 characters pass through, e.g. "%.0f%%" with 99.0 gives "99%".
    QTest::newRow("fixed") << 3.14159 << "%.2f" << "3.14";
    QTest::newRow("width and flags") << 2.5 << "%+08.3f" << "+002.500";
    QTest::newRow("exponent") << 12345.0 << "%.3e" << "1.234e+04";
    QTest::newRow("general") << 0.0001 << "%g" << "0.0001";
    QTest::newRow("long flag") << 1.5 << "%lf" << "1.500000";
    QTest::newRow("words around") << 1.25 << "Size %.1f MB" << "Size 1.2 MB";
    QTest::newRow("percent sign") << 99.0 << "%.0f%%" << "99%";
    QTest::newRow("latin-1 text") << 21.5 << QString::fromUtf8("%.1f \u00b0C")
                                  << QString::fromUtf8("21.5 \u00b0C");
    // The euro sign lies outside Latin-1 and comes out as '?', so "€%.0f" with 1.0 gives "?1".
    QTest::newRow("outside latin-1") << 1.0 << QString::fromUtf8("\u20ac%.0f") << "?1";
    // %.200f of 1.0 would give "1." and 200 zeros. The text is cut to 127 characters, which leaves
    // "1." plus 125 zeros.
    QTest::newRow("cut at 127") << 1.0 << "%.200f" << QString("1." + QString(125, '0'));
    // Formats that printf would read other arguments for fall back to %g.
    QTest::newRow("string conversion") << 2.5 << "%s" << "2.5";
    QTest::newRow("int conversion") << 2.5 << "%d" << "2.5";
    QTest::newRow("two conversions") << 2.5 << "%f %f" << "2.5";
    QTest::newRow("store count") << 2.5 << "%n%f" << "2.5";
    QTest::newRow("star width") << 2.5 << "%*f" << "2.5";
    QTest::newRow("long double") << 2.5 << "%Lf" << "2.5";
    QTest::newRow("huge width") << 2.5 << "%99999f" << "2.5";
    QTest::newRow("no conversion") << 2.5 << "plain" << "2.5";
    QTest::newRow("empty") << 2.5 << "" << "2.5";
    // A trailing lone % makes the format fall back, even though %.2f alone would give "2.50".
    QTest::newRow("dangling percent") << 2.5 << "%.2f%" << "2.5";
    // The conversion after the NUL character still forces the fallback, so the check covers the
    // whole QString rather than stopping at the NUL.
    QTest::newRow("embedded nul") << 2.5 << QString("%f") + QChar(0) + "%s" << "2.5";
}

void TestTable::doubleItems()
{
    QFETCH(double, value);
    QFETCH(QString, format);
    QFETCH(QString, text);
    Table table(nullptr, 0);
    table.setRowCount(1);
    table.setColumnCount(1);
    QTableWidgetItem* item = table.setTableItem(0, 0, value, format);
    QCOMPARE(item->text(), text);
    // Double cells come out right-aligned whatever the format, since this overload takes no
    // alignment.
    QCOMPARE(item->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight));
    // Applies the 127-character cap to every row, not only the cut case.
    QVERIFY(item->text().size() <= 127);
}

void TestTable::checkItems()
{
    Table table(nullptr, 0);
    table.setRowCount(1);
    table.setColumnCount(3);
    // Check items add ItemIsUserCheckable to the plain item flags, so the user can toggle the box
    // but still cannot edit the text.
    const Qt::ItemFlags checkable =
        Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;

    QTableWidgetItem* partly =
        table.setTableItemCheck3(0, 0, Qt::PartiallyChecked, "p", Qt::AlignHCenter);
    QCOMPARE(partly->checkState(), Qt::PartiallyChecked);
    QCOMPARE(partly->flags(), checkable);
    QCOMPARE(partly->text(), QStringLiteral("p"));
    QCOMPARE(partly->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignHCenter));

    QTableWidgetItem* on = table.setTableItemCheck(0, 1, true, "on", Qt::AlignLeft);
    QCOMPARE(on->checkState(), Qt::Checked);
    QCOMPARE(on->flags(), checkable);
    QTableWidgetItem* off = table.setTableItemCheck(0, 2, false, "off", Qt::AlignLeft);
    QCOMPARE(off->checkState(), Qt::Unchecked);
    QCOMPARE(table.item(0, 2), off);
}

void TestTable::headers()
{
    Table table(nullptr, 0);
    table.setRowCount(2);
    table.setColumnCount(2);
    QTableWidgetItem* h = table.setHorzHeader(1, "Size", "Bytes on disk");
    QCOMPARE(table.horizontalHeaderItem(1), h);
    QCOMPARE(h->text(), QStringLiteral("Size"));
    QCOMPARE(h->toolTip(), QStringLiteral("Bytes on disk"));
    QTableWidgetItem* v = table.setVertHeader(0, "first", QString());
    QCOMPARE(table.verticalHeaderItem(0), v);
    QCOMPARE(v->text(), QStringLiteral("first"));
    // An empty tool tip leaves ToolTipRole unset rather than storing an empty string.
    QVERIFY(v->data(Qt::ToolTipRole).isNull());
}

void TestTable::alignmentAndFont()
{
    Table table(nullptr, 0);
    table.setRowCount(2);
    table.setColumnCount(3);
    table.setTableItem(0, 0, "a", Qt::AlignLeft);
    table.setTableItem(0, 2, "b", Qt::AlignLeft);
    table.setTableItem(1, 2, "c", Qt::AlignLeft);

    // setTableAlignment replaces the whole alignment of every existing item, so AlignLeft is gone
    // rather than combined with AlignVCenter.
    table.setTableAlignment(Qt::AlignVCenter);
    QCOMPARE(table.item(0, 0)->textAlignment(), int(Qt::AlignVCenter));
    QCOMPARE(table.item(1, 2)->textAlignment(), int(Qt::AlignVCenter));

    // Given a column, alignCells touches only that column: (0,2) and (1,2) turn right while (0,0)
    // keeps AlignVCenter.
    table.alignCells(2, Qt::AlignRight, false);
    QCOMPARE(table.item(0, 0)->textAlignment(), int(Qt::AlignVCenter));
    QCOMPARE(table.item(0, 2)->textAlignment(), int(Qt::AlignRight));
    QCOMPARE(table.item(1, 2)->textAlignment(), int(Qt::AlignRight));

    // Without a column argument every item is realigned, overriding the per-column AlignRight.
    table.alignCells(Qt::AlignHCenter, false);
    QCOMPARE(table.item(0, 0)->textAlignment(), int(Qt::AlignHCenter));
    QCOMPARE(table.item(0, 2)->textAlignment(), int(Qt::AlignHCenter));

    QFont font("DejaVu Sans", 17);
    table.setTableFont(font);
    QCOMPARE(table.item(0, 2)->font().pointSize(), 17);
    // setTableFixedFont switches every item to the Courier family, after setTableFont had set 17
    // points.
    table.setTableFixedFont();
    QCOMPARE(table.item(1, 2)->font().family(), QStringLiteral("Courier"));

    // Cells without items stay without items.
    QVERIFY(!table.item(0, 1));
    QVERIFY(!table.item(1, 0));
    QVERIFY(!table.item(1, 1));
}

void TestTable::hidingLeavesTableShown()
{
    QWidget window;
    Table* table = new Table(&window, 0);
    fill(*table, 3, 2);
    // The long text in column 1 is what lets resizeCells widen that column past the width measured
    // while the window was first shown.
    table->setTableItem(2, 1, "a much longer text than the others", Qt::AlignLeft);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const int narrow = table->columnWidth(1);

    // Each call here gets true as its last argument, and the table must be visible again once the
    // call returns.
    table->resizeCells(true);
    QVERIFY(table->isVisible());
    QVERIFY(table->columnWidth(1) > narrow);
    table->alignCells(1, Qt::AlignRight, true);
    QVERIFY(table->isVisible());
    table->alignCells(Qt::AlignLeft, true);
    QVERIFY(table->isVisible());
    // The last alignCells call covered all cells, including column 1, which the earlier call had
    // right-aligned.
    QCOMPARE(table->item(2, 1)->textAlignment(), int(Qt::AlignLeft));
}

void TestTable::clipboard_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("text");
    // The text has a header line that starts with a blank corner, each header being followed by "
    // \t". Then comes one line per selected row: the row header or a single blank, a tab, and the
    // cells joined by " \t". Row 1 holds x and y, so selecting it gives " \tx \ty".
    QTest::newRow("second row, no row headers") << 0 << " \tA \tB \t\n \tx \ty\n";
    // A set vertical header replaces the blank before the first tab, and gets no trailing space.
    QTest::newRow("row header") << 1 << " \tA \tB \t\n2\tx \ty\n";
    // Line breaks inside header texts, \r\n or \n, each become one space, so "A\r\na" is written
    // "A a" and "2\ntwo" is written "2 two".
    QTest::newRow("line ends in headers") << 2 << " \tA a \tB b \t\n2 two\tx \ty\n";
    // A column without a header item still gets a blank in the header line.
    QTest::newRow("missing column header") << 3 << " \tA \t \t\n \tx \ty\n";
    // Selecting only cell (1,1) writes only that cell on its line, though the header line still
    // lists every column.
    QTest::newRow("single cell") << 4 << " \tA \tB \t\n \ty\n";
    // The rows are selected in reverse order here, yet p and q still come before x and y.
    QTest::newRow("rows in order") << 5 << " \tA \tB \t\n \tp \tq\n \tx \ty\n";
    // A cell with no item writes empty text, leaving "p \t" at the end of the line.
    QTest::newRow("cell without item") << 6 << " \tA \tB \t\n \tp \t\n";
}

void TestTable::clipboard()
{
    QFETCH(int, setup);
    QFETCH(QString, text);
    Table table(nullptr, 0);
    table.setRowCount(2);
    table.setColumnCount(2);
    // The setup number picks the variant. 2 puts line breaks in the headers, 3 leaves column 1
    // without a header, and 1 and 2 label row 1.
    table.setHorzHeader(0, setup == 2 ? "A\r\na" : "A", QString());
    if (setup != 3)
        table.setHorzHeader(1, setup == 2 ? "B\nb" : "B", QString());
    if (setup == 1)
        table.setVertHeader(1, "2", QString());
    if (setup == 2)
        table.setVertHeader(1, "2\ntwo", QString());
    table.setTableItem(0, 0, "p", Qt::AlignLeft);
    if (setup != 6)
        table.setTableItem(0, 1, "q", Qt::AlignLeft);
    table.setTableItem(1, 0, "x", Qt::AlignLeft);
    table.setTableItem(1, 1, "y", Qt::AlignLeft);

    QItemSelectionModel* model = table.selectionModel();
    // Setup 4 selects one cell, 5 selects both rows in reverse order, 6 selects the row with the
    // missing item, and any other setup selects row 1.
    if (setup == 4) {
        model->select(table.model()->index(1, 1), QItemSelectionModel::Select);
    } else if (setup == 5) {
        // Selected last row first: the text still runs top to bottom.
        model->select(table.model()->index(1, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        model->select(table.model()->index(0, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    } else if (setup == 6) {
        table.selectRow(0);
    } else {
        table.selectRow(1);
    }
    // Checked both as clipboardText returns it and as the copy key leaves it on the clipboard, so
    // the two paths must give the same string.
    QCOMPARE(table.clipboardText(), text);
    QCOMPARE(pressCopy(table), text);
}

void TestTable::copyKeyWithoutSelectionLeavesClipboard()
{
    Table table(nullptr, 0);
    fill(table, 2, 2);
    // Moving the current cell with NoUpdate gives a current index but no selection.
    table.setCurrentCell(1, 1, QItemSelectionModel::NoUpdate);
    QVERIFY(!table.hasSelection());
    // With nothing selected, clipboardText is a null QString, and neither the copy key nor
    // copyToClipboard touches the clipboard.
    QCOMPARE(table.clipboardText(), QString());
    QCOMPARE(pressCopy(table), untouched);
    table.copyToClipboard();
    QCOMPARE(QApplication::clipboard()->text(), untouched);

    // The copy key gives the whole text, never the current cell alone.
    table.selectRow(0);
    table.setCurrentCell(1, 1, QItemSelectionModel::NoUpdate);
    // Only the selected row 0 is written; the current cell (1,1) is ignored.
    QCOMPARE(pressCopy(table), QStringLiteral(" \tH0 \tH1 \t\n \tr0c0 \tr0c1\n"));
}

void TestTable::otherKeysReachTheView()
{
    Table table(nullptr, 0);
    fill(table, 3, 2);
    table.setCurrentCell(0, 0);
    // Keys other than Copy still move the current cell and select the new row, so the table hands
    // them on to the view's own handling.
    QTest::keyClick(&table, Qt::Key_Down);
    QCOMPARE(table.currentRow(), 1);
    QVERIFY(table.hasSelection());
}

void TestTable::selectionSignal()
{
    Table table(nullptr, 0);
    fill(table, 3, 2);
    // selection_changed carries whether anything is still selected, and fires once per change:
    // adding row 2 and removing row 1 both give true, and clearing gives false.
    QSignalSpy spy(&table, &Table::selection_changed);

    table.selectRow(1);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), true);
    // One whole row of two columns yields two selected items.
    QCOMPARE(table.selectedItems().size(), 2);

    table.selectionModel()->select(table.model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), true);

    table.selectionModel()->select(table.model()->index(1, 0),
                                   QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), true);

    table.clearSelection();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), false);
    QVERIFY(!table.hasSelection());
}

void TestTable::fullSize()
{
    Table table(nullptr, 0);
    fill(table, 4, 3);
    for (int c = 0; c < 3; ++c)
        table.setColumnWidth(c, 50);
    table.verticalHeader()->setFixedWidth(30);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));

    // With no limits, setFullSize fixes the width to the columns plus the vertical header plus 2:
    // 3 × 50 + 30 + 2 = 182. The height is the sum of the row heights plus the horizontal header
    // height plus 2, and both scroll bars are switched off.
    table.setFullSize();
    QCOMPARE(table.minimumWidth(), 182);
    QCOMPARE(table.maximumWidth(), 182);
    int rows = 0;
    for (int r = 0; r < 4; ++r)
        rows += table.rowHeight(r);
    const int height = rows + table.horizontalHeader()->height() + 2;
    QCOMPARE(table.minimumHeight(), height);
    QCOMPARE(table.maximumHeight(), height);
    QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(table.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // The fixed size holds the whole content: nothing left to scroll to.
    QTRY_COMPARE(table.width(), 182);
    QCOMPARE(table.horizontalScrollBar()->maximum(), 0);
    QCOMPARE(table.verticalScrollBar()->maximum(), 0);
}

void TestTable::fullSizeLimited()
{
    Table table(nullptr, 0);
    fill(table, 4, 3);
    for (int c = 0; c < 3; ++c)
        table.setColumnWidth(c, 50);
    table.verticalHeader()->setFixedWidth(30);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    int rows = 0;
    for (int r = 0; r < 4; ++r)
        rows += table.rowHeight(r);

    // Limiting the width (first argument true) leaves the width free and the horizontal scroll bar
    // as needed. The height stays fixed and now also allows for the horizontal scroll bar's
    // height.
    table.setFullSize(true);
    QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(table.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(table.minimumWidth(), 0);
    QCOMPARE(table.maximumWidth(), QWIDGETSIZE_MAX);
    const int height = rows + table.horizontalScrollBar()->height()
                       + table.horizontalHeader()->height() + 2;
    QCOMPARE(table.minimumHeight(), height);
    QCOMPARE(table.maximumHeight(), height);

    Table other(nullptr, 0);
    fill(other, 4, 3);
    for (int c = 0; c < 3; ++c)
        other.setColumnWidth(c, 50);
    other.verticalHeader()->setFixedWidth(30);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    // Limiting the height is the mirror case: the width is fixed at 150 + vertical scroll bar
    // width + 30 + 2, and the height is free.
    other.setFullSize(false, true);
    QCOMPARE(other.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(other.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(other.minimumWidth(), 150 + other.verticalScrollBar()->width() + 30 + 2);
    QCOMPARE(other.maximumWidth(), other.minimumWidth());
    QCOMPARE(other.minimumHeight(), 0);
    QCOMPARE(other.maximumHeight(), QWIDGETSIZE_MAX);

    // Both limited: only the scroll bars change.
    Table both(nullptr, 0);
    fill(both, 2, 2);
    both.setFullSize(true, true);
    QCOMPARE(both.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(both.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(both.minimumSize(), QSize(0, 0));
    QCOMPARE(both.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

void TestTable::fullSizeUnderWiderFrame()
{
    // QWidget::setStyle does not take ownership, so the unique_ptr owns the style. Because it is
    // declared before the table, it outlives the table.
    std::unique_ptr<QStyle> style(QStyleFactory::create("Cleanlooks"));
    // QStyleFactory::create returns null when no such style is available, and the case is then
    // skipped.
    if (!style)
        QSKIP("the Cleanlooks style plug-in is not installed");
    Table table(nullptr, 0);
    table.setStyle(style.get());
    // The case needs a 2-pixel frame, so that the fixed margin of 2 differs from the two frames'
    // total of 4.
    QCOMPARE(table.frameWidth(), 2);
    fill(table, 4, 3);
    for (int c = 0; c < 3; ++c)
        table.setColumnWidth(c, 50);
    table.verticalHeader()->setFixedWidth(30);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));

    // The margin is 2 pixels whatever the style: the frame of the program's own style
    // is wider, so the content is that much wider than the view.
    table.setFullSize();
    QCOMPARE(table.minimumWidth(), 182);
    QCOMPARE(table.maximumWidth(), 182);
    int rows = 0;
    for (int r = 0; r < 4; ++r)
        rows += table.rowHeight(r);
    QCOMPARE(table.minimumHeight(), rows + table.horizontalHeader()->height() + 2);
    QTRY_COMPARE(table.width(), 182);
    // Width 182, minus the 30-pixel header, minus two frames of 2, leaves 148 for the viewport,
    // i.e. 150 - (2×2 - 2). The columns are thus 2 pixels wider than what is shown.
    QCOMPARE(table.viewport()->width(), 150 - (2 * table.frameWidth() - 2));
}

void TestTable::copyTable()
{
    Table source(nullptr, 0);
    fill(source, 3, 2);
    source.setVertHeader(1, "one", QString());
    source.setTableItemCheck(2, 1, true, "ticked", Qt::AlignRight);
    // takeItem hands ownership of the item back, so it is deleted here and cell (0,1) is left
    // without an item.
    delete source.takeItem(0, 1);

    Table target(nullptr, 0);
    // The target starts larger, at 5×4, so copy must shrink it to 3×2 and drop the extra cells and
    // headers.
    fill(target, 5, 4);
    target.copy(&source);
    QCOMPARE(target.rowCount(), 3);
    QCOMPARE(target.columnCount(), 2);
    QVERIFY(target.isEqual(&source));
    QVERIFY(source.isEqual(&target));
    // An empty source cell stays empty in the target, and row 0 has no vertical header item
    // because fill sets none.
    QVERIFY(!target.item(0, 1));
    QVERIFY(!target.verticalHeaderItem(0));
    QCOMPARE(target.verticalHeaderItem(1)->text(), QStringLiteral("one"));
    QCOMPARE(target.horizontalHeaderItem(1)->text(), QStringLiteral("H1"));
    // New items, with the same content.
    QVERIFY(target.item(2, 1) != source.item(2, 1));
    QVERIFY(target.horizontalHeaderItem(0) != source.horizontalHeaderItem(0));
    QCOMPARE(target.item(2, 1)->checkState(), Qt::Checked);
    QCOMPARE(target.item(2, 1)->textAlignment(), int(Qt::AlignRight));
    // Neither table was ever shown: the headers still count as visible.
    QVERIFY(!source.isVisible());
    QVERIFY(!target.horizontalHeader()->isHidden());
    QVERIFY(!target.verticalHeader()->isHidden());
}

void TestTable::copyHiddenHeaders()
{
    Table source(nullptr, 0);
    fill(source, 2, 2);
    source.setVertHeader(0, "row", QString());
    // A hidden source header ends up hidden in the target, and its items are not copied:
    // horizontalHeaderItem(0) is null although the source has H0.
    source.horizontalHeader()->hide();

    Table target(nullptr, 0);
    target.copy(&source);
    QVERIFY(target.horizontalHeader()->isHidden());
    QVERIFY(!target.horizontalHeaderItem(0));
    QVERIFY(!target.verticalHeader()->isHidden());
    QCOMPARE(target.verticalHeaderItem(0)->text(), QStringLiteral("row"));
    QCOMPARE(target.item(1, 1)->text(), QStringLiteral("r1c1"));

    // Swapping which header is hidden checks the vertical case in the same way.
    source.horizontalHeader()->show();
    source.verticalHeader()->hide();
    Table second(nullptr, 0);
    second.copy(&source);
    QVERIFY(second.verticalHeader()->isHidden());
    QVERIFY(!second.verticalHeaderItem(0));
    QCOMPARE(second.horizontalHeaderItem(1)->text(), QStringLiteral("H1"));
}

void TestTable::copyOntoItself()
{
    Table table(nullptr, 0);
    fill(table, 2, 3);
    QTableWidgetItem* cell = table.item(1, 2);
    // Copying a table onto itself, or from null, changes nothing; the item pointer stays the same,
    // so no item is deleted and recreated.
    table.copy(&table);
    QCOMPARE(table.rowCount(), 2);
    QCOMPARE(table.columnCount(), 3);
    QCOMPARE(table.item(1, 2), cell);
    QCOMPARE(cell->text(), QStringLiteral("r1c2"));
    QCOMPARE(table.horizontalHeaderItem(0)->text(), QStringLiteral("H0"));
    table.copy(nullptr);
    QCOMPARE(table.item(1, 2), cell);
}

void TestTable::equality()
{
    Table a(nullptr, 0);
    fill(a, 2, 2);
    Table b(nullptr, 0);
    fill(b, 2, 2);
    QVERIFY(a.isEqual(&b));
    QVERIFY(a.isEqual(&a));

    // Row count matters: a third empty row makes the tables differ, and removing it restores
    // equality.
    b.setRowCount(3);
    QVERIFY(!a.isEqual(&b));
    b.setRowCount(2);
    QVERIFY(a.isEqual(&b));

    b.item(1, 1)->setText("other");
    QVERIFY(!a.isEqual(&b));
    b.item(1, 1)->setText("r1c1");

    b.setHorzHeader(0, "changed", QString());
    QVERIFY(!a.isEqual(&b));
    // Header text matters for equality; the tool tip does not.
    b.setHorzHeader(0, "H0", "a tool tip does not count");
    QVERIFY(a.isEqual(&b));

    // A header item with empty text differs from no header item, until the other table gets the
    // same empty header.
    b.setVertHeader(1, "", QString());
    QVERIFY(!b.isEqual(&a));
    a.setVertHeader(1, "", QString());
    QVERIFY(b.isEqual(&a));

    // A missing cell differs from a present one in both directions, while two cells with empty
    // text are equal.
    delete b.takeItem(0, 0);
    QVERIFY(!a.isEqual(&b));
    QVERIFY(!b.isEqual(&a));
    a.setTableItem(0, 0, "", Qt::AlignLeft);
    b.setTableItem(0, 0, "", Qt::AlignLeft);
    QVERIFY(a.isEqual(&b));
    // Comparing with null gives false rather than failing.
    QVERIFY(!a.isEqual(nullptr));
}

QTEST_MAIN(TestTable)
#include "tst_qtx_table.moc"
