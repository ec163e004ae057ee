/*
 * Reads the server's update list and the installation's restore list, lines them up and shows them
 * in a four-column table where a tick chooses an install and an untick chooses a removal.
 * setupUpdates runs the pipeline in a fixed order: reset, read the server list, lock and prepare
 * the restore directory, read the restore list, finish an interrupted step, then split, check and
 * index the lists. Both lists are compared by position, oldest first; restoreData's first
 * matchedRecords records are the ones that agree with the server. The table shows the newest
 * update on top, and cellHasChanged keeps the ticks contiguous. joinRestoreData and dataMissing
 * then turn the chosen actions into dnloadData's download list, while errorText, serverFailed and
 * localRestore carry each run's outcome to every query.
 */
#include "pages/setup_ulistpage.h"

#include "pages/setup_updatemark.h"
#include "pages/setup_updatepage.h"
#include "shell/setup_base.h"
#include "shell/setup_functions.h"
#include "toolkit/qtx_table.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"
#include "update/update_data.h"
#include "update/update_lock.h"

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDomNodeList>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTableWidgetItem>
#include <QTimer>
#include <QVBoxLayout>

#ifndef VELX_HELPDESK_ADDRESS
// Used only when the build defines no address of its own; helpDeskAddress returns it and
// corruptServerText puts it into a mailto link.
#define VELX_HELPDESK_ADDRESS "helpdesk@velx.example"
#endif

namespace {

// File name of the restore list inside restoreDir, also given to restoreData as its list file
// name.
const QString restoreListName = QStringLiteral("restores.xml");
// Subdirectory made in a fresh restore directory; getUpdateTmpDir returns its absolute path.
const QString tmpFolderName = QStringLiteral("tmp");
// A restore record whose description equals this text gets a check box the user cannot change, in
// both the table and the description pane.
const QString preInstalledMark = QStringLiteral("deemed");
// QSettings key under which the state of the hide check box is saved and restored.
const QString settingsKey = QStringLiteral("hide_installed");

// Adds no escaping; showSummary passes it only fixed text and numbers.
QString italic(QString const& text)
{
    return QStringLiteral("<i>") + text + QStringLiteral("</i>");
}

QString escaped(QString const& text)
{
    return text.toHtmlEscaped();
}

// Columns 0 and 1 of each row hold the CUpdateItem pointer as void* under Qt::UserRole, so a
// missing cell yields null. The pointer is only valid while updateData's items live, which is why
// resetRunState empties the table first.
CUpdateItem* itemOf(QTableWidgetItem const* cell)
{
    if (!cell)
        return nullptr;
    return static_cast<CUpdateItem*>(cell->data(Qt::UserRole).value<void*>());
}

bool isTicked(QTableWidgetItem const* cell)
{
    return cell && cell->checkState() == Qt::Checked;
}

bool isInstalledRow(QTableWidgetItem const* installedCell)
{
    // makeListEntry gives column 1 an icon only for installed updates, so a decoration marks an
    // installed row.
    return installedCell && !installedCell->data(Qt::DecorationRole).isNull();
}

// Directory names of package entries are single names beside the installation.
bool isPlainDirName(QString const& dir)
{
    // Rejects ".", ".." and any name with a slash, e.g. "lib/x", so a package entry cannot point
    // outside the directory beside the installation.
    return !dir.isEmpty() && dir != QLatin1String(".") && dir != QLatin1String("..")
           && !dir.contains(QLatin1Char('/'));
}

} // namespace

CSetupUListPage::CSetupUListPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

CSetupUListPage::~CSetupUListPage()
{
    // Deletes the package components and the four update lists this page owns.
    clearComponents();
    delete dnloadData;
    delete updateData;
    delete restoreData;
    delete splitData;
}

// ---------------------------------------------------------------------------
// Widgets and task

void CSetupUListPage::setupPage()
{
    // widthFixed is reset so that the first sizeTable call after the widgets are built fixes the
    // table's width once.
    CSetupPage::setupPage();
    widthFixed = false;
    // Without a frame (a console run) no widgets are made; graphical() and the other null checks
    // then skip every table step.
    if (!frame)
        return;

    titleLabel = new QLabel(QStringLiteral(" "));
    qtx::TextFit::keepWithin(titleLabel);
    // Links go through openLink, which opens only http(s) URLs with a host and mailto addresses.
    titleLabel->setOpenExternalLinks(false);
    connect(titleLabel, &QLabel::linkActivated, this, &CSetupUListPage::openLink);
    summaryLabel = new QLabel(QStringLiteral(" "));
    qtx::TextFit::keepWithin(summaryLabel);

    table = new qtx::Table(nullptr, 0);

    descLabel = new QLabel(QStringLiteral(" "));
    descLabel->setWordWrap(true);
    descLabel->setOpenExternalLinks(false);
    descLabel->setAlignment(Qt::AlignTop);
    connect(descLabel, &QLabel::linkActivated, this, &CSetupUListPage::openLink);

    auto* rule = new QFrame;
    rule->setFrameStyle(QFrame::HLine | QFrame::Raised);

    hideBox = new QCheckBox(QStringLiteral("hide installed updates"));
    QFont font = hideBox->font();
    font.setItalic(true);
    hideBox->setFont(font);

    // A new selection refreshes the description pane, and toggling the hide box rebuilds the
    // table.
    connect(table, &QTableWidget::itemSelectionChanged, this,
            &CSetupUListPage::itemSelectionHasChanged);
    connect(hideBox, &QCheckBox::stateChanged, this, &CSetupUListPage::hideStateHasChanged);

    auto* layout = new QVBoxLayout(frame);
    layout->setSpacing(6);
    layout->addWidget(titleLabel);
    auto* middle = new QHBoxLayout;
    middle->addWidget(table);
    middle->addSpacing(15);
    auto* descColumn = new QVBoxLayout;
    // The label sits in a scroll area, so long descriptions and unbreakable words scroll instead
    // of widening the window.
    descColumn->addWidget(descriptionArea(descLabel));
    descColumn->addWidget(rule);
    middle->addLayout(descColumn, 1);
    layout->addLayout(middle);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(summaryLabel);
    bottom->addStretch(100);
    bottom->addWidget(hideBox);
    layout->addLayout(bottom);
}

