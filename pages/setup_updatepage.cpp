#include "pages/setup_updatepage.h"

#include "pages/setup_updatelog.h"
#include "pages/setup_updatemark.h"
#include "shell/setup_msgdialog.h"
#include "toolkit/qtx_console.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"
#include "update/update_data.h"
#include "update/update_recordfile.h"
#include "update/update_safefile.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kHelpDeskAddress = "helpdesk@velx.example";

const QString kErrorsText = QStringLiteral(
    "\n === THERE WERE ERRORS.\n\n === WHAT TO DO:\n"
    "  1. Relaunch the updater and uninstall the last update module.\n"
    "  2. Check above messages (they may be found in update log in 'restore'\n"
    "     directory) and try to eliminate the cause for update failure.\n"
    "  3. Try to repeat updating; if problem persists, report this to VELX.\n");

QString withSlash(QString text)
{
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    return text;
}

QByteArray native(QString const& path)
{
    return QFile::encodeName(path);
}

// A dangling link counts as present: it must not be written through or stepped over.
bool entryPresent(QString const& path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

bool removeEntry(QString const& path)
{
    return ::unlink(native(path).constData()) == 0 || errno == ENOENT;
}

// Puts a file at its new name in one step; a leftover at the new name is replaced.
bool moveReplacing(QString const& from, QString const& to)
{
    if (::rename(native(from).constData(), native(to).constData()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    ::unlink(native(to).constData());
    return QFile::rename(from, to);
}

// QSaveFile writes through a link at its name; the link goes first, so the new
// file takes its place.
bool dropLinkAt(QString const& path)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    return ::unlink(native(path).constData()) == 0;
}

QString writeListFile(CUpdateData* list, QString const& path)
{
    if (!dropLinkAt(path))
        return QStringLiteral("Cannot open file to write");
    return list->writeUpdates(path);
}

QString handOverFolderError(QString const& dir)
{
    QString const path = dir.endsWith(QLatin1Char('/')) ? dir.left(dir.size() - 1) : dir;
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(path).path())
            || ::mkdir(native(path).constData(), 0700) != 0)
            return QStringLiteral("Cannot create folder '") + path + QLatin1Char('\'');
        return QString();
    }
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("'") + path + QStringLiteral("' is not a folder");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("Folder '") + path + QStringLiteral("' does not belong to you");
    if (st.st_mode & S_IWOTH)
        return QStringLiteral("Folder '") + path + QStringLiteral("' is writable by others");
    return QString();
}

} // namespace

CSetupUpdatePage::CSetupUpdatePage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

CSetupUpdatePage::~CSetupUpdatePage()
{
    // A run cut short by closing the window still leaves its record.
    if (!logSaved && frame && viewGuard && !viewGuard->toPlainText().isEmpty()
        && !restoreDir.isEmpty())
        appendLogFile();
    delete logReader;
}

void CSetupUpdatePage::setupPage()
{
    CSetupPage::setupPage();
    statusLabel = nullptr;
    if (frame) {
        titleLabel = new QLabel(frame);
        qtx::TextFit::keepWithin(titleLabel);
        display = new QTextEdit(frame);
        viewGuard = display;
        display->setReadOnly(true);
        display->setLineWrapMode(QTextEdit::NoWrap);
        display->append(QStringLiteral("<i>Ready to make changes</i>"));
        display->append(QStringLiteral(" \n"));
        QPalette palette = frame->palette();
        // The inactive group too, or the log turns white whenever the window loses focus.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setBrush(group, QPalette::Base, QBrush(Qt::black, Qt::SolidPattern));
            palette.setBrush(group, QPalette::Text,
                             QBrush(QColor(245, 245, 245), Qt::SolidPattern));
        }
        display->setPalette(palette);
        layout = new QVBoxLayout(frame);
        layout->addWidget(titleLabel, 0);
        layout->addWidget(display, 100);
    }
    logSaved = true;
}

int CSetupUpdatePage::pageID()
{
    return PageUpdate;
}

int CSetupUpdatePage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    bool ok = true;
    if (frame) {
        QString const title =
            qtx::readXMLString(page, QStringLiteral("title"), QStringLiteral("Start download"), ok)
                .trimmed();
        if (titleLabel)
            titleLabel->setText(ok ? qtx::TextFit::breakable(qtx::getHTMLString(title))
                                    : QStringLiteral("XML error"));
        activateNextButton(false);
    }
    message = qtx::readXMLString(page, QStringLiteral("message"), QString(), ok).trimmed();
    logSaved = true;
    taskButtons = buttonFlags;
    return ok ? 1 : 0;
}

