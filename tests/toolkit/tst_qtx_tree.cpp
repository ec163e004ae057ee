/*
 * Tests qtx::Tree, a QTreeWidget with helper methods, through Qt Test. Items are added through
 * addTreeItem and addTreeItemD, or directly as QTreeWidgetItems, and then selected to check the
 * text that clipboardText builds and that the copy key puts on the clipboard. In that text each
 * item takes one line, indented three spaces per level, with its texts joined by " \t". Items of
 * Tree::GridItemType that carry a grid of labels as an item widget are written one line per grid
 * row. The remaining cases cover the font style sheet, selection_changed, key handling and
 * setFullWidth.
 */
#include "toolkit/qtx_tree.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QtTest>

using namespace qtx;

namespace {

const QString untouched = QStringLiteral("left alone");

QString pressCopy(QWidget& widget)
{
    // Seeds the clipboard so that a copy key press which writes nothing leaves untouched in place.
    QApplication::clipboard()->setText(untouched);
    QTest::keySequence(&widget, QKeySequence(QKeySequence::Copy));
    return QApplication::clipboard()->text();
}

// A widget holding a grid of labels "<row>.<column>" in the even columns and
// a filler label in column 1, which the clipboard text skips.
QWidget* labelGrid(int rows)
{
    // The widget is returned without a parent; QTreeWidget::setItemWidget hands it to the tree.
    auto* widget = new QWidget;
    auto* grid = new QGridLayout(widget);
    for (int r = 0; r < rows; ++r) {
        grid->addWidget(new QLabel(QStringLiteral("%1.0").arg(r)), r, 0);
        grid->addWidget(new QLabel(QStringLiteral("skipped")), r, 1);
        grid->addWidget(new QLabel(QStringLiteral("%1.2").arg(r)), r, 2);
    }
    return widget;
}

} // namespace

class TestTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void construction_data();
    void construction();
    void addItems();
    void addItemsWithData();
    void clipboard();
    void clipboardOfDeeperLevels();
    void copyKeyWithoutSelection();
    void gridItems();
    void gridCellsWithoutLabels();
    void otherKeysReachTheView();
    void selectionSignal();
    void fullWidth();
};

void TestTree::initTestCase()
{
    QApplication::setStyle(QStyleFactory::create("Fusion"));
}

void TestTree::construction_data()
{
    QTest::addColumn<int>("fontSize");
    QTest::addColumn<QString>("styleSheet");
    QTest::newRow("none") << 0 << QString();
    QTest::newRow("negative") << -2 << QString();
    // Positive sizes are not always used as given: in these rows 6 becomes 8pt, 9 becomes 10pt and
    // 18 becomes 16pt, while 10 and 12 stay as they are. Zero and negative sizes give no style
    // sheet.
    QTest::newRow("6") << 6 << QStringLiteral("font-size: 8pt;");
    QTest::newRow("9") << 9 << QStringLiteral("font-size: 10pt;");
    QTest::newRow("10") << 10 << QStringLiteral("font-size: 10pt;");
    QTest::newRow("12") << 12 << QStringLiteral("font-size: 12pt;");
    QTest::newRow("18") << 18 << QStringLiteral("font-size: 16pt;");
}

