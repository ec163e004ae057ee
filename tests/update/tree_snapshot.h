#pragma once

// Helpers shared by the crash and fault tests of the update engine: a snapshot of a
// directory tree as lstat sees it, tree copies, and a raw bundle writer/reader that
// follows the bundle format on its own, so hostile and damaged bundles can be built.

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace treesnap {

// relative path -> "f 0644 <md5>", "d 0755", "l <target>" or "o <mode>"
using Tree = QMap<QString, QString>;

inline void snapInto(const QByteArray& root, const QByteArray& rel, Tree& out)
{
    const QByteArray dirPath = rel.isEmpty() ? root : root + "/" + rel;
    DIR* dir = ::opendir(dirPath.constData());
    if (!dir)
        return;
    QList<QByteArray> names;
    while (dirent* ent = ::readdir(dir)) {
        const QByteArray name(ent->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    for (const QByteArray& name : names) {
        const QByteArray relPath = rel.isEmpty() ? name : rel + "/" + name;
        const QByteArray full = root + "/" + relPath;
        struct stat st;
        if (::lstat(full.constData(), &st) != 0)
            continue;
        const QString key = QString::fromLocal8Bit(relPath);
        const QString mode = QString::number(st.st_mode & 07777, 8).rightJustified(4, '0');
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(full.constData(), buf, sizeof(buf));
            out.insert(key, "l " + QString::fromLocal8Bit(buf, n < 0 ? 0 : int(n)));
        } else if (S_ISDIR(st.st_mode)) {
            out.insert(key, "d " + mode);
            snapInto(root, relPath, out);
        } else if (S_ISREG(st.st_mode)) {
            QFile f(QString::fromLocal8Bit(full));
            QByteArray digest = "unreadable";
            if (f.open(QIODevice::ReadOnly)) {
                QCryptographicHash h(QCryptographicHash::Md5);
                h.addData(&f);
                digest = h.result().toHex() + " " + QByteArray::number(qint64(st.st_size));
            }
            out.insert(key, "f " + mode + " " + QString::fromLatin1(digest));
        } else {
            out.insert(key, "o " + mode);
        }
    }
}

inline Tree snapshot(const QString& root)
{
    Tree t;
    QString r = root;
    while (r.size() > 1 && r.endsWith('/'))
        r.chop(1);
    snapInto(QFile::encodeName(r), QByteArray(), t);
    return t;
}

// Differences between two trees, at most `limit` lines. With allowExtraEmptyDirs a
// directory that only `actual` has is accepted when nothing lies below it: rolling
// back deletes the files an update created, not the directories made for them.
inline QStringList diff(const Tree& expected, const Tree& actual, bool allowExtraEmptyDirs = false,
                        int limit = 12)
{
    QStringList out;
    for (auto it = expected.cbegin(); it != expected.cend() && out.size() < limit; ++it) {
        const auto a = actual.constFind(it.key());
        if (a == actual.cend())
            out << "missing " + it.key() + " (" + it.value() + ")";
        else if (a.value() != it.value())
            out << "changed " + it.key() + ": expected " + it.value() + ", got " + a.value();
    }
    for (auto it = actual.cbegin(); it != actual.cend() && out.size() < limit; ++it) {
        if (expected.contains(it.key()))
            continue;
        if (allowExtraEmptyDirs && it.value().startsWith("d ")) {
            bool empty = true;
            const QString prefix = it.key() + "/";
            for (auto b = actual.lowerBound(prefix); b != actual.cend() && b.key().startsWith(prefix);
                 ++b) {
                if (!b.value().startsWith("d ")) {
                    empty = false;
                    break;
                }
            }
            if (empty)
                continue;
        }
        out << "extra " + it.key() + " (" + it.value() + ")";
    }
    return out;
}

inline bool copyTree(const QString& src, const QString& dst)
{
    QDir(dst).removeRecursively();
    return QProcess::execute("cp", {"-a", src, dst}) == 0;
}

inline bool writeFile(const QString& path, const QByteArray& data, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (f.write(data) != data.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool symlink(const QString& target, const QString& name)
{
    QDir().mkpath(QFileInfo(name).absolutePath());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()) == 0;
}

inline int modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

inline QString md5Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper());
}

// Bytes of deterministic pseudo-random data: `compressible` repeats short words.
inline QByteArray makeData(quint32 seed, int size, bool compressible)
{
    QByteArray out;
    out.reserve(size);
    quint32 x = seed * 2654435761u + 12345u;
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "velx ", "update "};
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (compressible)
            out.append(words[x % 6]);
        else
            out.append(char(x & 0xff));
    }
    out.truncate(size);
    return out;
}

