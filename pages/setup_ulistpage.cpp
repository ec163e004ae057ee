#include "pages/setup_ulistpage.h"

#include "toolkit/qtx_table.h"
#include "update/update_data.h"

#include <QDir>
#include <QSettings>

#ifndef VELX_HELPDESK_ADDRESS
#define VELX_HELPDESK_ADDRESS "helpdesk@velx.example"
#endif

CSetupUListPage::CSetupUListPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

CSetupUListPage::~CSetupUListPage()
{
    clearComponents();
    delete dnloadData;
    delete updateData;
    delete restoreData;
    delete splitData;
}

void CSetupUListPage::setupPage() { CSetupPage::setupPage(); widthFixed = false; }
int CSetupUListPage::pageID() { return PageUpdateList; }
int CSetupUListPage::readSetupTask(QDomElement const& page) { readTaskButtons(page); balance = 0; return 1; }
QString CSetupUListPage::nextBtnName() { return balance != 0 ? QStringLiteral("Apply") : QStringLiteral("Next"); }
void CSetupUListPage::writeSettings(QSettings*) {}
void CSetupUListPage::readSettings(QSettings*) {}
void CSetupUListPage::setClientDirs(QString const& s, QString const& r) { setupDir = s; restoreDir = r; }
int CSetupUListPage::setupUpdates(QString const&, bool) { return 0; }
QUrl CSetupUListPage::getServer() const { return server; }
int CSetupUListPage::getNofNewUpdates() const { return 0; }
int CSetupUListPage::getTotalNofUpdates() const { return 0; }
QStringList CSetupUListPage::getNewUpdateIDs() const { return {}; }
QString CSetupUListPage::getUpdateDesc(QString const&) const { return {}; }
QStringList CSetupUListPage::getAllowedDirs() const { return {}; }
QString CSetupUListPage::getUpdateTmpDir() const { return QDir(restoreDir).absoluteFilePath(QStringLiteral("tmp")); }
int CSetupUListPage::selectAll() { return getNofNewUpdates(); }
bool CSetupUListPage::dataMissing() { return false; }
CUpdateData* CSetupUListPage::getDnloadData() const { return dnloadData; }
QString CSetupUListPage::helpDeskAddress() { return QStringLiteral(VELX_HELPDESK_ADDRESS); }
bool CSetupUListPage::isSafeLink(QString const&) { return false; }
void CSetupUListPage::cellHasChanged(int, int) {}
void CSetupUListPage::hideStateHasChanged(int) {}
void CSetupUListPage::itemSelectionHasChanged() {}
QTableWidgetItem* CSetupUListPage::setListItem(int, int, QString, Qt::Alignment) { return nullptr; }
bool CSetupUListPage::makeListEntry(int, CUpdateItem*) { return false; }
void CSetupUListPage::splitRestoreData() {}
void CSetupUListPage::joinRestoreData() {}
void CSetupUListPage::clearComponents() { qDeleteAll(components); components.clear(); }
void CSetupUListPage::openLink(QString const&) {}
bool CSetupUListPage::graphical() const { return frame != nullptr; }
void CSetupUListPage::connectCells(bool) {}
QString CSetupUListPage::checkAlignment() { return {}; }
void CSetupUListPage::applyLocalRemovalRule() {}
void CSetupUListPage::showSummary(int, int) {}
void CSetupUListPage::updateButtons(int, int) {}
