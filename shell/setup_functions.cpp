/*
 * Holds the free helpers used by the setup window and pages. They cover byte-size arithmetic and
 * formatting, the install and restore directories derived from the program's own directory, a
 * system name read from the first line of "/etc/issue" and matched against package patterns,
 * HTML-to-console wrapping, directory write rights and dropping cached sudo credentials. The three
 * override getters hold function-local statics that start empty; while a value stays empty, each
 * helper reads the real source.
 */
#include "shell/setup_functions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <limits>

#include <sys/utsname.h>

namespace {

QString& appDirOverride()
{
    static QString dir;
    return dir;
}

QString& issuePathOverride()
{
    static QString path;
    return path;
}

QString& machineNameOverride()
{
    static QString name;
    return name;
}

QString appDir()
{
    const QString& dir = appDirOverride();
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

QString machineName()
{
    const QString& name = machineNameOverride();
    if (!name.isEmpty())
        return name;
    struct utsname info;
    // If uname fails, the name is empty, which getOSName treats as a machine other than i386, so
    // the run counts as 64-bit.
    if (uname(&info) != 0)
        return QString();
    return QString::fromLatin1(info.machine);
}

QStringList blankWords(QString const& text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString sizeText(double value, int decimals, char const* unit)
{
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(unit));
}

// The words of the first line of "/etc/issue"; a bare line end is no word.
QStringList issueWords(QFile& file)
{
    QStringList words = blankWords(QString::fromLatin1(file.readLine()));
    // readLine keeps the line end, so a first line that ends in a blank leaves a last word that is
    // only the line end; that word is dropped.
    if (!words.isEmpty() && words.last().trimmed().isEmpty())
        words.removeLast();
    return words;
}

QString distributionAndVersion(QStringList const& words)
{
    if (words.isEmpty())
        return QStringLiteral("Unidentified XX");
    // A "Welcome to X ..." line names the distribution in its third word. Examples: "Welcome to
    // Debian 10" gives "Debian 10", "CentOS release 7" skips "release" and gives "CentOS 7", and a
    // lone "Welcome" gives "Unidentified XX".
    const int at = words.first().startsWith(QLatin1String("Welcome")) ? 2 : 0;
    const QString distribution = at < words.size() ? words.at(at) : QStringLiteral("Unidentified");
    if (words.size() == 1)
        return distribution + QStringLiteral(" XX");
    int version = at + 1;
    if (version < words.size() && words.at(version).startsWith(QLatin1String("release"),
                                                               Qt::CaseInsensitive))
        ++version;
    return distribution + QLatin1Char(' ')
           + (version < words.size() ? words.at(version) : QStringLiteral("XX"));
}

// The nearest directory of path that exists; a relative path that runs out of
// components ends at the current directory.
QString nearestExistingDir(QString path)
{
    // Climbs one component at a time: for "/home/u/new/sub", with only "/home/u" existing, the
    // loop returns "/home/u". "/x" ends at "/" because the slash at index 0 keeps the root.
    while (!QFileInfo(path).isDir()) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return QStringLiteral(".");
        path = slash == 0 ? QStringLiteral("/") : path.left(slash);
    }
    return path;
}

} // namespace

qint64 addSizes(qint64 a, qint64 b)
{
    qint64 sum = 0;
    // Overflow can only happen when both operands have the same sign, so the sign of b tells which
    // end to stop at.
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

QString getSizeString(qint64 bytes)
{
    const double b = double(bytes);
    // Decimal units with one decimal below a hundred of a unit: 999 gives "999 B", 1500 gives "1.5
    // KB", 250000 gives "250 KB", 12345678 gives "12.3 MB". Negative counts fall in the bytes
    // branch.
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 100000)
        return sizeText(b / 1e3, 1, "KB");
    if (bytes < 1000000)
        return sizeText(b / 1e3, 0, "KB");
    if (bytes < 100000000)
        return sizeText(b / 1e6, 1, "MB");
    if (bytes < 1000000000)
        return sizeText(b / 1e6, 0, "MB");
    if (bytes < Q_INT64_C(100000000000))
        return sizeText(b / 1e9, 1, "GB");
    if (bytes < Q_INT64_C(1000000000000))
        return sizeText(b / 1e9, 0, "GB");
    return sizeText(b / 1e12, 1, "TB");
}

QString getAppFilePath(QString name)
{
    return appDir() + QLatin1Char('/') + name;
}

