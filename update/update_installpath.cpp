/*
 * Maps bundle names to cleaned absolute paths and decides whether each stays inside the
 * installation: first by text in resolve(), then against the file system in reallyInside() and
 * linkedPath(), which follow the links of existing directories. Directory verdicts are cached in
 * m_checked and canonical forms in m_canonical and m_realDirs. assumeRemoved() marks paths that
 * count as missing, and forget() drops all of these caches after the tree changes. Protected
 * directories are kept both as named and with links resolved, and each test compares a path in
 * both forms.
 */
#include "update/update_installpath.h"

#include "update/update_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

CInstallPath::CInstallPath(QString const& installDir)
{
    // m_realRoot falls back to m_root while the installation does not exist yet, since
    // canonicalFilePath() then gives an empty string.
    m_root = QDir::cleanPath(QDir(installDir).absolutePath());
    const QString real = QFileInfo(m_root).canonicalFilePath();
    m_realRoot = real.isEmpty() ? m_root : real;
}

QString CInstallPath::root() const
{
    // "/opt/app" gives "/opt/app/", but "/" stays "/" so that joined names never start with "//".
    return m_root == QLatin1String("/") ? m_root : m_root + QLatin1Char('/');
}

QString CInstallPath::pathPart(QString const& name)
{
    const int colon = name.indexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.left(colon);
}

QString CInstallPath::local(QString const& name) const
{
    const QString top = root();
    // With the root "/", every absolute name would match, so nothing is taken off.
    if (top.size() == 1 || !name.startsWith(top))
        return name;
    // "<installation>//a" is "<installation>/a", as the file system reads it.
    int from = top.size();
    // Example: root "/opt/app/" and name "/opt/app//a:b" skip both slashes and give "a:b".
    while (from < name.size() && name.at(from) == QLatin1Char('/'))
        ++from;
    return name.mid(from);
}

QString CInstallPath::entryPath(QString const& name) const
{
    return pathPart(local(name));
}

