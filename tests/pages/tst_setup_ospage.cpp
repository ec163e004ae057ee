/*
 * Tests of the operating-system page: which entry is preselected for the detected system, which
 * texts the page takes from its task, and how a console run differs. Each test builds a Rig, which
 * writes an issue file, points detection at it, makes the page, runs setupPage and then reads the
 * task body. cleanup clears the issue override after every test function.
 */
#include "pages/setup_ospage.h"
#include "shell/setup_functions.h"
#include "support/page_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDomDocument>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// A page in a window of its own; the detected system comes from an issue file.
struct Rig {
    // The issue file and its override are set before the page is made, so every later step reads
    // that file; a non-graphical rig gets AutoMode and no window.
    Rig(QString const& issue, QString const& body, bool graphical = true)
        : runMode(graphical ? SetupMode : AutoMode)
    {
        QFile file(dir.filePath("issue"));
        if (file.open(QIODevice::WriteOnly))
            file.write(issue.toLatin1() + "\n");
        file.close();
        setIssuePathOverride(dir.filePath("issue"));
        page = std::make_unique<CSetupOSPage>(&runMode);
        if (graphical)
            window = velxtest::pageWindow(*page);
        page->setupPage();
        result = velxtest::readPageTask(*page, body);
    }
    // Reads the combo's items in order; only a graphical rig has a combo, since consoleRun checks
    // that osCombo is null.
    QStringList entries() const
    {
        QStringList list;
        for (int i = 0; i < page->osCombo->count(); ++i)
            list << page->osCombo->itemText(i);
        return list;
    }

    // The page is given a pointer to runMode, and runMode is declared before page, so it is
    // destroyed after the page.
    QTemporaryDir dir;
    int runMode;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<CSetupOSPage> page;
    int result = 0;
};

// Names go in unescaped, so each must be valid XML text; {"A", "B"} gives "<os>A</os><os>B</os>".
QString osElements(QStringList const& names)
{
    QString body;
    for (QString const& n : names)
        body += QStringLiteral("<os>") + n + QStringLiteral("</os>");
    return body;
}

} // namespace

class TestSetupOSPage : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { setIssuePathOverride(QString()); }
    void preselection_data();
    void preselection();
    void taskTexts();
    void consoleRun();
};

void TestSetupOSPage::preselection_data()
{
    QTest::addColumn<QString>("issue");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("selected");

    // From this issue the detected name is "CentOS 6.10 64-bit"; a named word outranks "*", more
    // matching words win, and with no match or a tie the earlier entry is kept.
    const QString centos = QStringLiteral("CentOS release 6.10 (Final)");
    QTest::newRow("named beats wildcards")
        << centos << QStringList{"Ubuntu * 64-bit", "* * 64-bit", "CentOS * 64-bit"}
        << "CentOS * 64-bit";
    QTest::newRow("more words win") << centos << QStringList{"* * *", "* * 64-bit"}
                                    << "* * 64-bit";
    QTest::newRow("tie keeps the earlier") << centos << QStringList{"* 6.10 *", "CentOS * *"}
                                           << "* 6.10 *";
    QTest::newRow("no match takes the first") << centos << QStringList{"Ubuntu * *", "SuSE * *"}
                                              << "Ubuntu * *";
    QTest::newRow("empty list") << centos << QStringList{} << "";
}

void TestSetupOSPage::preselection()
{
    QFETCH(QString, issue);
    QFETCH(QStringList, names);
    QFETCH(QString, selected);
    Rig rig(issue, osElements(names));
    QCOMPARE(rig.page->osName, QStringLiteral("CentOS 6.10 64-bit"));
    QCOMPARE(rig.entries(), names);
    QCOMPARE(rig.page->getSelectedOS(), selected);
}

void TestSetupOSPage::taskTexts()
{
    {
        // The inner block destroys this rig before the next one sets its own issue file.
        Rig rig(QStringLiteral("Debian 12"), QStringLiteral("<next>1</next>"));
        QVERIFY(rig.result);
        QCOMPARE(rig.page->titleLabel->text(), QStringLiteral("Specify your Operating System:"));
        QCOMPARE(rig.page->showNextButton(), int(ButtonEnabled));
        QCOMPARE(rig.page->pageID(), int(PageOS));
    }
    // The detected description is data: mark-up in it is shown, not obeyed.
    Rig rig(QStringLiteral("<b>Evil</b>&amp; 1 (x)"),
            QStringLiteral("<title> Pick  {b}one{/b} </title><desc>Some {i}text{/i}</desc>"
                           "<group><os>Debian * *</os></group><os/><os><x/></os>"));
    // " Pick  {b}one{/b} " becomes "Pick <b>one</b>": trimmed, inner blanks collapsed, braces
    // turned into tags.
    QCOMPARE(rig.page->titleLabel->text(), QStringLiteral("Pick <b>one</b>"));
    QCOMPARE(rig.page->descLabel->text(), QStringLiteral("Some <i>text</i>"));
    // An os inside a group is still read, while an empty one or one holding an element becomes
    // "xml error".
    QCOMPARE(rig.entries(), (QStringList{"Debian * *", "xml error", "xml error"}));
    // "&amp;" becomes "&amp;amp;" and "(x)" is dropped.
    QCOMPARE(rig.page->osLabel->text(),
             QStringLiteral("<font size=\"+1\">&lt;b&gt;Evil&lt;/b&gt;&amp;amp; 1 64-bit</font>"));
}

void TestSetupOSPage::consoleRun()
{
    Rig rig(QStringLiteral("Debian GNU/Linux 12"),
            QStringLiteral("<next>1</next>") + osElements({"Debian * *"}), false);
    QVERIFY(rig.result);
    QVERIFY(!rig.page->osCombo);
    QCOMPARE(rig.page->osName, QStringLiteral("Debian GNU/Linux 64-bit"));
    QCOMPARE(rig.page->getSelectedOS(), QString());
    QCOMPARE(rig.page->showNextButton(), int(ButtonEnabled));
}

QTEST_MAIN(TestSetupOSPage)

#include "tst_setup_ospage.moc"
