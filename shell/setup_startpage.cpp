#include "shell/setup_startpage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdio>

namespace {

const char* const infoText =
    "<h2>VELX 7.1 Package Manager</h2>"
    "<p>This program installs the VELX 7.1 software suite on your 64-bit Linux "
    "system and keeps the installation up to date with incremental updates, each of "
    "which can be rolled back later.</p>"
    "<p>It first fetches the description of the installation from the VELX server, "
    "then leads you through a few pages: the operating system, the directories, the "
    "components to install, their download and the installation itself.</p>"
    "<p>Release notes and documentation: "
    "<a href=\"https://www.velx.example/docs/7.1/\">www.velx.example/docs</a><br>"
    "Support: <a href=\"https://www.velx.example/support/\">www.velx.example/support</a></p>";

} // namespace

CSetupStartPage::CSetupStartPage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

void CSetupStartPage::setupPage()
{
    CSetupPage::setupPage();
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
    static const char line[] = " +++ Error: cannot download data from server\n";
    fwrite(line, 1, sizeof(line) - 1, stdout);
    fflush(stdout);
}

void CSetupStartPage::setStatusLine(QString const& text)
{
    if (frame && statusLabel)
        statusLabel->setText(text);
}