namespace {

bool isWithin(QString const& path, QString const& root)
{
    // Only whole components count: "/opt/app2" is not within "/opt/app", because the test needs
    // the "/" after the root.
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

} // namespace

CInstallPath::Kind CInstallPath::resolve(QString const& part, QString& absPath) const
{
    absPath.clear();
    // A name holding a NUL is refused as Outside rather than handed on in part.
    if (part.isEmpty() || part.contains(QChar(0)))
        return part.isEmpty() ? Empty : Outside;
    const QString joined = bundlenames::isAbsoluteName(part) ? part : root() + part;
    // cleanPath folds "..": "/opt/app/a/../../x" becomes "/opt/x", which isWithin() then rejects.
    const QString clean = QDir::cleanPath(joined);
    // With the root "/", a path such as "//x" would pass isWithin(), so a leading "//" is refused
    // on its own.
    if (!isWithin(clean, m_root) || clean.startsWith(QLatin1String("//")))
        return Outside;
    if (clean == m_root)
        return Root;
    absPath = clean;
    return Inside;
}

bool CInstallPath::reallyInside(QString const& absPath)
{
    const int slash = absPath.lastIndexOf(QLatin1Char('/'));
    // A name without a directory, or one directly under "/", is judged by "/".
    return dirInside(slash <= 0 ? QStringLiteral("/") : absPath.left(slash));
}

QString CInstallPath::linkedPath(QString const& absPath) const
{
    const QString real = QFileInfo(absPath).canonicalFilePath();
    if (real.isEmpty() || !isWithin(real, m_realRoot))
        return QString();
    if (real == m_realRoot)
        return m_root;
    // Example: m_root "/opt/app", m_realRoot "/data/app" and target "/data/app/lib/x" give
    // "/opt/app/lib/x".
    return root() + real.mid(m_realRoot == QLatin1String("/") ? 1 : m_realRoot.size() + 1);
}

void CInstallPath::assumeRemoved(QStringList const& absPaths)
{
    for (QString const& path : absPaths)
        m_removed.insert(path);
    // Earlier verdicts may have followed links that now count as missing, so they are dropped.
    m_checked.clear();
}

// The directory or one above it is taken as removed.
bool CInstallPath::assumedGone(QString const& dir) const
{
    if (m_removed.isEmpty())
        return false;
    // For "/opt/app/a" this tries "/opt/app/a", "/opt/app" and "/opt", and stops when the next "/"
    // is at index 0.
    for (int end = dir.size(); end > 0; end = dir.lastIndexOf(QLatin1Char('/'), end - 1))
        if (m_removed.contains(dir.left(end)))
            return true;
    return false;
}

bool CInstallPath::dirInside(QString const& dir)
{
    const auto known = m_checked.constFind(dir);
    if (known != m_checked.constEnd())
        return known.value();
    bool inside;
    QFileInfo info(dir);
    // An assumed-gone directory is judged only by its parents, like a missing one, so a link
    // standing there now cannot decide. A missing root counts as inside. The recursion ends at the
    // root or at a path without an inner "/".
    if (dir != m_root && assumedGone(dir)) {
        const int slash = dir.lastIndexOf(QLatin1Char('/'));
        inside = slash > 0 && isWithin(dir, m_root) && dirInside(dir.left(slash));
    } else if (dir == m_root && !info.exists() && !info.isSymLink()) {
        inside = true;
    } else if (info.exists()) {
        inside = isWithin(canonical(dir), m_realRoot);
    } else if (info.isSymLink()) {
        inside = false;  // a dangling link on the way: nothing is made through it
    } else {
        const int slash = dir.lastIndexOf(QLatin1Char('/'));
        inside = slash > 0 && isWithin(dir, m_root) && dirInside(dir.left(slash));
    }
    // False verdicts are cached as well, until forget() or assumeRemoved().
    m_checked.insert(dir, inside);
    return inside;
}

void CInstallPath::forget()
{
    m_checked.clear();
    m_removed.clear();
    m_realDirs.clear();
    m_canonical.clear();
}

// The canonical form of an existing path: the canonical form of its directory and its
// own name unless it is a link. realpath() would ask readlink() about every component
// of every path again.
QString CInstallPath::canonical(QString const& path) const
{
    const auto known = m_canonical.constFind(path);
    if (known != m_canonical.constEnd())
        return known.value();
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    struct stat st;
    QString real;
    if (path == QLatin1String("/")) {
        real = path;
    } else if (slash < 0 || path.contains(QLatin1String("/./")) || path.contains(QLatin1String("/../"))
               || path.endsWith(QLatin1String("/.")) || path.endsWith(QLatin1String("/.."))) {
        // A "." or ".." component would be joined literally by the per-component shortcut, so Qt
        // resolves the whole path instead.
        real = QFileInfo(path).canonicalFilePath();
    } else if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        // When lstat() fails, real stays empty, and that empty result is cached like any other.
        if (S_ISLNK(st.st_mode)) {
            real = QFileInfo(path).canonicalFilePath();
        } else {
            const QString dir = canonical(slash == 0 ? QStringLiteral("/") : path.left(slash));
            if (!dir.isEmpty())
                real = (dir == QLatin1String("/") ? QString() : dir) + path.mid(slash);
        }
    }
    m_canonical.insert(path, real);
    return real;
}

// The path with the links of its existing directories resolved; the last component
// is kept as it is, link or not.
QString CInstallPath::realForm(QString const& absPath) const
{
    const int slash = absPath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return absPath;
    const QString dir = realDir(slash == 0 ? QStringLiteral("/") : absPath.left(slash));
    return (dir == QLatin1String("/") ? QString() : dir) + absPath.mid(slash);
}

QString CInstallPath::realDir(QString const& dir) const
{
    const auto known = m_realDirs.constFind(dir);
    if (known != m_realDirs.constEnd())
        return known.value();
    QString real = canonical(dir);
    // This recurses through realForm() up to "/", whose canonical form is never empty, so the
    // recursion ends there.
    if (real.isEmpty())
        real = realForm(dir);  // missing: its parent resolved, and its own name
    m_realDirs.insert(dir, real);
    return real;
}

void CInstallPath::protect(QString const& dir)
{
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    const QString real = QFileInfo(clean).canonicalFilePath();
    // A directory that does not exist yet is stored with only its existing parents resolved.
    m_protected.append(qMakePair(clean, real.isEmpty() ? realForm(clean) : real));
}

bool CInstallPath::isProtected(QString const& absPath) const
{
    if (m_protected.isEmpty())
        return false;
    const QString real = realForm(absPath);
    for (auto const& dir : m_protected)
        if (isWithin(absPath, dir.first) || isWithin(real, dir.second))
            return true;
    return false;
}

bool CInstallPath::holdsProtected(QString const& absPath) const
{
    if (m_protected.isEmpty())
        return false;
    const QString real = realForm(absPath);
    for (auto const& dir : m_protected)
        if (isWithin(dir.first, absPath) || isWithin(dir.second, real))
            return true;
    return false;
}
