/*
 * Tests the setup helper functions: size text and saturating size sums, and paths under the
 * program directory plus the installation and restore directories above it. It also covers the OS
 * name read from an issue file and machine name, the OS pattern match, and HTML turned into
 * wrapped plain text. The last checks are the write-access judgement for a path and the call that
 * runs sudo -k. Overrides for the program directory, issue file path and machine name are
 * process-wide; tests set them, and cleanup() clears all three after every test function. The
 * write-access rows that run as another user start this same binary through setpriv, and main()
 * then runs in child mode to print one writeAccess result.
 */
#include "shell/setup_functions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <limits>
#include <unistd.h>

namespace {

// Marks a child run; main() checks for it before any Qt set-up, and writeAccessAsUser passes it
// right after the binary path.
const char* const writeAccessChild = "--write-access";

// True only when the open, a full write of every byte and the flush all succeed.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// Creates the path with all parents, then sets the mode and owner, with owner used as both user
// and group id, on the last directory only. Parents made by mkpath keep their defaults, and chown
// to another owner needs root.
bool makeDir(QString const& path, uid_t owner, QFile::Permissions permissions)
{
    return QDir().mkpath(path) && QFile::setPermissions(path, permissions)
           && chown(QFile::encodeName(path).constData(), owner, owner) == 0;
}

} // namespace

class TestSetupFunctions : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void sizeString_data();
    void sizeString();
    void sizeSums_data();
    void sizeSums();
    void appFilePath();
    void setupDir_data();
    void setupDir();
    void restoreDir();
    void osName_data();
    void osName();
    void compareOS_data();
    void compareOS();
    void plainText_data();
    void plainText();
    void writeAccessAsRoot();
    void writeAccessAsUser_data();
    void writeAccessAsUser();
    void sudoForget_data();
    void sudoForget();
};

// Runs after every test function, so an override set by one test cannot change the next; passing
// an empty QString drops each override.
void TestSetupFunctions::cleanup()
{
    setAppDirOverride(QString());
    setIssuePathOverride(QString());
    setMachineNameOverride(QString());
}

// Rows expect units in steps of 1000 up to TB, the largest, so 2^53 bytes shows as 9007.2 TB.
// Below 1000 the value prints as whole bytes, negatives too. The figure has one decimal while
// below 100 and none from 100 up.
void TestSetupFunctions::sizeString_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("0") << qint64(0) << "0 B";
    QTest::newRow("999") << qint64(999) << "999 B";
    QTest::newRow("-1") << qint64(-1) << "-1 B";
    QTest::newRow("-5000") << qint64(-5000) << "-5000 B";
    QTest::newRow("1000") << qint64(1000) << "1.0 KB";
    QTest::newRow("1499") << qint64(1499) << "1.5 KB";
    // 99999 is 99.999 KB, and the row expects 100.0 KB, so the one-decimal form follows the
    // unrounded value. Likewise 999999 stays 1000 KB and does not move up to MB.
    QTest::newRow("99999") << qint64(99999) << "100.0 KB";
    QTest::newRow("100000") << qint64(100000) << "100 KB";
    QTest::newRow("999999") << qint64(999999) << "1000 KB";
    QTest::newRow("10^6") << qint64(1000000) << "1.0 MB";
    QTest::newRow("10^8") << qint64(100000000) << "100 MB";
    QTest::newRow("10^9 - 1") << qint64(999999999) << "1000 MB";
    QTest::newRow("5 * 10^9") << Q_INT64_C(5000000000) << "5.0 GB";
    QTest::newRow("10^11") << Q_INT64_C(100000000000) << "100 GB";
    QTest::newRow("10^12") << Q_INT64_C(1000000000000) << "1.0 TB";
    QTest::newRow("2^53 bytes") << Q_INT64_C(9007199254740992) << "9007.2 TB";
}

void TestSetupFunctions::sizeString()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(getSizeString(bytes), expected);
}

void TestSetupFunctions::sizeSums_data()
{
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<qint64>("sum");

    qint64 const max = std::numeric_limits<qint64>::max();
    qint64 const min = std::numeric_limits<qint64>::min();
    // Two of these 18-digit sizes still sum exactly in qint64; the later rows probe each end of
    // the range and a mixed-sign sum.
    qint64 const listed = Q_INT64_C(999999999999999999);  // 18 digits
    QTest::newRow("small") << qint64(1000) << qint64(2500) << qint64(3500);
    QTest::newRow("two listed sizes") << listed << listed << Q_INT64_C(1999999999999999998);
    QTest::newRow("just fits") << max - 1 << qint64(1) << max;
    QTest::newRow("one over stops at the top") << max << qint64(1) << max;
    QTest::newRow("far over stops at the top") << max - 5 << max << max;
    QTest::newRow("below stops at the bottom") << min << qint64(-1) << min;
    QTest::newRow("a negative part") << qint64(10) << qint64(-25) << qint64(-15);
}

