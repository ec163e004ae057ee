#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

// Turns names from a bundle into paths of the installation and keeps them inside it:
// a relative name is taken under the installation, an absolute one only when it already
// lies inside it, and ".." cannot climb out. A second test follows the existing
// directories on the way, so a symbolic link cannot lead a write, a removal or a
// permission change out of the installation either. Protected directories (the
// installation's restore directory) are recognised by name and through links.
class CInstallPath
{
public:
    enum Kind { Inside, Root, Empty, Outside };

    explicit CInstallPath(QString const& installDir);

    // The cleaned absolute path of a name's path part (the text before any ":").
    Kind resolve(QString const& pathPart, QString& absPath) const;
    // True when the deepest existing directory above absPath really lies inside.
    bool reallyInside(QString const& absPath);
    // What the link absPath finally points to, spelt from the installation's own path;
    // empty when it points nowhere or outside.
    QString linkedPath(QString const& absPath) const;
    // A bundle removes these paths before it writes anything: while checking, what lies
    // below them counts as missing, so a link there cannot decide. Kept until forget().
    void assumeRemoved(QStringList const& absPaths);
    // Forgets directories already checked and the assumed removals (after changes).
    void forget();
    // The installation with a trailing "/".
    QString root() const;

    void protect(QString const& dir);
    // True when absPath is a protected directory or lies inside one, by name or
    // through the links above it (a link at absPath itself is not followed).
    bool isProtected(QString const& absPath) const;
    // True when a protected directory lies inside the directory absPath.
    bool holdsProtected(QString const& absPath) const;

    // The path part of a bundle name: the text before its first ":".
    static QString pathPart(QString const& name);
    // A name that spells out the installation's own path has it taken off first, with
    // every "/" after it, so a ":" in that path does not split the name.
    QString local(QString const& name) const;
    QString entryPath(QString const& name) const;

private:
    bool dirInside(QString const& dir);
    bool assumedGone(QString const& dir) const;
    QString realForm(QString const& absPath) const;
    QString realDir(QString const& dir) const;
    QString canonical(QString const& path) const;

    QString m_root;
    QString m_realRoot;
    QHash<QString, bool> m_checked;
    QSet<QString> m_removed;
    mutable QHash<QString, QString> m_realDirs;  // existing links resolved, until forget()
    mutable QHash<QString, QString> m_canonical; // likewise
    QList<QPair<QString, QString>> m_protected;  // as named, and with links resolved
};
