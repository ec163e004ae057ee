/*
 * Writes a suggested update description file by comparing a new tree with an old one, or by
 * listing every file of the new tree when no old tree is given. TreeWalker gathers the regular
 * files of a tree. getDiff walks the new tree to find new, changed and permission-only files, then
 * walks the old tree to find removals. make_suggestion counts up the last loaded update id, reads
 * the description text or falls back to a default, and writes "<id>.dsc" through CSafeFile.
 * suggestDescFile first rebuilds the old tree by applying every listed update into a "scratch"
 * directory, which is removed both before and after.
 */
#include "update/update_suggest.h"
#include "update/update_text.h"

#include "update/update_data.h"
#include "update/update_names.h"
#include "update/update_safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVector>

#include <sys/stat.h>

// Suggesting a description file: the two trees compared file by file, the old one
// given or rebuilt from the update directory's bundles in "scratch".

namespace {

using updatetext::withSlash;

enum EntryKind { Missing, RegularFile, Directory, OtherFile };

// What a path is after following links.
EntryKind kindOf(QString const& path, struct stat* st = nullptr)
{
    struct stat buf;
    // stat follows links, so a dangling link is Missing and a link to a directory is a Directory;
    // *st is filled only when stat succeeds.
    if (::stat(QFile::encodeName(path).constData(), &buf) != 0)
        return Missing;
    if (st)
        *st = buf;
    if (S_ISREG(buf.st_mode))
        return RegularFile;
    if (S_ISDIR(buf.st_mode))
        return Directory;
    return OtherFile;
}

bool isRealDirectory(QString const& path)
{
    struct stat buf;
    // lstat does not follow links, so a link to a directory gives false here.
    return ::lstat(QFile::encodeName(path).constData(), &buf) == 0 && S_ISDIR(buf.st_mode);
}

bool isAnyEntry(QString const& path)
{
    struct stat buf;
    return ::lstat(QFile::encodeName(path).constData(), &buf) == 0;
}

QString withoutSlash(QString root)
{
    // Keeps a lone "/" as the root; "a//" becomes "a".
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root;
}

// One file of a tree: its path relative to the root and its path to open.
struct TreeFile {
    QString rel;
    QString path;
};

// Walks a tree depth first, following links, and keeps only regular files. Other
// kinds (FIFOs, sockets, devices) are reported and skipped, so nothing blocks on
// them; a link back to a directory on the way down is not followed again. A file or
// directory whose name the file-name encoding cannot give back ends the walk with an
// error: no description line could name it.
class TreeWalker
{
public:
    TreeWalker(CUpdateData* data, bool console)
        : m_data(data)
        , m_console(console)
    {
    }

    QVector<TreeFile> walk(QString const& root)
    {
        // Results and error are reset on each call, so getDiff reuses one walker for both trees.
        m_files.clear();
        m_error.clear();
        m_root = withoutSlash(root);
        struct stat st;
        // A root that is missing or not a directory only prints a message: an empty list comes
        // back with no error.
        if (kindOf(m_root, &st) == Directory) {
            m_chain.clear();
            walkDir(m_root, QString(), st);
        } else {
            m_data->printMessage(QStringLiteral(" !!! can't open '") + m_root + QLatin1Char('\''),
                                 m_console);
        }
        return m_files;
    }

    QString error() const { return m_error; }

private:
    struct DirId {
        dev_t dev;
        ino_t ino;
    };