// Sums of listed sizes stop at the ends of the range instead of wrapping to a
// negative (or positive) total.
void TestSetupFunctions::sizeSums()
{
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(qint64, sum);
    QCOMPARE(addSizes(a, b), sum);
    // Both argument orders are checked, so the stopping at the range ends must not depend on which
    // operand overflows.
    QCOMPARE(addSizes(b, a), sum);
}

void TestSetupFunctions::appFilePath()
{
    // Without an override, paths are built from the running binary's directory.
    QCOMPARE(getAppFilePath("data/title.png"),
             QCoreApplication::applicationDirPath() + "/data/title.png");
    setAppDirOverride("/opt/velx-7.1/bin");
    QCOMPARE(getAppFilePath("tmp"), QString("/opt/velx-7.1/bin/tmp"));
    // An empty name still gets the separator, so the result is the directory, a slash and the name
    // joined plainly.
    QCOMPARE(getAppFilePath(""), QString("/opt/velx-7.1/bin/"));
}

// programDir is relative to a scratch tree (made on disk, as the walk up checks it).
void TestSetupFunctions::setupDir_data()
{
    QTest::addColumn<QString>("programDir");
    QTest::addColumn<QString>("expected");

    // Expected is the parent of the program directory, with a trailing slash, only when that
    // parent's name ends in velx-7.1 with exact case. The 7.10 name, upper case, the installation
    // itself and / all give an empty string.
    QTest::newRow("installed") << "opt/velx-7.1/bin" << "opt/velx-7.1/";
    QTest::newRow("trailing slash") << "opt/velx-7.1/bin/" << "opt/velx-7.1/";
    QTest::newRow("7.10") << "opt/velx-7.10/bin" << "";
    QTest::newRow("letter case") << "opt/VELX-7.1/bin" << "";
    QTest::newRow("program in the installation itself") << "opt/velx-7.1" << "";
    QTest::newRow("longer name ending the same") << "opt/xvelx-7.1/bin" << "opt/xvelx-7.1/";
    QTest::newRow("root") << "/" << "";
}

void TestSetupFunctions::setupDir()
{
    QFETCH(QString, programDir);
    QFETCH(QString, expected);
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const QString base = tree.path() + "/";
    QString dir = programDir;
    // Relative rows are built under the scratch tree, and a non-empty expectation gets the same
    // base; the root row is used as is.
    if (!dir.startsWith('/')) {
        dir = base + programDir;
        QVERIFY(QDir().mkpath(dir));
        if (!expected.isEmpty())
            expected = base + expected;
    }
    setAppDirOverride(dir);
    QCOMPARE(getSetupDir(), expected);
    // With an empty argument, the restore directory follows the setup directory as restore/ below
    // it, or is empty when there is none.
    QCOMPARE(getRestoreDir(QString()), expected.isEmpty() ? QString() : expected + "restore/");
}

void TestSetupFunctions::restoreDir()
{
    // An explicit installation directory just gets restore/ appended.
    QCOMPARE(getRestoreDir("/x/velx-7.1/"), QString("/x/velx-7.1/restore/"));
    // The test program does not live in an installation.
    QCOMPARE(getSetupDir(), QString());
    QCOMPARE(getRestoreDir(""), QString());
}

