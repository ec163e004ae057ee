#pragma once

#include "shell/setup_page.h"
#include "toolkit/qtx_dnlmanager.h"

#include <QDomDocument>
#include <QList>
#include <QMap>
#include <QSet>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>

class QEvent;
class QSettings;
class QStackedWidget;
class QWidget;

class CSetupStartPage;
class CSetupOSPage;
class CSetupTitlePage;
class CSetupSelPage;
class CSetupDirPage;
class CSetupDnlPage;
class CSetupInstPage;
class CSetupUListPage;
class CSetupUpdatePage;

// Reversible obfuscation of the proxy user name kept in the settings store. It is not
// encryption: the password itself goes to the desktop's secret store.
QString scramble(QString const& text);
QString descramble(QString const& text);

// State of one run shared by the setup window and its pages: run mode and options, the one
// download manager, the task document with the fetched files, the settings store and the
// pages. Owns the top-level widget (graphical runs only), the settings and the manager;
// CSetupWindow drives it.
class CSetupBase : public QObject
{
    Q_OBJECT

public:
    CSetupBase(int mode, bool downloadOnly, QString stamp, QObject* parent = nullptr);
    ~CSetupBase() override;

    QWidget* makeWindow(QWidget* parent);
    void show();
    CSetupPage* currentPage() const;

    QMessageBox::StandardButton message(QWidget* parent, MSG_TYPE type, QString const& title,
                                        QString const& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton
                                        = QMessageBox::NoButton,
                                        Qt::TextFormat format = Qt::AutoText);

    void connectDownloadManager(bool connect);
    void setTimeout(int ms);

    bool eventFilter(QObject* watched, QEvent* event) override;

    void readDataSettings();
    void writeDataSettings();
    void readSizeSettings();
    void keepOnScreen();
    void writeSizeSettings();
    void readProxyAuthentication();
    void writeProxyAuthentication();

    bool getSetupDirectory();

    bool writeUpdateTask();
    bool readUpdateTask();

    // The auto-run check uses the mode the run was started with: the live mode turns
    // into UpdateMode at the first question of an AutoMode run.
    bool isAutoRun() const { return commandMode == AutoMode; }

    // Ends the run: closes the window when there is one, else leaves the event loop.
    void endRun();
    // A critical console line on standard error: what ended an auto run.
    static void sayOnStandardError(QString const& text, Qt::TextFormat format = Qt::AutoText);
    // The directories page's temporary folder for the download page; an empty setting
    // keeps the folder given before.
    void setDirPageTmpDirectory(CSetupDnlPage* page);
    // The bundles are applied from where the download page put them; before any
    // download that is the update list page's temporary folder.
    QString updateTmpDirectory() const;
    // The console text listing the new updates of an auto run: mark-up of the update
    // descriptions resolved, control characters other than line ends dropped.
    static QString autoUpdateListing(int count, QStringList const& ids,
                                     QStringList const& descriptions);

    // Built-in base addresses (build settings); "-uri" replaces them.
    static QString setupBaseURL();
    static QString updateBaseURL();

    // Secret-store entry of the proxy password: service "velxpm", key
    // "proxy:<user>@<host>". Exposed for tests.
    static QString keychainService();
    static QString keychainKey(QString const& host, QString const& user);
    // Longest wait for one secret-store request, milliseconds.
    static int keychainTimeout();

    virtual bool closeEvent(QEvent* event);

public slots:
    void startAutoDownload();

protected slots:
    virtual void downloadProgress(qtx::DownloadData data);
    void timeIsOut();
    void startAutoUpdate();
    void finishAutoUpdate();

public:
    QWidget* window = nullptr;
    qtx::DownloadManager manager;
    QDomDocument task;
    QMap<QString, QByteArray> fetchedData;
    QMap<QString, QString> fetchedNames;
    // The fetched files whose server answered with a redirection.
    QSet<QString> redirectedFetches;
    QSettings* settings = nullptr;
    int mode = SetupMode;
    bool expert = false;
    bool prerelease = false;
    bool downloadOnly = false;
    int timeout = -1;
    int busy = 1;
    QString appName;
    QString stamp;
    QString version;
    QString osName;
    QString setupDir;
    QString restoreDir;
    QList<CSetupPage*> pages;
    QStackedWidget* stack = nullptr;
    CSetupStartPage* startPage = nullptr;
    CSetupOSPage* osPage = nullptr;
    CSetupTitlePage* titlePage = nullptr;
    CSetupSelPage* selPage = nullptr;
    CSetupDirPage* dirPage = nullptr;
    CSetupDnlPage* dnlPage = nullptr;
    CSetupInstPage* instPage = nullptr;
    CSetupUListPage* ulistPage = nullptr;
    CSetupUpdatePage* updatePage = nullptr;
    // The mode given at construction (negative as SetupMode); never changes.
    int commandMode = SetupMode;
};
