#include "update/update_data.h"
#include "update/update_entrymode.h"
#include "update/update_text.h"

#include "toolkit/qtx_xmlutils.h"
#include "update/update_bundlereader.h"
#include "update/update_eventpump.h"
#include "update/update_inflater.h"
#include "update/update_installpath.h"
#include "update/update_names.h"
#include "update/update_safedevice.h"
#include "update/update_safefile.h"
#include "update/update_workqueue.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDirIterator>
#include <QSet>
#include <QDomDocument>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using updatetext::printLatin1;
using updatetext::printable;
using updatetext::withSlash;
using bundlenames::escapedName;
using bundlenames::isAbsoluteName;
using bundlenames::rawNames;
using bundlenames::survivesEncoding;
using bundlenames::uncarriable;
using bundlenames::unpackableName;

// Identifiers become file names, so they may not name another place.
bool validUpdateId(QString const& id)
{
    return !id.contains(QLatin1Char('/')) && !id.contains(QChar(0))
           && !id.startsWith(QLatin1Char('.'));
}

// A present text element: its first child is text, or it has no child at all. Text of
// blanks only reads as empty, as the parser already reads such text outside CDATA, so
// that what is accepted here is written back and read again the same. An optional
// element that is present but not text reads as the member's default.
bool readText(QDomElement const& update, QString const& tag, QString& value, bool required)
{
    const QDomElement e = update.firstChildElement(tag);
    if (e.isNull())
        return !required;
    bool ok = true;
    const QString text = qtx::readXMLString(update, tag, QString(), ok);
    if (ok)
        value = text.trimmed().isEmpty() ? QString() : text;
    return ok || !required;
}

bool readInt(QDomElement const& update, QString const& tag, int& value, bool required)
{
    if (update.firstChildElement(tag).isNull())
        return !required;
    bool ok = true;
    const int number = qtx::readXMLInteger(update, tag, 0, ok);
    if (ok)
        value = number;
    return ok || !required;
}

bool readFlag(QDomElement const& update, QString const& tag)
{
    bool ok = true;
    return qtx::readXMLBoolean(update, tag, false, ok);
}

bool readItem(QDomElement const& e, CUpdateItem* item)
{
    bool ok = readText(e, QStringLiteral("id"), item->id, true);
    item->onhold = readFlag(e, QStringLiteral("onhold"));
    item->blocking = readFlag(e, QStringLiteral("blocking"));
    ok = readText(e, QStringLiteral("date"), item->date, true) && ok;
    ok = readText(e, QStringLiteral("description"), item->description, true) && ok;
    ok = readText(e, QStringLiteral("message"), item->message, false) && ok;
    ok = readText(e, QStringLiteral("checksum"), item->checksum, false) && ok;
    ok = readInt(e, QStringLiteral("size"), item->size, true) && ok;
    ok = readInt(e, QStringLiteral("fullsize"), item->fullsize, true) && ok;
    ok = readText(e, QStringLiteral("rchecksum"), item->rchecksum, false) && ok;
    ok = readInt(e, QStringLiteral("rsize"), item->rsize, false) && ok;
    ok = readInt(e, QStringLiteral("rfullsize"), item->rfullsize, false) && ok;
    return ok;
}

// Names are plain substrings, so the markers of MAC also begin those of MAC64: a match
// that is really the marker of a longer known name does not count.
struct MarkerFinder {
    QString kind;          // "$IF_", "$ENDIF_", "$IF_NOT_" or "$ENDIF_NOT_"
    QString name;
    QStringList longer;    // known names that begin with name

    int find(QString const& text, int from) const
    {
        const QString marker = kind + name;
        for (int pos = text.indexOf(marker, from); pos >= 0; pos = text.indexOf(marker, pos + 1)) {
            bool other = false;
            for (QString const& l : longer)
                other = other || text.midRef(pos).startsWith(kind + l);
            if (!other)
                return pos;
        }
        return -1;
    }
    int size() const { return kind.size() + name.size(); }
};

MarkerFinder finder(QString const& kind, QString const& name, QStringList const& all)
{
    MarkerFinder f{kind, name, {}};
    for (QString const& other : all)
        if (other.size() > name.size() && other.startsWith(name))
            f.longer.append(other);
    return f;
}

void removeMarkers(QString& text, MarkerFinder const& marker)
{
    for (int pos = marker.find(text, 0); pos >= 0; pos = marker.find(text, pos))
        text.remove(pos, marker.size());
}

void dropBlocks(QString& text, MarkerFinder const& start, MarkerFinder const& end)
{
    for (int pos = start.find(text, 0); pos >= 0; pos = start.find(text, 0)) {
        const int stop = end.find(text, pos + start.size());
        if (stop < 0)
            text.truncate(pos);
        else
            text.remove(pos, stop + end.size() - pos);
    }
}

QString trimmedDescription(QString text, QStringList const& absent, QStringList const& present)
{
    const QString ifMark = QStringLiteral("$IF_");
    const QString endMark = QStringLiteral("$ENDIF_");
    const QString ifNotMark = QStringLiteral("$IF_NOT_");
    const QString endNotMark = QStringLiteral("$ENDIF_NOT_");
    const QStringList all = absent + present;
    for (QString const& name : absent)
        dropBlocks(text, finder(ifMark, name, all), finder(endMark, name, all));
    for (QString const& name : present) {
        removeMarkers(text, finder(ifMark, name, all));
        removeMarkers(text, finder(endMark, name, all));
    }
    for (QString const& name : present)
        dropBlocks(text, finder(ifNotMark, name, all), finder(endNotMark, name, all));
    for (QString const& name : absent) {
        removeMarkers(text, finder(ifNotMark, name, all));
        removeMarkers(text, finder(endNotMark, name, all));
    }
    return text;
}

} // namespace

CUpdateData::CUpdateData(QObject* parent)
    : QObject(parent)
{
}

CUpdateData::~CUpdateData()
{
    clear();
}

void CUpdateData::setDisplay(QTextEdit* edit)
{
    display = edit;
}

int CUpdateData::n_updates() const
{
    return items.size();
}

QString CUpdateData::get_suggested_update_id() const
{
    return suggestedId;
}

CUpdateItem* CUpdateData::findUpdate(QString const& id) const
{
    for (CUpdateItem* item : items)
        if (item->id == id)
            return item;
    return nullptr;
}

QString CUpdateData::getHighestID() const
{
    return items.isEmpty() ? QString() : items.last()->id;
}

bool CUpdateData::haveNoR() const
{
    for (CUpdateItem const* item : items)
        if (item->rchecksum.isEmpty() || item->rsize <= 0 || item->rfullsize <= 0)
            return true;
    return false;
}

void CUpdateData::leaveToBlocking(QString const& lastInstalledId, bool expert)
{
    const int n = items.size();
    int m = n;
    if (!expert) {
        for (int i = 0; i < n; ++i) {
            if (items.at(i)->onhold) {
                m = i;
                break;
            }
        }
    }
    int k = m + 1;
    for (int i = 0; i < m; ++i) {
        CUpdateItem const* item = items.at(i);
        if (item->blocking && item->id.compare(lastInstalledId) > 0) {
            k = i + 1;
            break;
        }
    }
    const int keep = qMin(m, k);
    while (items.size() > keep)
        delete items.takeLast();
}

void CUpdateData::clear()
{
    qDeleteAll(items);
    items.clear();
}

void CUpdateData::Copy(CUpdateData* other)
{
    if (other == this)
        return;
    clear();
    version = other->version;
    listFileName = other->listFileName;
    bundleExt = other->bundleExt;
    for (CUpdateItem* source : other->items) {
        auto* item = new CUpdateItem;
        item->Copy(source);
        items.append(item);
    }
}

QString CUpdateData::getXML() const
{
    QDomDocument doc;
    QDomElement root = qtx::addXMLElement(doc, QStringLiteral("updates"));
    qtx::addXMLString(doc, root, QStringLiteral("version"), version);
    for (CUpdateItem const* item : items) {
        QDomElement e = qtx::addXMLElement(doc, root, QStringLiteral("update"));
        qtx::addXMLString(doc, e, QStringLiteral("id"), item->id);
        qtx::addXMLBoolean(doc, e, QStringLiteral("onhold"), item->onhold);
        qtx::addXMLBoolean(doc, e, QStringLiteral("blocking"), item->blocking);
        qtx::addXMLString(doc, e, QStringLiteral("date"), item->date);
        qtx::addXMLString(doc, e, QStringLiteral("description"), item->description);
        qtx::addXMLString(doc, e, QStringLiteral("message"), item->message);
        qtx::addXMLString(doc, e, QStringLiteral("checksum"), item->checksum);
        qtx::addXMLInteger(doc, e, QStringLiteral("size"), item->size);
        qtx::addXMLInteger(doc, e, QStringLiteral("fullsize"), item->fullsize);
        qtx::addXMLString(doc, e, QStringLiteral("rchecksum"), item->rchecksum);
        qtx::addXMLInteger(doc, e, QStringLiteral("rsize"), item->rsize);
        qtx::addXMLInteger(doc, e, QStringLiteral("rfullsize"), item->rfullsize);
    }
    return asciiOnly(doc.toString(1), updatetext::CharRefs::PerUtf16Unit);
}

QString CUpdateData::writeUpdates(QString path)
{
    // A list file keeps the permissions it had (the safe file sees to it); a new one
    // gets the usual ones.
    CSafeFile file(path);
    file.makeDurable();
    if (!file.open(0666))
        return QStringLiteral("Cannot open file '") + path + QStringLiteral("' to write: ")
               + file.reason();
    const QByteArray bytes = getXML().toLatin1();
    if (!file.write(bytes) || !file.commit())
        return QStringLiteral("Cannot write file '") + path + QStringLiteral("': ") + file.reason();
    return QString();
}