void CSetupUpdatePage::leaveAfterRun()
{
    if (!running)
        buttonFlags = taskButtons;
}

void CSetupUpdatePage::setRestoreDirectory(QString const& dir)
{
    restoreDir = withSlash(dir);
}

void CSetupUpdatePage::setSetupDirectory(QString const& dir)
{
    setupDir = withSlash(dir);
}

void CSetupUpdatePage::setAllowedDirs(QStringList const& dirs)
{
    allowedDirs = dirs;
}

void CSetupUpdatePage::setTmpDirectory(QString const& dir)
{
    QString path = dir;
    if (path.isEmpty()) {
        path = getAppFilePath(QStringLiteral("tmp"));
        // It may serve as the hand-over folder, which must be the user's alone.
        if (!entryPresent(path) && QDir().mkpath(QFileInfo(path).path()))
            ::mkdir(native(path).constData(), 0700);
    }
    tmpDir = withSlash(path);
}

// ---------------------------------------------------------------------------
// Starting and stopping

void CSetupUpdatePage::startUpdate(QLabel* status, bool localRestore)
{
    // Handlers run inside a run (every reported line processes events): a second
    // Apply must not start a run inside the first.
    if (running)
        return;
    running = true;
    this->localRestore = localRestore;
    ++runToken;
    if (!frame)
        transcript.reset(new qtx::ConsoleTranscript);
    if (*mode != AutoMode && frame) {
        activateStopInstButton(true);
        enableStopInstButton(true);
        hideNavigationButtons();
    }
    if (!message.isEmpty())
        CSetupPage::message(frame, MSG_INFO, QStringLiteral("Information"),
                            qtx::getHTMLString(message));
    statusLabel = status;
    errors = false;
    stopRequested = false;
    logSaved = false;
    QCoreApplication::processEvents();
    armRun(runToken, 10);
}

// The run begins once no box is open over the window: under the close question it
// would apply what the answer may cancel.
void CSetupUpdatePage::armRun(quint64 token, int ms)
{
    QTimer::singleShot(ms, this, [this, token] {
        if (!running || token != runToken || runStarted)
            return;
        // A box that has just been answered is gone before its answer is acted on.
        if (frame && (QApplication::activeModalWidget() || (runHeld && runHeld()))) {
            armRun(token, 10);
            return;
        }
        runStarted = true;
        startUpdate();
    });
}

// Apply, Back, Cancel and Finish out of the way while a run owns the page.
void CSetupUpdatePage::hideNavigationButtons()
{
    activateStartUpdateButton(false);
    activateBackButton(false);
    activateCancelButton(false);
    activateFinishButton(false);
    enableStartUpdateButton(false);
    enableBackButton(false);
    enableCancelButton(false);
}

void CSetupUpdatePage::stopUpdate()
{
    stopRequested = true;
    if (!running || !frame)
        return;
    if (downloadOnly) {
        activateStopInstButton(false);
        hideNavigationButtons();
        enableFinishButton(false);
        return;
    }
    // Shown, but disabled until the update in hand is done and the run has ended.
    showInterruptedButtons();
    enableStartUpdateButton(false);
    enableBackButton(false);
    enableCancelButton(false);
    setStatusLine(QStringLiteral("Update interrupted."));
}

// What a stopped run offers: Apply goes on with what is left, Back chooses again.
void CSetupUpdatePage::showInterruptedButtons()
{
    activateStopInstButton(false);
    activateStartUpdateButton(true);
    activateBackButton(true);
    activateCancelButton(true);
    enableStartUpdateButton(true);
    enableBackButton(true);
    enableCancelButton(true);
    activateFinishButton(false);
}

// ---------------------------------------------------------------------------
// The run

QString CSetupUpdatePage::installDirectory(QString& installDir) const
{
    if (!setupDir.isEmpty() && restoreDir.isEmpty())
        return QStringLiteral("No restore directory is known; nothing was changed");
    return installDirectory(setupDir, !allowedDirs.isEmpty(), installDir);
}

