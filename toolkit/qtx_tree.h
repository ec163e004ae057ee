#pragma once

#include <QItemSelection>
#include <QString>
#include <QTreeWidget>
#include <QVariant>

class QKeyEvent;

namespace qtx {

// Tree of rows with extended row selection that copies the selected rows as
// indented, tab-separated text on the copy key. Items belong to the tree.
class Tree : public QTreeWidget
{
    Q_OBJECT

public:
    // Items of this type may show a grid of labels in a column, which the
    // clipboard text spreads over several lines.
    enum { GridItemType = QTreeWidgetItem::UserType + 1 };

    explicit Tree(QWidget* parent = nullptr, int fontSize = 0);

    bool hasSelection() const;

    QTreeWidgetItem* addTreeItemD(QTreeWidgetItem* parent, QString text, QVariant const& data,
                                  int role);
    QTreeWidgetItem* addTreeItemD(QString text, QVariant const& data, int role);
    QTreeWidgetItem* addTreeItem(QTreeWidgetItem* parent, QString text);
    QTreeWidgetItem* addTreeItem(QString text);
    QTreeWidgetItem* addTreeItem(QString text, QString text2);
    QTreeWidgetItem* addTreeItem(QString text, double value, int precision);
    QTreeWidgetItem* addTreeItem(QString text, int value);

    void copyToClipboard() const;
    QString clipboardText() const;
    void append_selection(QString& text, QTreeWidgetItem* item, int& level) const;

public slots:
    void setFullWidth();

signals:
    void selection_changed(bool has_selection);

protected:
    void keyPressEvent(QKeyEvent* event) override;

protected slots:
    void selectionChanged(QItemSelection const& selected,
                          QItemSelection const& deselected) override;

private:
    QTreeWidgetItem* addItem(QTreeWidgetItem* parent, QStringList const& texts);
    QTreeWidgetItem* place(QTreeWidgetItem* parent, QTreeWidgetItem* item);
    void appendLines(QString& text, QTreeWidgetItem* item, int level) const;
    bool appendGridLine(QString& text, QTreeWidgetItem* item, int column, int line,
                        int& rows) const;
};

} // namespace qtx
