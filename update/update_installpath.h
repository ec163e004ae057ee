#pragma once

#include <QHash>
#include <QString>

// Turns names from a bundle into paths of the installation and keeps them inside it:
// a relative name is taken under the installation, an absolute one only when it already
// lies inside it, and ".." cannot climb out. A second test follows the existing
// directories on the way, so a symbolic link cannot lead a write, a removal or a
// permission change out of the installation either.
class CInstallPath
{
public:
    enum Kind { Inside, Root, Empty, Outside };

    explicit CInstallPath(QString const& installDir);

    // The cleaned absolute path of a name's path part (the text before any ":").
    Kind resolve(QString const& pathPart, QString& absPath) const;
    // True when the deepest existing directory above absPath really lies inside.
    bool reallyInside(QString const& absPath);
    // Forgets directories already checked (after links were created).
    void forget();
    // The installation with a trailing "/".
    QString root() const;

    // The path part of a bundle name: the text before its first ":".
    static QString pathPart(QString const& name);

private:
    bool dirInside(QString const& dir);

    QString m_root;
    QString m_realRoot;
    QHash<QString, bool> m_checked;
};
