#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QString>
#include <QStringList>

// Reads a bundle front to back: the header, then one compressed-contents field at a
// time, so a bundle of any size is never held whole. Every read checks the stream's
// status, every length is bounded by the bytes left in the file, and list counts by
// what such a list could occupy, so a damaged or hostile bundle ends in an error text
// instead of a huge allocation or contents read short.
class CBundleReader
{
public:
    struct Header {
        qint32 format = 0;
        QString id;
        QString date;
        QString description;
        QString message;
        QStringList removeList;
        QStringList backupList;
        QStringList permissionList;
        QStringList linkNames;
        QStringList linkTargets;
        QStringList commands;
        QStringList copyNames;
        QStringList replaceNames;
    };

    explicit CBundleReader(QString const& path);

    bool open();
    bool readHeader(Header& header);
    // Reads the next contents field whole and checks its framing; length is the
    // uncompressed length it states.
    bool readContents(QByteArray& compressed, quint32& length);
    QString errorString() const;
    QString fileName() const;

    // Uncompresses one field; false unless it gives exactly the stated length.
    static bool uncompress(QByteArray const& compressed, quint32 length, QByteArray& data);

private:
    bool readInt(qint32& value);
    bool readUInt(quint32& value);
    bool readString(QString& text);
    bool readList(QStringList& list);
    bool readRaw(QByteArray& bytes, quint32 size);
    qint64 bytesLeft() const;
    bool damaged(QString const& what);

    QFile m_file;
    QDataStream m_stream;
    QString m_error;
};
