// Suggestion benchmark: two generated trees (the new one with every tenth file changed
// and one large file that differs only in its last byte) compared with getDiff.
// Prints the wall time, the counts found and the peak memory.
//
//   bench_suggest <work-dir> [MiB] [files]

#include "update/update_data.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

#include <sys/resource.h>

namespace {

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray randomBytes(QRandomGenerator& rng, int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i + 4 <= size; i += 4) {
        const quint32 v = rng.generate();
        memcpy(b.data() + i, &v, 4);
    }
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: bench_suggest <work-dir> [MiB] [files]\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const int mib = argc > 2 ? atoi(argv[2]) : 200;
    const int files = argc > 3 ? atoi(argv[3]) : 2000;
    const QString oldT = work + QStringLiteral("/old");
    const QString newT = work + QStringLiteral("/new");
    QRandomGenerator rng(7);

    // Half the volume in one large file, written in pieces so that only the comparison
    // decides the peak memory.
    const int large = mib / 2 * 1024 * 1024;
    {
        QDir().mkpath(oldT);
        QDir().mkpath(newT);
        QFile o(oldT + QStringLiteral("/big.dat"));
        QFile n(newT + QStringLiteral("/big.dat"));
        if (!o.open(QIODevice::WriteOnly) || !n.open(QIODevice::WriteOnly))
            return 1;
        for (int done = 0; done < large; done += 1 << 20) {
            QByteArray piece = randomBytes(rng, qMin(1 << 20, large - done));
            o.write(piece);
            if (done + piece.size() >= large && !piece.isEmpty())
                piece[piece.size() - 1] = char(piece.at(piece.size() - 1) ^ 1);
            n.write(piece);
        }
    }
    const int small = (mib * 1024 * 1024 - large) / qMax(1, files);
    for (int i = 0; i < files; ++i) {
        const QString rel = QStringLiteral("d%1/f%2").arg(i % 40).arg(i);
        QByteArray bytes = randomBytes(rng, small);
        if (!writeFile(oldT + QLatin1Char('/') + rel, bytes))
            return 1;
        if (i % 10 == 0 && !bytes.isEmpty())
            bytes[0] = char(bytes.at(0) ^ 1);
        if (!writeFile(newT + QLatin1Char('/') + rel, bytes))
            return 1;
    }

    CUpdateData data(nullptr);
    QStringList targets, sources, removals, perms;
    QElapsedTimer timer;
    timer.start();
    data.getDiff(oldT, newT, targets, sources, removals, perms, false);
    const qint64 ms = timer.elapsed();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("compared %d MiB in %d files: %lld ms, %d differ, %d removed, peak RSS %ld KiB\n",
           mib, files + 1, static_cast<long long>(ms), int(sources.size()),
           int(removals.size()), ru.ru_maxrss);
    return 0;
}