// A word with no break in it would make the label, and with it the window, as wide as
// the word; the area scrolls such a word instead, and a long description too.
QScrollArea* CSetupUListPage::descriptionArea(QLabel* label)
{
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(label);
    return area;
}

int CSetupUListPage::pageID()
{
    return PageUpdateList;
}

// Rebuilds the package components on each call, deleting the old ones first. A component counts as
// present only when its directory name is a plain name and a directory of that name exists one
// level above setupDir. In a window run the result is 0 only when the title could not be read, and
// balance is reset, so the Next button reads "Next" until a choice is made.
int CSetupUListPage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    // A server set earlier is kept; only an empty one falls back to the base URL plus a trailing
    // slash.
    if (server.isEmpty())
        server = QUrl(CSetupBase::updateBaseURL() + QLatin1Char('/'));

    clearComponents();
    const QDomNodeList packages = page.elementsByTagName(QStringLiteral("package"));
    for (int i = 0; i < packages.size(); ++i) {
        const QDomElement element = packages.at(i).toElement();
        auto* component = new CUpdateComponent;
        component->key = element.attribute(QStringLiteral("key"), QStringLiteral("**"));
        bool ok = true;
        component->dir = qtx::readXMLString(element, QStringLiteral("**"), ok);
        component->present = isPlainDirName(component->dir)
                             && QFileInfo(setupDir + QStringLiteral("../") + component->dir)
                                    .isDir();
        components.append(component);
    }

    int result = 1;
    if (frame) {
        bool ok = true;
        const QString title = qtx::readXMLString(
                                  page, QStringLiteral("title"),
                                  QStringLiteral("Choose updates to install or remove:"), ok)
                                  .simplified();
        titleLabel->setText(ok ? qtx::TextFit::breakable(qtx::getHTMLString(title))
                                : QStringLiteral("XML error"));
        enableNextButton(true);
        result = ok ? 1 : 0;
    }
    balance = 0;
    return result;
}

QString CSetupUListPage::nextBtnName()
{
    // balance is installs minus removals from updateButtons, so any unequal choice shows "Apply".
    return balance != 0 ? QStringLiteral("Apply") : QStringLiteral("Next");
}

void CSetupUListPage::writeSettings(QSettings* settings)
{
    if (frame && hideBox && settings)
        settings->setValue(settingsKey, hideBox->isChecked());
}

void CSetupUListPage::readSettings(QSettings* settings)
{
    // The box defaults to unticked when the key is absent.
    if (frame && hideBox && settings)
        hideBox->setChecked(settings->value(settingsKey, false).toBool());
}

void CSetupUListPage::setClientDirs(QString const& setupDir, QString const& restoreDir)
{
    this->setupDir = setupDir;
    this->restoreDir = restoreDir;
}

void CSetupUListPage::clearComponents()
{
    qDeleteAll(components);
    components.clear();
}

QString CSetupUListPage::helpDeskAddress()
{
    return QStringLiteral(VELX_HELPDESK_ADDRESS);
}

bool CSetupUListPage::isSafeLink(QString const& link)
{
    const QUrl url(link.trimmed());
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    // "mailto:" + address; the "mailto://" form names a host, not an address.
    if (scheme == QLatin1String("mailto"))
        return url.authority().isEmpty() && !url.path().isEmpty()
               && !link.trimmed().mid(7).startsWith(QLatin1Char('/'));
    return false;
}

void CSetupUListPage::openLink(QString const& link)
{
    if (isSafeLink(link))
        QDesktopServices::openUrl(QUrl(link.trimmed()));
}

// ---------------------------------------------------------------------------
// Reading the lists

