// Edits a shell start-up file of the input's contents for a velx folder of the input,
// in a throw-away home folder, then checks what must hold for any file at all:
//   - the edited file holds every byte of the old one, with "#" before exactly the
//     set-up lines of other releases (and later copies of the current one), and at
//     the end the marker and the current set-up line when no line was that one;
//   - ".back" holds the old bytes and mode, the file keeps its mode and group;
//   - nothing else in the home folder changes (no ".temp", no leftover), and a file
//     that is not edited changes nothing at all;
//   - a second edit changes nothing.
// Input: one flag byte, one length byte, that many bytes of velx folder (none: a
// default one), and the file's contents.
//   flags bit 0   ".cshrc" in place of ".bashrc"
//         bit 1   an older ".back" lies beside the file
//         bits 2-4 the file's mode (modeTable)
//         bit 5   the file belongs to a group the editing user is not in (as root only)
//         bit 6   the start-up file is a link into a "dotfiles" folder

#include "fuzz_common.h"

#include "pages/setup_shellrc.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using treesnap::Tree;

QString g_plainHome;
// Made by root before the switch to nobody: start-up files of nobody's with group root.
QString g_foreignHome;
bool g_verbose = false;

mode_t const modeTable[8] = {0644, 0600, 0444, 0640, 0755, 0200, 0664, 0400};
QByteArray const olderBack = "older backup\n";
QByteArray const neighbour = "unrelated\n";

struct Input {
    bool csh = false;
    bool oldBack = false;
    mode_t mode = 0644;
    bool foreign = false;
    bool linked = false;
    QString folder;
    QByteArray contents;
};

bool parse(uint8_t const* data, size_t size, Input& in)
{
    if (size < 2)
        return false;
    uint8_t const flags = data[0];
    size_t const length = data[1];
    if (size < 2 + length)
        return false;
    in.csh = flags & 1;
    in.oldBack = flags & 2;
    in.mode = modeTable[(flags >> 2) & 7];
    in.foreign = (flags & 32) && !g_foreignHome.isEmpty();
    in.linked = (flags & 64) && !in.foreign;
    QByteArray const folder(reinterpret_cast<char const*>(data) + 2, int(length));
    in.folder = folder.isEmpty() ? QStringLiteral("/opt/suite/velx-7.1")
                                 : QString::fromLocal8Bit(folder);
    if (!in.folder.startsWith(QLatin1Char('/')))
        in.folder.prepend(QLatin1Char('/'));
    in.contents = QByteArray(reinterpret_cast<char const*>(data) + 2 + length,
                             int(size - 2 - length));
    return true;
}

QByteArray native(QString const& path)
{
    return QFile::encodeName(path);
}

void must(bool ok, QString const& what)
{
    if (!ok)
        velxfuzz::fault(QStringLiteral("cannot set up the home folder: ") + what);
}

// Leaves in the home folder only what root made there (the foreign start-up files).
void clearHome(QString const& home, bool keepStartupFiles)
{
    QDir const dir(home);
    for (QString const& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (keepStartupFiles && (name == QLatin1String(".bashrc") || name == QLatin1String(".cshrc")))
            continue;
        QString const path = dir.absoluteFilePath(name);
        QFileInfo const info(path);
        if (info.isDir() && !info.isSymLink()) {
            ::chmod(native(path).constData(), 0700);
            QDir(path).removeRecursively();
        } else {
            QFile::remove(path);
        }
    }
}

// The file as the input describes it; returns the path of the file that holds the
// contents (the link's target for a link).
QString layOut(Input const& in, QString const& home, QString const& rcName)
{
    clearHome(home, in.foreign);
    QString const rc = home + QLatin1Char('/') + rcName;
    QString holder = rc;
    if (in.linked) {
        must(QDir(home).mkdir(QStringLiteral("dotfiles")), QStringLiteral("dotfiles"));
        holder = home + QStringLiteral("/dotfiles/rc");
        must(treesnap::symlink(QStringLiteral("dotfiles/rc"), rc), QStringLiteral("link"));
    }
    QByteArray const name = native(holder);
    // Rewritten through the old inode, so that a foreign file keeps its group.
    ::chmod(name.constData(), 0600);
    QFile file(holder);
    must(file.open(QIODevice::WriteOnly | QIODevice::Truncate)
             && file.write(in.contents) == in.contents.size() && file.flush(),
         holder);
    file.close();
    must(::chmod(name.constData(), in.mode) == 0, QStringLiteral("chmod"));
    if (in.oldBack)
        must(treesnap::writeFile(holder + QStringLiteral(".back"), olderBack, 0600),
             QStringLiteral(".back"));
    must(treesnap::writeFile(home + QStringLiteral("/.profile"), neighbour, 0644),
         QStringLiteral("neighbour"));
    return holder;
}

