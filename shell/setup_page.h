#pragma once

#include "shell/setup_functions.h"

#include <QDomElement>
#include <QMessageBox>
#include <QObject>
#include <QString>

class QFrame;
class QSettings;
class QWidget;

// How the program was started; the window holds the live value and every page a
// pointer to it. No option selects UpdateMode: an auto run switches to it when it asks
// its first question.
enum RunMode {
    SetupMode = 0,
    UpdateMode = 1,
    CheckSilentMode = 2,
    CheckActiveMode = 3,
    AutoMode = 4
};

// Page identifiers; the values are fixed (the close confirmation compares them).
enum PageID {
    PageNone = 0,
    PageStart = 1,
    PageTitle = 2,
    PageOS = 3,
    PageComposition = 5,
    PageDirectories = 7,
    PageDownloads = 8,
    PageInstall = 9,
    PageUpdateList = 10,
    PageUpdate = 11
};

// One shown and one disabled bit per button of the window's button row.
enum ButtonFlag {
    BackShown = 0x1,
    BackDisabled = 0x2,
    NextShown = 0x4,
    NextDisabled = 0x8,
    CancelShown = 0x10,
    CancelDisabled = 0x20,
    StartDnlShown = 0x40,
    StartDnlDisabled = 0x80,
    StopDnlShown = 0x100,
    StopDnlDisabled = 0x200,
    StartInstShown = 0x400,
    StartInstDisabled = 0x800,
    StartUpdateShown = 0x1000,
    StartUpdateDisabled = 0x2000,
    StopInstShown = 0x4000,
    StopInstDisabled = 0x8000,
    FinishShown = 0x10000,
    FinishDisabled = 0x20000
};

enum ButtonState {
    ButtonHidden = 0,
    ButtonEnabled = 1,
    ButtonDisabled = 2
};

enum MSG_TYPE {
    MSG_CRITICAL = 0,
    MSG_INFO = 1,
    MSG_QUESTION = 2,
    MSG_WARNING = 3,
    MSG_PLAIN = 4
};

// Shows, prints or swallows a message as the run mode asks: nothing in CheckSilentMode,
// a modal box when there is a parent and the run is not an auto run, otherwise a
// prefixed, wrapped Latin-1 line on standard output (which always answers Ok).
// A text holding names from outside says what it is, so that they read as written
// wherever the message goes: Qt::PlainText is shown as it is (tags and entities too);
// Qt::RichText is mark-up whose names are escaped (toHtmlEscaped), shown as rich text
// whatever it starts with. On the console both lose the mark-up and keep the names.
// Qt::AutoText leaves the box to guess, which only texts without such names may do.
QMessageBox::StandardButton message1(QWidget* parent, MSG_TYPE type, int mode,
                                     QString const& title, QString const& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                     QMessageBox::StandardButton defaultButton =
                                         QMessageBox::NoButton,
                                     Qt::TextFormat format = Qt::AutoText);
// The console form of a message text, as message1 prints it after its prefix.
QString consoleText(QString const& text, Qt::TextFormat format);

// Base of every wizard page: a frame in the window's page stack (none in console
// runs), the live run mode, the button flag word the window draws its row from, and
// the operations the window drives a page through without knowing its kind.
class CSetupPage : public QObject
{
    Q_OBJECT

public:
    CSetupPage(int* mode, QObject* parent = nullptr);

    QFrame* makePageFrame(QWidget* window);

    virtual void setupPage();
    virtual int pageID();
    virtual int readSetupTask(QDomElement const& page);
    virtual void downloadFailed();
    virtual QString nextBtnName();
    virtual void writeSettings(QSettings* settings);
    virtual void readSettings(QSettings* settings);

    int showBackButton() const { return buttonState(BackShown, BackDisabled); }
    int showNextButton() const { return buttonState(NextShown, NextDisabled); }
    int showCancelButton() const { return buttonState(CancelShown, CancelDisabled); }
    int showStartDnlButton() const { return buttonState(StartDnlShown, StartDnlDisabled); }
    int showStopDnlButton() const { return buttonState(StopDnlShown, StopDnlDisabled); }
    int showStartInstButton() const { return buttonState(StartInstShown, StartInstDisabled); }
    int showStartUpdateButton() const
    {
        return buttonState(StartUpdateShown, StartUpdateDisabled);
    }
    int showStopInstButton() const { return buttonState(StopInstShown, StopInstDisabled); }
    int showFinishButton() const { return buttonState(FinishShown, FinishDisabled); }

    void activateBackButton(bool on) { setBit(BackShown, on); }
    void activateNextButton(bool on) { setBit(NextShown, on); }
    void activateCancelButton(bool on) { setBit(CancelShown, on); }
    void activateStartDnlButton(bool on) { setBit(StartDnlShown, on); }
    void activateStopDnlButton(bool on) { setBit(StopDnlShown, on); }
    void activateStartInstButton(bool on) { setBit(StartInstShown, on); }
    void activateStartUpdateButton(bool on) { setBit(StartUpdateShown, on); }
    void activateStopInstButton(bool on) { setBit(StopInstShown, on); }
    void activateFinishButton(bool on) { setBit(FinishShown, on); }

    void enableBackButton(bool on) { setBit(BackDisabled, !on); }
    void enableNextButton(bool on) { setBit(NextDisabled, !on); }
    void enableCancelButton(bool on) { setBit(CancelDisabled, !on); }
    void enableStartDnlButton(bool on) { setBit(StartDnlDisabled, !on); }
    void enableStopDnlButton(bool on) { setBit(StopDnlDisabled, !on); }
    void enableStartInstButton(bool on) { setBit(StartInstDisabled, !on); }
    void enableStartUpdateButton(bool on) { setBit(StartUpdateDisabled, !on); }
    void enableStopInstButton(bool on) { setBit(StopInstDisabled, !on); }
    void enableFinishButton(bool on) { setBit(FinishDisabled, !on); }

    void readTaskButtons(QDomElement const& page);

    QMessageBox::StandardButton message(QWidget* parent, MSG_TYPE type, QString const& title,
                                        QString const& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton =
                                            QMessageBox::NoButton,
                                        Qt::TextFormat format = Qt::AutoText);

    QWidget* frame = nullptr;
    int* mode = nullptr;
    int buttonFlags = 0;
    bool expert = false;

signals:
    void buttonsChanged();
    void moveForward();

private:
    int buttonState(int shownBit, int disabledBit) const;
    void setBit(int bit, bool on);
};
