#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Writes a file beside its final name and puts it in place with one rename, so the
// old file (or link) stays whole until the new contents are complete, and a crash
// leaves no half-written file under the final name. The temporary is unnamed where
// the file system allows it (nothing is left behind by a kill); otherwise it is a
// hidden name in the same directory. A link at the final name is replaced, never
// written through. A file that is replaced keeps its access bits, never a set-user-id,
// set-group-id or sticky bit: the mode given to open() is that of a new file, and
// setMode() sets another. A durable file (a record) is on disk, and so is its name,
// once commit() returns.
class CSafeFile
{
public:
    explicit CSafeFile(QString const& target);
    ~CSafeFile();
    CSafeFile(CSafeFile const&) = delete;
    CSafeFile& operator=(CSafeFile const&) = delete;

    // Before open(): commit() syncs the new contents before the rename and the folder
    // after it, so a power cut leaves the old file or the new one, whole.
    void makeDurable() { m_durable = true; }
    bool open(mode_t mode);
    // Opens an unnamed temporary in dir, which may be any directory above the target's
    // (the target's own may not exist yet): nothing of it is left after a kill. False
    // where the file system has no unnamed files; nothing is then made.
    bool openUnnamedIn(QString const& dir, mode_t mode);
    bool write(char const* data, qint64 size);
    bool write(QByteArray const& data);
    bool setMode(mode_t mode);
    // Descriptor of the open temporary (read and write).
    int handle() const;
    bool commit();
    void discard();
    QString errorString() const;
    // The system's words for the last failure alone ("Not a directory").
    QString reason() const;
    // The errno of the last failure, 0 when there was none.
    int errorNumber() const;

    // The hidden name a target's new contents get just before the rename.
    static QString tempNameFor(QString const& target);
    // Takes away what a write of `target` killed before its rename left behind.
    static void removeLeftover(QString const& target);

private:
    // Keeps the reason of the call that failed: errno as that call left it.
    bool fail(QString const& what, int error);
    bool keepReplacedMode();
    bool openUnnamed(QString const& dir, mode_t mode, int& error);
    bool giveName();
    bool syncFolder();
    bool copyNear();

    QString m_target;
    QString m_dir;
    QString m_tempName;
    QString m_error;
    QString m_reason;
    int m_errno = 0;
    int m_fd = -1;
    bool m_unnamed = false;
    bool m_durable = false;
};
