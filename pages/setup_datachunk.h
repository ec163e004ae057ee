#pragma once

#include <QString>
#include <QtGlobal>

// One file of a package as the server file listing gives it. A plain record; its
// package owns it.
class CDataChunk
{
public:
    // True when the file dir + fileName() cannot be reused for this chunk and must be
    // fetched again. dir ends with "/".
    bool differ(QString dir) const;

    // The name the file has on disk: the last path component of name, so a full
    // address is stored under its last segment.
    QString fileName() const;

    QString name;
    QString md5;
    qint64 size = 0;
};
