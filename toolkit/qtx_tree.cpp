/*
 * Extends QTreeWidget with helpers that add text or data items at the top level or under a parent,
 * and builds clipboard text from the selection. clipboardText walks every item depth first through
 * append_selection, which shares one depth counter. Selected items are written by appendLines,
 * indented three spaces per level. Items of GridItemType whose column widget holds a QGridLayout
 * are read through appendGridLine, possibly over several lines. The copy key is taken over so that
 * this text replaces the view's default copy.
 */
#include "toolkit/qtx_tree.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>

#include <algorithm>

namespace qtx {

Tree::Tree(QWidget* parent, int fontSize)
    : QTreeWidget(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The size shown lies a third of the way from the size asked for to 12 pt.
    if (fontSize > 0)
        setStyleSheet(QString("font-size: %1pt;").arg((2 * fontSize + 12) / 3));
}

void Tree::setFullWidth()
{
    for (int c = 0; c < columnCount(); ++c) {
        // Columns then follow their content and can no longer be dragged wider or narrower.
        header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
        resizeColumnToContents(c);
    }
}

bool Tree::hasSelection() const
{
    return selectionModel() && selectionModel()->hasSelection();
}

void Tree::selectionChanged(QItemSelection const& selected, QItemSelection const& deselected)
{
    QTreeWidget::selectionChanged(selected, deselected);
    emit selection_changed(hasSelection());
}

QTreeWidgetItem* Tree::addItem(QTreeWidgetItem* parent, QStringList const& texts)
{
    return place(parent, new QTreeWidgetItem(texts));
}

QTreeWidgetItem* Tree::place(QTreeWidgetItem* parent, QTreeWidgetItem* item)
{
    // Without a parent the item becomes top-level; in both cases the tree takes ownership.
    if (parent)
        parent->addChild(item);
    else
        addTopLevelItem(item);
    return item;
}

QTreeWidgetItem* Tree::addTreeItemD(QTreeWidgetItem* parent, QString text, QVariant const& data,
                                    int role)
{
    // The data goes in before the item joins the tree, so no itemChanged is sent.
    auto* item = new QTreeWidgetItem(QStringList(text));
    // The data sits in column 0 under the given role.
    item->setData(0, role, data);
    return place(parent, item);
}

QTreeWidgetItem* Tree::addTreeItemD(QString text, QVariant const& data, int role)
{
    return addTreeItemD(nullptr, text, data, role);
}

QTreeWidgetItem* Tree::addTreeItem(QTreeWidgetItem* parent, QString text)
{
    return addItem(parent, QStringList(text));
}

QTreeWidgetItem* Tree::addTreeItem(QString text)
{
    return addItem(nullptr, QStringList(text));
}

QTreeWidgetItem* Tree::addTreeItem(QString text, QString text2)
{
    // A one-column tree drops text2.
    if (columnCount() > 1)
        return addItem(nullptr, QStringList{text, text2});
    return addItem(nullptr, QStringList(text));
}

QTreeWidgetItem* Tree::addTreeItem(QString text, double value, int precision)
{
    // Field width 0 with the 'g' format: 3.14159 at precision 3 shows as 3.14.
    return addItem(nullptr, QStringList{text, QString("%1").arg(value, 0, 'g', precision)});
}

QTreeWidgetItem* Tree::addTreeItem(QString text, int value)
{
    return addItem(nullptr, QStringList{text, QString::number(value)});
}

void Tree::keyPressEvent(QKeyEvent* event)
{
    // The base view would copy the current cell on its own.
    if (event->matches(QKeySequence::Copy)) {
        copyToClipboard();
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void Tree::copyToClipboard() const
{
    QString text = clipboardText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

QString Tree::clipboardText() const
{
    QString text;
    // One level counter is passed by reference through the whole walk.
    int level = 0;
    for (int i = 0; i < topLevelItemCount(); ++i)
        append_selection(text, topLevelItem(i), level);
    return text;
}

void Tree::append_selection(QString& text, QTreeWidgetItem* item, int& level) const
{
    if (!item)
        return;
    // An item not attached to a tree writes nothing itself, but its children are still visited.
    if (item->treeWidget() && item->isSelected())
        appendLines(text, item, level);
    // Selected children show even below a parent that is not selected.
    ++level;
    for (int i = 0; i < item->childCount(); ++i)
        append_selection(text, item->child(i), level);
    --level;
}

void Tree::appendLines(QString& text, QTreeWidgetItem* item, int level) const
{
    int columns = item->columnCount();
    int rows = 1;
    // rows can grow inside the loop, because appendGridLine raises it to the grid's row count; an
    // item whose grid has 3 rows writes 3 lines.
    for (int line = 0; line < rows; ++line) {
        text += QString(3 * level, QLatin1Char(' '));
        for (int c = 0; c < columns; ++c) {
            // Plain column text appears only on the first line; on later lines such columns leave
            // just the separator.
            if (!appendGridLine(text, item, c, line, rows) && line == 0)
                text += item->data(c, Qt::DisplayRole).toString();
            if (c < columns - 1)
                text += QStringLiteral(" \t");
        }
        text += QLatin1Char('\n');
    }
}

// Appends one line of a grid of labels shown in the column, widening rows to
// the grid's row count; false when the column shows no such grid.
bool Tree::appendGridLine(QString& text, QTreeWidgetItem* item, int column, int line,
                          int& rows) const
{
    if (item->type() != GridItemType)
        return false;
    QWidget* widget = item->treeWidget()->itemWidget(item, column);
    auto* grid = widget ? qobject_cast<QGridLayout*>(widget->layout()) : nullptr;
    if (!grid)
        return false;
    rows = std::max(rows, grid->rowCount());
    for (int j = 0; j < grid->columnCount(); j += 2) {
        QLayoutItem* cell = grid->itemAtPosition(line, j);
        if (!cell)
            continue;
        if (auto* label = qobject_cast<QLabel*>(cell->widget()))
            text += label->text();
        if (j < grid->columnCount() - 1)
            text += QStringLiteral(" \t");
    }
    return true;
}

} // namespace qtx