    void walkDir(QString const& dir, QString const& rel, struct stat const& st)
    {
        // m_chain holds only the directories on the current path down (pushed below, popped at the
        // end), so only a cycle is stopped; a directory reached twice through sibling links is
        // walked twice.
        for (DirId const& id : qAsConst(m_chain)) {
            if (id.dev == st.st_dev && id.ino == st.st_ino) {
                m_data->printMessage(QStringLiteral(" !!! link loop, not followed: '") + dir
                                         + QLatin1Char('\''),
                                     m_console);
                return;
            }
        }
        QDir qdir(dir);
        if (!qdir.isReadable()) {
            m_data->printMessage(QStringLiteral(" !!! can't open '") + dir + QLatin1Char('\''),
                                 m_console);
            return;
        }
        // A non-empty answer ends the walk: this call returns before pushing onto m_chain, and
        // every caller up the recursion breaks at its next check.
        m_error = bundlenames::unpackableName(dir);
        if (!m_error.isEmpty())
            return;
        m_chain.append(DirId{st.st_dev, st.st_ino});
        // Sorted by name, so the walk, and the lists built from it, come out in the same order
        // each run.
        const QStringList names = qdir.entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (QString const& name : names) {
            if (!m_error.isEmpty())
                break;
            const QString path = dir + QLatin1Char('/') + name;
            const QString childRel = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
            struct stat childSt;
            // kindOf follows links, so a link to a file is kept as a regular file under the link's
            // own path.
            switch (kindOf(path, &childSt)) {
            case Directory:
                walkDir(path, childRel, childSt);
                break;
            case RegularFile:
                m_files.append(TreeFile{childRel, path});
                break;
            case Missing:
                m_data->printMessage(QStringLiteral(" !!! can't open '") + path
                                         + QLatin1Char('\''),
                                     m_console);
                break;
            case OtherFile:
                m_data->printMessage(QStringLiteral(" !!! not a regular file, skipped: '")
                                         + path + QLatin1Char('\''),
                                     m_console);
                break;
            }
        }
        // Runs after a break too, so m_chain always matches the current depth.
        m_chain.removeLast();
    }

    CUpdateData* m_data;
    bool m_console;
    QString m_root;
    QVector<DirId> m_chain;
    QVector<TreeFile> m_files;
    QString m_error;
};

// Where a name would not survive a description line, or the bundle name that the
// asterisk target makes of it; wholeLine: the name is a line of its own.
bool cannotCarry(QString const& name, bool wholeLine)
{
    // A leading or trailing space, a line end or a colon rejects a name in either use; "a:b" or "
    // x" would be reported.
    if (name.isEmpty() || name.startsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char(' ')))
        return true;
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char(':')))
        return true;
    // A whole line may not start with '#' or '!'; inside a copy target a '<' is rejected instead.
    if (wholeLine ? name.startsWith(QLatin1Char('#')) || name.startsWith(QLatin1Char('!'))
                  : name.contains(QLatin1Char('<')))
        return true;
    // Anything above U+00FF cannot survive the Latin-1 conversion make_suggestion writes with.
    for (QChar c : name)
        if (c.unicode() > 0xFF)
            return true;
    return false;
}

void warnCarry(CUpdateData* data, QString const& name, bool wholeLine, bool console)
{
    // Only warns: callers still put the name into their lists.
    if (cannotCarry(name, wholeLine))
        data->printMessage(QStringLiteral(" !!! name cannot be written to a description file: '")
                               + name + QLatin1Char('\''),
                           console);
}

// Permission flags normalised to the codes the updater uses.
int normalisedPerms(CUpdateData const* data, QFile::Permissions perms)
{
    // Any bit shared with datPerms sets all of datPerms; any bit in exeMask then replaces the
    // whole value by exePerms, so the executable case wins.
    int p = int(perms);
    if (p & data->datPerms)
        p |= data->datPerms;
    if (p & data->exeMask)
        p = data->exePerms;
    return p;
}

// Byte comparison in pieces, so large files never sit in memory whole.
bool sameContents(QFile& a, QFile& b)
{
    // Equal sizes mean both files reach their end on the same read, so empty reads end the loop
    // together.
    if (a.size() != b.size())
        return false;
    constexpr qint64 Chunk = qint64(1) << 20;
    while (true) {
        const QByteArray x = a.read(Chunk);
        const QByteArray y = b.read(Chunk);
        if (x != y)
            return false;
        // At the end, true only when neither file reported an error; a read failing midway returns
        // less data than the other, so the pieces differ.
        if (x.isEmpty())
            return a.error() == QFileDevice::NoError && b.error() == QFileDevice::NoError;
    }
}