void TestTree::construction()
{
    QFETCH(int, fontSize);
    QFETCH(QString, styleSheet);
    QWidget parent;
    Tree tree(&parent, fontSize);
    QCOMPARE(tree.parentWidget(), &parent);
    QCOMPARE(tree.styleSheet(), styleSheet);
    QCOMPARE(tree.selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(tree.selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!tree.hasSelection());
}

void TestTree::addItems()
{
    Tree narrow(nullptr, 0);
    // In a one-column tree the second text is dropped, so the item has a single column.
    QTreeWidgetItem* x = narrow.addTreeItem("x", QStringLiteral("y"));
    QCOMPARE(x->columnCount(), 1);
    QCOMPARE(x->text(0), QStringLiteral("x"));
    QCOMPARE(x->text(1), QString());

    Tree tree(nullptr, 0);
    tree.setColumnCount(2);
    QTreeWidgetItem* both = tree.addTreeItem("x", QStringLiteral("y"));
    QCOMPARE(both->text(1), QStringLiteral("y"));
    // The double is formatted to the given number of significant digits, switching to exponent
    // form when it doesn't fit: 3.14159 with 3 gives "3.14", and 1234567.0 gives "1.23e+06".
    QTreeWidgetItem* pi = tree.addTreeItem("pi", 3.14159, 3);
    QCOMPARE(pi->text(0), QStringLiteral("pi"));
    QCOMPARE(pi->text(1), QStringLiteral("3.14"));
    QTreeWidgetItem* big = tree.addTreeItem("big", 1234567.0, 3);
    QCOMPARE(big->text(1), QStringLiteral("1.23e+06"));
    QTreeWidgetItem* n = tree.addTreeItem("n", 42);
    QCOMPARE(n->text(1), QStringLiteral("42"));
    QTreeWidgetItem* top = tree.addTreeItem("top");
    QTreeWidgetItem* child = tree.addTreeItem(top, "child");
    // A null parent adds the item at top level after the others; only child goes under top, so six
    // items are top-level.
    QTreeWidgetItem* orphan = tree.addTreeItem(nullptr, "orphan");

    QCOMPARE(tree.topLevelItemCount(), 6);
    QCOMPARE(tree.topLevelItem(0), both);
    QCOMPARE(tree.topLevelItem(4), top);
    QCOMPARE(tree.topLevelItem(5), orphan);
    QCOMPARE(child->parent(), top);
    QCOMPARE(child->treeWidget(), &tree);
    QCOMPARE(child->type(), int(QTreeWidgetItem::Type));
}

void TestTree::addItemsWithData()
{
    Tree tree(nullptr, 0);
    int changed = 0;
    // Counts itemChanged to show that addTreeItemD stores the role data without emitting it.
    connect(&tree, &QTreeWidget::itemChanged, this, [&changed] { ++changed; });
    QTreeWidgetItem* top = tree.addTreeItemD("top", 7, Qt::UserRole);
    QTreeWidgetItem* child = tree.addTreeItemD(top, "child", QStringLiteral("tip"),
                                               Qt::ToolTipRole);
    QTreeWidgetItem* second = tree.addTreeItemD(nullptr, "second", 1.5, Qt::UserRole + 3);
    QCOMPARE(tree.topLevelItemCount(), 2);
    QCOMPARE(top->text(0), QStringLiteral("top"));
    QCOMPARE(top->data(0, Qt::UserRole).toInt(), 7);
    QCOMPARE(child->parent(), top);
    QCOMPARE(child->toolTip(0), QStringLiteral("tip"));
    QCOMPARE(tree.topLevelItem(1), second);
    QCOMPARE(second->data(0, Qt::UserRole + 3).toDouble(), 1.5);
    QCOMPARE(changed, 0);
}

void TestTree::clipboard()
{
    Tree tree(nullptr, 0);
    tree.setColumnCount(2);
    QTreeWidgetItem* a = tree.addTreeItem("A", 1);
    QTreeWidgetItem* b = new QTreeWidgetItem(a, QStringList{"B", "2"});
    tree.addTreeItem("C", 3);

    a->setSelected(true);
    b->setSelected(true);
    // Selected items are written in tree order, with a child indented three spaces, texts joined
    // by " \t" and each line ending in \n.
    const QString both = QStringLiteral("A \t1\n   B \t2\n");
    QCOMPARE(tree.clipboardText(), both);
    QCOMPARE(pressCopy(tree), both);

    a->setSelected(false);
    QCOMPARE(pressCopy(tree), QStringLiteral("   B \t2\n"));

    // A collapsed parent still hands on its selected children.
    tree.collapseAll();
    QCOMPARE(pressCopy(tree), QStringLiteral("   B \t2\n"));
}

void TestTree::clipboardOfDeeperLevels()
{
    Tree tree(nullptr, 0);
    tree.setColumnCount(3);
    QTreeWidgetItem* root = tree.addTreeItem("root");
    QTreeWidgetItem* mid = tree.addTreeItem(root, "mid");
    QTreeWidgetItem* leaf = new QTreeWidgetItem(mid, QStringList{"leaf", "", "end"});
    QTreeWidgetItem* next = tree.addTreeItem("next");
    leaf->setSelected(true);
    next->setSelected(true);
    // Items are selected out of tree order, yet root still comes first. The unselected mid is left
    // out, but leaf keeps its two-level indent of six spaces.
    root->setSelected(true);
    // One column per text of the item; levels reset for the next top item.
    QCOMPARE(pressCopy(tree), QStringLiteral("root\n      leaf \t \tend\nnext\n"));
}

void TestTree::copyKeyWithoutSelection()
{
    Tree tree(nullptr, 0);
    tree.addTreeItem("only");
    tree.setCurrentItem(tree.topLevelItem(0), 0, QItemSelectionModel::NoUpdate);
    QVERIFY(!tree.hasSelection());
    QCOMPARE(tree.clipboardText(), QString());
    // With only a current item and no selection, nothing is copied.
    QCOMPARE(pressCopy(tree), untouched);
    tree.copyToClipboard();
    QCOMPARE(QApplication::clipboard()->text(), untouched);
}

void TestTree::gridItems()
{
    Tree tree(nullptr, 0);
    tree.setColumnCount(3);
    // Only items of Tree::GridItemType are expanded into grid rows; each one's label grid sits in
    // column 1.
    auto* grid = new QTreeWidgetItem(QStringList{"G", "", "last"}, Tree::GridItemType);
    tree.addTopLevelItem(grid);
    tree.setItemWidget(grid, 1, labelGrid(3));
    auto* child = new QTreeWidgetItem(QStringList{"kid", ""}, Tree::GridItemType);
    grid->addChild(child);
    tree.setItemWidget(child, 1, labelGrid(2));
    // A plain item with a grid widget is copied by its texts alone.
    auto* plain = new QTreeWidgetItem(QStringList{"P", "text"});
    tree.addTopLevelItem(plain);
    tree.setItemWidget(plain, 1, labelGrid(2));

    grid->setSelected(true);
    // The first grid row carries the item's column 0 text and its texts after column 1. Later rows
    // start with a blank and end with an empty slot for the "last" column.
    QCOMPARE(pressCopy(tree), QStringLiteral("G \t0.0 \t0.2 \tlast\n"
                                             " \t1.0 \t1.2 \t\n"
                                             " \t2.0 \t2.2 \t\n"));
    grid->setSelected(false);
    child->setSelected(true);
    plain->setSelected(true);
    // The child's three-space indent comes before its blank too, giving four spaces on its second
    // line; the plain item stays on one line.
    QCOMPARE(pressCopy(tree), QStringLiteral("   kid \t0.0 \t0.2\n"
                                             "    \t1.0 \t1.2\n"
                                             "P \ttext\n"));
}

void TestTree::gridCellsWithoutLabels()
{
    Tree tree(nullptr, 0);
    tree.setColumnCount(2);
    auto* item = new QTreeWidgetItem(QStringList{"G", ""}, Tree::GridItemType);
    tree.addTopLevelItem(item);
    auto* widget = new QWidget;
    auto* grid = new QGridLayout(widget);
    grid->addWidget(new QLabel("a"), 0, 0);
    grid->addWidget(new QPushButton("button"), 0, 2);
    grid->addWidget(new QLabel("b"), 1, 2);
    grid->addWidget(new QLabel("c"), 1, 4);
    tree.setItemWidget(item, 1, widget);

    // Row 1 of the grid has no item in column 0, so b and c come first on its line.
    item->setSelected(true);
    // The button gives no text; a cell without any item gives nothing at all.
    QCOMPARE(pressCopy(tree), QStringLiteral("G \ta \t \t\n \tb \tc\n"));
}

void TestTree::otherKeysReachTheView()
{
    Tree tree(nullptr, 0);
    tree.addTreeItem("one");
    tree.addTreeItem("two");
    tree.setCurrentItem(tree.topLevelItem(0));
    // The Down key is not swallowed by the copy handling: it moves the current item and selects
    // it.
    QTest::keyClick(&tree, Qt::Key_Down);
    QCOMPARE(tree.currentItem(), tree.topLevelItem(1));
    QVERIFY(tree.topLevelItem(1)->isSelected());
}

void TestTree::selectionSignal()
{
    Tree tree(nullptr, 0);
    QTreeWidgetItem* one = tree.addTreeItem("one");
    QTreeWidgetItem* two = tree.addTreeItem("two");
    // Each selection change emits once, with true while any item stays selected and false when the
    // last one is deselected.
    QSignalSpy spy(&tree, &Tree::selection_changed);

    one->setSelected(true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), true);
    two->setSelected(true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), true);
    one->setSelected(false);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), true);
    two->setSelected(false);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toBool(), false);
    QVERIFY(!tree.hasSelection());
}

void TestTree::fullWidth()
{
    Tree tree(nullptr, 0);
    tree.setColumnCount(3);
    tree.addTreeItem("a rather long first text", QStringLiteral("second"));
    for (int c = 0; c < 3; ++c)
        tree.header()->resizeSection(c, 20);
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));

    // setFullWidth puts every section in ResizeToContents, so the 20-pixel sections grow to fit
    // their texts.
    tree.setFullWidth();
    for (int c = 0; c < 3; ++c)
        QCOMPARE(tree.header()->sectionResizeMode(c), QHeaderView::ResizeToContents);
    QVERIFY(tree.columnWidth(0) > 100);
    QVERIFY(tree.columnWidth(1) > 20);
}

QTEST_MAIN(TestTree)
#include "tst_qtx_tree.moc"
