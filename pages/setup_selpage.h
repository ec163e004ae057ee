#pragma once

#include "shell/setup_page.h"
#include "toolkit/qtx_tree.h"

#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

class CCompData;
class QLabel;
class QMouseEvent;
class QResizeEvent;
class QTreeWidgetItem;

// The list of components: one row per component with a check box and a size.
// Hovering a row emits currentItemChanged(hovered, previous) without changing the
// current item, so the page can show the description under the mouse.
class ComponentListWidget : public qtx::Tree
{
    Q_OBJECT

public:
    explicit ComponentListWidget(QWidget* parent = nullptr);

    void resetWidth1();

    QTreeWidgetItem* hovered = nullptr;
    int width1 = 0;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// Page of template "composition": shows the component list, applies the selection
// rules when a row is checked or unchecked, and chooses each selected component's
// package. Owns the components; the download and installation pages borrow them.
class CSetupSelPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupSelPage(int* mode, QObject* parent = nullptr);
    ~CSetupSelPage() override;

    void setupPage() override;
    int pageID() override;

    bool readSetupTask2(QDomElement const& page, QString listing);
    void setInstMode(QString coreDir);
    QStringList getDependencies();
    int analyseSelections();
    bool isSelected(QString ref);
    bool isSelected(QStringList refs);
    bool hasDevel();
    void deleteItems();

    // The component a row leads to, or null.
    CCompData* componentOf(QTreeWidgetItem* item) const;
    // The total line's text for the current selection.
    QString totalText() const;

    QLabel* titleLabel = nullptr;
    ComponentListWidget* tree = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* totalLabel = nullptr;
    QString helpText;
    QStringList helpTexts;
    QString server;
    QString os;
    QList<CCompData*> components;

protected slots:
    void currentItemHasChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void itemHasChanged(QTreeWidgetItem* item, int column);

private:
    bool graphical() const { return tree != nullptr; }
    void addRow(CCompData* component, int index);
    void setRowChecked(CCompData* component, bool checked);
    void setRowFlags(CCompData* component, bool checkable);
    void checkRow(CCompData* component);
    void uncheckRow(CCompData* component);
    void refreshTotal();
    void misconfigured(QString const& text);
    static bool isInstalled(CCompData const* component, QString const& base);
};
