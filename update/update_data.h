#pragma once

#include "update/update_recordfile.h"

#include "update/update_bundlereader.h"
#include "update/update_inflater.h"
#include "update/update_installpath.h"
#include "update/update_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class CSafeFile;
class QDataStream;
class QDomDocument;
class QTextEdit;

// An ordered list of updates (oldest first) with the file that stores it and the
// extension of its bundle files: the server's update list, the installation's restore
// list, or a scratch list of the update list page. It owns its items. Besides the list
// file it makes update and restore bundles and applies them to an installation.
// Applying reads a bundle once before anything changes: header, paths, the MD5 and
// every contents field, each uncompressed through fixed buffers into an unnamed file on
// the installation's file system; then the restore bundle is written, and the files are
// renamed into place. Memory does not grow with a file or the bundle; a damaged bundle
// or a full disk stops the run before the first change.
class CUpdateData : public QObject
{
    Q_OBJECT

public:
    explicit CUpdateData(QObject* parent = nullptr);
    ~CUpdateData() override;

    // --- the list and its file
    void setDisplay(QTextEdit* edit);
    int n_updates() const;
    QString get_suggested_update_id() const;
    CUpdateItem* findUpdate(QString const& id) const;
    QString getHighestID() const;
    // True when some update names no restore bundle on the server (local restore mode).
    bool haveNoR() const;
    void leaveToBlocking(QString const& lastInstalledId, bool expert);
    void clear();
    void Copy(CUpdateData* other);
    QString getXML() const;
    QString writeUpdates(QString path);
    QString processXML(QDomDocument const& document);
    QString getUpdates(QString const& xmlText);
    // A list file of the maintainer's or a server folder may be reached through a link;
    // the restore list is read as a record (CRecordFile::NoLinks).
    QString readUpdates(QString const& path, bool allowMissing,
                        CRecordFile::Links links = CRecordFile::LinksFollowed);
    // Far above any real list (5,000 updates take about 3 MB): a larger file is refused
    // before it is read into memory.
    static constexpr qint64 MaxListFileSize = qint64(64) << 20;
    QString removeUpdate(QString const& id, QString const& dir, bool console);
    // Applies the restore bundle of a record in the restore directory once it proves to
    // be the one the record describes: a local record gives its bundle's size and MD5, a
    // server record the MD5 of the server's; a record without an MD5 is applied
    // unchecked. A refused bundle changes nothing. treeChanged as for applyUpdate.
    QString applyRestoreBundle(CUpdateItem const* record, bool local, QString const& restoreDir,
                               QString const& installDir, bool console,
                               bool* treeChanged = nullptr);
    // Removes the restore bundles in restoreDir that no record of this restore list keeps:
    // a local record keeps its own, a server record only while it is on hold (a rollback
    // refused or cut after its bundle was moved in leaves one).
    void removeUnrecordedRestoreBundles(QString const& restoreDir) const;
    QString initUpdateDir(QString const& version, QString const& dir, bool console);
    // One report line: to standard output (Latin-1) with console, to the display
    // as plain text when one is set.
    void printMessage(QString const& text, bool console);

    // --- conditional description blocks
    void trimDescriptions(QStringList const& absent, QStringList const& present);

    // --- bundles
    QString permissions_line(QFile::Permissions perms) const;
    QString permissions_line(QFileInfo const& info) const;
    QFile::Permissions getPermissions(QFile& file, QString& name, QDir& installDir,
                                      QStringList& parts, bool console);
    void makeFileList(QStringList const& targets, QStringList const& sources,
                      QStringList& outSources, QStringList& outNames, bool console,
                      QString& error);
    // Sizes are counted in 64 bits; the list file's int fields are checked on record.
    void packFiles(QStringList const& sources, quint64& total, QDataStream& stream,
                   bool console, QString& error);
    QString makeUpdateBundle(QString const& dir, QString const& id, bool onhold,
                             bool blocking, QString const& date, QString const& description,
                             QStringList const& copyTargets, QStringList const& copySources,
                             QStringList const& replaceTargets,
                             QStringList const& replaceSources, QStringList const& removeList,
                             QStringList const& backupList, QStringList const& permissionList,
                             QStringList const& linkNames, QStringList const& linkTargets,
                             QStringList const& commands, QString const& message, bool force,
                             bool console);

    // --- applying and rolling back
    // treeChanged, when given, tells whether the installation may have been touched:
    // false means the bundle was refused (or the restore bundle not made, or its first
    // target could not be written) before the first change. A bundle refused at its first
    // target changes nothing in the installation (its permission list is not applied
    // either); in local restore mode its restore bundle and record stay for the caller
    // to take away.
    QString applyUpdate(QString const& id, QString const& md5, QString const& packageDir,
                        QString const& installDir, CUpdateData* restoreData,
                        QString const& restoreDir, bool console, bool isRestore,
                        bool* treeChanged = nullptr);
    bool isAllowed(QString& path);
    QString makeRestoreBundle(QString const& id, QString const& restoreDir,
                              QString const& installDir, QString const& date,
                              QString const& description, QStringList const& copyNames,
                              QStringList const& replaceNames, QStringList const& removeList,
                              QStringList const& backupList, QStringList const& permissionList,
                              QStringList const& linkNames, QStringList const& commands,
                              QString const& message, bool force, bool console);
    void removeFile(QString const& path, bool console);
    void removeDir(QString const& path, bool console);

