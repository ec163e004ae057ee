#include "pages/setup_dnlpage.h"

#include "pages/setup_compdata.h"
#include "update/update_data.h"

CSetupDnlPage::CSetupDnlPage(int* mode, QWidget* parent)
    : CSetupPage(mode, parent), lastStatusTime(std::time(nullptr))
{
}

CSetupDnlPage::~CSetupDnlPage() = default;

void CSetupDnlPage::setupPage() { CSetupPage::setupPage(); }
int CSetupDnlPage::pageID() { return PageDownloads; }
int CSetupDnlPage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    return 1;
}
void CSetupDnlPage::setServer(QUrl const& url) { server = url; }
void CSetupDnlPage::setTmpDirectory(QString dir) { tmpDir = dir; }
void CSetupDnlPage::setComponents(QList<CCompData*> list) { components = list; }
void CSetupDnlPage::setUpdateData(CUpdateData* list) { updateData = list; }
void CSetupDnlPage::startDownload(QLabel*, qtx::DownloadManager* m) { manager = m; }
void CSetupDnlPage::stopDownload() {}
bool CSetupDnlPage::success() const { return false; }
void CSetupDnlPage::setStatusLine(QString const&) {}
void CSetupDnlPage::downloadFinished(QString const&, bool) {}
QUrl CSetupDnlPage::fileUrl(QString const& name) const { return QUrl(name); }
void CSetupDnlPage::downloadProgress(qtx::DownloadData) {}
void CSetupDnlPage::startNextChunk() {}
