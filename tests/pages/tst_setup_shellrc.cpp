/*
 * Checks how CSetupShellRc adds a line that sources the velx set-up script to shell start-up
 * files, how it quotes that line, how it scans the usual start-up files, how it clears temporary
 * files and package prefixes, and how cleanDir empties a folder. init gives each test function and
 * data row a new temporary folder and points HOME at it. Tests that need a file size limit or
 * another user start this same binary again with editChild and four more arguments; main sends
 * such a run to runEditChild, which prints "report:" and "result:" lines that the parent searches.
 * Expected file contents are built from shLine, cshLine and marker, so every row uses the same
 * bytes.
 */
#include "pages/setup_compdata.h"
#include "pages/setup_package.h"
#include "pages/setup_shellrc.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// When argv[1] holds this flag, main runs runEditChild instead of the tests. Callers put home
// folder, installation folder, start-up file name and size limit after it, which makes argc
// exactly 6.
char const* const editChild = "--edit-rc-file";
// The installation folder given to every edit; shLine and cshLine spell out the quoted lines
// expected for this folder.
QString const velx = QStringLiteral("/opt/suite/velx-7.1");

// The sh set-up line expected for velx, in single quotes and ending in "\n"; an edit writes it
// right after marker().
QByteArray shLine()
{
    return QByteArrayLiteral(". '/opt/suite/velx-7.1/bin/velx.setup-sh'\n");
}

// The comment line that an edit writes just above each line it adds. An added line is therefore
// always expected as marker() + shLine(), or marker() + cshLine().
QByteArray marker()
{
    return QByteArrayLiteral("# Added by VELX package manager:\n");
}

// The csh form of shLine: the same quoted path, run with "source" and ending in velx.setup-csh.
QByteArray cshLine()
{
    return QByteArrayLiteral("source '/opt/suite/velx-7.1/bin/velx.setup-csh'\n");
}

// chopped(1) drops only the last byte, so the input must end in a single "\n". For example ". x\n"
// becomes ". x\r\n".
QByteArray crlf(QByteArray const& line)
{
    return line.chopped(1) + "\r\n";
}

// Child mode: edits one start-up file, with an optional file size limit (a full disk).
int runEditChild(char** argv)
{
    // argv[2] to argv[5] are home folder, installation folder, start-up file name and size limit,
    // as the parent passed them. A limit of "-1" means no limit is set.
    long const limit = std::atol(argv[5]);
    if (limit >= 0) {
        // A write past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the
        // signal ignored, the write fails with an error instead, so editRcFile sees a full disk
        // and the child still prints its result.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        // The soft and hard limits are set to the same value. Limit 0 lets no byte be written.
        // Limit 40 lets a write begin and then stop partway.
        rl.rlim_cur = rl.rlim_max = rlim_t(limit);
        // The parent expects exit code 0, so a limit that cannot be set shows up as a failed exit
        // code check rather than as a wrong result.
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 3;
    }
    // Prints each reported line with a "report:" prefix, so the parent can look for text such as
    // "report:m  " followed by the path.
    auto const report = [](QString const& line) {
        std::printf("report:%s\n", line.toLocal8Bit().constData());
    };
    QString const rcName = QString::fromLocal8Bit(argv[4]);
    // Any name containing "csh" (".cshrc", ".tcshrc") gets the "source" command and the csh
    // script; every other name gets "." and sh.
    bool const csh = rcName.contains(QLatin1String("csh"));
    int const r = CSetupShellRc::editRcFile(QString::fromLocal8Bit(argv[2]),
                                            QString::fromLocal8Bit(argv[3]), rcName,
                                            csh ? QStringLiteral("source") : QStringLiteral("."),
                                            csh ? QStringLiteral("csh") : QStringLiteral("sh"),
                                            false, report);
    // The child always exits 0 once the edit has run, so the parent learns the outcome only from
    // this line, for example "result:" followed by the Failed value.
    std::printf("result:%d\n", r);
    return 0;
}

// Returns an empty array when the file cannot be opened, so a missing file and an empty file read
// the same. Tests use exists() to tell them apart.
QByteArray readAll(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Succeeds only if every byte was written and flushed. Truncate makes an existing file hold
// exactly the data afterwards.
bool writeFile(QString const& path, QByteArray const& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(data) == data.size() && file.flush();
}

// Uses lstat, so a symbolic link counts as present even when its target is missing. This lets
// tests check that a link itself was kept or removed.
bool exists(QString const& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// Qt Test object. Each private slot is a test function, and each *_data slot supplies the rows of
// the function with the same name.
class TestSetupShellRc : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and every data row, so each row starts with an empty home
    // folder and an empty report.
    void init();
    void setupLineQuoting_data();
    void setupLineQuoting();
    void editRcFile_data();
    void editRcFile();
    void refusesFolderWithLineEnd();
    void keepsModeAndOwner();
    void editsLinkTarget();
    void refusedWrites_data();
    void refusedWrites();
    void foreignGroup_data();
    void foreignGroup();
    void scanRcFiles();
    void clearTemporaryFiles_data();
    void clearTemporaryFiles();
    void packagePrefixes();
    void clearLeavesDirectoriesAndLinkTargets();
    void cleanDirRefusals_data();
    void cleanDirRefusals();
    void cleanDirEmptiesWithoutFollowingLinks();

private:
    QString home() const { return m_home->path(); }
    // Holds the current temporary home folder. Replacing it in init destroys the previous
    // QTemporaryDir, which removes that folder by default.
    std::unique_ptr<QTemporaryDir> m_home;
    // Collects the lines that the functions under test pass to the report callbacks given by the
    // tests.
    QStringList m_report;
};

void TestSetupShellRc::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // HOME points at the temporary folder, so cleanDirRefusals, which expects the home folder to
    // be refused, sees the folder the test uses.
    qputenv("HOME", QFile::encodeName(home()));
    m_report.clear();
}

