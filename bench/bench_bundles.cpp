// Benchmark driver for bundles (run by bench/bundles.sh, which times each step):
//
//   bench_bundles gen <dir> <seed> [MiB] [files]   generate a tree of mixed sizes and compressibility
//   bench_bundles gen-large <dir> <seed> <MB>      one file of MB * 10^6 bytes, half random, half text
//   bench_bundles make <sourceDir> <packageDir>    make update bundle "100" of the whole tree
//   bench_bundles apply-server <packageDir> <installDir>
//   bench_bundles apply-local <packageDir> <installDir> <restoreDir>
//
// Prints one line with the step's own time in milliseconds.

#include "update/update_data.h"
#include "update/update_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QVector>

#include <cstdio>

namespace {

const QString kId = QStringLiteral("100");

// Makes the path absolute and ends it with '/', so callers can append names such as "updates.xml"
// or "data/large.bin" directly.
QString slash(const char* a)
{
    QString d = QDir(QString::fromLocal8Bit(a)).absolutePath();
    return d.endsWith('/') ? d : d + '/';
}

struct Rng {
    quint64 s;
    // The seed is mixed before use, so nearby seeds such as 1 and 2 give unrelated streams; the
    // same seed always gives the same bytes.
    explicit Rng(quint64 seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Xorshift step: three shift-xor passes on the 64-bit state, returning the new state.
    quint64 next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Reduces next() modulo n, giving 0 to n-1; n must be positive.
    int below(int n) { return int(next() % quint64(n)); }
};

// kind 0: text-like words, 1: random bytes, 2: binary with a small alphabet,
// 3: text with random blocks.
QByteArray content(Rng& rng, int size, int kind)
{
    static const char* words[] = {"the ",   "update ", "bundle ", "velx ",   "file ",  "restore ",
                                  "data\n", "value=",  "0x1f ",   "matrix ", "solver ", "result\n",
                                  "{",      "}\n",     "int ",    "double "};
    QByteArray out;
    out.reserve(size + 16);
    // Appends whole blocks until at least size bytes exist: 512 random bytes, 256 small-alphabet
    // bytes or 32 words. The overshoot is cut by the truncate below.
    while (out.size() < size) {
        // Kind 3 makes about one block in four random.
        const bool randomBlock = kind == 1 || (kind == 3 && rng.below(4) == 0);
        if (randomBlock) {
            for (int i = 0; i < 64; ++i) {
                const quint64 v = rng.next();
                out.append(reinterpret_cast<const char*>(&v), 8);
            }
        } else if (kind == 2) {
            // Each byte is one of the eight listed values, chosen by below(8); the literal is
            // indexed as an array, so the embedded zero byte is a valid choice.
            for (int i = 0; i < 256; ++i)
                out.append(char("\0\1\2\3\x10\x20\x7f\xff"[rng.below(8)]));
        } else {
            for (int i = 0; i < 32; ++i)
                out.append(words[rng.below(16)]);
        }
    }
    out.truncate(size);
    return out;
}

int generate(const QString& dir, quint64 seed, int mib, int files)
{
    Rng rng(seed);
    const qint64 budget = qint64(mib) << 20;
    qint64 total = 0;
    qint64 largest = 0;
    // With 2000 files: 20 large, 280 medium and 1700 small files of 256 bytes to 64 KiB. At least
    // one file is always large.
    const int large = qMax(1, files / 100);   // 1 to 6 MiB
    const int medium = files * 14 / 100;       // 64 to 512 KiB
    QVector<qint64> sizes;
    qint64 planned = 0;
    // First pass draws raw sizes only, so the total can be scaled to the budget before any content
    // is drawn.
    for (int i = 0; i < files; ++i) {
        qint64 size;
        if (i < large)
            size = (1 << 20) + rng.below(5 << 20);
        else if (i < large + medium)
            size = (64 << 10) + rng.below(448 << 10);
        else
            size = 256 + rng.below(64 << 10);
        sizes << size;
        planned += size;
    }
    for (int i = 0; i < files; ++i) {
        // Each file keeps its share of the budget: size * budget / planned. Integer division
        // rounds down, so the total written can fall slightly below mib MiB.
        const int size = int(sizes.at(i) * budget / planned);
        // Kind 0 (text) with 4 in 10 odds, otherwise kinds 1 to 3 evenly. The second draw happens
        // only in that case.
        const int kind = rng.below(10) < 4 ? 0 : rng.below(3) + 1;
        // Spreads files over 23 top directories with 7 subdirectories each, cycling the extension
        // txt, bin, dat by i % 3.
        const QString path = dir + QString("d%1/s%2/f%3.%4")
                                       .arg(i % 23)
                                       .arg(i % 7)
                                       .arg(i)
                                       .arg(i % 3 == 0 ? "txt" : i % 3 == 1 ? "bin" : "dat");
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        const QByteArray data = content(rng, size, kind);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        f.close();
        // Every fifth file (i = 0, 5, 10, …) gets 0x7755, Qt's flag form of rwx for owner and user
        // and r-x for group and other.
        if (i % 5 == 0)
            f.setPermissions(QFile::Permissions(0x7755));
        total += size;
        largest = qMax<qint64>(largest, size);
    }
    // Reports the scaled sizes actually written, not the planned ones.
    std::printf("generated %d files, %lld bytes, largest %lld\n", files, total, largest);
    return 0;
}

// Written in pieces, so making a 1 GiB file does not hold it.
int generateLarge(const QString& dir, quint64 seed, qint64 megabytes)
{
    Rng rng(seed);
    QDir().mkpath(dir + "data");
    QFile f(dir + "data/large.bin");
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
        return 1;
    }
    // Decimal megabytes: 3 gives 3000000 bytes, that is, two 1048576-byte pieces and a final piece
    // of 902848.
    const qint64 total = megabytes * 1000000;
    const int piece = 1 << 20;
    for (qint64 done = 0; done < total;) {
        const int size = int(qMin<qint64>(piece, total - done));
        // Pieces alternate: even piece indexes are text (kind 0) and odd ones are random (kind 1),
        // so half the file compresses.
        const QByteArray data = content(rng, size, (done / piece) % 2 ? 1 : 0);
        if (f.write(data) != data.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            return 1;
        }
        done += size;
    }
    std::printf("generated 1 file, %lld bytes\n", total);
    return 0;
}

int make(const QString& source, const QString& packageDir)
{
    QDir().mkpath(packageDir);
    // The old list is removed so each run starts from an empty package list.
    QFile::remove(packageDir + "updates.xml");
    CUpdateData server(nullptr);
    // The clock starts only after setup, so the printed time covers makeUpdateBundle alone.
    QElapsedTimer t;
    t.start();
    const QString error = server.makeUpdateBundle(packageDir, kId, false, false, "16/12/2026", "bench",
                                                  {""}, {source}, {}, {}, {}, {}, {}, {}, {}, {}, QString(),
                                                  true, false);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("make %lld ms\n", t.elapsed());
    return 0;
}

int apply(const QString& packageDir, const QString& installDir, const QString& restoreDir)
{
    CUpdateData server(nullptr);
    QString error = server.readUpdates(packageDir + "updates.xml", false);
    CUpdateItem* item = server.findUpdate(kId);
    CUpdateData restore(nullptr);
    restore.listFileName = "restores.xml";
    restore.bundleExt = ".rst";
    // The restore list is read only in apply-local mode and only when the server list read
    // succeeded.
    if (error.isEmpty() && !restoreDir.isEmpty()) {
        QDir().mkpath(restoreDir);
        error = restore.readUpdates(restoreDir + "restores.xml", true);
    }
    // Exit code 2 marks unusable inputs (unreadable list or no update "100"); 1 marks a failed
    // apply.
    if (!error.isEmpty() || !item) {
        std::fprintf(stderr, "inputs: %s\n", qPrintable(error));
        return 2;
    }
    QElapsedTimer t;
    t.start();
    error = server.applyUpdate(kId, item->checksum, packageDir, installDir,
                               restoreDir.isEmpty() ? nullptr : &restore, restoreDir, false, false);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("apply %lld ms\n", t.elapsed());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // "gen" defaults to 200 MiB and 2000 files. The other modes need their exact argument count,
    // or the usage line is printed.
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == "gen" && argc >= 4)
        return generate(slash(argv[2]), QByteArray(argv[3]).toULongLong(), argc > 4 ? atoi(argv[4]) : 200,
                        argc > 5 ? atoi(argv[5]) : 2000);
    if (mode == "gen-large" && argc == 5)
        return generateLarge(slash(argv[2]), QByteArray(argv[3]).toULongLong(), QByteArray(argv[4]).toLongLong());
    if (mode == "make" && argc == 4)
        return make(slash(argv[2]), slash(argv[3]));
    if (mode == "apply-server" && argc == 4)
        return apply(slash(argv[2]), slash(argv[3]), QString());
    if (mode == "apply-local" && argc == 5)
        return apply(slash(argv[2]), slash(argv[3]), slash(argv[4]));
    std::fputs("usage: bench_bundles gen|gen-large|make|apply-server|apply-local ...\n", stderr);
    return 2;
}
