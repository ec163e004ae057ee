/*
 * Declares qtx::Table, a QTableWidget whose cell setters create read-only items, whose copy key
 * puts the selected cells on the clipboard as tab-separated text, and which emits
 * selection_changed after every selection change. The sizing, alignment and font helpers act only
 * on the items present when they are called, so they belong after the cells are filled.
 */
#pragma once

#include <QItemSelection>
#include <QString>
#include <QTableWidget>

class QFont;
class QKeyEvent;

namespace qtx {

// Table of read-only items that selects whole rows and copies the selected
// cells as tab-separated text on the copy key. Cells and headers are owned by
// the widget.
class Table : public QTableWidget
{
    Q_OBJECT

public:
    // fontSize is in points; 0 keeps the inherited size.
    explicit Table(QWidget* parent = nullptr, int fontSize = 0);

    QTableWidgetItem* setTableItem(int row, int column, QString const& text,
                                   Qt::Alignment alignment);
    QTableWidgetItem* setTableItem(int row, int column, int value, Qt::Alignment alignment);
    // format is a printf format with one double conversion; any other format is replaced by %g.
    QTableWidgetItem* setTableItem(int row, int column, double value, QString const& format);
    QTableWidgetItem* setTableItemCheck3(int row, int column, Qt::CheckState state,
                                         QString text, Qt::Alignment alignment);
    QTableWidgetItem* setTableItemCheck(int row, int column, bool isChecked, QString text,
                                        Qt::Alignment alignment);
    QTableWidgetItem* setHorzHeader(int column, QString const& text,
                                    QString const& toolTip = QString());
    QTableWidgetItem* setVertHeader(int row, QString const& text,
                                    QString const& toolTip = QString());

    void setTableAlignment(int alignment);
    void alignCells(int column, int alignment, bool hide);
    void alignCells(int alignment, bool hide);
    void setTableFont(QFont& font);
    void setTableFixedFont();
    void resizeCells(bool hide);

    bool hasSelection() const;
    void copy(Table* other);
    bool isEqual(Table* other) const;
    QString clipboardText() const;
    void copyToClipboard() const;

public slots:
    // Without limits the widget is fixed to its content size and shows no scrollbars.
    void setFullSize(bool limitWidth = false, bool limitHeight = false);

signals:
    // Carries whether anything is selected after the change.
    void selection_changed(bool has_selection);

protected:
    void keyPressEvent(QKeyEvent* event) override;

protected slots:
    void selectionChanged(QItemSelection const& selected,
                          QItemSelection const& deselected) override;

private:
    QTableWidgetItem* putItem(int row, int column, QString const& text, Qt::Alignment alignment,
                              Qt::ItemFlags flags);
    template<typename Visit> void forEachItem(int column, Visit visit);
};

} // namespace qtx