// The line must run as written by a real shell: the folder reaches it whole.
void TestSetupShellRc::setupLineQuoting_data()
{
    QTest::addColumn<QString>("folder");
    // Each folder must reach a real /bin/sh as one unchanged argument, whatever quotes, blanks,
    // backslashes or "$" it holds.
    QTest::newRow("plain") << "/opt/velx-7.1";
    QTest::newRow("quote") << "/tmp/it's/velx-7.1";
    QTest::newRow("blanks and quotes") << "/tmp/a 'b' c/velx-7.1";
    // If the quoting let the shell expand "$(...)", touch would create "pwned" in the working
    // directory, and the backquoted id would change the printed text.
    QTest::newRow("command substitution") << "/tmp/$(touch pwned)`id`/velx-7.1";
    QTest::newRow("backslash and dollar") << "/tmp/x\\'$HOME/velx-7.1";
    QTest::newRow("non-Latin-1") << QString::fromUtf8("/tmp/\xd0\x9f\xc3\xa9/velx-7.1");
}

void TestSetupShellRc::setupLineQuoting()
{
    QFETCH(QString, folder);
    // The command "printf %s" takes the place of "." or "source". Running the line then prints its
    // quoted argument instead of sourcing it, so the test sees exactly what the shell received.
    QByteArray const line = CSetupShellRc::setupLine(folder, QStringLiteral("printf %s"),
                                                     QStringLiteral("sh"));
    QVERIFY(line.endsWith('\n'));
    QProcess sh;
    sh.setWorkingDirectory(home());
    // The whole line is the script for "sh -c"; its trailing "\n" only ends the command.
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLocal8Bit(line)});
    QVERIFY(sh.waitForFinished());
    // The printed text must equal the folder plus "/bin/velx.setup-sh", character for character.
    QCOMPARE(QString::fromLocal8Bit(sh.readAllStandardOutput()),
             folder + QStringLiteral("/bin/velx.setup-sh"));
    // The working directory is the home folder, so a command substitution that ran would have left
    // a "pwned" file there.
    QVERIFY(!exists(home() + QStringLiteral("/pwned")));
}

