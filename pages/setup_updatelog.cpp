#include "pages/setup_updatelog.h"

#include "update/update_recordfile.h"
#include "update/update_safefile.h"

#include <QDate>
#include <QDir>
#include <QTime>

QString CUpdateLog::fileName()
{
    return QStringLiteral("update.log");
}

QString CUpdateLog::append(QString const& restoreDir, QString const& text)
{
    QString const path = QDir(restoreDir).filePath(fileName());
    QByteArray old;
    QString error;
    // The log grows by one record a run; a bound far above any real one keeps a file
    // put in its place from being read whole into memory.
    constexpr qint64 maxLogSize = qint64(1) << 30;
    if (CRecordFile::readAll(path, CRecordFile::NoLinks, maxLogSize, old, error)
        == CRecordFile::Refused)
        return error;
    QString record;
    if (old.size() > 10)
        record += QLatin1Char('\n');
    record += QLatin1Char('[') + QDate::currentDate().toString(Qt::TextDate) + QLatin1Char(' ')
              + QTime::currentTime().toString(Qt::TextDate) + QStringLiteral("]\n") + text
              + QLatin1Char('\n');
    CSafeFile out(path);
    out.makeDurable();
    if (!out.open(0644) || !out.write(old) || !out.write(record.toLatin1()) || !out.commit())
        return QStringLiteral("Cannot write '") + path + QStringLiteral("': ") + out.reason();
    return QString();
}
