/*
 * Lays the modes out as radio buttons in a grid under a heading, with thin spacer rows between
 * them. Each button is registered under its mode value, so idClicked hands that value on through
 * changed().
 */
#include "pages/setup_selmode.h"

#include "pages/setup_dirpage.h"

#include <QButtonGroup>
#include <QDebug>
#include <QLabel>
#include <QRadioButton>
#include <QSpacerItem>

CSelMode::CSelMode()
    : group(new QButtonGroup(this))
{
    static const struct {
        int mode;
        const char* name;
        const char* text;
    } modes[] = {
        {INSTALL, "INSTALL", "Standard installation including VELX core package"},
        {ADD, "ADD", "Installation of missing optional package(s)"},
        {UNINSTALL, "UNINSTALL", "Uninstallation of VELX or optional package(s)"},
        {PRERELEASE, "PRERELEASE", "(Un)installation of prerelease package(s)"},
    };
    setContentsMargins(0, 0, 0, 0);
    setAlignment(Qt::AlignLeft);
    addWidget(new QLabel(QStringLiteral("Select installatin mode")), 1, 0, 1, 2);
    // 5-pixel spacers in rows 0, 2, …, 10 sit between the heading in row 1 and the buttons in rows
    // 3, 5, 7 and 9.
    for (int row = 0; row <= 10; row += 2)
        addItem(new QSpacerItem(0, 5), row, 1);
    int row = 3;
    for (auto const& m : modes) {
        auto* button = new QRadioButton;
        auto* label = new QLabel(QString::fromLatin1(m.text));
        // Only the UNINSTALL row pins its button to the top and its label to the bottom; the
        // others use default alignment.
        if (m.mode == UNINSTALL) {
            addWidget(button, row, 0, Qt::AlignTop);
            addWidget(label, row, 1, Qt::AlignBottom);
        } else {
            addWidget(button, row, 0);
            addWidget(label, row, 1);
        }
        group->addButton(button, m.mode);
        row += 2;
    }
    connect(group, &QButtonGroup::idClicked, this, &CSelMode::modeChanged);
    // The click comes after the connect, so changed(INSTALL) is already emitted during
    // construction, before any owner could connect to it.
    group->button(INSTALL)->click();
    for (auto const& m : modes)
        qDebug() << m.mode << m.name;
}

void CSelMode::modeChanged(int id)
{
    qDebug() << "AAAAAAAAAAAAAAAA" << id;
    emit changed(id);
}