void TestSetupShellRc::editRcFile_data()
{
    QTest::addColumn<QString>("rcName");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("oldBack");   // null: no ".back" before
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("modified");

    // A null array. For oldBack it means no ".back" is written before the edit; for after it is
    // only used when the file is absent.
    QByteArray const none;
    QByteArray const csh = "source '/opt/suite/velx-7.1/bin/velx.setup-csh'\n";
    QByteArray const other = ". /home/u/velx-7.0/bin/velx.setup-sh\n";
    QByteArray const added = marker() + shLine();

    // A missing file is examined, not created, and no ".back" appears.
    QTest::newRow("no file") << ".bashrc" << false << none << none << none << false;
    // QByteArray("") is empty but not null, so the check at the end expects a ".back" that exists
    // and holds zero bytes.
    QTest::newRow("empty file") << ".bashrc" << true << QByteArray("") << none << added << true;
    // A missing line end on the last line is added before the marker, so the new line starts on a
    // line of its own.
    QTest::newRow("last line without line end")
        << ".bashrc" << true << QByteArray("alias ll='ls -l'") << none
        << QByteArray("alias ll='ls -l'\n") + added << true;
    // When the exact line is present, the file is only examined and no ".back" is written.
    QTest::newRow("line present")
        << ".bashrc" << true << QByteArray("a=1\n") + shLine() + "b=2\n" << none
        << QByteArray("a=1\n") + shLine() + "b=2\n" << false;
    // An unchanged file leaves an older ".back" as it was.
    QTest::newRow("line present, old back kept")
        << ".bashrc" << true << shLine() << QByteArray("older\n") << shLine() << false;
    // A line sourcing another release's script gets "#" at its start, the new line is appended,
    // and ".back" is replaced by the file as it was before the edit.
    QTest::newRow("other release commented out, back replaced")
        << ".bashrc" << true << QByteArray("x=1\n") + other << QByteArray("older\n")
        << QByteArray("x=1\n#") + other + added << true;
    // Leading blanks and ":" before "." still match. The "#" goes at the very start of the line,
    // before the blanks; trailing arguments do not stop the match.
    QTest::newRow("other folder, colon form")
        << ".bashrc" << true << QByteArray("  :. '/srv/velx-6.5.2/bin/velx.setup-sh' arg\n")
        << none << QByteArray("#  :. '/srv/velx-6.5.2/bin/velx.setup-sh' arg\n") + added
        << true;
    // Of two identical set-up lines, the first stays and the second is commented out. Nothing is
    // appended, because one line is still active.
    QTest::newRow("second copy commented out")
        << ".bashrc" << true << shLine() + shLine() << none << shLine() + "#" + shLine()
        << true;
    // A line that already starts with "#" is no match, so it is left alone and the new line is
    // added.
    QTest::newRow("already commented stays")
        << ".bashrc" << true << QByteArray("#") + other << none
        << QByteArray("#") + other + added << true;
    // Without its final "\n" the line does not count as present. It is commented out, "\n" is
    // added after it, and the new line follows.
    QTest::newRow("equal last line without line end")
        << ".bashrc" << true << shLine().chopped(1) << none
        << QByteArray("#") + shLine().chopped(1) + "\n" + added << true;
    // A path with a blank in it never matches, so that line stays active beside the new one.
    QTest::newRow("blank in path never matches")
        << ".bashrc" << true << QByteArray(". /my dir/velx-7.0/bin/velx.setup-sh\n") << none
        << QByteArray(". /my dir/velx-7.0/bin/velx.setup-sh\n") + added << true;
    // "velx-7", with a one-character release, is not taken for another release's line.
    QTest::newRow("one-character release never matches")
        << ".bashrc" << true << QByteArray(". /a/velx-7/bin/velx.setup-sh\n") << none
        << QByteArray(". /a/velx-7/bin/velx.setup-sh\n") + added << true;
    // The explicit length 9 keeps the NUL byte inside the data. Bytes of unrelated lines, "\r"
    // included, come through unchanged.
    QTest::newRow("carriage returns and NUL bytes kept")
        << ".bashrc" << true << QByteArray("a=1\r\nb\0c\n", 9) << none
        << QByteArray("a=1\r\nb\0c\n", 9) + added << true;
    // A set-up line ending in "\r\n" counts as present, so the file is left unchanged.
    QTest::newRow("CRLF set-up line counts as present")
        << ".bashrc" << true << QByteArray("a=1\r\n") + crlf(shLine()) + "b=2\r\n" << none
        << QByteArray("a=1\r\n") + crlf(shLine()) + "b=2\r\n" << false;
    // The first CRLF copy stays. Later copies, whether they end in CRLF or LF, get "#" and keep
    // their own line ends.
    QTest::newRow("CRLF second copy commented out, first kept")
        << ".bashrc" << true << crlf(shLine()) + crlf(shLine()) + shLine() << none
        << crlf(shLine()) + "#" + crlf(shLine()) + "#" + shLine() << true;
    // The trailing blank "\r\n" line stays, and the new lines follow it with plain "\n" ends.
    QTest::newRow("CRLF other release commented out, bytes kept")
        << ".bashrc" << true << QByteArray("x=1\r\n") + crlf(other) + "\r\n" << none
        << QByteArray("x=1\r\n#") + crlf(other) + "\r\n" + added << true;
    QTest::newRow("CRLF csh set-up line counts as present")
        << ".cshrc" << true << crlf(csh) << none << crlf(csh) << false;
    // A lone "\r" at the end of the file is not a line end. The line is commented out and "\n" is
    // added after the "\r".
    QTest::newRow("carriage return without line end does not count")
        << ".bashrc" << true << shLine().chopped(1) + "\r" << none
        << QByteArray("#") + shLine().chopped(1) + "\r\n" + added << true;
    // "\r\r\n" is more than one carriage return, so the line does not count; its bytes are kept
    // after the "#".
    QTest::newRow("two carriage returns do not count")
        << ".bashrc" << true << shLine().chopped(1) + "\r\r\n" << none
        << QByteArray("#") + shLine().chopped(1) + "\r\r\n" + added << true;
    // In a csh file, "source" lines of other releases match, and the csh line is added after the
    // marker.
    QTest::newRow("csh file")
        << ".cshrc" << true << QByteArray("source /x/velx-7.0.1/bin/velx.setup-csh\n") << none
        << QByteArray("#source /x/velx-7.0.1/bin/velx.setup-csh\n") + marker() + csh << true;
}

void TestSetupShellRc::editRcFile()
{
    QFETCH(QString, rcName);
    QFETCH(bool, present);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, oldBack);
    QFETCH(QByteArray, after);
    QFETCH(bool, modified);

    QString const f = home() + QLatin1Char('/') + rcName;
    if (present)
        QVERIFY(writeFile(f, before));
    if (!oldBack.isNull())
        QVERIFY(writeFile(f + ".back", oldBack));
    // Only the exact name ".cshrc" takes the csh form here, whereas runEditChild tests for "csh"
    // anywhere in the name.
    bool const csh = rcName == QLatin1String(".cshrc");
    int const result = CSetupShellRc::editRcFile(
        home(), velx, rcName, csh ? QStringLiteral("source") : QStringLiteral("."),
        csh ? QStringLiteral("csh") : QStringLiteral("sh"), false,
        [this](QString const& line) { m_report << line; });

    QCOMPARE(result, int(modified ? CSetupShellRc::Modified : CSetupShellRc::Examined));
    // Exactly one report line per call: "m  " when modified or "e  " when examined, followed by
    // the full path.
    QCOMPARE(m_report, QStringList{QString(modified ? "m  " : "e  ") + f});
    QCOMPARE(exists(f), present);
    if (present)
        QCOMPARE(readAll(f), after);
    // After a change, ".back" holds the bytes from before the edit. Otherwise any earlier ".back"
    // is untouched and may be absent (null).
    QByteArray const back = modified ? before : oldBack;
    QCOMPARE(exists(f + ".back"), !back.isNull());
    if (!back.isNull())
        QCOMPARE(readAll(f + ".back"), back);
    // The home folder may hold only the start-up file and its ".back", which shows no temporary
    // file was left. For the "no file" row the count is 0 + 0 = 0.
    QCOMPARE(QDir(home()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
             int(present) + int(!back.isNull()));
}

