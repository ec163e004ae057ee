#include "update/update_installpath.h"

#include <QDir>
#include <QFileInfo>

CInstallPath::CInstallPath(QString const& installDir)
{
    m_root = QDir::cleanPath(QDir(installDir).absolutePath());
    const QString real = QFileInfo(m_root).canonicalFilePath();
    m_realRoot = real.isEmpty() ? m_root : real;
}

QString CInstallPath::root() const
{
    return m_root == QLatin1String("/") ? m_root : m_root + QLatin1Char('/');
}

QString CInstallPath::pathPart(QString const& name)
{
    const int colon = name.indexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.left(colon);
}

namespace {

bool isWithin(QString const& path, QString const& root)
{
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

} // namespace

CInstallPath::Kind CInstallPath::resolve(QString const& part, QString& absPath) const
{
    absPath.clear();
    if (part.isEmpty() || part.contains(QChar(0)))
        return part.isEmpty() ? Empty : Outside;
    const QString joined = part.startsWith(QLatin1Char('/')) ? part : root() + part;
    const QString clean = QDir::cleanPath(joined);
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
    return dirInside(slash <= 0 ? QStringLiteral("/") : absPath.left(slash));
}

bool CInstallPath::dirInside(QString const& dir)
{
    const auto known = m_checked.constFind(dir);
    if (known != m_checked.constEnd())
        return known.value();
    bool inside;
    QFileInfo info(dir);
    if (dir == m_root && !info.exists() && !info.isSymLink()) {
        inside = true;
    } else if (info.exists()) {
        inside = isWithin(info.canonicalFilePath(), m_realRoot);
    } else if (info.isSymLink()) {
        inside = false;  // a dangling link on the way: nothing is made through it
    } else {
        const int slash = dir.lastIndexOf(QLatin1Char('/'));
        inside = slash > 0 && isWithin(dir, m_root) && dirInside(dir.left(slash));
    }
    m_checked.insert(dir, inside);
    return inside;
}

void CInstallPath::forget()
{
    m_checked.clear();
}
