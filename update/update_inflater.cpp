/*
 * Uncompresses one zlib stream of a stated compressed size from a CBundleReader and checks that it
 * yields exactly the stated length, handing the output to a sink or a CSafeFile. Each CInflater
 * keeps one z_stream and two fixed buffers and reuses them, resetting the stream before each call.
 * On success the reader has advanced by the whole compressed size. errorString is cleared at the
 * start and holds the reason after Damaged, and after WriteFailed only from the CSafeFile
 * overload.
 */
#include "update/update_inflater.h"

#include "update/update_bundlereader.h"
#include "update/update_eventpump.h"
#include "update/update_safefile.h"

#include <zlib.h>

namespace {

// Each of the two buffers, input and output, is 256 KiB.
constexpr int BufferSize = 256 << 10;

z_stream* zs(void* p)
{
    return static_cast<z_stream*>(p);
}

} // namespace

CInflater::CInflater()
    : m_in(BufferSize, Qt::Uninitialized)
    , m_out(BufferSize, Qt::Uninitialized)
{
}

CInflater::~CInflater()
{
    if (m_stream) {
        inflateEnd(zs(m_stream));
        delete zs(m_stream);
    }
}

QString CInflater::errorString() const
{
    return m_error;
}

// Creates the stream on first use and resets it afterwards; if inflateInit fails, m_stream stays
// null, so the next call tries again.
bool CInflater::ensureStream()
{
    if (m_stream)
        return inflateReset(zs(m_stream)) == Z_OK;
    auto* s = new z_stream{};
    if (inflateInit(s) != Z_OK) {
        delete s;
        return false;
    }
    m_stream = s;
    return true;
}

CInflater::Result CInflater::inflate(CBundleReader& reader, quint32 streamSize, quint32 length,
                                     CSafeFile* out)
{
    Sink sink;
    // With no file the sink stays empty, and the data is still checked and counted but not stored.
    if (out)
        sink = [out](char const* data, qint64 size) { return out->write(data, size); };
    const Result result = inflate(reader, streamSize, length, sink);
    if (result == WriteFailed)
        m_error = out->reason();
    return result;
}

CInflater::Result CInflater::inflate(CBundleReader& reader, quint32 streamSize, quint32 length,
                                     Sink const& sink)
{
    m_error.clear();
    const QString badData = QStringLiteral("Damaged package '") + reader.fileName()
                            + QStringLiteral("': file contents do not uncompress to their stated length");
    // A zero length accepts only an empty stream: length 0 with streamSize 5 gives Damaged.
    if (length == 0)
        return streamSize == 0 ? Done : (m_error = badData, Damaged);
    if (!ensureStream()) {
        m_error = QStringLiteral("cannot start uncompressing");
        return Damaged;
    }
    z_stream* s = zs(m_stream);
    quint64 left = streamSize;  // compressed bytes not yet read
    quint64 produced = 0;
    bool ended = false;
    bool outFull = false;  // inflate may hold more output although the input is used up
    s->avail_in = 0;
    while (!ended) {
        // A new chunk is read only when the input is used up and the last call did not fill the
        // output buffer, since a full buffer may mean zlib still holds output.
        if (s->avail_in == 0 && !outFull) {
            if (left == 0)
                break;
            // Chunks are at most 256 KiB: a 600 KiB stream is read as 256, 256 and 88 KiB.
            const int n = int(qMin<quint64>(left, quint64(m_in.size())));
            if (!reader.readChunk(m_in.data(), n)) {
                m_error = reader.errorString();
                return Damaged;
            }
            left -= quint64(n);
            s->next_in = reinterpret_cast<Bytef*>(m_in.data());
            s->avail_in = uInt(n);
        }
        s->next_out = reinterpret_cast<Bytef*>(m_out.data());
        s->avail_out = uInt(m_out.size());
        const int rc = ::inflate(s, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible; the loop then reads more input or
        // breaks when none is left.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            m_error = badData;
            return Damaged;
        }
        outFull = s->avail_out == 0;
        const quint64 n = quint64(m_out.size()) - s->avail_out;
        produced += n;
        // Checked per output chunk, so length 100 with a chunk bringing produced to 300 fails
        // before that chunk reaches the sink.
        if (produced > length) {
            m_error = badData;
            return Damaged;
        }
        if (n > 0 && sink && !sink(m_out.constData(), qint64(n)))
            return WriteFailed;
        CEventPump::now();   // one input chunk may give many output chunks
        ended = rc == Z_STREAM_END;
    }
    // The stream must both reach its end and produce exactly length bytes.
    if (!ended || produced != length) {
        m_error = badData;
        return Damaged;
    }
    // Bytes after the end of the stream are read too, so the next field is in step.
    while (left > 0) {
        const int n = int(qMin<quint64>(left, quint64(m_in.size())));
        if (!reader.readChunk(m_in.data(), n)) {
            m_error = reader.errorString();
            return Damaged;
        }
        left -= quint64(n);
    }
    return Done;
}
