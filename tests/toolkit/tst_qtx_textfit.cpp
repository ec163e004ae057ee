/*
 * Checks qtx::TextFit::breakable, which inserts a zero-width space (U+200B) after each run of
 * twelve characters within one word. A blank restarts the count, characters inside a tag are
 * neither counted nor split, and an entity or a surrogate pair is kept whole.
 */
#include "toolkit/qtx_textfit.h"

#include <QtTest>

// Where a line of server text may break: every few characters of a word too long for
// any line, never inside mark-up, an entity or a character of two code units.
class TestQtxTextFit : public QObject
{
    Q_OBJECT

private slots:
    void breakable_data();
    void breakable();
};

void TestQtxTextFit::breakable_data()
{
    QString const z(QChar(0x200B));
    QString const twelve(12, QLatin1Char('w'));
    QString const clef = QString::fromUcs4(U"\U0001D11E");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("words of a usual length") << "Fixes the start of VELX on 7.1"
                                             << "Fixes the start of VELX on 7.1";
    QTest::newRow("a long word") << twelve + twelve + "ww" << twelve + z + twelve + z + "ww";
    QTest::newRow("a blank starts a new count") << twelve + " " + twelve + "w"
                                                << twelve + " " + twelve + z + "w";
    QTest::newRow("mark-up stays whole")
        << "<a href=\"https://example.invalid/" + twelve + twelve + "\">" + twelve + "w</a>"
        << "<a href=\"https://example.invalid/" + twelve + twelve + "\">" + twelve + z + "w</a>";
    QTest::newRow("an entity stays whole") << twelve + "&amp;w" << twelve + z + "&amp;w";
    // The lone "&" counts as one of the twelve characters, so the break comes after eleven w's.
    QTest::newRow("a lone ampersand is text") << "&" + twelve + "w" << "&" + twelve.left(11) + z + "ww";
    QTest::newRow("a character of two code units")
        << QString(11, QLatin1Char('w')) + clef + "w"
        << QString(11, QLatin1Char('w')) + clef + z + "w";
}

void TestQtxTextFit::breakable()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(qtx::TextFit::breakable(text), shown);
}

QTEST_MAIN(TestQtxTextFit)
#include "tst_qtx_textfit.moc"
