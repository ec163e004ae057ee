/*
 * Runs the installation scripts of the selected components in a child process and shows their
 * output in a read-only log view. There are two roads. startInstallation writes a parameters file
 * and runs the driver script once, directly, through pkexec or through a sudo dialog.
 * startUnpacking instead runs a chain of per-component scripts, each started from processFinished
 * according to phase. beginRun gives every run a fresh runToken, and stopInstallation and
 * endFailed raise it, so timers, dialogs that return and chain steps compare tokens and go no
 * further for a dead run. setComponents, setDirLists and setSetupData must come before a run:
 * scripts run only when setSetupData recorded them in writtenFiles, and each script end passes
 * through the session's leftover cleanup before processFinished sees it.
 */
#include "pages/setup_instpage.h"

#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_dirdeldialog.h"
#include "pages/setup_icondata.h"
#include "pages/setup_logecho.h"
#include "pages/setup_session.h"
#include "pages/setup_package.h"
#include "pages/setup_shellrc.h"
#include "shell/setup_functions.h"
#include "shell/setup_sudodialog.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"
#include "update/update_safefile.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QRegExp>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written into the temporary folder and passed to the driver script as its second argument, on
// both the direct and the elevated road.
QString const parFileName = QStringLiteral("sm_parameters.sh");
// Written as startMsg only for elevated runs; readProcessStderr looks for it on the child's
// stderr, and until it arrives a failing pkexec end counts as refused authorisation.
QString const shellMessage = QStringLiteral("__STARTED__");
// The same name serves twice: as logPath inside the destination and as the file the log echo
// follows inside the temporary folder.
QString const logName = QStringLiteral("install.log");
// The two separators split the packages and icons blocks into components and fields, so
// withoutSeparators blanks them out of names and paths.
QString const sep1 = QStringLiteral("~");
QString const sep2 = QStringLiteral("^");

QString const failedText =
    QStringLiteral("<font color=\"red\"><b>Installation was unsuccessful</b></font>");

// A value the parameters file can hold: the driver script reads one value a line.
bool plainValue(QString const& value)
{
    return !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r'))
           && !value.contains(QChar(0));
}

// Each separator becomes a space, so a component name "a~b^c" is written as "a b c" and cannot
// split a block.
QString withoutSeparators(QString text)
{
    text.replace(sep1, QStringLiteral(" "));
    text.replace(sep2, QStringLiteral(" "));
    return text;
}

// The last path component of a fetched name: a name never leaves the folder.
QString bareName(QString const& name)
{
    // With no slash, lastIndexOf gives -1 and mid(0) keeps the whole name; "dir/x.sh" gives
    // "x.sh", while "a/.." gives "..", which is turned into an empty name that callers skip.
    QString const base = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (base == QLatin1String(".") || base == QLatin1String(".."))
        return QString();
    return base;
}

// A file made anew at path: the entry there goes first, so a failed write leaves
// nothing (no stale script), and the new file never follows a planted link.
bool writeFresh(QString const& path, QByteArray const& bytes, mode_t mode)
{
    QByteArray const name = QFile::encodeName(path);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is unlinked rather than followed to its
    // target.
    if (::lstat(name.constData(), &st) == 0) {
        // A directory in the way, or an entry that cannot be removed, refuses the write.
        if (S_ISDIR(st.st_mode) || ::unlink(name.constData()) != 0)
            return false;
    }
    CSafeFile file(path);
    // Opening, writing and committing must all succeed; any failure returns false and the caller
    // leaves the path out of writtenFiles.
    if (!file.open(mode) || !file.write(bytes))
        return false;
    return file.commit();
}

// umask cannot be read without setting it, so it is set to 0 and put back at once; the mask is
// process-wide for that moment.
mode_t currentUmask()
{
    mode_t const mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

// process and logEcho have no parent and are deleted in the destructor; the session is parented to
// the page.
CSetupInstPage::CSetupInstPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent),
      process(new QProcess),
      logEcho(new CSetupLogEcho),
      session(new CSetupSession(this))
{
    // The effective uid counts: root skips every permission check, but its temporary folder must
    // still pass tmpDirectorySafe.
    runsAsRoot = ::geteuid() == 0;
}

CSetupInstPage::~CSetupInstPage()
{
    // Disconnecting first keeps finished and error signals raised during the shutdown below from
    // reaching a page that is being destroyed.
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        // Our shell around the script ends its session on TERM or when its input closes.
        process->closeWriteChannel();
        process->terminate();
        // A root pkexec cannot be killed; sudo and our own shell can, as a last resort.
        if (!process->waitForFinished(stopGraceMs + stopReportMs) && !usingPkexec) {
            process->kill();
            process->waitForFinished(1000);
        }
    }
    delete process;
    delete logEcho;
}

void CSetupInstPage::setupPage()
{
    // The base builds frame only for graphical runs; without it the page has no widgets, and every
    // widget use below checks for that.
    CSetupPage::setupPage();
    if (frame) {
        // The status label is lent later by startInstallation.
        statusLabel = nullptr;
        titleLabel = new QLabel(frame);
        qtx::TextFit::keepWithin(titleLabel);
        logView = new QTextEdit(frame);
        logView->setReadOnly(true);
        logView->setLineWrapMode(QTextEdit::NoWrap);
        QPalette palette = frame->palette();
        // Inactive too, or the log turns black on white when the window loses focus.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setBrush(group, QPalette::Base, QBrush(Qt::black, Qt::SolidPattern));
            palette.setBrush(group, QPalette::Text,
                             QBrush(QColor(245, 245, 245), Qt::SolidPattern));
        }
        logView->setPalette(palette);
        auto* layout = new QVBoxLayout(frame);
        layout->addWidget(titleLabel, 0);
        layout->addWidget(logView, 100);
    }
    // The process connections are made with or without a frame, so console runs still see output,
    // ends and errors.
    connect(process, &QProcess::readyReadStandardOutput, this,
            &CSetupInstPage::readProcessStdout);
    connect(process, &QProcess::readyReadStandardError, this,
            &CSetupInstPage::readProcessStderr);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &CSetupInstPage::scriptEnded);
    connect(process, &QProcess::errorOccurred, this, &CSetupInstPage::processError);
    // Registered so the state enum can travel through a queued connection to the log echo.
    qRegisterMetaType<QProcess::ProcessState>("QProcess::ProcessState");
    connect(process, &QProcess::stateChanged, logEcho, &CSetupLogEcho::handleLogTimer);
    connect(logEcho, &CSetupLogEcho::lines, this, &CSetupInstPage::displayLogFile);
    // Component pages are opened as the application quits, only when a core application exists.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &CSetupInstPage::openComponentUrl);
}

int CSetupInstPage::pageID()
{
    return PageInstall;
}

// Returns 1 when the reads succeeded, 0 otherwise; ok is carried through both reads and the title
// shows "XML error" when its read failed.
int CSetupInstPage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    bool ok = true;
    if (frame) {
        QString const title =
            qtx::readXMLString(page, QStringLiteral("title"), QString(), ok).trimmed();
        titleLabel->setText(ok ? qtx::TextFit::breakable(qtx::getHTMLString(title))
                                : QStringLiteral("XML error"));
    }
    taskMessage = qtx::readXMLString(page, QStringLiteral("message"), QString(), ok).trimmed();
    if (frame) {
        // On this page Next stays hidden and Install is shown until a run ends.
        activateNextButton(false);
        activateStartInstButton(true);
    }
    return ok ? 1 : 0;
}

