// The review strip of a chat page refreshed over 40 changed files of about
// 80 KB each (line counts of every change, the header and the expanded
// rows), beside `git diff --no-index --numstat` over the same before and
// after files (goal: at most twice git's time).
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "benchtiming.h"
#include "ui/chat/chatpage.h"
#include "ui/window/uiservices.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstdio>

namespace {

constexpr int kFiles = 40;
constexpr int kBytes = 80 * 1024;
constexpr int kRounds = 5;

// A source-like text of about kBytes and an edited copy: a few lines changed,
// some inserted and some removed, as an agent's edit of a large file.
void makePair(int seed, QString *before, QString *after)
{
    QRandomGenerator rng(quint32(seed) + 1);
    QStringList lines;
    int size = 0;
    while (size < kBytes) {
        const QString line = QStringLiteral("    value_%1 = compute(%2, \"%3\");")
                                 .arg(rng.bounded(100000))
                                 .arg(rng.bounded(1000))
                                 .arg(QString::number(rng.generate64(), 36));
        lines << line;
        size += int(line.size()) + 1;
    }
    QStringList edited = lines;
    for (int i = int(edited.size()) - 1; i >= 0; i -= 37) {
        switch (rng.bounded(3)) {
        case 0: edited[i] = edited.at(i) + QStringLiteral(" // changed"); break;
        case 1: edited.insert(i, QStringLiteral("    inserted_%1();").arg(i)); break;
        default: edited.removeAt(i); break;
        }
    }
    *before = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    *after = edited.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool writeText(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) > 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir dir;
    if (!dir.isValid() || !QDir().mkpath(dir.filePath("a")) || !QDir().mkpath(dir.filePath("b")))
        return 1;
    QList<FileChangeRecord> records;
    for (int i = 0; i < kFiles; ++i) {
        FileChangeRecord record;
        record.path = QStringLiteral("src/file%1.cpp").arg(i);
        record.absolutePath = dir.filePath(record.path);
        makePair(i, &record.before, &record.after);
        records << record;
        const QString name = QStringLiteral("file%1.cpp").arg(i);
        if (!writeText(dir.filePath("a/" + name), record.before) || !writeText(dir.filePath("b/" + name), record.after))
            return 1;
    }

    ChatPage page(UiServices{}, QStringLiteral("bench"));
    page.resize(640, 720);
    page.show();
    QApplication::processEvents();
    for (const FileChangeRecord &record : records)
        page.upsertReviewChange(record);
    // Expanded, so that the refresh builds one row per file too.
    page.findChild<QToolButton *>(QStringLiteral("chatReviewChevron"))->click();

    int ourAdded = 0;
    int ourRemoved = 0;
    const double strip = BenchTiming::bestMs(kRounds, [&] {
        ourAdded = 0;
        ourRemoved = 0;
        for (const FileChangeRecord &record : records) {
            const QPair<int, int> counts = ChatPage::reviewLineCounts(record);
            ourAdded += counts.first;
            ourRemoved += counts.second;
        }
        page.refreshReviewStrip();
        return page.reviewExpanded() && ourAdded > 0;
    });

    int gitAdded = 0;
    int gitRemoved = 0;
    const double git = BenchTiming::bestMs(kRounds, [&] {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("git"), {"diff", "--no-index", "--numstat", "a", "b"});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
            return false;
        gitAdded = 0;
        gitRemoved = 0;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> parts = line.split('\t');
            if (parts.size() >= 2) {
                gitAdded += parts.at(0).toInt();
                gitRemoved += parts.at(1).toInt();
            }
        }
        return gitAdded > 0;
    });

    if (strip < 0 || git < 0) {
        std::printf("bench_reviewstrip: a run failed\n");
        return 1;
    }
    std::printf("review strip over %d files of %d KB: %.2f ms (+%d -%d)\n", kFiles, kBytes / 1024, strip, ourAdded,
                ourRemoved);
    std::printf("git diff --no-index --numstat:      %.2f ms (+%d -%d)\n", git, gitAdded, gitRemoved);
    std::printf("ratio strip / git: %.2f (goal: at most 2)\n", strip / git);
    return 0;
}
