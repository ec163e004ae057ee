/*
 * Checks the title page and start page in both display modes. In a window mode each page builds
 * its labels inside a frame parented to one shared window, then fills them from a `page` element.
 * In the console modes (`CheckSilentMode`, `AutoMode`) no widgets are built, but flags are still
 * read and messages are printed to stdout. Pages keep a pointer to the mode integer. The call
 * order is `makePageFrame`, then `setupPage`, then `readSetupTask`. Title images come only from
 * the `data` folder of a temporary program directory set with `setAppDirOverride`.
 */
#include "shell/setup_functions.h"
#include "shell/setup_startpage.h"
#include "shell/setup_titlepage.h"

#include <QApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <functional>
#include <unistd.h>

namespace {

// Output still buffered is flushed before the redirect so it does not land in the capture.
// Flushing again after `body` pushes its output into the file before descriptor 1 is restored from
// the saved copy.
QByteArray captureStdout(std::function<void()> const& body)
{
    QTemporaryFile file;
    file.open();
    fflush(stdout);
    int const saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    file.seek(0);
    return file.readAll();
}

// Returns the save result so that `initTestCase` fails when a fixture image cannot be written.
bool writeImage(QString const& path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image.save(path, "PNG");
}

} // namespace

class TestSetupTitlePage : public QObject
{
    Q_OBJECT

    QTemporaryDir program; // stands in for the program's own directory
    // The single parent for every page frame. It lives as long as the test object.
    QWidget window;
    // Pages keep a pointer to this member, so it must outlive them. Pages made by `makePage` are
    // children of the test object.
    int mode = SetupMode;

    // A fixture that fails to parse only warns, and the page then reads a null element.
    CSetupTitlePage* makePage(QString const& xml)
    {
        auto* page = new CSetupTitlePage(&mode, this);
        page->makePageFrame(&window);
        page->setupPage();
        QDomDocument doc;
        if (!doc.setContent(xml))
            qWarning("fixture is not well-formed");
        page->readSetupTask(doc.documentElement());
        return page;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(program.isValid());
        setAppDirOverride(program.path());
        QVERIFY(QDir(program.path()).mkpath("data/sub"));
        QVERIFY(writeImage(program.filePath("data/wide.png"), 400, 100));
        QVERIFY(writeImage(program.filePath("data/sub/small.png"), 30, 20));
        QVERIFY(writeImage(program.filePath("outside.png"), 50, 50));
        // `data/link.png` is a symbolic link to a file outside `data`, used to check that links
        // are resolved before the folder check.
        QVERIFY(QFile::link(program.filePath("outside.png"), program.filePath("data/link.png")));
    }

    void cleanupTestCase() { setAppDirOverride(QString()); }

    void builtPanes()
    {
        CSetupTitlePage* page = makePage("<page/>");
        QCOMPARE(page->pageID(), int(PageTitle));
        QVERIFY(page->lhsLabel && page->rhsLabel);
        QCOMPARE(page->lhsLabel->parentWidget(), page->frame);
        // An element without panes clears both, the logo included.
        QVERIFY(page->lhsLabel->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(page->lhsLabel->text().isEmpty());
        QVERIFY(page->rhsLabel->text().isEmpty());
        QVERIFY(!page->expired);
        QCOMPARE(page->buttonFlags, 0);
    }

    void logoBeforeTheTaskIsRead()
    {
        auto* page = new CSetupTitlePage(&mode, this);
        page->makePageFrame(&window);
        page->setupPage();
        // `setupPage` alone fills the left pane with the logo pixmap.
        QCOMPARE(page->lhsLabel->pixmap(Qt::ReturnByValue).height(), 269);
    }

    void panes_data()
    {
        QTest::addColumn<QString>("pane");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSize>("image");
        QSize const none;
        // Pane text is trimmed, the inner newline and blanks collapse to one space, and
        // `{b}`/`{/b}` become rich-text tags.
        QTest::newRow("brace mark-up is rich text")
            << "<rhs>  {b}Release{/b}\n 7.1  </rhs>" << "<b>Release</b> 7.1" << none;
        QTest::newRow("explicit text kind") << "<rhs type=\"text\">x</rhs>" << "x" << none;
        // A child element inside a pane turns the pane text into "XML error".
        QTest::newRow("element child is an error")
            << "<rhs><b>x</b></rhs>" << "XML error" << none;
        QTest::newRow("empty element") << "<rhs/>" << "" << none;
        // `size` sets the width and the height keeps the aspect ratio: 400×100 at 200 gives
        // 200×50. A missing size or size 0 keeps the natural size.
        QTest::newRow("image scaled to its size")
            << "<rhs type=\"image\" size=\"200\">wide.png</rhs>" << "" << QSize(200, 50);
        QTest::newRow("image without size") << "<rhs type=\"image\">wide.png</rhs>" << ""
                                            << QSize(400, 100);
        QTest::newRow("image with size 0") << "<rhs type=\"image\" size=\"0\">wide.png</rhs>"
                                           << "" << QSize(400, 100);
        // The kind "picture" also loads an image, and blanks around the name are trimmed.
        QTest::newRow("image in a sub folder")
            << "<rhs type=\"picture\"> sub/small.png </rhs>" << "" << QSize(30, 20);
        QTest::newRow("missing image") << "<rhs type=\"image\">none.png</rhs>" << "" << none;
        QTest::newRow("name leaving the data folder")
            << "<rhs type=\"image\">../outside.png</rhs>" << "" << none;
        // A name counts by where it resolves, so leaving `data` and coming back into it is
        // allowed.
        QTest::newRow("name leaving and coming back")
            << "<rhs type=\"image\">../data/wide.png</rhs>" << "" << QSize(400, 100);
        QTest::newRow("absolute name") << QString("<rhs type=\"image\">%1</rhs>")
                                              .arg(program.filePath("outside.png"))
                                       << "" << none;
        QTest::newRow("link leading out") << "<rhs type=\"image\">link.png</rhs>" << "" << none;
    }

    void panes()
    {
        QFETCH(QString, pane);
        QFETCH(QString, text);
        QFETCH(QSize, image);
        // Each row carries `<next>1</next>`, and the Next button must report enabled whatever the
        // pane holds.
        CSetupTitlePage* page = makePage("<page>" + pane + "<next>1</next></page>");
        QCOMPARE(page->rhsLabel->text(), text);
        QPixmap const pixmap = page->rhsLabel->pixmap(Qt::ReturnByValue);
        // Text rows expect an invalid size, which is what a null pixmap maps to here.
        QCOMPARE(pixmap.isNull() ? QSize() : pixmap.size(), image);
        QCOMPARE(page->showNextButton(), int(ButtonEnabled));
    }

    void imagePaths()
    {
        QString const data = QDir::cleanPath(program.filePath("data"));
        QCOMPARE(titleImagePath("wide.png"), data + "/wide.png");
        // The returned path is cleaned, so "sub/../wide.png" comes back as `data/wide.png`.
        QCOMPARE(titleImagePath("sub/../wide.png"), data + "/wide.png");
        QCOMPARE(titleImagePath(""), QString());
        // Empty names, ".", names escaping `data` and links leading out all yield an empty string.
        QCOMPARE(titleImagePath("."), QString());
        QCOMPARE(titleImagePath("../outside.png"), QString());
        QCOMPARE(titleImagePath("link.png"), QString());
    }

    void expired_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("expired");
        QTest::newRow("yes") << "<page><expired>yes</expired></page>" << true;
        // Only the exact lowercase "yes" marks the page expired.
        QTest::newRow("Yes") << "<page><expired>Yes</expired></page>" << false;
        QTest::newRow("no") << "<page><expired>no</expired></page>" << false;
        QTest::newRow("missing") << "<page/>" << false;
    }

