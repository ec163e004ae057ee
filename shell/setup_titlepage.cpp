/*
 * Fills the title page's two panes from the task document. Each pane's element is either text,
 * turned into rich text that wraps within the label, or the name of an image inside the "data"
 * folder beside the program. readSetupTask also reads the expired flag and the page's buttons.
 */
#include "shell/setup_titlepage.h"

#include "toolkit/qtx_textfit.h"
#include "toolkit/qtx_xmlutils.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>

QString titleImagePath(QString const& name)
{
    if (name.isEmpty())
        return QString();
    QString const dataDir = QDir::cleanPath(getAppFilePath(QStringLiteral("data")));
    QString const path = QDir::cleanPath(dataDir + QLatin1Char('/') + name);
    // cleanPath has already resolved ".." steps, so a name like "../x.png" ends up outside the
    // folder and is refused.
    if (!path.startsWith(dataDir + QLatin1Char('/')))
        return QString();
    // A link inside the folder must not lead out of it either.
    QString const realDir = QFileInfo(dataDir).canonicalFilePath();
    QString const realPath = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist, so a missing image also gives an
    // empty path.
    if (realDir.isEmpty() || realPath.isEmpty()
        || !realPath.startsWith(realDir + QLatin1Char('/')))
        return QString();
    return path;
}

void setLabel(QLabel* label, QDomElement const& page, QString tag, QString typeAttribute)
{
    if (!label)
        return;
    bool ok = true;
    QString const kind = qtx::readXMLStrAttr(page, tag, typeAttribute, QStringLiteral("text"), ok);
    QDomElement const element = page.firstChildElement(tag);
    label->setOpenExternalLinks(true);
    // A missing element clears the pane, so no text from an earlier read is left behind.
    if (element.isNull()) {
        label->clear();
        return;
    }
    // Content that starts with a child element instead of text is not read; the pane says so in
    // plain text.
    if (element.hasChildNodes() && !element.firstChild().isText()) {
        label->setTextFormat(Qt::PlainText);
        label->setText(QStringLiteral("XML error"));
        return;
    }
    QString const content = qtx::readXMLString(page, tag, QString(), ok).simplified();
    if (kind == QLatin1String("text")) {
        label->setTextFormat(Qt::RichText);
        qtx::TextFit::keepWithin(label);
        label->setText(qtx::TextFit::breakable(qtx::getHTMLString(content)));
        return;
    }
    // The default of -1, like any width below 1, leaves the image at its own size.
    int const width = qtx::readXMLIntAttr(page, tag, QStringLiteral("size"), -1, ok);
    QString const path = titleImagePath(content);
    QImage image;
    // A refused name or a file that cannot be loaded clears the pane.
    if (path.isEmpty() || !image.load(path)) {
        label->clear();
        return;
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    if (width >= 1)
        pixmap = pixmap.scaledToWidth(width, Qt::FastTransformation);
    label->setPixmap(pixmap);
}

CSetupTitlePage::CSetupTitlePage(int* mode, QObject* parent)
    : CSetupPage(mode, parent)
{
}

void CSetupTitlePage::setupPage()
{
    CSetupPage::setupPage();
    if (!frame)
        return;
    lhsLabel = new QLabel(frame);
    lhsLabel->setPixmap(QPixmap(QStringLiteral(":/images/velxsetup.png"))
                            .scaledToHeight(269, Qt::FastTransformation));
    rhsLabel = new QLabel(frame);
    rhsLabel->setWordWrap(true);
    auto* row = new QHBoxLayout(frame);
    row->addWidget(lhsLabel);
    row->addWidget(rhsLabel, 1);
}

int CSetupTitlePage::pageID()
{
    return PageTitle;
}

int CSetupTitlePage::readSetupTask(QDomElement const& page)
{
    bool ok = true;
    expired = qtx::readXMLBoolean(page, QStringLiteral("expired"), false, ok);
    // Console runs have no labels, but the expired flag and the buttons are still read.
    if (frame) {
        setLabel(lhsLabel, page, QStringLiteral("lhs"), QStringLiteral("type"));
        setLabel(rhsLabel, page, QStringLiteral("rhs"), QStringLiteral("type"));
    }
    readTaskButtons(page);
    return 1;
}

void CSetupTitlePage::setTitle(QString text)
{
    if (frame && rhsLabel)
        rhsLabel->setText(text);
}
