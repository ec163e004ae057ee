#include "pages/setup_shellrc.h"

#include "pages/setup_compdata.h"
#include "pages/setup_package.h"
#include "update/update_safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>
#include <QSet>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString const markerText = QStringLiteral("# Added by VELX package manager:\n");

QByteArray native(QString const& path)
{
    return QFile::encodeName(path);
}

// Single quotes for the shell, each ' written as '\''.
QString quoted(QString const& value)
{
    QString inner = value;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString errnoText()
{
    return QString::fromLocal8Bit(strerror(errno));
}

// The new contents beside path, complete on disk but not yet in place, with the mode
// and owner of the file they replace.
bool prepare(CSafeFile& file, QByteArray const& contents, struct stat const& like, QString& error)
{
    mode_t const mode = like.st_mode & 07777;
    bool ok = file.open(mode) && file.write(contents);
    if (ok && ::fsync(file.handle()) != 0) {
        error = QStringLiteral("write failed: ") + errnoText();
        return false;
    }
    struct stat made;
    if (ok && ::fstat(file.handle(), &made) != 0) {
        error = QStringLiteral("cannot read the new file's owner: ") + errnoText();
        return false;
    }
    if (ok && (made.st_uid != like.st_uid || made.st_gid != like.st_gid)
        && ::fchown(file.handle(), like.st_uid, like.st_gid) != 0) {
        error = QStringLiteral("cannot keep the owner: ") + errnoText();
        return false;
    }
    ok = ok && file.setMode(mode);
    if (!ok)
        error = file.errorString();
    return ok;
}

bool isRefusedDir(QString const& path)
{
    if (path.isEmpty())
        return true;
    QString const clean = QDir::cleanPath(QDir(path).absolutePath());
    QString const canonical = QFileInfo(clean).canonicalFilePath();
    QString const home = QDir::cleanPath(QDir::homePath());
    QString const homeCanonical = QFileInfo(home).canonicalFilePath();
    auto const same = [](QString const& a, QString const& b) { return !a.isEmpty() && a == b; };
    return clean == QLatin1String("/") || canonical == QLatin1String("/")
           || same(clean, home) || same(canonical, homeCanonical) || same(canonical, home);
}

void emptyDir(QString const& path)
{
    QDir const dir(path);
    QStringList const entries =
        dir.entryList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                          | QDir::NoDotAndDotDot,
                      QDir::NoSort);
    for (QString const& name : entries) {
        QString const child = dir.absoluteFilePath(name);
        struct stat st;
        if (::lstat(native(child).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (isRefusedDir(child))
                continue;
            emptyDir(child);
            QDir().rmdir(child);
        } else {
            QFile::remove(child);
        }
    }
}

} // namespace

QList<CSetupShellRc::RcFile> CSetupShellRc::rcFiles()
{
    QString const dot = QStringLiteral(".");
    QString const source = QStringLiteral("source");
    QString const sh = QStringLiteral("sh");
    QString const csh = QStringLiteral("csh");
    return {{QStringLiteral(".zprofile"), dot, sh},      {QStringLiteral(".zshrc"), dot, sh},
            {QStringLiteral(".bashrc"), dot, sh},        {QStringLiteral(".bash_profile"), dot, sh},
            {QStringLiteral(".cshrc"), source, csh},     {QStringLiteral(".tcshrc"), source, csh}};
}

// File names are bytes in the local encoding; Latin-1 would break any other name.
QByteArray CSetupShellRc::setupLine(QString const& velxDir, QString const& command,
                                    QString const& shell)
{
    QString const bin = QDir(velxDir).absoluteFilePath(QStringLiteral("bin"));
    return native(command + QLatin1Char(' ')
                  + quoted(bin + QStringLiteral("/velx.setup-") + shell) + QLatin1Char('\n'));
}

QByteArray CSetupShellRc::markerLine()
{
    return markerText.toLatin1();
}

bool CSetupShellRc::isSetupLine(QByteArray const& line)
{
    QRegExp expression(QStringLiteral("\\s*(:?\\.|source)\\s+\\S+/velx-[0-9][\\.0-9]*[0-9]"
                                      "/bin/velx.setup-c?sh.*"),
                       Qt::CaseSensitive, QRegExp::RegExp);
    int const nul = line.indexOf('\0');
    return expression.exactMatch(QString::fromLatin1(line.constData(),
                                                     nul < 0 ? line.size() : nul));
}

QByteArray CSetupShellRc::editedContents(QByteArray const& contents, QByteArray const& line,
                                         bool& modified)
{
    modified = false;
    bool found = false;
    QByteArray result;
    result.reserve(contents.size() + line.size() + markerText.size() + 16);
    int start = 0;
    while (start < contents.size()) {
        int end = contents.indexOf('\n', start);
        end = end < 0 ? contents.size() : end + 1;
        QByteArray const current = contents.mid(start, end - start);
        start = end;
        if (!found && current == line) {
            found = true;
        } else if (isSetupLine(current)) {
            result += '#';
            modified = true;
        }
        result += current;
    }
    if (!found) {
        if (!result.isEmpty() && !result.endsWith('\n'))
            result += '\n';
        result += markerLine();
        result += line;
        modified = true;
    }
    return result;
}

