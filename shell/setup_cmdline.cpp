/*
 * Turns the raw argument vector into a CSetupOptions record and prints the version and usage
 * texts. It also places the Qt plugin directory relative to the program and turns a check or auto
 * run's outcome into an exit code and check-file text. Parser walks argv from index 1 and stops at
 * the first argument it does not know, or at "-version", by switching the action away from Run.
 * Once "-check-silent" or "-check-active" has set the mode, each later option is followed by a
 * two-argument look-ahead for "-timeout n".
 */
#include "shell/setup_cmdline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool same(const char* a, const char* b)
{
    return std::strcmp(a, b) == 0;
}

// Reads like atoi: leading blanks and a sign, digits up to the first other character,
// no digits give 0; out-of-range values are clamped.
int readTimeout(const char* text)
{
    // strtol rather than atoi so overlong input is defined: "12abc" gives 12, "abc" gives 0, and
    // "99999999999" gives LONG_MAX or LONG_MIN, which the bound then brings to INT_MAX or INT_MIN.
    const long value = std::strtol(text, nullptr, 10);
    return int(qBound(long(INT_MIN), value, long(INT_MAX)));
}

class Parser
{
public:
    Parser(int argc, char** argv) : argc(argc), argv(argv) {}

    CSetupOptions run()
    {
        // Index 0 is the program path; the loop ends at the last argument or as soon as an
        // argument turns the action into PrintVersion or PrintUsage.
        int i = 1;
        while (i < argc && options.action == CSetupOptions::Run)
            i = step(i);
        return options;
    }

private:
    // Examines argv[i]; returns the index of the next argument to examine.
    int step(int i)
    {
        const char* arg = argv[i];
        if (same(arg, "-version")) {
            options.action = CSetupOptions::PrintVersion;
            // Returning i unchanged is enough to stop, because the loop in run() ends once the
            // action is no longer Run.
            return i;
        }
        if (same(arg, "-uri")) {
            // A trailing "-uri" with nothing behind it leaves uri null and just moves on.
            if (i + 1 < argc)
                options.uri = argv[++i];
            return checkModeStep(i);
        }
        if (same(arg, "-check-silent")) {
            if (i + 1 < argc) {
                // A following argument that starts with '-' is taken as the next option, not as a
                // file name, so "-check-silent -timeout 500" writes no file.
                if (argv[i + 1][0] == '-')
                    options.checkFile = nullptr;
                else
                    options.checkFile = argv[++i];
            }
            options.mode = 2;
            // Example "-check-silent out.txt -timeout 500" (argc 5): checkFile becomes "out.txt"
            // with i at 2, lookAhead(2) sees argv[3] is "-timeout", sets the timeout to 500 and
            // returns 5, ending the walk.
            return lookAhead(i);
        }
        if (same(arg, "-check-active")) {
            options.mode = 3;
            return lookAhead(i);
        }
        if (same(arg, "-expert")) {
            options.expert = true;
            return checkModeStep(i);
        }
        if (same(arg, "-pre")) {
            options.prerelease = true;
            return checkModeStep(i);
        }
        if (same(arg, "-download-only")) {
            options.downloadOnly = true;
            return checkModeStep(i);
        }
        if (same(arg, "-stamp")) {
            if (i + 1 < argc)
                options.stamp = argv[++i];
            return checkModeStep(i);
        }
        if (same(arg, "-auto")) {
            options.mode = 4;
            // "-auto" skips the look-ahead, so a "-timeout" after it is read as an unknown option
            // and gives the usage text.
            return i + 1;
        }
        // Any argument not listed above, including a stray value, ends parsing with the usage
        // text.
        options.action = CSetupOptions::PrintUsage;
        return i;
    }

    int checkModeStep(int p)
    {
        // Options met after a check mode has already been set also get the look-ahead, so
        // "-check-active -expert -timeout 300" still reads the timeout.
        if (options.mode == 2 || options.mode == 3)
            return lookAhead(p);
        return p + 1;
    }

    // Two arguments behind p form a pair; only "-timeout n" means something.
    int lookAhead(int p)
    {
        // With fewer than two arguments left behind p, there is no pair to read, and parsing
        // resumes at the next argument.
        if (p + 2 >= argc)
            return p + 1;
        if (same(argv[p + 1], "-timeout"))
            options.timeout = readTimeout(argv[p + 2]);
        // The pair behind p is skipped even when its first word is not "-timeout".
        return p + 3;
    }

    int argc;
    char** argv;
    CSetupOptions options;
};

} // namespace

CSetupOptions parseCommandLine(int argc, char** argv)
{
    return Parser(argc, argv).run();
}

void printVersion()
{
    std::fputs("VELX 7.1 Package Manager v2.01 13/03/2019", stdout);
    std::fputs(" 64-bit\n", stdout);
    std::fflush(stdout);
}