// With components, updates name paths from the folder that holds the installation.
QString CSetupUpdatePage::installDirectory(QString const& setupDir, bool components,
                                           QString& installDir)
{
    if (setupDir.isEmpty())
        return QStringLiteral("No installation directory is known; nothing was changed");
    QString const dir = withSlash(setupDir);
    if (!components) {
        installDir = dir;
        return QString();
    }
    QString const parent = QFileInfo(dir + QStringLiteral("../")).canonicalFilePath();
    if (parent.isEmpty())
        return QStringLiteral("Cannot find the directory that holds '") + dir
               + QLatin1Char('\'');
    installDir = withSlash(parent);
    return QString();
}

void CSetupUpdatePage::startUpdate()
{
    bool const autoRun = *mode == AutoMode;
    bool const local = localRestore;
    errors = false;
    if (frame)
        setStatusLine(QStringLiteral("Applying changes ..."));

    QString installDir;
    QString error = installDirectory(installDir);
    installedCount = 0;
    removedCount = 0;
    QTextEdit* const view = (frame && !autoRun) ? display : nullptr;
    if (restoreData)
        restoreData->setDisplay(view);

    if (downloadOnly && frame) {
        // The other process applies; only the restore directory's log is needed here.
        handOver(restoreDir.isEmpty() ? error : QString());
        return;
    }
    if (error.isEmpty())
        error = markedStepFirst();
    if (!error.isEmpty()) {
        errors = true;
        stopRequested = true;
    }

    if (restoreData) {
        for (int i = restoreData->items.size() - 1; i >= 0 && !stopRequested; --i) {
            if (i >= restoreData->items.size())
                continue;
            CUpdateItem* record = restoreData->items.at(i);
            if (record->action >= 0)
                continue;
            error = rollBack(record, local, installDir, autoRun);
            if (!error.isEmpty()) {
                errors = true;
                stopRequested = true;
            } else {
                ++removedCount;
            }
        }
    }
    if (error.isEmpty() && !local && updateData && restoreData)
        error = releaseKeptBundles();

    bool reported = false;
    if (!error.isEmpty()) {
        reportError(error);
        reported = true;
    }

    if (updateData) {
        updateData->setDisplay(view);
        for (int i = 0; i < updateData->items.size() && !stopRequested; ++i) {
            CUpdateItem* item = updateData->items.at(i);
            if (item->action <= 0)
                continue;
            error = install(item, local, installDir, autoRun);
            reported = false;
            QCoreApplication::processEvents();
            if (!error.isEmpty()) {
                errors = true;
                stopRequested = true;
            } else {
                ++installedCount;
            }
            // A failed update was not applied: its notice does not concern the user.
            if (error.isEmpty() && !item->message.isEmpty() && frame)
                addNotice(item);
        }
    }

    if (error.isEmpty()) {
        // Bundles that earlier runs left of what is installed now go too, and restore
        // bundles that no record keeps.
        if (restoreData && !restoreDir.isEmpty()) {
            removeInstalledDownloads(restoreData, updateData, restoreDir);
            restoreData->removeUnrecordedRestoreBundles(restoreDir);
        }
        QString const folder = tmpDir.endsWith(QLatin1Char('/')) ? tmpDir.left(tmpDir.size() - 1)
                                                                 : tmpDir;
        if (!folder.isEmpty()) {
            QFileInfo const info(folder);
            QDir(info.path()).rmdir(info.fileName());
        }
        if (!restoreDir.isEmpty())
            QFile::remove(restoreDir + QStringLiteral("task.bean"));
    } else if (!reported) {
        reportError(error);
    }

    writeToDisplay(errors ? kErrorsText : QStringLiteral("\n --- DONE.\n"));
    if (autoRun)
        qtx::printConsole(QStringLiteral("\n"));
    finishUpdate();
    if (errors)
        setStatusLine(QStringLiteral("Update failed"));
}

QString CSetupUpdatePage::rollBack(CUpdateItem* record, bool local, QString const& installDir,
                                   bool autoRun)
{
    QString const id = record->id;
    QString const bundle = id + restoreData->bundleExt;
    QString error;
    if (!local && !record->onhold) {
        QString const from = tmpDir + bundle;
        QString const to = restoreDir + bundle;
        if (entryPresent(from))
            error = checkDownloadedBundle(from, record->rchecksum, QStringLiteral("restore"),
                                          frame != nullptr);
        if (error.isEmpty() && !moveReplacing(from, to))
            error = QStringLiteral("cannot rename ") + from + QStringLiteral(" to ") + to;
    }
    CUpdateMark mark(restoreDir);
    bool const inherited = markedBefore(id, CUpdateMark::Rollback);
    if (error.isEmpty())
        error = mark.write(CUpdateMark::Rollback, id, local);
    if (!error.isEmpty())
        return error;
    bool changed = false;
    error = restoreData->applyRestoreBundle(record, local, restoreDir, installDir, autoRun,
                                            &changed);
    if (error.isEmpty())
        error = dropRollbackRecord(record, local, autoRun);
    return endMarkedStep(mark, changed || inherited, error);
}

