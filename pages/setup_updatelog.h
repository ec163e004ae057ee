#pragma once

#include <QString>

// The update log "update.log" in the restore directory: one record per run. The old log
// and the new record go to a new file that replaces the old one whole, so a full disk
// never leaves a cut log.
class CUpdateLog
{
public:
    static QString fileName();
    // Appends one record: a line end when the log already holds more than 10 bytes, the
    // date and time in brackets on a line of their own, the text and a line end. Returns
    // why the log cannot be read or written (it is then unchanged), empty on success.
    // The old log is read as a record: a link, a FIFO or anything but a plain file at its
    // name is refused.
    static QString append(QString const& restoreDir, QString const& text);
};
