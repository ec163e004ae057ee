#pragma once

#include "shell/setup_page.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

class CCompData;
class CSetupDirDelDialog;
class CSetupLogEcho;
class CSetupSession;
class QLabel;
class QTextEdit;
class SudoDialog;

// Page of template "install": writes the fetched scripts and the parameters file into
// the temporary folder, runs the driver script there (directly, or elevated through
// pkexec or sudo when a directory to be written is not fully the user's), echoes its
// log and its errors, and ends as finished, failed or stopped. Components are borrowed
// from the selection page; the page owns its process, its log echo and its widgets.
// Each run carries a token, so nothing of a stopped run goes on after a nested loop.
class CSetupInstPage : public CSetupPage
{
    Q_OBJECT

public:
    // What a run is doing now.
    enum RunState {
        RunIdle = 0,       // ready, or ended as stopped
        RunPreparing,      // between Install and the start of the script
        RunRunning,        // the script (or sudo/pkexec) runs
        RunStopping,       // stop asked, the child has not ended yet
        RunFinished,
        RunFailed
    };

    CSetupInstPage(int* mode, QObject* parent = nullptr);
    ~CSetupInstPage() override;

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;

    void setCoreDirectory(QString dir);
    void setModGlobEnv(bool on);
    void setComponents(QList<CCompData*> list);
    void setTmpDirectory(QString dir);
    void setDestDirectory(QString dir);
    void setDirLists();
    void setScriptOrigin(QUrl url);
    void setSetupData(QMap<QString, QByteArray>& data, QMap<QString, QString>& names);

    void startInstallation(QLabel* status, bool expert, bool verbose);
    // Safe at any moment: before a run, while a dialog of the run is open, while the
    // script runs (the page then waits in RunStopping until the script's whole session
    // has ended: TERM, then KILL after stopGraceMs).
    void stopInstallation();
    void clear_temporary_files(QMap<QString, QString>& names);
    void scanRcFiles();

    int runState() const { return state; }
    bool isRunning() const { return state == RunPreparing || state == RunRunning
                                    || state == RunStopping; }

    // The parameters file for the current choice, or an empty array with the reason in
    // error when a value cannot be written (a line end or a NUL in it).
    QByteArray parametersText(QStringList const& dirDelList, bool elevated,
                              QString* error) const;
    // A value for the shell: single-quoted, each ' written as '\''.
    static QString shellQuoted(QString const& value);
    // Letters, digits and _ . / : + , @ % - only: the shell reads it as it stands.
    static bool plainShellWord(QString const& value);
    // The velx folder: coreDirectory, or "velx-7.1" in the destination.
    QString velxFolder() const;
    // Where a component installs: its subdir in the destination, cleaned.
    QString componentPath(CCompData const* component) const;
    // A subdir stays inside the destination: neither absolute nor with a ".." part.
    static bool subdirInside(QString const& subdir);

    // The prompt our sudo run answers; public for the tests' stand-in.
    static QString sudoPrompt();
    // The start marker the script writes on standard error once it runs elevated.
    static QString startMarker();

    QString tmpDirectory;
    QString destDirectory;
    QString coreDirectory;
    QString driverScript;
    QString postInstallScript;
    QString iconScript;
    QString taskMessage;
    QProcess* process = nullptr;
    QLabel* titleLabel = nullptr;
    QTextEdit* logView = nullptr;
    QLabel* statusLabel = nullptr;      // lent by the window
    QList<CCompData*> selectedComps;    // borrowed
    QList<CCompData*> unfixedComps;     // borrowed
    QString modGlobEnv = QStringLiteral("no");
    CSetupLogEcho* logEcho = nullptr;
    CSetupSession* session = nullptr;   // starts every script, ends what it leaves
    int componentIndex = -1;
    int phase = 0;
    bool stopped = false;
    bool verbose = false;
    bool expertRun = false;
    QStringList replaceDirs;
    QStringList oldDirs;
    QString stderrText;
    QByteArray stderrTail;   // standard error after its last line end, not yet decoded
    SudoDialog* sudoDialog = nullptr;
    QUrl scriptOrigin;

    bool usingPkexec = false;
    bool shellMessageReceived = false;
    // The program runs as root: the script is started directly, never through sudo or
    // pkexec. Set from the effective user; a test that plays an ordinary user clears it.
    bool runsAsRoot = false;
    // How long a stopped script's session gets after SIGTERM before our shell kills it.
    int stopGraceMs = 5000;
    // How much longer a stopped run may take to end before the page says that the stop
    // did not reach it.
    int stopReportMs = 3000;

    // sudo quotes the whole refused command, our wrapper shell of many lines: one line
    // says it. Returns how much of tail is whole lines to show now; a refusal not yet
    // read to its end waits.
    static int condenseSudoRefusal(QByteArray& tail);

signals:
    void activateVbCheckBox(bool activate);
    // The software is installed: "Installation finished successfully" is shown.
    void installationHasFinished();

public slots:
    void go();
    void readProcessStderr();
    void readProcessStdout();
    void scriptEnded(int exitCode, QProcess::ExitStatus exitStatus);
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void finishInstallation();
    void displayLogFile(QString line);
    void openComponentUrl();
    void startInstallation();
    // The per-component chain.
    void postInstall();
    void startUnpacking();

public:
    void appendLogFile();
    void unpackNextComponent();
    void setupNextComponent();
    void setNextIcon();
    void launch(QString const& script, QStringList const& args, bool wait);
    void writeToDisplay(QString text);

    QString getSetupScript(QString key, QMap<QString, QByteArray>& data,
                           QMap<QString, QString>& names);
    // Creates path afresh (an entry there is removed first; never through a link) with
    // the owner's execute right; false when the file could not be written whole.
    bool writeSetupDataFile(QString path, QByteArray& data);
    void setStatusLine(QString text);

private:
    quint64 beginRun();
    void schedulePostInstall();
    bool originAllowed() const;
    bool chooseOldDirectories(QStringList& chosen, quint64 token);
    QStringList permissionList(QStringList const& chosen) const;
    // Lists the entries and those not fully the user's; true: the run must be elevated.
    bool checkPermissions(QStringList const& entries);
    bool tmpDirectorySafe(QString* why) const;
    bool writeParameters(QStringList const& chosen, bool elevated);
    void startDirect(QString const& relativeCall);
    void startElevated(QStringList const& arguments, quint64 token);
    // Our shell with the call (program and arguments): it runs the call in folder, in a
    // session of its own, and ends that whole session on a stop. Every road runs it.
    QStringList sessionCall(QString const& folder, QStringList const& call);
    void startInSession(QString const& folder, QStringList const& call);
    void runSudo(QStringList const& arguments, quint64 token);
    void endStopped();
    void stopNotReached(quint64 token);
    void endFailed();
    void showStderrRest();
    void followLastLine();
    void appendParagraph(QString const& text);
    void refuse(QString const& text, Qt::TextFormat format);

    int state = RunIdle;
    quint64 runToken = 0;          // grows at every start and end of a run
    bool inGo = false;
    bool stopMissed = false;       // a stopped run went on: its own end ends the run
    QPointer<CSetupDirDelDialog> dirDelDialog;   // while the run asks for old folders
    QSet<QString> writtenFiles;    // written whole at the last entry of the page
    bool displayStarted = false;

    // The per-component chain: its own run token and icon cursor, so the borrowed
    // components stay as the selection page left them.
    bool chainActive() const;
    bool chainAllowed();
    void endChain(QString const& why);
    static bool toInstall(CCompData const* component);
    QString destPrefix() const;

    quint64 chainToken = 0;
    int iconIndex = -1;
};
