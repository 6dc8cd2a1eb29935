// SHA-256 of a downloaded update package: UpdateService::fileSha256Hex
// (block reads, Qt's hash) beside sha256sum on the same file, warm cache,
// taken in turn. Goal: at most 1.5 times sha256sum's time.
//
//   bench_filesha256 [megabytes=200] [rounds=5]

#include "bench/benchtiming.h"
#include "core/update/updateservice.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

// Fills a temporary file with pseudo-random data, then times two callbacks over it, one hashing
// in-process and one starting sha256sum. Each leaves its digest in a shared string, and the
// figures are printed only if both sides succeeded and the digests agree. The ratio is printed
// beside the goal but does not affect the exit code.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int megabytes = args.size() > 1 ? args.at(1).toInt() : 200;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 5;
    QTemporaryDir temp;
    // toInt() gives 0 for text that is no number, so a mistyped argument ends here too.
    if (!temp.isValid() || megabytes <= 0 || rounds <= 0)
        return 1;
    const QString path = temp.filePath(QStringLiteral("vorlex_9.9.9_amd64.deb"));
    {
        // The enclosing block closes the file, which flushes QFile's buffer before either side
        // reads it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, Qt::Uninitialized);
        QRandomGenerator gen(42);
        for (int i = 0; i < megabytes; ++i) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            if (file.write(block) != block.size())
                return 1;
        }
    }

    QString ours;
    QString theirs;
    const BenchTiming::PairMs best = BenchTiming::bestPairMs(
        rounds,
        [&] {
            ours = UpdateService::fileSha256Hex(path);
            return ours.size() == 64;
        },
        [&] {
            QProcess p;
            p.start(QStringLiteral("sha256sum"), {path});
            if (!p.waitForFinished(120000) || p.exitCode() != 0)
                return false;
            // sha256sum prints the digest first and the file name after it; 64 hex digits are the
            // 256 bits.
            theirs = QString::fromLatin1(p.readAllStandardOutput().left(64));
            return theirs.size() == 64;
        });
    if (best.first < 0 || best.second < 0 || ours != theirs) {
        std::fprintf(stderr, "a run failed or the digests differ\n");
        return 1;
    }
    std::printf("file %d MB, best of %d\n", megabytes, rounds);
    // 200 MB in 500 ms gives 200 * 1000 / 500 = 400 MB/s.
    std::printf("  fileSha256Hex  %8.1f ms  %7.1f MB/s\n", best.first, megabytes * 1000.0 / best.first);
    std::printf("  sha256sum      %8.1f ms  %7.1f MB/s\n", best.second, megabytes * 1000.0 / best.second);
    std::printf("  ratio          %8.2f  (goal <= 1.50)\n", best.first / best.second);
    return 0;
}