QString CSetupUpdatePage::dropRollbackRecord(CUpdateItem* record, bool local, bool autoRun)
{
    QString const id = record->id;
    if (local)
        return restoreData->removeUpdate(id, restoreDir, autoRun);

    // The record itself, which is the newest one as rollbacks run from the end.
    QString const bundle = id + restoreData->bundleExt;
    restoreData->items.removeOne(record);
    delete record;
    QString error = writeListFile(restoreData, restoreDir + restoreData->listFileName);
    if (error.isEmpty() && !removeEntry(restoreDir + bundle))
        error = QStringLiteral("cannot remove ") + restoreDir + bundle;
    return error;
}

// A step that ended well, or was refused before it changed anything, is no longer one
// to finish. One that failed after its first change keeps its mark, as a kill would:
// the next run undoes or redoes it whole, and this run counts it as that run will.
QString CSetupUpdatePage::endMarkedStep(CUpdateMark& mark, bool changed, QString const& error)
{
    if (error.isEmpty() || !changed) {
        QString const removed = mark.remove();
        if (error.isEmpty())
            return removed;
        return removed.isEmpty() ? error : error + QStringLiteral("; ") + removed;
    }
    QString const counted = mark.countAsNew(restoreData);
    return counted.isEmpty() ? error : error + QStringLiteral("; ") + counted;
}

// A step that an earlier run left marked and the list page could not finish (an install
// in server restore mode whose bundle had to be fetched again) is finished by installing
// that update whole before anything else changes; a run that would do anything else
// first is refused before any change, and the mark stays.
QString CSetupUpdatePage::markedStepFirst() const
{
    if (restoreDir.isEmpty())
        return QString();
    CUpdateMark mark(restoreDir);
    QString const error = mark.read();
    if (!error.isEmpty() || mark.step == CUpdateMark::NoStep)
        return error;
    QString const refusal = QStringLiteral("The interrupted ")
                            + (mark.step == CUpdateMark::Install ? QStringLiteral("install")
                                                                 : QStringLiteral("rollback"))
                            + QStringLiteral(" of update ") + mark.id
                            + QStringLiteral(" marked in '") + mark.path()
                            + QStringLiteral("' must be finished first: ");
    if (mark.step != CUpdateMark::Install || mark.local)
        return refusal + QStringLiteral("start the update again; nothing was changed");
    bool removals = false;
    if (restoreData)
        for (CUpdateItem const* record : qAsConst(restoreData->items))
            removals = removals || record->action < 0;
    CUpdateItem const* marked = updateData ? updateData->findUpdate(mark.id) : nullptr;
    if (removals || !marked || marked->action <= 0)
        return refusal + QStringLiteral("choose update ") + mark.id
               + QStringLiteral(" for installation and no update for removal; nothing was "
                                "changed");
    return QString();
}

// Whether the step about to start is the one an earlier run left marked.
bool CSetupUpdatePage::markedBefore(QString const& id, int step) const
{
    CUpdateMark mark(restoreDir);
    return mark.read().isEmpty() && mark.step == step && mark.id == id;
}

// The restore bundle and record that local restore mode made for a step refused before
// its first change go again. Should the list not be rewritten, the step stays marked, so
// the next run rolls back what is recorded (it changes nothing).
QString CSetupUpdatePage::dropRefusedRecord(QString const& id, QString const& error,
                                            bool& changed)
{
    if (!restoreData || !restoreData->findUpdate(id))
        return error;
    QString const dropped = restoreData->removeUpdate(id, restoreDir, false);
    if (dropped.isEmpty())
        return error;
    changed = true;
    return error + QStringLiteral("; ") + dropped;
}

