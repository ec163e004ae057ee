#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class CCompData;

// The suite's set-up line in the user's shell start-up files, and the clean-up of the
// temporary folder at Finish. Stateless: the installation page hands in its folders
// and a reporter for its log view.
class CSetupShellRc
{
public:
    // Gets one report line (a paragraph of the log view).
    using Reporter = std::function<void(QString const&)>;

    struct RcFile {
        QString name;
        QString command;
        QString shell;
    };

    enum EditResult {
        Examined = 0,   // left as it was (no file, nothing to change)
        Modified = 1,   // new contents in place, old ones in ".back"
        Failed = 2      // could not be edited: the file is as it was (its ".back" may
                        // hold a fresh copy of it), or the report says it is damaged
                        // and its old contents are in ".back"
    };

    // The six start-up files in the order they are edited.
    static QList<RcFile> rcFiles();
    // ". 'velxDir/bin/velx.setup-sh'\n" with the folder quoted for the shell.
    static QByteArray setupLine(QString const& velxDir, QString const& command,
                                QString const& shell);
    static QByteArray markerLine();
    // Whether line (line end included) sets up some release of the suite.
    static bool isSetupLine(QByteArray const& line);
    // The new contents of a start-up file; modified tells whether they differ.
    static QByteArray editedContents(QByteArray const& contents, QByteArray const& line,
                                     bool& modified);

    // Edits every start-up file in home (processes pending events once first).
    static void scanRcFiles(QString const& home, QString const& velxDir, Reporter const& report);
    // Edits one start-up file rcName of home; a link is edited at its target. The new
    // contents replace the file whole; when a new file cannot have its owner and group,
    // they are written into the file itself once ".back" is whole on disk.
    static EditResult editRcFile(QString const& home, QString const& velxDir,
                                 QString const& rcName, QString const& command,
                                 QString const& shell, bool verbose, Reporter const& report);

    // The name prefixes of the downloaded package files of components (chosen package,
    // not phony, non-empty pattern).
    static QStringList packagePrefixes(QList<CCompData*> const& components);
    // Removes from tmpDir, by exact case-sensitive name, the last path component of
    // each fetched name, "tmp.tar.gz", "sm_parameters.sh" and "install.log", and every
    // file whose name begins with one of prefixes. Hidden files, directories and
    // everything else stay. Returns the names removed.
    static QStringList clearTemporaryFiles(QString const& tmpDir,
                                           QMap<QString, QString> const& names,
                                           QStringList const& prefixes);
};

// Empties the tree below path (links are removed, never followed); path itself stays.
// Refuses (false) an empty path, "/" and the home folder.
bool cleanDir(QString path);