int CSetupUListPage::setupUpdates(QString const& list, bool silent)
{
    if (!dnloadData)
        dnloadData = new CUpdateData(nullptr);
    if (!updateData)
        updateData = new CUpdateData(nullptr);
    // The restore list reads its own list file and keeps ".rst" bundles, unlike the server list.
    if (!restoreData) {
        restoreData = new CUpdateData(nullptr);
        restoreData->listFileName = restoreListName;
        restoreData->bundleExt = QStringLiteral(".rst");
    }
    if (!splitData)
        splitData = new CUpdateData(nullptr);
    // The download and split lists start each run with no bundle extension.
    dnloadData->bundleExt.clear();
    splitData->bundleExt.clear();
    resetRunState();

    const QString serverError = readServerList(list, silent);
    // In a window run the server error has already been shown; the run goes on with serverUsable
    // false and offers only removals.
    if (!serverError.isEmpty() && silent) {
        // A check or auto run must not report "nothing new" for a list it could not read.
        serverFailed = true;
        errorText = corruptServerText(serverError);
        return 6;
    }

    // The lock needs the restore directory; a new one gets its files only under it.
    const bool freshDir = !QFileInfo(restoreDir).isDir();
    QString dirError;
    const CUpdateLock::Result lock =
        lockInstallation ? lockRestoreDir(dirError) : CUpdateLock::Taken;
    if (lock == CUpdateLock::Busy) {
        serverFailed = true;
        errorText = escaped(dirError)
                    + QStringLiteral(".<br><br>Nothing was changed. Start the update again "
                                     "once that run has ended.");
        // A console run's window says it as it ends.
        refuse(!frame, QStringLiteral("Update in progress"));
        return 9;
    }
    // A user who may not change the restore directory may still count; whether the run
    // may go on is the window's call, once it knows whether there is anything to do.
    if (lock == CUpdateLock::NotPermitted) {
        lockRefusal = QStringLiteral("This run cannot take the lock of the installation:<br><br>")
                      + escaped(dirError)
                      + QStringLiteral("<br><br>Nothing was changed. Start the update as a "
                                       "user who may change the installation.");
        // Clearing the error lets preparation go ahead; lockRefusal also makes
        // finishInterruptedStep count a marked step instead of finishing it.
        dirError.clear();
    }
    // A Failed lock keeps its error and ends with code 4 below.
    if (dirError.isEmpty())
        dirError = prepareRestoreDir(freshDir);
    if (!dirError.isEmpty()) {
        errorText = QStringLiteral("Update cannot initialise restore directory in your VELX "
                                   "setup:<br><br>")
                    + escaped(restoreDir) + QStringLiteral("<br><br>Error message:<br>")
                    + escaped(dirError)
                    + QStringLiteral("<br><br>Please check that Update is running with "
                                     "suitable privileges, and contact VELX if you think "
                                     "that this message is in error.");
        refuse(silent, QStringLiteral("Cannot initialise restore directory"));
        return 4;
    }

    const QString restorePath = QDir(restoreDir).filePath(restoreListName);
    const QString restoreError = restoreData->readUpdates(restorePath, true, CRecordFile::NoLinks);
    // Clearing also keeps appliedUpdates and installedRecord from seeing a partial list.
    if (!restoreError.isEmpty()) {
        // Never half a restore list: every installed update would count as new.
        restoreData->clear();
        serverFailed = true;
        errorText = QStringLiteral("Restore data in your VELX setup appears to be corrupt."
                                   "<br><br>Error message:<br>")
                    + escaped(restorePath + QStringLiteral(": ") + restoreError)
                    + QStringLiteral("<br><br>In order to enable updates, remove the "
                                     "following directory:<br><br>")
                    + escaped(restoreDir) + QStringLiteral("<br><br>and re-attempt the update.");
        refuse(silent, QStringLiteral("Corrupt restore data"));
        return 5;
    }

    const QString stepError = finishInterruptedStep();
    if (!stepError.isEmpty()) {
        serverFailed = true;
        errorText = QStringLiteral("An update step of an earlier run was cut short and cannot "
                                   "be finished.<br><br>Error message:<br>")
                    + escaped(stepError)
                    + QStringLiteral("<br><br>Nothing was changed. Please report this to VELX.");
        refuse(silent, QStringLiteral("Interrupted update"));
        return 8;
    }

    if (serverUsable) {
        // Records after the first checksum difference move to splitData, and checkAlignment then
        // compares ids only over the matching part.
        splitRestoreData();
        const QString mismatch = checkAlignment();
        if (!mismatch.isEmpty()) {
            // The split records go back so that restoreData is whole again before the run is
            // refused.
            joinSplitRecords();
            updateData->clear();
            serverFailed = true;
            errorText = QStringLiteral("The restore data in your VELX setup does not match "
                                       "the update data on the server.<br><br>Error message:"
                                       "<br>")
                        + escaped(mismatch)
                        + QStringLiteral("<br><br>No update can be installed or removed "
                                         "safely. Please report this to VELX.");
            refuse(silent, QStringLiteral("Mismatched update data"));
            return 7;
        }
        updateData->leaveToBlocking(restoreData->getHighestID(), expert);
    } else {
        // Only the removal of what is installed can be offered.
        updateData->Copy(restoreData);
        updateData->listFileName = QStringLiteral("updates.xml");
        updateData->bundleExt = QStringLiteral(".pck");
        // Local restore records name no server restore bundle; server ones copy theirs.
        localRestore = updateData->haveNoR();
    }
    // With a usable server this counts only the records left after the split, i.e. the agreeing
    // prefix; otherwise it counts every record.
    matchedRecords = restoreData->n_updates();
    indexLists();

    // Each server update starts ticked exactly when an agreeing installed record has its id.
    for (CUpdateItem* item : qAsConst(updateData->items))
        item->checked = installedRecord(item->id) != nullptr;

    // Builds the table in a window run; in a console run graphical() is false and nothing happens.
    hideStateHasChanged(0);
    return 0;
}

// A step that an earlier run marked and did not end is finished before anything is
// counted, so every road sees the same restore list; check runs only count it.
QString CSetupUListPage::finishInterruptedStep()
{
    // A mark that cannot be read stops the run with that error before anything is finished or
    // removed.
    CUpdateMark mark(restoreDir);
    QString error = mark.read();
    if (!error.isEmpty())
        return error;
    // A run that leaves the step, or holds no lock, passes the restore list to countAsNew instead
    // of finishing the step.
    if (leaveInterruptedStep || !lockRefusal.isEmpty())
        return mark.countAsNew(restoreData);
    if (mark.step != CUpdateMark::NoStep) {
        QString installDir;
        // The install directory is resolved knowing whether any package directory is present.
        error = CSetupUpdatePage::installDirectory(setupDir, !getAllowedDirs().isEmpty(),
                                                   installDir);
        if (error.isEmpty())
            error = mark.finish(restoreData, updateData, installDir, *mode == AutoMode);
        error = logFinishedStep(mark.logText(), error);
    }
    // Downloads of what is installed now are what finished steps left behind, as are
    // restore bundles that no record keeps.
    if (error.isEmpty() && !mark.pending()) {
        CSetupUpdatePage::removeInstalledDownloads(restoreData, updateData, restoreDir);
        restoreData->removeUnrecordedRestoreBundles(restoreDir);
    }
    return error;
}