// A null issue means that the file cannot be read.
void TestSetupFunctions::osName_data()
{
    // Only the first line counts. A word before release, in any case, is the name and the word
    // after it the version. A line starting Welcome to skips those two words. Otherwise the first
    // two words are name and version. Words split at spaces only, so tabs and the line end stay
    // inside a word, and a missing version shows as XX.
    QTest::addColumn<QByteArray>("issue");
    QTest::addColumn<QString>("machine");
    QTest::addColumn<bool>("force64");
    QTest::addColumn<QString>("expected");

    const QString x64 = "x86_64";
    QTest::newRow("CentOS release") << QByteArray("CentOS release 6.10 (Final)\nKernel \\r\n")
                                    << x64 << false << "CentOS 6.10 64-bit";
    QTest::newRow("RELEASE any case") << QByteArray("Foo RELEASE 2 x\n") << x64 << false
                                      << "Foo 2 64-bit";
    QTest::newRow("Ubuntu") << QByteArray("Ubuntu 18.04.6 LTS \\n \\l\n\n") << x64 << false
                            << "Ubuntu 18.04.6 64-bit";
    QTest::newRow("Welcome") << QByteArray("Welcome to openSUSE 12.1 \"Asparagus\" - Kernel\n")
                             << x64 << false << "openSUSE 12.1 64-bit";
    QTest::newRow("single word keeps line end") << QByteArray("Arch\n") << x64 << false
                                                << "Arch\n XX 64-bit";
    QTest::newRow("version keeps line end") << QByteArray("Debian 12\n") << x64 << false
                                            << "Debian 12\n 64-bit";
    QTest::newRow("tab stays in its word") << QByteArray("Debian\tGNU 12 x\n") << x64 << false
                                           << "Debian\tGNU 12 64-bit";
    QTest::newRow("Latin-1") << QByteArray("D\xE9" "bian 12 x\n") << x64 << false
                             << QString::fromLatin1("D\xE9" "bian 12 64-bit");
    // An empty first line, or one that yields no name, gives Unidentified.
    QTest::newRow("empty line") << QByteArray("\nDebian 12\n") << x64 << false
                                << "Unidentified XX 64-bit";
    QTest::newRow("empty file") << QByteArray("") << x64 << false << "Unidentified XX 64-bit";
    QTest::newRow("Welcome alone") << QByteArray("Welcome\n") << x64 << false
                                   << "Unidentified XX 64-bit";
    QTest::newRow("Welcome to") << QByteArray("Welcome to\n") << x64 << false
                                << "Unidentified XX 64-bit";
    QTest::newRow("release last") << QByteArray("Fedora release\n") << x64 << false
                                  << "Fedora XX 64-bit";
    // In these rows only i386 gives 32-bit, and force64 overrides it; i686 counts as 64-bit.
    QTest::newRow("i386") << QByteArray("Debian 12 x\n") << "i386" << false << "Debian 12 32-bit";
    QTest::newRow("i386 forced") << QByteArray("Debian 12 x\n") << "i386" << true
                                 << "Debian 12 64-bit";
    QTest::newRow("i686") << QByteArray("Debian 12 x\n") << "i686" << false << "Debian 12 64-bit";
    // An unreadable issue file gives 32-bit even when force64 is set.
    QTest::newRow("unreadable") << QByteArray() << x64 << false << "Unidentified XX 32-bit";
    QTest::newRow("unreadable, forced") << QByteArray() << x64 << true
                                        << "Unidentified XX 32-bit";
}

void TestSetupFunctions::osName()
{
    QFETCH(QByteArray, issue);
    QFETCH(QString, machine);
    QFETCH(bool, force64);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("issue");
    // A null issue leaves the file uncreated, so the override points at a missing path.
    if (!issue.isNull())
        QVERIFY(writeFile(path, issue));
    setIssuePathOverride(path);
    setMachineNameOverride(machine);
    QCOMPARE(getOSName(force64), expected);
}

void TestSetupFunctions::compareOS_data()
{
    // Rows expect the number of leading os words matched by non-star pattern words, compared as
    // contained text in any case, such as cent in CentOS or BIT in 64-bit. A star matches any word
    // without counting, and only three pattern words count. A mismatch, or a named word past the
    // os words, gives -1. An empty os or a blank pattern gives 0.
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("expected");

    QTest::newRow("two named") << "Ubuntu 18.04 64-bit" << "ubuntu * 64" << 2;
    QTest::newRow("stars") << "Ubuntu 18.04 64-bit" << "* * *" << 0;
    QTest::newRow("mismatch") << "Ubuntu 18.04 64-bit" << "Debian * 64-bit" << -1;
    QTest::newRow("one word") << "CentOS 6.10 64-bit" << "CentOS" << 1;
    QTest::newRow("all three") << "CentOS 6.10 64-bit" << "cent 6.1 BIT" << 3;
    QTest::newRow("fourth word ignored") << "A B C" << "a b c nothing" << 3;
    QTest::newRow("same words, other order") << "A B C" << "b" << -1;
    QTest::newRow("extra blanks") << "  A   B C " << " * b " << 1;
    QTest::newRow("empty os") << "" << "Debian" << 0;
    QTest::newRow("empty pattern") << "A B C" << "  " << 0;
    QTest::newRow("pattern beyond os") << "A" << "a b" << -1;
    QTest::newRow("star beyond os") << "A" << "a *" << 1;
}

void TestSetupFunctions::compareOS()
{
    QFETCH(QString, os);
    QFETCH(QString, pattern);
    QFETCH(int, expected);
    QCOMPARE(compareOSNames(os, pattern), expected);
}

