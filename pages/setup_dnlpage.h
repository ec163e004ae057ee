#pragma once

#include "shell/setup_page.h"
#include "toolkit/qtx_dnlmanager.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <ctime>

class CCompData;
class CDataChunk;
class CUpdateData;
class CUpdateItem;
class QLabel;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

// Page of template "downloads": fetches, one file at a time through the window's
// download manager, the chosen package files of the selected components (setup road)
// or the bundles of the download list (update road) into the temporary folder, with a
// row and a progress bar for each. Components and list entries are borrowed; the page
// owns only its widgets and its run state. Every step runs from a 0 ms timer and
// carries the token of its run, so nothing of a stopped run goes on.
class CSetupDnlPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupDnlPage(int* mode, QWidget* parent = nullptr);
    ~CSetupDnlPage() override;

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;

    void setServer(QUrl const& url);
    // Made when missing; ends with "/". Empty keeps the folder given before, or
    // means "tmp" beside the program when there is none.
    void setTmpDirectory(QString dir);
    // The folder the files went to (and the update page applies from).
    QString downloadDirectory() const { return tmpDir; }
    void setComponents(QList<CCompData*> list);
    void setUpdateData(CUpdateData* list);

    // status may be null (console runs).
    void startDownload(QLabel* status, qtx::DownloadManager* manager);
    void stopDownload();
    bool success() const;
    bool isRunning() const { return running; }

    void setStatusLine(QString const& text);
    void downloadFinished(QString const& text, bool failed);

    // The address a file name is fetched from.
    QUrl fileUrl(QString const& name) const;

    qtx::DownloadManager* manager = nullptr;   // lent by the window
    QString tmpDir;
    QUrl server;
    QLabel* titleLabel = nullptr;
    QTreeWidget* tree = nullptr;
    QLabel* statusLabel = nullptr;             // lent by the window
    QList<CCompData*> components;              // borrowed
    QList<CUpdateItem*> items;                 // borrowed
    CUpdateData* updateData = nullptr;         // borrowed
    bool autoForward = false;
    QProgressBar* currentBar = nullptr;
    int printedBars = 0;
    int itemIndex = -1;
    int chunkIndex = -1;
    qint64 itemSize = 0;
    qint64 itemOffset = 0;
    qint64 totalBytes = 0;
    qint64 doneBytes = 0;
    time_t lastStatusTime = 0;

signals:
    void downloadHasFinished();

protected slots:
    void downloadProgress(qtx::DownloadData dnlData);
    void startNextChunk();

private:
    bool graphical() const;
    bool consoleRun() const;
    int rowCount() const;
    void stopRun();
    void scheduleStep();
    void failRun(QString const& text);
    void clearRows();
    QProgressBar* newBar();
    QTreeWidgetItem* addRow(QString const& name, QString const& size, QString const& text);
    void finishRows(QStringList const& headers);
    static QString includingName(CCompData const* component, QList<CCompData*> const& list);
    void prepareBar(QTreeWidgetItem* row, QProgressBar* bar);
    void completeRow(QTreeWidgetItem* row, QProgressBar* bar);
    void setBarValue(qint64 bytes);
    void fetch(QString const& name, qint64 size);
    void rewindToFirstChunk();
    void startNextSetupChunk();
    void handleSetupChunk(CCompData* component);
    CDataChunk const* currentChunk() const;
    void setupFileDone(qtx::DownloadData const& dnlData);
    void startNextUpdateChunk();
    void handleUpdateEntry(CUpdateItem* item);
    void finishUpdateRun();
    void showProgress(qtx::DownloadData const& dnlData);
    void printConsole(QString const& text);

    bool running = false;
    quint64 runToken = 0;          // grows at every start and stop
    QMetaObject::Connection progressConnection;
    QUrl queuedUrl;                // the run's last download() on the manager
    QList<QPointer<QProgressBar>> bars;   // the page's own, until a row is done
};