// The finished step's record goes into the update log through the update page, its one
// writer. A failed step's error names a log that could not be written; a finished step
// whose record could not go in is said as the update page says it of its own record.
QString CSetupUListPage::logFinishedStep(QString const& record, QString const& error)
{
    // Traces: an empty record returns the step error unchanged; a failed step with a failed log
    // returns "stepError; logError"; a finished step whose log failed shows an info message and
    // still returns an empty error.
    if (record.isEmpty())
        return error;
    QString const logError = CSetupUpdatePage::appendToUpdateLog(restoreDir, record);
    if (logError.isEmpty())
        return error;
    if (!error.isEmpty())
        return error + QStringLiteral("; ") + logError;
    message(frame, MSG_INFO, QStringLiteral("I/O error"),
            QStringLiteral("Cannot write log file into restore directory\nDisk full?"));
    return error;
}

void CSetupUListPage::resetRunState()
{
    // The rows point at the server list's items, which are about to be replaced.
    if (table && !tableBusy) {
        connectCells(false);
        table->setRowCount(0);
    }
    // Only the split and download lists are cleared here; readServerList clears updateData, and
    // restoreData is refilled by readUpdates.
    splitData->clear();
    dnloadData->clear();
    errorText.clear();
    lockRefusal.clear();
    matchedRecords = 0;
    serverUsable = false;
    localRestore = false;
    serverFailed = false;
    installedIndex.clear();
    serverIndex.clear();
}

QString CSetupUListPage::readServerList(QString const& list, bool silent)
{
    updateData->clear();
    // An empty list with no refusal is an error only in a silent run; a window run gets no error
    // and continues with serverUsable false.
    if (list.isEmpty() && listRefusal.isEmpty())
        return silent ? QStringLiteral("The server sent an empty update list.") : QString();

    // A stored listRefusal takes the place of whatever the list itself would report.
    const QString error = listRefusal.isEmpty() ? updateData->getUpdates(list) : listRefusal;
    if (!error.isEmpty()) {
        updateData->clear();
        if (!silent) {
            errorText = corruptServerText(error);
            message(frame, MSG_CRITICAL, QStringLiteral("Corrupt update data"), errorText);
        }
        return error;
    }
    QStringList present;
    QStringList absent;
    // Each package key is sorted by whether its directory is present, and fixed platform keys are
    // added to both groups, so trimDescriptions can cut description parts for what is absent.
    for (CUpdateComponent const* component : qAsConst(components))
        (component->present ? present : absent).append(component->key);
    present << QStringLiteral("LINUX") << QStringLiteral("LIN64");
    absent << QStringLiteral("LIN32") << QStringLiteral("WINDOWS") << QStringLiteral("WIN32")
           << QStringLiteral("WIN64") << QStringLiteral("MAC") << QStringLiteral("MAC32")
           << QStringLiteral("MAC64");
    updateData->trimDescriptions(absent, present);
    // Judged before the cut: what is left of a local restore mode list may name only
    // updates that have a restore bundle on the server.
    localRestore = updateData->haveNoR();
    serverUsable = true;
    return QString();
}

QString CSetupUListPage::corruptServerText(QString const& error) const
{
    return QStringLiteral("Update data on server appears to be corrupt.<br><br>Error message:"
                          "<br>")
           + escaped(error)
           + QStringLiteral("<br><br>This may be a result of poor transmission or of an "
                            "on-going update process on the server.<br><br>Please try again "
                            "later on. If problem persists, report this to <a href=\"mailto:")
           + escaped(helpDeskAddress())
           + QStringLiteral("\">VELX</a>.<br><br>In this session, you may inly uninstall "
                            "existing updates.");
}

CUpdateLock::Result CSetupUListPage::lockRestoreDir(QString& error)
{
    // mkpath also creates missing parent directories and succeeds when the directory already
    // exists.
    if (!QDir().mkpath(restoreDir)) {
        error = QStringLiteral("Cannot create directory '") + restoreDir + QLatin1Char('\'');
        return CUpdateLock::Failed;
    }
    // One lock object is made on the first call and reused by later runs of this page.
    if (!installLock)
        installLock = std::make_unique<CUpdateLock>();
    const CUpdateLock::Result result = installLock->acquire(restoreDir);
    // The error text is copied whatever the result, so a Busy or NotPermitted caller can show the
    // lock's own reason.
    error = installLock->errorText();
    return result;
}

QString CSetupUListPage::prepareRestoreDir(bool fresh)
{
    // A fresh directory gets its initial update files and the tmp folder before anything is read
    // from it.
    if (fresh) {
        const QString error = restoreData->initUpdateDir(QString(), restoreDir, false);
        if (!error.isEmpty())
            return error;
        if (!QDir(restoreDir).mkpath(tmpFolderName))
            return QStringLiteral("Cannot create '") + tmpFolderName
                   + QStringLiteral("' directory in '") + restoreDir + QStringLiteral("'");
    }
    const QFileInfo listFile(QDir(restoreDir).filePath(restoreListName));
    // exists() follows symlinks, so a dangling symlink reports false; the isSymLink test keeps
    // initialisation from replacing such a link.
    if (!listFile.exists() && !listFile.isSymLink())
        return restoreData->initUpdateDir(QString(), restoreDir, false);
    return QString();
}

