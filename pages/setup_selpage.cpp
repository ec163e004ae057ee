#include "pages/setup_selpage.h"

#include "pages/setup_compdata.h"

ComponentListWidget::ComponentListWidget(QWidget* parent)
    : qtx::Tree(parent)
{
}

void ComponentListWidget::resetWidth1() {}
void ComponentListWidget::mouseMoveEvent(QMouseEvent*) {}
void ComponentListWidget::resizeEvent(QResizeEvent*) {}

CSetupSelPage::CSetupSelPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

CSetupSelPage::~CSetupSelPage()
{
    deleteItems();
}

void CSetupSelPage::setupPage() { CSetupPage::setupPage(); }
int CSetupSelPage::pageID() { return PageComposition; }
bool CSetupSelPage::readSetupTask2(QDomElement const&, QString) { return true; }
void CSetupSelPage::setInstMode(QString) {}
QStringList CSetupSelPage::getDependencies() { return {}; }
int CSetupSelPage::analyseSelections() { return 0; }
bool CSetupSelPage::isSelected(QString) { return false; }
bool CSetupSelPage::isSelected(QStringList) { return false; }
bool CSetupSelPage::hasDevel() { return true; }

void CSetupSelPage::deleteItems()
{
    qDeleteAll(components);
    components.clear();
}

CCompData* CSetupSelPage::componentOf(QTreeWidgetItem*) const { return nullptr; }
QString CSetupSelPage::totalText() const { return {}; }
void CSetupSelPage::currentItemHasChanged(QTreeWidgetItem*, QTreeWidgetItem*) {}
void CSetupSelPage::itemHasChanged(QTreeWidgetItem*, int) {}
void CSetupSelPage::addRow(CCompData*, int) {}
void CSetupSelPage::setRowChecked(CCompData*, bool) {}
void CSetupSelPage::setRowFlags(CCompData*, bool) {}
void CSetupSelPage::checkRow(CCompData*) {}
void CSetupSelPage::uncheckRow(CCompData*) {}
void CSetupSelPage::refreshTotal() {}
bool CSetupSelPage::isInstalled(CCompData const*, QString const&) { return false; }
