// Reads the input as a bundle file with the engine's reader: header, then every
// contents field, uncompressed. Whether the bundle is whole must agree with the
// tests' own strict reader, which follows the format independently, and a whole
// bundle must give the same header and contents through both; the MD5 taken on the
// way must be that of the whole file.

#include "fuzz_common.h"

#include "update/update_bundlereader.h"

#include <QCryptographicHash>
#include <QList>

namespace {

QString g_file;

bool sameHeader(CBundleReader::Header const& h, treesnap::RawBundle const& raw)
{
    return h.format == raw.version && h.id == raw.id && h.date == raw.date
           && h.description == raw.description && h.message == raw.message
           && h.removeList == raw.removeList && h.backupList == raw.backupList
           && h.permissionList == raw.permList && h.linkNames == raw.linkNames
           && h.linkTargets == raw.linkTargets && h.commands == raw.commands
           && h.copyNames == raw.copyNames && h.replaceNames == raw.replaceNames;
}

// Header and every contents field through the engine's reader; false with a reason
// when the bundle is not whole.
bool readWithEngine(QByteArray const& bytes, CBundleReader::Header& header,
                    QList<QByteArray>& contents, QString& error)
{
    if (!velxfuzz::writeBytes(g_file, reinterpret_cast<uint8_t const*>(bytes.constData()),
                              size_t(bytes.size())))
        velxfuzz::fault(QStringLiteral("cannot write ") + g_file);
    header = CBundleReader::Header();
    contents.clear();
    CBundleReader reader(g_file);
    if (!reader.open() || !reader.readHeader(header)) {
        error = reader.errorString();
        if (error.isEmpty())
            velxfuzz::fault(QStringLiteral("a damaged header gave no error text"));
        return false;
    }
    const int fields = header.copyNames.size() + header.replaceNames.size();
    for (int i = 0; i < fields; ++i) {
        QByteArray compressed, plain;
        quint32 length = 0;
        if (!reader.readContents(compressed, length)) {
            error = reader.errorString();
            if (error.isEmpty())
                velxfuzz::fault(QStringLiteral("damaged contents gave no error text"));
            return false;
        }
        if (!CBundleReader::uncompress(compressed, length, plain)) {
            error = QStringLiteral("contents %1 do not uncompress to %2 bytes").arg(i).arg(length);
            return false;
        }
        if (quint32(plain.size()) != length)
            velxfuzz::fault(QStringLiteral("uncompressed to %1 bytes where %2 were stated")
                                .arg(plain.size())
                                .arg(length));
        contents << plain;
    }
    if (!reader.readToEnd())
        velxfuzz::fault(QStringLiteral("cannot read to the end: ") + reader.errorString());
    const QString md5 = treesnap::md5Hex(bytes);
    if (reader.md5() != md5)
        velxfuzz::fault(QStringLiteral("MD5 ") + reader.md5() + QStringLiteral(" of the bytes read, ")
                        + md5 + QStringLiteral(" of the file"));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    g_file = velxfuzz::scratchDir() + QStringLiteral("/input.pck");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<char const*>(data), int(size));
    CBundleReader::Header header;
    QList<QByteArray> contents;
    QString error;
    const bool whole = readWithEngine(bytes, header, contents, error);

    QString why;
    treesnap::RawBundle raw;
    const bool strictWhole = treesnap::bundleIsWhole(bytes, &why, &raw);
    if (whole && !strictWhole)
        velxfuzz::fault(QStringLiteral("the reader accepts a bundle the strict reader refuses (") + why
                        + QStringLiteral(")"));
    if (whole && (!sameHeader(header, raw) || contents != raw.copyData + raw.replaceData))
        velxfuzz::fault(QStringLiteral("the reader and the strict reader read different bundles"));
    if (strictWhole && !whole) {
        // The engine may be stricter about framing than the format needs; the same
        // bundle as the program writes it must read.
        if (!readWithEngine(raw.toBytes(), header, contents, error))
            velxfuzz::fault(QStringLiteral("the reader refuses a whole bundle: ") + error);
    }
    return 0;
}