QString CUpdateData::processXML(QDomDocument const& document)
{
    clear();
    const QDomElement root = document.documentElement();
    if (!root.firstChildElement(QStringLiteral("version")).isNull()) {
        bool ok = true;
        const QString text = qtx::readXMLString(root, QStringLiteral("version"), version, ok);
        if (ok)
            version = text;
    }
    const QDomNodeList nodes = document.elementsByTagName(QStringLiteral("update"));
    for (int i = 0; i < nodes.size(); ++i) {
        auto* item = new CUpdateItem;
        QString error;
        if (!readItem(nodes.at(i).toElement(), item))
            error = QStringLiteral("Corrupt XML");
        else if (item->id.isEmpty())
            error = QStringLiteral("Empty update ID");
        else if (!validUpdateId(item->id))
            error = QStringLiteral("Invalid update ID");
        else if (item->date.isEmpty())
            error = QStringLiteral("Empty update date");
        if (!error.isEmpty()) {
            delete item;
            return error;
        }
        items.append(item);
    }
    return QString();
}

QString CUpdateData::getUpdates(QString const& xmlText)
{
    if (xmlText.isEmpty()) {
        clear();
        return QString();
    }
    QDomDocument doc;
    if (!qtx::parseUntrustedXml(doc, xmlText))
        return QStringLiteral("Wrong XML format");
    // A captive portal or an error page may be well-formed XHTML: still no list.
    if (doc.documentElement().tagName().compare(QLatin1String("html"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Wrong XML format: the server sent a web page, not an update list");
    return processXML(doc);
}

QString CUpdateData::readUpdates(QString const& path, bool allowMissing, CRecordFile::Links links)
{
    QByteArray bytes;
    QString error;
    const CRecordFile::Result read = CRecordFile::readAll(path, links, MaxListFileSize, bytes, error);
    if (read == CRecordFile::Missing && allowMissing) {
        clear();
        return QString();
    }
    if (read == CRecordFile::Missing)
        return QStringLiteral("Cannot open file\n     ") + path
               + QStringLiteral("\n     to read. For first update in series, use '-f' option.");
    if (read == CRecordFile::Refused)
        return error;
    // List files are Latin-1 and carry no declaration.
    QDomDocument doc;
    if (!qtx::parseUntrustedXml(doc, QString::fromLatin1(bytes.constData(), bytes.size())))
        return QStringLiteral("Wrong XML format");
    return processXML(doc);
}

QString CUpdateData::removeUpdate(QString const& id, QString const& dir, bool console)
{
    const QString removed = id;  // id may be the item's own text
    suggestedId.clear();
    CUpdateItem* item = findUpdate(removed);
    if (!item)
        return QString();
    items.removeOne(item);
    delete item;
    suggestedId = removed;
    const QString base = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    // The list is rewritten first: a bundle is never gone while the list still names it.
    const QString error = writeUpdates(base + listFileName);
    if (error.isEmpty()) {
        QFile::remove(base + removed + bundleExt);
        if (console)
            printLatin1(QStringLiteral(" --- update ") + removed + QStringLiteral(" removed\n"));
    }
    QCoreApplication::processEvents();
    return error;
}

QString CUpdateData::applyRestoreBundle(CUpdateItem const* record, bool local,
                                        QString const& restoreDir, QString const& installDir,
                                        bool console, bool* treeChanged)
{
    if (treeChanged)
        *treeChanged = false;
    QString const id = record->id;
    QString const md5 = local ? record->checksum : record->rchecksum;
    // The MD5 is checked as the bundle is read, before the first change; the size
    // spares that read for a bundle cut short or grown.
    if (local && !md5.isEmpty()) {
        QString const file = QDir(restoreDir).filePath(id + bundleExt);
        QFileInfo const info(file);
        if (info.isFile() && info.size() != record->size)
            return QStringLiteral("Size mismatch for restorepackage '") + file
                   + QStringLiteral("': %1 bytes, its record says %2")
                         .arg(info.size())
                         .arg(record->size);
    }
    restoreBundlesWrittenHere = local;
    return applyUpdate(id, md5, restoreDir, installDir, nullptr, QString(), console, true,
                       treeChanged);
}

void CUpdateData::removeUnrecordedRestoreBundles(QString const& restoreDir) const
{
    if (bundleExt.isEmpty())
        return;
    QDir const dir(restoreDir);
    QStringList const names = dir.entryList(QStringList{QLatin1Char('*') + bundleExt},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (QString const& name : names) {
        CUpdateItem const* record = findUpdate(name.chopped(bundleExt.size()));
        // A server record names its bundle on the server, beside its own checksum.
        if (record && (record->rchecksum.isEmpty() || record->onhold))
            continue;
        ::unlink(QFile::encodeName(dir.filePath(name)).constData());
    }
}

QString CUpdateData::initUpdateDir(QString const& newVersion, QString const& dir, bool console)
{
    clear();
    version = newVersion;
    if (!QDir().mkpath(dir))
        return QStringLiteral("Cannot create directory '") + dir + QStringLiteral("'");
    if (console)
        printLatin1(QStringLiteral(" --- created update directory '") + QDir(dir).absolutePath()
                    + QStringLiteral("'\n"));
    const QString base = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    return writeUpdates(base + listFileName);
}

void CUpdateData::printMessage(QString const& text, bool console)
{
    if (console)
        printLatin1(printable(text) + QLatin1Char('\n'));
    if (display) {
        QTextCursor cursor(display->document());
        cursor.movePosition(QTextCursor::End);
        if (!display->document()->isEmpty())
            cursor.insertBlock();
        cursor.insertText(text);
        QCoreApplication::processEvents();
    }
}

void CUpdateData::printProcMessage(QString msg)
{
    printLatin1(msg + QLatin1Char('\n'));
}

void CUpdateData::process_finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode);
    Q_UNUSED(exitStatus);
    procFinished = true;
}

void CUpdateData::trimDescriptions(QStringList const& absent, QStringList const& present)
{
    for (CUpdateItem* item : items)
        item->description = trimmedDescription(item->description, absent, present);
}

// ---------------------------------------------------------------------------
// Permission sets and bundle writing

namespace {

// Both the owner and the user digit stand for the file owner's rights.
mode_t permsToMode(int perms)
{
    mode_t mode = 0;
    const int owner = ((perms >> 12) | (perms >> 8)) & 7;
    mode |= mode_t(owner) << 6;
    mode |= mode_t((perms >> 4) & 7) << 3;
    mode |= mode_t(perms & 7);
    return mode;
}

int modeToPerms(mode_t mode)
{
    const int owner = int(mode >> 6) & 7;
    return (owner << 12) | (owner << 8) | ((int(mode >> 3) & 7) << 4) | (int(mode) & 7);
}

// The permission set of a path as stored, from its mode rather than from access(2),
// so that a set read here and applied again gives the same mode.
bool currentPerms(QString const& path, int& perms, bool followLinks = true)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if ((followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st)) != 0)
        return false;
    perms = modeToPerms(st.st_mode);
    return true;
}

// "exe"/"dat" in any letter case, or one to four digits 0 to 7.
bool parsePermCode(QString const& code, int exePerms, int datPerms, int& perms)
{
    const QString lower = code.toLower();
    if (lower.startsWith(QLatin1String("exe"))) {
        perms = exePerms;
        return true;
    }
    if (lower.startsWith(QLatin1String("dat"))) {
        perms = datPerms;
        return true;
    }
    if (code.isEmpty() || code.size() > 4)
        return false;
    int value = 0;
    for (QChar c : code) {
        if (c < QLatin1Char('0') || c > QLatin1Char('7'))
            return false;
        value = value * 16 + (c.unicode() - '0');
    }
    perms = value;
    return true;
}

// What lstat (or stat, following links) finds at a path. Only "no such file", or a
// file where a folder would have to be, means nothing is there: any other failure
// (a folder on the way that may not be searched) leaves it unknown, and such a path
// is never taken for missing.
enum class Found { Nothing, Link, Folder, File, Special, Unknown };

Found lookAt(QString const& path, int& reason, bool followLinks = false, mode_t* mode = nullptr)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    reason = 0;
    if ((followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st)) != 0) {
        reason = errno;
        return reason == ENOENT || reason == ENOTDIR ? Found::Nothing : Found::Unknown;
    }
    if (mode)
        *mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode))
        return Found::Link;
    if (S_ISDIR(st.st_mode))
        return Found::Folder;
    return S_ISREG(st.st_mode) ? Found::File : Found::Special;
}

Found lookAt(QString const& path)
{
    int reason = 0;
    return lookAt(path, reason);
}

QString unmadeChangesText(QString const& id, bool isRestore, int count)
{
    return (isRestore ? QStringLiteral("The rollback of update ") : QStringLiteral("Update "))
           + id + QStringLiteral(" could not make ") + QString::number(count)
           + QStringLiteral(" of its changes")
           + QStringLiteral(" (the lines above that begin with \"!!!\" or \"Cannot\" say which);"
                            " remove the cause and start the update again");
}

