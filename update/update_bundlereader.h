#pragma once

#include "update/update_recordfile.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QStringList>

// Reads a bundle (the big-endian data stream format of version 12) front to back: the
// header, then one compressed-contents field at a time, so a bundle of any size is never
// held whole, and takes the MD5 of every byte on the way. Every read is checked for a
// short read, every length is bounded by the bytes left in the file, and list counts by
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

    // A bundle in the restore directory or its "tmp" is opened as a record (no link
    // followed); the maintainer's own bundles may be reached through links.
    explicit CBundleReader(QString const& path, CRecordFile::Links links = CRecordFile::NoLinks);

    // False with errorString() set; missing() tells a bundle that is not there at all.
    bool open();
    bool missing() const { return m_missing; }
    bool isOpen() const { return m_file.isOpen(); }
    bool readHeader(Header& header);
    // Reads the next contents field whole and checks its framing; length is the
    // uncompressed length it states.
    bool readContents(QByteArray& compressed, quint32& length);
    // Reads only the framing of the next contents field: the bytes of its zlib stream
    // (what follows the stated length) and the uncompressed length it states. The
    // stream itself is then read with readChunk() or skipped with skip().
    bool beginContents(quint32& streamSize, quint32& length);
    bool readChunk(char* data, qint64 size);
    // Byte offset of the next read, and a jump to one (for a second read of a field).
    qint64 position() const;
    bool seek(qint64 offset);
    QString errorString() const;
    QString fileName() const;
    // Reads the rest of the file, so that md5() covers all of it; false on a read error.
    bool readToEnd();
    // Upper-case hexadecimal MD5 of the bytes read so far (when hashing, the default).
    QString md5() const;
    void setHashing(bool on);

    // Uncompresses one field; false unless it gives exactly the stated length.
    static bool uncompress(QByteArray const& compressed, quint32 length, QByteArray& data);

private:
    bool readInt(qint32& value);
    bool readUInt(quint32& value);
    bool readContentsSize(quint32& size);
    bool readString(QString& text);
    bool readList(QStringList& list);
    bool readRaw(QByteArray& bytes, quint32 size);
    bool checkFraming(quint32 size, quint32 length);
    bool readBytes(char* data, qint64 size);
    qint64 bytesLeft() const;
    bool damaged(QString const& what);

    QString m_path;
    QFile m_file;
    CRecordFile::Links m_links;
    bool m_missing = false;
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    qint64 m_size = 0;
    qint64 m_pos = 0;
    bool m_hashing = true;
    QString m_error;
};
