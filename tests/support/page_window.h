#pragma once

// A page as the window holds it: its frame in a window of its own, and its task read
// from the body of a <page> element.

#include "shell/setup_page.h"

#include <QDomDocument>
#include <QFrame>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace velxtest {

inline std::unique_ptr<QWidget> pageWindow(CSetupPage& page)
{
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(page.makePageFrame(window.get()));
    return window;
}

inline int readPageTask(CSetupPage& page, QString const& body)
{
    QDomDocument doc;
    doc.setContent(QStringLiteral("<page>") + body + QStringLiteral("</page>"));
    return page.readSetupTask(doc.documentElement());
}

} // namespace velxtest