// One sync of the installation's file system: a power cut after it loses nothing that
// the step changed. Cheaper than syncing each file, and it also covers the folders.
// With much unwritten data it takes seconds, so it runs beside the event loop: the
// window is drawn meanwhile, and what the user does waits for the step's next line.
QString syncInstallation(QString const& root)
{
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int reason = errno;
    if (fd >= 0) {
        std::future<int> synced = std::async(std::launch::async, [fd] {
            return ::syncfs(fd) == 0 ? 0 : errno;
        });
        while (synced.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            CEventPump::now();
        reason = synced.get();
        ::close(fd);
        if (reason == 0)
            return QString();
    }
    return QStringLiteral("Cannot write the changes to '") + root + QStringLiteral("' to disk: ")
           + QString::fromLocal8Bit(std::strerror(reason));
}

QString cannotLookAt(QString const& path, int reason)
{
    return QStringLiteral("Cannot look at '") + path + QStringLiteral("': ")
           + QString::fromLocal8Bit(std::strerror(reason));
}

// Makes the folder dir and every missing one above it; 0, or the reason of the first
// that could not be made (ENOTDIR where a file stands in the way). made tells whether
// one was made.
int makeFolders(QString const& dir, bool& made)
{
    const QByteArray native = QFile::encodeName(dir);
    struct stat st;
    if (::stat(native.constData(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    const int slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
        const int above = makeFolders(dir.left(slash), made);
        if (above != 0)
            return above;
    }
    if (::mkdir(native.constData(), 0777) == 0) {
        made = true;
        return 0;
    }
    const int error = errno;
    return error == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : error;
}

QString md5OfFd(int fd, bool& ok)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    ok = ::lseek(fd, 0, SEEK_SET) == 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        hash.addData(buffer.constData(), int(n));
    }
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

// Field 1 of a bundle. Update bundles stay at 2. Restore bundles are written as 3:
// their permission entries bring back the mode of exactly the path each one names,
// where an entry of format 2 spreads a folder's set over everything below it (and so
// over files made after the update). Every reader of this program reads any version
// above 1 the same way otherwise, and a restore bundle written at 2 by an earlier
// version keeps its spreading entries.
constexpr qint32 UpdateBundleFormat = 2;
constexpr qint32 RestoreBundleFormat = 3;

constexpr qint64 MaxPackedFile = qint64(0x7FFFFFFF) - 4096;
// Bytes in flight: compressing is slow and uneven, so more files may run past a large
// one.
constexpr qint64 PackBudget = qint64(32) << 20;

CWorkQueue::Result compressFile(QString const& path)
{
    CWorkQueue::Result result;
    QFile file(path);
    // Only regular files are packed: opening a FIFO would wait for a writer for ever.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        result.error = QStringLiteral("Cannot open source file ") + path + QStringLiteral(" for reading");
        return result;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Cannot open source file ") + path + QStringLiteral(" for reading");
        return result;
    }
    if (file.size() > MaxPackedFile) {
        result.error = QStringLiteral("Source file ") + path + QStringLiteral(" is too large to pack");
        return result;
    }
    const QByteArray contents = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("Cannot read source file ") + path;
        return result;
    }
    result.size = contents.size();
    result.data = qCompress(contents, 9);
    return result;
}

// A relative name whose ":" is not only the one before its permission code: applying
// would read the rest of the name as the code and write another file. A name without a
// path names nothing and is skipped when applied; an absolute name is read against the
// installation's own path, which may hold ":" itself, so only applying can tell.
bool holdsColon(QString const& name, bool mayHaveCode)
{
    if (isAbsoluteName(name))
        return false;
    const int colon = name.indexOf(QLatin1Char(':'));
    if (colon < 0 || !mayHaveCode)
        return colon >= 0;
    return colon > 0 && name.mid(colon + 1).split(QLatin1Char(':'), Qt::SkipEmptyParts).size() > 1;
}

// The first name given to the bundle writer that the bundle cannot carry as it stands:
// copy and replace targets, link names and permission entries may end in one code;
// removals and backups are whole paths (a lone ":" in the backup list parts its groups);
// link targets are written as they are.
QString uncarriedName(QList<QStringList const*> const& coded, QStringList const& removeList,
                      QStringList const& backupList, QStringList const& linkTargets)
{
    auto check = [](QString const& name, bool mayHaveCode) {
        if (!bundlenames::textSurvivesEncoding(name))
            return uncarriable(name, false);
        if (holdsColon(name, mayHaveCode))
            return uncarriable(name, true);
        return QString();
    };
    QString error;
    for (QStringList const* list : coded)
        for (int i = 0; i < list->size() && error.isEmpty(); ++i)
            error = check(list->at(i), true);
    for (int i = 0; i < removeList.size() && error.isEmpty(); ++i)
        error = check(removeList.at(i), false);
    for (int i = 0; i < backupList.size() && error.isEmpty(); ++i)
        if (backupList.at(i) != QLatin1String(":"))
            error = check(backupList.at(i), false);
    for (int i = 0; i < linkTargets.size() && error.isEmpty(); ++i)
        if (!bundlenames::textSurvivesEncoding(linkTargets.at(i)))
            error = uncarriable(linkTargets.at(i), false);
    return error;
}
// Keeps the restore bundle at a path (if there is one) under a hidden name while a new
// one takes its place, so that putBack() gives the old one back, or none where there
// was none. An empty path keeps nothing.
class RestoreKeeper
{
public:
    explicit RestoreKeeper(QString const& path)
        : m_path(QFile::encodeName(path)),
          m_aside(path.isEmpty() ? QByteArray() : QFile::encodeName(CSafeFile::tempNameFor(path) + QStringLiteral(".old")))
    {
    }
    ~RestoreKeeper()
    {
        if (m_kept)
            ::unlink(m_aside.constData());
    }
    RestoreKeeper(RestoreKeeper const&) = delete;
    RestoreKeeper& operator=(RestoreKeeper const&) = delete;

    // needed: a record names the bundle at the path; one that no record names may go.
    bool keepAside(bool needed)
    {
        if (m_path.isEmpty())
            return true;
        ::unlink(m_aside.constData());
        m_kept = ::link(m_path.constData(), m_aside.constData()) == 0;
        if (m_kept || errno == ENOENT || !needed)
            return true;
        m_error = QStringLiteral("Cannot keep '") + QFile::decodeName(m_path) + QStringLiteral("' aside as '")
                  + QFile::decodeName(m_aside) + QStringLiteral("': ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    void putBack()
    {
        if (m_path.isEmpty())
            return;
        if (m_kept && ::rename(m_aside.constData(), m_path.constData()) == 0)
            m_kept = false;
        else if (!m_kept)
            ::unlink(m_path.constData());
    }
    QString error() const { return m_error; }

private:
    QByteArray m_path;
    QByteArray m_aside;
    QString m_error;
    bool m_kept = false;
};

} // namespace

QString CUpdateData::permissions_line(QFile::Permissions perms) const
{
    const int value = int(perms);
    if (value == exePerms)
        return QStringLiteral(":exe");
    if (value == datPerms)
        return QStringLiteral(":dat");
    return QLatin1Char(':') + QString::number(value, 16);
}

QString CUpdateData::permissions_line(QFileInfo const& info) const
{
    int perms = 0;
    currentPerms(info.absoluteFilePath(), perms);
    return permissions_line(QFile::Permissions(perms));
}

QFile::Permissions CUpdateData::getPermissions(QFile& file, QString& name, QDir& installDir,
                                               QStringList& parts, bool console)
{
    Q_UNUSED(installDir);  // the file's name is absolute already
    int perms = datPerms;
    int current = 0;
    if (currentPerms(file.fileName(), current)) {
        perms = (current & exeMask) ? exePerms : datPerms;
    } else {
        // Folders made in vain stay empty; only made ones count as a change. A folder
        // that cannot be made fails the write that follows, which says why.
        bool made = false;
        makeFolders(QFileInfo(file.fileName()).path(), made);
        m_treeTouched = m_treeTouched || made;
        // A new file is an executable when it lies in a "bin" directory.
        QStringList components = CInstallPath::pathPart(name).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!components.isEmpty())
            components.removeLast();
        perms = components.contains(QStringLiteral("bin")) ? exePerms : datPerms;
    }
    if (parts.size() > 1) {
        int coded = 0;
        if (parsePermCode(parts.at(1), exePerms, datPerms, coded))
            perms = coded;
        else
            printMessage(QStringLiteral(" *** permissions format error: '") + parts.at(0)
                             + QLatin1Char(':') + parts.at(1) + QLatin1Char('\''),
                         console);
    }
    return QFile::Permissions(perms);
}

QString getSrcFileName(QString& path, QString source)
{
    path = source;
    if (!source.startsWith(QLatin1Char('$')))
        return QString();
    const QStringList pieces = source.split(QLatin1Char('/'));
    const QByteArray variable = pieces.first().mid(1).toLocal8Bit();
    if (variable.isEmpty() || !qEnvironmentVariableIsSet(variable.constData()))
        return QStringLiteral("Environmental variable ") + pieces.first() + QStringLiteral(" not found");
    path = QString::fromLocal8Bit(qgetenv(variable.constData()));
    for (int i = 1; i < pieces.size(); ++i)
        path += QLatin1Char('/') + pieces.at(i);
    return QString();
}

void CUpdateData::makeFileList(QStringList const& targets, QStringList const& sources,
                               QStringList& outSources, QStringList& outNames, bool console,
                               QString& error)
{
    const int n = qMin(targets.size(), sources.size());
    for (int i = 0; i < n && error.isEmpty(); ++i) {
        QString source;
        error = getSrcFileName(source, sources.at(i));
        if (!error.isEmpty())
            break;
        if (!QFileInfo(source).isDir()) {
            outSources.append(sources.at(i));
            outNames.append(targets.at(i));
            continue;
        }
        const QStringList pieces = targets.at(i).split(QLatin1Char(':'));
        QString prefix = pieces.first();
        if (prefix == QLatin1String("/"))
            prefix.clear();
        else if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
        // Relative to the directory itself, however it is spelt (".", "./", "a/..").
        const QDir base(QFileInfo(source).absoluteFilePath());
        error = unpackableName(source);
        QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (error.isEmpty() && it.hasNext()) {
            const QString full = it.next();
            const QFileInfo info = it.fileInfo();
            if (info.isDir())
                error = unpackableName(full);
            if (!info.isFile())
                continue;
            const QString relative = base.relativeFilePath(info.absoluteFilePath());
            if (relative.contains(QLatin1Char(':'))) {
                error = uncarriable(full, true);
                break;
            }
            const QString suffix = pieces.size() > 1 ? QLatin1Char(':') + pieces.at(1)
                                                     : permissions_line(info);
            const QString name = prefix + relative + suffix;
            outSources.append(full);
            outNames.append(name);
            printMessage(QStringLiteral("   ... added '") + name + QLatin1Char('\''), console);
        }
    }
}