// Server restore mode keeps an update's restore bundle only while the update is on hold.
// Only the server's release of the very bundle that was installed releases it: a record
// that no longer matches (a stop can leave one before its rollback) still needs it. The
// checksum decides, as for the list page; the id needs no test, since the list page
// refuses lists in which one bundle stands under two ids.
QString CSetupUpdatePage::releaseKeptBundles()
{
    QString error;
    QStringList released;
    int const n = qMin(restoreData->items.size(), updateData->items.size());
    for (int i = 0; i < n; ++i) {
        CUpdateItem* record = restoreData->items.at(i);
        CUpdateItem const* server = updateData->items.at(i);
        if (server->onhold || !record->onhold || server->checksum != record->checksum)
            continue;
        record->onhold = false;
        released.append(restoreDir + record->id + restoreData->bundleExt);
    }
    if (released.isEmpty())
        return error;
    // The list first: a record still on hold must never lose its bundle.
    error = writeListFile(restoreData, restoreDir + restoreData->listFileName);
    if (!error.isEmpty())
        return error;
    for (QString const& path : qAsConst(released))
        if (!removeEntry(path))
            error = QStringLiteral("cannot remove ") + path;
    return error;
}

QString CSetupUpdatePage::install(CUpdateItem* item, bool local, QString const& installDir,
                                  bool autoRun)
{
    bool const keepRestore = !local && item->action == ActionInstallKeepRestore;
    QString const restoreName = item->id + QStringLiteral(".rst");
    QString error;
    // The restore bundle that will stay is checked before the update changes anything.
    if (keepRestore)
        error = checkDownloadedBundle(tmpDir + restoreName, item->rchecksum,
                                      QStringLiteral("restore"), frame != nullptr);
    if (!error.isEmpty())
        return error;

    CUpdateMark mark(restoreDir);
    // A step an earlier run left marked is part-way already: a refusal now keeps it so.
    bool const inherited = markedBefore(item->id, CUpdateMark::Install);
    error = mark.write(CUpdateMark::Install, item->id, local);
    if (!error.isEmpty())
        return error;
    QString const bundle = tmpDir + item->id + updateData->bundleExt;
    bool const recordedBefore = local && restoreData && restoreData->findUpdate(item->id);
    bool changed = false;
    error = updateData->applyUpdate(item->id, item->checksum, tmpDir, installDir,
                                    local ? restoreData : nullptr,
                                    local ? restoreDir : QString(), autoRun, false, &changed);
    // A damaged download of nearly the right size would block this update for good.
    if (error.startsWith(QLatin1String("MD5 sum mismatch for ")))
        removeEntry(bundle);
    // Local restore mode: the engine recorded the update before its first change; a
    // step refused before it leaves no record either.
    if (local && !error.isEmpty() && !changed && !recordedBefore)
        error = dropRefusedRecord(item->id, error, changed);
    if (error.isEmpty() && !local && restoreData)
        error = recordServerInstall(restoreData, item, tmpDir, restoreDir, keepRestore);
    error = endMarkedStep(mark, changed || inherited, error);
    if (!error.isEmpty())
        return error;
    // Done: a second Apply in this run must not apply it again.
    item->action = ActionNone;
    if (!removeEntry(bundle) && !local)
        return QStringLiteral("cannot remove ") + bundle;
    return error;
}

// Server restore mode records an install once it went in whole; one that failed part-way
// keeps its mark instead, so the next run installs it again over what it left.
QString CSetupUpdatePage::recordServerInstall(CUpdateData* restoreData, CUpdateItem const* item,
                                              QString const& tmpDir, QString const& restoreDir,
                                              bool keepRestore)
{
    if (keepRestore) {
        // A leftover under the same name belongs to no record: it is replaced. Without
        // its bundle the record could not stay on hold: that is an error, not a release.
        QString const name = item->id + restoreData->bundleExt;
        QString const from = withSlash(tmpDir) + name;
        QString const to = withSlash(restoreDir) + name;
        if (!moveReplacing(from, to))
            return QStringLiteral("cannot rename ") + from + QStringLiteral(" to ") + to;
    }
    auto* record = new CUpdateItem;
    record->Copy(const_cast<CUpdateItem*>(item));
    record->action = ActionNone;
    restoreData->items.append(record);
    QString const error =
        writeListFile(restoreData, withSlash(restoreDir) + restoreData->listFileName);
    // Not on disk, so not in memory either: the counts follow the file.
    if (!error.isEmpty())
        delete restoreData->items.takeLast();
    return error;
}

