/*
 * Builds the start page: in a window run, a logo beside a rich-text info label and a status line
 * saying the server is being contacted; in a console run, no widgets at all. When the task
 * download fails, downloadFailed either replaces that status line or, without a frame, prints an
 * error line to standard output.
 */
#include "shell/setup_startpage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdio>

namespace {

const char* const infoText =
    "<h3>VELX 7.1 Package Manager</h3>"
    "<p>Installs the VELX 7.1 suite on 64-bit Linux from the VELX server and keeps "
    "it up to date with updates that can each be rolled back.</p>"
    "<p>Documentation: <a href=\"https://www.velx.example/docs/7.1/\">www.velx.example/docs</a>"
    "<br>Support: <a href=\"https://www.velx.example/support/\">www.velx.example/support</a></p>";

} // namespace

CSetupStartPage::CSetupStartPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

void CSetupStartPage::setupPage()
{
    CSetupPage::setupPage();
    // Console runs have no frame, so the function returns before building widgets or showing
    // Cancel.
    if (!frame)
        return;

    logoLabel = new QLabel(frame);
    logoLabel->setPixmap(QPixmap(QStringLiteral(":/images/velxsetup.png"))
                             .scaledToHeight(269, Qt::FastTransformation));
    infoLabel = new QLabel(frame);
    infoLabel->setTextFormat(Qt::RichText);
    infoLabel->setWordWrap(true);
    infoLabel->setOpenExternalLinks(true);
    infoLabel->setText(QLatin1String(infoText));
    statusLabel = new QLabel(frame);
    statusLabel->setTextFormat(Qt::RichText);
    statusLabel->setText(QStringLiteral("<font color=\"blue\"><i>Now communicating with VELX "
                                        "server, please wait ...</i></font>"));

    auto* column = new QVBoxLayout;
    column->addWidget(infoLabel);
    column->addWidget(statusLabel);
    auto* row = new QHBoxLayout(frame);
    row->addWidget(logoLabel);
    row->addLayout(column);

    activateCancelButton(true);
}

int CSetupStartPage::pageID()
{
    return PageStart;
}

void CSetupStartPage::downloadFailed()
{
    if (frame) {
        setStatusLine(QStringLiteral("<h3><i>Error: cannot download data from server</i></h3>"));
        return;
    }
    // sizeof counts the closing zero byte, so one byte less is written; the flush makes the line
    // appear at once.
    static const char line[] = " +++ Error: cannot download data from server\n";
    fwrite(line, 1, sizeof(line) - 1, stdout);
    fflush(stdout);
}

void CSetupStartPage::setStatusLine(QString const& text)
{
    // Has no effect in console runs or before setupPage has built the label.
    if (frame && statusLabel)
        statusLabel->setText(text);
}