// Removes a scratch tree without ever following it elsewhere: a link or a file in its
// place goes as such.
void removeScratch(CUpdateData* data, QString const& scratch, bool console)
{
    // A real directory is removed as a tree; a link or file at that name is removed as one entry,
    // so no tree behind a link is touched.
    if (isRealDirectory(scratch))
        data->removeDir(scratch, console);
    else if (isAnyEntry(scratch))
        data->removeFile(scratch, console);
}

QString readDescriptionText(QString const& path)
{
    if (path.isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    // fromLatin1 on a char pointer stops at the first NUL; an empty path or an unreadable file
    // gives an empty text, which make_suggestion replaces with the default.
    return QString::fromLatin1(bytes.constData());   // up to the first NUL
}

QString defaultDescription()
{
    return QStringLiteral("{table}\n"
                          "{tr}{td align=\"right\"}{b}VELX program{/b}{/td}\n"
                          "    {td}description of VELX program update{/td}\n"
                          "{/tr}\n"
                          "$IF_ADDON\n"
                          "{tr}{td align=\"right\"}{b}addon{/b}{/td}\n"
                          "    {td}addon update description{/td}\n"
                          "{/tr}\n"
                          "$ENDIF_ADDON\n"
                          "{/table}");
}

} // namespace

QString nextUpdateId(QString const& id)
{
    auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    // Skips trailing non-digits, then takes the run of digits before them: in "7.1-001a", end is 7
    // and start is 4.
    int end = id.size();
    while (end > 0 && !isDigit(id.at(end - 1)))
        --end;
    int start = end;
    while (start > 0 && isDigit(id.at(start - 1)))
        --start;
    bool ok = false;
    const int n = id.mid(start, end - start).toInt(&ok, 10);
    // No digits at all (end is 0) or a run too long for int gives "<id>_1".
    if (end == 0 || !ok)
        return id + QStringLiteral("_1");
    const QString text = QString::number(qint64(n) + 1);
    // The new number overwrites from the right end of the old digit run, so leading zeros are used
    // up: "009" plus one is "10" written over "09", giving "010".
    const int from = qMax(0, end - text.size());
    return id.left(from) + text + id.mid(end);
}

QString CUpdateData::getUpdateItems(QString const& newTree, QStringList& copyTargets,
                                    QStringList& copySources, bool console)
{
    // Lists are cleared, so they hold only this run's entries even on an early return.
    copyTargets.clear();
    copySources.clear();
    TreeWalker walker(this, console);
    const QVector<TreeFile> files = walker.walk(newTree);
    if (!walker.error().isEmpty())
        return walker.error();
    for (TreeFile const& f : files) {
        const QString suffix = permissions_line(
            QFile::Permissions(normalisedPerms(this, QFileInfo(f.path).permissions())));
        warnCarry(this, f.rel, false, console);
        copySources.append(f.rel);
        // Each copy target is "*" followed by the permission text, paired by index with its
        // relative source in copySources.
        copyTargets.append(QLatin1Char('*') + suffix);
        printMessage(QStringLiteral(" ... added:    '") + f.rel + suffix + QLatin1Char('\''),
                     console);
    }
    return QString();
}

