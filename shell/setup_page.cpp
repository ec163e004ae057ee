/*
 * Routes user messages, by run mode, either to Qt message boxes or to console lines. It also
 * provides CSetupPage, the base of every setup page. message1 picks the route: silent check runs
 * answer Ok without output; modes up to CheckActiveMode use a box when a parent widget is given;
 * all other cases print a prefixed, wrapped console text built by consoleText. CSetupPage reads
 * and writes the run mode through a pointer, keeps its button state as bit flags filled from the
 * task's page element, and signals buttonsChanged when those flags change.
 */
#include "shell/setup_page.h"

#include "toolkit/qtx_console.h"
#include "toolkit/qtx_xmlutils.h"

#include <QFrame>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <iterator>

namespace {

// Every prefix ends in a five-character field so the wrapped lines, indented by five
// blanks, line up under the first one.
QString consolePrefix(MSG_TYPE type)
{
    switch (type) {
    // Critical, question and warning lines start with a line end so they stand apart from the
    // progress lines before them.
    case MSG_CRITICAL: return QStringLiteral("\n *** ");
    case MSG_QUESTION: return QStringLiteral("\n ??? ");
    case MSG_WARNING: return QStringLiteral("\n +++ ");
    case MSG_PLAIN: return QStringLiteral("     ");
    case MSG_INFO:
    default: return QStringLiteral(" ... ");
    }
}

QMessageBox::Icon boxIcon(MSG_TYPE type)
{
    switch (type) {
    case MSG_CRITICAL: return QMessageBox::Critical;
    case MSG_QUESTION: return QMessageBox::Question;
    case MSG_WARNING: return QMessageBox::Warning;
    case MSG_INFO:
    case MSG_PLAIN:
    default: return QMessageBox::Information;
    }
}

// The static boxes guess the format from the text; this one is told it, and sets its
// buttons and default as they do.
QMessageBox::StandardButton showFormattedBox(QWidget* parent, MSG_TYPE type, QString const& title,
                                             QString const& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton,
                                             Qt::TextFormat format)
{
    QMessageBox box(boxIcon(type), title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(format);
    // Walks every standard-button bit in order and adds each one that is set. Without a requested
    // default, the first button with the accept role becomes the default; otherwise the button
    // equal to defaultButton does.
    for (uint mask = QMessageBox::FirstButton; mask <= QMessageBox::LastButton; mask <<= 1) {
        auto const which = QMessageBox::StandardButton(uint(buttons) & mask);
        if (which == QMessageBox::NoButton)
            continue;
        QPushButton* const button = box.addButton(which);
        if (box.defaultButton())
            continue;
        if (defaultButton == QMessageBox::NoButton
                ? box.buttonRole(button) == QMessageBox::AcceptRole
                : which == defaultButton)
            box.setDefaultButton(button);
    }
    // A result of -1 is reported as Cancel; otherwise the clicked button is mapped back to its
    // standard value.
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

QMessageBox::StandardButton showBox(QWidget* parent, MSG_TYPE type, QString const& title,
                                    QString const& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton,
                                    Qt::TextFormat format)
{
    // The static helpers below cannot take a text format, so any format other than AutoText needs
    // the hand-built box.
    if (format != Qt::AutoText)
        return showFormattedBox(parent, type, title, text, buttons, defaultButton, format);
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

// On the console the names' own angle brackets must outlive the dropping of tags and
// count as one character each towards the width: until the line is made they stand in
// as characters no message holds.
QChar const lessThan(0xE000);
QChar const greaterThan(0xE001);

// Undoes toHtmlEscaped in one pass (so "&amp;lt;" stays "&lt;"), brackets as stand-ins.
QString unescapeNames(QString const& text)
{
    static const struct {
        QLatin1String entity;
        QChar character;
    } escapes[] = {{QLatin1String("&lt;"), lessThan},
                   {QLatin1String("&gt;"), greaterThan},
                   {QLatin1String("&quot;"), QLatin1Char('"')},
                   {QLatin1String("&amp;"), QLatin1Char('&')}};
    QString out;
    out.reserve(text.size());
    // Each position is checked against all four entities, so unknown ones such as "&nbsp;" pass
    // through. "a &amp;lt; b" turns into "a &lt; b", because the scan resumes after the consumed
    // "&amp;".
    for (int i = 0; i < text.size(); ++i) {
        auto const* found = std::find_if(std::begin(escapes), std::end(escapes), [&](auto const& e) {
            return text.midRef(i, e.entity.size()) == e.entity;
        });
        if (found == std::end(escapes)) {
            out += text.at(i);
            continue;
        }
        out += found->character;
        i += found->entity.size() - 1;
    }
    return out;
}

} // namespace

QString consoleText(QString const& text, Qt::TextFormat format)
{
    QString const indent = QStringLiteral("     ");
    // AutoText, or any other format, goes straight to html2plain, so anything between angle
    // brackets is dropped as a tag.
    if (format != Qt::PlainText && format != Qt::RichText)
        return html2plain(text, indent, 72);
    QString kept = text;
    // Plain text keeps every bracket, so nothing in it is taken as a tag, "<br>" included. Rich
    // text keeps only the escaped brackets, and its real tags are dropped.
    if (format == Qt::PlainText)
        kept.replace(QLatin1Char('<'), lessThan).replace(QLatin1Char('>'), greaterThan);
    else
        kept = unescapeNames(text);
    return html2plain(kept, indent, 72)
        .replace(lessThan, QLatin1Char('<'))
        .replace(greaterThan, QLatin1Char('>'));
}

QMessageBox::StandardButton message1(QWidget* parent, MSG_TYPE type, int mode,
                                     QString const& title, QString const& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton,
                                     Qt::TextFormat format)
{
    // A silent check shows nothing and answers Ok, so every question there takes the Ok path.
    if (mode == CheckSilentMode)
        return QMessageBox::Ok;
    if (mode <= CheckActiveMode && parent)
        return showBox(parent, type, title, text, buttons, defaultButton, format);

    // On the console no answer can be given, so the result is always Ok whatever buttons were
    // asked for.
    qtx::printConsole(consolePrefix(type) + consoleText(text, format));
    return QMessageBox::Ok;
}

CSetupPage::CSetupPage(int* mode, QObject* parent)
    : QObject(parent)
    , mode(mode)
{
}

QFrame* CSetupPage::makePageFrame(QWidget* window)
{
    // The frame is created on the first call only; later calls return it even when given another
    // window.
    if (!frame)
        frame = new QFrame(window);
    return static_cast<QFrame*>(frame);
}

void CSetupPage::setupPage()
{
    // qobject_cast leaves a frame that is not a QFrame unstyled instead of failing.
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
    // Clearing first means the disabled bits are reset too, and a tag that is absent reads as 0,
    // which leaves its button hidden.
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
                                                QMessageBox::StandardButton defaultButton,
                                                Qt::TextFormat format)
{
    // The first question in an auto run shows the page and switches the shared mode to UpdateMode.
    // That question and every later message are then routed under the new mode, while isAutoRun
    // still uses the starting mode.
    if (*mode == AutoMode && type == MSG_QUESTION) {
        if (frame)
            frame->setVisible(true);
        *mode = UpdateMode;
    }
    return message1(parent, type, *mode, title, text, buttons, defaultButton, format);
}

int CSetupPage::buttonState(int shownBit, int disabledBit) const
{
    // Hidden takes precedence: a button that is not shown is reported hidden even when its
    // disabled bit is set.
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
    // The signal fires only on a real change, so setting a bit that is already set emits nothing.
    if (buttonFlags != old)
        emit buttonsChanged();
}
