/*
 * Tests two drag-source widgets from the toolkit: a line edit whose size is set in characters, and
 * a spot that shows an image. Each test presses the mouse on a widget and then inspects the QDrag
 * that the press leaves behind as a direct child of that widget. The helpers find that drag and
 * delete leftover drags, so one press is never mistaken for another. They also search the pixel
 * sizes of one test font for metrics that make the expected widths and heights exact integers. The
 * only shared state is a temporary folder holding a red 40 by 80 PNG, written once in initTestCase
 * and reused by every image test.
 */
#include "toolkit/qtx_dragspot.h"
#include "toolkit/qtx_lineedit.h"

#include <QApplication>
#include <QDrag>
#include <QFontMetrics>
#include <QImage>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

using namespace qtx;

namespace {

// The drag of the last press; Qt deletes it later, from the event loop.
QDrag* lastDrag(QObject const& source)
{
    // Only direct children are searched. Qt keeps children in creation order, so the last one
    // found belongs to the latest press even if earlier drags were never deleted.
    QList<QDrag*> drags = source.findChildren<QDrag*>(QString(), Qt::FindDirectChildrenOnly);
    return drags.isEmpty() ? nullptr : drags.last();
}

// Deletes at once rather than waiting for the event loop, so a later lastDrag in the same test
// cannot return a drag from an earlier step.
void dropDrags(QObject const& source)
{
    qDeleteAll(source.findChildren<QDrag*>(QString(), Qt::FindDirectChildrenOnly));
}

// A pixel size of the test font whose metrics give the wanted value, or 0.
int pixelSizeFor(int wanted, int (*measure)(QFontMetrics const&))
{
    // Tries sizes 4 through 59 and returns the first size whose metric matches exactly. If none
    // matches, the caller skips its test instead of failing on a font that cannot give the value.
    for (int size = 4; size < 60; ++size) {
        QFont font("DejaVu Sans");
        font.setPixelSize(size);
        if (measure(QFontMetrics(font)) == wanted)
            return size;
    }
    return 0;
}

// Uses the same family as pixelSizeFor, so a size found there gives the same metric again when
// applied here.
QFont fontOfPixelSize(int size)
{
    QFont font("DejaVu Sans");
    font.setPixelSize(size);
    return font;
}

} // namespace

// Each slot builds its own widgets; only the folder and the image path carry over between tests.
class TestDragWidgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lineEditConstruction();
    void lineEditSizeHints_data();
    void lineEditSizeHints();
    void lineEditWidthInCharacters();
    void lineEditPressWithoutAction();
    void lineEditDragsTextAsUrl_data();
    void lineEditDragsTextAsUrl();
    void spotFromFileScalesToFont();
    void spotFromFileOfHeight13();
    void spotFromPixmapUnscaled();
    void spotFromMissingFile();
    void spotPressDrags();
    void spotWithTextDragsText();

private:
    QTemporaryDir dir;
    QString imageFile;
};

void TestDragWidgets::initTestCase()
{
    // A fixed style makes LineEdit and a plain QLineEdit compare their size hints on the same
    // metrics on every platform.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QVERIFY(dir.isValid());
    imageFile = dir.filePath("icon.png");
    // The 1:2 shape is what later tests rely on when they expect the scaled spot image to be half
    // as wide as it is high.
    QImage image(40, 80, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(imageFile));
}

