#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class CDataChunk;

// One alternative set of files from which a component can be installed. Owns its
// chunks.
class CPackage
{
public:
    CPackage();
    ~CPackage();

    CPackage(CPackage const&) = delete;
    CPackage& operator=(CPackage const&) = delete;

    QString pattern;
    QStringList refs;
    QString os;
    QList<CDataChunk*> chunks;
    qint64 total = 0;
    bool phony = false;
};