// Its set-up line would span two lines, never be found again, and be added by every edit.
void TestSetupShellRc::refusesFolderWithLineEnd()
{
    QString const f = home() + "/.bashrc";
    QByteArray const before = ". /home/u/velx-7.0/bin/velx.setup-sh\n";
    QVERIFY(writeFile(f, before));
    // The folder contains "\n", and the call must return Failed before anything is written.
    QCOMPARE(int(CSetupShellRc::editRcFile(home(), "/opt/a\nb/velx-7.1", ".bashrc", ".", "sh",
                                           false, [this](QString const& line) { m_report << line; })),
             int(CSetupShellRc::Failed));
    // The first report still announces the examination; the second gives the reason the file was
    // not changed.
    QCOMPARE(m_report.value(0), "e  " + f);
    QVERIFY(m_report.value(1).startsWith(f + " was left unchanged: "));
    QCOMPARE(readAll(f), before);
    QVERIFY(!exists(f + ".back"));
}

void TestSetupShellRc::keepsModeAndOwner()
{
    QString const f = home() + "/.zshrc";
    QVERIFY(writeFile(f, "x=1\n"));
    QByteArray const name = QFile::encodeName(f);
    // 0640 is an uncommon mode, so a rewrite that fell back to default permissions would show.
    QVERIFY(::chmod(name.constData(), 0640) == 0);
    // Only root can hand the file to another owner. For other users the owner and group stay as
    // the test created them, and the checks compare against those.
    if (velxtest::Unprivileged::isRoot())
        QVERIFY(::chown(name.constData(), 65534, 65534) == 0);
    struct stat before;
    QVERIFY(::stat(name.constData(), &before) == 0);

    QCOMPARE(int(CSetupShellRc::editRcFile(home(), velx, ".zshrc", ".", "sh", false,
                                           [](QString const&) {})),
             int(CSetupShellRc::Modified));
    // Both the edited file and the new ".back" must carry the file's earlier permission bits,
    // owner and group.
    for (QString const& path : {f, f + ".back"}) {
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(st.st_uid, before.st_uid);
        QCOMPARE(st.st_gid, before.st_gid);
    }
}

void TestSetupShellRc::editsLinkTarget()
{
    QVERIFY(QDir(home()).mkdir("dotfiles"));
    QString const target = home() + "/dotfiles/bashrc";
    QVERIFY(writeFile(target, "x=1\n"));
    // The link target is relative, so it resolves from the home folder to dotfiles/bashrc.
    QVERIFY(QFile::link("dotfiles/bashrc", home() + "/.bashrc"));

    QCOMPARE(int(CSetupShellRc::editRcFile(home(), velx, ".bashrc", ".", "sh", false,
                                           [](QString const&) {})),
             int(CSetupShellRc::Modified));
    QFileInfo const link(home() + "/.bashrc");
    // The link must still be a link to the same target, not replaced by a regular file.
    QVERIFY(link.isSymLink());
    QCOMPARE(link.symLinkTarget(), target);
    QCOMPARE(readAll(target), QByteArray("x=1\n") + marker() + shLine());
    // ".back" is written beside the target file, not beside the link.
    QCOMPARE(readAll(target + ".back"), QByteArray("x=1\n"));
    QVERIFY(!exists(home() + "/.bashrc.back"));
}

// Writes that cannot be done leave the start-up file and its ".back" as they were; a
// read-only file in a writable folder is edited and stays read-only.
void TestSetupShellRc::refusedWrites_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<int>("homeMode");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("sizeLimit");   // -1: none
    QTest::addColumn<int>("result");

    // A read-only file in a writable folder is still edited; the mode check later expects it to
    // stay 0444.
    QTest::newRow("read-only file") << true << 0755 << 0444 << -1 << int(CSetupShellRc::Modified);
    // Mode 0200 lets the owner write but not read, so the file can only be reported as examined
    // and stays untouched.
    QTest::newRow("unreadable file") << true << 0755 << 0200 << -1 << int(CSetupShellRc::Examined);
    // In a folder with mode 0555 no new file can be made, so the edit fails and leaves everything
    // as it was.
    QTest::newRow("read-only home") << true << 0555 << 0644 << -1 << int(CSetupShellRc::Failed);
    // good is 51 bytes, so a 40-byte limit stops even the ".back" copy partway. These rows run as
    // the test user through QProcess.
    QTest::newRow("full disk") << false << 0755 << 0644 << 40 << int(CSetupShellRc::Failed);
    // With a limit of 0, not a single byte can be written.
    QTest::newRow("full disk at once") << false << 0755 << 0644 << 0 << int(CSetupShellRc::Failed);
}

