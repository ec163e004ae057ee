#include "pages/setup_updatepage.h"

#include "shell/setup_msgdialog.h"
#include "update/update_data.h"

#include <QFile>
#include <QLabel>
#include <QTimer>

CSetupUpdatePage::CSetupUpdatePage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

CSetupUpdatePage::~CSetupUpdatePage()
{
    delete logReader;
}

void CSetupUpdatePage::setupPage()
{
    CSetupPage::setupPage();
    logSaved = true;
}

int CSetupUpdatePage::pageID()
{
    return PageUpdate;
}

int CSetupUpdatePage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    logSaved = true;
    return 1;
}

static QString withSlash(QString text)
{
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    return text;
}

void CSetupUpdatePage::setRestoreDirectory(QString const& dir) { restoreDir = withSlash(dir); }
void CSetupUpdatePage::setSetupDirectory(QString const& dir) { setupDir = withSlash(dir); }
void CSetupUpdatePage::setAllowedDirs(QStringList const& dirs) { allowedDirs = dirs; }
void CSetupUpdatePage::setTmpDirectory(QString const& dir) { tmpDir = withSlash(dir); }

void CSetupUpdatePage::startUpdate(QLabel* status)
{
    if (running)
        return;
    statusLabel = status;
    QTimer::singleShot(10, this, qOverload<>(&CSetupUpdatePage::startUpdate));
}

void CSetupUpdatePage::stopUpdate()
{
    stopRequested = true;
}

void CSetupUpdatePage::startUpdate()
{
    finishUpdate();
}

void CSetupUpdatePage::waitForUpdateApplied() {}
void CSetupUpdatePage::setStatusLine(QString const&) {}
void CSetupUpdatePage::writeToDisplay(QString const&) {}
void CSetupUpdatePage::appendLogFile() {}

void CSetupUpdatePage::finishUpdate()
{
    running = false;
    emit updateHasFinished();
}

void CSetupUpdatePage::displayHelpMessage(QString const&) {}
bool CSetupUpdatePage::graphical() const { return frame != nullptr; }