void printInstructions(char* program)
{
    // '@' marks the places of the program path.
    static const char* const lines[] = {
        "",
        " VELX Package Manager",
        " ~~~~~~~~~~~~~~~~~~~~",
        "",
        " Usage:",
        " ",
        " In the following, square brackets denote optional argument, and",
        " arguments' order of appearance is fixed.",
        " ",
        " @ [-uri URI] [-stamp stamp]",
        " - instructs Package Manager to use given URI instead of the",
        " hardcoded one. The URI may be path to local directory with full",
        " update package",
        " ",
        " @ [-uri URI] [-expert] [-pre] [-stamp stamp]",
        " - starts Package Manager in graphical mode. If '-expert' keyword",
        " is given, Package Manager will show 'hidden' (on-hold) updates,",
        " which are issued prior public updates for testing",
        " ",
        " @ -version",
        " - prints Package Manager's version",
        " ",
        " @ [-uri URI] [-expert] [-pre] [-stamp stamp] -check-silent [filename [-timeout n]]",
        " - starts Package Manager in hidden mode. After finishing, file",
        " 'filename' will contain '-1' if internet connection cannot be",
        " established, and number of new updates and total number of",
        " updates otherwise. If timeout is specified, Package Manager will",
        " terminate after 'n' milliseconds",
        " ",
        " @ [-uri URI] [-expert] [-pre] [-stamp stamp] -check-active [-timeout n]",
        " - starts Package Manager in hidden mode, but turns it into",
        " graphical mode if new updates are found. If timeout is",
        " specified, Package Manager will terminate after 'n' milliseconds,",
        " unless progressed into the active (graphical) mode",
        "",
        " @ [-uri URI] [-expert] [-pre] [-stamp stamp] -auto",
        " - starts Package Manager in auto mode, which is checking for new",
        " updates and installing new ones in non-graphical mode.",
        "",
        " @ [-uri URI] [-expert] [-pre] [-stamp stamp] -download-only",
        " - starts Package Manager in download-only, which is used in a wrapper",
        " script, where changes are applied in a separate process,",
    };
    for (const char* line : lines) {
        // Only the first '@' of a line is replaced; the part before it is written by length
        // because the line itself cannot be cut.
        const char* at = std::strchr(line, '@');
        if (at) {
            std::fwrite(line, 1, size_t(at - line), stdout);
            std::fputs(program, stdout);
            std::fputs(at + 1, stdout);
        } else {
            std::fputs(line, stdout);
        }
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

QString libraryPathFor(QString const& program, QString const& workingDir)
{
    // A path starting with '.' is made absolute from the working directory: "./velxpm" under
    // "/opt/velx-7.1/bin" gives "/opt/velx-7.1/bin/velxpm", and then
    // "/opt/velx-7.1/bin/../QtPlugins".
    QString path = program;
    if (path.startsWith('.')) {
        if (workingDir.isEmpty())
            path.clear();
        else
            path = workingDir + "/" + (path.startsWith("./") ? path.mid(2) : path);
    }
    if (path.startsWith('/')) {
        int cut = path.lastIndexOf('/');
        if (cut < 0)
            cut = path.lastIndexOf('\\');
        return path.left(cut + 1) + "../QtPlugins";
    }
    // A bare name such as "velxpm" has no directory to work from, so the VELX environment variable
    // decides; when it is unset, the result is an empty path.
    const QByteArray velx = qgetenv("VELX");
    if (velx.isNull())
        return QString();
    return QString::fromLocal8Bit(velx) + "/QtPlugins";
}

void setLibraryPaths(char* program)
{
    // Replaces Qt's whole plugin search list with this one entry, which may be empty.
    QCoreApplication::setLibraryPaths(
        QStringList{libraryPathFor(QString::fromLocal8Bit(program), QDir::currentPath())});
}

int checkExitCode(bool failed, bool expired, int nNew)
{
    // 255 and 254 are kept for a failed and an expired run, so a count of new updates is capped at
    // 253: 300 new updates exit with 253.
    if (failed)
        return 255;
    if (expired)
        return 254;
    return nNew < 254 ? nNew : 253;
}

QByteArray checkFileText(bool failed, bool expired, int nNew, int nTotal)
{
    if (failed)
        return "-1";
    // An expired run still reports the total: a timeout with 10 updates listed writes "254 10",
    // while a finished run with 3 new of 10 writes "3 10".
    if (expired)
        return "254 " + QByteArray::number(nTotal);
    return QByteArray::number(nNew) + " " + QByteArray::number(nTotal);
}

// A plain file on purpose: the caller may hand a FIFO or a file it watches.
bool writeCheckFile(const char* fileName, QByteArray const& text)
{
    // An empty name cannot be opened; QFile would say so on standard error.
    if (!fileName || !*fileName)
        return false;
    QFile file(QFile::decodeName(fileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write fails, and checking the error after close() also catches a failure while the
    // buffered data is flushed.
    const bool written = file.write(text) == text.size();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}
