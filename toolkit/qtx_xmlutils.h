#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNode>
#include <QString>
#include <QStringList>

// Typed reads and writes on DOM trees. Every reader takes a default, returned on
// failure, and a shared success flag that it only ever clears, so a caller can
// run a series of reads and test the flag once.
namespace qtx {

// 0: parsed into doc; 1: the file cannot be opened; 2: not well-formed XML.
int readXMLFile(QString path, QDomDocument& doc);

// Deepest element nesting that parseUntrustedXml lets through to the parser.
constexpr int untrustedXmlMaxDepth = 256;

// setContent (no namespace processing) for XML that comes from a server. A document
// holding a document type or entity declaration (<!DOCTYPE, <!ENTITY, ...), or elements
// nested deeper than untrustedXmlMaxDepth, is refused before the parser sees it: the
// parser expands entities and recurses per level without limit. A refusal fails like a
// document that does not parse, with a message and the place of the offending markup.
bool parseUntrustedXml(QDomDocument& doc, QString const& text, QString* errorMsg = nullptr,
                       int* errorLine = nullptr, int* errorColumn = nullptr);
// The same for raw bytes; the parser still picks the encoding from the bytes.
bool parseUntrustedXml(QDomDocument& doc, QByteArray const& bytes, QString* errorMsg = nullptr,
                       int* errorLine = nullptr, int* errorColumn = nullptr);

QString readXMLString(QDomNode const& node, QString defValue, bool& ok);
QString readXMLString(QDomNode const& node, QString tag, QString defValue, bool& ok);
int readXMLInteger(QDomNode const& node, QString tag, int defValue, bool& ok);
bool readXMLBoolean(QDomNode const& node, QString tag, bool defValue, bool& ok);
double readXMLReal(QDomNode const& node, QString tag, double defValue, bool& ok);

// A missing child element gives the empty string, a missing attribute defValue.
QString readXMLStrAttr(QDomElement const& element, QString tag, QString attribute,
                       QString defValue, bool& ok);
int readXMLIntAttr(QDomElement const& element, QString tag, QString attribute,
                   int defValue, bool& ok);
int readXMLIntAttr(QDomElement const& element, QString attribute, int defValue, bool& ok);
// Index in names of the lower-cased attribute text, defValue when not listed.
int readXMLIntAttr(QDomElement const& element, QString attribute, QStringList const& names,
                   int defValue);
double readXMLRealAttr(QDomElement const& element, QString tag, QString attribute,
                       double defValue, bool& ok);
double readXMLRealAttr(QDomElement const& element, QString attribute, double defValue,
                       bool& ok);
double getReal(QString text, double defValue, bool& ok);

QDomElement addXMLElement(QDomDocument& doc, QDomElement& parent, QString name);
QDomElement addXMLElement(QDomDocument& doc, QString name);
void addXMLString(QDomDocument& doc, QDomElement& parent, QString name, QString text);
void addXMLString(QDomDocument& doc, QDomElement& parent, QString name, QString attribute,
                  QString value, QString text);
void addXMLInteger(QDomDocument& doc, QDomElement& parent, QString name, int value);
void addXMLBoolean(QDomDocument& doc, QDomElement& parent, QString name, bool value);

// Brace mark-up ("{b}x{/b}") to HTML ("<b>x</b>").
QString getHTMLString(QString text);

} // namespace qtx