    // --- maintainer's operations: description files, making and releasing bundles,
    // summaries, header inspection, description suggestions (update_description.cpp,
    // update_maintainer.cpp, update_suggest.cpp)
    QString makeUpdateDescription(QString const& id, QString const& onhold,
                                  QString const& blocking, QString const& description,
                                  QString const& sourceBase, QStringList const& copyTargets,
                                  QStringList const& copySources,
                                  QStringList const& replaceTargets,
                                  QStringList const& replaceSources,
                                  QStringList const& linkNames, QStringList const& linkTargets,
                                  QStringList const& removeList, QStringList const& backupList,
                                  QStringList const& permissionList,
                                  QStringList const& commands, QString const& message);
    void printDescTemplate();
    QString makeUpdateBundle(QString const& dir, QString const& descFile, bool force,
                             bool console);
    QString release(QString const& dir, bool console);
    QString removeLastUpdate(QString const& dir, bool force, bool console);
    QString outputSummary(QString const& dir, QString const& summaryFile);
    void Inspect(QString const& bundleFile);
    // Both fail, naming it, on a file whose name the file-name encoding cannot give back.
    QString getUpdateItems(QString const& newTree, QStringList& copyTargets,
                           QStringList& copySources, bool console);
    QString getDiff(QString const& oldTree, QString const& newTree, QStringList& copyTargets,
                    QStringList& copySources, QStringList& removals, QStringList& permissions,
                    bool console);
    QString make_suggestion(QString const& newTree, QString const& oldTree,
                            QString const& descTextFile, bool console);
    QString suggestDescFileTR(QString const& updateDir, QString const& newTree,
                              QString const& oldTree, QString const& descTextFile,
                              bool console);
    QString applyAllUpdates(QString const& updateDir, QString const& installDir,
                            CUpdateData* restoreData, QString const& restoreDir, bool console,
                            bool isRestore);
    QString suggestDescFile(QString const& updateDir, QString const& newTree,
                            QString const& workDir, QString const& descTextFile, bool console);

    QString version = QStringLiteral("v1.02");
    QString listFileName = QStringLiteral("updates.xml");
    QString bundleExt = QStringLiteral(".pck");
    QList<CUpdateItem*> items;
    QTextEdit* display = nullptr;
    QString suggestedId;
    int exePerms = 0x7775;
    int datPerms = 0x6664;
    int exeMask = 0x1111;
    bool procFinished = false;
    QStringList excluded;
    // Set on a restore list whose rollbacks read restore bundles written here (local
    // restore mode): each permission entry sets exactly its own path, whatever the
    // bundle's format. Bundles from a server spread a folder's set unless they say they
    // are of the restore bundle format.
    bool restoreBundlesWrittenHere = false;

protected slots:
    void printProcMessage(QString msg);
    void process_finished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    QString checkBundlePaths(CBundleReader::Header const& header, CInstallPath& paths,
                             QString const& file);
    // One copy or replace entry of the bundle being applied: where its field begins in
    // the bundle and, when it was read ahead, the unnamed file holding its contents.
    struct StagedEntry {
        QString name;
        bool onlyExisting = false;
        qint64 offset = 0;
        std::shared_ptr<CSafeFile> file;
    };
    // Uncompresses the field at an offset of the bundle into a sink; false with an error
    // text for a damaged field, or an empty one when the sink stopped it.
    using Reread = std::function<bool(qint64 offset, CInflater::Sink const& sink, QString& error)>;
    QString stageContents(CBundleReader& reader, CBundleReader::Header const& header,
                          CInstallPath& paths, QStringList const& excludedAfter,
                          QList<StagedEntry>& staged);
    QString readExclusions(QStringList const& backupList, CInstallPath& paths,
                           QStringList& excludedPrefixes);
    bool commitEntry(StagedEntry& entry, CInstallPath& paths, Reread const& reread, bool console,
                     QString& error);
    bool keepsCarriedFile(QString const& abs, qint64 offset, mode_t mode, Reread const& reread,
                          QString& error);
    QString commitContents(QString const& file, QList<StagedEntry>& staged, CInstallPath& paths,
                           bool console);
    void applyLinks(CBundleReader::Header const& header, CInstallPath& paths, bool console);
    void openRestoredDirs(CBundleReader::Header const& h, CInstallPath& paths);
    void applyPermissions(CBundleReader::Header const& header, CInstallPath& paths,
                          bool isRestore, bool console);
    void setOnePerms(QString const& path, int perms, bool console);
    void setTreePerms(QString const& dir, int perms, bool console, CInstallPath const* guard);
    void reportProtected(QString const& abs, bool console);

    // Set while makeRestoreBundle writes: the bundle is the owner's only, and of the
    // restore bundle format.
    bool m_writingRestoreBundle = false;
    // Set by the first change that applying a bundle makes to the installation.
    bool m_treeTouched = false;
    // Removals, links and modes of the step that could not be made.
    int m_changesFailed = 0;
};

// Expands a leading "$VARIABLE" of a source path; returns an error text.
QString getSrcFileName(QString& path, QString source);
// Appends one file's compressed contents to the stream and adds its size to total.
QString packFile(QString path, QDataStream& stream, quint64& total, bool console);