void CSetupInstPage::setCoreDirectory(QString dir)
{
    coreDirectory = dir;
}

void CSetupInstPage::setModGlobEnv(bool on)
{
    // Kept as the words "yes" or "no" because it is passed as an argument to each install script
    // and compared in finishInstallation.
    modGlobEnv = on ? QStringLiteral("yes") : QStringLiteral("no");
}

void CSetupInstPage::setComponents(QList<CCompData*> list)
{
    // A component can land in both lists: selected means select above SelectNo, unfixed means not
    // fixed, and only unfixed ones contribute erase patterns and package prefixes.
    selectedComps.clear();
    unfixedComps.clear();
    for (CCompData* component : list) {
        if (component->select > SelectNo)
            selectedComps.append(component);
        if (!component->fixed)
            unfixedComps.append(component);
    }
}

void CSetupInstPage::setTmpDirectory(QString dir)
{
    // Empty means a "tmp" folder beside the program, created when missing.
    if (dir.isEmpty()) {
        dir = getAppFilePath(QStringLiteral("tmp"));
        QDir().mkpath(dir);
    }
    // The trailing slash lets later code build paths as tmpDirectory + name.
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    tmpDirectory = dir;
}

void CSetupInstPage::setDestDirectory(QString dir)
{
    destDirectory = dir;
}

// Finds the destination's subfolders that an unfixed component's erase patterns match, split into
// those a selected component will replace and other old ones, both offered later by the dialog of
// chooseOldDirectories.
void CSetupInstPage::setDirLists()
{
    if (logView)
        logView->clear();
    QStringList patterns;
    for (CCompData const* component : qAsConst(unfixedComps))
        patterns += component->erase;
    // The patterns are joined as alternatives: ["lib.*","bin"] becomes "lib.*|bin", and exactMatch
    // below needs the whole folder name to match.
    QRegExp const expression(patterns.join(QLatin1Char('|')), Qt::CaseSensitive,
                             QRegExp::RegExp);
    replaceDirs.clear();
    oldDirs.clear();
    // With no patterns, or no destination, both lists stay empty and no dialog is shown.
    if (!patterns.isEmpty() && !destDirectory.isEmpty()) {
        // Only direct subfolders are listed, and linked folders are never offered for deletion.
        QDirIterator it(destDirectory, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            QString const name = it.fileName();
            if (!expression.exactMatch(name))
                continue;
            bool replaced = false;
            for (CCompData const* component : qAsConst(selectedComps))
                replaced = replaced || name == QDir::cleanPath(component->subdir);
            (replaced ? replaceDirs : oldDirs).append(it.filePath());
        }
    }
    // Sorted so the dialog lists the folders in a stable order.
    replaceDirs.sort();
    oldDirs.sort();
    appendParagraph(QStringLiteral("Ready to install. Press Install button to continue."));
}

void CSetupInstPage::setScriptOrigin(QUrl url)
{
    scriptOrigin = url;
}

// The key picks both the file name and its bytes; an empty or unusable name returns an empty path,
// which callers read as "no such script". A path is returned even when its write failed, and
// writtenFiles tells the two apart.
QString CSetupInstPage::getSetupScript(QString key, QMap<QString, QByteArray>& data,
                                       QMap<QString, QString>& names)
{
    QString const name = bareName(names.value(key));
    if (name.isEmpty())
        return QString();
    QString const path = tmpDirectory + name;
    QByteArray bytes = data.value(key);
    writeSetupDataFile(path, bytes);
    return path;
}

bool CSetupInstPage::writeSetupDataFile(QString path, QByteArray& data)
{
    // Removed first, so a failed rewrite leaves the path out of writtenFiles and go and launch
    // refuse to run an older file there.
    writtenFiles.remove(path);
    // With umask 022: 0666 & ~022 = 0644, and adding the owner's execute bit gives 0744.
    mode_t const mode = (0666 & ~currentUmask()) | S_IXUSR;
    if (!writeFresh(path, data, mode))
        return false;
    writtenFiles.insert(path);
    return true;
}

void CSetupInstPage::setSetupData(QMap<QString, QByteArray>& data,
                                  QMap<QString, QString>& names)
{
    // Cleared so only the files of this call count as written.
    writtenFiles.clear();
    driverScript = getSetupScript(QStringLiteral("unpack_script"), data, names);
    postInstallScript = getSetupScript(QStringLiteral("post_install_script"), data, names);
    iconScript = getSetupScript(QStringLiteral("icon_script"), data, names);
    for (CCompData* component : qAsConst(selectedComps)) {
        // Each selected component looks up its own script under "install_script," followed by its
        // ref.
        component->installScript =
            getSetupScript(QStringLiteral("install_script,") + component->ref, data, names);
        for (CIconData* icon : qAsConst(component->icons)) {
            QString const key = QStringLiteral("icon,") + icon->ref;
            QString const name = bareName(names.value(key));
            // The name is stored even when empty, so setNextIcon skips icons without a file.
            icon->file = name;
            if (!name.isEmpty()) {
                QByteArray bytes = data.value(key);
                writeSetupDataFile(tmpDirectory + name, bytes);
            }
        }
    }
}

void CSetupInstPage::setStatusLine(QString text)
{
    // Console runs have no frame, and the label may not be lent yet.
    if (statusLabel && frame)
        statusLabel->setText(text);
}

