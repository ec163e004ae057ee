#pragma once

#include <QIODevice>

class CSafeFile;

// A write-only device over an open safe file, for the data streams that write bundles.
// Each write is whole or fails with the system's reason (the safe file's `reason()`):
// a file device would report a write cut short by a full disk as done in part, with no
// reason at all.
class CSafeFileDevice : public QIODevice
{
public:
    explicit CSafeFileDevice(CSafeFile& file);

    bool isSequential() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(char const* data, qint64 size) override;

private:
    CSafeFile& m_file;
};