QString packFile(QString path, QDataStream& stream, quint64& total, bool console)
{
    CWorkQueue::Result result = compressFile(path);
    if (!result.error.isEmpty())
        return result.error;
    total += quint64(result.size);
    stream.writeBytes(result.data.constData(), uint(result.data.size()));
    if (console)
        printLatin1(QStringLiteral("   ... file '") + path + QStringLiteral("' packed up\n"));
    return QString();
}

void CUpdateData::packFiles(QStringList const& sources, quint64& total, QDataStream& stream,
                            bool console, QString& error)
{
    // Files are compressed on several cores and written strictly in list order, which
    // gives the same bytes as packing them one after the other.
    CWorkQueue queue(PackBudget);
    QStringList queued;
    int next = 0;
    while (error.isEmpty() && (next < sources.size() || !queue.isEmpty())) {
        while (error.isEmpty() && next < sources.size()) {
            QString path;
            const QString expandError = getSrcFileName(path, sources.at(next));
            const qint64 weight = 2 * qMax<qint64>(QFileInfo(path).size(), 1);
            if (expandError.isEmpty() && !queue.hasRoom(weight))
                break;
            ++next;
            if (!expandError.isEmpty()) {
                // Keeps the error in its place in the order.
                queue.push([expandError] {
                    CWorkQueue::Result r;
                    r.error = expandError;
                    return r;
                }, 0);
                queued.append(path);
                break;
            }
            queue.push([path] { return compressFile(path); }, weight);
            queued.append(path);
        }
        if (queue.isEmpty())
            break;
        QCoreApplication::processEvents();
        CWorkQueue::Result result = queue.takeNext(&CEventPump::now);
        const QString path = queued.takeFirst();
        if (!result.error.isEmpty()) {
            error = result.error;
            break;
        }
        total += quint64(result.size);
        stream.writeBytes(result.data.constData(), uint(result.data.size()));
        if (stream.status() != QDataStream::Ok) {
            error = QStringLiteral("Cannot write the package: disk full or write error");
            break;
        }
        if (console)
            printLatin1(QStringLiteral("   ... file '") + path + QStringLiteral("' packed up\n"));
    }
}

QString CUpdateData::makeUpdateBundle(
    QString const& dir, QString const& id, bool onhold, bool blocking, QString const& date,
    QString const& description, QStringList const& copyTargets, QStringList const& copySources,
    QStringList const& replaceTargets, QStringList const& replaceSources,
    QStringList const& removeList, QStringList const& backupList,
    QStringList const& permissionList, QStringList const& linkNames,
    QStringList const& linkTargets, QStringList const& commands, QString const& message,
    bool force, bool console)
{
    QString error;
    CUpdateItem* reuse = nullptr;
    for (CUpdateItem* item : items) {
        const int order = item->id.compare(id);
        if (order > 0) {
            error = QStringLiteral("Non-sequential update id (found in existing range)");
        } else if (order == 0) {
            reuse = item;
            error = force ? QString() : QStringLiteral("Repeat update id (consider running with '-f' option)");
        }
    }
    if (!error.isEmpty())
        return error;
    if (!validUpdateId(id) || id.isEmpty())
        return QStringLiteral("Invalid update ID");
    // The list file could not give such a date back.
    if (date.trimmed().isEmpty())
        return QStringLiteral("Empty update date");
    error = uncarriedName({&copyTargets, &replaceTargets, &linkNames, &permissionList}, removeList,
                          backupList, linkTargets);
    if (!error.isEmpty())
        return error;
    if (console)
        printLatin1(QStringLiteral(" --- making update package\n"));

    const QString base = withSlash(dir);
    const QString fileName = base + id + bundleExt;
    // Written under a temporary name and renamed when complete, so an existing bundle
    // survives a failed attempt; restore bundles are for the owner's eyes only.
    CSafeFile out(fileName);
    // A restore bundle is on disk before the step it undoes makes its first change.
    if (m_writingRestoreBundle)
        out.makeDurable();
    if (!out.open(m_writingRestoreBundle ? 0600 : 0666)
        || (m_writingRestoreBundle && !out.setMode(0600)))
        return QStringLiteral("Cannot open file '") + fileName + QStringLiteral("'' for writing: ")
               + out.reason();

    CSafeFileDevice device(out);
    device.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    QDataStream stream(&device);
    stream.setVersion(QDataStream::Qt_4_6);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << (m_writingRestoreBundle ? RestoreBundleFormat : UpdateBundleFormat) << id << date
           << description << message << removeList << backupList
           << permissionList << linkNames << linkTargets << commands;
    QStringList copyNames, copyFiles, replaceNames, replaceFiles;
    makeFileList(copyTargets, copySources, copyFiles, copyNames, console, error);
    if (error.isEmpty())
        makeFileList(replaceTargets, replaceSources, replaceFiles, replaceNames, console, error);
    quint64 total = 0;
    if (error.isEmpty()) {
        stream << copyNames << replaceNames;
        if (console)
            printLatin1(QStringLiteral(" --- update package header written\n"));
        packFiles(copyFiles, total, stream, console, error);
    }
    if (error.isEmpty())
        packFiles(replaceFiles, total, stream, console, error);
    // A failed write stops the packing; its reason is the safe file's.
    if (stream.status() != QDataStream::Ok)
        error = QStringLiteral("Cannot write file '") + fileName + QStringLiteral("': ")
                + out.reason();
    device.close();
    QCoreApplication::processEvents();
    if (!error.isEmpty())
        return error;

    bool ok = false;
    const QString md5 = md5OfFd(out.handle(), ok);
    const qint64 size = ok ? qint64(::lseek(out.handle(), 0, SEEK_END)) : -1;
    if (!ok || size < 0)
        return QStringLiteral("Cannot open update package file '") + fileName
               + QStringLiteral("' for reading");
    if (size > INT_MAX || total > quint64(INT_MAX))
        return QStringLiteral("Update package '") + fileName
               + QStringLiteral("' is too large for the update list");
    // A restore bundle and its record are kept together or not at all: the bundle that
    // a record of the same id names waits under a hidden name until the list is written.
    RestoreKeeper keeper(m_writingRestoreBundle ? fileName : QString());
    if (!keeper.keepAside(reuse != nullptr))
        return keeper.error();
    if (!out.commit())
        return QStringLiteral("Cannot write file '") + fileName + QStringLiteral("': ")
               + out.reason();

    CUpdateItem* item = reuse;
    CUpdateItem before;
    if (item) {
        before.Copy(item);
    } else {
        item = new CUpdateItem;
        items.append(item);
    }
    item->id = id;
    item->onhold = onhold;
    item->blocking = blocking;
    item->date = date;
    item->description = description;
    item->message = message;
    item->checksum = md5;
    item->size = int(size);
    item->fullsize = int(total);
    item->rchecksum.clear();
    item->rsize = 0;
    item->rfullsize = 0;

    error = writeUpdates(base + listFileName);
    if (!error.isEmpty() && m_writingRestoreBundle) {
        keeper.putBack();
        if (reuse)
            item->Copy(&before);
        else
            delete items.takeLast();
    }
    if (error.isEmpty() && console)
        printLatin1(QStringLiteral(" --- xml updates file written, total %1 updates\n").arg(items.size()));
    QCoreApplication::processEvents();
    return error;
}

// ---------------------------------------------------------------------------
// Applying bundles

namespace {

// However a copy fails to be written, it is told in the same words, the system's
// reason after them where there is one.
QString cannotWrite(QString const& file, QString const& reason)
{
    QString text = QStringLiteral("Cannot open file '") + file + QStringLiteral("' for writing");
    if (!reason.isEmpty())
        text += QStringLiteral(": ") + reason;
    return text;
}

// Directories below a recursive permission entry stay searchable where readable.
int searchable(int perms)
{
    return perms | ((perms & 0x4444) >> 2);
}

// Each file read ahead of the changes waits in an unnamed file, which holds a
// descriptor: the soft limit is raised to the hard one, and what it leaves over bounds
// how many files wait so. The others are read a second time when they are written.
int stagingBudget()
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    const rlim_t wanted = rl.rlim_max == RLIM_INFINITY ? rlim_t(1) << 16 : qMin<rlim_t>(rl.rlim_max, rlim_t(1) << 16);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
        struct rlimit raised = rl;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    const qint64 limit = rl.rlim_cur == RLIM_INFINITY ? qint64(1) << 16 : qint64(rl.rlim_cur);
    return int(qMax<qint64>(0, qMin<qint64>(limit - 256, limit * 3 / 4)));
}

