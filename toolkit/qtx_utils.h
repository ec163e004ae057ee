#pragma once

#include <QString>

namespace qtx {

// Deletes everything inside the directory, then the directory itself. Symbolic
// links are removed, never followed. True when the directory itself is gone.
bool removeDir(QString const& path);

// Copies the source file into the target directory (never replacing a file
// there) or to the target file name (replacing it only once the copy is
// complete). True when the copy was made.
bool copyFile(QString const& source, QString const& target);

} // namespace qtx
