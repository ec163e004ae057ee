#pragma once

// What applying an update bundle must make of an installation, worked out from the
// bundle's header as the tests' strict reader reads it and from a snapshot of the tree,
// without the engine: removals, copies, replacements, links and permission entries,
// with exclusion groups and permission codes. The model speaks only for bundles it can
// foresee exactly; anything else (names through links, names that are not plain,
// permission codes read differently by different readers, directories the owner must
// empty but cannot) makes it say so, and the caller keeps to the checks that hold for
// any bundle. Directories the owner may enter but not list are foreseen; a name below
// one the owner may not search is refused.
// What the installation excludes is followed on its own: a bundle the model cannot
// foresee still leaves the exclusions known where its backup list can be read, so the
// steps after it are checked exactly again.

#include "update/tree_snapshot.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace applymodel {

using treesnap::Tree;

constexpr int exePerms = 0x7775;
constexpr int datPerms = 0x6664;

inline int modeOfPerms(int perms)
{
    const int owner = ((perms >> 12) | (perms >> 8)) & 7;
    return (owner << 6) | (((perms >> 4) & 7) << 3) | (perms & 7);
}

inline QString modeText(int mode)
{
    return QString::number(mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
}

inline int modeOfEntry(QString const& entry)
{
    return entry.mid(2, 4).toInt(nullptr, 8);
}

inline QString withMode(QString const& entry, int mode)
{
    return entry.left(2) + modeText(mode) + entry.mid(6);
}

inline QString fileEntry(int mode, QByteArray const& data)
{
    return QStringLiteral("f ") + modeText(mode) + QLatin1Char(' ')
           + QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex())
           + QLatin1Char(' ') + QString::number(data.size());
}

class ApplyModel
{
public:
    // tree: the installation as snapshot keys relative to it; instPath: its absolute
    // path without a trailing "/"; dirMode: the mode new directories get.
    // excluded: what earlier bundles left excluded, when excludedKnown.
    ApplyModel(Tree tree, QString instPath, int dirMode, QStringList excluded, bool excludedKnown)
        : m_tree(std::move(tree)), m_inst(std::move(instPath)), m_dirMode(dirMode),
          m_excluded(std::move(excluded)), m_excludedKnown(excludedKnown)
    {
    }

    // A refusal the header does not show, such as damage in the contents that the
    // tests' strict reader lets pass; call before apply().
    void refuse(QString const& why)
    {
        if (!m_refused)
            m_refusal = why;
        m_refused = true;
    }

    // Works out the bundle; localRestore: a restore bundle is written first, which needs a
    // date and must be able to read everything it captures.
    void apply(treesnap::RawBundle const& b, bool localRestore)
    {
        checkRefusal(b, localRestore);
        if (m_refused)
            return;
        readExclusions(b.backupList);
        checkUnseen(b);
        if (m_refused)
            return;
        if (!m_excludedKnown)
            unclear(QStringLiteral("what earlier bundles excluded is not known"));
        if (localRestore)
            checkCapture(b);
        if (!m_clear)
            return;
        for (QString const& entry : b.removeList)
            if (m_clear)
                removeEntry(entry);
        for (int i = 0; i < b.copyNames.size() && m_clear && !m_error; ++i)
            writeEntry(b.copyNames.at(i), b.copyData.value(i), false);
        for (int i = 0; i < b.replaceNames.size() && m_clear && !m_error; ++i)
            writeEntry(b.replaceNames.at(i), b.replaceData.value(i), true);
        const int links = qMin(b.linkNames.size(), b.linkTargets.size());
        for (int i = 0; i < links && m_clear && !m_error; ++i)
            makeLink(b.linkNames.at(i), b.linkTargets.at(i));
        // A bundle refused at its first target leaves the tree as it found it.
        if (m_error && !m_touched)
            return;
        for (QString const& entry : b.permList)
            if (m_clear)
                setPermissions(entry);
    }

