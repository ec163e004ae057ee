#pragma once

#include <QByteArray>

#include <sys/stat.h>
#include <sys/types.h>

// The one way the engine changes a mode: through a descriptor of the very entry that was
// looked at, never by name, so a file swapped for a link in between never passes the mode
// on to the link's target. A link itself is left alone (Linux gives links no mode).
class CEntryMode
{
public:
    // Sets mode on the entry at path. False with error set (ELOOP for a link); found, when
    // given, receives what the entry was before (valid once it could be opened).
    static bool set(QByteArray const& path, mode_t mode, int& error, struct stat* found = nullptr);
};