void TestSetupShellRc::refusedWrites()
{
    QFETCH(bool, asNobody);
    QFETCH(int, homeMode);
    QFETCH(int, fileMode);
    QFETCH(int, sizeLimit);
    QFETCH(int, result);
    // Rows that need another user are skipped when Unprivileged cannot run a child that way.
    if (asNobody && !velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run a child as nobody");

    QByteArray const good = "alias ll='ls -l'\n. /old/velx-7.0/bin/velx.setup-sh\n";
    QByteArray const older = "older contents\n";
    QString const tree = home() + "/tree";
    QString const h = tree + "/home";
    QVERIFY(QDir().mkpath(h));
    QString const f = h + "/.bashrc";
    QVERIFY(writeFile(f, good));
    QVERIFY(writeFile(f + ".back", older));
    // QTemporaryDir makes its folder accessible only to its owner. Both levels are opened to 0755
    // so a child running as another user can reach h.
    for (QString const& path : {home(), tree})
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    if (asNobody) {
        // The folder and both files are handed to 65534 for the rows run through Unprivileged.
        for (QString const& path : {h, f, f + ".back"})
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    QVERIFY(::chmod(QFile::encodeName(f).constData(), mode_t(fileMode)) == 0);
    // The folder mode is set last, after the file's, so a 0555 folder is already in place when the
    // child runs.
    QVERIFY(::chmod(QFile::encodeName(h).constData(), mode_t(homeMode)) == 0);

    // Five arguments after the program name, so the child's argc is 6, which main checks.
    QStringList const args{editChild, h, velx, ".bashrc", QString::number(sizeLimit)};
    QString output;
    if (asNobody) {
        auto const r = velxtest::Unprivileged::run(QCoreApplication::applicationFilePath(), args,
                                                   tree);
        QCOMPARE(r.exitCode, 0);
        output = r.output;
    } else {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), args);
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitCode(), 0);
        output = QString::fromLocal8Bit(child.readAll());
    }
    // Write access is given back before the checks, so the temporary tree can be removed
    // afterwards whatever the row set.
    QVERIFY(::chmod(QFile::encodeName(h).constData(), 0755) == 0);
    // On a mismatch the child's whole output is printed, including its report lines.
    QVERIFY2(output.contains(QStringLiteral("result:%1").arg(result)), qPrintable(output));

    bool const done = result == CSetupShellRc::Modified;
    // After a successful edit, the other release's line is commented out and marker plus set-up
    // line are appended. Every other outcome must leave good byte for byte.
    QCOMPARE(readAll(f), done ? QByteArray("alias ll='ls -l'\n#. /old/velx-7.0/bin/velx.setup-sh\n")
                                    + marker() + shLine()
                              : good);
    // ".back" is replaced only by a successful edit; a failed or skipped one keeps older.
    QCOMPARE(readAll(f + ".back"), done ? good : older);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(f).constData(), &st) == 0);
    // The permission bits must come through unchanged, so the "read-only file" row still ends at
    // 0444.
    QCOMPARE(int(st.st_mode & 07777), fileMode);
    // Exactly these two entries may remain, which shows no half-written temporary file was left
    // behind.
    QCOMPARE(QDir(h).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{".bashrc", ".bashrc.back"}));
    // A failed run must also report the reason, as refusesFolderWithLineEnd checks for the
    // non-child call.
    if (result == CSetupShellRc::Failed)
        QVERIFY2(output.contains(QStringLiteral("was left unchanged")), qPrintable(output));
}

// A file of the user's with a group the user is not in: a new file could not carry the
// group, so the file is rewritten where it is, once ".back" is whole. The ".back" gets
// the user's group, which is given no more than everyone had.
void TestSetupShellRc::foreignGroup_data()
{
    QTest::addColumn<QString>("rcName");
    QTest::addColumn<int>("homeMode");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("sizeLimit");   // -1: none
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("backMode");    // -1: the old ".back" stays
    QTest::addColumn<bool>("backDir");    // a directory has the name of ".back"

    int const modified = CSetupShellRc::Modified;
    int const failed = CSetupShellRc::Failed;
    // Everyone could read the 0644 file, so the new ".back" may be 0644 as well.
    QTest::newRow("bashrc") << ".bashrc" << 0755 << 0644 << -1 << modified << 0644 << false;
    QTest::newRow("cshrc") << ".cshrc" << 0755 << 0644 << -1 << modified << 0644 << false;
    // Only the group could read the 0640 file. Group read is not passed on to the user's own
    // group, so ".back" becomes 0600.
    QTest::newRow("group-only read") << ".bashrc" << 0755 << 0640 << -1 << modified << 0600
                                     << false;
    // The file's mode stays 0444 after the in-place rewrite, and ".back" gets 0444 too.
    QTest::newRow("read-only file") << ".bashrc" << 0755 << 0444 << -1 << modified << 0444
                                    << false;
    // A 0555 folder does not let ".back" be written, so the old ".back" and the file both stay as
    // they were.
    QTest::newRow("back cannot be written") << ".bashrc" << 0555 << 0644 << -1 << failed << -1
                                            << false;
    // The new ".back" is written whole and only its rename fails.
    QTest::newRow("back is a directory") << ".bashrc" << 0755 << 0644 << -1 << failed << -1
                                         << true;
    // 90 lies between the 51 bytes of good and the 127 of the sh form of edited. ".back" is
    // written whole, the rewrite in place is cut off, and the old bytes are written back. 0664
    // gives others read only, so ".back" gets 0644.
    QTest::newRow("rewrite fails, old bytes put back")
        << ".bashrc" << 0755 << 0664 << 90 << failed << 0644 << false;
}