void CSetupUListPage::refuse(bool silent, QString const& title)
{
    if (!silent)
        message(frame, MSG_CRITICAL, title, errorText);
    if (frame)
        enableNextButton(false);
}

void CSetupUListPage::splitRestoreData()
{
    // In local restore mode nothing is split, and every record stays in restoreData.
    if (localRestore)
        return;
    QList<CUpdateItem*>& records = restoreData->items;
    QList<CUpdateItem*> const& updates = updateData->items;
    const int common = qMin(records.size(), updates.size());
    int matched = 0;
    // Walks both lists from the oldest entry while the checksums agree. For records A,B,C against
    // server A,B',C the walk stops at B, so B and C move to splitData in order. Each matched
    // server update is released from hold unless its record is on hold.
    while (matched < common && records.at(matched)->checksum == updates.at(matched)->checksum) {
        if (!records.at(matched)->onhold)
            updates.at(matched)->onhold = false;
        ++matched;
    }
    while (records.size() > matched)
        splitData->items.append(records.takeAt(matched));
}

void CSetupUListPage::joinSplitRecords()
{
    // Appending after the prefix restores the records' original order, since the split ones came
    // from its end.
    restoreData->items.append(splitData->items);
    splitData->items.clear();
}

QString CSetupUListPage::checkAlignment() const
{
    QList<CUpdateItem*> const& records = restoreData->items;
    QList<CUpdateItem*> const& updates = updateData->items;
    const int common = qMin(records.size(), updates.size());
    for (int i = 0; i < common; ++i) {
        // Positions in the message count from 1 for the reader.
        if (records.at(i)->id != updates.at(i)->id)
            return QStringLiteral("Installed update '") + records.at(i)->id
                   + QStringLiteral("' stands where the server lists '") + updates.at(i)->id
                   + QStringLiteral("' (position %1).").arg(i + 1);
    }
    return QString();
}

void CSetupUListPage::indexLists()
{
    // Only the agreeing prefix of the restore list is indexed, so records outside it are never
    // treated as installed. On duplicate ids the later position wins.
    installedIndex.reserve(matchedRecords);
    for (int i = 0; i < matchedRecords; ++i)
        installedIndex.insert(restoreData->items.at(i)->id, i);
    serverIndex.reserve(updateData->n_updates());
    for (int i = 0; i < updateData->n_updates(); ++i)
        serverIndex.insert(updateData->items.at(i)->id, i);
}

CUpdateItem* CSetupUListPage::installedRecord(QString const& id) const
{
    const int pos = installedIndex.value(id, -1);
    // The index can be stale once records move, so the id at the stored position is checked again.
    if (pos < 0 || !restoreData || pos >= restoreData->n_updates())
        return nullptr;
    CUpdateItem* record = restoreData->items.at(pos);
    return record->id == id ? record : nullptr;
}

// ---------------------------------------------------------------------------
// Counts and queries

QUrl CSetupUListPage::getServer() const
{
    return server;
}

int CSetupUListPage::getNofNewUpdates() const
{
    // -1 tells callers that the count could not be made, unlike 0 for nothing new.
    if (serverFailed)
        return -1;
    if (!updateData || !restoreData)
        return 0;
    // Example: 5 server updates with the first 3 applied gives 2 new.
    return updateData->n_updates() - appliedUpdates();
}

int CSetupUListPage::getTotalNofUpdates() const
{
    if (serverFailed)
        return -1;
    return updateData ? updateData->n_updates() : 0;
}

QStringList CSetupUListPage::getNewUpdateIDs() const
{
    QStringList ids;
    if (serverFailed || !updateData || !restoreData)
        return ids;
    // These are the ids after the applied prefix, oldest first.
    for (int i = appliedUpdates(); i < updateData->n_updates(); ++i)
        ids.append(updateData->items.at(i)->id);
    return ids;
}

// The leading server updates that the installation holds as the server lists them.
// Records that no longer match (split records, given back by dataMissing) count as
// not applied, so a run that could not replace them still reports them as new.
int CSetupUListPage::appliedUpdates() const
{
    QList<CUpdateItem*> const& records = restoreData->items;
    QList<CUpdateItem*> const& updates = updateData->items;
    const int common = qMin(records.size(), updates.size());
    int applied = 0;
    // Stops at the first id difference, or at the first checksum difference unless in local
    // restore mode. Callers make sure both lists exist.
    while (applied < common && records.at(applied)->id == updates.at(applied)->id
           && (localRestore || records.at(applied)->checksum == updates.at(applied)->checksum))
        ++applied;
    return applied;
}

QString CSetupUListPage::getUpdateDesc(QString const& id) const
{
    if (!updateData)
        return QString();
    const int pos = serverIndex.value(id, -1);
    // Uses the index when it still points at this id, and otherwise searches the whole list.
    if (pos >= 0 && pos < updateData->n_updates() && updateData->items.at(pos)->id == id)
        return updateData->items.at(pos)->description;
    CUpdateItem const* item = updateData->findUpdate(id);
    return item ? item->description : QString();
}

QStringList CSetupUListPage::getAllowedDirs() const
{
    QStringList dirs;
    for (CUpdateComponent const* component : components)
        if (component->present)
            dirs.append(component->dir);
    return dirs;
}

QString CSetupUListPage::getUpdateTmpDir() const
{
    return QDir(restoreDir).absoluteFilePath(tmpFolderName);
}

CUpdateData* CSetupUListPage::getDnloadData() const
{
    return dnloadData;
}