QString CUpdateData::getDiff(QString const& oldTree, QString const& newTree,
                             QStringList& copyTargets, QStringList& copySources,
                             QStringList& removals, QStringList& permissions, bool console)
{
    copyTargets.clear();
    copySources.clear();
    removals.clear();
    permissions.clear();
    const QString oldRoot = withoutSlash(oldTree);
    const QString newRoot = withoutSlash(newTree);
    QSet<QString> removed;
    // removed both drops duplicates and lets the second pass skip entries below a directory
    // already listed.
    auto addRemoval = [&](QString const& rel) {
        if (removed.contains(rel))
            return;
        removed.insert(rel);
        warnCarry(this, rel, true, console);
        removals.append(rel);
        printMessage(QStringLiteral(" ... remove:   '") + rel + QLatin1Char('\''), console);
    };
    auto addCopy = [&](QString const& rel, QString const& suffix, QString const& report) {
        warnCarry(this, rel, false, console);
        copySources.append(rel);
        copyTargets.append(QLatin1Char('*') + suffix);
        printMessage(report + rel + suffix + QLatin1Char('\''), console);
    };

    TreeWalker walker(this, console);
    const QVector<TreeFile> newFiles = walker.walk(newRoot);
    if (!walker.error().isEmpty())
        return walker.error();
    for (TreeFile const& f : newFiles) {
        QFile n(f.path);
        if (!n.open(QIODevice::ReadOnly)) {
            printMessage(QStringLiteral(" !!! can't open '") + f.path + QLatin1Char('\''), console);
            continue;
        }
        const int p = normalisedPerms(this, QFileInfo(f.path).permissions());
        const QString suffix = permissions_line(QFile::Permissions(p));
        const QString oldPath = oldRoot + QLatin1Char('/') + f.rel;
        // The old path's kind picks the case; anything that is not a regular file on the old side
        // is copied without comparing contents.
        switch (kindOf(oldPath)) {
        case Missing:
            addCopy(f.rel, suffix, QStringLiteral(" ... new:    '"));
            continue;
        // Old directory, new file: the removal is listed before the copy of the same name.
        case Directory:
            // A directory turns into a file: it goes first, then the file comes.
            addRemoval(f.rel);
            addCopy(f.rel, suffix, QStringLiteral(" ... new:    '"));
            continue;
        case OtherFile:
            addCopy(f.rel, suffix, QStringLiteral(" ... differ: '"));
            continue;
        case RegularFile:
            break;
        }
        QFile o(oldPath);
        if (!o.open(QIODevice::ReadOnly)) {
            printMessage(QStringLiteral(" !!! can't open '") + oldPath + QLatin1Char('\''), console);
            continue;
        }
        // The old file's raw permission bits, compared below with the new file's normalised p; a
        // difference with equal contents gives a permission line only.
        const int q = int(o.permissions());
        if (!sameContents(n, o))
            addCopy(f.rel, suffix, QStringLiteral(" ... differ: '"));
        else if (p != q) {
            warnCarry(this, f.rel, true, console);
            permissions.append(f.rel + suffix);
            printMessage(QStringLiteral(" ... permissions: '") + f.rel + suffix + QLatin1Char('\''),
                         console);
        }
    }

    // Second pass over the old tree; an error here returns with the new-tree entries already in
    // the lists.
    const QVector<TreeFile> oldFiles = walker.walk(oldRoot);
    if (!walker.error().isEmpty())
        return walker.error();
    for (TreeFile const& f : oldFiles) {
        const QString newPath = newRoot + QLatin1Char('/') + f.rel;
        const EntryKind kind = kindOf(newPath);
        // An old file whose name is a directory in the new tree is removed so the new entries can
        // go there.
        if (kind == Directory) {
            // A file turns into a directory: the file goes before the new entries.
            addRemoval(f.rel);
        } else if (kind == Missing) {
            // Checks every leading directory of the name: for "a/b/c" it looks up "a" and then
            // "a/b"; i > 0 skips a leading slash.
            bool underRemoved = false;
            for (int i = f.rel.indexOf(QLatin1Char('/')); i > 0 && !underRemoved;
                 i = f.rel.indexOf(QLatin1Char('/'), i + 1))
                underRemoved = removed.contains(f.rel.left(i));
            // An old file below a directory already listed for removal is not listed again; any
            // other missing one is.
            if (!underRemoved)
                addRemoval(f.rel);
        }
    }
    return QString();
}