void TestSetupShellRc::foreignGroup()
{
    QFETCH(QString, rcName);
    QFETCH(int, homeMode);
    QFETCH(int, fileMode);
    QFETCH(int, sizeLimit);
    QFETCH(int, result);
    QFETCH(int, backMode);
    QFETCH(bool, backDir);
    if (!velxtest::Unprivileged::available())
        QSKIP("needs root and setpriv to run a child as nobody");

    bool const csh = rcName == QLatin1String(".cshrc");
    QByteArray const good = csh ? QByteArray("set x=1\nsource /old/velx-7.0/bin/velx.setup-csh\n")
                                : QByteArray("alias ll='ls -l'\n. /old/velx-7.0/bin/velx.setup-sh\n");
    QByteArray const edited = csh ? QByteArray("set x=1\n#source /old/velx-7.0/bin/velx.setup-csh\n")
                                        + marker() + cshLine()
                                  : QByteArray("alias ll='ls -l'\n#. /old/velx-7.0/bin/velx.setup-sh\n")
                                        + marker() + shLine();
    // The size limit must let ".back" (a copy of good) be written whole and stop the rewrite; the
    // assertion guards the row's numbers.
    QVERIFY(sizeLimit < 0 || (sizeLimit > good.size() && sizeLimit < edited.size()));
    QByteArray const older = "older contents\n";
    QString const tree = home() + "/tree";
    QString const h = tree + "/home";
    QVERIFY(QDir().mkpath(h));
    QString const f = h + "/" + rcName;
    // A second hard link to the file. It keeps the link count at 2 only if the file is rewritten
    // where it is rather than replaced by a rename.
    QString const hardLink = h + "/rc-link";
    QVERIFY(writeFile(f, good));
    if (backDir)
        QVERIFY(QDir().mkpath(f + ".back"));
    else
        QVERIFY(writeFile(f + ".back", older));
    QVERIFY(::link(QFile::encodeName(f).constData(), QFile::encodeName(hardLink).constData()) == 0);
    for (QString const& path : {home(), tree})
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    // The folder and ".back" belong to 65534 with its group. The start-up file gets owner 65534
    // and group 0 next, a group the child is not in.
    for (QString const& path : {h, f + ".back"})
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    QByteArray const name = QFile::encodeName(f);
    QVERIFY(::chown(name.constData(), 65534, 0) == 0);
    QVERIFY(::chmod(name.constData(), mode_t(fileMode)) == 0);
    QVERIFY(::chmod(QFile::encodeName(h).constData(), mode_t(homeMode)) == 0);
    struct stat before;
    QVERIFY(::stat(name.constData(), &before) == 0);

    auto const r = velxtest::Unprivileged::run(
        QCoreApplication::applicationFilePath(),
        {editChild, h, velx, rcName, QString::number(sizeLimit)}, tree);
    // Write access is given back to the folder before any check, as in refusedWrites.
    QVERIFY(::chmod(QFile::encodeName(h).constData(), 0755) == 0);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.output.contains(QStringLiteral("result:%1").arg(result)), qPrintable(r.output));
    bool const done = result == CSetupShellRc::Modified;
    // The report line carries "m  " only when the edit took effect; a failed edit still reports
    // the examination.
    QVERIFY2(r.output.contains(QString(done ? "report:m  " : "report:e  ") + f), qPrintable(r.output));
    if (!done)
        QVERIFY2(r.output.contains(f + " was left unchanged: "), qPrintable(r.output));

    struct stat after;
    QVERIFY(::stat(name.constData(), &after) == 0);
    // Same inode, same owner, group 0 and mode: the file was rewritten in place, never replaced.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, gid_t(0));
    QCOMPARE(int(after.st_mode & 07777), fileMode);
    // The hard link still shares the inode, so the link count stays 2.
    QCOMPARE(after.st_nlink, nlink_t(2));
    QCOMPARE(readAll(f), done ? edited : good);
    struct stat back;
    QVERIFY(::stat(QFile::encodeName(f + ".back").constData(), &back) == 0);
    // ".back" belongs to 65534 in every row, whether newly written or kept.
    QCOMPARE(back.st_uid, uid_t(65534));
    if (backDir) {
        // The directory named like ".back" is left in place and empty; the fully written new
        // ".back" was not renamed onto it.
        QVERIFY(S_ISDIR(back.st_mode));
        QVERIFY(QDir(f + ".back").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    } else {
        QCOMPARE(readAll(f + ".back"), backMode < 0 ? older : good);
        // Where the old ".back" stays, its mode is the 0644 that writeFile gave it under the
        // test's umask.
        QCOMPARE(int(back.st_mode & 07777), backMode < 0 ? 0644 : backMode);
    }
    // Sorted by name, only the start-up file, its ".back" and the hard link may remain.
    QCOMPARE(QDir(h).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{rcName, rcName + ".back", "rc-link"}));
}