bool CSetupUListPage::localRestoreMode() const
{
    return localRestore;
}

int CSetupUListPage::selectAll()
{
    if (frame) {
        // Ticking the newest row fires cellHasChanged, which ticks every older row below it.
        if (table && table->rowCount() > 0 && table->item(0, 0))
            table->item(0, 0)->setCheckState(Qt::Checked);
    } else if (updateData && restoreData) {
        // The console path marks every unapplied server update for install directly.
        for (int i = appliedUpdates(); i < updateData->n_updates(); ++i)
            updateData->items.at(i)->action = ActionInstall;
    }
    return getNofNewUpdates();
}

// ---------------------------------------------------------------------------
// Actions and the download list

void CSetupUListPage::joinRestoreData()
{
    if (!updateData || !restoreData || !splitData || serverFailed)
        return;
    // A repeated call starts from the ticks again, never from the last call's results.
    for (CUpdateItem* record : qAsConst(restoreData->items))
        record->action = ActionNone;
    for (CUpdateItem* record : qAsConst(splitData->items))
        record->action = ActionNone;

    QList<CUpdateItem*> const& updates = updateData->items;
    QList<CUpdateItem*>& records = restoreData->items;
    if (localRestore) {
        // In local restore mode the lists are aligned by position, so each record takes its
        // update's action before the removal rule is applied.
        const int common = qMin(updates.size(), records.size());
        for (int i = 0; i < common; ++i)
            records.at(i)->action = updates.at(i)->action;
        applyLocalRemovalRule();
        return;
    }

    for (int i = 0; i < updates.size(); ++i) {
        CUpdateItem* update = updates.at(i);
        // A removal chosen inside the agreeing prefix fetches a restore bundle unless the record
        // is on hold. Outside the prefix nothing matching is installed, so the choice is dropped.
        if (update->action < 0) {
            if (i < matchedRecords && i < records.size()) {
                CUpdateItem* record = records.at(i);
                update->action = record->onhold ? ActionRemove : ActionRemoveFetchRestore;
                record->action = update->action;
            } else {
                update->action = ActionNone;
            }
        } else if (update->action > 0) {
            // A held update is installed in a way that keeps its restore.
            update->action = update->onhold ? ActionInstallKeepRestore : ActionInstall;
        }
    }
    joinSplitRecords();
    // Every record past the agreeing prefix (the joined split records) is removed, since it no
    // longer matches the server.
    for (int j = qMin(updates.size(), matchedRecords); j < records.size(); ++j)
        records.at(j)->action = ActionRemove;
}

// An update is never rolled back while a newer one stays applied.
void CSetupUListPage::applyLocalRemovalRule()
{
    QList<CUpdateItem*>& records = restoreData->items;
    int first = 0;
    // Finds the oldest record chosen for removal. If there is none, first equals the size and
    // nothing changes.
    while (first < records.size() && records.at(first)->action >= 0)
        ++first;
    // Example: actions [0,0,-1,0] give first = 2, and record 3 is set to removal as well.
    for (int j = first + 1; j < records.size(); ++j)
        records.at(j)->action = ActionRemove;
}

bool CSetupUListPage::dataMissing()
{
    if (!updateData || !restoreData || !dnloadData)
        return false;
    if (serverFailed) {
        // A refused pair of lists chooses nothing, least of all removals.
        dnloadData->clear();
        return false;
    }
    joinRestoreData();
    dnloadData->clear();

    // In local restore mode every update gets a ".pck" entry carrying its own action, even one
    // with no action.
    if (localRestore) {
        for (CUpdateItem* update : qAsConst(updateData->items))
            appendDownload(update, QStringLiteral(".pck"), false, update->action);
    } else {
        // Actions other than plain install, plain removal or none need the inverse restore bundle,
        // entered before every package.
        for (CUpdateItem* update : qAsConst(updateData->items))
            if (update->action != ActionRemove && update->action != ActionNone
                && update->action != ActionInstall)
                appendDownload(update, QStringLiteral(".rst"), true, ActionInstall);
        for (CUpdateItem* update : qAsConst(updateData->items))
            if (update->action > 0)
                appendDownload(update, QStringLiteral(".pck"), false, ActionInstall);
    }
    // True means there is something to download.
    return dnloadData->n_updates() > 0;
}

void CSetupUListPage::appendDownload(CUpdateItem* update, QString const& ext, bool inverse,
                                     int action)
{
    // The copy is owned by dnloadData, which is cleared at the start of each dataMissing call.
    // Example: id "U12" with ".rst" becomes "U12.rst".
    auto* entry = new CUpdateItem;
    entry->Copy(update);
    if (inverse)
        entry->Inverse();
    entry->id += ext;
    entry->action = action;
    dnloadData->items.append(entry);
}

// ---------------------------------------------------------------------------
// The table

bool CSetupUListPage::graphical() const
{
    return frame && table && updateData && restoreData;
}

void CSetupUListPage::connectCells(bool on)
{
    if (!table)
        return;
    // At most one cellChanged connection is kept, so turning it on twice never calls the slot
    // twice.
    if (cellConnection) {
        disconnect(cellConnection);
        cellConnection = QMetaObject::Connection();
    }
    if (on)
        cellConnection =
            connect(table, &QTableWidget::cellChanged, this, &CSetupUListPage::cellHasChanged);
}