void TestDragWidgets::lineEditConstruction()
{
    QWidget parent;
    // The arguments are the text, the width in characters and the parent. A new edit is expected
    // to have no drag action and no image, and a fixed size in both directions.
    LineEdit edit("/opt/velx-7.1", 12, &parent);
    QCOMPARE(edit.parentWidget(), &parent);
    QCOMPARE(edit.text(), QStringLiteral("/opt/velx-7.1"));
    QCOMPARE(edit.width, 12);
    QCOMPARE(edit.action, Qt::IgnoreAction);
    QVERIFY(edit.pixmapFile.isEmpty());
    QCOMPARE(edit.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(edit.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // Each setDrag call replaces all three settings: the second call clears the image file that
    // the first call set, and turns the empty tooltip into the given text.
    edit.setDrag(Qt::CopyAction, imageFile, QString());
    QCOMPARE(edit.action, Qt::CopyAction);
    QCOMPARE(edit.pixmapFile, imageFile);
    QVERIFY(edit.toolTip().isEmpty());
    edit.setDrag(Qt::LinkAction, QString(), "drag me");
    QCOMPARE(edit.action, Qt::LinkAction);
    QVERIFY(edit.pixmapFile.isEmpty());
    QCOMPARE(edit.toolTip(), QStringLiteral("drag me"));
}

void TestDragWidgets::lineEditSizeHints_data()
{
    QTest::addColumn<int>("width");
    // Widths below 1 should fall back to plain QLineEdit hints with an invalid maximum; 1 and 20
    // take the computed path.
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -4;
    QTest::newRow("one") << 1;
    QTest::newRow("twenty") << 20;
}

void TestDragWidgets::lineEditSizeHints()
{
    QFETCH(int, width);
    LineEdit edit("text", width, nullptr);
    QLineEdit plain("text");
    const int average = edit.fontMetrics().averageCharWidth();
    if (width < 1) {
        QCOMPARE(edit.sizeHint(), plain.sizeHint());
        QCOMPARE(edit.minimumSizeHint(), plain.minimumSizeHint());
        QCOMPARE(edit.maximumSizeHint(), QSize(-1, -1));
        QVERIFY(!edit.maximumSizeHint().isValid());
        return;
    }
    // Each requested character counts as 1.5 average characters, in integer arithmetic. For
    // example, width 20 with an average of 7 gives 20 * 15 * 7 / 10 = 210. Heights come from a
    // plain QLineEdit, and the maximum equals the minimum, which matches the fixed size policy.
    const int preferred = width * 15 * average / 10;
    QCOMPARE(edit.sizeHint(), QSize(preferred, plain.sizeHint().height()));
    QCOMPARE(edit.minimumSizeHint(), QSize(preferred, plain.minimumSizeHint().height()));
    QCOMPARE(edit.maximumSizeHint(), edit.minimumSizeHint());
}

void TestDragWidgets::lineEditWidthInCharacters()
{
    // An average character width of exactly 7 makes the expected width a known number: 10 * 15 * 7
    // / 10 = 105.
    const int size = pixelSizeFor(7, [](QFontMetrics const& fm) { return fm.averageCharWidth(); });
    if (!size)
        QSKIP("no pixel size of the test font has an average character width of 7");
    LineEdit edit("text", 10, nullptr);
    edit.setFont(fontOfPixelSize(size));
    QCOMPARE(edit.fontMetrics().averageCharWidth(), 7);
    QCOMPARE(edit.sizeHint().width(), 105);
    QCOMPARE(edit.minimumSizeHint().width(), 105);
    QCOMPARE(edit.maximumSizeHint().width(), 105);
}

void TestDragWidgets::lineEditPressWithoutAction()
{
    LineEdit edit("some text to click in", 20, nullptr);
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    edit.setCursorPosition(edit.text().size());
    // With no drag action, a press at x = 3 behaves as an ordinary click: the cursor moves from
    // the end of the text to 0, and no QDrag appears.
    QTest::mousePress(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(3, edit.height() / 2));
    QCOMPARE(edit.cursorPosition(), 0);
    QVERIFY(!lastDrag(edit));
    QTest::mouseRelease(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(3, edit.height() / 2));
}

void TestDragWidgets::lineEditDragsTextAsUrl_data()
{
    // 0 means no image, 1 means the red test image, 2 means a path in the folder that does not
    // exist.
    QTest::addColumn<int>("image");
    QTest::newRow("no image") << 0;
    QTest::newRow("image file") << 1;
    QTest::newRow("missing image file") << 2;
}

void TestDragWidgets::lineEditDragsTextAsUrl()
{
    QFETCH(int, image);
    LineEdit edit("/opt/velx-7.1/bin", 20, nullptr);
    const QString file = image == 1 ? imageFile : image == 2 ? dir.filePath("none.png") : QString();
    edit.setDrag(Qt::CopyAction, file, QString());
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    edit.setCursorPosition(edit.text().size());

    QTest::mousePress(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(3, edit.height() / 2));
    QDrag* drag = lastDrag(edit);
    QVERIFY(drag);
    QVERIFY(drag->mimeData());
    // The whole text becomes the single URL of the drag, taken as written rather than converted to
    // a local-file URL.
    QCOMPARE(drag->mimeData()->urls(), QList<QUrl>{QUrl("/opt/velx-7.1/bin")});
    // A readable image gives a drag pixmap twice the edit's height. An empty or missing file still
    // gives a drag, only without a pixmap.
    if (image == 1)
        QCOMPARE(drag->pixmap().height(), 2 * edit.height());
    else
        QVERIFY(drag->pixmap().isNull());
    // The press still reaches the line edit afterwards.
    QCOMPARE(edit.cursorPosition(), 0);
    QTest::mouseRelease(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(3, edit.height() / 2));
    dropDrags(edit);
}

void TestDragWidgets::spotFromFileScalesToFont()
{
    QWidget parent;
    // The spot takes the parent's font. The expected image height is 1.5 font heights, and its
    // width is half that because the source image is 40 by 80; a font height of 22, for example,
    // would give 33 by 16.
    parent.setFont(fontOfPixelSize(20));
    DragSpot spot(Qt::CopyAction, imageFile, "drag the icon", &parent);
    QCOMPARE(spot.parentWidget(), &parent);
    const int height = spot.fontMetrics().height() * 3 / 2;
    QPixmap shown = spot.pixmap(Qt::ReturnByValue);
    QCOMPARE(shown.height(), height);
    QCOMPARE(shown.width(), height / 2);
    QCOMPARE(spot.toolTip(), QStringLiteral("drag the icon"));
    // The spot also accepts drops and starts with no URLs to hand out.
    QVERIFY(spot.acceptDrops());
    QCOMPARE(spot.action, Qt::CopyAction);
    QVERIFY(spot.urls.isEmpty());
}

void TestDragWidgets::spotFromFileOfHeight13()
{
    // A font height of 13 gives 13 * 3 / 2 = 19 with integer division. This shows the half pixel
    // is dropped, not rounded up to 20.
    const int size = pixelSizeFor(13, [](QFontMetrics const& fm) { return fm.height(); });
    if (!size)
        QSKIP("no pixel size of the test font has a font height of 13");
    QWidget parent;
    parent.setFont(fontOfPixelSize(size));
    DragSpot spot(Qt::MoveAction, imageFile, QString(), &parent);
    QCOMPARE(spot.fontMetrics().height(), 13);
    QCOMPARE(spot.pixmap(Qt::ReturnByValue).height(), 19);
    QVERIFY(spot.toolTip().isEmpty());
}

void TestDragWidgets::spotFromPixmapUnscaled()
{
    // A pixmap passed in directly is shown at its own 33 by 77, with no scaling to the font.
    QPixmap pixmap(33, 77);
    pixmap.fill(Qt::blue);
    DragSpot spot(Qt::LinkAction, pixmap, QString(), nullptr);
    QCOMPARE(spot.pixmap(Qt::ReturnByValue).size(), QSize(33, 77));
    QVERIFY(spot.acceptDrops());
    QCOMPARE(spot.action, Qt::LinkAction);
}

void TestDragWidgets::spotFromMissingFile()
{
    // A file that cannot be read leaves the spot with neither a pixmap nor text.
    DragSpot spot(Qt::CopyAction, dir.filePath("missing.png"), QString(), nullptr);
    QVERIFY(spot.pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(spot.text().isEmpty());
    // It still drags, without an image.
    QTest::mousePress(&spot, Qt::LeftButton);
    QDrag* drag = lastDrag(spot);
    QVERIFY(drag);
    QVERIFY(drag->pixmap().isNull());
    QVERIFY(drag->mimeData()->urls().isEmpty());
    dropDrags(spot);
}

void TestDragWidgets::spotPressDrags()
{
    DragSpot spot(Qt::CopyAction, imageFile, QString(), nullptr);
    spot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&spot));

    // With no URLs set, the press still makes a drag, carrying no URLs and a pixmap the size of
    // the one the spot shows.
    QTest::mousePress(&spot, Qt::LeftButton);
    QDrag* empty = lastDrag(spot);
    QVERIFY(empty);
    QVERIFY(empty->mimeData()->urls().isEmpty());
    QCOMPARE(empty->pixmap().size(), spot.pixmap(Qt::ReturnByValue).size());
    QTest::mouseRelease(&spot, Qt::LeftButton);
    dropDrags(spot);

    // One local file and one web URL: the drag must carry both in this order, and no plain-text
    // format.
    spot.urls = {QUrl::fromLocalFile("/opt/velx-7.1/doc/a.pdf"), QUrl("https://127.0.0.1/x")};
    QTest::mousePress(&spot, Qt::LeftButton);
    QDrag* drag = lastDrag(spot);
    QVERIFY(drag);
    QCOMPARE(drag->mimeData()->urls(), spot.urls);
    QVERIFY(!drag->mimeData()->formats().contains("text/plain"));
    QTest::mouseRelease(&spot, Qt::LeftButton);

    // Qt owns the drag and deletes it from the event loop.
    QPointer<QDrag> guard(drag);
    // dropDrags is not called for this drag, so only Qt's deferred deletion can clear the guard;
    // QTRY_VERIFY keeps running the event loop until that happens or the wait times out.
    QTRY_VERIFY(guard.isNull());
}

void TestDragWidgets::spotWithTextDragsText()
{
    DragSpot spot(Qt::CopyAction, imageFile, QString(), nullptr);
    // Setting text replaces the shown pixmap. The drag then has no image, but carries the text as
    // text next to the URLs.
    spot.setText("report.txt");
    QVERIFY(spot.pixmap(Qt::ReturnByValue).isNull());
    spot.urls = {QUrl::fromLocalFile("/tmp/report.txt")};
    QTest::mousePress(&spot, Qt::LeftButton);
    QDrag* drag = lastDrag(spot);
    QVERIFY(drag);
    QVERIFY(drag->pixmap().isNull());
    QCOMPARE(drag->mimeData()->text(), QStringLiteral("report.txt"));
    QCOMPARE(drag->mimeData()->urls(), spot.urls);
    dropDrags(spot);
}

// The widgets need a QApplication, which QTEST_MAIN creates in a widgets build.
QTEST_MAIN(TestDragWidgets)
#include "tst_qtx_dragwidgets.moc"