    void expired()
    {
        QFETCH(QString, xml);
        QFETCH(bool, expired);
        QCOMPARE(makePage(xml)->expired, expired);

        // A console run builds no widgets but reads the flag all the same.
        int console = CheckSilentMode;
        // The console page is built without a frame or parent, on the stack.
        CSetupTitlePage page(&console);
        page.setupPage();
        QDomDocument doc;
        doc.setContent(xml);
        QCOMPARE(page.readSetupTask(doc.documentElement()), 1);
        QCOMPARE(page.expired, expired);
        QVERIFY(!page.lhsLabel && !page.rhsLabel);
        // No label exists here, and the test passes only if this call returns.
        page.setTitle("nothing to show it in");
    }

    void setTitle()
    {
        CSetupTitlePage* page = makePage("<page><rhs>old</rhs></page>");
        page->setTitle("new");
        QCOMPARE(page->rhsLabel->text(), QString("new"));
    }

    void startPage()
    {
        CSetupStartPage page(&mode);
        page.makePageFrame(&window);
        page.setupPage();
        QCOMPARE(page.pageID(), int(PageStart));
        QCOMPARE(page.showCancelButton(), int(ButtonEnabled));
        // The start page shows only Cancel, and it is enabled.
        QCOMPARE(page.buttonFlags, int(CancelShown));
        QCOMPARE(page.logoLabel->pixmap(Qt::ReturnByValue).height(), 269);
        QVERIFY(page.infoLabel->openExternalLinks());
        QVERIFY(page.statusLabel->text().contains("Now communicating with VELX server"));
        // In a window mode the failure message goes into the status label and nothing is printed.
        QByteArray const printed = captureStdout([&] { page.downloadFailed(); });
        QVERIFY(!printed.contains("Error: cannot"));
        QCOMPARE(page.statusLabel->text(),
                 QString("<h3><i>Error: cannot download data from server</i></h3>"));
        page.setStatusLine("other");
        QCOMPARE(page.statusLabel->text(), QString("other"));
    }

    void consoleStartPage()
    {
        int console = AutoMode;
        CSetupStartPage page(&console);
        page.setupPage();
        QVERIFY(!page.frame && !page.logoLabel && !page.infoLabel && !page.statusLabel);
        QCOMPARE(page.showCancelButton(), int(ButtonHidden));
        page.setStatusLine("ignored");
        // In the console mode the same failure is printed as one line with a " +++ " prefix, and
        // `setStatusLine` has nowhere to write.
        QByteArray const printed = captureStdout([&] { page.downloadFailed(); });
        QCOMPARE(printed, QByteArray(" +++ Error: cannot download data from server\n"));
    }
};

int main(int argc, char** argv)
{
    // A custom `main` instead of `QTEST_MAIN` lets the compiled-in Qt resource set be registered
    // before the application and any page exist.
    Q_INIT_RESOURCE(velx);
    QApplication app(argc, argv);
    TestSetupTitlePage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_titlepage.moc"