// A bundle written field by field, independently of the code under test.
struct RawBundle {
    qint32 version = 2;
    QString id, date, description, message;
    QStringList removeList, backupList, permList, linkNames, linkTargets, commands;
    QStringList copyNames, replaceNames;
    QList<QByteArray> copyData, replaceData; // uncompressed contents
    // Bytes put after the zlib stream inside a contents field (copy fields first, then
    // replace fields, counted from 0).
    QMap<int, QByteArray> junkAfter;

    // Offsets of every 4-byte count or length field of the header.
    QVector<qint64> headerFields;
    // For each contents field: offset of its length field and its length.
    QVector<QPair<qint64, qint64>> contents;

    QByteArray toBytes()
    {
        headerFields.clear();
        contents.clear();
        QByteArray bytes;
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        QDataStream s(&buf);
        s.setVersion(QDataStream::Qt_4_6);
        s << version;
        auto str = [&](const QString& v) {
            headerFields << buf.pos();
            s << v;
        };
        auto list = [&](const QStringList& l) {
            headerFields << buf.pos();
            s << quint32(l.size());
            for (const QString& v : l)
                str(v);
        };
        str(id);
        str(date);
        str(description);
        str(message);
        list(removeList);
        list(backupList);
        list(permList);
        list(linkNames);
        list(linkTargets);
        list(commands);
        list(copyNames);
        if (version > 1)
            list(replaceNames);
        auto blob = [&](const QByteArray& data) {
            const qint64 at = buf.pos();
            const QByteArray packed = qCompress(data, 9) + junkAfter.value(contents.size());
            s << packed;
            contents << qMakePair(at, qint64(packed.size()));
        };
        for (const QByteArray& d : copyData)
            blob(d);
        for (const QByteArray& d : replaceData)
            blob(d);
        return bytes;
    }
};

// Reads a whole bundle strictly; true only when every field is complete and every
// contents field uncompresses to its stated length.
inline bool bundleIsWhole(const QByteArray& bytes, QString* why = nullptr, RawBundle* out = nullptr)
{
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_4_6);
    auto fail = [&](const char* what) {
        if (why)
            *why = QString::fromLatin1(what);
        return false;
    };
    auto left = [&]() { return qint64(bytes.size()) - s.device()->pos(); };
    RawBundle b;
    s >> b.version;
    auto readList = [&](QStringList& l) {
        quint32 n = 0;
        s >> n;
        if (s.status() != QDataStream::Ok || qint64(n) * 4 > left())
            return false;
        for (quint32 i = 0; i < n; ++i) {
            QString v;
            s >> v;
            if (s.status() != QDataStream::Ok)
                return false;
            l << v;
        }
        return true;
    };
    s >> b.id >> b.date >> b.description >> b.message;
    if (s.status() != QDataStream::Ok)
        return fail("texts");
    QStringList* lists[] = {&b.removeList, &b.backupList, &b.permList, &b.linkNames,
                            &b.linkTargets, &b.commands, &b.copyNames};
    for (QStringList* l : lists)
        if (!readList(*l))
            return fail("header list");
    if (b.version > 1 && !readList(b.replaceNames))
        return fail("replace names");
    const int total = b.copyNames.size() + b.replaceNames.size();
    for (int i = 0; i < total; ++i) {
        quint32 n = 0;
        s >> n;
        if (s.status() != QDataStream::Ok || n == 0xFFFFFFFFu || qint64(n) > left() || n < 4)
            return fail("contents length");
        QByteArray packed(int(n), Qt::Uninitialized);
        if (s.readRawData(packed.data(), int(n)) != int(n))
            return fail("contents");
        const quint32 stated = (quint32(uchar(packed[0])) << 24) | (quint32(uchar(packed[1])) << 16)
                               | (quint32(uchar(packed[2])) << 8) | quint32(uchar(packed[3]));
        // zlib cannot expand more than 1032 times: a longer stated length is a lie, and
        // believing it would allocate that much first.
        if (quint64(stated) > quint64(n) * 1032)
            return fail("uncompress");
        const QByteArray data = stated == 0 ? QByteArray() : qUncompress(packed);
        if (quint32(data.size()) != stated)
            return fail("uncompress");
        (i < b.copyNames.size() ? b.copyData : b.replaceData) << data;
    }
    if (out)
        *out = b;
    return true;
}

// Why one of the restore bundles named, in dir, is not whole; nothing when all are.
inline QString brokenRestoreBundle(const QString& dir, const QStringList& names)
{
    for (const QString& name : names) {
        QString why;
        if (!bundleIsWhole(readFile(dir + name), &why))
            return "restore bundle " + name + " is not whole (" + why + ")";
    }
    return QString();
}

} // namespace treesnap