QString getSetupDir()
{
    QDir dir(appDir());
    dir.cdUp(); // stays put at the root
    QString path = dir.path();
    if (!path.isEmpty() && !path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // Only a parent directory named "velx-7.1" counts: "/opt/velx-7.1/bin" gives "/opt/velx-7.1/",
    // and any other layout gives an empty string.
    return path.endsWith(QLatin1String("velx-7.1/")) ? path : QString();
}

QString getRestoreDir(QString const& dir)
{
    const QString base = dir.isEmpty() ? getSetupDir() : dir;
    // An empty base gives an empty result, so no "restore/" path is formed relative to the current
    // directory.
    return base.isEmpty() ? QString() : base + QStringLiteral("restore/");
}

QString getOSName(bool force64)
{
    const QString& overridden = issuePathOverride();
    QFile file(overridden.isEmpty() ? QStringLiteral("/etc/issue") : overridden);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Unidentified XX 32-bit");
    const QString name = distributionAndVersion(issueWords(file));
    const bool bits32 = !force64 && machineName() == QLatin1String("i386");
    return name + (bits32 ? QStringLiteral(" 32-bit") : QStringLiteral(" 64-bit"));
}

int compareOSNames(QString const& os, QString const& pattern)
{
    const QStringList osWords = blankWords(os);
    const QStringList patternWords = blankWords(pattern);
    if (osWords.isEmpty() || patternWords.isEmpty())
        return 0;
    int count = 0;
    // Only the first three pattern words count; "*" matches any word, and every other word must be
    // a case-insensitive substring of the system word at the same place. Example: system "Debian
    // 10 64-bit" and pattern "debian * 64" give 2, while pattern "Ubuntu" gives -1.
    for (int i = 0; i < 3 && i < patternWords.size(); ++i) {
        const QString& word = patternWords.at(i);
        if (word == QLatin1String("*"))
            continue;
        // A system description without a word here cannot match a named one.
        if (i >= osWords.size() || !osWords.at(i).contains(word, Qt::CaseInsensitive))
            return -1;
        ++count;
    }
    return count;
}

QString html2plain(QString const& text, QString const& indent, int width)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    const QString brMark = QStringLiteral("{br}");
    QString plain = text.simplified();
    // Only the exact "<br>" spelling, in any case, becomes a line break; the marker sticks to the
    // preceding word so it survives the splitting. Other tags, "<br/>" among them, are removed by
    // the next line.
    plain.replace(QLatin1String("<br>"), brMark + QLatin1Char(' '), Qt::CaseInsensitive);
    plain.remove(tag);
    const QStringList words = blankWords(plain.simplified());

    QString out;
    int count = 0;
    for (int i = 0; i < words.size(); ++i) {
        const QString& word = words.at(i);
        // A word that would bring the line to width or beyond starts a new indented line; the
        // indent is not counted, so text after it may use the full width.
        if (count + word.size() >= width) {
            out += QLatin1Char('\n') + indent;
            count = 0;
        } else if (count > 0) {
            out += QLatin1Char(' ');
            ++count;
        }
        out += word;
        // After a word that ends in the marker, the indent is written at once, so once the marker
        // becomes "\n" the next word starts an indented line: "Hello<br>World" gives "Hello\n
        // World".
        if (word.endsWith(brMark) && i + 1 < words.size()) {
            out += indent;
            count = 0;
        } else {
            count += word.size();
        }
    }
    if (count > 0)
        out += QLatin1Char('\n');
    out.replace(brMark, QStringLiteral("\n"));
    return out;
}

int writeAccess(QString path)
{
    // A path that does not exist yet is judged by the directory that would hold it.
    const QFileInfo dir(nearestExistingDir(path));
    // The user permission bits describe the current user, and all three rights must be present.
    if (!dir.permission(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser))
        return 0;
    const QString owner = dir.owner();
    if (owner == QLatin1String("root"))
        return 1;
    if (owner == QString::fromLocal8Bit(qgetenv("USER")))
        return 3;
    return 2;
}

bool sudoMinusK()
{
    QProcess* sudo = new QProcess;
    sudo->start(QStringLiteral("sudo"), QStringList{QStringLiteral("-k")}, QIODevice::ReadWrite);
    // The credentials count as dropped only on a normal exit with code 0 within the first second;
    // a hung sudo is killed and given one more second before the object is deleted.
    const bool done = sudo->waitForFinished(1000);
    const bool ok = done && sudo->exitStatus() == QProcess::NormalExit && sudo->exitCode() == 0;
    if (!done) {
        sudo->kill();
        sudo->waitForFinished(1000);
    }
    delete sudo;
    return ok;
}

void setAppDirOverride(QString const& dir)
{
    appDirOverride() = dir;
}

void setIssuePathOverride(QString const& path)
{
    issuePathOverride() = path;
}

void setMachineNameOverride(QString const& name)
{
    machineNameOverride() = name;
}