void TestSetupShellRc::scanRcFiles()
{
    // Only .bashrc and an empty .tcshrc exist; the other four names are missing.
    QVERIFY(writeFile(home() + "/.bashrc", "x=1\n"));
    QVERIFY(writeFile(home() + "/.tcshrc", ""));
    // scanRcFiles reports a heading, one line per name in a fixed order, then an empty string.
    CSetupShellRc::scanRcFiles(home(), velx, [this](QString const& line) { m_report << line; });

    QStringList expected{"# rc-files: (e) examining and (m) modifying if necessary"};
    // The report order is fixed: .zprofile, .zshrc, .bashrc, .bash_profile, .cshrc, .tcshrc.
    // Missing names are reported as examined.
    for (QString const& name : QStringList{".zprofile", ".zshrc", ".bashrc", ".bash_profile",
                                           ".cshrc", ".tcshrc"}) {
        bool const edited = name == QLatin1String(".bashrc") || name == QLatin1String(".tcshrc");
        expected << QString(edited ? "m  " : "e  ") + home() + "/" + name;
    }
    expected << QString();
    QCOMPARE(m_report, expected);
    // Each edited file has a ".back" beside it, and nothing is created for the missing names.
    QCOMPARE(QDir(home()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{".bashrc", ".bashrc.back", ".tcshrc", ".tcshrc.back"}));
    // The empty .tcshrc receives the csh form, "source" with velx.setup-csh, after the marker.
    QCOMPARE(readAll(home() + "/.tcshrc"),
             marker() + "source '/opt/suite/velx-7.1/bin/velx.setup-csh'\n");
}

void TestSetupShellRc::clearTemporaryFiles_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("fetched");
    QTest::addColumn<QStringList>("prefixes");
    QTest::addColumn<QStringList>("remaining");

    // These three names are removed only on an exact, case-sensitive match.
    QStringList const fixed{"tmp.tar.gz", "sm_parameters.sh", "install.log"};
    // Names that merely begin like a fixed name, or differ only in case, stay.
    QTest::newRow("fixed names exactly")
        << (fixed + QStringList{"install.log.old", "INSTALL.LOG", "keep.txt"}) << QStringList()
        << QStringList() << QStringList{"INSTALL.LOG", "install.log.old", "keep.txt"};
    QTest::newRow("fetched names by case")
        << QStringList{"driver.sh", "Driver.sh", "post.sh"} << QStringList{"driver.sh", "post.sh"}
        << QStringList() << QStringList{"Driver.sh"};
    // Only the last path part of a fetched name counts: "../../etc/driver.sh" removes driver.sh,
    // not "etc". A value ending in "/" has an empty last part and removes nothing.
    QTest::newRow("fetched names by last component")
        << QStringList{"driver.sh", "etc"} << QStringList{"../../etc/driver.sh", "https://h/a/"}
        << QStringList() << QStringList{"etc"};
    // "*", "[ab]" and "?" are matched as plain characters. So "*.sh" removes only a file literally
    // named "*.sh", and the prefix "pkg?" removes "pkg?x" but not "pkg-1".
    QTest::newRow("wildcards are plain characters")
        << QStringList{"*.sh", "a.sh", "[ab].sh", "b.sh", "pkg?x", "pkg-1"}
        << QStringList{"*.sh", "[ab].sh", "*"} << QStringList{"pkg?"}
        << QStringList{"a.sh", "b.sh", "pkg-1"};
    // Prefixes match case-sensitively and only at the start of a name: "core-" removes core-1.tgz
    // and core-2.tgz, but not Core-3.tgz or xcore-4.tgz.
    QTest::newRow("package prefixes")
        << QStringList{"core-1.tgz", "core-2.tgz", "Core-3.tgz", "xcore-4.tgz", "doc.tgz"}
        << QStringList() << QStringList{"core-"} << QStringList{"Core-3.tgz", "doc.tgz", "xcore-4.tgz"};
    // Every name starts with "", yet an empty prefix removes nothing.
    QTest::newRow("empty prefix takes nothing")
        << QStringList{"a", "b"} << QStringList() << QStringList{""} << QStringList{"a", "b"};
    // Names starting with "." stay even when a fetched name or a prefix matches them exactly.
    QTest::newRow("hidden files stay")
        << QStringList{".driver.sh", ".core-1"} << QStringList{".driver.sh"}
        << QStringList{".core-"} << QStringList{".core-1", ".driver.sh"};
}

void TestSetupShellRc::clearTemporaryFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, fetched);
    QFETCH(QStringList, prefixes);
    QFETCH(QStringList, remaining);

    QString const tmp = home() + "/tmp";
    QVERIFY(QDir().mkpath(tmp));
    for (QString const& name : files)
        QVERIFY(writeFile(tmp + "/" + name, "x"));
    QMap<QString, QString> names;
    // The fetched names go in as map values under made-up keys; only the values decide what is
    // removed.
    for (int i = 0; i < fetched.size(); ++i)
        names.insert(QStringLiteral("key%1").arg(i), fetched.at(i));
    CSetupShellRc::clearTemporaryFiles(tmp, names, prefixes);
    QStringList left = QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                           QDir::Name);
    // entryList sorts by name, so the expectation is sorted too before comparing.
    remaining.sort();
    QCOMPARE(left, remaining);
}