QString CUpdateData::make_suggestion(QString const& newTree, QString const& oldTree,
                                     QString const& descTextFile, bool console)
{
    QStringList copyTargets, copySources, removals, permissionChanges;
    // An empty oldTree means no comparison: every file of the new tree is listed as a copy.
    const QString error = oldTree.isEmpty()
                              ? getUpdateItems(newTree, copyTargets, copySources, console)
                              : getDiff(oldTree, newTree, copyTargets, copySources, removals,
                                        permissionChanges, console);
    if (!error.isEmpty())
        return error;

    // Counts up the id of the last loaded update item; with none loaded, "7.1-000" gives
    // "7.1-001".
    suggestedId = nextUpdateId(items.isEmpty() ? QStringLiteral("7.1-000") : items.last()->id);

    QString description = readDescriptionText(descTextFile);
    if (description.isEmpty())
        description = defaultDescription();

    // The absolute new-tree path goes into the file; a colon or surrounding whitespace is only
    // reported, as with file names.
    const QString base = QDir(newTree).absolutePath();
    if (base.contains(QLatin1Char(':')) || base != base.trimmed())
        printMessage(QStringLiteral(" !!! name cannot be written to a description file: '")
                         + base + QLatin1Char('\''),
                     console);

    // A relative name, so the file lands in the current working directory.
    const QString fileName = suggestedId + QStringLiteral(".dsc");
    const QString failed = QStringLiteral(" *** cannot open file '") + fileName
                           + QStringLiteral("' for writing: ");
    CSafeFile file(fileName);
    if (!file.open(0666))
        return failed + file.reason();
    // toLatin1 writes '?' for characters outside Latin-1, which cannotCarry warned about.
    const QByteArray bytes =
        makeUpdateDescription(suggestedId, QStringLiteral("YES"), QStringLiteral("NO"),
                              description, base, copyTargets, copySources, QStringList(),
                              QStringList(), QStringList(), QStringList(), removals,
                              QStringList(), permissionChanges, QStringList(), QString())
            .toLatin1();
    // commit runs only when the write succeeded; either failure reports the system's reason.
    if (!file.write(bytes) || !file.commit())
        return failed + file.reason();
    return QString();
}

QString CUpdateData::suggestDescFileTR(QString const& updateDir, QString const& newTree,
                                       QString const& oldTree, QString const& descTextFile,
                                       bool console)
{
    // Loads the update list so make_suggestion counts up from its last id; the old tree here is
    // given, not rebuilt.
    const QString error = readUpdates(withSlash(updateDir) + QStringLiteral("updates.xml"), false);
    if (!error.isEmpty())
        return error;
    return make_suggestion(newTree, oldTree, descTextFile, console);
}

QString CUpdateData::applyAllUpdates(QString const& updateDir, QString const& installDir,
                                     CUpdateData* restoreData, QString const& restoreDir,
                                     bool console, bool isRestore)
{
    // A read error skips the loop below but is still returned.
    QString error = readUpdates(withSlash(updateDir) + QStringLiteral("updates.xml"), false);
    // Taken first: applying must not depend on the list staying as it is.
    QList<QPair<QString, QString>> updates;
    for (CUpdateItem const* item : qAsConst(items))
        updates.append(qMakePair(item->id, item->checksum));
    // Applies in list order and stops at the first error.
    for (int i = 0; i < updates.size() && error.isEmpty(); ++i)
        error = applyUpdate(updates.at(i).first, updates.at(i).second, updateDir,
                            withSlash(installDir), restoreData, restoreDir, console, isRestore);
    return error;
}

QString CUpdateData::suggestDescFile(QString const& updateDir, QString const& newTree,
                                     QString const& workDir, QString const& descTextFile,
                                     bool console)
{
    // Always "scratch" inside workDir, made absolute so later steps do not depend on the current
    // directory.
    const QString scratch = QDir(workDir).absoluteFilePath(QStringLiteral("scratch"));
    // Clears anything left there by an earlier run before building.
    removeScratch(this, scratch, console);
    QString error;
    // Only a real directory of our own: never build inside something a link points to.
    if (!QDir().mkpath(scratch) || !isRealDirectory(scratch))
        error = QStringLiteral("Cannot create directory '") + scratch + QLatin1Char('\'');
    else if (!QDir(scratch).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System
                                    | QDir::NoDotAndDotDot))
        error = QStringLiteral("Cannot empty directory '") + scratch + QLatin1Char('\'');
    if (error.isEmpty())
        error = applyAllUpdates(updateDir, scratch, nullptr, QString(), console, false);
    if (error.isEmpty())
        error = make_suggestion(newTree, scratch, descTextFile, console);
    // Runs on every path, error or not, so no scratch tree is left behind.
    removeScratch(this, scratch, console);
    return error;
}
