#include "pages/setup_updatemark.h"

#include "pages/setup_updatepage.h"
#include "update/update_data.h"
#include "update/update_recordfile.h"
#include "update/update_safefile.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool entryPresent(QString const& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString stepName(CUpdateMark::Step step)
{
    return step == CUpdateMark::Install ? QStringLiteral("install") : QStringLiteral("rollback");
}

} // namespace

CUpdateMark::CUpdateMark(QString const& restoreDir)
    : m_restoreDir(restoreDir)
{
}

QString CUpdateMark::fileName()
{
    return QStringLiteral("update.mark");
}

QString CUpdateMark::path() const
{
    return QDir(m_restoreDir).filePath(fileName());
}

QString CUpdateMark::read()
{
    step = NoStep;
    id.clear();
    local = false;
    QByteArray bytes;
    QString error;
    CRecordFile::Result const found =
        CRecordFile::readAll(path(), CRecordFile::NoLinks, 4096, bytes, error);
    if (found == CRecordFile::Missing)
        return QString();
    if (found != CRecordFile::Opened)
        return QStringLiteral("Cannot read '") + path() + QStringLiteral("': ") + error;
    QStringList const lines = QString::fromLatin1(bytes).split(QLatin1Char('\n'));
    // A mark is written whole or not at all; anything else is not ours to guess at.
    if (lines.size() != 4 || !lines.at(3).isEmpty()
        || lines.at(1).isEmpty()
        || (lines.at(0) != QLatin1String("install") && lines.at(0) != QLatin1String("rollback"))
        || (lines.at(2) != QLatin1String("local") && lines.at(2) != QLatin1String("server")))
        return QStringLiteral("Cannot read '") + path() + QStringLiteral("': not a step mark");
    step = lines.at(0) == QLatin1String("install") ? Install : Rollback;
    id = lines.at(1);
    local = lines.at(2) == QLatin1String("local");
    return QString();
}

QString CUpdateMark::write(Step step, QString const& id, bool local)
{
    QByteArray const text = (stepName(step) + QLatin1Char('\n') + id + QLatin1Char('\n')
                             + (local ? QStringLiteral("local") : QStringLiteral("server"))
                             + QLatin1Char('\n'))
                                .toLatin1();
    CSafeFile file(path());
    QString const cannot = QStringLiteral("Cannot write '") + path() + QStringLiteral("': ");
    // On disk before the step's first change: the step must never start ahead of its mark.
    file.makeDurable();
    if (!file.open(0644) || !file.write(text))
        return cannot + file.reason();
    if (!file.commit())
        return cannot + file.reason();
    this->step = step;
    this->id = id;
    this->local = local;
    return QString();
}

QString CUpdateMark::remove()
{
    if (::unlink(QFile::encodeName(path()).constData()) != 0 && errno != ENOENT)
        return QStringLiteral("cannot remove ") + path();
    step = NoStep;
    return QString();
}

bool CUpdateMark::dropsRecord(CUpdateData const* restoreData) const
{
    if (step == NoStep || restoreData->items.isEmpty() || restoreData->items.last()->id != id)
        return false;
    // A server install is recorded only once it was applied whole: its record stands.
    return step == Rollback || local;
}

QString CUpdateMark::finish(CUpdateData* restoreData, CUpdateData* serverData,
                           QString const& installDir, bool console)
{
    m_pending = false;
    m_logText.clear();
    if (step == NoStep)
        return QString();
    QString const finishing = QStringLiteral(" --- finishing the interrupted ") + stepName(step)
                              + QStringLiteral(" of update ") + id;
    restoreData->printMessage(finishing, console);
    QString error = finishStep(restoreData, serverData, installDir, console);
    if (m_pending) {
        QString const waits = QStringLiteral(" --- update ") + id
                              + QStringLiteral(" is installed first, once it is fetched again");
        restoreData->printMessage(waits, console);
        m_logText = finishing + QLatin1Char('\n') + m_logText + waits + QLatin1Char('\n');
        return QString();
    }
    if (error.isEmpty())
        error = remove();
    if (error.isEmpty()) {
        QString const done = QStringLiteral(" --- done");
        restoreData->printMessage(done, console);
        m_logText = finishing + QLatin1Char('\n') + done + QLatin1Char('\n');
        return error;
    }
    error = failure(error);
    // The run ends here, before the update page that would tell and log it.
    QString const why = QStringLiteral(" *** ") + error;
    restoreData->printMessage(why, console);
    m_logText = finishing + QLatin1Char('\n') + why + QLatin1Char('\n');
    return error;
}

QString CUpdateMark::failure(QString const& reason) const
{
    return QStringLiteral("Cannot finish the interrupted ") + stepName(step)
           + QStringLiteral(" of update ") + id + QStringLiteral(" marked in '") + path()
           + QStringLiteral("': ") + reason;
}

