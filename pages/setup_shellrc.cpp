#include "pages/setup_shellrc.h"

#include "pages/setup_compdata.h"

QList<CSetupShellRc::RcFile> CSetupShellRc::rcFiles()
{
    return {};
}

QByteArray CSetupShellRc::setupLine(QString const&, QString const&, QString const&)
{
    return {};
}

QByteArray CSetupShellRc::markerLine()
{
    return QByteArrayLiteral("# Added by VELX package manager:\n");
}

bool CSetupShellRc::isSetupLine(QByteArray const&)
{
    return false;
}

QByteArray CSetupShellRc::editedContents(QByteArray const& contents, QByteArray const&,
                                         bool& modified)
{
    modified = false;
    return contents;
}

void CSetupShellRc::scanRcFiles(QString const&, QString const&, Reporter const&)
{
}

CSetupShellRc::EditResult CSetupShellRc::editRcFile(QString const&, QString const&,
                                                    QString const&, QString const&,
                                                    QString const&, bool, Reporter const&)
{
    return Examined;
}

QStringList CSetupShellRc::packagePrefixes(QList<CCompData*> const&)
{
    return {};
}

QStringList CSetupShellRc::clearTemporaryFiles(QString const&, QMap<QString, QString> const&,
                                               QStringList const&)
{
    return {};
}

bool cleanDir(QString)
{
    return false;
}
