#pragma once

#include "shell/setup_base.h"

#include <QDomElement>
#include <QString>
#include <QStringList>
#include <QUrl>

class QCheckBox;
class QLabel;
class QPushButton;

// The wizard controller: builds the window with its page stack and button row, refuses
// an unusable host or installation, fetches the task document and the files it names
// into memory, creates one page per task page, and then drives the pages.
class CSetupWindow : public CSetupBase
{
    Q_OBJECT

public:
    CSetupWindow(bool gui, int mode, bool downloadOnly, QString stamp,
                 QWidget* parent = nullptr);

    void setupWindow();
    void addPage(CSetupPage* page);
    void setBaseURL(QUrl const& url);
    void configure();

    // A "-uri" value: a directory path (no scheme, or a one-letter one) becomes a file
    // URL built from the path itself, so "#" or "?" in a name stay part of it.
    static QUrl urlFromArgument(QString const& uri);
    // The task document's address for a base ending in "/".
    static QUrl taskDocumentUrl(QUrl const& base, int mode, QString const& stamp);
    // A fetched file's address, or an empty URL when the name is absolute or climbs
    // out of the base with "..".
    static QUrl fetchUrl(QUrl const& base, QString const& fileName);

    bool closeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The question a close of the window asks now, or an empty text when it is accepted
    // at once; title receives the box title.
    QString closeQuestion(QString* title = nullptr);

    bool checkDependencies();
    // The names that `which` does not find within 1000 ms each. Every name gets a
    // process of its own, so one that hangs cannot spoil the next.
    static QStringList missingDependencies(QStringList const& names);

    bool isExpired() const;
    virtual int getNofNewUpdates() const;
    int getTotalNofUpdates() const;
    void getUpdateStatus(int& installed, int& removed, bool& failed) const;

    void displayButton(QPushButton* button, int state);

protected:
    // What navigation asks of the pages and tells them, by page kind. Navigation itself
    // (indices, skips, the button row, the close question) only sees CSetupPage.
    // Leaves the page on display; false keeps it there.
    virtual bool leavePage(CSetupPage* page);
    // Hands the page just entered what it needs from the other pages.
    virtual void enterPage(CSetupPage* page);
    // The update road's download list is empty, so its download page is passed over.
    virtual bool downloadListEmpty();
    // Chosen installs minus chosen removals on the update list page.
    virtual int updateBalance() const;
    // The close of the window was accepted with this page on display.
    virtual void pageClosing(CSetupPage* page);
    // Programs the selection page needs on the system.
    virtual QStringList dependencyNames();

public:
    // True once the pages exist: from then on the window's own download handler
    // ignores every record, so a stray "queue done" cannot create them again.
    bool pagesCreated() const { return pagesMade; }

    QString errorText;   // rich text, names in it escaped
    QUrl baseURL;
    QLabel* statusLabel = nullptr;
    QCheckBox* clearTmpCheckBox = nullptr;
    QCheckBox* verboseCheckBox = nullptr;
    QPushButton* stopDnlButton = nullptr;
    QPushButton* stopInstButton = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* startDnlButton = nullptr;
    QPushButton* startInstButton = nullptr;
    QPushButton* startUpdateButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QPushButton* finishButton = nullptr;
    int downloadPurpose = 0;
    int fetchIndex = 0;
    bool lastFetchRedirected = false;
    QString openQuestionTitle;  // of the close question on display  // the fetch that just ended was answered with a 3xx

public slots:
    void activateVerboseCheckBox(bool activate);
    void cancelSetup();
    void displayButtons();
    void finishSetup();
    void moveBack();
    void moveForward();

protected slots:
    void downloadProgress(qtx::DownloadData d) override;
    void downloadTaskXML();
    void fetchSetupData();
    void startContentDownload();
    void startInstallation();
    void startUpdate();
    void stopContentDownload();
    void stopInstallation();

private:
    // One row per page template: adding a page kind is one line in the table in the
    // .cpp plus its make function, which runs that kind's creation steps.
    using PageMaker = void (CSetupWindow::*)(QDomElement const& element);
    struct PageTemplate
    {
        const char* name;
        PageMaker make;
    };
    static const PageTemplate pageTemplates[];

    void makeOSPage(QDomElement const& element);
    void makeTitlePage(QDomElement const& element);
    void makeSelectionPage(QDomElement const& element);
    void makeDirectoriesPage(QDomElement const& element);
    void makeInstallPage(QDomElement const& element);
    void makeDownloadPage(QDomElement const& element);
    void makeUpdateListPage(QDomElement const& element);
    void makeUpdatePage(QDomElement const& element);
    void connectPage(CSetupPage* page);
    bool downloadPageSkipped(int index);
    void clearStatusLine();
    void enterDownloadPage(CSetupDnlPage* page);
    void enterUpdatePage(CSetupUpdatePage* page);
    void enterInstallPage(CSetupInstPage* page);
    void leaveDirectoriesPage(CSetupDirPage* page);
    QString fetchedText(QString const& key) const;
    bool updateListFailed() const;
    bool becomeUpdateRun();
    void showUpdatesAgain();
    static bool taskShowsNext(QDomElement const& page);
    void moveOnFromFirstPage();

    void buildButtonRow();
    bool windowVisible() const;
    void quitRun();
    void sayRunError();
    void taskDocumentArrived();
    void taskDocumentFailed(QString const& text);
    void downloadError(qtx::DownloadData const& d);
    bool askForProxy(qtx::DownloadData const& d);
    void tellCurrentPage(qtx::DownloadData const& d);
    void offlineHint();
    void dataStructureError();

    // While the close question waits for its answer the window takes no step of its own
    // (a move, a download or update start that a timer or a page asks for): the step
    // waits for No and is dropped with Yes. After a Yes the window takes no step until it
    // is shown again.
    using Step = void (CSetupWindow::*)();
    bool stepHeld(Step step);
    void dismissCloseQuestion();
    bool askToClose(QString const& title, QString const& question);
    void runHeldSteps();
    int questionsOpen = 0;
    bool closeAccepted = false;
    QList<Step> heldSteps;

    bool pagesMade = false;
    // The result of the update list page's setupUpdates; 0 without such a page.
    int updatesResult = 0;
    // Every Next and Back counts, so that a step armed before them can tell.
    int pageMoves = 0;
};