// The nearest existing directory at or above the directory of absPath: the directories
// a new file needs are made only when it is written, and are made inside this one, so
// on the same file system.
QString existingDirAbove(QString const& absPath, QString const& root)
{
    const QString top = root.size() > 1 && root.endsWith(QLatin1Char('/')) ? root.left(root.size() - 1) : root;
    QString dir = absPath.left(qMax(0, absPath.lastIndexOf(QLatin1Char('/'))));
    while (dir.size() > top.size()) {
        struct stat st;
        if (::stat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return dir;
        dir = dir.left(qMax(0, dir.lastIndexOf(QLatin1Char('/'))));
    }
    return top;
}

// A folder that does not let the owner make a file in it: the new contents cannot be
// put beside the old file.
bool refusedByFolder(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Reads exactly size bytes; false at an early end or a failure.
bool readFully(int fd, char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool allowedBy(QStringList const& excludedPrefixes, QString const& path)
{
    for (QString const& prefix : excludedPrefixes)
        if (!prefix.isEmpty() && path.startsWith(prefix))
            return false;
    return true;
}

// No update may change the way back: the installation's restore directory ("restore",
// or "velx-7.1/restore" when updates are applied to the folder that holds the
// installation) and the restore directory in use.
void protectRestoreDirs(CInstallPath& paths, QString const& restoreDir)
{
    paths.protect(paths.root() + QStringLiteral("restore"));
    paths.protect(paths.root() + QStringLiteral("velx-7.1/restore"));
    if (!restoreDir.isEmpty())
        paths.protect(restoreDir);
}

// A bundle name split into its path part, the text before the first ":", and its
// permission code, the first non-empty piece after it. A name that begins with ":" has
// an empty path part and names nothing.
QStringList nameParts(QString const& name)
{
    const int colon = name.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {name};
    QStringList parts{name.left(colon)};
    const QStringList codes = name.mid(colon + 1).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!codes.isEmpty())
        parts.append(codes.first());
    return parts;
}

using OpenedDirs = QList<QPair<QByteArray, mode_t>>;

// The directories on the way from the installation to abs that the owner cannot enter
// or write, opened for the owner; each with its mode, innermost first. An update may
// have shut a directory it made, so that its rollback could not remove what it put
// there: only recorded directories get their modes back before the removals.
OpenedDirs openWayTo(QString const& root, QString const& abs)
{
    OpenedDirs opened;
    if (!abs.startsWith(root))
        return opened;
    const QStringList parts = abs.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString dir = root;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        dir += parts.at(i);
        const QByteArray native = QFile::encodeName(dir);
        struct stat st;
        if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            break;
        const mode_t mode = st.st_mode & 07777;
        int reason = 0;
        if ((mode & S_IRWXU) != S_IRWXU && CEntryMode::set(native, mode | S_IRWXU, reason))
            opened.prepend(qMakePair(native, mode));
        dir += QLatin1Char('/');
    }
    return opened;
}

void shutAgain(OpenedDirs const& opened)
{
    int reason = 0;
    for (auto const& dir : opened)
        CEntryMode::set(dir.first, dir.second, reason);
}

// An update takes a path for missing only when nothing is there: one below a folder
// that may not be searched is neither, and would be skipped or written blind, so the
// update is refused before its first change. A rollback opens such folders itself.
QString unseenPath(CBundleReader::Header const& h, CInstallPath& paths,
                   QStringList const& excludedPrefixes)
{
    QStringList names;
    for (QString const& entry : h.removeList)
        if (allowedBy(excludedPrefixes, entry))
            names.append(entry);
    for (QStringList const* list : {&h.copyNames, &h.replaceNames, &h.permissionList})
        for (QString const& entry : *list)
            if (allowedBy(excludedPrefixes, entry))
                names.append(paths.entryPath(entry));
    for (QString const& name : qAsConst(names)) {
        QString abs;
        if (paths.resolve(name, abs) != CInstallPath::Inside || paths.isProtected(abs))
            continue;
        int reason = 0;
        if (lookAt(abs, reason) == Found::Unknown)
            return cannotLookAt(abs, reason);
    }
    return QString();
}

} // namespace

bool CUpdateData::isAllowed(QString& path)
{
    for (QString const& prefix : qAsConst(excluded))
        if (!prefix.isEmpty() && path.startsWith(prefix))
            return false;
    return true;
}

QString CUpdateData::checkBundlePaths(CBundleReader::Header const& h, CInstallPath& paths,
                                      QString const& file)
{
    // Each entry as the bundle spells it, with the path it names.
    QList<QPair<QString, QString>> names;
    auto addParts = [&names, &paths](QStringList const& list) {
        for (QString const& entry : list)
            names.append(qMakePair(entry, paths.entryPath(entry)));
    };
    addParts(h.copyNames);
    addParts(h.replaceNames);
    addParts(h.permissionList);
    addParts(h.linkNames);
    for (QString const& entry : h.backupList)
        if (entry != QLatin1String(":"))
            names.append(qMakePair(entry, entry));
    auto outside = [&paths, &file](QString const& entry, QString const& name, QString& abs) {
        const CInstallPath::Kind kind = paths.resolve(name, abs);
        if (kind == CInstallPath::Outside || (kind == CInstallPath::Inside && !paths.reallyInside(abs)))
            return QStringLiteral("Package '") + file
                   + QStringLiteral("' names a path outside the installation: '") + entry
                   + QLatin1Char('\'');
        return QString();
    };
    // Removals come first, so a link or file they take away does not decide where a
    // name below it goes: that is made anew inside.
    QString abs;
    QStringList removed;
    for (QString const& name : h.removeList) {
        const QString error = outside(name, name, abs);
        if (!error.isEmpty())
            return error;
        if (!abs.isEmpty())
            removed.append(abs);
    }
    paths.assumeRemoved(removed);
    for (auto const& name : qAsConst(names)) {
        const QString error = outside(name.first, name.second, abs);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

// The one read of the contents, before anything changes: each field is uncompressed
// straight into an unnamed file of the installation's file system (one that its target
// may be renamed from), or only checked when it will not be written or no more files
// may wait. A damaged field or a full disk ends the read, and the files made so far go
// with `staged`.
QString CUpdateData::stageContents(CBundleReader& reader, CBundleReader::Header const& h,
                                   CInstallPath& paths, QStringList const& excludedAfter,
                                   QList<StagedEntry>& staged)
{
    QSet<QString> copyTargets;
    for (QString const& name : h.copyNames) {
        QString abs;
        if (allowedBy(excludedAfter, name)
            && paths.resolve(paths.entryPath(name), abs) == CInstallPath::Inside)
            copyTargets.insert(abs);
    }
    const int copies = h.copyNames.size();
    const int count = copies + h.replaceNames.size();
    int budget = stagingBudget();
    CInflater inflater;
    for (int i = 0; i < count; ++i) {
        StagedEntry entry;
        entry.name = i < copies ? h.copyNames.at(i) : h.replaceNames.at(i - copies);
        entry.onlyExisting = i >= copies;
        entry.offset = reader.position();
        quint32 streamSize = 0;
        quint32 length = 0;
        if (!reader.beginContents(streamSize, length))
            return reader.errorString();
        QString abs;
        // What the writing would skip for sure is only checked; the writing decides again.
        const bool wanted = budget > 0 && allowedBy(excludedAfter, entry.name)
                            && paths.resolve(paths.entryPath(entry.name), abs) == CInstallPath::Inside
                            && (!entry.onlyExisting || lookAt(abs) != Found::Nothing || copyTargets.contains(abs))
                            && paths.reallyInside(abs) && !paths.isProtected(abs);
        if (wanted) {
            auto file = std::make_shared<CSafeFile>(abs);
            if (file->openUnnamedIn(existingDirAbove(abs, paths.root()), 0600)) {
                entry.file = file;
                --budget;
            }
        }
        switch (inflater.inflate(reader, streamSize, length, entry.file.get())) {
        case CInflater::Done:
            break;
        case CInflater::Damaged:
            return inflater.errorString();
        case CInflater::WriteFailed:
            return cannotWrite(abs, inflater.errorString());
        }
        staged.append(entry);
    }
    return QString();
}

QString CUpdateData::readExclusions(QStringList const& backupList, CInstallPath& paths,
                                    QStringList& excludedPrefixes)
{
    bool inCondition = true;
    bool allHold = true;
    for (QString const& entry : backupList) {
        if (entry == QLatin1String(":")) {
            inCondition = !inCondition;
            if (inCondition)
                allHold = true;
            continue;
        }
        if (inCondition) {
            if (!allHold)
                continue;
            QString abs;
            const CInstallPath::Kind kind = paths.resolve(entry, abs);
            // As QDir::exists sees it: a link whose target is missing is missing. A
            // condition that cannot be looked at decides nothing.
            int reason = 0;
            const Found found = kind == CInstallPath::Inside ? lookAt(abs, reason, true) : Found::Nothing;
            if (found == Found::Unknown)
                return cannotLookAt(abs, reason);
            allHold = kind == CInstallPath::Root || found != Found::Nothing;
        } else if (!allHold) {
            excludedPrefixes.append(entry.endsWith(QLatin1Char('/')) ? entry.left(entry.size() - 1) : entry);
        }
    }
    if (!inCondition)
        excludedPrefixes.clear();
    return QString();
}

// Writes one copy or replace entry, from its file read ahead or else from the bundle
// again; false with error set when the file cannot be written.
bool CUpdateData::commitEntry(StagedEntry& entry, CInstallPath& paths, Reread const& reread,
                              bool console, QString& error)
{
    QStringList parts = nameParts(paths.local(entry.name));
    QString abs;
    if (paths.resolve(parts.first(), abs) != CInstallPath::Inside)
        return true;
    int reason = 0;
    const Found found = lookAt(abs, reason);
    if (entry.onlyExisting && found == Found::Nothing)
        return true;
    if (!paths.reallyInside(abs)) {
        printMessage(QStringLiteral("   !!! '") + abs + QStringLiteral("' lies outside the installation, skipped"), console);
        return true;
    }
    if (paths.isProtected(abs)) {
        reportProtected(abs, console);
        return true;
    }
    if (found == Found::Unknown) {
        error = cannotLookAt(abs, reason);
        return false;
    }
    if (found == Found::Folder) {
        error = cannotWrite(abs, QString::fromLocal8Bit(strerror(EISDIR)));
        return false;
    }
    // The folder of a new file comes first: a folder that cannot be made is the reason.
    if (found == Found::Nothing) {
        bool made = false;
        const int failure = makeFolders(QFileInfo(abs).path(), made);
        m_treeTouched = m_treeTouched || made;
        if (failure != 0) {
            error = cannotWrite(abs, QString::fromLocal8Bit(strerror(failure)));
            return false;
        }
    }
    QFile target(abs);
    QDir installDir(paths.root());
    QString relative = parts.first();
    const QFile::Permissions perms = getPermissions(target, relative, installDir, parts, console);
    std::shared_ptr<CSafeFile> out = std::move(entry.file);
    if (!out) {
        out = std::make_shared<CSafeFile>(abs);
        if (!out->open(0600)) {
            // A folder its owner shut may already hold the file: so the rollback of an
            // update whose removal it refused finds what it carries.
            const bool kept = found == Found::File && refusedByFolder(out->errorNumber())
                              && keepsCarriedFile(abs, entry.offset, permsToMode(int(perms)), reread, error);
            if (!kept) {
                if (error.isEmpty())
                    error = cannotWrite(abs, out->reason());
                return false;
            }
            printMessage(QStringLiteral("   ... file '") + abs + permissions_line(perms)
                             + QStringLiteral("' written"),
                         console);
            return true;
        }
        CSafeFile& file = *out;
        const CInflater::Sink toFile = [&file](char const* data, qint64 size) { return file.write(data, size); };
        if (!reread(entry.offset, toFile, error)) {
            if (error.isEmpty())
                error = cannotWrite(abs, out->reason());
            return false;
        }
    }
    if (!out->setMode(permsToMode(int(perms))) || !out->commit()) {
        error = cannotWrite(abs, out->reason());
        return false;
    }
    m_treeTouched = true;
    printMessage(QStringLiteral("   ... file '") + abs + permissions_line(perms)
                     + QStringLiteral("' written"),
                 console);
    return true;
}

// Whether abs, a file that cannot be written anew, already holds the contents of the
// field at offset, compared piece by piece as they are uncompressed, and has the mode or
// takes it; a mode given counts as a change. error is set only for a damaged field.
bool CUpdateData::keepsCarriedFile(QString const& abs, qint64 offset, mode_t mode, Reread const& reread,
                                   QString& error)
{
    const int fd = ::open(QFile::encodeName(abs).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    QByteArray piece;
    const CInflater::Sink sameAsFile = [fd, &piece](char const* data, qint64 size) {
        piece.resize(int(size));
        return readFully(fd, piece.data(), size) && std::memcmp(piece.constData(), data, size_t(size)) == 0;
    };
    char more = 0;
    bool kept = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && reread(offset, sameAsFile, error)
                && ::read(fd, &more, 1) == 0;  // and no more than them
    if (kept && (st.st_mode & 07777) != mode) {
        kept = ::fchmod(fd, mode) == 0;
        m_treeTouched = m_treeTouched || kept;
    }
    ::close(fd);
    return kept;
}

// Puts the contents in place in bundle order, so a path named twice ends with the last.
QString CUpdateData::commitContents(QString const& file, QList<StagedEntry>& staged,
                                    CInstallPath& paths, bool console)
{
    // Fields not read ahead are read again from their place; the bundle was checked
    // whole, so a damaged one here was changed meanwhile.
    std::unique_ptr<CBundleReader> again;
    CInflater inflater;
    const Reread reread = [&](qint64 offset, CInflater::Sink const& sink, QString& failure) {
        if (!again) {
            again = std::make_unique<CBundleReader>(file);
            again->setHashing(false);
            if (!again->open()) {
                failure = again->errorString();
                return false;
            }
        }
        quint32 streamSize = 0;
        quint32 length = 0;
        if (!again->seek(offset) || !again->beginContents(streamSize, length)) {
            failure = again->errorString();
            return false;
        }
        const CInflater::Result result = inflater.inflate(*again, streamSize, length, sink);
        if (result == CInflater::Damaged)
            failure = inflater.errorString();
        return result == CInflater::Done;
    };
    QString error;
    for (StagedEntry& entry : staged) {
        if (isAllowed(entry.name) && !commitEntry(entry, paths, reread, console, error))
            break;
        entry.file.reset();
    }
    staged.clear();
    return error;
}

void CUpdateData::applyLinks(CBundleReader::Header const& h, CInstallPath& paths, bool console)
{
    paths.forget();
    const int n = qMin(h.linkNames.size(), h.linkTargets.size());
    for (int i = 0; i < n; ++i) {
        QString name = h.linkNames.at(i);
        if (!isAllowed(name))
            continue;
        QString abs;
        if (paths.resolve(paths.entryPath(name), abs) != CInstallPath::Inside)
            continue;
        if (!paths.reallyInside(abs)) {
            printMessage(QStringLiteral("   !!! '") + abs + QStringLiteral("' lies outside the installation, skipped"), console);
            continue;
        }
        if (paths.isProtected(abs)) {
            reportProtected(abs, console);
            continue;
        }
        const QString linkDir = QFileInfo(abs).path();
        bool madeDir = false;
        makeFolders(linkDir, madeDir);  // a folder that cannot be made fails the link
        m_treeTouched = m_treeTouched || madeDir;
        QString target = h.linkTargets.at(i);
        if (isAbsoluteName(target))
            target = QDir(linkDir).relativeFilePath(target);
        // Made beside its name and renamed over it, so the old entry stays until the
        // link exists; a directory at the name stays and the link is not made. The
        // temporary has the fixed name that the next write or removal takes away.
        bool made = false;
        bool folderStays = false;
        const QString temp = CSafeFile::tempNameFor(abs);
        CSafeFile::removeLeftover(abs);
        if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(temp).constData()) == 0) {
            made = ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(abs).constData()) == 0;
            folderStays = !made && errno == EISDIR;
            if (!made)
                ::unlink(QFile::encodeName(temp).constData());
        }
        m_treeTouched = m_treeTouched || made;
        // A folder at the name stays by design; any other link not made is a change missed.
        m_changesFailed += made || folderStays ? 0 : 1;
        if (made)
            printMessage(QStringLiteral("    ... link '") + abs + QStringLiteral("' to '") + target
                             + QStringLiteral("' created"),
                         console);
        else
            printMessage(QStringLiteral(" Cannot create link '") + abs + QStringLiteral("' to '")
                             + target + QLatin1Char('\''),
                         console);
    }
}

