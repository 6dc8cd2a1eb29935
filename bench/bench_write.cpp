// Cost of a write through the local file backend (bound to a workspace root,
// every path checked) beside a plain write of the same bytes with no checks:
// small files in a nested folder, in the atomic (temporary file and rename)
// and truncating modes.
//
//   bench_write [files=2000] [rounds=5]

#include "core/workspace/localfilebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {
// Averages a round over its files and keeps the lowest average: a round of 40 ms over 2000 files
// counts as 20 microseconds. One failed write gives -1 for the whole measurement, whatever earlier
// rounds reached.
double bestUsPerFile(int rounds, int files, const std::function<bool(int)> &writeOne)
{
    double best = -1;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < files; ++i) {
            if (!writeOne(i))
                return -1;
        }
        const double us = timer.nsecsElapsed() / 1e3 / files;
        if (best < 0 || us < best)
            best = us;
    }
    return best;
}

// The peer of the backend's two modes. QSaveFile puts the new content in place at commit(), so a
// run without it would leave the old file. In the other branch QFile flushes and closes on return,
// which still falls inside the timed call.
bool plainWrite(const QString &path, const QByteArray &bytes, bool atomic)
{
    if (atomic) {
        QSaveFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args.at(1).toInt() : 2000;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 5;
    QTemporaryDir temp;
    // An argument that is not a number reads as 0 and ends here too, before the division by files.
    if (!temp.isValid() || files <= 0 || rounds <= 0)
        return 1;
    // Canonical, so that no symbolic link in the temporary folder's own path is part of the root.
    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/ws");
    const QString folder = root + QStringLiteral("/src/module/part");
    if (!QDir().mkpath(folder))
        return 1;
    LocalFileBackend backend;
    backend.setRoot(root);
    const QByteArray bytes(4096, 'x');
    // Names repeat after 200: with 2000 files each name is written ten times a round, so most
    // writes replace an existing file. The prefix keeps the backend's files apart from the plain
    // ones.
    const auto name = [&folder](const char *prefix, int i) {
        return folder + QLatin1Char('/') + QLatin1String(prefix) + QString::number(i % 200) + QStringLiteral(".txt");
    };

    std::printf("%d files of 4 KiB, best of %d rounds, microseconds per file\n", files, rounds);
    std::printf("%-10s %12s %12s %8s\n", "mode", "backend", "plain", "ratio");
    bool wrong = false;
    for (const bool atomic : {true, false}) {
        const auto mode = atomic ? IFileBackend::WriteMode::Atomic : IFileBackend::WriteMode::Truncate;
        const double viaBackend = bestUsPerFile(rounds, files, [&](int i) {
            return backend.write(name("b", i), bytes, mode).ok;
        });
        const double plain =
            bestUsPerFile(rounds, files, [&](int i) { return plainWrite(name("p", i), bytes, atomic); });
        std::printf("%-10s %12.1f %12.1f %8.2f\n", atomic ? "atomic" : "truncate", viaBackend, plain,
                    plain > 0 ? viaBackend / plain : 0.0);
        // The bytes written, read back outside the timed runs.
        for (int i = 0; i < qMin(files, 200); ++i) {
            // Checked before the next mode writes over the same names. With fewer than 200 files
            // just the names that were written are read.
            for (const char *prefix : {"b", "p"}) {
                QFile file(name(prefix, i));
                if (!file.open(QIODevice::ReadOnly) || file.readAll() != bytes)
                    wrong = true;
            }
        }
        // A time of -1 means a failed write, which fails the run even when the files left behind
        // read back correctly.
        wrong = wrong || viaBackend < 0 || plain < 0;
    }
    if (wrong) {
        std::printf("FAILED: a write failed or left other bytes\n");
        return 1;
    }
    return 0;
}
