#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Names as a bundle carries them: as text, where the first ":" after the path begins a
// permission code. A name whose bytes do not come back from that text, or one holding
// ":", cannot be carried, and packing it anyway would put another name in its place.
namespace bundlenames {

// A name or link target is absolute when it begins with "/". Qt's own test would also
// take ":rel/x" for one (a resource path), which on disk is a plain relative name.
bool isAbsoluteName(QString const& name);

// A name as the file system holds it comes back from the file-name encoding unchanged.
bool survivesEncoding(QByteArray const& raw);
// A name given as text is written to the file system as that same text.
bool textSurvivesEncoding(QString const& name);

// A name as it stands on disk, with every byte outside printable ASCII written as an
// octal escape, so that an error can show a name the encoding cannot.
QString escapedName(QByteArray const& raw);

// The error for a name that cannot be carried, as shown; colon: it holds ":", else it
// is not valid in the file-name encoding.
QString uncarriable(QString const& shown, bool colon);

// The names in a folder as the file system holds them, "." and ".." left out;
// failure, when given, gets the reason why the folder could not be opened, or 0.
QList<QByteArray> rawNames(QByteArray const& dir, int* failure = nullptr);

// The error for the first entry of a folder that is a file or a folder (links
// followed) under a name the encoding cannot give back; empty when there is none.
QString unpackableName(QString const& dir);

} // namespace bundlenames
