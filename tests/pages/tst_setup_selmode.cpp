/*
 * Checks the installation-mode selector after it is installed as a widget's layout. It expects
 * four buttons in one group with INSTALL checked, and fixed label texts at two grid cells. It also
 * checks that the changed signal fires once per click with the clicked button's id.
 */
#include "pages/setup_dirpage.h"
#include "pages/setup_selmode.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QWidget>
#include <QtTest>

class TestSetupSelMode : public QObject
{
    Q_OBJECT

private slots:
    void modes();
};

void TestSetupSelMode::modes()
{
    QWidget holder;
    auto* selector = new CSelMode;
    holder.setLayout(selector);
    QCOMPARE(selector->group->buttons().size(), 4);
    QVERIFY(selector->group->button(INSTALL)->isChecked());
    auto* title = qobject_cast<QLabel*>(selector->itemAtPosition(1, 0)->widget());
    QVERIFY(title);
    QCOMPARE(title->text(), QStringLiteral("Select installatin mode"));
    auto* third = qobject_cast<QLabel*>(selector->itemAtPosition(7, 1)->widget());
    QVERIFY(third);
    QCOMPARE(third->text(), QStringLiteral("Uninstallation of VELX or optional package(s)"));

    // Each click should give one emission, whose first argument is the id of the button clicked,
    // in click order.
    QSignalSpy changed(selector, &CSelMode::changed);
    selector->group->button(PRERELEASE)->click();
    selector->group->button(ADD)->click();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(0).at(0).toInt(), int(PRERELEASE));
    QCOMPARE(changed.at(1).at(0).toInt(), int(ADD));
}

QTEST_MAIN(TestSetupSelMode)

#include "tst_setup_selmode.moc"
