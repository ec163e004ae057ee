#include "pages/setup_instpage.h"

#include "pages/setup_logecho.h"
#include "shell/setup_sudodialog.h"

#include <QLabel>
#include <QTextEdit>

CSetupInstPage::CSetupInstPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent), process(new QProcess), logEcho(new CSetupLogEcho)
{
}

CSetupInstPage::~CSetupInstPage()
{
    delete process;
    delete logEcho;
}

void CSetupInstPage::setupPage() { CSetupPage::setupPage(); }
int CSetupInstPage::pageID() { return PageInstall; }
int CSetupInstPage::readSetupTask(QDomElement const& page) { readTaskButtons(page); return 1; }
void CSetupInstPage::setCoreDirectory(QString dir) { coreDirectory = dir; }
void CSetupInstPage::setModGlobEnv(bool on) { modGlobEnv = on ? QStringLiteral("yes") : QStringLiteral("no"); }
void CSetupInstPage::setComponents(QList<CCompData*>) {}
void CSetupInstPage::setTmpDirectory(QString dir) { tmpDirectory = dir; }
void CSetupInstPage::setDestDirectory(QString dir) { destDirectory = dir; }
void CSetupInstPage::setDirLists() {}
void CSetupInstPage::setScriptOrigin(QUrl url) { scriptOrigin = url; }
void CSetupInstPage::setSetupData(QMap<QString, QByteArray>&, QMap<QString, QString>&) {}
void CSetupInstPage::startInstallation(QLabel*, bool, bool) {}
void CSetupInstPage::stopInstallation() {}
void CSetupInstPage::clear_temporary_files(QMap<QString, QString>&) {}
void CSetupInstPage::scanRcFiles() {}
QByteArray CSetupInstPage::parametersText(QStringList const&, bool, QString*) const { return {}; }
QString CSetupInstPage::shellQuoted(QString const& value) { return value; }
QString CSetupInstPage::velxFolder() const { return {}; }
QString CSetupInstPage::componentPath(CCompData const*) const { return {}; }
QString CSetupInstPage::sudoPrompt() { return SudoDialog::prompt(); }
QString CSetupInstPage::startMarker() { return QStringLiteral("__STARTED__"); }
void CSetupInstPage::go() {}
void CSetupInstPage::readProcessStderr() {}
void CSetupInstPage::readProcessStdout() {}
void CSetupInstPage::processFinished(int, QProcess::ExitStatus) {}
void CSetupInstPage::processError(QProcess::ProcessError) {}
void CSetupInstPage::finishInstallation() {}
void CSetupInstPage::displayLogFile(QString) {}
void CSetupInstPage::openComponentUrl() {}
void CSetupInstPage::startInstallation() {}
void CSetupInstPage::postInstall() {}
void CSetupInstPage::startUnpacking() {}
void CSetupInstPage::appendLogFile() {}
void CSetupInstPage::unpackNextComponent() {}
void CSetupInstPage::setupNextComponent() {}
void CSetupInstPage::setNextIcon() {}
void CSetupInstPage::launch(QString const&, QStringList const&, bool) {}
void CSetupInstPage::writeToDisplay(QString) {}
QString CSetupInstPage::getSetupScript(QString, QMap<QString, QByteArray>&, QMap<QString, QString>&) { return {}; }
bool CSetupInstPage::writeSetupDataFile(QString, QByteArray&) { return false; }
void CSetupInstPage::setStatusLine(QString) {}
