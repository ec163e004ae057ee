#include "pages/setup_updatelog.h"

#include "update/update_safefile.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTime>

#include <sys/stat.h>

QString CUpdateLog::fileName()
{
    return QStringLiteral("update.log");
}

bool CUpdateLog::append(QString const& restoreDir, QString const& text)
{
    QString const path = QDir(restoreDir).filePath(fileName());
    QByteArray old;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        QFile current(path);
        if (!current.open(QIODevice::ReadOnly))
            return false;
        old = current.readAll();
        if (current.error() != QFileDevice::NoError)
            return false;
    }
    QString record;
    if (old.size() > 10)
        record += QLatin1Char('\n');
    record += QLatin1Char('[') + QDate::currentDate().toString(Qt::TextDate) + QLatin1Char(' ')
              + QTime::currentTime().toString(Qt::TextDate) + QStringLiteral("]\n") + text
              + QLatin1Char('\n');
    CSafeFile out(path);
    return out.open(0644) && out.write(old) && out.write(record.toLatin1()) && out.commit();
}
