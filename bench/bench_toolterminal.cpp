// Live shell output of a tool row beside a plain QPlainTextEdit with a block
// limit: 20 MB of coloured compiler-like output in 4 KiB chunks, through
// ChatTranscriptView::appendShellOutput (ANSI colours, the 81,920 character
// cap, sizing) and through appendPlainText of the same text. Prints both
// times, their ratio (goal: within 3x) and the slowest chunk of each. Run with
// QT_QPA_PLATFORM=offscreen.

#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPlainTextEdit>

#include <cstdio>

namespace {

constexpr qsizetype kChunk = 4096;

QString colouredLine(int i)
{
    return QStringLiteral("\x1b[32m%1\x1b[0m \x1b[1;34msrc/module_%2.cpp\x1b[0m:\x1b[33m%3\x1b[0m "
                          "warning: \x1b[7munused\x1b[0m variable 'value_%4' [-Wunused]\r\n")
        .arg(i, 6, 10, QLatin1Char('0'))
        .arg(i % 97)
        .arg(i % 400)
        .arg(i);
}

struct Run {
    double totalMs = 0;
    double slowestMs = 0;
};

template <typename Feed>
Run timeChunks(const QStringList &chunks, Feed feed)
{
    Run run;
    QElapsedTimer total;
    total.start();
    for (const QString &chunk : chunks) {
        QElapsedTimer one;
        one.start();
        feed(chunk);
        run.slowestMs = qMax(run.slowestMs, one.nsecsElapsed() / 1e6);
    }
    run.totalMs = total.nsecsElapsed() / 1e6;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Megabytes of output; 20 unless given.
    const qsizetype kTotal = qsizetype(argc > 1 ? QByteArray(argv[1]).toInt() : 20) * 1024 * 1024;
    QString text;
    text.reserve(kTotal + 256);
    for (int i = 0; text.size() < kTotal; ++i)
        text += colouredLine(i);
    QStringList chunks;
    for (qsizetype at = 0; at < text.size(); at += kChunk)
        chunks << text.mid(at, kChunk);

    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(800, 900);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"),
                        QJsonObject{{QStringLiteral("tool_call_id"), QStringLiteral("bench")},
                                    {QStringLiteral("arguments"),
                                     QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}}}},
                        false);
    QCoreApplication::processEvents();
    const Run ours = timeChunks(chunks, [&view](const QString &chunk) { view.appendShellOutput(chunk); });

    QPlainTextEdit plain;
    plain.setReadOnly(true);
    plain.setMaximumBlockCount(1024);
    plain.resize(800, 180);
    plain.show();
    QCoreApplication::processEvents();
    const Run theirs = timeChunks(chunks, [&plain](const QString &chunk) { plain.appendPlainText(chunk); });

    const bool tailKept = view.shellOutputAt(0).endsWith(text.right(200));
    std::printf("chunks: %lld of %lld bytes, %lld MB\n", static_cast<long long>(chunks.size()),
                static_cast<long long>(kChunk), static_cast<long long>(text.size() / (1024 * 1024)));
    std::printf("appendShellOutput:        %9.1f ms, slowest chunk %6.2f ms\n", ours.totalMs, ours.slowestMs);
    std::printf("QPlainTextEdit (1024 blk): %9.1f ms, slowest chunk %6.2f ms\n", theirs.totalMs, theirs.slowestMs);
    std::printf("ratio: %.2fx (goal: within 3x), tail kept: %s\n", ours.totalMs / theirs.totalMs,
                tailKept ? "yes" : "NO");
    return tailKept ? 0 : 1;
}