    bool clear() const { return m_clear; }
    QString why() const { return m_why; }
    // The engine may refuse the bundle for a reason the model leaves open; when it applies
    // it, clear() still tells whether the result is foreseen.
    bool mayRefuse() const { return m_mayRefuse; }
    QString mayRefuseWhy() const { return m_mayRefuseWhy; }
    // excluded() is what the engine excludes after this bundle, when it applied it.
    bool excludedKnown() const { return m_excludedKnown; }
    // The engine must refuse the bundle and change nothing.
    bool refused() const { return m_refused; }
    QString refusal() const { return m_refusal; }
    // A file could not be written: the engine reports an error.
    bool failed() const { return m_error; }
    // The tree was changed before any write failed.
    bool touched() const { return m_touched; }
    // A removal or a link could not be made: the step goes on, then reports an error.
    bool missed() const { return m_missed; }
    Tree const& tree() const { return m_tree; }
    QStringList const& excluded() const { return m_excluded; }

private:
    enum class Name { Plain, Skip, Outside, Unclear };

    void unclear(QString const& why)
    {
        if (m_clear)
            m_why = why;
        m_clear = false;
    }

    static QString pathPart(QString const& name)
    {
        const int colon = name.indexOf(QLatin1Char(':'));
        return colon < 0 ? name : name.left(colon);
    }

    static QString codeOf(QString const& name)
    {
        const int colon = name.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return QString();
        const QStringList codes = name.mid(colon + 1).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        return codes.isEmpty() ? QString() : codes.first();
    }

    // A plain name is relative, of printable ASCII, without empty, "." or ".."
    // components; one that climbs out (or is absolute elsewhere) leaves the installation.
    Name classify(QString const& path, QString& rel) const
    {
        if (path.isEmpty())
            return Name::Skip;
        QString p = path;
        if (p.startsWith(QLatin1Char('/'))) {
            const QString clean = QDir::cleanPath(p);
            if (clean == m_inst)
                return Name::Unclear;
            if (!clean.startsWith(m_inst + QLatin1Char('/')))
                return Name::Outside;
            // Every "/" after the installation's own path belongs to it.
            int from = m_inst.size();
            while (from < p.size() && p.at(from) == QLatin1Char('/'))
                ++from;
            p = p.mid(from);
        }
        const QString clean = QDir::cleanPath(p);
        if (clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
            return Name::Outside;
        if (p.size() > 900)
            return Name::Unclear;
        for (QChar c : p)
            if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                return Name::Unclear;
        for (QString const& part : p.split(QLatin1Char('/')))
            if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")
                || part.size() > 200)
                return Name::Unclear;
        rel = p;
        // The restore directory is never changed by an update.
        if (rel == QLatin1String("restore") || rel.startsWith(QLatin1String("restore/")))
            return Name::Skip;
        return Name::Plain;
    }

    void checkRefusal(treesnap::RawBundle const& b, bool localRestore)
    {
        if (localRestore && b.date.trimmed().isEmpty())
            refuse(QStringLiteral("no date for the restore record"));
        QStringList names;
        for (QString const& entry : b.removeList) {
            if (entry.contains(QLatin1Char(':')))
                unclear(QStringLiteral("a removal holds a colon"));
            names << entry;
        }
        for (QStringList const* list : {&b.copyNames, &b.replaceNames, &b.permList, &b.linkNames})
            for (QString const& entry : *list)
                names << pathPart(entry);
        for (QString const& entry : b.backupList) {
            if (entry == QLatin1String(":"))
                continue;
            if (entry.contains(QLatin1Char(':')))
                unclear(QStringLiteral("a backup entry holds a colon"));
            names << entry;
        }
        for (QString const& name : qAsConst(names)) {
            QString rel;
            if (name.contains(QChar(0)))
                refuse(QStringLiteral("a name holds a NUL"));
            else if (classify(name, rel) == Name::Outside)
                refuse(QStringLiteral("names a path outside: ") + name);
        }
    }

    void mayRefuse(QString const& why)
    {
        if (!m_mayRefuse)
            m_mayRefuseWhy = why;
        m_mayRefuse = true;
    }

