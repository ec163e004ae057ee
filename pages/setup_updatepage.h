#pragma once

#include <functional>

#include "shell/setup_page.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class CSetupMsgDialog;
class CUpdateMark;
class CUpdateData;
class CUpdateItem;
class QFile;
class QLabel;
class QTextEdit;
class QVBoxLayout;
namespace qtx {
class ConsoleTranscript;
}

// Page of template "update": rolls back the chosen updates, newest first, then installs
// the chosen ones, oldest first, keeping "restores.xml" in step with the installation
// after every single update. In a download-only run it hands the work to a separate
// process through signal files in the temporary folder and follows its log.
class CSetupUpdatePage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupUpdatePage(int* mode, QObject* parent = nullptr);
    ~CSetupUpdatePage() override;

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;

    void setRestoreDirectory(QString const& dir);
    void setSetupDirectory(QString const& dir);
    void setAllowedDirs(QStringList const& dirs);
    void setTmpDirectory(QString const& dir);

    // Begins a run; does nothing while one is active. status may be null. localRestore:
    // the run's restore mode as the update list page judged it.
    void startUpdate(QLabel* status, bool localRestore);
    // Asks the run to stop after the update in hand.
    void stopUpdate();
    bool isRunning() const { return running; }
    // Left after a run (Back from a stopped one): the next visit starts as the first did,
    // with the task's buttons.
    void leaveAfterRun();
    // The run was stopped with chosen changes still to apply.
    bool interrupted() const;

    // The folder that the updates' paths start from: setupDir itself, or with
    // components the folder that holds it. Returns an error text.
    static QString installDirectory(QString const& setupDir, bool components,
                                    QString& installDir);
    // Appends one record to the update log of restoreDir; the update log has no other
    // writer. Returns an error text naming the log.
    static QString appendToUpdateLog(QString const& restoreDir, QString const& text);
    // Removes the downloaded bundles of the updates that restoreData records as installed
    // from the update temporary folder of restoreDir, and the folder when that left it
    // empty; what the changes still chosen in either list need stays (a stopped run
    // leaves them for Apply). A download-only hand-over's folder is left alone.
    static void removeInstalledDownloads(CUpdateData const* restoreData,
                                         CUpdateData const* serverData,
                                         QString const& restoreDir);
    // A bundle taken from the update temporary folder against its record's checksum; one
    // that fails is removed, so the next download fetches it again. kind: "update" or
    // "restore", as the engine names it. events: the window stays alive while it is read.
    static QString checkDownloadedBundle(QString const& path, QString const& md5,
                                         QString const& kind, bool events);
    // The one record of a server restore mode install that went in whole: an update on
    // hold (keepRestore) first has its restore bundle, checked before the install, moved
    // from tmpDir into restoreDir; then a copy of the server's item is appended to
    // restoreData and "restores.xml" rewritten. A failure records nothing.
    static QString recordServerInstall(CUpdateData* restoreData, CUpdateItem const* item,
                                       QString const& tmpDir, QString const& restoreDir,
                                       bool keepRestore);

    // Set by the window: true while a question over it is still open (its box may be gone
    // already), so the run does not start under its answer.
    std::function<bool()> runHeld;
    bool downloadOnly = false;
    CSetupMsgDialog* msgDialog = nullptr;
    CUpdateData* updateData = nullptr;   // borrowed from the update list page
    CUpdateData* restoreData = nullptr;  // borrowed from the update list page
    QString tmpDir;
    QString setupDir;
    QString restoreDir;
    QStringList allowedDirs;
    QString message;
    QVBoxLayout* layout = nullptr;
    QLabel* titleLabel = nullptr;
    QTextEdit* display = nullptr;
    QLabel* statusLabel = nullptr;
    int installedCount = -1;
    int removedCount = -1;
    QFile* logReader = nullptr;
    QString partialLine;
    bool logSaved = true;
    bool errors = false;
    bool stopRequested = false;
    bool termSignalled = false;

signals:
    void updateHasFinished();

protected slots:
    void startUpdate();
    void waitForUpdateApplied();

private:
    void setStatusLine(QString const& text);
    void writeToDisplay(QString const& text);
    void appendParagraph(QString const& text);
    void appendLogFile();
    void finishUpdate();
    bool workLeft() const;
    void showInterruptedButtons();
    QString finishedStatus() const;
    void displayHelpMessage(QString const& text);
    void hideNavigationButtons();

    QString installDirectory(QString& installDir) const;
    QString rollBack(CUpdateItem* record, bool local, QString const& installDir, bool autoRun);
    QString dropRollbackRecord(CUpdateItem* record, bool local, bool autoRun);
    QString endMarkedStep(CUpdateMark& mark, bool changed, QString const& error);
    bool markedBefore(QString const& id, int step) const;
    QString markedStepFirst() const;
    QString dropRefusedRecord(QString const& id, QString const& error, bool& changed);
    QString releaseKeptBundles();
    QString install(CUpdateItem* item, bool local, QString const& installDir, bool autoRun);
    void reportError(QString const& error);
    void addNotice(CUpdateItem const* item);

    void armRun(quint64 token, int ms);

    int handOverCount() const;
    void handOver(QString error);
    QString openLogReader();
    void closeLogReader();
    void schedulePoll(int ms);

    // From startUpdate(QLabel*, bool) to finishUpdate; a second start is refused meanwhile.
    bool running = false;
    bool localRestore = false;  // of the run in hand
    bool runStarted = false;
    int loggedLength = 0;  // of the log view's text, in the update log already
    int taskButtons = 0;   // the button flags the task gives
    quint64 runToken = 0;
    QPointer<QTextEdit> viewGuard;
    // What a console run prints, kept for its record in the update log.
    std::unique_ptr<qtx::ConsoleTranscript> transcript;
};
