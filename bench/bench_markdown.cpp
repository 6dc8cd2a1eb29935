// The transcript's markdown renderer on agent replies of 10 to 100 KB (prose
// with citations, lists, tables and code blocks) beside libcmark's
// cmark_markdown_to_html (when the build found it) and Qt's
// QTextDocument::setMarkdown. Goal: no slower than setMarkdown.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "benchtiming.h"
#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QTextDocument>

#include <cstdio>
#include <utility>

#ifdef VORLEX_HAVE_CMARK
#include <cmark.h>
#include <cstdlib>
#endif

namespace {

// Builds a generated reply per size, times the renderers on it and prints a row with the best of
// seven runs. Each renderer first runs once untimed, and the timed runs must reproduce that
// result. A renderer that is wrong in the same way each time would pass this, so the transcript's
// and Qt's output is also searched for the code line and the quote of the sections. Wrong output
// sets the exit code after the remaining sizes have run.
constexpr int kRounds = 7;

// Whole sections are appended until the size is reached, so the reply may overshoot by part of a
// section, but no table or code fence is cut off. The text is ASCII, so QString's size equals the
// UTF-8 byte count. The cited line number runs from 10 to 409 and then starts over.
QString reply(int bytes)
{
    QString text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += QStringLiteral("## Step %1\n\nThe **loop** in `src/engine/part%1.cpp:%2` stops *one short*, see "
                               "[the notes](./docs/notes%1.md) and https://example.com/issue/%1. HIGH confidence.\n\n"
                               "- check `v.size()` first\n- then ~~guess~~ measure\n1. build\n2. run tests\n\n"
                               "> The caller owns the buffer.\n\n"
                               "| file | lines |\n|---|---:|\n| part%1.cpp | %2 |\n| part%1.h | 12 |\n\n"
                               "```cpp src/engine/part%1.cpp\nfor (int i = 0; i < n; ++i)\n    total += v[i] * 2;\n```\n\n")
                    .arg(i)
                    .arg(10 + i % 400);
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::printf("markdown to HTML, best of %d, ms\n", kRounds);
    std::printf("%8s %14s %14s %14s %10s\n", "KB", "transcript", "setMarkdown", "libcmark", "vs Qt");
    bool met = true;
    bool wrong = false;
    for (const int kb : {10, 30, 100}) {
        const QString text = reply(kb * 1024);
        // Each timed run must render what one run outside the timing did.
        const QString ourHtml = ChatTranscriptView::markdownToHtml(text);
        // Comparing runs with each other would not notice citations left as plain text, so a file
        // link is looked for here.
        if (!ourHtml.contains(QLatin1String("vorlex://file"))) {
            std::printf("WRONG: %d KB: the transcript's HTML links no file\n", kb);
            wrong = true;
        }
        const double ours =
            BenchTiming::bestMs(kRounds, [&] { return ChatTranscriptView::markdownToHtml(text) == ourHtml; });
        QTextDocument qtExpected;
        qtExpected.setMarkdown(text);
        const QString qtText = qtExpected.toPlainText();
        const double qt = BenchTiming::bestMs(kRounds, [&] {
            QTextDocument doc;
            doc.setMarkdown(text);
            // Block and character counts stand in for the full text, which keeps the check inside
            // the timed run small.
            return doc.blockCount() == qtExpected.blockCount() && doc.characterCount() == qtExpected.characterCount();
        });
        double cmark = -1;
#ifdef VORLEX_HAVE_CMARK
        const QByteArray utf8 = text.toUtf8();
        // cmark returns an allocated string that the caller frees. On null the reference becomes
        // empty and free does nothing; the empty reference then forces cmark to -1 below, which is
        // reported as wrong.
        char *first = cmark_markdown_to_html(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT);
        const QByteArray cmarkHtml(first ? first : "");
        std::free(first);
        cmark = BenchTiming::bestMs(kRounds, [&] {
            char *html = cmark_markdown_to_html(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT);
            const bool ok = html && cmarkHtml == html;
            std::free(html);
            return ok;
        });
        if (cmarkHtml.isEmpty())
            cmark = -1;
#endif
        // The words and code the reply holds, read back from each rendering.
        QTextDocument ourDoc;
        // Loaded into a QTextDocument so that both renderings are searched as plain text from the
        // same class, without tags or entities in the way.
        ourDoc.setHtml(ourHtml);
        const QString ourText = ourDoc.toPlainText();
        const int steps = int(text.count(QLatin1String("## Step ")));
        for (const auto &[name, rendered] : {std::pair{"transcript", ourText}, std::pair{"setMarkdown", qtText}}) {
            const int code = int(rendered.count(QLatin1String("total += v[i] * 2;")));
            const int quotes = int(rendered.count(QLatin1String("The caller owns the buffer.")));
            if (code != steps || quotes != steps) {
                std::printf("WRONG: %d KB, %s: %d code blocks and %d quotes read back, expected %d of each\n", kb, name,
                            code, quotes, steps);
                wrong = true;
            }
        }
        if (ours < 0 || qt < 0) {
            std::printf("WRONG: %d KB: a timed run of %s rendered other text than the first\n", kb,
                        ours < 0 ? "the transcript" : "setMarkdown");
            wrong = true;
        }
#ifdef VORLEX_HAVE_CMARK
        if (cmark < 0) {
            std::printf("WRONG: %d KB: a run of libcmark rendered nothing or other HTML than the first\n", kb);
            wrong = true;
        }
#endif
        met = met && ours <= qt;
        // The last column is Qt's time over ours: 6 ms against 4 ms prints 1.50x. A cmark of -1,
        // as in a build without libcmark, prints n/a.
        if (cmark >= 0)
            std::printf("%8d %14.2f %14.2f %14.2f %9.2fx\n", kb, ours, qt, cmark, qt / ours);
        else
            std::printf("%8d %14.2f %14.2f %14s %9.2fx\n", kb, ours, qt, "n/a", qt / ours);
    }
    // A missed goal is a figure, not a wrong answer: it does not fail the run.
    std::printf("goal: no slower than setMarkdown: %s\n", met ? "met" : "NOT met");
    if (wrong)
        std::printf("FAILED: a wrong rendering above\n");
    return wrong ? 1 : 0;
}