    // The restore bundle reads every path that the update names, whatever this
    // installation excludes, and all below it: a name it cannot take as it stands, or
    // a file or directory there that the owner cannot read, may refuse the update.
    void checkCapture(treesnap::RawBundle const& b)
    {
        QStringList names = b.removeList + b.backupList;
        for (QStringList const* list : {&b.copyNames, &b.replaceNames, &b.linkNames})
            for (QString const& entry : *list)
                names << pathPart(entry);
        // A folder named once, by a permission entry alone, that the owner may not list.
        QStringList otherRels, permRels;
        for (QString const& name : qAsConst(names)) {
            QString rel;
            if (classify(name, rel) == Name::Plain)
                otherRels << rel;
        }
        for (QString const& entry : b.permList) {
            QString rel;
            if (classify(pathPart(entry), rel) == Name::Plain)
                permRels << rel;
        }
        QStringList ownModeOnly;
        for (QString const& entry : b.permList) {
            const QString name = pathPart(entry);
            QString rel;
            if (unlistedFolder(name, rel) && !otherRels.contains(rel) && permRels.count(rel) == 1)
                ownModeOnly << rel;
            else
                names << name;
        }
        for (QString const& rel : qAsConst(ownModeOnly))
            checkCaptureWay(rel);
        for (QString name : qAsConst(names)) {
            if (name == QLatin1String(":") || m_mayRefuse)
                continue;
            if (name.size() > 1 && name.endsWith(QLatin1Char('/')))
                name.chop(1);  // a prefix of an exclusion group names its directory too
            QString rel;
            switch (classify(name, rel)) {
            case Name::Unclear:
                mayRefuse(QStringLiteral("the restore bundle may not take the name ") + name);
                continue;
            case Name::Plain:
                break;
            default:
                continue;
            }
            if (!checkCaptureWay(rel))
                continue;
            if (!canRead(rel))
                mayRefuse(QStringLiteral("the restore bundle cannot read ") + rel);
            const QString below = rel + QLatin1Char('/');
            for (auto it = m_tree.lowerBound(below); it != m_tree.cend() && it.key().startsWith(below); ++it) {
                if (!canRead(it.key()))
                    mayRefuse(QStringLiteral("the restore bundle cannot read ") + it.key());
                if (!capturable(it.key()))
                    mayRefuse(QStringLiteral("the restore bundle may not take the name ") + it.key());
            }
        }
    }

    // A permission entry's folder that the owner may not list: its own mode is all the
    // restore bundle records, since the update changes nothing below it either (named
    // again, it would have to be listed).
    bool unlistedFolder(QString const& name, QString& rel) const
    {
        if (classify(name, rel) != Name::Plain)
            return false;
        const QString entry = m_tree.value(rel);
        return entry.startsWith(QLatin1String("d ")) && !(modeOfEntry(entry) & 0400);
    }

    // The name of a plain rel can be carried, and looking at it takes searching the
    // folders above it, not listing them. False where the restore bundle may be refused.
    bool checkCaptureWay(QString const& rel)
    {
        if (!capturable(rel))
            mayRefuse(QStringLiteral("the restore bundle may not take the name ") + rel);
        for (int at = rel.indexOf(QLatin1Char('/')); at >= 0; at = rel.indexOf(QLatin1Char('/'), at + 1))
            if (!canSearch(rel.left(at)))
                mayRefuse(QStringLiteral("the restore bundle cannot look into ") + rel.left(at));
        return !m_mayRefuse;
    }