void CUpdateData::reportProtected(QString const& abs, bool console)
{
    printMessage(QStringLiteral("   !!! '") + abs
                     + QStringLiteral("' would change the restore directory, skipped"),
                 console);
}

void CUpdateData::setOnePerms(QString const& path, int perms, bool console)
{
    int before = 0;
    if (!currentPerms(path, before, false) || permsToMode(before) != permsToMode(perms))
        m_treeTouched = true;
    int reason = 0;
    if (CEntryMode::set(QFile::encodeName(path), permsToMode(perms), reason)) {
        printMessage(QStringLiteral("   ... permissions set: '") + path + QLatin1Char(':')
                         + QString::number(perms, 16) + QLatin1Char('\''),
                     console);
    } else {
        ++m_changesFailed;
        printMessage(QStringLiteral("   !!! cannot set permissions: '") + path + QLatin1Char('\''),
                     console);
    }
}

// Everything below dir gets the set (links are left alone), then dir itself. With a
// guard, protected directories below are left out.
void CUpdateData::setTreePerms(QString const& dir, int perms, bool console, CInstallPath const* guard)
{
    const QStringList entries =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (QString const& entry : entries) {
        const QString path = dir + QLatin1Char('/') + entry;
        const Found found = lookAt(path);
        if (found == Found::Link)
            continue;
        if (guard && guard->isProtected(path)) {
            reportProtected(path, console);
            continue;
        }
        if (found == Found::Folder) {
            setOnePerms(path, searchable(perms), console);
            setTreePerms(path, perms, console, guard);
            continue;
        }
        setOnePerms(path, perms, console);
    }
}

void CUpdateData::applyPermissions(CBundleReader::Header const& h, CInstallPath& paths,
                                   bool isRestore, bool console)
{
    paths.forget();
    // Only a restore bundle of this program's own making names single paths, also one an
    // earlier version wrote as format 2; an update bundle spreads a folder's set whatever
    // its field 1 says.
    const bool ownPathOnly =
        isRestore && (h.format >= RestoreBundleFormat || restoreBundlesWrittenHere);
    QList<QPair<QString, int>> ownDirs;
    for (QString entry : h.permissionList) {
        if (!isAllowed(entry) || !entry.contains(QLatin1Char(':')))
            continue;
        const QStringList parts = nameParts(paths.local(entry));
        if (parts.size() < 2 || parts.first().isEmpty()) {
            printMessage(QStringLiteral(" *** permissions format error: '") + entry + QLatin1Char('\''),
                         console);
            continue;
        }
        QString abs;
        if (paths.resolve(parts.first(), abs) != CInstallPath::Inside)
            continue;
        int reason = 0;
        Found found = lookAt(abs, reason);
        if (found == Found::Nothing || !paths.reallyInside(abs))
            continue;
        if (found == Found::Unknown) {
            ++m_changesFailed;
            printMessage(QStringLiteral("   !!! ") + cannotLookAt(abs, reason), console);
            continue;
        }
        // A link passes the set on to what it points to, inside the installation only.
        // An entry that sets its own path only named no link when it was written.
        if (found == Found::Link) {
            if (ownPathOnly)
                continue;
            const QString target = paths.linkedPath(abs);
            if (target.isEmpty()) {
                const Found pointed = lookAt(abs, reason, true);
                if (pointed == Found::Unknown)
                    printMessage(QStringLiteral("   !!! ") + cannotLookAt(abs, reason), console);
                else if (pointed != Found::Nothing)
                    printMessage(QStringLiteral("   !!! '") + abs
                                     + QStringLiteral("' links to a path outside the installation, skipped"),
                                 console);
                continue;
            }
            abs = target;
            found = lookAt(abs);
        }
        if (paths.isProtected(abs)) {
            reportProtected(abs, console);
            continue;
        }
        int perms = 0;
        if (!parsePermCode(parts.at(1), exePerms, datPerms, perms)) {
            printMessage(QStringLiteral(" *** permissions format error: '") + abs + QLatin1Char(':')
                             + parts.at(1) + QLatin1Char('\''),
                         console);
            continue;
        }
        if (ownPathOnly && found == Found::Folder) {
            ownDirs.append(qMakePair(abs, perms));
        } else if (found == Found::Folder) {
            setTreePerms(abs, perms, console, paths.holdsProtected(abs) ? &paths : nullptr);
            setOnePerms(abs, searchable(perms), console);
        } else {
            setOnePerms(abs, perms, console);
        }
    }
    // A folder's own mode may shut it, so it comes after everything inside it, deepest
    // folders first.
    std::stable_sort(ownDirs.begin(), ownDirs.end(), [](QPair<QString, int> const& a, QPair<QString, int> const& b) {
        return a.first.count(QLatin1Char('/')) > b.first.count(QLatin1Char('/'));
    });
    for (auto const& dir : qAsConst(ownDirs))
        setOnePerms(dir.first, dir.second, console);
}

