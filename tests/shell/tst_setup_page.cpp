/*
 * Unit tests for CSetupPage, run by QtTest: its defaults, its single lazily made frame, the shown
 * and disabled bit pair each wizard button keeps in buttonFlags with the buttonsChanged signal,
 * button flags read from a task XML element, and how message() and the free message1 send text to
 * standard output or to a modal QMessageBox depending on the run mode. A BoxAnswerer must exist
 * before the call that opens a box, because it finds the box by polling from a timer.
 * StdoutCapture gathers what is printed until finish() returns it. Each test passes the page a
 * pointer to a local mode int, which the page can rewrite.
 */
#include "support/box_closer.h"
#include "support/stdout_capture.h"
#include "shell/setup_page.h"

#include <QApplication>
#include <QDomDocument>
#include <QFrame>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {


// Answers the next modal message box with `button` while it lives, and records what
// the box showed.
class BoxAnswerer
{
public:
    // Polls every 10 ms; the timer only fires while an event loop runs, such as the local loop of
    // a modal box's exec or QTest::qWait.
    explicit BoxAnswerer(QMessageBox::StandardButton answer)
        : button(answer)
    {
        QObject::connect(&poll, &QTimer::timeout, [this] { tick(); });
        poll.start(10);
    }

    bool shown = false;
    QString title;
    QString text;
    QString readable;   // as the user reads it
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;

private:
    void tick()
    {
        // qobject_cast gives null when no modal widget is up or it is not a message box; the shown
        // guard makes one answerer record and answer only the first box it sees.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || shown)
            return;
        shown = true;
        title = box->windowTitle();
        text = box->text();
        readable = velxtest::BoxCloser::readable(*box);
        icon = box->icon();
        // defaultButton() gives the push button itself, and standardButton maps it back to its
        // enum value, or NoButton when the box has no default.
        defaultButton = box->standardButton(box->defaultButton());
        // When the box lacks the requested button it is rejected instead, so the poll never leaves
        // a modal loop blocking the test.
        if (QAbstractButton* b = box->button(button))
            b->click();
        else
            box->reject();
    }

    QMessageBox::StandardButton button;
    // As a member, the timer stops when the answerer goes out of scope at the end of each test.
    QTimer poll;
};

// The returned element refers into doc, so doc must outlive it; a parse failure is not reported
// and leaves a null element.
QDomElement pageElement(QDomDocument& doc, QString const& xml)
{
    doc.setContent(xml);
    return doc.documentElement();
}

using Toggle = std::function<void(CSetupPage&, bool)>;
using Query = std::function<int(CSetupPage const&)>;

// Lets one data-driven test reach each of the nine buttons; shown and disabled are that button's
// two bits in buttonFlags.
struct ButtonOps
{
    Toggle activate;
    Toggle enable;
    Query state;
    int shown;
    int disabled;
};

