// Parses the input as a task document from the server, preprocesses it as a setup
// run does (in an expert or a plain run, by the first byte), applies the offered
// rewrites, and reads every element back with the typed XML readers the pages use.

#include "fuzz_common.h"

#include "shell/setup_taskpreproc.h"
#include "toolkit/qtx_xmlutils.h"

#include <QDomNamedNodeMap>
#include <QList>

namespace {

// Bounded, so that one input cannot run for long.
constexpr int maxElementsRead = 4000;

void readBack(QDomElement const& element)
{
    bool ok = true;
    const QDomNamedNodeMap attributes = element.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QString name = attributes.item(i).nodeName();
        (void)qtx::readXMLIntAttr(element, name, 0, ok);
        (void)qtx::readXMLRealAttr(element, name, 0.0, ok);
        (void)qtx::readXMLIntAttr(element, name, {QStringLiteral("no"), QStringLiteral("yes")}, -1);
        (void)qtx::readXMLStrAttr(element.parentNode().toElement(), element.tagName(), name,
                                  QString(), ok);
    }
    const QString tag = element.tagName();
    const QDomNode parent = element.parentNode();
    const QString text = qtx::readXMLString(parent, tag, QString(), ok);
    (void)qtx::readXMLInteger(parent, tag, 0, ok);
    (void)qtx::readXMLBoolean(parent, tag, false, ok);
    (void)qtx::readXMLReal(parent, tag, 0.0, ok);
    (void)qtx::getReal(text, 0.0, ok);
    (void)qtx::getHTMLString(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool expert = data[0] & 1;
    const QByteArray bytes(reinterpret_cast<char const*>(data) + 1, int(size - 1));
    QDomDocument doc;
    if (!qtx::parseUntrustedXml(doc, bytes))
        return 0;
    conditions.clear();  // only ever appended to by each run's preprocessing
    taskPreProc(expert, doc);
    QDomElement root = doc.documentElement();
    patchDelPaterns(root);
    patchComponentAttributes(root);

    QList<QDomElement> pending{root};
    int read = 0;
    while (!pending.isEmpty() && read < maxElementsRead) {
        const QDomElement e = pending.takeLast();
        if (e.isNull())
            continue;
        readBack(e);
        ++read;
        for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
            pending << c;
    }
    (void)doc.toString(1);
    return 0;
}
