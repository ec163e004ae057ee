/*
 * Builds the "os" page: a title, the detected description of the running system, a combo of system
 * names from the task element and a description, each fitted or centred in the frame. setupPage
 * detects the system name whether or not there is a frame, and builds widgets only when there is
 * one. readSetupTask then fills the labels and the combo and preselects the entry that
 * chooseDefaultOS scores highest against the detected name. getSelectedOS reads the combo's
 * current text.
 */
#include "pages/setup_ospage.h"

#include "shell/setup_functions.h"
#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"

#include <QComboBox>
#include <QDomElement>
#include <QDomNodeList>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

void addCenterLine(QWidget* widget, QVBoxLayout* layout, int stretch)
{
    auto* line = new QHBoxLayout;
    // Equal stretches of 100 on both sides keep the widget at its own width, centred in the line.
    line->addStretch(100);
    line->addWidget(widget);
    line->addStretch(100);
    layout->addLayout(line, stretch);
}

CSetupOSPage::CSetupOSPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

void CSetupOSPage::setupPage()
{
    CSetupPage::setupPage();
    // Detected before the frame check, so a run without widgets still has osName.
    osName = getOSName(false);
    if (!frame)
        return;

    auto* layout = new QVBoxLayout;
    titleLabel = new QLabel;
    qtx::TextFit::keepWithin(titleLabel);
    layout->addWidget(titleLabel, 1);
    layout->addStretch(100);
    addCenterLine(new QLabel(QStringLiteral("<b>Your Operating System is found to be:</b>")),
                  layout, 1);
    // The description comes from the system: shown as data, never as mark-up.
    osLabel = new QLabel(QStringLiteral("<font size=\"+1\">") + osName.toHtmlEscaped()
                         + QStringLiteral("</font>"));
    osLabel->setTextFormat(Qt::RichText);
    addCenterLine(osLabel, layout, 0);
    layout->addSpacing(6);
    addCenterLine(new QLabel(QStringLiteral("<b>Confirm your choice of Operating System:</b>")),
                  layout, 0);
    osCombo = new QComboBox;
    // The names come from the server: a long one is elided, never widens the page.
    osCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    osCombo->setMinimumContentsLength(24);
    addCenterLine(osCombo, layout, 0);
    layout->addStretch(100);
    descLabel = new QLabel;
    qtx::TextFit::keepWithin(descLabel);
    layout->addWidget(descLabel, 1);
    layout->addStretch(100);
    frame->setLayout(layout);
}

int CSetupOSPage::pageID()
{
    return PageOS;
}

int CSetupOSPage::readSetupTask(QDomElement const& page)
{
    readTaskButtons(page);
    // Without widgets only the task buttons are read; the result is 1 either way.
    if (!frame || !osCombo)
        return 1;

    bool ok = true;
    const QString title = qtx::readXMLString(page, QStringLiteral("title"),
                                             QStringLiteral("Specify your Operating System:"),
                                             ok);
    titleLabel->setText(qtx::TextFit::breakable(qtx::getHTMLString(title.simplified())));
    const QString desc = qtx::readXMLString(page, QStringLiteral("desc"), QString(), ok);
    descLabel->setText(qtx::TextFit::breakable(qtx::getHTMLString(desc.simplified())));

    osCombo->clear();
    const QDomNodeList names = page.elementsByTagName(QStringLiteral("os"));
    for (int i = 0; i < names.size(); ++i) {
        // entryOk is never read, so an entry's read error does not change the page's result; the
        // entry is still added.
        bool entryOk = true;
        osCombo->addItem(qtx::readXMLString(names.at(i), QStringLiteral("xml error"), entryOk));
    }
    // Preselection happens only after every name is in the combo, since chooseDefaultOS scores the
    // combo's own entries.
    osCombo->setCurrentIndex(chooseDefaultOS());
    return 1;
}

QString CSetupOSPage::getSelectedOS()
{
    if (!frame || !osCombo)
        return QString();
    return osCombo->currentText();
}

int CSetupOSPage::chooseDefaultOS()
{
    if (!osCombo)
        return 0;
    // best starts at -1, so the first entry scoring 0 or more is taken. The strict > keeps the
    // earliest on a tie: scores 2, 5, 5 choose index 1. An empty combo, or no score above -1,
    // gives 0.
    int best = -1;
    int chosen = -1;
    for (int i = 0; i < osCombo->count(); ++i) {
        const int score = compareOSNames(osName, osCombo->itemText(i));
        if (score > best) {
            best = score;
            chosen = i;
        }
    }
    return chosen < 0 ? 0 : chosen;
}