QString CUpdateMark::finishStep(CUpdateData* restoreData, CUpdateData* serverData,
                                QString const& installDir, bool console)
{
    if (dropsRecord(restoreData))
        return rollBack(restoreData, restoreData->items.last(), installDir, console);
    if (step == Install && !local && !restoreData->findUpdate(id))
        return finishServerInstall(restoreData, serverData, installDir, console);
    return misplaced(restoreData);
}

// Server restore mode records an install only once it went in whole, so the tree is
// part-way through this update: it stays marked until it is installed whole or undone.
// Its downloads are taken as the update page takes them, and recorded by the page's own
// code; a download that fails its check goes, and the update run fetches it again.
QString CUpdateMark::finishServerInstall(CUpdateData* restoreData, CUpdateData* serverData,
                                         QString const& installDir, bool console)
{
    CUpdateItem const* item = serverData ? serverData->findUpdate(id) : nullptr;
    if (!item || serverData->items.indexOf(const_cast<CUpdateItem*>(item))
                     != restoreData->items.size())
        return QStringLiteral("the server does not list update ") + id
               + QStringLiteral(" next after the installed updates");
    QString const folder = QDir(m_restoreDir).filePath(QStringLiteral("tmp")) + QLatin1Char('/');
    QString const bundle = folder + id + serverData->bundleExt;
    QString const restore = folder + id + restoreData->bundleExt;
    QString const restoreKind = QStringLiteral("restore");
    if (entryPresent(bundle)) {
        // An update on hold keeps the restore bundle the server lists for it, checked
        // before the update changes anything; without it the install waits too.
        bool const keep = item->onhold;
        if (keep && !entryPresent(restore))
            return waitForDownload(restoreData, QString(), console);
        QString error;
        if (keep)
            error = CSetupUpdatePage::checkDownloadedBundle(restore, item->rchecksum, restoreKind,
                                                            false);
        if (isMismatch(error))
            return waitForDownload(restoreData, error, console);
        if (error.isEmpty())
            error = serverData->applyUpdate(id, item->checksum, folder, installDir, nullptr,
                                            QString(), console, false);
        if (isMismatch(error)) {
            ::unlink(QFile::encodeName(bundle).constData());
            return waitForDownload(restoreData, error, console);
        }
        // Its download goes with the others of installed updates.
        if (error.isEmpty())
            error = CSetupUpdatePage::recordServerInstall(restoreData, item, folder, m_restoreDir,
                                                          keep);
        return error;
    }
    if (!item->rchecksum.isEmpty() && entryPresent(restore)) {
        QString error =
            CSetupUpdatePage::checkDownloadedBundle(restore, item->rchecksum, restoreKind, false);
        if (isMismatch(error))
            return waitForDownload(restoreData, error, console);
        if (error.isEmpty())
            error = restoreData->applyUpdate(id, item->rchecksum, folder, installDir, nullptr,
                                             QString(), console, true);
        if (error.isEmpty())
            ::unlink(QFile::encodeName(restore).constData());
        return error;
    }
    return waitForDownload(restoreData, QString(), console);
}

bool CUpdateMark::isMismatch(QString const& error)
{
    return error.startsWith(QLatin1String("MD5 sum mismatch for "));
}

// The update run installs the update first once it has fetched it; a left download that
// failed its check is gone by now, and said so.
QString CUpdateMark::waitForDownload(CUpdateData* restoreData, QString const& mismatch,
                                     bool console)
{
    if (!mismatch.isEmpty()) {
        QString const removed = QStringLiteral(" --- left download removed: ") + mismatch;
        restoreData->printMessage(removed, console);
        m_logText += removed + QLatin1Char('\n');
    }
    m_pending = true;
    return QString();
}

// Only the newest record can be the one a step was cut in.
QString CUpdateMark::misplaced(CUpdateData const* restoreData) const
{
    bool const undone = step == Rollback || local;
    if (undone && !dropsRecord(restoreData) && restoreData->findUpdate(id))
        return QStringLiteral("update ") + id
               + QStringLiteral(" is not the newest one in the restore list");
    return QString();
}

// The restore bundle holds the whole state from before the update, so applying it
// again after a cut rollback, or after a cut install, gives that state back.
QString CUpdateMark::rollBack(CUpdateData* restoreData, CUpdateItem const* record,
                              QString const& installDir, bool console)
{
    QString const marked = id;
    QString const error =
        restoreData->applyRestoreBundle(record, local, m_restoreDir, installDir, console);
    if (!error.isEmpty())
        return error;
    return restoreData->removeUpdate(marked, m_restoreDir, console);
}

QString CUpdateMark::countAsNew(CUpdateData* restoreData) const
{
    QString const reason = misplaced(restoreData);
    if (!reason.isEmpty())
        return failure(reason);
    if (dropsRecord(restoreData))
        delete restoreData->items.takeLast();
    return QString();
}