QList<QByteArray> linesOf(QByteArray const& text)
{
    QList<QByteArray> lines;
    int start = 0;
    while (start < text.size()) {
        int end = text.indexOf('\n', start);
        end = end < 0 ? text.size() : end + 1;
        lines << text.mid(start, end - start);
        start = end;
    }
    return lines;
}

bool equalsSetupLine(QByteArray const& line, QByteArray const& setup)
{
    if (line == setup)
        return true;
    return line.endsWith("\r\n") && line.left(line.size() - 2) + '\n' == setup;
}

// Whether edited is old with "#" before exactly the lines that must be commented out
// and, when no line was the set-up line, the marker and the set-up line at the end
// (after a line end for a last line that had none). Says why not in why.
bool isRightEdit(QByteArray const& old, QByteArray const& edited, QByteArray const& setup,
                 bool& changed, QString& why)
{
    QList<QByteArray> const lines = linesOf(old);
    int first = -1;
    for (int i = 0; i < lines.size() && first < 0; ++i) {
        if (equalsSetupLine(lines.at(i), setup))
            first = i;
    }
    changed = false;
    int at = 0;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray const& line = lines.at(i);
        bool const comment = i != first && CSetupShellRc::isSetupLine(line);
        QByteArray const expected = comment ? '#' + line : line;
        if (edited.mid(at, expected.size()) != expected) {
            why = QStringLiteral("line %1 (%2) is not kept as %3")
                      .arg(i + 1)
                      .arg(QString::fromLatin1(line.toPercentEncoding()),
                           comment ? QStringLiteral("a comment") : QStringLiteral("it was"));
            return false;
        }
        at += expected.size();
        changed = changed || comment;
    }
    QByteArray tail;
    if (first < 0) {
        if (!old.isEmpty() && !old.endsWith('\n'))
            tail += '\n';
        tail += CSetupShellRc::markerLine() + setup;
        changed = true;
    }
    if (edited.mid(at) != tail) {
        why = QStringLiteral("after the old lines comes \"%1\", not \"%2\"")
                  .arg(QString::fromLatin1(edited.mid(at).toPercentEncoding()),
                       QString::fromLatin1(tail.toPercentEncoding()));
        return false;
    }
    return true;
}

QString fileEntry(mode_t mode, QByteArray const& bytes)
{
    return QStringLiteral("f %1 %2 %3")
        .arg(QString::number(mode & 07777, 8).rightJustified(4, QLatin1Char('0')),
             QString::fromLatin1(
                 QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()))
        .arg(bytes.size());
}

// A copy that could not get the file's group gives its own no more than everyone had.
mode_t backModeFor(mode_t mode, bool foreign)
{
    if (!foreign)
        return mode;
    mode_t const others = mode & 07;
    return (mode & 0700) | (mode & 070 & (others << 3)) | others;
}

struct Edit {
    int result = -1;
    QStringList report;
};

Edit edit(QString const& home, QString const& rcName, Input const& in)
{
    Edit e;
    e.result = CSetupShellRc::editRcFile(
        home, in.folder, rcName, in.csh ? QStringLiteral("source") : QStringLiteral("."),
        in.csh ? QStringLiteral("csh") : QStringLiteral("sh"), false,
        [&e](QString const& line) { e.report << line; });
    if (g_verbose)
        std::fprintf(stderr, "result %d\n  %s\n", e.result,
                     qPrintable(e.report.join(QStringLiteral("\n  "))));
    return e;
}

void expectTree(Tree const& expected, Tree const& actual, QString const& what, Edit const& e)
{
    QStringList const d = treesnap::diff(expected, actual);
    if (!d.isEmpty())
        velxfuzz::fault(what + QStringLiteral(" (report: ") + e.report.join(QStringLiteral(" | "))
                        + QStringLiteral(")\n  ") + d.join(QStringLiteral("\n  ")));
}

