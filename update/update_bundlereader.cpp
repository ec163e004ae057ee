/*
 * Opens a bundle through CRecordFile, then reads its header fields in a fixed order, then reads
 * its contents fields one at a time. Each field is read either whole with readContents, or by its
 * framing with beginContents followed by readChunk. All reads pass through readBytes, which
 * advances m_pos and, while hashing is on, feeds the MD5. Every failure records its text through
 * damaged and returns false, so callers chain reads with || and stop at the first error.
 */
#include "update/update_bundlereader.h"

#include "update/update_eventpump.h"

#include <QtEndian>

namespace {

// zlib cannot shrink data by more than about 1032:1; anything claiming more is damage,
// and refusing it keeps a forged length from allocating gigabytes.
constexpr quint64 MaxRatio = 1040;

} // namespace

CBundleReader::CBundleReader(QString const& path, CRecordFile::Links links)
    : m_path(path), m_links(links)
{
}

QString CBundleReader::errorString() const
{
    return m_error;
}

QString CBundleReader::fileName() const
{
    return m_path;
}

bool CBundleReader::open()
{
    CRecordFile::Result const opened = CRecordFile::open(m_file, m_path, m_links, m_error);
    // Records whether the file is absent, so that missing() can tell absence apart from other open
    // failures.
    m_missing = opened == CRecordFile::Missing;
    if (opened != CRecordFile::Opened)
        return false;
    // The size is taken once at open, and bytesLeft bounds every length against it.
    m_size = m_file.size();
    m_pos = 0;
    // Resetting the hash here makes md5 cover only the bytes of this open.
    m_hash.reset();
    return true;
}

// Always returns false, so callers can write "return damaged(...)".
bool CBundleReader::damaged(QString const& what)
{
    m_error = QStringLiteral("Damaged package '") + m_path + QStringLiteral("': ") + what;
    return false;
}

qint64 CBundleReader::bytesLeft() const
{
    return m_size - m_pos;
}

void CBundleReader::setHashing(bool on)
{
    m_hashing = on;
}

QString CBundleReader::md5() const
{
    return QString::fromLatin1(m_hash.result().toHex().toUpper());
}

bool CBundleReader::readBytes(char* data, qint64 size)
{
    while (size > 0) {
        const qint64 n = m_file.read(data, size);
        // A read of 0 bytes means the file ended before size bytes arrived.
        if (n <= 0)
            return damaged(n < 0 ? m_file.errorString() : QStringLiteral("ends early"));
        if (m_hashing)
            m_hash.addData(data, int(n));
        m_pos += n;
        data += n;
        size -= n;
    }
    return true;
}

bool CBundleReader::readToEnd()
{
    // Without hashing, reading the rest would gain nothing, so this returns at once and the
    // position does not move.
    if (!m_hashing)
        return true;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = m_file.read(buffer.data(), buffer.size());
        if (n < 0)
            return damaged(m_file.errorString());
        if (n == 0)
            return true;
        m_hash.addData(buffer.constData(), int(n));
        m_pos += n;
        CEventPump::now();
    }
}

bool CBundleReader::readUInt(quint32& value)
{
    uchar bytes[4];
    if (!readBytes(reinterpret_cast<char*>(bytes), 4))
        return false;
    value = qFromBigEndian<quint32>(bytes);
    return true;
}

bool CBundleReader::readInt(qint32& value)
{
    quint32 raw = 0;
    if (!readUInt(raw))
        return false;
    value = qint32(raw);
    return true;
}

bool CBundleReader::readRaw(QByteArray& bytes, quint32 size)
{
    if (qint64(size) > bytesLeft())
        return damaged(QStringLiteral("ends early"));
    bytes.resize(int(size));
    return readBytes(bytes.data(), size);
}

bool CBundleReader::readString(QString& text)
{
    quint32 count = 0;
    if (!readUInt(count))
        return false;
    text.clear();
    // The length 0xFFFFFFFF marks a null string, which is read as empty.
    if (count == 0xFFFFFFFFu)
        return true;
    // count is the number of bytes of big-endian UTF-16, so it must be even: 6 bytes give 3
    // characters. The upper bound keeps count within int.
    if (count % 2 != 0 || count > quint32(0x7FFFFFFE))
        return damaged(QStringLiteral("bad text length"));
    QByteArray bytes;
    if (!readRaw(bytes, count))
        return false;
    text.resize(int(count / 2));
    const uchar* src = reinterpret_cast<const uchar*>(bytes.constData());
    for (int i = 0; i < text.size(); ++i)
        text[i] = QChar(ushort((src[2 * i] << 8) | src[2 * i + 1]));
    return true;
}

