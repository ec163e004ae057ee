/*
 * Extends QTableWidget with helpers that create read-only items, format numbers for cells, size
 * the widget to its content, compare and copy whole tables, and render the selection as
 * tab-separated clipboard text. Every cell setter goes through putItem with the
 * selectable-and-enabled flags, so cells cannot be edited in place. Doubles pass through a printf
 * format that isDoubleFormat checks first, with %g used when it fails. The copy key and selection
 * changes are intercepted, so callers get this table's own clipboard text and a selection_changed
 * signal.
 */
#include "toolkit/qtx_table.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>

namespace qtx {

namespace {

// Has no ItemIsEditable, so cells made with these flags are read-only.
const Qt::ItemFlags itemFlags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;

bool isFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Up to three digits, so no width or precision can overflow printf.
bool skipDigits(QByteArray const& text, int& pos)
{
    int start = pos;
    while (pos < text.size() && text.at(pos) >= '0' && text.at(pos) <= '9')
        ++pos;
    return pos - start <= 3;
}

// The format goes to printf, so it must hold exactly one conversion of a
// double and nothing else that printf would read an argument for.
bool isDoubleFormat(QByteArray const& format)
{
    // Traced: "%8.3f" passes with no flags, width 8, precision 3 and f, counting one; "%%%g" skips
    // the escaped percent and counts one; "%d", "%*g" and "%g%g" are refused.
    int conversions = 0;
    for (int pos = 0; pos < format.size(); ++pos) {
        if (format.at(pos) != '%')
            continue;
        ++pos;
        if (pos < format.size() && format.at(pos) == '%')
            continue;
        while (pos < format.size() && isFlag(format.at(pos)))
            ++pos;
        if (!skipDigits(format, pos))
            return false;
        if (pos < format.size() && format.at(pos) == '.') {
            ++pos;
            if (!skipDigits(format, pos))
                return false;
        }
        // An optional l is allowed, as printf treats %lf like %f.
        if (pos < format.size() && format.at(pos) == 'l')
            ++pos;
        if (pos >= format.size() || !QByteArray("fFeEgG").contains(format.at(pos)))
            return false;
        ++conversions;
    }
    return conversions == 1;
}

QString formatDouble(double value, QString const& format)
{
    QByteArray spec = format.toLatin1();
    // printf stops at a NUL while the check reads the whole array, so any NUL falls back to %g, as
    // a refused format does; characters outside Latin-1 have already become '?' in toLatin1.
    if (spec.contains('\0') || !isDoubleFormat(spec))
        spec = "%g";
    char buffer[128];
    // snprintf returns the length the full output would have, which a wide width such as %200f
    // pushes past the buffer; the min below keeps only the 127 characters actually written.
    int length = std::snprintf(buffer, sizeof buffer, spec.constData(), value);
    if (length < 0)
        return QString();
    return QString::fromLatin1(buffer, std::min<int>(length, sizeof buffer - 1));
}

QString headerText(QTableWidgetItem const* item)
{
    if (!item)
        return QString();
    QString text = item->data(Qt::DisplayRole).toString();
    // CR-LF is replaced first so it becomes one space, not two; this keeps each header on one line
    // of the clipboard text.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

bool sameText(QTableWidgetItem const* a, QTableWidgetItem const* b)
{
    // Two missing items count as equal; a missing item never equals a present one, even one with
    // empty text.
    if (!a || !b)
        return !a && !b;
    return a->data(Qt::DisplayRole).toString() == b->data(Qt::DisplayRole).toString();
}

// selectedIndexes comes in selection order; sorting with this puts it in reading order so each
// row's cells are grouped.
bool lessByRowThenColumn(QModelIndex const& a, QModelIndex const& b)
{
    if (a.row() != b.row())
        return a.row() < b.row();
    return a.column() < b.column();
}

} // namespace

Table::Table(QWidget* parent, int fontSize)
    : QTableWidget(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // A size of 0 or less leaves the style sheet untouched.
    if (fontSize > 0)
        setStyleSheet(QString("font-size: %1pt;").arg(fontSize));
}

QTableWidgetItem* Table::putItem(int row, int column, QString const& text,
                                 Qt::Alignment alignment, Qt::ItemFlags flags)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(flags);
    item->setTextAlignment(int(alignment));
    // The table takes ownership of the item.
    setItem(row, column, item);
    return item;
}

QTableWidgetItem* Table::setTableItem(int row, int column, QString const& text,
                                      Qt::Alignment alignment)
{
    return putItem(row, column, text, alignment, itemFlags);
}

// The blank is added only for exactly AlignRight; AlignRight | AlignVCenter gives "42" for 42
// rather than "42 ".
QTableWidgetItem* Table::setTableItem(int row, int column, int value, Qt::Alignment alignment)
{
    // A blank keeps right-aligned numbers off the cell's edge.
    QString text = alignment == Qt::AlignRight ? QString("%1 ").arg(value)
                                               : QString::number(value);
    return putItem(row, column, text, alignment, itemFlags);
}

QTableWidgetItem* Table::setTableItem(int row, int column, double value, QString const& format)
{
    // Doubles are always right-aligned, without the trailing blank that the int overload adds.
    return putItem(row, column, formatDouble(value, format), Qt::AlignRight, itemFlags);
}

QTableWidgetItem* Table::setTableItemCheck3(int row, int column, Qt::CheckState state,
                                            QString text, Qt::Alignment alignment)
{
    // ItemIsUserCheckable lets the user toggle the box while the text stays read-only.
    QTableWidgetItem* item =
        putItem(row, column, text, alignment, itemFlags | Qt::ItemIsUserCheckable);
    item->setCheckState(state);
    return item;
}

QTableWidgetItem* Table::setTableItemCheck(int row, int column, bool isChecked, QString text,
                                           Qt::Alignment alignment)
{
    return setTableItemCheck3(row, column, isChecked ? Qt::Checked : Qt::Unchecked, text,
                              alignment);
}

QTableWidgetItem* Table::setHorzHeader(int column, QString const& text, QString const& toolTip)
{
    auto* item = new QTableWidgetItem(text);
    if (!toolTip.isEmpty())
        item->setToolTip(toolTip);
    setHorizontalHeaderItem(column, item);
    return item;
}

QTableWidgetItem* Table::setVertHeader(int row, QString const& text, QString const& toolTip)
{
    auto* item = new QTableWidgetItem(text);
    if (!toolTip.isEmpty())
        item->setToolTip(toolTip);
    setVerticalHeaderItem(row, item);
    return item;
}

// Calls visit for every existing item of the column, or of every column when
// column is negative.
template<typename Visit> void Table::forEachItem(int column, Visit visit)
{
    for (int r = 0; r < rowCount(); ++r) {
        for (int c = 0; c < columnCount(); ++c) {
            if (column >= 0 && c != column)
                continue;
            // Cells never set have no item and are skipped, so alignment and fonts applied through
            // this do not reach items added later.
            if (QTableWidgetItem* cell = item(r, c))
                visit(cell);
        }
    }
}

void Table::setTableAlignment(int alignment)
{
    forEachItem(-1, [alignment](QTableWidgetItem* cell) { cell->setTextAlignment(alignment); });
}

void Table::alignCells(int column, int alignment, bool hide)
{
    // A negative column does nothing here, unlike forEachItem, where it means all columns.
    if (column < 0)
        return;
    // While hidden the table is not repainted for each item; show() afterwards makes it visible
    // even if it was hidden before the call.
    if (hide)
        this->hide();
    forEachItem(column,
                [alignment](QTableWidgetItem* cell) { cell->setTextAlignment(alignment); });
    if (hide)
        show();
}

void Table::alignCells(int alignment, bool hide)
{
    if (hide)
        this->hide();
    setTableAlignment(alignment);
    if (hide)
        show();
}

void Table::setTableFont(QFont& font)
{
    forEachItem(-1, [&font](QTableWidgetItem* cell) { cell->setFont(font); });
}

void Table::setTableFixedFont()
{
    QFont font("Courier");
    setTableFont(font);
}

void Table::resizeCells(bool hide)
{
    if (hide)
        this->hide();
    resizeColumnsToContents();
    resizeRowsToContents();
    if (hide)
        show();
}

bool Table::hasSelection() const
{
    return selectionModel() && selectionModel()->hasSelection();
}

void Table::setFullSize(bool limitWidth, bool limitHeight)
{
    setHorizontalScrollBarPolicy(limitWidth ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(limitHeight ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);

    // Uses the current column widths and row heights; for example, columns of 100 and 80 with
    // limitHeight and a 16-pixel scrollbar give 196, and with a 30-pixel vertical header the fixed
    // width becomes 228.
    int width = 0;
    for (int c = 0; c < columnCount(); ++c)
        width += columnWidth(c);
    if (limitHeight)
        width += verticalScrollBar()->width();
    int height = 0;
    for (int r = 0; r < rowCount(); ++r)
        height += rowHeight(r);
    if (limitWidth)
        height += horizontalScrollBar()->height();

    // A fixed margin for the frame, whatever width the style gives it.
    int const margin = 2;
    if (!limitWidth) {
        int full = width + verticalHeader()->width() + margin;
        setMinimumWidth(full);
        setMaximumWidth(full);
    }
    if (!limitHeight) {
        int full = height + horizontalHeader()->height() + margin;
        setMinimumHeight(full);
        setMaximumHeight(full);
    }
}

void Table::copy(Table* other)
{
    // A null or identical table is ignored; otherwise clear() drops all items and header items
    // first.
    if (!other || other == this)
        return;
    clear();
    setRowCount(other->rowCount());
    setColumnCount(other->columnCount());

    // Header items are cloned only from a header shown in the source; a hidden source header is
    // hidden here too.
    if (!other->horizontalHeader()->isHidden()) {
        for (int c = 0; c < columnCount(); ++c) {
            if (QTableWidgetItem* header = other->horizontalHeaderItem(c))
                setHorizontalHeaderItem(c, header->clone());
        }
    } else {
        horizontalHeader()->hide();
    }
    if (!other->verticalHeader()->isHidden()) {
        for (int r = 0; r < rowCount(); ++r) {
            if (QTableWidgetItem* header = other->verticalHeaderItem(r))
                setVerticalHeaderItem(r, header->clone());
        }
    } else {
        verticalHeader()->hide();
    }
    for (int r = 0; r < rowCount(); ++r) {
        for (int c = 0; c < columnCount(); ++c) {
            if (QTableWidgetItem* cell = other->item(r, c))
                setItem(r, c, cell->clone());
        }
    }
}

bool Table::isEqual(Table* other) const
{
    if (!other)
        return false;
    // Only sizes and display texts are compared; flags, alignment, fonts and check states are
    // ignored.
    if (rowCount() != other->rowCount() || columnCount() != other->columnCount())
        return false;
    for (int c = 0; c < columnCount(); ++c) {
        if (!sameText(horizontalHeaderItem(c), other->horizontalHeaderItem(c)))
            return false;
    }
    for (int r = 0; r < rowCount(); ++r) {
        if (!sameText(verticalHeaderItem(r), other->verticalHeaderItem(r)))
            return false;
    }
    for (int r = 0; r < rowCount(); ++r) {
        for (int c = 0; c < columnCount(); ++c) {
            if (!sameText(item(r, c), other->item(r, c)))
                return false;
        }
    }
    return true;
}

QString Table::clipboardText() const
{
    if (!selectionModel())
        return QString();
    QModelIndexList indexes = selectionModel()->selectedIndexes();
    if (indexes.isEmpty())
        return QString();
    std::sort(indexes.begin(), indexes.end(), lessByRowThenColumn);

    // The first line is the header row: a blank cell for the vertical header column, then every
    // column header, selected or not, each followed by a space and a tab.
    QString text = QStringLiteral(" \t");
    for (int c = 0; c < columnCount(); ++c)
        text += headerText(horizontalHeaderItem(c)) + QStringLiteral(" \t");

    int row = -1;
    for (QModelIndex const& index : qAsConst(indexes)) {
        // For example, selecting (0,1) and (0,2) with vertical header A and texts x and y appends
        // a newline, A, a tab, x, a space and a tab, then y; unselected cells leave no gap.
        if (index.row() != row) {
            row = index.row();
            text += QLatin1Char('\n');
            QTableWidgetItem const* header = verticalHeaderItem(row);
            text += header ? headerText(header) + QLatin1Char('\t') : QStringLiteral(" \t");
        } else {
            text += QStringLiteral(" \t");
        }
        text += model()->data(index, Qt::DisplayRole).toString();
    }
    // The text ends with a newline; a missing selection model or an empty selection gives an empty
    // string, which copyToClipboard does not put on the clipboard.
    text += QLatin1Char('\n');
    return text;
}

void Table::copyToClipboard() const
{
    QString text = clipboardText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void Table::keyPressEvent(QKeyEvent* event)
{
    // The base view would copy the current cell on its own.
    if (event->matches(QKeySequence::Copy)) {
        copyToClipboard();
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void Table::selectionChanged(QItemSelection const& selected, QItemSelection const& deselected)
{
    // The base is called first so that hasSelection reports the selection after the change.
    QTableWidget::selectionChanged(selected, deselected);
    emit selection_changed(hasSelection());
}

} // namespace qtx
