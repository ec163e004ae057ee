#pragma once

#include <QString>

#include <sys/types.h>

class QFile;

// The one way an update run opens a file it reads from the restore directory (records,
// kept restore bundles, downloads in "tmp", the mark, the task) or from a server folder
// given on the command line. Such a folder may be written by others, so what is found
// there is input: it is opened without blocking (a FIFO never holds the run up), used
// only when it is a plain file, and, for the restore directory, never through a
// symbolic link. Anything else is an error that names the file and says what it is.
class CRecordFile
{
public:
    enum Links {
        NoLinks,        // restore directory: a link at the name is refused
        LinksFollowed   // a folder the user gave: a link must lead to a plain file
    };
    enum Result { Opened, Missing, Refused };

    // Opens path read-only into file (a QFile that owns the descriptor from then on;
    // its fileName() is empty).
    // Missing only when nothing has the name; error says why for Missing and Refused.
    static Result open(QFile& file, QString const& path, Links links, QString& error);
    // The same for callers that work on the descriptor; -1 unless Opened.
    static int openDescriptor(QString const& path, Links links, Result& result, QString& error);
    // Reads a whole record of at most maxSize bytes; a larger one is refused.
    static Result readAll(QString const& path, Links links, qint64 maxSize, QByteArray& data,
                          QString& error);

    // "a FIFO", "a symbolic link", "a directory", ... for the error texts.
    static QString kindOf(mode_t mode);
    // "Cannot use 'path': it is a FIFO, not a plain file"
    static QString notPlainText(QString const& path, mode_t mode);
};
