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

#ifdef VORLEX_HAVE_CMARK
#include <cmark.h>
#include <cstdlib>
#endif

namespace {

constexpr int kRounds = 7;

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
    for (const int kb : {10, 30, 100}) {
        const QString text = reply(kb * 1024);
        const double ours = BenchTiming::bestMs(kRounds, [&] {
            return ChatTranscriptView::markdownToHtml(text).contains(QLatin1String("vorlex://file"));
        });
        const double qt = BenchTiming::bestMs(kRounds, [&] {
            QTextDocument doc;
            doc.setMarkdown(text);
            return doc.blockCount() > 1;
        });
        double cmark = -1;
#ifdef VORLEX_HAVE_CMARK
        const QByteArray utf8 = text.toUtf8();
        cmark = BenchTiming::bestMs(kRounds, [&] {
            char *html = cmark_markdown_to_html(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT);
            const bool ok = html && html[0];
            std::free(html);
            return ok;
        });
#endif
        met = met && ours <= qt;
        if (cmark >= 0)
            std::printf("%8d %14.2f %14.2f %14.2f %9.2fx\n", kb, ours, qt, cmark, qt / ours);
        else
            std::printf("%8d %14.2f %14.2f %14s %9.2fx\n", kb, ours, qt, "n/a", qt / ours);
    }
    std::printf("goal: no slower than setMarkdown: %s\n", met ? "met" : "NOT met");
    return 0;
}
