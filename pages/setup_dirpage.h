#pragma once

#include "shell/setup_page.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class CDirData;
class QButtonGroup;
class QCheckBox;
class QGridLayout;
class QLabel;
class QSettings;
class QSignalMapper;
class QVBoxLayout;
class QWidget;

// Value of the mode buttons, and their ids in the page's button group.
enum InstallMode {
    INSTALL = 0,
    ADD = 1,
    UNINSTALL = 2,
    PRERELEASE = 3
};

// Page of template "directories": one row (caption, path, browse button, message) per
// directory of the task, the install mode buttons and the environment check box. It
// validates every shown path while it is edited, recognises an existing installation
// by its "velx-7.1" folder holding "BINARY.setup", and answers the window's questions
// for the temporary, destination and core folders. Owns its rows; graphical runs only,
// a console run reads its buttons and answers every query empty.
class CSetupDirPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupDirPage(int* mode, QObject* parent = nullptr);
    ~CSetupDirPage() override;

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;
    void writeSettings(QSettings* settings) override;
    void readSettings(QSettings* settings) override;

    // Called before setupPage: the mode buttons are built from it.
    void setPrereleaseMode(bool on);
    // Called after readSetupTask: the destination row is always shown and editable,
    // the prerelease row only with "-pre".
    void setVisibleDest();

    QString getTmpDirectory() const;
    QString getDestDirectory() const;
    // The existing installation's "velx-7.1" folder; empty for a new installation.
    QString getCoreDirectory() const;
    bool modifyGlobalEnv() const;

    void clearPage();
    // The message for a directory that is to be created, empty when it can be: at most
    // depth levels may be missing, and with checkPermission the nearest existing
    // directory must be readable, writable and searchable by the user.
    QString validateDstDir(QString path, int depth, bool checkPermission);
    void checkAlleDirs();
    void setModeButtons(QGridLayout* grid);

    // The blocking directory dialog of the browse buttons runs through this asker, so a
    // caller without a user can answer it; an empty function restores the file dialog.
    // The answer is the chosen directory, or empty when none was chosen.
    using DirectoryAsker = std::function<QString(QWidget* parent, QString const& caption,
                                                 QString const& start)>;
    static void setDirectoryAsker(DirectoryAsker asker);

    QSignalMapper* browseMapper = nullptr;
    QSignalMapper* validateMapper = nullptr;
    QVBoxLayout* pageLayout = nullptr;
    QGridLayout* rowsGrid = nullptr;
    QButtonGroup* modeGroup = nullptr;
    QLabel* titleLabel = nullptr;
    QList<CDirData*> rows;
    QCheckBox* envCheckBox = nullptr;
    CDirData* destRow = nullptr;
    CDirData* prereleaseRow = nullptr;
    CDirData* tmpRow = nullptr;
    // The chosen InstallMode (the base's `mode` is the run mode).
    int installMode = INSTALL;
    QString subfolder;
    bool edited = false;
    bool prereleaseMode = false;

public slots:
    void dirEdited();
    void setMode(int m);

protected slots:
    void browseClicked(int n);

private slots:
    void validateDir(int row);

private:
    bool graphical() const;
    QString rowText(CDirData const* row) const;
    QString rowMessage(int row) const;
    CDirData* makeRow(QDomElement const& element, int n);
    void placeRow(CDirData* row, int n);
    bool isInstallation(QString const& dir) const;
    QString findInstallation() const;
    void clickMode(int m);

    QPointer<QWidget> frameGuard;   // tells whether the rows' widgets still exist
};