QTableWidgetItem* CSetupUListPage::setListItem(int row, int column, QString text,
                                               Qt::Alignment align)
{
    if (!frame || !table)
        return nullptr;
    auto* cell = text.isEmpty() ? new QTableWidgetItem : new QTableWidgetItem(text);
    cell->setData(Qt::TextAlignmentRole, int(align | Qt::AlignCenter));
    // The cells are never editable; makeListEntry adds a check box to column 0 afterwards.
    cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    table->setItem(row, column, cell);
    return cell;
}

bool CSetupUListPage::makeListEntry(int row, CUpdateItem* item)
{
    CUpdateItem const* record = installedRecord(item->id);
    const bool preInstalled = record && record->description == preInstalledMark;
    // A hidden row gets no cells; the caller stops there, so every older row is left out too.
    if (hideBox && hideBox->isChecked() && record && item->checked)
        return false;

    const QVariant pointer = QVariant::fromValue(static_cast<void*>(item));
    QTableWidgetItem* cells[4];
    cells[0] = setListItem(row, 0, item->id, Qt::AlignLeft);
    cells[0]->setData(Qt::UserRole, pointer);
    cells[2] = setListItem(row, 2, item->date, Qt::AlignHCenter);
    // The size column shows the larger of the two sizes.
    cells[3] = setListItem(row, 3, getSizeString(qMax(item->size, item->fullsize)),
                           Qt::AlignRight);
    // A pre-installed update's check box is neither user-checkable nor enabled, so it cannot be
    // unticked.
    cells[0]->setFlags(preInstalled ? Qt::ItemIsSelectable
                                    : Qt::ItemIsSelectable | Qt::ItemIsUserCheckable
                                          | Qt::ItemIsEnabled);
    cells[0]->setCheckState(item->checked ? Qt::Checked : Qt::Unchecked);
    cells[1] = setListItem(row, 1, QString(), Qt::AlignLeft);
    cells[1]->setData(Qt::UserRole, pointer);
    if (record) {
        cells[1]->setData(Qt::DecorationRole, tickIcon);
        // All four cells are set by now; setListItem cannot return null here, because the caller
        // checked graphical().
        for (QTableWidgetItem* cell : cells)
            cell->setBackground(installedBrush);
    }
    return true;
}

void CSetupUListPage::hideStateHasChanged(int state)
{
    Q_UNUSED(state);
    if (!graphical())
        return;
    // tableBusy is set while cellHasChanged runs and calls processEvents.
    if (tableBusy) {
        // Called from inside a table slot that processes events: rebuild afterwards,
        // never under the item whose change is still being handled.
        if (!rebuildPending) {
            rebuildPending = true;
            // A single zero-delay timer is queued however many toggles arrive, and it runs once
            // the current slot has returned.
            QTimer::singleShot(0, this, [this] {
                rebuildPending = false;
                hideStateHasChanged(0);
            });
        }
        return;
    }
    tableBusy = true;
    connectCells(false);
    // The icon is loaded once; the grey brush marks installed rows.
    if (tickIcon.isNull())
        tickIcon = QIcon(QStringLiteral(":/images/tick.png"));
    installedBrush = QBrush(QColor(235, 235, 235));

    table->clear();
    table->horizontalScrollBar()->setValue(0);
    table->verticalScrollBar()->setValue(0);
    table->setColumnCount(4);
    table->setRowCount(updateData->n_updates());
    table->setShowGrid(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setHorizontalHeaderLabels({QStringLiteral("Update"), QStringLiteral("Installed"),
                                      QStringLiteral("Date"), QStringLiteral("Size")});
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);

    int rows = 0;
    // Rows are built newest first from the end of the list, so row 0 is the newest update.
    // Example: 5 updates, the oldest 3 installed and ticked, hide on: items 4 and 3 get rows, item
    // 2 is hidden and the loop stops, leaving 2 rows.
    for (int i = updateData->n_updates() - 1; i >= 0; --i) {
        if (!makeListEntry(rows, updateData->items.at(i)))
            break;
        ++rows;
    }
    // Trims the rows reserved for every update down to those actually filled.
    table->setRowCount(rows);
    tableBusy = false;

    if (rows == 0) {
        activateNextButton(false);
    } else {
        connectCells(true);
        // Computes actions, summary and buttons from the initial ticks; a ticked row 0 also ticks
        // every row below it.
        cellHasChanged(0, 0);
    }
    // cellHasChanged processes events, so the widgets are checked again before sizing.
    if (!graphical())
        return;
    sizeTable(rows);
    table->clearSelection();
    itemSelectionHasChanged();
}

void CSetupUListPage::sizeTable(int rows)
{
    table->hide();
    if (rows > 0) {
        // A stretched last section never shrinks below its size when the stretch was
        // set, so the columns are measured unstretched and the stretch set afterwards.
        QHeaderView* header = table->horizontalHeader();
        header->setStretchLastSection(false);
        table->resizeColumnsToContents();
        const int columns = header->length();
        header->setStretchLastSection(true);
        table->resizeRowsToContents();
        table->show();
        if (!widthFixed) {
            // The scroll bar's geometry is not known before the first show; the view
            // lays it out at its size hint.
            const int width = columns + table->verticalScrollBar()->sizeHint().width()
                              + 2 * table->frameWidth();
            // Minimum and maximum are set alike, and only once per setupPage, so later rebuilds
            // keep the same width.
            table->setMinimumWidth(width);
            table->setMaximumWidth(width);
            widthFixed = true;
        }
    } else {
        table->resizeRowsToContents();
        table->show();
    }
}