QString CSetupUpdatePage::checkDownloadedBundle(QString const& path, QString const& md5,
                                                QString const& kind, bool events)
{
    QFile file;
    QString refusal;
    CRecordFile::Result const opened = CRecordFile::open(file, path, CRecordFile::NoLinks, refusal);
    if (opened == CRecordFile::Missing)
        return QStringLiteral("Cannot open ") + kind + QStringLiteral("package '") + path
               + QStringLiteral("' for reading (wrong update id?)");
    if (opened != CRecordFile::Opened)
        return QStringLiteral("Cannot open ") + kind + QStringLiteral("package: ") + refusal;
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray chunk;
    while (!(chunk = file.read(1 << 20)).isEmpty()) {
        hash.addData(chunk);
        if (events)
            QCoreApplication::processEvents();
    }
    bool const readAll = file.error() == QFileDevice::NoError && file.atEnd();
    file.close();
    if (readAll && QString::fromLatin1(hash.result().toHex()).toUpper() == md5.toUpper())
        return QString();
    removeEntry(path);
    return QStringLiteral("MD5 sum mismatch for ") + kind + QStringLiteral("package '") + path;
}

void CSetupUpdatePage::reportError(QString const& error)
{
    // The log view, and with it the update log, keeps the error that the box shows; the
    // console has it from the message itself.
    if (frame)
        writeToDisplay(QStringLiteral("\n *** Update encountered the following error:\n     ")
                       + error + QStringLiteral("\n"));
    // A path in the error is text, not mark-up, in the box and on the console alike.
    CSetupPage::message(frame, MSG_CRITICAL, QStringLiteral("Errors"),
                        QStringLiteral("Update encountered the following error:<br><br><i>")
                            + error.toHtmlEscaped()
                            + QStringLiteral("</i><br><br>and cannot complete normally."),
                        QMessageBox::Ok, QMessageBox::NoButton, Qt::RichText);
    QCoreApplication::processEvents();
}

void CSetupUpdatePage::addNotice(CUpdateItem const* item)
{
    if (!msgDialog)
        msgDialog = new CSetupMsgDialog(frame);
    msgDialog->addMessage(QStringLiteral("{font size=\"+1\"}{b}Update ") + item->id
                          + QStringLiteral(" notice:{/b}{/font}{br}") + item->message);
    if (*mode != AutoMode) {
        msgDialog->show();
        QCoreApplication::processEvents();
    }
}

// ---------------------------------------------------------------------------
// Download-only hand-over

int CSetupUpdatePage::handOverCount() const
{
    if (updateData)
        for (int i = updateData->items.size() - 1; i >= 0; --i)
            if (updateData->items.at(i)->action > 0)
                return i + 1;
    if (restoreData)
        for (int i = 0; i < restoreData->items.size(); ++i)
            if (restoreData->items.at(i)->action < 0)
                return i;
    return 0;
}

void CSetupUpdatePage::handOver(QString error)
{
    termSignalled = false;
    logSaved = true;
    partialLine.clear();
    if (error.isEmpty() && !updateData)
        error = QStringLiteral("No update list to hand over");
    if (error.isEmpty())
        error = handOverFolderError(tmpDir);
    // Signals of an earlier hand-over would end this one at its first poll.
    if (error.isEmpty())
        for (QString const& name : {QStringLiteral("A_TERM"), QStringLiteral("U_TERM")}) {
            QByteArray const path = native(tmpDir + name);
            if (::rmdir(path.constData()) != 0 && errno != ENOENT
                && ::unlink(path.constData()) != 0 && errno != ENOENT)
                error = QStringLiteral("Cannot remove signal file ") + tmpDir + name;
        }
    if (error.isEmpty()) {
        QString const listPath = tmpDir + QStringLiteral("restores.xml");
        QString const written = writeListFile(updateData, listPath);
        if (!written.isEmpty())
            error = written;
    }
    if (error.isEmpty())
        error = openLogReader();
    if (error.isEmpty()) {
        QString const signalPath = tmpDir + QStringLiteral("U_DONE");
        QSaveFile signal(signalPath);
        QByteArray const count = QByteArray::number(handOverCount()) + '\n';
        if (!dropLinkAt(signalPath) || !signal.open(QIODevice::WriteOnly)
            || signal.write(count) != count.size() || !signal.commit())
            error = QStringLiteral("Cannot write signal file ") + signalPath;
    }
    if (error.isEmpty()) {
        schedulePoll(300);
        return;
    }
    errors = true;
    displayHelpMessage(error);
    finishUpdate();
    setStatusLine(QStringLiteral("Update failed"));
    closeLogReader();
}

