/*
 * Puts the suite's set-up line into the user's shell start-up files and clears the temporary
 * folder. editRcFile() reads a start-up file as bytes. editedContents() comments out other set-up
 * lines of the suite and appends the marker and the current line when it is missing. The result
 * replaces the file through a CSafeFile, after the old contents are committed as ".back". When a
 * new file cannot take the old owner, writeBackup() and rewriteInPlace() write over the file
 * itself instead. clearTemporaryFiles() and cleanDir() remove downloaded files and folder
 * contents, and isRefusedDir() keeps "/" and the home folder out of reach.
 */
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written on its own line just above an appended set-up line; it is ASCII, so toLatin1 keeps it as
// it is.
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

// Makes a rename in the folder of path last through a crash.
bool syncDirectoryOf(QString const& path, QString& error)
{
    QString const dir = QFileInfo(path).absolutePath();
    int const fd = ::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool const ok = fd >= 0 && ::fsync(fd) == 0;
    if (!ok)
        error = QStringLiteral("cannot sync '%1': %2").arg(dir, errnoText());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// OwnerRefused is kept apart from Failed because the caller then switches to rewriting the file in
// place.
enum class Prepared { Ready, OwnerRefused, Failed };

// The new contents beside their final name, complete and synced on disk but not yet
// in place, with the mode, owner and group of the file they replace. The owner is set
// before any byte is written, so a refusal costs nothing.
Prepared prepare(CSafeFile& file, QByteArray const& contents, struct stat const& like,
                 QString& error)
{
    // Only the permission, set-id and sticky bits of the old file are carried over, and they are
    // applied after the owner is set and the contents are written.
    mode_t const mode = like.st_mode & 07777;
    if (!file.open(0600)) {
        error = file.errorString();
        return Prepared::Failed;
    }
    struct stat made;
    if (::fstat(file.handle(), &made) != 0) {
        error = QStringLiteral("cannot read the new file's owner: ") + errnoText();
        return Prepared::Failed;
    }
    // fchown runs only when the owner or group differs; for an ordinary user, handing the file to
    // another uid or to a group the user is not in fails with EPERM, which yields OwnerRefused.
    if ((made.st_uid != like.st_uid || made.st_gid != like.st_gid)
        && ::fchown(file.handle(), like.st_uid, like.st_gid) != 0) {
        error = QStringLiteral("cannot keep the owner: ") + errnoText();
        return Prepared::OwnerRefused;
    }
    if (!file.write(contents) || !file.setMode(mode)) {
        error = file.errorString();
        return Prepared::Failed;
    }
    // The contents must be on disk before the caller's commit puts them in place, or a crash could
    // leave an empty file under the final name.
    if (::fsync(file.handle()) != 0) {
        error = QStringLiteral("write failed: ") + errnoText();
        return Prepared::Failed;
    }
    return Prepared::Ready;
}

// The mode of a copy that could not be given the original's group: its new group
// gets no more than everyone got, and no set-id bit comes along.
mode_t modeWithoutGroup(mode_t mode)
{
    // Example: 0754 has others 4, so the group bits 050 are masked with 040. The result is 0700 |
    // 040 | 04, which is 0744. The bits above 0777 are dropped.
    mode_t const others = mode & 07;
    return (mode & 0700) | (mode & 070 & (others << 3)) | others;
}

// The old contents as ".back", synced with its name, for a file that is rewritten in
// place: same mode, owner and group where they can be kept.
bool writeBackup(QString const& back, QByteArray const& contents, struct stat const& like,
                 QString& error)
{
    CSafeFile file(back);
    if (!file.open(0600)) {
        error = file.errorString();
        return false;
    }
    mode_t mode = like.st_mode & 07777;
    struct stat made;
    if (::fstat(file.handle(), &made) != 0) {
        error = QStringLiteral("cannot read the new file's owner: ") + errnoText();
        return false;
    }
    // First both owner and group are tried together; if that fails, only the group is tried.
    bool ownerKept = made.st_uid == like.st_uid;
    bool groupKept = made.st_gid == like.st_gid;
    if ((!ownerKept || !groupKept) && ::fchown(file.handle(), like.st_uid, like.st_gid) == 0)
        ownerKept = groupKept = true;
    if (!groupKept && ::fchown(file.handle(), uid_t(-1), like.st_gid) == 0)
        groupKept = true;
    // A copy that is not the original owner's loses the set-id and sticky bits.
    if (!ownerKept)
        mode &= 0777;
    if (!groupKept)
        mode = modeWithoutGroup(mode);
    bool const ok = file.write(contents) && file.setMode(mode);
    // fsync is only tried after a good write and setMode; then commit puts the name in place, and
    // the directory sync makes that name durable.
    if (ok && ::fsync(file.handle()) != 0) {
        error = QStringLiteral("write failed: ") + errnoText();
        return false;
    }
    if (!ok || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return syncDirectoryOf(back, error);
}

// Writes all of data at the start of the file.
bool writeAllAt(int fd, QByteArray const& data)
{
    // pwrite at an explicit offset makes the descriptor's position irrelevant; the loop covers
    // short writes, and EINTR is retried.
    qint64 done = 0;
    while (done < data.size()) {
        ssize_t const n = ::pwrite(fd, data.constData() + done, size_t(data.size() - done),
                                   off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes would loop forever, so it is turned into EIO for errnoText().
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

bool replaceContents(int fd, QByteArray const& data)
{
    // Truncation follows the write, so a shorter new text loses the old tail only after it is
    // whole; fsync makes it durable.
    return writeAllAt(fd, data) && ::ftruncate(fd, off_t(data.size())) == 0 && ::fsync(fd) == 0;
}

// Device and inode identify the file; size and mtime to the nanosecond tell whether it changed
// since it was read.
bool sameFile(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The start-up file opened for rewriting, while it is still the file that was read. A
// read-only file of ours is opened through a moment's write permission, its mode
// given back at once.
int openForRewrite(QString const& path, struct stat const& read, QString& error)
{
    QByteArray const name = native(path);
    int const flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    mode_t const mode = read.st_mode & 07777;
    // The file is opened without O_TRUNC, so it keeps its contents until replaceContents().
    // O_NOFOLLOW refuses a link in the last component.
    int fd = ::open(name.constData(), flags);
    // Only a file the program's user owns but cannot write gets the owner-write bit for a moment;
    // other EACCES cases fall through to the error.
    if (fd < 0 && errno == EACCES && read.st_uid == ::geteuid() && !(mode & S_IWUSR)
        && ::chmod(name.constData(), mode | S_IWUSR) == 0) {
        fd = ::open(name.constData(), flags);
        int const opened = errno;
        // The mode is given back whether or not the second open worked, and errno is restored
        // afterwards so that a failed open reports the open's error, not the chmod's.
        if (fd >= 0 ? ::fchmod(fd, mode) != 0 : ::chmod(name.constData(), mode) != 0) {
            error = QStringLiteral("cannot give back its mode: ") + errnoText();
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        errno = opened;
    }
    if (fd < 0) {
        error = QStringLiteral("cannot write it: ") + errnoText();
        return -1;
    }
    struct stat now;
    // The open descriptor is checked against the stat taken at read time; this catches a file
    // replaced or edited in between.
    if (::fstat(fd, &now) != 0 || !sameFile(now, read)) {
        error = QStringLiteral("it changed while it was read");
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Rewrite { Done, Untouched, Damaged };

// For a file whose owner or group a new file cannot carry: the old contents go to
// ".back" first, then the new ones over the file itself, which keeps its inode,
// owner, group, mode and links. A failed write puts the old contents back.
Rewrite rewriteInPlace(QString const& target, QByteArray const& before,
                       QByteArray const& after, struct stat const& read, QString& error)
{
    // Untouched means the file was never written: either it could not be opened or ".back" could
    // not be made whole first.
    int const fd = openForRewrite(target, read, error);
    if (fd < 0)
        return Rewrite::Untouched;
    if (!writeBackup(target + QStringLiteral(".back"), before, read, error)) {
        ::close(fd);
        return Rewrite::Untouched;
    }
    Rewrite result = Rewrite::Done;
    if (!replaceContents(fd, after)) {
        error = QStringLiteral("write failed: ") + errnoText();
        // On a failed write, the old bytes are written back; success still leaves the file as it
        // was, with the first error kept.
        result = replaceContents(fd, before) ? Rewrite::Untouched : Rewrite::Damaged;
    }
    // A close error matters only when everything before it worked; an earlier outcome is kept as
    // it was.
    if (::close(fd) != 0 && result == Rewrite::Done) {
        error = QStringLiteral("close failed: ") + errnoText();
        result = Rewrite::Damaged;
    }
    return result;
}

// A line ending "\r\n" as it reads in text mode, with "\n".
QByteArray withoutCarriageReturn(QByteArray const& line)
{
    // Example: "a\r\n" becomes "a\n", so a copy of the set-up line in a file with CRLF line ends
    // is still found.
    if (!line.endsWith("\r\n"))
        return line;
    return line.left(line.size() - 2) + '\n';
}

bool isRefusedDir(QString const& path)
{
    // An empty path is refused outright rather than being taken as the working directory.
    if (path.isEmpty())
        return true;
    QString const clean = QDir::cleanPath(QDir(path).absolutePath());
    QString const canonical = QFileInfo(clean).canonicalFilePath();
    QString const home = QDir::cleanPath(QDir::homePath());
    QString const homeCanonical = QFileInfo(home).canonicalFilePath();
    // same() keeps an empty canonical path, as for a folder that does not exist, from matching an
    // empty one.
    auto const same = [](QString const& a, QString const& b) { return !a.isEmpty() && a == b; };
    // Both the cleaned absolute path and its resolved form are compared, so a link to "/" or to
    // home is refused too.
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
        // lstat does not follow links, so a link to a directory counts as a file and is removed
        // rather than entered.
        if (::lstat(native(child).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // A subfolder that resolves to "/" or to home is left alone, together with everything
            // below it.
            if (isRefusedDir(child))
                continue;
            emptyDir(child);
            // rmdir and remove failures are ignored; whatever cannot go stays.
            QDir().rmdir(child);
        } else {
            QFile::remove(child);
        }
    }
}

} // namespace

// The sh family is set up with "." and velx.setup-sh, the csh family with "source" and
// velx.setup-csh.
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
    // Example: folder "/opt/velx-2.1", command "." and shell "sh" give ".
    // '/opt/velx-2.1/bin/velx.setup-sh'" plus a line end.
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
    // Matching stops at the first NUL byte. Latin-1 decoding maps each byte to one character, so
    // no byte is lost or merged.
    int const nul = line.indexOf('\0');
    return expression.exactMatch(QString::fromLatin1(line.constData(),
                                                     nul < 0 ? line.size() : nul));
}

// Lines are split at '\n' with their ends kept, and a last line may lack one.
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
        // Only the first exact copy of the current line (or its CRLF form) is kept. Later copies
        // and every other release's line get a leading '#'.
        if (!found && withoutCarriageReturn(current) == line) {
            found = true;
        } else if (isSetupLine(current)) {
            result += '#';
            modified = true;
        }
        result += current;
    }
    // Example: ". '/x/velx-1.0/bin/velx.setup-sh'\n" with the line for velx-2.0 becomes the
    // commented old line, then the marker, then the new line, and modified is true.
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
    // Lets the user interface catch up before the file work blocks the event loop.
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
    // Reports the "e" line and any reason; a reason turns the result into Failed.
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
    // A dangling link gives an empty canonical path, and a missing file or a non-regular one is
    // left alone without complaint.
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

    QByteArray const line = setupLine(velxDir, command, shell);
    // A set-up line over two lines could never be found again: each edit would add it.
    if (line.indexOf('\n') != line.size() - 1 || line.contains('\0'))
        return examined(QStringLiteral("the velx folder's name holds a line end"));
    bool modified = false;
    QByteArray const edited = editedContents(contents, line, modified);
    if (!modified)
        return examined(QString());

    // The old ".back" goes only once the new contents are whole on disk.
    QString const back = target + QStringLiteral(".back");
    // hadBack is only used for the verbose log's "rm" line.
    bool const hadBack = QFileInfo(back).exists() || QFileInfo(back).isSymLink();
    CSafeFile newFile(target);
    Prepared const prepared = prepare(newFile, edited, st, error);
    if (prepared == Prepared::OwnerRefused) {
        // The unused new file is thrown away before the file is rewritten in place.
        newFile.discard();
        Rewrite const rewrite = rewriteInPlace(target, contents, edited, st, error);
        if (rewrite == Rewrite::Untouched)
            return examined(error);
        if (rewrite == Rewrite::Damaged) {
            report(QStringLiteral("e  ") + f);
            report(QStringLiteral("%1 could not be rewritten: %2; its previous contents are in %3")
                       .arg(f, error, back));
            return Failed;
        }
    } else {
        if (prepared == Prepared::Failed)
            return examined(error);
        // ".back" is committed before the new contents, so by the time the start-up file changes,
        // its old text is already on disk.
        CSafeFile backFile(back);
        if (prepare(backFile, contents, st, error) != Prepared::Ready || !backFile.commit()) {
            if (error.isEmpty())
                error = backFile.errorString();
            return examined(error);
        }
        // If ".back" fails, newFile is never committed and the start-up file keeps its old
        // contents.
        if (!newFile.commit())
            return examined(newFile.errorString());
    }

    // The verbose log shows the change as the shell commands it amounts to.
    if (verbose) {
        if (hadBack)
            report(QStringLiteral("rm ") + back);
        if (prepared == Prepared::OwnerRefused) {
            report(QStringLiteral("cp %1 %2").arg(target, back));
        } else {
            report(QStringLiteral("mv %1 %2").arg(target, back));
            report(QStringLiteral("mv %1 %2").arg(target + QStringLiteral(".temp"), target));
        }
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
        // Null components are skipped, as are components without a chosen package.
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
        // Only the last path component counts; empty names, "." and ".." are left out.
        QString const base = name.section(QLatin1Char('/'), -1);
        if (!base.isEmpty() && base != QLatin1String(".") && base != QLatin1String(".."))
            exact.insert(base);
    }
    exact.insert(QStringLiteral("tmp.tar.gz"));
    exact.insert(QStringLiteral("sm_parameters.sh"));
    exact.insert(QStringLiteral("install.log"));

    QStringList removed;
    // An empty tmpDir would mean QDir's current folder, so nothing is removed.
    if (tmpDir.isEmpty())
        return removed;
    QDir const dir(tmpDir);
    // Hidden files are not listed, so they always stay; System also lists links and special files.
    for (QString const& name : dir.entryList(QDir::Files | QDir::System, QDir::NoSort)) {
        bool take = exact.contains(name);
        for (int i = 0; !take && i < prefixes.size(); ++i)
            take = !prefixes.at(i).isEmpty() && name.startsWith(prefixes.at(i), Qt::CaseSensitive);
        struct stat st;
        QString const path = dir.absoluteFilePath(name);
        // lstat rejects directories, and a link is removed itself, never its target.
        if (!take || ::lstat(native(path).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (QFile::remove(path))
            removed.append(name);
    }
    return removed;
}

bool cleanDir(QString path)
{
    // The refusal is checked before events are processed and before anything is removed.
    if (isRefusedDir(path))
        return false;
    QCoreApplication::processEvents();
    emptyDir(path);
    return true;
}