void TestSetupFunctions::plainText_data()
{
    // html2plain strips tags and turns br in any case into a line end followed by the indent.
    // Self-closing forms, lone angles and entities are left as they are. White space is
    // simplified, and the text wraps before a word that would pass the width. Non-empty output
    // ends with a line end.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");

    const QString word80(80, 'w');
    QTest::newRow("line break") << "Hello<br>World" << 72 << "Hello\n     World\n";
    QTest::newRow("break at the end") << "Word<br>" << 72 << "Word\n\n";
    // A word longer than the width starts on a fresh indented line, so the output opens with a
    // line end.
    QTest::newRow("long word") << word80 << 72 << "\n     " + word80 + "\n";
    QTest::newRow("empty") << "" << 72 << "";
    QTest::newRow("blanks only") << " \t\n " << 72 << "";
    QTest::newRow("tags removed") << "<b>bold</b> and <i>more</i>" << 72 << "bold and more\n";
    QTest::newRow("upper-case break") << "a<BR>b" << 72 << "a\n     b\n";
    QTest::newRow("self-closing is no break") << "a<br/>b <br />c" << 72 << "ab c\n";
    QTest::newRow("lone angle stays") << "a < b &amp; c" << 72 << "a < b &amp; c\n";
    QTest::newRow("white space simplified") << "  a\t\tb\n\nc  " << 72 << "a b c\n";
    QTest::newRow("wrap") << "aaaa bbbb cccc" << 10 << "aaaa bbbb\n     cccc\n";
    // Ten characters at width 10 fit on one line; eleven, in the next row, wrap.
    QTest::newRow("fills the width") << "aaaa bbbbb" << 10 << "aaaa bbbbb\n";
    QTest::newRow("one past the width") << "aaaa bbbbbb" << 10 << "aaaa\n     bbbbbb\n";
    // The break tag adds to the measured length, so at width 9 the row expects a wrap even before
    // the first word.
    QTest::newRow("break counts four") << "aaaaa<br>b" << 9 << "\n     aaaaa\n     b\n";
}

void TestSetupFunctions::plainText()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QString, expected);
    // The five-space indent is what every continuation line in the rows begins with.
    QCOMPARE(html2plain(text, "     ", width), expected);
}

// As root every directory is readable, writable and searchable: only the owner counts.
void TestSetupFunctions::writeAccessAsRoot()
{
    if (geteuid() != 0)
        QSKIP("needs root to give directories away");
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const QString mine = tree.filePath("home/user");
    // 0x7755 gives owner and user rwx and group and others r-x. The directory goes to uid 65534,
    // while the parents made by mkpath stay root-owned.
    QVERIFY(makeDir(mine, 65534, QFile::Permissions(0x7755)));
    QVERIFY(writeFile(mine + "/file", "x"));
    const QByteArray oldUser = qgetenv("USER");

    // USER decides the owned cases: the same directory gives 3 with USER nobody and 2 with USER
    // someone.
    qputenv("USER", "nobody");
    const int owned = writeAccess(mine + "/newdir/sub");
    // A path through an existing file still yields 3, the same as the owned directory that holds
    // the file.
    const int ownedFile = writeAccess(mine + "/file/sub"); // a file is no directory
    qputenv("USER", "someone");
    const int other = writeAccess(mine + "/newdir");
    // home was made by root, so a path under it gives 1, the same as a path directly under /.
    const int rootOwned = writeAccess(tree.filePath("home/new"));
    const int underRoot = writeAccess("/no-such-dir-velx-test");
    qputenv("USER", oldUser);

    QCOMPARE(owned, 3);
    QCOMPARE(ownedFile, 3);
    QCOMPARE(other, 2);
    QCOMPARE(rootOwned, 1);
    QCOMPARE(underRoot, 1);
}

// Each row makes dir (owner, mode) in a scratch tree and asks, as nobody with the
// given USER, about path below it.
void TestSetupFunctions::writeAccessAsUser_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<uint>("owner");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("expected");

    QTest::newRow("own home") << "home/user" << 65534u << 0755u << "home/user/newdir/sub"
                              << "nobody" << 3;
    QTest::newRow("own dir, other USER") << "home/user" << 65534u << 0755u << "home/user/x"
                                         << "someone" << 2;
    // As uid 65534, a root-owned 0755 directory gives 0 and a 0777 one gives 1. An owned directory
    // without search permission gives 0 even for its owner.
    QTest::newRow("root, not writable") << "opt" << 0u << 0755u << "opt/new" << "nobody" << 0;
    QTest::newRow("root, open to all") << "opt" << 0u << 0777u << "opt/new" << "nobody" << 1;
    QTest::newRow("own dir, not searchable") << "home/user" << 65534u << 0600u << "home/user/x"
                                             << "nobody" << 0;
    // An existing directory is judged itself, and the owned one gives 3 like a new path below it.
    QTest::newRow("existing dir itself") << "home/user" << 65534u << 0700u << "home/user"
                                         << "nobody" << 3;
    // An empty dir creates nothing. The last row stays relative and is judged in the child's
    // working directory.
    QTest::newRow("directly under the root") << "" << 0u << 0u << "/no-such-dir-velx-test"
                                             << "nobody" << 0;
    QTest::newRow("relative, judged in the working dir") << "" << 0u << 0u << "rel/new"
                                                         << "nobody" << 0;
}