QString CSetupUpdatePage::openLogReader()
{
    QString const path = restoreDir + QStringLiteral("update.log");
    if (!entryPresent(path)) {
        CSafeFile empty(path);
        if (!empty.open(0644) || !empty.commit())
            return QStringLiteral("Cannot open ") + path + QStringLiteral(" for reading");
    }
    closeLogReader();
    CRecordFile::Result opened = CRecordFile::Refused;
    QString refusal;
    int const fd = CRecordFile::openDescriptor(path, CRecordFile::NoLinks, opened, refusal);
    if (fd < 0)
        return refusal;
    logReader = new QFile(path);
    if (!logReader->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                         QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        closeLogReader();
        return QStringLiteral("Cannot open ") + path + QStringLiteral(" for reading");
    }
    logReader->seek(logReader->size());
    return QString();
}

void CSetupUpdatePage::closeLogReader()
{
    delete logReader;
    logReader = nullptr;
}

void CSetupUpdatePage::schedulePoll(int ms)
{
    quint64 const token = runToken;
    QTimer::singleShot(ms, this, [this, token] {
        if (running && token == runToken)
            waitForUpdateApplied();
    });
}

void CSetupUpdatePage::waitForUpdateApplied()
{
    if (!running)
        return;
    quint64 const token = runToken;
    QCoreApplication::processEvents();
    if (!running || token != runToken)
        return;
    if (logReader && logReader->isOpen()) {
        QByteArray bytes = logReader->readAll();
        int const zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        partialLine += QString::fromLatin1(bytes);
        int const end = partialLine.lastIndexOf(QLatin1Char('\n'));
        if (end >= 0) {
            appendParagraph(partialLine.left(end));
            partialLine.remove(0, end + 1);
            schedulePoll(1);
            return;
        }
    }
    QString const folder = tmpDir.left(tmpDir.size() - 1);
    if (!entryPresent(folder)) {
        finishUpdate();
        closeLogReader();
        return;
    }
    if (entryPresent(tmpDir + QStringLiteral("A_TERM"))) {
        errors = true;
        displayHelpMessage(QStringLiteral("Update failed"));
        finishUpdate();
        closeLogReader();
        setStatusLine(QStringLiteral("Update failed"));
        return;
    }
    if (termSignalled) {
        schedulePoll(800);
        return;
    }
    if (stopRequested) {
        if (QDir().mkdir(tmpDir + QStringLiteral("U_TERM"))) {
            setStatusLine(QStringLiteral("Stopping after the current update is installed"));
            termSignalled = true;
            schedulePoll(0);
        } else {
            setStatusLine(QStringLiteral("Failed to create signal directory; continuing"));
            schedulePoll(8);
        }
        return;
    }
    schedulePoll(8);
}

void CSetupUpdatePage::displayHelpMessage(QString const& text)
{
    QString const tool =
        QDir::cleanPath(QDir(restoreDir).absoluteFilePath(QStringLiteral("../bin/velxum")));
    appendParagraph(QStringLiteral("\n\n") + text + QStringLiteral("\n\n")
                    + QStringLiteral("Try to apply update from ") + QStringLiteral("Terminal")
                    + QStringLiteral(":\n") + tool + QStringLiteral(" -m 99\n\n")
                    + QStringLiteral("Please also write to VELX help desk at:\n")
                    + QLatin1String(kHelpDeskAddress) + QStringLiteral("\n\n"));
}

// ---------------------------------------------------------------------------
// Display, status and log

void CSetupUpdatePage::setStatusLine(QString const& text)
{
    if (statusLabel && frame)
        statusLabel->setText(text);
}

// Text from the engine and from the other process is shown as it is, never as mark-up.
void CSetupUpdatePage::writeToDisplay(QString const& text)
{
    if (frame) {
        if (!display)
            return;
        display->moveCursor(QTextCursor::End);
        display->insertPlainText(text);
        display->moveCursor(QTextCursor::End);
        return;
    }
    qtx::printConsole(text);
}

