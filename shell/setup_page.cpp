#include "shell/setup_page.h"

#include "toolkit/qtx_console.h"
#include "toolkit/qtx_xmlutils.h"

#include <QFrame>
#include <QWidget>

namespace {

// Every prefix ends in a five-character field so the wrapped lines, indented by five
// blanks, line up under the first one.
QString consolePrefix(MSG_TYPE type)
{
    switch (type) {
    case MSG_CRITICAL: return QStringLiteral("\n *** ");
    case MSG_QUESTION: return QStringLiteral("\n ??? ");
    case MSG_WARNING: return QStringLiteral("\n +++ ");
    case MSG_PLAIN: return QStringLiteral("     ");
    case MSG_INFO:
    default: return QStringLiteral(" ... ");
    }
}

QMessageBox::StandardButton showBox(QWidget* parent, MSG_TYPE type, QString const& title,
                                    QString const& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    switch (type) {
    case MSG_CRITICAL:
        return QMessageBox::critical(parent, title, text, buttons, defaultButton);
    case MSG_QUESTION:
        return QMessageBox::question(parent, title, text, buttons, defaultButton);
    case MSG_WARNING:
        return QMessageBox::warning(parent, title, text, buttons, defaultButton);
    case MSG_INFO:
    case MSG_PLAIN:
    default:
        return QMessageBox::information(parent, title, text, buttons, defaultButton);
    }
}

} // namespace

QMessageBox::StandardButton message1(QWidget* parent, MSG_TYPE type, int mode,
                                     QString const& title, QString const& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    if (mode == CheckSilentMode)
        return QMessageBox::Ok;
    if (mode <= CheckActiveMode && parent)
        return showBox(parent, type, title, text, buttons, defaultButton);

    qtx::printConsole(consolePrefix(type) + html2plain(text, QStringLiteral("     "), 72));
    return QMessageBox::Ok;
}

CSetupPage::CSetupPage(int* mode, QObject* parent)
    : QObject(parent)
    , mode(mode)
{
}

QFrame* CSetupPage::makePageFrame(QWidget* window)
{
    if (!frame)
        frame = new QFrame(window);
    return static_cast<QFrame*>(frame);
}

void CSetupPage::setupPage()
{
    if (QFrame* f = qobject_cast<QFrame*>(frame)) {
        f->setFrameStyle(QFrame::Panel | QFrame::Raised);
        f->setLineWidth(2);
    }
}

int CSetupPage::pageID()
{
    return PageNone;
}

int CSetupPage::readSetupTask(QDomElement const& page)
{
    Q_UNUSED(page)
    return 1;
}

void CSetupPage::downloadFailed()
{
}

QString CSetupPage::nextBtnName()
{
    return QStringLiteral("Next");
}

void CSetupPage::writeSettings(QSettings* settings)
{
    Q_UNUSED(settings)
}

void CSetupPage::readSettings(QSettings* settings)
{
    Q_UNUSED(settings)
}

void CSetupPage::readTaskButtons(QDomElement const& page)
{
    static const struct {
        const char* tag;
        int bit;
    } taskButtons[] = {
        {"back", BackShown},     {"next", NextShown},         {"cancel", CancelShown},
        {"finish", FinishShown}, {"download", StartDnlShown}, {"update", StartUpdateShown},
    };
    buttonFlags = 0;
    bool ok = true;
    for (auto const& b : taskButtons) {
        if (qtx::readXMLInteger(page, QLatin1String(b.tag), 0, ok) > 0)
            buttonFlags |= b.bit;
    }
}

QMessageBox::StandardButton CSetupPage::message(QWidget* parent, MSG_TYPE type,
                                                QString const& title, QString const& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton)
{
    if (*mode == AutoMode && type == MSG_QUESTION) {
        if (frame)
            frame->setVisible(true);
        *mode = UpdateMode;
    }
    return message1(parent, type, *mode, title, text, buttons, defaultButton);
}

int CSetupPage::buttonState(int shownBit, int disabledBit) const
{
    if (!(buttonFlags & shownBit))
        return ButtonHidden;
    return (buttonFlags & disabledBit) ? ButtonDisabled : ButtonEnabled;
}

void CSetupPage::setBit(int bit, bool on)
{
    int const old = buttonFlags;
    if (on)
        buttonFlags |= bit;
    else
        buttonFlags &= ~bit;
    if (buttonFlags != old)
        emit buttonsChanged();
}
