// browser_snapshot of a 5,000-row table through BrowserAutomation, beside a
// plain DevTools client's Accessibility.getFullAXTree on the same page in the
// same Chromium (bench/axtree_pipe_client.py), and puppeteer-core's
// page.accessibility.snapshot() (bench/ax_snapshot_puppeteer.mjs, pinned by
// deps.sh).
#include "bench/benchhome.h"
#include "core/browser/browserautomation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kRows = 5000;
constexpr int kRounds = 10;

QByteArray bigPage()
{
    QByteArray html = "<!doctype html><html><head><title>Big</title></head><body><table><thead><tr><th>Item</th>"
                      "<th>Text</th><th>Link</th></tr></thead><tbody>";
    for (int i = 0; i < kRows; ++i) {
        html += QStringLiteral("<tr><td>Item %1</td><td>Text of item %1</td><td><a href='#%1'>link %1</a></td></tr>")
                    .arg(i)
                    .toUtf8();
    }
    return html + "</tbody></table></body></html>";
}

// What the page holds, counted as each reader shows it. A body row is a row,
// three cells, a link and the three texts in them; the InlineTextBox under
// each text has no DOM node, so no reference. The head row adds three column
// headers and their texts to the page, the table and its head's rowgroup.
constexpr int kRefs = 1 + 1 + 1 + (1 + 3 + 3) + kRows * (1 + 3 + 1 + 3);
// The full tree also holds each text's InlineTextBox and the ignored html,
// body and tbody.
constexpr int kFullTreeNodes = kRefs + 3 + 3 + kRows * 3;
// puppeteer keeps the page, the texts and the links.
constexpr int kPuppeteerNodes = 1 + 3 + kRows * (2 + 1 + 1);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString chromium = QStringLiteral("/usr/bin/chromium");
    const QString deps = QStringLiteral(VORLEX_SOURCE_DIR "/.deps/puppeteer");
    if (!QFile::exists(chromium) || !QDir(deps + QStringLiteral("/node_modules/puppeteer-core")).exists()) {
        std::fprintf(stderr, "run scripts/deps.sh first\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString wrapper = BenchHome::wrapChromium(dir.path(), chromium);
    if (wrapper.isEmpty())
        return 1;
    QFile page(dir.filePath(QStringLiteral("big.html")));
    if (!page.open(QIODevice::WriteOnly) || page.write(bigPage()) < 0)
        return 1;
    page.close();
    const QString url = QUrl::fromLocalFile(page.fileName()).toString();

    BrowserAutomation *browser = BrowserAutomation::instance();
    browser->setProfileDir(dir.filePath(QStringLiteral("profile")));
    browser->setWorkspaceRoot(dir.path());
    ToolResult r = browser->invoke(QStringLiteral("browser_navigate"), {{QStringLiteral("url"), url}});
    if (!r.ok) {
        std::fprintf(stderr, "%s\n", qPrintable(r.errorMessage));
        return 1;
    }
    double best = -1;
    int refs = 0;
    QStringList wrong;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        r = browser->invoke(QStringLiteral("browser_snapshot"), {});
        const double ms = timer.nsecsElapsed() / 1e6;
        if (!r.ok) {
            std::fprintf(stderr, "%s\n", qPrintable(r.errorMessage));
            return 1;
        }
        refs = r.data.value(QStringLiteral("ref_count")).toInt();
        if (refs != kRefs)
            wrong += QStringLiteral("browser_snapshot round %1 answered %2 references, the page holds %3")
                         .arg(i)
                         .arg(refs)
                         .arg(kRefs);
        if (best < 0 || ms < best)
            best = ms;
    }
    // The last outline must name every row's link, in order.
    const QString yaml = r.data.value(QStringLiteral("yaml")).toString() + QLatin1Char('\n');
    qsizetype at = 0;
    for (int row = 0; row < kRows && at >= 0; ++row) {
        at = yaml.indexOf(QStringLiteral(": link %1\n").arg(row), at);
        if (at < 0)
            wrong += QStringLiteral("browser_snapshot's outline lacks the link of row %1").arg(row);
    }
    browser->shutdown();

    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral(VORLEX_SOURCE_DIR "/bench/axtree_pipe_client.py"), wrapper,
                                             url, QString::number(kRounds)});
    if (!python.waitForFinished(300000) || python.exitCode() != 0) {
        std::fprintf(stderr, "plain client failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const QList<QByteArray> plain = python.readAllStandardOutput().trimmed().split(' ');
    const double plainMs = plain.value(0).toDouble();

    QProcess node;
    node.start(QStringLiteral("node"), {QStringLiteral(VORLEX_SOURCE_DIR "/bench/ax_snapshot_puppeteer.mjs"), deps,
                                        chromium, url, QString::number(kRounds)});
    if (!node.waitForFinished(300000) || node.exitCode() != 0) {
        std::fprintf(stderr, "puppeteer run failed: %s\n", node.readAllStandardError().constData());
        return 1;
    }
    const QList<QByteArray> out = node.readAllStandardOutput().trimmed().split(' ');
    const double theirs = out.value(0).toDouble();
    std::printf("browser_snapshot, %d-row table: %.2f ms best of %d (%d references)\n", kRows, best, kRounds, refs);
    std::printf("plain client's Accessibility.getFullAXTree: %.2f ms best of %d (%s nodes)\n", plainMs, kRounds,
                plain.value(1).constData());
    std::printf("puppeteer-core accessibility.snapshot(): %.2f ms best of %d (%s nodes)\n", theirs, kRounds,
                out.value(1).constData());
    std::printf("ratio (ours / plain getFullAXTree): %.2f\n", plainMs > 0 ? best / plainMs : 0.0);
    std::printf("ratio (ours / puppeteer): %.2f\n", theirs > 0 ? best / theirs : 0.0);
    if (plain.value(1).toInt() != kFullTreeNodes)
        wrong += QStringLiteral("the plain client counted %1 nodes, the page holds %2")
                     .arg(QString::fromLatin1(plain.value(1)))
                     .arg(kFullTreeNodes);
    if (out.value(1).toInt() != kPuppeteerNodes)
        wrong += QStringLiteral("puppeteer counted %1 nodes, the page holds %2")
                     .arg(QString::fromLatin1(out.value(1)))
                     .arg(kPuppeteerNodes);
    for (const QString &line : std::as_const(wrong))
        std::printf("WRONG: %s\n", qPrintable(line));
    if (!wrong.isEmpty())
        std::printf("FAILED: a count above differs from the page's\n");
    return wrong.isEmpty() ? 0 : 1;
}