void CSetupUpdatePage::appendParagraph(QString const& text)
{
    if (!display)
        return;
    QTextCursor cursor(display->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(text);
    display->moveCursor(QTextCursor::End);
}

void CSetupUpdatePage::appendLogFile()
{
    if (*mode == CheckSilentMode || (downloadOnly && frame) || restoreDir.isEmpty())
        return;
    QString text;
    if (frame && display)
        text = display->toPlainText();
    else if (transcript)
        text = transcript->text();
    // A second run of the page logs what it added to the view, not the first run again.
    QString const error = appendToUpdateLog(restoreDir, text.mid(loggedLength));
    if (!error.isEmpty()) {
        CSetupPage::message(frame, MSG_INFO, QStringLiteral("I/O error"),
                            QStringLiteral("Cannot write log file into restore directory\nDisk full?\n\n")
                                + error);
        return;
    }
    if (frame && display)
        loggedLength = text.size();
    logSaved = true;
}

QString CSetupUpdatePage::appendToUpdateLog(QString const& restoreDir, QString const& text)
{
    QString const error = CUpdateLog::append(restoreDir, text);
    if (error.isEmpty())
        return error;
    return QStringLiteral("Cannot write log file '")
           + QDir(restoreDir).filePath(CUpdateLog::fileName())
           + QStringLiteral("' into restore directory: ") + error;
}

void CSetupUpdatePage::removeInstalledDownloads(CUpdateData const* restoreData,
                                                CUpdateData const* serverData,
                                                QString const& restoreDir)
{
    QString const folder = QDir(restoreDir).filePath(QStringLiteral("tmp"));
    // A hand-over's folder belongs to the process on its other side.
    for (char const* name : {"restores.xml", "U_DONE", "U_TERM", "A_TERM"})
        if (entryPresent(folder + QLatin1Char('/') + QLatin1String(name)))
            return;
    // A rollback still chosen takes its restore bundle from here, an install its bundle
    // and, on hold, its restore bundle (a split record may share the id of an install).
    QStringList needed;
    for (CUpdateItem const* record : restoreData->items)
        if (record->action < 0)
            needed << record->id + QStringLiteral(".rst");
    if (serverData)
        for (CUpdateItem const* item : serverData->items)
            if (item->action > 0) {
                needed << item->id + QStringLiteral(".pck");
                if (item->action == ActionInstallKeepRestore)
                    needed << item->id + QStringLiteral(".rst");
            }
    bool removed = false;
    for (CUpdateItem const* record : restoreData->items) {
        QString const& id = record->id;
        if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")
            || id.contains(QLatin1Char('/')))
            continue;
        for (QString const& ext : {QStringLiteral(".pck"), QStringLiteral(".rst")})
            if (!needed.contains(id + ext)
                && ::unlink(QFile::encodeName(folder + QLatin1Char('/') + id + ext).constData())
                       == 0)
                removed = true;
    }
    // Only a folder emptied here goes: a new restore directory's empty one stays.
    if (removed)
        ::rmdir(QFile::encodeName(folder).constData());
}

void CSetupUpdatePage::finishUpdate()
{
    appendLogFile();
    transcript.reset();
    running = false;
    runStarted = false;
    if (*mode != AutoMode) {
        setStatusLine(finishedStatus());
        if (interrupted()) {
            showInterruptedButtons();
        } else {
            activateStopInstButton(false);
            activateStartUpdateButton(false);
            activateBackButton(false);
            activateCancelButton(false);
            enableStartUpdateButton(true);
            enableBackButton(true);
            enableCancelButton(true);
            activateFinishButton(true);
            if (downloadOnly && frame)
                enableFinishButton(true);
        }
    }
    emit updateHasFinished();
}

// Stopped by the user with chosen changes still to make; an error ends a run for good.
bool CSetupUpdatePage::interrupted() const
{
    return stopRequested && !errors && !(downloadOnly && frame) && workLeft();
}

bool CSetupUpdatePage::workLeft() const
{
    if (restoreData)
        for (CUpdateItem const* record : qAsConst(restoreData->items))
            if (record->action < 0)
                return true;
    if (updateData)
        for (CUpdateItem const* item : qAsConst(updateData->items))
            if (item->action > 0)
                return true;
    return false;
}

// A stop leaves chosen changes unapplied: the run did not finish what was asked.
QString CSetupUpdatePage::finishedStatus() const
{
    if (errors)
        return QStringLiteral("Update failed");
    if (interrupted())
        return QStringLiteral("Update interrupted.");
    return QStringLiteral("Update finished successfully");
}