// A rollback writes inside directories whose old modes its permission entries bring
// back only at the end; an update may have left one of them without owner write. Each
// such directory gets its recorded mode now, with the owner's rights added so the
// writing can go on; the permission step sets the exact mode again.
void CUpdateData::openRestoredDirs(CBundleReader::Header const& h, CInstallPath& paths)
{
    for (QString entry : h.permissionList) {
        if (!isAllowed(entry))
            continue;
        const QStringList parts = nameParts(paths.local(entry));
        int perms = 0;
        if (parts.size() < 2 || parts.first().isEmpty()
            || !parsePermCode(parts.at(1), exePerms, datPerms, perms))
            continue;
        QString abs;
        if (paths.resolve(parts.first(), abs) != CInstallPath::Inside || lookAt(abs) != Found::Folder
            || !paths.reallyInside(abs) || paths.isProtected(abs))
            continue;
        int before = 0;
        if (!currentPerms(abs, before, false) || permsToMode(before) != (permsToMode(perms) | S_IRWXU))
            m_treeTouched = true;
        int reason = 0;
        CEntryMode::set(QFile::encodeName(abs), permsToMode(perms) | S_IRWXU, reason);
    }
}

QString CUpdateData::applyUpdate(QString const& id, QString const& md5, QString const& packageDir,
                                 QString const& installDir, CUpdateData* restoreData,
                                 QString const& restoreDir, bool console, bool isRestore,
                                 bool* treeChanged)
{
    if (treeChanged)
        *treeChanged = false;
    const QString kind = isRestore ? QStringLiteral("restore") : QStringLiteral("update");
    const QString file = withSlash(packageDir) + id + bundleExt;
    CBundleReader reader(file);
    if (!reader.open() && reader.missing())
        return QStringLiteral("Cannot open ") + kind + QStringLiteral("package '") + file
               + QStringLiteral("' for reading (wrong update id?)");
    if (!reader.isOpen())
        return QStringLiteral("Cannot open ") + kind + QStringLiteral("package: ")
               + reader.errorString();

    // Everything is read and checked before the first change, in one read: header,
    // paths, every contents field (each uncompressed once, into an unnamed file beside
    // the installation's files) and the MD5 of the whole file.
    reader.setHashing(!md5.isEmpty());
    CInstallPath paths(installDir);
    protectRestoreDirs(paths, restoreDir);
    if (isRestore)
        paths.protect(packageDir);  // a rollback reads from the restore directory
    CBundleReader::Header header;
    QString invalid;
    if (!reader.readHeader(header))
        invalid = reader.errorString();
    // The header's date goes into the restore list, which must read back.
    if (invalid.isEmpty() && restoreData && header.date.trimmed().isEmpty())
        invalid = QStringLiteral("Package '") + file + QStringLiteral("' has an empty update date");
    if (invalid.isEmpty())
        invalid = checkBundlePaths(header, paths, file);
    QStringList excludedAfter = excluded;
    QList<StagedEntry> staged;
    if (invalid.isEmpty())
        invalid = readExclusions(header.backupList, paths, excludedAfter);
    if (invalid.isEmpty() && !isRestore)
        invalid = unseenPath(header, paths, excludedAfter);
    if (invalid.isEmpty())
        invalid = stageContents(reader, header, paths, excludedAfter, staged);
    const bool readWhole = reader.readToEnd();

    if (md5.isEmpty()) {
        printMessage(QStringLiteral(" --- MD5 check not performed"), console);
    } else {
        if (!readWhole)
            return QStringLiteral("Cannot open ") + kind + QStringLiteral("package '") + file
                   + QStringLiteral("' for reading after checking MD5");
        if (reader.md5() != md5.toUpper())
            return QStringLiteral("MD5 sum mismatch for ") + kind + QStringLiteral("package '") + file;
        printMessage(QStringLiteral(" --- MD5 check passed"), console);
    }
    printMessage((isRestore ? QStringLiteral(" --- removing update ") : QStringLiteral(" --- applying update ")) + id,
                 console);
    if (!invalid.isEmpty())
        return invalid;
    printMessage(QStringLiteral(" --- update header read"), console);
    excluded = excludedAfter;

    if (restoreData) {
        printMessage(QStringLiteral(" --- creating restore package, please wait ..."), console);
        const QString error = restoreData->makeRestoreBundle(
            id, restoreDir, paths.root(), header.date, header.description, header.copyNames,
            header.replaceNames, header.removeList, header.backupList, header.permissionList,
            header.linkNames, header.commands, header.message, true, console);
        if (!error.isEmpty())
            return error;
        printMessage(QStringLiteral(" --- done"), console);
    }

    // The checks above took the removals as done; from here on only the tree counts. A
    // step counts as changed from its first change, not from its restore bundle.
    m_treeTouched = false;
    m_changesFailed = 0;
    paths.forget();
    if (isRestore)
        openRestoredDirs(header, paths);
    for (QString entry : header.removeList) {
        if (!isAllowed(entry))
            continue;
        QString abs;
        if (paths.resolve(entry, abs) != CInstallPath::Inside || !paths.reallyInside(abs))
            continue;
        const OpenedDirs opened = isRestore ? openWayTo(paths.root(), abs) : OpenedDirs();
        const bool dir = lookAt(abs) == Found::Folder;
        if (paths.isProtected(abs) || (dir && paths.holdsProtected(abs)))
            reportProtected(abs, console);
        else if (dir)
            removeDir(abs, console);
        else
            removeFile(abs, console);
        shutAgain(opened);
    }
    paths.forget();
    const QString error = commitContents(file, staged, paths, console);
    if (error.isEmpty())
        applyLinks(header, paths, console);
    // Refused at its first target, the bundle leaves the tree as it found it.
    if (error.isEmpty() || m_treeTouched)
        applyPermissions(header, paths, isRestore, console);
    // A step that could not make one of its changes is not done, though it went on with
    // the others: the run ends with its error, and the step is redone once the cause is gone.
    QString result = error;
    if (result.isEmpty() && m_changesFailed > 0)
        result = unmadeChangesText(id, isRestore, m_changesFailed);
    // A bundle applied whole counts as a change, whatever it changed.
    if (treeChanged)
        *treeChanged = m_treeTouched || result.isEmpty();
    // What the step changed is on disk before its record is written and its mark goes.
    if (m_treeTouched || result.isEmpty()) {
        const QString unsynced = syncInstallation(paths.root());
        if (result.isEmpty())
            result = unsynced;
    }
    return result;
}

void CUpdateData::removeFile(QString const& path, bool console)
{
    CSafeFile::removeLeftover(path);
    // On Linux a file's own mode never decides whether it may be removed: no mode is
    // changed first. A file that is gone already is no failure.
    const bool removed = ::unlink(QFile::encodeName(path).constData()) == 0;
    const int reason = removed ? 0 : errno;
    m_treeTouched = m_treeTouched || removed;
    if (removed) {
        printMessage(QStringLiteral("   ... file '") + path + QStringLiteral("' removed"), console);
        return;
    }
    if (reason != ENOENT && reason != ENOTDIR)
        ++m_changesFailed;
    int lookReason = 0;
    if (lookAt(path, lookReason) == Found::Unknown) {
        printMessage(QStringLiteral("   !!! ") + cannotLookAt(path, lookReason), console);
        return;
    }
    printMessage(QStringLiteral("   !!! cannot remove file '") + path + QLatin1Char('\''), console);
}

void CUpdateData::removeDir(QString const& path, bool console)
{
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (QString const& entry : entries) {
        const QString child = withSlash(path) + entry;
        if (lookAt(child) == Found::Folder)
            removeDir(child, console);
        else
            removeFile(child, console);
    }
    const bool removed = ::rmdir(QFile::encodeName(path).constData()) == 0;
    m_treeTouched = m_treeTouched || removed;
    if (!removed && errno != ENOENT && errno != ENOTDIR)
        ++m_changesFailed;
    if (removed)
        printMessage(QStringLiteral("   ... directory '") + path + QStringLiteral("' removed"), console);
    else
        printMessage(QStringLiteral("   !!! cannot remove directory '") + path + QLatin1Char('\''), console);
}

// ---------------------------------------------------------------------------
// Restore capture

namespace {

// What a restore bundle is made of; each file and each link is recorded once. Every
// name is relative to the installation, so a ":" in the installation's own path splits
// nothing; a name below it that a bundle cannot carry stops the capture (`error`).
struct RestoreCapture {
    CUpdateData* owner = nullptr;
    CInstallPath* paths = nullptr;
    QStringList names, sources, removals, permissions, links, targets;
    QSet<QString> captured, linked, removed, unlisted;
    QString error;

    QString relative(QString const& abs) const
    {
        return abs.mid(paths->root().size());
    }