ButtonOps opsFor(QString const& name)
{
// Token pasting turns N into the activate, enable and show member names, and #N into the name
// compared; an unknown name falls through to an empty ButtonOps, so only names from buttons_data
// may be passed.
#define OPS(N, S, D)                                                                         \
    if (name == QLatin1String(#N))                                                           \
        return {[](CSetupPage& p, bool on) { p.activate##N##Button(on); },                   \
                [](CSetupPage& p, bool on) { p.enable##N##Button(on); },                     \
                [](CSetupPage const& p) { return p.show##N##Button(); }, S, D};
    OPS(Back, BackShown, BackDisabled)
    OPS(Next, NextShown, NextDisabled)
    OPS(Cancel, CancelShown, CancelDisabled)
    OPS(StartDnl, StartDnlShown, StartDnlDisabled)
    OPS(StopDnl, StopDnlShown, StopDnlDisabled)
    OPS(StartInst, StartInstShown, StartInstDisabled)
    OPS(StartUpdate, StartUpdateShown, StartUpdateDisabled)
    OPS(StopInst, StopInstShown, StopInstDisabled)
    OPS(Finish, FinishShown, FinishDisabled)
#undef OPS
    return {};
}

} // namespace

class TestSetupPage : public QObject
{
    Q_OBJECT

private slots:
    // A fresh page has ID PageNone, a "Next" label, no flags, no expert setting and no frame, and
    // readSetupTask of a null element returns 1.
    void baseOperations()
    {
        int mode = SetupMode;
        CSetupPage page(&mode);
        QCOMPARE(page.pageID(), int(PageNone));
        QCOMPARE(page.nextBtnName(), QString("Next"));
        QCOMPARE(page.readSetupTask(QDomElement()), 1);
        QCOMPARE(page.buttonFlags, 0);
        QVERIFY(!page.expert);
        QVERIFY(!page.frame);
        page.setupPage(); // no frame: nothing to style, nothing breaks
    }

    // A second makePageFrame call returns the same frame, which is a child of the given widget and
    // not a separate window; setupPage then sets the frame's style and a line width of 2.
    void frameMadeOnceAndStyled()
    {
        int mode = SetupMode;
        CSetupPage page(&mode);
        QWidget window;
        QFrame* frame = page.makePageFrame(&window);
        QVERIFY(frame);
        QCOMPARE(page.makePageFrame(&window), frame);
        QCOMPARE(frame->parentWidget(), &window);
        QVERIFY(!frame->isWindow());
        page.setupPage();
        QCOMPARE(frame->frameStyle(), 0x22);
        QCOMPARE(frame->lineWidth(), 2);
    }

    void buttons_data()
    {
        QTest::addColumn<QString>("button");
        for (const char* b : {"Back", "Next", "Cancel", "StartDnl", "StopDnl", "StartInst",
                              "StartUpdate", "StopInst", "Finish"})
            QTest::newRow(b) << QString(b);
    }

    // Walks one button through every state, counting signals: show (1), show again (still 1),
    // disable (2), hide (3), show again (4), enable twice (5), so a signal fires only when
    // buttonFlags changes.
    void buttons()
    {
        QFETCH(QString, button);
        ButtonOps const ops = opsFor(button);
        int mode = SetupMode;
        CSetupPage page(&mode);
        QSignalSpy changed(&page, &CSetupPage::buttonsChanged);

        ops.activate(page, true);
        QCOMPARE(page.buttonFlags, ops.shown);
        QCOMPARE(ops.state(page), int(ButtonEnabled));
        QCOMPARE(changed.count(), 1);
        ops.activate(page, true); // already shown: no signal
        QCOMPARE(changed.count(), 1);

        ops.enable(page, false);
        QCOMPARE(page.buttonFlags, ops.shown | ops.disabled);
        QCOMPARE(ops.state(page), int(ButtonDisabled));
        QCOMPARE(changed.count(), 2);

        // Hiding clears just the shown bit, so buttonFlags keeps only the disabled bit and the
        // query reports ButtonHidden.
        ops.activate(page, false); // hidden keeps its disabled bit
        QCOMPARE(ops.state(page), int(ButtonHidden));
        QCOMPARE(page.buttonFlags, ops.disabled);
        QCOMPARE(changed.count(), 3);
        // The kept disabled bit makes the button come back disabled, not enabled.
        ops.activate(page, true);
        QCOMPARE(ops.state(page), int(ButtonDisabled));

        ops.enable(page, true);
        ops.enable(page, true);
        QCOMPARE(changed.count(), 5);
        QCOMPARE(page.buttonFlags, ops.shown);
    }

    // Each direct child named back, next, cancel, finish, download or update shows its button when
    // its trimmed text is a positive integer: "2" and " 1 " count, while "yes", "0", "-1", empty
    // and "1x" do not.
    void readTaskButtons_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("flags");
        QTest::newRow("none") << "<page/>" << 0;
        QTest::newRow("next 2, back between blanks, cancel yes")
            << "<page><next>2</next><back> 1 </back><cancel>yes</cancel></page>"
            << int(NextShown | BackShown);
        QTest::newRow("all six") << "<page><back>1</back><next>1</next><cancel>1</cancel>"
                                    "<finish>1</finish><download>1</download><update>1</update></page>"
                                 << int(BackShown | NextShown | CancelShown | FinishShown
                                        | StartDnlShown | StartUpdateShown);
        QTest::newRow("zero, negative, empty, not a number")
            << "<page><back>0</back><next>-1</next><cancel/><finish>1x</finish></page>" << 0;
        QTest::newRow("only the first element counts")
            << "<page><next>0</next><next>1</next></page>" << 0;
        QTest::newRow("nested elements are not seen")
            << "<page><inner><next>1</next></inner></page>" << 0;
        QTest::newRow("no task element for the stop and install buttons")
            << "<page><install>1</install><stop>1</stop></page>" << 0;
    }

    void readTaskButtons()
    {
        QFETCH(QString, xml);
        QFETCH(int, flags);
        int mode = SetupMode;
        CSetupPage page(&mode);
        // These presets are absent from every expected value, proving readTaskButtons replaces the
        // whole flag word instead of adding to it; the spy is made after them, and its zero count
        // shows reading emits no signal.
        page.activateStopInstButton(true);
        page.enableNextButton(false);
        QSignalSpy changed(&page, &CSetupPage::buttonsChanged);
        QDomDocument doc;
        page.readTaskButtons(pageElement(doc, xml));
        QCOMPARE(page.buttonFlags, flags);
        QCOMPARE(changed.count(), 0);
    }

    // Maps each type to a console prefix: info " ... ", critical and warning start a new line with
    // " *** " or " +++ ", plain uses five spaces, and an unknown type (7) prints as info;
    // CheckSilentMode prints nothing.
    void consoleMessages_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("printed");
        QTest::newRow("silent critical") << int(CheckSilentMode) << int(MSG_CRITICAL) << "lost"
                                         << QByteArray();
        QTest::newRow("auto info") << int(AutoMode) << int(MSG_INFO) << "Checking for updates"
                                   << QByteArray(" ... Checking for updates\n");
        QTest::newRow("auto critical") << int(AutoMode) << int(MSG_CRITICAL) << "bad"
                                       << QByteArray("\n *** bad\n");
        QTest::newRow("auto warning") << int(AutoMode) << int(MSG_WARNING) << "w"
                                      << QByteArray("\n +++ w\n");
        QTest::newRow("auto plain") << int(AutoMode) << int(MSG_PLAIN) << "p"
                                    << QByteArray("     p\n");
        QTest::newRow("unknown type is info") << int(AutoMode) << 7 << "x"
                                              << QByteArray(" ... x\n");
        // <br> becomes a line break, and the following line is indented by five spaces under the
        // prefix.
        QTest::newRow("no parent prints in an active check")
            << int(CheckActiveMode) << int(MSG_INFO) << "Hello<br>World"
            << QByteArray(" ... Hello\n     World\n");
        // Tags are dropped and the text is written as Latin-1: the accented letter becomes one
        // byte, and the euro sign, which Latin-1 lacks, becomes '?'.
        QTest::newRow("tags removed, Latin-1 out")
            << int(AutoMode) << int(MSG_INFO) << QString::fromUtf8("<b>caf\u00e9</b> \u20ac")
            << QByteArray(" ... caf\xe9 ?\n");
        QString longText;
        for (int i = 0; i < 20; ++i)
            longText += QString("word%1 ").arg(i, 2, 10, QChar('0'));
        // Ten words take 10*6+9 = 69 columns; adding word10 would reach 76, past 72, so it starts
        // the second line, and the trailing space is dropped.
        QTest::newRow("wrapped at 72 under the prefix")
            << int(AutoMode) << int(MSG_INFO) << longText
            << QByteArray(" ... word00 word01 word02 word03 word04 word05 word06 word07 word08 "
                          "word09\n     word10 word11 word12 word13 word14 word15 word16 "
                          "word17 word18 word19\n");
    }

    // A console run has no frame, so the page's messages always print (or vanish).
    void consoleMessages()
    {
        QFETCH(int, mode);
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QByteArray, printed);
        // The page keeps the address of mode, which lives until the test ends.
        CSetupPage page(&mode);
        // With no parent, message returns Ok even though only Yes and No were offered, and no box
        // ever appears for the answerer.
        BoxAnswerer seen(QMessageBox::Ok);
        StdoutCapture out;
        QMessageBox::StandardButton const answer =
            page.message(nullptr, MSG_TYPE(type), "Title", text, QMessageBox::Yes | QMessageBox::No,
                         QMessageBox::Yes);
        QCOMPARE(out.finish(), printed);
        QCOMPARE(answer, QMessageBox::Ok);
        QVERIFY(!seen.shown);
    }

    void silentModeShowsNoBoxEvenWithParent()
    {
        QWidget parent;
        BoxAnswerer seen(QMessageBox::Ok);
        StdoutCapture out;
        QCOMPARE(message1(&parent, MSG_CRITICAL, CheckSilentMode, "t", "x"), QMessageBox::Ok);
        // Spinning the event loop lets the answerer's timer run several times, so any box still
        // open would be recorded.
        QTest::qWait(50);
        QCOMPARE(out.finish(), QByteArray());
        QVERIFY(!seen.shown);
    }

    void autoQuestionSwitchesToUpdateMode()
    {
        int mode = AutoMode;
        CSetupPage page(&mode);
        StdoutCapture out;
        QCOMPARE(page.message(nullptr, MSG_QUESTION, "Q", "Proceed?",
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
                 QMessageBox::Ok);
        QCOMPARE(mode, int(UpdateMode));
        // Later messages of the run still print: there is no frame.
        page.message(nullptr, MSG_INFO, "I", "after");
        QCOMPARE(out.finish(), QByteArray("\n ??? Proceed?\n ... after\n"));
    }

    void autoQuestionShowsTheFrame()
    {
        int mode = AutoMode;
        CSetupPage page(&mode);
        QWidget window;
        page.makePageFrame(&window);
        page.frame->setVisible(false);
        StdoutCapture out;
        page.message(nullptr, MSG_QUESTION, "Q", "x");
        // isHidden checks the frame's explicit hidden state, so this holds even though the window
        // itself is never shown.
        QVERIFY(!page.frame->isHidden());
        QCOMPARE(mode, int(UpdateMode));
    }

    // Each row pairs a mode and message type with the icon the box must show and the button the
    // answerer clicks, which message must then return; plain and unknown types both get
    // Information.
    void boxes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("answer");
        QTest::newRow("setup critical") << int(SetupMode) << int(MSG_CRITICAL)
                                        << int(QMessageBox::Critical) << int(QMessageBox::Ok);
        QTest::newRow("update question answered No")
            << int(UpdateMode) << int(MSG_QUESTION) << int(QMessageBox::Question)
            << int(QMessageBox::No);
        QTest::newRow("active check warning") << int(CheckActiveMode) << int(MSG_WARNING)
                                              << int(QMessageBox::Warning) << int(QMessageBox::Ok);
        QTest::newRow("plain is information") << int(SetupMode) << int(MSG_PLAIN)
                                              << int(QMessageBox::Information)
                                              << int(QMessageBox::Ok);
        QTest::newRow("unknown type is information")
            << int(SetupMode) << 7 << int(QMessageBox::Information) << int(QMessageBox::Ok);
    }

    void boxes()
    {
        QFETCH(int, mode);
        QFETCH(int, type);
        QFETCH(int, icon);
        QFETCH(int, answer);
        QWidget parent;
        parent.show();
        // The page gets a copy, so the last check can show that a box leaves the mode unchanged.
        int live = mode;
        CSetupPage page(&live);
        BoxAnswerer seen{QMessageBox::StandardButton(answer)};
        StdoutCapture out;
        QMessageBox::StandardButton const result =
            page.message(&parent, MSG_TYPE(type), "The title", "The <b>text</b>",
                         QMessageBox::Ok | QMessageBox::No, QMessageBox::NoButton);
        // QtTest's own warnings also go to standard output; the message must not.
        QVERIFY(!out.finish().contains("text"));
        QVERIFY(seen.shown);
        QCOMPARE(seen.title, QString("The title"));
        QCOMPARE(seen.text, QString("The <b>text</b>"));
        QCOMPARE(int(seen.icon), icon);
        QCOMPARE(int(result), answer);
        QCOMPARE(live, mode);
    }

    // A text that says its format shows names as written in the box and on the console,
    // whatever they hold and wherever they stand; one left to guess keeps the guess.
    void formatsKeepNames_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QByteArray>("printed");

        // Holds an ampersand, a tag, an entity and a <br>, all of which must come through as
        // literal text when the format is plain.
        QString const names = "R&D <b>x</b> &amp; a<br>b";
        QTest::newRow("plain") << int(Qt::PlainText) << "No package for \"" + names + "\"."
                               << "No package for \"" + names + "\"."
                               << QByteArray(" ... No package for \"R&D <b>x</b> &amp; a<br>b\".\n");
        QTest::newRow("plain starting with a tag")
            << int(Qt::PlainText) << "<b>x</b> is missing" << "<b>x</b> is missing"
            << QByteArray(" ... <b>x</b> is missing\n");
        // The escaped names are unescaped for display, and <br> becomes a line break in the box
        // and on the console alike.
        QTest::newRow("rich with escaped names")
            << int(Qt::RichText) << "Missing:<br>" + names.toHtmlEscaped()
            << "Missing:\n" + names << QByteArray(" ... Missing:\n     R&D <b>x</b> &amp; a<br>b\n");
        QTest::newRow("rich without a tag before the names")
            << int(Qt::RichText) << "R&amp;D is missing" << "R&D is missing"
            << QByteArray(" ... R&D is missing\n");
        // A name holding a quote mark: the console undoes that escape too.
        QTest::newRow("rich naming a single quote mark")
            << int(Qt::RichText) << "Missing:<br>" + QString("say \"hi").toHtmlEscaped()
            << "Missing:\nsay \"hi" << QByteArray(" ... Missing:\n     say \"hi\n");
        // Only one level of escaping is undone: "&amp;lt;" shows as "&lt;".
        QTest::newRow("rich escaped twice stays escaped once")
            << int(Qt::RichText) << "&amp;lt;b&amp;gt; &amp;quot;" << "&lt;b&gt; &quot;"
            << QByteArray(" ... &lt;b&gt; &quot;\n");
        // With no tag present, the guess is plain text, so the entity stays as written.
        QTest::newRow("auto guesses plain") << int(Qt::AutoText) << "R&amp;D is missing"
                                            << "R&amp;D is missing"
                                            << QByteArray(" ... R&amp;D is missing\n");
    }

    void formatsKeepNames()
    {
        QFETCH(int, format);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(QByteArray, printed);

        QWidget parent;
        parent.show();
        int mode = SetupMode;
        CSetupPage page(&mode);
        BoxAnswerer seen(QMessageBox::No);
        QCOMPARE(page.message(&parent, MSG_QUESTION, "T", text, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::Yes, Qt::TextFormat(format)),
                 QMessageBox::No);
        QVERIFY(seen.shown);
        QCOMPARE(seen.readable, shown);
        QCOMPARE(int(seen.icon), int(QMessageBox::Question));
        QCOMPARE(int(seen.defaultButton), int(QMessageBox::Yes));

        // The page reads its mode through this int, so the same page now prints instead of showing
        // a box, even though a parent is passed.
        mode = AutoMode;
        StdoutCapture out;
        page.message(&parent, MSG_INFO, "T", text, QMessageBox::Ok, QMessageBox::NoButton,
                     Qt::TextFormat(format));
        QCOMPARE(out.finish(), printed);
    }

    // Without a default the first accepting button is the default, as the static boxes do.
    void formattedBoxDefaultsToAccept()
    {
        QWidget parent;
        parent.show();
        BoxAnswerer seen(QMessageBox::Ok);
        // Cancel is listed before Ok, yet Ok becomes the default because it is the accepting
        // button.
        QCOMPARE(message1(&parent, MSG_WARNING, SetupMode, "T", "x",
                          QMessageBox::Cancel | QMessageBox::Ok, QMessageBox::NoButton,
                          Qt::PlainText),
                 QMessageBox::Ok);
        QCOMPARE(int(seen.defaultButton), int(QMessageBox::Ok));
        QCOMPARE(int(seen.icon), int(QMessageBox::Warning));
    }

    void autoModeNeverShowsABox()
    {
        QWidget parent;
        BoxAnswerer seen(QMessageBox::Ok);
        StdoutCapture out;
        // AutoMode prints instead of showing a box, even when a parent widget is given.
        message1(&parent, MSG_INFO, AutoMode, "t", "printed");
        QTest::qWait(50);
        QCOMPARE(out.finish(), QByteArray(" ... printed\n"));
        QVERIFY(!seen.shown);
    }
};

// TestSetupPage is declared with Q_OBJECT in this source file, so its moc output must be included
// here for its slots to be found.
QTEST_MAIN(TestSetupPage)
#include "tst_setup_page.moc"