void TestSetupShellRc::packagePrefixes()
{
    // plain has a chosen package with a pattern. phony has one marked phony. none has no package
    // or chosen one. empty has a chosen package with no pattern. A nullptr entry is added too.
    CCompData plain, phony, none, empty;
    for (CCompData* c : {&plain, &phony, &empty}) {
        c->packages.append(new CPackage);
        c->chosen = c->packages.first();
    }
    plain.chosen->pattern = "core-";
    phony.chosen->pattern = "extra-";
    phony.chosen->phony = true;
    // Only plain contributes its pattern; the phony, package-less, pattern-less and null entries
    // give nothing.
    QCOMPARE(CSetupShellRc::packagePrefixes({&plain, &phony, &none, &empty, nullptr}),
             QStringList{"core-"});
}

// Directories and link targets are never touched, whatever their names.
void TestSetupShellRc::clearLeavesDirectoriesAndLinkTargets()
{
    QString const tmp = home() + "/tmp";
    QString const outside = home() + "/outside";
    // Directories whose names match a prefix and a fetched name must survive.
    QVERIFY(QDir().mkpath(tmp + "/core-dir"));
    QVERIFY(QDir().mkpath(tmp + "/driver.sh"));
    QVERIFY(writeFile(outside, "keep"));
    // A link whose name matches a prefix is removed itself (checked with lstat), while the file it
    // points to keeps its contents.
    QVERIFY(QFile::link(outside, tmp + "/core-link"));
    CSetupShellRc::clearTemporaryFiles(tmp, {{"k", "driver.sh"}}, {"core-"});
    QVERIFY(QFileInfo(tmp + "/core-dir").isDir());
    QVERIFY(QFileInfo(tmp + "/driver.sh").isDir());
    QVERIFY(!exists(tmp + "/core-link"));
    QCOMPARE(readAll(outside), QByteArray("keep"));
}

void TestSetupShellRc::cleanDirRefusals_data()
{
    QTest::addColumn<QString>("path");   // "~" stands for the home folder
    QTest::newRow("empty") << "";
    QTest::newRow("root") << "/";
    // "/tmp/.." resolves to the root, so it must be refused like "/".
    QTest::newRow("root spelt long") << "/tmp/..";
    QTest::newRow("home") << "~";
    QTest::newRow("home with slash") << "~/";
    QTest::newRow("home through dot-dot") << "~/sub/..";
    // A link inside the home folder that points back at it must be refused rather than followed.
    QTest::newRow("link to home") << "~/sub/home-link";
}

void TestSetupShellRc::cleanDirRefusals()
{
    QFETCH(QString, path);
    QVERIFY(QDir(home()).mkdir("sub"));
    QVERIFY(writeFile(home() + "/keep", "x"));
    // The link to the home folder is made for every row, so each refusal is also checked to leave
    // the link in place.
    QVERIFY(QFile::link(home(), home() + "/sub/home-link"));
    // Every "~" becomes the temporary home path, so "~/sub/.." names the home folder itself.
    path.replace(QLatin1Char('~'), home());
    // cleanDir returns false for each of these paths and deletes nothing, as the two checks below
    // confirm.
    QVERIFY(!cleanDir(path));
    QCOMPARE(readAll(home() + "/keep"), QByteArray("x"));
    QVERIFY(exists(home() + "/sub/home-link"));
}

void TestSetupShellRc::cleanDirEmptiesWithoutFollowingLinks()
{
    QString const dir = home() + "/work";
    QString const outside = home() + "/outside";
    // The tree under dir holds nested folders, a hidden folder, a hidden file, and below links to
    // a folder, to a file and to a missing target.
    QVERIFY(QDir().mkpath(dir + "/a/b/.hidden"));
    QVERIFY(QDir().mkpath(outside + "/inner"));
    QVERIFY(writeFile(outside + "/inner/file", "keep"));
    QVERIFY(writeFile(dir + "/a/b/.hidden/f", "x"));
    QVERIFY(writeFile(dir + "/.dotfile", "x"));
    QVERIFY(QFile::link(outside, dir + "/a/dir-link"));
    QVERIFY(QFile::link(outside + "/inner/file", dir + "/file-link"));
    QVERIFY(QFile::link(home() + "/missing", dir + "/dangling"));

    // dir itself stays. QDir::System also lists broken links, so the empty list shows the dangling
    // link was removed too.
    QVERIFY(cleanDir(dir));
    QVERIFY(QFileInfo(dir).isDir());
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                 | QDir::NoDotAndDotDot),
             QStringList());
    // The file outside is untouched, so the links were removed without being followed.
    QCOMPARE(readAll(outside + "/inner/file"), QByteArray("keep"));
}

int main(int argc, char** argv)
{
    // The child mode is tested before QCoreApplication and the test run exist, so a child prints
    // only its own report and result lines.
    if (argc == 6 && qstrcmp(argv[1], editChild) == 0)
        return runEditChild(argv);
    QCoreApplication app(argc, argv);
    TestSetupShellRc test;
    // The macro records this source file's location for QFINDTESTDATA. qExec then runs every
    // private slot with the remaining arguments.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_shellrc.moc"