void TestSetupFunctions::writeAccessAsUser()
{
    QFETCH(QString, dir);
    QFETCH(uint, owner);
    QFETCH(uint, mode);
    QFETCH(QString, path);
    QFETCH(QString, user);
    QFETCH(int, expected);
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run a child as nobody");

    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    // The scratch root must be searchable by others so the child can reach the directories below
    // it.
    QVERIFY(QFile::setPermissions(tree.path(), QFile::Permissions(0x7755)));
    if (!dir.isEmpty()) {
        // mode in octal to QFile's hex nibbles
        const QFile::Permissions perms(((mode >> 6) & 7) * 0x1100 | ((mode >> 3) & 7) * 0x10
                                       | (mode & 7));
        QVERIFY(makeDir(tree.filePath(dir), owner, perms));
    }
    // Only the rel/ row stays relative; every other relative path is placed under the scratch
    // tree.
    if (!path.startsWith('/'))
        path = path.startsWith("rel/") ? path : tree.filePath(path);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USER", user);
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(tree.path()); // root-owned 0755: nobody may not write it
    // setpriv switches to uid and gid 65534 with no extra groups, then runs this binary in child
    // mode on the path.
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                            QCoreApplication::applicationFilePath(), writeAccessChild, path});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);
    // The child prints a single number; the trimmed output is compared with it as text.
    QCOMPARE(QString::fromLatin1(child.readAllStandardOutput()).trimmed(),
             QString::number(expected));
}

// A stand-in "sudo" on PATH records its arguments and behaves as told.
void TestSetupFunctions::sudoForget_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("expected");

    QTest::newRow("succeeds") << QByteArray("exit 0") << true;
    QTest::newRow("fails") << QByteArray("exit 1") << false;
    // sleep 10 outlasts the 5-second limit checked below, so a false result in time shows that
    // sudoMinusK bounds its wait.
    QTest::newRow("hangs") << QByteArray("exec /bin/sleep 10") << false;
    // A null script puts no sudo on PATH at all.
    QTest::newRow("missing") << QByteArray() << false;
}

void TestSetupFunctions::sudoForget()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, expected);
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString args = bin.filePath("args");
    if (!script.isNull()) {
        const QString sudo = bin.filePath("sudo");
        // The script first records its arguments, so every row with a script can check that
        // exactly -k was passed, and then runs the row's line.
        QVERIFY(writeFile(sudo, "#!/bin/sh\necho \"$@\" > '" + args.toLocal8Bit() + "'\n"
                                    + script + "\n"));
        // 0x7700 makes the script readable, writable and executable for its owner only.
        QVERIFY(QFile::setPermissions(sudo, QFile::Permissions(0x7700)));
    }
    const QByteArray oldPath = qgetenv("PATH");
    // PATH holds only the scratch directory, so no other sudo can be found.
    qputenv("PATH", bin.path().toLocal8Bit());
    QElapsedTimer timer;
    timer.start();
    const bool result = sudoMinusK();
    const qint64 elapsed = timer.elapsed();
    // PATH is restored before any check that could return early.
    qputenv("PATH", oldPath);

    QCOMPARE(result, expected);
    QVERIFY2(elapsed < 5000, "the wait is bounded");
    if (!script.isNull()) {
        QFile recorded(args);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        QCOMPARE(recorded.readAll(), QByteArray("-k\n"));
    }
}

int main(int argc, char** argv)
{
    // Child mode for the permission cases: judge one path as the current user.
    if (argc == 3 && qstrcmp(argv[1], writeAccessChild) == 0) {
        // Runs before QCoreApplication exists and before QTest sees the arguments. Exit code 0
        // only says the child ran; the judgement is the printed number.
        std::printf("%d\n", writeAccess(QString::fromLocal8Bit(argv[2])));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestSetupFunctions test;
    // Records this source file's directory for QTest's test-data lookup.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_functions.moc"