void CSetupUListPage::cellHasChanged(int row, int column)
{
    // Only the "Update" column carries check boxes; a change elsewhere chooses nothing.
    if (!graphical() || column != 0 || tableBusy)
        return;
    tableBusy = true;
    connectCells(false);
    // Repaint, but let no click or hide toggle change the table under this slot.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (!graphical()) {
        tableBusy = false;
        return;
    }

    const int rows = table->rowCount();
    if (row >= 0 && row < rows) {
        // Ticks stay contiguous: ticking row r ticks every older row below it, and unticking it
        // unticks every newer row above it.
        if (isTicked(table->item(row, 0))) {
            for (int i = row + 1; i < rows; ++i)
                if (QTableWidgetItem* cell = table->item(i, 0))
                    cell->setCheckState(Qt::Checked);
        } else {
            for (int i = 0; i < row; ++i)
                if (QTableWidgetItem* cell = table->item(i, 0))
                    cell->setCheckState(Qt::Unchecked);
        }
    }

    // Actions are rebuilt from the ticks on every change, never patched.
    for (CUpdateItem* item : qAsConst(updateData->items))
        item->action = ActionNone;
    int installs = 0;
    int removals = 0;
    // Rows hold pointers only to updates that are shown, so hidden installed updates keep
    // ActionNone.
    const int counted = qMin(updateData->n_updates(), rows);
    for (int i = 0; i < counted; ++i) {
        CUpdateItem* item = itemOf(table->item(i, 1));
        if (!item)
            continue;
        const bool ticked = isTicked(table->item(i, 0));
        const bool installed = isInstalledRow(table->item(i, 1));
        item->checked = ticked;
        if (!installed && ticked) {
            item->action = ActionInstall;
            ++installs;
        } else if (installed && !ticked) {
            item->action = ActionRemove;
            ++removals;
        }
    }
    // Installed updates newer than the server's list are rolled back with the others.
    if (removals > 0 && localRestore)
        removals += qMax(0, matchedRecords - updateData->n_updates());

    showSummary(installs, removals);
    // Reconnecting before the buttons are updated lets later clicks reach this slot again.
    connectCells(true);
    tableBusy = false;
    updateButtons(installs, removals);
    // The selection is set last, so the description shows the row that was just changed.
    if (row >= 0 && row < rows)
        table->selectRow(row);
}

void CSetupUListPage::showSummary(int installs, int removals)
{
    const int installed = matchedRecords;
    // Example: 10 server updates with 7 agreeing records gives 3 new. A chosen install takes
    // precedence over removals in the text.
    const int fresh = qMax(0, updateData->n_updates() - installed);
    QString text;
    if (installs > 0)
        text = QStringLiteral("Total %1 new updates, %2 scheduled for installation")
                   .arg(fresh)
                   .arg(installs);
    else if (removals > 0)
        text = QStringLiteral("Total %1 updates installed, %2 scheduled for removal")
                   .arg(installed)
                   .arg(removals);
    else if (fresh != 0)
        text = QStringLiteral("Total %1 new update(s) available for installation").arg(fresh);
    else
        text = QStringLiteral("Your VELX setup is up to date");
    summaryLabel->setText(italic(text));
}

void CSetupUListPage::updateButtons(int installs, int removals)
{
    const int old = balance;
    balance = installs - removals;
    // Next is active only for an unequal choice, Finish only when nothing is chosen, and Cancel
    // whenever something is chosen.
    activateNextButton(installs != removals);
    activateFinishButton(installs == 0 && removals == 0);
    activateCancelButton(installs != 0 || removals != 0);
    // The signal fires only when balance changes sign, e.g. from 2 to -1; a change from or to 0
    // does not emit it.
    if (old * balance < 0)
        emit buttonsChanged();
}

void CSetupUListPage::itemSelectionHasChanged()
{
    if (!graphical() || !descLabel)
        return;
    const QString hideHint = QStringLiteral(" (uncheck the \"hide\" checkbox below in order "
                                            "to see all installed updates)");
    if (updateData->n_updates() == 0) {
        descLabel->setText(QStringLiteral("<br><b>No updates</b> nothing to do.<br><br>"));
        return;
    }
    if (table->rowCount() == 0) {
        descLabel->setText(QStringLiteral("<br><b>Uncheck</b> updates to be <i>removed</i> "
                                          "(uncheck the \"hide\" checkbox below in order to "
                                          "see all  installed updates).<br><br>"));
        return;
    }
    // selectedItems() leaves out disabled cells, so the row is taken from the indexes.
    const QModelIndexList selected = table->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        QString text = QStringLiteral("<br><b>Check</b> updates to be <i>installed</i>."
                                      "<br><br><b>Uncheck</b> updates to be <i>removed</i>");
        // The hint about the hide box appears only when some rows are hidden.
        if (table->rowCount() < updateData->n_updates())
            text += hideHint;
        text += QStringLiteral(".<br><br><b>Select</b> update to see <i>update "
                               "description</i>.");
        descLabel->setText(text);
        return;
    }
    int row = selected.first().row();
    // Indexes come one per column of the single selected row, so the smallest row is taken.
    for (QModelIndex const& index : selected)
        row = qMin(row, index.row());
    QString text;
    QTableWidgetItem const* updateCell = table->item(row, 0);
    const Qt::ItemFlags changeable = Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    // A row whose check box cannot be changed is the pre-installed case set up in makeListEntry.
    if (!updateCell || (updateCell->flags() & changeable) != changeable)
        text = QStringLiteral("<i>This update is pre-installed and cannot be removed.</i><p>");
    CUpdateItem const* item = itemOf(table->item(row, 1));
    // The pointer comes from column 1, which every row has; the description is converted to HTML
    // before it is shown.
    text += item ? qtx::getHTMLString(item->description)
                 : QStringLiteral("Cannot retrieve update description");
    descLabel->setText(text);
}