    // The relative name, or false (and `error`) when it holds ":".
    bool carried(QString const& abs, QString& name)
    {
        name = relative(abs);
        if (!name.contains(QLatin1Char(':')))
            return true;
        if (error.isEmpty())
            error = uncarriable(abs, true);
        return false;
    }

    QString suffixOf(QString const& abs) const
    {
        int perms = 0;
        currentPerms(abs, perms, false);
        return owner->permissions_line(QFile::Permissions(perms));
    }

    void permission(QString const& abs)
    {
        QString name;
        if (carried(abs, name))
            permissions.append(name + suffixOf(abs));
    }

    // What stands at abs; a path that cannot be looked at stops the capture, as it
    // could not be put back.
    Found look(QString const& abs)
    {
        int reason = 0;
        const Found found = lookAt(abs, reason);
        if (found == Found::Unknown && error.isEmpty())
            error = cannotLookAt(abs, reason);
        return found;
    }

    // The entries of a folder by name; one whose name the encoding cannot give back is
    // an error when it would be recorded (links and special files only where the
    // contents are captured), and so is a folder that cannot be listed.
    QStringList entriesOf(QString const& abs, bool contents)
    {
        const QByteArray native = QFile::encodeName(abs);
        QStringList entries;
        int failure = 0;
        for (QByteArray const& raw : rawNames(native, &failure)) {
            if (survivesEncoding(raw)) {
                entries.append(QFile::decodeName(raw));
                continue;
            }
            const QByteArray full = native + '/' + raw;
            struct stat st;
            if (error.isEmpty() && ::lstat(full.constData(), &st) == 0
                && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || contents))
                error = uncarriable(escapedName(full), false);
        }
        if (failure != 0 && error.isEmpty())
            error = QStringLiteral("Cannot list the folder '") + abs + QStringLiteral("': ")
                    + QString::fromLocal8Bit(std::strerror(failure));
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // A FIFO, a socket or a device: a bundle carries files, folders and links only.
    void special(QString const& abs)
    {
        if (!error.isEmpty())
            return;
        struct stat st;
        QString kind = QStringLiteral("a special file");
        if (::lstat(QFile::encodeName(abs).constData(), &st) == 0) {
            if (S_ISFIFO(st.st_mode))
                kind = QStringLiteral("a FIFO");
            else if (S_ISSOCK(st.st_mode))
                kind = QStringLiteral("a socket");
            else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
                kind = QStringLiteral("a device");
        }
        error = QStringLiteral("The file '") + abs
                + QStringLiteral("' cannot be carried in a package: it is ") + kind;
    }

    void link(QString const& abs)
    {
        QString name;
        if (linked.contains(abs) || !carried(abs, name))
            return;
        QByteArray target(PATH_MAX + 1, Qt::Uninitialized);
        const ssize_t n = ::readlink(QFile::encodeName(abs).constData(), target.data(), size_t(target.size()));
        target.resize(int(qMax<ssize_t>(n, 0)));
        if (!survivesEncoding(target)) {
            if (error.isEmpty())
                error = QStringLiteral("The link '") + abs + QStringLiteral("' points to '")
                        + escapedName(target)
                        + QStringLiteral("', which cannot be carried in a package: it is not valid in the "
                                         "file-name encoding");
            return;
        }
        linked.insert(abs);
        links.append(name);
        targets.append(QFile::decodeName(target));
    }

    void file(QString const& abs)
    {
        QString name;
        if (captured.contains(abs) || !carried(abs, name))
            return;
        captured.insert(abs);
        names.append(name + suffixOf(abs));
        sources.append(abs);
    }

    // Each path below keeps its own permission set: files and links as themselves,
    // directories as permission entries listed before their contents (the files get
    // entries too, for readers that spread a folder's entry over its contents).
    void directory(QString const& abs)
    {
        permission(abs);
        for (QString const& entry : entriesOf(abs, true)) {
            const QString path = abs + QLatin1Char('/') + entry;
            if (paths->isProtected(path))
                continue;
            const Found found = look(path);
            existing(path, found);
            if (found == Found::File)
                permission(path);
        }
    }

    void existing(QString const& abs, Found found)
    {
        switch (found) {
        case Found::Link:
            link(abs);
            break;
        case Found::Folder:
            directory(abs);
            break;
        case Found::File:
            file(abs);
            break;
        case Found::Special:
            special(abs);
            break;
        case Found::Nothing:
        case Found::Unknown:
            break;
        }
    }

    // A path the update creates goes again on rollback. The directories made for it
    // stay: removing them would take along whatever a user has put there since.
    void missing(QString const& abs)
    {
        if (!removed.contains(abs)) {
            removed.insert(abs);
            removals.append(relative(abs));
        }
    }

    // named: the path a permission entry names, not one below it.
    void permissionTree(QString const& abs, bool named = false)
    {
        const Found found = look(abs);
        if (found == Found::Link || found == Found::Nothing || found == Found::Unknown
            || paths->isProtected(abs))
            return;
        permission(abs);
        if (found != Found::Folder)
            return;
        // A folder's own mode needs no listing. One its owner may not read, the entry
        // cannot reach below either, unless an earlier entry has opened it: such a
        // folder may be named once.
        if (named && ownerMayNotRead(abs) && !unlisted.contains(abs)) {
            unlisted.insert(abs);
            return;
        }
        for (QString const& entry : entriesOf(abs, false))
            permissionTree(abs + QLatin1Char('/') + entry);
    }

    static bool ownerMayNotRead(QString const& dir)
    {
        const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd < 0 && errno == EACCES;
    }
};

} // namespace

QString CUpdateData::makeRestoreBundle(QString const& id, QString const& restoreDir,
                                       QString const& installDir, QString const& date,
                                       QString const& description, QStringList const& copyNames,
                                       QStringList const& replaceNames, QStringList const& removeList,
                                       QStringList const& backupList, QStringList const& permissionList,
                                       QStringList const& linkNames, QStringList const& commands,
                                       QString const& message, bool force, bool console)
{
    CInstallPath paths(installDir);
    protectRestoreDirs(paths, restoreDir);
    RestoreCapture capture;
    capture.owner = this;
    capture.paths = &paths;
    // The path of an entry, when it is allowed, lies inside the installation and leaves
    // the restore directories alone.
    auto named = [&](QString entry, bool whole, QString& abs) {
        return isAllowed(entry)
               && paths.resolve(whole ? entry : paths.entryPath(entry), abs) == CInstallPath::Inside;
    };
    auto usable = [&](QString const& abs) {
        return paths.reallyInside(abs) && !paths.isProtected(abs);
    };
    // What the update removes first, as it stands now. Below a removed link or file the
    // update makes a new directory, and where a removed directory stood it may put a
    // file or a link: rolling back takes that away before the old entry is put back.
    QStringList removedDirs, removedOthers;
    QString abs;
    for (QString const& entry : removeList) {
        if (entry == QLatin1String(":") || !named(entry, true, abs) || !usable(abs)
            || paths.holdsProtected(abs))  // such a removal is skipped
            continue;
        const Found found = capture.look(abs);
        if (found == Found::Folder)
            removedDirs.append(abs);
        else if (found != Found::Nothing && found != Found::Unknown)
            removedOthers.append(abs);
    }
    auto removedAbove = [&removedOthers](QString const& path) {
        for (QString const& removed : qAsConst(removedOthers))
            if (path.startsWith(removed + QLatin1Char('/')))
                return removed;
        return QString();
    };

    for (QString const& entry : permissionList) {
        if (!named(entry, false, abs) || !removedAbove(abs).isEmpty() || !usable(abs))
            continue;
        const Found found = capture.look(abs);
        if (found == Found::Nothing || found == Found::Unknown)
            continue;
        if (found == Found::Link) {
            // The set goes to what the link points to, so that is what is kept.
            abs = paths.linkedPath(abs);
            if (abs.isEmpty())
                continue;
        }
        capture.permissionTree(abs, true);
    }
    for (QStringList const* list : {&removeList, &backupList})
        for (QString const& entry : *list)
            if (entry != QLatin1String(":") && named(entry, true, abs) && removedAbove(abs).isEmpty()
                && usable(abs) && (list != &removeList || !paths.holdsProtected(abs)))
                capture.existing(abs, capture.look(abs));
    for (QString const& entry : copyNames) {
        if (!named(entry, false, abs))
            continue;
        const QString madeDir = removedAbove(abs);
        if (!madeDir.isEmpty()) {
            capture.missing(madeDir);
            continue;
        }
        if (!usable(abs))
            continue;
        const Found found = capture.look(abs);
        if (removedDirs.contains(abs) || found == Found::Nothing)
            capture.missing(abs);
        else
            capture.existing(abs, found);
    }
    for (QString const& entry : replaceNames)
        if (named(entry, false, abs) && removedAbove(abs).isEmpty() && usable(abs))
            capture.existing(abs, capture.look(abs));
    for (QString const& entry : linkNames) {
        if (!named(entry, false, abs))
            continue;
        const QString madeDir = removedAbove(abs);
        if (!madeDir.isEmpty()) {
            capture.missing(madeDir);
            continue;
        }
        if (!usable(abs))
            continue;
        const Found found = capture.look(abs);
        if (found == Found::Link)
            capture.link(abs);
        else if (removedDirs.contains(abs) || found == Found::Nothing)
            capture.missing(abs);
        else if (found != Found::Folder)  // applying cannot put a link in a folder's place
            capture.existing(abs, found);
    }
    QCoreApplication::processEvents();
    if (!capture.error.isEmpty())
        return capture.error;

    m_writingRestoreBundle = true;
    const QString error = makeUpdateBundle(
        restoreDir, id, false, false, date, description, capture.names, capture.sources,
        QStringList(), QStringList(), capture.removals, QStringList(), capture.permissions,
        capture.links, capture.targets, commands, message, force, console);
    m_writingRestoreBundle = false;
    return error;
}