void check(Input const& in)
{
    QString const home = in.foreign ? g_foreignHome : g_plainHome;
    QString const rcName = in.csh ? QStringLiteral(".cshrc") : QStringLiteral(".bashrc");
    QString const holder = layOut(in, home, rcName);
    QString const rel = QDir(home).relativeFilePath(holder);
    QByteArray const name = native(holder);
    struct stat before;
    must(::stat(name.constData(), &before) == 0, QStringLiteral("stat"));
    Tree const old = treesnap::snapshot(home);

    QByteArray const setup = CSetupShellRc::setupLine(
        in.folder, in.csh ? QStringLiteral("source") : QStringLiteral("."),
        in.csh ? QStringLiteral("csh") : QStringLiteral("sh"));
    bool const readable = in.mode & S_IRUSR;
    bool const oneLine = setup.indexOf('\n') == setup.size() - 1 && !setup.contains('\0');

    Edit const first = edit(home, rcName, in);
    QByteArray const now = treesnap::readFile(holder);
    bool changed = false;
    QString why;
    if (readable && oneLine && !isRightEdit(in.contents, now, setup, changed, why))
        velxfuzz::fault(QStringLiteral("wrong edit: ") + why);
    int const expected = !readable ? CSetupShellRc::Examined
                         : !oneLine ? CSetupShellRc::Failed
                         : changed  ? CSetupShellRc::Modified
                                    : CSetupShellRc::Examined;
    if (first.result != expected)
        velxfuzz::fault(QStringLiteral("result %1 where %2 was due (report: %3)")
                            .arg(first.result)
                            .arg(expected)
                            .arg(first.report.join(QStringLiteral(" | "))));
    QString const shown = home + QLatin1Char('/') + rcName;
    QString const line = QLatin1String(expected == CSetupShellRc::Modified ? "m  " : "e  ") + shown;
    if (first.report.value(0) != line)
        velxfuzz::fault(QStringLiteral("report \"%1\" where \"%2\" was due")
                            .arg(first.report.value(0), line));

    Tree due = old;
    if (expected == CSetupShellRc::Modified) {
        due.insert(rel, fileEntry(before.st_mode, now));
        due.insert(rel + QStringLiteral(".back"),
                   fileEntry(backModeFor(before.st_mode, in.foreign), in.contents));
    }
    Tree const edited = treesnap::snapshot(home);
    expectTree(due, edited, QStringLiteral("the home folder is not as due after the edit"), first);
    struct stat after;
    must(::stat(name.constData(), &after) == 0, QStringLiteral("stat after"));
    if (after.st_uid != before.st_uid || after.st_gid != before.st_gid)
        velxfuzz::fault(QStringLiteral("owner or group of the file changed"));
    if (in.foreign && after.st_ino != before.st_ino)
        velxfuzz::fault(QStringLiteral("a file of a foreign group was replaced, not rewritten"));

    Edit const second = edit(home, rcName, in);
    int const again = readable && !oneLine ? CSetupShellRc::Failed : CSetupShellRc::Examined;
    if (second.result != again)
        velxfuzz::fault(QStringLiteral("a second edit gave %1 (report: %2)")
                            .arg(second.result)
                            .arg(second.report.join(QStringLiteral(" | "))));
    expectTree(edited, treesnap::snapshot(home), QStringLiteral("a second edit changed the home folder"),
               second);
}

// As root: a home of nobody's whose start-up files have group root, which nobody is
// not in. They stay for the whole run, rewritten in place by each input. The scratch
// folder becomes nobody's, who removes it at the end.
QString makeForeignHome(QString const& root)
{
    if (::geteuid() != 0)
        return QString();
    QString const home = root + QStringLiteral("/foreign");
    bool ok = ::chown(native(root).constData(), 65534, 65534) == 0 && QDir().mkpath(home)
              && ::chown(native(home).constData(), 65534, 65534) == 0;
    for (QString const& rc : {QStringLiteral("/.bashrc"), QStringLiteral("/.cshrc")}) {
        QByteArray const path = native(home + rc);
        ok = ok && treesnap::writeFile(home + rc, QByteArray(), 0644)
             && ::chown(path.constData(), 65534, 0) == 0;
    }
    if (!ok)
        velxfuzz::fault(QStringLiteral("cannot make the foreign home"));
    return home;
}

void prepareRun()
{
    QString const root = velxfuzz::scratchDir();
    g_foreignHome = makeForeignHome(root);
    velxfuzz::dropRoot();
    g_plainHome = root + QStringLiteral("/home");
    if (!QDir().mkpath(g_plainHome))
        velxfuzz::fault(QStringLiteral("cannot make the home folder"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    g_verbose = qEnvironmentVariableIntValue("VELX_FUZZ_VERBOSE") != 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Switched to nobody only now: the inputs have been read, with root's rights.
    if (g_plainHome.isEmpty())
        prepareRun();
    Input in;
    if (parse(data, size, in))
        check(in);
    return 0;
}
