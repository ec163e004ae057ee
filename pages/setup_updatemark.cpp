#include "pages/setup_updatemark.h"

#include "update/update_data.h"
#include "update/update_safefile.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    struct stat st;
    bool const found = ::lstat(QFile::encodeName(path()).constData(), &st) == 0;
    if (!found && errno == ENOENT)
        return QString();
    QFile file(path());
    if (!found || !S_ISREG(st.st_mode) || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read '") + path() + QLatin1Char('\'');
    QByteArray const bytes = file.read(4096);
    QStringList const lines = QString::fromLatin1(bytes).split(QLatin1Char('\n'));
    // A mark is written whole or not at all; anything else is not ours to guess at.
    if (file.error() != QFileDevice::NoError || lines.size() != 4 || !lines.at(3).isEmpty()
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
    // Synced before the rename: the step must never start ahead of its mark.
    if (!file.open(0644) || !file.write(text) || ::fsync(file.handle()) != 0 || !file.commit())
        return QStringLiteral("Cannot write '") + path() + QLatin1Char('\'');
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
    // A server install is recorded only after it was applied: its record stands.
    return step == Rollback || local;
}

QString CUpdateMark::finish(CUpdateData* restoreData, QString const& installDir, bool console)
{
    if (step == NoStep)
        return QString();
    restoreData->printMessage(QStringLiteral(" --- finishing the interrupted ") + stepName(step)
                                  + QStringLiteral(" of update ") + id,
                              console);
    QString error;
    CUpdateItem const* record = restoreData->findUpdate(id);
    bool const undone = step == Rollback || local;
    if (record && undone && !dropsRecord(restoreData))
        error = QStringLiteral("update ") + id
                + QStringLiteral(" is not the newest one in the restore list");
    else if (dropsRecord(restoreData))
        error = rollBack(restoreData, local ? QString() : record->rchecksum, installDir, console);
    if (error.isEmpty())
        error = remove();
    if (error.isEmpty())
        return error;
    return QStringLiteral("Cannot finish the interrupted ") + stepName(step)
           + QStringLiteral(" of update ") + id + QStringLiteral(" marked in '") + path()
           + QStringLiteral("': ") + error;
}

// The restore bundle holds the whole state from before the update, so applying it
// again after a cut rollback, or after a cut install, gives that state back.
QString CUpdateMark::rollBack(CUpdateData* restoreData, QString const& md5,
                              QString const& installDir, bool console)
{
    QString const marked = id;
    QString const error = restoreData->applyUpdate(marked, md5, m_restoreDir, installDir, nullptr,
                                                   QString(), console, true);
    if (!error.isEmpty())
        return error;
    return restoreData->removeUpdate(marked, m_restoreDir, console);
}

void CUpdateMark::countAsNew(CUpdateData* restoreData) const
{
    if (dropsRecord(restoreData))
        delete restoreData->items.takeLast();
}