// One paragraph of plain text: output of the scripts is data, never mark-up. Like
// QTextEdit::append, the view keeps following the end when it was showing the end.
void CSetupInstPage::appendParagraph(QString const& text)
{
    if (!logView)
        return;
    QScrollBar* const bar = logView->verticalScrollBar();
    // Checked before inserting, since the insertion may grow the maximum.
    bool const followEnd = bar->value() >= bar->maximum();
    QTextCursor cursor(logView->document());
    cursor.movePosition(QTextCursor::End);
    // No new block for the first paragraph, so the log never starts with an empty line.
    if (!logView->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (followEnd) {
        followLastLine();   // lays the document out to its end
        bar->setValue(bar->maximum());
    }
}

void CSetupInstPage::startInstallation()
{
}

// Claims the page for a new run and locks its buttons; 0 when a run goes on or the
// page has already ended (a real token is never 0).
quint64 CSetupInstPage::beginRun()
{
    // A finished or failed page never runs again; it must be left through its buttons.
    if (isRunning() || state == RunFinished || state == RunFailed)
        return 0;
    if (process->state() != QProcess::NotRunning) {
        // A stopped script that outlived its kill: never two at once.
        appendParagraph(QStringLiteral("\nThe stopped installation script has not ended yet; "
                                       "press Install again once it has."));
        return 0;
    }
    state = RunPreparing;
    // Pre-incremented, so the first token is 1 and 0 can mean refusal.
    quint64 const token = ++runToken;
    if (frame) {
        activateStopInstButton(true);
        enableStartInstButton(false);
        enableBackButton(false);
        enableCancelButton(false);
        emit activateVbCheckBox(false);
    }
    return token;
}

void CSetupInstPage::startInstallation(QLabel* status, bool expert, bool verboseRun)
{
    quint64 const token = beginRun();
    if (!token)
        return;
    // The information message is shown before the run goes on; the guard catches the page being
    // deleted, or the run being stopped, while it is open.
    QPointer<CSetupInstPage> self(this);
    if (frame) {
        statusLabel = status;
        if (!taskMessage.isEmpty()) {
            message(frame, MSG_INFO, QStringLiteral("Information"),
                    qtx::getHTMLString(taskMessage), QMessageBox::Ok, QMessageBox::NoButton);
            if (!self || token != runToken)
                return;
        }
    }
    verbose = verboseRun;
    expertRun = expert;
    // go runs 10 ms later from the event loop; a stop or a new run in between changes the token or
    // the state, and the step is dropped.
    QTimer::singleShot(10, this, [this, token]() {
        if (token == runToken && state == RunPreparing)
            go();
    });
}

bool CSetupInstPage::originAllowed() const
{
    QString const scheme = scriptOrigin.scheme().toLower();
    return scheme.isEmpty() || scheme == QLatin1String("file")
           || scheme == QLatin1String("https");
}

void CSetupInstPage::refuse(QString const& text, Qt::TextFormat format)
{
    message(frame, MSG_CRITICAL, QStringLiteral("Installation"), text, QMessageBox::Ok,
            QMessageBox::NoButton, format);
}

// The old-directories dialog, when there is anything to offer. False: the run ended.
bool CSetupInstPage::chooseOldDirectories(QStringList& chosen, quint64 token)
{
    chosen.clear();
    // Nothing to offer counts as a plain go-ahead with an empty list.
    if (replaceDirs.isEmpty() && oldDirs.isEmpty())
        return true;
    QPointer<CSetupInstPage> self(this);
    // Guarded because exec may return after the dialog was already deleted through its parent.
    QPointer<CSetupDirDelDialog> dialog = new CSetupDirDelDialog(frame);
    dirDelDialog = dialog;
    dialog->lookup(&replaceDirs, &oldDirs);
    dialog->exec();
    if (!self)
        return false;
    // A dialog that vanished counts as cancelled.
    bool const cancelled = !dialog || dialog->cancelled;
    if (dialog) {
        chosen = dialog->getDirDelList();
        delete dialog.data();
    }
    // stopInstallation closes this dialog with done(0) and raises the token, so a stop during the
    // dialog ends here without a second stop.
    if (token != runToken)
        return false;
    if (cancelled) {
        chosen.clear();
        stopInstallation();
        return false;
    }
    return true;
}

// The destination and the chosen folders always come first. When the core folder sits directly
// inside the destination, it is added with its direct subfolders and, when present, a fixed share
// folder and three of its subfolders: with destination "/opt" and core "/opt/x", cdUp gives "/opt"
// and they are listed.
QStringList CSetupInstPage::permissionList(QStringList const& chosen) const
{
    QStringList entries;
    entries << destDirectory << chosen;
    if (coreDirectory.isEmpty())
        return entries;
    QDir parent(coreDirectory);
    // QDir comparison, so "/opt" and "/opt/" count as the same folder.
    if (!parent.cdUp() || parent != QDir(destDirectory))
        return entries;
    if (!entries.contains(coreDirectory))
        entries << coreDirectory;
    // Without the Subdirectories flag the iterator lists only direct children.
    QDirIterator it(coreDirectory, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    while (it.hasNext())
        entries << it.next();
    QDir const core(coreDirectory);
    if (core.exists(QStringLiteral("share/velxi"))) {
        QString const velxi = core.absoluteFilePath(QStringLiteral("share/velxi"));
        entries << velxi << velxi + QStringLiteral("/scripts") << velxi + QStringLiteral("/tasks")
                << velxi + QStringLiteral("/templates");
    }
    return entries;
}

// Lists every entry and those that are not fully the user's; true when the run must
// be elevated. Root has every right already.
bool CSetupInstPage::checkPermissions(QStringList const& entries)
{
    // Every entry is printed first, under one heading.
    for (int i = 0; i < entries.size(); ++i) {
        if (i == 0)
            appendParagraph(
                QStringLiteral("\n# Checking permissions for the following directories:\n")
                + entries.at(0));
        else
            appendParagraph(entries.at(i));
    }
    bool elevated = false;
    for (QString const& entry : entries) {
        // Root stops the loop at once, so nothing is flagged and the run stays unelevated.
        if (runsAsRoot)
            break;
        // writeAccess results of 0 or 1 flag the entry; any other value passes.
        int const access = writeAccess(entry);
        if (access != 0 && access != 1)
            continue;
        if (!elevated)
            appendParagraph(
                QStringLiteral("\n# No full permissions for the following directories:\n")
                + entry);
        else
            appendParagraph(entry);
        elevated = true;
    }
    // An empty paragraph keeps a blank line after the list when nothing was flagged.
    if (!elevated)
        appendParagraph(QString());
    else
        appendParagraph(
            QStringLiteral("\n# No write permissions for the directories listed above.\n")
            + QStringLiteral("\n# Installation can be continued from an administrative "
                             "account.\n"));
    return elevated;
}

// An elevated script reads what the folder holds: nobody else may be able to change it.
bool CSetupInstPage::tmpDirectorySafe(QString* why) const
{
    // stat follows links, so a link to a folder is judged by the folder it reaches.
    QByteArray const path = QFile::encodeName(tmpDirectory);
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("The temporary folder %1 cannot be read.")
                   .arg(tmpDirectory);
        return false;
    }
    // The folder must belong to the effective user and have no group or other write bit: mode 0755
    // passes, 0775 is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *why = QStringLiteral("The temporary folder %1 must belong to you and must not be "
                              "writable by others to run the installation with administrator "
                              "rights. Choose another temporary folder.")
                   .arg(tmpDirectory);
        return false;
    }
    return true;
}

// Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' and the
// shell reads back the exact text.
QString CSetupInstPage::shellQuoted(QString const& value)
{
    QString escaped = value;
    escaped.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QString CSetupInstPage::velxFolder() const
{
    // Without a core folder, a fixed folder name inside the destination is used.
    if (!coreDirectory.isEmpty())
        return coreDirectory;
    return QDir(destDirectory).absoluteFilePath(QStringLiteral("velx-7.1"));
}

QString CSetupInstPage::componentPath(CCompData const* component) const
{
    // cleanPath turns "a/./b/" into "<dest>/a/b"; an absolute subdir is returned as it stands by
    // absoluteFilePath.
    return QDir::cleanPath(QDir(destDirectory).absoluteFilePath(component->subdir));
}

bool CSetupInstPage::plainShellWord(QString const& value)
{
    // Empty is never plain, so an empty value is written quoted as '' rather than as a bare
    // "name=".
    if (value.isEmpty())
        return false;
    for (QChar const c : value) {
        ushort const u = c.unicode();
        bool const alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
                           || (u >= '0' && u <= '9');
        // Only letters, digits and these punctuation marks pass, so "/opt/x-1" is written bare and
        // "a b" or "$x" is quoted.
        if (!alnum && !QStringLiteral("_./:+,@%-").contains(c))
            return false;
    }
    return true;
}

bool CSetupInstPage::subdirInside(QString const& subdir)
{
    // Absolute paths and any ".." component are refused: "a/../b" fails, while "a..b" passes
    // because no component is exactly "..". An empty subdir passes.
    if (subdir.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(subdir))
        return false;
    return !subdir.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

namespace {

// The scripts may run as root: a component must never aim them outside the destination.
QString subdirRefusal(CCompData const* component)
{
    return QStringLiteral("The folder %1 of the component %2 is absolute or leads out of the "
                          "destination folder; the installation does not start.")
        .arg(component->subdir, component->name);
}

// Collects the lines of the parameters file; remembers the first value it cannot hold.
class ParameterWriter
{
public:
    void line(QString const& text = QString()) { lines << text; }
    void assign(QString const& name, QString const& value, QString const& what)
    {
        // The value is checked and the line is still added; parametersText drops every line once
        // any error is recorded.
        check(value, what);
        lines << name + QLatin1Char('=') + CSetupInstPage::shellQuoted(value);
    }
    // A fixed word of ours, written as the driver script reads it: name=value.
    void bare(QString const& name, QString const& value)
    {
        // No quoting at all, so only fixed words of the page go through here.
        lines << name + QLatin1Char('=') + value;
    }
    // Bare while the shell reads it as itself, quoted otherwise.
    void word(QString const& name, QString const& value, QString const& what)
    {
        // A value that holds shell-special characters goes through assign and so is checked for
        // line ends too.
        if (CSetupInstPage::plainShellWord(value))
            bare(name, value);
        else
            assign(name, value, what);
    }
    // A value of several lines, in the form name='''<lines>''' the driver script knows:
    // '' + the quoted value + '' reads as that value.
    void block(QString const& name, QStringList const& values)
    {
        // ["a","b"] becomes "\na\nb\n", and the line reads name=''' followed by that text and ''';
        // the block itself is not checked, so callers check each value first.
        QString const value = QLatin1Char('\n') + values.join(QLatin1Char('\n'))
                              + QLatin1Char('\n');
        lines << name + QStringLiteral("=''") + CSetupInstPage::shellQuoted(value)
                     + QStringLiteral("''");
    }
    void check(QString const& value, QString const& what)
    {
        // Only the first problem is kept, so the message names the first bad value.
        if (error.isEmpty() && !plainValue(value))
            error = what + QStringLiteral(" holds a line end or a NUL character, which the "
                                          "installation parameters cannot hold.");
    }
    void refuse(QString const& why)
    {
        if (error.isEmpty())
            error = why;
    }

    QStringList lines;
    QString error;
};

} // namespace

QByteArray CSetupInstPage::parametersText(QStringList const& dirDelList, bool elevated,
                                          QString* error) const
{
    ParameterWriter out;
    // The file starts with an empty line.
    out.line();
    // The fixed separators never fail the check, so no description is needed.
    out.assign(QStringLiteral("sep1"), sep1, QString());
    out.assign(QStringLiteral("sep2"), sep2, QString());
    out.bare(QStringLiteral("stdOut"), QStringLiteral("no"));
    out.bare(QStringLiteral("sysKey"), QStringLiteral("lin") + QStringLiteral("64"));
    out.assign(QStringLiteral("velxDir"), velxFolder(), QStringLiteral("The installation folder"));
    out.assign(QStringLiteral("logPath"), QDir(destDirectory).absoluteFilePath(logName),
               QStringLiteral("The destination folder"));
    out.bare(QStringLiteral("expert"), expertRun ? QStringLiteral("yes") : QStringLiteral("no"));
    out.bare(QStringLiteral("verbose"), verbose ? QStringLiteral("yes") : QStringLiteral("no"));
    // Only elevated runs tell the script to announce its start; readProcessStderr looks for that
    // marker.
    if (elevated)
        out.bare(QStringLiteral("startMsg"), shellMessage);
    if (!dirDelList.isEmpty()) {
        // "sm" followed by the current milliseconds since the epoch, a folder name inside the
        // destination that does not repeat from one run to the next.
        QString const tmpName = QStringLiteral("sm")
                                + QString::number(QDateTime::currentMSecsSinceEpoch());
        out.word(QStringLiteral("dirDelTmp"), QDir(destDirectory).absoluteFilePath(tmpName),
                 QStringLiteral("The destination folder"));
        out.line();
        // Checked one by one because block does not check its values.
        for (QString const& dir : dirDelList)
            out.check(dir, QStringLiteral("The name of a directory to delete"));
        out.block(QStringLiteral("dirDelList"), dirDelList);
    }
    out.line();

    // Per component the block holds its name, ^path^, its package file names and ^ref, with a ~
    // line between components: two components give "A", "^/d/a^", "f1", "^r1", "~", "B", "^/d/b^",
    // "^r2".
    if (!selectedComps.isEmpty()) {
        QStringList values;
        for (int i = 0; i < selectedComps.size(); ++i) {
            CCompData const* component = selectedComps.at(i);
            if (i > 0)
                values << sep1;
            QString const name = withoutSeparators(component->name);
            QString const path = withoutSeparators(componentPath(component));
            out.check(name, QStringLiteral("The name of a component"));
            out.check(path, QStringLiteral("The folder of a component"));
            values << name << sep2 + path + sep2;
            if (component->chosen) {
                for (CDataChunk const* chunk : qAsConst(component->chosen->chunks)) {
                    out.check(chunk->name, QStringLiteral("The name of a package file"));
                    values << chunk->name;
                }
            }
            out.check(component->ref, QStringLiteral("The reference of a component"));
            values << sep2 + component->ref;
        }
        out.block(QStringLiteral("packages"), values);
        out.line();
    }

    // Each icon adds four lines (folder, name, file, text), with a ~ line between icons of all
    // components.
    QStringList icons;
    for (CCompData const* component : qAsConst(selectedComps)) {
        for (CIconData const* icon : qAsConst(component->icons)) {
            if (!icons.isEmpty())
                icons << sep1;
            // The same folder as in the packages block, where the script finds it.
            QString const path = withoutSeparators(componentPath(component));
            for (QString const& field : {path, icon->name, icon->file, icon->text})
                out.check(field, QStringLiteral("The text of a desktop icon"));
            icons << path << icon->name << icon->file << icon->text;
        }
    }
    if (!icons.isEmpty()) {
        out.block(QStringLiteral("icons"), icons);
        out.line();
    }

    // Any recorded problem returns empty bytes and hands the message to the caller.
    if (!out.error.isEmpty()) {
        if (error)
            *error = out.error;
        return QByteArray();
    }
    QByteArray bytes;
    {
        // The stream sits in its own scope so its destruction flushes everything into bytes before
        // they are returned.
        QTextStream stream(&bytes, QIODevice::WriteOnly);
        for (QString const& text : qAsConst(out.lines))
            stream << text << "\n";
    }
    return bytes;
}

bool CSetupInstPage::writeParameters(QStringList const& chosen, bool elevated)
{
    QString error;
    QByteArray const text = parametersText(chosen, elevated, &error);
    if (!error.isEmpty()) {
        appendParagraph(QStringLiteral("\n") + error);
        refuse(error, Qt::PlainText);
        return false;
    }
    QString const path = QDir(tmpDirectory).filePath(parFileName);
    // Unlike the scripts, the parameters file gets no execute bit.
    if (!writeFresh(path, text, 0666 & ~currentUmask())) {
        appendParagraph(QStringLiteral("\nFailed to write installation script."));
        return false;
    }
    return true;
}

void CSetupInstPage::go()
{
    // go shows modal dialogs that run an event loop, so inGo keeps a second call from entering
    // meanwhile.
    if (state != RunPreparing || inGo)
        return;
    quint64 const token = runToken;
    QPointer<CSetupInstPage> self(this);
    inGo = true;
    // Leave resets inGo on every return path, as long as the page still exists.
    struct Leave
    {
        QPointer<CSetupInstPage> page;
        ~Leave()
        {
            if (page)
                page->inGo = false;
        }
    } leave{self};

    if (!originAllowed()) {
        refuse(QStringLiteral("The installation scripts came over an unprotected connection "
                              "(%1) and are not run. Use an HTTPS address or a local "
                              "directory.")
                   .arg(scriptOrigin.scheme().toHtmlEscaped()),
               Qt::RichText);
        // The message box can outlive the page or the run, so the stop happens only when both are
        // still there.
        if (self && token == runToken)
            stopInstallation();
        return;
    }
    QStringList chosen;
    // False covers a cancel, a changed token and a deleted page; each is already handled.
    if (!chooseOldDirectories(chosen, token))
        return;

    // Phase 5 makes a successful end of the driver script finish the installation at once in
    // processFinished.
    stopped = false;
    phase = 5;
    setStatusLine(QStringLiteral("Installation in progress ..."));

    bool const elevated = checkPermissions(permissionList(chosen));
    QString why;
    // Elevated or as root, the script runs with every right on what the folder holds.
    if ((elevated || runsAsRoot) && !tmpDirectorySafe(&why)) {
        appendParagraph(QStringLiteral("\n") + why);
        refuse(why, Qt::PlainText);
        if (self && token == runToken)
            stopInstallation();
        return;
    }
    if (!writeParameters(chosen, elevated)) {
        if (self && token == runToken)
            stopInstallation();
        return;
    }
    // Only a driver script written whole in this round may run.
    if (driverScript.isEmpty() || !writtenFiles.contains(driverScript)) {
        appendParagraph(QStringLiteral("\nThe installation script could not be written into "
                                       "the temporary folder."));
        stopInstallation();
        return;
    }

    // The direct call is "./<name>", read against the working directory set below; the elevated
    // calls use the absolute path.
    QString const relativeCall =
        QDir(QStringLiteral(".")).filePath(QDir(tmpDirectory).relativeFilePath(driverScript));
    QString const absoluteCall = QDir(tmpDirectory).absoluteFilePath(driverScript);
    process->setWorkingDirectory(tmpDirectory);
    logEcho->setLogFileName(QDir(tmpDirectory).absoluteFilePath(logName));
    // Per-run flags of the elevated road, reset before any start.
    shellMessageReceived = false;
    usingPkexec = false;
    if (!elevated) {
        startDirect(relativeCall);
        return;
    }
    startElevated(QStringList{absoluteCall, parFileName}, token);
}

void CSetupInstPage::startDirect(QString const& relativeCall)
{
    // Set before starting, so an immediate start error finds a running state.
    state = RunRunning;
    startInSession(QDir(tmpDirectory).absolutePath(), QStringList{relativeCall, parFileName});
}

namespace {

bool pkexecFound()
{
    // Runs which with a one-second limit; a hung call is killed. True only on a normal exit with
    // code 0.
    QProcess which;
    which.start(QStringLiteral("which"), QStringList{QStringLiteral("pkexec")},
                QIODevice::ReadWrite);
    bool const done = which.waitForFinished(1000);
    if (!done) {
        which.kill();
        which.waitForFinished(1000);
    }
    return done && which.exitStatus() == QProcess::NormalExit && which.exitCode() == 0;
}

} // namespace

// Every road runs the script under the session shell, which ends all it started.
QStringList CSetupInstPage::sessionCall(QString const& folder, QStringList const& call)
{
    return session->call(folder, stopGraceMs, call);
}

// Every script of the page, unelevated: our shell in front, so a stop ends all it started.
void CSetupInstPage::startInSession(QString const& folder, QStringList const& call)
{
    QStringList const arguments = sessionCall(folder, call);
    // The first element of the session call is the program and the rest are its arguments.
    process->start(arguments.first(), arguments.mid(1), QIODevice::ReadWrite);
}

void CSetupInstPage::startElevated(QStringList const& arguments, quint64 token)
{
    usingPkexec = pkexecFound();
    if (usingPkexec) {
        state = RunRunning;
        // pkexec gets the whole session call as its arguments, so the session shell and the script
        // run under it together.
        process->start(QStringLiteral("pkexec"),
                       sessionCall(QDir(tmpDirectory).absolutePath(), arguments),
                       QIODevice::ReadWrite);
        return;
    }
    runSudo(arguments, token);
}

void CSetupInstPage::runSudo(QStringList const& arguments, quint64 token)
{
    QPointer<CSetupInstPage> self(this);
    // The refusal says sudo is missing whenever sudoMinusK reports false.
    if (!sudoMinusK()) {
        refuse(QStringLiteral("The command sudo is not installed. Rerun this installer from "
                              "admin account."),
               Qt::PlainText);
        if (self && token == runToken)
            stopInstallation();
        return;
    }
    state = RunRunning;
    // sudoDialog is cleared and closed from elsewhere: with done(1) when the start marker arrives,
    // and with done(0) on a failed start, an end or a stop.
    QPointer<SudoDialog> dialog = new SudoDialog(frame);
    sudoDialog = dialog;
    dialog->setProcess(process, sessionCall(QDir(tmpDirectory).absolutePath(), arguments));
    dialog->show();
    // A result of 0 means the dialog ended without the marker; the run stops unless something
    // already changed the token.
    int const result = dialog->exec();
    if (!self)
        return;
    sudoDialog = nullptr;
    delete dialog.data();
    if (token == runToken && result == 0)
        stopInstallation();
}

void CSetupInstPage::readProcessStdout()
{
    process->readAllStandardOutput();   // asked for none; never kept
}

void CSetupInstPage::readProcessStderr()
{
    QByteArray const bytes = process->readAllStandardError();
    // Bytes after a NUL in one read are dropped; a line is decoded once it is whole.
    stderrTail += bytes.left(int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    bool const showNow = sudoDialog || usingPkexec;
    if (sudoDialog) {
        QByteArray const prompt = SudoDialog::prompt().toUtf8();
        // Every prompt in the tail is removed and reported, since one read may hold several.
        for (int at; (at = stderrTail.indexOf(prompt)) >= 0;) {
            stderrTail.remove(at, prompt.size());
            sudoDialog->promptSeen();
        }
    }
    if (showNow && !shellMessageReceived) {
        QByteArray const marker = shellMessage.toLatin1();
        // The marker is removed from the text once, the first time it is seen.
        int const at = stderrTail.indexOf(marker);
        if (at >= 0) {
            if (sudoDialog) {
                SudoDialog* dialog = sudoDialog;
                sudoDialog = nullptr;
                dialog->done(1);
            }
            stderrTail.remove(at, marker.size());
            shellMessageReceived = true;
        }
    }
    // Only whole lines are decoded and moved on; a partial last line stays in stderrTail for the
    // next read.
    int const whole = condenseSudoRefusal(stderrTail);
    if (whole > 0) {
        stderrText += CSetupLogEcho::logText(stderrTail.left(whole));
        stderrTail.remove(0, whole);
    }
    // Direct runs keep their stderr until showStderrRest at the end.
    if (!showNow)
        return;   // the text waits for the end of the run
    // Only complete lines are shown; the text after the last line end waits.
    int const end = stderrText.lastIndexOf(QLatin1Char('\n'));
    if (end >= 0) {
        appendParagraph(stderrText.left(end));
        followLastLine();
        stderrText.remove(0, end + 1);
    }
}

// Returns how many leading bytes of tail are whole lines ready to decode. A complete sudo refusal
// is first shortened in place: "Sorry, user U is not allowed to execute '/x' as root on h.\n"
// becomes "Sorry, user U is not allowed to run the installation as root through sudo.\n".
int CSetupInstPage::condenseSudoRefusal(QByteArray& tail)
{
    static QByteArray const refused = "is not allowed to execute '";
    int const at = tail.indexOf(refused);
    if (at < 0)
        return tail.lastIndexOf('\n') + 1;
    // With no earlier line end, lastIndexOf gives -1 and the line starts at 0.
    int const lineStart = tail.lastIndexOf('\n', at) + 1;
    int const quoteEnd = tail.lastIndexOf("' as ");
    int const end = quoteEnd > at ? tail.indexOf(".\n", quoteEnd) : -1;
    // A refusal not yet ended by ".\n" keeps its line back, so it is rewritten whole on a later
    // read.
    if (end < 0)
        return lineStart;
    QByteArray const who = tail.mid(lineStart, at - lineStart);  // "Sorry, user bob "
    tail.replace(lineStart, end + 2 - lineStart,
                 who + "is not allowed to run the installation as root through sudo.\n");
    return tail.lastIndexOf('\n') + 1;
}

// The view shows its last line from the start: a long line (pkexec's message when no
// authentication agent runs) never scrolls it sideways.
void CSetupInstPage::followLastLine()
{
    if (!logView)
        return;
    logView->moveCursor(QTextCursor::End);
    logView->moveCursor(QTextCursor::StartOfLine);
    // Scrolled fully left after the cursor sits at the start of the last line.
    logView->horizontalScrollBar()->setValue(0);
}

void CSetupInstPage::processError(QProcess::ProcessError error)
{
    // Only a failed start is handled here; other errors are followed by finished, which ends the
    // run.
    if (error != QProcess::FailedToStart)
        return;   // an exit follows
    if (sudoDialog) {
        SudoDialog* dialog = sudoDialog;
        sudoDialog = nullptr;
        dialog->done(0);
    }
    appendParagraph(QStringLiteral("\n") + process->errorString());
    // A start that fails during a stop completes the stop.
    if (state == RunStopping) {
        endStopped();
        return;
    }
    // In a chain the failed start ends the chain with its own message.
    if (chainActive()) {
        endChain(QStringLiteral("%1 could not be started.").arg(process->program()));
        return;
    }
    endFailed();
}

// What left the script's session and came back to us ends before the run does.
void CSetupInstPage::scriptEnded(int exitCode, QProcess::ExitStatus exitStatus)
{
    QPointer<CSetupInstPage> self(this);
    // The run's end waits for the session's leftover processes to be ended; the page may be gone
    // by the time the callback runs.
    session->endLeftovers(stopGraceMs, [self, exitCode, exitStatus](bool allEnded) {
        if (!self)
            return;
        if (!allEnded)
            self->appendParagraph(QStringLiteral(
                "\nA process the installation script started could not be ended; it may "
                "still change the installation. End it before you install again."));
        self->processFinished(exitCode, exitStatus);
    });
}

void CSetupInstPage::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Success needs both a normal exit and exit code 0.
    bool const success = exitStatus == QProcess::NormalExit && exitCode == 0;
    if (state == RunStopping && !stopMissed) {
        // The stop waited for this end.
        endStopped();
        if (!success)
            showStderrRest();
        return;
    }
    // The stop was reported as missed and the script ended by itself, so the run returns to
    // running and this end is judged as usual.
    if (state == RunStopping) {
        // The stop never reached the script: it ended by itself, and so does the run.
        stopMissed = false;
        stopped = false;
        state = RunRunning;
        if (frame)
            enableStopInstButton(true);
    }
    // A sudo dialog still open at the end means the start marker never came, so the run stops.
    if (sudoDialog) {
        SudoDialog* dialog = sudoDialog;
        sudoDialog = nullptr;
        dialog->done(0);
        stopInstallation();
    } else if (usingPkexec && !shellMessageReceived && !success) {
        stopInstallation();   // authorisation refused or dismissed
    } else if (success) {
        // A successful end after a stop takes no further step.
        if (stopped)
            return;
        // Phase 5 finishes the installation, 4 runs the post-install step, 3 the next icon, 2 the
        // next install script; any other phase, 1 in a chain, unpacks the next component.
        switch (phase) {
        case 5: {
            state = RunFinished;
            quint64 const token = runToken;
            // Finishing waits 500 ms and is dropped when a stop or another end changes the token
            // or the state in between.
            QTimer::singleShot(500, this, [this, token]() {
                if (token == runToken && state == RunFinished)
                    finishInstallation();
            });
            break;
        }
        case 4:
            postInstall();
            break;
        case 3:
            setNextIcon();
            break;
        case 2:
            setupNextComponent();
            break;
        default:
            unpackNextComponent();
            break;
        }
    } else if (!stopped) {
        endFailed();
    }
    // Leftover stderr is shown on every end except a successful one after a stop.
    if (!(success && stopped))
        showStderrRest();
}

void CSetupInstPage::showStderrRest()
{
    // Decoded text plus any partial line still waiting.
    QString const rest = stderrText + CSetupLogEcho::logText(stderrTail);
    if (rest.isEmpty() || !logView)
        return;
    appendParagraph(QStringLiteral("ERRORS:"));
    appendParagraph(rest);
    followLastLine();
}

void CSetupInstPage::endFailed()
{
    state = RunFailed;
    // Raising the token drops every pending timer and chain step of the failed run.
    ++runToken;
    if (!frame)
        return;
    setStatusLine(failedText);
    activateStopInstButton(false);
    activateStartInstButton(false);
    enableBackButton(false);
    enableCancelButton(true);
    emit activateVbCheckBox(false);
}

void CSetupInstPage::finishInstallation()
{
    // Shell start-up files are scanned only when global environment changes were asked for.
    if (modGlobEnv == QLatin1String("yes"))
        scanRcFiles();
    if (!frame)
        return;
    setStatusLine(QStringLiteral("Installation finished successfully"));
    activateStopInstButton(false);
    activateStartInstButton(false);
    activateBackButton(false);
    activateCancelButton(false);
    activateFinishButton(true);
    emit activateVbCheckBox(false);
    emit installationHasFinished();
}

void CSetupInstPage::stopInstallation()
{
    // A second stop while one is under way changes nothing.
    if (state == RunFinished || state == RunFailed || state == RunStopping)
        return;   // nothing left to stop, or the stop is under way
    stopped = true;
    // The token changes first, so a dialog that returns during the code below finds its run gone.
    ++runToken;
    if (sudoDialog) {
        SudoDialog* dialog = sudoDialog;
        sudoDialog = nullptr;
        dialog->done(0);
    }
    // Its run sees the new token and ends without stopping again.
    if (dirDelDialog)
        dirDelDialog->done(0);   // its run reads the token and goes no further
    if (process->state() != QProcess::NotRunning) {
        // Wait for the real end: our shell around the script ends its whole session when
        // its standard input closes or it gets TERM (from us, or passed on by sudo).
        // pkexec itself still takes TERM while it asks for the rights.
        state = RunStopping;
        quint64 const token = runToken;
        process->closeWriteChannel();
        process->terminate();
        // After the grace and report time, stopNotReached says so if the script still runs.
        QTimer::singleShot(stopGraceMs + stopReportMs, this,
                           [this, token]() { stopNotReached(token); });
        if (frame) {
            activateFinishButton(false);
            enableStartInstButton(false);
            enableBackButton(false);
            enableCancelButton(false);
            setStatusLine(QStringLiteral("Stopping installation ..."));
        }
        return;
    }
    endStopped();
}

// A run that outlived its stop (our shell never saw it): nothing of ours can end a root
// process, nor what our shell started, so the page says so and waits for the script's
// own end, which it reports as it comes; Install stays disabled until then.
void CSetupInstPage::stopNotReached(quint64 token)
{
    if (token != runToken || state != RunStopping)
        return;
    // The script did end: what left its session is being ended now, with a grace of its
    // own, and is told of should it outlive that.
    if (process->state() == QProcess::NotRunning)
        return;
    // processFinished reads this flag and lets the script's own end finish the run.
    stopMissed = true;
    appendParagraph(QStringLiteral("\nThe installation script did not end when it was asked to "
                                   "stop. It cannot be ended from here; the installation goes "
                                   "on until the script ends."));
    if (!frame)
        return;
    enableStopInstButton(false);
    setStatusLine(QStringLiteral("The installation could not be stopped; waiting for it to "
                                 "end ..."));
}

void CSetupInstPage::endStopped()
{
    // Back to idle with stopped set, so Install can start a fresh run.
    state = RunIdle;
    stopped = true;
    if (!frame)
        return;
    activateStopInstButton(false);
    activateFinishButton(false);
    enableStartInstButton(true);
    enableBackButton(true);
    enableCancelButton(true);
    setStatusLine(QStringLiteral("Installation interrupted."));
    emit activateVbCheckBox(true);
}

void CSetupInstPage::displayLogFile(QString line)
{
    if (!logView)
        return;
    appendParagraph(line);
    // Only the first log line jumps to the last line; after that appendParagraph follows the end
    // only when the view already showed it.
    if (!displayStarted) {
        followLastLine();
        displayStarted = true;
    }
}

void CSetupInstPage::appendLogFile()
{
}

void CSetupInstPage::openComponentUrl()
{
    // Expert runs open nothing; otherwise only http and https addresses of selected components are
    // opened.
    if (expertRun)
        return;
    for (CCompData const* component : qAsConst(selectedComps)) {
        if (component->openUrl.isEmpty())
            continue;
        QUrl const url(component->openUrl);
        QString const scheme = url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
            QDesktopServices::openUrl(url);
    }
}

// Shell start-up files and temporary files.
void CSetupInstPage::scanRcFiles()
{
    CSetupShellRc::scanRcFiles(QDir(QDir::homePath()).absolutePath(), velxFolder(),
                               [this](QString const& line) { appendParagraph(line); });
}

void CSetupInstPage::clear_temporary_files(QMap<QString, QString>& names)
{
    // The prefixes come from the unfixed components only.
    CSetupShellRc::clearTemporaryFiles(tmpDirectory, names,
                                       CSetupShellRc::packagePrefixes(unfixedComps));
}

// The per-component chain: one script at a time, each started when the one before it
// ended with exit code 0 (processFinished continues by phase). It runs in its own
// run token; a stop or a new run ends it.
bool CSetupInstPage::chainActive() const
{
    // chainToken 0 means no chain was started; a chain from an older run, or one after a stop, is
    // inactive.
    return chainToken != 0 && chainToken == runToken && !stopped;
}

bool CSetupInstPage::toInstall(CCompData const* component)
{
    // Selected, and its chosen package is not phony; a component with no chosen package also
    // counts.
    return component->select > SelectNo && !(component->chosen && component->chosen->phony);
}

// The destination as the scripts get it: followed by a subdir, so it ends with "/".
QString CSetupInstPage::destPrefix() const
{
    // "/opt" becomes "/opt/"; an empty destination stays empty, so arguments become the bare
    // subdir.
    if (destDirectory.isEmpty() || destDirectory.endsWith(QLatin1Char('/')))
        return destDirectory;
    return destDirectory + QLatin1Char('/');
}

// The same refusals as the installation run; false after a message.
bool CSetupInstPage::chainAllowed()
{
    if (!originAllowed()) {
        refuse(QStringLiteral("The installation scripts came over an unprotected connection "
                              "(%1) and are not run. Use an HTTPS address or a local "
                              "directory.")
                   .arg(scriptOrigin.scheme().toHtmlEscaped()),
               Qt::RichText);
        return false;
    }
    // Every selected subdir must stay inside the destination; the first that does not refuses the
    // whole chain.
    for (CCompData const* component : qAsConst(selectedComps)) {
        if (subdirInside(component->subdir))
            continue;
        QString const why = subdirRefusal(component);
        appendParagraph(QStringLiteral("\n") + why);
        refuse(why, Qt::PlainText);
        return false;
    }
    return true;
}

// Every early end says why, and ends as Stop does: nothing waits for an exit that
// cannot come.
void CSetupInstPage::endChain(QString const& why)
{
    // The reason is logged before the stop, which ends the run at once or after the script's end.
    appendParagraph(QStringLiteral("\n") + why + QStringLiteral(" The installation stops here."));
    stopInstallation();
}

void CSetupInstPage::startUnpacking()
{
    quint64 const token = beginRun();
    if (!token)
        return;
    QPointer<CSetupInstPage> self(this);
    // No stop comes when the page was deleted during the message, or the token already moved.
    if (!chainAllowed()) {
        if (self && token == runToken)
            stopInstallation();
        return;
    }
    stopped = false;
    usingPkexec = false;
    shellMessageReceived = false;
    // The chain is tied to this token, so a later stop or run leaves chainActive false.
    chainToken = token;
    state = RunRunning;
    setStatusLine(QStringLiteral("Installation in progress ..."));
    // Both cursors start at -1, because each step pre-increments them.
    componentIndex = -1;
    iconIndex = -1;
    phase = 1;
    unpackNextComponent();
}

void CSetupInstPage::unpackNextComponent()
{
    if (!chainActive())
        return;
    // Continues after the component last handled; components not to be installed are skipped.
    while (++componentIndex < selectedComps.size()) {
        CCompData const* component = selectedComps.at(componentIndex);
        if (!toInstall(component))
            continue;
        QStringList files;
        if (component->chosen) {
            for (CDataChunk const* chunk : qAsConst(component->chosen->chunks))
                files << chunk->name;
        }
        // The package file names as one comma list, for example "a.tar,b.tar".
        QString const fileList = files.join(QLatin1Char(','));
        if (fileList.isEmpty()) {
            endChain(QStringLiteral("The package of the component %1 has no files.")
                         .arg(component->name));
            return;
        }
        // The driver script gets the component name, the temporary folder, the target folder and
        // the file list; its end returns through processFinished to this method.
        launch(driverScript, QStringList{component->name, tmpDirectory,
                                         destPrefix() + component->subdir, fileList},
               false);
        return;
    }
    // With every component unpacked, the install scripts start from the first component again.
    phase = 2;
    componentIndex = -1;
    setupNextComponent();
}

void CSetupInstPage::setupNextComponent()
{
    if (!chainActive())
        return;
    while (++componentIndex < selectedComps.size()) {
        CCompData const* component = selectedComps.at(componentIndex);
        // Components without an install script are skipped.
        if (!toInstall(component) || component->installScript.isEmpty())
            continue;
        launch(component->installScript,
               QStringList{destPrefix(), component->subdir, tmpDirectory, modGlobEnv}, false);
        return;
    }
    // Written when the last install script has ended, before icons and post-install.
    writeToDisplay(QStringLiteral("\n---------------------------------------------------------\n"
                                  "Installation finished successfully.\n \n"));
    componentIndex = -1;
    if (!iconScript.isEmpty()) {
        phase = 3;
        iconIndex = -1;
        setNextIcon();
        return;
    }
    schedulePostInstall();
}

// The post-install step follows the last icon (or the install scripts) after 10 ms,
// unless a stop or a new run came in between.
void CSetupInstPage::schedulePostInstall()
{
    // Phase 4 is set at once, so processFinished routes correctly even though postInstall runs
    // only after the 10 ms timer.
    phase = 4;
    componentIndex = -1;
    iconIndex = -1;
    quint64 const token = runToken;
    QTimer::singleShot(10, this, [this, token]() {
        if (token == runToken)
            postInstall();
    });
}

// The cursor is (componentIndex, iconIndex): the icon last given to the icon script.
void CSetupInstPage::setNextIcon()
{
    if (!chainActive())
        return;
    // Raised to 0 for the first call, where componentIndex is -1; later calls resume at the same
    // component.
    componentIndex = qMax(componentIndex, 0);
    // Moving to the next component resets iconIndex, so its icons start from the first.
    for (; componentIndex < selectedComps.size(); ++componentIndex, iconIndex = -1) {
        CCompData const* component = selectedComps.at(componentIndex);
        if (!toInstall(component))
            continue;
        while (++iconIndex < component->icons.size()) {
            CIconData const* icon = component->icons.at(iconIndex);
            // Icons without a written file or without text are skipped.
            if (icon->file.isEmpty() || icon->text.isEmpty())
                continue;
            launch(iconScript, QStringList{icon->file, tmpDirectory,
                                           destPrefix() + component->subdir, icon->name,
                                           icon->text},
                   false);
            return;
        }
    }
    schedulePostInstall();
}

void CSetupInstPage::postInstall()
{
    if (!chainActive())
        return;
    phase = 5;
    componentIndex = -1;
    if (postInstallScript.isEmpty()) {
        // Without a post-install script, finishing follows after 10 ms unless the token or state
        // changes.
        state = RunFinished;
        quint64 const token = runToken;
        QTimer::singleShot(10, this, [this, token]() {
            if (token == runToken && state == RunFinished)
                finishInstallation();
        });
        return;
    }
    // This placeholder stays when no selected subdir starts with the prefix below.
    QString suite = QStringLiteral("---.---");
    for (CCompData const* component : qAsConst(selectedComps)) {
        if (component->subdir.startsWith(QLatin1String("velx-"), Qt::CaseInsensitive)) {
            suite = component->subdir;
            break;
        }
    }
    // Ends with "/" so destPrefix() + suite names a folder.
    if (!suite.endsWith(QLatin1Char('/')))
        suite += QLatin1Char('/');
    // The post-install script gets the suite folder, the destination and the temporary folder.
    launch(postInstallScript, QStringList{destPrefix() + suite, destPrefix(), tmpDirectory},
           false);
}

// Only what the page wrote whole at its last entry is run; a script that is not there
// at all is a packaging problem of the server.
void CSetupInstPage::launch(QString const& script, QStringList const& args, bool wait)
{
    // A missing script stops the run, with one message in the log and one in a box.
    if (!QFileInfo::exists(script)) {
        quint64 const token = runToken;
        QPointer<CSetupInstPage> self(this);
        appendParagraph(QStringLiteral("\nModule %1 is absent. The installation stops here.")
                            .arg(script));
        QString const text = QStringLiteral("Module ") + script.toHtmlEscaped()
                             + QStringLiteral(" is absent. Installation cannot be completed."
                                              "<p>This is a packaging problem, please report "
                                              "to VELX developers");
        // Graphical runs show the box with no parent window; console runs go through message.
        if (frame)
            QMessageBox::critical(nullptr, QStringLiteral("Absent module"), text,
                                  QMessageBox::Ok);
        else
            message(nullptr, MSG_CRITICAL, QStringLiteral("Absent module"), text,
                    QMessageBox::Ok, QMessageBox::NoButton);
        if (self && token == runToken)
            stopInstallation();
        return;
    }
    // A script present on disk but not written whole in this round ends the chain instead.
    if (!writtenFiles.contains(script)) {
        endChain(QStringLiteral("The script %1 could not be written into the temporary folder.")
                     .arg(script));
        return;
    }
    if (process->state() != QProcess::NotRunning)
        return;   // never two scripts at once
    QString const program = QFileInfo(script).absoluteFilePath();
    // Names ending in ".py" run through python2; others run as programs themselves.
    QStringList const call = script.endsWith(QLatin1String(".py"))
                                 ? QStringList{QStringLiteral("python2"), program} + args
                                 : QStringList{program} + args;
    startInSession(QStringLiteral("."), call);
    // Waiting is optional and bounded to 30 seconds.
    if (wait)
        process->waitForFinished(30000);
}

// The chain's own texts: plain ASCII, line ends kept.
void CSetupInstPage::writeToDisplay(QString text)
{
    QString shown;
    shown.reserve(text.size());
    for (QChar const c : qAsConst(text)) {
        // Only line ends and printable ASCII stay: "é\tx\n" is shown as "x\n".
        if (c == QLatin1Char('\n') || (c.unicode() <= 127 && c.isPrint()))
            shown += c;
    }
    // Without a frame or view, the text goes to standard output, where Latin-1 is exact since only
    // ASCII is left.
    if (frame && logView) {
        logView->moveCursor(QTextCursor::End);
        logView->insertPlainText(shown);
        followLastLine();
        return;
    }
    QByteArray const bytes = shown.toLatin1();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}
