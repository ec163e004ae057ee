#pragma once

#include "shell/setup_page.h"
#include "update/update_lock.h"

#include <QBrush>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QCheckBox;
class QLabel;
class QScrollArea;
class QSettings;
class QTableWidgetItem;
class CUpdateData;
class CUpdateItem;

namespace qtx {
class Table;
}

// One `package` entry of the task: a directory beside the installation whose updates
// apply only when it is there.
struct CUpdateComponent
{
    QString key;
    QString dir;
    bool present;
};

// Page of template "update_list": the server's update list against the installation's
// restore list, newest first, with a check box per update. The ticks become a chain of
// installs or of removals, stored as actions in the server list. The page owns the four
// lists of the run (server, restore, download, split); the download and update pages
// only borrow them.
class CSetupUListPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupUListPage(int* mode, QObject* parent = nullptr);
    ~CSetupUListPage() override;

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;
    QString nextBtnName() override;
    void writeSettings(QSettings* settings) override;
    void readSettings(QSettings* settings) override;

    void setClientDirs(QString const& setupDir, QString const& restoreDir);
    // 0 success, 4 restore directory not usable, 5 restore list file unreadable; in a
    // silent run 6 for a server list that is empty or unreadable; 7 for a restore list
    // whose identifiers differ from the server's at the same position. After 6 and 7
    // the counts read -1. A step that an earlier run left marked is finished first
    // (unless leaveInterruptedStep or lockRefusal); 8 when it cannot be, and 5 for a
    // restore list that does not read whole; after either the counts read -1 too. With
    // lockInstallation, 9 when another run holds the installation's lock: the restore
    // list is neither read nor written.
    int setupUpdates(QString const& list, bool silent);

    QUrl getServer() const;
    int getNofNewUpdates() const;
    int getTotalNofUpdates() const;
    QStringList getNewUpdateIDs() const;
    QString getUpdateDesc(QString const& id) const;
    QStringList getAllowedDirs() const;
    QString getUpdateTmpDir() const;
    int selectAll();
    bool dataMissing();
    CUpdateData* getDnloadData() const;
    // The run's restore mode, judged on the server's list as it came, before the cut
    // to what may be offered; without a usable server list, on the installed records.
    bool localRestoreMode() const;

    // Helpdesk address named in the "Corrupt update data" text.
    static QString helpDeskAddress();
    // Whether a clicked link in server text may be opened: http, https and mailto only.
    static bool isSafeLink(QString const& link);

    QLabel* titleLabel = nullptr;
    qtx::Table* table = nullptr;
    QLabel* summaryLabel = nullptr;
    QLabel* descLabel = nullptr;
    QCheckBox* hideBox = nullptr;
    QList<CUpdateComponent*> components;
    int balance = 0;
    CUpdateData* dnloadData = nullptr;
    CUpdateData* updateData = nullptr;
    CUpdateData* restoreData = nullptr;
    CUpdateData* splitData = nullptr;
    QUrl server;
    QString setupDir;
    QString restoreDir;
    QString errorText;
    // Why the fetched update list is no list at all (it came through a redirection).
    QString listRefusal;
    bool widthFixed = false;
    // Check runs change nothing: a marked step only counts, as what it will be.
    bool leaveInterruptedStep = false;
    // A run that may change the installation holds its lock from before the restore
    // list is read until the page goes.
    bool lockInstallation = false;
    // Set by setupUpdates when lockInstallation asked for the lock and this user may not
    // change the restore directory: why the run may change nothing. The lists were
    // read and counted all the same, a marked step as new, and nothing was written.
    QString lockRefusal;

protected slots:
    void cellHasChanged(int row, int column);
    void hideStateHasChanged(int state);
    void itemSelectionHasChanged();

protected:
    QTableWidgetItem* setListItem(int row, int column, QString text, Qt::Alignment align);
    bool makeListEntry(int row, CUpdateItem* item);
    void splitRestoreData();
    void joinRestoreData();
    void clearComponents();

private:
    static QScrollArea* descriptionArea(QLabel* label);
    void openLink(QString const& link);
    bool graphical() const;
    void connectCells(bool on);
    void resetRunState();
    QString readServerList(QString const& list, bool silent);
    QString corruptServerText(QString const& error) const;
    CUpdateLock::Result lockRestoreDir(QString& error);
    QString prepareRestoreDir(bool fresh);
    QString finishInterruptedStep();
    QString logFinishedStep(QString const& record, QString const& error);
    void refuse(bool silent, QString const& title);
    void joinSplitRecords();
    QString checkAlignment() const;
    void indexLists();
    CUpdateItem* installedRecord(QString const& id) const;
    int appliedUpdates() const;
    void applyLocalRemovalRule();
    void appendDownload(CUpdateItem* update, QString const& ext, bool inverse, int action);
    void sizeTable(int rows);
    void showSummary(int installs, int removals);
    void updateButtons(int installs, int removals);

    QMetaObject::Connection cellConnection;
    // Restore records that matched the server list at set-up; later ones are split
    // records, so a repeated dataMissing tells them apart.
    int matchedRecords = 0;
    QHash<QString, int> installedIndex;  // id -> position among the matched records
    QHash<QString, int> serverIndex;     // id -> position in the server list
    bool serverUsable = false;
    bool localRestore = false;
    std::unique_ptr<CUpdateLock> installLock;
    // The lists could not be used (a server list in a silent run, a restore list, an
    // interrupted step or misaligned lists): the counts read -1.
    bool serverFailed = false;
    // A table slot is running (it processes events); rebuilds wait for it.
    bool tableBusy = false;
    bool rebuildPending = false;
    QIcon tickIcon;
    QBrush installedBrush;
};
