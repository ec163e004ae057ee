#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class CBundleReader;
class CSafeFile;

// Uncompresses one contents field of a bundle straight from the bundle into a file,
// through buffers of fixed size, so memory does not grow with the file. The field's
// zlib stream must give exactly the length it states.
class CInflater
{
public:
    enum Result { Done, Damaged, WriteFailed };

    CInflater();
    ~CInflater();
    CInflater(CInflater const&) = delete;
    CInflater& operator=(CInflater const&) = delete;

    // Takes the uncompressed data piece by piece, each at most one buffer long; false
    // ends the read with WriteFailed, the reader then left inside the field.
    using Sink = std::function<bool(char const* data, qint64 size)>;

    // Reads streamSize bytes from the reader (all of them, also after the end of the
    // zlib stream); with no output file the data is only checked.
    Result inflate(CBundleReader& reader, quint32 streamSize, quint32 length, CSafeFile* out);
    // The same into a sink; an empty one only checks.
    Result inflate(CBundleReader& reader, quint32 streamSize, quint32 length, Sink const& sink);
    // What went wrong: the whole text for Damaged, the system's reason for WriteFailed
    // into a file (nothing for a sink's refusal).
    QString errorString() const;

private:
    bool ensureStream();

    void* m_stream = nullptr;  // z_stream, kept to reuse its window between fields
    QByteArray m_in;
    QByteArray m_out;
    QString m_error;
};