    // A name found in the tree that a restore bundle can carry as it stands: a colon
    // would be read as a permission code, and a name that is not plain may not come back
    // from the file-name encoding.
    static bool capturable(QString const& key)
    {
        for (QChar c : key)
            if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char(':'))
                return false;
        return true;
    }

    // A file the owner can read, a directory the owner can list and enter, or anything else.
    bool canRead(QString const& rel) const
    {
        const QString entry = m_tree.value(rel);
        if (entry.startsWith(QLatin1String("d ")))
            return (modeOfEntry(entry) & 0500) == 0500;
        if (entry.startsWith(QLatin1String("f ")))
            return (modeOfEntry(entry) & 0400) != 0;
        return true;
    }

    bool canSearch(QString const& rel) const
    {
        const QString entry = m_tree.value(rel);
        return !entry.startsWith(QLatin1String("d ")) || (modeOfEntry(entry) & 0100);
    }

    // Where the first folder on the way to rel that exists may not be searched, nothing
    // can tell whether rel is there: the update is refused before its first change.
    // Returns that folder, or empty when each folder on the way (up to the first that
    // is missing, or a file) may be searched; links on the way leave it open.
    enum class Seen { Yes, No, Open };
    Seen seenThrough(QString const& rel, QString& folder) const
    {
        for (int at = rel.indexOf(QLatin1Char('/')); at >= 0; at = rel.indexOf(QLatin1Char('/'), at + 1)) {
            folder = rel.left(at);
            const QChar type = typeOf(folder);
            if (type.isNull() || type == QLatin1Char('f') || type == QLatin1Char('o'))
                return Seen::Yes;
            if (type == QLatin1Char('l'))
                return Seen::Open;
            if (!canSearch(folder))
                return Seen::No;
        }
        return Seen::Yes;
    }

    // Removals, copies, replacements and permission entries that the installation does
    // not exclude.
    void checkUnseen(treesnap::RawBundle const& b)
    {
        QStringList names;
        for (QString const& entry : b.removeList)
            if (allowed(entry))
                names << entry;
        for (QStringList const* list : {&b.copyNames, &b.replaceNames, &b.permList})
            for (QString const& entry : *list)
                if (allowed(entry))
                    names << pathPart(entry);
        for (QString const& name : qAsConst(names)) {
            QString rel;
            QString folder;
            switch (classify(name, rel)) {
            case Name::Unclear:
                mayRefuse(QStringLiteral("a name that is not plain may lie below a folder that may not be searched: ") + name);
                continue;
            case Name::Plain:
                break;
            default:
                continue;
            }
            switch (seenThrough(rel, folder)) {
            case Seen::Yes:
                break;
            case Seen::Open:
                mayRefuse(QStringLiteral("the name goes through the link ") + folder);
                break;
            case Seen::No:
                if (m_excludedKnown)
                    refuse(QStringLiteral("the owner may not search ") + folder + QStringLiteral(", above ") + rel);
                else
                    mayRefuse(QStringLiteral("the owner may not search ") + folder);
                break;
            }
        }
    }

    bool allowed(QString const& entry) const
    {
        for (QString const& prefix : m_excluded)
            if (!prefix.isEmpty() && entry.startsWith(prefix))
                return false;
        return true;
    }

    QChar typeOf(QString const& rel) const
    {
        const auto it = m_tree.constFind(rel);
        return it == m_tree.cend() ? QChar() : it.value().at(0);
    }

    // Checks the directories above rel: none may be a link (that is the engine's own
    // confinement, not modelled here) and each must let the owner in; they need not let
    // the owner list them. Returns false, the model unclear, when that does not hold;
    // blocked tells that a file stands where a directory would have to be, and writable
    // whether the owner may make and remove entries in the deepest directory on the way
    // that exists.
    bool parentsPlain(QString const& rel, bool& blocked, bool& writable)
    {
        blocked = false;
        writable = true;  // the installation itself
        int at = rel.indexOf(QLatin1Char('/'));
        while (at >= 0) {
            const QString up = rel.left(at);
            const QChar type = typeOf(up);
            if (type == QLatin1Char('l')) {
                unclear(QStringLiteral("a name goes through the link ") + up);
                return false;
            }
            if (type == QLatin1Char('d') && !canSearch(up)) {
                unclear(QStringLiteral("the owner cannot search ") + up);
                return false;
            }
            if (type == QLatin1Char('d'))
                writable = (modeOfEntry(m_tree.value(up)) & 0200) != 0;
            if (type == QLatin1Char('f') || type == QLatin1Char('o'))
                blocked = true;
            if (type.isNull() || blocked)
                break;
            at = rel.indexOf(QLatin1Char('/'), at + 1);
        }
        return true;
    }

    void makeParents(QString const& rel)
    {
        for (int at = rel.indexOf(QLatin1Char('/')); at >= 0; at = rel.indexOf(QLatin1Char('/'), at + 1))
            if (!m_tree.contains(rel.left(at)))
                m_tree.insert(rel.left(at), QStringLiteral("d ") + modeText(m_dirMode));
    }

    // A name whose path is plain and allowed, with its directories plain: rel is set.
    bool usable(QString const& entry, QString const& path, QString& rel, bool& blocked)
    {
        bool writable = true;
        return usable(entry, path, rel, blocked, writable);
    }

    bool usable(QString const& entry, QString const& path, QString& rel, bool& blocked, bool& writable)
    {
        if (!allowed(entry))
            return false;
        switch (classify(path, rel)) {
        case Name::Skip:
        case Name::Outside:
            return false;
        case Name::Unclear:
            unclear(QStringLiteral("a name that is not plain: ") + entry);
            return false;
        case Name::Plain:
            break;
        }
        return parentsPlain(rel, blocked, writable);
    }

    // Whether a condition of an exclusion group holds, as the engine's existence test
    // (following links) sees it.
    enum class Holds { Yes, No, Unknown, Unseen };
    Holds conditionHolds(QString const& entry)
    {
        QString rel;
        switch (classify(entry, rel)) {
        case Name::Outside:  // the bundle is refused
        case Name::Unclear:
            return Holds::Unknown;
        case Name::Skip:
            return entry.isEmpty() ? Holds::No : Holds::Unknown;  // or the restore directory
        case Name::Plain:
            break;
        }
        for (int at = rel.indexOf(QLatin1Char('/')); at >= 0; at = rel.indexOf(QLatin1Char('/'), at + 1)) {
            const QString up = rel.left(at);
            const QChar type = typeOf(up);
            if (type.isNull() || type == QLatin1Char('f') || type == QLatin1Char('o'))
                return Holds::No;
            if (type == QLatin1Char('l'))
                return Holds::Unknown;
            if (!canSearch(up))
                return Holds::Unseen;
        }
        const QChar type = typeOf(rel);
        if (type == QLatin1Char('l'))
            return Holds::Unknown;
        return type.isNull() ? Holds::No : Holds::Yes;
    }

    void readExclusions(QStringList const& backupList)
    {
        bool inCondition = true;
        Holds allHold = Holds::Yes;
        for (QString const& entry : backupList) {
            if (entry == QLatin1String(":")) {
                inCondition = !inCondition;
                if (inCondition)
                    allHold = Holds::Yes;
                continue;
            }
            if (inCondition) {
                // Once a condition fails the others are not looked at. One that cannot
                // be looked at refuses the bundle; one through a link may.
                if (allHold != Holds::No) {
                    const Holds holds = conditionHolds(entry);
                    if (holds == Holds::Unseen && allHold == Holds::Yes)
                        refuse(QStringLiteral("a condition lies below a folder that may not be searched: ") + entry);
                    else if (holds == Holds::Unseen || holds == Holds::Unknown)
                        mayRefuse(QStringLiteral("a condition may not be looked at: ") + entry);
                    if (holds != Holds::Yes)
                        allHold = holds == Holds::No ? Holds::No : Holds::Unknown;
                }
            } else if (allHold == Holds::No) {
                m_excluded << (entry.endsWith(QLatin1Char('/')) ? entry.left(entry.size() - 1) : entry);
            } else if (allHold == Holds::Unknown) {
                m_excludedKnown = false;
            }
        }
        if (!inCondition) {
            m_excluded.clear();
            m_excludedKnown = true;
        }
    }

    void removeTree(QString const& rel)
    {
        const QString below = rel + QLatin1Char('/');
        for (auto it = m_tree.lowerBound(below); it != m_tree.end() && it.key().startsWith(below);) {
            if (it.value().startsWith(QLatin1String("d ")) && (modeOfEntry(it.value()) & 0700) != 0700)
                unclear(QStringLiteral("the owner cannot empty ") + it.key());
            it = m_tree.erase(it);
        }
        m_tree.remove(rel);
    }

    void removeEntry(QString const& entry)
    {
        QString rel;
        bool blocked = false;
        bool writable = true;
        if (!usable(entry, entry, rel, blocked, writable) || blocked)
            return;
        const QChar type = typeOf(rel);
        if (!writable && !type.isNull()) {
            // Nothing leaves a folder its owner may not write, and a file that stays
            // keeps its mode: a change the step could not make.
            if (type == QLatin1Char('d'))
                unclear(QStringLiteral("a folder that cannot be removed: ") + rel);
            m_missed = true;
            return;
        }
        if (type == QLatin1Char('d')) {
            if ((modeOfEntry(m_tree.value(rel)) & 0700) != 0700)
                unclear(QStringLiteral("the owner cannot empty ") + rel);
            removeTree(rel);
            m_touched = true;
        } else if (!type.isNull()) {
            m_tree.remove(rel);
            m_touched = true;
        }
    }

    // One to four octal digits, "exe…" or "dat…"; codes other readers take for
    // hexadecimal are left out, and anything else is no code.
    enum class Code { None, Set, Unclear };
    static Code parseCode(QString const& code, int& perms)
    {
        const QString lower = code.toLower();
        if (lower.startsWith(QLatin1String("exe"))) {
            perms = exePerms;
            return Code::Set;
        }
        if (lower.startsWith(QLatin1String("dat"))) {
            perms = datPerms;
            return Code::Set;
        }
        bool octal = !code.isEmpty() && code.size() <= 4;
        bool hex = !code.isEmpty();
        int value = 0;
        for (QChar c : code) {
            octal = octal && c >= QLatin1Char('0') && c <= QLatin1Char('7');
            hex = hex && QStringLiteral("0123456789abcdefABCDEF").contains(c);
            if (octal)
                value = value * 16 + (c.unicode() - '0');
        }
        if (octal) {
            perms = value;
            return Code::Set;
        }
        return hex ? Code::Unclear : Code::None;
    }

    void writeEntry(QString const& name, QByteArray const& data, bool onlyExisting)
    {
        QString rel;
        bool blocked = false;
        bool writable = true;
        if (!usable(name, pathPart(name), rel, blocked, writable))
            return;
        const QChar type = blocked ? QChar() : typeOf(rel);
        if (onlyExisting && type.isNull())
            return;
        if (type == QLatin1Char('l')) {
            unclear(QStringLiteral("a file is written over the link ") + rel);
            return;
        }
        if (blocked || type == QLatin1Char('d') || type == QLatin1Char('o') || (!writable && type.isNull())) {
            m_error = true;
            return;
        }
        int perms = 0;
        switch (parseCode(codeOf(name), perms)) {
        case Code::Unclear:
            unclear(QStringLiteral("a permission code read as hexadecimal: ") + name);
            return;
        case Code::None:
            if (type.isNull()) {
                // New files in a "bin" directory, at any depth, are executables.
                QStringList dirs = rel.split(QLatin1Char('/'));
                dirs.removeLast();
                perms = dirs.contains(QStringLiteral("bin")) ? exePerms : datPerms;
            } else {
                perms = (modeOfEntry(m_tree.value(rel)) & 0111) ? exePerms : datPerms;
            }
            break;
        case Code::Set:
            break;
        }
        if (!writable) {
            keepCarried(rel, data, modeOfPerms(perms));
            return;
        }
        makeParents(rel);
        m_tree.insert(rel, fileEntry(modeOfPerms(perms), data));
        m_touched = true;
    }

    // A folder that refuses the new file may already hold it, as the owner can read it:
    // then only its mode is set. Any other file there cannot be written.
    void keepCarried(QString const& rel, QByteArray const& data, int mode)
    {
        const QString entry = m_tree.value(rel);
        if (!(modeOfEntry(entry) & 0400) || entry.mid(7) != fileEntry(mode, data).mid(7)) {
            m_error = true;
            return;
        }
        if (modeOfEntry(entry) != mode) {
            m_tree[rel] = withMode(entry, mode);
            m_touched = true;
        }
    }

    void makeLink(QString const& name, QString const& target)
    {
        QString rel;
        bool blocked = false;
        bool writable = true;
        if (!usable(name, pathPart(name), rel, blocked, writable))
            return;
        if (target.isEmpty() || target.size() > 900 || target.contains(QChar(0))) {
            unclear(QStringLiteral("a link target that cannot be made: ") + target);
            return;
        }
        for (QChar c : target)
            if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
                unclear(QStringLiteral("a link target that is not plain"));
                return;
            }
        // No link where a file blocks its directory, a directory stands, or the owner
        // may not write the directory that would hold it.
        if (typeOf(rel) == QLatin1Char('d'))
            return;
        if (blocked || !writable) {
            m_missed = true;  // a link the step could not make
            return;
        }
        const int slash = rel.lastIndexOf(QLatin1Char('/'));
        const QString linkDir = slash < 0 ? m_inst : m_inst + QLatin1Char('/') + rel.left(slash);
        QString text = target;
        if (target.startsWith(QLatin1Char('/'))) {
            text = QDir(linkDir).relativeFilePath(target);
            if (text.isEmpty()) {
                unclear(QStringLiteral("a link to its own directory"));
                return;
            }
        }
        makeParents(rel);
        m_tree.insert(rel, QStringLiteral("l ") + text);
    }

    static int searchable(int perms) { return perms | ((perms & 0x4444) >> 2); }

    // Everything below a directory, links left alone, then the directory itself;
    // directories the owner can no longer read keep what lies below them.
    void setTree(QString const& rel, int perms, bool readable)
    {
        const QString below = rel + QLatin1Char('/');
        QStringList children;
        for (auto it = m_tree.lowerBound(below); it != m_tree.end() && it.key().startsWith(below); ++it)
            if (!it.key().midRef(below.size()).contains(QLatin1Char('/')))
                children << it.key();
        if (!readable)
            return;
        for (QString const& child : qAsConst(children)) {
            QString& entry = m_tree[child];
            if (entry.startsWith(QLatin1String("l ")))
                continue;
            if (entry.startsWith(QLatin1String("d "))) {
                entry = withMode(entry, modeOfPerms(searchable(perms)));
                setTree(child, perms, (modeOfPerms(searchable(perms)) & 0500) == 0500);
            } else {
                entry = withMode(entry, modeOfPerms(perms));
            }
        }
    }

    void setPermissions(QString const& entry)
    {
        if (!entry.contains(QLatin1Char(':')))
            return;
        const QString path = pathPart(entry);
        const QString code = codeOf(entry);
        if (path.isEmpty() || code.isEmpty())
            return;
        QString rel;
        bool blocked = false;
        if (!usable(entry, path, rel, blocked) || blocked)
            return;
        const QChar type = typeOf(rel);
        if (type.isNull())
            return;
        if (type == QLatin1Char('l')) {
            unclear(QStringLiteral("a permission entry names the link ") + rel);
            return;
        }
        int perms = 0;
        switch (parseCode(code, perms)) {
        case Code::Unclear:
            unclear(QStringLiteral("a permission code read as hexadecimal: ") + entry);
            return;
        case Code::None:
            return;
        case Code::Set:
            break;
        }
        QString& now = m_tree[rel];
        if (type == QLatin1Char('d')) {
            // Below a directory the owner cannot both list and enter, nothing changes:
            // either nothing is found there or nothing found can be reached.
            const int old = modeOfEntry(now);
            setTree(rel, perms, (old & 0500) == 0500);
            m_tree[rel] = withMode(m_tree.value(rel), modeOfPerms(searchable(perms)));
        } else {
            now = withMode(now, modeOfPerms(perms));
        }
    }

    Tree m_tree;
    QString m_inst;
    int m_dirMode;
    QStringList m_excluded;
    bool m_excludedKnown;
    bool m_clear = true;
    bool m_mayRefuse = false;
    QString m_mayRefuseWhy;
    QString m_why;
    bool m_refused = false;
    QString m_refusal;
    bool m_error = false;
    bool m_touched = false;  // the first change is made
    bool m_missed = false;
};

} // namespace applymodel
