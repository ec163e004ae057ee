#pragma once

// The input of the parameters file target, shared with the seed generator: a flag byte
// (bit 0 expert, bit 1 verbose, bit 2 elevated, bit 3 an existing installation), then
// UTF-8 text. Records are parted by 0x1e: the first holds the destination folder's
// name, the existing installation and the directories to delete; each later one is a
// component. Within a record, groups are parted by 0x1d (a component's fields, then
// one group per icon) and fields by 0x1f.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace velxfuzz {

struct ParamsIcon {
    QString name, file, text;
};

struct ParamsComponent {
    QString name, ref, subdir;
    QStringList chunks;
    QList<ParamsIcon> icons;
};

struct ParamsInput {
    bool expert = false, verbose = false, elevated = false;
    QString destName;
    QString core;   // empty: a new installation
    QStringList dirDel;
    QList<ParamsComponent> components;
};

// Bounded, so that one input stays one quick shell run.
constexpr int paramsMaxItems = 8;

inline QStringList paramsFields(QString const& group)
{
    return group.split(QChar(0x1f));
}

inline QString paramsField(QStringList const& fields, int i)
{
    return i < fields.size() ? fields.at(i) : QString();
}

inline ParamsInput decodeParams(uint8_t const* data, size_t size)
{
    ParamsInput in;
    if (size == 0)
        return in;
    in.expert = data[0] & 1;
    in.verbose = data[0] & 2;
    in.elevated = data[0] & 4;
    bool const existing = data[0] & 8;
    QStringList const records =
        QString::fromUtf8(reinterpret_cast<char const*>(data) + 1, int(size - 1))
            .split(QChar(0x1e));
    QStringList const head = paramsFields(records.at(0));
    in.destName = paramsField(head, 0);
    if (existing)
        in.core = paramsField(head, 1);
    in.dirDel = head.mid(2, paramsMaxItems);
    for (int r = 1; r < records.size() && in.components.size() < paramsMaxItems; ++r) {
        QStringList const groups = records.at(r).split(QChar(0x1d));
        QStringList const f = paramsFields(groups.at(0));
        ParamsComponent c;
        c.name = paramsField(f, 0);
        c.ref = paramsField(f, 1);
        c.subdir = paramsField(f, 2);
        c.chunks = f.mid(3, paramsMaxItems);
        for (int g = 1; g < groups.size() && c.icons.size() < paramsMaxItems; ++g) {
            QStringList const i = paramsFields(groups.at(g));
            c.icons.append({paramsField(i, 0), paramsField(i, 1), paramsField(i, 2)});
        }
        in.components.append(c);
    }
    return in;
}

inline QByteArray encodeParams(ParamsInput const& in)
{
    QChar const field(0x1f), group(0x1d), record(0x1e);
    char const flags = char((in.expert ? 1 : 0) | (in.verbose ? 2 : 0) | (in.elevated ? 4 : 0)
                            | (in.core.isEmpty() ? 0 : 8));
    QString text = in.destName + field + in.core;
    for (QString const& dir : in.dirDel)
        text += field + dir;
    for (ParamsComponent const& c : in.components) {
        text += record + c.name + field + c.ref + field + c.subdir;
        for (QString const& chunk : c.chunks)
            text += field + chunk;
        for (ParamsIcon const& icon : c.icons)
            text += group + icon.name + field + icon.file + field + icon.text;
    }
    return QByteArray(1, flags) + text.toUtf8();
}

} // namespace velxfuzz
