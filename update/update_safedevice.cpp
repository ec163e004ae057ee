/*
 * Lets Qt streams write into a CSafeFile: each write goes whole through CSafeFile::write, which
 * retries until every byte is written, and reading always fails.
 */
#include "update/update_safedevice.h"

#include "update/update_safefile.h"

CSafeFileDevice::CSafeFileDevice(CSafeFile& file)
    : m_file(file)
{
}

bool CSafeFileDevice::isSequential() const
{
    return true;
}

qint64 CSafeFileDevice::readData(char* data, qint64 maxSize)
{
    Q_UNUSED(data);
    Q_UNUSED(maxSize);
    return -1;
}

qint64 CSafeFileDevice::writeData(char const* data, qint64 size)
{
    // On failure the safe file's system reason becomes the device's error string.
    if (m_file.write(data, size))
        return size;
    setErrorString(m_file.reason());
    return -1;
}