bool CBundleReader::readList(QStringList& list)
{
    quint32 count = 0;
    if (!readUInt(count))
        return false;
    list.clear();
    // Every element takes at least its four-byte length.
    if (quint64(count) * 4 > quint64(bytesLeft()))
        return damaged(QStringLiteral("list count beyond the end of the file"));
    list.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        if (!readString(text))
            return false;
        list.append(text);
    }
    return true;
}

bool CBundleReader::readHeader(Header& h)
{
    m_error.clear();
    if (!readInt(h.format) || !readString(h.id) || !readString(h.date)
        || !readString(h.description) || !readString(h.message) || !readList(h.removeList)
        || !readList(h.backupList) || !readList(h.permissionList) || !readList(h.linkNames)
        || !readList(h.linkTargets) || !readList(h.commands) || !readList(h.copyNames))
        return false;
    h.replaceNames.clear();
    // Only formats after 1 carry replaceNames; for older ones it stays empty.
    if (h.format > 1 && !readList(h.replaceNames))
        return false;
    return true;
}

bool CBundleReader::checkFraming(quint32 size, quint32 length)
{
    // A zero length must come with a field of exactly its four-byte prefix. Otherwise a field of
    // size 100 may state at most 104000 bytes.
    if (length == 0 ? size != 4 : quint64(length) > quint64(size) * MaxRatio)
        return damaged(QStringLiteral("bad contents length"));
    return true;
}

// The size field in front of every contents field: a null or short field holds no
// length prefix, and Qt's byte arrays end at 2 GiB.
bool CBundleReader::readContentsSize(quint32& size)
{
    if (!readUInt(size))
        return false;
    // A field shorter than 4 bytes cannot hold the length prefix.
    if (size == 0xFFFFFFFFu || size < 4)
        return damaged(QStringLiteral("missing file contents"));
    if (size > quint32(0x7FFFFFFF))
        return damaged(QStringLiteral("bad contents length"));
    return true;
}

bool CBundleReader::readContents(QByteArray& compressed, quint32& length)
{
    quint32 size = 0;
    if (!readContentsSize(size))
        return false;
    if (!readRaw(compressed, size))
        return false;
    // The first four bytes are the big-endian length prefix that qUncompress also expects.
    length = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(compressed.constData()));
    return checkFraming(size, length);
}

bool CBundleReader::beginContents(quint32& streamSize, quint32& length)
{
    quint32 size = 0;
    if (!readContentsSize(size))
        return false;
    // The size is checked before anything else is read, so a forged size fails at once.
    if (qint64(size) > bytesLeft())
        return damaged(QStringLiteral("ends early"));
    if (!readUInt(length) || !checkFraming(size, length))
        return false;
    // The four-byte length prefix has already been read; size is at least 4 here.
    streamSize = size - 4;
    return true;
}

bool CBundleReader::readChunk(char* data, qint64 size)
{
    if (size > bytesLeft())
        return damaged(QStringLiteral("ends early"));
    CEventPump::now();
    return readBytes(data, size);
}

qint64 CBundleReader::position() const
{
    return m_pos;
}

bool CBundleReader::seek(qint64 offset)
{
    if (offset < 0 || offset > m_size || !m_file.seek(offset))
        return damaged(QStringLiteral("ends early"));
    // The hash is not rewound, so while hashing is on, bytes read again after a seek are hashed
    // again.
    m_pos = offset;
    return true;
}

bool CBundleReader::uncompress(QByteArray const& compressed, quint32 length, QByteArray& data)
{
    data.clear();
    // An empty field is valid only as the bare four-byte prefix.
    if (length == 0)
        return compressed.size() == 4;
    // Lengths close to the int limit are refused before any uncompression is attempted.
    if (length > quint32(0x7FFFFFFF) - 64)
        return false;
    data = qUncompress(compressed);
    return quint32(data.size()) == length;
}