void CSetupShellRc::scanRcFiles(QString const& home, QString const& velxDir,
                                Reporter const& report)
{
    QCoreApplication::processEvents();
    report(QStringLiteral("# rc-files: (e) examining and (m) modifying if necessary"));
    for (RcFile const& rc : rcFiles())
        editRcFile(home, velxDir, rc.name, rc.command, rc.shell, false, report);
    report(QString());
}

CSetupShellRc::EditResult CSetupShellRc::editRcFile(QString const& home, QString const& velxDir,
                                                    QString const& rcName,
                                                    QString const& command,
                                                    QString const& shell, bool verbose,
                                                    Reporter const& report)
{
    QString const f = QDir(QDir(home).absolutePath()).absoluteFilePath(rcName);
    auto const examined = [&](QString const& why) {
        report(QStringLiteral("e  ") + f);
        if (!why.isEmpty())
            report(QStringLiteral("%1 was left unchanged: %2").arg(f, why));
        if (verbose)
            report(QString());
        return why.isEmpty() ? Examined : Failed;
    };

    // A link is edited where it points, so the link itself stays.
    QFileInfo const info(f);
    QString const target = info.isSymLink() ? info.canonicalFilePath() : f;
    struct stat st;
    if (target.isEmpty() || ::stat(native(target).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return examined(QString());
    // Read as bytes: text mode would drop carriage returns.
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        return examined(QString());
    QByteArray const contents = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return examined(file.errorString());
    file.close();
    QString error;

    bool modified = false;
    QByteArray const edited = editedContents(contents, setupLine(velxDir, command, shell),
                                             modified);
    if (!modified)
        return examined(QString());

    // The old ".back" goes only once the new contents are whole on disk.
    QString const back = target + QStringLiteral(".back");
    bool const hadBack = QFileInfo(back).exists() || QFileInfo(back).isSymLink();
    CSafeFile newFile(target);
    if (!prepare(newFile, edited, st, error))
        return examined(error);
    CSafeFile backFile(back);
    if (!prepare(backFile, contents, st, error) || !backFile.commit()) {
        if (error.isEmpty())
            error = backFile.errorString();
        return examined(error);
    }
    if (!newFile.commit())
        return examined(newFile.errorString());

    if (verbose) {
        if (hadBack)
            report(QStringLiteral("rm ") + back);
        report(QStringLiteral("mv %1 %2").arg(target, back));
        report(QStringLiteral("mv %1 %2").arg(target + QStringLiteral(".temp"), target));
        report(QString());
    } else {
        report(QStringLiteral("m  ") + f);
    }
    return Modified;
}

QStringList CSetupShellRc::packagePrefixes(QList<CCompData*> const& components)
{
    QStringList prefixes;
    for (CCompData const* component : components) {
        CPackage const* package = component ? component->chosen : nullptr;
        // An empty pattern would take every file of the folder.
        if (package && !package->phony && !package->pattern.isEmpty())
            prefixes.append(package->pattern);
    }
    return prefixes;
}

QStringList CSetupShellRc::clearTemporaryFiles(QString const& tmpDir,
                                               QMap<QString, QString> const& names,
                                               QStringList const& prefixes)
{
    QSet<QString> exact;
    for (QString const& name : names) {
        QString const base = name.section(QLatin1Char('/'), -1);
        if (!base.isEmpty() && base != QLatin1String(".") && base != QLatin1String(".."))
            exact.insert(base);
    }
    exact.insert(QStringLiteral("tmp.tar.gz"));
    exact.insert(QStringLiteral("sm_parameters.sh"));
    exact.insert(QStringLiteral("install.log"));

    QStringList removed;
    if (tmpDir.isEmpty())
        return removed;
    QDir const dir(tmpDir);
    for (QString const& name : dir.entryList(QDir::Files | QDir::System, QDir::NoSort)) {
        bool take = exact.contains(name);
        for (int i = 0; !take && i < prefixes.size(); ++i)
            take = !prefixes.at(i).isEmpty() && name.startsWith(prefixes.at(i), Qt::CaseSensitive);
        struct stat st;
        QString const path = dir.absoluteFilePath(name);
        if (!take || ::lstat(native(path).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (QFile::remove(path))
            removed.append(name);
    }
    return removed;
}

bool cleanDir(QString path)
{
    if (isRefusedDir(path))
        return false;
    QCoreApplication::processEvents();
    emptyDir(path);
    return true;
}
